#include "orvex_engine/brain/retrieval_index.h"

#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>

#include <vector>

namespace {

// The BLAS library comes in with the first search that needs it, its worker
// pool (started as the library loads) is ended then, and searches still give
// their answers on the one thread left.
TEST(MathThreads, TheLibraryLoadsOnTheFirstSearchWithoutItsPool) {
    EXPECT_FALSE(orvex::math_library_loaded());
    EXPECT_FALSE(orvex::math_pool_running());

    // Enough vectors that FAISS hands the distances to BLAS.
    constexpr int DIM = 32, COUNT = 4096;
    std::vector<float> data(static_cast<size_t>(DIM) * COUNT);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    faiss::IndexFlatL2 index(DIM);
    index.add(COUNT, data.data());
    std::vector<float> queries(data.begin(), data.begin() + 32 * DIM);
    std::vector<float> distances(32);
    std::vector<faiss::Index::idx_t> labels(32);
    index.search(32, queries.data(), 1, distances.data(), labels.data());
    for (int q = 0; q < 32; ++q) {
        EXPECT_NEAR(distances[static_cast<size_t>(q)], 0.0f, 1e-4f) << q;  // BLAS rounding
        // The query is one of the stored vectors, or an equal one.
        EXPECT_EQ(std::vector<float>(data.begin() + labels[static_cast<size_t>(q)] * DIM,
                                     data.begin() + (labels[static_cast<size_t>(q)] + 1) * DIM),
                  std::vector<float>(queries.begin() + q * DIM, queries.begin() + (q + 1) * DIM))
            << q;
    }
    EXPECT_TRUE(orvex::math_library_loaded());
    EXPECT_FALSE(orvex::math_pool_running());
}

}  // namespace
