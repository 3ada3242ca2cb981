#include "core/writer/find_text.h"
#include "core/writer/markdown_spans.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::writer::TextMatch;
using core::writer::TextRanges;

TEST(WriterMarkdown, BoldAndItalicRanges) {
    struct Case {
        std::u16string text;
        TextRanges bold;
        TextRanges italic;
    };
    const Case cases[] = {
        {u"**bold** and *it*", {{2, 6}}, {{14, 16}}},
        {u"**a** **b**", {{2, 3}, {8, 9}}, {}},
        // Pairs only across a line break tag nothing.
        {u"a **b\nc** d *e\nf* g", {}, {}},
        // The nearest closing pair; asterisks inside the bold text are text.
        {u"***x***", {{2, 4}}, {}},
        {u"****", {}, {}},
        {u"**x**y**", {{2, 3}}, {}},
        // Italic asterisks have no asterisk beside them.
        {u"*a**b*", {}, {{1, 5}}},
        {u"x*y*z *w*", {}, {{2, 3}, {7, 8}}},
        {u"2 * 3 * 4", {}, {{3, 6}}},
        {u"**", {}, {}},
        {u"* *", {}, {{1, 2}}},
        {u"**b** *i* ***", {{2, 3}}, {{7, 8}}},
        // Positions in the text area's units.
        {u"*\U0001F600* **\u00e9**", {{7, 8}}, {{1, 3}}},
        // A failed opening on one line does not stop the next line.
        {u"*open\n*closed*", {}, {{7, 13}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const auto spans = core::writer::markdown_spans(c.text);
        EXPECT_EQ(spans.bold, c.bold);
        EXPECT_EQ(spans.italic, c.italic);
    }
}

TEST(WriterFind, NextWrapsToTheFirstAndPrevWalksBackwards) {
    const std::u16string text = core::writer::fold_case(u"one Two one tWO one");
    const std::u16string two = core::writer::fold_case(u"TWO");
    EXPECT_EQ(core::writer::find_next(text, two, 0), (TextMatch{4, 7}));
    EXPECT_EQ(core::writer::find_next(text, two, 7), (TextMatch{12, 15}));
    EXPECT_EQ(core::writer::find_next(text, two, 15), (TextMatch{4, 7}));   // wraps
    EXPECT_EQ(core::writer::find_next(text, two, 5), (TextMatch{12, 15}));  // starts at or after the cursor

    // Cursor after the second of three: its start, then the first, then the third.
    const std::u16string one = u"one";
    auto match = core::writer::find_prev(text, one, 11);
    EXPECT_EQ(match, (TextMatch{8, 11}));
    match = core::writer::find_prev(text, one, match->start);
    EXPECT_EQ(match, (TextMatch{0, 3}));
    match = core::writer::find_prev(text, one, match->start);
    EXPECT_EQ(match, (TextMatch{16, 19}));

    EXPECT_FALSE(core::writer::find_next(text, u"three", 0));
    EXPECT_FALSE(core::writer::find_prev(text, u"three", 10));
    EXPECT_FALSE(core::writer::find_next(text, u"", 0));
}

TEST(WriterFind, CountsTheMatchesAsTheBarStepsThroughThem) {
    const std::u16string text = u"one two one two one";
    struct Case {
        std::u16string_view needle;
        TextMatch match;
        long long ordinal, total;
        const char* shown;
    } cases[] = {
        {u"one", {0, 3}, 1, 3, "1 of 3 matches"},      {u"one", {16, 19}, 3, 3, "3 of 3 matches"},
        {u"two one", {4, 11}, 1, 2, "1 of 2 matches"}, {u"e t", {2, 5}, 1, 2, "1 of 2 matches"},
        {u"aa", {0, 2}, 0, 0, "0 of 0 matches"},
    };
    for (const Case& c : cases) {
        const auto count = core::writer::count_matches(text, c.needle, c.match);
        EXPECT_EQ(count.ordinal, c.ordinal);
        EXPECT_EQ(count.total, c.total);
        EXPECT_EQ(core::writer::match_count_text(count), c.shown);
    }
    // Overlapping places count as the bar meets them: behind each match.
    EXPECT_EQ(core::writer::count_matches(u"aaaa", u"aa", {2, 4}).total, 2);
    EXPECT_EQ(core::writer::match_count_text({1, 1}), "1 of 1 match");
}

TEST(WriterFind, FoldingKeepsPlaces) {
    EXPECT_EQ(core::writer::fold_case(u"\u00c4RGER \u0130 \u03a3"), u"\u00e4rger i \u03c3");
    const std::u16string astral = u"A\U0001F600B";
    EXPECT_EQ(core::writer::fold_case(astral), u"a\U0001F600b");
}

}  // namespace
