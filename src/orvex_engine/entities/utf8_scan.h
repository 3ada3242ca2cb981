#pragma once

#include "support/text.h"

#include <cstddef>
#include <string_view>

// Byte-level scanning helpers of the entity engine: large network texts are
// walked once, in bytes, and counted in code points only where a record needs
// a character offset.
namespace orvex::entities::scan {

inline bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Code points of a UTF-8 text (each byte that starts a sequence or stands alone).
inline size_t cp_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s) n += !is_continuation(b);
    return n;
}

// The length in bytes of the white-space character (Python's str.isspace) at
// s[i]; 0 when none starts there.
inline size_t space_at(std::string_view s, size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) ? 1 : 0;
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) return 0;
    char32_t cp = b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(c)) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return support::text::is_space(cp) ? len : 0;
}

// Turns code-point offsets into byte offsets, walking on from the last answer
// (from the start again when asked for an earlier one): a rising sequence of
// offsets costs one pass over the text.
class CpCursor {
  public:
    explicit CpCursor(std::string_view text) : text(text) {}
    // Clamped to the text's end.
    size_t byte_of(size_t cp_offset) {
        if (cp_offset < cp) {
            cp = 0;
            byte = 0;
        }
        while (cp < cp_offset && byte < text.size()) {
            ++byte;
            while (byte < text.size() && is_continuation(static_cast<unsigned char>(text[byte]))) ++byte;
            ++cp;
        }
        return byte;
    }

  private:
    std::string_view text;
    size_t cp = 0;
    size_t byte = 0;
};

}  // namespace orvex::entities::scan
