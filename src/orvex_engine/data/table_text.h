#pragma once

// The table form's own pieces, shared by its files and used nowhere else: the
// writers and sinks of the table text, cell typing, the record scanner and the
// header (table_text.cpp), reading a text into a table (table_form.cpp) and
// the text in pieces (table_pieces.cpp).

#include "orvex_engine/data/table_cells.h"
#include "support/real_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex::table_text {

// What a non-missing cell can be read as; a column keeps the kinds all its cells share.
enum : uint8_t { KIND_INT = 1, KIND_REAL = 2, KIND_BOOL = 4, KIND_ANY = 7 };

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The writers below also write into a slice of a buffer sized beforehand (so
// that threads can fill one output side by side) and count what they would
// write (to size that buffer). Both take the std::string calls the writers use.
class SliceSink {
  public:
    SliceSink(char* begin, char* end) : p(begin), end(end) {}
    [[gnu::always_inline]] void push_back(char c) {
        if (p == end) {
            overflow = true;
            return;
        }
        *p++ = c;
    }
    [[gnu::always_inline]] void append(const char* s, size_t n) {
        if (static_cast<size_t>(end - p) < n) {
            overflow = true;
            return;
        }
        std::memcpy(p, s, n);
        p += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    // As append, for at most sixteen bytes with sixteen readable from s: one
    // sixteen-byte copy where the slice has room for it, its bytes past n left
    // for what follows to overwrite.
    [[gnu::always_inline]] void append_short(const char* s, size_t n) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            p += n;
            return;
        }
#endif
        append(s, n);
    }
    void append(size_t n, char c) {
        if (static_cast<size_t>(end - p) < n) {
            overflow = true;
            return;
        }
        std::memset(p, c, n);
        p += n;
    }
    // Whether exactly the slice was written.
    bool filled() const {
        return !overflow && p == end;
    }
    // Whether a write found no room (and was left out).
    bool overflowed() const {
        return overflow;
    }
    const char* position() const {
        return p;
    }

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
inline const QuoteClasses QUOTE_CLASSES;

inline bool needs_quotes(std::string_view s) {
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
void append_field(std::string& out, std::string_view s, bool quote, bool only_field);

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
inline NumberSyntax parse_number_syntax(std::string_view t) {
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
inline bool fits_int64(std::string_view digits, bool negative) {
    if (digits.size() < 19) return true;
    if (digits.size() > 19) return false;
    return digits <=
           (negative ? std::string_view("9223372036854775808") : std::string_view("9223372036854775807"));
}

inline std::string_view skip_zeros(std::string_view digits) {
    size_t k = 0;
    while (k < digits.size() && digits[k] == '0') ++k;
    return digits.substr(k);
}

inline bool parse_double(std::string_view t, double& out) {
    const char* b = t.data();
    const char* e = b + t.size();
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

// The significant digits of a real read from its text without a double.
struct RealDigits {
    bool negative = false;
    int n = 0;         // digits used; 0 for a zero
    int exponent = 0;  // the power of ten of the first digit
    int first = 0;     // where the digits begin in `digits`
    char digits[24];
};

// A real written with a point or an exponent ([+-] digits [. digits] [e [+-]
// digits], as parse_number_syntax reads it) with at most fifteen significant
// digits and its first digit's power of ten within -300..300, read into *r.
// Such a value lies well inside the normal range of doubles, where fifteen
// significant digits survive the double: the shortest digits that read back
// to its double are its own, trailing zeros dropped, so write_real_digits
// writes what append_double writes after parse_double. Anything else gives
// false and takes the general reading.
inline bool read_real_digits(std::string_view t, RealDigits& r) {
    const char* p = t.data();
    const char* const end = p + t.size();
    r.negative = false;
    r.n = 0;
    r.first = 0;
    if (p < end && (*p == '+' || *p == '-')) r.negative = *p++ == '-';
    int n = 0, zeros_after_point = 0;
    bool any_digit = false;
    for (; p < end && is_digit(*p); ++p) {
        any_digit = true;
        if (n == 0 && *p == '0') continue;
        if (n == static_cast<int>(sizeof r.digits)) return false;
        r.digits[n++] = *p;
    }
    const int whole_digits = n;
    bool point = false;
    if (p < end && *p == '.') {
        point = true;
        for (++p; p < end && is_digit(*p); ++p) {
            any_digit = true;
            if (n == 0 && *p == '0') {
                ++zeros_after_point;
                continue;
            }
            if (n == static_cast<int>(sizeof r.digits)) return false;
            r.digits[n++] = *p;
        }
    }
    if (!any_digit) return false;
    int exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exp = false;
        if (p < end && (*p == '+' || *p == '-')) negative_exp = *p++ == '-';
        if (p == end) return false;
        for (; p < end && is_digit(*p); ++p) {
            if (exponent >= 100000) return false;
            exponent = exponent * 10 + (*p - '0');
        }
        if (negative_exp) exponent = -exponent;
    } else if (!point) {
        return false;  // an integer
    }
    if (p != end) return false;
    while (n > 0 && r.digits[n - 1] == '0') --n;
    if (n > 15) return false;
    r.n = n;
    if (n == 0) return true;
    r.exponent = exponent + (whole_digits ? whole_digits - 1 : -zeros_after_point - 1);
    return r.exponent >= -300 && r.exponent <= 300;
}

// The length of what append_real_digits writes.
inline size_t real_digits_size(const RealDigits& r) {
    const size_t sign = r.negative ? 1 : 0;
    const int n = r.n, e = r.exponent;
    if (n == 0) return sign + 3;
    if (e < -4 || e >= 16)
        return sign + static_cast<size_t>(n > 1 ? n + 1 : 1) + 2 + (e <= -100 || e >= 100 ? 3 : 2);
    if (e < 0) return sign + static_cast<size_t>(1 - e + n);
    if (e + 1 >= n) return sign + static_cast<size_t>(e + 3);
    return sign + static_cast<size_t>(n + 1);
}

template <class Out>
void append_real_digits(Out& out, const RealDigits& r) {
    if (r.n == 0) {
        out.append(r.negative ? "-0.0" : "0.0");
        return;
    }
    char buf[support::SHORTEST_REAL_CHARS];
    const char* end = support::write_real_digits(buf, r.negative, r.digits + r.first, r.n, r.exponent);
    out.append(buf, static_cast<size_t>(end - buf));
}

// *syntax, when given, receives the number syntax of a cell that starts like a number.
inline uint8_t classify(std::string_view t, NumberSyntax* syntax = nullptr) {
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
            RealDigits r;
            double d;
            if (!read_real_digits(t, r) && !parse_double(t, d)) return 0;  // out of the double range: text
        }
        return KIND_REAL;
    }
    if (c == 'T' || c == 't') return (t == "True" || t == "true" || t == "TRUE") ? KIND_BOOL : 0;
    if (c == 'F' || c == 'f') return (t == "False" || t == "false" || t == "FALSE") ? KIND_BOOL : 0;
    return 0;
}

// Whether sixteen bytes can be read from t's start without leaving `within`.
inline bool sixteen_readable(std::string_view t, std::string_view within) {
    const auto at = reinterpret_cast<uintptr_t>(t.data()), from = reinterpret_cast<uintptr_t>(within.data());
    return at >= from && from + within.size() - at >= 16;
}

#if defined(__SSE2__)
// The sixteen bytes from a cell's start, read at once, with masks (bit k for
// byte k) of its digits and points; bytes past the cell's len are in no mask.
struct CellBytes {
    __m128i v;
    unsigned inside, digit, dot;
    [[gnu::always_inline]] CellBytes(const char* p, size_t len)
        : v(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          inside(len >= 16 ? 0xFFFFu : (1u << len) - 1),
          digit(inside & digits_in(v)),
          dot(where('.')) {}
    // The cell's bytes equal to c, or to c or d.
    [[gnu::always_inline]] unsigned where(char c) const {
        return inside & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
    }
    [[gnu::always_inline]] unsigned where(char c, char d) const {
        return inside & static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                            _mm_cmpeq_epi8(v, _mm_set1_epi8(c)), _mm_cmpeq_epi8(v, _mm_set1_epi8(d)))));
    }
    [[gnu::always_inline]] static unsigned digits_in(__m128i v) {
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
    }
};
#endif

// What plain_number found in a cell.
enum PlainNumber : uint8_t { PLAIN_NONE = 0, PLAIN_INTEGER = 1, PLAIN_DECIMAL = 2 };

// The numbers most tables hold, recognised without the general reading: an
// optional '-', digits and at most one '.' with digits on both sides, at most
// sixteen bytes, whose canonical forms are the cell itself or a head of it. An
// integer has no leading zero, is no "-0" and keeps at most fifteen digits; it
// is written as it stands as an integer and with ".0" appended as a real. A
// decimal has no leading zero before the point and, when its fraction is not
// all zeros, at most three zeros after "0."; as a real it is written as its
// first *real_size bytes, the trailing zeros of the fraction dropped down to
// one digit after the point. Everything else, and a cell with fewer than
// sixteen bytes from its start to the end of `within` (or that lies outside
// it), gives PLAIN_NONE and takes classify and append_canonical, which give the
// same kinds and text for these cells.
[[gnu::always_inline]] inline PlainNumber plain_number(std::string_view t, std::string_view within,
                                                       size_t& real_size) {
#if defined(__SSE2__)
    const size_t len = t.size();
    const char* p = t.data();
    if (len == 0 || len > 16 || !sixteen_readable(t, within)) return PLAIN_NONE;
    const CellBytes b(p, len);
    const unsigned inside = b.inside, digit = b.digit, dot = b.dot;
    const size_t s = p[0] == '-' ? 1 : 0;
    if ((digit | dot | static_cast<unsigned>(s)) != inside || (dot & (dot - 1)) || s == len)
        return PLAIN_NONE;
    if (!dot) {
        if (p[s] == '0' && (len - s > 1 || s)) return PLAIN_NONE;
        if (len - s > 15) return PLAIN_NONE;
        real_size = len + 2;
        return PLAIN_INTEGER;
    }
    const size_t at = static_cast<size_t>(__builtin_ctz(dot));
    if (at == s || at + 1 == len) return PLAIN_NONE;
    size_t keep = len;
    while (keep > at + 2 && p[keep - 1] == '0') --keep;
    if (p[s] == '0') {
        if (at != s + 1) return PLAIN_NONE;
        if (p[keep - 1] != '0') {
            size_t z = 0;
            while (p[at + 1 + z] == '0') ++z;  // ends before the last kept byte, which is no zero
            if (z > 3) return PLAIN_NONE;
        }
    }
    real_size = keep;
    return PLAIN_DECIMAL;
#else
    (void)t;
    (void)within;
    (void)real_size;
    return PLAIN_NONE;
#endif
}

// read_real_digits with the exponent forms of at most sixteen bytes (a
// mantissa, 'e' or 'E', an optional sign and one to three digits) read at
// once; a cell with fewer than sixteen bytes from its start to the end of
// `within` and any other form take read_real_digits, which reads them alike.
[[gnu::always_inline]] inline bool read_real_digits(std::string_view t, std::string_view within,
                                                    RealDigits& r) {
#if defined(__SSE2__)
    const size_t len = t.size();
    if (len < 3 || len > 16 || !sixteen_readable(t, within)) return read_real_digits(t, r);
    const char* p = t.data();
    const CellBytes b(p, len);
    const __m128i v = b.v;
    const unsigned inside = b.inside, digit = b.digit, dot = b.dot;
    const unsigned e = inside & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                                    _mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e'))));
    const unsigned sign = b.where('-', '+');
    if (!e || (e & (e - 1)) || (dot & (dot - 1)) || (digit | dot | e | sign) != inside || dot > e)
        return read_real_digits(t, r);
    const unsigned at_e = static_cast<unsigned>(__builtin_ctz(e));
    const unsigned exp_sign = (sign >> (at_e + 1)) & 1u;
    const unsigned exp_from = at_e + 1 + exp_sign;
    const unsigned mantissa = (1u << at_e) - 1;
    if ((sign & ~(1u | (exp_sign << (at_e + 1)))) || !(digit & mantissa) || exp_from >= len ||
        len - exp_from > 3)
        return read_real_digits(t, r);
    int exponent = p[exp_from] - '0';
    for (unsigned k = exp_from + 1; k < len; ++k) exponent = exponent * 10 + (p[k] - '0');
    if (exp_sign && p[at_e + 1] == '-') exponent = -exponent;
    r.negative = p[0] == '-';
    const unsigned nonzero = digit & mantissa & ~b.where('0');
    if (!nonzero) {
        r.n = 0;
        return true;
    }
    const int fz = __builtin_ctz(nonzero), lz = 31 - __builtin_clz(nonzero);
    const int at = dot ? __builtin_ctz(dot) : static_cast<int>(at_e);
    // The digits with the point taken out: every byte from the point on moves down by one.
    const __m128i from_point =
        _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                       _mm_set1_epi8(static_cast<char>(at - 1)));
    const __m128i joined =
        _mm_or_si128(_mm_andnot_si128(from_point, v), _mm_and_si128(from_point, _mm_srli_si128(v, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.digits), joined);
    const bool before = fz < at;
    r.first = before ? fz : fz - 1;
    r.n = lz - fz + 1 - (before && at < lz ? 1 : 0);
    r.exponent = exponent + (before ? at - fz - 1 : at - fz);
    return r.exponent >= -300 && r.exponent <= 300;
#else
    (void)within;
    return read_real_digits(t, r);
#endif
}

inline ColumnType type_of(uint8_t kinds, bool has_value) {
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
inline bool is_canonical_decimal(std::string_view t, const NumberSyntax& n) {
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
    } else if (RealDigits r; read_real_digits(t, r)) {
        append_real_digits(out, r);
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
std::vector<std::string> unique_names(std::vector<std::string> names);

// ---------------------------------------------------------------- scanner

struct Field {
    std::string_view text;  // unquoted content; empty = missing
    bool needs_quote = false;
    // Read by a scanner that keeps escapes: the doubled quotes of a quoted
    // field, whose text is then its quoted form as written (the form
    // append_quoted gives its content). Otherwise 0.
    size_t doubled = 0;
    bool escaped() const { return doubled != 0; }
    // The content's size either way.
    size_t content_size() const { return text.size() - (doubled ? 2 + doubled : 0); }
};

// Writes the content of an escaped field (its quoted form, each quote inside
// doubled) to out, which has room for field.content_size() bytes.
inline void copy_unescaped(const Field& field, char* out) {
    const char* s = field.text.data() + 1;
    const char* e = field.text.data() + field.text.size() - 1;
    while (s < e) {
        const char* q = static_cast<const char*>(std::memchr(s, '"', static_cast<size_t>(e - s)));
        if (!q) q = e;
        std::memcpy(out, s, static_cast<size_t>(q - s));
        out += q - s;
        if (q == e) break;
        *out++ = '"';
        s = q + 2;
    }
}

// RFC 4180 records over the whole text: quoted fields with doubled quotes and
// line breaks, CRLF, LF or CR line ends, blank lines skipped. Like pandas, a
// quote is special only at the start of a field, and text after a closing quote
// joins the field.
class Scanner {
  public:
    Scanner(std::string_view text, char sep) : Scanner(text, sep, text.data()) {}
    // Starts at a record start inside the text; line numbers still count from
    // the text's beginning.
    //
    // A scanner that keeps escapes leaves a quoted field with doubled quotes as
    // written (Field::escaped()) instead of building its content: for passes
    // that only count a field's bytes, or copy it to text quoted the same way.
    enum class Escapes { Undo, Keep };
    Scanner(std::string_view text, char sep, const char* from, Escapes escapes = Escapes::Undo)
        : base(text.data()),
          p(from),
          end(text.data() + text.size()),
          sep(sep),
          keep_escapes(escapes == Escapes::Keep) {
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
    // Inlined into the loops over records, which keep its constants at hand;
    // quoted fields and the last bytes of the text take calls of their own.
    [[gnu::always_inline]] bool read_field(Field& f, bool& last) {
        f.doubled = 0;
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
        return read_plain_tail(f, last, s, flag);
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
    // The rest of an unquoted field that started at s, byte by byte.
    [[gnu::noinline]] bool read_plain_tail(Field& f, bool& last, const char* s, bool flag) {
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

    [[gnu::noinline]] bool read_quoted(Field& f, bool& last) {
        const char* open = p++;
        if (keep_escapes) {
            size_t doubled = 0;
            for (const char* s = p;;) {
                const char* q = static_cast<const char*>(std::memchr(s, '"', static_cast<size_t>(end - s)));
                if (!q) return false;
                if (q + 1 < end && q[1] == '"') {
                    ++doubled;
                    s = q + 2;
                    continue;
                }
                // Text after the closing quote joins the field: built as usual.
                if (!ends_field(q + 1)) break;
                if (doubled) {
                    f.text = std::string_view(open, static_cast<size_t>(q + 1 - open));
                    f.needs_quote = true;
                    f.doubled = doubled;
                } else {
                    f.text = std::string_view(p, static_cast<size_t>(q - p));
                    f.needs_quote = needs_quotes(f.text);
                }
                p = q + 1;
                last = finish_field();
                return true;
            }
        }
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
    bool keep_escapes;
    std::array<uint8_t, 256> cls{};  // 1 ends an unquoted field, 2 forces quotes on output
    std::string scratch;
};

// ---------------------------------------------------------------- header and tags

bool valid_separator(char sep, std::string* error);
std::string_view drop_bom(std::string_view text);
std::string unterminated(const Scanner& sc);
std::string too_many_fields(size_t ncols, const Scanner& sc, size_t fields);
// The column names from the first record.
bool read_header(Scanner& sc, std::vector<std::string>& names, std::string* error);
void append_header(std::string& out, const std::vector<std::string>& names);
void append_open_tag(std::string& out, std::string_view name);

constexpr std::string_view CLOSE_TAG = "\n</SourceTable>";

void prefer_huge_pages(std::string& buffer);

// ---------------------------------------------------------------- reading into a table

// Whether a cell of the given kinds is already in the canonical form of the
// type its column may end up with, so that the column need not be rewritten.
struct CanonicalForms {
    bool as_integer = true;
    bool as_real = true;
    bool as_boolean = true;

    // kinds and n as classify gave them for t (n unset for a text that is no number).
    void note(std::string_view t, uint8_t kinds, const NumberSyntax& n) {
        if (kinds & KIND_INT) {
            std::string_view d = t[0] == '-' ? t.substr(1) : t;
            as_integer &= t[0] != '+' && (d.size() == 1 || d[0] != '0') && t != "-0";
        }
        if (as_real) as_real &= n.ok && is_canonical_decimal(t, n);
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
std::vector<double> column_shares(std::string_view text, char sep, size_t ncols);

// One pass: fields go into their columns as written while the column types are
// worked out; afterwards the few number and true/false columns whose written
// forms are not canonical are rewritten.
std::optional<Table> read_table(std::string_view text, char separator, std::string* error);

}  // namespace orvex::table_text
