/*
 * Text operations on UTF-8 bytes that count and cut by code point, largely after Python's string
 * methods, and accept malformed input. Most of them walk the string with decode, which reads one
 * unit at a byte offset: a code point, or a single invalid byte. prev makes the same division
 * backwards for stripping at the right end. Counting, slicing, stripping and case mapping carry
 * invalid bytes through unchanged; other functions drop them or put U+FFFD in their place.
 * utf8proc supplies categories and one-to-one case mappings, and the table and special cases here
 * add the longer ones.
 */
#include "support/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace support::text {

namespace {

// Invalid bytes are carried as one unit each; this keeps them apart from every
// real code point when units are compared.
constexpr char32_t INVALID_BASE = 0x110000;
constexpr char32_t REPLACEMENT = 0xFFFD;

// len and subpart differ for a sequence cut short: for E2 82 followed by 'A', decode gives len 1
// and subpart 2. Loops that keep or drop bytes advance by len; those that write a replacement
// character advance by subpart.
struct Unit {
    char32_t cp;     // code point, or INVALID_BASE + byte
    size_t len;      // bytes taken (1 for an invalid byte)
    size_t subpart;  // invalid only: length of the maximal ill-formed subpart
    bool valid;
};

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
Unit decode(std::string_view s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const size_t n = s.size() - i;
    // Read without a check, so i must be below s.size().
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, 0, true};
    size_t need;
    // The allowed range of the first continuation byte only; some lead bytes narrow it below.
    // Later ones may be anything from 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // E0 followed by less than A0 would be an overlong form of something below U+0800.
        if (b0 == 0xE0) lo = 0xA0;
        // ED followed by more than 9F would encode a surrogate, D800 to DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        // F0 followed by less than 90 would be an overlong form of something below U+10000.
        if (b0 == 0xF0) lo = 0x90;
        // F4 followed by more than 8F would pass U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {INVALID_BASE + b0, 1, 1, false};
    }
    size_t k = 1;
    for (; k < need && k < n; ++k) {
        const unsigned char b = p[k];
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (k == need) return {cp, need, 0, true};
    // Here k counts the lead byte and the continuation bytes that fitted before a bad byte or the
    // end of the string.
    return {INVALID_BASE + b0, 1, k, false};
}

size_t next(std::string_view s, size_t i) {
    return i + decode(s, i).len;
}

// Start of the unit that ends at byte i (i > 0): a valid sequence when one ends
// exactly here, otherwise the single invalid byte before i.
size_t prev(std::string_view s, size_t i) {
    // Four bytes is the longest sequence, so looking further back cannot find the start of one
    // ending at i.
    const size_t lowest = i >= 4 ? i - 4 : 0;
    for (size_t j = i - 1;; --j) {
        const auto b = static_cast<unsigned char>(s[j]);
        if ((b & 0xC0) != 0x80) {
            const Unit u = decode(s, j);
            // A valid lead is not enough, it must also reach i. For 'A' followed by a stray 80,
            // the 'A' ends one byte early, so the 80 is returned as a unit of its own.
            if (u.valid && j + u.len == i) return j;
            break;
        }
        if (j == lowest) break;
    }
    return i - 1;
}

// Takes INVALID_BASE off again, so an invalid byte leaves exactly as it came in.
void append_raw(std::string& out, const Unit& u) {
    if (u.valid)
        append_utf8(out, u.cp);
    else
        out.push_back(static_cast<char>(u.cp - INVALID_BASE));
}

std::vector<char32_t> units_of(std::string_view s) {
    std::vector<char32_t> units;
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        units.push_back(u.cp);
        i += u.len;
    }
    return units;
}

// An invalid byte is never white space: stripping stops at it and splitting keeps it inside a
// word.
bool is_space_unit(const Unit& u) {
    return u.valid && is_space(u.cp);
}

size_t lstrip_end(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Unit u = decode(s, i);
        if (!is_space_unit(u)) break;
        i += u.len;
    }
    return i;
}

// floor is where the left strip ended. On an all-blank string it equals the size, so the loop does
// not run and the caller gets length 0 instead of an underflow.
size_t rstrip_end(std::string_view s, size_t floor) {
    size_t i = s.size();
    while (i > floor) {
        const size_t j = prev(s, i);
        if (!is_space_unit(decode(s, j))) break;
        i = j;
    }
    return i;
}

// Python lower()/upper() use the full (SpecialCasing) mappings where a
// character maps to several; this table is every such upper-case mapping.
struct MultiMapping {
    char32_t from;
    // Unused places hold 0, which upper skips.
    std::array<char32_t, 3> to;
};
// Rows must stay in rising order of from, since find_upper_multi does a binary search and could
// miss a misplaced one. The first row turns U+00DF into two capital S and one filler.
constexpr MultiMapping UPPER_MULTI[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}}, {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}}, {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}}, {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}}, {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}}, {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}}, {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}}, {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}}, {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}}, {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}}, {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}}, {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}}, {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}}, {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}}, {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}}, {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},

};

// Null means the character has no multi-character mapping and the simple one applies.
const MultiMapping* find_upper_multi(char32_t cp) {
    const auto* end = std::end(UPPER_MULTI);
    const auto* it = std::lower_bound(std::begin(UPPER_MULTI), end, cp,
                                      [](const MultiMapping& m, char32_t c) { return m.from < c; });
    // lower_bound stops at the first row not below cp, which may belong to a later character,
    // hence the equality test.
    return it != end && it->from == cp ? it : nullptr;
}

bool is_cased(char32_t cp) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    // The categories cover ordinary and titlecase letters. The two utf8proc tests add characters
    // that have case without being letters by category, such as the circled letters.
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           utf8proc_islower(static_cast<utf8proc_int32_t>(cp)) ||
           utf8proc_isupper(static_cast<utf8proc_int32_t>(cp));
}

bool is_case_ignorable(char32_t cp) {
    // These are named one by one because punctuation such as the apostrophe or full stop shares
    // its category with characters that are not ignorable. Marks, format characters and modifiers
    // are taken by category further down.
    switch (cp) {
        case '\'':
        case '.':
        case ':':
        case '^':
        case '`':
        case 0xB7:
        case 0x387:
        case 0x55F:
        case 0x5F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Python's Final_Sigma rule: a capital sigma preceded by a cased letter and not
// followed by one (case-ignorable characters skipped) lowers to final sigma.
bool final_sigma(const std::vector<Unit>& units, size_t at) {
    bool before = false;
    // The test decrements after comparing, so the loop reaches index 0 without wrapping. With
    // nothing but ignorable characters in front, before stays false.
    for (size_t j = at; j-- > 0;) {
        const Unit& u = units[j];
        if (u.valid && is_case_ignorable(u.cp)) continue;
        before = u.valid && is_cased(u.cp);
        break;
    }
    if (!before) return false;
    for (size_t j = at + 1; j < units.size(); ++j) {
        const Unit& u = units[j];
        if (u.valid && is_case_ignorable(u.cp)) continue;
        // The first character that is not ignorable decides, and an invalid byte counts as the end
        // of the word. In sigma, alpha, sigma the first has no letter before it and stays
        // ordinary, while the last reaches the end and becomes final.
        return !(u.valid && is_cased(u.cp));
    }
    return true;
}

// Reserving one unit per byte is enough, as a unit takes at least one byte. lower needs the whole
// list because the sigma rule looks both ways.
std::vector<Unit> decode_all(std::string_view s) {
    std::vector<Unit> units;
    units.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        units.push_back(decode(s, i));
        i += units.back().len;
    }
    return units;
}

// The set Python's splitlines breaks on, wider than CR and LF. U+0085 matches only as the decoded
// pair C2 85; a bare 85 byte is invalid and breaks nothing.
bool is_line_break(char32_t cp) {
    switch (cp) {
        case '\n':
        case '\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace

size_t ascii_prefix(std::string_view s) {
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        // Copied instead of read through a cast pointer, as the data may not be aligned for a
        // 64-bit load.
        std::memcpy(&word, s.data() + i, 8);
        // A set high bit in one of the eight bytes means non-ASCII. The byte loop below then finds
        // which one, so the result is exact.
        if (word & HIGH) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

size_t length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        // ASCII, the usual byte, a stretch at a time without the decoder.
        const size_t ascii = ascii_prefix(s.substr(i));
        i += ascii;
        n += ascii;
        // Leaving here skips the loop's ++n, which counts the one unit that next steps over. For
        // 'ab' and U+00E9 the stretch adds 2 and the loop step 1, giving 3.
        if (i == s.size()) break;
        i = next(s, i);
    }
    return n;
}

// A cp past the end gives s.size(), so the result can go straight to substr.
size_t byte_offset(std::string_view s, size_t cp) {
    size_t i = 0;
    for (; cp > 0 && i < s.size(); --cp) i = next(s, i);
    return i;
}

// An offset inside a sequence counts that character too: byte 1 of the two-byte U+00E9 gives 1.
size_t cp_offset(std::string_view s, size_t byte) {
    byte = std::min(byte, s.size());
    size_t n = 0;
    for (size_t i = 0; i < byte; i = next(s, i)) ++n;
    return n;
}

std::string slice(std::string_view s, size_t start, size_t count) {
    const size_t from = byte_offset(s, start);
    if (from >= s.size() || count == 0) return {};
    size_t to = from;
    // Stops at the end of the string, so a count larger than what is left simply takes the rest.
    for (size_t k = 0; k < count && to < s.size(); ++k) to = next(s, to);
    return std::string(s.substr(from, to - from));
}

std::string py_slice(std::string_view s, long long start, long long end) {
    const auto n = static_cast<long long>(length(s));
    // Negative positions count from the end and anything outside is pulled to the nearest edge.
    // For 'hello', -3 and -1 become 2 and 4, which yields 'll'; -9 becomes 0.
    auto clamp = [n](long long v) {
        if (v < 0) v += n;
        return std::clamp(v, 0LL, n);
    };
    start = clamp(start);
    end = clamp(end);
    if (end <= start) return {};
    return slice(s, static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// The result points into the caller's bytes and must not outlive them.
std::string_view strip_view(std::string_view s) {
    const size_t from = lstrip_end(s);
    return s.substr(from, rstrip_end(s, from) - from);
}

std::string strip(std::string_view s) {
    return std::string(strip_view(s));
}

std::string lstrip(std::string_view s) {
    return std::string(s.substr(lstrip_end(s)));
}

std::string rstrip(std::string_view s) {
    return std::string(s.substr(0, rstrip_end(s, 0)));
}

// chars is a set, not a prefix or suffix: stripping 'yx' from 'xyabcx' leaves 'abc'. An invalid
// byte in chars matches the same invalid byte in s.
std::string strip_chars(std::string_view s, std::string_view chars) {
    const std::vector<char32_t> set = units_of(chars);
    auto in_set = [&](char32_t u) { return std::find(set.begin(), set.end(), u) != set.end(); };
    size_t from = 0;
    while (from < s.size()) {
        const Unit u = decode(s, from);
        if (!in_set(u.cp)) break;
        from += u.len;
    }
    size_t to = s.size();
    // Bounded by from, so a string made wholly of the set ends up empty.
    while (to > from) {
        const size_t j = prev(s, to);
        if (!in_set(decode(s, j).cp)) break;
        to = j;
    }
    return std::string(s.substr(from, to - from));
}

std::string lower(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // Plain ASCII, as style and file names mostly are, maps byte for byte.
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::vector<Unit> units = decode_all(s);
    std::string out;
    out.reserve(s.size());
    for (size_t k = 0; k < units.size(); ++k) {
        const Unit& u = units[k];
        if (!u.valid) {
            append_raw(out, u);
        } else if (u.cp == 0x130) {  // the only lower-case mapping to two code points
            // A plain i followed by the combining dot above, U+0307, which is CC 87 in UTF-8.
            out += "i\xCC\x87";
        } else if (u.cp == 0x3A3) {
            // U+03C2 is the final form, U+03C3 the ordinary one.
            append_utf8(out, final_sigma(units, k) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u.cp))));
        }
    }
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        i += u.len;
        if (!u.valid) {
            append_raw(out, u);
        } else if (const MultiMapping* m = find_upper_multi(u.cp)) {
            for (char32_t c : m->to)
                if (c) append_utf8(out, c);
        } else {
            // utf8proc_toupper can return only one code point, so the table has to be asked first.
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(u.cp))));
        }
    }
    return out;
}

// An empty separator hands over to split_whitespace, where maxsplit plays no part.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
    // Python raises on an empty separator; white-space splitting is the useful reading.
    if (sep.empty()) return split_whitespace(s);
    std::vector<std::string> parts;
    size_t from = 0;
    // Each cut adds one part, so the size is the number of cuts so far. 'a,b,c' with a limit of 1
    // gives 'a' and 'b,c'; a negative limit means no limit.
    while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
        // A byte search is enough for valid UTF-8, since one whole character cannot match in the
        // middle of another.
        const size_t at = s.find(sep, from);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    // The rest is added even when empty: an empty string gives one empty part, and 'a,' gives 'a'
    // and an empty one.
    parts.emplace_back(s.substr(from));
    return parts;
}

// Says nothing of size: a number of any length passes, so converting it can still overflow.
bool is_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs of white space count as one gap and the edges are ignored, so no part is empty and a blank
// string gives no parts.
std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < s.size()) {
        Unit u = decode(s, i);
        if (is_space_unit(u)) {
            i += u.len;
            continue;
        }
        const size_t from = i;
        while (i < s.size() && !is_space_unit(u = decode(s, i))) i += u.len;
        parts.emplace_back(s.substr(from, i - from));
    }
    return parts;
}

std::vector<std::string> splitlines(std::string_view s) {
    std::vector<std::string> lines;
    size_t from = 0;
    size_t i = 0;
    while (i < s.size()) {
        const Unit u = decode(s, i);
        if (!u.valid || !is_line_break(u.cp)) {
            i += u.len;
            continue;
        }
        lines.emplace_back(s.substr(from, i - from));
        i += u.len;
        // CR LF is one break; without this step the LF would add an empty line.
        if (u.cp == '\r' && i < s.size() && s[i] == '\n') ++i;
        from = i;
    }
    // A break at the very end opens no further line: 'a' with one LF gives one line, with two LFs
    // 'a' and an empty line.
    if (from < s.size()) lines.emplace_back(s.substr(from));
    return lines;
}

std::string with_commas(unsigned long long n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three. 1234567 gets one with 6
        // left and one with 3 left, making 1,234,567; the test on i keeps 123 from starting with a
        // comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        // Tests the index and not whether out is empty, so an empty first part still gets its
        // separator.
        if (k) out += sep;
        out += parts[k];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // Python inserts the replacement between code points and at both ends.
        out += to;
        // Replacing nothing in 'ab' by '-' gives '-a-b-'. Stepping with next keeps a multi-byte
        // character in one piece.
        for (size_t i = 0; i < s.size();) {
            const size_t j = next(s, i);
            out += s.substr(i, j - i);
            out += to;
            i = j;
        }
        return out;
    }
    size_t pos = 0;
    // The search goes on after the match in the source and does not look at inserted text, so
    // replacing 'a' by 'aa' ends. Matches do not overlap: 'aaa' with 'aa' to 'b' gives 'ba'.
    for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
        out += s.substr(pos, at - pos);
        out += to;
    }
    out += s.substr(pos);
    return out;
}

// An empty part is found in any string, even an empty one.
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// i must be below s.size(). The result is 0 at an invalid byte, so a loop that advances by it has
// to handle that case or it stands still.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const Unit u = decode(s, i);
    return u.valid ? u.len : 0;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        if (!u.valid) return false;
        i += u.len;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        if (u.valid) out.append(s.substr(i, u.len));
        // One byte at a time is enough after a bad lead: the continuation bytes it leaves behind
        // are invalid on their own and are dropped in turn.
        i += u.len;
    }
    return out;
}

std::string printable_text(std::string_view s) {
    // Repaired first, so each decode below meets a valid sequence and the test on cp needs no
    // invalid case.
    const std::string valid = replace_invalid_utf8(s);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        const Unit u = decode(valid, i);
        const char32_t cp = u.cp;
        if (cp == U'\r') {
            out += '\n';
            // Steps over the LF of a CR LF pair, so the pair gives one newline as a lone CR does.
            if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        } else if (cp == U'\t' || cp == U'\n' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F))) {
            // Tab, LF and printable characters pass as they are. Other controls below 0x20, DEL
            // and the range 0x80 to 0x9F match no branch and are left out.
            out.append(valid, i, u.len);
        }
        i += u.len;
    }
    return out;
}

// One U+FFFD per maximal ill-formed subpart, as Python's "replace" decoding does.
std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        if (u.valid) {
            out.append(s.substr(i, u.len));
            i += u.len;
        } else {
            append_utf8(out, REPLACEMENT);
            // Skips the whole broken piece: E2 82 'A' gives one U+FFFD and then 'A', where a step
            // of len would give two.
            i += u.subpart;
        }
    }
    return out;
}

// Substitutes as replace_invalid_utf8 does, so on malformed text positions here can differ from
// those of length: E2 82 is one element here and two units there.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Unit u = decode(s, i);
        out.push_back(u.valid ? u.cp : REPLACEMENT);
        i += u.valid ? u.len : u.subpart;
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them here means decode
    // accepts whatever this function writes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte carries the top bits and each following byte six more: U+00E9 gives C3 and
        // A9. The longer forms below work the same way.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_space(char32_t cp) {
    // Python also counts the separators 0x1C to 0x1F as white space, beside the usual tab to CR
    // and the space.
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    if (cp > 0x10FFFF) return false;
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    // The category alone would miss U+0085, a control, and U+2028, a line separator; their bidi
    // classes bring them in. The no-break space U+00A0 comes in by category.
    return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
           p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

// Bytes from 0x80 up are left alone, so multi-byte characters stay whole, the length is unchanged
// and no locale has a say.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII case keeps the length, so strings of different sizes cannot match. Letters
    // outside ASCII must be equal byte for byte.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace support::text
