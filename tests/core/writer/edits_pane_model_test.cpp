/*
 * Covers the logic behind a pane of edit cards, without any widgets: finding where an edit's new
 * text now sits so that it can be rejected, sizing and marking the before and after boxes,
 * stepping through the cards, resizing the pane, and working out each card's state. Locating text
 * tries structure anchors first, then the stored position, then the nearest occurrence. Document
 * spans are half-open and count code points, while the changed-word spans count UTF-16 units.
 */
#include "core/writer/edits_pane_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace writer = core::writer;
using writer::EditRecord;
using writer::TextSpan;

// Positions are "line.column" strings, with lines counted from 1 and columns from 0, so "1.4" is
// offset 4 on the first line.
EditRecord edit(std::string before, std::string after, std::string start, std::string end) {
    EditRecord record;
    record.before = std::move(before);
    record.after = std::move(after);
    record.start_index = std::move(start);
    record.end_index = std::move(end);
    return record;
}

TEST(RejectSpan, StoredSpanThenNearestOccurrence) {
    // In the "nearest of several" case, "2.4" is offset 6 + 4 = 10. The occurrences start at 0, 8
    // and 16, and 8 is closest. In the case after it, the stored start 12 lies 12 away from the
    // first occurrence but 6 from the one at 18.
    struct Case {
        const char* what;
        std::string text;
        EditRecord record;
        std::optional<TextSpan> want;
    } cases[] = {
        {"the stored span still holds the after text", "one NEW two", edit("old", "NEW", "1.4", "1.7"),
         TextSpan{4, 7}},
        {"text inserted above moved it", "added\none NEW two", edit("old", "NEW", "1.4", "1.7"),
         TextSpan{10, 13}},
        // Two occurrences: the one nearest the stored start, not the first.
        {"nearest of several", "NEW a\nb NEW c\nd NEW", edit("old", "NEW", "2.4", "2.7"), TextSpan{8, 11}},
        {"nearest when the later one is closer", "NEW xxxxxxxxxx yy NEW", edit("o", "NEW", "1.12", "1.15"),
         TextSpan{18, 21}},
        {"the words were changed", "one NEWER two", edit("old", "NEW!", "1.4", "1.8"), std::nullopt},
        {"no positions", "one NEW two", edit("old", "NEW", "", ""), std::nullopt},
        // Positions count code points, not bytes.
        {"non-ASCII before the span", "été NEW", edit("old", "NEW", "1.4", "1.7"), TextSpan{4, 7}},
        {"an empty after text at its place", "ab", edit("x", "", "1.1", "1.1"), TextSpan{1, 1}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Blank strings in the table stand for positions that were never stored, so both ends are
        // cleared together before the call.
        if (c.record.start_index->empty()) c.record.start_index = c.record.end_index = std::nullopt;
        EXPECT_EQ(writer::locate_reject_span(c.text, c.record, {}), c.want);
    }
}

TEST(RejectSpan, StructureAnchorsRelocateBeforeTheSearch) {
    std::vector<orvex::DocStructureNode> structure(2);
    structure[0].id = "p_0";
    structure[0].text = "Intro NEW here.";
    structure[1].id = "p_1";
    structure[1].text = "Second part NEW and more.";
    // The paragraph moved down and the stored span is stale; another NEW sits
    // nearer the stored start, but the anchor names the paragraph.
    const std::string text = "Intro NEW here.\nInserted line.\nSecond part NEW and more.";
    // "2.3" is offset 16 + 3 = 19, inside the inserted line. The occurrence at 6 is 13 away and
    // the one at 43 is 24 away, so a plain search would pick the wrong paragraph.
    EditRecord record = edit("old", "NEW", "2.3", "2.6");
    record.anchor_node_ids = std::vector<std::string>{"p_1"};
    // Offsets count from the start of the anchored node's text. That paragraph now begins at 31,
    // which gives 31 + 12 = 43 and 31 + 15 = 46.
    record.local_offsets = std::vector<std::pair<long long, long long>>{{12, 15}};
    EXPECT_EQ(writer::locate_reject_span(text, record, structure), (TextSpan{43, 46}));
    // Without a structure the anchors are not used: the nearest occurrence.
    EXPECT_EQ(writer::locate_reject_span(text, record, {}), (TextSpan{6, 9}));
    // An anchor whose node is unknown falls back to the search.
    record.anchor_node_ids = std::vector<std::string>{"p_9"};
    EXPECT_EQ(writer::locate_reject_span(text, record, structure), (TextSpan{6, 9}));

    // Here the stored span, 31 + 12 = 43, still holds "NEW", yet the result is 6 to 9: anchors
    // come before even a matching stored position, and with two of them the first one listed
    // decides.
    EditRecord first = edit("old", "NEW", "3.12", "3.15");
    first.anchor_node_ids = std::vector<std::string>{"p_0", "p_1"};
    first.local_offsets = std::vector<std::pair<long long, long long>>{{6, 9}, {0, 3}};
    EXPECT_EQ(writer::locate_reject_span(text, first, structure), (TextSpan{6, 9}));
}

TEST(EditCards, BoxTextsAndHeights) {
    EXPECT_EQ(writer::edit_box_text(""), "(empty)");
    // A text of nothing but white space would look like a blank box, so it gets the same wording
    // as an empty one.
    EXPECT_EQ(writer::edit_box_text(" \n\t"), "(empty)");
    EXPECT_EQ(writer::edit_box_text("a"), "a");
    // Font sizes below 9 are raised to 9; larger ones pass through.
    EXPECT_EQ(writer::edit_box_font_size(7), 9);
    EXPECT_EQ(writer::edit_box_font_size(14), 14);
    // Height is the number of lines times a line height, 4 more than the font size in these rows,
    // plus 10, kept between 30 and 150. Twenty newlines make 21 lines, 21 x 16 + 10 = 346, which
    // is cut to 150.
    struct Case {
        std::string text;
        int size;
        int want;
    } cases[] = {
        {"one", 9, 30},                    // 1 x 13 + 10 = 23, at least 30
        {"a\nb", 12, 42},                  // 2 x 16 + 10
        {"a\nb\nc\nd", 14, 82},            // 4 x 18 + 10
        {std::string(20, '\n'), 12, 150},  // at most 150
    };
    for (const Case& c : cases) EXPECT_EQ(writer::edit_box_height(c.text, c.size), c.want) << c.text.size();
}

TEST(EditCards, ChangedWordsAreWholeWordsOnBothSides) {
    using Spans = std::vector<std::pair<size_t, size_t>>;
    // Spans are half-open. Punctuation belongs to its word, so "2015." is marked from 33 to 38
    // with the full stop. Joined neighbours include the space between them: "new words" is 4 to
    // 13. The emoji takes two UTF-16 units, which puts the last letter at 8 rather than 7.
    struct Case {
        std::u16string before, after;
        Spans want_before, want_after;
    } cases[] = {
        // A word at the end of a long paragraph.
        {u"Sales rose in spring and fell in 2014.",
         u"Sales rose in spring and fell in 2015.",
         {{33, 38}},
         {{33, 38}}},
        // Added words only mark the after side; neighbours are joined.
        {u"one two", u"one new words two", {}, {{4, 13}}},
        {u"one old two", u"one two", {{4, 7}}, {}},
        // A change of white space alone marks nothing.
        {u"a  b", u"a b", {}, {}},
        // A blank side ("(empty)" in the box) marks nothing.
        {u"", u"all new", {}, {}},
        {u"caf\u00e9 \U0001F600 x", u"caf\u00e9 \U0001F600 y", {{8, 9}}, {{8, 9}}},  // UTF-16 units
    };
    for (const Case& c : cases) {
        const auto got = writer::changed_words(c.before, c.after);
        EXPECT_EQ(got.before, c.want_before);
        EXPECT_EQ(got.after, c.want_after);
    }
    // A paragraph's wrapped lines count as lines.
    EXPECT_EQ(writer::edit_box_height_for_lines(3, 12), 58);
    // No lines would give a height of 10, which is raised to the minimum.
    EXPECT_EQ(writer::edit_box_height_for_lines(0, 12), 30);
}

TEST(EditCards, NextWalksOldestToNewestAndWraps) {
    // Starts with no card selected, from which the first step goes to index 0.
    std::optional<size_t> at;
    std::vector<size_t> seen;
    for (int i = 0; i < 4; ++i) {
        at = writer::next_edit_index(at, 3);
        seen.push_back(*at);
    }
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 0}));
    // After deletions the position is taken modulo the new length.
    EXPECT_EQ(writer::next_edit_index(size_t{4}, 3), 2u);
    // With no edits there is nothing to select, and the modulo by zero must not be reached.
    EXPECT_EQ(writer::next_edit_index(size_t{1}, 0), std::nullopt);
}

TEST(EditCards, DraggingTheBarStopsAtTheMinimum) {
    // Arguments are the height when the drag began, the pointer's y at that moment and its y now.
    // Moving up by 50 adds 50: 260 + (500 - 450) = 310.
    EXPECT_EQ(writer::dragged_pane_height(260, 500, 450), 310);  // up: taller
    EXPECT_EQ(writer::dragged_pane_height(260, 500, 560), 200);
    // 260 - 400 would be negative, so the result stops at 140.
    EXPECT_EQ(writer::dragged_pane_height(260, 500, 900), 140);
}

TEST(EditCards, StateFollowsTheRecordAndWhetherItsTextIsInTheDocument) {
    const std::string document = "First line\nMiddle \u00e9t\u00e9\nEnd";
    struct Case {
        const char* what;
        std::string after;
        bool accepted, rejected;
        writer::EditCardState state;
    };
    // An accepted or rejected flag alone does not settle the state; whether the after text is
    // present does the rest. An empty after text occurs in any document, so a rejected deletion
    // has to stay Rejected instead of counting as text that came back.
    const Case cases[] = {
        {"open, its text there", "Middle \u00e9t\u00e9", false, false, writer::EditCardState::Open},
        {"open, its text gone", "Middle summer", false, false, writer::EditCardState::Missing},
        {"open, only part of it there", "End of it", false, false, writer::EditCardState::Missing},
        {"accepted, its text there", "End", true, false, writer::EditCardState::Accepted},
        {"accepted, its text gone since (an undo)", "Gone", true, false, writer::EditCardState::AcceptedGone},
        {"rejected, its text gone", "Middle summer", false, true, writer::EditCardState::Rejected},
        {"rejected, its text back (the reject undone)", "Middle", false, true,
         writer::EditCardState::RejectedBack},
        {"a rejected deletion", "", false, true, writer::EditCardState::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditRecord record = edit("before", c.after, "2.0", "2.6");
        record.accepted = c.accepted;
        record.rejected = c.rejected;
        EXPECT_EQ(writer::edit_card_state(record, document), c.state);
    }
    EXPECT_EQ(writer::edit_state_text(writer::EditCardState::Open), "");
    EXPECT_EQ(writer::edit_state_text(writer::EditCardState::Missing), writer::EDIT_MISSING_TEXT);
    // Checks only that the two labels differ, leaving their wording free to change.
    EXPECT_NE(writer::edit_state_text(writer::EditCardState::Accepted),
              writer::edit_state_text(writer::EditCardState::Rejected));
    EXPECT_EQ(writer::edit_state_text(writer::EditCardState::AcceptedGone), writer::EDIT_ACCEPTED_GONE_TEXT);
    EXPECT_EQ(writer::edit_state_text(writer::EditCardState::RejectedBack), writer::EDIT_REJECTED_BACK_TEXT);
}

}  // namespace
