/*
 * Gathers a sheet's cells in whatever order they come and lays them out as rows that start at the
 * first used row and column. add only queues; build sorts, keeps one cell per position, checks the
 * size limits and only then moves the cells into rows. A refused sheet leaves rows empty and the
 * budget uncharged, while a laid-out one is charged to the workbook's budget and empties the
 * queue.
 */
#include "orvex_engine/io/workbook_reader.h"

#include "support/error.h"

#include <algorithm>

// The layout that both workbook readers give a sheet's cells.

namespace orvex::io::detail {

void SheetGrid::add(uint32_t row, uint32_t col, RawCell cell) {
    cells.push_back({row, col, std::move(cell)});
}

bool SheetGrid::build(std::vector<std::vector<RawCell>>& rows, size_t max_cells, size_t* workbook_budget,
                      std::string* error) {
    rows.clear();
    if (cells.empty()) return true;
    auto before = [](const Entry& a, const Entry& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    };
    // Writers list cells in order; the merge sort would take a copy of them all for nothing.
    if (!std::is_sorted(cells.begin(), cells.end(), before))
        std::stable_sort(cells.begin(), cells.end(), before);
    size_t kept = 0;
    // Equal positions are neighbours by now, in the order they were added, and only the last of
    // them is kept: a cell added as 1 and again as 2 ends up as 2.
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].col == cells[i].col)
            continue;
        if (kept != i) cells[kept] = std::move(cells[i]);
        ++kept;
    }
    cells.resize(kept);

    const uint32_t first_row = cells.front().row;
    const uint32_t last_row = cells.back().row;
    uint32_t first_col = UINT32_MAX;
    for (const Entry& e : cells) first_col = std::min(first_col, e.col);

    // Blank rows count as one cell each, so a lone far-away row cannot blow up the layout.
    uint64_t laid_out = static_cast<uint64_t>(last_row - first_row) + 1;
    // Each row adds its width beyond the one cell already counted. Cells at (5,2), (8,2) and (8,4)
    // cost 4 for rows 5 to 8, then 0 and 2, so 6 in all.
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 == cells.size() || cells[i + 1].row != cells[i].row)
            laid_out += static_cast<uint64_t>(cells[i].col - first_col);
    }
    if (laid_out > max_cells) {
        support::set_error(error, "more than " + std::to_string(max_cells) + " cells");
        return false;
    }
    if (workbook_budget) {
        if (laid_out > *workbook_budget) {
            support::set_error(error, "the workbook holds too many cells");
            return false;
        }
        *workbook_budget -= static_cast<size_t>(laid_out);
    }

    rows.assign(static_cast<size_t>(last_row - first_row) + 1, {});
    size_t i = 0;
    while (i < cells.size()) {
        size_t end = i;
        while (end < cells.size() && cells[end].row == cells[i].row) ++end;
        auto& row = rows[cells[i].row - first_row];
        row.resize(static_cast<size_t>(cells[end - 1].col - first_col) + 1);
        for (size_t k = i; k < end; ++k) row[cells[k].col - first_col] = std::move(cells[k].cell);
        i = end;
    }
    cells.clear();
    cells.shrink_to_fit();
    return true;
}

}  // namespace orvex::io::detail
