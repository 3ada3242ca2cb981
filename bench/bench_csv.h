#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A deterministic CSV of about 80 bytes a row, 8 columns: integers (some with
// leading zeros), reals (some in exponent form), booleans, short text and quoted
// text with embedded separators, quotes and line breaks, and codes. With
// missing_code_every, the code of every such row is left empty.
inline std::string make_csv(size_t rows, size_t missing_code_every = 0) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* WORDS[] = {"alpha", "beta",  "gamma", "delta", "north", "south", "river",  "stone",
                                  "paper", "glass", "orbit", "cedar", "maple", "ember", "quartz", "velvet"};
    std::string s;
    s.reserve(rows * 84 + 64);
    s += "id,qty,price,ratio,active,name,note,code\n";
    char buf[64];
    for (size_t i = 0; i < rows; ++i) {
        uint64_t r = next();
        int n = std::snprintf(buf, sizeof buf, "%zu,%s%u,", i + 1, (r & 15) == 0 ? "00" : "",
                              static_cast<unsigned>(r >> 8) % 1000);
        s.append(buf, n);
        unsigned cents = static_cast<unsigned>(r >> 20) % 100000;
        n = std::snprintf(buf, sizeof buf, "%u.%02u,", cents / 100, cents % 100);
        s.append(buf, n);
        if ((r >> 40) % 10 == 0)
            n = std::snprintf(buf, sizeof buf, "%ue-%u,", static_cast<unsigned>(r >> 44) % 1000,
                              static_cast<unsigned>(r >> 54) % 9 + 1);
        else
            n = std::snprintf(buf, sizeof buf, "0.%06u,", static_cast<unsigned>(r >> 30) % 1000000);
        s.append(buf, n);
        s += (r >> 33) & 1 ? "True," : "False,";
        s += WORDS[(r >> 36) % 16];
        s += ' ';
        s += WORDS[(r >> 48) % 16];
        s += ',';
        uint64_t q = next();
        switch (q % 8) {
            case 0:
                s += "\"Said \"\"hello\"\", then left, quickly\",";
                break;
            case 1:
                s += "\"first line\nsecond line, with comma\",";
                break;
            case 2:
                s += "\"a, b, c, and d are listed here\",";
                break;
            default:
                s += WORDS[(q >> 8) % 16];
                s += " notes about ";
                s += WORDS[(q >> 16) % 16];
                s += " and ";
                s += WORDS[(q >> 24) % 16];
                s += ',';
        }
        if (missing_code_every && i % missing_code_every == 0) {
            s += '\n';
        } else {
            n = std::snprintf(buf, sizeof buf, "AB-%05u\n", static_cast<unsigned>(q >> 32) % 100000);
            s.append(buf, n);
        }
    }
    return s;
}
