/*
 * Turns raw file bytes into UTF-8 text or a verdict with a line number. decode_text_bytes looks
 * for a UTF-16 byte-order mark first, then makes one pass with scan_utf8 and chooses from what
 * that pass recorded: binary, the bytes as they stand, undecodable, or Windows-1252. The two
 * decoders build a new string in converted, while plain UTF-8 leaves it unset so that text() can
 * view the caller's own bytes. Failures go through failed, which carries no text.
 */
#include "support/text_encoding.h"

#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace support::text {

namespace {

// Windows-1252's characters for 80..9F; 0 where the code page defines none.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

size_t line_at(std::string_view bytes, size_t offset) {
    return 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

// What scan_utf8 learned; npos means none was found. A NUL ends the scan, so with first_nul set
// the other two fields describe only the bytes before it.
struct Scan {
    size_t first_nul = std::string_view::npos;
    size_t first_invalid = std::string_view::npos;
    bool multibyte = false;  // a valid sequence beyond ASCII
};

// One pass over the bytes; eight ASCII bytes without a NUL at a time where it can.
Scan scan_utf8(std::string_view s) {
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    Scan scan;
    size_t i = 0;
    while (i < s.size()) {
        // The subtraction borrows into the high bit of a zero byte, and ~word removes bytes whose
        // high bit was set already. The test asks about all eight bytes at once, so the machine's
        // byte order does not matter. A tail shorter than eight bytes goes through the single-byte
        // path below.
        if (i + 8 <= s.size()) {
            uint64_t word;
            // memcpy because s.data() + i need not be aligned for a uint64_t.
            std::memcpy(&word, s.data() + i, 8);
            // No byte with its high bit set and none zero.
            if ((word & HIGH) == 0 && ((word - ONES) & ~word & HIGH) == 0) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) {
            scan.first_nul = i;
            return scan;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (const size_t len = utf8_sequence_length(s, i)) {
            scan.multibyte = true;
            i += len;
        } else {
            // Only the first invalid offset is kept, but the scan goes on: a later NUL still makes
            // the bytes binary, and a later valid sequence still rules out Windows-1252.
            if (scan.first_invalid == std::string_view::npos) scan.first_invalid = i;
            // One byte only, so that a valid sequence starting right after the bad byte is still
            // found.
            ++i;
        }
    }
    return scan;
}

// Leaves converted unset and bom at 0, so text() on such a result would hand back the raw bytes;
// callers have to ask ok() first.
DecodedText failed(DecodedText::Verdict verdict, Encoding encoding, size_t line) {
    DecodedText out;
    out.verdict = verdict;
    out.encoding = encoding;
    out.line = line;
    return out;
}

// Expects the two bytes of the mark to be present, as decode_text_bytes has checked. Reading stops
// at the first problem, so a NUL before a bad surrogate gives Binary and the reverse order gives
// Undecodable.
DecodedText decode_utf16(std::string_view bytes, Encoding encoding) {
    const bool little = encoding == Encoding::Utf16LE;
    auto unit = [&](size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little ? (b << 8 | a) : (a << 8 | b);
    };
    std::string out;
    out.reserve(bytes.size());
    size_t line = 1;
    size_t i = 2;  // after the byte-order mark
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp == 0) return failed(DecodedText::Verdict::Binary, encoding, line);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The low half takes bytes i + 2 and i + 3; without this check unit would read past
            // the end.
            if (i + 3 >= bytes.size()) return failed(DecodedText::Verdict::Undecodable, encoding, line);
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return failed(DecodedText::Verdict::Undecodable, encoding, line);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half; the loop's own step then passes the high one, four bytes in all.
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return failed(DecodedText::Verdict::Undecodable, encoding, line);
        }
        if (cp == '\n') ++line;
        append_utf8(out, cp);
    }
    // A byte left over: the file was cut inside its last character.
    if (i < bytes.size()) return failed(DecodedText::Verdict::Undecodable, encoding, line);
    DecodedText result;
    result.encoding = encoding;
    // Set even when out is empty: for a file that is nothing but the mark, text() must give "" and
    // not the two bytes of the mark.
    result.converted = std::move(out);
    return result;
}

DecodedText decode_windows_1252(std::string_view bytes) {
    std::string out;
    // Only a starting size: bytes from 80 up grow to two or three bytes in UTF-8, and the string
    // grows further when there are many of them.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0xA0) {
            // From A0 up the code page agrees with Unicode, so the byte is the code point: E9
            // becomes U+00E9, written as C3 A9.
            append_utf8(out, c);
        } else if (const char16_t cp = CP1252_HIGH[c - 0x80]) {
            // 80 takes entry 0 of the table, U+20AC. An entry of 0, as for 81, fails the condition
            // and falls to the branch below.
            append_utf8(out, cp);
        } else {
            return failed(DecodedText::Verdict::Undecodable, Encoding::Windows1252, line_at(bytes, i));
        }
    }
    DecodedText result;
    result.encoding = Encoding::Windows1252;
    result.converted = std::move(out);
    return result;
}

}  // namespace

const char* encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::Utf8:
            return "UTF-8";
        case Encoding::Utf16LE:
            return "UTF-16LE";
        case Encoding::Utf16BE:
            return "UTF-16BE";
        case Encoding::Windows1252:
            return "Windows-1252";
    }
    // Reached only by a value that is none of the enumerators.
    return "UTF-8";
}

DecodedText decode_text_bytes(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        // The marks come before the scan because ASCII letters in UTF-16 have a zero byte each,
        // which the scan would take for binary.
        if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes, Encoding::Utf16LE);
        if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes, Encoding::Utf16BE);
    }
    const Scan scan = scan_utf8(bytes);
    if (scan.first_nul != std::string_view::npos)
        return failed(DecodedText::Verdict::Binary, Encoding::Utf8, line_at(bytes, scan.first_nul));
    // Empty input and pure ASCII end here too, as UTF-8 with nothing converted.
    if (scan.first_invalid == std::string_view::npos) {
        DecodedText result;
        // The mark is itself a valid sequence, so the scan accepts it and sets multibyte. A file
        // that starts with it and holds an invalid byte later is therefore undecodable and is not
        // tried as Windows-1252.
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") result.bom = 3;
        return result;
    }
    if (scan.multibyte)
        return failed(DecodedText::Verdict::Undecodable, Encoding::Utf8, line_at(bytes, scan.first_invalid));
    // Left are bytes with no NUL, at least one invalid byte and no valid sequence beyond ASCII.
    // "caf" followed by E9 is such a text and becomes "café".
    return decode_windows_1252(bytes);
}

}  // namespace support::text
