// The search half of a retrieval query: the memo already holds the index and
// the query is embedded, so what is left is the exact search and the text.
// Run pinned to one core (taskset -c 0) to see the single-core cost.
#include "orvex_engine/brain/retrieval_index.h"
#include "support/hash.h"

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
    orvex::CompositeIndex composite;
    std::vector<std::vector<float>> queries;
};

const Corpus& corpus(size_t count) {
    static std::map<size_t, std::unique_ptr<Corpus>> built;
    auto& slot = built[count];
    if (slot) return *slot;
    orvex::limit_math_threads();  // as the hub does when it is built
    std::mt19937 random(42);
    std::normal_distribution<float> normal;
    std::vector<float> rows(count * DIMENSION);
    for (auto& v : rows) v = normal(random);
    std::vector<orvex::RetrievalChunk> chunks;
    chunks.reserve(count);
    const std::string text(orvex::RETRIEVAL_CHUNK_CHARS, 'x');
    for (size_t i = 0; i < count; ++i) chunks.push_back({"source_" + std::to_string(i % 40), text});
    slot = std::make_unique<Corpus>();
    slot->composite = *orvex::make_composite_index(DIMENSION, rows, std::move(chunks));
    for (int q = 0; q < 16; ++q) {
        std::vector<float> query(DIMENSION);
        for (auto& v : query) v = normal(random);
        slot->queries.push_back(std::move(query));
    }
    return *slot;
}

// What query_composite_data runs after the query embedding came back.
void BM_NearestPassages(benchmark::State& state) {
    const auto& data = corpus(static_cast<size_t>(state.range(0)));
    const long long k = state.range(1);
    size_t next = 0;
    for (auto _ : state) {
        auto text = orvex::nearest_passages(data.composite, data.queries[next++ % data.queries.size()], k);
        benchmark::DoNotOptimize(text);
    }
}

// FAISS's own one-query search over the same index, for comparison.
void BM_FaissSearch(benchmark::State& state) {
    const auto& data = corpus(static_cast<size_t>(state.range(0)));
    const auto k = static_cast<faiss::Index::idx_t>(state.range(1));
    std::vector<float> distances(static_cast<size_t>(k));
    std::vector<faiss::Index::idx_t> labels(static_cast<size_t>(k));
    size_t next = 0;
    for (auto _ : state) {
        data.composite.index->search(1, data.queries[next++ % data.queries.size()].data(), k,
                                     distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    }
}

// The memo lookup digests every source's content per query (SHA-256); this is
// its cost per megabyte range of source text.
void BM_ContentDigest(benchmark::State& state) {
    const std::string content(static_cast<size_t>(state.range(0)) << 20, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(support::sha256_hex(content));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}

}  // namespace

BENCHMARK(BM_NearestPassages)
    ->Args({10000, 6})
    ->Args({100000, 5})
    ->Args({100000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_FaissSearch)
    ->Args({100000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ContentDigest)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
