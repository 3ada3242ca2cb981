/*
 * Cuts a text into 4 MiB blocks, each deflated as a zlib stream of its own. Block i belongs at i *
 * BLOCK_SIZE in the text, so threads can work on separate blocks in both directions without locks.
 */
#include "support/compressed_text.h"

#include "support/parallel.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace support {
namespace {

// Large enough that deflate finds its matches, small enough to share a large text among threads.
constexpr size_t BLOCK_SIZE = size_t(4) << 20;

std::string deflate_block(std::string_view text) {
    // compressBound gives the worst case, so the output fits; compress2 then sets bound to the
    // length it used.
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::string out(bound, '\0');
    // Level 3: most of level 6's saving at a third of its time.
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 3) != Z_OK)
        throw std::runtime_error("deflate failed");
    out.resize(bound);
    out.shrink_to_fit();
    return out;
}

// Runs task(0..count-1) on at most loader_threads() threads.
void for_blocks(size_t count, const std::function<void(size_t)>& task) {
    const size_t threads = std::min(count, loader_threads());
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    run_parallel(threads, [&](size_t t) {
        // Each thread strides through the indexes, so none is done twice: of 10 blocks on 4
        // threads, thread 0 takes 0, 4 and 8.
        for (size_t i = t; i < count; i += threads) task(i);
    });
}

}  // namespace

CompressedText::CompressedText(std::string_view text) : original_size(text.size()) {
    // Rounds up: 9 MiB makes blocks of 4, 4 and 1 MiB, and an empty text makes none.
    const size_t count = (text.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    // Sized before the threads start, as growing the vector would move blocks they are writing.
    blocks.resize(count);
    for_blocks(count, [&](size_t i) {
        const std::string_view part = text.substr(i * BLOCK_SIZE, BLOCK_SIZE);
        blocks[i].size = part.size();
        blocks[i].deflated = deflate_block(part);
    });
}

std::string CompressedText::text() const {
    std::string out(original_size, '\0');
    for_blocks(blocks.size(), [&](size_t i) {
        // A copy, because uncompress takes the room in it and overwrites it with the length
        // produced, which must match the block's.
        uLongf size = static_cast<uLongf>(blocks[i].size);
        const Block& b = blocks[i];
        if (uncompress(reinterpret_cast<Bytef*>(out.data() + i * BLOCK_SIZE), &size,
                       reinterpret_cast<const Bytef*>(b.deflated.data()),
                       static_cast<uLong>(b.deflated.size())) != Z_OK ||
            size != b.size)
            throw std::runtime_error("inflate failed");
    });
    return out;
}

size_t CompressedText::stored_bytes() const {
    size_t n = sizeof(*this) + blocks.capacity() * sizeof(Block);
    for (const Block& b : blocks) n += b.deflated.capacity();
    return n;
}

}  // namespace support
