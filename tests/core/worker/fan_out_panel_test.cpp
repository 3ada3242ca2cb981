/*
 * Checks the logic behind the fan-out panel without opening a window: which fields a strategy
 * shows, which targets it offers, how many chunks and agents it predicts, and how saved or
 * measured values turn into text. The estimates read sources from a FileCabinet filled in the
 * test, and flow from source_count through raw_estimate to estimate_text, which applies the group
 * size. Most expectations are literal values in case tables, so a change of rule shows up as a
 * particular row. The remaining tests cover the header flag, the count cache and the patterns
 * suggested for a regex split.
 */
#include "core/worker/fan_out_panel.h"

#include "core/workspace/graph_model.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/chunkers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::SourceCount;

// Produces data_lines rows plus one header, so table_of(100) counts as 101 lines unless the header
// is skipped.
std::string table_of(int data_lines) {
    std::string t = "<SourceTable name='t'>\nname|age\n";
    for (int i = 0; i < data_lines; ++i) t += "p" + std::to_string(i) + "|" + std::to_string(i) + "\n";
    return t + "</SourceTable>";
}

// Three headings are level 1 and one is level 2. Level 1 therefore gives three sections, and level
// 3, which no heading has, serves the fallback case.
const std::string DOC_3_HEADINGS =
    "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": \"A\"}, {\"level\": 2, \"text\": \"A.1\"}, "
    "{\"level\": 1, \"text\": \"B\"}, {\"level\": 1, \"text\": "
    "\"C\"}]</Structure>\n<Body>A\nA.1\nB\nC</Body>\n"
    "</SourceDoc>";

TEST(FanOutPanelTest, BlockAdaptsToTheFirstMatchingStrategyWord) {
    struct Case {
        std::string strategy;
        std::string label;
        std::optional<std::string> fixed;
        bool skip;
        bool buttons;
    };
    // An empty optional means the user types the value; a string is the fixed value the panel puts
    // in. Labels can hold words of several strategies: "Sections (DocX)" must give the Level
    // field, although DocX alone is an old name for a row split.
    const Case cases[] = {
        {"JSON List (Dynamic)", "Input:", "N/A", false, false},
        {"Custom Defined", "Regex:", std::nullopt, false, true},
        {"Custom Regex", "Regex:", std::nullopt, false, true},
        {"Rows (Table)", "Rows:", std::nullopt, true, false},
        {"Percentage Split", "% Split:", std::nullopt, false, false},
        {"Category (Table Column)", "Column:", std::nullopt, false, false},
        {"Sections (DocX)", "Level:", std::nullopt, false, false},
        {"Sub-files (PDF)", "Sub-files:", "Auto", false, false},
        {"Repeated (Creative)", "Count:", std::nullopt, false, false},
        {"Combinatorial (Tuple)", "Value:", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        const core::StrategyUi ui = core::strategy_ui(c.strategy);
        EXPECT_EQ(ui.value_label, c.label);
        EXPECT_EQ(ui.fixed_value, c.fixed);
        EXPECT_EQ(ui.skip_header, c.skip);
        EXPECT_EQ(ui.pattern_buttons, c.buttons);
    }
}

TEST(FanOutPanelTest, TargetsArePlainFileTagsOfCabinetKeys) {
    // The cabinet is replaced by a predicate. It accepts k2 as well, so k2's absence from the
    // result is due to its RAG tag and not to a missing key.
    auto has = [](const std::string& k) { return k == "k1" || k == "k2" || k == "a"; };
    // The repeated k1 is listed once, gone is dropped, and the result is sorted: a comes first
    // though its tag stands last.
    EXPECT_EQ(
        core::plain_file_targets("{{FILE:k1}} {{RAG:FILE:k2}} {{FILE:gone}} {{FILE:k1}} {{FILE:a}}", has),
        (std::vector<std::string>{"a", "k1"}));
    EXPECT_TRUE(core::plain_file_targets("no tags", has).empty());

    // Nodes 1, 3 and 4 deleted: the edges from them give nothing.
    const std::map<core::NodeId, std::string> titles = {{2, "Reader"}, {5, "Lister"}, {9, "Me"}};
    // Only edges that end at node 9 matter, so {2, 5} adds nothing. Node 5 comes before node 2, as
    // its edge does; the list is not in id order.
    const std::vector<core::ConnectionRecord> edges = {{1, 9}, {5, 9}, {2, 9}, {2, 5}, {3, 9}};
    EXPECT_EQ(core::json_targets(9, titles, edges),
              (std::vector<std::string>{"Node 5: Lister", "Node 2: Reader"}));

    // A stored target that is no longer offered becomes empty instead of moving to another source
    // unnoticed. Only a target that was empty from the start takes the first choice.
    EXPECT_EQ(core::valid_target("x", {}), "");
    EXPECT_EQ(core::valid_target("x", {"a", "b"}), "");
    EXPECT_EQ(core::valid_target("", {"a", "b"}), "a");
    EXPECT_EQ(core::valid_target("b", {"a", "b"}), "b");
}

TEST(FanOutPanelTest, EstimatesCountEachStrategyAsThePanelDoes) {
    orvex::FileCabinet cabinet;
    cabinet.set("table", table_of(100));
    cabinet.set("small", table_of(4));
    cabinet.set("doc", DOC_3_HEADINGS);
    // Four lines, one of them blank, so a row split counts three.
    cabinet.set("text", "<SourceFile>one\n\ntwo\nthree</SourceFile>");
    cabinet.set("cats", "<SourceTable name='c'>\nkind|n\nx|1\ny|2\nx|3\n</SourceTable>");
    cabinet.set("pdf", "<SourceFile>p</SourceFile>");
    cabinet.set("pdf > page 1", "a");
    cabinet.set("pdf > page 2", "b");
    // Shares the prefix "pdf" but lacks the " > " separator. The sub-file count of 2 fails if keys
    // are matched by the bare name, or if the file itself is counted.
    cabinet.set("pdfx", "c");
    cabinet.set("list", "<SourceFile>## a\nx\n## b\ny</SourceFile>");
    struct Case {
        SourceCount source;
        long long count;
    };
    // Row counts round up: 100 lines by 30 make 4 chunks, and 101 lines by 10 make 11. Percentages
    // go the other way, with 30 giving 3 and 150 giving 0, while 0 is taken as the smallest step
    // and gives 100. Input that cannot be used, such as a missing key, an unknown column, a word
    // for a count or a broken regex, gives 0 and no error.
    const Case cases[] = {
        // Rows count what the run sends: the header only when it is not skipped,
        // N lines a chunk, 30 when the value is not a number.
        {{"Rows (Table)", "table", "10", true}, 10},
        {{"Rows (Table)", "table", "10"}, 11},  // the header goes too
        {{"Rows (Table)", "table", "1"}, 101},
        {{"Rows (Table)", "table", "30", true}, 4},
        {{"Rows (Table)", "table", "N/A", true}, 4},
        {{"Rows (Table)", "text", "2"}, 2},  // every non-blank line counts
        {{"Rows (Table)", "text", "2", true}, 1},
        {{"Rows (Table)", "gone", "10"}, 0},
        {{"Percentage Split", "text", "30"}, 3},
        {{"Percentage Split", "text", "150"}, 0},
        {{"Percentage Split", "text", "0"}, 100},
        {{"Repeated (Creative)", "", "5"}, 5},
        {{"Repeated (Creative)", "", "five"}, 0},
        {{"Sections (DocX)", "doc", "1"}, 3},
        {{"Sections (DocX)", "doc", "3"}, 1},  // at least 1
        {{"Category (Table Column)", "cats", " kind "}, 2},
        {{"Category (Table Column)", "cats", "missing"}, 0},
        {{"Sub-files (PDF)", "pdf", "Auto"}, 2},
        {{"Custom Defined", "list", "^## "}, 2},
        {{"Custom Regex", "list", "(unclosed"}, 0},
        {{"JSON List (Dynamic)", "Node 2: x", "N/A"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.strategy + " " + c.source.target + " " + c.source.value);
        EXPECT_EQ(core::source_count(cabinet, c.source), c.count);
    }

    core::EstimateRequest rows;
    // Ten chunks in groups of 3 need four agents, the last group holding a single chunk. The raw
    // figure keeps the count before grouping.
    rows.main = {"Rows (Table)", "table", "10", true};
    rows.group_size = "3";
    const long long raw = core::raw_estimate(cabinet, rows);
    EXPECT_EQ(core::estimate_text(raw, core::group_size_of(rows.group_size)), "Est. Agents: 4 (Raw: 10)");
    // A group size that is no number acts as 1, so the agents equal the raw count.
    EXPECT_EQ(core::estimate_text(raw, core::group_size_of("x")), "Est. Agents: 10 (Raw: 10)");
    // With nothing to run, the raw part is left out of the text.
    EXPECT_EQ(core::estimate_text(0, 1), "Est. Agents: 0");

    // The two sources are multiplied: four rows with the header skipped, times three level 1
    // sections, give 12 pairs.
    core::EstimateRequest combo;
    combo.combinatorial = true;
    combo.a = {"Rows (Table)", "small", "1", true};
    combo.b = {"Sections (DocX)", "doc", "1"};
    EXPECT_EQ(core::estimate_text(core::raw_estimate(cabinet, combo), 1), "Est. Agents: 12 (Raw: 12)");
}

// "Skip Header?" when a block's split changes: a new row split over a table
// starts on, over other text off; the split the panel opened with keeps its
// stored value; a new split of a mode without the box starts off, so no
// hidden box drops a line.
TEST(FanOutPanelTest, SkipHeaderStartsOnForANewRowSplitOverATable) {
    // The stored flag is off over a table, where a new split would start on. A false result in the
    // first case can thus only come from the stored value.
    const core::FanOutSource stored{"table", "Rows", "1", false};  // an older label, the same mode
    struct Case {
        const char* strategy;
        const char* target;
        bool table;
        bool start;
    };
    const Case cases[] = {
        {"Rows (Table)", "table", true, false},  // the stored split
        {"Rows (Table)", "other", true, true},
        {"Rows (Table)", "text", false, false},
        {"Rows (Table)", "", false, false},
        {"DocX", "other", true, true},  // cut into rows, so a row split
        {"Percentage Split", "other", true, false},
        {"Repeated (Creative)", "table", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.strategy) + " over '" + c.target + "'");
        EXPECT_EQ(core::skip_header_start(stored, c.strategy, c.target, c.table), c.start);
    }
    EXPECT_TRUE(core::skip_header_start({"table", "Rows (Table)", "1", true}, "Rows (Table)", "table", true));
    // Repeated and Repeated (Creative) are one mode, so this still counts as the stored split, and
    // its flag wins over both the hidden box and the absent table.
    EXPECT_TRUE(
        core::skip_header_start({"table", "Repeated (Creative)", "5", true}, "Repeated", "table", false))
        << "stored, even where the box is hidden";

    orvex::FileCabinet cabinet;
    cabinet.set("table", table_of(2));
    cabinet.set("text", "<SourceFile>a\nb</SourceFile>");
    EXPECT_TRUE(orvex::holds_table(cabinet.shared("table")));
    EXPECT_FALSE(orvex::holds_table(cabinet.shared("text")));
    // A key the cabinet does not have is answered with false, so callers need no check of their
    // own first.
    EXPECT_FALSE(orvex::holds_table(cabinet.shared("gone")));
    // The rule the Live Table's picker uses: a document that holds a table is a document.
    cabinet.set(
        "doc",
        "<SourceDoc>\n<Body>\n<SourceTable name='t'>\na|b\n1|2\n</SourceTable>\n</Body>\n</SourceDoc>");
    EXPECT_FALSE(orvex::holds_table(cabinet.shared("doc")));
}

TEST(FanOutPanelTest, CacheKeepsCountsPerContentAndForgetsChangedEntries) {
    orvex::FileCabinet cabinet;
    cabinet.set("table", table_of(20));
    core::EstimateCache cache;
    const SourceCount rows{"Rows (Table)", "table", "10", true};
    // The cache is an optional last argument; the estimate tests above leave it out.
    EXPECT_EQ(core::source_count(cabinet, rows, &cache), 2);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(core::source_count(cabinet, rows, &cache), 2);
    // Still one entry: asking again about the same source and content adds nothing.
    EXPECT_EQ(cache.size(), 1u);
    cabinet.set("table", table_of(35));
    EXPECT_EQ(core::source_count(cabinet, rows, &cache), 4);
    // Changed content gets its own entry, and the count for the old content stays beside it. The
    // cache therefore grows with each change that is counted, and 35 rows by 10 give 4 instead of
    // the earlier 2.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(FanOutPanelTest, SavedValuesFallBackAsTheSaveStoresThem) {
    // Zero is kept as a stored factor but becomes 1 as a group size, because the estimate divides
    // by the size. Code that saves and code that counts must each use its own function.
    EXPECT_EQ(core::grouping_factor_of("0"), 0);
    EXPECT_EQ(core::grouping_factor_of("two"), 1);
    EXPECT_EQ(core::group_size_of("0"), 1);
    // A blank threshold is saved as 30, and other text is trimmed.
    EXPECT_EQ(core::saved_threshold("  "), "30");
    EXPECT_EQ(core::saved_threshold(" 12 "), "12");
}

TEST(FanOutPanelTest, RuntimeHintWritesSecondsAndMinutes) {
    // A negative time stands for no measurement and shows as a dash.
    EXPECT_EQ(core::runtime_text(-1), "\u2014");
    EXPECT_EQ(core::runtime_text(12.34), "12.3s");
    EXPECT_EQ(core::runtime_text(59.94), "59.9s");
    // From a minute up, the seconds are cut and not rounded: 125.7 leaves 5.7 after two minutes
    // and shows 5s. A rest of zero seconds is left out, as in 120.4.
    EXPECT_EQ(core::runtime_text(125.7), "2m 5s");
    EXPECT_EQ(core::runtime_text(120.4), "2m");
    core::ManagerEstimates figures;
    EXPECT_EQ(core::runtime_hint(figures), "Per agent: \u2014 | Total: \u2014");
    figures.avg_runtime_per_agent_sec = 4.25;
    // One figure is not enough: both stay dashes until the average and the total are known.
    EXPECT_EQ(core::runtime_hint(figures), "Per agent: \u2014 | Total: \u2014");
    figures.total_runtime_sec = 61.0;
    // 4.25 is exact in binary and lies halfway, so formatting to one decimal rounds to the even
    // digit, 4.2. Rounding halves up would give 4.3 and break this text.
    EXPECT_EQ(core::runtime_hint(figures), "Per agent: 4.2s | Total: 1m 1s");
}

TEST(FanOutPanelTest, HeaderCandidatesCountLineStarts) {
    const std::string entry =
        "<SourceDoc>\n<Body>1. One\n2. Two\n   3. Three\n** bold\n** again\n#tag x\n"
        "IV. Four\nA. Alpha\n\nplain</Body></SourceDoc>";
    const auto found = core::header_candidates(entry);
    // The checks below index up to found[4], so a shorter list has to stop the test here. More
    // candidates may follow the five.
    ASSERT_GE(found.size(), 5u);
    // Higher counts come first. The indented "3." is counted with the other numbers, which makes
    // 3. The one line "#tag x" yields two candidates, the bare sign and the whole tag.
    EXPECT_EQ(found[0], (core::HeaderCandidate{"^\\d+\\.", 3}));
    EXPECT_EQ(found[1], (core::HeaderCandidate{"**", 2}));
    EXPECT_EQ(found[2], (core::HeaderCandidate{"#", 1}));
    EXPECT_EQ(found[3], (core::HeaderCandidate{"#tag", 1}));
    EXPECT_EQ(found[4], (core::HeaderCandidate{"^[IVX]+\\.", 1}));
    EXPECT_EQ(core::candidate_label(found[0]), "^\\d+\\.  (Count: 3)");
    // A candidate that starts with ^ is already a regex and passes unchanged. Other text is
    // literal and must be escaped, since a bare ** is not a valid pattern.
    EXPECT_EQ(core::pattern_for_candidate("^\\d+\\."), "^\\d+\\.");
    EXPECT_EQ(core::pattern_for_candidate("^custom"), "^custom");
    EXPECT_EQ(core::pattern_for_candidate("**"), "\\*\\*");
    EXPECT_TRUE(core::header_candidates("<SourceFile>plain\ntext</SourceFile>").empty());
    // Without a Body element every tag is removed first.
    EXPECT_EQ(core::header_candidates("<SourceFile>- a\n- b</SourceFile>"),
              (std::vector<core::HeaderCandidate>{{"-", 2}}));
}

TEST(FanOutPanelTest, RegexSampleIsTheBodyCutTo3000Characters) {
    EXPECT_EQ(core::regex_sample("<SourceDoc><Body>a\nb</Body></SourceDoc>"), "a\nb");
    EXPECT_EQ(core::regex_sample("no body"), "no body");
    std::string long_text;
    for (int i = 0; i < 4000; ++i) long_text += "\u00e9";
    // Each é takes two bytes in UTF-8, so 3000 characters are 6000 bytes. A limit counted in bytes
    // would keep only half of them.
    EXPECT_EQ(core::regex_sample(long_text), long_text.substr(0, 6000));
}

}  // namespace
