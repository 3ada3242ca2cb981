/*
 * Exercises the recoding of numeric columns into labelled bands, first through its helpers and
 * then through whole runs. The helpers parse overrides, describe a column, build a job from its
 * settings and work out cut points. The runs go through RunFixture, which passes jobs and a
 * scripted router to the recoder. Model replies have to be queued before a run, and the tests then
 * read the outcome, the status lines and the calls the router received.
 */
#include "core/table/numerical_recode.h"

#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "orvex_engine/data/table_processor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using core::NumericRecodeJob;
using core::RecodeRunEnd;
using Kind = core::RecodeRunEnd::Kind;
using testkit::body;
using testkit::entry;

TEST(NumericalRecode, OverridesText) {
    struct Case {
        const char* text;
        core::NumericOverrides expected;
    };
    // Both ";" and "," separate pairs, and a pair without a numeric key or without "=" is skipped.
    // Only the first "=" splits, so "1.5=half=way" gives the label "half=way". When a number comes
    // twice the later label wins.
    const Case cases[] = {
        {"0=None; -1=Missing", {{0, "None"}, {-1, "Missing"}}},
        {"0=None, -1=Missing", {{0, "None"}, {-1, "Missing"}}},
        {"abc=X; 5", {}},
        {"5 = Five", {{5, "Five"}}},
        {"=Nothing, 2=Two", {{2, "Two"}}},
        {"1=a; 2=b; 1=c", {{1, "c"}, {2, "b"}}},
        {"  ", {}},
        {"1.5=half=way", {{1.5, "half=way"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(core::_parse_overrides(c.text), c.expected) << c.text;
}

TEST(NumericalRecode, InfoLine) {
    // Column a has one missing value in four rows, hence 25.0%, and 12345 is shortened to three
    // significant digits. Column c has no numbers at all, so it gets no line.
    auto t = orvex::TableProcessor::_content_to_df(entry("a|b|c\n1|x|\n12345|y|\n2.5||\n|z|"));
    EXPECT_EQ(core::numeric_info_line(t, 0), "Scale: 1 \xE2\x80\x93 1.23e+04 | Missing: 25.0%");
    EXPECT_EQ(core::numeric_info_line(t, 2), std::nullopt);
    // In a table with one column an empty line is not read as a row with a missing value, so the
    // share of missing values stays at 0.0% here.
    auto thirds = orvex::TableProcessor::_content_to_df(entry("v\n0.5\n\n\n"));
    EXPECT_EQ(core::numeric_info_line(thirds, 0), "Scale: 0.5 \xE2\x80\x93 0.5 | Missing: 0.0%");
}

TEST(NumericalRecode, JobTargetsAndStrategy) {
    // Overwriting makes the column its own target, whatever name was given. "(Global)" is stored
    // as no model, which leaves the choice to the run.
    auto job = NumericRecodeJob::of_row("score", true, "ignored", false, " g ", "(Global)");
    EXPECT_EQ(job.new_col, "score");
    EXPECT_EQ(job.model, std::nullopt);
    EXPECT_EQ(job.guidance, "g");
    // A name of blanks counts as none, so the target falls back to the column's name with "_desc"
    // added.
    EXPECT_EQ(NumericRecodeJob::of_row("score", false, "  ", false, "", "m").new_col, "score_desc");
    EXPECT_EQ(NumericRecodeJob::of_row("score", false, " band ", true, "", "m").new_col, "band");
    EXPECT_EQ(NumericRecodeJob::of_row("score", false, "", true, "", "m").model, "m");

    // For a job with its own model the answer depends on the second argument: true means the
    // shared analyst is not used, false means it is. A simple job does not use it even when that
    // argument is false.
    std::vector<NumericRecodeJob> own = {NumericRecodeJob::of_row("a", false, "", true, "", "m")};
    EXPECT_FALSE(core::uses_shared_analyst(own, true));
    EXPECT_TRUE(core::uses_shared_analyst(own, false));
    std::vector<NumericRecodeJob> simple = {NumericRecodeJob::of_row("a", false, "", false, "", "(Global)")};
    EXPECT_FALSE(core::uses_shared_analyst(simple, false));
}

TEST(NumericalRecode, SimpleCutPointsAtAThirdAndTwoThirdsOfTheRange) {
    auto cuts = core::simple_cut_points({{"min", 1.0}, {"max", 5.0}});
    // Three bands need four edges. The inner ones are taken at 0.33 and 0.66 of the range: 1 +
    // 0.33 * 4 = 2.32 and 1 + 0.66 * 4 = 3.64. The size is asserted first because the next lines
    // index into the bins.
    ASSERT_EQ(cuts.bins.size(), 4u);
    EXPECT_DOUBLE_EQ(cuts.bins[1], 2.32);
    EXPECT_DOUBLE_EQ(cuts.bins[2], 3.64);
    EXPECT_EQ(cuts.labels, (std::vector<std::string>{"Low", "Medium", "High"}));
}

struct RunFixture : ::testing::Test {
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>();
    std::atomic<bool> cancel{false};
    std::vector<std::string> statuses;

    // Runs the jobs against the fixture's router, with "global-model" for those that name no model
    // of their own. Status lines collect in the fixture, so a test can check them once the run has
    // returned.
    RecodeRunEnd run(const std::string& content, std::vector<NumericRecodeJob> jobs,
                     const std::string& overrides = "") {
        core::NumericRecodeRun r{content, "tbl",         std::move(jobs), core::_parse_overrides(overrides),
                                 router,  "global-model"};
        core::RecodeRunHooks hooks;
        hooks.abandoned = [] { return false; };
        hooks.cancelled = [this] { return cancel.load(); };
        hooks.status = [this](const std::string& s) { statuses.push_back(s); };
        return core::run_numerical_recode(r, hooks);
    }
    static NumericRecodeJob simple(const std::string& col, bool overwrite = false,
                                   const std::string& name = "") {
        return NumericRecodeJob::of_row(col, overwrite, name, false, "", "(Global)");
    }
    static NumericRecodeJob llm(const std::string& col, const std::string& model = "(Global)") {
        return NumericRecodeJob::of_row(col, false, "", true, "1=best", model);
    }
};

TEST_F(RunFixture, SimpleBandsWithTheLowerBandAtACutPoint) {
    auto end = run(entry("v|w\n1|0\n2|33\n3|33.5\n4|66\n5|66.01\n|100") + "\n<SourcePath>/x.csv</SourcePath>",
                   {simple("v"), simple("w", true)});
    ASSERT_EQ(end.kind, Kind::Finished) << end.text;
    // Column w spans 0 to 100, so its cuts are 33 and 66. A value on a cut belongs to the band
    // below: 33 is Low and 66 Medium, while 33.5 and 66.01 move up. The smallest value still gets
    // a band, and a missing one stays empty. The overwritten column keeps its place and the new
    // one goes to the end.
    EXPECT_EQ(body(end.text),
              "v|w|v_desc\n1|Low|Low\n2|Low|Low\n3|Medium|Medium\n4|Medium|High\n5|High|High\n|High|\n");
    EXPECT_TRUE(end.text.starts_with("<SourceTable name='tbl'>"));
    EXPECT_EQ(end.text.find("SourcePath"), std::string::npos);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Recoding column: v", "Recoding column: w"}));
    EXPECT_TRUE(router->generate_calls().empty());
}

TEST_F(RunFixture, OverridesAreLabelledAndLeftOutOfTheBands) {
    // Bands over 1 to 10 only: cuts at 3.97 and 6.94.
    auto end = run(entry("v\n0\n-1\n1\n4\n7\n10\nn/a"), {simple("v", true)}, "0=None, -1=Missing");
    ASSERT_EQ(end.kind, Kind::Finished) << end.text;
    // 1 + 0.33 * 9 = 3.97 and 1 + 0.66 * 9 = 6.94, so 4 and 7 land just above the cuts. Text that
    // is not a number, such as "n/a", passes through unchanged.
    EXPECT_EQ(body(end.text), "v\nNone\nMissing\nLow\nMedium\nHigh\nHigh\nn/a\n");
}

TEST_F(RunFixture, ANewNameOfAnotherColumnReplacesItInPlace) {
    // The target is already a column of the table, so its values are replaced where it stands; the
    // source column keeps its numbers and nothing is appended.
    auto end = run(entry("v|other|z\n1|a|x\n9|b|y"), {simple("v", false, "other")});
    ASSERT_EQ(end.kind, Kind::Finished);
    EXPECT_EQ(body(end.text), "v|other|z\n1|Low|x\n9|High|y\n");
}

TEST_F(RunFixture, FailuresNameTheColumnAndHandNothingBack) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<NumericRecodeJob> jobs;
        std::string overrides;
        std::string error;
    };
    // In the first case column a can be recoded and b cannot, because equal values leave no range
    // to divide. The end then carries only the error text, without the finished part for a. The
    // two "No numeric data" messages differ in wording between Simple and LLM jobs.
    const Case cases[] = {
        {"all values equal",
         entry("a|b\n1|3\n2|3"),
         {simple("a"), simple("b")},
         "",
         "Recode failed for column 'b'."},
        {"overrides cover every value (Simple)",
         entry("a\n0\n0"),
         {simple("a")},
         "0=Z",
         "No numeric data for column 'a' (or all excluded)."},
        {"overrides cover every value (LLM)",
         entry("a\n0\n0"),
         {llm("a")},
         "0=Z",
         "No numeric data for column 'a'."},
    };
    for (const auto& c : cases) {
        auto end = run(c.content, c.jobs, c.overrides);
        EXPECT_EQ(end.kind, Kind::Failed) << c.name;
        EXPECT_EQ(end.text, c.error) << c.name;
    }
}

TEST_F(RunFixture, ModelScaleOneCallPerColumnWithTheRightModel) {
    // Replies are used in the order they are queued, one per column. The first has text before the
    // JSON and bare infinities, which strict JSON does not allow; the second is fenced and quotes
    // them. Both have to be read.
    router->push_reply("Here: {\"bins\": [-inf, 3, 7, inf], \"labels\": [\"Poor\", \"Fair\", \"Good\"]}");
    router->push_reply("```json\n{\"bins\": [\"-inf\", 5, \"inf\"], \"labels\": [\"Lo\", \"Hi\"]}\n```");
    auto end = run(entry("a|b\n1|1\n5|6\n9|9"), {llm("a"), llm("b", "own-model")});
    ASSERT_EQ(end.kind, Kind::Finished) << end.text;
    // With cuts at 3 and 7, column a gives 1 Poor, 5 Fair and 9 Good. Column b has a single cut at
    // 5, so 6 and 9 are both Hi.
    EXPECT_EQ(body(end.text), "a|b|a_desc|b_desc\n1|1|Poor|Lo\n5|6|Fair|Hi\n9|9|Good|Hi\n");
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].model, "global-model");
    EXPECT_EQ(calls[1].model, "own-model");
    EXPECT_NE(calls[0].prompt_text().find("USER GUIDANCE / CONTEXT: 1=best"), std::string::npos);
}

TEST_F(RunFixture, ModelScaleWithoutLabelsFails) {
    // The bins can be read, but without labels there is nothing to write into the cells, so the
    // scale is refused as a whole.
    router->push_reply("{\"bins\": [-inf, 3, inf]}");
    auto end = run(entry("a\n1\n5"), {llm("a")});
    EXPECT_EQ(end.kind, Kind::Failed);
    EXPECT_EQ(end.text,
              "LLM failed to generate scale for 'a': the model's scale has no usable bins and labels.");
}

TEST_F(RunFixture, ModelScaleThatIsNotReadSaysWhy) {
    router->push_reply("Low, medium and high would suit this column.");
    auto prose = run(entry("a\n1\n5"), {llm("a")});
    EXPECT_EQ(prose.kind, Kind::Failed);
    // Only the start is compared, because the detail in the brackets comes from the attempt to
    // read the answer. A failure of the call itself is quoted with its own message instead, as the
    // second run shows.
    EXPECT_TRUE(
        prose.text.starts_with("LLM failed to generate scale for 'a': the model's answer was not a scale ("))
        << prose.text;
    router->push_failure("quota exceeded");
    auto failed = run(entry("a\n1\n5"), {llm("a")});
    EXPECT_EQ(failed.text, "LLM failed to generate scale for 'a': quota exceeded.");
}

TEST_F(RunFixture, CancelDuringAColumnLetsItFinishAndStopsBeforeTheNext) {
    router->push_reply("{\"bins\": [-inf, 3, inf], \"labels\": [\"L\", \"H\"]}");
    core::NumericRecodeRun r{
        entry("a|b|c\n1|1|1\n5|5|5"), "tbl", {llm("a"), llm("b"), llm("c")}, {}, router, "m"};
    // The abandoned hook is left unset for the first run, so the run has to cope with a hook that
    // is empty.
    core::RecodeRunHooks hooks;
    hooks.cancelled = [this] { return cancel.load(); };
    // Cancelling from the status hook sets the flag while column a is being worked on. One reply
    // is queued and one call expected, so a is still finished and b never reaches the model.
    hooks.status = [this](const std::string&) { cancel = true; };
    auto end = core::run_numerical_recode(r, hooks);
    EXPECT_EQ(end.kind, Kind::Cancelled);
    EXPECT_TRUE(end.text.empty());
    EXPECT_EQ(router->generate_calls().size(), 1u);

    // The cancel flag is still set from the run before, so both conditions hold here and being
    // abandoned has to take precedence.
    hooks.abandoned = [] { return true; };
    EXPECT_EQ(core::run_numerical_recode(r, hooks).kind, Kind::Abandoned);
}

}  // namespace
