#pragma once

#include "orvex_engine/data/table_cells.h"

#include <cstddef>
#include <functional>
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

// Python's repr of a float: shortest round-trip digits, ".0" when integral,
// exponent form below 1e-4 and from 1e16 ("1e-05", "1.5e+16"); "nan", "inf".
std::string format_real(double value);

// A header made unique as the readers make it: empty names become
// "Unnamed: {index}", repeats get ".1", ".2", ...
std::vector<std::string> unique_column_names(std::vector<std::string> names);

// Builds a typed table from a header row and data rows (spreadsheet sheets).
Table table_from_raw(const std::vector<RawCell>& header, const std::vector<std::vector<RawCell>>& rows);

// Reads delimited text (RFC 4180 quoting, CRLF or LF, first line = header).
// std::nullopt with *error when the text is rejected.
std::optional<Table> read_delimited(std::string_view text, char separator, std::string* error = nullptr);

// The row and column counts of a table being read, told before its cells are
// written (on the reading thread).
using TableShapeHook = std::function<void(size_t rows, size_t columns)>;

// Reads the table text of a SourceTable element ("|" separated, as
// write_table_text writes it). Unlike a file, the text never starts with a byte
// order mark that is not data. A large text is read by up to
// support::loader_threads() threads. shaped is a hint: a reading that knows
// the table's counts before it writes the cells (the reading in pieces of a
// text whose cells are in their canonical form) tells them then; others do not
// call it.
std::optional<Table> read_table_text(std::string_view text, std::string* error = nullptr,
                                     const TableShapeHook& shaped = {});

// The records of delimited text as their fields' texts, unquoted, without
// typing or header rules: RFC 4180 quoting, CRLF, LF or CR line ends, blank lines
// skipped, a leading byte order mark dropped. std::nullopt with *error for a
// quote left open at the end.
std::optional<std::vector<std::vector<std::string>>> read_delimited_records(std::string_view text,
                                                                            char separator,
                                                                            std::string* error = nullptr);

// The table text: header line and rows with "|" between fields, each line ended by "\n".
std::string write_table_text(const Table& table);

// "<SourceTable name='{name}'>\n" + table text + "\n</SourceTable>".
std::string table_content(std::string_view name, const Table& table);

// The same element holding only the listed rows of the table, in that order
// (indices must be valid): a row subset written without building it first.
std::string table_content(std::string_view name, const Table& table, const std::vector<size_t>& rows);

// The loader's path for CSV/TSV files: the same text as
// table_content(name, *read_delimited(text, separator)), built without
// materialising the table. std::nullopt with *error when rejected.
// A large text is read by up to support::loader_threads() threads.
std::optional<std::string> delimited_to_content(std::string_view text, char separator, std::string_view name,
                                                std::string* error = nullptr);

namespace detail {
// delimited_to_content with the text cut into the given number of pieces of
// whole records, read side by side (1: the single-thread reading). Every count
// gives the same result; tests and benchmarks choose it.
std::optional<std::string> delimited_to_content_in_pieces(std::string_view text, char separator,
                                                          std::string_view name, size_t pieces,
                                                          std::string* error = nullptr);
// read_delimited with the text cut into that many pieces read side by side;
// every count gives the same table or the same error.
std::optional<Table> read_delimited_in_pieces(std::string_view text, char separator, size_t pieces,
                                              std::string* error = nullptr);
}  // namespace detail

}  // namespace orvex
