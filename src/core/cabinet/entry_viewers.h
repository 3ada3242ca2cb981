#pragma once

#include "core/cabinet/cabinet_tool_result.h"
#include "orvex_engine/data/content_analyzer.h"

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What the entry viewers show, without widgets: the table viewer's pages and
// column widths, the text viewer's size line, the structure viewer's tree with
// its collapsed headings, and the explode of a document into sections.
namespace core {

inline constexpr size_t TABLE_PAGE_ROWS = 30;
// A missing cell as the table viewer writes it.
inline constexpr const char* MISSING_CELL_TEXT = "nan";

// (rows - 1) / 30 + 1 for a table with rows, 1 for an empty one.
size_t table_page_count(size_t rows);
// 100 pixels for fewer than 20 columns, 80 otherwise.
int table_column_width(size_t columns);
// "Page {page + 1} / {count}"
std::string table_page_label(size_t page, size_t count);
// "Rows: {rows} | Cols: {columns}"
std::string table_shape_label(size_t rows, size_t columns);
// "Size: 1,234 chars": characters (code points), thousands separated by ",".
std::string text_size_label(std::string_view content);

// One row of the structure viewer's tree.
struct StructureRow {
    size_t index = 0;  // in the heading list
    int level = 0;
    std::string text;
    bool has_children = false;  // the next heading is deeper: a toggle button
    bool collapsed = false;
};
// The rows drawn for the headings, the subtrees of collapsed ones left out
// (a collapsed heading inside a skipped subtree keeps its state for later).
std::vector<StructureRow> structure_rows(const std::vector<orvex::StructureEntry>& headings,
                                         const std::set<size_t>& collapsed);

// The explode's split level of a drop-down choice: "H2" 2, "H3" 3, "All" -1, else 1.
int explode_split_level(std::string_view choice);

inline constexpr const char* EXPLODE_CHOICES[] = {"Level 1 (H1)", "Level 2 (H2)", "Level 3 (H3)",
                                                  "All Headers (Hierarchy)"};

// What "Explode 💥" asks and gives. confirm gets the "Split '{key}'?" question,
// low_yield the "Try Regex backup?" one; each answers yes or no.
struct ExplodeQuestions {
    std::function<bool(const std::string& question)> confirm;
    std::function<bool(const std::string& question)> low_yield;
};
struct ExplodeOutcome {
    bool asked_and_declined = false;  // "no" to the first question: nothing else happened
    CabinetToolResult sections;       // title -> section content, in document order
};
ExplodeOutcome explode_document(const std::string& key, const std::string& content, std::string_view choice,
                                bool recursive, const ExplodeQuestions& ask);
// "Created {n} sub-files."
std::string explode_success_text(size_t sections);

}  // namespace core
