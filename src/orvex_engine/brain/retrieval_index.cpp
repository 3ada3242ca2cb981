#include "orvex_engine/brain/retrieval_index.h"

#include "support/text.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <dlfcn.h>
#include <exception>
#include <mutex>

namespace orvex {

std::string retrieval_text(std::string_view content) {
    constexpr std::string_view OPEN = "<Body>";
    constexpr std::string_view CLOSE = "</Body>";
    size_t open = content.find(OPEN);
    if (open == std::string_view::npos) return std::string(content);
    size_t start = open + OPEN.size();
    size_t close = content.find(CLOSE, start);
    if (close == std::string_view::npos) return std::string(content);
    return std::string(content.substr(start, close - start));
}

std::vector<std::string> cut_pieces(std::string_view text, size_t piece_chars) {
    std::vector<std::string> pieces;
    if (piece_chars == 0) piece_chars = RETRIEVAL_CHUNK_CHARS;
    // Walk forward piece by piece so long texts stay linear.
    while (!text.empty()) {
        size_t bytes = support::text::byte_offset(text, piece_chars);
        pieces.emplace_back(text.substr(0, bytes));
        text.remove_prefix(bytes);
    }
    return pieces;
}

std::vector<RetrievalChunk> chunk_sources(const SourceList& sources) {
    std::vector<RetrievalChunk> chunks;
    for (const auto& [key, content] : sources) {
        for (auto& piece : cut_pieces(retrieval_text(content))) chunks.push_back({key, std::move(piece)});
    }
    return chunks;
}

std::string embedding_progress_text(size_t position, size_t count) {
    size_t percent = count == 0 ? 0 : position * 100 / count;
    return "Embedding Joint " + std::to_string(percent) + "%";
}

std::shared_ptr<faiss::IndexFlatL2> build_flat_index(size_t dimension, const std::vector<float>& rows,
                                                     std::string* error) {
    auto fail = [&](std::string text) -> std::shared_ptr<faiss::IndexFlatL2> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (dimension == 0) return fail("embedding vectors are empty");
    if (rows.size() % dimension != 0) return fail("vector data does not fill whole rows");
    try {
        auto index = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dimension));
        index->add(static_cast<faiss::Index::idx_t>(rows.size() / dimension), rows.data());
        return index;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string nearest_passages(const faiss::IndexFlatL2& index, const std::vector<RetrievalChunk>& chunks,
                             const std::vector<float>& query, long long k) {
    if (query.size() != static_cast<size_t>(index.d))
        return RAG_ERROR_PREFIX + std::string("query embedding has ") + std::to_string(query.size()) +
               " values, the index " + std::to_string(index.d);
    if (k <= 0 || index.ntotal <= 0) return RAG_NO_CONTEXT;
    // Beyond the stored vectors FAISS only pads with -1, so asking for more
    // would just allocate.
    long long wanted = std::min<long long>(k, index.ntotal);
    std::vector<float> distances(static_cast<size_t>(wanted));
    std::vector<faiss::Index::idx_t> labels(static_cast<size_t>(wanted), -1);
    try {
        index.search(1, query.data(), wanted, distances.data(), labels.data());
    } catch (const std::exception& e) {
        return RAG_ERROR_PREFIX + std::string(e.what());
    }
    std::string out;
    bool any = false;
    for (auto label : labels) {
        if (label < 0 || static_cast<size_t>(label) >= chunks.size()) continue;
        const auto& chunk = chunks[static_cast<size_t>(label)];
        if (any) out += RAG_CHUNK_SEPARATOR;
        out += "[Source: " + chunk.source + "]\n" + chunk.text;
        any = true;
    }
    return any ? out : std::string(RAG_NO_CONTEXT);
}

void limit_math_threads() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Looked up at run time: the BLAS that FAISS links may be OpenBLAS
        // (which spawns a thread per core) or a reference BLAS without the call.
        using SetThreads = void (*)(int);
        if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
    });
}

}  // namespace orvex
