// The threaded raw deflate: what it writes inflates to the data, with the CRC
// a zip entry records, and is the same bytes whatever the number of threads.
#include "support/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The raw stream inflated, or "<damaged>" when it is not one whole stream
// that ends where the bytes end.
std::string inflate_raw(const std::string& bytes) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return "<damaged>";
    std::string out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "<damaged>";
}

std::string text_of(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i)
        s += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) + " with some words</w:t></w:r></w:p>";
    s.resize(size);
    return s;
}

std::string noise_of(size_t size) {
    std::mt19937 random(7);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

std::string repeated(const std::string& pattern, size_t size) {
    std::string s;
    while (s.size() < size) s += pattern;
    s.resize(size);
    return s;
}

}  // namespace

TEST(Deflate, InflatesToTheDataAndIsTheSameForAnyThreadCount) {
    constexpr size_t BLOCK = support::DEFLATE_BLOCK_BYTES;
    struct Case {
        const char* what;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"smaller than a block", text_of(1000)},
        {"a byte short of a block", text_of(BLOCK - 1)},
        {"exactly a block", text_of(BLOCK)},
        {"a byte past a block", text_of(BLOCK + 1)},
        {"exactly three blocks", text_of(3 * BLOCK)},
        {"many blocks and a rest", text_of(9 * BLOCK + 4321)},
        // Matches that reach back across a block boundary need the dictionary.
        {"a pattern repeated across blocks", repeated(noise_of(16 * 1024), 3 * BLOCK + 5)},
        {"incompressible", noise_of(2 * BLOCK + 17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t crc =
            static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(c.data.data()),
                                        static_cast<uInt>(c.data.size())));
        std::string first;
        for (const size_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            support::DeflatedData out;
            ASSERT_TRUE(support::deflate_raw(c.data, 1, out, threads));
            EXPECT_EQ(inflate_raw(out.bytes), c.data);
            EXPECT_EQ(out.crc32, crc);
            if (threads == 1)
                first = out.bytes;
            else
                EXPECT_EQ(out.bytes, first) << "the same bytes on " << threads << " threads";
        }
    }
}

TEST(Deflate, BlocksAfterTheFirstUseTheDataBeforeThemAsTheirDictionary) {
    // Without it each block would start by storing the pattern again.
    const std::string pattern = noise_of(16 * 1024);
    const std::string data = repeated(pattern, 4 * support::DEFLATE_BLOCK_BYTES);
    support::DeflatedData out;
    ASSERT_TRUE(support::deflate_raw(data, 1, out, 2));
    EXPECT_LT(out.bytes.size(), pattern.size() * 3 / 2);
    EXPECT_EQ(inflate_raw(out.bytes), data);
}
