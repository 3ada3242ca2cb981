#pragma once

#include "orvex_engine/cabinet/source_list.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faiss {
struct IndexFlatL2;
}

namespace orvex {

inline constexpr size_t RETRIEVAL_CHUNK_CHARS = 2000;
inline constexpr size_t EMBED_BATCH_SIZE = 5;

inline constexpr const char* RAG_INDEX_FAILED = "[RAG] Joint Index Failed";
inline constexpr const char* RAG_NO_CONTEXT = "[RAG] No relevant context found in combined sources.";
inline constexpr const char* RAG_ERROR_PREFIX = "[RAG Joint Error] ";
inline constexpr const char* RAG_CHUNK_SEPARATOR = "\n\n... [Next Chunk] ...\n\n";

// One retrieval passage: the key of the source it was cut from and its text.
struct RetrievalChunk {
    std::string source;
    std::string text;
    bool operator==(const RetrievalChunk&) const = default;
};

// A built index with its passages; chunks[i] is the passage of vector i.
// All parts are immutable once built, so any number of threads may search them.
struct CompositeIndex {
    std::shared_ptr<const faiss::IndexFlatL2> index;
    std::shared_ptr<const std::vector<RetrievalChunk>> chunks;
    // Squared length of each stored vector, kept so that a single query costs
    // one pass over the vectors (see nearest_neighbours).
    std::shared_ptr<const std::vector<float>> norms;
};

// One search hit: the stored vector's position and its squared L2 distance.
struct Neighbour {
    long long label = -1;
    float distance = 0;
};

// The text retrieval reads from a ContentString: the first Body element's
// content when there is one, otherwise the whole content, tags included.
std::string retrieval_text(std::string_view content);

// Consecutive pieces of `piece_chars` code points (the last one shorter); an
// empty text gives none.
std::vector<std::string> cut_pieces(std::string_view text, size_t piece_chars = RETRIEVAL_CHUNK_CHARS);

// The chunks of every source in the given order.
std::vector<RetrievalChunk> chunk_sources(const SourceList& sources);

// Progress text before batch `position` of `count`: "Embedding Joint {pct}%".
std::string embedding_progress_text(size_t position, size_t count);

// A flat L2 index over `rows` (row-major, `dimension` floats each) with the
// given passages, one per row; std::nullopt with *error when they do not fit.
std::optional<CompositeIndex> make_composite_index(size_t dimension, const std::vector<float>& rows,
                                                   std::vector<RetrievalChunk> chunks,
                                                   std::string* error = nullptr);

// The exact k nearest stored vectors to `query`, nearest first (equal
// distances by position); fewer when the index holds fewer. Throws what FAISS
// or the allocator throws.
std::vector<Neighbour> nearest_neighbours(const CompositeIndex& index, const std::vector<float>& query,
                                          long long k);

// The `k` passages nearest to `query`, nearest first, each as "[Source: key]\n"
// and its text, joined by the "[Next Chunk]" separator; the no-context marker
// when none is found and "[RAG Joint Error] ..." when the search cannot run.
std::string nearest_passages(const CompositeIndex& index, const std::vector<float>& query, long long k);

// The BLAS and LAPACK libraries FAISS uses are loaded on its first call into
// them and kept on one thread, so that searches on run threads do not each
// spawn a full pool; the pool the library starts as it loads is ended then.

// Whether the BLAS library's worker pool runs (false for a BLAS without one,
// and before the first search).
bool math_pool_running();

// Whether a search has loaded the BLAS library yet.
bool math_library_loaded();

}  // namespace orvex
