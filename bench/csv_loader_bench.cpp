/*
 * Times, inside one process, the turning of a generated CSV text into entry text and the reading
 * of that entry text back into a table. The benchmarks share one input, built once, so their times
 * refer to the same data.
 */
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"

#include "bench_csv.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

const std::string& csv_input() {
    // Built on the first call and then kept; callers fetch it before their timed loop, so making
    // it is not measured.
    static const std::string s = make_csv(1000000);
    return s;
}

void BM_CsvToContent(benchmark::State& state) {
    const std::string& in = csv_input();
    for (auto _ : state) {
        auto content = orvex::delimited_to_content(in, ',', "bench");
        if (!content) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
    state.counters["input_MB"] = static_cast<double>(in.size()) / 1e6;
}
// Wall time sets the rate here, because the calling thread's processor time would miss work done
// on other threads.
BENCHMARK(BM_CsvToContent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text read by one thread, as a machine with one processor reads it.
void BM_CsvToContentOneThread(benchmark::State& state) {
    const std::string& in = csv_input();
    for (auto _ : state) {
        auto content = orvex::detail::delimited_to_content_in_pieces(in, ',', "bench", 1);
        if (!content) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_CsvToContentOneThread)->Unit(benchmark::kMillisecond);

// The table windows' path: the same table read back from its entry text into memory.
void BM_ContentToTable(benchmark::State& state) {
    // Converted once, ahead of the loop, so only the reading back is timed.
    static const std::string content = *orvex::delimited_to_content(csv_input(), ',', "bench");
    for (auto _ : state) {
        orvex::Table t = orvex::TableProcessor::_content_to_df(content);
        benchmark::DoNotOptimize(t);
    }
    // Counts bytes of entry text, not of CSV, so this rate is not directly comparable with those
    // above.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_ContentToTable)->Unit(benchmark::kMillisecond);

}  // namespace
