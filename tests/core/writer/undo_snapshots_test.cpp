#include "core/writer/undo_snapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::writer::TextIndex;
using core::writer::UndoHistory;

// Drafts of one text: each one change away from the one before (a word put in
// or a few characters taken out); every seventh also changes both ends, the
// difference then spanning nearly the whole text.
std::vector<std::string> drafts(int count) {
    std::string text;
    for (int line = 0; line < 4000; ++line) text += "line " + std::to_string(line) + " of the draft\n";
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        const size_t at = static_cast<size_t>(k) * 7919 % (text.size() - 40);
        if (k % 2 == 0)
            text.insert(at, "edit " + std::to_string(k));
        else
            text.erase(at, 12);
        if (k % 7 == 0) {
            text.insert(0, "<");
            text += ">\n";
        }
        out.push_back(text);
    }
    return out;
}

TEST(WriterUndo, HundredStepsRestoredExactlyAndTheOldestDropped) {
    double now = 0;
    UndoHistory history([&] { return now; }, "");
    const auto version = drafts(101);
    for (int k = 0; k <= 100; ++k) history.push(version[k], TextIndex{k + 1, k % 7});
    EXPECT_EQ(history.undo_stack().size(), 100u);
    // Far less than a hundred copies: the older steps are differences.
    EXPECT_LT(history.undo_stack().stored_bytes(), 5 * version[0].size());

    std::string current = "now";
    for (int k = 100; k >= 1; --k) {
        auto step = history.undo(current, TextIndex{1, 0});
        ASSERT_TRUE(step) << k;
        // Restored without the final line break.
        EXPECT_EQ(*step->text, core::writer::without_trailing_line_breaks(version[k])) << k;
        EXPECT_EQ(step->cursor, (TextIndex{k + 1, k % 7}));
        current = *step->text;
    }
    EXPECT_FALSE(history.undo(current, TextIndex{}));  // the first draft was dropped
    // Redo walks back up and ends at the text that was current before the first undo.
    for (int k = 2; k <= 100; ++k) {
        auto step = history.redo(current, TextIndex{});
        ASSERT_TRUE(step);
        EXPECT_EQ(*step->text, core::writer::without_trailing_line_breaks(version[k])) << k;
        current = *step->text;
    }
    EXPECT_EQ(*history.redo(current, TextIndex{})->text, "now");
    EXPECT_FALSE(history.redo("now", TextIndex{}));
}

TEST(WriterUndo, PushEmptiesRedoAndRestoreDropsTrailingLineBreaks) {
    double now = 5;
    UndoHistory history([&] { return now; }, "a");
    history.push("a\n\n\n", TextIndex{1, 1});
    history.push("ab", TextIndex{1, 2});
    auto step = history.undo("abc", TextIndex{1, 3});
    EXPECT_EQ(*step->text, "ab");
    step = history.undo("ab", TextIndex{1, 2});
    EXPECT_EQ(*step->text, "a");  // the blank lines at the end are gone
    EXPECT_EQ(history.marker_text(), "a");
    EXPECT_EQ(history.redo_stack().size(), 2u);
    history.push("a", TextIndex{});
    EXPECT_TRUE(history.redo_stack().empty());
    EXPECT_FALSE(history.redo("a", TextIndex{}));
}

// The typing rule: a snapshot when the text changed and either 0.3 seconds
// passed or the length moved by 5 characters or more.
TEST(WriterUndo, TypingRuleOnTheClock) {
    double now = 100;
    UndoHistory history([&] { return now; }, "draft");
    struct Step {
        double at;
        const char* text;
        bool unchanged;
        bool pushed;
    };
    const Step steps[] = {
        {100.0, "draft", true, true},          // the first key always takes one, of the text as opened
        {100.0, "draft", true, false},         // nothing typed since
        {100.0, "draftX", false, false},       // quick, one character
        {101.0, "draftX", false, true},        // a second later
        {101.1, "draftXY", false, false},      // quick, one character
        {101.2, "draftXYZW", false, false},    // quick, three characters from the marker
        {101.25, "draftXYZWVU", false, true},  // quick but five characters
        {101.3, "draftXYZWVU", false, false},  // equal to the marker
        {101.6, "draftXYZWVUT", false, true},  // 0.35 seconds later
        {102.0, "draftXYZWVUT", true, false},  // nothing changed
    };
    size_t expected = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        now = s.at;
        const std::string text = s.text;
        bool asked = false;
        const bool pushed = history.typing_key(
            s.unchanged, static_cast<long long>(text.size()),
            [&] {
                asked = true;
                return text;
            },
            TextIndex{});
        EXPECT_EQ(pushed, s.pushed);
        if (s.unchanged && !s.pushed) EXPECT_FALSE(asked);
        expected += s.pushed ? 1 : 0;
        EXPECT_EQ(history.undo_stack().size(), expected);
    }
    EXPECT_EQ(history.marker_text(), "draftXYZWVUT");
    // The snapshots hold the text before each step's key: the one pushed last
    // is the current text then.
    EXPECT_EQ(*history.undo("z", TextIndex{})->text, "draftXYZWVUT");
    EXPECT_TRUE(core::writer::typing_key_skipped(true, false));
    EXPECT_TRUE(core::writer::typing_key_skipped(false, true));
    EXPECT_FALSE(core::writer::typing_key_skipped(false, false));
}

TEST(WriterUndo, Utf16Length) {
    EXPECT_EQ(core::writer::utf16_length("ab"), 2);
    EXPECT_EQ(core::writer::utf16_length("\u00e9\u4e2d"), 2);
    EXPECT_EQ(core::writer::utf16_length("a\U0001F600"), 3);
}

}  // namespace
