// apply_llm_transformation over a 1,000,000-row column of 2,000 distinct texts,
// answered at once by a scripted router: the goal is under 2 s per call, and
// each distinct value goes to the model once (67 calls of at most 30 values).
#include "orvex_engine/data/table_processor.h"

#include "fakes/routed_text_mapper.h"
#include "fakes/scripted_router.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

namespace {

using orvex::TableProcessor;

constexpr size_t ROWS = 1000000;
constexpr size_t DISTINCT = 2000;

const std::string& entry() {
    static const std::string s = [] {
        std::mt19937 random(7);
        std::string text = "id|city|note\n";
        for (size_t r = 0; r < ROWS; ++r) {
            text += std::to_string(r) + "|";
            // Every 100th cell is missing; missing cells are never sent.
            if (r % 100 != 99) text += "City name " + std::to_string(random() % DISTINCT);
            text += "|x\n";
        }
        return "<SourceTable name='bench'>\n" + text + "\n</SourceTable>";
    }();
    return s;
}

void BM_LlmTransformation(benchmark::State& state) {
    const orvex::TextConfigs configs{{"city", orvex::TextColumnConfig{}}};
    size_t calls = 0;
    for (auto _ : state) {
        auto router = std::make_shared<fakes::ScriptedRouter>();
        fakes::RoutedTextMapper analyst(router, "instant");
        auto out = TableProcessor::apply_llm_transformation(entry(), "bench", {}, {}, configs, &analyst);
        benchmark::DoNotOptimize(out);
        calls = router->generate_calls().size();
    }
    state.counters["model_calls"] = static_cast<double>(calls);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}
BENCHMARK(BM_LlmTransformation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
