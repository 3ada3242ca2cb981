#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Live Writer's three ways of naming a place in its text, converted here
// and nowhere else:
//   - a code-point offset into the body text (records, anchors, diffs);
//   - an index "line.col": the line from 1 and the column from 0, both in
//     code points (what records store and the status texts show);
//   - a Qt position: UTF-16 units, a character above U+FFFF taking two, and
//     every line break one unit (the text area's own positions).
// Qt hands a selection back with U+2029 (paragraph separator) where the text
// has a line break; selection_from_qt turns those back into line feeds.
namespace core::writer {

struct TextIndex {
    long long line = 1;    // from 1
    long long column = 0;  // from 0, in code points
    bool operator==(const TextIndex&) const = default;
};

// "3.14"
std::string format_index(const TextIndex& index);
// "line.col" with a line of at least 1 and a column of at least 0; none otherwise.
std::optional<TextIndex> parse_index(std::string_view text);

// Within one piece of UTF-16 text (one line of the text area): the code points
// in its first `units` units, and the units of its first `code_points` code
// points. Counts beyond the end stop at the end; a count that ends between the
// two halves of a pair stops before the pair.
long long utf16_to_code_points(std::u16string_view text, long long units);
long long code_points_to_utf16(std::u16string_view text, long long code_points);

// The character the text area's plain text gives for a character of one of
// its lines: a no-break space as a blank, the line and paragraph separators
// and the toolkit's frame marks as line feeds, any other as it is.
constexpr char32_t plain_text_char(char32_t c) {
    switch (c) {
        case 0x00A0:
            return U' ';
        case 0x2028:
        case 0x2029:
        case 0xFDD0:
        case 0xFDD1:
            return U'\n';
        default:
            return c;
    }
}

// A text as the text area gives it back (WriterEditor::text) after it was
// shown there: the toolkit starts a new line at every CR LF, lone CR,
// paragraph separator and frame mark, and each character then as
// plain_text_char gives it. An invalid UTF-8 sequence is U+FFFD.
std::string shown_text(std::string_view text);

// Qt's selected text (UTF-8) with its U+2029 and U+2028 separators as line feeds.
std::string text_from_qt(std::string_view qt_text);
// `_get_selection`: the same, trimmed of white space at both ends.
std::string selection_from_qt(std::string_view qt_text);

// The white space at the two ends of a piece of UTF-16 text (Qt's selected
// text, its line breaks as U+2029), in units: what selection_from_qt leaves
// out at either end. Blank text is all leading.
struct EdgeSpace {
    long long leading = 0;
    long long trailing = 0;
    bool operator==(const EdgeSpace&) const = default;
};
EdgeSpace edge_white_space(std::u16string_view units);

// The places of one whole text (UTF-8, line feeds between lines), for turning
// offsets into indices and Qt positions and back. Built in one pass; each
// look-up is a binary search. Out-of-range arguments are clamped to the text.
class TextLayout {
  public:
    explicit TextLayout(std::string_view text);

    long long length() const { return code_points; }  // in code points
    long long utf16_length() const { return code_points + static_cast<long long>(astral.size()); }
    long long line_count() const { return static_cast<long long>(line_starts.size()); }

    TextIndex index_of(long long offset) const;
    // A column past its line's end stops at the end of that line; a line past
    // the last gives the end of the text.
    long long offset_of(const TextIndex& index) const;
    long long utf16_of(long long offset) const;
    // A position between the two halves of a pair gives the offset of that character.
    long long offset_of_utf16(long long units) const;

    TextIndex index_of_utf16(long long units) const { return index_of(offset_of_utf16(units)); }
    long long utf16_of(const TextIndex& index) const { return utf16_of(offset_of(index)); }

  private:
    long long code_points = 0;
    std::vector<long long> line_starts;  // code-point offset of each line's first character
    std::vector<long long> astral;       // code-point offsets of the characters above U+FFFF
};

}  // namespace core::writer
