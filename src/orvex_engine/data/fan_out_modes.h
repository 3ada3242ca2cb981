#pragma once

#include <string>
#include <string_view>
#include <vector>

// The fan-out modes, one row each: the label stored in a node's settings, how
// the settings panel shows a source of that mode, what its estimate counts and
// how the chunker cuts it. The chunker, the run, the panel and the designer's
// reference all read their modes from here; adding a mode is one row, and one
// chunker when it cuts a source in a new way.
namespace orvex {

enum class FanOutMode {
    Rows,
    Percentage,
    Category,
    Sections,
    SubFiles,
    Combinatorial,
    JsonList,
    Repeated,
    CustomDefined,
    CustomRegex,
};

// How the chunker cuts one source.
enum class FanOutCut {
    RowBatches,        // lines per chunk
    PercentParts,      // parts of a percent of the content each
    ColumnValues,      // one chunk per distinct value of a table column
    DocumentSections,  // the sections at a heading level
    SubFiles,          // the cabinet entries filed under the source
    JsonItems,         // the items of the first JSON list
    PatternSlices,     // slices cut by a pattern
};

// What the panel's estimate counts for one source.
enum class FanOutCount {
    RowBatches,     // the row chunks the run cuts: the header only with "Skip Header?" left out
    PercentParts,   // 100 // N
    ColumnValues,   // distinct values of the column
    OutlineItems,   // outline items at level N, at least 1
    SubFiles,       // keys below the target
    PatternSlices,  // slices of the pattern
    TypedCount,     // the value itself; no target needed
    Nothing,        // 0 (the count comes from elsewhere, or is unknown before the run)
};

// Stored labels.
inline constexpr const char* FAN_OUT_ROWS = "Rows (Table)";
inline constexpr const char* FAN_OUT_PERCENTAGE = "Percentage Split";
inline constexpr const char* FAN_OUT_CATEGORY = "Category (Table Column)";
inline constexpr const char* FAN_OUT_SECTIONS = "Sections (DocX)";
inline constexpr const char* FAN_OUT_SUB_FILES = "Sub-files (PDF)";
inline constexpr const char* FAN_OUT_COMBINATORIAL = "Combinatorial (Tuple)";
inline constexpr const char* FAN_OUT_JSON_LIST = "JSON List (Dynamic)";
inline constexpr const char* FAN_OUT_REPEATED = "Repeated (Creative)";
inline constexpr const char* FAN_OUT_CUSTOM_DEFINED = "Custom Defined";
inline constexpr const char* FAN_OUT_CUSTOM_REGEX = "Custom Regex";

struct FanOutModeRow {
    FanOutMode mode;
    const char* label;
    // Words that tell the mode in a stored label (older ones say "Rows"); a
    // label is read by the first row, in `precedence` order, whose word it contains.
    std::vector<std::string_view> words;
    int precedence;
    bool for_node = false;    // offered as a node's mode
    bool for_source = false;  // offered for each source of the combinatorial mode
    // The source block: the value box's label, the text it is fixed to (then
    // disabled; empty: editable), and the boxes shown beside it.
    const char* value_label;
    const char* fixed_value = "";
    bool skip_header_box = false;
    bool pattern_box = false;  // the pattern suggestion and detection buttons
    // The node's settings: two sources (A and B) instead of one; the target
    // is an upstream node's result rather than a cabinet entry.
    bool two_sources = false;
    bool upstream_target = false;
    FanOutCount count;
    FanOutCut cut;
    const char* help;      // what its chunks are, for the designer's reference
    const char* tip = "";  // its sentence in the mode list's tooltip; empty: none
};

// Every mode, in the order the panel offers them.
const std::vector<FanOutModeRow>& fan_out_modes();
const FanOutModeRow& fan_out_row(FanOutMode mode);

// The mode of a stored label, older labels included. A label that names no
// mode is cut into row batches, so it reads as Rows.
FanOutMode read_fan_out_mode(std::string_view label);
inline const FanOutModeRow& fan_out_row_of(std::string_view label) {
    return fan_out_row(read_fan_out_mode(label));
}

// The labels offered for a node, and for each combinatorial source.
std::vector<std::string> fan_out_node_labels();
std::vector<std::string> fan_out_source_labels();
// The mode list's tooltip: the rows' sentences joined by blanks.
std::string fan_out_modes_tip();

}  // namespace orvex
