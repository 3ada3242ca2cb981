/*
 * Checks how TableProcessor sorts tables, recodes numbers into labelled bins and rewrites text
 * cells through a language model. Sort results are compared with a plain std::stable_sort of the
 * same data. For text mapping, the distinct values of a column go out in batches to a
 * TextValueMapper, and the replies become a map from old to new text. That happens either in two
 * steps, get_text_mapping_for_column and then apply_text_mapping, or in one with
 * apply_llm_transformation, and several tests hold both ways to the same rule. FakeMapper records
 * what was sent, while the last two tests go through a scripted router whose replies must be
 * queued before the call.
 */
#include "orvex_engine/data/table_processor.h"

#include "orvex_engine/agents/data_analyst.h"

#include "fakes/routed_text_mapper.h"
#include "fakes/scripted_router.h"
#include "support/log.h"

#include "fakes/table_entries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace orvex {
namespace {

using Names = std::vector<std::string>;
using Batches = std::vector<std::vector<std::string>>;

// Used as the outermost cut point, so that the first or last bin is open-ended.
constexpr double INF = HUGE_VAL;

using testkit::body;
using testkit::entry;

// Records every batch with the model that got it and answers each value with a
// rule (by default upper case); a scripted reply length, or a throw, stands in
// for a model that answers short, long or not at all.
class FakeMapper : public TextValueMapper {
  public:
    // The entries run in parallel: models[i] is the model that got batches[i]. Mappers made by
    // with_model share one log, so it shows the order of calls across all of them.
    struct Log {
        Batches batches;
        Names models;
    };
    // In the initialisers the bare names mean the parameters, not the members. Without a log to
    // share, the mapper starts its own.
    explicit FakeMapper(std::string model = "global", bool cloud = false, std::shared_ptr<Log> log = nullptr)
        : model(std::move(model)), cloud(cloud), log(log ? log : std::make_shared<Log>()) {}

    std::vector<support::json> batch_process_text_values(const std::vector<std::string>& values,
                                                         const std::string& guidance,
                                                         std::string* error = nullptr) const override {
        // A failing batch is still logged, so tests can count it. Its values come back as they
        // were, with the reason in error when the caller passed one, and last_guidance is left
        // alone.
        if (auto why = fail ? fail(values) : std::nullopt) {
            log->batches.push_back(values);
            log->models.push_back(model);
            if (error) *error = *why;
            return {values.begin(), values.end()};
        }
        log->batches.push_back(values);
        log->models.push_back(model);
        last_guidance = guidance;
        std::vector<support::json> out;
        for (const auto& v : values) out.push_back(answer ? answer(v) : support::json(upper(v)));
        // Cuts the reply short or pads it with "extra", whatever the size of the batch.
        if (reply_size) out.resize(*reply_size, "extra");
        return out;
    }
    // A null result stands for a client that cannot switch models, and the caller then stays with
    // the mapper it has. The new mapper takes over the log and the answer rule, but not fail or
    // reply_size.
    std::shared_ptr<const TextValueMapper> with_model(const std::string& name) const override {
        if (!cloud) return nullptr;
        auto other = std::make_shared<FakeMapper>(name, cloud, log);
        other->answer = answer;
        return other;
    }
    static std::string upper(std::string s) {
        // std::toupper is undefined for negative values, which a plain char above 0x7F may have,
        // hence the cast to unsigned char first.
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }

    std::string model;
    bool cloud;
    std::shared_ptr<Log> log;
    std::function<support::json(const std::string&)> answer;
    std::optional<size_t> reply_size;
    // A batch it gives a reason for comes back unmapped, as a reply that does not parse does.
    std::function<std::optional<std::string>(const std::vector<std::string>&)> fail;
    // Mutable because batches are processed through a const method. It holds the guidance of the
    // latest batch that did not fail.
    mutable std::string last_guidance;
};

// ------------------------------------------------------------ sort_by

TEST(TableSort, OrdersByTypedValuesWithMissingCellsLast) {
    // As numbers 9 comes before 10, where text order would reverse them. In s the capital B sorts
    // before a, by byte value. The rows 9|b and 9|c keep their table order in both directions, so
    // descending is not simply the ascending result reversed, and the missing n stays last either
    // way.
    const std::string t = entry("n|s\n9|b\n|a\n10|B\n9|c\n");
    struct Case {
        const char* column;
        bool ascending;
        const char* expected;
    };
    for (const Case& c : {
             Case{"n", true, "n|s\n9|b\n9|c\n10|B\n|a\n"},
             Case{"n", false, "n|s\n10|B\n9|b\n9|c\n|a\n"},
             Case{"s", true, "n|s\n10|B\n|a\n9|b\n9|c\n"},
             Case{"s", false, "n|s\n9|c\n9|b\n|a\n10|B\n"},
         }) {
        SCOPED_TRACE(std::string(c.column) + (c.ascending ? " ascending" : " descending"));
        auto out = TableProcessor::sort_by(t, "sorted", c.column, c.ascending);
        EXPECT_EQ(body(out), c.expected);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->starts_with("<SourceTable name='sorted'>\n"));
    }
    // An unknown column and a table without rows both give nothing.
    EXPECT_EQ(TableProcessor::sort_by(t, "x", "absent"), std::nullopt);
    EXPECT_EQ(TableProcessor::sort_by(entry("a|b\n"), "x", "a"), std::nullopt);
}

// Texts that share their first bytes, are prefixes of each other or hold bytes
// above 0x7F order as their bytes do, equal ones in table order.
TEST(TableSort, TextsOrderByTheirBytes) {
    // The list holds three repeated texts to show ties, and "abcdefgh" both with and without a
    // trailing space, which must count as a difference.
    const std::vector<std::string> cells = {"abcdefghij2", "abcdefghij10", "abcdefgh", "\u00e9t\u00e9", "z",
                                            "abcdefgh ", "abcdefghij2", "Zeta", "abcdefg", "\u00e9",
                                            // Around sixteen bytes: whole in the key, or not.
                                            "abcdefghijklmnopq", "abcdefghijklmnop", "abcdefghijklmno",
                                            "abcdefghijklmnop2", "abcdefghijklmnop", "abcdefghijklmnopq",
                                            "abcdefghijklmnoz"};
    std::string text = "k|pos\n";
    for (size_t i = 0; i < cells.size(); ++i) text += cells[i] + "|" + std::to_string(i) + "\n";
    for (bool ascending : {true, false}) {
        std::vector<size_t> expected(cells.size());
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        // For descending order the operands are swapped instead of reversing the result, which
        // would also reverse equal texts. std::string compares bytes as unsigned, so the accented
        // texts come after z.
        std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
            return ascending ? cells[a] < cells[b] : cells[b] < cells[a];
        });
        const Table t = TableProcessor::_content_to_df(entry(text));
        EXPECT_EQ(TableProcessor::sort_order(t, "k", ascending), expected)
            << (ascending ? "ascending" : "descending");
    }
}

// A table large enough to be sorted on several threads orders exactly as one
// thread sorting it stably does: ties in table order, missing cells last in
// table order, on any thread count (runs that do not pair up included).
TEST(TableSort, LargeTablesOrderAsOneStableSortOnAnyThreadCount) {
    // Not divisible by 2, 3 or 8, so the rows cannot be split into equal parts for any of those
    // thread counts.
    constexpr size_t ROWS = 250001;
    std::vector<std::optional<double>> numbers(ROWS);
    std::vector<std::optional<std::string>> texts(ROWS);
    std::string text = "n|t\n";
    for (size_t i = 0; i < ROWS; ++i) {
        // Gives quarters from -125 to 125, which a double holds exactly. There are only 1001
        // different values, so each occurs many times and the order of ties is really tested. Row
        // 1, for example, has 7919 % 1001 = 912, and (912 - 500) / 4 = 103. The cast to long comes
        // before the subtraction because an unsigned remainder below 500 would wrap around.
        if (i % 17 != 3) numbers[i] = static_cast<double>(static_cast<long>((i * 7919) % 1001) - 500) / 4;
        // Mixes texts that share their first eight bytes, texts that start above 0x7F and short
        // ones: rows 0, 1 and 2 get "abcdefgh0", an accented e with 31, and "Z62". The numbers
        // repeat as well, so there are ties here too.
        if (i % 13 != 5)
            texts[i] = (i % 3 == 0   ? "abcdefgh"
                        : i % 3 == 1 ? "\u00e9"
                                     : "Z") +
                       std::to_string((i * 31) % 577);
        std::string n;
        if (numbers[i]) {
            // std::to_string writes six decimals, enough for quarters. Trailing zeros go first and
            // then a bare point, so 103.000000 becomes 103 and -0.250000 becomes -0.25.
            n = std::to_string(*numbers[i]);
            n.erase(n.find_last_not_of('0') + 1);
            if (n.back() == '.') n.pop_back();
        }
        text += n + "|" + texts[i].value_or("") + "\n";
    }
    const Table t = TableProcessor::_content_to_df(entry(text));
    // Some rows lack both values and consist of the separator alone. They must still count as
    // rows, or the indexes below would not line up.
    ASSERT_EQ(t.row_count(), ROWS);
    // Makes sure that the first column is really sorted by number and not as text.
    ASSERT_NE(t.types[0], ColumnType::Text);
    // Builds the reference: rows with a value are sorted stably, and the missing ones follow in
    // table order for both directions. It is generic so that numbers and texts go through the same
    // steps.
    auto expected_order = [&](const auto& values, bool ascending) {
        std::vector<size_t> present, missing;
        for (size_t i = 0; i < ROWS; ++i) (values[i] ? present : missing).push_back(i);
        std::stable_sort(present.begin(), present.end(), [&](size_t a, size_t b) {
            return ascending ? *values[a] < *values[b] : *values[b] < *values[a];
        });
        present.insert(present.end(), missing.begin(), missing.end());
        return present;
    };
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    // After that the pointer only tells whether the variable was set.
    const char* saved = std::getenv("VELMORA_LOADER_THREADS");
    const std::string kept = saved ? saved : "";
    for (const char* threads : {"1", "2", "3", "8"}) {
        setenv("VELMORA_LOADER_THREADS", threads, 1);
        for (bool ascending : {true, false}) {
            SCOPED_TRACE(std::string(threads) + " threads, " + (ascending ? "ascending" : "descending"));
            EXPECT_EQ(TableProcessor::sort_order(t, "n", ascending), expected_order(numbers, ascending));
            EXPECT_EQ(TableProcessor::sort_order(t, "t", ascending), expected_order(texts, ascending));
        }
    }
    // Puts the environment back for the tests that follow, removing the variable if it was not set
    // before. The ASSERT checks all stand before the first setenv, so a failing one cannot leave
    // it changed.
    if (saved)
        setenv("VELMORA_LOADER_THREADS", kept.c_str(), 1);
    else
        unsetenv("VELMORA_LOADER_THREADS");
}

// ------------------------------------------------------------ recode_column

TEST(TableRecode, BinsLabelTheirIntervals) {
    struct Case {
        std::vector<double> bins;
        Names labels;
        const char* cells;
        const char* expected;
    };
    // A bin excludes its lower edge and includes its upper one: 3.3 is still Low, 3.31 is Medium.
    // The lowest edge of all belongs to the first bin, so with {1, 5, 10} the value 1 is A. Values
    // outside the outer edges, here 0 and 11, get no label.
    for (const Case& c : {
             Case{{-INF, 3.3, 6.6, INF},
                  {"Low", "Medium", "High"},
                  "3.3\n3.31\n6.6\n7\n",
                  "Low|Medium|Medium|High"},
             Case{{1, 5, 10}, {"A", "B"}, "1\n0\n11\n5\n5.5\n", "A|||A|B"},
         }) {
        auto out = TableProcessor::recode_column(entry(std::string("x\n") + c.cells), "r", "x", "x_cat",
                                                 c.bins, c.labels);
        ASSERT_TRUE(out);
        Table t = TableProcessor::_content_to_df(*out);
        ASSERT_EQ(t.columns, (Names{"x", "x_cat"}));
        std::string labels;
        for (size_t r = 0; r < t.row_count(); ++r) {
            if (r) labels += "|";
            labels += std::string(t.cell(r, 1).value_or(""));
        }
        // An empty label is an empty field, which reads back as missing.
        EXPECT_EQ(labels, c.expected);
    }
}

TEST(TableRecode, OverridesTakePrecedenceAndOtherCellsKeepTheirValues) {
    const std::string t = entry("x|y\n0|a\n4|b\nword|c\n|d\n9|e\n");
    // Only the first entry takes effect. Overrides replace the label of cells that hold a number,
    // so the missing cell stays missing and word keeps its own text despite their entries.
    const ValueOverrides overrides{{"0", "Zero"}, {"", "Nothing"}, {"word", "Never"}};
    auto out = TableProcessor::recode_column(t, "r", "x", "x_cat", {-INF, 5, INF}, {"Low", "High"}, false,
                                             overrides);
    EXPECT_EQ(body(out), "x|y|x_cat\n0|a|Zero\n4|b|Low\nword|c|word\n|d|\n9|e|High\n");

    // With the flag set the labels go into x itself and the new column name is not used.
    out = TableProcessor::recode_column(t, "r", "x", "ignored", {-INF, 5, INF}, {"Low", "High"}, true,
                                        overrides);
    EXPECT_EQ(body(out), "x|y\nZero|a\nLow|b\nword|c\n|d\nHigh|e\n");

    // An existing column of the new name is replaced where it stands.
    out = TableProcessor::recode_column(t, "r", "x", "y", {-INF, 5, INF}, {"Low", "High"});
    // Without overrides 0 falls into the first bin like 4.
    EXPECT_EQ(body(out), "x|y\n0|Low\n4|Low\nword|word\n|\n9|High\n");
}

TEST(TableRecode, RejectsBadCutPointsAndColumnsWithoutNumbers) {
    const std::string t = entry("x|s\n1|a\n2|b\n");
    struct Case {
        const char* column;
        std::vector<double> bins;
        Names labels;
        const char* logged;  // "" for a silent failure
    };
    // In order: three labels for two intervals, a repeated label, cut points that do not ascend, a
    // column without numbers and an unknown column. Only the last fails without a log line.
    for (const Case& c : {
             Case{"x", {0, 1, 2}, {"A", "B", "C"}, "Recode Error: "},
             Case{"x", {0, 1, 2}, {"A", "A"}, "Recode Error: "},
             Case{"x", {0, 2, 1}, {"A", "B"}, "Recode Error: "},
             Case{"s", {0, 1, 2}, {"A", "B"}, "Recode Error: No numeric data found."},
             Case{"absent", {0, 1, 2}, {"A", "B"}, ""},
         }) {
        SCOPED_TRACE(c.column);
        // Created anew for each case, so that lines from an earlier case cannot satisfy a check or
        // spoil the one for silence.
        support::LogCapture log;
        EXPECT_EQ(TableProcessor::recode_column(t, "r", c.column, "n", c.bins, c.labels), std::nullopt);
        if (*c.logged)
            EXPECT_TRUE(log.contains(c.logged));
        else
            EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(TableProcessor::recode_column(entry("x\n"), "r", "x", "n", {0, 1}, {"A"}), std::nullopt);
}

// ------------------------------------------------------------ text mapping

const std::string LETTERS = entry("c|k\nb|1\na|2\nb|3\n|4\n") + "\n<SourcePath>/data/t.csv</SourcePath>";

// The column reads b, a, b and a gap. It goes out as a, then b: sorted, with the repeat sent once
// and the gap not at all.
TEST(TextMapping, SendsDistinctPresentValuesInCharacterOrder) {
    FakeMapper analyst;
    Names progress;
    auto map = TableProcessor::get_text_mapping_for_column(
        LETTERS, "c", "Tidy", 1, "", &analyst, [&](const std::string& p) { progress.push_back(p); });
    ASSERT_TRUE(map);
    // The missing cell is never sent as "nan".
    EXPECT_EQ(analyst.log->batches, (Batches{{"a"}, {"b"}}));
    EXPECT_EQ(analyst.last_guidance, "Tidy");
    // Batches are numbered from 1, and the callback is called once for each.
    EXPECT_EQ(progress, (Names{"Mapping c: Batch 1", "Mapping c: Batch 2"}));
    EXPECT_EQ(*map, (ValueMap{{"a", "A"}, {"b", "B"}}));

    // Applied, the missing cell stays missing and the link line goes.
    std::string out = TableProcessor::apply_text_mapping(LETTERS, "t", "c", *map);
    EXPECT_EQ(body(out), "c|k\nB|1\nA|2\nB|3\n|4\n");
    EXPECT_EQ(out.find("SourcePath"), std::string::npos);
}

// A skipped value is never sent, so it gets no new text and its cell stays as it was. The pattern
// has to match from the start of the cell.
TEST(TextMapping, SkipPatternKeepsMatchingCellsAway) {
    const std::string t = entry("c\n12 apples\napples\n");
    struct Case {
        const char* pattern;
        Batches sent;
    };
    for (const Case& c : {
             Case{"\\d", {{"apples"}}},
             Case{"[", {{"12 apples", "apples"}}},  // does not compile: skips nothing
             Case{"", {{"12 apples", "apples"}}},
             Case{"ples", {{"12 apples", "apples"}}},  // matches at the start only
         }) {
        SCOPED_TRACE(c.pattern);
        FakeMapper analyst;
        ASSERT_TRUE(TableProcessor::get_text_mapping_for_column(t, "c", "g", {}, c.pattern, &analyst));
        EXPECT_EQ(analyst.log->batches, c.sent);

        // The same pattern must act alike when the column is transformed in one step, so the log
        // is emptied and the same batches are expected again.
        analyst.log->batches.clear();
        TextConfigs configs{{"c", TextColumnConfig{"g", {}, "(Global)", c.pattern}}};
        auto out = TableProcessor::apply_llm_transformation(t, "t", {}, {}, configs, &analyst);
        EXPECT_EQ(analyst.log->batches, c.sent);
        if (std::string(c.pattern) == "\\d") {
            EXPECT_EQ(body(out), "c\n12 apples\nAPPLES\n");
        }
    }
    FakeMapper analyst;
    // The pattern matches every value, leaving nothing to send. That is an empty map, not a
    // failure, so the result is set.
    auto all_skipped = TableProcessor::get_text_mapping_for_column(t, "c", "g", {}, ".", &analyst);
    EXPECT_EQ(all_skipped, ValueMap{});
    EXPECT_TRUE(analyst.log->batches.empty());
}

TEST(TextMapping, BatchSizeIsClamped) {
    struct Case {
        std::optional<long long> asked;
        std::vector<size_t> batch_sizes;
    };
    std::string cells = "c\n";
    // Numbers of equal width keep character order the same as counting order, and all 600 values
    // are distinct.
    for (int i = 0; i < 600; ++i) cells += "v" + std::to_string(1000 + i) + "\n";
    const std::string t = entry(cells);
    // No size and 0 both mean 30, so 600 values make 20 batches. 1000 is cut to 500, leaving 100
    // for a second batch, and a negative size becomes 1.
    for (const Case& c : {
             Case{std::nullopt, std::vector<size_t>(20, 30)},
             Case{0, std::vector<size_t>(20, 30)},
             Case{1000, {500, 100}},
             Case{250, {250, 250, 100}},
             Case{-5, std::vector<size_t>(600, 1)},
         }) {
        SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "none");
        FakeMapper analyst;
        ASSERT_TRUE(TableProcessor::get_text_mapping_for_column(t, "c", "g", c.asked, "", &analyst));
        std::vector<size_t> sizes;
        for (const auto& b : analyst.log->batches) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.batch_sizes);
    }
}

// Replies belong to values by position, so a list of the wrong length is not used even in part: a
// stays a although one answer did arrive. The call still returns a map.
TEST(TextMapping, RepliesOfAnotherLengthMapTheirBatchToItself) {
    const std::string t = entry("c\na\nb\nc\n");
    for (size_t reply_size : {1u, 3u}) {
        SCOPED_TRACE(reply_size);
        FakeMapper analyst;
        analyst.reply_size = reply_size;
        auto map = TableProcessor::get_text_mapping_for_column(t, "c", "g", 2, "", &analyst);
        ASSERT_TRUE(map);
        // First batch a, b answered with the wrong length; the second, c, too
        // unless its one item fits.
        ValueMap expected{{"a", "a"}, {"b", "b"}, {"c", reply_size == 1 ? "C" : "c"}};
        EXPECT_EQ(*map, expected);
    }
}

TEST(TextMapping, BatchesWhoseReplyIsNotReadAreCountedWithTheirReason) {
    const std::string t = entry("c\na\nb\nc\nd\ne\n");
    FakeMapper analyst;
    // The second batch (c, d) answers with prose.
    analyst.fail = [](const std::vector<std::string>& values) -> std::optional<std::string> {
        // Batches of two are a, b then c, d then e, so the first value is enough to pick out the
        // second batch.
        if (values.front() == "c") return std::string(orvex::NOT_A_JSON_LIST);
        return std::nullopt;
    };
    orvex::BatchFailures mapping;
    auto map = TableProcessor::get_text_mapping_for_column(t, "c", "g", 2, "", &analyst, {}, &mapping);
    ASSERT_TRUE(map);
    // A failed batch does not stop the run: e is sent afterwards and mapped.
    EXPECT_EQ(*map, (ValueMap{{"a", "A"}, {"b", "B"}, {"c", "c"}, {"d", "d"}, {"e", "E"}}));
    EXPECT_EQ(mapping.batches, 3u);
    EXPECT_EQ(mapping.failed, 1u);
    EXPECT_EQ(mapping.text(),
              "1 of 3 batch(es) failed (the model's answer was not a JSON list); their values were left "
              "unchanged.");

    // The one-step way has to count the same failures and leave the same cells unchanged.
    orvex::BatchFailures direct;
    orvex::TextConfigs configs{{"c", orvex::TextColumnConfig{"g", 2, "(Global)", ""}}};
    auto out = TableProcessor::apply_llm_transformation(t, "t", {}, {}, configs, &analyst, {}, &direct);
    ASSERT_TRUE(out);
    EXPECT_EQ(testkit::body(*out), "c\nA\nB\nc\nd\nE\n");
    EXPECT_EQ(direct.failed, 1u);
    EXPECT_EQ(direct.batches, 3u);

    // A reply of another length counts as well; none failed says nothing.
    FakeMapper short_reply;
    short_reply.reply_size = 1;
    orvex::BatchFailures lengths;
    TableProcessor::get_text_mapping_for_column(t, "c", "g", 2, "", &short_reply, {}, &lengths);
    // One answer per batch is wrong for a, b and for c, d but right for e alone, which makes two
    // failures out of three.
    EXPECT_EQ(lengths.failed, 2u);
    EXPECT_EQ(lengths.reason, orvex::NOT_ONE_VALUE_EACH);
    EXPECT_EQ(orvex::BatchFailures{}.text(), "");
}

TEST(TextMapping, NonTextRepliesAreWrittenInTheirPlainForm) {
    FakeMapper analyst;
    // The 3 is written without decimals, the null leaves an empty field and so a missing cell, and
    // 2.5 keeps its form.
    analyst.answer = [](const std::string& v) -> support::json {
        if (v == "a") return 3;
        if (v == "b") return nullptr;
        return 2.5;
    };
    auto map = TableProcessor::get_text_mapping_for_column(entry("c|k\na|1\nb|2\nc|3\n"), "c", "g", {}, "",
                                                           &analyst);
    ASSERT_TRUE(map);
    EXPECT_EQ(body(TableProcessor::apply_text_mapping(entry("c|k\na|1\nb|2\nc|3\n"), "t", "c", *map)),
              "c|k\n3|1\n|2\n2.5|3\n");
}

TEST(TextMapping, NoneWithoutTableColumnOrAnalyst) {
    FakeMapper analyst;
    EXPECT_EQ(TableProcessor::get_text_mapping_for_column(entry("c\n"), "c", "g", {}, "", &analyst),
              std::nullopt);
    EXPECT_EQ(TableProcessor::get_text_mapping_for_column(LETTERS, "absent", "g", {}, "", &analyst),
              std::nullopt);
    EXPECT_EQ(TableProcessor::get_text_mapping_for_column(LETTERS, "c", "g", {}, "", nullptr), std::nullopt);
    // The two failing calls above that had an analyst gave up before sending anything.
    EXPECT_TRUE(analyst.log->batches.empty());
}

TEST(TextMapping, ApplyKeepsTheInputWhenThereIsNothingToDo) {
    const ValueMap map{{"a", "A"}};
    // With an empty map, an unknown column or no rows, the input comes back character for
    // character, with its old name and its link line, unlike a real rewrite.
    EXPECT_EQ(TableProcessor::apply_text_mapping(LETTERS, "t", "c", {}), LETTERS);
    EXPECT_EQ(TableProcessor::apply_text_mapping(LETTERS, "t", "absent", map), LETTERS);
    EXPECT_EQ(TableProcessor::apply_text_mapping(entry("c\n"), "t", "c", map), entry("c\n"));
    // Values without a key keep their text; numbers become texts of the column.
    EXPECT_EQ(body(TableProcessor::apply_text_mapping(entry("c|n\na|1\nz|2\n"), "t", "n", {{"2", "two"}})),
              "c|n\na|1\nz|two\n");
}

TEST(TextMapping, ProgressCallbackCancels) {
    const std::string t = entry("c\na\nb\nc\n");
    // Builds a callback that throws at one given progress text. An exception is the way to cancel,
    // and it must reach the caller unchanged.
    auto cancel_at = [](std::string text) {
        return [text](const std::string& p) {
            if (p == text) throw std::runtime_error("cancelled");
        };
    };
    FakeMapper analyst;
    EXPECT_THROW(TableProcessor::get_text_mapping_for_column(t, "c", "g", 1, "", &analyst,
                                                             cancel_at("Mapping c: Batch 2")),
                 std::runtime_error);
    // Progress is reported before its batch is sent, so cancelling at the second batch means that
    // only a went out.
    EXPECT_EQ(analyst.log->batches, (Batches{{"a"}}));

    analyst.log->batches.clear();
    TextConfigs configs{{"c", TextColumnConfig{"g", 1, "(Global)", ""}}};
    EXPECT_THROW(TableProcessor::apply_llm_transformation(t, "t", {}, {}, configs, &analyst,
                                                          cancel_at("Transforming c: Batch 3")),
                 std::runtime_error);
    EXPECT_EQ(analyst.log->batches, (Batches{{"a"}, {"b"}}));
}

// ------------------------------------------------------------ apply_llm_transformation

TEST(LlmTransformation, MapsConfiguredColumnsInOrderWithProgress) {
    const std::string t = entry("a|b|c\nx|p|m\ny|q|\nx|p|n\n") + "\n<AutoRefresh>True</AutoRefresh>";
    FakeMapper analyst;
    Names progress;
    // Columns are handled in the order of the settings, c before a, and not in table order. The
    // unknown column is passed over without a progress line. With batch size 1 the values m and n
    // go out separately, while x and y fit into one batch of 30.
    TextConfigs configs{{"c", TextColumnConfig{"first", 1, "(Global)", ""}},
                        {"absent", TextColumnConfig{}},
                        {"a", TextColumnConfig::from_json({{"guidance", "second"}, {"batch_size", 30}})}};
    auto out = TableProcessor::apply_llm_transformation(t, "new", {}, {}, configs, &analyst,
                                                        [&](const std::string& p) { progress.push_back(p); });
    EXPECT_EQ(body(out), "a|b|c\nX|p|M\nY|q|\nX|p|N\n");
    EXPECT_EQ(out->find("AutoRefresh"), std::string::npos);
    EXPECT_EQ(progress, (Names{"Processing Text: c...", "Transforming c: Batch 1", "Transforming c: Batch 2",
                               "Processing Text: a...", "Transforming a: Batch 1"}));
    EXPECT_EQ(analyst.log->batches, (Batches{{"m"}, {"n"}, {"x", "y"}}));
    EXPECT_EQ(analyst.last_guidance, "second");

    // Without an analyst the text settings change nothing; an empty table gives none.
    EXPECT_EQ(body(TableProcessor::apply_llm_transformation(t, "new", {}, {}, configs, nullptr)),
              "a|b|c\nx|p|m\ny|q|\nx|p|n\n");
    EXPECT_EQ(TableProcessor::apply_llm_transformation(entry("a\n"), "new", {}, {}, configs, &analyst),
              std::nullopt);
}

TEST(LlmTransformation, ColumnModelNeedsACloudClient) {
    const std::string t = entry("a|b\nx|y\n");
    TextConfigs configs{{"a", TextColumnConfig{"g", {}, "Local: llama3", ""}},
                        {"b", TextColumnConfig{"g", {}, "(Global)", ""}}};
    // A model set for a column is used only if the mapper can hand out another one; otherwise the
    // given mapper does the work. "(Global)" always stays with the given mapper. The shared log
    // shows both calls, a before b.
    for (bool cloud : {false, true}) {
        SCOPED_TRACE(cloud);
        FakeMapper analyst("global", cloud);
        ASSERT_TRUE(TableProcessor::apply_llm_transformation(t, "t", {}, {}, configs, &analyst));
        EXPECT_EQ(analyst.log->models, (Names{cloud ? "Local: llama3" : "global", "global"}));
    }
}

TEST(LlmTransformation, TextSettingsFromJson) {
    // An empty object gives the defaults. Below, a batch size written as text is read as a number,
    // and the extra key guidance2 does not disturb guidance.
    TextColumnConfig c = TextColumnConfig::from_json(support::json::object());
    EXPECT_EQ(c.guidance, "Standardize format");
    EXPECT_EQ(c.model, "(Global)");
    EXPECT_EQ(c.batch_size, std::nullopt);
    c = TextColumnConfig::from_json(
        {{"guidance", "G"}, {"batch_size", "12"}, {"model", "gemini"}, {"skip", "^#"}, {"guidance2", 1}});
    EXPECT_EQ(c.guidance, "G");
    EXPECT_EQ(c.batch_size, 12);
    EXPECT_EQ(c.model, "gemini");
    EXPECT_EQ(c.skip, "^#");
}

// Through a router: each distinct value goes out once, and a failed reply
// leaves its batch as it was instead of writing the failure into the table.
TEST(LlmTransformation, ThroughARouterEachDistinctValueIsSentOnce) {
    auto router = std::make_shared<fakes::ScriptedRouter>();
    fakes::RoutedTextMapper analyst(router, "m");
    std::string cells = "c\n";
    // Fifty rows repeat the letters a to e, so five distinct values in batches of two make three
    // calls.
    for (int i = 0; i < 50; ++i) cells += std::string(1, static_cast<char>('a' + i % 5)) + "\n";
    // Queued replies are used in order of the calls: a fenced list with prose around it for a and
    // b, then a failure for c and d. Nothing is queued for the third call.
    router->push_reply("Here you go:\n```json\n[\"A\", \"B\"]\n```\nDone.");
    router->push_failure("quota exceeded");
    TextConfigs configs{{"c", TextColumnConfig{"g", 2, "(Global)", ""}}};
    auto out = TableProcessor::apply_llm_transformation(entry(cells), "t", {}, {}, configs, &analyst);
    ASSERT_TRUE(out);
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].prompt_text(), R"(["a","b"])");
    EXPECT_EQ(calls[1].prompt_text(), R"(["c","d"])");
    EXPECT_EQ(calls[2].prompt_text(), R"(["e"])");
    // Unique values come sorted by their text, capitals first, so the comparison does not depend
    // on the order of the rows.
    auto values = TableProcessor::get_unique_values(*out, "c");
    ASSERT_EQ(values.size(), 5u);
    Names texts;
    for (const auto& v : values) texts.push_back(value_text(v));
    // The third batch came back as the scripted router's echo, which still parses.
    EXPECT_EQ(texts, (Names{"A", "B", "c", "d", "e"}));
    EXPECT_EQ(out->find("quota"), std::string::npos);
}

// The table side over the real analyst: its batch prompt goes out once per
// batch, a fenced reply with prose around it is read, and a failed reply
// leaves its batch as it was.
TEST(LlmTransformation, TheDataAnalystMapsTheBatches) {
    auto router = std::make_shared<fakes::ScriptedRouter>();
    // The adapter lets the analyst serve as a mapper. It is kept in a variable because the
    // transformation below gets only a plain pointer.
    auto mapper = text_value_mapper(std::make_shared<DataAnalyst>(router, "m"));
    router->push_reply("Here you go:\n```json\n[\"A\", \"B\"]\n```\nDone.");
    router->push_failure("quota exceeded");
    TextConfigs configs{{"c", TextColumnConfig{"g", 2, "(Global)", ""}}};
    // The second a adds no value, so the four distinct ones fill exactly the two calls that
    // replies were queued for.
    auto out = TableProcessor::apply_llm_transformation(entry("c\na\nb\nc\nd\na\n"), "t", {}, {}, configs,
                                                        mapper.get());
    ASSERT_TRUE(out);
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The prompt is compared with the analyst's own batch_prompt, so a change of its wording does
    // not break this test, but a change in the batches or the guidance does.
    EXPECT_EQ(calls[0].prompt_text(), DataAnalyst::batch_prompt({"a", "b"}, "g"));
    EXPECT_EQ(calls[1].prompt_text(), DataAnalyst::batch_prompt({"c", "d"}, "g"));
    Names texts;
    for (const auto& v : TableProcessor::get_unique_values(*out, "c")) texts.push_back(value_text(v));
    EXPECT_EQ(texts, (Names{"A", "B", "c", "d"}));
    EXPECT_EQ(out->find("quota"), std::string::npos);
    // A column's own model needs the analyst's router.
    EXPECT_NE(mapper->with_model("other"), nullptr);
    EXPECT_EQ(text_value_mapper(std::make_shared<DataAnalyst>())->with_model("other"), nullptr);
}

}  // namespace
}  // namespace orvex
