// Built as C++23 for std::string::resize_and_overwrite (see CMakeLists.txt);
// the other units of the project stay C++20.
#include "support/big_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace support {

namespace {

constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;

// To a multiple of unit, a power of two.
constexpr uintptr_t round_down(uintptr_t at, uintptr_t unit) {
    return at & ~(unit - 1);
}
constexpr uintptr_t round_up(uintptr_t at, uintptr_t unit) {
    return round_down(at + unit - 1, unit);
}

void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin = round_up(reinterpret_cast<uintptr_t>(data), HUGE_PAGE);
    const uintptr_t end = round_down(reinterpret_cast<uintptr_t>(data) + bytes, HUGE_PAGE);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#if defined(__linux__)
    // The heap grows by 64 MiB at a time, and its first such step is held in
    // huge pages where the kernel offers them: the few megabytes a window or
    // a parse allocates in one go (a grid's million row sections, a document's
    // parts) then fault in a few pages instead of thousands. The pad also keeps
    // that step from being handed back while the heap's top is free.
    mallopt(M_TOP_PAD, 64 << 20);
    char* const before = static_cast<char*>(sbrk(0));
    // A block larger than all the heap's free memory makes it grow; written
    // through, so that the compiler keeps it.
    char* volatile grow = static_cast<char*>(std::malloc(mallinfo2().fordblks + (1 << 20)));
    if (grow) {
        grow[0] = 0;
        std::free(grow);
    }
    char* const after = static_cast<char*>(sbrk(0));
    if (before != reinterpret_cast<char*>(-1) && after > before)
        advise_huge_pages(before, static_cast<size_t>(after - before));
#endif
#endif
}

void prefer_huge_pages(const void* data, size_t bytes) {
    if (bytes < 4 * HUGE_PAGE) return;
    advise_huge_pages(data, bytes);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // A heap block seldom starts or ends on a huge page: its first and last
    // partial huge page stay small pages, up to a thousand of them, which the
    // threads writing those ends would fault in one at a time (on a virtual
    // machine several milliseconds). Faulted in by one call each instead; a
    // kernel without the call leaves them to the writers.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = begin + bytes;
    auto populate = [page](uintptr_t from, uintptr_t to) {
        from = round_down(from, page);
        to = round_up(to, page);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    populate(begin, round_up(begin, HUGE_PAGE));
    populate(round_down(end, HUGE_PAGE), end);
#endif
}

void release_spare_capacity(std::string& text) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto data = reinterpret_cast<uintptr_t>(text.data());
    const uintptr_t from = round_up(data + text.size() + 1, page);
    const uintptr_t to = round_down(data + text.capacity() + 1, page);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
    (void)text;
#endif
}

#if defined(__linux__)

namespace {

// A block is mapped in whole huge pages where that takes at most a quarter
// more memory: its tail would otherwise be touched a small page at a time,
// which on a virtual machine costs about as much as the rest of the block.
size_t mapped_length(size_t bytes) {
    const size_t in_huge_pages = round_up(bytes, HUGE_PAGE);
    if (in_huge_pages - bytes <= bytes / 4) return in_huge_pages;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return round_up(bytes, page);
}

}  // namespace

// A large block is mapped on its own, so that freed it goes back to the system
// at once instead of staying in the heap (where huge pages would keep it resident).
void* allocate_big(size_t bytes) {
    if (bytes < HUGE_PAGE) return ::operator new(bytes);
    const size_t length = mapped_length(bytes);
    void* raw = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = round_up(begin, HUGE_PAGE);
    const uintptr_t end = begin + length + HUGE_PAGE;
    if (aligned > begin) munmap(raw, aligned - begin);
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    advise_huge_pages(reinterpret_cast<void*>(aligned), length);
    return reinterpret_cast<void*>(aligned);
}

void free_big(void* data, size_t bytes) noexcept {
    if (bytes < HUGE_PAGE)
        ::operator delete(data);
    else
        munmap(data, mapped_length(bytes));
}

#else

void* allocate_big(size_t bytes) {
    return ::operator new(bytes);
}

void free_big(void* data, size_t) noexcept {
    ::operator delete(data);
}

#endif

void resize_unwritten(BigString& text, size_t n) {
    // The length handed to the operation may be rounded up; the one asked for is kept.
    text.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

void resize_unwritten(std::string& text, size_t n) {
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
