#include "orvex_engine/data/fan_out_modes.h"

#include <algorithm>

namespace orvex {

const std::vector<FanOutModeRow>& fan_out_modes() {
    using M = FanOutMode;
    using Cut = FanOutCut;
    using Count = FanOutCount;
    // clang-format off
    static const std::vector<FanOutModeRow> rows = {
        {M::Rows, FAN_OUT_ROWS, {"Rows"}, 9, true, true,
         "Rows:", "", true, false, false, false, Count::RowBatches, Cut::RowBatches,
         "batches of table rows or text lines (a number of lines per chunk)",
         "Rows (Table): Split by row count."},
        {M::Percentage, FAN_OUT_PERCENTAGE, {"Percentage"}, 6, true, true,
         "% Split:", "", false, false, false, false, Count::PercentParts, Cut::PercentParts,
         "parts of a given percent of the content each",
         "Percentage: Split by % of content."},
        {M::Category, FAN_OUT_CATEGORY, {"Category"}, 7, true, true,
         "Column:", "", false, false, false, false, Count::ColumnValues, Cut::ColumnValues,
         "one chunk per distinct value of a table column",
         "Category: Split by unique values in a column."},
        {M::Sections, FAN_OUT_SECTIONS, {"Sections"}, 5, true, true,
         "Level:", "", false, false, false, false, Count::OutlineItems, Cut::DocumentSections,
         "the sections of a structured document at a heading level",
         "Sections (DocX): By heading level."},
        {M::SubFiles, FAN_OUT_SUB_FILES, {"PDF"}, 2, true, true,
         "Sub-files:", "Auto", false, false, false, false, Count::SubFiles, Cut::SubFiles,
         "one chunk per entry filed under the source (the pages or parts of an imported PDF)",
         ""},
        // Its chunks are the pairs of its two sources; a single source so labelled is cut into rows.
        {M::Combinatorial, FAN_OUT_COMBINATORIAL, {"Combinatorial"}, 0, true, false,
         "Value:", "", false, false, true, false, Count::Nothing, Cut::RowBatches,
         "every pair of a chunk of source A and a chunk of source B",
         "Combinatorial: Combine two sources (e.g. A\u00D7B)."},
        {M::JsonList, FAN_OUT_JSON_LIST, {"JSON"}, 1, true, false,
         "Input:", "N/A", false, false, false, true, Count::Nothing, Cut::JsonItems,
         "one chunk per item of a JSON list that an earlier worker wrote",
         "JSON List: From upstream JSON."},
        {M::Repeated, FAN_OUT_REPEATED, {"Repeated"}, 8, true, false,
         "Count:", "", false, false, false, false, Count::TypedCount, Cut::RowBatches,
         "row batches, as Rows",
         ""},
        {M::CustomDefined, FAN_OUT_CUSTOM_DEFINED, {"Custom Defined"}, 4, true, true,
         "Regex:", "", false, true, false, false, Count::PatternSlices, Cut::PatternSlices,
         "slices cut by a pattern the user gives",
         "Custom: Regex or defined chunks."},
        {M::CustomRegex, FAN_OUT_CUSTOM_REGEX, {"Custom Regex"}, 3, false, true,
         "Regex:", "", false, true, false, false, Count::PatternSlices, Cut::PatternSlices,
         "slices cut by a pattern the user gives",
         ""},
    };
    // clang-format on
    return rows;
}

const FanOutModeRow& fan_out_row(FanOutMode mode) {
    const auto& rows = fan_out_modes();
    return *std::find_if(rows.begin(), rows.end(), [&](const FanOutModeRow& r) { return r.mode == mode; });
}

FanOutMode read_fan_out_mode(std::string_view label) {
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
            if (label.find(word) != std::string_view::npos) return row->mode;
        }
    }
    return FanOutMode::Rows;
}

std::vector<std::string> fan_out_node_labels() {
    std::vector<std::string> labels;
    for (const FanOutModeRow& row : fan_out_modes()) {
        if (row.for_node) labels.emplace_back(row.label);
    }
    return labels;
}

std::vector<std::string> fan_out_source_labels() {
    std::vector<std::string> labels;
    for (const FanOutModeRow& row : fan_out_modes()) {
        if (row.for_source) labels.emplace_back(row.label);
    }
    return labels;
}

std::string fan_out_modes_tip() {
    std::string tip;
    for (const FanOutModeRow& row : fan_out_modes()) {
        if (*row.tip == '\0') continue;
        if (!tip.empty()) tip += ' ';
        tip += row.tip;
    }
    return tip;
}

}  // namespace orvex
