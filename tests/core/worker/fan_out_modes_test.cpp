/*
 * Sends strategy labels, current and old, through the panel's settings, its chunk estimate and the
 * chunker, and fails where the three disagree. The fixture fills a cabinet with small sources;
 * sample() picks the source and value that suit a mode, and estimate() and chunks() push that same
 * sample down the two paths. Expected settings come from the mode registry's rows, so a new
 * registry row is tested without editing the loops. The last test pins literal values for a few
 * old labels instead of asking the registry.
 */
#include "core/worker/fan_out_panel.h"

#include "fakes/chunk_samples.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/fan_out_modes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// Every mode label, and every label older projects stored, through the
// settings panel's block, its estimate and the chunker: all three read the
// same mode.
namespace {

using chunk_samples::names_of;
using orvex::FanOutCount;
using orvex::FanOutMode;

// The header line is not counted in data_lines: table_of(10) holds eleven lines between its tags,
// ten once the header is skipped.
std::string table_of(int data_lines) {
    std::string t = "<SourceTable name='t'>\nname|age\n";
    for (int i = 0; i < data_lines; ++i) t += "p" + std::to_string(i) + "|" + std::to_string(i) + "\n";
    return t + "</SourceTable>";
}

struct Sample {
    std::string target;
    std::string value;
    bool skip_header = false;
};

class FanOutModesTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so a test may change the cabinet without
    // touching another. The keys set here are the targets that sample() names.
    FanOutModesTest() {
        cabinet.set("table", table_of(10));
        cabinet.set("text", "<SourceFile>a\nb\nc\nd\ne\nf\ng\nh</SourceFile>");
        // Three rows but two distinct kinds, x and y, so a split on kind makes two chunks, not
        // three.
        cabinet.set("cats", "<SourceTable name='c'>\nkind|n\nx|1\ny|2\nx|3\n</SourceTable>");
        // Of the four headings, A, B and C are level 1 and A.1 is level 2, so a split at level 1
        // gives three sections and A.1 stays inside A.
        cabinet.set(
            "doc",
            "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": \"A\"}, {\"level\": 2, \"text\": "
            "\"A.1\"}, {\"level\": 1, \"text\": \"B\"}, {\"level\": 1, \"text\": \"C\"}]</Structure>\n"
            "<Body>A\none\nA.1\ntwo\nB\nthree\nC\nfour</Body>\n</SourceDoc>");
        cabinet.set("pdf", "<SourceFile>p</SourceFile>");
        // Pages belong to their file through the key alone: the file's key, then " > ", then the
        // page's name.
        cabinet.set("pdf > page 1", "a");
        cabinet.set("pdf > page 2", "b");
        cabinet.set("list", "<SourceFile>## a\nx\n## b\ny</SourceFile>");
        cabinet.set("json", "<SourceFile>[1, 2, 3]</SourceFile>");
    }

    // A source each mode cuts into several chunks.
    Sample sample(FanOutMode mode) const {
        // There is no default branch, so a compiler with switch warnings on can point out a mode
        // added later without a sample.
        switch (mode) {
            case FanOutMode::Rows:
                return {"table", "3", true};
            case FanOutMode::Percentage:
                return {"text", "25"};
            case FanOutMode::Category:
                return {"cats", "kind"};
            case FanOutMode::Sections:
                return {"doc", "1"};
            case FanOutMode::SubFiles:
                return {"pdf", "Auto"};
            case FanOutMode::JsonList:
                return {"json", "N/A"};
            case FanOutMode::CustomDefined:
            case FanOutMode::CustomRegex:
                return {"list", "^## "};
            case FanOutMode::Combinatorial:
            case FanOutMode::Repeated:
                break;
        }
        // Reached by Repeated and Combinatorial. The value 4 is also the literal that the
        // typed-count check below expects.
        return {"table", "4", true};
    }

    long long estimate(const std::string& label, const Sample& s) const {
        return core::source_count(cabinet, {label, s.target, s.value, s.skip_header});
    }
    std::vector<std::string> chunks(const std::string& label, const Sample& s) const {
        // The chunker takes the target before the label, while the estimate takes the label first.
        // Both are strings, so swapped arguments would still compile.
        return names_of(orvex::source_chunks(cabinet, s.target, label, s.value, s.skip_header));
    }

    orvex::FileCabinet cabinet;
};

// Labels written by older projects or by hand, besides the registry's own.
const char* const OLDER_LABELS[] = {"Rows",     "Percentage",    "Category", "Sections", "PDF",   "JSON",
                                    "Repeated", "Combinatorial", "DocX",     "Custom",   "Regex", ""};

TEST_F(FanOutModesTest, PanelEstimateAndChunkerReadEveryLabelAsOneMode) {
    std::vector<std::string> labels;
    for (const orvex::FanOutModeRow& row : orvex::fan_out_modes()) labels.emplace_back(row.label);
    for (const char* older : OLDER_LABELS) labels.emplace_back(older);
    for (const std::string& label : labels) {
        SCOPED_TRACE("label '" + label + "'");
        // The row found for the label supplies the expected values; an old label must behave like
        // that row's own label in each check below.
        const orvex::FanOutModeRow& row = orvex::fan_out_row_of(label);
        const core::StrategyUi ui = core::strategy_ui(label);
        EXPECT_EQ(ui.value_label, row.value_label);
        // A missing fixed value is compared as an empty string, the form the registry's row is
        // expected to use for none.
        EXPECT_EQ(ui.fixed_value.value_or(""), row.fixed_value);
        EXPECT_EQ(ui.skip_header, row.skip_header_box);
        EXPECT_EQ(ui.pattern_buttons, row.pattern_box);
        EXPECT_EQ(core::shows_two_sources(label), row.mode == FanOutMode::Combinatorial);
        EXPECT_EQ(core::targets_upstream_nodes(label), row.mode == FanOutMode::JsonList);
        // The label counts and cuts every sample as its mode's own label does.
        for (const orvex::FanOutModeRow& other : orvex::fan_out_modes()) {
            // The label also gets sources made for other modes, such as a row split over the JSON
            // list, so the readings must agree on ill-fitting input too.
            const Sample s = sample(other.mode);
            SCOPED_TRACE(std::string("sample of ") + other.label);
            EXPECT_EQ(estimate(label, s), estimate(row.label, s));
            EXPECT_EQ(chunks(label, s), chunks(row.label, s));
        }
    }
}

// Where the estimate counts chunks, it counts the chunks the run will make.
TEST_F(FanOutModesTest, EstimateCountsTheChunksTheChunkerMakes) {
    for (const orvex::FanOutModeRow& row : orvex::fan_out_modes()) {
        SCOPED_TRACE(row.label);
        const Sample s = sample(row.mode);
        const auto made = chunks(row.label, s);
        switch (row.count) {
            case FanOutCount::Nothing:
                EXPECT_EQ(estimate(row.label, s), 0);
                break;
            case FanOutCount::TypedCount:
                EXPECT_EQ(estimate(row.label, s), 4);
                EXPECT_EQ(estimate(row.label, {"", "4"}), 4) << "no target needed";
                break;
            default:
                // Demands a real split first: without it, an estimate and a chunker that both gave
                // 0 or 1 would pass as equal.
                EXPECT_GT(made.size(), 1u);
                EXPECT_EQ(estimate(row.label, s), static_cast<long long>(made.size()));
        }
        // With the header sent or not, and with a value that is no number.
        if (row.count == FanOutCount::RowBatches) {
            // Three variants of the row sample: the header flag flipped, a value that falls back
            // to the default batch size, and plain text instead of a table. In the last, eight
            // lines less the first leave seven, which batches of 3 cut into three chunks.
            for (const Sample& other : {Sample{s.target, s.value, !s.skip_header},
                                        Sample{s.target, "N/A", false}, Sample{"text", "3", true}}) {
                SCOPED_TRACE(other.target + " " + other.value + (other.skip_header ? " skip" : ""));
                EXPECT_EQ(estimate(row.label, other),
                          static_cast<long long>(chunks(row.label, other).size()));
            }
        }
    }
}

// The labels the panel used to show or count by other words than the chunker cut them.
TEST_F(FanOutModesTest, DriftedOlderLabelsShowAndCountAsTheyAreCut) {
    struct Case {
        const char* label;
        const char* value_label;
        bool skip_header;
        bool pattern_buttons;
        Sample source;
        long long count;
        std::vector<std::string> chunks;
    };
    // Ten data lines in batches of 5 give two batches; with the header kept, eleven lines would
    // give three. The bare words DocX, Custom and Regex are cut as rows, so they must not show the
    // Level field or the pattern buttons.
    const Case cases[] = {
        {"Sections", "Level:", false, false, {"doc", "1"}, 3, {"A", "B", "C"}},
        {"DocX", "Rows:", true, false, {"table", "5", true}, 2, {"Batch 0", "Batch 1"}},
        {"Custom", "Rows:", true, false, {"table", "5", true}, 2, {"Batch 0", "Batch 1"}},
        {"Regex", "Rows:", true, false, {"table", "5", true}, 2, {"Batch 0", "Batch 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const core::StrategyUi ui = core::strategy_ui(c.label);
        EXPECT_EQ(ui.value_label, c.value_label);
        EXPECT_EQ(ui.skip_header, c.skip_header);
        EXPECT_EQ(ui.pattern_buttons, c.pattern_buttons);
        EXPECT_EQ(estimate(c.label, c.source), c.count);
        EXPECT_EQ(chunks(c.label, c.source), c.chunks);
    }
}

}  // namespace
