#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace support {

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes)
// where the kernel offers them (buffers of 8 MiB and more). Touching tens of
// megabytes of fresh memory in 4 KiB pages costs more than filling it, most of
// all on virtual machines. Call it before the memory is first written.
void prefer_huge_pages(const void* data, size_t bytes);

// Replaces text with a fresh buffer of n bytes that fill writes in place,
// without clearing them first; huge pages are asked for before fill runs. fill
// returns how many of the n bytes it wrote, and text keeps those. When fill
// throws, text keeps what it held and the exception passes on.
void fill_string(std::string& text, size_t n, const std::function<size_t(char* data, size_t n)>& fill);

}  // namespace support
