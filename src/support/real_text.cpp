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
    ++q;
    int exponent = 0;
    std::from_chars(q, res.ptr, exponent);
    if (negative_exp) exponent = -exponent;
    return write_real_digits(p, negative, digits, n, exponent);
}

char* write_real_digits(char* p, bool negative, const char* digits, int n, int exponent) {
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

std::string shortest_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[SHORTEST_REAL_CHARS];
    return std::string(buf, write_shortest_real(buf, value));
}

}  // namespace support
