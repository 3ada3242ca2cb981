#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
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
inline char* write_real_digits(char* p, bool negative, const char* digits, int n, int exponent) {
    if (negative) *p++ = '-';
    if (exponent < -4 || exponent >= 16) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int mag = exponent < 0 ? -exponent : exponent;
        if (mag < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, mag).ptr;
    } else if (exponent < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int k = 0; k < -exponent - 1; ++k) *p++ = '0';
        std::memcpy(p, digits, static_cast<size_t>(n));
        p += n;
    } else if (exponent + 1 >= n) {
        std::memcpy(p, digits, static_cast<size_t>(n));
        p += n;
        for (int k = 0; k < exponent + 1 - n; ++k) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    } else {
        std::memcpy(p, digits, static_cast<size_t>(exponent + 1));
        p += exponent + 1;
        *p++ = '.';
        std::memcpy(p, digits + exponent + 1, static_cast<size_t>(n - exponent - 1));
        p += n - exponent - 1;
    }
    return p;
}

// The same as a string, with Python's "nan", "inf" and "-inf".
std::string shortest_real(double value);

}  // namespace support
