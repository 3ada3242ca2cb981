/*
 * Turns tables, script requests and script replies into flat byte messages and back. An encode
 * function appends fields through Writer in a fixed order, and the matching decode function reads
 * them in that same order through Reader, so a change to one side needs the same change to the
 * other. Cell texts become typed arrays on the way out and texts again on the way in, with large
 * tables shared over threads by column. Decoding treats the bytes as possibly broken: counts are
 * held against the bytes left before they size anything, and a message with a failed read or bytes
 * left over is refused.
 */
#include "orvex_engine/scripts/script_wire.h"

#include "support/parallel.h"
#include "support/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvex::scripts {
namespace {

// The two magics differ in their third byte, so a request handed to decode_reply, or a reply to
// decode_request, fails at its first four bytes.
constexpr char REQUEST_MAGIC[4] = {'V', 'S', 'Q', '1'};
constexpr char REPLY_MAGIC[4] = {'V', 'S', 'P', '1'};
// No table, name or script comes near this; a larger count is a broken message.
constexpr uint64_t MAX_COUNT = uint64_t(1) << 40;

// Appends to a string it does not own, which must outlive it. Numbers go out as their bytes in
// memory, with no tags or padding, so both ends need the same byte order and number sizes.
class Writer {
  public:
    explicit Writer(std::string& out) : out(out) {}
    void raw(const void* data, size_t n) { out.append(static_cast<const char*>(data), n); }
    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    void text(std::string_view s) {
        u64(s.size());
        out.append(s);
    }
    // T must be plain data, since its elements are copied as raw bytes. The count written is of
    // elements, not bytes.
    template <class T>
    void array(const std::vector<T>& v) {
        u64(v.size());
        // data() of an empty vector may be null, so nothing is appended then.
        if (!v.empty()) raw(v.data(), v.size() * sizeof(T));
    }

  private:
    std::string& out;
};

// Reads over bytes it does not own. The first failed read clears `good` for the rest of the
// Reader's life, and later reads then give zeros or empty values, so a caller can read several
// fields in a row and check ok() once. That check must come before a value is trusted.
class Reader {
  public:
    explicit Reader(std::string_view in) : in(in) {}
    bool ok() const { return good; }
    // True only when each read succeeded and no byte is left over, which is how the decoders
    // refuse a message with a tail.
    bool at_end() const { return good && pos == in.size(); }
    bool raw(void* data, size_t n) {
        // pos never passes in.size(), so the subtraction cannot wrap. Comparing this way also
        // avoids pos + n, which could overflow for a huge n.
        if (!good || in.size() - pos < n) return good = false;
        std::memcpy(data, in.data() + pos, n);
        pos += n;
        return true;
    }
    uint8_t u8() {
        uint8_t v = 0;
        raw(&v, 1);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        raw(&v, sizeof v);
        return v;
    }
    double f64() {
        double v = 0;
        raw(&v, sizeof v);
        return v;
    }
    size_t left() const { return in.size() - pos; }
    // A count of items that each take at least `min_bytes` of what is left:
    // a count the message cannot hold is refused before anything is sized by it.
    uint64_t count(size_t min_bytes = 1) {
        const uint64_t n = u64();
        // The division keeps a huge count from overflowing a product. With 100 bytes left and
        // min_bytes 25, a count of 4 passes and 5 fails.
        if (n > MAX_COUNT || n > left() / std::max<size_t>(1, min_bytes)) good = false;
        return good ? n : 0;
    }
    std::string text() {
        const uint64_t n = count();
        if (!good || in.size() - pos < n) {
            good = false;
            return {};
        }
        std::string s(in.substr(pos, n));
        pos += n;
        return s;
    }
    template <class T>
    void array(std::vector<T>& v) {
        const uint64_t n = count();
        // count() has only checked one byte per element. Here the element size counts too: 80
        // bytes left hold at most 10 eight-byte values, so a count of 11 fails before the resize.
        if (!good || (in.size() - pos) / sizeof(T) < n) {
            good = false;
            return;
        }
        v.resize(n);
        // memcpy inside raw() makes the source's alignment irrelevant, so an array may start at
        // any byte of the message.
        if (n) raw(v.data(), n * sizeof(T));
    }

  private:
    std::string_view in;
    size_t pos = 0;
    bool good = true;
};

}  // namespace

// Must follow put_column field by field. An Integer column named "id" with 3 rows takes 8 + 2 + 1
// + 8 + 3 = 22 bytes, then 8 + 24 for its values: 54 in all.
uint64_t encoded_size(const WireColumn& c) {
    // Each array and text is its count and its bytes.
    uint64_t bytes = 8 + c.name.size() + 1 + 8 + c.missing.size();
    switch (c.type) {
        case ColumnType::Integer:
            return bytes + 8 + 8 * c.integers.size();
        case ColumnType::Real:
            return bytes + 8 + 8 * c.reals.size();
        case ColumnType::Boolean:
            return bytes + 8 + c.booleans.size();
        case ColumnType::Text:
            return bytes + 8 + 8 * c.ends.size() + 8 + c.text.size();
    }
    return bytes;
}

namespace {

// Only the array that belongs to the column's type is written; the type byte ahead of it tells
// get_column which one to read.
void put_column(Writer& w, const WireColumn& c) {
    w.text(c.name);
    w.u8(static_cast<uint8_t>(c.type));
    w.array(c.missing);
    switch (c.type) {
        case ColumnType::Integer:
            w.array(c.integers);
            break;
        case ColumnType::Real:
            w.array(c.reals);
            break;
        case ColumnType::Boolean:
            w.array(c.booleans);
            break;
        case ColumnType::Text:
            w.array(c.ends);
            w.text(c.text);
            break;
    }
}

// Fills c and returns false unless the values and the missing flags both number exactly `rows`.
// Code that later indexes both by row relies on this.
bool get_column(Reader& r, WireColumn& c, uint64_t rows) {
    c.name = r.text();
    const uint8_t type = r.u8();
    // Checked before the cast, so the switch below never sees a value outside the enum. This
    // relies on Text being the last enumerator.
    if (type > static_cast<uint8_t>(ColumnType::Text)) return false;
    c.type = static_cast<ColumnType>(type);
    r.array(c.missing);
    size_t n = 0;
    switch (c.type) {
        case ColumnType::Integer:
            r.array(c.integers);
            n = c.integers.size();
            break;
        case ColumnType::Real:
            r.array(c.reals);
            n = c.reals.size();
            break;
        case ColumnType::Boolean:
            r.array(c.booleans);
            n = c.booleans.size();
            break;
        case ColumnType::Text: {
            r.array(c.ends);
            c.text = r.text();
            n = c.ends.size();
            uint64_t last = 0;
            for (uint64_t e : c.ends) {
                // Each end is where a row's text stops in the joined text, so ends may repeat but
                // not fall or pass its size. The texts "ab", "" and "cde" have ends 2, 2, 5; ends
                // 2, 1 are refused.
                if (e < last || e > c.text.size()) return false;
                last = e;
            }
            break;
        }
    }
    // ok() is needed besides the counts: with rows 0, a failed read leaves empty arrays that would
    // match.
    return r.ok() && n == rows && c.missing.size() == rows;
}

void put_table(Writer& w, const WireTable& t) {
    w.u64(t.rows);
    w.u64(t.columns.size());
    for (const auto& c : t.columns) put_column(w, c);
    w.u8(t.labels ? 1 : 0);
    if (t.labels) put_column(w, *t.labels);
}

// The fewest bytes a column takes: its name's length, its type, the counts of
// its missing flags and of its values.
constexpr size_t MIN_COLUMN_BYTES = 8 + 1 + 8 + 8;

// The counts of a table above the limits: the sentence that refuses it.
struct Oversize {
    std::string message;
};

// Returns false for a broken table and for one above the limits; only the second sets
// oversize->message. A caller that passes limits must pass oversize too. Without limits, only the
// bytes at hand bound the size.
bool get_table(Reader& r, WireTable& t, const ReplyLimits* limits = nullptr, Oversize* oversize = nullptr) {
    // The row count sizes nothing by itself (each column's flags and values
    // are counted against the bytes), and a table of no columns and no labels
    // has none behind it.
    t.rows = r.u64();
    // Also keeps the sum in the next step from overflowing.
    if (t.rows > MAX_COUNT) return false;
    // Each column holds a missing flag per row besides its fixed part.
    const uint64_t ncols = r.count(MIN_COLUMN_BYTES + t.rows);
    if (!r.ok()) return false;
    if (limits) {
        if (ncols > limits->max_columns) {
            oversize->message = too_many_columns_text(ncols, limits->max_columns);
            return false;
        }
        // Dividing avoids an overflowing rows × columns. With max_cells 10,000,000 and 3 columns
        // the quotient is 3,333,333, so one row more is refused. A table without columns is held
        // to max_cells rows, and row labels are not counted.
        if (t.rows > limits->max_cells / std::max<uint64_t>(1, ncols)) {
            oversize->message = too_many_cells_text(t.rows, ncols, limits->max_cells);
            return false;
        }
    }
    t.columns.resize(ncols);
    for (auto& c : t.columns)
        if (!get_column(r, c, t.rows)) return false;
    if (r.u8()) {
        t.labels.emplace();
        if (!get_column(r, *t.labels, t.rows)) return false;
    }
    // A message that ends before the labels byte reads as 0, "no labels"; ok() catches that.
    return r.ok();
}

bool magic_matches(Reader& r, const char (&magic)[4]) {
    char got[4] = {};
    return r.raw(got, 4) && std::memcmp(got, magic, 4) == 0;
}

}  // namespace

// The task may run on several threads at once, so it must touch only what belongs to its own
// column. 4 columns of 100,000 rows ask for 4 threads, capped by loader_threads(); below 200,000
// cells there is one.
void for_each_column(size_t columns, uint64_t rows, const std::function<void(size_t)>& task) {
    constexpr uint64_t CELLS_PER_THREAD = 100000;
    const size_t threads = static_cast<size_t>(std::min<uint64_t>(
        support::loader_threads(), std::max<uint64_t>(1, uint64_t(columns) * rows / CELLS_PER_THREAD)));
    support::run_shared(columns, threads, task);  // with one thread, all on the calling one
}

// Parses the texts of one column into the array for its type. Each row gets an entry there,
// missing or not, so values and flags stay in step.
WireColumn to_wire(std::string name, ColumnType type, const CellColumn& cells) {
    WireColumn c;
    c.name = std::move(name);
    c.type = type;
    const size_t n = cells.size();
    c.missing.resize(n);
    switch (type) {
        case ColumnType::Integer:
            // Missing integers keep this 0; only the flag tells them from a real zero.
            c.integers.assign(n, 0);
            break;
        case ColumnType::Real:
            c.reals.assign(n, 0.0);
            break;
        case ColumnType::Boolean:
            c.booleans.assign(n, 0);
            break;
        case ColumnType::Text:
            c.ends.reserve(n);
            c.text.reserve(cells.all_text().size());
            break;
    }
    for (size_t row = 0; row < n; ++row) {
        const bool missing = cells.is_missing(row);
        const std::string_view t = cells.text(row);
        c.missing[row] = missing ? 1 : 0;
        switch (type) {
            case ColumnType::Integer:
                if (!missing) std::from_chars(t.data(), t.data() + t.size(), c.integers[row]);
                break;
            case ColumnType::Real:
                if (missing) {
                    c.reals[row] = std::numeric_limits<double>::quiet_NaN();
                } else {
                    double d = 0;
                    std::from_chars(t.data(), t.data() + t.size(), d);
                    c.reals[row] = d;
                }
                break;
            case ColumnType::Boolean:
                // Only the first letter decides: "True", "true" and "T" give 1, other texts 0.
                c.booleans[row] = !missing && !t.empty() && (t[0] == 'T' || t[0] == 't');
                break;
            case ColumnType::Text:
                c.text.append(t);
                // Pushed for every row, so a row without text repeats the previous end.
                c.ends.push_back(c.text.size());
                break;
        }
    }
    return c;
}

WireTable to_wire(const LabelledTable& in) {
    WireTable t;
    t.rows = in.table.row_count();
    // Sized before the threads start, so each task writes its own slot and the vector never moves.
    t.columns.resize(in.table.column_count());
    for_each_column(t.columns.size(), t.rows, [&](size_t i) {
        t.columns[i] = to_wire(in.table.columns[i], in.table.types[i], in.table.cells(i));
    });
    if (in.labels) t.labels = to_wire("", in.labels->type, in.labels->cells);
    return t;
}

// The reverse of to_wire for one column: numbers are written out as text again, and flagged rows
// become missing cells whatever value they carry.
CellColumn cells_from_wire(const WireColumn& c) {
    CellColumn out;
    const size_t n = c.size();
    // For columns other than Text, eight characters a cell is only a first guess at the space.
    out.reserve(n, c.type == ColumnType::Text ? c.text.size() : n * 8);
    char buf[64];
    for (size_t row = 0; row < n; ++row) {
        if (c.missing[row]) {
            out.push_missing();
            continue;
        }
        switch (c.type) {
            case ColumnType::Integer: {
                auto r = std::to_chars(buf, buf + sizeof buf, c.integers[row]);
                out.push_back(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
                break;
            }
            case ColumnType::Real: {
                const double d = c.reals[row];
                // A NaN becomes a missing cell even where its flag is 0.
                if (std::isnan(d)) {
                    out.push_missing();
                } else if (std::isinf(d)) {
                    out.push_back(d < 0 ? "-inf" : "inf");
                } else {
                    const char* end = support::write_shortest_real(buf, d);
                    out.push_back(std::string_view(buf, static_cast<size_t>(end - buf)));
                }
                break;
            }
            case ColumnType::Boolean:
                out.push_back(c.booleans[row] ? "True" : "False");
                break;
            case ColumnType::Text:
                out.push_back(c.text_at(row));
                break;
        }
    }
    return out;
}

LabelledTable from_wire(const WireTable& in) {
    LabelledTable out;
    std::vector<std::string> names;
    names.reserve(in.columns.size());
    for (const auto& c : in.columns) {
        names.push_back(c.name);
        out.table.types.push_back(c.type);
    }
    // Names may repeat on the wire, so they are made unique here. Types and cells go by position
    // and are unaffected.
    names = unique_column_names(std::move(names));
    std::vector<CellColumn> columns(in.columns.size());
    for_each_column(columns.size(), in.rows, [&](size_t i) { columns[i] = cells_from_wire(in.columns[i]); });
    out.table.columns = std::move(names);
    out.table.rows = TableCells::from_columns(std::move(columns), in.rows);
    if (in.labels) out.labels = RowLabels{in.labels->type, cells_from_wire(*in.labels)};
    return out;
}

std::string too_many_cells_text(uint64_t rows, uint64_t columns, uint64_t max_cells) {
    return "The script's result has " + std::to_string(rows) + " rows and " + std::to_string(columns) +
           " columns, more than the limit of " + std::to_string(max_cells) + " cells, and was not taken.";
}

std::string too_many_columns_text(uint64_t columns, uint64_t max_columns) {
    return "The script's result has " + std::to_string(columns) + " columns, more than the limit of " +
           std::to_string(max_columns) + " columns, and was not taken.";
}

std::string too_large_text(uint64_t max_bytes) {
    // Shifting by 20 divides by 1,048,576 and rounds down: 536,870,912 bytes read as 512 MB.
    return "The script's result is larger than the limit of " + std::to_string(max_bytes >> 20) +
           " MB and was not taken.";
}

std::string encode_request(const ScriptRequest& request) {
    std::string out;
    Writer w(out);
    w.raw(REQUEST_MAGIC, 4);
    w.text(request.code);
    w.u64(request.modules.size());
    for (const auto& m : request.modules) w.text(m);
    w.u64(request.tables.size());
    for (const auto& [name, table] : request.tables) {
        w.text(name);
        put_table(w, table);
    }
    w.text(request.output);
    w.u8(request.check_source ? 1 : 0);
    w.u8(request.guard ? 1 : 0);
    w.u8(static_cast<uint8_t>(request.kind));
    w.text(request.pattern);
    return out;
}

// Gives nothing unless the whole message is well formed. Reads between the checks may fail
// quietly; the at_end() test at the end catches them.
std::optional<ScriptRequest> decode_request(std::string_view bytes) {
    Reader r(bytes);
    if (!magic_matches(r, REQUEST_MAGIC)) return std::nullopt;
    ScriptRequest request;
    request.code = r.text();
    // Each module name takes at least the 8 bytes of its length. A failed count gives 0, so the
    // resize stays harmless.
    request.modules.resize(r.count(8));
    for (auto& m : request.modules) m = r.text();
    // The least a table takes here: the length of its name, its row count and its column count.
    const uint64_t ntables = r.count(8 + 8 + 8);
    for (uint64_t i = 0; r.ok() && i < ntables; ++i) {
        std::string name = r.text();
        WireTable table;
        if (!get_table(r, table)) return std::nullopt;
        request.tables.emplace_back(std::move(name), std::move(table));
    }
    request.output = r.text();
    request.check_source = r.u8() != 0;
    request.guard = r.u8() != 0;
    const uint8_t kind = r.u8();
    if (kind > static_cast<uint8_t>(RequestKind::Labels)) return std::nullopt;
    request.kind = static_cast<RequestKind>(kind);
    request.pattern = r.text();
    if (!r.at_end()) return std::nullopt;
    return request;
}

std::string encode_reply(const ScriptReply& reply) {
    std::string out;
    Writer w(out);
    w.raw(REPLY_MAGIC, 4);
    w.u8(static_cast<uint8_t>(reply.status));
    w.text(reply.message);
    w.f64(reply.startup_seconds);
    w.f64(reply.run_seconds);
    w.u8(reply.result ? 1 : 0);
    if (reply.result) put_table(w, *reply.result);
    return out;
}

// Three outcomes: nothing for a broken reply, the reply as sent, or, for a table above the limits,
// a reply turned into TooLarge with a sentence and no table.
std::optional<ScriptReply> decode_reply(std::string_view bytes, const ReplyLimits& limits) {
    Reader r(bytes);
    if (!magic_matches(r, REPLY_MAGIC)) return std::nullopt;
    ScriptReply reply;
    const uint8_t status = r.u8();
    if (status > static_cast<uint8_t>(ScriptStatus::TooLarge)) return std::nullopt;
    reply.status = static_cast<ScriptStatus>(status);
    reply.message = r.text();
    reply.startup_seconds = r.f64();
    reply.run_seconds = r.f64();
    if (r.u8()) {
        reply.result.emplace();
        Oversize oversize;
        if (!get_table(r, *reply.result, &limits, &oversize)) {
            // An empty message means the table was broken rather than too large.
            if (oversize.message.empty()) return std::nullopt;
            reply.status = ScriptStatus::TooLarge;
            reply.message = std::move(oversize.message);
            reply.result.reset();
            // Returns without the at_end() test, since the refused table's columns are still
            // unread.
            return reply;
        }
    }
    if (!r.at_end()) return std::nullopt;
    return reply;
}

}  // namespace orvex::scripts
