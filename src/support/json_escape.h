#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Which bytes a JSON string holds as they are: what the writer copies without
// an escape and the skimmer passes over in one run.
namespace support::json_text {

// 0 = copy as is, 1 = needs an escape (controls, DEL, quote, backslash, non-ASCII).
constexpr std::array<uint8_t, 256> make_escape_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ? 1 : 0;
    return t;
}
constexpr std::array<uint8_t, 256> NEEDS_ESCAPE = make_escape_table();

// The length of the front of s that is written as it is (no byte needs an
// escape), sixteen bytes at a time where the processor has SSE2, else eight.
inline size_t plain_prefix(std::string_view s) {
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGH = 0x8080808080808080ULL;
    auto has_byte = [](uint64_t w, uint8_t b) {
        const uint64_t x = w ^ (ONES * b);
        return (x - ONES) & ~x & HIGH;
    };
    size_t i = 0;
#if defined(__SSE2__)
    {
        // Signed bytes: those from 0x80 up are below 0x20 too.
        const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                      backslash = _mm_set1_epi8('\\');
        while (i + 16 <= s.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            i += 16;
        }
    }
#endif
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A byte from 0x80 up; else one below 0x20, a DEL (0x7F + 1 carries
        // into the high bit), a quote or a backslash.
        if (w & HIGH) break;
        const uint64_t low = (w - ONES * 0x20) & ~w & HIGH;
        const uint64_t del = (w + ONES) & HIGH;
        if (low | del | has_byte(w, '"') | has_byte(w, '\\')) break;
        i += 8;
    }
    while (i < s.size() && !NEEDS_ESCAPE[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

}  // namespace support::json_text
