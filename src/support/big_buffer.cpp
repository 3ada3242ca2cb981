// Built as C++23 for std::string::resize_and_overwrite (see CMakeLists.txt);
// the other units of the project stay C++20.
#include "support/big_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace support {

void prefer_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    if (bytes < 4 * HUGE) return;
    uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    uintptr_t end = begin + bytes;
    begin = (begin + HUGE - 1) & ~(HUGE - 1);
    end &= ~(HUGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void fill_string(std::string& text, size_t n, const std::function<size_t(char* data, size_t n)>& fill) {
    std::string fresh;
    // The buffer handed over may be longer than asked for (libstdc++ 12 rounds a
    // small one up), so the length asked for is the one filled.
    fresh.resize_and_overwrite(n, [&](char* data, size_t) {
        prefer_huge_pages(data, n);
        const size_t written = fill(data, n);
        return written < n ? written : n;
    });
    text = std::move(fresh);
}

}  // namespace support
