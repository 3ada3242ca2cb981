#include "orvex_engine/data/table_form.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "support/big_buffer.h"
#include "support/error.h"
#include "support/parallel.h"
#include "support/real_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {
namespace {

// What a non-missing cell can be read as; a column keeps the kinds all its cells share.
enum : uint8_t { KIND_INT = 1, KIND_REAL = 2, KIND_BOOL = 4, KIND_ANY = 7 };

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The writers below also write into a slice of a buffer sized beforehand (so
// that threads can fill one output side by side) and count what they would
// write (to size that buffer). Both take the std::string calls the writers use.
class SliceSink {
  public:
    SliceSink(char* begin, char* end) : p(begin), end(end) {}
    void push_back(char c) {
        if (p == end) {
            overflow = true;
            return;
        }
        *p++ = c;
    }
    void append(const char* s, size_t n) {
        if (static_cast<size_t>(end - p) < n) {
            overflow = true;
            return;
        }
        std::memcpy(p, s, n);
        p += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(size_t n, char c) {
        if (static_cast<size_t>(end - p) < n) {
            overflow = true;
            return;
        }
        std::memset(p, c, n);
        p += n;
    }
    // Whether exactly the slice was written.
    bool filled() const { return !overflow && p == end; }

  private:
    char* p;
    char* end;
    bool overflow = false;
};

struct CountSink {
    size_t n = 0;
    void push_back(char) { ++n; }
    void append(const char*, size_t k) { n += k; }
    void append(std::string_view s) { n += s.size(); }
    void append(size_t k, char) { n += k; }
};

// Bytes that force a field of the table text into quotes.
struct QuoteClasses {
    std::array<uint8_t, 256> cls{};
    QuoteClasses() {
        cls[static_cast<uint8_t>('|')] = 1;
        cls[static_cast<uint8_t>('"')] = 1;
        cls[static_cast<uint8_t>('\n')] = 1;
        cls[static_cast<uint8_t>('\r')] = 1;
    }
};
const QuoteClasses QUOTE_CLASSES;

bool needs_quotes(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
#if defined(__SSE2__)
    const __m128i v_pipe = _mm_set1_epi8('|'), v_quote = _mm_set1_epi8('"');
    const __m128i v_lf = _mm_set1_epi8('\n'), v_cr = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, v_pipe), _mm_cmpeq_epi8(v, v_quote)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, v_lf), _mm_cmpeq_epi8(v, v_cr)));
        if (_mm_movemask_epi8(hit)) return true;
    }
#endif
    for (; p < end; ++p)
        if (QUOTE_CLASSES.cls[static_cast<unsigned char>(*p)]) return true;
    return false;
}

template <class Out>
void append_quoted(Out& out, std::string_view s) {
    out.push_back('"');
    size_t from = 0;
    for (;;) {
        size_t q = s.find('"', from);
        if (q == std::string_view::npos) break;
        out.append(s.data() + from, q + 1 - from);
        out.push_back('"');
        from = q + 1;
    }
    out.append(s.data() + from, s.size() - from);
    out.push_back('"');
}

// A lone empty field would make an empty line, which readers skip as blank; the
// quoted empty field keeps the row (a one-column table with a missing cell).
void append_field(std::string& out, std::string_view s, bool quote, bool only_field) {
    if (quote)
        append_quoted(out, s);
    else if (s.empty() && only_field)
        out.append("\"\"");
    else
        out.append(s);
}

// ---------------------------------------------------------------- cell typing

struct NumberSyntax {
    bool ok = false;
    bool negative = false;
    size_t sign_len = 0;
    size_t int_begin = 0, int_len = 0;
    size_t frac_begin = 0, frac_len = 0;
    bool has_point = false;
    bool has_exp = false;
};

// [+-] digits [. digits] [e [+-] digits], also ".5" and "5."; nothing else (no blanks).
NumberSyntax parse_number_syntax(std::string_view t) {
    NumberSyntax n;
    size_t i = 0, len = t.size();
    if (i < len && (t[i] == '+' || t[i] == '-')) {
        n.negative = t[i] == '-';
        n.sign_len = 1;
        ++i;
    }
    n.int_begin = i;
    while (i < len && is_digit(t[i])) ++i;
    n.int_len = i - n.int_begin;
    if (i < len && t[i] == '.') {
        n.has_point = true;
        ++i;
        n.frac_begin = i;
        while (i < len && is_digit(t[i])) ++i;
        n.frac_len = i - n.frac_begin;
    }
    if (n.int_len + n.frac_len == 0) return n;
    if (i < len && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < len && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_begin = i;
        while (i < len && is_digit(t[i])) ++i;
        if (i == exp_begin) return n;
        n.has_exp = true;
    }
    n.ok = i == len;
    return n;
}

// Whole-number digits (leading zeros already skipped) that fit an int64.
bool fits_int64(std::string_view digits, bool negative) {
    if (digits.size() < 19) return true;
    if (digits.size() > 19) return false;
    return digits <=
           (negative ? std::string_view("9223372036854775808") : std::string_view("9223372036854775807"));
}

std::string_view skip_zeros(std::string_view digits) {
    size_t k = 0;
    while (k < digits.size() && digits[k] == '0') ++k;
    return digits.substr(k);
}

bool parse_double(std::string_view t, double& out) {
    const char* b = t.data();
    const char* e = b + t.size();
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

// *syntax, when given, receives the number syntax of a cell that starts like a number.
uint8_t classify(std::string_view t, NumberSyntax* syntax = nullptr) {
    char c = t[0];
    if (is_digit(c) || c == '-' || c == '+' || c == '.') {
        NumberSyntax n = parse_number_syntax(t);
        if (syntax) *syntax = n;
        if (!n.ok) return 0;
        if (!n.has_point && !n.has_exp) {
            // Integers too large for int64 stay text rather than lose digits as reals.
            return fits_int64(skip_zeros(t.substr(n.int_begin, n.int_len)), n.negative) ? KIND_INT | KIND_REAL
                                                                                        : 0;
        }
        if (n.has_exp || n.int_len > 300) {
            double d;
            if (!parse_double(t, d)) return 0;  // out of the double range: text
        }
        return KIND_REAL;
    }
    if (c == 'T' || c == 't') return (t == "True" || t == "true" || t == "TRUE") ? KIND_BOOL : 0;
    if (c == 'F' || c == 'f') return (t == "False" || t == "false" || t == "FALSE") ? KIND_BOOL : 0;
    return 0;
}

ColumnType type_of(uint8_t kinds, bool has_value) {
    if (!has_value) return ColumnType::Text;
    if (kinds & KIND_INT) return ColumnType::Integer;
    if (kinds & KIND_REAL) return ColumnType::Real;
    if (kinds & KIND_BOOL) return ColumnType::Boolean;
    return ColumnType::Text;
}

template <class Out>
void append_integer(Out& out, std::string_view t) {
    bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    t = skip_zeros(t);
    if (t.empty()) {
        out.push_back('0');
        return;
    }
    if (negative) out.push_back('-');
    out.append(t);
}

template <class Out>
void append_double(Out& out, double d) {
    if (std::isnan(d)) {
        out.append("nan");
        return;
    }
    if (std::isinf(d)) {
        out.append(d < 0 ? "-inf" : "inf");
        return;
    }
    char buf[support::SHORTEST_REAL_CHARS];
    const char* end = support::write_shortest_real(buf, d);
    out.append(buf, static_cast<size_t>(end - buf));
}

// The written form is kept when it already is the shortest round-trip form: a plain
// decimal of at most 15 significant digits (always exact through a double) in the
// fixed-notation range, without redundant zeros.
bool is_canonical_decimal(std::string_view t, const NumberSyntax& n) {
    if (n.has_exp || !n.has_point || (n.sign_len && !n.negative)) return false;
    if (n.int_len == 0 || n.frac_len == 0) return false;
    std::string_view ip = t.substr(n.int_begin, n.int_len);
    std::string_view fp = t.substr(n.frac_begin, n.frac_len);
    if (ip.size() > 1 && ip[0] == '0') return false;
    if (fp == "0") {
        if (ip == "0") return true;  // 0.0 and -0.0
        size_t sig = ip.size();
        while (sig > 0 && ip[sig - 1] == '0') --sig;
        return ip.size() <= 16 && sig <= 15;
    }
    if (fp.back() == '0') return false;
    if (ip == "0") {
        size_t z = 0;
        while (z < fp.size() && fp[z] == '0') ++z;
        return z <= 3 && fp.size() - z <= 15;
    }
    return ip.size() + fp.size() <= 15;
}

template <class Out>
void append_real(Out& out, std::string_view t, const NumberSyntax& n) {
    if (!n.has_point && !n.has_exp) {
        std::string_view digits = skip_zeros(t.substr(n.int_begin, n.int_len));
        if (digits.size() <= 15) {
            if (n.negative) out.push_back('-');
            if (digits.empty())
                out.push_back('0');
            else
                out.append(digits);
            out.append(".0");
            return;
        }
    } else if (is_canonical_decimal(t, n)) {
        out.append(t);
        return;
    }
    double d = 0;
    parse_double(t, d);
    append_double(out, d);
}

template <class Out>
void append_real(Out& out, std::string_view t) {
    append_real(out, t, parse_number_syntax(t));
}

// Canonical text of a non-missing cell of a column of the given type.
template <class Out>
void append_canonical(Out& out, std::string_view t, ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            append_integer(out, t);
            break;
        case ColumnType::Real:
            append_real(out, t);
            break;
        case ColumnType::Boolean:
            out.append(t[0] == 'T' || t[0] == 't' ? "True" : "False");
            break;
        case ColumnType::Text:
            out.append(t);
            break;
    }
}

// ---------------------------------------------------------------- header names

// Empty names become "Unnamed: {index}"; repeats get ".1", ".2", ... without
// colliding with a name given elsewhere in the header; given names are served
// before generated ones.
std::vector<std::string> unique_names(std::vector<std::string> names) {
    std::vector<size_t> order, unnamed;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            names[i] = "Unnamed: " + std::to_string(i);
            unnamed.push_back(i);
        } else {
            order.push_back(i);
        }
    }
    order.insert(order.end(), unnamed.begin(), unnamed.end());
    std::unordered_map<std::string, size_t> present;  // names currently in the header
    for (const auto& n : names) ++present[n];
    std::unordered_map<std::string, size_t> counts;
    for (size_t i : order) {
        std::string col = names[i];
        const std::string old_col = col;
        size_t cur = counts[col];
        if (cur > 0) {
            while (cur > 0) {
                counts[old_col] = cur + 1;
                col = old_col + "." + std::to_string(cur);
                auto it = present.find(col);
                if (it != present.end() && it->second > 0)
                    ++cur;
                else
                    cur = counts[col];
            }
            if (--present[names[i]] == 0) present.erase(names[i]);
            ++present[col];
            names[i] = col;
        }
        counts[col] = cur + 1;
    }
    return names;
}

// ---------------------------------------------------------------- scanner

struct Field {
    std::string_view text;  // unquoted content; empty = missing
    bool needs_quote = false;
};

// RFC 4180 records over the whole text: quoted fields with doubled quotes and
// line breaks, CRLF, LF or CR line ends, blank lines skipped. Like pandas, a
// quote is special only at the start of a field, and text after a closing quote
// joins the field.
class Scanner {
  public:
    Scanner(std::string_view text, char sep) : Scanner(text, sep, text.data()) {}
    // Starts at a record start inside the text; line numbers still count from
    // the text's beginning.
    Scanner(std::string_view text, char sep, const char* from)
        : base(text.data()), p(from), end(text.data() + text.size()), sep(sep) {
        cls[static_cast<uint8_t>(sep)] = 1;
        cls[static_cast<uint8_t>('\n')] = 1;
        cls[static_cast<uint8_t>('\r')] = 1;
        if (sep != '|') cls[static_cast<uint8_t>('|')] = 2;
        cls[static_cast<uint8_t>('"')] = 2;
    }

    // Moves to the next record that is not a blank line; false at the end.
    bool begin_record() {
        while (p < end && (*p == '\n' || *p == '\r')) ++p;
        record = p;
        return p < end;
    }

    // One field of the current record; *last tells whether it ended the record.
    // False for a quote left open at the end of the text.
    bool read_field(Field& f, bool& last) {
        if (p < end && *p == '"') return read_quoted(f, last);
        const char* s = p;
        bool flag = false;
#if defined(__SSE2__)
        // Sixteen bytes at a time: where the field ends, and whether a byte before
        // that forces quotes on output.
        const __m128i v_sep = _mm_set1_epi8(sep), v_lf = _mm_set1_epi8('\n'), v_cr = _mm_set1_epi8('\r');
        const __m128i v_quote = _mm_set1_epi8('"'), v_pipe = _mm_set1_epi8('|');
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned term = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, v_sep), _mm_cmpeq_epi8(v, v_lf)), _mm_cmpeq_epi8(v, v_cr))));
            unsigned special = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, v_quote), _mm_cmpeq_epi8(v, v_pipe))));
            if (term) {
                unsigned k = static_cast<unsigned>(__builtin_ctz(term));
                if (special & ((1u << k) - 1)) flag = true;
                p += k;
                f.text = std::string_view(s, p - s);
                f.needs_quote = flag;
                last = finish_field();
                return true;
            }
            if (special) flag = true;
            p += 16;
        }
#endif
        while (p < end) {
            uint8_t k = cls[static_cast<uint8_t>(*p)];
            if (k) {
                if (k & 1) break;
                flag = true;
            }
            ++p;
        }
        f.text = std::string_view(s, p - s);
        f.needs_quote = flag;
        last = finish_field();
        return true;
    }

    const char* position() const {
        return p;
    }
    // Where the current record starts (the end of the text after the last one).
    const char* record_start() const {
        return record;
    }

    // Reads the rest of a quoted field whose opening quote lies before the
    // current position, as read_field would have.
    bool resume_quoted(Field& f, bool& last) {
        return read_quoted_rest(f, last);
    }

    // 1-based line of the current record's first character.
    size_t record_line() const {
        size_t line = 1;
        for (const char* q = base; q < record; ++q) {
            if (*q == '\n' || (*q == '\r' && (q + 1 == record || q[1] != '\n'))) ++line;
        }
        return line;
    }

  private:
    bool finish_field() {
        if (p == end) return true;
        char c = *p++;
        if (c == sep) return false;
        if (c == '\r' && p < end && *p == '\n') ++p;
        return true;
    }

    bool ends_field(const char* q) const {
        return q == end || *q == sep || *q == '\n' || *q == '\r';
    }

    bool read_quoted(Field& f, bool& last) {
        ++p;
        return read_quoted_rest(f, last);
    }

    bool read_quoted_rest(Field& f, bool& last) {
        const char* seg = p;
        bool in_scratch = false;
        for (;;) {
            const char* q = static_cast<const char*>(std::memchr(p, '"', end - p));
            if (!q) return false;
            if (q + 1 < end && q[1] == '"') {
                if (!in_scratch) {
                    scratch.assign(seg, q + 1);
                    in_scratch = true;
                } else {
                    scratch.append(seg, q + 1);
                }
                p = q + 2;
                seg = p;
                continue;
            }
            if (ends_field(q + 1)) {
                if (in_scratch) {
                    scratch.append(seg, q);
                    f.text = scratch;
                } else {
                    f.text = std::string_view(seg, q - seg);
                }
                p = q + 1;
            } else {
                if (!in_scratch)
                    scratch.assign(seg, q);
                else
                    scratch.append(seg, q);
                p = q + 1;
                const char* s = p;
                while (p < end && !(cls[static_cast<uint8_t>(*p)] & 1)) ++p;
                scratch.append(s, p);
                f.text = scratch;
            }
            f.needs_quote = needs_quotes(f.text);
            last = finish_field();
            return true;
        }
    }

    const char* base;
    const char* p;
    const char* end;
    const char* record = nullptr;
    char sep;
    std::array<uint8_t, 256> cls{};  // 1 ends an unquoted field, 2 forces quotes on output
    std::string scratch;
};

// ---------------------------------------------------------------- first pass

struct Layout {
    std::vector<std::string> names;
    std::vector<bool> name_quote;
    std::vector<ColumnType> types;
    std::vector<size_t> bytes;  // field text per column, for reserving the cell stores
    size_t rows = 0;
};

bool valid_separator(char sep, std::string* error) {
    if (sep == '"' || sep == '\n' || sep == '\r') return support::fail(error, "Invalid separator");
    return true;
}

std::string_view drop_bom(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

std::string unterminated(const Scanner& sc) {
    return "EOF inside string starting at line " + std::to_string(sc.record_line());
}

std::string too_many_fields(size_t ncols, const Scanner& sc, size_t fields) {
    return "Expected " + std::to_string(ncols) + " fields in line " + std::to_string(sc.record_line()) +
           ", saw " + std::to_string(fields);
}

// The column names from the first record.
bool read_header(Scanner& sc, std::vector<std::string>& names, std::string* error) {
    if (!sc.begin_record()) return support::fail(error, "No columns to parse from file");
    std::vector<std::string> raw;
    Field f;
    bool last = false;
    do {
        if (!sc.read_field(f, last)) return support::fail(error, unterminated(sc));
        raw.emplace_back(f.text);
    } while (!last);
    names = unique_names(std::move(raw));
    return true;
}

// Reads the header, checks every record and decides the column types.
bool scan_layout(std::string_view text, char sep, Layout& layout, std::string* error) {
    Scanner sc(text, sep);
    if (!read_header(sc, layout.names, error)) return false;
    const size_t ncols = layout.names.size();
    for (const auto& n : layout.names) layout.name_quote.push_back(needs_quotes(n));
    Field f;
    bool last = false;

    std::vector<uint8_t> kinds(ncols, KIND_ANY);
    std::vector<bool> has_value(ncols, false);
    layout.bytes.assign(ncols, 0);
    size_t rows = 0;
    while (sc.begin_record()) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) return support::fail(error, unterminated(sc));
            if (i < ncols && !f.text.empty()) {
                has_value[i] = true;
                layout.bytes[i] += f.text.size();
                if (kinds[i]) kinds[i] &= classify(f.text);
            }
            ++i;
        } while (!last);
        if (i > ncols) return support::fail(error, too_many_fields(ncols, sc, i));
        ++rows;
    }
    layout.rows = rows;
    for (size_t i = 0; i < ncols; ++i) layout.types.push_back(type_of(kinds[i], has_value[i]));
    return true;
}

void append_header(std::string& out, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.push_back('|');
        append_field(out, names[i], needs_quotes(names[i]), names.size() == 1);
    }
    out.push_back('\n');
}

void append_open_tag(std::string& out, std::string_view name) {
    out.append("<SourceTable name='");
    out.append(markup::escape_attribute(name));
    out.append("'>\n");
}

constexpr std::string_view CLOSE_TAG = "\n</SourceTable>";

// ---------------------------------------------------------------- spreadsheet cells

bool integral_int64(double d) {
    return std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

std::string int_text(double d) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    return std::string(buf, r.ptr);
}

void prefer_huge_pages(std::string& buffer) {
    support::prefer_huge_pages(buffer.data(), buffer.capacity());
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
        return c.kind == RawCell::Kind::Missing || (c.kind == RawCell::Kind::Text && c.text.empty());
    };
    size_t ncols = header.size();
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

namespace {

// Whether a cell of the given kinds is already in the canonical form of the
// type its column may end up with, so that the column need not be rewritten.
struct CanonicalForms {
    bool as_integer = true;
    bool as_real = true;
    bool as_boolean = true;

    void note(std::string_view t, uint8_t kinds) {
        if (kinds & KIND_INT) {
            std::string_view d = t[0] == '-' ? t.substr(1) : t;
            as_integer &= t[0] != '+' && (d.size() == 1 || d[0] != '0') && t != "-0";
        }
        if (as_real) {
            NumberSyntax n = parse_number_syntax(t);
            as_real &= n.ok && is_canonical_decimal(t, n);
        }
        if (kinds & KIND_BOOL) as_boolean &= t == "True" || t == "False";
    }
    bool holds(ColumnType type) const {
        switch (type) {
            case ColumnType::Integer:
                return as_integer;
            case ColumnType::Real:
                return as_real;
            case ColumnType::Boolean:
                return as_boolean;
            case ColumnType::Text:
                return true;
        }
        return true;
    }
};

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
    const char* start = sc.position();
    std::vector<size_t> bytes(ncols, 0);
    for (size_t r = 0; r < SAMPLE_ROWS && sc.begin_record(); ++r) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) return share;
            if (i < ncols) bytes[i] += f.text.size();
            ++i;
        } while (!last);
    }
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
    size_t breaks = static_cast<size_t>(std::count(sc.position(), text_end, '\n'));
    if (breaks == 0) breaks = static_cast<size_t>(std::count(sc.position(), text_end, '\r'));
    const size_t max_rows = breaks + 1;
    const std::vector<double> share = column_shares(text, separator, ncols);
    std::vector<CellColumn> cells(ncols);
    for (size_t i = 0; i < ncols; ++i)
        cells[i].reserve(max_rows, static_cast<size_t>(share[i] * static_cast<double>(body) * 1.05) + 64);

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
                if (f.text.empty()) {
                    col.push_missing();
                } else {
                    col.push_back(f.text);
                    has_value[i] = true;
                    if (kinds[i]) {
                        const uint8_t k = classify(f.text);
                        kinds[i] &= k;
                        if (kinds[i]) forms[i].note(f.text, k);
                    }
                }
            }
            ++i;
        } while (!last);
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

}  // namespace

std::optional<Table> read_delimited(std::string_view text, char separator, std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    return read_table(drop_bom(text), separator, error);
}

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
    const bool single = ncols == 1;
    for (size_t k = from; k < to; ++k) {
        const size_t r = order ? (*order)[k] : k;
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
            if (c >= stored) {
                if (single) out.append("\"\"");
                continue;
            }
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

// Below this many rows one thread writes the whole table.
constexpr size_t PARALLEL_WRITE_ROWS = 200000;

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
    const double part = cells.size() ? static_cast<double>(rows) / static_cast<double>(cells.size()) : 0;
    size_t bytes = 64;
    for (const auto& n : table.columns) bytes += n.size() + 1;
    for (size_t c = 0; c < stored; ++c) {
        check[c] = needs_quotes(cells.column(c).all_text());
        bytes += static_cast<size_t>(static_cast<double>(cells.column(c).all_text().size()) * part) + rows;
    }
    out.reserve(out.size() + bytes + bytes / 16);
    prefer_huge_pages(out);
    append_header(out, table.columns);
    const size_t threads = rows < PARALLEL_WRITE_ROWS ? 1 : std::min<size_t>(support::loader_threads(), 8);
    if (threads <= 1) {
        append_rows(out, table, check, order, 0, rows);
        return;
    }
    std::vector<std::string> parts(threads);
    support::run_parallel(threads, [&](size_t k) {
        parts[k].reserve((bytes + bytes / 16) / threads);
        append_rows(parts[k], table, check, order, rows * k / threads, rows * (k + 1) / threads);
    });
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
    append_table_text(out, table, &rows);
    out.append(CLOSE_TAG);
    return out;
}

namespace {

// The records from the scanner's position that start before `until`, as table
// text with the given column types.
template <class Out>
void write_records(Scanner& sc, const char* until, const std::vector<ColumnType>& types, Out& out) {
    const size_t ncols = types.size();
    const bool single = ncols == 1;
    Field f;
    bool last = false;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            sc.read_field(f, last);
            if (i) out.push_back('|');
            if (f.text.empty()) {
                if (single) out.append("\"\"");
            } else if (types[i] == ColumnType::Text) {
                if (f.needs_quote)
                    append_quoted(out, f.text);
                else
                    out.append(f.text);
            } else {
                append_canonical(out, f.text, types[i]);
            }
            ++i;
        } while (!last);
        for (; i < ncols; ++i) out.push_back('|');
        out.push_back('\n');
    }
}

// One thread does the whole text: first the check and typing pass, then the writing.
std::optional<std::string> content_in_one_piece(std::string_view text, char separator, std::string_view name,
                                                std::string* error) {
    Layout layout;
    if (!scan_layout(text, separator, layout, error)) return std::nullopt;

    std::string out;
    out.reserve(text.size() + text.size() / 8 + name.size() + 64);
    prefer_huge_pages(out);
    append_open_tag(out, name);
    append_header(out, layout.names);

    Scanner sc(text, separator);
    Field f;
    bool last = false;
    sc.begin_record();
    do sc.read_field(f, last);
    while (!last);
    write_records(sc, text.data() + text.size(), layout.types, out);
    out.append(CLOSE_TAG);
    return out;
}

// ---------------------------------------------------------------- the text in pieces
//
// A large text is cut into pieces of whole records that threads check, type and
// write side by side. The first pass over a piece also counts the bytes its
// table text takes for every type a column may still get, so that once the
// types are known the output is sized exactly and each piece writes its own
// slice of it in place.

// What the records of one piece hold in one column.
struct ColumnTally {
    uint8_t kinds = KIND_ANY;
    bool has_value = false;
    size_t missing = 0;
    std::array<size_t, 4> bytes{};  // table text of the non-missing cells, by ColumnType
};

// The records from `begin` up to `stop`, the first record start at or past the
// next piece's begin.
struct Piece {
    const char* begin = nullptr;
    const char* stop = nullptr;
    size_t rows = 0;
    std::vector<ColumnTally> columns;
    std::optional<std::string> error;
    size_t out_at = 0, out_bytes = 0;
};

size_t type_slot(ColumnType type) {
    return static_cast<size_t>(type);
}

size_t quoted_size(std::string_view s) {
    return s.size() + 2 + static_cast<size_t>(std::count(s.begin(), s.end(), '"'));
}

// The first pass over one piece (as scan_layout does for the whole text).
void tally_piece(std::string_view text, char sep, size_t ncols, const char* until, Piece& piece) {
    piece.rows = 0;
    piece.columns.assign(ncols, ColumnTally{});
    piece.error.reset();
    Scanner sc(text, sep, piece.begin);
    Field f;
    bool last = false;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) {
                piece.error = unterminated(sc);
                return;
            }
            if (i < ncols) {
                ColumnTally& c = piece.columns[i];
                if (f.text.empty()) {
                    ++c.missing;
                } else {
                    c.has_value = true;
                    c.bytes[type_slot(ColumnType::Text)] +=
                        f.needs_quote ? quoted_size(f.text) : f.text.size();
                    if (c.kinds) {
                        NumberSyntax syntax;
                        c.kinds &= classify(f.text, &syntax);
                        if (c.kinds & KIND_INT) {
                            CountSink n;
                            append_integer(n, f.text);
                            c.bytes[type_slot(ColumnType::Integer)] += n.n;
                        }
                        if (c.kinds & KIND_REAL) {
                            CountSink n;
                            append_real(n, f.text, syntax);
                            c.bytes[type_slot(ColumnType::Real)] += n.n;
                        }
                        if (c.kinds & KIND_BOOL)
                            c.bytes[type_slot(ColumnType::Boolean)] +=
                                f.text[0] == 'T' || f.text[0] == 't' ? 4 : 5;
                    }
                }
            }
            ++i;
        } while (!last);
        if (i > ncols) {
            piece.error = too_many_fields(ncols, sc, i);
            return;
        }
        ++piece.rows;
    }
    piece.stop = sc.record_start();
}

const char* skip_blank_lines(const char* p, const char* end) {
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    return p;
}

// How far two readings of the text after a line break are followed to find
// where they meet.
constexpr size_t MEET_WINDOW = 64 * 1024;

// A record start soon after `from` for a piece to begin at. Just after a line
// break the reading is at a record start or inside a quoted field; where the
// two readings first reach the same record start, the true reading is at a
// record start whichever it was. When they do not meet within the window the
// first is taken: the pieces' ends are checked against the next pieces'
// begins before anything is written, so a wrong guess costs time, not bytes.
const char* split_point(std::string_view text, char sep, const char* from) {
    const char* end = text.data() + text.size();
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    if (!nl) return end;
    const char* after = nl + 1;
    const char* lim = static_cast<size_t>(end - after) > MEET_WINDOW ? after + MEET_WINDOW : end;
    const std::string_view window(text.data(), static_cast<size_t>(lim - text.data()));
    Scanner outside(window, sep, after), inside(window, sep, after);
    if (!outside.begin_record()) return lim == end ? end : after;
    const char* guess = outside.record_start();
    Field f;
    bool last = false;
    // Moves one reading to its next record start; false when that is unknown
    // within the window.
    auto next_record = [&](Scanner& sc, const char*& at) {
        do {
            if (!sc.read_field(f, last)) return false;
        } while (!last);
        if (sc.begin_record())
            at = sc.record_start();
        else if (lim == end)
            at = end;
        else
            return false;
        return true;
    };
    const char* at_outside = guess;
    const char* at_inside = nullptr;
    if (!inside.resume_quoted(f, last)) return guess;
    if (last) {
        if (inside.begin_record())
            at_inside = inside.record_start();
        else if (lim == end)
            at_inside = end;
        else
            return guess;
    } else if (!next_record(inside, at_inside)) {
        return guess;
    }
    while (at_outside != at_inside) {
        const bool behind = at_outside < at_inside;
        if (!next_record(behind ? outside : inside, behind ? at_outside : at_inside)) return guess;
    }
    return at_outside;
}

std::optional<std::string> content_in_pieces(std::string_view text, char sep, std::string_view name,
                                             size_t count, std::string* error) {
    const char* end = text.data() + text.size();
    Scanner head(text, sep);
    std::vector<std::string> names;
    if (!read_header(head, names, error)) return std::nullopt;
    const size_t ncols = names.size();
    const char* body = skip_blank_lines(head.position(), end);

    std::vector<const char*> begins{body};
    for (size_t k = 1; k < count; ++k) {
        const char* nominal = text.data() + text.size() / count * k;
        const char* at = skip_blank_lines(split_point(text, sep, std::max(nominal, begins.back())), end);
        if (at > begins.back() && at < end) begins.push_back(at);
    }
    std::vector<Piece> pieces(begins.size());
    auto until = [&](size_t k) { return k + 1 < begins.size() ? begins[k + 1] : end; };
    support::run_parallel(pieces.size(), [&](size_t k) {
        pieces[k].begin = begins[k];
        tally_piece(text, sep, ncols, until(k), pieces[k]);
    });
    // Each piece must begin where the one before it ended; one that guessed
    // wrong is read again from there. The first failure in text order is the
    // one reported.
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && pieces[k].begin != pieces[k - 1].stop) {
            pieces[k].begin = pieces[k - 1].stop;
            tally_piece(text, sep, ncols, until(k), pieces[k]);
        }
        if (pieces[k].error) {
            support::set_error(error, *pieces[k].error);
            return std::nullopt;
        }
    }

    std::vector<ColumnType> types(ncols);
    for (size_t c = 0; c < ncols; ++c) {
        uint8_t kinds = KIND_ANY;
        bool has_value = false;
        for (const auto& p : pieces) {
            kinds &= p.columns[c].kinds;
            has_value |= p.columns[c].has_value;
        }
        types[c] = type_of(kinds, has_value);
    }

    std::string front;
    append_open_tag(front, name);
    append_header(front, names);
    size_t total = front.size();
    for (auto& p : pieces) {
        p.out_bytes = p.rows * ncols;
        if (ncols == 1) p.out_bytes += 2 * p.columns[0].missing;
        for (size_t c = 0; c < ncols; ++c) p.out_bytes += p.columns[c].bytes[type_slot(types[c])];
        p.out_at = total;
        total += p.out_bytes;
    }
    // Every byte of the output is written once, by the piece it belongs to.
    std::string out;
    std::vector<char> filled(pieces.size(), 0);
    support::fill_string(out, total + CLOSE_TAG.size(), [&](char* data, size_t n) {
        std::memcpy(data, front.data(), front.size());
        std::memcpy(data + total, CLOSE_TAG.data(), CLOSE_TAG.size());
        support::run_parallel(pieces.size(), [&](size_t k) {
            const Piece& p = pieces[k];
            Scanner sc(text, sep, p.begin);
            SliceSink slice(data + p.out_at, data + p.out_at + p.out_bytes);
            write_records(sc, p.stop, types, slice);
            filled[k] = slice.filled();
        });
        return n;
    });
    if (std::find(filled.begin(), filled.end(), 0) != filled.end())
        throw std::logic_error("table text of a piece differs from its counted size");
    return out;
}

// ---------------------------------------------------------------- a table in pieces
//
// The same cut for reading into a table: each thread fills the cell stores of
// its own records and notes their kinds; once the column types are known the
// pieces' stores are joined column by column, rewritten where a piece's
// written forms are not canonical.

struct TablePiece {
    const char* begin = nullptr;
    const char* stop = nullptr;
    size_t rows = 0;
    std::vector<CellColumn> cells;
    std::vector<uint8_t> kinds;
    std::vector<char> has_value;
    std::vector<CanonicalForms> forms;
    std::optional<std::string> error;
};

void read_piece(std::string_view text, char sep, size_t ncols, const char* until,
                const std::vector<double>& share, TablePiece& piece) {
    piece.rows = 0;
    piece.error.reset();
    piece.cells.assign(ncols, CellColumn{});
    piece.kinds.assign(ncols, KIND_ANY);
    piece.has_value.assign(ncols, 0);
    piece.forms.assign(ncols, CanonicalForms{});
    // A piece read again from where the one before it ended may begin past its own end.
    const char* limit = std::max(until, piece.begin);
    const size_t bytes = static_cast<size_t>(limit - piece.begin);
    size_t breaks = static_cast<size_t>(std::count(piece.begin, limit, '\n'));
    if (breaks == 0) breaks = static_cast<size_t>(std::count(piece.begin, limit, '\r'));
    for (size_t i = 0; i < ncols; ++i)
        piece.cells[i].reserve(breaks + 1,
                               static_cast<size_t>(share[i] * static_cast<double>(bytes) * 1.05) + 64);
    Scanner sc(text, sep, piece.begin);
    Field f;
    bool last = false;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) {
                piece.error = unterminated(sc);
                return;
            }
            if (i < ncols) {
                CellColumn& col = piece.cells[i];
                if (f.text.empty()) {
                    col.push_missing();
                } else {
                    col.push_back(f.text);
                    piece.has_value[i] = 1;
                    if (piece.kinds[i]) {
                        const uint8_t k = classify(f.text);
                        piece.kinds[i] &= k;
                        if (piece.kinds[i]) piece.forms[i].note(f.text, k);
                    }
                }
            }
            ++i;
        } while (!last);
        if (i > ncols) {
            piece.error = too_many_fields(ncols, sc, i);
            return;
        }
        for (; i < ncols; ++i) piece.cells[i].push_missing();
        ++piece.rows;
    }
    piece.stop = sc.record_start();
}

std::optional<Table> joined_table_in_pieces(std::string_view text, char sep, size_t count,
                                            std::string* error) {
    const char* end = text.data() + text.size();
    Scanner head(text, sep);
    std::vector<std::string> names;
    if (!read_header(head, names, error)) return std::nullopt;
    const size_t ncols = names.size();
    const char* body = skip_blank_lines(head.position(), end);
    const std::vector<double> share = column_shares(text, sep, ncols);

    std::vector<const char*> begins{body};
    for (size_t k = 1; k < count; ++k) {
        const char* nominal = text.data() + text.size() / count * k;
        const char* at = skip_blank_lines(split_point(text, sep, std::max(nominal, begins.back())), end);
        if (at > begins.back() && at < end) begins.push_back(at);
    }
    std::vector<TablePiece> pieces(begins.size());
    auto until = [&](size_t k) { return k + 1 < begins.size() ? begins[k + 1] : end; };
    support::run_parallel(pieces.size(), [&](size_t k) {
        pieces[k].begin = begins[k];
        read_piece(text, sep, ncols, until(k), share, pieces[k]);
    });
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && pieces[k].begin != pieces[k - 1].stop) {
            pieces[k].begin = pieces[k - 1].stop;
            read_piece(text, sep, ncols, until(k), share, pieces[k]);
        }
        if (pieces[k].error) {
            support::set_error(error, *pieces[k].error);
            return std::nullopt;
        }
    }

    Table t;
    t.columns = std::move(names);
    t.types.resize(ncols);
    size_t rows = 0;
    for (const auto& p : pieces) rows += p.rows;
    std::vector<CellColumn> cells(ncols);
    const size_t threads = std::max<size_t>(1, std::min(ncols, support::loader_threads()));
    support::run_parallel(threads, [&](size_t first) {
        for (size_t c = first; c < ncols; c += threads) {
            uint8_t kinds = KIND_ANY;
            bool has_value = false;
            for (const auto& p : pieces) {
                kinds &= p.kinds[c];
                has_value |= p.has_value[c] != 0;
            }
            const ColumnType type = type_of(kinds, has_value);
            t.types[c] = type;
            bool canonical = true;
            size_t bytes = 0;
            for (const auto& p : pieces) {
                canonical &= p.forms[c].holds(type);
                bytes += p.cells[c].all_text().size();
            }
            CellColumn& out = cells[c];
            out.reserve(rows, canonical ? bytes : bytes + 4 * rows);
            for (auto& p : pieces) {
                CellColumn& written = p.cells[c];
                if (canonical) {
                    out.append(written);
                } else {
                    for (size_t r = 0; r < written.size(); ++r) {
                        if (written.is_missing(r)) {
                            out.push_missing();
                        } else {
                            append_canonical(out.buffer(), written.text(r), type);
                            out.end_cell();
                        }
                    }
                }
                written = CellColumn{};
            }
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), rows);
    return t;
}

// A first pass over a piece that only counts: its records and each column's
// bytes, kinds and written forms, as read_piece would store them.
struct PieceTally {
    const char* begin = nullptr;
    const char* stop = nullptr;
    size_t rows = 0;
    std::vector<size_t> bytes;
    std::vector<uint8_t> kinds;
    std::vector<char> has_value;
    std::vector<CanonicalForms> forms;
    // Whether every cell read as a real number is written as the table keeps
    // it; exact where forms only knows the usual decimals ("8e-05" is kept too).
    std::vector<char> reals_kept;
    bool failed = false;
};

void tally_table_piece(std::string_view text, char sep, size_t ncols, const char* until, PieceTally& piece) {
    piece.rows = 0;
    piece.failed = false;
    piece.bytes.assign(ncols, 0);
    piece.kinds.assign(ncols, KIND_ANY);
    piece.has_value.assign(ncols, 0);
    piece.forms.assign(ncols, CanonicalForms{});
    piece.reals_kept.assign(ncols, 1);
    Scanner sc(text, sep, piece.begin);
    Field f;
    bool last = false;
    std::string rewritten;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) {
                piece.failed = true;
                return;
            }
            if (i < ncols && !f.text.empty()) {
                piece.bytes[i] += f.text.size();
                piece.has_value[i] = 1;
                if (piece.kinds[i]) {
                    const uint8_t k = classify(f.text);
                    piece.kinds[i] &= k;
                    if (piece.kinds[i]) {
                        piece.forms[i].note(f.text, k);
                        if ((piece.kinds[i] & KIND_REAL) && piece.reals_kept[i]) {
                            const NumberSyntax n = parse_number_syntax(f.text);
                            if (!n.ok || !is_canonical_decimal(f.text, n)) {
                                rewritten.clear();
                                append_canonical(rewritten, f.text, ColumnType::Real);
                                piece.reals_kept[i] = rewritten == f.text;
                            }
                        }
                    }
                }
            }
            ++i;
        } while (!last);
        if (i > ncols) {
            piece.failed = true;
            return;
        }
        ++piece.rows;
    }
    piece.stop = sc.record_start();
}

// Reads a table cut into pieces straight into its final cell stores: a
// counting pass over the pieces sizes every column, then each piece writes its
// own rows of them. A table whose cells need rewriting into their canonical
// form, or one that does not read, goes the joined way, which also reports
// the error.
std::optional<Table> table_in_pieces(std::string_view text, char sep, size_t count, std::string* error) {
    const char* end = text.data() + text.size();
    Scanner head(text, sep);
    std::vector<std::string> names;
    if (!read_header(head, names, error)) return std::nullopt;
    const size_t ncols = names.size();
    const char* body = skip_blank_lines(head.position(), end);

    std::vector<const char*> begins{body};
    for (size_t k = 1; k < count; ++k) {
        const char* nominal = text.data() + text.size() / count * k;
        const char* at = skip_blank_lines(split_point(text, sep, std::max(nominal, begins.back())), end);
        if (at > begins.back() && at < end) begins.push_back(at);
    }
    std::vector<PieceTally> pieces(begins.size());
    auto until = [&](size_t k) { return k + 1 < begins.size() ? begins[k + 1] : end; };
    support::run_parallel(pieces.size(), [&](size_t k) {
        pieces[k].begin = begins[k];
        tally_table_piece(text, sep, ncols, until(k), pieces[k]);
    });
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && pieces[k].begin != pieces[k - 1].stop) {
            pieces[k].begin = pieces[k - 1].stop;
            tally_table_piece(text, sep, ncols, until(k), pieces[k]);
        }
        if (pieces[k].failed) return joined_table_in_pieces(text, sep, count, error);
    }

    Table t;
    t.columns = std::move(names);
    t.types.resize(ncols);
    size_t rows = 0;
    for (const auto& p : pieces) rows += p.rows;
    std::vector<size_t> column_bytes(ncols, 0);
    for (size_t c = 0; c < ncols; ++c) {
        uint8_t kinds = KIND_ANY;
        bool has_value = false;
        for (const auto& p : pieces) {
            kinds &= p.kinds[c];
            has_value |= p.has_value[c] != 0;
        }
        t.types[c] = type_of(kinds, has_value);
        for (const auto& p : pieces) {
            const bool kept =
                t.types[c] == ColumnType::Real ? p.reals_kept[c] != 0 : p.forms[c].holds(t.types[c]);
            if (!kept) return joined_table_in_pieces(text, sep, count, error);
            column_bytes[c] += p.bytes[c];
        }
    }

    // Sized column by column on several threads, so that the fresh memory is touched in parallel.
    std::vector<CellColumn> cells(ncols);
    const size_t threads = std::max<size_t>(1, std::min(ncols, support::loader_threads()));
    support::run_parallel(threads, [&](size_t first) {
        for (size_t c = first; c < ncols; c += threads) cells[c].size_for_slices(rows, column_bytes[c]);
    });
    support::run_parallel(pieces.size(), [&](size_t k) {
        size_t first_row = 0;
        std::vector<CellColumn::Slice> out;
        out.reserve(ncols);
        for (size_t c = 0; c < ncols; ++c) {
            uint64_t first_byte = 0;
            for (size_t j = 0; j < k; ++j) first_byte += pieces[j].bytes[c];
            if (c == 0)
                for (size_t j = 0; j < k; ++j) first_row += pieces[j].rows;
            out.emplace_back(cells[c], first_row, first_byte);
        }
        Scanner sc(text, sep, pieces[k].begin);
        Field f;
        bool last = false;
        while (sc.begin_record() && sc.record_start() < pieces[k].stop) {
            size_t i = 0;
            do {
                sc.read_field(f, last);
                if (i < ncols) {
                    if (f.text.empty())
                        out[i].push_missing();
                    else
                        out[i].push_back(f.text);
                }
                ++i;
            } while (!last);
            for (; i < ncols; ++i) out[i].push_missing();
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), rows);
    return t;
}

// Below this a piece is not worth a thread.
constexpr size_t MIN_PIECE_BYTES = size_t(1) << 20;

size_t pieces_for(std::string_view text) {
    return std::min(support::loader_threads(), text.size() / MIN_PIECE_BYTES);
}

std::optional<Table> read_table_pieces(std::string_view text, char sep, size_t pieces, std::string* error) {
    if (pieces <= 1) return read_table(text, sep, error);
    return table_in_pieces(text, sep, pieces, error);
}

}  // namespace

namespace detail {

std::optional<std::string> delimited_to_content_in_pieces(std::string_view text, char separator,
                                                          std::string_view name, size_t pieces,
                                                          std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    text = drop_bom(text);
    if (pieces <= 1) return content_in_one_piece(text, separator, name, error);
    return content_in_pieces(text, separator, name, pieces, error);
}

std::optional<Table> read_delimited_in_pieces(std::string_view text, char separator, size_t pieces,
                                              std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    return read_table_pieces(drop_bom(text), separator, pieces, error);
}

}  // namespace detail

std::optional<Table> read_table_text(std::string_view text, std::string* error) {
    return read_table_pieces(text, '|', pieces_for(text), error);
}

std::optional<std::string> delimited_to_content(std::string_view text, char separator, std::string_view name,
                                                std::string* error) {
    const size_t pieces = pieces_for(text);
    try {
        return detail::delimited_to_content_in_pieces(text, separator, name, pieces, error);
    } catch (const std::logic_error&) {
        // Never expected; the single-thread path gives the same text.
        return detail::delimited_to_content_in_pieces(text, separator, name, 1, error);
    }
}

// ---------------------------------------------------------------- cell stores

void CellColumn::reserve(size_t rows, size_t bytes) {
    ends.reserve(rows);
    data.reserve(bytes);
    support::prefer_huge_pages(ends.data(), ends.capacity() * sizeof(uint64_t));
    prefer_huge_pages(data);
}

void CellColumn::size_for_slices(size_t rows, size_t bytes) {
    reserve(rows, bytes);
    ends.resize(rows);
    data.resize(bytes);
}

void CellColumn::append(const CellColumn& other) {
    const uint64_t base = data.size();
    data.append(other.data);
    ends.reserve(ends.size() + other.ends.size());
    for (uint64_t e : other.ends) ends.push_back(((e & ~MISSING) + base) | (e & MISSING));
}

void CellColumn::resize(size_t rows) {
    if (rows <= ends.size()) {
        ends.resize(rows);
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
            CellColumn copy = cells[first];
            cells.push_back(std::move(copy));
        } else {
            taken[c] = true;
            cells.push_back(rows.release_column(c));
        }
    }
    t.rows = TableCells::from_columns(std::move(cells), row_count());
    return t;
}

Table Table::select_rows(const std::vector<size_t>& order) const {
    Table t;
    t.columns = columns;
    t.types = types;
    std::vector<CellColumn> cells(rows.column_count());
    // Columns are gathered side by side when there are many rows.
    const size_t threads = order.size() < PARALLEL_WRITE_ROWS
                               ? 1
                               : std::max<size_t>(1, std::min(cells.size(), support::loader_threads()));
    support::run_parallel(threads, [&](size_t first) {
        for (size_t c = first; c < cells.size(); c += threads) {
            const CellColumn& from = rows.column(c);
            size_t bytes = 0;
            for (size_t r : order) bytes += from.text(r).size();
            cells[c].reserve(order.size(), bytes);
            for (size_t r : order) cells[c].push_from(from, r);
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), order.size());
    return t;
}

size_t Table::memory_usage() const {
    size_t n = rows.memory_usage();
    for (const auto& name : columns) n += name.size();
    return n;
}

}  // namespace orvex
