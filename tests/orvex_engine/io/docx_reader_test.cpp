#include "orvex_engine/io/docx_reader.h"

#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using orvex::io::DocxDocument;
using orvex::io::DocxParagraph;
using orvex::io::DocxRun;
using orvex::io::read_docx;
using orvex::io::read_docx_bytes;
using testkit::read_text;
using testkit::TempDir;
using testkit::ZipBuilder;

namespace {

std::string corpus_docx(const std::string& name) {
    return std::string(VELMORA_CORPUS_DIR) + "/docx/" + name;
}

const char* const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string document_xml(const std::string& body, const std::string& prefix = "w") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + prefix +
                      ":document xmlns:" + prefix + "=\"" + W_NS + "\"><" + prefix + ":body>" + body + "</" +
                      prefix + ":body></" + prefix + ":document>";
    return xml;
}

const char* const STYLES_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>
  <w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/></w:style>
  <w:style w:type="paragraph" w:styleId="lower"><w:name w:val="title"/></w:style>
  <w:style w:type="paragraph" w:styleId="Nameless"/>
  <w:style w:type="character" w:styleId="Strong"><w:name w:val="Strong"/></w:style>
  <w:style w:type="paragraph" w:default="1" w:styleId="Body"><w:name w:val="Body Copy"/></w:style>
</w:styles>)";

std::string docx(const std::string& body, const char* styles = STYLES_XML) {
    ZipBuilder zip;
    zip.add("word/document.xml", document_xml(body));
    if (styles) zip.add("word/styles.xml", styles);
    return zip.build();
}

DocxDocument load_bytes_ok(const std::string& data) {
    DocxDocument doc;
    std::string error;
    EXPECT_TRUE(read_docx_bytes(data, doc, &error)) << error;
    return doc;
}

DocxDocument load_ok(const std::string& path) {
    DocxDocument doc;
    std::string error;
    EXPECT_TRUE(read_docx(path, doc, &error)) << path << ": " << error;
    return doc;
}

std::vector<std::string> texts(const DocxDocument& doc) {
    std::vector<std::string> out;
    for (const DocxParagraph& p : doc.paragraphs) out.push_back(p.text);
    return out;
}

std::vector<std::string> styles(const DocxDocument& doc) {
    std::vector<std::string> out;
    for (const DocxParagraph& p : doc.paragraphs) out.push_back(p.style_name);
    return out;
}

std::string para(const std::string& inner, const std::string& style_id = "") {
    const std::string ppr = style_id.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style_id + "\"/></w:pPr>";
    return "<w:p>" + ppr + inner + "</w:p>";
}

std::string run(const std::string& text, const std::string& rpr = "") {
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" +
           text + "</w:t></w:r>";
}

}  // namespace

TEST(DocxReaderCorpus, StyleNamesOfKnownStyles) {
    const DocxDocument doc = load_ok(corpus_docx("par-known-styles.docx"));
    // "heading 1" in styles.xml shows as "Heading 1"; an unknown style id falls back to the default style.
    EXPECT_EQ(texts(doc), (std::vector<std::string>{"no specified style", "missing style", "Heading 1",
                                                    "Body Text", ""}));
    EXPECT_EQ(styles(doc),
              (std::vector<std::string>{"Normal", "Normal", "Heading 1", "Body Text", "Normal"}));
}

TEST(DocxReaderCorpus, FormattingFromStylesIsNotRunFormatting) {
    const DocxDocument doc = load_ok(corpus_docx("txt-font-props.docx"));
    ASSERT_EQ(doc.paragraphs.size(), 11u);
    EXPECT_EQ(doc.paragraphs[0].style_name, "Having Typeface");
    EXPECT_EQ(doc.paragraphs[8].style_name, "None Underlined");
    const DocxParagraph& last = doc.paragraphs[10];
    EXPECT_EQ(last.text, "Text having some superscript and some subscript.");
    ASSERT_EQ(last.runs.size(), 5u);
    EXPECT_EQ(last.runs[1].text, "superscript");
    for (const DocxParagraph& p : doc.paragraphs) {
        for (const DocxRun& r : p.runs) {
            EXPECT_FALSE(r.bold || r.italic || r.underline) << r.text;
            EXPECT_EQ(r.font_name, "");
            EXPECT_FALSE(r.font_size_pt.has_value());
        }
    }
}

TEST(DocxReaderCorpus, TableParagraphsAreNotRead) {
    const DocxDocument doc = load_ok(corpus_docx("blk-paras-and-tables.docx"));
    EXPECT_EQ(texts(doc),
              (std::vector<std::string>{"Lorem ipsum dolor sit amet, consectetur adipiscing elit.",
                                        "Donec semper facilisis metus finibus malesuada.", ""}));
}

TEST(DocxReaderCorpus, HyperlinkTextBelongsToTheParagraph) {
    const DocxDocument doc = load_ok(corpus_docx("par-hyperlinks.docx"));
    ASSERT_EQ(doc.paragraphs.size(), 3u);
    EXPECT_EQ(doc.paragraphs[1].text, "One awesome hyperlink.");
    EXPECT_EQ(doc.paragraphs[2].text, "Three hyperlinks: the first one here, the second one, and the third.");
}

TEST(DocxReaderCorpus, BytesAndFileGiveTheSameDocument) {
    const std::string path = corpus_docx("comments-rich-para.docx");
    const DocxDocument from_file = load_ok(path);
    const DocxDocument from_bytes = load_bytes_ok(read_text(path));
    EXPECT_EQ(texts(from_bytes), texts(from_file));
    EXPECT_EQ(styles(from_bytes), styles(from_file));
    EXPECT_EQ(texts(from_file)[0], "Document text");
}

TEST(DocxReaderErrors, DamagedInputsAreRefusedWithAReason) {
    const std::string whole = read_text(corpus_docx("par-known-styles.docx"));
    const std::string broken_xml = ZipBuilder().add("word/document.xml", "<w:document><w:body><w:p>").build();
    const struct {
        const char* name;
        std::string data;
        const char* error_part;
    } cases[] = {
        {"empty", "", ""},
        {"garbage", std::string(2048, 'x'), ""},
        {"truncated", whole.substr(0, whole.size() / 2), ""},
        {"zip without a document", ZipBuilder().add("readme.txt", "hello").build(), "word/document.xml"},
        {"unparsable document", broken_xml, "word/document.xml"},
        {"workbook renamed", read_text(std::string(VELMORA_CORPUS_DIR) + "/xlsx/any_sheets.xlsx"),
         "workbook.xml"},
        {"unparsable styles",
         ZipBuilder()
             .add("word/document.xml", document_xml(para(run("x"))))
             .add("word/styles.xml", "<w:styles")
             .build(),
         "styles.xml"},
    };
    TempDir dir("docx_reader_test_");
    for (const auto& c : cases) {
        for (bool via_file : {false, true}) {
            DocxDocument doc;
            std::string error;
            const bool ok = via_file ? read_docx(dir.write("case.docx", c.data), doc, &error)
                                     : read_docx_bytes(c.data, doc, &error);
            EXPECT_FALSE(ok) << c.name << (via_file ? " (file)" : " (bytes)");
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
            EXPECT_TRUE(doc.paragraphs.empty()) << c.name;
        }
    }
    DocxDocument doc;
    std::string error;
    EXPECT_FALSE(read_docx((dir.path() / "missing.docx").string(), doc, &error));
    EXPECT_FALSE(error.empty());
}

TEST(DocxReaderErrors, OversizedPartIsRefused) {
    // A central directory that claims 300 MB for the document part.
    const std::string bomb =
        ZipBuilder().add("word/document.xml", document_xml(para(run("tiny"))), 300u << 20).build();
    DocxDocument doc;
    std::string error;
    EXPECT_FALSE(read_docx_bytes(bomb, doc, &error));
    EXPECT_NE(error.find("larger than 256 MB"), std::string::npos) << error;
}

TEST(DocxReaderText, RunContentBecomesParagraphText) {
    const struct {
        const char* name;
        std::string inner;
        std::string expected;
    } cases[] = {
        {"tab and ptab", "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:ptab/></w:r>", "a\tb\t"},
        {"line break and carriage return", "<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t>c</w:t></w:r>",
         "a\nb\nc"},
        {"page and column breaks are not text",
         "<w:r><w:t>a</w:t><w:br w:type=\"page\"/><w:br w:type=\"column\"/><w:t>b</w:t></w:r>", "ab"},
        {"text-wrapping break", "<w:r><w:t>a</w:t><w:br w:type=\"textWrapping\"/><w:t>b</w:t></w:r>", "a\nb"},
        {"non-breaking hyphen", "<w:r><w:t>x</w:t><w:noBreakHyphen/><w:t>y</w:t></w:r>", "x-y"},
        {"white space kept", run("  ") + run(" a ") + "<w:r><w:t xml:space=\"preserve\">\t</w:t></w:r>",
         "   a \t"},
        {"entities", run("a &amp; b &lt;c&gt; &#x00C4;"), "a & b <c> \u00C4"},
        {"deleted text dropped", run("kept") + "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>",
         "kept"},
        {"field code dropped", "<w:r><w:instrText> PAGE </w:instrText></w:r>" + run("7"), "7"},
        {"tracked insertion kept", run("a") + "<w:ins w:id=\"1\">" + run("b") + "</w:ins>", "ab"},
        {"moved-away text dropped",
         "<w:moveFrom>" + run("old") + "</w:moveFrom><w:moveTo>" + run("new") + "</w:moveTo>", "new"},
        {"inline content control",
         "<w:sdt><w:sdtPr/><w:sdtContent>" + run("filled in") + "</w:sdtContent></w:sdt>", "filled in"},
        {"hyperlink inside insertion", "<w:ins><w:hyperlink>" + run("link") + "</w:hyperlink></w:ins>",
         "link"},
        {"simple field result", "<w:fldSimple w:instr=\"DATE\">" + run("1 May") + "</w:fldSimple>", "1 May"},
        {"smart tag", "<w:smartTag w:element=\"place\">" + run("Paris") + "</w:smartTag>", "Paris"},
        {"paragraph properties carry no text", "<w:pPr><w:rPr><w:b/></w:rPr></w:pPr>" + run("t"), "t"},
    };
    for (const auto& c : cases) {
        const DocxDocument doc = load_bytes_ok(docx(para(c.inner)));
        ASSERT_EQ(doc.paragraphs.size(), 1u) << c.name;
        EXPECT_EQ(doc.paragraphs[0].text, c.expected) << c.name;
        std::string joined;
        for (const DocxRun& r : doc.paragraphs[0].runs) joined += r.text;
        EXPECT_EQ(joined, c.expected) << c.name;
    }
}

TEST(DocxReaderText, InvalidUtf8InTheXmlIsRepaired) {
    const DocxDocument doc = load_bytes_ok(docx(para(run("ok\xff\xfe"))));
    ASSERT_EQ(doc.paragraphs.size(), 1u);
    EXPECT_TRUE(support::text::is_valid_utf8(doc.paragraphs[0].text));
    EXPECT_EQ(doc.paragraphs[0].text.rfind("ok", 0), 0u);
}

TEST(DocxReaderText, OnlyDirectBodyParagraphsCount) {
    const std::string body = para(run("one")) + "<w:tbl><w:tr><w:tc>" + para(run("cell")) +
                             "</w:tc></w:tr></w:tbl>" + "<w:sdt><w:sdtContent>" + para(run("block control")) +
                             "</w:sdtContent></w:sdt>" + para("") + para(run("two")) + "<w:sectPr/>";
    const DocxDocument doc = load_bytes_ok(docx(body));
    EXPECT_EQ(texts(doc), (std::vector<std::string>{"one", "", "two"}));
}

TEST(DocxReaderRuns, DirectFormatting) {
    const struct {
        const char* rpr;
        bool bold, italic, underline;
        const char* font;
        std::optional<double> size;
    } cases[] = {
        {"", false, false, false, "", std::nullopt},
        {"<w:b/><w:i/><w:u w:val=\"single\"/>", true, true, true, "", std::nullopt},
        {"<w:b w:val=\"0\"/><w:i w:val=\"false\"/><w:u w:val=\"none\"/>", false, false, false, "",
         std::nullopt},
        {"<w:b w:val=\"off\"/><w:i w:val=\"on\"/><w:u w:val=\"double\"/>", false, true, true, "",
         std::nullopt},
        {"<w:b w:val=\"true\"/><w:i w:val=\"1\"/><w:u/>", true, true, false, "", std::nullopt},
        {"<w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Calibri\"/><w:sz w:val=\"24\"/>", false, false, false,
         "Arial", 12.0},
        {"<w:rFonts w:hAnsi=\"Calibri\"/><w:sz w:val=\"21\"/>", false, false, false, "", 10.5},
        {"<w:sz w:val=\"14pt\"/>", false, false, false, "", 14.0},
        {"<w:sz w:val=\"big\"/>", false, false, false, "", std::nullopt},
        {"<w:sz w:val=\"-4\"/>", false, false, false, "", std::nullopt},
        {"<w:bCs/><w:iCs/>", false, false, false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const DocxDocument doc = load_bytes_ok(docx(para(run("x", c.rpr))));
        ASSERT_EQ(doc.paragraphs.size(), 1u) << c.rpr;
        ASSERT_EQ(doc.paragraphs[0].runs.size(), 1u) << c.rpr;
        const DocxRun& r = doc.paragraphs[0].runs[0];
        EXPECT_EQ(r.bold, c.bold) << c.rpr;
        EXPECT_EQ(r.italic, c.italic) << c.rpr;
        EXPECT_EQ(r.underline, c.underline) << c.rpr;
        EXPECT_EQ(r.font_name, c.font) << c.rpr;
        EXPECT_EQ(r.font_size_pt, c.size) << c.rpr;
    }
}

TEST(DocxReaderStyles, NamesFromTheStylesPart) {
    const std::string body = para(run("a"), "Heading2") + para(run("b"), "Title") + para(run("c"), "lower") +
                             para(run("d")) + para(run("e"), "Strong") + para(run("f"), "Nameless") +
                             para(run("g"), "NoSuchStyle");
    const DocxDocument doc = load_bytes_ok(docx(body));
    // The last default paragraph style wins; a character style id on a paragraph means the default.
    EXPECT_EQ(styles(doc), (std::vector<std::string>{"Heading 2", "Title", "title", "Body Copy", "Body Copy",
                                                     "Nameless", "Body Copy"}));
}

TEST(DocxReaderStyles, WithoutStylesEverythingIsNormal) {
    const DocxDocument doc = load_bytes_ok(docx(para(run("a"), "Heading1") + para(run("b")), nullptr));
    EXPECT_EQ(styles(doc), (std::vector<std::string>{"Normal", "Normal"}));
    const char* no_default =
        R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
        <w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/></w:style></w:styles>)";
    const DocxDocument doc2 = load_bytes_ok(docx(para(run("a"), "Quote") + para(run("b")), no_default));
    EXPECT_EQ(styles(doc2), (std::vector<std::string>{"Quote", "Normal"}));
}

TEST(DocxReaderPackage, PartsFoundThroughRelationshipsAndAnyPrefix) {
    // Not the usual part names, and the WordprocessingML namespace bound to another prefix;
    // the targets written with slashes and, as Windows writers do, with backslashes.
    const struct {
        const char* what;
        const char* document_target;
        const char* styles_target;
    } cases[] = {
        {"slashes", "/content/main.xml", "../shared/look.xml"},
        {"backslashes", "\\content\\main.xml", "..\\shared\\look.xml"},
    };
    const std::string styles =
        R"(<ns1:styles xmlns:ns1="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <ns1:style ns1:type="paragraph" ns1:styleId="H"><ns1:name ns1:val="heading 3"/></ns1:style></ns1:styles>)";
    const std::string body =
        "<x:p><x:pPr><x:pStyle x:val=\"H\"/></x:pPr><x:r><x:rPr><x:b/></x:rPr><x:t>Moved</x:t></x:r></x:p>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rels = std::string(R"(<?xml version="1.0"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")") +
                                 c.document_target + R"("/>
</Relationships>)";
        const std::string doc_rels = std::string(R"(<?xml version="1.0"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target=")") +
                                     c.styles_target + R"("/>
</Relationships>)";
        const std::string data = ZipBuilder()
                                     .add("_rels/.rels", rels)
                                     .add("content/main.xml", document_xml(body, "x"))
                                     .add("content/_rels/main.xml.rels", doc_rels)
                                     .add("shared/look.xml", styles)
                                     .add("word/document.xml", document_xml(para(run("decoy"))))
                                     .build();
        const DocxDocument doc = load_bytes_ok(data);
        ASSERT_EQ(doc.paragraphs.size(), 1u);
        EXPECT_EQ(doc.paragraphs[0].text, "Moved");
        EXPECT_EQ(doc.paragraphs[0].style_name, "Heading 3");
        ASSERT_EQ(doc.paragraphs[0].runs.size(), 1u);
        EXPECT_TRUE(doc.paragraphs[0].runs[0].bold);
    }
}

// Inputs that once crashed or hung the reader under the fuzzer.
TEST(DocxReaderRegression, FuzzFindingsAreHandled) {
    const fs::path dir = fs::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "docx";
    ASSERT_TRUE(fs::is_directory(dir) && !fs::is_empty(dir)) << "no recorded findings in " << dir;
    for (const auto& file : fs::directory_iterator(dir)) {
        DocxDocument doc;
        std::string error;
        const bool ok = read_docx(file.path().string(), doc, &error);
        EXPECT_TRUE(ok || !error.empty()) << file.path();
    }
}
