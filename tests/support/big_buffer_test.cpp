#include "support/big_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

TEST(FillString, KeepsWhatFillWroteOrWhatTheTextHeld) {
    std::string text = "old";
    const size_t big = size_t(32) << 20;  // large enough to be given huge pages
    support::fill_string(text, big, [](char* data, size_t n) {
        std::memset(data, 'x', n);
        data[n - 1] = 'y';
        return n;
    });
    ASSERT_EQ(text.size(), big);
    EXPECT_EQ(text.find_first_not_of('x'), big - 1);

    support::fill_string(text, 100, [](char* data, size_t) {
        std::memcpy(data, "abc", 3);
        return size_t(3);
    });
    EXPECT_EQ(text, "abc");
    // Small lengths just past the string's own buffer are filled as asked.
    for (size_t n : {16, 20, 25, 31}) {
        size_t asked = 0;
        support::fill_string(text, n, [&](char* data, size_t m) {
            asked = m;
            std::memset(data, 'z', m);
            return m;
        });
        EXPECT_EQ(asked, n);
        EXPECT_EQ(text, std::string(n, 'z'));
    }

    const std::string before = text;
    EXPECT_THROW(
        support::fill_string(text, big, [](char*, size_t) -> size_t { throw std::runtime_error("no"); }),
        std::runtime_error);
    EXPECT_EQ(text, before);
}

// Sizing a big buffer keeps what it held and gives exactly the length asked
// for; a block of 2 MiB or more starts on a 2 MiB boundary, so that huge
// pages can hold all of it.
TEST(BigBuffer, SizingKeepsTheHeldBytesAndLargeBlocksStartOnHugePages) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    for (size_t n : {size_t(0), size_t(3), size_t(15), size_t(16), size_t(31), size_t(3) << 20}) {
        support::BigString text = "abc";
        support::resize_unwritten(text, n);
        ASSERT_EQ(text.size(), n);
        EXPECT_EQ(std::string_view(text).substr(0, 3), std::string_view("abc").substr(0, n)) << n;
        if (n >= HUGE_PAGE) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(text.data()) % HUGE_PAGE, 0u);
            std::memset(text.data() + 3, 'x', n - 3);
            EXPECT_EQ(text.find_first_not_of('x', 3), std::string::npos);
        }
    }

    std::vector<uint64_t, support::BigBufferAllocator<uint64_t>> offsets = {7, 8, 9};
    offsets.resize(size_t(1) << 20);
    EXPECT_EQ(offsets[0] + offsets[1] + offsets[2], 24u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(offsets.data()) % HUGE_PAGE, 0u);
    offsets.resize(2);
    offsets.shrink_to_fit();
    EXPECT_EQ(offsets, (std::vector<uint64_t, support::BigBufferAllocator<uint64_t>>{7, 8}));
}

}  // namespace
