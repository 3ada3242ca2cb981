/*
 * Works out what the entry viewers display and how a document is split, as free functions that
 * keep no state between calls. Labels and page counts come straight from sizes, the heading tree
 * is filtered in one pass, and the explode reaches its user only through the two question
 * callbacks it is given.
 */
#include "core/cabinet/entry_viewers.h"

#include "orvex_engine/data/document_slicer.h"
#include "support/text.h"

namespace core {

size_t table_page_count(size_t rows) {
    // Zero rows are handled apart because rows - 1 would wrap around in size_t. 30 rows give 1
    // page, 31 give 2.
    return rows == 0 ? 1 : (rows - 1) / TABLE_PAGE_ROWS + 1;
}

int table_column_width(size_t columns) {
    return columns < 20 ? 100 : 80;
}

std::string table_page_label(size_t page, size_t count) {
    return "Page " + std::to_string(page + 1) + " / " + std::to_string(count);
}

std::string table_shape_label(size_t rows, size_t columns) {
    return "Rows: " + std::to_string(rows) + " | Cols: " + std::to_string(columns);
}

std::string text_size_label(std::string_view content) {
    return "Size: " + support::text::with_commas(support::text::length(content)) + " chars";
}

std::vector<StructureRow> structure_rows(const std::vector<orvex::StructureEntry>& headings,
                                         const std::set<size_t>& collapsed) {
    std::vector<StructureRow> rows;
    bool skipping = false;
    int skip_level = 0;
    for (size_t i = 0; i < headings.size(); ++i) {
        const int level = headings[i].level;
        if (skipping) {
            // Levels 1, 2, 3, 1 with heading 0 collapsed draw rows 0 and 3: the 2 and 3 are deeper
            // than skip_level, and the second 1 ends the skip and is then handled as a normal row.
            if (level > skip_level) continue;
            skipping = false;
        }
        StructureRow row;
        row.index = i;
        row.level = level;
        row.text = headings[i].text;
        row.has_children = i + 1 < headings.size() && headings[i + 1].level > level;
        row.collapsed = collapsed.count(i) > 0;
        // A collapsed mark on a heading without deeper ones after it hides nothing, so no skip
        // starts.
        if (row.collapsed && row.has_children) {
            skipping = true;
            skip_level = level;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int explode_split_level(std::string_view choice) {
    if (support::text::contains(choice, "H2")) return 2;
    if (support::text::contains(choice, "H3")) return 3;
    if (support::text::contains(choice, "All")) return -1;
    return 1;
}

ExplodeOutcome explode_document(const std::string& key, const std::string& content, std::string_view choice,
                                bool recursive, const ExplodeQuestions& ask) {
    ExplodeOutcome outcome;
    const int level = explode_split_level(choice);
    if (!ask.confirm || !ask.confirm("Split '" + key + "'?")) {
        outcome.asked_and_declined = true;
        return outcome;
    }
    orvex::SliceMap sections = orvex::slice_document(content, level, recursive);
    // Splitting at all levels counts as poor below 5 sections, a single level only when it finds
    // none. Without a yes to the second question the first result stands, even an empty one; after
    // a yes the regex result replaces it.
    if (sections.empty() || (level == -1 && sections.size() < 5)) {
        if (ask.low_yield && ask.low_yield("Standard split found few sections. Try Regex backup?")) {
            sections = orvex::slice_document_regex(content, level, recursive);
        }
    }
    outcome.sections.assign(sections.begin(), sections.end());
    return outcome;
}

std::string explode_success_text(size_t sections) {
    return "Created " + std::to_string(sections) + " sub-files.";
}

}  // namespace core
