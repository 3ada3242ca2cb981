/*
 * Round-trips generated text through CompressedText at sizes up to 9 MiB, then checks that
 * repetitive text shrinks below a fifth.
 */
#include "support/compressed_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(CompressedText, GivesBackTheTextAtEverySize) {
    // Must not be zero, which the xorshift steps would never leave.
    uint64_t state = 0x243F6A8885A308D3ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Around the block size too, where a text is cut among threads.
    for (size_t size : {size_t(0), size_t(1), size_t(1000), (size_t(4) << 20) - 1, size_t(4) << 20,
                        (size_t(4) << 20) + 1, size_t(9) << 20}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        // About one byte in seven may take any value, NUL included; the rest are a to d.
        for (char& c : text) c = static_cast<char>(next() % 7 == 0 ? next() : 'a' + next() % 4);
        const support::CompressedText packed(text);
        EXPECT_EQ(packed.size(), size);
        EXPECT_EQ(packed.text(), text);
    }
}

TEST(CompressedText, RepetitiveTextTakesLittleRoom) {
    std::string text;
    // The rows repeat every 1890 bytes, giving 3,780,000 in all and a limit of 756,000.
    for (int i = 0; i < 200000; ++i) text += "row " + std::to_string(i % 100) + "|north|south\n";
    EXPECT_LT(support::CompressedText(text).stored_bytes(), text.size() / 5);
}

}  // namespace
