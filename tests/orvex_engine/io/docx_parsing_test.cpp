// The word-processor reader's two ways through the main part and the styles:
// a paragraph at a time from a scan of the bytes, and the whole tree. They must
// read the same document and let the writer write the same bytes; the scan
// hands over to the tree for anything it cannot vouch for.
#include "fakes/zip_builder.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/docx_writer.h"
#include "orvex_engine/io/xml_outline.h"
#include "support/fs.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

using orvex::io::DocxBodyLayout;
using orvex::io::DocxDocument;
using orvex::io::DocxParagraphWrite;
using orvex::io::DocxParsing;
using orvex::io::DocxReadOptions;

namespace {

const char* const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

const char* const STYLES_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  <!-- a comment between styles -->
  <w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>
  <w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote &amp; more"/></w:style>
  <w:style w:type="character" w:styleId="Strong"><w:name w:val="Strong"/></w:style>
</w:styles>)";

// The styles with enough more of them to be scanned beside a large body.
std::string large_styles() {
    std::string extra;
    for (int i = 0; extra.size() < 100 * 1024; ++i)
        extra += "<w:style w:type=\"paragraph\" w:styleId=\"Extra" + std::to_string(i) +
                 "\"><w:name w:val=\"Extra " + std::to_string(i) +
                 "\"/><w:basedOn w:val=\"Normal\"/></w:style>\n";
    std::string styles = STYLES_XML;
    styles.insert(styles.rfind("</w:styles>"), extra);
    return styles;
}

// Paragraphs enough for a body scanned beside large styles.
std::string large_body() {
    std::string body;
    for (int i = 0; body.size() < 100 * 1024; ++i)
        body += "<w:p><w:pPr><w:pStyle w:val=\"Extra" + std::to_string(i % 50) +
                "\"/></w:pPr><w:r><w:t>Paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
    return body;
}

std::string document(const std::string& body, const std::string& root_attributes = "") {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document xmlns:w=\"") +
           W_NS + "\"" + root_attributes + "><w:body>" + body +
           "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr></w:body></w:document>";
}

std::string package(const std::string& document_xml, const std::string& styles = STYLES_XML) {
    testkit::ZipBuilder zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("word/document.xml", document_xml);
    if (!styles.empty()) zip.add("word/styles.xml", styles);
    return zip.build();
}

struct Read {
    bool ok = false;
    std::string error;
    DocxDocument doc;
    DocxBodyLayout layout;
};

Read read(const std::string& bytes, DocxParsing parsing, bool runs = true) {
    Read r;
    r.ok = orvex::io::read_docx_bytes(bytes, r.doc, &r.layout, &r.error, DocxReadOptions{parsing, runs});
    return r;
}

// Everything the reader gives, in one comparable text.
std::string describe(const DocxDocument& doc) {
    std::string out;
    for (const auto& p : doc.paragraphs) {
        out += "[" + p.style_name + "] " + p.text + " |";
        for (const auto& run : p.runs)
            out += " {" + run.text + "," + std::to_string(run.bold) + std::to_string(run.italic) +
                   std::to_string(run.underline) + "," + run.font_name + "," +
                   (run.font_size_pt ? std::to_string(*run.font_size_pt) : "-") + "}";
        out += "\n";
    }
    return out;
}

std::string layout_text(const DocxBodyLayout& layout) {
    std::string out = layout.part + " " + layout.prefix + " at " + std::to_string(layout.empty_body_at) + ":";
    for (const auto& span : layout.paragraphs)
        out += " " + std::to_string(span.start) + "-" + std::to_string(span.end);
    for (const auto& [name, id] : layout.style_ids) out += " " + name + "=" + id;
    return out;
}

// The writes of a test: the second paragraph with text (if any) rewritten and
// restyled, a new paragraph after it, the rest as they are.
std::vector<DocxParagraphWrite> some_changes(const DocxDocument& doc) {
    std::vector<DocxParagraphWrite> writes;
    bool changed = false;
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
        writes.push_back({i, doc.paragraphs[i].text, std::nullopt});
        if (!changed && i > 0 && !support::text::strip(doc.paragraphs[i].text).empty()) {
            writes.back().text = "Rewritten <&> text\twith a tab\nand a break";
            writes.back().style_name = "Heading 2";
            writes.push_back({std::nullopt, "Added after it", std::nullopt});
            changed = true;
        }
    }
    if (doc.paragraphs.empty()) writes.push_back({std::nullopt, "Into an empty body", std::nullopt});
    return writes;
}

// The archive with the modification time of every part cleared, in the
// central directory and in the part's own header: a part the writer replaces
// takes the time of the save, and two saves may fall in different seconds.
std::string without_times(std::string zip) {
    auto u16 = [&](size_t at) { return size_t(uint8_t(zip[at])) | size_t(uint8_t(zip[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > zip.size()) return zip;
    size_t entry = u32(eocd + 16);
    for (size_t n = u16(eocd + 10); n > 0 && entry + 46 <= zip.size(); --n) {
        if (zip.compare(entry, 4, "PK\x01\x02") != 0) break;
        const size_t local = u32(entry + 42);
        std::fill_n(zip.begin() + long(entry + 12), 4, '\0');
        if (local + 30 <= zip.size() && zip.compare(local, 4, "PK\x03\x04") == 0)
            std::fill_n(zip.begin() + long(local + 10), 4, '\0');
        entry += 46 + u16(entry + 28) + u16(entry + 30) + u16(entry + 32);
    }
    return zip;
}

std::string write(const std::string& bytes, const std::vector<DocxParagraphWrite>& writes,
                  DocxParsing parsing, std::string* error) {
    std::string out;
    if (!orvex::io::write_docx_paragraphs(bytes, writes, out, error, nullptr, parsing)) return "FAILED";
    return without_times(std::move(out));
}

// Both ways read the same document, runs and layout included, and write the same
// bytes but for the times of the save.
void expect_same_both_ways(const std::string& bytes, bool scanned) {
    const Read tree = read(bytes, DocxParsing::WholeTree);
    const Read scan = read(bytes, DocxParsing::ByParagraph);
    ASSERT_TRUE(tree.ok) << tree.error;
    ASSERT_TRUE(scan.ok) << scan.error;
    EXPECT_FALSE(tree.layout.by_paragraph);
    EXPECT_EQ(scan.layout.by_paragraph, scanned) << "which way the reader went";
    EXPECT_EQ(describe(scan.doc), describe(tree.doc));
    EXPECT_EQ(layout_text(scan.layout), layout_text(tree.layout));
    EXPECT_EQ(scan.layout.xml, tree.layout.xml);

    const Read textual = read(bytes, DocxParsing::ByParagraph, false);
    ASSERT_EQ(textual.doc.paragraphs.size(), tree.doc.paragraphs.size());
    for (size_t i = 0; i < tree.doc.paragraphs.size(); ++i) {
        EXPECT_EQ(textual.doc.paragraphs[i].text, tree.doc.paragraphs[i].text);
        EXPECT_EQ(textual.doc.paragraphs[i].style_name, tree.doc.paragraphs[i].style_name);
        EXPECT_TRUE(textual.doc.paragraphs[i].runs.empty());
    }

    std::vector<DocxParagraphWrite> unchanged;
    for (size_t i = 0; i < tree.doc.paragraphs.size(); ++i)
        unchanged.push_back({i, tree.doc.paragraphs[i].text, std::nullopt});
    for (const auto& writes : {unchanged, some_changes(tree.doc)}) {
        std::string tree_error, scan_error;
        const std::string by_tree = write(bytes, writes, DocxParsing::WholeTree, &tree_error);
        const std::string by_scan = write(bytes, writes, DocxParsing::ByParagraph, &scan_error);
        EXPECT_EQ(by_scan, by_tree) << "the same bytes written";
        EXPECT_EQ(scan_error, tree_error);
    }
}

}  // namespace

TEST(DocxParsing, TheScanReadsAndWritesAsTheWholeTreeDoes) {
    struct Case {
        const char* what;
        std::string document_xml;
        bool scanned;
    };
    const std::string runs =
        R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="28"/></w:rPr><w:t>Head</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:rPr><w:rFonts w:ascii="Georgia"/><w:i w:val="0"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve"> two </w:t></w:r><w:r><w:tab/><w:t>runs</w:t><w:br/><w:t>x</w:t></w:r></w:p>)";
    std::string many;  // more paragraphs than one batch of the scan holds
    for (int i = 0; i < 3000; ++i)
        many +=
            i % 7 == 0 ? "<w:p/>" : "<w:p><w:r><w:t>Paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
    const std::vector<Case> cases = {
        {"paragraphs over many batches", document(many + runs), true},
        {"plain runs and styles", document(runs), true},
        {"comments, CDATA and instructions holding markup",
         document(
             R"(<!-- </w:p> <w:p> --><w:p><w:r><w:t><![CDATA[<w:p>a</w:p>]]></w:t></w:r></w:p><?pi </w:body> ?><w:p><w:r><w:t>b &lt;&amp;&#x41;&#66;</w:t></w:r></w:p>)"),
         true},
        {"attributes holding > and quotes",
         document(
             R"(<w:p w:rsid='a>b' w:x="it's"><w:r><w:t>q</w:t></w:r></w:p><w:p  ><w:r ><w:t  >spaced</w:t ></w:r></w:p>)"),
         true},
        {"empty and self-closing paragraphs", document(R"(<w:p/><w:p></w:p><w:p><w:pPr/></w:p>)" + runs),
         true},
        {"tables, content controls and bookmarks are not body paragraphs",
         document(
             R"(<w:bookmarkStart w:id="0"/><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
             R"(<w:sdt><w:sdtContent><w:p><w:r><w:t>control</w:t></w:r></w:p></w:sdtContent></w:sdt><w:p><w:r><w:t>body</w:t></w:r></w:p>)"),
         true},
        {"inline containers",
         document(
             R"(<w:p><w:hyperlink r:id="x"><w:r><w:t>link</w:t></w:r></w:hyperlink><w:ins><w:r><w:t> ins</w:t></w:r></w:ins><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:sdt><w:sdtContent><w:r><w:t> sdt</w:t></w:r></w:sdtContent></w:sdt></w:p>)",
             " xmlns:r=\"rel\""),
         true},
        {"white space and line ends between elements",
         document("\r\n  <w:p>\r\n <w:r><w:t>a\r\nb</w:t></w:r>\n</w:p>\n\t<w:p><w:r><w:t "
                  "xml:space=\"preserve\">  </w:t></w:r></w:p>\n"),
         true},
        {"references, breaks and marks in the text read without runs",
         document(
             R"(<w:p><w:r><w:t>&lt;a&gt; &amp; &quot;b&apos;</w:t><w:t>&#x41;&#66;</w:t><w:t>&unknown; &</w:t></w:r></w:p>)"
             R"(<w:p><w:r><w:t>a<!-- c --><?pi x?>b<![CDATA[<c>&amp;]]></w:t><w:t><w:x>inner</w:x>tail</w:t>lost</w:r>lost</w:p>)"
             R"(<w:p><w:r><w:t>1</w:t><w:br/><w:t>2</w:t><w:br w:type="page"/><w:br w:type='textWrapping'/><w:br w:clear="all" w:type="column"/>)"
             R"(<w:cr/><w:ptab/><w:noBreakHyphen/><w:tab></w:tab><w:br w:type="text&amp;Wrapping"/><w:br w:type=" page"/></w:r></w:p>)"
             R"(<w:p><w:r><w:t>c&#13;r</w:t></w:r><w:r><w:t>caf&#xE9; bad&#xFF;</w:t></w:r><w:r><w:t>x&#xD800;</w:t></w:r></w:p>)"),
         true},
        {"styles, content controls and nesting read without runs",
         document(
             R"(<w:p><w:pPr><w:pStyle w:val="Quote"/></w:pPr><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>first properties</w:t></w:r></w:p>)"
             R"(<w:p><w:pPr><w:rPr/></w:pPr><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>no style in the first</w:t></w:r></w:p>)"
             R"(<w:p><w:pPr><w:pStyle w:x="1" w:val="Head&#x69;ng2"/><w:pStyle w:val="Quote"/></w:pPr><w:r><w:t>a reference in the style</w:t></w:r></w:p>)"
             R"(<w:p><w:pPr><w:pStyle w:val="Heading2" w:val="Quote"/></w:pPr><w:r><w:t>the first value</w:t></w:r></w:p>)"
             R"(<w:p><w:pPr><w:pStyle w:val="Head&amp;ing2"/></w:pPr><w:r><w:t>an unknown style</w:t></w:r></w:p>)"
             R"(<w:p><w:hyperlink><w:pPr><w:pStyle w:val="Quote"/></w:pPr><w:r><w:t>properties in a link</w:t></w:r></w:hyperlink></w:p>)"
             R"(<w:p><w:sdt><w:sdtPr><w:r><w:t>no</w:t></w:r></w:sdtPr><w:sdtContent><w:r><w:t>one</w:t></w:r></w:sdtContent><w:sdtContent><w:r><w:t>two</w:t></w:r></w:sdtContent></w:sdt></w:p>)"
             R"(<w:p><w:del><w:r><w:t>deleted</w:t></w:r></w:del><w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom><w:r><w:r><w:t>run in a run</w:t></w:r><w:t>kept</w:t></w:r></w:p>)"
             R"(<w:p><w:r/><w:r><w:t/></w:r><w:r><w:t xml:space="preserve">   </w:t></w:r></w:p>)" +
             [] {
                 // Inline containers deeper than the reader follows, in and out of content controls.
                 std::string open, close;
                 for (int i = 0; i < 40; ++i) {
                     const bool sdt = i % 5 == 4;
                     open += sdt ? "<w:sdt><w:sdtContent>" : "<w:hyperlink>";
                     close.insert(0, sdt ? "</w:sdtContent></w:sdt>" : "</w:hyperlink>");
                     open += "<w:r><w:t>" + std::to_string(i) + " </w:t></w:r>";
                 }
                 return "<w:p>" + open + close + "</w:p>";
             }()),
         true},
        {"no paragraphs", document(""), true},
        {"a default namespace",
         std::string("<document xmlns=\"") + W_NS +
             "\"><body><p><r><t>no prefix</t></r></p><sectPr/></body></document>",
         true},
        {"a byte order mark and non-ASCII text",
         "\xEF\xBB\xBF" + document("<w:p><w:r><w:t>caf\xC3\xA9 \xE2\x82\xAC bad\xFF</w:t></w:r></w:p>"),
         true},
        {"another prefix",
         "<x:document xmlns:x=\"" + std::string(W_NS) +
             "\"><x:body><x:p><x:r><x:t>x</x:t></x:r></x:p></x:body></x:document>",
         true},
        {"a body without a place for new paragraphs",
         "<w:document xmlns:w=\"" + std::string(W_NS) + "\"><w:body/></w:document>", true},
        {"a document type declaration: the whole tree",
         "<!DOCTYPE w:document><w:document xmlns:w=\"" + std::string(W_NS) + "\"><w:body>" + runs +
             "</w:body></w:document>",
         false},
        {"another declared encoding: the whole tree",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:document xmlns:w=\"" + std::string(W_NS) +
             "\"><w:body><w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p></w:body></w:document>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_both_ways(package(c.document_xml), c.scanned);
    }
    {
        SCOPED_TRACE("a large body and large styles, scanned side by side");
        expect_same_both_ways(package(document(large_body() + runs), large_styles()), true);
        SCOPED_TRACE("large styles the scan cannot vouch for");
        expect_same_both_ways(package(document(large_body()), "<!DOCTYPE s>" + large_styles()), true);
        SCOPED_TRACE("a large body the scan cannot vouch for");
        expect_same_both_ways(package("<!DOCTYPE w:document>" + document(large_body()), large_styles()),
                              false);
    }
    // Styles the scan cannot vouch for are read from their tree; the body still scanned.
    SCOPED_TRACE("styles with a document type");
    expect_same_both_ways(package(document(runs), std::string("<!DOCTYPE s>") + STYLES_XML + "\n"), true);
}

TEST(DocxParsing, DamagedPartsFailBothWays) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unclosed paragraph", document("<w:p><w:r><w:t>x</w:t></w:r>")},
        {"mismatched end tag", document("<w:p><w:r><w:t>x</w:r></w:t></w:p>")},
        {"unquoted attribute", document("<w:p w:x=1><w:r><w:t>x</w:t></w:r></w:p>")},
        {"attributes run together", document(R"(<w:p w:a="1"w:b="2"/>)")},
        {"unclosed comment", document("<w:p/><!-- no end")},
        {"a stray < in text", document("<w:p><w:r><w:t>a < b</w:t></w:r></w:p>")},
        {"a NUL byte", document(std::string("<w:p><w:r><w:t>a") + '\0' + "b</w:t></w:r></w:p>")},
        {"not a word-processing document", "<document><body><p/></body></document>"},
        {"no element at all", "<?xml version=\"1.0\"?>"},
    };
    for (const auto& [what, xml] : cases) {
        SCOPED_TRACE(what);
        const std::string bytes = package(xml);
        const Read tree = read(bytes, DocxParsing::WholeTree);
        const Read scan = read(bytes, DocxParsing::ByParagraph);
        EXPECT_EQ(scan.ok, tree.ok);
        EXPECT_EQ(scan.error, tree.error);
        if (tree.ok) {
            EXPECT_EQ(describe(scan.doc), describe(tree.doc));
        }
    }
    // Damaged styles, small and large, beside a sound or a damaged body: the
    // body's failure is told first, as when the parts are read one after the other.
    const std::string damaged_styles = large_styles() + "<w:style>";
    const std::vector<std::tuple<const char*, std::string, const char*>> styles_cases = {
        {"small damaged styles", package(document("<w:p/>"), "<w:styles><w:style>"), "word/styles.xml"},
        {"large damaged styles", package(document(large_body()), damaged_styles), "word/styles.xml"},
        {"a damaged body and damaged styles, both large",
         package(document(large_body() + "<w:p>"), damaged_styles), "word/document.xml"},
    };
    for (const auto& [what, bytes, part] : styles_cases) {
        SCOPED_TRACE(what);
        const Read tree = read(bytes, DocxParsing::WholeTree);
        const Read scan = read(bytes, DocxParsing::ByParagraph);
        EXPECT_FALSE(scan.ok);
        EXPECT_EQ(scan.error, tree.error);
        EXPECT_NE(scan.error.find(part), std::string::npos) << scan.error;
    }
}

TEST(DocxParsing, CorpusDocumentsReadAndWriteTheSameBothWays) {
    size_t documents = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VELMORA_CORPUS_DIR) + "/docx")) {
        if (entry.path().extension() != ".docx") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = support::read_file(entry.path().string());
        ASSERT_TRUE(bytes);
        expect_same_both_ways(*bytes, true);
        ++documents;
    }
    EXPECT_GT(documents, 0u);

    // The files that once broke a reader: the same answer both ways, a refusal included.
    const auto fuzz = std::filesystem::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "docx";
    for (const auto& entry : std::filesystem::directory_iterator(fuzz)) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = support::read_file(entry.path().string());
        ASSERT_TRUE(bytes);
        const Read tree = read(*bytes, DocxParsing::WholeTree);
        const Read scan = read(*bytes, DocxParsing::ByParagraph);
        EXPECT_EQ(scan.ok, tree.ok);
        EXPECT_EQ(scan.error, tree.error);
        EXPECT_EQ(describe(scan.doc), describe(tree.doc));
        // And without runs, as the loader and the writer read them.
        const Read tree_text = read(*bytes, DocxParsing::WholeTree, false);
        const Read scan_text = read(*bytes, DocxParsing::ByParagraph, false);
        EXPECT_EQ(scan_text.ok, tree_text.ok);
        EXPECT_EQ(scan_text.error, tree_text.error);
        EXPECT_EQ(describe(scan_text.doc), describe(tree_text.doc));
        EXPECT_EQ(tree_text.ok, tree.ok);
    }
}

TEST(XmlOutline, ElementsDownToTheDepthAskedFor) {
    const std::string xml =
        "<?xml version='1.0'?><!-- c --><a x='1'><b><c/><c>t</c></b><b/></a><!-- after -->";
    const auto outline = orvex::io::xml_outline(xml, 1);
    ASSERT_TRUE(outline);
    ASSERT_EQ(outline->size(), 3u);
    EXPECT_EQ((*outline)[0].name, "a");
    EXPECT_EQ(xml.substr((*outline)[1].start, (*outline)[1].end - (*outline)[1].start),
              "<b><c/><c>t</c></b>");
    EXPECT_EQ((*outline)[1].parent, 0u);
    EXPECT_EQ(xml.substr((*outline)[2].start, (*outline)[2].end - (*outline)[2].start), "<b/>");
    EXPECT_EQ((*outline)[2].content, (*outline)[2].end);
    EXPECT_EQ(orvex::io::xml_outline(xml, 2)->size(), 5u);

    for (const char* bad : {"<a><b></a></b>", "<a>", "text only", "<a/><![CDATA[x]]>", "<a x=\"1\"/ >",
                            "<a><?></a>", "<a>< b</a>", "<a></a", "<!DOCTYPE a><a/>"})
        EXPECT_FALSE(orvex::io::xml_outline(bad, 3)) << bad;
}
