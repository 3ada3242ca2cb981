/*
 * Turns spreadsheet cells or delimited text into typed tables, and tables back into text with |
 * between the fields. Both ways in settle one type per column from all its values and hand the
 * finished columns to TableCells::from_columns. The delimited reader stores the fields while it
 * works out the types, then rewrites only columns whose texts are not in canonical form; malformed
 * text gives no table but a message in error. The writer estimates its size, then writes the
 * header and the rows, split over threads when there are many.
 */
#include "orvex_engine/data/table_form.h"

#include "orvex_engine/data/table_text.h"
#include "support/error.h"
#include "support/parallel.h"
#include "support/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orvex {

using namespace table_text;

namespace {

// ---------------------------------------------------------------- spreadsheet cells

bool integral_int64(double d) {
    // The upper bound is excluded: 2^63 is a double but does not fit a signed 64-bit integer, and
    // int_text casts without checking. NaN and the infinities stop at isfinite.
    return std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

std::string int_text(double d) {
    // The longest result, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
    // so the string is ended at r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    return std::string(buf, r.ptr);
}

}  // namespace

std::string format_real(double value) {
    return support::shortest_real(value);
}

std::vector<std::string> unique_column_names(std::vector<std::string> names) {
    return unique_names(std::move(names));
}

Table table_from_raw(const std::vector<RawCell>& header, const std::vector<std::vector<RawCell>>& rows) {
    auto is_missing = [](const RawCell& c) {
        // An empty text counts as missing, so it neither keeps a trailing column nor turns a
        // column of numbers into text.
        return c.kind == RawCell::Kind::Missing || (c.kind == RawCell::Kind::Text && c.text.empty());
    };
    size_t ncols = header.size();
    // The widest row sets the width, as rows may run past the header. An empty column in the
    // middle is kept, since only the right edge is trimmed below.
    for (const auto& r : rows) ncols = std::max(ncols, r.size());
    // Trailing columns with neither a name nor a value are padding of the sheet.
    auto column_used = [&](size_t c) {
        if (c < header.size() && !is_missing(header[c])) return true;
        for (const auto& r : rows)
            if (c < r.size() && !is_missing(r[c])) return true;
        return false;
    };
    while (ncols > 0 && !column_used(ncols - 1)) --ncols;

    Table t;
    std::vector<std::string> names(ncols);
    for (size_t c = 0; c < ncols && c < header.size(); ++c) {
        const RawCell& h = header[c];
        switch (h.kind) {
            case RawCell::Kind::Missing:
                break;
            case RawCell::Kind::Text:
                names[c] = h.text;
                break;
            case RawCell::Kind::Number:
                names[c] = integral_int64(h.number) ? int_text(h.number) : format_real(h.number);
                break;
            case RawCell::Kind::Boolean:
                names[c] = h.boolean ? "True" : "False";
                break;
        }
    }
    t.columns = unique_names(std::move(names));

    t.types.assign(ncols, ColumnType::Text);
    for (size_t c = 0; c < ncols; ++c) {
        // One differing value settles it: 1 and 2.5 make a Real column, 1 and a Boolean make Text.
        // A column without values skips the choice and stays Text.
        bool any = false, all_int = true, all_num = true, all_bool = true;
        for (const auto& r : rows) {
            if (c >= r.size() || is_missing(r[c])) continue;
            any = true;
            const RawCell& cell = r[c];
            all_bool &= cell.kind == RawCell::Kind::Boolean;
            bool num = cell.kind == RawCell::Kind::Number;
            all_num &= num;
            all_int &= num && integral_int64(cell.number);
        }
        if (!any) continue;
        if (all_int)
            t.types[c] = ColumnType::Integer;
        else if (all_num)
            t.types[c] = ColumnType::Real;
        else if (all_bool)
            t.types[c] = ColumnType::Boolean;
    }

    std::vector<CellColumn> cells(ncols);
    for (size_t c = 0; c < ncols; ++c) {
        CellColumn& col = cells[c];
        col.reserve(rows.size(), 0);
        for (const auto& r : rows) {
            if (c >= r.size() || is_missing(r[c])) {
                col.push_missing();
                continue;
            }
            const RawCell& cell = r[c];
            switch (cell.kind) {
                case RawCell::Kind::Text:
                    col.push_back(cell.text);
                    break;
                case RawCell::Kind::Boolean:
                    col.push_back(cell.boolean ? "True" : "False");
                    break;
                case RawCell::Kind::Number:
                    // Whole numbers read as 3 (not 3.0) in integer and mixed text columns alike.
                    col.push_back(t.types[c] != ColumnType::Real && integral_int64(cell.number)
                                      ? int_text(cell.number)
                                      : format_real(cell.number));
                    break;
                case RawCell::Kind::Missing:
                    col.push_missing();
                    break;
            }
        }
    }
    t.rows = TableCells::from_columns(std::move(cells), rows.size());
    return t;
}

namespace table_text {

// Share of each column in the text, from the first rows: sizes the cell stores
// so that one pass fills them without regrowing.
std::vector<double> column_shares(std::string_view text, char sep, size_t ncols) {
    constexpr size_t SAMPLE_ROWS = 256;
    std::vector<double> share(ncols, 0);
    Scanner sc(text, sep);
    Field f;
    bool last = false;
    if (!sc.begin_record()) return share;
    do {
        if (!sc.read_field(f, last)) return share;
    } while (!last);
    // Sampling starts after the header, whose names say nothing of how long the values are.
    const char* start = sc.position();
    std::vector<size_t> bytes(ncols, 0);
    for (size_t r = 0; r < SAMPLE_ROWS && sc.begin_record(); ++r) {
        size_t i = 0;
        do {
            // share is still all zeros here, so a broken sample only leaves the caller with its
            // small minimum size; read_table reports the error when it reaches the same spot.
            if (!sc.read_field(f, last)) return share;
            if (i < ncols) bytes[i] += f.text.size();
            ++i;
        } while (!last);
    }
    // The span also holds separators, quotes and line ends, so the shares add up to no more than
    // 1: 400 bytes of a column in 1000 scanned give 0.4.
    const double scanned = static_cast<double>(sc.position() - start);
    if (scanned <= 0) return share;
    for (size_t i = 0; i < ncols; ++i) share[i] = static_cast<double>(bytes[i]) / scanned;
    return share;
}

// One pass: fields go into their columns as written while the column types are
// worked out; afterwards the few number and true/false columns whose written
// forms are not canonical are rewritten.
std::optional<Table> read_table(std::string_view text, char separator, std::string* error) {
    Scanner sc(text, separator);
    if (!sc.begin_record()) {
        support::set_error(error, "No columns to parse from file");
        return std::nullopt;
    }
    std::vector<std::string> raw;
    Field f;
    bool last = false;
    do {
        if (!sc.read_field(f, last)) {
            support::set_error(error, unterminated(sc));
            return std::nullopt;
        }
        raw.emplace_back(f.text);
    } while (!last);
    const size_t ncols = raw.size();

    Table t;
    t.columns = unique_names(std::move(raw));
    const size_t body = static_cast<size_t>(text.data() + text.size() - sc.position());
    const char* text_end = text.data() + text.size();
    // Line breaks give the row estimate, plus one for a last row without a break; breaks inside
    // quoted fields make it too high, which costs only memory.
    size_t breaks = static_cast<size_t>(std::count(sc.position(), text_end, '\n'));
    if (breaks == 0) breaks = static_cast<size_t>(std::count(sc.position(), text_end, '\r'));
    const size_t max_rows = breaks + 1;
    const std::vector<double> share = column_shares(text, separator, ncols);
    std::vector<CellColumn> cells(ncols);
    // A column with share 0.4 in a body of 1,000,000 bytes reserves about 420,064 bytes: 5 percent
    // to spare, and 64 bytes even when the share is zero.
    for (size_t i = 0; i < ncols; ++i)
        cells[i].reserve(max_rows, static_cast<size_t>(share[i] * static_cast<double>(body) * 1.05) + 64);

    // Each value keeps only the kinds it could itself be, so a mask can lose bits but not regain
    // them. At zero no kind is left, and further values of the column skip classify.
    std::vector<uint8_t> kinds(ncols, KIND_ANY);
    std::vector<bool> has_value(ncols, false);
    std::vector<CanonicalForms> forms(ncols);
    size_t rows = 0;
    while (sc.begin_record()) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) {
                support::set_error(error, unterminated(sc));
                return std::nullopt;
            }
            if (i < ncols) {
                CellColumn& col = cells[i];
                // Only the text is tested, so a field without text becomes a missing cell and has
                // no say in the column's type.
                if (f.text.empty()) {
                    col.push_missing();
                } else {
                    col.push_back(f.text);
                    has_value[i] = true;
                    if (kinds[i]) {
                        NumberSyntax syntax;
                        const uint8_t k = classify(f.text, &syntax);
                        kinds[i] &= k;
                        if (kinds[i]) forms[i].note(f.text, k, syntax);
                    }
                }
            }
            ++i;
        } while (!last);
        // Checked after the whole record is read, so the message gives the full count. Under a
        // header of 3 columns a record of 5 fields ends the read, while one of 2 gets a missing
        // third cell.
        if (i > ncols) {
            support::set_error(error, "Expected " + std::to_string(ncols) + " fields in line " +
                                          std::to_string(sc.record_line()) + ", saw " + std::to_string(i));
            return std::nullopt;
        }
        for (; i < ncols; ++i) cells[i].push_missing();
        ++rows;
    }

    t.types.resize(ncols);
    for (size_t i = 0; i < ncols; ++i) {
        const ColumnType type = type_of(kinds[i], has_value[i]);
        t.types[i] = type;
        if (forms[i].holds(type)) continue;
        const CellColumn& written = cells[i];
        // A cell's new text may differ in length, which would shift the offsets after it, so the
        // column is built anew instead of edited in place.
        CellColumn canonical;
        canonical.reserve(rows, written.all_text().size() + 4 * rows);
        for (size_t r = 0; r < rows; ++r) {
            if (written.is_missing(r)) {
                canonical.push_missing();
            } else {
                append_canonical(canonical.buffer(), written.text(r), type);
                canonical.end_cell();
            }
        }
        cells[i] = std::move(canonical);
    }
    t.rows = TableCells::from_columns(std::move(cells), rows);
    return t;
}

}  // namespace table_text

std::optional<Table> read_delimited(std::string_view text, char separator, std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    // The byte order mark is dropped first, or it would end up in the first column's name.
    return read_table(drop_bom(text), separator, error);
}

// Gives the records as plain texts: no header, typing or padding, so their lengths may differ. A
// text without records gives an empty list, where read_table reports an error.
std::optional<std::vector<std::vector<std::string>>> read_delimited_records(std::string_view text,
                                                                            char separator,
                                                                            std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    text = drop_bom(text);
    Scanner sc(text, separator);
    std::vector<std::vector<std::string>> records;
    Field f;
    while (sc.begin_record()) {
        std::vector<std::string> record;
        bool last = false;
        while (!last) {
            if (!sc.read_field(f, last)) {
                support::set_error(error, unterminated(sc));
                return std::nullopt;
            }
            record.emplace_back(f.text);
        }
        records.push_back(std::move(record));
    }
    return records;
}

namespace {

// The rows in the given order when there is one, else all rows in table order.
// Rows [from, to) of the table (or of the order), each ended by a line feed.
void append_rows(std::string& out, const Table& table, const std::vector<bool>& check,
                 const std::vector<size_t>* order, size_t from, size_t to) {
    const size_t ncols = table.columns.size();
    const TableCells& cells = table.rows;
    const size_t stored = std::min(ncols, cells.column_count());
    // In a one-column table an empty cell would leave a bare line feed, so it is written as two
    // quote marks instead.
    const bool single = ncols == 1;
    for (size_t k = from; k < to; ++k) {
        const size_t r = order ? (*order)[k] : k;
        // The test on the farther row covers the nearer one too; the last 16 rows of a range go
        // without hints, as does a walk in table order.
        if (order && k + 16 < to) {
            // Drawn rows lie anywhere in the columns: fetch ahead what later rows need.
            const size_t near = (*order)[k + 8], far = (*order)[k + 16];
            for (size_t c = 0; c < stored; ++c) {
                cells.column(c).prefetch_offsets(far);
                cells.column(c).prefetch_text(near);
            }
        }
        for (size_t c = 0; c < ncols; ++c) {
            if (c) out.push_back('|');
            // Columns with a name but no cell store still get their separators, so each row has as
            // many fields as the header.
            if (c >= stored) {
                if (single) out.append("\"\"");
                continue;
            }
            // A missing cell reads as an empty text, so the two come out alike.
            const std::string_view cell = cells.column(c).text(r);
            if (check[c] && needs_quotes(cell))
                append_quoted(out, cell);
            else if (cell.empty() && single)
                out.append("\"\"");
            else
                out.append(cell);
        }
        out.push_back('\n');
    }
}

// The rows in the given order when there is one, else all rows in table order.
// A large table is written in row ranges side by side, then joined.
void append_table_text(std::string& out, const Table& table, const std::vector<size_t>* order = nullptr) {
    const size_t ncols = table.columns.size();
    if (ncols == 0) return;
    const TableCells& cells = table.rows;
    const size_t rows = order ? order->size() : cells.size();
    const size_t stored = std::min(ncols, cells.column_count());
    // Most columns hold no byte that forces quotes; only the others are checked cell by cell.
    std::vector<bool> check(stored);
    // A draw of 50 rows out of 200 is expected to take a quarter of each column's text. A table
    // without rows gives 0 here instead of a division by zero.
    const double part = cells.size() ? static_cast<double>(rows) / static_cast<double>(cells.size()) : 0;
    size_t bytes = 64;
    for (const auto& n : table.columns) bytes += n.size() + 1;
    for (size_t c = 0; c < stored; ++c) {
        check[c] = needs_quotes(cells.column(c).all_text());
        bytes += static_cast<size_t>(static_cast<double>(cells.column(c).all_text().size()) * part) + rows;
    }
    // The extra sixteenth leaves room for added quotes; a low estimate costs a regrowth, not text.
    out.reserve(out.size() + bytes + bytes / 16);
    prefer_huge_pages(out);
    append_header(out, table.columns);
    const size_t threads = rows < PARALLEL_WRITE_ROWS ? 1 : std::min<size_t>(support::loader_threads(), 8);
    if (threads <= 1) {
        append_rows(out, table, check, order, 0, rows);
        return;
    }
    std::vector<std::string> parts(threads);
    // Each thread fills its own string and only reads the table, so no lock is needed. With
    // 200,000 rows and 8 threads, k = 1 writes rows 25,000 to 49,999.
    support::run_parallel(threads, [&](size_t k) {
        parts[k].reserve((bytes + bytes / 16) / threads);
        append_rows(parts[k], table, check, order, rows * k / threads, rows * (k + 1) / threads);
    });
    // Joined by k, not by which thread finished first, which keeps the rows in sequence.
    for (const std::string& piece : parts) out.append(piece);
}

}  // namespace

std::string write_table_text(const Table& table) {
    std::string out;
    append_table_text(out, table);
    return out;
}

std::string table_content(std::string_view name, const Table& table) {
    std::string out;
    append_open_tag(out, name);
    append_table_text(out, table);
    out.append(CLOSE_TAG);
    return out;
}

std::string table_content(std::string_view name, const Table& table, const std::vector<size_t>& rows) {
    std::string out;
    append_open_tag(out, name);
    // The address is never null, so an empty list writes the header alone and not the whole table.
    append_table_text(out, table, &rows);
    out.append(CLOSE_TAG);
    return out;
}

}  // namespace orvex
