/*
 * Times turning a large JSON array into indented text in memory, with no file involved. The
 * records are generated once, on first use, and shared by every iteration, so the loop measures
 * the writer alone. The result is reported as time, throughput and output size.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "support/json_io.h"

namespace {

using support::json;

// About 10 MB when written with indent 2: records shaped like the history and
// project files, with mixed-script text so the escaping path is exercised.
const json& record_set() {
    static const json records = [] {
        static const char* WORDS[] = {"report",  "Zoë",   "naïve",  "Straße", "données", "日本語", "😀",
                                      "quote\"", "tab\t", "line\n", "Ελλάδα", "résumé",  "plain",  "ascii"};
        // The fixed seed repeats the same sequence of draws on every run, so timings compare like
        // with like.
        std::mt19937 rng(1234);
        auto text = [&](int words) {
            std::string s;
            for (int i = 0; i < words; ++i) {
                if (i) s += ' ';
                s += WORDS[rng() % std::size(WORDS)];
            }
            return s;
        };
        json list = json::array();
        for (int i = 0; i < 10000; ++i) {
            json r = json::object();
            r["id"] = i;
            r["title"] = text(6);
            r["body"] = text(40);
            r["score"] = std::uniform_real_distribution<double>(0, 1000)(rng);
            // A whole number held as a double, next to the fractional score, so both forms of
            // floating-point output are written.
            r["weight"] = static_cast<double>(rng() % 100);
            // Widened before the shift, giving values up to just under 2^52, well past 32 bits.
            r["size"] = static_cast<uint64_t>(rng()) << 20;
            r["done"] = rng() % 2 == 0;
            r["parent"] = nullptr;
            r["tags"] = json::array({text(1), text(1), text(2)});
            // Covers nested, mixed and empty containers, which indent differently.
            r["steps"] =
                json::array({json::array({1, 2.5, "a"}), json::array(), json{{"k", text(3)}, {"n", -7}}});
            list.push_back(std::move(r));
        }
        return list;
    }();
    return records;
}

void BM_DumpJsonIndent2(benchmark::State& state) {
    const json& records = record_set();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = support::dump_json(records, 2);
        bytes = out.size();
        // Keeps the compiler from dropping the otherwise unused text.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_DumpJsonIndent2)->Unit(benchmark::kMillisecond);

}  // namespace
