/*
 * Holds the table of fan-out modes to its rules: each row has its own mode and label, can be found
 * again by either, and is offered for a node, a source or both. The two label lists and the tip
 * are compared with literal text, so a changed word or order shows up here. The label reader is
 * then given short, mixed and unknown labels to fix which mode each one gets.
 */
#include "orvex_engine/data/fan_out_modes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using orvex::FanOutMode;

TEST(FanOutModes, EveryModeHasOneRowReadBackFromItsLabel) {
    std::set<FanOutMode> modes;
    std::set<std::string> labels;
    // The row is taken by reference because its address is compared below; a copy would never be
    // equal.
    for (const orvex::FanOutModeRow& row : orvex::fan_out_modes()) {
        SCOPED_TRACE(row.label);
        // insert reports false in second for a value already in the set, which is how a repeated
        // mode or label is caught.
        EXPECT_TRUE(modes.insert(row.mode).second);
        EXPECT_TRUE(labels.insert(row.label).second);
        EXPECT_EQ(&orvex::fan_out_row(row.mode), &row);
        EXPECT_EQ(orvex::read_fan_out_mode(row.label), row.mode);
        EXPECT_TRUE(row.for_node || row.for_source);
        EXPECT_NE(*row.help, '\0');
    }
    // Works as a count of the modes as long as CustomRegex stays the last enumerator and the
    // values run from 0 without gaps. As no mode repeats, equal counts mean that each has a row. A
    // new mode therefore goes before CustomRegex.
    EXPECT_EQ(modes.size(), static_cast<size_t>(FanOutMode::CustomRegex) + 1);

    // Order counts in both lists. Pairs, JSON lists and repeats are offered for nodes only, Custom
    // Regex for sources only.
    EXPECT_EQ(orvex::fan_out_node_labels(),
              (std::vector<std::string>{"Rows (Table)", "Percentage Split", "Category (Table Column)",
                                        "Sections (DocX)", "Sub-files (PDF)", "Combinatorial (Tuple)",
                                        "JSON List (Dynamic)", "Repeated (Creative)", "Custom Defined"}));
    EXPECT_EQ(
        orvex::fan_out_source_labels(),
        (std::vector<std::string>{"Rows (Table)", "Percentage Split", "Category (Table Column)",
                                  "Sections (DocX)", "Sub-files (PDF)", "Custom Defined", "Custom Regex"}));
}

// Labels written by older projects, and labels that name no mode, read as
// the chunker has always cut them.
TEST(FanOutModes, OlderLabelsReadAsTheChunkerCutsThem) {
    struct Case {
        const char* label;
        FanOutMode mode;
    };
    // A label need not be complete, but it must hold enough: "Custom Regex (Advanced)" reads as
    // CustomRegex, while "Custom" or "Regex" alone falls back to Rows, as the empty label does.
    const Case cases[] = {
        {"Rows", FanOutMode::Rows},
        {"Percentage", FanOutMode::Percentage},
        {"Category", FanOutMode::Category},
        {"Sections", FanOutMode::Sections},
        {"PDF", FanOutMode::SubFiles},
        {"Combinatorial", FanOutMode::Combinatorial},
        {"JSON", FanOutMode::JsonList},
        {"JSON List", FanOutMode::JsonList},
        {"Repeated", FanOutMode::Repeated},
        {"Custom Regex (Advanced)", FanOutMode::CustomRegex},
        // Neither the sections nor the pattern chunker takes these: they cut rows.
        {"DocX", FanOutMode::Rows},
        {"Custom", FanOutMode::Rows},
        {"Regex", FanOutMode::Rows},
        {"", FanOutMode::Rows},
        {"rows (table)", FanOutMode::Rows},
        // The run looks for the pairs and the list before the cuts of one source.
        {"Combinatorial Rows", FanOutMode::Combinatorial},
        {"JSON Sections", FanOutMode::JsonList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(orvex::read_fan_out_mode(c.label), c.mode);
    }
}

TEST(FanOutModes, TheModeListTipIsTheRowsSentences) {
    EXPECT_EQ(
        orvex::fan_out_modes_tip(),
        "Rows (Table): Split by row count. Percentage: Split by % of content. Category: Split by unique "
        "values in a column. Sections (DocX): By heading level. Combinatorial: Combine two sources "
        "(e.g. A\u00D7B). JSON List: From upstream JSON. Custom: Regex or defined chunks.");
}

}  // namespace
