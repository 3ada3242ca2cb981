#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// A deterministic word source for the generated tables below.
class CsvWords {
  public:
    explicit CsvWords(uint64_t seed) : state(seed | 1) {}
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    const char* word() {
        static const char* WORDS[] = {"alpha", "beta",  "gamma",  "delta", "north", "south",
                                      "river", "stone", "paper",  "glass", "orbit", "cedar",
                                      "maple", "ember", "quartz", "velvet"};
        return WORDS[next() % 16];
    }

  private:
    uint64_t state;
};

// About 76 bytes a row, 8 columns: integer, short text, quoted text holding a
// comma, integer, real, true/false, quoted text with doubled quotes, ISO date.
inline std::string make_mixed_csv(size_t rows, uint64_t seed = 0x5EED0002) {
    CsvWords w(seed);
    std::string s;
    s.reserve(rows * 80 + 64);
    s += "id,name,place,count,score,flag,remark,day\n";
    char buf[96];
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t r = w.next();
        int n = std::snprintf(buf, sizeof buf, "%zu,%s%u,\"%s, %s\",%u,%u.%03u,%s,", i + 1, w.word(),
                              static_cast<unsigned>(r % 100), w.word(), w.word(),
                              static_cast<unsigned>(r >> 8) % 100000, static_cast<unsigned>(r >> 24) % 1000,
                              static_cast<unsigned>(r >> 34) % 1000, (r >> 44) & 1 ? "true" : "false");
        s.append(buf, n);
        n = std::snprintf(buf, sizeof buf, "\"the \"\"%s\"\" one\",%04u-%02u-%02u\n", w.word(),
                          1990 + static_cast<unsigned>(r >> 45) % 35, 1 + static_cast<unsigned>(r >> 51) % 12,
                          1 + static_cast<unsigned>(r >> 55) % 28);
        s.append(buf, n);
    }
    return s;
}

// About 900 bytes a row, 5 columns: integer, short text, a long quoted text of
// 4 to 15 lines holding commas and doubled quotes, real, ISO date.
inline std::string make_long_text_csv(size_t rows, uint64_t seed = 0x5EED0003) {
    CsvWords w(seed);
    std::string s;
    s.reserve(rows * 920 + 64);
    s += "id,title,body,score,day\n";
    char buf[64];
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t r = w.next();
        int n = std::snprintf(buf, sizeof buf, "%zu,%s %s,\"", i + 1, w.word(), w.word());
        s.append(buf, n);
        const unsigned lines = 4 + static_cast<unsigned>(r % 12);
        for (unsigned l = 0; l < lines; ++l) {
            if (l) s += '\n';
            const unsigned words = 6 + static_cast<unsigned>(w.next() % 8);
            for (unsigned k = 0; k < words; ++k) {
                if (k) s += (w.next() % 5 == 0) ? ", " : " ";
                if (w.next() % 23 == 0) {
                    s += "\"\"";
                    s += w.word();
                    s += "\"\"";
                } else {
                    s += w.word();
                }
            }
            s += '.';
        }
        n = std::snprintf(buf, sizeof buf, "\",%u.%02u,%04u-%02u-%02u\n",
                          static_cast<unsigned>(r >> 8) % 1000, static_cast<unsigned>(r >> 20) % 100,
                          1990 + static_cast<unsigned>(r >> 30) % 35, 1 + static_cast<unsigned>(r >> 40) % 12,
                          1 + static_cast<unsigned>(r >> 50) % 28);
        s.append(buf, n);
    }
    return s;
}

// A header row of `cols` columns, each named prefix(c) followed by c.
template <class Prefix>
void append_header(std::string& s, int cols, const Prefix& prefix) {
    for (int c = 0; c < cols; ++c) {
        if (c) s += ',';
        s += prefix(c);
        s += std::to_string(c);
    }
    s += '\n';
}

// A table of numbers only, about 340 bytes a row: 40 columns alternating
// integers (some negative) and reals. The reals are of varied lengths (none to
// eight decimals, some signed); every fourth real column holds mostly exponent
// forms as scientific tools write them ("2.813e-01", "-7.5E+03", "4e-7"), and
// in every eighth column a third of the cells are quoted.
inline std::string make_wide_numeric_csv(size_t rows, uint64_t seed = 0x5EED0004) {
    CsvWords w(seed);
    constexpr int COLS = 40;
    std::string s;
    s.reserve(rows * 360 + 512);
    append_header(s, COLS, [](int c) { return c % 2 ? "r" : "n"; });
    char buf[48];
    for (size_t i = 0; i < rows; ++i) {
        for (int c = 0; c < COLS; ++c) {
            const uint64_t r = w.next();
            const bool quoted = c % 8 == 7 && r % 3 == 0;
            const char* sign = (r >> 4) % 5 == 0 ? "-" : ((r >> 4) % 37 == 1 ? "+" : "");
            if (quoted) s += '"';
            int n;
            if (c % 2 == 0) {
                n = std::snprintf(buf, sizeof buf, "%s%u", (r & 7) == 0 ? "-" : "",
                                  static_cast<unsigned>(r >> 8) % 1000000);
            } else if (c % 8 == 3 && (r >> 12) % 8 != 0) {
                const int decimals = static_cast<int>((r >> 16) % 6);
                const unsigned mantissa = static_cast<unsigned>(r >> 24) % 1000000u;
                const int exponent = static_cast<int>((r >> 48) % 25) - 12;
                n = std::snprintf(buf, sizeof buf, "%s%.*f%c%s%02d", sign, decimals,
                                  1.0 + static_cast<double>(mantissa) / 1e6 * 8.999,
                                  (r >> 20) % 9 ? 'e' : 'E',
                                  exponent < 0    ? "-"
                                  : (r >> 40) % 3 ? "+"
                                                  : "",
                                  exponent < 0 ? -exponent : exponent);
            } else {
                const int decimals = static_cast<int>((r >> 16) % 9);
                const unsigned whole =
                    static_cast<unsigned>(r >> 24) % (1u << static_cast<unsigned>((r >> 40) % 24));
                if (decimals == 0)
                    n = std::snprintf(buf, sizeof buf, "%s%u.0", sign, whole);
                else
                    n = std::snprintf(buf, sizeof buf, "%s%u.%0*u", sign, whole, decimals,
                                      static_cast<unsigned>((r >> 32) % 100000000u) %
                                          static_cast<unsigned>(std::pow(10.0, decimals)));
            }
            s.append(buf, static_cast<size_t>(n));
            if (quoted) s += '"';
            s += c + 1 < COLS ? ',' : '\n';
        }
    }
    return s;
}

// A narrow table in the other sense: 300 columns of one to three digits each,
// about 900 bytes a row.
inline std::string make_narrow_columns_csv(size_t rows, uint64_t seed = 0x5EED0005) {
    CsvWords w(seed);
    constexpr int COLS = 300;
    std::string s;
    s.reserve(rows * 920 + 4096);
    append_header(s, COLS, [](int) { return "c"; });
    char buf[16];
    for (size_t i = 0; i < rows; ++i) {
        uint64_t r = 0;
        for (int c = 0; c < COLS; ++c) {
            if (c % 8 == 0) r = w.next();
            const int n = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(r & 0xFF) % 500);
            r >>= 8;
            s.append(buf, n);
            s += c + 1 < COLS ? ',' : '\n';
        }
    }
    return s;
}

// The shapes of CSV file that the file benchmarks load, each made from a fixed seed.
struct CsvShape {
    const char* file;
    const char* title;
    std::string (*make)();
};

inline std::vector<CsvShape> csv_shapes() {
    return {
        {"table.csv", "benchmark table, 1,000,000 rows x 8 (numbers, text, quoted multi-line notes)",
         [] { return make_csv(1000000); }},
        {"mixed.csv",
         "1,000,000 rows x 8 (integer, text, quoted with comma, integer, real, bool, doubled quotes, date)",
         [] { return make_mixed_csv(1000000); }},
        {"long-text.csv", "130,000 rows x 5 with long quoted multi-line text fields",
         [] { return make_long_text_csv(130000); }},
        {"wide-numeric.csv",
         "300,000 rows x 40, numbers only (integers, signed reals of varied lengths, exponent forms, some "
         "quoted)",
         [] { return make_wide_numeric_csv(300000); }},
        {"narrow-300.csv", "110,000 rows x 300 narrow integer columns",
         [] { return make_narrow_columns_csv(110000); }},
    };
}
