/*
 * Drives UniversalLoader::parse_file with files on disk and compares the key and content entries
 * it returns with exact text or with a prefix. Helper functions assemble word-processor,
 * spreadsheet and PDF bytes in memory, and the fixture writes them, or copies corpus samples, into
 * its temporary directory under a name whose extension the loader sees. Failures are expected to
 * come back as ordinary entries whose content is an error message, so the same checks serve good
 * and bad input. The large-file tests take a single-thread conversion of the same text as their
 * reference. Two tests change process-wide state, the working directory and an environment
 * variable, around the call under test and put it back or clear it before they compare.
 */
#include "orvex_engine/io/universal_loader.h"

#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_form.h"
#include "support/json_io.h"

#include "bench_csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The macro must expand to something a path can be built from; a build that does not define it
// stops here. Tests read samples in place when the name does not matter and copy them when it
// does.
const fs::path CORPUS = VELMORA_CORPUS_DIR;

using Parts = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and names such as book.csv or notes.txt can be used again in another test.
class LoaderTest : public ::testing::Test {
  protected:
    // The name may include a folder, as "v1.pdf/readme" does; that test creates the folder before
    // it calls this.
    std::string write(const std::string& name, const std::string& bytes) { return tmp.write(name, bytes); }

    // Packs the parts as a zip and returns its path. The size check reports a short write here,
    // where it would otherwise show up later as a puzzling parse error. It is an EXPECT because
    // ASSERT macros need a function that returns void.
    std::string write_zip(const std::string& name, const Parts& parts) {
        const std::string archive = testkit::stored_zip(parts);
        std::string path = tmp.write(name, archive);
        EXPECT_EQ(fs::file_size(path), archive.size());
        return path;
    }

    // The new name decides which extension the loader sees, so one sample can be tried as .ods and
    // as .csv. Without options copy_file throws when the target exists, so a test can use a given
    // name just once.
    std::string copy_corpus(const std::string& relative, const std::string& name) {
        fs::path p = dir / name;
        fs::copy_file(CORPUS / relative, p);
        return p.string();
    }

    // Returns the content of a map that should hold one entry. A wrong count is recorded but does
    // not stop the test, so the empty case is handled before front() is called; with several
    // entries the first is returned.
    static std::string only(const ContentMap& map) {
        EXPECT_EQ(map.size(), 1u);
        return map.empty() ? std::string() : map.front().second;
    }

    // Must stay declared before dir: members are initialised in declaration order, and dir binds
    // to the path this object holds.
    testkit::TempDir tmp{"velmora-loader-"};
    const fs::path& dir = tmp.path();
};

// A word-processor package with the given (style id, text) paragraphs; "" style
// means no style (the default paragraph style, Normal).
Parts docx_parts(const std::vector<std::pair<std::string, std::string>>& paragraphs) {
    // The same namespace goes into styles.xml and document.xml. Ids and texts are pasted into the
    // XML as they are, so callers must not pass characters such as & or < unescaped.
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    std::string body;
    for (const auto& [style, text] : paragraphs) {
        body += "<w:p>";
        // The style is referenced by id, not by name: "Heading2" here finds the entry in
        // styles.xml whose name is "heading 2".
        if (!style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
        // An empty text gives a paragraph without a run. The preserve attribute keeps leading and
        // trailing blanks in the XML, so when "  Body ... " comes out trimmed, the loader did the
        // trimming.
        if (!text.empty()) body += "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
        body += "</w:p>";
    }
    // Id and display name are separate because the loader's output shows a name. The default flag
    // is set for Normal alone, which makes it the style of paragraphs that name none.
    auto style = [](const std::string& id, const std::string& name, bool is_default = false) {
        return std::string("<w:style w:type=\"paragraph\"") + (is_default ? " w:default=\"1\"" : "") +
               " w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/></w:style>";
    };
    // The parts form a chain: the root relationships lead to word/document.xml, and the document's
    // own relationships lead to its styles. The target "styles.xml" is relative to the word
    // folder. If a link breaks, style names can no longer be resolved.
    return {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
        {"word/_rels/document.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "styles\" Target=\"styles.xml\"/></Relationships>"},
        {"word/styles.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:styles xmlns:w=\"" + w + "\">" +
             style("Normal", "Normal", true) + style("Title", "Title") + style("Subtitle", "Subtitle") +
             style("Heading1", "heading 1") + style("Heading2", "heading 2") + "</w:styles>"},
        {"word/document.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"" + w +
             "\"><w:body>" + body + "</w:body></w:document>"},
    };
}

// An inline string keeps the text inside the cell, so the workbook needs no shared strings part.
// The text is not escaped, and ref must match the row it is placed in, such as "B1" in row 1.
std::string inline_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Takes pairs of sheet name and ready-made row XML. The content types, the workbook and its
// relationships each list the sheets, so their texts grow together in the loop and are closed
// after it.
Parts xlsx_parts(const std::vector<std::pair<std::string, std::string>>& sheets) {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string workbook = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + main +
                           "\" xmlns:r=\"" + rel + "\"><sheets>";
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    Parts parts;
    for (size_t i = 0; i < sheets.size(); ++i) {
        // One number, counted from 1, ties a sheet together: index 0 gives sheet1.xml, sheetId 1
        // and rId1. The r:id in the workbook must equal the Id in the relationships, or the
        // sheet's name leads to no data.
        std::string n = std::to_string(i + 1);
        types +=
            "<Override PartName=\"/xl/worksheets/sheet" + n +
            ".xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        // The target is relative to the xl folder, while the content type override above uses the
        // full part name starting with a slash.
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" +
                n + ".xml\"/>";
        parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
                         "xmlns=\"" +
                             main + "\"><sheetData>" + sheets[i].second + "</sheetData></worksheet>"});
    }
    // Added after the worksheets because its text is complete only once the loop has named them;
    // readers find zip entries by name, so the order does no harm.
    parts.push_back({"[Content_Types].xml", types + "</Types>"});
    parts.push_back({"_rels/.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                     "Id=\"rId1\" Type=\"" +
                         rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
    parts.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    return parts;
}

// A PDF of one Helvetica text line per page, with a correct cross-reference table.
std::string pdf_bytes(const std::vector<std::string>& page_lines) {
    // Object numbers follow from the position in this list: 1 is the catalog, 2 the page tree, 3
    // the font, and page i takes 4 + 2i with its content stream at 5 + 2i. Inserting an object
    // earlier would break the fixed references "2 0 R" and "3 0 R".
    std::vector<std::string> objects;
    std::string kids;
    size_t n = page_lines.size();
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    // For two pages this gives "4 0 R 6 0 R ", skipping 5 and 7, which are the content streams.
    for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < n; ++i) {
        // The line is placed in a PDF string between parentheses without escaping, so it should
        // hold no backslash or unbalanced parenthesis.
        std::string stream = "BT /F1 12 Tf 72 720 Td (" + page_lines[i] + ") Tj ET";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
            ">> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        // Length counts the stream's own bytes, without the line feed after "stream" or the one
        // before "endstream".
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's number. The first
        // offset is 9, the length of "%PDF-1.4" and its line feed.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // Remembered before the table is written, since startxref must give the position of the word
    // "xref" itself.
    size_t xref = out.size();
    // The table starts with the entry for object 0, the head of the free list, so it has one entry
    // more than there are objects: 8 for a two-page file with 7 objects.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes long, because readers may jump to one
        // by multiplication. Ten digits, a blank, five digits, a blank, the letter, a blank and a
        // line feed add up to that; offset 9 becomes "0000000009 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

TEST_F(LoaderTest, KeysAndMediaTypes) {
    struct Case {
        std::string name;
        std::string key;
        std::string type;
    };
    // The key ends at the first dot but the type follows the last extension in either case:
    // "a.b.jpeg" has key "a" and type image/jpeg. Both .heif and .heic give image/heic.
    std::vector<Case> cases = {
        {"photo.JPG", "photo", "image/jpeg"}, {"a.b.jpeg", "a", "image/jpeg"},
        {"clip.heif", "clip", "image/heic"},  {"c.HEIC", "c", "image/heic"},
        {"p.png", "p", "image/png"},          {"w.webp", "w", "image/webp"},
        {"song.mp3", "song", "audio/mpeg"},   {"s.wav", "s", "audio/wav"},
        {"s2.aac", "s2", "audio/aac"},        {"s3.FLAC", "s3", "audio/flac"},
        {"s4.ogg", "s4", "audio/ogg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is the same plain word for each name, so the media type can come only from
        // the extension here.
        std::string path = write(c.name, "bytes");
        ContentMap map = UniversalLoader::parse_file(path);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map[0].first, c.key);
        // A media entry refers to the file by its path and does not hold its bytes.
        EXPECT_EQ(map[0].second, "<SourceMedia type='" + c.type + "' path='" + path + "' />");
    }

    // A relative path is stored absolute.
    fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just for the one call
    // and restored before the check. The photo.JPG found here is the one written by the loop
    // above.
    fs::current_path(dir);
    ContentMap relative = UniversalLoader::parse_file("./photo.JPG");
    fs::current_path(previous);
    EXPECT_EQ(only(relative),
              "<SourceMedia type='image/jpeg' path='" + (dir / "photo.JPG").string() + "' />");

    // With the dot in first place nothing stands before it, so the key and the name attribute are
    // empty. The content still reads as text, with one line feed added on each side by the
    // wrapper.
    ContentMap dotfile = UniversalLoader::parse_file(write(".notes", "n"));
    ASSERT_EQ(dotfile.size(), 1u);
    EXPECT_EQ(dotfile[0].first, "");
    EXPECT_EQ(dotfile[0].second, "<SourceFile name=''>\nn\n</SourceFile>");

    // The extension comes from the whole path: a dotted folder with a plain file name reads as text.
    fs::create_directories(dir / "v1.pdf");
    ContentMap dotted = UniversalLoader::parse_file(write("v1.pdf/readme", "plain"));
    EXPECT_EQ(dotted[0].first, "readme");
    EXPECT_EQ(only(dotted), "<SourceFile name='readme'>\nplain\n</SourceFile>");
}

TEST_F(LoaderTest, TextFileNormalisesLineEnds) {
    // The byte-order mark stands in a literal of its own because a hex escape takes in as many hex
    // digits as follow, and the "caf" of the next word consists of such digits.
    std::string path = write("notes.txt",
                             "\xEF\xBB\xBF"
                             "caf\xC3\xA9\r\nfine byte\rlast\n");
    // The mark is gone, and CR LF and a lone CR have both become LF. The file's own final line
    // feed is kept and the wrapper adds another, hence the blank line before the closing tag.
    EXPECT_EQ(only(UniversalLoader::parse_file(path)),
              "<SourceFile name='notes'>\ncaf\xC3\xA9\nfine byte\nlast\n\n</SourceFile>");

    // A missing file still yields an entry. Its key is cut at the dot as usual, while the message
    // gives the full file name.
    ContentMap missing = UniversalLoader::parse_file((dir / "gone.md").string());
    EXPECT_EQ(missing[0].first, "gone");
    EXPECT_THAT(only(missing), StartsWith("<Error parsing gone.md>: "));

    fs::create_directories(dir / "folder.txt");
    EXPECT_THAT(only(UniversalLoader::parse_file((dir / "folder.txt").string())),
                StartsWith("<Error parsing folder.txt>: "));
}

// The office suite's tables and texts in other encodings: "Unicode text" (UTF-16
// with a byte-order mark, tab-separated) and Windows-1252. Every character
// comes through; a Windows-1252 file is named in the notes.
TEST_F(LoaderTest, TablesAndTextsInOtherEncodings) {
    const std::string table =
        "City|Sales|Quarter|Note\nZ\u00fcrich|120|Q1|\u201cbest\u201d \u20ac\nGen\u00e8ve|95|Q2|\n"
        "Malm\u00f6|80|Q3|\u2013 \u0153\n\n</SourceTable>";
    const std::string unicode_text = testkit::read_text(CORPUS / "text/book-unicode-text.tsv");
    // Confirms that the sample starts with the little-endian mark; otherwise the swap below would
    // not produce big-endian text.
    ASSERT_EQ(unicode_text.substr(0, 2), "\xFF\xFE");
    std::string big_endian = unicode_text;
    // Swapping each pair turns the mark FF FE into FE FF and the letter C from 43 00 into 00 43.
    // The bound i + 1 < size keeps the last access inside the string.
    for (size_t i = 0; i + 1 < big_endian.size(); i += 2) std::swap(big_endian[i], big_endian[i + 1]);
    // The same UTF-16 sample appears under two extensions: as .tsv it becomes a table, as .txt it
    // keeps its quotes and tabs. The table cases include the closing tag and so cover the whole
    // entry; the export case checks only the start.
    struct Case {
        std::string name;
        std::string path;
        std::string content;
        std::vector<std::string> notes;
    } cases[] = {
        {"Windows-1252 CSV",
         copy_corpus("text/book-windows-1252.csv", "book.csv"),
         "<SourceTable name='book'>\n" + table,
         {"book.csv is not UTF-8; read as Windows-1252."}},
        {"UTF-16LE tab-separated",
         copy_corpus("text/book-unicode-text.tsv", "sheet.tsv"),
         "<SourceTable name='sheet'>\n" + table,
         {}},
        {"UTF-16BE tab-separated",
         write("swapped.tsv", big_endian),
         "<SourceTable name='swapped'>\n" + table,
         {}},
        {"UTF-16LE plain text",
         copy_corpus("text/book-unicode-text.tsv", "export.txt"),
         "<SourceFile name='export'>\n\"City\"\t\"Sales\"\t\"Quarter\"\t\"Note\"\n\"Z\u00fcrich\"\t120",
         {}},
        {"Windows-1252 text",
         copy_corpus("text/notes-windows-1252.txt", "notes.txt"),
         "<SourceFile name='notes'>\nQuarterly notes\n\nThe office in Z\u00fcrich opened in March.\nSales "
         "rose "
         "by 12 %.\n\n</SourceFile>",
         {"notes.txt is not UTF-8; read as Windows-1252."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each case, so the comparison also proves that files with a byte-order
        // mark add no note.
        std::vector<std::string> notes;
        const std::string got = only(UniversalLoader::parse_file(c.path, &notes));
        EXPECT_THAT(got, StartsWith(c.content));
        EXPECT_EQ(notes, c.notes);
    }
}

// Bytes that no encoding here reads are refused at their line, never dropped
// or replaced.
TEST_F(LoaderTest, UndecodableTextIsRefusedAtItsLine) {
    struct Case {
        std::string name, bytes, entry;
    } cases[] = {
        {"undefined.csv", "a,b\n1,2\nx\x81y,3\n",
         "Error reading CSV/TSV: undefined.csv is neither UTF-8 nor Windows-1252 text: line 3 holds bytes "
         "that "
         "neither reads; save it as UTF-8 to import it"},
        {"mixed.txt", "caf\xC3\xA9\nbad\xFF\xFE byte\n",
         "<Error parsing mixed.txt>: mixed.txt is neither UTF-8 nor Windows-1252 text: line 2 holds bytes "
         "that "
         "neither reads; save it as UTF-8 to import it"},
        {"lone.txt", std::string("\xFF\xFEo\0k\0\n\0\x00\xD8x\0", 12),
         "<Error parsing lone.txt>: lone.txt is damaged UTF-16LE text: line 2 holds a broken character; save "
         "it "
         "as UTF-8 to import it"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        EXPECT_EQ(only(UniversalLoader::parse_file(write(c.name, c.bytes), &notes)), c.entry) << c.name;
        // The reason for a refusal is in the entry alone; the Windows-1252 note must not appear
        // for a file that was not read.
        EXPECT_TRUE(notes.empty());
    }
}

// Files that are no text: the office suite's OpenDocument and Word 97 files and
// other kinds no reader takes are refused by their kind; none becomes an
// entry of its bytes.
TEST_F(LoaderTest, FilesOfKindsWithoutReaderAreRefusedByTheirKind) {
    // The kind comes from the content and the lead-in from the extension: the same book.ods sample
    // is called an OpenDocument spreadsheet under both names, but as exported.csv the message
    // starts like other CSV errors. The byte strings for logo.gif and blob.bin carry explicit
    // lengths, because a plain literal would end at its first NUL and leave blob.bin as ordinary
    // text.
    struct Case {
        std::string path, entry;
    } cases[] = {
        {copy_corpus("office/notes.odt", "notes.odt"),
         "<Error parsing notes.odt>: notes.odt is an OpenDocument text; save it as .docx or .txt to import "
         "it"},
        {copy_corpus("office/book.ods", "book.ods"),
         "<Error parsing book.ods>: book.ods is an OpenDocument spreadsheet; save it as .xlsx or .csv to "
         "import "
         "it"},
        {copy_corpus("office/book.ods", "exported.csv"),
         "Error reading CSV/TSV: exported.csv is an OpenDocument spreadsheet; save it as .xlsx or .csv to "
         "import it"},
        {copy_corpus("office/notes.doc", "notes.doc"),
         "<Error parsing notes.doc>: notes.doc is a Word 97-2003 document (.doc); save it as .docx or .txt "
         "to "
         "import it"},
        {write_zip("slides.odp", {{"mimetype", "application/vnd.oasis.opendocument.presentation"},
                                  {"content.xml", "<office:document-content/>"}}),
         "<Error parsing slides.odp>: slides.odp is an OpenDocument presentation; save it as .pdf to import "
         "it"},
        {write_zip("budget.xlsb", {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.bin", "\x83\x01"}}),
         "<Error parsing budget.xlsb>: budget.xlsb is an Excel binary workbook (.xlsb); save it as .xlsx or "
         ".csv "
         "to import it"},
        {write_zip("bundle.dat", {{"a.txt", "x"}}),
         "<Error parsing bundle.dat>: bundle.dat is a zip archive; unpack it and import the files inside"},
        {write("logo.gif", std::string("GIF89a\x01\0\x01\0\x80\0\0", 13)),
         "<Error parsing logo.gif>: logo.gif is a GIF image; save it as .png or .jpg to import it"},
        {write("blob.bin", std::string("abc\ndef\0\x01\x02", 10)),
         "<Error parsing blob.bin>: blob.bin is no text (line 2 holds NUL bytes) and of no kind a reader "
         "here "
         "knows; it cannot be imported"},
    };
    for (const Case& c : cases) EXPECT_EQ(only(UniversalLoader::parse_file(c.path)), c.entry) << c.path;
}

// A file whose name says text but whose content is of a kind with a reader is read by that reader.
TEST_F(LoaderTest, ContentOfAKnownKindIsReadByItsReader) {
    EXPECT_THAT(
        only(UniversalLoader::parse_file(copy_corpus("docx/par-known-styles.docx", "letter.txt"))),
        StartsWith("<SourceDoc name='letter'>\n<Structure>[{\"level\": 1, \"text\": \"Heading 1\"}]"));
    // The copy has no extension at all, so only its content can lead to the PDF reader.
    EXPECT_THAT(only(UniversalLoader::parse_file(copy_corpus("pdf/pdflatex-4-pages.pdf", "manual"))),
                StartsWith("<SourceDoc name='manual'>\n<Structure>"));
    const ContentMap sheets = UniversalLoader::parse_file(copy_corpus("xlsx/any_sheets.xls", "sheets.dat"));
    // Stops the test before sheets[0] is read from an empty map.
    ASSERT_FALSE(sheets.empty());
    EXPECT_THAT(sheets[0].second, StartsWith("<SourceTable name='sheets_Visible'>\n1|2\n3|4\n"));
    // Just the eight-byte PNG signature and the head of the first chunk, 16 bytes with the NULs
    // counted. There is no image data, so the opening bytes are enough for the file to be listed
    // as image/png despite its .bin name.
    const std::string png = write("picture.bin", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(only(UniversalLoader::parse_file(png)), "<SourceMedia type='image/png' path='" + png + "' />");
}

TEST_F(LoaderTest, DelimitedFiles) {
    std::string csv =
        write("data.csv", "a,b\r\n\"x,1\",\"he said \"\"hi\"\"\"\r\n3,\r\n\"p|q\",\"two\nlines\"\r\n");
    // Quotes are set anew for the "|" separator: "x,1" loses them since a comma no longer matters,
    // while fields with a quote, a "|" or a line feed have them. The row "3," keeps its empty
    // second field.
    EXPECT_EQ(only(UniversalLoader::parse_file(csv)),
              "<SourceTable name='data'>\na|b\nx,1|\"he said \"\"hi\"\"\"\n3|\n\"p|q\"|\"two\nlines\"\n\n"
              "</SourceTable>");

    std::string tsv = write("Tab.Data.TSV", "k\tv\n1\t2.5\n");
    ContentMap map = UniversalLoader::parse_file(tsv);
    ASSERT_EQ(map.size(), 1u);
    // The key stops at the first dot, so "Data" is dropped, and the upper-case extension still
    // selects the tab reader.
    EXPECT_EQ(map[0].first, "Tab");
    EXPECT_EQ(map[0].second, "<SourceTable name='Tab'>\nk|v\n1|2.5\n\n</SourceTable>");

    // A delimited file with no bytes is an error, unlike a workbook sheet without rows, which
    // gives an empty table.
    EXPECT_THAT(only(UniversalLoader::parse_file(write("empty.csv", ""))),
                StartsWith("Error reading CSV/TSV: "));
    EXPECT_THAT(only(UniversalLoader::parse_file((dir / "absent.csv").string())),
                StartsWith("Error reading CSV/TSV: "));
}

// A file large enough to be read by several threads gives the bytes of the
// single-thread reading.
TEST_F(LoaderTest, LargeDelimitedFileReadInPiecesIsUnchanged) {
    // Field forms that make splitting hard: a line feed inside quotes means that not every line
    // end closes a row, so a piece cannot simply start after one.
    const char* notes[] = {"\"two\nlines, quoted\"", "\"say \"\"hi\"\"\"", "plain words", "", "\"a|b\""};
    for (char sep : {',', '\t'}) {
        std::string text = "\xEF\xBB\xBFid,price,ok,note,code\r\n";
        for (int i = 0; i < 120000; ++i) {
            // The remainders vary number form, truth value, note, code and line end independently.
            // Row 0 is 0,000,false, then the two-line note, an empty code and LF; row 1 is
            // 1,1.1,True, then the note with doubled quotes, AB-1 and CR LF.
            text += std::to_string(i) + (i % 7 ? ",1." : ",00") + std::to_string(i % 100) +
                    (i % 3 ? ",True," : ",false,") + notes[i % 5] +
                    (i % 11 ? ",AB-" + std::to_string(i % 997) : std::string(",")) + (i % 13 ? "\r\n" : "\n");
        }
        // The comma inside the first note is replaced as well, so the tab version also has a
        // separator within a quoted field.
        if (sep == '\t') std::replace(text.begin(), text.end(), ',', '\t');
        const std::string path = write(sep == ',' ? "big.csv" : "big.tsv", text);
        // The final 1 asks for one piece, which gives the reference text. It is computed from
        // memory, while parse_file reads the same bytes from disk.
        const auto expected = detail::delimited_to_content_in_pieces(text, sep, "big", 1);
        // The result may be empty-handed, so the test must stop here before it is dereferenced
        // below.
        ASSERT_TRUE(expected);
        EXPECT_EQ(only(UniversalLoader::parse_file(path)), *expected);
    }
}

// The benchmarks' shapes of file, large enough to be read from disk by several
// threads and cut into pieces: every thread count gives the single-thread text.
TEST_F(LoaderTest, BenchmarkShapesFromDiskAreUnchangedOnAnyThreadCount) {
    const std::vector<std::pair<std::string, std::string>> files = {{"mixed", make_mixed_csv(230000)},
                                                                    {"long_text", make_long_text_csv(24000)},
                                                                    {"table", make_csv(200000)}};
    for (const auto& [key, text] : files) {
        SCOPED_TRACE(key);
        const std::string path = write(key + ".csv", text);
        // Computed once per file and outside the thread setting, so the three runs are measured
        // against the same text.
        const auto expected = detail::delimited_to_content_in_pieces(text, ',', key, 1);
        ASSERT_TRUE(expected);
        // The variable has to be set before parse_file runs and is removed right after it, so that
        // later parses in this process do not inherit the thread count.
        for (const char* threads : {"1", "2", "8"}) {
            ::setenv("VELMORA_LOADER_THREADS", threads, 1);
            const std::string got = only(UniversalLoader::parse_file(path));
            ::unsetenv("VELMORA_LOADER_THREADS");
            // Compares with == inside EXPECT_TRUE so that a mismatch reports only the thread count
            // and does not print two very large texts.
            EXPECT_TRUE(got == *expected) << threads << " threads";
        }
    }
}

TEST_F(LoaderTest, WorkbookSheetsInOrder) {
    // The first sheet mixes inline strings with a plain numeric cell; its value must come out as
    // "3", without a decimal part. The key joins the file's key and the sheet name, with the blank
    // turned into an underscore.
    std::string sales =
        write_zip("sales.xlsx",
                  xlsx_parts({{"Q1 data", "<row r=\"1\">" + inline_cell("A1", "item") +
                                              inline_cell("B1", "qty") + "</row><row r=\"2\">" +
                                              inline_cell("A2", "bolt") + "<c r=\"B2\"><v>3</v></c></row>"},
                              {"Summary", "<row r=\"1\">" + inline_cell("A1", "total") + "</row>"}}));
    ContentMap map = UniversalLoader::parse_file(sales);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].first, "sales_Q1_data");
    EXPECT_EQ(map[0].second, "<SourceTable name='sales_Q1_data'>\nitem|qty\nbolt|3\n\n</SourceTable>");
    EXPECT_EQ(map[1].first, "sales_Summary");
    EXPECT_EQ(map[1].second, "<SourceTable name='sales_Summary'>\ntotal\n\n</SourceTable>");

    // "Q1 data" and "Q1_data" map to one key; the second sheet keeps its data under a numbered key.
    std::string clash = write_zip(
        "clash.xlsx", xlsx_parts({{"Q1 data", "<row r=\"1\">" + inline_cell("A1", "a") + "</row>"},
                                  {"Q1_data", "<row r=\"1\">" + inline_cell("A1", "b") + "</row>"}}));
    ContentMap clashing = UniversalLoader::parse_file(clash);
    ASSERT_EQ(clashing.size(), 2u);
    EXPECT_EQ(clashing[0].first, "clash_Q1_data");
    EXPECT_EQ(clashing[1].first, "clash_Q1_data_2");
    // The number goes into the name attribute as well as the key, so the two stay equal.
    EXPECT_EQ(clashing[1].second, "<SourceTable name='clash_Q1_data_2'>\nb\n\n</SourceTable>");

    // The old and the new workbook format must give the same keys in the same order, including the
    // sheets named Hidden, VeryHidden and Chart.
    for (const char* file : {"any_sheets.xlsx", "any_sheets.xls"}) {
        SCOPED_TRACE(file);
        ContentMap sheets = UniversalLoader::parse_file((CORPUS / "xlsx" / file).string());
        std::vector<std::string> keys;
        for (const auto& [key, content] : sheets) {
            keys.push_back(key);
            EXPECT_THAT(content, StartsWith("<SourceTable name='" + key + "'>\n"));
        }
        EXPECT_THAT(keys, ElementsAre("any_sheets_Visible", "any_sheets_Hidden", "any_sheets_VeryHidden",
                                      "any_sheets_Chart"));
        EXPECT_THAT(sheets[0].second, StartsWith("<SourceTable name='any_sheets_Visible'>\n1|2\n3|4\n"));
    }

    // A sheet without rows is an empty table.
    EXPECT_EQ(only(UniversalLoader::parse_file((CORPUS / "xlsx/empty_sheet.xlsx").string())),
              "<SourceTable name='empty_sheet_Sheet1'>\n\n</SourceTable>");
    // Feeds the same empty-table text to the analyzer: the blank line between the tags must not be
    // counted as a row.
    EXPECT_EQ(ContentAnalyzer::get_meta("<SourceTable name='empty_sheet_Sheet1'>\n\n</SourceTable>").info,
              "0 Rows | 0 Cols");
}

TEST_F(LoaderTest, DocxStructureAndOffsets) {
    // Six paragraphs go in, but the empty one and the one of blanks only should leave no trace in
    // the output.
    std::string path = write_zip("Report.final.DOCX", docx_parts({{"", ""},
                                                                  {"Title", "Title"},
                                                                  {"", "   "},
                                                                  {"", "  Body \xC3\xA9t\xC3\xA9 text "},
                                                                  {"Subtitle", "Sub"},
                                                                  {"Heading2", "Part two"}}));
    ContentMap map = UniversalLoader::parse_file(path);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].first, "Report");
    const std::string& content = map[0].second;
    // Ids keep the original positions, so p_0 and p_2 are absent. Offsets count characters of the
    // joined body, not bytes, with one line feed between paragraphs: Title is 0 to 5, and the next
    // text starts at 6 and has 13 characters, ending at 19, although its UTF-8 form takes 15
    // bytes. Level -1 marks body text, which the Structure list leaves out.
    EXPECT_EQ(
        content,
        "<SourceDoc name='Report'>\n"
        "<Structure>[{\"level\": 0, \"text\": \"Title\"}, {\"level\": 0, \"text\": \"Sub\"}, "
        "{\"level\": 2, \"text\": \"Part two\"}]</Structure>\n"
        "<DocStructure>[{\"id\": \"p_1\", \"style_name\": \"Title\", \"level\": 0, \"text\": \"Title\", "
        "\"start_offset\": 0, \"end_offset\": 5}, "
        "{\"id\": \"p_3\", \"style_name\": \"Normal\", \"level\": -1, \"text\": \"Body \\u00e9t\\u00e9 "
        "text\", "
        "\"start_offset\": 6, \"end_offset\": 19}, "
        "{\"id\": \"p_4\", \"style_name\": \"Subtitle\", \"level\": 0, \"text\": \"Sub\", "
        "\"start_offset\": 20, \"end_offset\": 23}, "
        "{\"id\": \"p_5\", \"style_name\": \"Heading 2\", \"level\": 2, \"text\": \"Part two\", "
        "\"start_offset\": 24, \"end_offset\": 32}]</DocStructure>\n"
        "<Body>\nTitle\nBody \xC3\xA9t\xC3\xA9 text\nSub\nPart two\n</Body>\n</SourceDoc>");
    // The analyzer must get back just the body lines, without the tags or the two JSON lists.
    EXPECT_THAT(ContentAnalyzer::extract_raw_lines(content),
                ElementsAre("Title", "Body \xC3\xA9t\xC3\xA9 text", "Sub", "Part two"));

    ContentMap known = UniversalLoader::parse_file((CORPUS / "docx/par-known-styles.docx").string());
    auto structure = ContentAnalyzer::get_structure(only(known));
    ASSERT_EQ(structure.size(), 1u);
    EXPECT_EQ(structure[0].level, 1);
    EXPECT_EQ(structure[0].text, "Heading 1");
    auto nodes = ContentAnalyzer::get_doc_structure(only(known));
    // The size is asserted because nodes[3] is read next. The structure above has one heading,
    // while this list also holds the body paragraphs.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[3].style_name, "Body Text");
    EXPECT_EQ(nodes[3].start_offset, 43);
}

TEST_F(LoaderTest, PdfOutlineInferredOrPlain) {
    std::string outline =
        only(UniversalLoader::parse_file((CORPUS / "pdf/mistitled_outlines_example.pdf").string()));
    EXPECT_THAT(outline,
                StartsWith("<SourceDoc name='mistitled_outlines_example'>\n<Structure>[{\"level\": 0, "
                           "\"text\": \"First\", \"page\": 1}, {\"level\": 1, \"text\": \"Second\""));
    // PDF entries carry no paragraph offsets: the body follows the Structure line directly, and
    // its page markers count from 0.
    EXPECT_THAT(outline, Not(HasSubstr("<DocStructure>")));
    EXPECT_THAT(outline, HasSubstr("</Structure>\n<Body>\n[PAGE 0]\n"));

    std::string flat = only(UniversalLoader::parse_file((CORPUS / "pdf/pdflatex-outline.pdf").string()));
    auto flat_structure = ContentAnalyzer::get_structure(flat);
    ASSERT_FALSE(flat_structure.empty());
    EXPECT_EQ(flat_structure[0].text, "Foo");
    EXPECT_EQ(flat_structure[0].level, 0);
    EXPECT_EQ(flat_structure[0].page, 1);

    // No outline, four pages: the page markers become the headings.
    std::string pages = only(UniversalLoader::parse_file((CORPUS / "pdf/pdflatex-4-pages.pdf").string()));
    // Headings made from page markers are all level 1 and have no page field, unlike those taken
    // from an outline.
    EXPECT_THAT(pages,
                StartsWith("<SourceDoc name='pdflatex-4-pages'>\n<Structure>[{\"level\": 1, \"text\": "
                           "\"[PAGE 0]\"}, {\"level\": 1, \"text\": \"[PAGE 1]\"}, {\"level\": 1, \"text\": "
                           "\"[PAGE 2]\"}, {\"level\": 1, \"text\": \"[PAGE 3]\"}]</Structure>\n<Body>\n"));

    // Two pages without headings: the text file form.
    std::string two =
        only(UniversalLoader::parse_file(write("two.pdf", pdf_bytes({"hello world", "more text"}))));
    // Unlike the four-page sample, two markers do not become headings, so the entry is a
    // SourceFile without a Structure line.
    EXPECT_THAT(two, StartsWith("<SourceFile name='two'>\n[PAGE 0]\nhello world"));
    EXPECT_THAT(two, HasSubstr("\n[PAGE 1]\nmore text"));
    EXPECT_THAT(two, testing::EndsWith("more text\n</SourceFile>"));
}

TEST_F(LoaderTest, UnreadableFilesBecomeErrorEntries) {
    std::string password =
        only(UniversalLoader::parse_file((CORPUS / "pdf/libreoffice-writer-password.pdf").string()));
    EXPECT_THAT(password, StartsWith("Error reading PDF: "));

    // The .pdf extension commits the file to the PDF reader: readable text under that name is an
    // error and is not taken as a text file.
    ContentMap not_pdf = UniversalLoader::parse_file(write("x.pdf", "just some text\n"));
    EXPECT_EQ(not_pdf[0].first, "x");
    EXPECT_THAT(only(not_pdf), StartsWith("Error reading PDF: "));
    EXPECT_THAT(only(UniversalLoader::parse_file((dir / "absent.pdf").string())),
                StartsWith("Error reading PDF: "));

    std::string docx_bytes;
    {
        std::ifstream in(CORPUS / "docx/par-known-styles.docx", std::ios::binary);
        docx_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A zip keeps its central directory at the end, so the first half alone has lost the list of
    // its entries.
    std::string truncated = docx_bytes.substr(0, docx_bytes.size() / 2);
    ContentMap bad_docx = UniversalLoader::parse_file(write("bad.docx", truncated));
    EXPECT_EQ(bad_docx[0].first, "bad");
    EXPECT_THAT(only(bad_docx), StartsWith("<Error parsing bad.docx>: "));
    // The same broken bytes under another extension: the wording of the error follows the reader
    // chosen by the name.
    EXPECT_THAT(only(UniversalLoader::parse_file(write("bad.xlsx", truncated))),
                StartsWith("Error reading Excel: "));
    EXPECT_THAT(only(UniversalLoader::parse_file(write("bad.xls", "not a workbook"))),
                StartsWith("Error reading Excel: "));

    // A zip without a document part is a damaged word-processor file too.
    ContentMap empty_zip = UniversalLoader::parse_file(write_zip("hollow.docx", {{"readme.txt", "x"}}));
    // The archive itself is intact, but the .docx name makes the absent document an error of that
    // format, where bundle.dat with similar content is reported as a plain zip archive.
    EXPECT_THAT(only(empty_zip), StartsWith("<Error parsing hollow.docx>: "));
}

}  // namespace
}  // namespace orvex
