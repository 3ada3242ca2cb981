// Table operations on a 1,000,000-row, 8-column entry, against loading the same
// CSV into an entry (BM_LoadCsv), which is the yardstick: an operation from entry
// text to entry text should stay within three times the load.
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"

#include "bench_csv.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using orvex::TableProcessor;

// Times table operations over one shared input. The CSV and the entry made from it are each built
// once, on first use, and kept in function statics, so every benchmark reads the same text. Each
// one hands a callable to measure, which times it and then has finish set the throughput.
const std::string& csv_input() {
    // Every 50th code is left out: missing cells go through every operation.
    static const std::string s = make_csv(1000000, 50);
    return s;
}

const std::string& entry() {
    static const std::string s = *orvex::delimited_to_content(csv_input(), ',', "bench");
    return s;
}

void finish(benchmark::State& state) {
    // Even the CSV load is counted in entry bytes, so rates compare directly: an operation at a
    // third of BM_LoadCsv's rate takes three times as long.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(entry().size()));
}

// One operation per iteration, its result kept from the optimiser.
template <class Op>
void measure(benchmark::State& state, Op op) {
    for (auto _ : state) {
        // The result is destroyed at the end of each pass, so freeing it is part of the measured
        // time.
        auto out = op();
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}

void BM_LoadCsv(benchmark::State& state) {
    // Fetched before the loop so that generating the CSV is not timed. The entry is first needed
    // in finish, after the timed loop, so later benchmarks in the same run find it ready.
    const std::string& in = csv_input();
    measure(state, [&] { return orvex::delimited_to_content(in, ',', "bench"); });
}
BENCHMARK(BM_LoadCsv)->Unit(benchmark::kMillisecond);

void BM_ContentToDf(benchmark::State& state) {
    measure(state, [] { return TableProcessor::_content_to_df(entry()); });
}
BENCHMARK(BM_ContentToDf)->Unit(benchmark::kMillisecond);

// Reads and writes with no operation between; the time beyond BM_ContentToDf is the cost of
// writing.
void BM_ReadWrite(benchmark::State& state) {
    measure(state,
            [] { return TableProcessor::_df_to_content(TableProcessor::_content_to_df(entry()), "bench"); });
}
BENCHMARK(BM_ReadWrite)->Unit(benchmark::kMillisecond);

void BM_DropColumns(benchmark::State& state) {
    measure(state, [] { return TableProcessor::drop_columns(entry(), "bench", {"ratio", "note"}); });
}
BENCHMARK(BM_DropColumns)->Unit(benchmark::kMillisecond);

// The code column has the gaps, so with every 50th of 1,000,000 cells left out, the join meets
// 20,000 missing ones.
void BM_ConcatColumns(benchmark::State& state) {
    measure(state, [] {
        return TableProcessor::concat_columns(entry(), "bench", {"name", "code"}, "label", " - ",
                                              std::vector<bool>{false, true});
    });
}
BENCHMARK(BM_ConcatColumns)->Unit(benchmark::kMillisecond);

void BM_SubsetFilter(benchmark::State& state) {
    // Built once outside the loop and captured by reference, so its construction is not timed.
    const std::vector<orvex::CellValue> values = {std::string("alpha beta"), std::string("maple ember")};
    measure(state, [&] { return TableProcessor::create_subset_filter(entry(), "bench", "name", values); });
}
BENCHMARK(BM_SubsetFilter)->Unit(benchmark::kMillisecond);

void BM_SubsetNumerical(benchmark::State& state) {
    measure(state, [] {
        return TableProcessor::create_subset_numerical(entry(), "bench", "price", "Between", "100", "600");
    });
}
BENCHMARK(BM_SubsetNumerical)->Unit(benchmark::kMillisecond);

void BM_SubsetSample(benchmark::State& state) {
    measure(state,
            [] { return TableProcessor::create_subset_sample(entry(), "bench", std::nullopt, 0.5, 42); });
}
BENCHMARK(BM_SubsetSample)->Unit(benchmark::kMillisecond);

void BM_UniqueValues(benchmark::State& state) {
    measure(state, [] { return TableProcessor::get_unique_values(entry(), "code"); });
}
BENCHMARK(BM_UniqueValues)->Unit(benchmark::kMillisecond);

void BM_ColumnStats(benchmark::State& state) {
    measure(state, [] { return TableProcessor::get_column_stats(entry(), "price"); });
}
BENCHMARK(BM_ColumnStats)->Unit(benchmark::kMillisecond);

}  // namespace
