/*
 * Times complete runs of a worker chain, from building the graph to the finished entry in the
 * history, under two model names. Each iteration makes its own workspace, hubs, history and
 * execution core, then starts the plan through a scheduler and waits for it. Hooks on the core
 * replace the connection check, the warning and the model call. The data directory is process-wide
 * configuration, so it points to a scratch folder for the whole loop and is reset afterwards.
 */
#include "core/history/history.h"
#include "core/run/execution_core.h"
#include "core/run/run_scheduler.h"
#include "core/settings/config.h"
#include "core/workspace/graph_model.h"
#include "orvex_engine/brain/swarm_brain.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A plan of n workers in one chain, placed on the canvas in reverse order, so
// that every pass of the flow finds exactly one ready node. The model answers at
// once; the time is the scheduler's, the executor's and the history's.
void run_chain(benchmark::State& state, const std::string& model) {
    const long long n = state.range(0);
    // The process id keeps benchmarks running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("velmora-sched-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    config::set_data_dir(dir.string());
    for (auto _ : state) {
        core::Workspace workspace;
        core::GraphModel& graph = workspace.graph();
        core::HubHolder hubs(
            std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr, workspace.shared_cabinet()));
        core::HistoryManager history;
        // For n = 3 the nodes are added as 3, 2, 1 but linked 1 to 2 to 3, so each node is added
        // before its predecessor.
        for (long long id = n; id >= 1; --id) {
            support::json data = {{"model", model}, {"prompt", "Continue the text"}};
            graph.add_worker("W" + std::to_string(id), core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                             core::NodeData(data), id);
        }
        for (long long id = 1; id < n; ++id) graph.add_connection(id, id + 1, core::PORT_RIGHT);
        core::ExecutionCore exec(workspace, hubs, history);
        exec.is_connected = [] { return true; };
        exec.execution_warning = [] { return std::optional<bool>(false); };
        exec.model_call = [](const core::ModelRequest& request) {
            return orvex::WorkResult{"reply of " + request.node_title, orvex::UsageRecord{request.model},
                                     false};
        };
        core::RunScheduler scheduler(exec);
        auto run_id = scheduler.run_plan();
        scheduler.wait_for_runs();
        // Declared last, so it is released before the scheduler, core and history are destroyed.
        auto lock = history.lock();
        if (!run_id || !history.current_run() || history.current_run()->status != core::RUN_COMPLETED) {
            state.SkipWithError("the run did not complete");
        }
    }
    // Configuration lets go of the folder before it is deleted.
    config::reset_for_tests();
    fs::remove_all(dir);
}

void BM_ReverseChainCloud(benchmark::State& state) {
    run_chain(state, "gemini-2.5-flash");
}
void BM_ReverseChainLocalQueue(benchmark::State& state) {
    run_chain(state, "Local: llama3");
}

// The second size has 100 times the nodes, so a time ratio far above 100 reveals worse than linear
// growth.
BENCHMARK(BM_ReverseChainCloud)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReverseChainLocalQueue)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
