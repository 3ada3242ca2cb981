/*
 * Checks Base64 in its standard and URL-safe alphabets, the MD5 and SHA-256 digests, and the
 * random byte and hex helpers. One decoder serves both alphabets, with or without padding, so the
 * tests feed it the output of both encoders as well as malformed text. Digests are compared with
 * known values, while random output is checked only for length, digits and variety.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/base64.h"
#include "support/hash.h"

namespace {

struct Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648, section 10.
const Vector RFC_VECTORS[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648Vectors) {
    for (const auto& v : RFC_VECTORS) {
        EXPECT_EQ(support::base64_encode(v.plain), v.encoded);
        EXPECT_EQ(support::base64_decode(v.encoded), v.plain) << v.encoded;
        // Text without padding is kept whole: find() then gives npos, and substr() takes
        // everything.
        std::string unpadded = v.encoded.substr(0, v.encoded.find('='));
        EXPECT_EQ(support::base64url_encode(v.plain), unpadded);
        EXPECT_EQ(support::base64url_encode(v.plain, true), v.encoded);
        EXPECT_EQ(support::base64_decode(unpadded), v.plain) << unpadded;
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    // Chosen so that the 6-bit groups hit the last two symbols: fb ff bf splits into 62, 63, 62,
    // 63, or "+/+/", and the lone fe gives 63 and 32, or "/g" with two pads.
    const std::string bytes("\xfb\xff\xbf\xfe", 4);
    EXPECT_EQ(support::base64_encode(bytes), "+/+//g==");
    EXPECT_EQ(support::base64url_encode(bytes, true), "-_-__g==");
    EXPECT_EQ(support::base64_decode("+/+//g=="), bytes);
    EXPECT_EQ(support::base64_decode("-_-__g"), bytes);
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Seven lengths in a row cover each remainder modulo 3, hence no pad, one and two; only the
    // last, 256, includes every byte value.
    for (size_t len = 250; len <= 256; ++len) {
        std::string bytes = all.substr(256 - len);
        EXPECT_EQ(support::base64_decode(support::base64_encode(bytes)), bytes);
        EXPECT_EQ(support::base64_decode(support::base64url_encode(bytes)), bytes);
    }
}

TEST(Base64, DecodeIgnoresWhiteSpace) {
    EXPECT_EQ(support::base64_decode(" Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(support::base64_decode("Zm9vYg=\n=\t"), "foob");
}

TEST(Base64, DecodeRejectsMalformedText) {
    // "Z" and "Zm9vY" end in a single symbol, whose 6 bits cannot make a byte. Padding may be left
    // out altogether but not be wrong: "Zg" decodes, while "Zg=" and "Zg===" do not.
    for (const char* bad :
         {"Zm9v!", "Zm9v YmF*", "Z", "Zm9vY", "Zm=9", "Zg===", "Zm9=v", "=", "Zm8==", "Zg=", "\xc3\xa9"}) {
        EXPECT_FALSE(support::base64_decode(bad)) << bad;
    }
}

TEST(Hash, KnownDigests) {
    EXPECT_EQ(support::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(support::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(support::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(support::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes are exactly 15625 blocks of 64, so the input spans many blocks and the final
    // padding falls in a block of its own.
    EXPECT_EQ(support::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The length is given because a plain "\0" literal would be read as empty text.
    EXPECT_EQ(support::sha256_hex(std::string("\0", 1)), support::sha256_hex(std::string_view("\0", 1)));
    EXPECT_NE(support::sha256_hex(std::string("\0", 1)), support::sha256_hex(""));
}

TEST(Hash, RawSha256IsTheBytesOfTheHex) {
    std::string raw = support::sha256_raw("abc");
    ASSERT_EQ(raw.size(), 32u);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that a byte such as ba gives the indexes 11 and 10; as a negative char it would
    // shift to a negative index.
    for (unsigned char c : raw) {
        hex += DIGITS[c >> 4];
        hex += DIGITS[c & 15];
    }
    EXPECT_EQ(hex, support::sha256_hex("abc"));
}

TEST(Random, SizesAndVariety) {
    EXPECT_EQ(support::random_bytes(0), "");
    EXPECT_EQ(support::random_bytes(33).size(), 33u);
    // The size counts hex digits, not bytes, so odd sizes such as 1 and 7 must come out exact too.
    for (size_t n : {0u, 1u, 7u, 32u}) {
        std::string h = support::random_hex(n);
        EXPECT_EQ(h.size(), n);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) seen.insert(support::random_hex(32));
    // 32 hex digits are 128 bits, so a repeat among 20 by chance is practically impossible.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
