#include "support/json_skim.h"
#include "support/json_escape.h"
#include "support/json_io.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "support/real_text.h"

// The skimmer: checks a JSON value as strictly as the reader and finds its
// end without building it.
namespace support {

namespace {

using json_text::plain_prefix;

// Nesting the skim goes into; deeper values are left to parse_json, which
// knows the exact limit.
constexpr size_t SKIM_MAX_DEPTH = JSON_MAX_DEPTH / 2;

// A blank run the dump form wants: nothing, one space, or a new line and that many blanks.
constexpr long NOTHING = -1;
constexpr long ONE_SPACE = -2;

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Per byte: its value as a hex digit, with UPPER_HEX added for 'A'..'F'; -1 for any other byte.
constexpr int UPPER_HEX = 16;
constexpr std::array<int8_t, 256> make_hex_table() {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10 + UPPER_HEX)
                                      : int8_t{-1};
    }
    return t;
}
constexpr std::array<int8_t, 256> HEX_DIGIT = make_hex_table();

class Skimmer {
  public:
    Skimmer(std::string_view text, size_t at, int indent)
        : s(text.data()), n(text.size()), i(at), indent(indent) {}

    bool value(int depth) {
        if (i >= n) return false;
        switch (s[i]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    const char* s;
    size_t n, i;
    int indent;
    bool form = true;
    std::vector<SkimmedMember>* members = nullptr;

  private:
    bool uniform = true;
    size_t nesting = 0;
    std::vector<std::string_view> keys;

    std::string_view blanks() {
        const size_t from = i;
        while (i < n && is_json_space(s[i])) ++i;
        return {s + from, i - from};
    }

    void expect(std::string_view run, long want) {
        if (!form) return;
        if (want == NOTHING) {
            form = run.empty();
        } else if (want == ONE_SPACE) {
            form = run == " ";
        } else {
            form = run.size() == static_cast<size_t>(want) + 1 && run[0] == '\n' &&
                   run.find_first_not_of(' ', 1) == std::string_view::npos;
        }
    }

    // The blank runs of the dump form inside a container at depth.
    long opening(int depth) const { return indent >= 0 ? static_cast<long>(indent) * (depth + 1) : NOTHING; }
    long between(int depth) const {
        return indent >= 0 ? static_cast<long>(indent) * (depth + 1) : ONE_SPACE;
    }
    long closing(int depth) const { return indent >= 0 ? static_cast<long>(indent) * depth : NOTHING; }

    // The items of an object or an array after its opening bracket, up to and past `close`;
    // `item` reads one item. The blanks between them are checked against the dump form.
    template <class Item>
    bool items(int depth, char close, Item&& item) {
        std::string_view run = blanks();
        if (i < n && s[i] == close) {
            expect(run, NOTHING);
            ++i;
            return true;
        }
        expect(run, opening(depth));
        while (true) {
            if (!item()) return false;
            run = blanks();
            if (i >= n) return false;
            if (s[i] == ',') {
                expect(run, NOTHING);
                ++i;
                expect(blanks(), between(depth));
                continue;
            }
            if (s[i] != close) return false;
            expect(run, closing(depth));
            ++i;
            return true;
        }
    }

    bool object(int depth) {
        if (++nesting > SKIM_MAX_DEPTH) return false;
        const bool listed = members && nesting == 1;
        ++i;
        const size_t first_key = keys.size();
        // The value of a listed member: whether its members' values are strings.
        const bool watched = members && nesting == 2;
        const bool read = items(depth, '}', [&] {
            if (i >= n || s[i] != '"') return false;
            const size_t key_at = i;
            if (!string()) return false;
            const std::string_view key(s + key_at, i - key_at);
            keys.push_back(key);
            expect(blanks(), NOTHING);
            if (i >= n || s[i] != ':') return false;
            ++i;
            expect(blanks(), ONE_SPACE);
            if (watched && i < n && s[i] != '"') uniform = false;
            const size_t value_at = i;
            if (listed) uniform = true;
            if (!value(depth + 1)) return false;
            if (listed) members->push_back({key, std::string_view(s + value_at, i - value_at), uniform});
            return true;
        });
        if (!read) return false;
        // A member given twice is read once: the text is then not what a dump writes.
        if (form && keys.size() - first_key > 1) form = distinct(first_key);
        keys.resize(first_key);
        --nesting;
        return true;
    }

    bool distinct(size_t first) {
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(first);
        const size_t count = keys.size() - first;
        if (count <= 8) {
            for (auto a = begin; a != keys.end(); ++a)
                for (auto b = a + 1; b != keys.end(); ++b)
                    if (*a == *b) return false;
            return true;
        }
        std::vector<std::string_view> sorted(begin, keys.end());
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }

    bool array(int depth) {
        if (++nesting > SKIM_MAX_DEPTH) return false;
        ++i;
        // The value of a listed member: whether its elements are objects.
        const bool watched = members && nesting == 2;
        if (!items(depth, ']', [&] {
                if (watched && i < n && s[i] != '{') uniform = false;
                return value(depth + 1);
            }))
            return false;
        --nesting;
        return true;
    }

    bool literal(std::string_view word) {
        if (n - i < word.size() || std::memcmp(s + i, word.data(), word.size()) != 0) return false;
        i += word.size();
        return true;
    }

    // Past the bytes a string holds as they are: printable ASCII but the quote and the backslash.
    void plain_run() { i += plain_prefix(std::string_view(s + i, n - i)); }

    // One strict UTF-8 sequence at s[i] (no overlong forms, no surrogates, up to U+10FFFF).
    bool utf8() {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
        }
        i += need + 1;
        return true;
    }

    // The code unit of the four hex digits at s[i]; -1 when they are not.
    long unit(bool& lower) {
        if (n - i < 4) return -1;
        const auto* p = reinterpret_cast<const unsigned char*>(s + i);
        const int a = HEX_DIGIT[p[0]], b = HEX_DIGIT[p[1]], c = HEX_DIGIT[p[2]], d = HEX_DIGIT[p[3]];
        const int all = a | b | c | d;
        if (all < 0) return -1;
        if (all & UPPER_HEX) lower = false;
        i += 4;
        return static_cast<long>((a & 15) << 12 | (b & 15) << 8 | (c & 15) << 4 | (d & 15));
    }

    bool escape() {
        ++i;  // the backslash
        if (i >= n) return false;
        const char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
            case 'n':
            case 'r':
            case 't':
            case 'b':
            case 'f':
                return true;
            case '/':
                form = false;  // written as it is
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        bool lower = true;
        const long u = unit(lower);
        if (u < 0) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (n - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            const long low = unit(lower);
            if (low < 0xDC00 || low > 0xDFFF) return false;
        } else {
            // The dump writes the short forms, and printable ASCII as it is.
            const bool short_form = u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r';
            if (short_form || (u >= 0x20 && u <= 0x7E)) form = false;
        }
        if (!lower) form = false;
        return true;
    }

    bool string() {
        ++i;  // the opening quote
        while (true) {
            plain_run();
            if (i >= n) return false;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c == 0x7F) {
                form = false;  // the dump escapes it
                ++i;
            } else {
                form = false;  // non-ASCII is written as escapes
                if (!utf8()) return false;
            }
        }
    }

    bool number() {
        const size_t from = i;
        const bool negative = i < n && s[i] == '-';
        if (negative) ++i;
        if (i >= n) return false;
        if (s[i] == '0') {
            ++i;
        } else if (s[i] >= '1' && s[i] <= '9') {
            while (i < n && is_ascii_digit(s[i])) ++i;
        } else {
            return false;
        }
        bool real = false;
        if (i < n && s[i] == '.') {
            ++i;
            if (i >= n || !is_ascii_digit(s[i])) return false;
            while (i < n && is_ascii_digit(s[i])) ++i;
            real = true;
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= n || !is_ascii_digit(s[i])) return false;
            while (i < n && is_ascii_digit(s[i])) ++i;
            real = true;
        }
        const std::string_view token(s + from, i - from);
        if (!real) {
            if (!form) return true;
            // Integers are written as read, but for -0 and those too long for 64 bits.
            const size_t digits = token.size() - (negative ? 1 : 0);
            if (token == "-0" || digits > 18) form = false;
            return true;
        }
        // A real out of range is refused by the parse (overflow) or left to it (underflow).
        double v = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || end != token.data() + token.size()) return false;
        if (!form) return true;
        // from_chars gives the value finite: its dump is write_shortest_real's.
        char shortest[SHORTEST_REAL_CHARS];
        form = std::string_view(shortest, static_cast<size_t>(write_shortest_real(shortest, v) - shortest)) ==
               token;
        return true;
    }
};

}  // namespace

size_t json_space(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i;
}

bool skim_json_value(std::string_view text, size_t at, int indent, int depth, SkimmedValue& out,
                     std::vector<SkimmedMember>* members) {
    Skimmer skimmer(text, at, indent);
    skimmer.members = members;
    if (members) members->clear();
    if (!skimmer.value(depth)) return false;
    out.end = skimmer.i;
    out.in_dump_form = skimmer.form;
    return true;
}

}  // namespace support
