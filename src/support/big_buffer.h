#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

// Fixes glibc's allocation thresholds where its own adaptation would end up:
// blocks up to 32 MiB come from the heap, and up to 64 MiB freed at the heap's
// top stay for the next use. Left to adapt, they start at 128 KiB, and a
// process that works on a few megabytes at a time maps, faults in and hands
// back fresh pages on each round, depending on the order of its frees (on a
// virtual machine about 15 microseconds a page). The heap also grows 64 MiB
// at a time, its first 64 MiB in huge pages where the kernel offers them. The
// program calls it first thing in main, and so do the benchmarks that stand
// for its process.
void tune_allocator();

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes)
// where the kernel offers them (buffers of 8 MiB and more), and faults in at
// once the small pages left at either end. Touching tens of megabytes of fresh
// memory in 4 KiB pages costs more than filling it, most of all on virtual
// machines. Call it before the memory is first written, for memory that will
// be written.
void prefer_huge_pages(const void* data, size_t bytes);

// Hands the system back the whole pages of text's buffer past its length (and
// its terminator): a buffer reserved for more than it came to hold then keeps
// only what it holds in memory. Those bytes stay the string's, zero when read
// or written again.
void release_spare_capacity(std::string& text);

// Replaces text with a fresh buffer of n bytes that fill writes in place,
// without clearing them first; huge pages are asked for before fill runs. fill
// returns how many of the n bytes it wrote, and text keeps those. When fill
// throws, text keeps what it held and the exception passes on.
void fill_string(std::string& text, size_t n, const std::function<size_t(char* data, size_t n)>& fill);

// Memory for large buffers: a block of 2 MiB or more starts on a 2 MiB
// boundary and is held in huge pages as far as it covers whole ones, where the
// kernel offers them (its tail too, in one more whole page, where that adds at
// most a quarter to the block); a smaller one is plain heap memory. bytes must
// be the same for both calls.
void* allocate_big(size_t bytes);
void free_big(void* data, size_t bytes) noexcept;

// An allocator on allocate_big for containers of trivial elements that are
// sized and then written whole: elements added without a value are left
// unwritten, so sizing such a buffer does not clear it first.
template <class T>
struct BigBufferAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    BigBufferAllocator() = default;
    template <class U>
    BigBufferAllocator(const BigBufferAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(allocate_big(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { free_big(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BigBufferAllocator<U>&) const noexcept {
        return true;
    }
};

// Text in memory from allocate_big.
using BigString = std::basic_string<char, std::char_traits<char>, BigBufferAllocator<char>>;

// Sets the text's length to n; the bytes past its old length are left
// unwritten for the caller to write.
void resize_unwritten(BigString& text, size_t n);
void resize_unwritten(std::string& text, size_t n);

}  // namespace support
