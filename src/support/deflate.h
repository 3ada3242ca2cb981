#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// A raw deflate stream (no zlib or gzip wrapper: what a zip entry holds),
// made by threads side by side. The data is cut into blocks of
// DEFLATE_BLOCK_BYTES; each block is deflated on its own with the 16 KiB
// before it as its dictionary and ended on a byte boundary (the last one ends
// the stream), and the pieces are joined in order. The bytes depend on the
// data and the level alone, never on the number of threads. (A dictionary is
// hashed at every byte, a block's text at level 1 mostly where matches end:
// on markup a full 32 KiB window cost a third of the time for a size within
// a fraction of a percent.)
inline constexpr size_t DEFLATE_BLOCK_BYTES = 128 * 1024;

struct DeflatedData {
    std::string bytes;
    uint32_t crc32 = 0;  // of the data, as a zip entry records it
};

// threads 0: loader_threads(); never more than one for two blocks. False when zlib fails (out of memory).
bool deflate_raw(std::string_view data, int level, DeflatedData& out, size_t threads = 0);

}  // namespace support
