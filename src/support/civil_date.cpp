/*
 * Converts between dates and day counts by integer arithmetic alone, both ways through 400-year
 * eras of 146097 days.
 */
#include "support/civil_date.h"

#include <array>

namespace support {

// H. Hinnant's algorithms: a year is counted from 1 March, so the leap day is
// the last day of the year, and 400-year eras repeat exactly.
long long days_from_civil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
    // era -1 and yoe 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // The days before a month, counted from March: 0, 31 and 61 for March, April and May.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate civil_from_days(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The era's last day, 146096, gives (146096 - 100 + 4 - 1) / 365 = 399; without the last term
    // it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate out;
    out.day = doy - (153 * mp + 2) / 5 + 1;
    out.month = mp < 10 ? mp + 3 : mp - 9;
    out.year = static_cast<long long>(yoe) + era * 400 + (out.month <= 2);
    return out;
}

bool is_leap_year(long long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(long long year, unsigned month) {
    static constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12, since month - 1 indexes the table.
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

}  // namespace support
