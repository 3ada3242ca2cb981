// The search half of a retrieval query: the memo already holds the index and
// the query is embedded, so what is left is the exact search and the text.
#include "orvex_engine/brain/retrieval_index.h"

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t DIMENSION = 768;

struct Corpus {
    std::shared_ptr<faiss::IndexFlatL2> index;
    std::vector<orvex::RetrievalChunk> chunks;
    std::vector<std::vector<float>> queries;
};

const Corpus& corpus(size_t count) {
    static std::map<size_t, std::unique_ptr<Corpus>> built;
    auto& slot = built[count];
    if (slot) return *slot;
    orvex::limit_math_threads();  // as the hub does when it is built
    slot = std::make_unique<Corpus>();
    std::mt19937 random(42);
    std::normal_distribution<float> normal;
    std::vector<float> rows(count * DIMENSION);
    for (auto& v : rows) v = normal(random);
    slot->index = orvex::build_flat_index(DIMENSION, rows);
    slot->chunks.reserve(count);
    const std::string text(orvex::RETRIEVAL_CHUNK_CHARS, 'x');
    for (size_t i = 0; i < count; ++i) slot->chunks.push_back({"source_" + std::to_string(i % 40), text});
    for (int q = 0; q < 16; ++q) {
        std::vector<float> query(DIMENSION);
        for (auto& v : query) v = normal(random);
        slot->queries.push_back(std::move(query));
    }
    return *slot;
}

void BM_NearestPassages(benchmark::State& state) {
    const auto& data = corpus(static_cast<size_t>(state.range(0)));
    const long long k = state.range(1);
    size_t next = 0;
    for (auto _ : state) {
        auto text = orvex::nearest_passages(*data.index, data.chunks, data.queries[next++ % data.queries.size()], k);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_NearestPassages)
    ->Args({10000, 6})
    ->Args({100000, 5})
    ->Args({100000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
