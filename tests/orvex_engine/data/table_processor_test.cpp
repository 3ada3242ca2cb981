#include "orvex_engine/data/table_processor.h"

#include "support/log.h"

#include "fakes/table_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

namespace orvex {
namespace {

using Values = std::vector<CellValue>;
using Names = std::vector<std::string>;

using testkit::body;
using testkit::entry;

// One column each of whole numbers, text, reals and booleans, with one gap in name and one in
// score. Because of the 2.5, score is a column of reals, so its 4 comes back as 4.0 once an
// operation writes the table again. The two elements after the table must not disturb reading.
const std::string LINKED = entry("id|name|score|ok\n1|ann|2.5|True\n2|bob||False\n3||4|True\n") +
                           "\n<SourcePath>/data/t.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
// A header without rows counts as no table at all: the reading calls return empty results and the
// writing ones return nothing, even when the column asked for is in the header.
const std::string HEADER_ONLY = entry("a|b\n");

// ------------------------------------------------------------ columns

TEST(TableProcessorColumns, NamesAndNumericColumns) {
    EXPECT_EQ(TableProcessor::get_columns(LINKED), (Names{"id", "name", "score", "ok"}));
    // The boolean column ok is not numeric, while the gap in score does not stop that column from
    // being so.
    EXPECT_EQ(TableProcessor::get_numeric_columns(LINKED), (Names{"id", "score"}));
    // Three ways to be empty: a header alone, no text, and an element with a blank body. The names
    // a and b of the header are not reported either.
    for (const std::string& empty :
         {HEADER_ONLY, std::string(), std::string("<SourceTable name='x'>\n\n</SourceTable>")}) {
        EXPECT_TRUE(TableProcessor::get_columns(empty).empty()) << empty;
        EXPECT_TRUE(TableProcessor::get_numeric_columns(empty).empty()) << empty;
    }
}

// The type of the whole column decides the type of its values, duplicates are found by value, and
// only then does the text decide the order.
TEST(TableProcessorColumns, UniqueValuesAreTypedAndSortedByText) {
    struct Case {
        std::string table;
        Values expected;
    };
    // In the first case 10 comes before 9 because "1" sorts before "9". In the second, 2.5 and
    // 2.50 are one value, as are -0.0 and 0.0, and the missing cell is left out. In the last, the
    // words make the column text, so 10 stays a string.
    const std::vector<Case> cases = {
        {"v\n9\n10\n9\n", {std::int64_t{10}, std::int64_t{9}}},
        {"v\n2.5\n\n-0.0\n0.0\n2.50\n", {-0.0, 2.5}},
        {"v\nTrue\nfalse\nTRUE\n", {false, true}},
        {"v\nb\n10\na\n\nb\n", {std::string("10"), std::string("a"), std::string("b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        Values got = TableProcessor::get_unique_values(entry(c.table), "v");
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The variant index is compared as well as the text, since a number 10 and a string
            // "10" would otherwise pass as equal.
            EXPECT_EQ(got[i].index(), c.expected[i].index());
            EXPECT_EQ(value_text(got[i]), value_text(c.expected[i]));
        }
    }
    // An unknown column gives an empty list, not an error.
    EXPECT_TRUE(TableProcessor::get_unique_values(LINKED, "absent").empty());
    EXPECT_TRUE(TableProcessor::get_unique_values(HEADER_ONLY, "a").empty());
}

// ------------------------------------------------------------ statistics

TEST(TableProcessorStats, FiguresAndPercentiles) {
    struct Case {
        std::string cells;  // one per line
        Values exclude;
        std::map<std::string, double> expected;
    };
    const double NaN = std::nan("");
    // Percentiles interpolate between neighbours at position p * (n - 1). For 1 to 4, p25 lies at
    // 0.75, so 1 + 0.75 * 1 = 1.75, and p75 lies at 2.25, so 3.25. The deviation divides by n - 1:
    // the squares sum to 5, and the root of 5 / 3 is 1.29. A single value therefore has NaN as its
    // deviation.
    const std::vector<Case> cases = {
        {"1\n2\n3\n4\n",
         {},
         {{"min", 1},
          {"max", 4},
          {"mean", 2.5},
          {"median", 2.5},
          {"std", 1.2909944487358056},
          {"p25", 1.75},
          {"p75", 3.25}}},
        // Cells that are no numbers (a thousands separator, a word) and missing cells drop out.
        {"4\n1,000\n\nabc\n 2 \n9\n",
         {},
         {{"min", 2},
          {"max", 9},
          {"mean", 5},
          {"median", 4},
          {"std", 3.605551275463989},
          {"p25", 3},
          {"p75", 6.5}}},
        // Whole numbers and reals in the list compare as reals; a text never matches a number.
        {"1\n2\n3\n4\n5\n",
         {std::int64_t{1}, 5.0, std::string("3")},
         {{"min", 2}, {"max", 4}, {"mean", 3}, {"median", 3}, {"std", 1}, {"p25", 2.5}, {"p75", 3.5}}},
        {"7.5\n",
         {},
         {{"min", 7.5},
          {"max", 7.5},
          {"mean", 7.5},
          {"median", 7.5},
          {"std", NaN},
          {"p25", 7.5},
          {"p75", 7.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cells);
        auto got = TableProcessor::get_column_stats(entry("k\n" + c.cells), "k", c.exclude);
        // Every case lists seven figures, so this size together with the lookups below rules out
        // both missing and extra keys.
        ASSERT_EQ(got.size(), 7u);
        for (const auto& [key, want] : c.expected) {
            SCOPED_TRACE(key);
            // NaN is not equal to itself, so it needs its own check. The other figures are
            // compared exactly, without a tolerance, and a formula that shifts the last digit
            // would fail here.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got.at(key)));
            else
                EXPECT_EQ(got.at(key), want);
        }
    }
}

TEST(TableProcessorStats, EmptyResults) {
    EXPECT_TRUE(TableProcessor::get_column_stats(HEADER_ONLY, "a").empty());
    EXPECT_TRUE(TableProcessor::get_column_stats(LINKED, "absent").empty());
    EXPECT_TRUE(TableProcessor::get_column_stats(LINKED, "name").empty());  // no number in it
    // Excluding every value gives an empty result, just like a column without numbers, and not
    // seven NaN figures.
    EXPECT_TRUE(TableProcessor::get_column_stats(entry("k\n3\n3\n"), "k", {std::int64_t{3}}).empty());
}

// ------------------------------------------------------------ subsets

TEST(TableProcessorSubset, ColumnsAndFilter) {
    // Columns come out in the order asked for, not in table order.
    EXPECT_EQ(body(TableProcessor::create_subset_columns(LINKED, "s", {"score", "id"})),
              "score|id\n2.5|1\n|2\n4.0|3\n");
    // One unknown name fails the whole selection, whereas keep_columns further down passes over
    // unknown names.
    EXPECT_EQ(body(TableProcessor::create_subset_columns(LINKED, "s", {"id", "absent"})), "<none>");
    EXPECT_EQ(body(TableProcessor::create_subset_columns(HEADER_ONLY, "s", {"a"})), "<none>");

    struct Case {
        std::string column;
        Values keep;
        Names output;
        std::string expected;
    };
    // The x makes s a text column, so its 5 and 5.0 are two different strings, while n holds whole
    // numbers.
    const std::string typed = entry("n|s|b\n5|5|True\n6|x|False\n5|5.0|True\n");
    const std::vector<Case> cases = {
        {"n", {std::int64_t{5}}, {}, "n|s|b\n5|5|True\n5|5.0|True\n"},
        {"n", {5.0}, {"b", "absent", "n"}, "b|n\nTrue|5\nTrue|5\n"},
        {"n", {std::string("5")}, {}, "n|s|b\n"},  // a text 5 is not the number 5
        {"s", {std::string("5")}, {}, "n|s|b\n5|5|True\n"},
        {"s", {std::int64_t{5}}, {}, "n|s|b\n"},
        {"b", {false}, {"absent"}, "n|s|b\n6|x|False\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(body(TableProcessor::create_subset_filter(typed, "f", c.column, c.keep, c.output)),
                  c.expected);
    }
    EXPECT_EQ(body(TableProcessor::create_subset_filter(typed, "f", "absent", {std::int64_t{5}})), "<none>");
    EXPECT_EQ(body(TableProcessor::create_subset_filter(HEADER_ONLY, "f", "a", {std::string("x")})),
              "<none>");
}

TEST(TableProcessorSubset, Numerical) {
    // The x makes v a text column, so its cells have to be read as numbers one by one. Because 3.5
    // is among them, the kept cells are written as reals, 2 as 2.0.
    const std::string t = entry("k|v\na|2\nb|x\nc|5\nd|7\ne|\nf|3.5\n");
    struct Case {
        std::string op, v1;
        std::optional<std::string> v2;
        std::string expected;
    };
    // The comparisons > and < are strict, so 3.5 itself drops out of the second case. Spaces
    // around a bound are ignored, and an empty second bound does no harm where only one is needed.
    // When no number passes, the header remains.
    const std::vector<Case> cases = {
        {"Between", "2", "5", "k|v\na|2.0\nc|5.0\nf|3.5\n"},  // both ends kept, texts dropped
        {">", "3.5", std::nullopt, "k|v\nc|5.0\nd|7.0\n"},
        {"<", " 3 ", "", "k|v\na|2.0\n"},
        {"=", "7", std::nullopt, "k|v\nd|7.0\n"},
        {"other", "0", std::nullopt, "k|v\na|2.0\nc|5.0\nd|7.0\nf|3.5\n"},
        {">", "100", std::nullopt, "k|v\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.v1);
        // The view points into the string held by the case, which outlives the call.
        std::optional<std::string_view> v2;
        if (c.v2) v2 = *c.v2;
        EXPECT_EQ(body(TableProcessor::create_subset_numerical(t, "n", "v", c.op, c.v1, v2)), c.expected);
    }
    // A text column of whole numbers with nothing else stays whole; an integer column stays as written.
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(entry("v\n 4\n5\n"), "n", "v", ">", "4")),
              "v\n5\n");
    // The filter is on id, yet score changes from 4 to 4.0, because the whole table is written
    // anew by column type.
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(LINKED, "n", "id", ">", "1")),
              "id|name|score|ok\n2|bob||False\n3||4.0|True\n");

    support::LogCapture log;
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(t, "n", "v", ">", "abc")), "<none>");
    EXPECT_TRUE(log.contains("Numerical Filter Error: could not convert string to float: 'abc'"));
    // The next failure is checked only by the prefix that this message shares, so the old line has
    // to go first.
    log.clear();
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(t, "n", "v", "Between", "1")), "<none>");
    EXPECT_TRUE(log.contains("Numerical Filter Error: "));
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(t, "n", "absent", ">", "1")), "<none>");
    EXPECT_EQ(body(TableProcessor::create_subset_numerical(HEADER_ONLY, "n", "a", ">", "1")), "<none>");
}

// Splits a table's text into its rows without the header. It relies on each line, the last
// included, ending in a newline, as the tables passed in here do.
std::vector<std::string> data_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = text.find('\n') + 1;  // past the header
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return lines;
}

TEST(TableProcessorSubset, Sample) {
    const std::string five = entry("v\n1\n2\n3\n4\n5\n");
    // Asking for ten of five rows gives all five. They are sorted before comparing because their
    // order depends on the seed.
    const auto all = TableProcessor::create_subset_sample(five, "s", 10, std::nullopt, 7);
    auto rows = data_lines(body(all));
    ASSERT_EQ(rows.size(), 5u);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    // Half of five rows is two (2.5 rounds to even), all distinct; a seed repeats the draw.
    const auto half = TableProcessor::create_subset_sample(five, "s", std::nullopt, 0.5, 11);
    auto drawn = data_lines(body(half));
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_EQ(half, TableProcessor::create_subset_sample(five, "s", std::nullopt, 0.5, 11));
    // A count of 0 counts as not given, so the fraction decides: 0.3 of five rows is 1.5, which
    // rounds to 2.
    EXPECT_EQ(data_lines(body(TableProcessor::create_subset_sample(five, "s", 0, 0.3, 1))).size(), 2u);

    // The draw order, not the table order: some seed gives rows out of order.
    bool reordered = false;
    // One seed may happen to draw the rows in ascending order, so up to twenty are tried. All five
    // rows are drawn, which leaves the order as the only thing that can differ.
    for (std::uint64_t seed = 0; seed < 20 && !reordered; ++seed) {
        auto r = data_lines(body(TableProcessor::create_subset_sample(five, "s", 5, std::nullopt, seed)));
        reordered = !std::is_sorted(r.begin(), r.end());
    }
    EXPECT_TRUE(reordered);

    struct Failing {
        std::optional<long long> n;
        std::optional<double> frac;
    };
    for (const auto& f : std::vector<Failing>{{std::nullopt, std::nullopt},
                                              {0, 0.0},
                                              {-1, std::nullopt},
                                              {std::nullopt, -0.5},
                                              {std::nullopt, 1.5}}) {
        // No size at all, both sizes zero, a negative count and a fraction outside 0 to 1 each
        // give nothing.
        EXPECT_FALSE(TableProcessor::create_subset_sample(five, "s", f.n, f.frac, 1));
    }
    EXPECT_FALSE(TableProcessor::create_subset_sample(HEADER_ONLY, "s", 1));
}

// ------------------------------------------------------------ column operations

TEST(TableProcessorColumnOps, ConcatColumns) {
    const std::string t = entry("A|B|C\n1||x\n2|y|\n");
    // The flags go by position: A adds its value alone, B puts its name in front. A missing cell
    // joins in as the text "nan".
    EXPECT_EQ(
        body(TableProcessor::concat_columns(t, "c", {"A", "B"}, "AB", "-", std::vector<bool>{false, true})),
        "A|B|C|AB\n1||x|1-B: nan\n2|y||2-B: y\n");
    // A single flag applies to all the columns, and the values are joined in the order given, C
    // before A.
    EXPECT_EQ(body(TableProcessor::concat_columns(t, "c", {"C", "A"}, "B", " ", true)),
              "A|B|C\n1|C: x A: 1|x\n2|C: nan A: 2|\n");  // an existing column is replaced in its place
    EXPECT_EQ(body(TableProcessor::concat_columns(t, "c", {"A", "C"}, "N")),
              "A|B|C|N\n1||x|1 x\n2|y||2 nan\n");
    // An unknown source column fails the whole operation, as does an empty list.
    EXPECT_EQ(body(TableProcessor::concat_columns(t, "c", {"A", "Z"}, "N")), "<none>");
    EXPECT_EQ(body(TableProcessor::concat_columns(t, "c", {}, "N")), "<none>");
    EXPECT_EQ(body(TableProcessor::concat_columns(HEADER_ONLY, "c", {"a"}, "N")), "<none>");
}

TEST(TableProcessorColumnOps, DropAndKeep) {
    const std::string t = entry("a|b|c\n1|2|3\n");
    // Keeping follows the order asked for, while dropping leaves the rest in table order. Both
    // ignore the unknown zz as long as another name is found.
    EXPECT_EQ(body(TableProcessor::keep_columns(t, "k", {"b", "zz", "a"})), "b|a\n2|1\n");
    EXPECT_EQ(body(TableProcessor::drop_columns(t, "k", {"b", "zz"})), "a|c\n1|3\n");
    // Both functions have the same signature, which is what lets them stand in one braced list.
    for (const auto& fn : {TableProcessor::keep_columns, TableProcessor::drop_columns}) {
        EXPECT_FALSE(fn(t, "k", {}));
        EXPECT_FALSE(fn(t, "k", {"zz"}));
        EXPECT_FALSE(fn(HEADER_ONLY, "k", {"a"}));
    }
    // Dropping every column leaves an element that reads as an empty table.
    auto none = TableProcessor::drop_columns(t, "k", {"a", "b", "c"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(TableProcessor::_content_to_df(*none).empty());

    // The result stands alone under the caller's name, which may hold ">".
    auto dropped = TableProcessor::drop_columns(LINKED, "Folder > table", {"ok"});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(
        *dropped,
        "<SourceTable name='Folder > table'>\nid|name|score\n1|ann|2.5\n2|bob|\n3||4.0\n\n</SourceTable>");
    // Reading the result again shows that the ">" inside the quoted name does not end the opening
    // tag early.
    EXPECT_EQ(TableProcessor::get_columns(*dropped), (Names{"id", "name", "score"}));
}

// Every operation that writes a table keeps missing cells as empty fields and
// never writes the text "nan" for them.
TEST(TableProcessorMissing, MissingCellsStayMissing) {
    const std::string t = entry("id|txt|num|flag\n1||1.5|True\n2|a||\n3|b|2.5|False\n4|||\n");
    using Op = std::function<std::optional<std::string>()>;
    // Each operation here keeps all four rows and the three columns with gaps, so the same count
    // of missing cells fits them all. concat joins only id, which has no gaps, because a missing
    // source cell would rightly be written as "nan". The lambdas refer to t and run while it is
    // alive.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"columns",
         [&] {
             return TableProcessor::create_subset_columns(t, "x", {"txt", "num", "flag", "id"});
         }},
        {"filter",
         [&] {
             return TableProcessor::create_subset_filter(
                 t, "x", "id", {std::int64_t{1}, 2.0, std::int64_t{3}, std::int64_t{4}});
         }},
        {"numerical", [&] { return TableProcessor::create_subset_numerical(t, "x", "id", ">", "0"); }},
        {"sample", [&] { return TableProcessor::create_subset_sample(t, "x", 4, std::nullopt, 3); }},
        {"concat", [&] { return TableProcessor::concat_columns(t, "x", {"id"}, "j"); }},
        {"drop",
         [&] {
             return TableProcessor::drop_columns(t, "x", {"zz", "id"});
         }},
        {"keep",
         [&] {
             return TableProcessor::keep_columns(t, "x", {"flag", "txt", "num"});
         }},
    };
    for (const auto& [what, op] : ops) {
        SCOPED_TRACE(what);
        auto out = op();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->find("nan"), std::string::npos) << *out;
        Table back = TableProcessor::_content_to_df(*out);
        ASSERT_EQ(back.row_count(), 4u);
        size_t missing = 0;
        for (size_t c = 0; c < back.column_count(); ++c)
            for (size_t r = 0; r < back.row_count(); ++r) missing += back.cells(c).is_missing(r);
        EXPECT_EQ(missing, 6u) << *out;  // the two of txt, two of num, two of flag
    }
    // Reading skips the gaps too: txt has the values a and b, and the mean of num is (1.5 + 2.5) /
    // 2.
    EXPECT_EQ(TableProcessor::get_unique_values(t, "txt").size(), 2u);
    EXPECT_EQ(TableProcessor::get_column_stats(t, "num").at("mean"), 2.0);
}

TEST(TableProcessorMissing, RewriteKeepsOnlyTheElement) {
    // Keeping every column leaves the rows alone, so what differs is the new name, the 4 written
    // as 4.0 and the two elements after the table, which are gone.
    auto kept = TableProcessor::keep_columns(LINKED, "new", {"id", "name", "score", "ok"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept,
              "<SourceTable name='new'>\nid|name|score|ok\n1|ann|2.5|True\n2|bob||False\n3||4.0|True\n\n"
              "</SourceTable>");
}

}  // namespace
}  // namespace orvex
