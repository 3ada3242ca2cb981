#pragma once

namespace support {

// A date of the proleptic Gregorian calendar; year 0 is 1 BC.
struct CivilDate {
    long long year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 (negative before it), and back. Both take any date the
// arithmetic can hold, so callers check their own ranges.
long long days_from_civil(long long year, unsigned month, unsigned day);
CivilDate civil_from_days(long long days);

bool is_leap_year(long long year);
unsigned days_in_month(long long year, unsigned month);

}  // namespace support
