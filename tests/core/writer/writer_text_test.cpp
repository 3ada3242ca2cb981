/*
 * Checks the conversions between three ways to name a place in a text: an offset in code points, a
 * "line.col" index, and a position in UTF-16 units as Qt counts them. The samples use characters
 * above U+FFFF, which are one code point but two units, so that mixing up the counts shows. The
 * remaining tests cover the same conversion within a single line and the clean-up of text selected
 * in Qt, whose separators and outer white space must not reach the result.
 */
#include "core/writer/writer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::writer::TextIndex;
using core::writer::TextLayout;

// "a😀b" / "c😀" / "" / "d": two characters above U+FFFF, an empty line, no final line feed.
const std::string TEXT = "a\U0001F600b\nc\U0001F600\n\nd";

TEST(WriterTextIndices, FormatAndParse) {
    EXPECT_EQ(core::writer::format_index({1, 0}), "1.0");
    EXPECT_EQ(core::writer::format_index({12, 345}), "12.345");
    struct Case {
        const char* text;
        std::optional<TextIndex> index;
    };
    // Lines count from 1 and columns from 0, so "1.0" is the first place and "0.0" is refused.
    // Both numbers must be there, without signs, spaces or a third part.
    const Case cases[] = {
        {"1.0", TextIndex{1, 0}}, {"3.14", TextIndex{3, 14}}, {"0.0", std::nullopt},  {"1", std::nullopt},
        {"1.", std::nullopt},     {".3", std::nullopt},       {"-1.2", std::nullopt}, {"1.-2", std::nullopt},
        {"1.2.3", std::nullopt},  {" 1.2", std::nullopt},     {"end", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::writer::parse_index(c.text), c.index);
    }
}

// Every place of the text: its offset, its "line.col" and its Qt position agree
// in all directions.
TEST(WriterTextLayout, OffsetsIndicesAndQtPositionsAgreeOnNonBmpText) {
    // Nine code points including the three line feeds; each of the two emoji adds one unit, giving
    // 11, and three line feeds make four lines.
    const TextLayout layout(TEXT);
    EXPECT_EQ(layout.length(), 9);
    EXPECT_EQ(layout.utf16_length(), 11);
    EXPECT_EQ(layout.line_count(), 4);
    struct Case {
        long long offset;
        TextIndex index;
        long long utf16;
    };
    const Case cases[] = {
        {0, {1, 0}, 0}, {1, {1, 1}, 1}, {2, {1, 2}, 3}, {3, {1, 3}, 4},  {4, {2, 0}, 5},
        {5, {2, 1}, 6}, {6, {2, 2}, 8}, {7, {3, 0}, 9}, {8, {4, 0}, 10}, {9, {4, 1}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(layout.index_of(c.offset), c.index);
        EXPECT_EQ(layout.offset_of(c.index), c.offset);
        EXPECT_EQ(layout.utf16_of(c.offset), c.utf16);
        EXPECT_EQ(layout.offset_of_utf16(c.utf16), c.offset);
        EXPECT_EQ(layout.index_of_utf16(c.utf16), c.index);
        EXPECT_EQ(layout.utf16_of(c.index), c.utf16);
    }
}

TEST(WriterTextLayout, OutOfRangePlacesAreClamped) {
    const TextLayout layout(TEXT);
    EXPECT_EQ(layout.offset_of_utf16(2), 1) << "between the halves of 😀: the character's own offset";
    EXPECT_EQ(layout.offset_of(TextIndex{1, 99}), 3) << "a column past the line's end stops there";
    EXPECT_EQ(layout.offset_of(TextIndex{3, 5}), 7) << "the empty line";
    EXPECT_EQ(layout.offset_of(TextIndex{40, 0}), 9) << "a line past the last: the end";
    EXPECT_EQ(layout.index_of(-5), (TextIndex{1, 0}));
    EXPECT_EQ(layout.index_of(500), (TextIndex{4, 1}));
    EXPECT_EQ(layout.utf16_of(500), 11);
    EXPECT_EQ(layout.offset_of_utf16(500), 9);

    // An empty text still has one line, so 2.3 lies past the last line and clamps to the end,
    // offset 0.
    const TextLayout empty("");
    EXPECT_EQ(empty.line_count(), 1);
    EXPECT_EQ(empty.index_of(0), (TextIndex{1, 0}));
    EXPECT_EQ(empty.offset_of(TextIndex{2, 3}), 0);
}

TEST(WriterTextLines, UnitsAndCodePointsWithinOneLine) {
    const std::u16string line = u"x\U0001F600y\U00010348";  // units: x, pair, y, pair
    struct Case {
        long long units;
        long long code_points;
    };
    // Units 2 and 5 fall inside a pair, and the split character is not counted: 2 gives 1, 5 gives
    // 3. Counts outside the line clamp to its ends.
    const Case to_points[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {60, 4}, {-1, 0}};
    for (const Case& c : to_points) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(core::writer::utf16_to_code_points(line, c.units), c.code_points);
    }
    // Here code_points is the input and units the expected result; 40 characters clamp to the
    // line's 6 units.
    const Case to_units[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {6, 4}, {6, 40}};
    for (const Case& c : to_units) {
        SCOPED_TRACE(c.code_points);
        EXPECT_EQ(core::writer::code_points_to_utf16(line, c.code_points), c.units);
    }
    // A lone high surrogate at the end is one unit and one character.
    const std::u16string cut = {u'a', static_cast<char16_t>(0xD83D)};
    EXPECT_EQ(core::writer::utf16_to_code_points(cut, 2), 2);
    EXPECT_EQ(core::writer::code_points_to_utf16(cut, 2), 2);
}

TEST(WriterTextSelection, QtSeparatorsBecomeLineFeedsAndTheEndsAreTrimmed) {
    EXPECT_EQ(core::writer::text_from_qt("one\u2029two\u2028three\u2029"), "one\ntwo\nthree\n");
    // Separators inside the selection stay as line feeds; those at the ends go together with the
    // spaces and tabs around them.
    EXPECT_EQ(core::writer::selection_from_qt("  \u2029 \U0001F600 one\u2029two \u2029\t"),
              "\U0001F600 one\ntwo");
    EXPECT_EQ(core::writer::selection_from_qt("\u2029 \u2029"), "");
}

// The units the trimmed selection leaves out at each end, as the span of an
// edit leaves them in the document.
TEST(WriterTextSelection, WhiteSpaceAtTheEndsInUnits) {
    struct Case {
        std::u16string units;
        core::writer::EdgeSpace edges;
    };
    // The edges are the leading and the trailing count. In the third case a space, a tab and
    // U+2029 make 3 in front, and U+2028 makes 1 behind.
    const Case cases[] = {
        {u"para\u2029", {0, 1}},
        {u"with ", {0, 1}},
        {u" \t\u2029two\u2028", {3, 1}},
        {u"\U0001F600 x \U0001F600", {0, 0}},  // a surrogate pair is no white space
        {u"\u00A0word\u3000", {1, 1}},
        {u"  \u2029", {3, 0}},  // blank: all of it leading
        {u"", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units.size());
        EXPECT_EQ(core::writer::edge_white_space(c.units), c.edges);
    }
}

}  // namespace
