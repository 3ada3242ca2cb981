#include "support/big_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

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

}  // namespace
