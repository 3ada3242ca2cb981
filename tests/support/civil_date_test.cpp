/*
 * Checks the conversion between calendar dates and day counts in both directions, first on fixed
 * pairs and then on two million consecutive days. The walk uses days_in_month to recognise the end
 * of a month, so the leap-year and month-length rules also get a test of their own with plain
 * expected values. Years are signed and include a year 0.
 */
#include "support/civil_date.h"

#include <gtest/gtest.h>

namespace {

using support::CivilDate;

TEST(CivilDate, KnownDaysBothWays) {
    const struct {
        CivilDate date;
        long long days;
    } cases[] = {
        {{1970, 1, 1}, 0},      {{1969, 12, 31}, -1},     {{2000, 2, 29}, 11016},  // divisible by 400: leap
        {{2000, 3, 1}, 11017},  {{1900, 2, 28}, -25509},   // divisible by 100 only: no 29 February
        {{1900, 3, 1}, -25508}, {{1899, 12, 30}, -25569},  // day 0 of the 1900 spreadsheet date system
        {{1904, 1, 1}, -24107},                            // day 0 of the 1904 system
        {{2024, 2, 29}, 19782}, {{1600, 2, 29}, -135081}, {{1, 1, 1}, -719162},
        {{0, 2, 29}, -719469},  // 1 BC is a leap year
        {{0, 3, 1}, -719468},   {{-1, 12, 31}, -719529},  {{9999, 12, 31}, 2932896},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.date.year) + "-" + std::to_string(c.date.month) + "-" +
                     std::to_string(c.date.day));
        EXPECT_EQ(support::days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
        EXPECT_EQ(support::civil_from_days(c.days), c.date);
    }
}

TEST(CivilDate, ConsecutiveDaysAreConsecutiveDates) {
    // Across several 400-year eras on both sides of 1970: each day is the one after the last.
    CivilDate previous = support::civil_from_days(-1'000'000);
    // Starts one day after the seed above, so each date has a predecessor to be compared with.
    for (long long days = -999'999; days <= 1'000'000; ++days) {
        const CivilDate date = support::civil_from_days(days);
        const bool next_day =
            date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
        // The month may turn only after its last day: 2023-04-30 to 2023-05-01 passes because
        // April has 30 days, while a jump from 2023-04-29 would not.
        const bool next_month = date.year == previous.year && date.month == previous.month + 1 &&
                                date.day == 1 &&
                                previous.day == support::days_in_month(previous.year, previous.month);
        const bool next_year = date.year == previous.year + 1 && date.month == 1 && date.day == 1 &&
                               previous.month == 12 && previous.day == 31;
        // An assertion that ends the test, since one wrong date would otherwise be reported again
        // for a great many later days.
        ASSERT_TRUE(next_day || next_month || next_year) << days;
        ASSERT_EQ(support::days_from_civil(date.year, date.month, date.day), days);
        previous = date;
    }
}

TEST(CivilDate, LeapYearsAndMonthLengths) {
    // 1900 is divisible by 100 but not by 400, so it is a common year; 0 and -4 carry the same
    // rule to years before 1.
    const struct {
        long long year;
        bool leap;
    } years[] = {{2024, true}, {2023, false}, {2000, true}, {1900, false},
                 {1600, true}, {0, true},     {-4, true}};
    for (const auto& y : years) {
        EXPECT_EQ(support::is_leap_year(y.year), y.leap) << y.year;
        EXPECT_EQ(support::days_in_month(y.year, 2), y.leap ? 29u : 28u) << y.year;
    }
    EXPECT_EQ(support::days_in_month(2023, 1), 31u);
    EXPECT_EQ(support::days_in_month(2023, 4), 30u);
    EXPECT_EQ(support::days_in_month(2023, 12), 31u);
}

}  // namespace
