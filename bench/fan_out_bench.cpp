// A row fan-out over a large table: 200,000 rows in chunks of 100 (2,000 model
// steps) and of 2,000 (100 steps) with a model that answers at once, so what is measured is the
// chunking, the per-chunk history updates and the final history save. The
// peak counters are the most heap held above the starting point, as a multiple
// of the table's text size (the goal is below 4).
#include "core/history/history.h"
#include "core/run/execution_core.h"
#include "core/run/node_executor.h"
#include "core/settings/config.h"
#include "core/workspace/graph_model.h"
#include "orvex_engine/brain/swarm_brain.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>

// The replacement operators below pair malloc with free; GCC's check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Live and peak heap bytes of every operator new in the process.
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void note_alloc(void* p) {
    if (!p) return;
    const long long now = live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(void* p) {
    if (p) live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size ? size : 1);
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using support::json;

constexpr size_t ROWS = 200000;

std::string big_table() {
    static const char* CITIES[] = {"Oslo", "Bergen", "Tromso", "Alta", "Bodo", "Molde", "Hamar", "Skien"};
    std::string s = "<SourceTable name='orders'>\nid|customer|city|amount|note\n";
    s.reserve(ROWS * 60);
    std::mt19937 rng(7);
    for (size_t i = 1; i <= ROWS; ++i) {
        s += std::to_string(i);
        s += "|customer ";
        s += std::to_string(rng() % 5000);
        s += '|';
        s += CITIES[rng() % 8];
        s += '|';
        s += std::to_string(rng() % 100000 / 100.0).substr(0, 6);
        s += "|order placed online\n";
    }
    s += "\n</SourceTable>";
    return s;
}

void BM_FanOutRows(benchmark::State& state) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("velmora_fan_out_bench_" + std::to_string(rd()));
    fs::create_directories(dir);
    config::set_data_dir(dir.string());

    core::Workspace workspace;
    core::GraphModel& graph = workspace.graph();
    core::HubHolder hubs(
        std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr, workspace.shared_cabinet()));
    core::HistoryManager history;
    core::ExecutionCore exec(workspace, hubs, history);
    exec.model_call = [](const core::ModelRequest& request) {
        return orvex::WorkResult{"Summary of the batch: nothing unusual.",
                                 orvex::UsageRecord{request.model, 0.01}, false};
    };
    const std::string content = big_table();
    const double table_bytes = static_cast<double>(content.size());
    workspace.cabinet().set("orders", content);
    json data = {{"model", "gemini-2.5-flash"},
                 {"prompt", "Summarise these orders."},
                 {"batch_config",
                  {{"enabled", true},
                   {"strategy", "Rows (Table)"},
                   {"threshold", std::to_string(state.range(0))},
                   {"target_source", "orders"},
                   {"skip_header", true}}}};
    graph.add_worker("Manager", core::DEFAULT_WORKER_ICON, 0.0, 0.0, core::NodeData(data), 1);

    double run_peak = 0;
    double save_peak = 0;
    size_t records = 0;
    auto ratio = [&](long long baseline) {
        return static_cast<double>(peak_bytes.load() - baseline) / table_bytes;
    };
    for (auto _ : state) {
        ::malloc_trim(0);
        const long long baseline = live_bytes.load();
        peak_bytes.store(baseline);

        core::RunContext run(history.start_new_run("Bench"));
        history.register_nodes({core::NodeRef{1, std::string("Manager")}}, run.run_id);
        core::NodeExecutor executor(exec);
        executor.run_node_logic(*graph.node(1), run);
        run_peak = std::max(run_peak, ratio(baseline));
        peak_bytes.store(live_bytes.load());
        history.save_history();
        save_peak = std::max(save_peak, ratio(baseline));

        state.PauseTiming();
        if (auto current = history.current_run_copy()) {
            if (const auto* entry = current->find_node("1")) records = entry->sub_agents.size();
        }
        history.delete_run(run.run_id);
        history.save_history();
        state.ResumeTiming();
    }
    // run: gathering, the chunk loop and its history updates (with any save
    // the history writer makes meanwhile); save: the end-of-run history write.
    state.counters["run_peak_x_table"] = run_peak;
    state.counters["save_peak_x_table"] = save_peak;
    state.counters["peak_x_table"] = std::max(run_peak, save_peak);
    state.counters["table_MB"] = table_bytes / 1e6;
    state.counters["chunks"] = static_cast<double>(records);

    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The argument is the rows per chunk.
BENCHMARK(BM_FanOutRows)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
