/*
 * Reads a table out of its text form, runs one operation on it, and returns either plain values or
 * the text of a new table. The operations share one path: _content_to_df finds the framed text and
 * parses it, column names are resolved to positions, rows or columns are picked by index, and
 * table_content writes the result. No table is kept between calls, so each call parses its input
 * again. Cells are compared in two ways: by canonical text for value filters and distinct values,
 * and as doubles for statistics and numeric filters. The operations that build a table report
 * failure as nullopt, while get_columns and get_numeric_columns catch nothing themselves.
 */
#include "orvex_engine/data/table_processor.h"

#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace orvex {
namespace {

// The opening tag is left without its ">" so that whatever follows the tag name on that line still
// matches.
constexpr std::string_view OPEN_TAG = "<SourceTable";
constexpr std::string_view CLOSE_TAG = "</SourceTable>";
constexpr std::string_view MERGED_MARKER = "<!-- merged:";

// Length of the Python white-space code point that starts at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
    // The caller must pass i < s.size(). Bytes are read as unsigned because a plain char may be
    // negative, which would break the range tests below.
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    // Only three-byte sequences remain to be tested, so a sequence cut off by the end of the text
    // counts as no space.
    if (i + 2 >= s.size()) return 0;
    uint32_t cp = 0;
    // Both following bytes must be continuation bytes, otherwise cp stays 0 and matches nothing.
    // For example, E3 80 80 gives (3 << 12) | 0 | 0 = 0x3000, the ideographic space, and the
    // result is 3.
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
        // UTF-8 can't be read backwards directly, so this steps back over at most two continuation
        // bytes, enough for the longest space that space_at knows.
        size_t k = e - 1;  // start of the last code point
        while (k > b && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && e - k < 3) --k;
        size_t n = space_at(s, k);
        // The space must reach exactly to e. With a blank followed by a stray continuation byte, k
        // lands on the blank and n is 1, but k + 1 is not e, so the stray byte is kept.
        if (n == 0 || k + n != e) break;
        e = k;
    }
    return s.substr(b, e - b);
}

// The text between the opening tag's line and the last closing tag. The opening
// tag fills the rest of its line, so a name holding ">" does not end it early.
std::string_view element_text(std::string_view content) {
    // The result is a view into content and lives only as long as it does. An empty result means
    // there is no usable element, which makes _content_to_df fall back to plain_text.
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
    // The closing tag must lie after the opening line. This also keeps the length below from
    // wrapping around when the only closing tag stands on the opening line or before it.
    if (close == std::string_view::npos || close < line_end + 1) return {};
    // Only the line breaks around the text are framing: blanks at its ends belong
    // to the first column name and the last cell, and the reader skips blank lines.
    std::string_view text = content.substr(line_end + 1, close - line_end - 1);
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == '\n' || text[b] == '\r')) ++b;
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
    return text.substr(b, e - b);
}

// Removes each "<tag>…</tag>" pair together with its content, in place. The opening tag must match
// exactly, without attributes, and an opening tag that is never closed ends the work with the rest
// of the text untouched.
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
        // The text after the removed pair has moved up to a, so the search goes on from there;
        // moving further would skip a pair that follows directly.
        from = a;
    }
}

// An entry without a table element: its text lines, without link lines and tags.
std::string plain_text(std::string_view content) {
    std::string s(content);
    // These two elements must go before the tag loop below, which drops only the tags themselves
    // and would leave their content behind as table text.
    remove_elements(s, "SourcePath");
    remove_elements(s, "AutoRefresh");
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            size_t gt = s.find('>', i + 1);
            // A "<" with no ">" anywhere after it is kept as ordinary text: "<b>x</b> 1 < 2"
            // becomes "x 1 < 2".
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
    // from_chars does not accept a leading plus, so one is taken off here; a second one makes the
    // text invalid, as in "++5".
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t[0] == '+') return std::nullopt;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    // from_chars leaves d unchanged when the value is out of range, so the result is built from
    // the sign and the exponent: "1e999" gives infinity and "-1e-999" gives -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as float() gives.
        bool negative = t[0] == '-';
        size_t e = t.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
        d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
        return d;
    }
    // The whole text must be used up, so "12abc" and "12 " are rejected. Callers that allow blanks
    // around a number trim them first.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return d;
}

// Accepts whole numbers that fit 64 bits and fill the entire text. "12.0" and values out of range
// give nullopt, which lets cell_number try parse_real instead.
std::optional<std::int64_t> parse_int(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Trims ASCII blanks only, unlike strip, which also removes Unicode spaces. The result is a view
// into the same text.
std::string_view trim_blanks(std::string_view t) {
    while (!t.empty() && ascii_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && ascii_blank(t.back())) t.remove_suffix(1);
    return t;
}

// Looks at the form of the text and not at its size, so a run of digits too long for 64 bits still
// counts as an integer here although parse_int refuses it.
bool is_integer_text(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    return support::text::is_ascii_digits(t);
}

// Summation as numpy's add.reduce does it (pairwise within blocks of its
// buffer size), so that means and deviations agree with the figures users
// compare them against to the last digit.
double pairwise_block(const double* a, size_t n) {
    // The order of the additions is the point of this function: floating-point addition is not
    // associative, so regrouping or simplifying the loops can change the last digits of the
    // result.
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        // Eight running sums take every eighth element each and are joined in a fixed tree, then
        // the tail is added singly. With n = 20, elements 0 to 15 go through r and elements 16 to
        // 19 are added at the end.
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
    // The first half is rounded down to a multiple of eight. For n = 200, n2 goes from 100 to 96
    // and the two calls get 96 and 104 elements, both small enough for the unrolled branch.
    n2 -= n2 % 8;
    return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

// Block totals are added one after another, so the pairwise grouping never crosses a block
// boundary. An empty vector gives 0.
double numpy_sum(const std::vector<double>& v) {
    constexpr size_t BUFSIZE = 8192;
    double total = 0.;
    for (size_t i = 0; i < v.size(); i += BUFSIZE)
        total += pairwise_block(v.data() + i, std::min(BUFSIZE, v.size() - i));
    return total;
}

// Linear interpolation between the two nearest ranks, written as numpy writes it.
double quantile(const std::vector<double>& sorted, double q) {
    // The input must be sorted and not empty, since n - 1 would wrap around at zero; column_stats
    // returns before this point when it has no values.
    const size_t n = sorted.size();
    // This equals (n - 1) * q, a position counted from zero. For 1, 2, 3, 4 and q = 0.25 it is
    // 0.75, so a = 1, b = 2, t = 0.75 and the result is 2 - 1 * 0.25 = 1.75.
    const double index = static_cast<double>(n) * q + (1 - q) - 1;
    const double below = std::floor(index);
    size_t lo = static_cast<size_t>(std::max(0.0, below));
    if (lo > n - 1) lo = n - 1;
    const size_t hi = std::min(lo + 1, n - 1);
    const double t = index - below;
    const double a = sorted[lo], b = sorted[hi];
    const double diff = b - a;
    // Starting from the nearer neighbour gives the same value in exact arithmetic but can round
    // differently, so both forms are needed to keep the last digit.
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

// ------------------------------------------------------------ selection helpers

std::vector<size_t> existing_columns(const Table& t, const std::vector<std::string>& names) {
    // Positions come out in the order of names, not in table order. Unknown names are skipped and
    // a repeated name counts once, so callers that must reject unknown names have to check before
    // this.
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
            // A real value matches an integer column only when it is whole: 3.0 becomes "3", while
            // 3.5 adds nothing.
            case ColumnType::Integer:
                if (auto* i = std::get_if<std::int64_t>(&v)) {
                    out.insert(std::to_string(*i));
                } else if (auto* d = std::get_if<double>(&v)) {
                    // The range test comes before the cast because converting a double outside the
                    // 64-bit range is undefined. The upper bound is exclusive, as 2^63 is itself a
                    // double but one more than the largest integer.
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
                    // Zero has two texts that compare equal as numbers, so both signs are entered
                    // and a text lookup behaves like a numeric comparison.
                    if (*d == 0) out.insert(format_real(-*d));
                }
                break;
            }
            case ColumnType::Boolean:
                if (auto* b = std::get_if<bool>(&v)) out.insert(*b ? "True" : "False");
                break;
            // Only string values match in a text column: the number 5 does not select a cell that
            // reads "5".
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

Table TableProcessor::_content_to_df(std::string_view content_str, const TableShapeHook& shaped) {
    // text may point into owned, so owned is declared outside the branch and has to live until the
    // table has been read.
    std::string owned;
    std::string_view text = element_text(content_str);
    // This also covers an element that is present but holds nothing except line breaks.
    if (text.empty()) {
        owned = plain_text(content_str);
        text = owned;
    }
    if (text.empty()) return {};
    auto table = read_table_text(text, nullptr, shaped);
    // Text that can't be read as a table gives an empty Table instead of an error; the operations
    // notice this by a row count of zero or a column they can't find.
    return table ? std::move(*table) : Table{};
}

std::string TableProcessor::_df_to_content(const Table& table, std::string_view name) {
    return table_content(name, table);
}

// ------------------------------------------------------------ values

std::string value_text(const CellValue& value) {
    struct Visitor {
        // These spellings agree with the ones matching_texts builds, so a value turned into text
        // here has the same form as a canonical cell of its type.
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return format_real(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(const std::string& v) const { return v; }
    };
    return std::visit(Visitor{}, value);
}

// A cell that does not parse as its column's number type is returned as its text instead of
// failing. In a Boolean column, a text other than the three spellings of true counts as false.
CellValue cell_value(std::string_view text, ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            if (auto v = parse_int(text)) return *v;
            break;
        case ColumnType::Real:
            if (auto v = parse_real(text)) return *v;
            break;
        case ColumnType::Boolean:
            return text == "True" || text == "true" || text == "TRUE";
        case ColumnType::Text:
            break;
    }
    return std::string(text);
}

std::optional<double> cell_number(std::string_view text, ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            if (auto v = parse_int(text)) return static_cast<double>(*v);
            // A whole number too large for 64 bits is still usable as a double, at reduced
            // precision. The same loss applies to the cast above beyond 2^53, where neighbouring
            // integers can become equal.
            return parse_real(text);
        case ColumnType::Real:
            // The result may be NaN here, as it may in the integer fallback, so callers test for
            // it; only the text branch filters NaN out itself.
            return parse_real(text);
        case ColumnType::Boolean:
            return text == "True" || text == "true" || text == "TRUE" ? 1.0 : 0.0;
        case ColumnType::Text: {
            std::string_view t = trim_blanks(text);
            if (t.empty()) return std::nullopt;
            auto v = parse_real(t);
            if (!v || std::isnan(*v)) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------ operations

std::vector<std::string> TableProcessor::get_columns(std::string_view content_str) {
    // A table with a header but no rows yields no names.
    Table t = _content_to_df(content_str);
    if (t.row_count() == 0) return {};
    return t.columns;
}

std::vector<std::string> TableProcessor::get_numeric_columns(std::string_view content_str) {
    Table t = _content_to_df(content_str);
    std::vector<std::string> out;
    if (t.row_count() == 0) return out;
    // Only the column's type counts: a text column is left out even when cell_number could read
    // its cells.
    for (size_t c = 0; c < t.column_count(); ++c)
        if (t.types[c] == ColumnType::Integer || t.types[c] == ColumnType::Real) out.push_back(t.columns[c]);
    return out;
}

std::map<std::string, double> column_stats(const CellColumn& col, ColumnType type,
                                           const std::vector<CellValue>& exclude_values) {
    // Exclusions are sorted by kind first. Numbers affect every column type except Boolean, true
    // and false affect Boolean columns only, and strings have no effect.
    std::vector<double> excluded;
    bool exclude_true = false, exclude_false = false;  // for the cells of a true/false column
    for (const auto& v : exclude_values) {
        if (auto* i = std::get_if<std::int64_t>(&v)) excluded.push_back(static_cast<double>(*i));
        if (auto* d = std::get_if<double>(&v)) excluded.push_back(*d);
        if (auto* b = std::get_if<bool>(&v)) (*b ? exclude_true : exclude_false) = true;
    }
    // NaN equals nothing, and would break the ordering.
    excluded.erase(std::remove_if(excluded.begin(), excluded.end(), [](double d) { return std::isnan(d); }),
                   excluded.end());
    std::sort(excluded.begin(), excluded.end());

    std::vector<double> values;
    values.reserve(col.size());
    for (size_t r = 0; r < col.size(); ++r) {
        if (col.is_missing(r)) continue;
        auto v = cell_number(col.text(r), type);
        if (!v || std::isnan(*v)) continue;
        if (type == ColumnType::Boolean) {
            // Boolean cells arrive as 1.0 or 0.0 and are checked against the flags alone, so
            // excluding the number 0 does not drop False cells.
            if ((*v != 0 && exclude_true) || (*v == 0 && exclude_false)) continue;
        } else if (!excluded.empty() && std::binary_search(excluded.begin(), excluded.end(), *v)) {
            continue;
        }
        values.push_back(*v);
    }
    // An empty map tells the caller that no numeric value was left, and it guards the division and
    // the quantiles below.
    if (values.empty()) return {};

    const double n = static_cast<double>(values.size());
    const double mean = numpy_sum(values) / n;
    // With one value the deviation has no degrees of freedom, so it stays NaN instead of dividing
    // by zero. Otherwise it is the sample deviation: 1, 2, 3, 4 have mean 2.5 and squares adding
    // up to 5, giving sqrt(5 / 3), about 1.291.
    double std_dev = std::numeric_limits<double>::quiet_NaN();
    if (values.size() > 1) {
        std::vector<double> sq(values.size());
        for (size_t i = 0; i < values.size(); ++i) sq[i] = (mean - values[i]) * (mean - values[i]);
        std_dev = std::sqrt(numpy_sum(sq) / (n - 1));
    }
    // The sums above run in row order, on which their rounding depends; sorted order is needed
    // only for the extremes and quantiles.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return {{"min", sorted.front()},           {"max", sorted.back()}, {"mean", mean},
            {"median", quantile(sorted, 0.5)}, {"std", std_dev},       {"p25", quantile(sorted, 0.25)},
            {"p75", quantile(sorted, 0.75)}};
}

std::map<std::string, double> TableProcessor::get_column_stats(std::string_view content_str,
                                                               std::string_view col_name,
                                                               const std::vector<CellValue>& exclude_values) {
    // An empty table, an unknown column and an exception give the same empty map; only the
    // exception is logged.
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col_name);
        if (t.row_count() == 0 || !c) return {};
        return column_stats(t.cells(*c), t.types[*c], exclude_values);
    } catch (const std::exception& e) {
        support::log_line(std::string("Stats Error: ") + e.what());
        return {};
    }
}

std::vector<CellValue> TableProcessor::get_unique_values(std::string_view content_str,
                                                         std::string_view col_name) {
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col_name);
        if (!c) return {};
        const CellColumn& col = t.cells(*c);
        const ColumnType type = t.types[*c];
        // One pass over the cells; equal values have equal canonical texts, but
        // for -0.0, which equals 0.0.
        std::unordered_set<std::string_view> seen;
        // These views point into the table's cells, so the table must stay unchanged until the
        // values are copied out below. The first spelling met is the one kept: "-0.0" followed by
        // "0.0" yields -0.0.
        std::vector<std::string_view> distinct;
        for (size_t r = 0; r < col.size(); ++r) {
            if (col.is_missing(r)) continue;
            std::string_view text = col.text(r);
            std::string_view key =
                type == ColumnType::Real && text == "-0.0" ? std::string_view("0.0") : text;
            if (seen.insert(key).second) distinct.push_back(text);
        }
        // The order is by bytes of the text and not by value, so the integers 9 and 10 come out as
        // 10, 9.
        std::stable_sort(distinct.begin(), distinct.end());
        std::vector<CellValue> out;
        out.reserve(distinct.size());
        for (auto text : distinct) out.push_back(cell_value(text, type));
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> TableProcessor::create_subset_columns(std::string_view content_str,
                                                                 std::string_view name,
                                                                 const std::vector<std::string>& columns) {
    try {
        Table t = _content_to_df(content_str);
        if (t.row_count() == 0) return std::nullopt;
        // One unknown name rejects the whole request, unlike keep_columns, which ignores unknown
        // names as long as one is found.
        for (const auto& c : columns)
            if (!t.column_index(c)) return std::nullopt;
        return _df_to_content(std::move(t).select_columns(existing_columns(t, columns)), name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::create_subset_filter(std::string_view content_str,
                                                                std::string_view name,
                                                                std::string_view col_name,
                                                                const std::vector<CellValue>& values_to_keep,
                                                                const std::vector<std::string>& output_cols) {
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col_name);
        if (t.row_count() == 0 || !c) return std::nullopt;
        const CellColumn& col = t.cells(*c);
        // The wanted values are turned into texts once, so each row costs one lookup and no number
        // parsing.
        const auto wanted = matching_texts(values_to_keep, t.types[*c]);
        std::vector<size_t> keep;
        if (!wanted.empty()) {
            // Set lookups take std::string; one scratch string avoids an allocation per row.
            std::string scratch;
            for (size_t r = 0; r < col.size(); ++r) {
                if (col.is_missing(r)) continue;
                scratch.assign(col.text(r));
                if (wanted.count(scratch)) keep.push_back(r);
            }
        }
        // Columns are cut only after the rows are chosen, because col refers into t and *c is a
        // position in the full table. This lets the filter column be absent from the output, and
        // the row numbers in keep remain valid. When no output column is found, all columns stay.
        std::vector<size_t> out_cols = existing_columns(t, output_cols);
        if (!out_cols.empty()) t = std::move(t).select_columns(out_cols);
        return table_content(name, t, keep);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::create_subset_numerical(std::string_view content_str,
                                                                   std::string_view name,
                                                                   std::string_view col_name,
                                                                   std::string_view op, std::string_view val1,
                                                                   std::optional<std::string_view> val2) {
    auto fail = [](const std::string& why) -> std::optional<std::string> {
        support::log_line("Numerical Filter Error: " + why);
        return std::nullopt;
    };
    // The limits are parsed before any row is looked at, so a bad limit fails with a logged
    // reason. An empty val2 counts as not given, which only "Between" objects to.
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col_name);
        if (t.row_count() == 0 || !c) return std::nullopt;

        auto read_value = [](std::string_view v) -> std::optional<double> {
            std::string_view s = trim_blanks(v);
            if (s.empty()) return std::nullopt;
            return parse_real(s);
        };
        auto v1 = read_value(val1);
        if (!v1) return fail("could not convert string to float: '" + std::string(val1) + "'");
        std::optional<double> v2;
        if (val2 && !val2->empty()) {
            v2 = read_value(*val2);
            if (!v2) return fail("could not convert string to float: '" + std::string(*val2) + "'");
        }
        if (op == "Between" && !v2) return fail("'Between' needs a second value");

        const CellColumn& col = t.cells(*c);
        const ColumnType type = t.types[*c];
        std::vector<size_t> keep;
        // kept_values runs parallel to keep, so the number found here need not be parsed again
        // when a text column is rewritten.
        std::vector<double> kept_values;
        bool all_integers = true;  // a text column's numbers, when all whole, stay whole
        for (size_t r = 0; r < col.size(); ++r) {
            std::optional<double> v;
            if (!col.is_missing(r)) v = cell_number(col.text(r), type);
            if (!v || std::isnan(*v)) {
                // One missing or unreadable cell anywhere in the column, even in a row that would
                // not be kept, turns the result into a Real column.
                all_integers = false;
                continue;
            }
            if (type == ColumnType::Text && !is_integer_text(trim_blanks(col.text(r)))) all_integers = false;
            bool pass = true;
            if (op == ">")
                pass = *v > *v1;
            else if (op == "<")
                pass = *v < *v1;
            else if (op == "=")
                pass = *v == *v1;
            else if (op == "Between")
                pass = *v1 <= *v && *v <= *v2;
            if (!pass) continue;
            keep.push_back(r);
            kept_values.push_back(*v);
        }
        if (type != ColumnType::Text) return table_content(name, t, keep);
        // A text column leaves in its numeric form; rows that are not written stay missing.
        CellColumn numbers;
        numbers.reserve(col.size(), 0);
        // keep is in ascending order, so a single index i can follow it while r walks over all
        // rows.
        for (size_t r = 0, i = 0; r < col.size(); ++r) {
            if (i < keep.size() && keep[i] == r) {
                // Whole numbers are read again from the text because the double may have lost
                // digits: "9007199254740993" would come back as 9007199254740992. This also
                // normalises the spelling, so "+7" and "007" are written as "7".
                auto whole = all_integers ? parse_int(trim_blanks(col.text(r))) : std::nullopt;
                numbers.push_back(whole ? std::to_string(*whole) : format_real(kept_values[i]));
                ++i;
            } else {
                numbers.push_missing();
            }
        }
        // This replaces the column that col refers to, so it has to come after the last use of
        // col.
        t.set_column(*c, all_integers ? ColumnType::Integer : ColumnType::Real, std::move(numbers));
        return table_content(name, t, keep);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::optional<std::string> TableProcessor::create_subset_sample(std::string_view content_str,
                                                                std::string_view name,
                                                                std::optional<long long> n,
                                                                std::optional<double> frac,
                                                                std::optional<std::uint64_t> seed) {
    try {
        Table t = _content_to_df(content_str);
        const size_t rows = t.row_count();
        if (rows == 0) return std::nullopt;
        size_t count = 0;
        // n takes precedence over frac, and a zero in either counts as not given. Asking for more
        // rows than exist returns them all in random order.
        if (n && *n != 0) {
            if (*n < 0) return std::nullopt;
            count = std::min(static_cast<size_t>(*n), rows);
        } else if (frac && *frac != 0) {
            if (!(*frac > 0 && *frac <= 1)) return std::nullopt;
            // Under the default rounding mode a half goes to the even neighbour: a fraction of 0.5
            // gives 2 for 5 rows (2.5) and 4 for 7 rows (3.5).
            count = static_cast<size_t>(std::nearbyint(*frac * static_cast<double>(rows)));
            count = std::min(count, rows);
        } else {
            return std::nullopt;
        }
        // A given seed repeats the draw with the same standard library; the way
        // uniform_int_distribution uses the generator is not fixed by the standard. Without a
        // seed, two draws of random_device fill the 64 bits.
        std::mt19937_64 rng(seed ? *seed
                                 : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                       std::random_device{}());
        // A partial Fisher-Yates shuffle: the first count places are the draw, in order drawn.
        std::vector<size_t> order(rows);
        std::iota(order.begin(), order.end(), size_t{0});
        for (size_t i = 0; i < count; ++i) {
            // Picking from i onwards leaves the places already drawn alone, so no row appears
            // twice. With 5 rows and count 2, picks 3 and 3 turn 0 1 2 3 4 into 3 1 2 0 4 and then
            // 3 0 2 1 4, giving rows 3 and 0.
            std::uniform_int_distribution<size_t> pick(i, rows - 1);
            std::swap(order[i], order[pick(rng)]);
        }
        order.resize(count);
        return table_content(name, t, order);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::concat_columns(std::string_view content_str, std::string_view name,
                                                          const std::vector<std::string>& columns,
                                                          std::string_view new_col_name,
                                                          std::string_view separator,
                                                          const HeaderNameFlags& include_header_names) {
    try {
        Table t = _content_to_df(content_str);
        if (t.row_count() == 0 || columns.empty()) return std::nullopt;
        // Repeated names are kept, unlike in existing_columns, so that position k means the same
        // entry in columns, idx, prefix and the flag list.
        std::vector<size_t> idx;
        for (const auto& c : columns) {
            auto i = t.column_index(c);
            if (!i) return std::nullopt;
            idx.push_back(*i);
        }
        // The "{name}: " prefix of each listed column, empty where its flag is off.
        std::vector<std::string> prefix(idx.size());
        for (size_t k = 0; k < idx.size(); ++k) {
            bool on = false;
            if (auto* all = std::get_if<bool>(&include_header_names)) on = *all;
            if (auto* each = std::get_if<std::vector<bool>>(&include_header_names))
                on = k < each->size() && (*each)[k];
            if (on) prefix[k] = columns[k] + ": ";
        }
        const size_t rows = t.row_count();
        // An upper estimate that avoids regrowth while joining: all cell texts, plus a prefix, a
        // separator and three bytes for a possible "nan" per row and column.
        size_t bytes = 0;
        for (size_t k = 0; k < idx.size(); ++k)
            bytes += t.cells(idx[k]).all_text().size() + rows * (prefix[k].size() + separator.size() + 3);
        CellColumn joined;
        joined.reserve(rows, bytes);
        for (size_t r = 0; r < rows; ++r) {
            // The pieces are written straight into the column's buffer and end_cell() closes them
            // as one cell, which saves a temporary string per row. For cells 1 and missing,
            // separator "-" and a prefix on the first column a, the cell reads "a: 1-nan".
            support::BigString& out = joined.buffer();
            for (size_t k = 0; k < idx.size(); ++k) {
                if (k) out.append(separator);
                out.append(prefix[k]);
                out.append(shown_text(t.cells(idx[k]), r));
            }
            joined.end_cell();
        }
        // An existing column of that name is replaced at its position, even if it was one of the
        // inputs; this works because joined is complete by now.
        if (auto at = t.column_index(new_col_name))
            t.set_column(*at, ColumnType::Text, std::move(joined));
        else
            t.add_column(std::string(new_col_name), ColumnType::Text, std::move(joined));
        return _df_to_content(t, name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::drop_columns(std::string_view content_str, std::string_view name,
                                                        const std::vector<std::string>& columns) {
    try {
        Table t = _content_to_df(content_str);
        if (t.row_count() == 0 || columns.empty()) return std::nullopt;
        std::vector<size_t> gone = existing_columns(t, columns);
        // Unknown names are ignored as long as one column is found; if none is, the request fails
        // instead of returning an unchanged copy.
        if (gone.empty()) return std::nullopt;
        // The remaining columns are gathered in table order, whatever the order of the names
        // given.
        std::vector<size_t> rest;
        for (size_t c = 0; c < t.column_count(); ++c)
            if (std::find(gone.begin(), gone.end(), c) == gone.end()) rest.push_back(c);
        return _df_to_content(std::move(t).select_columns(rest), name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::keep_columns(std::string_view content_str, std::string_view name,
                                                        const std::vector<std::string>& columns) {
    try {
        Table t = _content_to_df(content_str);
        if (t.row_count() == 0 || columns.empty()) return std::nullopt;
        // The result takes the order of the names given, so this can also rearrange columns.
        std::vector<size_t> kept = existing_columns(t, columns);
        if (kept.empty()) return std::nullopt;
        return _df_to_content(std::move(t).select_columns(kept), name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvex
