#include "orvex_engine/data/table_processor.h"

#include <cstdint>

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
