/*
 * Translates places in the writer's text and evens out text that passes through Qt. TextLayout
 * scans a text once, noting line starts and the characters above U+FFFF, and answers look-ups from
 * these two ascending lists. The code-point offset is the hub: going between an index and a Qt
 * position passes through it. The free counting functions do the same for a short piece of text
 * without building a layout.
 */
#include "core/writer/writer_text.h"

#include "support/text.h"

#include <algorithm>
#include <charconv>

namespace core::writer {

namespace {

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The digit test comes first because from_chars would also take a minus sign. from_chars then
// refuses an empty text and a number too large for long long.
std::optional<long long> whole_number(std::string_view text) {
    if (!support::text::is_ascii_digits(text)) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string format_index(const TextIndex& index) {
    return std::to_string(index.line) + "." + std::to_string(index.column);
}

std::optional<TextIndex> parse_index(std::string_view text) {
    // The split is at the first dot, so "3.1.4" leaves "1.4" as the column, which whole_number
    // refuses.
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto line = whole_number(text.substr(0, dot));
    auto column = whole_number(text.substr(dot + 1));
    if (!line || !column || *line < 1) return std::nullopt;
    return TextIndex{*line, *column};
}

long long utf16_to_code_points(std::u16string_view text, long long units) {
    const size_t limit =
        static_cast<size_t>(std::clamp<long long>(units, 0, static_cast<long long>(text.size())));
    long long count = 0;
    size_t at = 0;
    while (at < limit) {
        // The pair is looked for in the whole text, not just up to limit, so a pair that limit
        // cuts in half is still seen as two units wide. For "a", a pair and "b", 2 units give 1
        // code point and 3 units give 2.
        const bool pair = is_high_surrogate(text[at]) && at + 1 < text.size();
        const size_t width = pair ? 2 : 1;
        if (at + width > limit) break;
        at += width;
        ++count;
    }
    return count;
}

// The inverse count: in the same four-unit text, 2 code points give 3 units. A negative count
// gives 0.
long long code_points_to_utf16(std::u16string_view text, long long code_points) {
    size_t at = 0;
    for (long long n = 0; n < code_points && at < text.size(); ++n)
        at += is_high_surrogate(text[at]) && at + 1 < text.size() ? 2 : 1;
    return static_cast<long long>(at);
}

std::string shown_text(std::string_view text) {
    std::u32string points = support::text::to_u32(text);
    // The text is compacted in place: out never passes i, so no character is overwritten before it
    // is read. The CR of a CR LF is skipped and its LF written on the next turn, so "a\r\nb"
    // shrinks from four characters to three.
    size_t out = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c == U'\r' && i + 1 < points.size() && points[i + 1] == U'\n') continue;
        points[out++] = c == U'\r' ? U'\n' : plain_text_char(c);
    }
    points.resize(out);
    return support::text::from_u32(points);
}

std::string text_from_qt(std::string_view qt_text) {
    std::string out = support::text::replace_all(qt_text, "\u2029", "\n");
    return support::text::replace_all(out, "\u2028", "\n");
}

EdgeSpace edge_white_space(std::u16string_view units) {
    // White space is in the basic plane: a surrogate is never one.
    auto space = [](char16_t unit) { return support::text::is_space(static_cast<char32_t>(unit)); };
    EdgeSpace edges;
    const auto size = static_cast<long long>(units.size());
    while (edges.leading < size && space(units[static_cast<size_t>(edges.leading)])) ++edges.leading;
    // Stopping at the leading part keeps a blank from being counted twice: three blanks give 3
    // leading and 0 trailing.
    while (edges.trailing < size - edges.leading &&
           space(units[static_cast<size_t>(size - 1 - edges.trailing)]))
        ++edges.trailing;
    return edges;
}

std::string selection_from_qt(std::string_view qt_text) {
    return support::text::strip(text_from_qt(qt_text));
}

TextLayout::TextLayout(std::string_view text) {
    line_starts.push_back(0);
    const std::u32string points = support::text::to_u32(text);
    code_points = static_cast<long long>(points.size());
    for (long long i = 0; i < code_points; ++i) {
        const char32_t cp = points[static_cast<size_t>(i)];
        if (cp == U'\n')
            line_starts.push_back(i + 1);
        else if (cp > 0xFFFF)
            astral.push_back(i);
    }
}

TextIndex TextLayout::index_of(long long offset) const {
    offset = std::clamp<long long>(offset, 0, code_points);
    // The number of line starts at or before the offset is the line number. For "ab\ncd" the
    // starts are 0 and 3: offset 2, the feed itself, gives 1.2 and offset 3 gives 2.0.
    auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const long long line = after - line_starts.begin();  // at least 1: line_starts[0] is 0
    return {line, offset - line_starts[static_cast<size_t>(line - 1)]};
}

long long TextLayout::offset_of(const TextIndex& index) const {
    if (index.line < 1) return 0;
    if (index.line > line_count()) return code_points;
    const long long start = line_starts[static_cast<size_t>(index.line - 1)];
    // The line's end is just before the next line's feed, or the text's end.
    const long long end =
        index.line < line_count() ? line_starts[static_cast<size_t>(index.line)] - 1 : code_points;
    return start + std::clamp<long long>(index.column, 0, end - start);
}

long long TextLayout::utf16_of(long long offset) const {
    offset = std::clamp<long long>(offset, 0, code_points);
    // Counts the wide characters strictly before offset, each adding one extra unit; one standing
    // at offset does not shift its own start.
    const long long before = std::lower_bound(astral.begin(), astral.end(), offset) - astral.begin();
    return offset + before;
}

long long TextLayout::offset_of_utf16(long long units) const {
    units = std::clamp<long long>(units, 0, utf16_length());
    // The offset o with utf16_of(o) <= units < utf16_of(o + 1): the astral
    // characters before o are those whose own units start before `units`.
    long long low = 0;
    long long high = code_points;
    while (low < high) {
        // The middle is rounded up because low = mid must make progress; rounded down, two
        // neighbouring bounds would loop forever. For "a", a wide character and "b", units = 2
        // tries mid 2 (3 units, too far), then mid 1, and gives 1.
        const long long mid = low + (high - low + 1) / 2;
        if (utf16_of(mid) <= units)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

}  // namespace core::writer
