/*
 * Checks the UTF-8 helpers of support::text, which count in code points and not in bytes and
 * follow Python's string methods in slicing, white space, case and splitting. Most tests run a
 * table of inputs and expected results through one or two functions. Malformed input appears
 * throughout, because the helpers have to give a defined result for any bytes; whether these are
 * kept, replaced or dropped depends on the function.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <set>

namespace text = support::text;
using Strings = std::vector<std::string>;

namespace {

// Latin with a combining-free accent, CJK, and an emoji with a skin-tone modifier
// (two code points, eight bytes).
const std::string MIXED = "h\u00e9llo \u4e16\u754c \U0001F44B\U0001F3FD";

// MIXED has 11 code points in 22 bytes: five for the first word (6 bytes), a space, two CJK
// characters (3 bytes each), a space and two for the emoji (4 bytes each).
TEST(TextCodePoints, LengthAndOffsetsCountCodePoints) {
    EXPECT_EQ(text::length(MIXED), 11u);
    EXPECT_EQ(text::length(""), 0u);
    EXPECT_EQ(text::byte_offset(MIXED, 2), 3u);
    // Code point 7 is the second CJK character: 6 bytes of the word, 1 for the space and 3 for the
    // first CJK character put it at byte 10.
    EXPECT_EQ(text::byte_offset(MIXED, 7), 10u);
    // An index past the end is clamped to the size in bytes.
    EXPECT_EQ(text::byte_offset(MIXED, 100), MIXED.size());
    EXPECT_EQ(text::cp_offset(MIXED, 10), 7u);
    EXPECT_EQ(text::cp_offset(MIXED, 11), 8u);  // inside a sequence: counts the one begun
    EXPECT_EQ(text::cp_offset(MIXED, MIXED.size()), 11u);
}

TEST(TextCodePoints, SliceAndPySlice) {
    // The third argument of slice is a count, not an end, and without it the slice runs to the end
    // of the text.
    EXPECT_EQ(text::slice(MIXED, 1, 4), "\u00e9llo");
    EXPECT_EQ(text::slice(MIXED, 6), "\u4e16\u754c \U0001F44B\U0001F3FD");
    // Cuts between code points even inside one visible character: the emoji comes back without its
    // skin tone.
    EXPECT_EQ(text::slice(MIXED, 9, 1), "\U0001F44B");
    EXPECT_EQ(text::slice(MIXED, 11), "");
    EXPECT_EQ(text::slice(MIXED, 50, 3), "");

    // Here end is exclusive, and negative positions count from the end: {6, -3} becomes 6 to 8,
    // the two CJK characters. Positions out of range are clamped, so -100 becomes 0, and a start
    // at or after the end gives an empty text.
    struct Case {
        long long start, end;
        std::string expected;
    };
    const Case cases[] = {
        {0, 5, "h\u00e9llo"},
        {-2, 11, "\U0001F44B\U0001F3FD"},
        {-1, 100, "\U0001F3FD"},
        {6, -3, "\u4e16\u754c"},
        {-100, 2, "h\u00e9"},
        {5, 2, ""},
        {20, 30, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::py_slice(MIXED, c.start, c.end), c.expected) << c.start << ":" << c.end;
}

TEST(TextCodePoints, InvalidBytesCountOneEachAndAreKept) {
    const std::string s = "a\xff\xe4\xb8z";  // a stray byte, then a truncated sequence
    // Each byte of the truncated sequence counts by itself: a, 0xff, 0xe4, 0xb8 and z make five.
    EXPECT_EQ(text::length(s), 5u);
    EXPECT_EQ(text::slice(s, 1, 3), "\xff\xe4\xb8");
    EXPECT_EQ(text::py_slice(s, -1, 5), "z");
    // A valid sequence next to stray continuation bytes is never split.
    EXPECT_EQ(text::slice("\xc3\xa9\xa9x", 0, 1), "\xc3\xa9");
    // Going backwards, the last 0xa9 must be seen as a stray byte and not as the end of the
    // accented letter before it.
    EXPECT_EQ(text::rstrip("\xc3\xa9\xa9 "), "\xc3\xa9\xa9");
    EXPECT_EQ(text::upper("\xff\xc3\xa9"), "\xff\xc3\x89");
}

// How many replacements appear depends on where a sequence goes wrong. In "\xe4\xb8z" the two
// bytes are a good beginning cut short and give one; 0xa0 may not follow 0xed, so the encoded
// surrogate gives three.
TEST(TextValidity, DropReplaceAndDecode) {
    struct Case {
        std::string in, replaced;
    };
    // One U+FFFD per maximal ill-formed subpart, as Python's "replace" decoding.
    const Case cases[] = {
        {"a\xe4\xb8z", "a\uFFFDz"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xe2\x82", "\uFFFD"},
        {"ok \u00e9", "ok \u00e9"},
    };
    // Valid text comes back unchanged, so comparing input with replacement also gives the expected
    // validity. Decoding to UTF-32 and back must replace exactly what the direct call does.
    for (const Case& c : cases) {
        EXPECT_EQ(text::replace_invalid_utf8(c.in), c.replaced);
        EXPECT_EQ(text::from_u32(text::to_u32(c.in)), c.replaced);
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.replaced);
    }
    EXPECT_EQ(text::drop_invalid_utf8("a\xe4\xb8z\xff\u00e9"), "az\u00e9");
    EXPECT_EQ(text::to_u32(MIXED).size(), 11u);
    // A lone surrogate has no UTF-8 form, so it is encoded as U+FFFD.
    EXPECT_EQ(text::from_u32(U"\U0001F44B\xD800"), "\U0001F44B\uFFFD");
}

TEST(TextValidity, PrintableTextKeepsLinesAndTabsAndDropsOtherControls) {
    // Both CRLF and a lone CR become one line feed. Of an escape sequence only the escape
    // character goes, so "[0m" stays. The explicit length 9 keeps the embedded NUL in the input.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\tb\nc", "a\tb\nc"},
        {"a\r\nb\rc\r", "a\nb\nc\n"},
        {std::string("x\0y\x01\x1b[0m\x7f", 9), "xy[0m"},
        {"\u00e9\u0085\u009f\u00a0\u2028", "\u00e9\u00a0\u2028"},  // C1 dropped, NBSP and LS kept
        {"ok\xff", "ok\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::printable_text(c.in), c.out);
}

TEST(TextSpace, IsSpaceMatchesPythonForEveryCodePoint) {
    // Python 3's str.isspace() set.
    const std::set<char32_t> python = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                       0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                       0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> wrong;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        if (text::is_space(cp) != (python.count(cp) > 0)) wrong.push_back(cp);
    // The streamed message is evaluated only when the check fails, so front is not called on an
    // empty vector.
    EXPECT_TRUE(wrong.empty()) << "first mismatch U+" << std::hex << static_cast<unsigned>(wrong.front());
}

TEST(TextSpace, StripUnicodeWhiteSpace) {
    const std::string ws = "\u3000\x1c\u0085\u00a0\u2028\t\r\n ";
    EXPECT_EQ(text::strip(ws + "a b" + ws), "a b");
    EXPECT_EQ(text::lstrip(ws + "x" + ws), "x" + ws);
    EXPECT_EQ(text::rstrip(ws + "x" + ws), ws + "x");
    EXPECT_EQ(text::strip(ws), "");
    // Zero-width space is not white space in Python.
    EXPECT_EQ(text::strip("\u200bx\u200b "), "\u200bx\u200b");

    // The second argument is a set of code points, not a prefix or suffix, so its order does not
    // matter.
    EXPECT_EQ(text::strip_chars("\u00ab\u00bbhi\u00bb", "\u00bb\u00ab"), "hi");
    EXPECT_EQ(text::strip_chars("xxaxx", "x"), "a");
    // A stray lead byte in the set must not eat a valid sequence that starts with it.
    EXPECT_EQ(text::strip_chars("\u00e9a\u00e9", "\xc3"), "\u00e9a\u00e9");
}

TEST(TextCase, LowerAndUpperLikePython) {
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"\u00c0\u00c9\u00ce Abc", "\u00e0\u00e9\u00ee abc", "\u00c0\u00c9\u00ce ABC"},
        {"stra\u00dfe", "stra\u00dfe", "STRASSE"},
        {"\ufb01n", "\ufb01n", "FIN"},
        {"\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0440\u0438\u0432\u0435\u0442",
         "\u041f\u0420\u0418\u0412\u0415\u0422"},
        {"\u0130", "i\u0307", "\u0130"},
        // Final sigma: word-final capital sigma lowers to U+03C2.
        {"\u039f\u0394\u039f\u03a3 \u03a3\u0391 \u03a3 a\u03a3. \u03a3\u03a3",
         "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1 \u03c3 a\u03c2. \u03c3\u03c2",
         "\u039f\u0394\u039f\u03a3 \u03a3\u0391 \u03a3 A\u03a3. \u03a3\u03a3"},
        {"\u4e16\U0001F44B", "\u4e16\U0001F44B", "\u4e16\U0001F44B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
    }
}

TEST(TextSplit, SplitWithSeparator) {
    // maxsplit limits the number of cuts, not of parts: 1 gives two parts, 0 the whole text, and
    // -1 sets no limit. Empty parts are kept, so an empty text gives one empty part, whereas
    // split_whitespace gives none.
    struct Case {
        std::string s, sep;
        int maxsplit;
        Strings expected;
    };
    const Case cases[] = {
        {"a,,b", ",", -1, {"a", "", "b"}},
        {",a,", ",", -1, {"", "a", ""}},
        {"", ",", -1, {""}},
        {"a,b,c", ",", 1, {"a", "b,c"}},
        {"a,b", ",", 0, {"a,b"}},
        {"\u4e16::\u754c::", "::", -1, {"\u4e16", "\u754c", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::split(c.s, c.sep, c.maxsplit), c.expected) << c.s;
}

TEST(TextSplit, SplitWhitespaceDropsEmptyParts) {
    EXPECT_EQ(text::split_whitespace(" \u3000\x1c a  b\u0085"), (Strings{"a", "b"}));
    EXPECT_EQ(text::split_whitespace("one"), (Strings{"one"}));
    EXPECT_TRUE(text::split_whitespace("").empty());
    EXPECT_TRUE(text::split_whitespace(" \t\n").empty());
}

TEST(TextSplit, SplitlinesLikePython) {
    // A break ends a line and does not separate two, so "a\n" is one line and an empty text has
    // none. CRLF counts as one break. 0x1f is white space but does not break a line. The long
    // literal is in pieces because a hex escape would swallow a following letter such as b.
    struct Case {
        std::string s;
        Strings expected;
    };
    const Case cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\n", {"a"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"a\r\nb\rc", {"a", "b", "c"}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"a\x0b"
         "b\x0c"
         "c\x1c"
         "d\x1d"
         "e\x1e"
         "f\u0085g\u2028h\u2029i",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {"no break\x1f here", {"no break\x1f here"}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::splitlines(c.s), c.expected);
}

TEST(TextEdit, JoinReplaceContains) {
    EXPECT_EQ(text::join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(text::join({}, ","), "");
    EXPECT_EQ(text::replace_all("a.b.c", ".", "::"), "a::b::c");
    // Matches are taken from the left and do not overlap: the first two letters become b and the
    // third is left over.
    EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
    // Python inserts between code points, never between bytes.
    EXPECT_EQ(text::replace_all("\u00e9\u4e16", "", "-"), "-\u00e9-\u4e16-");
    EXPECT_TRUE(text::contains("h\u00e9llo", "\u00e9l"));
    EXPECT_TRUE(text::contains("", ""));
    EXPECT_FALSE(text::contains("abc", "abcd"));
}

}  // namespace
