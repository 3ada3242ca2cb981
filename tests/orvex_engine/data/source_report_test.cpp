/*
 * Pins down the text of generate_deep_report for tables, structured documents, mail, plain text
 * and an empty entry. Most tests pass an entry through section(), which checks the shared head and
 * returns the lines after it for comparison with the exact expected list. Line order, blank lines,
 * padding and number formats are therefore part of what is checked, and a change of wording in the
 * report has to be made here too.
 */
#include "orvex_engine/data/source_report.h"

#include "orvex_engine/data/content_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvex {
namespace {

const std::string EQ40(40, '=');
const std::string DASH30(30, '-');

// Splits at each "\n" and keeps empty pieces, so blank report lines stay visible: "a\n" gives "a"
// and "", and an empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t eol = text.find('\n', pos);
        lines.push_back(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
        if (eol == std::string::npos) return lines;
        pos = eol + 1;
    }
}

// The report's lines after its five head lines.
std::vector<std::string> section(const std::string& content) {
    auto lines = lines_of(generate_deep_report(content));
    EXPECT_GE(lines.size(), 5u);
    // EXPECT_GE goes on after a failure, and ASSERT_GE cannot be used in a function that returns a
    // value, so this return guards the indexing below. The title and the "Raw Info" line are not
    // checked here; tests that care read them themselves.
    if (lines.size() < 5) return {};
    EXPECT_EQ(lines[0], EQ40);
    EXPECT_EQ(lines[2], EQ40);
    EXPECT_EQ(lines[4], "");
    return std::vector<std::string>(lines.begin() + 5, lines.end());
}

// Fills up to the width of the left word column, counted in bytes. s must have at most 30, since
// the subtraction is unsigned.
std::string pad30(const std::string& s) {
    return s + std::string(30 - s.size(), ' ');
}

// Compares the whole report in one string, which also fixes that it ends right after the last
// heading, with no line break.
TEST(SourceReport, EmptyEntry) {
    EXPECT_EQ(ContentAnalyzer::generate_deep_report(""),
              EQ40 + "\n ORVEX REPORT: TEXT\n" + EQ40 + "\nRaw Info: Empty\n\nTEXT FREQUENCY ANALYSIS\n" +
                  DASH30 + "\nTotal Words (3+ chars): 0\n\nTOP 30 FREQUENT WORDS:");
}

TEST(SourceReport, TableColumns) {
    const std::string content = "<SourceTable name='t'>\nn|c|one\n1|a|7\n9|a|\n|b|\n5||\n\n</SourceTable>";
    auto lines = lines_of(generate_deep_report(content));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], " ORVEX REPORT: TABLE");
    EXPECT_EQ(lines[3], "Raw Info: 4 Rows | 3 Cols");

    auto body = section(content);
    ASSERT_GE(body.size(), 3u);
    // The four rows include those that begin or end with missing cells; the header is not counted.
    EXPECT_EQ(body[0], "Dimensions: 4 Rows x 3 Columns");
    // The size figure is the implementation's own; its form is fixed.
    const std::string& memory = body[1];
    ASSERT_TRUE(memory.starts_with("Memory Usage: ") && memory.ends_with(" KB")) << memory;
    // "Memory Usage: " is 14 characters and " KB" is 3, so 17 characters go and the figure
    // remains.
    const std::string figure = memory.substr(14, memory.size() - 17);
    // The point and two decimals make three characters: for "0.25", 4 - 1 = 3.
    EXPECT_EQ(figure.size() - figure.find('.'), 3u) << memory;
    // Column n holds 1, 9 and 5: the mean is 15 / 3 = 5, and the deviation divides by one less
    // than the count, sqrt((16 + 16 + 0) / 2) = 4. Column "one" has the single value 7, where that
    // divisor is 0, hence nan. Each column ends with a blank line, the last one too.
    const std::vector<std::string> expected = {
        DASH30,
        "COLUMN: 'n'",
        "  - Missing: 1 (25.0%)",
        "  - Type: Numeric",
        "  - Min/Max: 1.0 / 9.0",
        "  - Mean: 5.00",
        "  - StdDev: 4.00",
        "",
        "COLUMN: 'c'",
        "  - Missing: 1 (25.0%)",
        "  - Type: Categorical/Text",
        "  - Unique Values: 2",
        "  - Top 5:",
        "    * a: 2",
        "    * b: 1",
        "",
        "COLUMN: 'one'",
        "  - Missing: 3 (75.0%)",
        "  - Type: Numeric",
        "  - Min/Max: 7.0 / 7.0",
        "  - Mean: 7.00",
        "  - StdDev: nan",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(body.begin() + 2, body.end()), expected);
}

TEST(SourceReport, TableTopValues) {
    // Twenty distinct values: no top list. Below that, at most five, most frequent first.
    std::string many = "<SourceTable name='t'>\nv\n";
    // Exactly twenty distinct values, the first count at which the top list is left out.
    for (int i = 0; i < 20; ++i) many += "w" + std::to_string(i) + "\n";
    auto body = section(many + "\n</SourceTable>");
    EXPECT_EQ(std::count(body.begin(), body.end(), "  - Unique Values: 20"), 1);
    EXPECT_EQ(std::count(body.begin(), body.end(), "  - Top 5:"), 0);

    // c occurs three times and b twice; f, e, d and a occur once and keep the order in which they
    // first appear, so a is sixth and drops out.
    body = section("<SourceTable name='t'>\nv\nf\ne\nd\nc\nb\na\nb\nc\nc\n\n</SourceTable>");
    auto top = std::find(body.begin(), body.end(), "  - Top 5:");
    ASSERT_NE(top, body.end());
    EXPECT_EQ(
        std::vector<std::string>(top + 1, body.end()),
        (std::vector<std::string>{"    * c: 3", "    * b: 2", "    * f: 1", "    * e: 1", "    * d: 1", ""}));
}

TEST(SourceReport, TableThatDoesNotRead) {
    // A header without rows and a row with more cells than the header both end in the one error
    // line.
    for (const std::string& content : {std::string("<SourceTable name='t'>\na|b\n\n</SourceTable>"),
                                       std::string("<SourceTable name='t'>\na|b\n1|2|3\n\n</SourceTable>")}) {
        EXPECT_EQ(section(content), (std::vector<std::string>{"Error: Could not parse table data."}));
    }
}

TEST(SourceReport, DocumentOutline) {
    const std::string doc =
        "<SourceDoc name='Doc'>\n<Structure>[{\"level\": 0, \"text\": \"Title\"}, {\"level\": 1, \"text\": "
        "\"Chapter\"}, {\"level\": 2, \"text\": \"Section\"}]</Structure>\n<Body>\nHello w\xC3\xB6rld, 42 "
        "snake_case \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\n</Body>\n</SourceDoc>";
    auto lines = lines_of(generate_deep_report(doc));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], " ORVEX REPORT: STRUCTURED DOC");
    EXPECT_EQ(section(doc),
              (std::vector<std::string>{"DOCUMENT STRUCTURE TREE:", DASH30, "\xE2\x96\xA0 Title",
                                        "  \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 Chapter",
                                        "    \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 Section", "",
                                        "Total Word Count: 5"}));
    // With neither a structure nor a body element the outline has its fallback line, and "plain"
    // is not counted.
    EXPECT_EQ(section("<SourceDoc name='Doc'>\nplain\n</SourceDoc>"),
              (std::vector<std::string>{"DOCUMENT STRUCTURE TREE:", DASH30, "No structural headers found.",
                                        "", "Total Word Count: 0"}));
}

TEST(SourceReport, MailSenders) {
    const std::string mail =
        "From: Zed <z@x.org>\nDate: Mon\nbody\nFrom: Ann\nDate: Tue\nFrom: Ann\nDate: Wed\nFrom: Bob\n"
        "From: Carl";  // no line break after it: not a sender
    // Four "From:" lines end in a line break and count. Ann leads with two; the senders with one
    // follow in order of appearance.
    EXPECT_EQ(section(mail),
              (std::vector<std::string>{"EMAIL METADATA ANALYSIS", DASH30, "Total Messages: 4", "",
                                        "TOP SENDERS:", "  [2] Ann", "  [1] Zed <z@x.org>", "  [1] Bob", "",
                                        "Timeframe: Found 3 timestamps (parsing skipped for brevity)."}));
    // The unfinished "Date:" line is not counted, and with no timestamps the closing line and the
    // blank before it are left out.
    EXPECT_EQ(section("From: A\nDate: never ends"),
              (std::vector<std::string>{"EMAIL METADATA ANALYSIS", DASH30, "Total Messages: 1", "",
                                        "TOP SENDERS:", "  [1] A"}));
}

TEST(SourceReport, WordFrequencies) {
    // Case is folded, so "The" adds to "the". Five words fill a left column of three and a right
    // one of two, read downwards: row 0 pairs the first word with the fourth. "cat" has no partner
    // and gets no padding.
    EXPECT_EQ(section("The cat and the dog and the bird"),
              (std::vector<std::string>{"TEXT FREQUENCY ANALYSIS", DASH30, "Total Words (3+ chars): 8", "",
                                        "TOP 30 FREQUENT WORDS:", pad30("the: 3") + " | dog: 1",
                                        pad30("and: 2") + " | bird: 1", "cat: 1"}));
    struct Case {
        std::string text;
        std::string total;
    };
    // The first text counts "don" from "don't", "hello" and "tag". The second counts hello, the
    // four parts home, user, notes and txt of the path, and true.
    const std::vector<Case> cases = {
        // Accented letters, digits and "_" next to a word spoil it; an apostrophe ends one.
        {"caf\xC3\xA9 don't \xC3\xBC"
         "ber abc1 ok_xyz HELLO <b>tag</b>",
         "Total Words (3+ chars): 3"},
        // The link path and the auto-refresh flag are text too.
        {"<SourceFile name='f'>\nhello\n</SourceFile>\n<SourcePath>/home/user/notes.txt</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "Total Words (3+ chars): 6"},
    };
    for (const auto& c : cases) {
        auto body = section(c.text);
        ASSERT_GE(body.size(), 3u);
        EXPECT_EQ(body[2], c.total) << c.text;
    }

    // Thirty words at most, fifteen to a column.
    std::string text;
    // Makes 40 different words, "aaaa" to "zzza" and then "aaab" to "nnnb", each used once, so
    // order of appearance alone decides which thirty stay.
    for (int i = 0; i < 40; ++i)
        text += std::string(3, static_cast<char>('a' + i % 26)) + static_cast<char>('a' + i / 26) + " ";
    auto body = section(text);
    // Five lines come before the rows. Words 0 to 14 stand on the left and 15 to 29 on the right,
    // so the last row pairs "oooa" with "dddb".
    ASSERT_EQ(body.size(), 5u + 15u);
    EXPECT_EQ(body[5], pad30("aaaa: 1") + " | pppa: 1");
    EXPECT_EQ(body[19], pad30("oooa: 1") + " | dddb: 1");
    for (size_t i = 5; i < body.size(); ++i) EXPECT_EQ(body[i].substr(30, 3), " | ") << body[i];
}

}  // namespace
}  // namespace orvex
