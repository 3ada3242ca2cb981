// Run history saving on a large history: 200 runs x 20 nodes, each entry with
// a 2 KB prompt and a 2 KB output (about 17 MB on disk). One full save against
// a burst of 1,000 node updates followed by the end-of-run flush; coalescing
// should keep the burst near the cost of one save. A cold save (a load, then
// the first save after a change) finds each earlier run's text in the file it
// loaded. At 100 MB: one change and its save on a history built in memory
// against the same on the history loaded from its file, and a save with
// nothing changed after a load.
#include "core/history/history.h"
#include "core/settings/config.h"
#include "support/json_io.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;
using support::json;

namespace {

constexpr int RUNS = 200;
constexpr int NODES = 20;
constexpr size_t TEXT_BYTES = 2048;

// The letter index is computed in size_t, so a seed that is negative as a char wraps round and the
// remainder still falls in 0 to 25. Seed 'p' (112) gives 112 % 26 = 8, 'i', then 119 % 26 = 15,
// 'p'. Since 7 and 26 share no factor, the text repeats only after 26 bytes.
std::string text_of(size_t bytes, char seed) {
    std::string out;
    out.reserve(bytes);
    for (size_t i = 0; i < bytes; ++i) out += static_cast<char>('a' + (seed + i * 7) % 26);
    return out;
}

// Owns a temporary data directory and the history of RUNS runs that the first three benchmarks
// share. What one benchmark adds stays for the next, so they do not start from identical
// histories.
class LargeHistory {
  public:
    LargeHistory() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora_history_bench_" + std::to_string(rd()));
        fs::create_directories(dir);
        // The data directory is redirected before any history manager exists, so the benchmark's
        // saves land in the temporary folder and not in the user's own data.
        setenv("VELMORA_DATA_DIR", dir.string().c_str(), 1);
        config::set_data_dir(dir.string());

        json runs = json::array();
        // One run fewer than RUNS, because start_new_run below adds the last one: 199 finished
        // runs and one current, 200 x 20 x 4,096 bytes or about 16.4 MB of text.
        for (int r = 0; r < RUNS - 1; ++r) {
            json nodes = json::object();
            for (int n = 0; n < NODES; ++n) {
                core::RunNodeEntry entry = core::RunNodeEntry::registered("Worker " + std::to_string(n));
                entry.status = "done";
                entry.start_time = "10:00:00";
                entry.end_time = "10:00:05";
                entry.input_prompt = text_of(TEXT_BYTES, static_cast<char>(r + n));
                entry.output = text_of(TEXT_BYTES, static_cast<char>(r * 3 + n));
                entry.usage = orvex::UsageRecord{"gemini-2.5-flash", 4.25, 512, 512, false};
                nodes[std::to_string(n)] = entry.to_json();
            }
            // Eight hex digits and the terminator fit easily in 16 bytes; run 198 becomes
            // "000000c6".
            char id[16];
            std::snprintf(id, sizeof id, "%08x", r);
            runs.push_back(json{{"run_id", id},
                                {"timestamp", "2025-01-01 10:00:00"},
                                {"type", "Full Plan"},
                                {"status", "completed"},
                                {"nodes", std::move(nodes)}});
        }
        history = std::make_unique<core::HistoryManager>();
        history->replace_file(runs, 2);
        history->start_new_run("Full Plan");
        std::vector<core::NodeRef> refs;
        for (int n = 0; n < NODES; ++n) refs.push_back({n, "Worker " + std::to_string(n)});
        history->register_nodes(refs);
        history->save_history();
        // Measured once, after the save has put the file on disk, so the file_MB counter leaves
        // out the runs that the timed loops add later.
        file_bytes = fs::file_size(config::HISTORY_FILE.get());
    }

    ~LargeHistory() {
        // The manager goes before its directory, so nothing it still does on the way out meets a
        // missing folder. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        history.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    std::unique_ptr<core::HistoryManager> history;
    size_t file_bytes = 0;
};

// Built on the first call, which each benchmark makes before its timing loop, so the set-up is not
// timed and later calls reuse the same history.
LargeHistory& large_history() {
    static LargeHistory instance;
    return instance;
}

// The change each timed save writes: a new run with one started node.
void one_change(core::HistoryManager& history) {
    static const std::string prompt = text_of(TEXT_BYTES, 'p');
    history.start_new_run("Manual");
    history.update_node_start(0, "Worker", prompt);
}

// Each iteration makes its change with the clock stopped, so only the save is timed, and it has
// something new to write.
void BM_FullSave(benchmark::State& state) {
    auto& fixture = large_history();
    for (auto _ : state) {
        state.PauseTiming();
        one_change(*fixture.history);
        state.ResumeTiming();
        if (!fixture.history->save_history()) state.SkipWithError("save failed");
    }
    state.counters["file_MB"] = static_cast<double>(fixture.file_bytes) / 1e6;
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlike the other benchmarks, this one times the updates together with the save that ends them.
void BM_ThousandUpdatesThenFlush(benchmark::State& state) {
    auto& fixture = large_history();
    const std::string output = text_of(TEXT_BYTES, 'q');
    const std::string prompt = text_of(TEXT_BYTES, 'p');
    for (auto _ : state) {
        const size_t writes_before = fixture.history->file_writes();
        // Even steps start even-numbered nodes and odd steps give output to odd-numbered ones, so
        // each of the 20 nodes is updated 50 times.
        for (int i = 0; i < 1000; ++i) {
            if (i % 2 == 0) {
                fixture.history->update_node_start(i % NODES, "Worker", prompt);
            } else {
                fixture.history->update_node_output(i % NODES, output, "working");
            }
        }
        if (!fixture.history->save_history()) state.SkipWithError("save failed");
        // Assigned, not added up, so the counter shows the file writes of the last iteration only.
        state.counters["writes"] = static_cast<double>(fixture.history->file_writes() - writes_before);
    }
}
BENCHMARK(BM_ThousandUpdatesThenFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load runs with the clock stopped, and it must come before the change, which it would
// otherwise replace with the file's contents.
void BM_ColdSave(benchmark::State& state) {
    auto& fixture = large_history();
    for (auto _ : state) {
        state.PauseTiming();
        fixture.history->load_history();
        one_change(*fixture.history);
        state.ResumeTiming();
        if (!fixture.history->save_history()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_ColdSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// About 100 MB: 1,150 runs of 20 nodes, built through the history's own calls.
constexpr int LARGE_RUNS = 1150;

// Holds one large history in one of two forms, built or loaded. Its constructor moves the data
// directory, so it is created only when a 100 MB benchmark first asks for it, after the smaller
// history's benchmarks in their registered order.
class HundredMegabytes {
  public:
    HundredMegabytes() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora_history_bench_" + std::to_string(rd()));
        fs::create_directories(dir);
        setenv("VELMORA_DATA_DIR", dir.string().c_str(), 1);
        config::set_data_dir(dir.string());
        built = std::make_unique<core::HistoryManager>(std::chrono::hours(24));
        std::vector<core::NodeRef> refs;
        for (int n = 0; n < NODES; ++n) refs.push_back({n, "Worker " + std::to_string(n)});
        // 1,150 x 20 x 4,096 bytes is about 94 MB of text; the JSON around it brings the file near
        // 100 MB.
        for (int r = 0; r < LARGE_RUNS; ++r) {
            built->start_new_run("Full Plan");
            built->register_nodes(refs);
            for (int n = 0; n < NODES; ++n) {
                built->update_node_start(n, "Worker " + std::to_string(n),
                                         text_of(TEXT_BYTES, static_cast<char>(r + n)));
                built->update_node_output(n, text_of(TEXT_BYTES, static_cast<char>(r * 3 + n)), "done",
                                          json(),
                                          orvex::UsageRecord{"gemini-2.5-flash", 4.25, 512, 512, false});
            }
        }
        // This save also writes the file that from_file reads later, so it has to finish before
        // the built history is dropped.
        built->save_history();
        file_bytes = fs::file_size(config::HISTORY_FILE.get());
    }

    ~HundredMegabytes() {
        built.reset();
        loaded.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The history loaded from the file the built one wrote (which then goes).
    core::HistoryManager& from_file() {
        // The switch happens once and cannot be undone: the built history is freed first, so the
        // two large ones are never held together, and later calls return the loaded one.
        if (!loaded) {
            built.reset();
            loaded = std::make_unique<core::HistoryManager>(std::chrono::hours(24));
        }
        return *loaded;
    }

    fs::path dir;
    std::unique_ptr<core::HistoryManager> built, loaded;
    size_t file_bytes = 0;
};

HundredMegabytes& hundred_megabytes() {
    static HundredMegabytes instance;
    return instance;
}

void BM_SaveAfterChange100MB_BuiltInMemory(benchmark::State& state) {
    auto& fixture = hundred_megabytes();
    // Once from_file has run, there is no built history left to measure, so this benchmark has to
    // come before the two that load.
    if (!fixture.built) {
        state.SkipWithError("the built history is gone");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        one_change(*fixture.built);
        state.ResumeTiming();
        if (!fixture.built->save_history()) state.SkipWithError("save failed");
    }
    state.counters["file_MB"] = static_cast<double>(fixture.file_bytes) / 1e6;
}
BENCHMARK(BM_SaveAfterChange100MB_BuiltInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Each save follows a fresh load, so none finds the texts of an earlier save.
void BM_SaveAfterChange100MB_LoadedFromFile(benchmark::State& state) {
    auto& history = hundred_megabytes().from_file();
    for (auto _ : state) {
        state.PauseTiming();
        history.load_history();
        one_change(history);
        state.ResumeTiming();
        if (!history.save_history()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveAfterChange100MB_LoadedFromFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

// No change is made between the load and the save. The writes counter adds up over all iterations,
// so 0 means that no save wrote the file.
void BM_SaveUnchanged100MB_LoadedFromFile(benchmark::State& state) {
    auto& history = hundred_megabytes().from_file();
    size_t writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        history.load_history();
        // Read after the load, so that only writes made by the save are counted.
        const size_t before = history.file_writes();
        state.ResumeTiming();
        if (!history.save_history()) state.SkipWithError("save failed");
        writes += history.file_writes() - before;
    }
    state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_SaveUnchanged100MB_LoadedFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
