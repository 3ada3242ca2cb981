/*
 * Turns bytes into base64 text and back. Both encoders share one routine and differ only in
 * alphabet and padding, while the decoder looks up each character in a table built at compile time
 * that covers both alphabets. Decoding gives no partial result: one bad character or a wrong
 * length yields std::nullopt, and empty input gives an empty string.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t INVALID = -1;
constexpr int8_t SKIP = -2;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(STANDARD[i])] = static_cast<int8_t>(i);
        // The alphabets differ only in their last two symbols, so '+' and '-' both give 62, '/'
        // and '_' both 63, and a text may mix them.
        table[static_cast<unsigned char>(URL_SAFE[i])] = static_cast<int8_t>(i);
    }
    for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) table[c] = SKIP;
    return table;
}

constexpr std::array<int8_t, 256> DECODE = make_decode_table();

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // One byte left gives two symbols, two give three, the low bits filled with zeros: "A" (0x41)
    // becomes "QQ==".
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t n = byte(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, STANDARD, true);
}

std::string base64url_encode(std::string_view bytes, bool pad) {
    return encode(bytes, URL_SAFE, pad);
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t symbols = 0;
    size_t padding = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (DECODE[c] == SKIP) continue;
        // The table holds '=' as INVALID, so it must be caught before that test.
        if (c == '=') {
            ++padding;
            continue;
        }
        // Data after padding means the padding was not at the end.
        if (padding > 0 || DECODE[c] == INVALID) return std::nullopt;
        // Old bits shifted off the top are already written; at most 12 are pending here.
        acc = (acc << 6) | static_cast<uint32_t>(DECODE[c]);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // A lone symbol in the last group cannot encode a byte.
    if (symbols % 4 == 1) return std::nullopt;
    // Padding may be absent, but if present must complete the group: "QQ" and "QQ==" pass, "QQ="
    // fails.
    if (padding > 0 && (padding > 2 || (symbols + padding) % 4 != 0)) return std::nullopt;
    return out;
}

}  // namespace support
