// Built as C++23 for std::string::resize_and_overwrite (see CMakeLists.txt);
// the other units of the project stay C++20.
#include "support/big_buffer.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace support {

namespace {

constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;

void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    uintptr_t end = begin + bytes;
    begin = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    end &= ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void prefer_huge_pages(const void* data, size_t bytes) {
    if (bytes >= 4 * HUGE_PAGE) advise_huge_pages(data, bytes);
}

void* allocate_big(size_t bytes) {
    if (bytes < HUGE_PAGE) return ::operator new(bytes);
    void* data = nullptr;
    if (posix_memalign(&data, HUGE_PAGE, bytes) != 0) throw std::bad_alloc();
    advise_huge_pages(data, bytes);
    return data;
}

void free_big(void* data, size_t bytes) noexcept {
    if (bytes < HUGE_PAGE)
        ::operator delete(data);
    else
        std::free(data);
}

void resize_unwritten(BigString& text, size_t n) {
    // The length handed to the operation may be rounded up; the one asked for is kept.
    text.resize_and_overwrite(n, [n](char*, size_t) { return n; });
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
