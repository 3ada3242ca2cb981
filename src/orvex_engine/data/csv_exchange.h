#pragma once

#include "orvex_engine/data/table_form.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Comma-separated files in the RFC 4180 form that other programs read: the one
// writer and reader of CSV files the program saves and opens (table exports,
// mapping exchange files, task lists). The cabinet's own table text is
// table_form's business.
struct CsvStyle {
    char separator = ',';
    std::string_view line_end = "\r\n";
};

using CsvRows = std::vector<std::vector<std::string>>;

// One field: in double quotes, inner quotes doubled, only when it holds the
// separator, a double quote or a line break.
void append_csv_field(std::string& out, std::string_view field, const CsvStyle& style = {});
// One record and its line end. A record of one empty field is written as ""
// so that it does not read back as a blank line.
void append_csv_row(std::string& out, const std::vector<std::string_view>& fields,
                    const CsvStyle& style = {});
void append_csv_row(std::string& out, const std::vector<std::string>& fields, const CsvStyle& style = {});
// The records one after the other, each ended by the line end.
std::string write_csv(const CsvRows& rows, const CsvStyle& style = {});
// The header row of column names, then one row per table row; a missing cell
// is an empty field; no row-number column.
std::string write_csv_table(const Table& table, const CsvStyle& style = {});

// The records of a CSV text (UTF-8; a leading byte order mark is dropped, blank
// lines are skipped). std::nullopt with *error when a quote is left open.
std::optional<CsvRows> read_csv(std::string_view text, char separator = ',', std::string* error = nullptr);

// A file name that ends in ".csv", in any letter case.
bool is_csv_file_name(std::string_view path);

}  // namespace orvex
