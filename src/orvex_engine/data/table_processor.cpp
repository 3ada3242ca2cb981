#include "orvex_engine/data/table_processor.h"

#include "support/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numeric>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace orvex {
namespace {

constexpr std::string_view OPEN_TAG = "<SourceTable";
constexpr std::string_view CLOSE_TAG = "</SourceTable>";
constexpr std::string_view MERGED_MARKER = "<!-- merged:";

// Length of the Python white-space code point that starts at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (i + 2 >= s.size()) return 0;
    uint32_t cp = 0;
    if ((c & 0xF0) == 0xE0 && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80)
        cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

// Python str.strip() without arguments.
std::string_view strip(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t k = e - 1;  // start of the last code point
        while (k > b && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && e - k < 3) --k;
        size_t n = space_at(s, k);
        if (n == 0 || k + n != e) break;
        e = k;
    }
    return s.substr(b, e - b);
}

// The text between the opening tag's line and the last closing tag. The opening
// tag fills the rest of its line, so a name holding ">" does not end it early.
std::string_view element_text(std::string_view content) {
    size_t from = 0;
    // The marker line of a merged table holds the user's merge instructions, which
    // may themselves mention the tag; the element starts on the next line.
    if (content.substr(0, MERGED_MARKER.size()) == MERGED_MARKER) {
        from = content.find('\n');
        if (from == std::string_view::npos) return {};
    }
    size_t open = content.find(OPEN_TAG, from);
    if (open == std::string_view::npos) return {};
    size_t line_end = content.find('\n', open);
    if (line_end == std::string_view::npos) return {};
    size_t close = content.rfind(CLOSE_TAG);
    if (close == std::string_view::npos || close < line_end + 1) return {};
    // Only the line breaks around the text are framing: blanks at its ends belong
    // to the first column name and the last cell, and the reader skips blank lines.
    std::string_view text = content.substr(line_end + 1, close - line_end - 1);
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == '\n' || text[b] == '\r')) ++b;
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
    return text.substr(b, e - b);
}

void remove_elements(std::string& s, std::string_view tag) {
    std::string open = "<", close = "</";
    open.append(tag).push_back('>');
    close.append(tag).push_back('>');
    size_t from = 0;
    for (;;) {
        size_t a = s.find(open, from);
        if (a == std::string::npos) return;
        size_t b = s.find(close, a + open.size());
        if (b == std::string::npos) return;
        s.erase(a, b + close.size() - a);
        from = a;
    }
}

// An entry without a table element: its text lines, without link lines and tags.
std::string plain_text(std::string_view content) {
    std::string s(content);
    remove_elements(s, "SourcePath");
    remove_elements(s, "AutoRefresh");
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            size_t gt = s.find('>', i + 1);
            if (gt != std::string::npos) {
                i = gt + 1;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return std::string(strip(out));
}

// ------------------------------------------------------------ numbers

bool ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decimal or exponent form with an optional sign; also inf and nan, as a
// conversion to float accepts them.
std::optional<double> parse_real(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t[0] == '+') return std::nullopt;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as float() gives.
        bool negative = t[0] == '-';
        size_t e = t.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
        d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        return d;
    }
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
}

std::optional<std::int64_t> parse_int(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string_view trim_blanks(std::string_view t) {
    while (!t.empty() && ascii_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && ascii_blank(t.back())) t.remove_suffix(1);
    return t;
}

bool is_integer_text(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Summation as numpy's add.reduce does it (pairwise within blocks of its
// buffer size), so that means and deviations agree with the figures users
// compare them against to the last digit.
double pairwise_block(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

double numpy_sum(const std::vector<double>& v) {
    constexpr size_t BUFSIZE = 8192;
    double total = 0.;
    for (size_t i = 0; i < v.size(); i += BUFSIZE) total += pairwise_block(v.data() + i, std::min(BUFSIZE, v.size() - i));
    return total;
}

// Linear interpolation between the two nearest ranks, written as numpy writes it.
double quantile(const std::vector<double>& sorted, double q) {
    const size_t n = sorted.size();
    const double index = static_cast<double>(n) * q + (1 - q) - 1;
    const double below = std::floor(index);
    size_t lo = static_cast<size_t>(std::max(0.0, below));
    if (lo > n - 1) lo = n - 1;
    const size_t hi = std::min(lo + 1, n - 1);
    const double t = index - below;
    const double a = sorted[lo], b = sorted[hi];
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

// ------------------------------------------------------------ selection helpers

std::vector<size_t> existing_columns(const Table& t, const std::vector<std::string>& names) {
    std::vector<size_t> out;
    for (const auto& n : names) {
        auto i = t.column_index(n);
        if (i && std::find(out.begin(), out.end(), *i) == out.end()) out.push_back(*i);
    }
    return out;
}

// Canonical cell texts that equal one of the values in a column of that type.
std::unordered_set<std::string> matching_texts(const std::vector<CellValue>& values, ColumnType type) {
    std::unordered_set<std::string> out;
    for (const auto& v : values) {
        switch (type) {
            case ColumnType::Integer:
                if (auto* i = std::get_if<std::int64_t>(&v)) {
                    out.insert(std::to_string(*i));
                } else if (auto* d = std::get_if<double>(&v)) {
                    if (std::isfinite(*d) && *d == std::floor(*d) && *d >= -9223372036854775808.0 &&
                        *d < 9223372036854775808.0)
                        out.insert(std::to_string(static_cast<std::int64_t>(*d)));
                }
                break;
            case ColumnType::Real: {
                std::optional<double> d;
                if (auto* i = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*i);
                if (auto* r = std::get_if<double>(&v)) d = *r;
                if (d && !std::isnan(*d)) {
                    out.insert(format_real(*d));
                    if (*d == 0) out.insert(format_real(-*d));
                }
                break;
            }
            case ColumnType::Boolean:
                if (auto* b = std::get_if<bool>(&v)) out.insert(*b ? "True" : "False");
                break;
            case ColumnType::Text:
                if (auto* s = std::get_if<std::string>(&v)) out.insert(*s);
                break;
        }
    }
    return out;
}

// The text a cell shows in a joined column; a missing cell shows as "nan" there only.
std::string_view shown_text(const CellColumn& col, size_t row) {
    return col.is_missing(row) ? std::string_view("nan") : col.text(row);
}

}  // namespace

Table TableProcessor::_content_to_df(std::string_view content_str) {
    std::string owned;
    std::string_view text = element_text(content_str);
    if (text.empty()) {
        owned = plain_text(content_str);
        text = owned;
    }
    if (text.empty()) return {};
    auto table = read_table_text(text);
    return table ? std::move(*table) : Table{};
}

std::string TableProcessor::_df_to_content(const Table& table, std::string_view name) {
    return table_content(name, table);
}

}  // namespace orvex
