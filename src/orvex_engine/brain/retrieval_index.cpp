/*
 * Cuts source texts into passages, builds a flat L2 index over their embeddings and answers
 * nearest-passage queries as text. The link between the steps is position: passage i, row i and
 * squared length i belong together, and a search label is that same i. A search normally gets its
 * distances from the stored lengths and one matrix-vector product, and falls back to FAISS's own
 * search when the lengths do not fit. The neighbour search throws on bad input, and the passage
 * lookup turns those exceptions into a marked error text.
 */
#include "orvex_engine/brain/retrieval_index.h"

#include "support/error.h"
#include "support/text.h"

#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <stdexcept>

// The BLAS that FAISS links (Fortran interface, 32-bit integers as FAISS uses it).
extern "C" int sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a,
                      const int* lda, const float* x, const int* incx, const float* beta, float* y,
                      const int* incy);

namespace orvex {

std::string retrieval_text(std::string_view content) {
    constexpr std::string_view OPEN = "<Body>";
    constexpr std::string_view CLOSE = "</Body>";
    // The closing tag is looked for only after the opening one, so "a<Body>x</Body>b" gives "x".
    // An opening tag that is never closed leaves the whole content in use.
    size_t open = content.find(OPEN);
    if (open == std::string_view::npos) return std::string(content);
    size_t start = open + OPEN.size();
    size_t close = content.find(CLOSE, start);
    if (close == std::string_view::npos) return std::string(content);
    return std::string(content.substr(start, close - start));
}

std::vector<std::string> cut_pieces(std::string_view text, size_t piece_chars) {
    std::vector<std::string> pieces;
    // A size of zero would take nothing off the text, and the loop below would never end.
    if (piece_chars == 0) piece_chars = RETRIEVAL_CHUNK_CHARS;
    // Walk forward piece by piece so long texts stay linear.
    while (!text.empty()) {
        // The size counts code points while the view is cut in bytes, so the offset is converted
        // to keep multi-byte characters whole.
        size_t bytes = support::text::byte_offset(text, piece_chars);
        pieces.emplace_back(text.substr(0, bytes));
        text.remove_prefix(bytes);
    }
    return pieces;
}

std::vector<RetrievalChunk> chunk_sources(const SourceList& sources) {
    std::vector<RetrievalChunk> chunks;
    for (const auto& [key, content] : sources) {
        // Pieces never span two sources. With the default size, a text of 4500 code points gives
        // pieces of 2000, 2000 and 500, all under the same key.
        for (auto& piece : cut_pieces(retrieval_text(content))) chunks.push_back({key, std::move(piece)});
    }
    return chunks;
}

std::string embedding_progress_text(size_t position, size_t count) {
    // Integer division rounds down: position 1 of 3 gives 33. A count of zero gives 0 instead of
    // dividing by zero.
    size_t percent = count == 0 ? 0 : position * 100 / count;
    return "Embedding Joint " + std::to_string(percent) + "%";
}

std::optional<CompositeIndex> make_composite_index(size_t dimension, const std::vector<float>& rows,
                                                   std::vector<RetrievalChunk> chunks, std::string* error) {
    auto fail = [&](std::string text) -> std::optional<CompositeIndex> {
        support::set_error(error, std::move(text));
        return std::nullopt;
    };
    if (dimension == 0) return fail("embedding vectors are empty");
    // FAISS reads the rows through a bare pointer, so the sizes must agree first: 3 passages of
    // dimension 4 need exactly 12 floats.
    if (rows.size() != chunks.size() * dimension)
        return fail(std::to_string(rows.size()) + " vector values for " + std::to_string(chunks.size()) +
                    " passages of dimension " + std::to_string(dimension));
    try {
        auto index = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dimension));
        // The flat index copies the vectors, so it does not depend on the caller's rows
        // afterwards.
        index->add(static_cast<faiss::Index::idx_t>(chunks.size()), rows.data());
        auto norms = std::make_shared<std::vector<float>>(chunks.size());
        // Row by row: FAISS's batch helper would start an OpenMP team per build.
        for (size_t i = 0; i < chunks.size(); ++i)
            (*norms)[i] = faiss::fvec_norm_L2sqr(index->get_xb() + i * dimension, dimension);
        // The passages are moved only here, after their count has served for the index and the
        // norms.
        return CompositeIndex{std::move(index),
                              std::make_shared<const std::vector<RetrievalChunk>>(std::move(chunks)),
                              std::move(norms)};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::vector<Neighbour> nearest_neighbours(const CompositeIndex& composite, const std::vector<float>& query,
                                          long long k) {
    if (!composite.index) throw std::invalid_argument("no index");
    const faiss::IndexFlatL2& index = *composite.index;
    if (query.size() != static_cast<size_t>(index.d))
        throw std::invalid_argument("query embedding has " + std::to_string(query.size()) +
                                    " values, the index " + std::to_string(index.d));
    const size_t count = static_cast<size_t>(std::max<faiss::Index::idx_t>(index.ntotal, 0));
    if (k <= 0 || count == 0) return {};
    // Beyond the stored vectors FAISS only pads with -1, so asking for more
    // would just allocate.
    const size_t wanted = static_cast<size_t>(std::min<long long>(k, static_cast<long long>(count)));
    std::vector<Neighbour> out;

    // Without one norm per vector the expansion below cannot be used, and the 32-bit BLAS
    // interface cannot take a count above INT_MAX. FAISS's own search handles both cases.
    if (!composite.norms || composite.norms->size() != count || count > static_cast<size_t>(INT_MAX)) {
        std::vector<float> distances(wanted);
        std::vector<faiss::Index::idx_t> labels(wanted, -1);
        index.search(1, query.data(), static_cast<faiss::Index::idx_t>(wanted), distances.data(),
                     labels.data());
        // FAISS marks unfilled places with label -1, which are left out of the result.
        for (size_t i = 0; i < wanted; ++i)
            if (labels[i] >= 0) out.push_back({labels[i], distances[i]});
        return out;
    }

    // |y - q|^2 = |y|^2 - 2 y.q + |q|^2, with every y.q from one BLAS pass over
    // the vectors. For a single query FAISS compares pair by pair, which is
    // several times slower on large indexes; its batched search uses this same
    // expansion.
    std::vector<float> dots(count);
    const char trans = 'T';
    const int rows = index.d, columns = static_cast<int>(count), one = 1;
    const float alpha = 1, beta = 0;
    // Fortran reads matrices by column, so the row-major vectors appear as a matrix with one
    // stored vector per column. Transposing it yields one dot product per vector, and a beta of 0
    // means the old contents of the output do not count.
    sgemv_(&trans, &rows, &columns, &alpha, index.get_xb(), &rows, query.data(), &one, &beta, dots.data(),
           &one);
    float query_norm = 0;
    for (float v : query) query_norm += v * v;

    // Max-heap of the best `wanted` so far: its top is the worst kept.
    auto worse = [](const Neighbour& a, const Neighbour& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.label < b.label);
    };
    out.reserve(wanted);
    const float* norms = composite.norms->data();
    for (size_t i = 0; i < count; ++i) {
        // For y = (1, 2) and q = (1, 0) this is 5 - 2 * 1 + 1 = 4, the squared distance. Rounding
        // can push a near-zero result below zero, hence the clamp.
        float distance = std::max(0.0f, norms[i] - 2 * dots[i] + query_norm);
        Neighbour candidate{static_cast<long long>(i), distance};
        if (out.size() < wanted) {
            out.push_back(candidate);
            std::push_heap(out.begin(), out.end(), worse);
        } else if (worse(candidate, out.front())) {
            // The worst kept hit moves to the back, is overwritten and the heap restored. With two
            // wanted and distances 5, 3, 4, the 4 replaces the 5.
            std::pop_heap(out.begin(), out.end(), worse);
            out.back() = candidate;
            std::push_heap(out.begin(), out.end(), worse);
        }
    }
    // Turns the heap into ascending order, nearest first, with ties by position.
    std::sort_heap(out.begin(), out.end(), worse);
    return out;
}

std::string nearest_passages(const CompositeIndex& composite, const std::vector<float>& query, long long k) {
    std::vector<Neighbour> found;
    try {
        found = nearest_neighbours(composite, query, k);
    } catch (const std::exception& e) {
        return RAG_ERROR_PREFIX + std::string(e.what());
    }
    const auto& chunks = *composite.chunks;
    std::string out;
    bool any = false;
    for (const auto& hit : found) {
        // A label without a passage is skipped, so an index and passage list of different lengths
        // cannot cause a read out of bounds.
        if (hit.label < 0 || static_cast<size_t>(hit.label) >= chunks.size()) continue;
        const auto& chunk = chunks[static_cast<size_t>(hit.label)];
        if (any) out += RAG_CHUNK_SEPARATOR;
        out += "[Source: " + chunk.source + "]\n" + chunk.text;
        any = true;
    }
    return any ? out : std::string(RAG_NO_CONTEXT);
}

}  // namespace orvex
