/*
 * Fills, reshapes and compares packed column stores, and builds new tables from chosen columns or
 * rows of an old one. A column keeps its cells as running end offsets into one text buffer, with
 * the top bit of an offset marking a missing cell, so arithmetic on an offset has to mask that bit
 * first. TableCells fits incoming columns to its own row count, and Table changes names, types and
 * cells together. Large row selections are measured first, then copied by several threads into
 * places fixed beforehand.
 */
#include "orvex_engine/data/table_cells.h"

#include "support/big_buffer.h"
#include "support/parallel.h"

#include <algorithm>
#include <ostream>

namespace orvex {

// ---------------------------------------------------------------- cell stores

void CellColumn::reserve(size_t rows, size_t bytes) {
    ends.reserve(rows);
    data.reserve(bytes);
}

void CellColumn::size_for_slices(size_t rows, size_t bytes) {
    reserve(rows, bytes);
    ends.resize(rows);
    support::resize_unwritten(data, bytes);
}

void CellColumn::append(const CellColumn& other) {
    // The other column's offsets count from its own start, so they are shifted by the text length
    // held here before the append. With 5 bytes here, ends of 3 and 7 become 8 and 12, and a
    // missing mark is carried over.
    const uint64_t base = data.size();
    data.append(other.data);
    ends.reserve(ends.size() + other.ends.size());
    for (uint64_t e : other.ends) ends.push_back(((e & ~MISSING) + base) | (e & MISSING));
}

void CellColumn::resize(size_t rows) {
    if (rows <= ends.size()) {
        ends.resize(rows);
        // The last kept cell may be missing, so its mark is masked off to get the text length;
        // with no cells left there is no last offset to read.
        data.resize(rows ? ends.back() & ~MISSING : 0);
        return;
    }
    ends.reserve(rows);
    while (ends.size() < rows) push_missing();
}

void TableCells::fit(CellColumn& cells) const {
    if (cells.size() != rows) cells.resize(rows);
}

void TableCells::push_back(const std::vector<std::optional<std::string>>& row) {
    while (columns.size() < row.size()) {
        columns.emplace_back();
        // rows is still the count before this row: a third column opened by the sixth row starts
        // with five missing cells, and the loop below then adds its first value.
        columns.back().resize(rows);
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        if (c < row.size() && row[c])
            columns[c].push_back(*row[c]);
        else
            columns[c].push_missing();
    }
    ++rows;
}

void TableCells::append_column(CellColumn cells) {
    insert_column(columns.size(), std::move(cells));
}

void TableCells::insert_column(size_t at, CellColumn cells) {
    // Must come before fit, which would otherwise cut the first column to zero rows.
    if (columns.empty() && rows == 0) rows = cells.size();
    fit(cells);
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(std::min(at, columns.size())),
                   std::move(cells));
}

void TableCells::replace_column(size_t at, CellColumn cells) {
    fit(cells);
    columns[at] = std::move(cells);
}

void TableCells::erase_column(size_t at) {
    // rows stays as it was, even when the last column goes, so a column added later is fitted to
    // the old count.
    columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(at));
}

TableCells TableCells::from_columns(std::vector<CellColumn> columns, size_t rows) {
    TableCells t;
    t.rows = rows;
    for (auto& c : columns) t.fit(c);
    t.columns = std::move(columns);
    return t;
}

size_t TableCells::memory_usage() const {
    size_t n = 0;
    for (const auto& c : columns) n += c.memory_usage();
    return n;
}

bool operator==(const TableCells::Row& a, const std::vector<std::optional<std::string>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < b.size(); ++c) {
        auto cell = a.cell(c);
        // A missing cell and an empty text differ here, though text() returns "" for both.
        if (cell.has_value() != b[c].has_value() || (cell && *cell != *b[c])) return false;
    }
    return true;
}

bool operator==(const TableCells& a, const TableCells& b) {
    if (a.rows != b.rows) return false;
    if (a.rows == 0) return true;
    return a.columns == b.columns;
}

bool operator==(const TableCells& a, const std::vector<std::vector<std::optional<std::string>>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t r = 0; r < b.size(); ++r)
        if (!(a[r] == b[r])) return false;
    return true;
}

std::ostream& operator<<(std::ostream& out, const TableCells& cells) {
    out << "{";
    for (size_t r = 0; r < cells.size(); ++r) {
        out << (r ? ", {" : "{");
        for (size_t c = 0; c < cells.column_count(); ++c) {
            if (c) out << ", ";
            auto cell = cells[r].cell(c);
            if (cell)
                out << '"' << *cell << '"';
            else
                out << "nullopt";
        }
        out << "}";
    }
    return out << "}";
}

std::optional<size_t> Table::column_index(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return i;
    return std::nullopt;
}

void Table::add_column(std::string name, ColumnType type, CellColumn cells) {
    columns.push_back(std::move(name));
    types.push_back(type);
    rows.append_column(std::move(cells));
}

void Table::set_column(size_t at, ColumnType type, CellColumn cells) {
    types[at] = type;
    rows.replace_column(at, std::move(cells));
}

void Table::remove_column(size_t at) {
    columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(at));
    types.erase(types.begin() + static_cast<std::ptrdiff_t>(at));
    // A table can have more names than cell stores, so a store is erased only when there is one.
    if (at < rows.column_count()) rows.erase_column(at);
}

Table Table::select_columns(const std::vector<size_t>& order) const& {
    Table t;
    std::vector<CellColumn> cells;
    cells.reserve(order.size());
    for (size_t c : order) {
        t.columns.push_back(columns[c]);
        t.types.push_back(types[c]);
        cells.push_back(c < rows.column_count() ? rows.column(c) : CellColumn());
    }
    t.rows = TableCells::from_columns(std::move(cells), row_count());
    return t;
}

Table Table::select_columns(const std::vector<size_t>& order) && {
    Table t;
    std::vector<CellColumn> cells;
    cells.reserve(order.size());
    std::vector<bool> taken(rows.column_count());
    for (size_t c : order) {
        t.columns.push_back(columns[c]);
        t.types.push_back(types[c]);
        if (c >= rows.column_count()) {
            cells.emplace_back();
        } else if (taken[c]) {
            // Listed twice: the first copy already left; take it from the new store's column.
            size_t first = static_cast<size_t>(std::find(order.begin(), order.end(), c) - order.begin());
            // For order 2, 0, 2 the third entry finds column 2 first at position 0 and copies
            // cells[0]; the positions match because each pass pushes exactly one column.
            CellColumn copy = cells[first];
            cells.push_back(std::move(copy));
        } else {
            taken[c] = true;
            cells.push_back(rows.release_column(c));
        }
    }
    // row_count() still holds after the columns have been moved out, since the store counts its
    // rows apart from them.
    t.rows = TableCells::from_columns(std::move(cells), row_count());
    return t;
}

namespace {

// A gathered column is cut into this many row blocks a thread, taken by
// whichever thread is free: the threads share every column, however few.
constexpr size_t GATHER_BLOCKS_PER_THREAD = 4;
// How far ahead of the row being gathered its cells are fetched: the offsets
// first, then (once they are at hand) the text.
constexpr size_t FETCH_OFFSETS_AHEAD = 16;
constexpr size_t FETCH_TEXT_AHEAD = 8;

}  // namespace

Table Table::select_rows(const std::vector<size_t>& order) const {
    Table t;
    t.columns = columns;
    t.types = types;
    const size_t ncols = rows.column_count();
    const size_t n = order.size();
    std::vector<CellColumn> cells(ncols);
    // The rows of a sort lie anywhere in the columns: each block is read twice,
    // for its size and then into its place in the new column, fetching ahead.
    const size_t threads = n < PARALLEL_WRITE_ROWS ? 1 : support::loader_threads();
    const size_t blocks = threads == 1 ? 1 : threads * GATHER_BLOCKS_PER_THREAD;
    // Tasks run column by column: with 8 blocks, task 13 is block 5 of column 1.
    const size_t tasks = ncols * blocks;
    auto rows_of = [&](size_t task) {
        const size_t b = task % blocks;
        // The blocks join without gap or overlap: 10 rows in 4 blocks give 0-2, 2-5, 5-7 and 7-10,
        // each end excluded.
        return std::pair{n * b / blocks, n * (b + 1) / blocks};
    };
    std::vector<uint64_t> block_bytes(tasks, 0);
    support::run_shared(tasks, threads, [&](size_t task) {
        const CellColumn& from = rows.column(task / blocks);
        const auto [first, end] = rows_of(task);
        uint64_t bytes = 0;
        for (size_t k = first; k < end; ++k) {
            if (k + FETCH_OFFSETS_AHEAD < end) from.prefetch_offsets(order[k + FETCH_OFFSETS_AHEAD]);
            // Only offsets are read here, so no text is fetched; a missing cell counts zero bytes
            // because its offset repeats the one before.
            bytes += from.text(order[k]).size();
        }
        block_bytes[task] = bytes;
    });
    const size_t column_threads = std::max<size_t>(1, std::min(ncols, threads));
    support::run_parallel(column_threads, [&](size_t first) {
        for (size_t c = first; c < ncols; c += column_threads) {
            uint64_t bytes = 0;
            for (size_t b = 0; b < blocks; ++b) bytes += block_bytes[c * blocks + b];
            // Every column gets its final size before the next pass starts, because a Slice holds
            // raw pointers that later growth would leave dangling.
            cells[c].size_for_slices(n, bytes);
        }
    });
    support::run_shared(tasks, threads, [&](size_t task) {
        const size_t c = task / blocks;
        const CellColumn& from = rows.column(c);
        const auto [first, end] = rows_of(task);
        uint64_t first_byte = 0;
        // A block's text starts where the earlier blocks of the same column end: sizes 10, 4 and 6
        // put the third block at byte 14. The slices thus write separate ranges, with offsets
        // counted from the column's start.
        for (size_t b = c * blocks; b < task; ++b) first_byte += block_bytes[b];
        CellColumn::Slice out(cells[c], first, first_byte);
        for (size_t k = first; k < end; ++k) {
            if (k + FETCH_OFFSETS_AHEAD < end) from.prefetch_offsets(order[k + FETCH_OFFSETS_AHEAD]);
            // prefetch_text reads an offset itself, so it runs closer to the current row than the
            // hint that brought that offset in.
            if (k + FETCH_TEXT_AHEAD < end) from.prefetch_text(order[k + FETCH_TEXT_AHEAD]);
            const size_t r = order[k];
            if (from.is_missing(r))
                out.push_missing();
            else
                out.push_back(from.text(r));
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), n);
    return t;
}

size_t Table::memory_usage() const {
    size_t n = rows.memory_usage();
    for (const auto& name : columns) n += name.size();
    return n;
}

}  // namespace orvex
