/*
 * Pins the CSV writer and reader to literal texts. The writer is checked from a single field up to
 * whole rows and a Table, then its output goes to the reader, which must give the same rows back.
 * The reader also gets forms this writer does not produce, and a quote that never closes. The
 * tests share no state, so they can run in any order.
 */
#include "orvex_engine/data/csv_exchange.h"

#include "orvex_engine/data/table_processor.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(CsvExchange, QuotesOnlyWhereTheFieldNeedsIt) {
    struct Case {
        std::string field;
        std::string written;
    };
    // Only the delimiter, a quote, CR or LF bring quotes; outer blanks and bytes above 0x7F do
    // not. A quote inside the field is doubled, so say "hi" becomes "say ""hi""".
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" blanks kept ", " blanks kept "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"pipe|semi;colon", "pipe|semi;colon"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_csv_field(out, c.field);
        EXPECT_EQ(out, c.written) << c.field;
    }
    std::string semicolon;
    // The delimiter comes from the style: a semicolon stays bare under the default comma but needs
    // quotes here.
    append_csv_field(semicolon, "a;b", CsvStyle{';'});
    EXPECT_EQ(semicolon, "\"a;b\"");
}

TEST(CsvExchange, RowsEndInCrLfAndALoneEmptyFieldIsQuoted) {
    // A row of one empty field would otherwise be a blank line, which read_csv skips, so the row
    // would be lost on the way back. Two empty fields need no quotes, since the comma already
    // marks the row.
    const CsvRows rows = {{"original", "new"}, {"a,1", "A"}, {""}, {"", ""}};
    EXPECT_EQ(write_csv(rows), "original,new\r\n\"a,1\",A\r\n\"\"\r\n,\r\n");
    EXPECT_EQ(write_csv(rows, CsvStyle{',', "\n"}), "original,new\n\"a,1\",A\n\"\"\n,\n");
}

TEST(CsvExchange, TableWithHeaderAndMissingCellsAsEmptyFields) {
    Table t = TableProcessor::_content_to_df(
        "<SourceTable name='t'>\nname|score|note\nAnn|1|\"x, y\"\nBob||\"he said "
        "\"\"no\"\"\"\n\n</SourceTable>");
    EXPECT_EQ(write_csv_table(t), "name,score,note\r\nAnn,1,\"x, y\"\r\nBob,,\"he said \"\"no\"\"\"\r\n");
    // A table without columns gives no text at all, not even a line end.
    EXPECT_EQ(write_csv_table(Table{}), "");
}

TEST(CsvExchange, ReadsWhatItWritesAndOtherWritersForms) {
    const CsvRows rows = {{"a", "b,c", "d\"e"}, {"multi\r\nline", "", "x"}, {""}};
    auto back = read_csv(write_csv(rows));
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows);

    struct Case {
        std::string text;
        CsvRows rows;
    };
    const Case cases[] = {
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},                        // LF, no final line end
        {"\xEF\xBB\xBFh1,h2\r\n1,2\r\n", {{"h1", "h2"}, {"1", "2"}}},  // byte order mark dropped
        {"a,b\r\n\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},              // blank line skipped
        {"x,\n", {{"x", ""}}},                                         // trailing empty field
        {"\"q\"tail,z\n", {{"qtail", "z"}}},                           // text after a closing quote joins
        {" a , b \n", {{" a ", " b "}}},                               // blanks are data
        {"only\rcr\r", {{"only"}, {"cr"}}},
    };
    for (const auto& c : cases) {
        auto read = read_csv(c.text);
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(*read, c.rows) << c.text;
    }
}

TEST(CsvExchange, OpenQuoteIsAnError) {
    std::string error;
    EXPECT_FALSE(read_csv("a,b\n\"open,c\n", ',', &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(CsvExchange, CsvFileNamesInAnyCase) {
    for (const char* name : {"map.csv", "MAP.CSV", "/x/y.Csv"}) EXPECT_TRUE(is_csv_file_name(name)) << name;
    // The dot is part of the test and the extension must end the name, so "csv" and "map.csv.json"
    // both fail.
    for (const char* name : {"map.json", "csv", "map.csv.json", ""})
        EXPECT_FALSE(is_csv_file_name(name)) << name;
}

}  // namespace
}  // namespace orvex
