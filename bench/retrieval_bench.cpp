// A retrieval query once the memo holds the index and the query is embedded:
// the memo lookup (its key) and the exact search with the passages' text.
// Run pinned to one core (taskset -c 0) to see the single-core cost.
#include "orvex_engine/brain/retrieval_index.h"
#include "orvex_engine/brain/swarm_brain.h"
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

// 40 cabinet entries cut into `count` chunks between them, with the index of
// the corpus adopted for them, as a first query would have built it.
struct Hub {
    std::shared_ptr<orvex::SwarmBrain> brain;
    orvex::SourceRefs refs;
    orvex::SourceList texts;
};

Hub& hub(size_t count) {
    static std::map<size_t, std::unique_ptr<Hub>> built;
    auto& slot = built[count];
    if (slot) return *slot;
    const auto& data = corpus(count);
    slot = std::make_unique<Hub>();
    slot->brain = std::make_shared<orvex::SwarmBrain>();
    constexpr size_t SOURCES = 40;
    for (size_t i = 0; i < SOURCES; ++i) {
        const std::string key = "source_" + std::to_string(i);
        std::string content(count / SOURCES * orvex::RETRIEVAL_CHUNK_CHARS, static_cast<char>('a' + i % 26));
        slot->brain->file_cabinet.set(key, content);
        slot->refs.push_back({key, std::nullopt});
        slot->texts.emplace_back(key, std::move(content));
    }
    slot->brain->adopt_index(slot->texts, data.composite);
    slot->brain->get_source_index(slot->refs);  // the cabinet works out its digests once
    return *slot;
}

// The whole query as a prompt's retrieval makes it: sources by cabinet key,
// keyed by the digests the cabinet keeps. Goal: at most 30 ms for 100,000 chunks.
void BM_WholeQuery(benchmark::State& state) {
    const auto& data = corpus(static_cast<size_t>(state.range(0)));
    Hub& h = hub(static_cast<size_t>(state.range(0)));
    const int k = static_cast<int>(state.range(1));
    size_t next = 0;
    for (auto _ : state) {
        auto built = h.brain->get_source_index(h.refs);
        if (!built) {
            state.SkipWithError("the memo did not hold the index");
            break;
        }
        auto text = orvex::nearest_passages(*built, data.queries[next++ % data.queries.size()], k);
        benchmark::DoNotOptimize(text);
    }
    state.counters["goal_ms"] = 30;
}

// The same with the texts handed over, each digested at every query: what a
// query cost before the cabinet kept its digests.
void BM_WholeQueryDigestingEveryText(benchmark::State& state) {
    const auto& data = corpus(static_cast<size_t>(state.range(0)));
    Hub& h = hub(static_cast<size_t>(state.range(0)));
    const int k = static_cast<int>(state.range(1));
    size_t next = 0;
    for (auto _ : state) {
        auto built = h.brain->get_composite_embedding_index(h.texts);
        if (!built) {
            state.SkipWithError("the memo did not hold the index");
            break;
        }
        auto text = orvex::nearest_passages(*built, data.queries[next++ % data.queries.size()], k);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(BM_WholeQuery)
    ->Args({100000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_WholeQueryDigestingEveryText)
    ->Args({100000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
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
