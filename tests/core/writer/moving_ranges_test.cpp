#include "core/writer/moving_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::writer::MovingRanges;
using core::writer::TextRanges;

TEST(WriterMovingRanges, EditsBeforeInsideAndAfterARange) {
    struct Case {
        const char* what;
        long long at, removed, added;
        bool keep_typed_outside;
        TextRanges after;  // of the range [10, 20)
    };
    const Case cases[] = {
        {"typed before", 5, 0, 3, true, {{13, 23}}},
        {"typed at its start stays outside", 10, 0, 3, true, {{13, 23}}},
        {"typed inside", 15, 0, 3, true, {{10, 23}}},
        {"typed at its end stays outside", 20, 0, 3, true, {{10, 20}}},
        {"put at its end while loading: covered", 20, 0, 3, false, {{10, 23}}},
        {"typed after", 25, 0, 3, true, {{10, 20}}},
        {"deleted before", 2, 3, 0, true, {{7, 17}}},
        {"deleted inside", 12, 3, 0, true, {{10, 17}}},
        {"deleted over its start", 5, 7, 0, true, {{5, 13}}},
        {"deleted over its end", 15, 10, 0, true, {{10, 15}}},
        {"deleted after", 20, 5, 0, true, {{10, 20}}},
        {"deleted whole: gone", 5, 20, 0, true, {}},
        {"exactly its text deleted: gone", 10, 10, 0, true, {}},
        {"replaced inside", 12, 3, 5, true, {{10, 22}}},
        {"replaced over its start", 5, 7, 4, true, {{9, 17}}},
        {"replaced over its end", 15, 10, 2, true, {{10, 15}}},
        {"replaced over its end while loading", 15, 10, 2, false, {{10, 17}}},
        {"replaced whole: gone", 10, 10, 4, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MovingRanges ranges;
        ranges.assign({{10, 20}});
        const bool moved = ranges.edit(c.at, c.removed, c.added, c.keep_typed_outside);
        EXPECT_EQ(ranges.ranges(), c.after);
        EXPECT_EQ(moved, (c.after != TextRanges{{10, 20}}));
    }
}

TEST(WriterMovingRanges, ManyRangesKeepTheirOrderAndLongOnesAreFound) {
    MovingRanges ranges;
    // Given in any order and either end first; empty ones are left out.
    ranges.assign({{40, 30}, {0, 4}, {7, 7}, {10, 12}});
    ranges.add({{5, 100}, {50, 51}});
    EXPECT_EQ(ranges.ranges(), (TextRanges{{0, 4}, {5, 100}, {10, 12}, {30, 40}, {50, 51}}));
    // A long range that starts far before a span still meets it.
    EXPECT_EQ(ranges.meeting(60, 70), (TextRanges{{5, 100}}));
    EXPECT_EQ(ranges.meeting(4, 11), (TextRanges{{5, 100}, {10, 12}}));
    EXPECT_EQ(ranges.meeting(100, 200), TextRanges{});

    // One line break typed at 11: the ranges behind it move, the ones around it grow.
    ranges.edit(11, 0, 1, true);
    EXPECT_EQ(ranges.ranges(), (TextRanges{{0, 4}, {5, 101}, {10, 13}, {31, 41}, {51, 52}}));
    // A deletion from 3 to 45 leaves the first and the long one, shortened, and the last, moved.
    ranges.edit(3, 42, 0, true);
    EXPECT_EQ(ranges.ranges(), (TextRanges{{0, 3}, {3, 59}, {9, 10}}));
    EXPECT_EQ(ranges.meeting(40, 41), (TextRanges{{3, 59}}));
}

TEST(WriterMovingRanges, ChangedRangesAreTheOnesEitherListLacks) {
    const TextRanges before{{0, 2}, {5, 8}, {10, 12}};
    const TextRanges after{{0, 2}, {5, 9}, {10, 12}, {20, 22}};
    EXPECT_EQ(core::writer::changed_ranges(before, after), (TextRanges{{5, 8}, {5, 9}, {20, 22}}));
    EXPECT_EQ(core::writer::changed_ranges(after, after), TextRanges{});
    // Lists not in order are compared as sets.
    EXPECT_EQ(core::writer::changed_ranges({{5, 9}, {0, 2}}, {{0, 2}, {5, 9}}), TextRanges{});
}

}  // namespace
