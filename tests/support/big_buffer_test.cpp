#include "support/big_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Whether the mapping that holds the address is marked for huge pages ("hg" in
// its VmFlags); none when no mapping holds it.
std::optional<bool> advised_for_huge_pages(const void* at) {
    const auto address = reinterpret_cast<uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= address && address < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.find(" hg") != std::string::npos;
    }
    return std::nullopt;
}

// A big block's tail is held in huge pages too (one more whole page) where
// that adds at most a quarter to the block, so that it is not touched a small
// page at a time; beyond that, the tail stays in small pages.
TEST(BigBuffer, ATailIsGivenAWholeHugePageWhereThatAddsAtMostAQuarter) {
    constexpr size_t MIB = size_t(1) << 20;
    struct Case {
        size_t bytes;
        bool tail_in_huge_pages;
    };
    const Case cases[] = {
        {8000000, true},          // the offsets of a million cells
        {24 * MIB + 1, true},     // a byte past whole huge pages
        {2 * MIB + 4096, false},  // a whole page more would nearly double it
        {10 * MIB + 1024, true},
    };
    for (const Case& c : cases) {
        void* block = support::allocate_big(c.bytes);
        const char* first = static_cast<const char*>(block);
        const std::optional<bool> head = advised_for_huge_pages(first);
        ASSERT_TRUE(head.has_value()) << c.bytes;
        if (!*head) {
            support::free_big(block, c.bytes);
            GTEST_SKIP() << "this system gives no huge pages";
        }
        std::memset(block, 'x', c.bytes);  // every byte of the block is usable
        EXPECT_EQ(advised_for_huge_pages(first + c.bytes - 1), c.tail_in_huge_pages) << c.bytes;
        support::free_big(block, c.bytes);
        EXPECT_EQ(advised_for_huge_pages(first), std::nullopt)
            << c.bytes << ": the whole block is given back";
    }
}

// A block of the ordinary heap seldom starts or ends on a huge page: asking
// huge pages for it faults in the small pages at its two ends at once, and
// leaves the pages between to the writer.
TEST(BigBuffer, AskingHugePagesFaultsInTheSmallPagesAtABlocksEnds) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool can_fault_ahead = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (!can_fault_ahead) GTEST_SKIP() << "this kernel cannot fault pages in ahead";

    auto resident = [page](const char* at) {
        unsigned char in = 0;
        void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
        return mincore(start, page, &in) == 0 && (in & 1) != 0;
    };
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    constexpr size_t BYTES = (size_t(40) << 20) + 12345;  // a mapping of its own, off huge pages
    char* block = static_cast<char*>(std::malloc(BYTES));
    ASSERT_NE(block, nullptr);
    const auto begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first_huge = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    support::prefer_huge_pages(block, BYTES);
    // The page before the first whole huge page (the allocator wrote none of
    // it when its header lies on another page), the last page, and the middle.
    const bool head_checked = first_huge - begin >= 2 * page;
    const bool head = head_checked && resident(reinterpret_cast<const char*>(first_huge - 1));
    const bool tail = resident(block + BYTES - 1);
    const bool middle = resident(block + BYTES / 2);
    std::free(block);
    if (head_checked) {
        EXPECT_TRUE(head);
    }
    EXPECT_TRUE(tail);
    EXPECT_FALSE(middle);
}

}  // namespace

#if defined(__GLIBC__)
namespace {

// Once tuned, a block of several megabytes comes from the heap, not a mapping
// of its own, and freed it stays for the next use instead of going back to
// the system (which would make the next round fault its pages in again).
TEST(BigBuffer, TunedAllocatorKeepsMegabyteBlocksInTheHeap) {
    support::tune_allocator();
    const size_t mapped_before = mallinfo2().hblkhd;
    constexpr size_t BLOCK = size_t(8) << 20;
    char* block = static_cast<char*>(std::malloc(BLOCK));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, BLOCK);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "the block got a mapping of its own";
    std::free(block);
    EXPECT_GE(mallinfo2().fordblks, BLOCK) << "the freed block went back to the system";
}

// Such a block lies in huge pages, where the system gives them: the heap's
// first growth after the tuning is advised for them.
TEST(BigBuffer, TunedHeapHoldsMegabyteBlocksInHugePages) {
    support::tune_allocator();
    constexpr size_t BLOCK = size_t(6) << 20;
    char* block = static_cast<char*>(std::malloc(BLOCK));
    ASSERT_NE(block, nullptr);
    const std::optional<bool> advised = advised_for_huge_pages(block + BLOCK / 2);
    std::free(block);
    ASSERT_TRUE(advised.has_value());
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(mode, modes);
    if (modes.find("[never]") != std::string::npos || modes.empty())
        GTEST_SKIP() << "this system gives no huge pages";
    EXPECT_TRUE(*advised);
}

}  // namespace
#endif
