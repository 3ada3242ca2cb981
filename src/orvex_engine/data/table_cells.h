#pragma once

// The in-memory table and its cell stores, below both the table form's
// readers and writers (table_form.h) and its own pieces (table_text.h).

#include "support/big_buffer.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// The cells of one column, packed: their texts end to end in one buffer and an
// end offset per cell. One allocation per column instead of one per cell keeps
// reading and writing a large table close to the speed of copying its text;
// both buffers come in huge pages when large.
class CellColumn {
  public:
    size_t size() const { return ends.size(); }
    bool is_missing(size_t row) const { return (ends[row] & MISSING) != 0; }
    // "" for a missing cell.
    std::string_view text(size_t row) const {
        const uint64_t b = row ? ends[row - 1] & ~MISSING : 0;
        return std::string_view(data.data() + b, (ends[row] & ~MISSING) - b);
    }
    std::optional<std::string_view> get(size_t row) const {
        if (is_missing(row)) return std::nullopt;
        return text(row);
    }

    void push_back(std::string_view text) {
        data.append(text);
        ends.push_back(data.size());
    }
    void push_missing() { ends.push_back(data.size() | MISSING); }
    void push_cell(std::optional<std::string_view> cell) {
        if (cell)
            push_back(*cell);
        else
            push_missing();
    }
    void push_from(const CellColumn& other, size_t row) {
        if (other.is_missing(row))
            push_missing();
        else
            push_back(other.text(row));
    }
    // Builds a cell's text in place: append to buffer(), then end_cell().
    support::BigString& buffer() { return data; }
    void end_cell() { ends.push_back(data.size()); }

    void reserve(size_t rows, size_t bytes);
    // For a column written by several threads at once: sizes it to rows cells
    // holding bytes of text in all, each then written once through a Slice.
    // The new offsets and bytes are left unwritten until then.
    void size_for_slices(size_t rows, size_t bytes);
    // Writes the cells from first_row on, their texts from first_byte on.
    class Slice {
      public:
        Slice(CellColumn& column, size_t first_row, uint64_t first_byte)
            : text(column.data.data()), ends(column.ends.data() + first_row), at(first_byte) {}
        void push_back(std::string_view cell) {
            cell.copy(text + at, cell.size());
            at += cell.size();
            *ends++ = at;
        }
        void push_missing() { *ends++ = at | MISSING; }
        // A cell of n bytes, which the caller writes where this points.
        char* push_sized(size_t n) {
            char* cell = text + at;
            at += n;
            *ends++ = at;
            return cell;
        }

      private:
        char* text;
        uint64_t* ends;
        uint64_t at;
    };
    // Appends every cell of another column.
    void append(const CellColumn& other);
    // Pads with missing cells or cuts the column to the given length.
    void resize(size_t rows);
    // Hints that a cell will be read soon: its offsets, then (once those are at
    // hand) its text.
    void prefetch_offsets(size_t row) const { __builtin_prefetch(&ends[row ? row - 1 : 0]); }
    void prefetch_text(size_t row) const {
        __builtin_prefetch(data.data() + (row ? ends[row - 1] & ~MISSING : 0));
    }
    // All cell texts end to end (for a quick scan of the whole column).
    std::string_view all_text() const { return data; }
    size_t memory_usage() const { return data.size() + ends.size() * sizeof(uint64_t); }

    friend bool operator==(const CellColumn&, const CellColumn&) = default;

  private:
    static constexpr uint64_t MISSING = uint64_t(1) << 63;
    support::BigString data;
    std::vector<uint64_t, support::BigBufferAllocator<uint64_t>> ends;
};

// The cells of a table, held column by column. Indexing by row gives a light
// view of one row for code that walks a table row by row.
class TableCells {
  public:
    class Row {
      public:
        Row(const TableCells* cells, size_t row) : cells(cells), row(row) {}
        size_t size() const { return cells->column_count(); }
        std::optional<std::string_view> cell(size_t column) const {
            return column < size() ? cells->column(column).get(row) : std::nullopt;
        }
        // A copy, for code that keeps cells beyond the table's life.
        std::optional<std::string> operator[](size_t column) const {
            auto c = cell(column);
            return c ? std::optional<std::string>(std::string(*c)) : std::nullopt;
        }
        friend bool operator==(const Row& a, const std::vector<std::optional<std::string>>& b);

      private:
        const TableCells* cells;
        size_t row;
    };

    class Iterator {
      public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const TableCells* cells, size_t row) : cells(cells), row(row) {}
        Row operator*() const { return Row(cells, row); }
        Iterator& operator++() {
            ++row;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++row;
            return old;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

      private:
        const TableCells* cells = nullptr;
        size_t row = 0;
    };

    size_t size() const { return rows; }
    bool empty() const { return rows == 0; }
    Row operator[](size_t row) const { return Row(this, row); }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, rows); }

    size_t column_count() const { return columns.size(); }
    const CellColumn& column(size_t at) const { return columns[at]; }

    // Appends a row; a shorter row gets missing cells at its end, a longer one
    // adds columns that are missing in the earlier rows.
    void push_back(const std::vector<std::optional<std::string>>& row);
    // A column of another length is padded with missing cells or cut; the first
    // column of a store without rows sets the row count.
    void append_column(CellColumn cells);
    void insert_column(size_t at, CellColumn cells);
    void replace_column(size_t at, CellColumn cells);
    void erase_column(size_t at);
    // Moves a column's cells out, leaving that column empty (for building another store).
    CellColumn release_column(size_t at) { return std::move(columns[at]); }
    // A store of the given columns and row count, each column fitted as above.
    static TableCells from_columns(std::vector<CellColumn> columns, size_t rows);

    size_t memory_usage() const;

    // Tables without rows are equal whatever their column stores hold.
    friend bool operator==(const TableCells& a, const TableCells& b);
    friend bool operator==(const TableCells& a,
                           const std::vector<std::vector<std::optional<std::string>>>& b);

  private:
    void fit(CellColumn& cells) const;

    std::vector<CellColumn> columns;
    size_t rows = 0;
};

std::ostream& operator<<(std::ostream& out, const TableCells& cells);

enum class ColumnType { Integer, Real, Boolean, Text };

// The in-memory table: unique column names, one type per column, and the cells
// (a cell holds the canonical text of its column's type, or is missing). The
// three members stay in step; the helpers below keep them so.
struct Table {
    std::vector<std::string> columns;
    std::vector<ColumnType> types;
    TableCells rows;

    size_t column_count() const { return columns.size(); }
    size_t row_count() const { return rows.size(); }
    // No columns. A header-only table has columns but no rows: test row_count().
    bool empty() const { return columns.empty(); }

    std::optional<size_t> column_index(std::string_view name) const;
    const CellColumn& cells(size_t column) const { return rows.column(column); }
    std::optional<std::string_view> cell(size_t row, size_t column) const { return rows[row].cell(column); }

    void add_column(std::string name, ColumnType type, CellColumn cells);
    void set_column(size_t at, ColumnType type, CellColumn cells);
    void remove_column(size_t at);
    // The listed columns in that order (indices must be valid).
    Table select_columns(const std::vector<size_t>& order) const&;
    Table select_columns(const std::vector<size_t>& order) &&;  // moves the cells out
    // The listed rows in that order (indices must be valid), every column.
    Table select_rows(const std::vector<size_t>& order) const;

    // Bytes of cell texts, offsets and names.
    size_t memory_usage() const;
};

// Below this many rows one thread writes the whole table (its text, or a
// selection of its rows).
constexpr size_t PARALLEL_WRITE_ROWS = 200000;

}  // namespace orvex
