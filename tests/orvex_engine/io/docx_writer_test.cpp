/*
 * Checks that writing paragraphs into a DOCX package changes what was asked for and leaves the
 * rest of the package alone. A package is either built in memory by docx() or loaded from a corpus
 * folder; a test typically reads it, makes a full write list with same_but(), edits that list,
 * writes it and compares the result with the source. Text, styles and runs are compared through
 * read(), raw bytes through part() and paragraph_xml(), and zip entries through entry_stats(). The
 * writer wants existing paragraphs listed completely and in document order, which is why tests
 * start from same_but() instead of listing only the changes. The helpers record failures with
 * EXPECT and still return what they have, so sizes are often asserted before a result is indexed.
 */
#include "orvex_engine/io/docx_writer.h"

#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/io/docx_paragraph_edit.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/ooxml_writer.h"
#include "support/fs.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <pugixml.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace fs = std::filesystem;
using orvex::io::DocxDocument;
using orvex::io::DocxParagraphWrite;
using orvex::io::DocxWriteReport;
using testkit::TempDir;
using testkit::ZipBuilder;

namespace {

// Shared by the generated main part and by the wrapper that lets a single paragraph be parsed as a
// document of its own, so both bind the w prefix alike.
const char* const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The section properties stand last in the body, after the given paragraphs. They give the tests
// something that new paragraphs must be put in front of, even when the body has no paragraph at
// all.
std::string document_xml(const std::string& body) {
    // The first piece is made a std::string so that the pieces after it join by string
    // concatenation; two plain character pointers could not be added.
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") +
           W_NS + "\" xmlns:r=\"rel\"><w:body>" + body +
           "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr></w:body></w:document>";
}

// The names matter to the style test: "heading 2" is in lower case while the writer is asked for
// "Heading 2", there is no heading 3 at all, and Normal is the default that paragraphs without a
// style of their own read back as.
const char* const STYLES_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>
  <w:style w:type="character" w:styleId="Strong"><w:name w:val="Strong"/></w:style>
</w:styles>)";

// Paragraphs a writer has to keep as they are: a link, a drawing, a field, a
// comment, attribute quotes and spacing no serializer would reproduce.
const std::vector<std::string> PARAGRAPHS = {
    R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Georgia" w:hAnsi="Georgia"/><w:b/><w:i/><w:sz w:val="28"/><w:u w:val="double"/><w:color w:val="FF0000"/></w:rPr><w:t>First</w:t></w:r><w:r><w:t xml:space="preserve"> paragraph</w:t></w:r></w:p>)",
    R"(<w:p><w:hyperlink r:id='rId5'><w:r><w:t>A link</w:t></w:r></w:hyperlink><!-- keep < me --></w:p>)",
    R"(<w:p/>)",
    R"(<w:p ><w:r><w:drawing><wp:inline xmlns:wp="d"><a x='1 &gt; 0'/></wp:inline></w:drawing></w:r><w:r><w:t>Picture</w:t></w:r></w:p>)",
    R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:fldSimple w:instr="PAGE"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>)",
};

// Passing null for styles leaves the styles part out. The order of the add calls is the entry
// order of the package, with the main part in second place, so a writer that moved a replaced
// entry to the end would be noticed.
std::string docx(const std::vector<std::string>& paragraphs = PARAGRAPHS, const char* styles = STYLES_XML) {
    std::string body;
    for (const std::string& p : paragraphs) body += p;
    ZipBuilder zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("word/document.xml", document_xml(body));
    if (styles) zip.add("word/styles.xml", styles);
    zip.add("word/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 18));
    return zip.build();
}

// Returns a part's uncompressed bytes, looked up by its exact name. A package that does not open
// or a part that cannot be read fails the test through EXPECT and gives an empty string, so two
// parts missing alike do not pass as equal unnoticed.
std::string part(const std::string& package, const std::string& name) {
    orvex::io::OoxmlPackage::OpenError error;
    auto opened =
        orvex::io::OoxmlPackage::open_bytes(package, {}, orvex::io::OoxmlPackage::Lookup::Exact, &error);
    EXPECT_TRUE(opened) << error.detail;
    std::string out;
    if (opened) {
        EXPECT_TRUE(opened->read(name, out).ok()) << name;
    }
    return out;
}

// EXPECT is used here because ASSERT needs a function returning void. After a failed read the
// caller gets the document in whatever state it was left, and the test goes on with the failure
// recorded.
DocxDocument read(const std::string& package) {
    DocxDocument doc;
    std::string error;
    EXPECT_TRUE(orvex::io::read_docx_bytes(package, doc, &error)) << error;
    return doc;
}

std::vector<std::string> texts(const DocxDocument& doc) {
    std::vector<std::string> out;
    for (const auto& p : doc.paragraphs) out.push_back(p.text);
    return out;
}

// Every paragraph with its text as it is, except the ones given.
std::vector<DocxParagraphWrite> same_but(const DocxDocument& doc,
                                         const std::map<size_t, std::string>& changed) {
    // The list gets one entry per paragraph, in order, because the writer refuses a list with
    // gaps. Keys of changed beyond the last paragraph are never looked up and so have no effect.
    std::vector<DocxParagraphWrite> writes;
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
        auto it = changed.find(i);
        // The first field ties the entry to an existing paragraph; an entry without it is a new
        // paragraph. The empty third field asks for no style change.
        writes.push_back({i, it == changed.end() ? doc.paragraphs[i].text : it->second, std::nullopt});
    }
    return writes;
}

// For writes that are expected to succeed; a refusal fails the test and shows the writer's
// message. Tests of refusals call the writer directly to look at its result and error.
std::string write(const std::string& source, const std::vector<DocxParagraphWrite>& writes,
                  DocxWriteReport* report = nullptr) {
    std::string out, error;
    EXPECT_TRUE(orvex::io::write_docx_paragraphs(source, writes, out, &error, report)) << error;
    return out;
}

// Per entry in order: its name, and its method, stored size and CRC.
std::vector<std::pair<std::string, std::string>> entry_stats(const std::string& bytes) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The third argument, 0, tells libzip not to free the buffer. The archive therefore reads
    // straight from bytes, which has to stay alive until the archive is discarded.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    zip_error_fini(&zerr);
    std::vector<std::pair<std::string, std::string>> list;
    if (!archive) return list;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        // Stored size and CRC are compared without unpacking anything. An entry that was unpacked
        // and compressed again would keep its CRC but could differ in method or stored size, so
        // equal strings speak for a copy of the stored data.
        list.emplace_back(st.name, std::to_string(st.comp_method) + "/" + std::to_string(st.comp_size) + "/" +
                                       std::to_string(st.crc));
    }
    // Discarding closes the archive without trying to write it and releases the source along with
    // it.
    zip_discard(archive);
    return list;
}

}  // namespace

TEST(OoxmlWriter, CopiesEveryOtherEntryAsStoredInItsOrderAndReplacesOrAddsParts) {
    const std::string source = docx();
    std::string out, error;
    // One name exists in the source and the other does not, so a single call covers both replacing
    // a part and adding one.
    ASSERT_TRUE(orvex::io::rebuild_package(source, {{"word/document.xml", "<new/>"}, {"extra.xml", "<x/>"}},
                                           out, &error))
        << error;
    EXPECT_EQ(part(out, "word/document.xml"), "<new/>");
    EXPECT_EQ(part(out, "extra.xml"), "<x/>");
    EXPECT_EQ(part(out, "word/media/image1.png"), part(source, "word/media/image1.png"));

    const auto before = entry_stats(source);
    const auto after = entry_stats(out);
    // Only extra.xml is new, so the result has exactly one entry more. This has to hold before the
    // loop, which indexes both lists with the same position.
    ASSERT_EQ(after.size(), before.size() + 1);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first) << "entries keep their order";
        if (before[i].first != "word/document.xml") {
            EXPECT_EQ(after[i].second, before[i].second) << before[i].first << " is copied as stored";
        }
    }
    // A part the source did not have goes behind all the copied entries.
    EXPECT_EQ(after.back().first, "extra.xml");

    // The same out and error variables are used again here; the failed call has to leave a message
    // that mentions the zip.
    EXPECT_FALSE(orvex::io::rebuild_package("not a zip", {}, out, &error));
    EXPECT_NE(error.find("zip"), std::string::npos) << error;
}

TEST(OoxmlWriter, ReplacedPartsAreStoredDeflatedWithTheirSizeAndCrc) {
    // Replaced parts are deflated in blocks before libzip sees them: each must
    // come out whole, with the size and CRC its headers give, local and central alike.
    struct Case {
        const char* what;
        std::string data;
    };
    // Makes text of exactly the asked size. The running number keeps the content from being one
    // repeated block, so blocks put together in the wrong order would show. The final resize may
    // cut through a tag, which does no harm because the data is only compared as bytes, never
    // parsed.
    auto xml_of = [](size_t size) {
        std::string s;
        for (size_t i = 0; s.size() < size; ++i)
            s += "<w:p><w:r><w:t>" + std::to_string(i) + "</w:t></w:r></w:p>";
        s.resize(size);
        return s;
    };
    // The sizes sit around the 128 KiB block: 0 bytes, 6 bytes, exactly 131072, and 5 * 131072 +
    // 77 = 655437, which leaves a last block of 77 bytes. The exact multiple catches a loop that
    // loses or repeats its last block when nothing is left over.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"small", "<new/>"},
        {"exactly a block", xml_of(128 * 1024)},
        {"several blocks and a rest", xml_of(5 * 128 * 1024 + 77)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = docx();
        std::string out, error;
        ASSERT_TRUE(orvex::io::rebuild_package(source, {{"word/document.xml", c.data}}, out, &error))
            << error;
        zip_error_t zerr;
        zip_error_init(&zerr);
        zip_source_t* src = zip_source_buffer_create(out.data(), out.size(), 0, &zerr);
        // ZIP_CHECKCONS makes libzip compare the local headers with the central directory while
        // opening, so a size or CRC that is right in only one of the two places fails here.
        // Reading through part() alone might not notice.
        zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr) : nullptr;
        EXPECT_TRUE(archive) << zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        // Skips to the next size instead of ending the test, so one broken case does not hide the
        // others.
        if (!archive) continue;
        zip_stat_t st;
        ASSERT_EQ(zip_stat(archive, "word/document.xml", 0, &st), 0);
        EXPECT_EQ(st.size, c.data.size());
        // The CRC in a zip header is that of the uncompressed data, so it is worked out here from
        // the input with zlib, independently of the writer.
        EXPECT_EQ(st.crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data.data()),
                                                      static_cast<uInt>(c.data.size()))));
        // The method is left open for empty data, since there is nothing to compress and either
        // method describes it correctly.
        if (!c.data.empty()) {
            EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
        }
        zip_discard(archive);
        EXPECT_EQ(part(out, "word/document.xml"), c.data);
    }
}

TEST(DocxWriter, RewrittenParagraphTextTakesTheFormattingOfWhatItReplacesAndTheRestStaysByteForByte) {
    const std::string source = docx();
    const DocxDocument before = read(source);
    ASSERT_EQ(before.paragraphs.size(), 5u);
    DocxWriteReport report;
    // The new text holds a tab and a line break, which WordprocessingML keeps as elements of their
    // own rather than as characters, so the writer has to split the text and the reader has to
    // join it again.
    const std::string out = write(source, same_but(before, {{0, "New first\tline\nsecond line"}}), &report);
    EXPECT_EQ(report.rewritten, 1u);
    EXPECT_EQ(report.added, 0u);

    const DocxDocument after = read(out);
    ASSERT_EQ(after.paragraphs.size(), 5u);
    EXPECT_EQ(after.paragraphs[0].text, "New first\tline\nsecond line");
    // The paragraph had two runs, a formatted "First" and a plain " paragraph". The replacement
    // ends up in a single run with the formatting of the first one.
    ASSERT_EQ(after.paragraphs[0].runs.size(), 1u);
    const auto& run = after.paragraphs[0].runs[0];
    EXPECT_TRUE(run.bold);
    EXPECT_TRUE(run.italic);
    EXPECT_TRUE(run.underline);
    EXPECT_EQ(run.font_name, "Georgia");
    // w:sz counts half points, so the 28 in the source reads back as 14.
    EXPECT_EQ(run.font_size_pt, 14.0);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(after.paragraphs[i].text, before.paragraphs[i].text);

    const std::string old_xml = part(source, "word/document.xml");
    const std::string new_xml = part(out, "word/document.xml");
    const size_t start = old_xml.find(PARAGRAPHS[0]);
    ASSERT_NE(start, std::string::npos);
    const size_t old_end = start + PARAGRAPHS[0].size();
    // The main part is compared in three pieces: everything up to the rewritten paragraph,
    // everything after it, and what is left between them. The first two must be equal byte for
    // byte, including odd quotes and spacing a parse and print would normalise.
    EXPECT_EQ(new_xml.substr(0, start), old_xml.substr(0, start));
    const std::string tail = old_xml.substr(old_end);
    // Keeps the subtractions below from wrapping around, as the sizes are unsigned.
    ASSERT_GE(new_xml.size(), tail.size());
    EXPECT_EQ(new_xml.substr(new_xml.size() - tail.size()), tail) << "the other paragraphs as they were";
    // The rewritten paragraph has no known length, so it is cut out by what surrounds it: it
    // begins where the old one did and ends where the common tail begins.
    const std::string rewritten = new_xml.substr(start, new_xml.size() - tail.size() - start);
    EXPECT_NE(rewritten.find("<w:jc w:val=\"center\""), std::string::npos) << "paragraph properties kept";
    EXPECT_NE(rewritten.find("FF0000"), std::string::npos) << "the run keeps all its properties";
    // The reader's underline flag only says that there is an underline. That it is still a double
    // one can be seen only in the XML.
    EXPECT_NE(rewritten.find("w:val=\"double\""), std::string::npos) << rewritten;

    // The report still holds the count from the first write, so the zero checked below also shows
    // that each write starts its counts afresh.
    const std::string unchanged = write(source, same_but(before, {}), &report);
    EXPECT_EQ(part(unchanged, "word/document.xml"), old_xml);
    EXPECT_EQ(report.rewritten, 0u);
}

TEST(DocxWriter, StylesAreSetByNameWhenTheDocumentDefinesThem) {
    const std::string source = docx();
    const DocxDocument before = read(source);
    std::vector<DocxParagraphWrite> writes = same_but(before, {});
    writes[0].style_name = "Heading 2";  // defined as "heading 2"
    writes[1].style_name = "Heading 3";  // not defined: kept
    // This paragraph has Heading2 set in the source and holds a simple field, so the change has to
    // replace a style that is already there and leave the field's "7" alone.
    writes[4].style_name = "Normal";
    DocxWriteReport report;
    const DocxDocument after = read(write(source, writes, &report));
    EXPECT_EQ(after.paragraphs[0].style_name, "Heading 2");
    EXPECT_EQ(after.paragraphs[0].text, before.paragraphs[0].text);
    // The text is the same as before, so the runs are not rewritten; "First" and " paragraph" stay
    // two runs.
    EXPECT_EQ(after.paragraphs[0].runs.size(), 2u) << "a style change alone keeps the runs";
    // The paragraph names no style, so it read as Normal before the write and still does after the
    // request for an undefined style.
    EXPECT_EQ(after.paragraphs[1].style_name, "Normal");
    EXPECT_EQ(after.paragraphs[4].style_name, "Normal");
    EXPECT_EQ(after.paragraphs[4].text, "7");
    // Paragraphs 0 and 4 count. The request for the undefined "Heading 3" changes nothing and is
    // not counted, and a change of style does not count as rewriting.
    EXPECT_EQ(report.restyled, 2u);
    EXPECT_EQ(report.rewritten, 0u);
}

TEST(DocxWriter, NewParagraphsGoAfterTheOneBeforeThemOrIntoAnEmptyBody) {
    const std::string source = docx();
    const DocxDocument before = read(source);
    std::vector<DocxParagraphWrite> writes = same_but(before, {});
    // The later position is filled first, so that the insertion at the front does not shift it:
    // index 2 is still the slot between "A link" and the empty paragraph. The characters <&> must
    // be escaped on writing and come back unchanged.
    writes.insert(writes.begin() + 2, DocxParagraphWrite{std::nullopt, "Added <&> text", std::nullopt});
    writes.insert(writes.begin(), DocxParagraphWrite{std::nullopt, "At the start", std::nullopt});
    const std::vector<std::string> got = texts(read(write(source, writes)));
    EXPECT_EQ(got, (std::vector<std::string>{"At the start", "First paragraph", "A link", "Added <&> text",
                                             "", "Picture", "7"}));

    // There is no paragraph here to copy from or to stand after, only the section properties.
    const std::string empty = docx({});
    const std::vector<std::string> filled =
        texts(read(write(empty, {{std::nullopt, "Only text", std::nullopt}})));
    EXPECT_EQ(filled, std::vector<std::string>{"Only text"});
    // Section properties have to be the last child of the body, so the end of the new paragraph
    // must be followed directly by them.
    EXPECT_NE(part(write(empty, {{std::nullopt, "x", std::nullopt}}), "word/document.xml")
                  .find("x</w:t></w:r></w:p><w:sectPr"),
              std::string::npos)
        << "before the section properties";
}

TEST(DocxWriter, RefusesAListThatDoesNotFitTheDocument) {
    const std::string source = docx();
    const DocxDocument before = read(source);
    struct Case {
        const char* what;
        std::vector<DocxParagraphWrite> writes;
    };
    // Each list breaks one rule. The swapped one holds every paragraph but as 1, 0, 2, 3, 4; the
    // short one leaves out the last; the third is complete and then names paragraph 9 in a
    // document that has five.
    std::vector<DocxParagraphWrite> swapped = same_but(before, {});
    std::swap(swapped[0], swapped[1]);
    std::vector<DocxParagraphWrite> short_list = same_but(before, {});
    short_list.pop_back();
    std::vector<DocxParagraphWrite> past_end = same_but(before, {});
    past_end.push_back({9, "x", std::nullopt});
    for (const Case& c :
         {Case{"out of order", swapped}, Case{"one missing", short_list}, Case{"past the end", past_end}}) {
        std::string out, error;
        EXPECT_FALSE(orvex::io::write_docx_paragraphs(source, c.writes, out, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // Begins with the letters a zip file begins with but holds no archive, so a check of the first
    // two bytes would not be enough to refuse it.
    std::string out, error;
    EXPECT_FALSE(orvex::io::write_docx_paragraphs("PK not really", {}, out, &error));
}

TEST(DocxWriter, FileIsReplacedThroughItsFolderFollowingALinkAndKeepingItsMode) {
    TempDir dir("docx_writer");
    const std::string real = dir.write("real.docx", docx());
    // The mode is set explicitly so that it does not depend on the umask, and a replacement file
    // created with default permissions is likely to differ from it.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const fs::path link = dir.path() / "link.docx";
    fs::create_symlink(real, link);
    const DocxDocument before = read(docx());
    std::string error;
    // The write is given the link, not the file. Renaming a new file over the link's own path
    // would turn the link into a plain file and leave real.docx with its old content; the checks
    // below look for both.
    ASSERT_TRUE(orvex::io::write_docx_file(link.string(), same_but(before, {{1, "Changed"}}), &error))
        << error;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(texts(read(testkit::read_text(real)))[1], "Changed");
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask takes off the file type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().empty() ? 0 : 1;
    // The two are real.docx and link.docx. Anything more would be a working file the write left in
    // the folder.
    EXPECT_EQ(entries, 2u) << "no temporary file left";

    // There is nothing at this path to read paragraphs from, so the write fails instead of
    // creating a file.
    EXPECT_FALSE(orvex::io::write_docx_file((dir.path() / "missing.docx").string(),
                                            std::vector<DocxParagraphWrite>{}, &error));
}

// A reading remembered when the file was loaded serves a write over the very
// same bytes read the same way; any other bytes are read as they are.
TEST(DocxWriter, ARememberedReadingServesOnlyTheBytesItWasMadeFrom) {
    TempDir dir("docx_remembered");
    const orvex::io::DocxReadOptions texts_only{orvex::io::DocxParsing::ByParagraph, false};
    std::string error;
    const auto reading = orvex::io::read_docx_remembered(dir.write("doc.docx", docx()), &error, texts_only);
    ASSERT_TRUE(reading) << error;
    // The remembered reading, made with other options, has to agree with the ordinary one on the
    // texts.
    EXPECT_EQ(texts(reading->document), texts(read(docx())));

    std::vector<std::string> renamed = PARAGRAPHS, longer = PARAGRAPHS;
    // With the length unchanged, the documents cannot be told apart by the size of the main part,
    // only by its content.
    renamed[0].replace(renamed[0].find("First"), 5, "Fyrst");  // as long as before
    longer.insert(longer.begin(), "<w:p><w:r><w:t>New first</w:t></w:r></w:p>");
    struct Case {
        const char* what;
        std::string bytes;
        orvex::io::DocxReadOptions options;
        bool remembered;
    };
    // Only the first case may find the remembered reading. The second has the same bytes but other
    // options: default reading gives runs, which a reading without them could not supply.
    for (const Case& c :
         {Case{"the same bytes", docx(), texts_only, true}, Case{"read with runs", docx(), {}, false},
          Case{"a word changed", docx(renamed), texts_only, false},
          Case{"a paragraph more", docx(longer), texts_only, false}}) {
        SCOPED_TRACE(c.what);
        // The lookup is checked before the write, so that the write itself cannot influence the
        // answer.
        EXPECT_EQ(orvex::io::remembered_docx(c.bytes, c.options) != nullptr, c.remembered);
        // The list is made from the document as the write reads it.
        std::string out;
        ASSERT_TRUE(orvex::io::write_docx_planned(
            c.bytes,
            [](const DocxDocument& doc) {
                return same_but(doc, {{2, "Changed"}});
            },
            out, &error))
            << error;
        std::vector<std::string> expected = texts(read(c.bytes));
        // Index 2 means a different paragraph in each document: the empty one normally, but "A
        // link" in the longer document, where everything moved down by one. A write planned from
        // the remembered reading would get the wrong texts or the wrong number of paragraphs
        // there.
        expected[2] = "Changed";
        EXPECT_EQ(texts(read(out)), expected);
    }
}

TEST(DocxWriter, CorpusDocumentsKeepEveryUnchangedParagraph) {
    for (const char* name :
         {"blk-paras-and-tables.docx", "comments-rich-para.docx", "doc-default.docx", "having-images.docx",
          "par-hyperlinks.docx", "par-known-styles.docx", "test.docx", "txt-font-props.docx"}) {
        SCOPED_TRACE(name);
        const auto bytes = support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/" + name);
        ASSERT_TRUE(bytes);
        const DocxDocument before = read(*bytes);
        // The paragraph count serves as "none found". The loop stops at the first paragraph that
        // has more than white space in it.
        size_t target = before.paragraphs.size();
        for (size_t i = 0; i < before.paragraphs.size() && target == before.paragraphs.size(); ++i)
            if (!support::text::strip(before.paragraphs[i].text).empty()) target = i;

        const std::string unchanged = write(*bytes, same_but(before, {}));
        // A list that changes nothing must give back the main part byte for byte, whatever markup
        // the document uses.
        EXPECT_EQ(part(unchanged, "word/document.xml"), part(*bytes, "word/document.xml"));
        if (target == before.paragraphs.size()) continue;  // no text to change

        // Replaces the whole text of one paragraph; the checks below then compare the number of
        // paragraphs, the other zip entries, all texts and all styles.
        const std::string out = write(*bytes, same_but(before, {{target, "Rewritten text"}}));
        const DocxDocument after = read(out);
        ASSERT_EQ(after.paragraphs.size(), before.paragraphs.size());
        const auto stats_before = entry_stats(*bytes);
        const auto stats_after = entry_stats(out);
        ASSERT_EQ(stats_after.size(), stats_before.size());
        for (size_t i = 0; i < stats_before.size(); ++i)
            if (stats_before[i].first != "word/document.xml") {
                EXPECT_EQ(stats_after[i], stats_before[i]);
            }
        for (size_t i = 0; i < before.paragraphs.size(); ++i) {
            EXPECT_EQ(after.paragraphs[i].text, i == target ? "Rewritten text" : before.paragraphs[i].text);
            EXPECT_EQ(after.paragraphs[i].style_name, before.paragraphs[i].style_name);
        }
        // A paragraph can have text and still no runs in the reader's result, so the first run is
        // compared only where there was one.
        if (!before.paragraphs[target].runs.empty()) {
            EXPECT_EQ(after.paragraphs[target].runs[0].bold, before.paragraphs[target].runs[0].bold);
            EXPECT_EQ(after.paragraphs[target].runs[0].font_name,
                      before.paragraphs[target].runs[0].font_name);
        }
    }
}

namespace {

// A document LibreOffice wrote (from libreoffice-runs.fodt beside it): a bold
// run before plain text, a footnote, a comment, an inline image, a link, a
// tracked insertion and deletion, page number and date fields, runs of
// different formatting, a paragraph with nearly all of them, and an endnote.
std::string libreoffice_runs() {
    const auto bytes = support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/libreoffice-runs.docx");
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

// The main part's paragraphs, each as its bytes.
std::vector<std::string> paragraph_xml(const std::string& package) {
    DocxDocument doc;
    orvex::io::DocxBodyLayout layout;
    std::string error;
    EXPECT_TRUE(orvex::io::read_docx_bytes(package, doc, &layout, &error)) << error;
    std::vector<std::string> out;
    // The spans are byte offsets into layout.xml with the end not included, so the length is end
    // minus start and the paragraph's closing tag is part of the piece.
    for (const auto& span : layout.paragraphs)
        out.push_back(layout.xml.substr(span.start, span.end - span.start));
    return out;
}

// s without the first occurrence of piece.
std::string without(std::string s, const std::string& piece) {
    const size_t at = s.find(piece);
    // If the piece is not there, s comes back unchanged, and the comparison then demands that
    // nothing was removed.
    if (at != std::string::npos) s.erase(at, piece.size());
    return s;
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping ones count too: "aa" is found twice
    // in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// What a changed paragraph must keep: how often each mark stands in it.
const std::vector<std::string> MARKS = {"<w:footnoteReference",
                                        "<w:endnoteReference",
                                        "EndnoteAnchor",
                                        "<w:commentRangeStart",
                                        "<w:commentRangeEnd",
                                        "<w:commentReference",
                                        "<w:drawing",
                                        "r:embed=",
                                        "<w:hyperlink",
                                        "<w:ins ",
                                        "<w:del ",
                                        "gone ",
                                        "<w:fldChar",
                                        " PAGE ",
                                        " DATE ",
                                        "<w:bookmarkStart",
                                        "<w:bookmarkEnd",
                                        "<w:b/>",
                                        "<w:i/>",
                                        "InternetLink",
                                        "FootnoteAnchor"};

// Marks that do not occur are entered with 0, so two results always have the same keys and compare
// as a whole. The blank at the end of "<w:ins " matters: without it, "<w:instrText" would be
// counted as an insertion.
std::map<std::string, size_t> marks_of(const std::string& xml) {
    std::map<std::string, size_t> out;
    for (const std::string& mark : MARKS) out[mark] = count(xml, mark);
    return out;
}

// The text of every run of paragraph p whose formatting is as asked.
std::string runs_text(const orvex::io::DocxParagraph& p, bool bold, bool italic) {
    // The matching runs are joined, so a test does not depend on how many pieces the writer splits
    // a stretch of equal formatting into.
    std::string out;
    for (const auto& run : p.runs)
        if (run.bold == bold && run.italic == italic) out += run.text;
    return out;
}

}  // namespace

TEST(DocxWriter, AppendedWordsKeepEveryReferenceImageLinkFieldAndRevisionOfTheParagraph) {
    const std::string source = libreoffice_runs();
    const DocxDocument before = read(source);
    ASSERT_EQ(before.paragraphs.size(), 11u);
    EXPECT_EQ(before.paragraphs[5].text, "Old text newly inserted and the tail.")
        << "deleted text is not read";
    // Every paragraph is changed in the same write, so each edit moves the position of the ones
    // after it; an offset not carried along would damage a later paragraph.
    std::map<size_t, std::string> appended;
    for (size_t i = 0; i < before.paragraphs.size(); ++i)
        appended[i] = before.paragraphs[i].text + " two words";
    DocxWriteReport report;
    const std::string out = write(source, same_but(before, appended), &report);
    EXPECT_EQ(report.rewritten, before.paragraphs.size());

    const DocxDocument after = read(out);
    ASSERT_EQ(after.paragraphs.size(), before.paragraphs.size());
    const std::vector<std::string> old_xml = paragraph_xml(source), new_xml = paragraph_xml(out);
    ASSERT_EQ(new_xml.size(), old_xml.size());
    for (size_t i = 0; i < before.paragraphs.size(); ++i) {
        SCOPED_TRACE(before.paragraphs[i].text);
        EXPECT_EQ(after.paragraphs[i].text, appended[i]);
        // The bold and italic marks are counted too, so adding words must not add or lose a
        // formatting element any more than a note or an image.
        EXPECT_EQ(marks_of(new_xml[i]), marks_of(old_xml[i]));
        // The words go after the last character, outside any link, field or
        // revision, in that character's formatting.
        EXPECT_NE(new_xml[i].find(" two words</w:t>"), std::string::npos) << new_xml[i];
    }
    // Nothing referred to was deleted, so the parts that hold notes, comments, relations, styles
    // and the image must be exactly as they were.
    for (const char* name : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml",
                             "word/_rels/document.xml.rels", "word/styles.xml", "word/media/image1.png"})
        EXPECT_EQ(part(out, name), part(source, name)) << name;
}

TEST(DocxWriter, ChangesReplaceOnlyTheChangedCharactersAndTakeWhatTheyCoverWithThem) {
    const std::string source = libreoffice_runs();
    const DocxDocument before = read(source);
    ASSERT_EQ(before.paragraphs.size(), 11u);
    const std::string footnotes = part(source, "word/footnotes.xml");
    const std::string comments = part(source, "word/comments.xml");
    const std::string endnotes = part(source, "word/endnotes.xml");
    // Cuts out one element, from its start tag to the first end tag after it, with the end tag
    // included. A start that is not found fails the test and gives an empty string.
    auto element = [](const std::string& xml, const std::string& start, const std::string& end) {
        const size_t at = xml.find(start);
        EXPECT_NE(at, std::string::npos) << start;
        return at == std::string::npos ? std::string() : xml.substr(at, xml.find(end, at) + end.size() - at);
    };
    // This is the note referred to in paragraph 8. When the reference is deleted, the note's text
    // has to leave the footnotes part as well, and removing exactly this piece gives the expected
    // part.
    const std::string note_3 = element(footnotes, "<w:footnote w:id=\"3\">", "</w:footnote>");
    // The start tag is left open because more attributes may follow the id, whereas the footnote's
    // tag above is matched to its closing bracket.
    const std::string comment_0 = element(comments, "<w:comment w:id=\"0\"", "</w:comment>");

    // A mark that is not listed in marks must keep its count, so each case states only its losses.
    // The two strings are the complete expected parts, and a case without a check of runs gives
    // nullptr.
    struct Case {
        const char* what;
        size_t paragraph;
        std::string text;
        std::map<std::string, size_t> marks;  // marks whose count changes, and the new count
        std::string footnotes, comments;      // the parts after
        // Checks of the runs read back.
        std::function<void(const orvex::io::DocxParagraph&)> check;
    };
    const std::vector<Case> cases = {
        {"one word of the plain part after a bold run",
         0,
         "Bold start then plain words go here.",
         {},
         footnotes,
         comments,
         [](const orvex::io::DocxParagraph& p) {
             // The change lies wholly in the plain text after the bold run, so the bold text must
             // be untouched and none of the new word may become bold.
             EXPECT_EQ(runs_text(p, true, false), "Bold start");
             EXPECT_EQ(runs_text(p, false, false), " then plain words go here.");
         }},
        {"a deletion over a footnote reference",
         8,
         "Second deleted.",
         {{"<w:footnoteReference", 0}, {"FootnoteAnchor", 0}},
         without(footnotes, note_3),
         comments,
         nullptr},
        {"a deletion up to a footnote reference keeps it",
         8,
         "Second note is deleted.",
         {},
         footnotes,
         comments,
         nullptr},
        {"a deletion over a comment's range",
         2,
         "Some here.",
         {{"<w:commentRangeStart", 0}, {"<w:commentRangeEnd", 0}, {"<w:commentReference", 0}},
         footnotes,
         without(comments, comment_0),
         nullptr},
        {"a word put into a link's text",
         4,
         "Visit the fine example site today.",
         {},
         footnotes,
         comments,
         [](const orvex::io::DocxParagraph& p) {
             // One run before the link, one in it and one after. The typed word must not split the
             // link's run or land beside it.
             ASSERT_EQ(p.runs.size(), 3u);
             EXPECT_EQ(p.runs[1].text, "the fine example site") << "inside the link";
         }},
        {"a replacement across a bold and an italic run",
         7,
         "Mixed bold new words plain end.",
         {},
         footnotes,
         comments,
         [](const orvex::io::DocxParagraph& p) {
             // The new text crosses a change of formatting: "new" stays with the bold run and "
             // words" with the italic one, so both formats survive the replacement.
             EXPECT_EQ(runs_text(p, true, false), "bold new");
             EXPECT_EQ(runs_text(p, false, true), " words");
             // The double space is no slip: "Mixed " from before the bold run and " plain end."
             // from after the italic one are joined without what stood between them.
             EXPECT_EQ(runs_text(p, false, false), "Mixed  plain end.");
         }},
        {"a field's result replaced: the field goes, the text stays",
         6,
         "Page one printed on 17.12.2026 here.",
         {{"<w:fldChar", 3}, {" PAGE ", 0}},
         footnotes,
         comments,
         nullptr},
        {"the tracked insertion's text deleted",
         5,
         "Old text and the tail.",
         {{"<w:ins ", 0}},
         footnotes,
         comments,
         nullptr},
        {"a deletion over the tracked deletion",
         5,
         "Old text newly inserted tail.",
         {{"<w:del ", 0}, {"gone ", 0}},
         footnotes,
         comments,
         nullptr},
        {"a deletion over a bookmark, a note and an image",
         9,
         "All: noted link, page 1.",
         {{"<w:bookmarkStart", 0},
          {"<w:bookmarkEnd", 0},
          {"<w:footnoteReference", 0},
          {"FootnoteAnchor", 0},
          {"<w:drawing", 0},
          {"r:embed=", 0}},
         without(footnotes, element(footnotes, "<w:footnote w:id=\"4\">", "</w:footnote>")),
         comments,
         nullptr},
        {"a deletion over an endnote reference",
         10,
         "An end note away.",
         {{"<w:endnoteReference", 0}, {"EndnoteAnchor", 0}},
         footnotes,
         comments,
         nullptr},
        {"tabs and line breaks typed into a word",
         1,
         "A sentence with\ta\nnote and more words after it.",
         {},
         footnotes,
         comments,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = write(source, same_but(before, {{c.paragraph, c.text}}));
        const DocxDocument after = read(out);
        ASSERT_EQ(after.paragraphs.size(), before.paragraphs.size());
        for (size_t i = 0; i < before.paragraphs.size(); ++i)
            EXPECT_EQ(after.paragraphs[i].text, i == c.paragraph ? c.text : before.paragraphs[i].text);
        const std::vector<std::string> old_xml = paragraph_xml(source), new_xml = paragraph_xml(out);
        // Starts from the counts before the edit and puts in the ones the case changes. In the
        // page number case, for instance, " PAGE " falls to 0 and three field characters remain,
        // while " DATE " keeps its count.
        std::map<std::string, size_t> expected = marks_of(old_xml[c.paragraph]);
        for (const auto& [mark, n] : c.marks) expected[mark] = n;
        EXPECT_EQ(marks_of(new_xml[c.paragraph]), expected) << new_xml[c.paragraph];
        for (size_t i = 0; i < old_xml.size(); ++i)
            if (i != c.paragraph) {
                // The paragraphs not edited are compared as raw XML, so even an equivalent rewrite
                // of one of them fails.
                EXPECT_EQ(new_xml[i], old_xml[i]);
            }
        EXPECT_EQ(part(out, "word/footnotes.xml"), c.footnotes);
        EXPECT_EQ(part(out, "word/endnotes.xml"),
                  c.paragraph == 10
                      ? without(endnotes, element(endnotes, "<w:endnote w:id=\"2\">", "</w:endnote>"))
                      : endnotes);
        EXPECT_EQ(part(out, "word/comments.xml"), c.comments);
        if (c.check) c.check(after.paragraphs[c.paragraph]);
    }
}

TEST(DocxWriter, TextAddedWhereALinkFieldOrBookmarkBeginsOrEndsStaysOutsideIt) {
    struct Case {
        const char* what;
        std::string paragraph;
        std::string text;
        std::string expected;  // the paragraph written
    };
    // A field spread over runs: begin, instruction, separator, the result "7" and end. The same
    // string goes into the source and the expected paragraph, so the field must come out untouched
    // with the new text around it.
    const std::string field_runs =
        R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>7</w:t></w:r>)"
        R"(<w:r><w:fldChar w:fldCharType="end"/></w:r>)";
    // Expected paragraphs are given to the byte. After the link, " now" goes into a new run behind
    // the closing tag and without the Hyperlink style. In the empty paragraph the new run takes
    // the bold of the paragraph mark but not its tracked insertion, which describes the mark and
    // not the text.
    const std::vector<Case> cases = {
        {"after a link that ends the paragraph",
         R"(<w:p><w:r><w:t xml:space="preserve">See </w:t></w:r><w:hyperlink r:id="rId5"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/></w:rPr><w:t>the link</w:t></w:r></w:hyperlink></w:p>)",
         "See the link now",
         R"(<w:p><w:r><w:t xml:space="preserve">See </w:t></w:r><w:hyperlink r:id="rId5"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/></w:rPr><w:t>the link</w:t></w:r></w:hyperlink><w:r><w:t xml:space="preserve"> now</w:t></w:r></w:p>)"},
        {"after a simple field",
         R"(<w:p><w:r><w:t xml:space="preserve">Page </w:t></w:r><w:fldSimple w:instr="PAGE"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>)",
         "Page 7 of 9",
         R"(<w:p><w:r><w:t xml:space="preserve">Page </w:t></w:r><w:fldSimple w:instr="PAGE"><w:r><w:t>7</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> of 9</w:t></w:r></w:p>)"},
        {"after a field's end, before the field's begin",
         R"(<w:p><w:r><w:t xml:space="preserve">Page </w:t></w:r>)" + field_runs + "</w:p>",
         "Page no. 7 of 9",
         R"(<w:p><w:r><w:t xml:space="preserve">Page no. </w:t></w:r>)" + field_runs +
             R"(<w:r><w:t xml:space="preserve"> of 9</w:t></w:r></w:p>)"},
        {"before a bookmark that opens the paragraph, in the formatting of the text after it",
         R"(<w:p><w:pPr><w:jc w:val="right"/></w:pPr><w:bookmarkStart w:id="1" w:name="b"/><w:r><w:rPr><w:i/></w:rPr><w:t>word</w:t></w:r><w:bookmarkEnd w:id="1"/></w:p>)",
         "New word",
         R"(<w:p><w:pPr><w:jc w:val="right"/></w:pPr><w:r><w:rPr><w:i/></w:rPr><w:t xml:space="preserve">New </w:t></w:r><w:bookmarkStart w:id="1" w:name="b"/><w:r><w:rPr><w:i/></w:rPr><w:t>word</w:t></w:r><w:bookmarkEnd w:id="1"/></w:p>)"},
        {"into an empty paragraph, in its mark's formatting",
         R"(<w:p><w:pPr><w:rPr><w:b/><w:ins w:id="4" w:author="A"/></w:rPr></w:pPr></w:p>)", "Filled",
         R"(<w:p><w:pPr><w:rPr><w:b/><w:ins w:id="4" w:author="A"/></w:rPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Filled</w:t></w:r></w:p>)"},
        {"tabs, breaks and no-break hyphens count as the reader counts them; deleted text does not",
         R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r><w:del w:id="3"><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:noBreakHyphen/><w:t>c</w:t><w:br/><w:sym w:char="F04A"/><w:t>d</w:t></w:r></w:p>)",
         "a\tB-c\nD",
         R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t xml:space="preserve">B</w:t></w:r><w:del w:id="3"><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:noBreakHyphen/><w:t>c</w:t><w:br/><w:sym w:char="F04A"/><w:t xml:space="preserve">D</w:t></w:r></w:p>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = docx({c.paragraph});
        const DocxDocument before = read(source);
        ASSERT_EQ(before.paragraphs.size(), 1u);
        const std::string out = write(source, {{0, c.text, std::nullopt}});
        // Reading back shows only that the text is right; the exact comparison below shows where
        // it was put.
        EXPECT_EQ(read(out).paragraphs[0].text, c.text);
        const std::vector<std::string> written = paragraph_xml(out);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0], c.expected);
    }
}

TEST(DocxWriter, TextChangesAreTheChangedCharactersWithShortCommonStretchesTakenIn) {
    using orvex::io::docx_edit::text_changes;
    // A change is a tuple of start, end and new text. The offsets are bytes of `from` with the end
    // not included, so equal offsets stand for a pure insertion.
    struct Case {
        std::string from, to;
        std::vector<size_t> marks;  // where objects stand in `from`
        std::vector<std::tuple<size_t, size_t, std::string>> changes;
    };
    // In the Zürich case "war" begins at 8 and not 7, as ü takes two bytes. "this" to "it" is one
    // change although both have an i, because so short a common stretch is taken in, while "that"
    // to "those" keeps "th" and changes bytes 16 to 18. For "Page 7" the common 7 is swallowed as
    // well, unless marks at 5 and 6 show that objects stand around it; then two insertions come
    // out.
    std::vector<Case> cases = {
        {"same", "same", {}, {}},
        {"one word here", "one term here", {}, {{4, 8, "term"}}},
        {"abc", "abcdef", {}, {{3, 3, "def"}}},
        {"Zürich ist groß", "Zürich war groß", {}, {{8, 11, "war"}}},
        {"\xC3\xA4x", "\xC3\xB6x", {}, {{0, 2, "\xC3\xB6"}}},  // ä to ö: the whole character
        {"keep this and that", "keep it and those", {}, {{5, 9, "it"}, {16, 18, "ose"}}},
        {"Page 7", "Page no. 7 of 9", {}, {{5, 6, "no. 7 of 9"}}},
        {"Page 7", "Page no. 7 of 9", {5, 6}, {{5, 5, "no. "}, {6, 6, " of 9"}}},  // a field around the 7
        {"", "new", {}, {{0, 0, "new"}}},
        {"old", "", {}, {{0, 3, ""}}},
    };
    // A long paragraph is compared word by word first: edits at its two ends stay two small changes.
    std::string words;
    for (int i = 0; i < 3000; ++i) words += "word" + std::to_string(i) + " ";
    // "start " is 6 bytes, so "end" begins at 6 + words.size() and ends three bytes later.
    // Treating the whole middle as changed would give one huge replacement instead of these two.
    cases.push_back({"start " + words + "end",
                     "begin " + words + "finish",
                     {},
                     {{0, 5, "begin"}, {6 + words.size(), 9 + words.size(), "finish"}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.substr(0, 40) + " -> " + c.to.substr(0, 40));
        std::vector<std::tuple<size_t, size_t, std::string>> got;
        // The changes are turned into tuples so that they can be compared with the expected list
        // in one go.
        for (const auto& change : text_changes(c.from, c.to, c.marks))
            got.emplace_back(change.from, change.to, std::string(change.text));
        EXPECT_EQ(got, c.changes);
    }
}

TEST(DocxWriter, ACommentDeletedWithItsTextLeavesItsPropertiesAndIdsToo) {
    // Word keeps a comment's state and durable id in parts of their own, by
    // the paragraph id of the comment's last paragraph.
    const auto bytes = support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/comments-rich-para.docx");
    ASSERT_TRUE(bytes);
    const DocxDocument before = read(*bytes);
    ASSERT_GT(before.paragraphs.size(), 2u);
    ASSERT_EQ(before.paragraphs[2].text, "Some text worthy of note.");
    const std::string comments = part(*bytes, "word/comments.xml");
    const std::string extended = part(*bytes, "word/commentsExtended.xml");
    const std::string ids = part(*bytes, "word/commentsIds.xml");
    // Makes sure the id is there to begin with; otherwise the later check that it is gone would
    // prove nothing.
    ASSERT_NE(comments.find("w14:paraId=\"6FBB62DA\""), std::string::npos);

    // Shortens the commented text but leaves some of it, so the comment still has something to
    // refer to and must stay.
    const std::string kept = write(*bytes, same_but(before, {{2, "Some text worthy."}}));
    EXPECT_EQ(part(kept, "word/comments.xml"), comments) << "a change inside the range keeps the comment";

    // Emptying the paragraph takes away all the text the comment was about. The paragraph itself
    // remains, with empty text.
    const std::string out = write(*bytes, same_but(before, {{2, ""}}));
    EXPECT_EQ(read(out).paragraphs[2].text, "");
    const std::string main = part(out, "word/document.xml");
    // The start and end of the range and the reference are empty elements that close right after
    // the id, so this one piece of text finds any of them.
    EXPECT_EQ(main.find("w:id=\"0\"/>"), std::string::npos) << "no mark of the comment left";
    const std::string comments_after = part(out, "word/comments.xml");
    EXPECT_EQ(comments_after.find("<w:comment w:id=\"0\""), std::string::npos);
    // The blank after the name keeps the root element "<w:comments" from being counted. Exactly
    // one comment may go.
    EXPECT_EQ(count(comments_after, "<w:comment "), count(comments, "<w:comment ") - 1);
    // This element is known in full, so the expected part is the old one with just this piece cut
    // out. In the part checked next the element is only identified by its paragraph id and
    // counted.
    EXPECT_EQ(part(out, "word/commentsExtended.xml"),
              without(extended, "<w15:commentEx w15:paraId=\"6FBB62DA\" w15:done=\"0\"/>"));
    const std::string ids_after = part(out, "word/commentsIds.xml");
    EXPECT_EQ(ids_after.find("6FBB62DA"), std::string::npos);
    EXPECT_EQ(count(ids_after, "<w16cid:commentId "), count(ids, "<w16cid:commentId ") - 1);
}

TEST(DocxWriter, EveryKindOfEditReadsBackAsWrittenOnRealDocuments) {
    // A code point boundary near the middle of s.
    auto middle = [](const std::string& s) {
        // UTF-8 continuation bytes have 10 as their top two bits. Stepping back over them reaches
        // the start of a character: in "éa", three bytes long, the middle is 1, inside the é, and
        // becomes 0. An empty string gives 0 without being indexed.
        size_t at = s.size() / 2;
        while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    struct Edit {
        const char* what;
        std::function<std::string(const std::string&)> apply;
    };
    const std::vector<Edit> edits = {
        {"prepended", [](const std::string& s) { return "New start " + s; }},
        {"appended", [](const std::string& s) { return s + " and an end"; }},
        {"inserted in the middle",
         [&](const std::string& s) { return s.substr(0, middle(s)) + "<&>" + s.substr(middle(s)); }},
        {"middle deleted",
         [&](const std::string& s) {
             // Takes out about the middle half: in "abcdefgh" from is 2 and to is 4 + 2 = 6, which
             // leaves "abgh". For a single character both are 0 and the text stays as it is.
             // Cutting only at values of middle() keeps characters whole.
             const size_t from = middle(s.substr(0, middle(s))), to = middle(s) + middle(s.substr(middle(s)));
             return s.substr(0, from) + s.substr(to);
         }},
        {"replaced whole", [](const std::string&) { return std::string("Fresh\ttext\non two lines"); }},
        {"first half replaced",
         [&](const std::string& s) { return "Another beginning" + s.substr(middle(s)); }},
    };
    for (const char* name :
         {"libreoffice-runs.docx", "blk-paras-and-tables.docx", "comments-rich-para.docx",
          "having-images.docx", "par-hyperlinks.docx", "txt-font-props.docx", "test.docx"}) {
        const auto bytes = support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/" + name);
        ASSERT_TRUE(bytes) << name;
        const DocxDocument before = read(*bytes);
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(name) + ": " + edit.what);
            // All paragraphs with text are edited in one write, so the edits also have to work
            // next to each other; empty paragraphs are left out and must stay empty.
            std::map<size_t, std::string> changed;
            for (size_t i = 0; i < before.paragraphs.size(); ++i)
                if (!before.paragraphs[i].text.empty()) changed[i] = edit.apply(before.paragraphs[i].text);
            const DocxDocument after = read(write(*bytes, same_but(before, changed)));
            ASSERT_EQ(after.paragraphs.size(), before.paragraphs.size());
            for (size_t i = 0; i < before.paragraphs.size(); ++i) {
                const auto it = changed.find(i);
                EXPECT_EQ(after.paragraphs[i].text,
                          it == changed.end() ? before.paragraphs[i].text : it->second);
            }
        }
    }
}

TEST(DocxWriter, TextTypedIntoATrackedInsertionIsNotTakenAsPartOfIt) {
    // Otherwise rejecting the insertion would take the user's words with it.
    const std::string source = libreoffice_runs();
    const DocxDocument before = read(source);
    ASSERT_EQ(before.paragraphs[5].text, "Old text newly inserted and the tail.");
    // The text of each tracked insertion in a paragraph, and their ids.
    auto insertions = [](const std::string& xml, std::set<std::string>& ids) {
        pugi::xml_document doc;
        // The fragment has no declaration of the w prefix of its own, and the wrapper supplies
        // both that and a single root element.
        const std::string wrapped = std::string("<root xmlns:w=\"") + W_NS + "\">" + xml + "</root>";
        // By default pugixml drops text nodes made only of white space. Keeping them means that an
        // inserted blank is seen as inserted text.
        EXPECT_TRUE(doc.load_string(wrapped.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
        std::vector<std::string> out;
        for (const pugi::xpath_node& ins : doc.select_nodes("//w:ins")) {
            ids.insert(ins.node().attribute("w:id").value());
            std::string text;
            for (const pugi::xpath_node& t : ins.node().select_nodes(".//w:t")) text += t.node().text().get();
            out.push_back(text);
        }
        return out;
    };
    // Whether a is b with some characters left out.
    auto subsequence = [](const std::string& a, const std::string& b) {
        size_t at = 0;
        for (char c : b)
            if (at < a.size() && a[at] == c) ++at;
        return at == a.size();
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> inserted;  // none: any part of the old insertion
    };
    for (const Case& c :
         {Case{"a word typed inside it",
               "Old text newly typed inserted and the tail.",
               {"newly ", "inserted"}},
          Case{"its end retyped", "Old text newly added and the tail.", {}},
          Case{"words appended to it", "Old text newly inserted words and the tail.", {"newly inserted"}}}) {
        SCOPED_TRACE(c.what);
        const std::string out = write(source, same_but(before, {{5, c.text}}));
        EXPECT_EQ(read(out).paragraphs[5].text, c.text);
        std::set<std::string> ids;
        const std::vector<std::string> got = insertions(paragraph_xml(out)[5], ids);
        ASSERT_FALSE(got.empty()) << "the insertion is still there";
        // The set drops duplicates, so equal sizes mean that no two parts share an id, as they
        // would if a split simply copied the element.
        EXPECT_EQ(ids.size(), got.size()) << "each part has an id of its own";
        // Looks beyond the paragraph: this id, the last of them in text order, may stand on only
        // one insertion in the whole main part.
        EXPECT_EQ(count(part(out, "word/document.xml"), "<w:ins w:id=\"" + *ids.rbegin() + "\""), 1u);
        if (!c.inserted.empty()) {
            EXPECT_EQ(got, c.inserted);
        } else {
            std::string joined;
            for (const std::string& piece : got) joined += piece;
            // What is still marked as inserted must consist of old characters in their old order,
            // and the size check after it demands that some of them are gone. A typed letter left
            // inside the insertion would normally break one of the two.
            EXPECT_TRUE(subsequence(joined, "newly inserted")) << joined;
            EXPECT_LT(joined.size(), std::string("newly inserted").size());
        }
    }
}
