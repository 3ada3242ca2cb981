/*
 * Checks the workbook readers against sample files, workbooks built in memory and deliberately
 * damaged input. In-memory tests turn a WorkbookSpec or a list of zip entries into bytes with
 * stored_zip, read them into sheets and compare short strings such as n:1.5, so that a mismatch is
 * easy to read. The .xls tests work on files on disk and set a read through a helper process
 * beside one inside this process. Many failure tests start with a filled sheet list, so that an
 * empty one afterwards proves the reader cleared it. Helper faults and the helper's path are
 * chosen through environment variables, which belong to the whole process, so ScopedEnv puts them
 * back at the end of each scope.
 */
#include "orvex_engine/io/workbook_reader.h"

#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/io/universal_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using orvex::RawCell;
using orvex::io::read_xls;
using orvex::io::read_xls_in_process;
using orvex::io::read_xlsx;
using orvex::io::read_xlsx_bytes;
using orvex::io::Sheet;
using orvex::io::WorkbookLimits;
using orvex::io::XlsProcessLimits;
using testkit::read_text;
using testkit::stored_zip;
using testkit::TempDir;

using Rows = std::vector<std::vector<std::string>>;

// The macro comes from the build and must expand to a string literal. The .xls and .ods samples
// are looked up in the same xlsx folder.
std::string corpus(const std::string& name) {
    return std::string(VELMORA_CORPUS_DIR) + "/xlsx/" + name;
}

// "-" missing, "t:…" text, "n:…" number, "b:1"/"b:0" boolean.
std::string show(const RawCell& c) {
    switch (c.kind) {
        case RawCell::Kind::Missing:
            return "-";
        case RawCell::Kind::Text:
            return "t:" + c.text;
        case RawCell::Kind::Number: {
            char buf[40];
            // Fifteen significant digits drop the noise in the last bits of a double, so expected
            // values can be written as short decimals: 612.25 gives n:612.25 and 1e300 gives
            // n:1e+300. The longest result, with sign, point and a three-digit exponent, is well
            // below 40 characters.
            std::snprintf(buf, sizeof buf, "n:%.15g", c.number);
            return buf;
        }
        case RawCell::Kind::Boolean:
            return c.boolean ? "b:1" : "b:0";
    }
    // Reached only if kind holds none of the four values above. The switch has no default, so a
    // compiler can warn when a new Kind is not handled here.
    return "?";
}

// Keeps the shape of the sheet: a blank row becomes an empty list and rows keep their own lengths.
// Comparing the result therefore also checks that rows are not padded to a common width.
Rows show_rows(const Sheet& sheet) {
    Rows rows;
    for (const auto& row : sheet.rows) {
        rows.emplace_back();
        for (const auto& c : row) rows.back().push_back(show(c));
    }
    return rows;
}

// Keeps the order of the sheets, so comparing the result checks their order as well as their
// names.
std::vector<std::string> names(const std::vector<Sheet>& sheets) {
    std::vector<std::string> out;
    for (const auto& s : sheets) out.push_back(s.name);
    return out;
}

// A whole attribute, quotes included, to be spliced into a start tag. Since it is a plain char
// pointer, one operand beside it must already be a std::string for + to join text.
constexpr const char* NS = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
constexpr const char* RNS = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
constexpr const char* REL_WS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// The text goes in as it is, without escaping, so callers write entities such as &amp; themselves
// and can also pass broken XML on purpose.
std::string worksheet(const std::string& sheet_data) {
    return std::string("<worksheet ") + NS + "><sheetData>" + sheet_data + "</sheetData></worksheet>";
}

// Describes a workbook for make_workbook. A test sets only the parts it cares about; the defaults
// give 1900 dates, no styles and no shared strings.
struct WorkbookSpec {
    std::vector<std::pair<std::string, std::string>> sheets;  // name, sheetData inner XML
    std::string shared_strings;                               // <si> items
    std::string styles;                                       // whole styles.xml, or empty
    bool date1904 = false;
    // Changes only the target written in the relationship. The part itself is stored under
    // xl/worksheets/ in every case, so another prefix must still lead there.
    std::string sheet_target_prefix = "worksheets/";
    bool whole_parts = false;  // sheets hold whole sheet parts, not sheetData
};

// Builds the zip bytes of a workbook. The sheet's position links three places: its entry in
// workbook.xml, its relationship and the name of its part. They must agree, or the reader finds no
// cells for that sheet.
std::string make_workbook(const WorkbookSpec& spec) {
    std::string sheets, rels;
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < spec.sheets.size(); ++i) {
        // Counting starts at 1 in the package: the sheet at i = 0 gets sheetId 1, relationship
        // rId1 and part sheet1.xml.
        std::string n = std::to_string(i + 1);
        sheets +=
            "<sheet name=\"" + spec.sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + REL_WS + "\" Target=\"" +
                spec.sheet_target_prefix + "sheet" + n + ".xml\"/>";
        // With whole_parts the text is stored untouched, which lets a test control the
        // declaration, the encoding and the root element; otherwise worksheet() wraps it.
        entries.push_back({"xl/worksheets/sheet" + n + ".xml",
                           spec.whole_parts ? spec.sheets[i].second : worksheet(spec.sheets[i].second)});
    }
    entries.push_back({"xl/workbook.xml", std::string("<workbook ") + NS + " " + RNS +
                                              "><workbookPr date1904=\"" + (spec.date1904 ? "1" : "0") +
                                              "\"/><sheets>" + sheets + "</sheets></workbook>"});
    entries.push_back(
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels +
             "</Relationships>"});
    // Neither this part nor the styles get a relationship in workbook.xml.rels, so tests that use
    // them also rely on the reader finding them without one. An empty string leaves the part out
    // of the zip altogether.
    if (!spec.shared_strings.empty())
        entries.push_back(
            {"xl/sharedStrings.xml", std::string("<sst ") + NS + ">" + spec.shared_strings + "</sst>"});
    if (!spec.styles.empty()) entries.push_back({"xl/styles.xml", spec.styles});
    return stored_zip(entries);
}

// cellXfs index → format: 0 General, 1 built-in 14 (date), 2 built-in 20 (h:mm), 3 built-in 46 ([h]:mm:ss),
// 4 a quoted "d" (number), 5 a colour bracket (number), 6 custom date-time, 7 custom minutes:seconds,
// 8 locale bracket + date with a text section.
const std::string STYLES =
    std::string("<styleSheet ") + NS +
    "><numFmts>"
    "<numFmt numFmtId=\"164\" formatCode=\"0.00&quot; days&quot;\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"[Red]0.00\"/>"
    "<numFmt numFmtId=\"166\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/>"
    "<numFmt numFmtId=\"167\" formatCode=\"mm:ss.0\"/>"
    "<numFmt numFmtId=\"168\" formatCode=\"[$-409]mmmm d, yyyy;@\"/>"
    "</numFmts><cellXfs>"
    "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"20\"/><xf numFmtId=\"46\"/>"
    "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/>"
    "<xf numFmtId=\"167\"/><xf numFmtId=\"168\"/>"
    "</cellXfs></styleSheet>";

// Shorthand for reading from memory. Passing no error pointer is allowed here: the message then
// goes into a local string, so the reader still receives a valid pointer.
bool read(const std::string& bytes, std::vector<Sheet>& sheets, std::string* error = nullptr,
          const WorkbookLimits& limits = {}) {
    std::string ignored;
    return read_xlsx_bytes(bytes, sheets, error ? error : &ignored, limits);
}

// ---------------------------------------------------------------- real files

TEST(WorkbookCorpus, AnySheetsGivesTheSameSheetsInBothFormats) {
    std::vector<Sheet> xlsx, xls;
    std::string error;
    ASSERT_TRUE(read_xlsx(corpus("any_sheets.xlsx"), xlsx, &error)) << error;
    ASSERT_TRUE(read_xls(corpus("any_sheets.xls"), xls, &error)) << error;
    // Hidden and very hidden sheets are listed like visible ones, in workbook order, and the chart
    // sheet keeps its place although it has no cells.
    const std::vector<std::string> expected = {"Visible", "Hidden", "VeryHidden", "Chart"};
    EXPECT_EQ(names(xlsx), expected);
    EXPECT_EQ(names(xls), expected);
    // The fourth row is blank and must stay as an empty row, otherwise the sentence in the fifth
    // row would move up.
    const Rows visible = {{"n:1", "n:2"},
                          {"n:3", "n:4"},
                          {"n:5", "n:6"},
                          {},
                          {"t:This workbook contains 4 sheets: Visible, Hidden, VeryHidden and Chart"}};
    EXPECT_EQ(show_rows(xlsx[0]), visible);
    EXPECT_EQ(show_rows(xls[0]), visible);
    EXPECT_TRUE(xlsx[1].rows.empty());
    EXPECT_TRUE(xlsx[3].rows.empty());  // a chart sheet holds no cells
}

// Reads one chosen sheet of each sample and compares its name and all its rows, so both missing
// and extra cells or rows show up.
TEST(WorkbookCorpus, SheetContents) {
    struct Case {
        const char* file;
        size_t sheet;
        const char* name;
        Rows rows;
    };
    // The elapsed time keeps counting hours past a day: 10 days are 240 hours, the remaining 0.632
    // day is about 15 hours and 10 minutes, and the cell reads 255:10:10. A date without a time of
    // day still gets 00:00:00, and error values arrive as text.
    const Case cases[] = {
        // yyyy-mm-dd, General, and an elapsed [hh]:mm:ss of 10.632 days.
        {"date.xlsx",
         0,
         "Sheet1",
         {{"t:2021-01-01 00:00:00", "n:15"}, {"t:2021-01-02 00:00:00", "n:16"}, {"t:255:10:10", "n:17"}}},
        {"encoded_entities.xlsx", 0, "Sheet1", {{"t:&"}, {"t:\n"}}},
        {"inlineStr_cdata.xlsx", 0, "Sheet1", {{"t:Hello CDATA", "t:World"}, {"t:12345", "t:NormalText"}}},
        {"empty_sheet.xlsx", 0, "Sheet1", {}},
        // The hidden, empty row 20 does not extend the sheet.
        {"errors.xlsx",
         0,
         "Feuil1",
         {{"t:#DIV/0!"}, {"t:#NAME?"}, {"t:#VALUE!"}, {"t:#NULL!"}, {"t:#REF!"}, {"t:#NUM!"}, {"t:#N/A"}}},
        {"errors.xlsx", 2, "Feuil3", {}},
        // The first non-empty row is the header; the blank rows before the table stay.
        {"header-row.xlsx",
         0,
         "Sheet1",
         {{"-", "-", "t:Note 1"},
          {},
          {},
          {},
          {},
          {},
          {"t:Columns", "t:Column A", "t:Column B", "t:Column C"},
          {"t:put data here", "n:1", "n:2", "n:3"}}},
        {"inventory-table.xlsx",
         0,
         "Sheet1",
         {{"t:Item", "t:Type", "t:Quantity"},
          {"n:1", "t:Apple", "n:50"},
          {"n:2", "t:Banana", "n:200"},
          {"n:3", "t:Orange", "n:60"},
          {"n:4", "t:Pear", "n:100"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<Sheet> sheets;
        std::string error;
        // A fatal check returns from the whole test, so a file that cannot be read also ends the
        // cases after it.
        ASSERT_TRUE(read_xlsx(corpus(c.file), sheets, &error)) << error;
        // Guards the indexing below: errors.xlsx is asked for its sheet at index 2, so at least
        // three sheets must have been read.
        ASSERT_LT(c.sheet, sheets.size());
        EXPECT_EQ(sheets[c.sheet].name, c.name);
        EXPECT_EQ(show_rows(sheets[c.sheet]), c.rows);
    }
}

// Stores each format under the other's extension and hands it to the other's reader. Both readers
// have to look at the bytes to choose how to read.
TEST(WorkbookCorpus, EachFormatIsReadByContentNotExtension) {
    TempDir dir("velmora-workbook-");
    std::vector<Sheet> sheets;
    std::string error;
    // The zip-based workbook goes to read_xls under an .xls name. Five rows are the header and
    // four items.
    std::string as_xls = dir.write("inventory.xls", read_text(corpus("inventory-table.xlsx")));
    ASSERT_TRUE(read_xls(as_xls, sheets, &error)) << error;
    EXPECT_EQ(sheets.at(0).rows.size(), 5u);
    std::string as_xlsx = dir.write("any.xlsx", read_text(corpus("any_sheets.xls")));
    // The list still holds the sheets of the first read. A size of exactly 4 shows that a read
    // replaces the old contents and does not append to them.
    ASSERT_TRUE(read_xlsx(as_xlsx, sheets, &error)) << error;
    EXPECT_EQ(sheets.size(), 4u);
}

// Each unreadable input must give three things together: a false result, a non-empty message and
// an empty sheet list.
TEST(WorkbookCorpus, UnreadableFilesFailCleanly) {
    TempDir dir("velmora-workbook-");
    std::string whole = read_text(corpus("inventory-table.xlsx"));
    // A zip keeps its directory at the end, so half of the file has lost the list of its entries.
    const std::string truncated = dir.write("truncated.xlsx", whole.substr(0, whole.size() / 2));
    const std::string text = dir.write("notes.xlsx", "name,qty\nApple,3\n");
    const std::string text_xls = dir.write("notes.xls", "name,qty\nApple,3\n");
    // The path lies in a fresh temporary folder and nothing is written there, so opening it must
    // fail.
    const std::string missing = (dir.path() / "absent.xlsx").string();
    struct Case {
        std::string path;
        // The type has three parameters and a function pointer cannot use default arguments, so
        // read_xls resolves to its three-argument overload, not to the one that also takes process
        // limits.
        bool (*reader)(const std::string&, std::vector<Sheet>&, std::string*);
    };
    const Case cases[] = {
        {corpus("any_sheets.ods"), read_xlsx},  // OpenDocument: a zip, but no Excel workbook inside
        {truncated, read_xlsx},
        {text, read_xlsx},
        {text_xls, read_xls},
        {missing, read_xlsx},
        {missing, read_xls},
        {truncated, read_xls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts with one sheet in the list. If the reader returned early without clearing it, the
        // last check would catch that.
        std::vector<Sheet> sheets(1);
        std::string error;
        EXPECT_FALSE(c.reader(c.path, sheets, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(sheets.empty());
    }
}

// ---------------------------------------------------------------- cell values

TEST(XlsxCells, ValuesTypesAndDateForms) {
    // One cell and the string it must read as. The cell is written whole, so a case can choose its
    // type, style index and value freely.
    struct Case {
        const char* cell;  // the second cell of row 1, after a text cell in A1
        const char* expected;
        bool date1904 = false;
    };
    // In the 1900 system serial 44197 is 2021-01-01, and the fraction .5 is noon. Serials 59 and
    // 61 are 28 February and 1 March 1900, because the numbering counts a 29 February that did not
    // exist. In the 1904 system serial 0 is 1 January, so 1 is 2 January. Serials outside the date
    // range, here -1 and 1e300, stay numbers. Under h:mm, 0.75 is a bare time, while 44197.75 has
    // a day and keeps it. The fraction .000005787 is 0.4999968 second and must read as .500000, so
    // rounding is coarser than a microsecond.
    const Case cases[] = {
        {"<c r='B1' t='s'><v>0</v></c>", "t:ab"},  // rich text, phonetic run left out
        {"<c r='B1' t='s'><v>1</v></c>", "t:a\rb_x0041_"},
        {"<c r='B1' t='s'><v>2</v></c>", "-"},   // empty string
        {"<c r='B1' t='s'><v>99</v></c>", "-"},  // dangling index
        {"<c r='B1' t='inlineStr'><is><r><t>x</t></r><r><t xml:space='preserve'> y</t></r></is></c>",
         "t:x y"},
        {"<c r='B1' t='str'><f>A1</f><v>abc</v></c>", "t:abc"},
        {"<c r='B1' t='b'><v>1</v></c>", "b:1"},
        {"<c r='B1' t='b'><v>0</v></c>", "b:0"},
        {"<c r='B1' t='e'><v>#DIV/0!</v></c>", "t:#DIV/0!"},
        {"<c r='B1'><v>1.5</v></c>", "n:1.5"},
        {"<c r='B1' t='n'><v>-2E3</v></c>", "n:-2000"},
        {"<c r='B1' s='1'/>", "-"},
        {"<c r='B1' t='d'><v>2021-03-04T05:06:07Z</v></c>", "t:2021-03-04 05:06:07"},
        {"<c r='B1' s='1'><v>44197.5</v></c>", "t:2021-01-01 12:00:00"},
        {"<c r='B1' s='1'><v>44197.000005787</v></c>", "t:2021-01-01 00:00:00.500000"},
        {"<c r='B1' s='1'><v>59</v></c>", "t:1900-02-28 00:00:00"},
        {"<c r='B1' s='1'><v>61</v></c>", "t:1900-03-01 00:00:00"},
        {"<c r='B1' s='1'><v>1</v></c>", "t:1904-01-02 00:00:00", true},
        {"<c r='B1' s='1'><v>-1</v></c>", "n:-1"},
        {"<c r='B1' s='1'><v>1e300</v></c>", "n:1e+300"},
        {"<c r='B1' s='2'><v>0.75</v></c>", "t:18:00:00"},
        {"<c r='B1' s='2'><v>44197.75</v></c>", "t:2021-01-01 18:00:00"},
        {"<c r='B1' s='3'><v>1.5</v></c>", "t:36:00:00"},
        {"<c r='B1' s='4'><v>3</v></c>", "n:3"},
        {"<c r='B1' s='5'><v>3</v></c>", "n:3"},
        {"<c r='B1' s='6'><v>44197.25</v></c>", "t:2021-01-01 06:00:00"},
        {"<c r='B1' s='7'><v>0.0006944444444</v></c>", "t:00:01:00"},
        {"<c r='B1' s='8'><v>44197</v></c>", "t:2021-01-01 00:00:00"},
        {"<c r='B1' s='9'><v>44197</v></c>", "n:44197"},  // style index past cellXfs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        WorkbookSpec spec;
        // The text in A1 keeps the row in the sheet even when the cell under test reads as
        // missing. Without it, the check for exactly one row would fail in those cases.
        spec.sheets = {{"S", std::string("<row r='1'><c r='A1' t='inlineStr'><is><t>h</t></is></c>") +
                                 c.cell + "</row>"}};
        // Index 0 joins the runs a and b but leaves out the phonetic PH. In index 1, _x000D_
        // becomes a carriage return, and _x005F_ becomes an underscore that must not start a
        // second decoding, so _x0041_ stays as written and does not turn into A. Index 2 is empty
        // and counts as a missing cell. There is no index 99, which also gives a missing cell.
        spec.shared_strings =
            "<si><r><t>a</t></r><r><t>b</t></r><rPh sb='0' eb='1'><t>PH</t></rPh></si>"
            "<si><t>a_x000D_b_x005F_x0041_</t></si><si><t></t></si>";
        spec.styles = STYLES;
        spec.date1904 = c.date1904;
        std::vector<Sheet> sheets;
        std::string error;
        ASSERT_TRUE(read(make_workbook(spec), sheets, &error)) << error;
        ASSERT_EQ(sheets.size(), 1u);
        ASSERT_EQ(sheets[0].rows.size(), 1u);
        const auto& row = sheets[0].rows[0];
        // A missing cell at the end of a row may be left out of it, so a row with one cell counts
        // as a missing B1.
        EXPECT_EQ(row.size() > 1 ? show(row[1]) : "-", c.expected);
    }
}

// Tests the choice between number, date and elapsed time on the format code alone, without
// building a workbook.
TEST(XlsxCells, FormatCodeClassification) {
    using orvex::io::detail::classify_format_code;
    using orvex::io::detail::SerialForm;
    // Letters such as d count only outside quotes, backslash escapes and colour brackets, so "Day
    // "0 and \d0 are numbers, and the E of 0.00E+00 is an exponent. A locale bracket before a date
    // does not hide the date. Brackets around h or mm ask for a running total, which makes the
    // form elapsed.
    const std::pair<const char*, SerialForm> cases[] = {
        {"General", SerialForm::Number},
        {"#,##0.00;[Red]-#,##0.00", SerialForm::Number},
        {"0.00E+00", SerialForm::Number},
        {"\"Day \"0", SerialForm::Number},
        {"\\d0", SerialForm::Number},
        {"_(* #,##0_)", SerialForm::Number},
        {"0;\"dd\"", SerialForm::Number},
        {"yyyy-mm-dd", SerialForm::DateTime},
        {"[$-F800]dddd, mmmm dd, yyyy", SerialForm::DateTime},
        {"h:mm AM/PM", SerialForm::DateTime},
        {"mmm", SerialForm::DateTime},
        {"[h]:mm:ss", SerialForm::Elapsed},
        {"[mm]:ss", SerialForm::Elapsed},
    };
    // The code is streamed into the message because the cases share one line and a failure would
    // not otherwise tell which format it was.
    for (const auto& [code, form] : cases) EXPECT_EQ(classify_format_code(code), form) << code;
}

// ---------------------------------------------------------------- layout and package

TEST(XlsxLayout, PlacesCellsByReferenceFromTheUsedRange) {
    WorkbookSpec spec;
    // Rows out of order, a cell without a reference, a duplicate (the later wins), trailing blank row.
    spec.sheets = {{"S",
                    "<row r='4'><c r='C4'><v>3</v></c></row>"
                    "<row r='2'><c r='B2'><v>1</v></c><c><v>2</v></c><c r='B2'><v>9</v></c></row>"
                    "<row r='6'/>"
                    "<row><c r='E7' t='inlineStr'><is><t></t></is></c></row>"}};
    std::vector<Sheet> sheets;
    std::string error;
    ASSERT_TRUE(read(make_workbook(spec), sheets, &error)) << error;
    // The result starts at B2, the first used cell, and not at A1. In row 2 the cell without a
    // reference follows B2 and lands in C2, then the second B2 replaces 1 with 9. Row 3 stays as
    // an empty row, and C4 has a missing cell before it. The row without a number follows row 6
    // and becomes 7, but its only cell holds empty text, so the sheet ends at row 4.
    EXPECT_EQ(show_rows(sheets.at(0)), (Rows{{"n:9", "n:2"}, {}, {"-", "n:3"}}));
}

// Stores the same one-cell sheet in differently arranged packages. Since the content is fixed,
// every case shares one expectation, and a failure points to how parts or elements were located.
TEST(XlsxLayout, PackageVariants) {
    const std::string ws = worksheet("<row r='1'><c r='A1'><v>7</v></c></row>");
    const std::string rels_head =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // A target that starts with a slash counts from the package root, others from the folder of
    // the part that owns the relationship: ../sheets/one.xml seen from book/main.xml is
    // sheets/one.xml. Backslashes must work like slashes in both forms. In the prefixed case the
    // names differ only in their namespace prefix, including rel:id in place of r:id.
    const Case cases[] = {
        {"absolute target",
         {{"xl/workbook.xml", std::string("<workbook ") + NS + " " + RNS +
                                  "><sheets><sheet name='A' r:id='r1'/></sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels", rels_head + "<Relationship Id='r1' Type='" + REL_WS +
                                             "' Target='/xl/worksheets/s.xml'/></Relationships>"},
          {"xl/worksheets/s.xml", ws}}},
        {"prefixed elements, workbook part found through the package relationships",
         {{"_rels/.rels",
           rels_head + "<Relationship Id='a' Type='http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships/officeDocument' Target='book/main.xml'/></Relationships>"},
          {"book/main.xml",
           "<x:workbook xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main' "
           "xmlns:rel='http://schemas.openxmlformats.org/officeDocument/2006/relationships'>"
           "<x:sheets><x:sheet name='A' rel:id='r1'/></x:sheets></x:workbook>"},
          {"book/_rels/main.xml.rels", rels_head + "<Relationship Id='r1' Type='" + REL_WS +
                                           "' Target='../sheets/one.xml'/></Relationships>"},
          {"sheets/one.xml",
           "<x:worksheet xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main'><x:sheetData>"
           "<x:row r='1'><x:c r='A1'><x:v>7</x:v></x:c></x:row></x:sheetData></x:worksheet>"}}},
        {"targets with backslashes, as Windows writers leave them",
         {{"_rels/.rels",
           rels_head + "<Relationship Id='a' Type='http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships/officeDocument' Target='\\book\\main.xml'/></Relationships>"},
          {"book/main.xml", std::string("<workbook ") + NS + " " + RNS +
                                "><sheets><sheet name='A' r:id='r1'/></sheets></workbook>"},
          {"book/_rels/main.xml.rels", rels_head + "<Relationship Id='r1' Type='" + REL_WS +
                                           "' Target='..\\sheets\\one.xml'/></Relationships>"},
          {"sheets/one.xml", ws}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Sheet> sheets;
        std::string error;
        ASSERT_TRUE(read(stored_zip(c.entries), sheets, &error)) << error;
        ASSERT_EQ(sheets.size(), 1u);
        EXPECT_EQ(sheets[0].name, "A");
        EXPECT_EQ(show_rows(sheets[0]), (Rows{{"n:7"}}));
    }
}

// Each kind of damage must be refused with a message that helps to find it: the bad reference
// itself, the name of the sheet or the path of the part.
TEST(XlsxLayout, DamagedWorkbooksFailWithAReason) {
    const std::string good_rows = "<row r='1'><c r='A1'><v>1</v></c></row>";
    struct Case {
        const char* what;
        std::string bytes;
        const char* error_part;
    };
    WorkbookSpec bad_ref;
    // A reference is letters followed by digits, as in A1; here the order is reversed. The message
    // must quote it.
    bad_ref.sheets = {{"S", "<row r='1'><c r='1A'><v>1</v></c></row>"}};
    WorkbookSpec bad_row;
    bad_row.sheets = {{"S", "<row r='x'><c r='A1'><v>1</v></c></row>"}};
    WorkbookSpec ok;
    ok.sheets = {{"S", good_rows}};
    // The workbook and its relationship agree with each other, but the part they lead to is not in
    // the zip.
    std::string no_sheet_part =
        stored_zip({{"xl/workbook.xml", std::string("<workbook ") + NS + " " + RNS +
                                            "><sheets><sheet name='Gone' r:id='rId1'/></sheets></workbook>"},
                    {"xl/_rels/workbook.xml.rels",
                     "<Relationships><Relationship Id='rId1' Type='" + std::string(REL_WS) +
                         "' Target='worksheets/sheet1.xml'/></Relationships>"}});
    // The workbook and sheets elements are left open. This must be reported as an error and not be
    // read as a workbook with one sheet.
    std::string malformed =
        stored_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name='S' r:id='rId1'/>"}});
    // The "not a zip" case begins with the four bytes of a zip entry header, so looking at the
    // first bytes is not enough to refuse it.
    const Case cases[] = {
        {"bad cell reference", make_workbook(bad_ref), "1A"},
        {"bad row number", make_workbook(bad_row), "row"},
        {"missing sheet part", no_sheet_part, "Gone"},
        {"malformed XML", malformed, "xl/workbook.xml"},
        {"not a zip", "PK\x03\x04 this is not an archive", "zip"},
        {"empty input", "", "zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Sheet> sheets;
        std::string error;
        EXPECT_FALSE(read(c.bytes, sheets, &error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

// Each workbook is read twice, first with the default limits and then with small ones. The first
// read proves that the refusal comes from the limit and not from a mistake in the workbook.
TEST(XlsxLayout, LimitsRefuseOversizedWorkbooks) {
    WorkbookSpec far_cell;  // two cells, but 20 laid-out rows
    far_cell.sheets = {
        {"S", "<row r='1'><c r='A1'><v>1</v></c></row><row r='20'><c r='A20'><v>2</v></c></row>"}};
    WorkbookSpec two_sheets;
    // Only A1 and F1 are written, but the row is laid out as six cells. One sheet fits the limit
    // of 10; two make 12 and exceed the limit for the whole workbook.
    const std::string six_cells = "<row r='1'><c r='A1'><v>1</v></c><c r='F1'><v>2</v></c></row>";
    two_sheets.sheets = {{"A", six_cells}, {"B", six_cells}};
    // The text alone has 200000 bytes, twice the small entry limit of 100000, while the sheet has
    // a single cell. Only the byte limit can refuse it.
    WorkbookSpec big_entry;
    big_entry.sheets = {{"S", "<row r='1'><c r='A1' t='inlineStr'><is><t>" + std::string(200000, 'x') +
                                  "</t></is></c></row>"}};
    // Cell limits count laid-out positions, not written cells: the workbook with A1 and A20 has
    // two cells but 20 positions.
    WorkbookLimits small;
    small.max_entry_bytes = 100000;
    small.max_sheet_cells = 10;
    small.max_workbook_cells = 10;
    struct Case {
        const char* what;
        std::string bytes;
        const char* error_part;
    };
    const Case cases[] = {
        {"far-away cell", make_workbook(far_cell), "more than 10 cells"},
        {"workbook budget", make_workbook(two_sheets), "too many cells"},
        {"decompressed entry size", make_workbook(big_entry), "decompresses to more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Sheet> sheets;
        std::string error;
        // The successful read also leaves sheets in the list, so the check for an empty list below
        // shows that the refused read cleared it.
        EXPECT_TRUE(read(c.bytes, sheets, &error)) << error;  // fine under the default limits
        EXPECT_FALSE(read(c.bytes, sheets, &error, small));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_TRUE(sheets.empty());
    }
}

// ---------------------------------------------------------------- direct reading of sheet parts

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> names;
    std::vector<Rows> rows;
};

// Gathers all that a caller can see of one read. Names and rows are taken even when the read
// failed, so sheets left behind by a failure are compared too.
Outcome outcome(bool ok, const std::string& error, const std::vector<Sheet>& sheets) {
    Outcome o{ok, error, names(sheets), {}};
    for (const Sheet& sheet : sheets) o.rows.push_back(show_rows(sheet));
    return o;
}

// Reads the same bytes by both routes under the same limits and demands the same result, message,
// names and rows. No expected value is needed, but a mistake shared by both routes goes unnoticed
// here, so tests with fixed expectations are still needed for the values.
void expect_same_as_tree(const std::string& bytes, const WorkbookLimits& limits = {}) {
    std::vector<Sheet> direct, tree;
    std::string direct_error, tree_error;
    const bool direct_ok = read_xlsx_bytes(bytes, direct, &direct_error, limits);
    const bool tree_ok = orvex::io::detail::read_xlsx_bytes_through_tree(bytes, tree, &tree_error, limits);
    const Outcome a = outcome(direct_ok, direct_error, direct), b = outcome(tree_ok, tree_error, tree);
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.rows, b.rows);
}

// Writes the byte order mark FF FE, then each character with a zero byte after it: A becomes 41
// 00. That is valid for ASCII input only, since one byte of a longer UTF-8 sequence is not a
// character of its own.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Runs sheet parts, ordinary and odd, through both routes. The two must agree in success and in
// failure alike.
TEST(XlsxSheetParts, DirectReadingGivesWhatTheTreeGives) {
    const std::string ws = std::string("<worksheet ") + NS + ">";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    // Captures ws by reference and wraps rows in a well-formed part. Cases that need a different
    // root or surroundings build their text around it or without it.
    auto sheet = [&](const std::string& rows) {
        return ws + "<sheetData>" + rows + "</sheetData></worksheet>";
    };
    // Mixes inline text, a shared string, plain and date-styled numbers, a boolean, an error, a
    // formula string with an escaped carriage return, an ISO date and a shared string index that
    // does not exist.
    const std::string cells =
        "<row r='1'><c r='A1' t='inlineStr'><is><t>name</t></is></c><c r='B1' t='s'><v>1</v></c></row>"
        "<row r='2'><c r='A2'><v>1.5</v></c><c r='B2' s='1'><v>44197.5</v></c><c r='C2' t='b'><v>1</v></c>"
        "<c r='D2' t='e'><v>#N/A</v></c><c r='E2' t='str'><v>a_x000D_b</v></c>"
        "<c r='F2' t='d'><v>2021-01-01T10:30:00Z</v></c><c r='G2' t='s'><v>99</v></c></row>";
    struct Case {
        const char* what;
        std::string part;
    };
    // A case does not say whether it should load, only that both routes agree, so harmless and
    // broken parts stand side by side. In "bad row number, then damage" there are two faults, and
    // both routes must report the same one. The case with the ampersand in spans puts the oddity
    // in an attribute that does not affect the cells. When a new shortcut is added to the direct
    // route, a case for it belongs here.
    const Case cases[] = {
        {"plain cells", sheet(cells)},
        {"declaration", decl + sheet(cells)},
        {"byte order mark and declaration", "\xEF\xBB\xBF" + decl + sheet(cells)},
        {"declaration in another encoding",
         "<?xml version='1.0' encoding='ISO-8859-1'?>" +
             sheet("<row><c t='inlineStr'><is><t>caf\xE9</t></is></c></row>")},
        {"UTF-16 part", utf16le(sheet(cells))},
        {"entities",
         sheet("<row><c t='inlineStr'><is><t>a &amp; b &lt;&#233;&#x1F600;&gt; &quot;&apos;</t></is></c>"
               "<c t='s&#116;r'><v>&#x31;2</v></c></row>")},
        {"odd entities",
         sheet("<row><c t='inlineStr'><is><t>&nbsp;</t></is></c><c t='inlineStr'><is><t>a & b</t></is></c>"
               "<c><v>&#0;</v></c><c><v>&#X41;</v></c><c><v>&#xD800;</v></c><c><v>&#;</v></c></row>")},
        {"blank texts",
         sheet("<row><c><v> </v></c><c t='inlineStr'><is><t xml:space='preserve'>  </t></is></c>"
               "<c t='inlineStr'><is> <t>x</t> <r><t> y </t></r> </is></c><c><v>1<x/>2</v></c>"
               "<c t='str'><v> <x/> </v></c><c t='str'><v> <x>5</x></v></c></row>")},
        {"rich text and phonetic runs",
         sheet("<row><c t='inlineStr'><is><r><rPr><b/></rPr><t>A</t></r><rPh><t>no</t></rPh><t>B</t></is></c>"
               "</row>")},
        {"first is and first v only",
         sheet("<row><c t='inlineStr'><is><t>one</t></is><is><t>two</t></is></c><c><v>1</v><v>2</v></c>"
               "<c t='inlineStr'><v>plain</v></c><c t='s'><is><t>x</t></is><v>0</v></c></row>")},
        {"prefixes",
         "<x:worksheet xmlns:x='urn:x'><x:sheetData><x:row x:r='3'><x:c x:r='B3' x:t='inlineStr'><x:is>"
         "<x:t>p</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>"},
        {"first sheetData under the root only",
         ws +
             "<other><sheetData><row><c><v>9</v></c></row></sheetData></other><sheetData><row><c><v>1</v></c>"
             "</row><group><row><c><v>8</v></c></row></group></sheetData><sheetData><row><c><v>7</v></c></"
             "row>"
             "</sheetData></worksheet>"},
        {"attribute forms",
         sheet("<row r = \"2\" ><c r=\"A2\" t = 'inlineStr' ><is><t>q</t></is></c ><c t='n' t='s' r='C2'>"
               "<v>1</v></c></row>")},
        {"rows and cells without references",
         sheet("<row><c><v>1</v></c><c/><c><v>2</v></c></row><row r='5'><c r='C5'><v>3</v></c><c><v>4</v></c>"
               "</row><row><c><v>5</v></c></row>")},
        {"line ends", sheet("<row>\r\n<c t='inlineStr'><is><t>a\r\nb\rc</t></is></c>\r\n</row>\r\n")},
        {"white space in attributes", sheet("<row><c r='A\t1'><v>1</v></c></row>")},
        {"CDATA", sheet("<row><c><v><![CDATA[12]]></v></c></row>")},
        {"comments and instructions",
         "<!-- made by hand -->" + sheet("<row><!-- x --><c><v>1</v><?pi here?></c></row>")},
        {"no sheetData", ws + "<sheetPr/></worksheet>"},
        {"empty root", "<worksheet/>"},
        {"mismatched tags", sheet("<row><c><v>1</c></row>")},
        {"unclosed root", ws + "<sheetData><row><c><v>1</v></c></row></sheetData>"},
        {"unquoted attribute", sheet("<row r=1><c><v>1</v></c></row>")},
        {"attributes without space", sheet("<row><c r='A1't='s'><v>0</v></c></row>")},
        {"text after the root", sheet("<row/>") + "tail"},
        {"two roots", sheet("<row/>") + "<worksheet/>"},
        {"text before the root", "junk" + sheet("<row/>")},
        {"nul byte", sheet("<row><c><v>1" + std::string(1, '\0') + "</v></c></row>")},
        {"bad row number", sheet("<row r='0'><c><v>1</v></c></row>")},
        {"bad row number, then damage", sheet("<row r='x'><c><v>1</v></c></row><row><c>")},
        {"bad reference", sheet("<row><c r='1A'><v>1</v></c></row>")},
        {"lone ampersand in an unread attribute", sheet("<row spans='1&2'><c><v>1</v></c></row>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkbookSpec spec;
        // The cases bring their own root element, and wrapping them a second time would make each
        // of them a different document.
        spec.whole_parts = true;
        spec.sheets = {{"S", c.part}};
        // Index 1, used by most shared-string cells here, is split into the runs o and ne, so both
        // routes must join them into one.
        spec.shared_strings = "<si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si>";
        spec.styles = STYLES;
        expect_same_as_tree(make_workbook(spec));
    }
}

// Compares the two routes on two sheets of 3999 rows each, with formats, shared strings, gaps and
// cells out of column order.
TEST(XlsxSheetParts, LargeGeneratedWorkbookReadsAsThroughTheTree) {
    WorkbookSpec spec;
    std::string shared;
    for (int i = 0; i < 50; ++i) shared += "<si><t>label " + std::to_string(i) + "</t></si>";
    spec.shared_strings = shared;
    spec.styles = STYLES;
    for (int s = 0; s < 2; ++s) {
        std::string rows =
            "<row r='1'><c r='A1' t='inlineStr'><is><t>id</t></is></c><c r='B1' t='s'><v>0</v></c>"
            "<c r='C1' t='inlineStr'><is><t>when</t></is></c></row>";
        // The header is row 1, so data starts at 2. The remainder by 50 stays within the 50 shared
        // strings, and the remainder by 9 goes through all nine formats in STYLES, so the same
        // kind of serial is read as number, date and elapsed time. Row 2 holds 40000.74 in column
        // C.
        for (int r = 2; r < 4000; ++r) {
            const std::string n = std::to_string(r);
            rows += "<row r='" + n + "'><c r='A" + n + "'><v>" + n + "</v></c><c r='B" + n + "' t='s'><v>" +
                    std::to_string(r % 50) + "</v></c><c r='C" + n + "' s='" + std::to_string(r % 9) +
                    "'><v>" + std::to_string(40000 + r * 0.37) + "</v></c>";
            // The remainder by 2 makes both values appear: row 7 holds true, row 14 false. In the
            // other rows E is not written.
            if (r % 7 == 0) rows += "<c r='E" + n + "' t='b'><v>" + std::to_string(r % 2) + "</v></c>";
            // Written after E, so in rows divisible by both 7 and 11, the first being 77, D comes
            // after E and has to be put in its place by reference.
            if (r % 11 == 0)
                rows += "<c r='D" + n + "' t='inlineStr'><is><t>late &amp; out of order</t></is></c>";
            rows += "</row>";
        }
        spec.sheets.push_back({"Sheet " + std::to_string(s + 1), rows});
    }
    const std::string bytes = make_workbook(spec);
    expect_same_as_tree(bytes);
    WorkbookLimits small;
    // Every row has at least three cells, so one sheet has more than 11997 and exceeds 5000
    // partway through. Both routes must then stop with the same message and the same sheet list.
    small.max_sheet_cells = 5000;
    expect_same_as_tree(bytes, small);
}

// Inputs that once crashed the reader under the fuzzer (fuzz/fuzz_xlsx.cpp, same limits).
TEST(XlsxFuzzRegressions, ReplayWithoutCrashing) {
    const fs::path dir = fs::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "xlsx";
    // Without the folder the test is skipped, not failed; the matching .xls test further down
    // insists on its inputs.
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no regression inputs";
    // Up to 1 MiB for an entry and 8 MiB in total. Under other limits an input might be refused
    // earlier and no longer reach the code it is meant to exercise.
    WorkbookLimits limits;
    limits.max_entry_bytes = 1u << 20;
    limits.max_total_bytes = 8u << 20;
    limits.max_sheet_cells = 100000;
    limits.max_workbook_cells = 200000;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::vector<Sheet> sheets;
        std::string error;
        bool ok = read_xlsx_bytes(read_text(entry.path().string()), sheets, &error, limits);
        // Either outcome is fine, but a failure must carry a message. A crash would end the test
        // program, so getting past each input is part of the check.
        EXPECT_TRUE(ok || !error.empty());
    }
}

// ---------------------------------------------------------------- legacy .xls in a child process

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    // The old value has to be copied before setenv runs, because the pointer from getenv may be
    // invalid afterwards. In the body, name means the parameter. The change holds for the whole
    // process and is inherited by child processes started while the object lives.
    ScopedEnv(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name)) saved = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Tells a variable that was unset from one that was empty: the first is removed again, the
    // second is set back to an empty string.
    ~ScopedEnv() {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A copy would restore the old value a second time, possibly after another scope had set a new
    // one.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept and the destructor uses it, so the text must outlive the object, as
    // a string constant does.
    const char* name;
    // Empty means that the variable did not exist before.
    std::optional<std::string> saved;
};

std::string xls_fixture() {
    return corpus("any_sheets.xls");
}

// Checks that the detour through the helper process loses nothing: names and cells must equal
// those of a direct read. The loader on top is checked with the same file.
TEST(XlsProcess, RealWorkbookReadsThroughTheHelperAsInProcess) {
    std::vector<Sheet> child, direct;
    std::string error;
    ASSERT_TRUE(read_xls(xls_fixture(), child, &error)) << error;
    ASSERT_TRUE(read_xls_in_process(xls_fixture(), direct, &error)) << error;
    // Must be fatal, since the loop below uses an index of child on direct as well.
    ASSERT_EQ(names(child), names(direct));
    for (size_t i = 0; i < child.size(); ++i) EXPECT_EQ(show_rows(child[i]), show_rows(direct[i]));
    // Comparing two reads would not notice if both were wrong in the same way, so one row is also
    // checked against fixed values.
    EXPECT_EQ(show_rows(child.at(0)).at(0), (std::vector<std::string>{"n:1", "n:2"}));

    const auto loaded = orvex::UniversalLoader::parse_file(xls_fixture());
    // There is one entry for each of the four sheets, the empty ones included. Its name joins the
    // file name without extension and the sheet name.
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0].first, "any_sheets_Visible");
    // Calling rfind with position 0 tests for a prefix: it looks for the text at the very start
    // and returns 0 only when it is there. What follows the first two rows is left open.
    EXPECT_EQ(loaded[0].second.rfind("<SourceTable name='any_sheets_Visible'>\n1|2\n3|4\n", 0), 0u)
        << loaded[0].second;
}

// libfreexl skips formula records: their cached results, as every spreadsheet
// program shows them, come from the workbook stream. The same workbook saved by
// LibreOffice as .xls and as .xlsx gives the same cells.
TEST(XlsFormulas, CachedResultsAsTheXlsxOfTheSameWorkbookGives) {
    // The figures fit together: 500 + 612.25 + 480.75 + 515.5 is 2108.5, and a quarter of that is
    // 527.125. Formula errors are expected as text, comparisons as booleans and the date with its
    // time, so a result read with the wrong type fails too.
    const Rows expected = {{"t:Region", "t:Amount", "t:Large"},
                           {"t:North", "n:500", "b:0"},
                           {"t:South", "n:612.25", "b:1"},
                           {"t:East", "n:480.75", "b:0"},
                           {"t:West", "n:515.5", "b:1"},
                           {"t:Total sales", "n:2108.5", "n:527.125"},
                           {"t:Per empty region", "t:#DIV/0!", "t:#N/A"},
                           {"t:Sales", "t:2024-03-15 00:00:00", "t:Total sales: 2108.5"}};
    std::vector<Sheet> xlsx, xls, direct;
    std::string error;
    ASSERT_TRUE(read_xlsx(corpus("sales-formulas.xlsx"), xlsx, &error)) << error;
    ASSERT_TRUE(read_xls(corpus("sales-formulas.xls"), xls, &error)) << error;
    ASSERT_TRUE(read_xls_in_process(corpus("sales-formulas.xls"), direct, &error)) << error;
    // The three lists come from the .xlsx reader, the helper process and the in-process .xls
    // reader. A failure in just one of them narrows down where a result was lost.
    for (const auto* sheets : {&xlsx, &xls, &direct}) {
        ASSERT_EQ(names(*sheets), std::vector<std::string>{"Sales"});
        EXPECT_EQ(show_rows(sheets->at(0)), expected);
    }
}

// Excel's own workbook (python3-xlrd's example): every sheet as xlrd reads it,
// 28 formula results among them (numbers, text, booleans, an empty text, a date).
TEST(XlsFormulas, ExcelWorkbookReadsAsXlrdReadsIt) {
    std::vector<Sheet> sheets;
    std::string error;
    ASSERT_TRUE(read_xls(corpus("namesdemo.xls"), sheets, &error)) << error;
    ASSERT_EQ(names(sheets), (std::vector<std::string>{"Sheet1", "Sheet2", "Sheet3", "Seamus O'Reilly"}));
    EXPECT_EQ(show_rows(sheets[0]), (Rows{{"n:42"}}));
    EXPECT_EQ(show_rows(sheets[1]), Rows{});
    // Missing cells before a value are kept as "-", while those after the last value are dropped:
    // the Sales row has one entry, the Profit row fourteen. Blank rows between the blocks stay as
    // empty lists. The Greek text is written with escapes, which become UTF-8 bytes where the
    // compiler uses that as its execution character set.
    const Rows sheet3 = {
        {"-", "t:Jan", "t:Feb", "t:Mar", "t:Apr", "t:May", "t:Jun", "t:Jul", "t:Aug", "t:Sep", "t:Oct",
         "t:Nov", "t:Dec", "t:Year Tot"},
        {"t:Sales"},
        {"t:Expenses"},
        {"t:Profit", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "n:4321", "n:9876"},
        {},
        {"n:4321"},
        {"n:9876"},
        {},
        {"n:1", "n:2", "n:4", "n:8"},
        {"n:16", "n:32", "n:64", "n:128", "n:256", "n:512"},
        {"-", "-", "n:1024", "n:2048", "n:4096", "n:8192"},
        {},
        {"n:16383", "n:16383"},
        {"n:192", "n:192"},
        {"n:16575", "n:16575"},
        {},
        {"b:1"},
        {"b:0"},
        {"n:65536"},
        {"n:65535"},
        {"n:-1"},
        {"-", "-", "n:579", "-", "b:1"},
        {"t:ascii", "-", "t:123456", "-", "b:0"},
        {"-", "-", "t:123456", "-", "b:0"},
        {"t:\u03b1\u03b2\u03b3\u03b4\u03b5", "-", "t:12.3456.789", "-", "b:1"},
        {"t:2006-12-07 00:00:00", "-", "t:12.3456.789"},
        {"-", "-", "-", "-", "n:256"}};
    EXPECT_EQ(show_rows(sheets[2]), sheet3);
    EXPECT_EQ(show_rows(sheets[3]), (Rows{{"n:42"}}));
}

// The workbook stream is read by this program's own parser: a damaged compound
// file or record stream (cut anywhere, any byte changed) gives fewer results, never a fault.
TEST(XlsFormulas, DamagedFilesGiveNoFault) {
    const std::string file = read_text(corpus("namesdemo.xls"));
    // Asked for in lower case here and as "Workbook" further down, so the lookup of a stream name
    // must ignore case.
    const auto stream = orvex::io::detail::compound_file_stream(file, "workbook");
    ASSERT_TRUE(stream);
    size_t results = 0;
    for (const auto& sheet : orvex::io::detail::xls_formula_results(*stream)) results += sheet.cells.size();
    EXPECT_EQ(results, 27u);  // 28 formulas, one of them giving an empty text
    // The name has to match as a whole; being the tail of "Workbook" is not enough.
    EXPECT_FALSE(orvex::io::detail::compound_file_stream(file, "Book"));
    // Compound files are commonly divided into sectors of 512 bytes. A step of 509 moves the cut
    // three bytes further from a sector boundary each time (509, 1018, 1527), so that cuts fall at
    // many different places within a sector. The first cut is 0, an empty file.
    for (size_t cut = 0; cut < file.size(); cut += 509) {
        const std::string shortened = file.substr(0, cut);
        if (auto s = orvex::io::detail::compound_file_stream(shortened, "Workbook"))
            orvex::io::detail::xls_formula_results(*s);
        // Cuts the extracted stream directly, which reaches the record parser even when the
        // shortened container was refused. The results are thrown away: the test fails by a crash
        // or a sanitizer report.
        orvex::io::detail::xls_formula_results(stream->substr(0, std::min(cut, stream->size())));
    }
    for (size_t at = 0; at < file.size(); at += 37) {
        std::string changed = file;
        // Flips all eight bits, so the byte is certain to change. Every round starts from a new
        // copy, which keeps the damage to a single byte.
        changed[at] = static_cast<char>(changed[at] ^ 0xFF);
        if (auto s = orvex::io::detail::compound_file_stream(changed, "Workbook"))
            orvex::io::detail::xls_formula_results(*s);
        std::string changed_stream = *stream;
        // Offsets run over the whole file, so the remainder wraps them around to stay within the
        // stream. XOR with a non-zero value changes the byte in every case.
        changed_stream[at % stream->size()] ^= 0x5A;
        orvex::io::detail::xls_formula_results(changed_stream);
    }
}

// Not even a compound file: refused with a reason before the helper (which would
// abort here) or the library sees it.
TEST(XlsProcess, WrongSignatureIsRefusedBeforeTheLibrary) {
    TempDir dir("velmora-xls-");
    // If the helper were started after all, it would abort and the message would speak of a
    // signal, so the exact message checked below proves that it was not.
    ScopedEnv fault(orvex::io::XLS_READER_FAULT_ENV, "abort");
    const std::string signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    // With 600 bytes after the start, these inputs are longer than a 512-byte header, so a length
    // check alone would not refuse them.
    const std::string padding(600, '\0');
    using Reader = bool (*)(const std::string&, std::vector<Sheet>&, std::string*);
    const Reader readers[] = {read_xls, read_xls_in_process};
    // One case has the first seven signature bytes right and the eighth wrong, another stops after
    // six of the eight, so a partial comparison would let them pass. The last one gives its length
    // of 8 explicitly, because a zero byte in the literal would otherwise end the string early.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.xls", ""},
        {"text.xls", "name,qty\nApple,3\n" + padding},
        {"last-byte-off.xls", signature.substr(0, 7) + "\xE0" + padding},
        {"short.xls", signature.substr(0, 6)},
        {"biff-without-container.xls", std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8) + padding},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.write(name, bytes);
        // Both readers must refuse by themselves; the check may not live only in the route that
        // starts the helper.
        for (auto reader : readers) {
            std::vector<Sheet> sheets(1);
            std::string error;
            EXPECT_FALSE(reader(path, sheets, &error));
            // Compares the whole message, unlike most tests here, because any other wording would
            // mean that the refusal came from a later stage.
            EXPECT_EQ(error, "not an Excel 97-2003 workbook");
            EXPECT_TRUE(sheets.empty());
        }
    }
}

// A sanitizer's shadow memory does not fit under the helper's address-space
// ceiling, so a sanitized helper runs without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool HELPER_HAS_MEMORY_CEILING = false;
#else
constexpr bool HELPER_HAS_MEMORY_CEILING = true;
#endif

// Whatever the helper does (the library crashing, running away, eating memory,
// flooding or garbling its reply), the caller gets an error for that file.
TEST(XlsProcess, HelperFaultsBecomeErrors) {
    struct Case {
        const char* fault;
        XlsProcessLimits limits;
        const char* error_part;
    };
    // Starts from the default limits and changes one of them, so a case names only the limit it
    // wants to reach.
    auto with = [](auto change) {
        XlsProcessLimits limits;
        change(limits);
        return limits;
    };
    // Signals 6 and 11 are SIGABRT and SIGSEGV on Linux. The pair hang and spin tells elapsed time
    // from processor time: each lowers only its own limit to one second and must be stopped by
    // that one. Lowered limits also spare the test the wait for the defaults. The memory case
    // allows 256 MiB, the output case 1 MiB.
    const Case cases[] = {
        {"abort", {}, "the workbook is damaged: the xls reader stopped with signal 6"},
        {"segv", {}, "the workbook is damaged: the xls reader stopped with signal 11"},
        {"hang", with([](auto& l) { l.max_wall_seconds = 1; }), "took longer than 1 seconds"},
        {"spin", with([](auto& l) { l.max_cpu_seconds = 1; }), "more than 1 seconds of processor time"},
        {"allocate", with([](auto& l) { l.max_memory_bytes = 256ull << 20; }), "out of memory"},
        {"flood", with([](auto& l) { l.max_output_bytes = 1u << 20; }), "the workbook is too large"},
        {"garbage", {}, "the xls reader gave an unreadable reply"},
    };
    for (const auto& c : cases) {
        // Leaves out just the cases that lower the memory limit, here "allocate"; the others do
        // not depend on that ceiling and still run.
        if (!HELPER_HAS_MEMORY_CEILING && c.limits.max_memory_bytes != XlsProcessLimits{}.max_memory_bytes)
            continue;
        SCOPED_TRACE(c.fault);
        // Lives for one round of the loop, so the variable is put back before the next case sets
        // its own fault.
        ScopedEnv fault(orvex::io::XLS_READER_FAULT_ENV, c.fault);
        std::vector<Sheet> sheets(1);
        std::string error;
        EXPECT_FALSE(read_xls(xls_fixture(), sheets, &error, c.limits));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_TRUE(sheets.empty());
    }

    // Through the loader it is the usual error entry of an unreadable workbook.
    ScopedEnv fault(orvex::io::XLS_READER_FAULT_ENV, "segv");
    // The loader returns normally and reports the failure as a single entry. It carries the file
    // name without a sheet suffix, since no sheet was read, and the message takes the place of the
    // table text.
    const auto loaded = orvex::UniversalLoader::parse_file(xls_fixture());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].first, "any_sheets");
    EXPECT_EQ(loaded[0].second.rfind("Error reading Excel: the workbook is damaged", 0), 0u)
        << loaded[0].second;
}

// Points the helper's path at a program that does not exist. The workbook itself is fine, so the
// error can come only from the helper.
TEST(XlsProcess, MissingHelperIsAnError) {
    TempDir dir("velmora-xls-");
    ScopedEnv program(orvex::io::XLS_READER_ENV, (dir.path() / "no-such-reader").string());
    std::vector<Sheet> sheets(1);
    std::string error;
    EXPECT_FALSE(read_xls(xls_fixture(), sheets, &error));
    // The quote after the name is part of the expected message, which puts the path in quotes and
    // so tells the user which program was looked for.
    EXPECT_NE(error.find("no-such-reader' is missing"), std::string::npos) << error;
    EXPECT_TRUE(sheets.empty());
}

// Inputs on which libfreexl misbehaved under the fuzzer (fuzz/fuzz_xls.cpp): read
// through the helper, each loads or fails with a reason.
TEST(XlsFuzzRegressions, ReplayThroughTheHelper) {
    const fs::path dir = fs::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "xls";
    // A missing or empty folder fails the test, because the loop would otherwise run zero times
    // and pass without having read anything.
    ASSERT_TRUE(fs::is_directory(dir) && !fs::is_empty(dir)) << "no recorded findings in " << dir;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        std::vector<Sheet> sheets;
        std::string error;
        // A crash in the library happens in the helper process and comes back as a false result
        // with a message, so the loop goes on to the next input.
        const bool ok = read_xls(entry.path().string(), sheets, &error);
        EXPECT_TRUE(ok || !error.empty());
    }
}

}  // namespace
