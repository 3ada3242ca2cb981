/*
 * Quotes fields and joins them into CSV text, and hands reading over to read_delimited_records.
 * Both row overloads share one template, so views and strings are quoted alike, and write_csv and
 * write_csv_table add only the loop over rows. Output is appended to the caller's string, and no
 * state is kept between calls.
 */
#include "orvex_engine/data/csv_exchange.h"

#include "support/text.h"

namespace orvex {

void append_csv_field(std::string& out, std::string_view field, const CsvStyle& style) {
    // The array has no terminating null, so sizeof gives exactly the four characters to look for.
    // A field such as a "b" has a quote in it and comes out as "a ""b""".
    const char special[] = {style.separator, '"', '\n', '\r'};
    if (field.find_first_of(std::string_view(special, sizeof special)) == std::string_view::npos) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

namespace {

template <class Fields>
void append_row(std::string& out, const Fields& fields, const CsvStyle& style) {
    if (fields.size() == 1 && std::string_view(fields[0]).empty()) {
        out.append("\"\"");
    } else {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) out.push_back(style.separator);
            append_csv_field(out, fields[i], style);
        }
    }
    out.append(style.line_end);
}

}  // namespace

void append_csv_row(std::string& out, const std::vector<std::string_view>& fields, const CsvStyle& style) {
    append_row(out, fields, style);
}

void append_csv_row(std::string& out, const std::vector<std::string>& fields, const CsvStyle& style) {
    append_row(out, fields, style);
}

std::string write_csv(const CsvRows& rows, const CsvStyle& style) {
    std::string out;
    for (const auto& row : rows) append_csv_row(out, row, style);
    return out;
}

std::string write_csv_table(const Table& table, const CsvStyle& style) {
    std::string out;
    if (table.columns.empty()) return out;
    append_csv_row(out, table.columns, style);
    // One buffer of views serves all rows; each view points into the table and is used before the
    // next row overwrites it.
    std::vector<std::string_view> fields(table.column_count());
    for (size_t r = 0; r < table.row_count(); ++r) {
        for (size_t c = 0; c < fields.size(); ++c) fields[c] = table.cell(r, c).value_or(std::string_view());
        append_csv_row(out, fields, style);
    }
    return out;
}

std::optional<CsvRows> read_csv(std::string_view text, char separator, std::string* error) {
    return read_delimited_records(text, separator, error);
}

bool is_csv_file_name(std::string_view path) {
    // The length check comes first because size() - 4 would wrap around for a shorter name.
    return path.size() >= 4 && support::text::ascii_iequals(path.substr(path.size() - 4), ".csv");
}

}  // namespace orvex
