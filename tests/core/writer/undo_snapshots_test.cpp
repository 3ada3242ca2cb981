#include "core/writer/undo_snapshots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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
        if (s.unchanged && !s.pushed) {
            EXPECT_FALSE(asked);
        }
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

TEST(WriterUndo, BytesOfTheUnitsAtBothEnds) {
    using Ends = std::optional<std::pair<size_t, size_t>>;
    const std::string ascii = "0123456789abcdefghijklmnopqrstuvwxyz";  // longer than a word at a time
    const std::string mixed = "ab\u00e9\u4e2d\U0001F600cd" + ascii + "\U0001F600e";
    struct Case {
        const std::string* text;
        long long head, tail;
        Ends bytes;
    };
    const Case cases[] = {
        {&ascii, 0, 0, Ends({0, 0})},
        {&ascii, 20, 9, Ends({20, 9})},
        {&ascii, 36, 0, Ends({36, 0})},
        {&ascii, 20, 16, Ends({20, 16})},
        {&ascii, 20, 17, std::nullopt},  // they overlap
        {&ascii, 37, 0, std::nullopt},   // longer than the text
        {&mixed, 2, 0, Ends({2, 0})},
        {&mixed, 3, 0, Ends({4, 0})},
        {&mixed, 4, 0, Ends({7, 0})},
        {&mixed, 5, 0, std::nullopt},  // inside the pair
        {&mixed, 6, 0, Ends({11, 0})},
        {&mixed, 6 + 2 + 36, 0, Ends({11 + 2 + 36, 0})},
        {&mixed, 0, 1, Ends({0, 1})},
        {&mixed, 0, 2, std::nullopt},
        {&mixed, 0, 3, Ends({0, 5})},
        {&mixed, 0, 3 + 36 + 2, Ends({0, 5 + 36 + 2})},
        {&mixed, 0, 3 + 36 + 4, Ends({0, 5 + 36 + 2 + 4})},
        {&mixed, 4, 3 + 36 + 4, Ends({7, 5 + 36 + 2 + 4})},  // all of it
        {&mixed, 4, 3 + 36 + 5, std::nullopt},
        {&mixed, -1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::writer::utf8_ends(*c.text, c.head, c.tail), c.bytes)
            << *c.text << " " << c.head << " " << c.tail;
        if (!c.bytes) continue;
        const auto& [head, tail] = *c.bytes;
        EXPECT_EQ(core::writer::utf16_length(c.text->substr(0, head)), c.head);
        EXPECT_EQ(core::writer::utf16_length(c.text->substr(c.text->size() - tail)), c.tail);
    }
}

}  // namespace

namespace change_handed {

using core::writer::TextSnapshot;

// A change of the newest text in UTF-8 bytes: `removed` bytes at `start`
// replaced by `inserted`.
struct Change {
    size_t start = 0;
    size_t removed = 0;
    std::string inserted;
};

std::string changed(const std::string& text, const Change& change) {
    return text.substr(0, change.start) + change.inserted + text.substr(change.start + change.removed);
}

// Every step restored from `by_change` equals the one from `plain`, text and
// cursor, down the undo stack and back up the redo stack.
void expect_same_steps(UndoHistory& plain, UndoHistory& by_change, const std::string& now) {
    ASSERT_EQ(by_change.undo_stack().size(), plain.undo_stack().size());
    EXPECT_TRUE(by_change.redo_stack().empty());
    std::string current = now;
    int undone = 0;
    while (auto expected = plain.undo(current, TextIndex{1, 0})) {
        auto step = by_change.undo(current, TextIndex{1, 0});
        ASSERT_TRUE(step) << "undo " << undone;
        ASSERT_EQ(*step->text, *expected->text) << "undo " << undone;
        EXPECT_EQ(step->cursor, expected->cursor) << "undo " << undone;
        current = *step->text;
        ++undone;
    }
    EXPECT_FALSE(by_change.undo(current, TextIndex{1, 0}));
    while (auto expected = plain.redo(current, TextIndex{})) {
        auto step = by_change.redo(current, TextIndex{});
        ASSERT_TRUE(step) << "redo";
        ASSERT_EQ(*step->text, *expected->text);
        EXPECT_EQ(step->cursor, expected->cursor);
        current = *step->text;
    }
    EXPECT_FALSE(by_change.redo(current, TextIndex{}));
}

std::string draft_text() {
    std::string text;
    for (int line = 0; text.size() < 150 * 1024; ++line)
        text += "line " + std::to_string(line) + " of the draft, caf\u00e9 \u4e2d \U0001F600\n";
    return text;
}

// The k-th change of a run of 120 (beyond the 100 kept) over a text.
using ChangeOf = Change (*)(int k, const std::string& text);

TEST(WriterUndo, ChangeHandedPushRestoresAsAPlainPush) {
    struct Case {
        const char* name;
        ChangeOf change;
    };
    const Case cases[] = {
        {"words put in, spread over the text",
         [](int k, const std::string& text) {
             return Change{static_cast<size_t>(k) * 7919 % text.size(), 0, "word " + std::to_string(k)};
         }},
        {"bytes taken out, from the end towards the start",
         [](int k, const std::string& text) {
             return Change{text.size() - 40 - static_cast<size_t>(k) * 900, 12, ""};
         }},
        {"a passage replaced by a longer one with multi-byte characters",
         [](int k, const std::string& text) {
             return Change{text.size() / 2 - static_cast<size_t>(k) * 50, 7,
                           "\u00e9t\u00e9 \U0001F600 " + std::to_string(k)};
         }},
        {"a replacement equal at both of its ends (the range is wider than the difference)",
         [](int k, const std::string& text) {
             const size_t at = 100 + static_cast<size_t>(k) * 30;
             return Change{at, 6, text.substr(at, 2) + "--" + text.substr(at + 4, 2)};
         }},
        {"changes at the very start and the very end",
         [](int k, const std::string& text) {
             return k % 2 ? Change{0, 3, "<" + std::to_string(k) + ">"} : Change{text.size(), 0, "end\n"};
         }},
        {"no change at all",
         [](int, const std::string&) {
             return Change{10, 0, ""};
         }},
        {"a large passage taken out and put back (kept deflated)",
         [](int k, const std::string& text) {
             return k % 2 ? Change{1000, 80 * 1024, ""} : Change{1000, 0, draft_text().substr(0, 80 * 1024)};
         }},
        {"the whole text replaced",
         [](int k, const std::string& text) {
             return Change{0, text.size(), "all new " + std::to_string(k)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double now = 0;
        UndoHistory plain([&] { return now; }, "");
        UndoHistory by_change([&] { return now; }, "");
        std::string text = draft_text();
        plain.push(text, TextIndex{1, 1});
        by_change.push(text, TextIndex{1, 1});
        for (int k = 1; k <= 120; ++k) {
            const Change change = c.change(k, text);
            text = changed(text, change);
            const TextIndex cursor{k, k % 9};
            plain.push(text, cursor);
            ASSERT_TRUE(by_change.push_change(change.start, change.removed, change.inserted, cursor)) << k;
            // A few undos and a redo in between: the stacks still agree after them.
            if (k == 60) {
                expect_same_steps(plain, by_change, "typed");
                plain.push(text, cursor);
                by_change.push(text, cursor);
            }
        }
        expect_same_steps(plain, by_change, "typed at the end");
    }
}

TEST(WriterUndo, ChangeHandedPushLeavesTextsHeldElsewhereAndRefusesWhatItCannotPlace) {
    double now = 0;
    UndoHistory history([&] { return now; }, "");
    EXPECT_FALSE(history.push_change(0, 0, "x", TextIndex{})) << "nothing to start from";
    EXPECT_TRUE(history.undo_stack().empty());

    // The caller still holds the text it pushed: a change never shows in it.
    const auto held = std::make_shared<const std::string>("one two three");
    history.push(held, TextIndex{1, 0});
    ASSERT_TRUE(history.push_change(4, 3, "2", TextIndex{1, 5}));
    EXPECT_EQ(*held, "one two three");
    // Nor in a copy of the history.
    UndoHistory copy = history;
    ASSERT_TRUE(history.push_change(0, 3, "1", TextIndex{1, 1}));
    EXPECT_EQ(*copy.undo("now", TextIndex{})->text, "one 2 three");
    // Nor in a snapshot handed out by an undo.
    const auto undone = history.undo("1 2 three", TextIndex{});
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone->text, "1 2 three");
    ASSERT_TRUE(history.push_change(0, 0, ">", TextIndex{}));
    EXPECT_EQ(*undone->text, "1 2 three");
    EXPECT_TRUE(history.redo_stack().empty()) << "a push empties the redo stack";

    // A range outside the newest text (">one 2 three", 12 bytes) pushes nothing.
    struct Bad {
        size_t start;
        size_t removed;
    };
    for (const Bad& bad : {Bad{13, 0}, Bad{12, 2}, Bad{0, 13}, Bad{static_cast<size_t>(-1), 2}}) {
        EXPECT_FALSE(history.push_change(bad.start, bad.removed, "x", TextIndex{})) << bad.start;
        EXPECT_EQ(history.undo_stack().size(), 3u);
    }
    EXPECT_EQ(*history.undo("now", TextIndex{})->text, ">one 2 three");
    EXPECT_EQ(*history.undo(">one 2 three", TextIndex{})->text, "one 2 three");
    EXPECT_EQ(*history.undo("one 2 three", TextIndex{})->text, "one two three");
}

}  // namespace change_handed
