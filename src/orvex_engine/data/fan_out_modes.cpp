/*
 * Holds the table of fan-out modes and answers questions about it. The table is built on the first
 * call and does not change afterwards, so references and pointers to its rows stay valid while the
 * program runs. It carries two orders: the position of a row is the order in which labels and
 * tooltip sentences are listed, while precedence decides which row claims a stored label. A label
 * is turned into a mode by read_fan_out_mode, and the mode into its row by fan_out_row.
 */
#include "orvex_engine/data/fan_out_modes.h"

#include <algorithm>

namespace orvex {

const std::vector<FanOutModeRow>& fan_out_modes() {
    using M = FanOutMode;
    using Cut = FanOutCut;
    using Count = FanOutCount;
    // Designated initializers must follow the order in which FanOutModeRow declares its fields. A
    // flag left out is false, and a tip or fixed_value left out is an empty string; mode, label,
    // precedence, value_label, count, cut and help have no default and are given in each row.
    // Precedence values must differ, since the sort that uses them does not keep the order of
    // equal ones.
    static const std::vector<FanOutModeRow> rows = {
        {.mode = M::Rows,
         .label = FAN_OUT_ROWS,
         .words = {"Rows"},
         .precedence = 9,
         .for_node = true,
         .for_source = true,
         .value_label = "Rows:",
         .skip_header_box = true,
         .count = Count::RowBatches,
         .cut = Cut::RowBatches,
         .help = "batches of table rows or text lines (a number of lines per chunk)",
         .tip = "Rows (Table): Split by row count."},
        {.mode = M::Percentage,
         .label = FAN_OUT_PERCENTAGE,
         .words = {"Percentage"},
         .precedence = 6,
         .for_node = true,
         .for_source = true,
         .value_label = "% Split:",
         .count = Count::PercentParts,
         .cut = Cut::PercentParts,
         .help = "parts of a given percent of the content each",
         .tip = "Percentage: Split by % of content."},
        {.mode = M::Category,
         .label = FAN_OUT_CATEGORY,
         .words = {"Category"},
         .precedence = 7,
         .for_node = true,
         .for_source = true,
         .value_label = "Column:",
         .count = Count::ColumnValues,
         .cut = Cut::ColumnValues,
         .help = "one chunk per distinct value of a table column",
         .tip = "Category: Split by unique values in a column."},
        {.mode = M::Sections,
         .label = FAN_OUT_SECTIONS,
         .words = {"Sections"},
         .precedence = 5,
         .for_node = true,
         .for_source = true,
         .value_label = "Level:",
         .count = Count::OutlineItems,
         .cut = Cut::DocumentSections,
         .help = "the sections of a structured document at a heading level",
         .tip = "Sections (DocX): By heading level."},
        {.mode = M::SubFiles,
         .label = FAN_OUT_SUB_FILES,
         .words = {"PDF"},
         .precedence = 2,
         .for_node = true,
         .for_source = true,
         .value_label = "Sub-files:",
         .fixed_value = "Auto",
         .count = Count::SubFiles,
         .cut = Cut::SubFiles,
         .help = "one chunk per entry filed under the source (the pages or parts of an imported PDF)"},
        // Its chunks are the pairs of its two sources; a single source so labelled is cut into rows.
        {.mode = M::Combinatorial,
         .label = FAN_OUT_COMBINATORIAL,
         .words = {"Combinatorial"},
         .precedence = 0,
         .for_node = true,
         .value_label = "Value:",
         .two_sources = true,
         .count = Count::Nothing,
         .cut = Cut::RowBatches,
         .help = "every pair of a chunk of source A and a chunk of source B",
         .tip = "Combinatorial: Combine two sources (e.g. A\u00D7B)."},
        {.mode = M::JsonList,
         .label = FAN_OUT_JSON_LIST,
         .words = {"JSON"},
         .precedence = 1,
         .for_node = true,
         .value_label = "Input:",
         .fixed_value = "N/A",
         .upstream_target = true,
         .count = Count::Nothing,
         .cut = Cut::JsonItems,
         .help = "one chunk per item of a JSON list that an earlier worker wrote",
         .tip = "JSON List: From upstream JSON."},
        {.mode = M::Repeated,
         .label = FAN_OUT_REPEATED,
         .words = {"Repeated"},
         .precedence = 8,
         .for_node = true,
         .value_label = "Count:",
         .count = Count::TypedCount,
         .cut = Cut::RowBatches,
         .help = "row batches, as Rows"},
        {.mode = M::CustomDefined,
         .label = FAN_OUT_CUSTOM_DEFINED,
         .words = {"Custom Defined"},
         .precedence = 4,
         .for_node = true,
         .for_source = true,
         .value_label = "Regex:",
         .pattern_box = true,
         .count = Count::PatternSlices,
         .cut = Cut::PatternSlices,
         .help = "slices cut by a pattern the user gives",
         .tip = "Custom: Regex or defined chunks."},
        {.mode = M::CustomRegex,
         .label = FAN_OUT_CUSTOM_REGEX,
         .words = {"Custom Regex"},
         .precedence = 3,
         .for_source = true,
         .value_label = "Regex:",
         .pattern_box = true,
         .count = Count::PatternSlices,
         .cut = Cut::PatternSlices,
         .help = "slices cut by a pattern the user gives"},
    };
    return rows;
}

const FanOutModeRow& fan_out_row(FanOutMode mode) {
    const auto& rows = fan_out_modes();
    // The search result is dereferenced without a check for the end, so each FanOutMode value
    // needs a row in the table. A new enum value without one would make this undefined behaviour.
    return *std::find_if(rows.begin(), rows.end(), [&](const FanOutModeRow& r) { return r.mode == mode; });
}

FanOutMode read_fan_out_mode(std::string_view label) {
    // Pointers are sorted rather than the rows, because the table itself must keep the order in
    // which the panel offers the modes. The list is built once; calling fan_out_modes() inside
    // makes sure the rows it points to exist first.
    static const std::vector<const FanOutModeRow*> in_order = [] {
        std::vector<const FanOutModeRow*> order;
        for (const FanOutModeRow& row : fan_out_modes()) order.push_back(&row);
        std::sort(order.begin(), order.end(), [](const FanOutModeRow* a, const FanOutModeRow* b) {
            return a->precedence < b->precedence;
        });
        return order;
    }();
    for (const FanOutModeRow* row : in_order) {
        for (std::string_view word : row->words) {
            // The match is case-sensitive and may be anywhere in the label. A label holding both
            // "JSON" and "Rows" reads as JsonList, since precedence 1 is tried before 9; this is
            // why Rows comes last.
            if (label.find(word) != std::string_view::npos) return row->mode;
        }
    }
    return FanOutMode::Rows;
}

std::vector<std::string> fan_out_node_labels() {
    std::vector<std::string> labels;
    for (const FanOutModeRow& row : fan_out_modes()) {
        // This leaves out Custom Regex only, which is offered for sources but not for a node.
        if (row.for_node) labels.emplace_back(row.label);
    }
    return labels;
}

std::vector<std::string> fan_out_source_labels() {
    std::vector<std::string> labels;
    for (const FanOutModeRow& row : fan_out_modes()) {
        // Combinatorial, JSON List and Repeated are not offered here, so a combinatorial source
        // cannot be set to be combinatorial itself.
        if (row.for_source) labels.emplace_back(row.label);
    }
    return labels;
}

std::string fan_out_modes_tip() {
    std::string tip;
    for (const FanOutModeRow& row : fan_out_modes()) {
        // A row without a sentence has an empty string, never null, so reading its first character
        // is enough. Skipping it before the blank is added keeps double blanks out of the tooltip.
        if (*row.tip == '\0') continue;
        if (!tip.empty()) tip += ' ';
        tip += row.tip;
    }
    return tip;
}

}  // namespace orvex
