#include "support/deflate.h"

#include "support/parallel.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace support {
namespace {

constexpr size_t WINDOW_BYTES = 16 * 1024;

// One block of the stream into piece: the data before it (up to a window) as
// its dictionary, a sync flush at its end, or the stream's end for the last.
bool deflate_block(std::string_view data, size_t start, size_t length, bool last, int level,
                   std::string& piece) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    bool ok = true;
    if (start > 0) {
        const size_t from = start > WINDOW_BYTES ? start - WINDOW_BYTES : 0;
        ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + from),
                                  static_cast<uInt>(start - from)) == Z_OK;
    }
    // The bound covers one finished stream; a sync flush adds a few bytes more.
    piece.resize(deflateBound(&z, static_cast<uLong>(length)) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + start));
    z.avail_in = static_cast<uInt>(length);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (ok) {
        z.next_out = reinterpret_cast<Bytef*>(piece.data() + z.total_out);
        z.avail_out = static_cast<uInt>(piece.size() - z.total_out);
        const int rc = deflate(&z, flush);
        if (last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            ok = false;
        else
            piece.resize(piece.size() * 2);
    }
    piece.resize(ok ? z.total_out : 0);
    deflateEnd(&z);
    return ok;
}

}  // namespace

bool deflate_raw(std::string_view data, int level, DeflatedData& out, size_t threads) {
    const size_t blocks = std::max<size_t>(1, (data.size() + DEFLATE_BLOCK_BYTES - 1) / DEFLATE_BLOCK_BYTES);
    std::vector<std::string> pieces(blocks);
    std::vector<uLong> crcs(blocks);
    std::atomic<bool> failed{false};
    // A thread for two blocks at least: starting one costs about as much as deflating a block.
    const size_t workers = std::min((blocks + 1) / 2, threads ? threads : loader_threads());
    run_shared(blocks, workers, [&](size_t b) {
        if (failed) return;
        const size_t start = b * DEFLATE_BLOCK_BYTES;
        const size_t length = std::min(DEFLATE_BLOCK_BYTES, data.size() - start);
        if (!deflate_block(data, start, length, b + 1 == blocks, level, pieces[b])) failed = true;
        crcs[b] = crc32(0, reinterpret_cast<const Bytef*>(data.data() + start), static_cast<uInt>(length));
    });
    if (failed) return false;
    size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    out.bytes.clear();
    out.bytes.reserve(total);
    uLong crc = crc32(0, nullptr, 0);
    for (size_t b = 0; b < blocks; ++b) {
        out.bytes += pieces[b];
        const size_t length = std::min(DEFLATE_BLOCK_BYTES, data.size() - b * DEFLATE_BLOCK_BYTES);
        crc = b == 0 ? crcs[0] : crc32_combine(crc, crcs[b], static_cast<z_off_t>(length));
    }
    out.crc32 = static_cast<uint32_t>(crc);
    return true;
}

}  // namespace support
