#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// A cell as a spreadsheet reader hands it over, before the column gets a type.
struct RawCell {
    enum class Kind { Missing, Text, Number, Boolean };
    Kind kind = Kind::Missing;
    std::string text;   // Text (dates arrive as text)
    double number = 0;  // Number
    bool boolean = false;

    static RawCell missing() { return {}; }
    static RawCell of_text(std::string t) { return {Kind::Text, std::move(t), 0, false}; }
    static RawCell of_number(double d) { return {Kind::Number, {}, d, false}; }
    static RawCell of_bool(bool b) { return {Kind::Boolean, {}, 0, b}; }
};

enum class ColumnType { Integer, Real, Boolean, Text };

// The in-memory table: unique column names, one type per column, rows of cells.
// A cell holds the canonical text of its column's type; std::nullopt is missing.
struct Table {
    std::vector<std::string> columns;
    std::vector<ColumnType> types;
    std::vector<std::vector<std::optional<std::string>>> rows;

    size_t column_count() const { return columns.size(); }
    size_t row_count() const { return rows.size(); }
    bool empty() const { return columns.empty(); }
};

// Python's repr of a float: shortest round-trip digits, ".0" when integral,
// exponent form below 1e-4 and from 1e16 ("1e-05", "1.5e+16"); "nan", "inf".
std::string format_real(double value);

// Builds a typed table from a header row and data rows (spreadsheet sheets).
Table table_from_raw(const std::vector<RawCell>& header, const std::vector<std::vector<RawCell>>& rows);

// Reads delimited text (RFC 4180 quoting, CRLF or LF, first line = header).
// std::nullopt with *error when the text is rejected.
std::optional<Table> read_delimited(std::string_view text, char separator, std::string* error = nullptr);

// Reads the table text of a SourceTable element ("|" separated, as
// write_table_text writes it). Unlike a file, the text never starts with a byte
// order mark that is not data.
std::optional<Table> read_table_text(std::string_view text, std::string* error = nullptr);

// The table text: header line and rows with "|" between fields, each line ended by "\n".
std::string write_table_text(const Table& table);

// "<SourceTable name='{name}'>\n" + table text + "\n</SourceTable>".
std::string table_content(std::string_view name, const Table& table);

// The loader's path for CSV/TSV files: the same text as
// table_content(name, *read_delimited(text, separator)), built without
// materialising the table. std::nullopt with *error when rejected.
std::optional<std::string> delimited_to_content(std::string_view text, char separator, std::string_view name,
                                                std::string* error = nullptr);

}  // namespace orvex
