/*
 * Checks that doubles are written as Python's repr writes them, through the string function, the
 * buffer function and the JSON writer, which must all give the same text.
 */
#include "support/real_text.h"

#include "support/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Python's repr of each value, which the JSON writer and the table texts both use.
TEST(ShortestReal, WritesPythonsRepr) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of each switch in notation: 0.0001 stays plain but 1e-05 does
    // not, and 1e15 is written out while 1e16 becomes 1e+16. Exponents have at least two digits.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(support::shortest_real(c.value), c.text);
        // The buffer must hold the longest text; -2.2250738585072014e-308 takes 24 characters.
        char buf[support::SHORTEST_REAL_CHARS];
        EXPECT_EQ(std::string(buf, support::write_shortest_real(buf, c.value)), c.text);
        EXPECT_EQ(support::dump_json(support::json(c.value)), c.text);
    }
}

TEST(ShortestReal, NotANumberAndInfinitiesAsPythonsRepr) {
    // The JSON writer is left out here, since JSON has no such numbers.
    EXPECT_EQ(support::shortest_real(std::nan("")), "nan");
    EXPECT_EQ(support::shortest_real(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(support::shortest_real(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
