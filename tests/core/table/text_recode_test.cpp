/*
 * Checks text recoding from the batch entry and info line up to whole runs against a scripted
 * model. A run recodes its direct columns first and hands over the new text, then works out
 * mappings for the review columns without applying them. ScriptedRouter holds the queued replies
 * and records the calls, so a test can prepare answers beforehand and inspect prompts and models
 * afterwards. TextRunFixture builds the run and collects what its hooks report. Replies are used
 * up in order, so they must be queued in the order in which the batches are sent.
 */
#include "core/table/text_recode.h"

#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "orvex_engine/agents/data_analyst.h"
#include "support/python_repr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace {

using Kind = core::RecodeRunEnd::Kind;
using testkit::body;
using testkit::entry;

// Wraps the text as a table entry and lets the engine parse it, so the cells look as they would in
// a run.
orvex::Table table_of(const std::string& text) {
    return orvex::TableProcessor::_content_to_df(entry(text));
}

// Anything that is not a whole number gives 30, including "1.5" and an empty entry. Whole numbers
// are held to the range instead: 0 and -5 become 1, and 1000 becomes 500. Blanks around the number
// and a plus sign are accepted.
TEST(TextRecode, BatchEntryIsHeldToOneToFiveHundred) {
    struct Case {
        const char* entry;
        long long batch;
    };
    const Case cases[] = {{"", 30},  {"abc", 30},  {"1.5", 30}, {"0", 1},     {"1000", 500},
                          {"-5", 1}, {" 12 ", 12}, {"+7", 7},   {"500", 500}, {"1", 1}};
    for (const auto& c : cases) EXPECT_EQ(core::parse_batch_entry(c.entry), c.batch) << c.entry;
}

TEST(TextRecode, InfoLineCountsDistinctValuesAndBlankOrMissingCells) {
    std::string text = "name|n\n";
    for (int i = 0; i < 1234; ++i) text += "v" + std::to_string(i) + "|1\n";
    // The repeated v0 adds a row but no new value. The cell holding one blank and the empty cell
    // both count as missing, which makes 2 of 1,237 rows, or 0.16%, shown as 0.2%.
    text += "v0|1\n\" \"|1\n|1\n";
    auto t = table_of(text);
    EXPECT_EQ(core::text_info_line(t, 0), "Unique: 1,234 | Missing: 0.2%");
    // A table without rows gets no line at all, which also avoids a share of zero rows.
    EXPECT_EQ(core::text_info_line(table_of("a|b"), 0), std::nullopt);
}

TEST(TextRecode, UniquesLeaveOutMissingCellsAndSkippedValues) {
    auto t = table_of("c|n\nb|1\na|2\n N/A|3\n|4\nb|5\n...|6\n-|7");
    // The values come back once each and sorted, with the blank first, then the dash, the dot and
    // the letters. The empty cell is left out, while " N/A" is ordinary text and stays.
    EXPECT_EQ(core::column_uniques(t, 0, ""), (std::vector<std::string>{" N/A", "-", "...", "a", "b"}));
    // The blanks around the pattern do not spoil it, and " N/A" is skipped in spite of its leading
    // blank.
    EXPECT_EQ(core::column_uniques(t, 0, " ^N/A$ "), (std::vector<std::string>{"-", "...", "a", "b"}));
    EXPECT_EQ(core::column_uniques(t, 0, "^[.\\-\\s]*$"), (std::vector<std::string>{" N/A", "a", "b"}));
    // A pattern that does not compile skips nothing.
    EXPECT_EQ(core::column_uniques(t, 0, "[").size(), 5u);
}

// Both halves keep the order of the dialog, so a and c are direct in that order and b alone waits
// for review. The configs are looked up by position, which depends on this.
TEST(TextRecode, RunSplitsColumnsByReview) {
    std::vector<core::TextRecodeColumn> columns = {{"a", "g1", 30, "(Global)", "", false},
                                                   {"b", "g2", 5, "m", "^x", true},
                                                   {"c", "g3", 1, "(Global)", "", false}};
    auto split = core::split_columns(columns);
    ASSERT_EQ(split.direct.size(), 2u);
    EXPECT_EQ(split.direct[1].col, "c");
    ASSERT_EQ(split.review.size(), 1u);
    EXPECT_EQ(split.review[0].col, "b");
    auto configs = core::text_configs_of(split.direct);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].first, "a");
    EXPECT_EQ(configs[0].second.guidance, "g1");
    EXPECT_EQ(configs[0].second.batch_size, 30);
    EXPECT_EQ(configs[1].second.batch_size, 1);
}

// The quoting follows Python's repr: single quotes normally, double quotes when the text holds
// only a single quote, and an escaped single quote when it holds both. Control characters are
// escaped, while printable letters such as the accented e are shown as they are.
TEST(TextRecode, ReprOfTextsAsTheTestWindowShowsThem) {
    struct Case {
        const char* text;
        const char* repr;
    };
    const Case cases[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nbreak\ttab", "'line\\nbreak\\ttab'"},
        {"bell\x07", "'bell\\x07'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(support::python_str_repr(c.text), c.repr) << c.text;
}

// Inputs and outputs are paired by position. A null output is shown as None, whereas an output
// missing from a short list is shown as '(none)'. An error is put above the pairs and does not
// replace them.
TEST(TextRecode, TestResultText) {
    const std::string rule = "Input -> Output\n" + std::string(40, '-');
    EXPECT_EQ(core::test_result_text({"a", "it's"}, {"A", 5}), rule + "\n'a' -> 'A'\n\"it's\" -> 5");
    EXPECT_EQ(core::test_result_text({"a", "b"}, {nullptr}), rule + "\n'a' -> None\n'b' -> '(none)'");
    EXPECT_EQ(core::test_result_text({"x"}, {"x"}, "boom"), "Error: boom\n\n" + rule + "\n'x' -> 'x'");
}

// Blanks and backticks around the answer are removed. The second reply consists of backticks only,
// so nothing remains and the fixed error text is returned instead.
TEST(TextRecode, InstructionBuilderAnswerOrItsFallback) {
    auto router = std::make_shared<fakes::ScriptedRouter>();
    router->push_reply("  `Map each value` ");
    router->push_reply("```");
    orvex::DataAnalyst analyst(router, "m");
    EXPECT_EQ(core::instruction_or_error(analyst, "goal"), "Map each value");
    EXPECT_EQ(core::instruction_or_error(analyst, "goal"), "Error generating instruction.");
    ASSERT_EQ(router->generate_calls().size(), 2u);
    EXPECT_NE(router->generate_calls()[0].prompt_text().find(core::TEXT_RECODE_CONTEXT), std::string::npos);
}

// The JSON list the model is asked to map, from the batch prompt.
std::vector<std::string> batch_values(const fakes::ScriptedRouter::GenerateCall& call) {
    const std::string prompt = call.prompt_text();
    // The search starts at the heading because the prompt may hold brackets before it. The list
    // ends at the first bracket followed by a line break; JSON escapes line breaks inside its
    // texts, so no value can end it early.
    const size_t a = prompt.find("INPUT VALUES:\n");
    const size_t from = prompt.find('[', a), to = prompt.find("]\n", from);
    return support::json::parse(prompt.substr(from, to - from + 1)).get<std::vector<std::string>>();
}

std::string upper_reply(const std::vector<std::string>& values) {
    support::json out = support::json::array();
    for (auto v : values) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for bytes beyond ASCII.
        for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(v);
    }
    return out.dump();
}

// Collects what a run reports through its hooks, in the order in which it arrives. The router
// lives as long as the fixture, so its recorded calls add up when a test runs more than once.
struct TextRunFixture : ::testing::Test {
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>();
    std::atomic<bool> cancel{false};
    std::vector<std::string> statuses;
    std::vector<std::string> direct;
    std::vector<std::pair<std::string, orvex::ValueMap>> mappings;
    std::function<void(const std::string&)> on_status;

    core::RecodeRunEnd run(const std::string& content, std::vector<core::TextRecodeColumn> columns) {
        core::TextRecodeRun r{content, "tbl", std::move(columns), router, "global-model"};
        core::TextRecodeHooks hooks;
        hooks.cancelled = [this] { return cancel.load(); };
        // The status is stored before the test's own reaction runs. A test can thus cancel at an
        // exact point of the run, and the message that triggered it is still in the list.
        hooks.status = [this](const std::string& s) {
            statuses.push_back(s);
            if (on_status) on_status(s);
        };
        hooks.direct_done = [this](const std::string& t) { direct.push_back(t); };
        hooks.mapping = [this](const std::string& c, const orvex::ValueMap& m) {
            mappings.emplace_back(c, m);
        };
        return core::run_text_recode(r, hooks);
    }
};

// Gives 75 distinct values from v74 down to v00, each in two rows, and one last row with a missing
// cell. The two-digit form makes text order equal to number order, and the descending rows show
// whether a run really sorts its values.
std::string seventy_five_values() {
    std::string text = "c|n\n";
    for (int i = 74; i >= 0; --i) {
        char v[8];
        std::snprintf(v, sizeof v, "v%02d", i);
        text += std::string(v) + "|" + std::to_string(i) + "\n" + v + "|0\n";
    }
    return text + "|1\n";
}

TEST_F(TextRunFixture, DistinctValuesGoInBatchesAndMissingCellsStayMissing) {
    std::vector<std::string> sorted;
    for (int i = 0; i < 75; ++i) {
        char v[8];
        std::snprintf(v, sizeof v, "v%02d", i);
        sorted.push_back(v);
    }
    // 75 values in batches of 30 make calls of 30, 30 and 15. Each reply is built from the slice
    // that its batch should hold, so a wrong order or size would show in the table.
    router->push_reply(upper_reply({sorted.begin(), sorted.begin() + 30}));
    router->push_reply(upper_reply({sorted.begin() + 30, sorted.begin() + 60}));
    router->push_reply(upper_reply({sorted.begin() + 60, sorted.end()}));
    auto end = run(entry(seventy_five_values()), {{"c", "Upper case", 30, "(Global)", "", false}});
    ASSERT_EQ(end.kind, Kind::Finished) << end.text;

    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(batch_values(calls[0]), std::vector<std::string>(sorted.begin(), sorted.begin() + 30));
    EXPECT_EQ(batch_values(calls[1]).size(), 30u);
    EXPECT_EQ(batch_values(calls[2]), std::vector<std::string>(sorted.begin() + 60, sorted.end()));
    // A column set to "(Global)" uses the model named for the run.
    for (const auto& call : calls) EXPECT_EQ(call.model, "global-model");
    EXPECT_EQ(statuses, (std::vector<std::string>{"applying text recode (no-review columns)...",
                                                  "Processing Text: c...", "Transforming c: Batch 1",
                                                  "Transforming c: Batch 2", "Transforming c: Batch 3"}));
    const std::string table = body(end.text);
    // The rows keep their original order although the values were sent sorted, and both rows of a
    // value change. The missing cell at the end stays empty and appears in none of the checked
    // batches.
    EXPECT_TRUE(table.starts_with("c|n\nV74|74\nV74|0\n")) << table;
    EXPECT_TRUE(table.ends_with("V00|0\n|1\n")) << table;
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0], end.text);
}

TEST_F(TextRunFixture, ReviewColumnsAreMappedOnTheDirectResultAndNotApplied) {
    router->push_reply("[\"X\", \"Y\"]");      // column a, direct
    router->push_reply("[\"one\", \"two\"]");  // column b, review, own model
    auto end = run(entry("a|b\nx|1st\ny|2nd\nx|"),
                   {{"a", "g", 30, "(Global)", "", false}, {"b", "g", 1, "own-model", "", true}});
    EXPECT_EQ(end.kind, Kind::ReviewsDone);
    ASSERT_EQ(direct.size(), 1u);
    // Column b is still unchanged in the direct text, because its mapping is only offered for
    // review.
    EXPECT_EQ(body(direct[0]), "a|b\nX|1st\nY|2nd\nX|\n");
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].first, "b");
    // Batch size 1: one call per value. A longer reply is cut to the batch; a
    // reply that is not a list maps its value to itself.
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].model, "own-model");
    EXPECT_EQ(calls[2].model, "own-model");
    // Only two replies were queued for three calls. The one for "1st" holds two items, of which
    // the first is used; "2nd" gets no queued reply and keeps its own text.
    EXPECT_EQ(mappings[0].second, (orvex::ValueMap{{"1st", "one"}, {"2nd", "2nd"}}));
    EXPECT_EQ(statuses.back(), "Mapping b: Batch 2");
}

// A batch size of 1 turns two values into two calls, so one can fail while the other succeeds. The
// run still finishes and reports the failure in its own field, with the failed value left as it
// was.
TEST_F(TextRunFixture, RepliesThatAreNotListsAreCountedAndReported) {
    router->push_reply("[\"X\"]");
    router->push_reply("Sure, I standardised them for you.");
    auto end = run(entry("a\nx\ny"), {{"a", "g", 1, "(Global)", "", false}});
    ASSERT_EQ(end.kind, Kind::Finished) << end.text;
    EXPECT_EQ(body(end.text), "a\nX\ny\n") << "the value never mapped keeps its text";
    EXPECT_EQ(end.failures,
              "1 of 2 batch(es) failed (the model's answer was not a JSON list); their values were left "
              "unchanged.");

    // The same router serves the later runs, and each reply is used up by the run right after it.
    // A failed batch in a review column is counted in the same way, and a run without failures
    // leaves the field empty.
    router->push_reply("No list, sorry.");
    auto review = run(entry("a\nx"), {{"a", "g", 30, "(Global)", "", true}});
    EXPECT_EQ(review.kind, Kind::ReviewsDone);
    EXPECT_EQ(review.failures,
              "1 of 1 batch(es) failed (the model's answer was not a JSON list); their values were left "
              "unchanged.");

    router->push_reply("[\"X\"]");
    EXPECT_EQ(run(entry("a\nx"), {{"a", "g", 30, "(Global)", "", false}}).failures, "");
}

// Without a direct column there is no changed text to hand over, so direct_done must not be
// called. The value x stands in two rows but is mapped once.
TEST_F(TextRunFixture, ReviewOnlyRunLeavesTheWorkingTextAlone) {
    router->push_reply("[\"A\"]");
    auto end = run(entry("a\nx\nx"), {{"a", "g", 30, "(Global)", "", true}});
    EXPECT_EQ(end.kind, Kind::ReviewsDone);
    EXPECT_TRUE(direct.empty());
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].second, (orvex::ValueMap{{"x", "A"}}));
}

TEST_F(TextRunFixture, CancelDuringTheThirdBatchStopsAfterItsCall) {
    // The status of a batch is reported before its call, and cancelling is noticed between the
    // two. Setting the flag at "Batch 3" therefore leaves exactly two recorded calls and no text,
    // although two batches had already been answered.
    on_status = [this](const std::string& s) {
        if (s == "Transforming c: Batch 3") cancel = true;
    };
    auto end = run(entry(seventy_five_values()), {{"c", "g", 30, "(Global)", "", false}});
    EXPECT_EQ(end.kind, Kind::Cancelled);
    EXPECT_TRUE(end.text.empty());
    EXPECT_EQ(router->generate_calls().size(), 2u);  // the third batch's call never starts
    EXPECT_TRUE(direct.empty());
}

TEST_F(TextRunFixture, CancelDuringAReviewColumnSendsNoFurtherColumn) {
    on_status = [this](const std::string& s) {
        if (s == "Mapping a: Batch 1") cancel = true;
    };
    auto end =
        run(entry("a|b\nx|y"), {{"a", "g", 30, "(Global)", "", true}, {"b", "g", 30, "(Global)", "", true}});
    // Column a's call was under way and completes; b is never sent.
    EXPECT_EQ(end.kind, Kind::Cancelled);
    EXPECT_EQ(router->generate_calls().size(), 1u);
    // The finished mapping of a still arrives through the hook although the run ends as cancelled,
    // so a caller may receive mappings from a run that did not complete.
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].first, "a");
}

TEST_F(TextRunFixture, SkippedCellsKeepTheirTextAndAreNotSent) {
    router->push_reply("[\"APPLES\"]");
    // "12 apples" is skipped for its leading digit and " N/A" for its leading blank, so one value
    // remains and one reply is enough. Skipped cells keep their exact text, including that blank.
    auto end = run(entry("c\n12 apples\napples\n N/A"), {{"c", "g", 30, "(Global)", "^\\d|^\\s", false}});
    ASSERT_EQ(end.kind, Kind::Finished);
    EXPECT_EQ(body(end.text), "c\n12 apples\nAPPLES\n N/A\n");
    EXPECT_EQ(batch_values(router->generate_calls()[0]), std::vector<std::string>{"apples"});
}

}  // namespace
