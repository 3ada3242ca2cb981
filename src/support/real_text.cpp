/*
 * Splits a double into shortest digits and a decimal exponent, then leaves the layout to
 * write_real_digits. shortest_real handles NaN and the infinities first, because the digit loop
 * runs until it finds an 'e'.
 */
#include "support/real_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace support {

char* write_shortest_real(char* p, double d) {
    const bool negative = std::signbit(d);
    if (negative) d = -d;
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    // sci is "D[.DDDD]e[+-]XX[X]"
    char digits[20];
    int n = 0;
    const char* q = sci;
    for (; *q != 'e'; ++q) {
        if (*q != '.') digits[n++] = *q;
    }
    ++q;
    const bool negative_exp = *q == '-';
    // Steps over the sign, since from_chars rejects a '+'; 1.5e+16 yields digits "15" and exponent
    // 16.
    ++q;
    int exponent = 0;
    std::from_chars(q, res.ptr, exponent);
    if (negative_exp) exponent = -exponent;
    return write_real_digits(p, negative, digits, n, exponent);
}

std::string shortest_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[SHORTEST_REAL_CHARS];
    return std::string(buf, write_shortest_real(buf, value));
}

}  // namespace support
