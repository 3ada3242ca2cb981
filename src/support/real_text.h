#pragma once

#include <cstddef>
#include <string>

namespace support {

// Room write_shortest_real needs ("-2.2250738585072014e-308" is the longest).
inline constexpr std::size_t SHORTEST_REAL_CHARS = 32;

// Python's repr of a finite double: the shortest digits that read back to the
// same value, ".0" when integral, positional for decimal exponents -4..15 and
// exponent form otherwise ("1e-05", "1.5e+16"); "-0.0" keeps its sign. Writes
// at `out` and returns the end. NaN and the infinities are spelled by each
// format in its own way, so the callers write those.
char* write_shortest_real(char* out, double value);

// The same layout for given digits: the value digits[0..n) (n >= 1, no leading
// zero unless it is the only digit, no trailing zero unless n == 1) times ten to
// `exponent`, the power of its first digit, with a '-' when negative.
char* write_real_digits(char* out, bool negative, const char* digits, int n, int exponent);

// The same as a string, with Python's "nan", "inf" and "-inf".
std::string shortest_real(double value);

}  // namespace support
