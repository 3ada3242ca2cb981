/*
 * Checks the line diff that edit_history_diff makes from an original and a current text. The tests
 * compare the returned DiffLine list whole, so kind, text and order of the rows all count, and an
 * empty list means no difference.
 */
#include "core/writer/writer_diff.h"

// The save path's texts sit in the same namespace: both headers in one unit.
#include "core/writer/write_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::writer::DiffLine;
using core::writer::DiffLineKind;

namespace {

// Puts no newline after the last line, so a caller adds one where it wants it. The callers count
// from 1, so the default changed of 0 matches no line.
std::string numbered(int from, int to, const std::string& changed_line = {}, int changed = 0) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        if (!out.empty()) out += '\n';
        out += i == changed ? changed_line : "line " + std::to_string(i);
    }
    return out;
}

TEST(EditHistoryDiff, ItsNoChangeTextIsItsOwnBesideTheSavePaths) {
    EXPECT_STREQ(core::writer::NO_HISTORY_CHANGES_TEXT, "No changes (current text matches original).");
    EXPECT_STREQ(core::writer::NO_CHANGES_TEXT, "No changes to save.");
}

TEST(EditHistoryDiff, UnchangedTextsGiveNoDifference) {
    const std::string text = numbered(1, 5);
    // Newlines at the end, LF or CRLF, do not count as a change.
    for (const std::string& current : {text, text + "\n\n", text + "\r\n"}) {
        EXPECT_TRUE(core::writer::edit_history_diff(text, current).empty());
    }
    EXPECT_TRUE(core::writer::edit_history_diff("", "\n").empty());
}

TEST(EditHistoryDiff, OneChangedMiddleLineIsOneHunkWithThreeLinesOfContext) {
    const std::vector<DiffLine> diff =
        core::writer::edit_history_diff(numbered(1, 20), numbered(1, 20, "line ten, changed", 10) + "\n");
    const std::vector<DiffLine> want = {
        {DiffLineKind::Header, "--- original"},    {DiffLineKind::Header, "+++ current"},
        {DiffLineKind::Header, "@@ -7,7 +7,7 @@"}, {DiffLineKind::Context, " line 7"},
        {DiffLineKind::Context, " line 8"},        {DiffLineKind::Context, " line 9"},
        {DiffLineKind::Removed, "-line 10"},       {DiffLineKind::Added, "+line ten, changed"},
        {DiffLineKind::Context, " line 11"},       {DiffLineKind::Context, " line 12"},
        {DiffLineKind::Context, " line 13"},
    };
    EXPECT_EQ(diff, want);
}

TEST(EditHistoryDiff, ChangesAtTheEdgesAndLinesThatLookLikeHeaders) {
    // The mark - before "-- a" gives "--- a", and that row is expected as Header, not Removed; +
    // before "+++ d" gives "++++ d" likewise.
    const std::vector<DiffLine> diff = core::writer::edit_history_diff("-- a\nb\nc", "b\nc\n+++ d");
    const std::vector<DiffLine> want = {
        {DiffLineKind::Header, "--- original"},
        {DiffLineKind::Header, "+++ current"},
        {DiffLineKind::Header, "@@ -1,3 +1,3 @@"},
        {DiffLineKind::Header, "--- a"},
        {DiffLineKind::Context, " b"},
        {DiffLineKind::Context, " c"},
        {DiffLineKind::Header, "++++ d"},
    };
    EXPECT_EQ(diff, want);
}

}  // namespace
