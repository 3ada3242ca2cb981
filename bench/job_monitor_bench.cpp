// The Job Monitor, offscreen, over a history file of 200 finished runs (10
// nodes each) and a current run whose fan-out node has 2,000 chunks and is
// the one shown. One timer tick after a change notice: the lists are diffed
// and, when the shown entry changed (one more chunk), its text view is
// rebuilt and styled. The goal for one tick is under 20 ms on the window thread.
#include "core/history/history.h"
#include "core/settings/config.h"
#include "offscreen_app.h"
#include "support/json_io.h"
#include "ui/monitor/job_monitor_window.h"

#include <QApplication>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;
using support::json;

namespace {

constexpr int RUNS = 200;
constexpr int NODES = 10;
constexpr int CHUNKS = 2000;
constexpr long long FAN_OUT_NODE = 42;

QApplication& app() {
    return bench::offscreen_app();
}

std::string chunk_output(int i) {
    return "**Row " + std::to_string(i) + "**: the customer asked about `order " + std::to_string(i * 7) +
           "` and was answered *politely*.";
}

struct Setup {
    fs::path dir;
    std::unique_ptr<core::HistoryManager> history;
    std::unique_ptr<ui::JobMonitorWindow> window;
    std::string run_id;
    int chunks = 0;

    Setup() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora_monitor_bench_" + std::to_string(rd()));
        fs::create_directories(dir);
        config::set_data_dir(dir.string());
        json runs = json::array();
        for (int r = 0; r < RUNS; ++r) {
            json nodes = json::object();
            for (int n = 0; n < NODES; ++n) {
                core::RunNodeEntry entry = core::RunNodeEntry::registered("Worker " + std::to_string(n));
                entry.status = "done";
                entry.start_time = "10:00:0" + std::to_string(n % 10);
                entry.end_time = "10:00:59";
                entry.input_prompt = std::string(1024, 'p');
                entry.output = std::string(1024, 'o');
                nodes[std::to_string(n)] = entry.to_json();
            }
            char id[16];
            std::snprintf(id, sizeof id, "%08x", r);
            runs.push_back(json{{"run_id", id},
                                {"timestamp", "2099-01-01 10:00:00"},
                                {"type", "Full Plan"},
                                {"status", r % 5 == 0 ? "cancelled" : "completed"},
                                {"nodes", nodes}});
        }
        support::save_json_file(config::HISTORY_FILE.get(), runs, 2);
        history = std::make_unique<core::HistoryManager>(std::chrono::hours(24));
        history->load_history();

        run_id = history->start_new_run("Full Plan");
        history->register_nodes({core::NodeRef{1, "Source"}, core::NodeRef{FAN_OUT_NODE, "Row analyst"},
                                 core::NodeRef{43, "Writer"}},
                                run_id);
        history->update_node_start(1, "Source", "Read it", run_id);
        history->update_node_output(1, "done", core::NODE_DONE, json(), std::nullopt, run_id);
        history->update_node_start(FAN_OUT_NODE, "Row analyst", "Classify each row", run_id);
        std::string consolidated;
        for (; chunks < CHUNKS; ++chunks) {
            add_chunk();
            consolidated += "--- Batch " + std::to_string(chunks) + " ---\n" + chunk_output(chunks) + "\n\n";
        }
        history->update_node_output(FAN_OUT_NODE, consolidated, core::NODE_WORKING, json(), std::nullopt,
                                    run_id);

        window = std::make_unique<ui::JobMonitorWindow>(nullptr, *history, ui::MonitorCallbacks{});
        window->show();
        QCoreApplication::processEvents();
        window->select_run(run_id);
        window->select_node(std::to_string(FAN_OUT_NODE));
        window->auto_refresh();
    }
    ~Setup() {
        window.reset();
        history.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void add_chunk() {
        history->append_sub_agent(FAN_OUT_NODE,
                                  json{{"name", "Batch " + std::to_string(chunks)},
                                       {"input", "row " + std::to_string(chunks) + " | text of the row"},
                                       {"output", chunk_output(chunks)}},
                                  run_id);
    }
};

Setup& setup() {
    app();
    static Setup* instance = new Setup();
    return *instance;
}

// The run goes on elsewhere (another node of it changes): lists only.
void BM_TickShownEntryUnchanged(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        s.history->update_node_output(43, "draft " + std::to_string(s.chunks++), core::NODE_WORKING, json(),
                                      std::nullopt, s.run_id);
        state.ResumeTiming();
        s.window->auto_refresh();
    }
    state.SetLabel("goal < 20 ms");
}
BENCHMARK(BM_TickShownEntryUnchanged)->Unit(benchmark::kMillisecond);

// One more chunk of the shown fan-out node: its text view is rebuilt.
void BM_TickShownFanOutGrew(benchmark::State& state) {
    Setup& s = setup();
    const size_t before = s.window->text_rebuilds();
    for (auto _ : state) {
        state.PauseTiming();
        s.add_chunk();
        ++s.chunks;
        state.ResumeTiming();
        s.window->auto_refresh();
    }
    if (s.window->text_rebuilds() - before != static_cast<size_t>(state.iterations()))
        state.SkipWithError("the text view was not rebuilt at every tick");
    state.SetLabel("goal < 20 ms");
}
BENCHMARK(BM_TickShownFanOutGrew)->Unit(benchmark::kMillisecond);

// Choosing the fan-out node (after a small one): its whole view of the
// chunks (2,000 and those the benchmark above added) is built and styled.
void BM_ShowTheFanOutNode(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        s.window->select_node("1");  // a small view first, so the next choice builds the whole one
        s.window->select_node(std::to_string(FAN_OUT_NODE));
    }
    state.SetLabel("no goal; once per selection");
}
BENCHMARK(BM_ShowTheFanOutNode)->Unit(benchmark::kMillisecond);

}  // namespace
