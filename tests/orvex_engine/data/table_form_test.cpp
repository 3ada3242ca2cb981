#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/data/table_text.h"

#include <gtest/gtest.h>

#include "bench_csv.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include <sys/mman.h>
#include <unistd.h>

namespace orvex {
namespace {

std::string body(const std::string& content) {
    const std::string open = "'>\n";
    const std::string close = "\n</SourceTable>";
    size_t a = content.find(open);
    if (a == std::string::npos || content.size() < close.size() ||
        content.compare(content.size() - close.size(), close.size(), close) != 0)
        return "<malformed>" + content;
    a += open.size();
    return content.substr(a, content.size() - close.size() - a);
}

// The loader path with the text cut into pieces read side by side gives what
// the single-thread reading gives, bytes and error texts alike, however many
// pieces (with many pieces on a short text every line break is a cut).
void expect_same_in_pieces(const std::string& input, char sep) {
    std::string error;
    auto whole = detail::delimited_to_content_in_pieces(input, sep, "T", 1, &error);
    for (size_t pieces : {2, 3, 5, 8, 16, 64, 1000}) {
        SCOPED_TRACE(testing::Message() << pieces << " pieces");
        std::string cut_error;
        auto cut = detail::delimited_to_content_in_pieces(input, sep, "T", pieces, &cut_error);
        ASSERT_EQ(cut.has_value(), whole.has_value());
        if (whole)
            ASSERT_EQ(*cut, *whole);
        else
            ASSERT_EQ(cut_error, error);
    }
    // Reading into a table in pieces, likewise.
    std::string table_error;
    auto table = read_delimited(input, sep, &table_error);
    for (size_t pieces : {2, 3, 8, 64}) {
        SCOPED_TRACE(testing::Message() << pieces << " pieces into a table");
        std::string cut_error;
        auto cut = detail::read_delimited_in_pieces(input, sep, pieces, &cut_error);
        ASSERT_EQ(cut.has_value(), table.has_value());
        if (!table) {
            ASSERT_EQ(cut_error, table_error);
            continue;
        }
        ASSERT_EQ(cut->columns, table->columns);
        ASSERT_EQ(cut->types, table->types);
        ASSERT_EQ(cut->rows, table->rows);
    }
}

// The invariants every input must keep: the streaming loader path gives the
// same bytes as the table path, in one piece or in several, and the text form
// reads back as the same table and rewrites to itself.
void expect_consistent(const std::string& input, char sep) {
    SCOPED_TRACE(testing::Message() << "sep '" << sep << "' input: " << testing::PrintToString(input));
    expect_same_in_pieces(input, sep);
    std::string e1, e2;
    auto table = read_delimited(input, sep, &e1);
    auto streamed = delimited_to_content(input, sep, "T", &e2);
    ASSERT_EQ(table.has_value(), streamed.has_value());
    if (!table) {
        EXPECT_EQ(e1, e2);
        EXPECT_FALSE(e1.empty());
        return;
    }
    const std::string content = table_content("T", *table);
    ASSERT_EQ(*streamed, content);
    Table back = TableProcessor::_content_to_df(content);
    EXPECT_EQ(back.columns, table->columns);
    EXPECT_EQ(back.types, table->types);
    EXPECT_EQ(back.rows, table->rows);
    EXPECT_EQ(TableProcessor::_df_to_content(back, "T"), content);
}

std::string text_form(const std::string& input, char sep = ',') {
    std::string error;
    auto c = delimited_to_content(input, sep, "T", &error);
    return c ? body(*c) : "ERROR: " + error;
}

// ------------------------------------------------------------ structure and quoting

struct FormCase {
    const char* what;
    std::string input;
    std::string expected;  // table text between the tags
};

const std::vector<FormCase>& form_cases() {
    static const std::vector<FormCase> cases = {
        {"separator inside quotes", "a,b\n\"x,y\",2\n", "a|b\nx,y|2\n"},
        {"pipe in a field is quoted", "a,b\nx|y,2\n", "a|b\n\"x|y\"|2\n"},
        {"doubled quotes", "a\n\"say \"\"hi\"\"\"\n", "a\n\"say \"\"hi\"\"\"\n"},
        {"line break inside quotes", "a,b\n\"l1\nl2\",3\n\"c\r\nd\",4\n",
         "a|b\n\"l1\nl2\"|3\n\"c\r\nd\"|4\n"},
        {"CRLF", "a,b\r\n1,2\r\n3,4\r\n", "a|b\n1|2\n3|4\n"},
        {"lone CR and no final line end", "a,b\r1,2\r3,4", "a|b\n1|2\n3|4\n"},
        {"blank lines skipped", "\na,b\n\n1,2\n\r\n\n3,4\n\n", "a|b\n1|2\n3|4\n"},
        {"short rows get missing cells", "a,b,c\n1\n4,5\n", "a|b|c\n1||\n4|5|\n"},
        {"trailing separator is an empty field", "a,b\n1,\n", "a|b\n1|\n"},
        {"quote inside an unquoted field is data", "a\nab\"c\n", "a\n\"ab\"\"c\"\n"},
        {"text after a closing quote joins the field", "a,b\n\"ab\"cd,1\n", "a|b\nabcd|1\n"},
        {"quoted empty field is missing", "a,b\n\"\",1\n", "a|b\n|1\n"},
        {"unneeded quotes go", "a,b\n\"x\",\"7\"\n", "a|b\nx|7\n"},
        {"quoted reals are numbers, blanks around one make it text",
         "k,v,w\nr,\" 3e2 \",1\nr,\"-2.5E-3\",\"3e2\"\n", "k|v|w\nr| 3e2 |1.0\nr|-2.5E-3|300.0\n"},
        {"quoted exponent forms in a column of reals", "k,v\nr,\"3e2\"\nr,\"-2.5E-3\"\n",
         "k|v\nr|300.0\nr|-0.0025\n"},
        {"lone missing cell stays a row", "a\n\"\"\n1\n", "a\n\"\"\n1\n"},
        {"blanks in text kept", "a,b\n  x ,1\n", "a|b\n  x |1\n"},
        {"blanks at the ends of the text kept", "  a,b\n1,x  \n", "  a|b\n1|x  \n"},
        {"byte order mark dropped", "\xEF\xBB\xBFid,v\n1,2\n", "id|v\n1|2\n"},
        {"empty and repeated header names", ",a,a,,a.1\n1,2,3,4,5\n",
         "Unnamed: 0|a|a.2|Unnamed: 3|a.1\n1|2|3|4|5\n"},
        {"repeats numbered in order", "x,x,x\n1,2,3\n", "x|x.1|x.2\n1|2|3\n"},
        {"header quoting", "\"p|q\",\"r\"\"s\"\n1,2\n", "\"p|q\"|\"r\"\"s\"\n1|2\n"},
        {"header only", "a,b\n", "a|b\n"},
        {"numbers in the header stay names", "1,2.50\n3,4\n", "1|2.50\n3|4\n"},
        {"rows with only missing cells", "a,b\n,\n1,2\n", "a|b\n|\n1|2\n"},
        {"UTF-8 passes through", "名前,値\n\"ä|ö\",1\n", "名前|値\n\"ä|ö\"|1\n"},
        {"doubled quotes make a column of numbers text", "a,b\n1,\"2\"\"\"\n3,\"\"\"\"\n4,5\n",
         "a|b\n1|\"2\"\"\"\n3|\"\"\"\"\n4|5\n"},
        {"text after a closing quote joins a field with doubled quotes", "a,b\n\"x\"\"y\"z,1\n",
         "a|b\n\"x\"\"yz\"|1\n"},
        {"doubled quotes beside a separator and a line break", "a,b\n\"\"\"p,q\"\"\nr\",1\n",
         "a|b\n\"\"\"p,q\"\"\nr\"|1\n"},
    };
    return cases;
}

TEST(TableFormText, ReadsAndWritesTheTextForm) {
    for (const auto& c : form_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_form(c.input), c.expected);
        expect_consistent(c.input, ',');
    }
}

TEST(TableFormText, ElementFormAndEmptyTable) {
    auto t = read_delimited("a,b\n1,x\n", ',');
    ASSERT_TRUE(t);
    EXPECT_EQ(TableProcessor::_df_to_content(*t, "Folder > t"),
              "<SourceTable name='Folder > t'>\na|b\n1|x\n\n</SourceTable>");
    // A table without columns writes an empty element, which reads back empty.
    const std::string none = TableProcessor::_df_to_content(Table{}, "x");
    EXPECT_EQ(none, "<SourceTable name='x'>\n\n</SourceTable>");
    EXPECT_TRUE(TableProcessor::_content_to_df(none).empty());
}

TEST(TableFormText, Rejections) {
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a,b\n1,2\n3,4,5\n6,7\n", "Expected 2 fields in line 3, saw 3"},
        {"a,b\n\n\"x\ny\",2\n1,2,3,4\n", "Expected 2 fields in line 5, saw 4"},
        {"a\r\n1\r\n2,\r\n", "Expected 1 fields in line 3, saw 2"},
        {"", "No columns to parse from file"},
        {"\n\r\n", "No columns to parse from file"},
        {"a,b\n1,\"open\n2,3\n", "EOF inside string starting at line 2"},
        {"a,b\n1,\"x\"\"\n2,3\n", "EOF inside string starting at line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string error;
        EXPECT_FALSE(read_delimited(c.input, ',', &error));
        EXPECT_EQ(error, c.error);
        expect_consistent(c.input, ',');
    }
}

// ------------------------------------------------------------ typing and canonical forms

struct TypeCase {
    std::vector<std::string> cells;  // written unquoted with a tab separator
    ColumnType type;
    std::vector<std::optional<std::string>> expected;
};

TEST(TableFormTyping, ColumnTypesAndCanonicalForms) {
    using T = ColumnType;
    const std::nullopt_t NA = std::nullopt;
    const std::vector<TypeCase> cases = {
        {{"007", "+5", "-0", "-12", "9223372036854775807"},
         T::Integer,
         {"7", "5", "0", "-12", "9223372036854775807"}},
        {{"1", ""}, T::Integer, {"1", NA}},
        {{"1.50", "1e3", "5", "-0.0", ".5", "5.", "+2.25"},
         T::Real,
         {"1.5", "1000.0", "5.0", "-0.0", "0.5", "5.0", "2.25"}},
        {{"0.00001", "0.0001", "1e16", "1E+15", "123456789012345678", "1.5e-7"},
         T::Real,
         {"1e-05", "0.0001", "1e+16", "1000000000000000.0", "1.2345678901234568e+17", "1.5e-07"}},
        {{"0.1", "3.14159265358979323846", "00.250", "-000"},
         T::Real,
         {"0.1", "3.141592653589793", "0.25", "-0.0"}},
        {{"1e5", "-2.5E-3", "+.5e+2", "2.813e-01", "-7.5E+03", "0e400", "-0.0e-5", "1.000000000000000000e2"},
         T::Real,
         {"100000.0", "-0.0025", "50.0", "0.2813", "-7500.0", "0.0", "-0.0", "100.0"}},
        {{"123456789012345e-20", "1e300", "1e-300", "9.99e300", "1.5e-301", "1e-310", "1.2345678901234567e-3",
          "1234567890123456e0"},
         T::Real,
         {"1.23456789012345e-06", "1e+300", "1e-300", "9.99e+300", "1.5e-301", "1e-310",
          "0.0012345678901234567", "1234567890123456.0"}},
        {{"True", "false", "TRUE", "", "False"}, T::Boolean, {"True", "False", "True", NA, "False"}},
        {{"1,000", "2"}, T::Text, {"1,000", "2"}},
        {{"1", "abc", "007"}, T::Text, {"1", "abc", "007"}},
        {{"True", "1"}, T::Text, {"True", "1"}},
        {{"inf", "1.5"}, T::Text, {"inf", "1.5"}},
        {{"NA", "1"}, T::Text, {"NA", "1"}},
        {{"99999999999999999999", "1"}, T::Text, {"99999999999999999999", "1"}},
        {{"1e999", "1"}, T::Text, {"1e999", "1"}},
        {{"1e400", "1"}, T::Text, {"1e400", "1"}},
        {{"1e-400", "1"}, T::Text, {"1e-400", "1"}},
        {{"NaN", "1.5"}, T::Text, {"NaN", "1.5"}},
        {{" 5", "6"}, T::Text, {" 5", "6"}},
        {{"yes", "no"}, T::Text, {"yes", "no"}},
        {{"1.2.3", "-", "+", "1e", "."}, T::Text, {"1.2.3", "-", "+", "1e", "."}},
        {{"", ""}, T::Text, {NA, NA}},
    };
    for (const auto& c : cases) {
        std::string input = "k\tv\n";
        for (const auto& cell : c.cells) input += "r\t" + cell + "\n";
        SCOPED_TRACE(input);
        auto t = read_delimited(input, '\t');
        ASSERT_TRUE(t);
        ASSERT_EQ(t->types.size(), 2u);
        EXPECT_EQ(t->types[1], c.type);
        std::vector<std::optional<std::string>> got;
        for (const auto& row : t->rows) got.push_back(row[1]);
        EXPECT_EQ(got, c.expected);
        expect_consistent(input, '\t');
    }
}

// The reals read from their digits alone are written as the general reading
// (a double, then its shortest text) writes them, on texts of every length,
// sign, point and exponent placement, including the limits of that reading.
TEST(TableFormTyping, RealsReadFromTheirDigitsAsThroughADouble) {
    using namespace table_text;
    std::mt19937_64 rng(7);
    const std::string alphabet = "0123456789000.eE+-";
    size_t read = 0;
    for (int it = 0; it < 300000; ++it) {
        std::string t;
        if (it % 3 == 0) {
            for (size_t k = 1 + rng() % 22; k > 0; --k) t += alphabet[rng() % alphabet.size()];
        } else {
            if (rng() % 3 == 0) t += "-+"[rng() % 2];
            for (size_t k = rng() % 12; k > 0; --k) t += static_cast<char>('0' + rng() % 10);
            if (rng() % 4) t += '.';
            for (size_t k = rng() % 14; k > 0; --k) t += static_cast<char>('0' + rng() % 10);
            if (it % 3 == 2 || rng() % 2) {
                t += "eE"[rng() % 2];
                if (rng() % 2) t += "+-"[rng() % 2];
                t += std::to_string(rng() % 3 == 0 ? rng() % 400 : rng() % 30);
            }
        }
        SCOPED_TRACE(t);
        // Read on its own and, with sixteen bytes to read from its start, at once.
        const std::string padded = t + std::string(16, 'x');
        RealDigits r, at_once;
        const bool readable = read_real_digits(t, r);
        ASSERT_EQ(read_real_digits(std::string_view(padded.data(), t.size()), padded, at_once), readable);
        if (!readable) continue;
        ++read;
        const NumberSyntax n = parse_number_syntax(t);
        ASSERT_TRUE(n.ok && (n.has_point || n.has_exp));
        double d = 0;
        ASSERT_TRUE(parse_double(t, d));
        std::string fast, fast_at_once, general;
        append_real_digits(fast, r);
        append_real_digits(fast_at_once, at_once);
        append_double(general, d);
        ASSERT_EQ(fast, general);
        ASSERT_EQ(fast_at_once, general);
        ASSERT_EQ(real_digits_size(r), general.size());
    }
    EXPECT_GT(read, 100000u);
}

TEST(TableFormTyping, FormatRealIsPythonRepr) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.1, "0.1"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {2.5e-300, "2.5e-300"},
        {1.0 / 3, "0.3333333333333333"},
        {1e22, "1e+22"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [d, s] : cases) EXPECT_EQ(format_real(d), s);
}

// The fast path keeps a written decimal only when it already is the shortest
// round-trip form; compare it against full parsing on many written forms.
TEST(TableFormTyping, RealFastPathMatchesFullConversion) {
    std::mt19937 rng(12345);
    auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
        return s;
    };
    std::vector<std::string> cells;
    for (int i = 0; i < 4000; ++i) {
        std::string s = (rng() % 4 == 0) ? "-" : "";
        s += rng() % 3 == 0 ? std::string("0") : digits(1 + rng() % 18);
        s += ".";
        s += std::string(rng() % 5, '0') + digits(rng() % 18);
        if (rng() % 5 == 0) s += std::string(rng() % 3, '0');
        cells.push_back(s);
    }
    std::string input = "v\n";
    for (const auto& c : cells) input += c + "\n";
    auto t = read_delimited(input, ',');
    ASSERT_TRUE(t);
    ASSERT_EQ(t->types[0], ColumnType::Real);
    for (size_t i = 0; i < cells.size(); ++i) {
        double d = 0;
        const char* b = cells[i].data();
        std::from_chars(b, b + cells[i].size(), d);
        ASSERT_EQ(*t->rows[i][0], format_real(d)) << cells[i];
    }
}

// The quick reading of plain numbers claims a cell only where the general
// typing and writing give that cell's kinds and the cell itself as its text.
TEST(TableFormTyping, PlainNumbersAgreeWithTheGeneralReading) {
    using namespace table_text;
    std::vector<std::string> cells = {"0",
                                      "-0",
                                      "00",
                                      "07",
                                      "-07",
                                      "5",
                                      "-5",
                                      "+5",
                                      "-",
                                      ".",
                                      "-.5",
                                      ".5",
                                      "5.",
                                      "0.5",
                                      "-0.5",
                                      "0.0",
                                      "-0.0",
                                      "1.50",
                                      "1.05",
                                      "0.0001",
                                      "0.00001",
                                      "-0.0005",
                                      "00.5",
                                      "10.0",
                                      "1e5",
                                      "1.5e3",
                                      "1.2.3",
                                      "12a",
                                      "a12",
                                      "1,5",
                                      "True",
                                      "123456789012345",
                                      "1234567890123456",
                                      "-123456789012345",
                                      "12345678901234.5",
                                      "123456789012345.6",
                                      "0.123456789012345",
                                      "-0.12345678901234",
                                      "9999999999999999",
                                      "0.000",
                                      "-0.00",
                                      "1430.000000",
                                      "0.000500",
                                      "0.0000500",
                                      "0.10",
                                      "100.00",
                                      "-7.50",
                                      "123456789012345.0",
                                      "12345678901234.50"};
    std::mt19937 rng(77);
    for (int i = 0; i < 20000; ++i) {
        std::string c = rng() % 4 == 0 ? "-" : "";
        const int head = static_cast<int>(rng() % 9);
        for (int k = 0; k < head; ++k) c.push_back(static_cast<char>('0' + rng() % (k ? 10 : 3)));
        if (rng() % 2) {
            c.push_back('.');
            const int tail = static_cast<int>(rng() % 10);
            for (int k = 0; k < tail; ++k) c.push_back(static_cast<char>('0' + rng() % (rng() % 2 ? 2 : 10)));
        }
        cells.push_back(c);
    }
    size_t claimed = 0;
    for (const std::string& cell : cells) {
        SCOPED_TRACE(cell);
        const std::string room = cell + std::string(16, ',');
        size_t real_size = 0;
        const PlainNumber plain = plain_number(std::string_view(room.data(), cell.size()), room, real_size);
        // Fewer than sixteen bytes left to read: left to the general reading.
        size_t unused = 0;
        if (!cell.empty() && cell.size() < 16) {
            EXPECT_EQ(plain_number(cell, cell, unused), PLAIN_NONE);
        }
        if (plain == PLAIN_NONE) continue;
        ++claimed;
        NumberSyntax syntax;
        const uint8_t kinds = classify(cell, &syntax);
        std::string as_real;
        append_canonical(as_real, cell, ColumnType::Real);
        if (plain == PLAIN_INTEGER) {
            ASSERT_EQ(kinds, KIND_INT | KIND_REAL);
            std::string as_integer;
            append_canonical(as_integer, cell, ColumnType::Integer);
            EXPECT_EQ(as_integer, cell);
            EXPECT_EQ(as_real, cell + ".0");
            EXPECT_EQ(real_size, as_real.size());
        } else {
            ASSERT_EQ(kinds, KIND_REAL);
            EXPECT_EQ(as_real, cell.substr(0, real_size));
        }
    }
    EXPECT_GT(claimed, cells.size() / 4);
}

// ------------------------------------------------------------ the entry reader

TEST(TableProcessorRead, EntryForms) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> columns;
        size_t rows;
    };
    const std::string table = "<SourceTable name='t'>\na|b\n1|x\n2|y\n\n</SourceTable>";
    const std::vector<Case> cases = {
        {"plain element", table, {"a", "b"}, 2},
        {"link lines after the element",
         table + "\n<SourcePath>/data/t.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>",
         {"a", "b"},
         2},
        {"merged-table marker line before the element",
         "<!-- merged: {\"type\": \"Table\", \"source_tables\": [\"a\", \"F > b\"], \"merge_instructions\": "
         "\"join the <SourceTable name='x'> rows\"} -->\n" +
             table,
         {"a", "b"},
         2},
        {"name holding '>'", "<SourceTable name='Folder > t'>\na|b\n1|x\n\n</SourceTable>", {"a", "b"}, 1},
        {"header only", "<SourceTable name='t'>\na|b\n\n</SourceTable>", {"a", "b"}, 0},
        {"blanks at the ends belong to the cells",
         "<SourceTable name='t'>\n  a|b\n1|x  \n\n</SourceTable>",
         {"  a", "b"},
         1},
        {"row longer than the header",
         "<SourceTable name='t'>\na|b\n1|2\n1|2|3\n4|5\n\n</SourceTable>",
         {},
         0},
        {"plain text with a link line",
         "<SourceFile name='f'>\nfirst line\nsecond line\n</SourceFile>\n<SourcePath>/x/f.txt</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         {"first line"},
         1},
        {"element without closing tag falls back to the text",
         "<SourceTable name='t'>\na|b\n1|2\n",
         {"a", "b"},
         1},
        {"media entry", "<SourceMedia type='image/png' path='/p/x.png' />", {}, 0},
        {"folder entry", "<SourceFolder name='f'></SourceFolder>", {}, 0},
        {"empty element", "<SourceTable name='t'>\n\n</SourceTable>", {}, 0},
        {"empty entry", "", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table t = TableProcessor::_content_to_df(c.content);
        EXPECT_EQ(t.columns, c.columns);
        EXPECT_EQ(t.row_count(), c.rows);
    }
}

TEST(TableProcessorRead, RewriteDropsEverythingOutsideTheElement) {
    const std::string content =
        "<!-- merged: {\"left\": \"a\"} -->\n<SourceTable "
        "name='old'>\nid|v|w\n007|1.50|\"q\"\n2|1e3|\n\n</SourceTable>\n"
        "<SourcePath>/data/t.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    Table t = TableProcessor::_content_to_df(content);
    const std::string rewritten = TableProcessor::_df_to_content(t, "new");
    EXPECT_EQ(rewritten, "<SourceTable name='new'>\nid|v|w\n7|1.5|q\n2|1000.0|\n\n</SourceTable>");
    EXPECT_EQ(TableProcessor::_df_to_content(TableProcessor::_content_to_df(rewritten), "new"), rewritten);
}

// ------------------------------------------------------------ spreadsheet rows

TEST(TableFormRaw, SheetRowsBecomeATypedTable) {
    using R = RawCell;
    const std::vector<R> header = {R::of_text("id"), R::of_number(3),   R::missing(), R::of_text("id"),
                                   R::of_bool(true), R::of_text("mix"), R::missing()};
    const std::vector<std::vector<R>> rows = {
        {R::of_number(1), R::of_number(2.5), R::of_text("a"), R::of_number(4), R::of_bool(false),
         R::of_number(3), R::missing()},
        {R::of_number(2), R::of_number(3), R::missing(), R::missing(), R::of_bool(true), R::of_text("x")},
        {R::of_number(-7), R::missing(), R::of_text(""), R::of_number(1e20), R::missing(), R::of_number(0.5),
         R::missing(), R::missing()},
        {},
    };
    Table t = table_from_raw(header, rows);
    // The trailing column has neither a name nor a value: sheet padding.
    EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "3", "Unnamed: 2", "id.1", "True", "mix"}));
    using T = ColumnType;
    EXPECT_EQ(t.types, (std::vector<T>{T::Integer, T::Real, T::Text, T::Real, T::Boolean, T::Text}));
    EXPECT_EQ(write_table_text(t),
              "id|3|Unnamed: 2|id.1|True|mix\n"
              "1|2.5|a|4.0|False|3\n"
              "2|3.0|||True|x\n"
              "-7|||1e+20||0.5\n"
              "|||||\n");
    // What the loader writes reads back as the same table.
    Table back = TableProcessor::_content_to_df(table_content("s", t));
    EXPECT_EQ(back.types, t.types);
    EXPECT_EQ(back.rows, t.rows);
}

// ------------------------------------------------------------ cross-checks

TEST(TableFormConsistency, StreamedAndTableFormsAgreeForEverySeparator) {
    std::vector<std::string> inputs;
    for (const auto& c : form_cases()) inputs.push_back(c.input);
    inputs.push_back(
        "id\tname\tprice\tok\n1\t\"a\tb\"\t1.50\tTrue\n2\t\"x \"\"y\"\"\"\t2\tfalse\n3\t|\t\t\n");
    inputs.push_back("h|g\n\"a|b\"|\"c\nd\"\n|\n\"\"|\"\"\n");
    inputs.push_back("one\n\"\"\n\"\"\n2\n");
    for (char sep : {',', '\t', '|'})
        for (const auto& in : inputs) expect_consistent(in, sep);
}

// Known fields, written with RFC 4180 quoting (quoted or bare at random, long
// and short), must come back exactly; covers the block-wise field scan.
TEST(TableFormConsistency, RecoversGeneratedFields) {
    std::mt19937 rng(7);
    for (char sep : {',', '\t', '|'}) {
        const std::string any = std::string("ab |\"\n\r,\t") + "\xC3\xA4";
        std::string bare_chars = "ab x\"|,\t";
        bare_chars.erase(std::remove(bare_chars.begin(), bare_chars.end(), sep), bare_chars.end());
        for (int round = 0; round < 30; ++round) {
            const size_t ncols = 1 + rng() % 6;
            std::string input;
            for (size_t c = 0; c < ncols; ++c)
                input += (c ? std::string(1, sep) : "") + "c" + std::to_string(c);
            input += rng() % 2 ? "\r\n" : "\n";
            std::vector<std::vector<std::optional<std::string>>> expected;
            for (int r = 0; r < 20; ++r) {
                std::vector<std::optional<std::string>> row;
                for (size_t c = 0; c < ncols; ++c) {
                    const size_t len = rng() % 3 == 0 ? rng() % 60 : rng() % 8;
                    std::string field = "x";  // never empty, never a number
                    const bool quoted = rng() % 2;
                    const std::string& alphabet = quoted ? any : bare_chars;
                    for (size_t k = 0; k < len; ++k) field += alphabet[rng() % alphabet.size()];
                    if (c) input += sep;
                    if (quoted) {
                        input += '"';
                        for (char ch : field) input += ch == '"' ? std::string("\"\"") : std::string(1, ch);
                        input += '"';
                    } else {
                        input += field;
                    }
                    row.push_back(field);
                }
                input += rng() % 2 ? "\r\n" : "\n";
                expected.push_back(row);
            }
            auto t = read_delimited(input, sep);
            ASSERT_TRUE(t) << testing::PrintToString(input);
            ASSERT_EQ(t->rows, expected) << testing::PrintToString(input);
            expect_consistent(input, sep);
        }
    }
}

// ------------------------------------------------------------ reading in pieces

// A table of every kind of field the reader knows, with a random way of
// writing each: quoted fields holding separators, doubled quotes and line
// breaks, quotes inside bare fields, text after a closing quote, CRLF, LF and
// CR line ends, blank lines, short rows, missing cells, and number, true/false
// and text columns, one of which turns to text only near its end. canonical:
// numbers and true/false only in the forms the table keeps, so that no cell
// needs rewriting.
std::string generated_table(std::mt19937& rng, char sep, size_t rows, bool canonical = false) {
    auto pick = [&](std::initializer_list<const char*> items) {
        return std::string(items.begin()[rng() % items.size()]);
    };
    auto line_end = [&] { return pick({"\n", "\n", "\n", "\r\n", "\r\n", "\r"}); };
    std::string s = rng() % 4 == 0 ? "\xEF\xBB\xBF" : "";
    const std::string names[] = {"id", "qty", "price", "ok", "name", "note", "late", "", "id"};
    for (size_t c = 0; c < std::size(names); ++c) s += (c ? std::string(1, sep) : "") + names[c];
    s += line_end();
    for (size_t r = 0; r < rows; ++r) {
        if (rng() % 25 == 0) s += line_end();  // a blank line
        std::vector<std::string> f;
        f.push_back(std::to_string(r));
        f.push_back(canonical ? pick({"7", "-5", "12", "0", ""}) : pick({"007", "+5", "12", "-0", ""}));
        f.push_back(canonical ? pick({"1.5", "2.0", "1000.0", "-0.25", "8e-05", "1.5e+16", ""})
                              : pick({"1.50", "2", "1e3", "-0.25", ".5", "", "3.14159265358979323846"}));
        f.push_back(canonical ? pick({"True", "False", ""}) : pick({"True", "false", "TRUE", ""}));
        f.push_back(
            pick({"alpha", "\"x,y\"", "\"say \"\"hi\"\"\"", "ab\"c", "\"ab\"cd", "  blank ", "\"\"", "a|b"}));
        f.push_back(pick({"\"two\nlines\"", "\"three\r\nline\nbreaks\r\"", "\"\n\"", "\"1,2\n3,4\n\"",
                          "\"\"\"\n\"\"\"", "plain", ""}));
        f.push_back(r + 3 < rows ? pick({"1", "2.5", ""}) : pick({"1", "later text"}));
        f.push_back(pick({"", "x"}));
        f.push_back(pick({"1", "2"}));
        const size_t kept = rng() % 10 == 0 ? 1 + rng() % f.size() : f.size();  // short rows
        for (size_t c = 0; c < kept; ++c) {
            std::string field = f[c];
            if (sep != ',') std::replace(field.begin(), field.end(), ',', sep);
            s += (c ? std::string(1, sep) : "") + field;
        }
        s += line_end();
    }
    return s;
}

TEST(TableFormPieces, GeneratedTablesCutAnywhere) {
    std::mt19937 rng(2024);
    for (char sep : {',', '\t', '|'}) {
        for (int round = 0; round < 12; ++round) {
            const bool canonical = round % 2 == 1;
            const std::string input = generated_table(rng, sep, 40 + rng() % 200, canonical);
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " sep '" << sep << "'" << (canonical ? " canonical" : ""));
            expect_same_in_pieces(input, sep);
        }
    }
}

// Tables whose cells all keep their written form are read in pieces straight
// into the table's cell stores, without the rewriting pass.
TEST(TableFormPieces, CanonicalTablesCutAnywhere) {
    std::mt19937 rng(77);
    for (char sep : {',', '\t', '|'}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round << " sep '" << sep << "'");
            expect_same_in_pieces(generated_table(rng, sep, 40 + rng() % 200, true), sep);
        }
    }
}

TEST(TableFormPieces, AgreesOnGeneratedTablesWithTheTablePath) {
    std::mt19937 rng(99);
    for (int round = 0; round < 4; ++round) expect_consistent(generated_table(rng, ',', 300), ',');
}

// Quoted fields longer than the look-ahead at a cut, whose lines read like
// records when taken for bare text: the pieces after them start in the wrong
// place at first and must be read again from where the field really ends.
TEST(TableFormPieces, LongQuotedFieldsThatLookLikeRecords) {
    std::string looks_like_rows;
    for (int i = 0; i < 30000; ++i) looks_like_rows += std::to_string(i) + ",\"" + std::to_string(i) + "\n";
    std::string many_lines;
    for (int i = 0; i < 20000; ++i) many_lines += "1,2,3,4,5\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"in the middle", "a,b\n1,x\n2,\"" + looks_like_rows + "\"\n3,y\n4,\"q\"\n"},
        {"first field", "a,b\n\"" + many_lines + "\",1\n2,3\n"},
        {"two of them", "a,b\n1,\"" + many_lines + "\"\n2,x\n3,\"" + looks_like_rows + "\"\n4,z\n"},
        {"last, with a quote left open", "a,b\n1,x\n2,\"" + many_lines},
        {"rows too long inside, then one outside", "a,b\n1,\"" + many_lines + "\"\n2,3\n4,5,6\n"},
        {"huge single field", "a\n\"" + std::string(300000, 'x') + "\n" + std::string(300000, '"') + "\"\n"},
    };
    for (const auto& [what, input] : cases) {
        SCOPED_TRACE(what);
        expect_same_in_pieces(input, ',');
    }
}

// The shapes of file the CSV benchmarks load (quoted fields holding commas,
// doubled quotes, long quoted multi-line text), cut anywhere.
TEST(TableFormPieces, BenchmarkShapesCutAnywhere) {
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"benchmark table", make_csv(3000)},
        {"mixed columns", make_mixed_csv(3000)},
        {"long quoted multi-line text", make_long_text_csv(300)},
        {"wide, numbers only", make_wide_numeric_csv(2000)},
        {"300 narrow columns", make_narrow_columns_csv(200)},
    };
    for (const auto& [what, input] : shapes) {
        SCOPED_TRACE(what);
        expect_same_in_pieces(input, ',');
    }
}

// The first failure in the text is reported, whichever piece it falls in.
TEST(TableFormPieces, ReportsTheFirstFailure) {
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += std::to_string(i) + ",x\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b\n" + rows + "1,2,3\n" + rows + "1,2,3,4\n" + rows, "Expected 2 fields in line 2002, saw 3"},
        {"a,b\n" + rows + rows + "1,2,3\n", "Expected 2 fields in line 4002, saw 3"},
        {"a,b\n" + rows + "1,\"open\n" + rows, "EOF inside string starting at line 2002"},
        {"a,b\n" + rows + "1,2,3\n" + rows + "1,\"open\n", "Expected 2 fields in line 2002, saw 3"},
    };
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE(error);
        for (size_t pieces : {1, 2, 4, 9}) {
            std::string got;
            EXPECT_FALSE(detail::delimited_to_content_in_pieces(input, ',', "T", pieces, &got));
            EXPECT_EQ(got, error) << pieces << " pieces";
        }
    }
}

TEST(TableFormConsistency, FuzzRegressions) {
    const std::filesystem::path dir =
        std::filesystem::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "csv";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        SCOPED_TRACE(entry.path().filename().string());
        for (char sep : {',', '\t', '|'}) expect_consistent(ss.str(), sep);
        ++n;
    }
    EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Large tables are written and gathered by several threads in row ranges;
// every thread count gives what one thread gives.
TEST(TableFormPieces, LargeTablesWriteAndGatherAlikeOnAnyThreadCount) {
    std::string csv = "id,name,note\n";
    for (int i = 0; i < 250000; ++i)
        csv += std::to_string(i) + ",n" + std::to_string(i % 97) +
               (i % 5 ? ",plain\n" : ",\"a | b, \"\"q\"\"\"\n");
    const Table table = *read_delimited(csv, ',');
    std::vector<size_t> order(table.row_count());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % order.size();
    auto with_threads = [&](const char* n) {
        ::setenv("VELMORA_LOADER_THREADS", n, 1);
        auto out = std::make_tuple(write_table_text(table), table_content("T", table, order),
                                   write_table_text(table.select_rows(order)));
        ::unsetenv("VELMORA_LOADER_THREADS");
        return out;
    };
    const auto one = with_threads("1");
    const auto many = with_threads("5");
    EXPECT_TRUE(std::get<0>(one) == std::get<0>(many));
    EXPECT_TRUE(std::get<1>(one) == std::get<1>(many));
    EXPECT_TRUE(std::get<2>(one) == std::get<2>(many));
    EXPECT_EQ("<SourceTable name='T'>\n" + std::get<2>(one) + "\n</SourceTable>", std::get<1>(one));
}

// A gather takes any rows in any order (some twice, some not at all), missing
// cells staying missing, and gives on every thread count the rows one by one.
TEST(TableFormPieces, GatheredRowsAreTheRowsAskedForOnAnyThreadCount) {
    std::string csv = "id,name,note\n";
    for (int i = 0; i < 240000; ++i)
        csv += std::to_string(i) + (i % 7 ? ",n" + std::to_string(i % 97) : std::string(",")) +
               (i % 11 ? ",a longer note about the row\n" : ",\n");
    const Table table = *read_delimited(csv, ',');
    std::vector<size_t> order;
    for (size_t i = 0; i < table.row_count(); i += 3) order.push_back(table.row_count() - 1 - i);
    for (size_t i = 0; i < table.row_count(); i += 2) order.push_back((i * 7919) % table.row_count());
    Table expected;
    std::vector<CellColumn> columns(table.column_count());
    for (size_t c = 0; c < columns.size(); ++c)
        for (size_t r : order) columns[c].push_from(table.rows.column(c), r);
    expected.rows = TableCells::from_columns(std::move(columns), order.size());
    for (const char* threads : {"1", "3", "8"}) {
        ::setenv("VELMORA_LOADER_THREADS", threads, 1);
        const Table gathered = table.select_rows(order);
        ::unsetenv("VELMORA_LOADER_THREADS");
        EXPECT_EQ(gathered.columns, table.columns) << threads << " threads";
        EXPECT_EQ(gathered.types, table.types) << threads << " threads";
        EXPECT_TRUE(gathered.rows == expected.rows) << threads << " threads";
    }
}

// A table text read in pieces tells its counts before its cells are written,
// and they are the counts of the table read; a text that is read another way
// (a cell to rewrite into its canonical form) may stay silent, and every
// reading gives the table that one thread gives.
TEST(TableFormPieces, ReadingInPiecesTellsTheTablesShapeFirst) {
    std::string canonical = "id|name|ratio\n";
    for (int i = 0; i < 250000; ++i)
        canonical += std::to_string(i) + "|n" + std::to_string(i % 97) + "|" + std::to_string(i % 7) + ".5\n";
    std::string rewritten = canonical;
    rewritten.replace(rewritten.find("\n1|") + 1, 1, "0001");  // an integer written with leading zeros
    for (const std::string* text : {&canonical, &rewritten}) {
        ::setenv("VELMORA_LOADER_THREADS", "1", 1);
        const std::optional<Table> one = read_table_text(*text);
        ::setenv("VELMORA_LOADER_THREADS", "4", 1);
        std::vector<std::pair<size_t, size_t>> told;
        const std::optional<Table> many = read_table_text(
            *text, nullptr, [&](size_t rows, size_t columns) { told.emplace_back(rows, columns); });
        ::unsetenv("VELMORA_LOADER_THREADS");
        ASSERT_TRUE(one && many);
        EXPECT_TRUE(many->rows == one->rows);
        EXPECT_EQ(many->types, one->types);
        EXPECT_EQ(many->row_count(), 250000u);
        if (text == &canonical) {
            EXPECT_EQ(told.size(), 1u) << "the reading in pieces knows the counts first";
        }
        for (const auto& [rows, columns] : told) {
            EXPECT_EQ(rows, many->row_count());
            EXPECT_EQ(columns, many->column_count());
        }
    }
}

// The counting pass over a table text recognises the usual numbers without
// the general reading; each column below mixes such numbers with the forms
// around them (leading zeros, "-0", trailing zeros, many digits, exponents,
// true and false), and the column read in pieces has the type and the cells
// that one thread reading it whole gives.
TEST(TableFormPieces, NumberFormsTypeAColumnAsTheWholeReadingDoes) {
    const std::vector<std::vector<std::string>> columns = {
        {"0", "12", "-5", "999999999999999"},             // canonical integers
        {"1", "-0", "7"},                                 // "-0" is rewritten
        {"3", "05", "9"},                                 // so is a leading zero
        {"12", "1234567890123456", "12345678901234567"},  // past fifteen digits
        {"1.5", "2", "-0.25"},                            // a real column with an integer in it
        {"1.5", "1.50", "3.0"},                           // a trailing zero
        {"0.0001", "0.00001", "0.5"},                     // four zeros after the point
        {"0.0", "-0.0", "10.0", "0.125"},                 // canonical reals
        {"2.5", "1e5", "8e-05"},                          // exponents
        {"True", "False", "True"},                        // true and false
        {"True", "true", "False"},                        // a lower-case true
        {"1", "True", "2.5"},                             // mixed: text
        {"1.5", "x", "2"},                                // a text among numbers
    };
    for (const auto& cells : columns) {
        SCOPED_TRACE(testing::PrintToString(cells));
        // Each form first and last in some piece, the column read forwards and backwards.
        // A text after each cell, so that none lies within the text's last bytes,
        // which the usual numbers' quick reading leaves to the general one.
        for (bool backwards : {false, true}) {
            std::string input = "v|w\n";
            for (int i = 0; i < 40; ++i) {
                const size_t at = static_cast<size_t>(backwards ? 39 - i : i) % cells.size();
                input += cells[at] + "|a text of twenty bytes\n";
            }
            expect_same_in_pieces(input, '|');
        }
    }
}

// The pieces write their drafts into room reserved past what the table text
// takes; the pages of that room left past the text's end once the drafts have
// moved together hold nothing, and do not stay in memory.
TEST(TableFormPieces, TheRoomPastTheTextsEndIsGivenBack) {
    std::string input = "id,score,name\n";
    for (int r = 0; input.size() < (size_t{6} << 20); ++r)
        input +=
            std::to_string(r) + ",-" + std::to_string(r % 997) + ".25e-3,word" + std::to_string(r) + "\n";
    const auto read = detail::delimited_to_content_in_pieces(input, ',', "T", 8);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, table_content("T", *read_delimited(input, ',')));
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto data = reinterpret_cast<uintptr_t>(read->data());
    const uintptr_t from = (data + read->size() + page) & ~(page - 1);
    const uintptr_t to = (data + read->capacity() + 1) & ~(page - 1);
    ASSERT_GT(to, from + 16 * page) << "no room past the text to look at";
    std::vector<unsigned char> in((to - from) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, in.data()), 0);
    EXPECT_EQ(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }), 0)
        << "pages past the end still in memory";
}

// The column types of a text are known only once every row is read: a cell
// far into the text can still change the type of its column, and the text
// then reads as a reading that knew the type from the start writes it.
TEST(TableFormPieces, ACellFarIntoTheTextChangesItsColumnsType) {
    struct Case {
        const char* what;
        std::string first;      // the cells of the first rows ("" for missing)
        std::string late;       // one cell near the end
        std::string rest = {};  // the cells of the rows after the first half ("" for first's)
    };
    const std::vector<Case> cases = {
        {"integers, then a real", "12", "2.5"},
        {"integers, then an exponent form", "7", "1e5"},
        {"integers, then a text", "12", "n/a"},
        {"integers, then a quoted text with doubled quotes", "12", "\"a \"\"b\"\"\""},
        {"reals, then a text", "0.5", "x"},
        {"reals, then an integer", "-1.25", "3"},
        {"true and false, then a text", "True", "maybe"},
        {"missing, then an integer", "", "42"},
        {"missing, then a real", "", "1.5"},
        {"missing, then a text", "", "word"},
        {"integers, then a missing cell", "12", ""},
        // Alone in its line, "1" takes twice its bytes as the real "1.0".
        {"reals, then integers whose text grows", "1.5", "2", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool single : {false, true}) {
            SCOPED_TRACE(single ? "one column" : "two columns");
            // A missing cell alone on its line is written as "" (a blank line is no row).
            auto cell = [&](const std::string& text) { return single && text.empty() ? "\"\"" : text; };
            auto row = [&](const std::string& text) { return cell(text) + (single ? "\n" : ",some text\n"); };
            std::string input = single ? "v\n" : "v,w\n";
            while (input.size() < 300000) input += row(c.first);
            const std::string rest = row(c.rest.empty() ? c.first : c.rest);
            while (input.size() < 600000) input += rest;
            input += row(c.late) + rest + rest;
            const auto table = read_delimited(input, ',');
            ASSERT_TRUE(table);
            const std::string expected = table_content("T", *table);
            for (size_t pieces : {1, 2, 8}) {
                SCOPED_TRACE(testing::Message() << pieces << " pieces");
                const auto read = detail::delimited_to_content_in_pieces(input, ',', "T", pieces);
                ASSERT_TRUE(read);
                const auto [at, _] =
                    std::mismatch(read->begin(), read->end(), expected.begin(), expected.end());
                EXPECT_TRUE(*read == expected) << "first difference at byte " << at - read->begin();
            }
        }
    }
}

}  // namespace
}  // namespace orvex
