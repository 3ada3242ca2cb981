// The worker settings window with a 20 MB table as its fan-out target: a CSV
// file written to disk once, read by the loader into the cabinet, named by the
// prompt and chosen as the Rows target. Offscreen:
//   BM_KeyPressInInstruction - one key press and release in the instruction
//     box, until the handlers return to the event loop (goal: under 16 ms);
//     with a short prompt and with a 4 MB prompt.
//   BM_EstimateAfterLastKey - from the last key press until the estimate
//     label shows the count again (goal: within 1 s): the prompt's re-scan
//     waits 800 ms after the last key, then the target list and the count follow.
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "offscreen_app.h"
#include "orvex_engine/io/universal_loader.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/worker/ui_worker_config.h"
#include "window_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr size_t TABLE_BYTES = 20u << 20;
constexpr int ROWS_PER_AGENT = 100;

QApplication& app() {
    return bench::offscreen_app();
}

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("worker_config_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A CSV of about 20 MB on disk.
fs::path table_file() {
    const fs::path path = bench_dir() / "big_table.csv";
    if (fs::exists(path)) return path;
    std::ofstream out(path);
    out << "id,customer,region,amount,notes\n";
    size_t written = 0;
    for (long row = 0; written < TABLE_BYTES; ++row) {
        std::string line = std::to_string(row) + ",Customer " + std::to_string(row % 977) + ",Region " +
                           std::to_string(row % 13) + "," + std::to_string(row * 7 % 10000) +
                           ".25,some free text about the order number " + std::to_string(row) + "\n";
        written += line.size();
        out << line;
    }
    return path;
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
    std::string key;
    long long rows = 0;
};

Scene& scene() {
    static Scene* s = [] {
        app();
        auto* made = new Scene;
        config::set_data_dir((bench_dir() / "data").string());
        core::AppCoreOptions options;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.discover_at_start = false;
        made->services = std::make_unique<core::AppCore>(std::move(options));
        made->window = std::make_unique<ui::DrevantApp>(*made->services);
        // The figures go to the terminal, not to the window's console.
        made->window->console->_restore_std_streams();
        const orvex::ContentMap loaded = orvex::UniversalLoader::parse_file(table_file().string());
        if (loaded.empty()) {
            std::fprintf(stderr, "the loader read nothing from %s\n", table_file().c_str());
            std::exit(1);
        }
        made->key = loaded.front().first;
        made->services->cabinet().set(made->key, loaded.front().second);
        std::printf("target entry: %zu bytes\n", loaded.front().second.size());
        return made;
    }();
    return *s;
}

ui::WorkerConfigWindow* open_window(const std::string& prompt) {
    Scene& s = scene();
    core::NodeData data;
    data.set_prompt(prompt);
    core::BatchConfig batch = core::BatchConfig::panel_defaults();
    batch.enabled = true;
    batch.target_source = s.key;
    batch.threshold = std::to_string(ROWS_PER_AGENT);
    data.set_batch_config(batch);
    const core::NodeRecord node =
        s.services->graph().add_worker("Bench", core::DEFAULT_WORKER_ICON, 0, 0, data);
    s.window->open_config_window(node);
    ui::WorkerConfigWindow* window = s.window->open_config_windows[node.id()];
    bench::wait_or_exit([&] { return window->deferred_init_done(); }, 60000, "the window's set-up");
    // The first count reads and digests the entry.
    bench::wait_or_exit([&] { return window->estimate_label->text().contains(QStringLiteral("Raw")); }, 60000,
                        "the first estimate");
    window->prompt_editor->setFocus();
    QTextCursor end = window->prompt_editor->textCursor();
    end.movePosition(QTextCursor::End);
    window->prompt_editor->setTextCursor(end);
    return window;
}

std::string prompt_of(size_t filler_bytes) {
    std::string prompt = "Summarise each batch of orders by region.\n{{FILE:" + scene().key + "}}\n";
    std::string filler;
    while (filler.size() < filler_bytes)
        filler += "Context line with words that the model may need later on.\n";
    return filler + prompt;
}

void BM_KeyPressInInstruction(benchmark::State& state) {
    ui::WorkerConfigWindow* window = open_window(prompt_of(static_cast<size_t>(state.range(0))));
    bench::StepTimes steps(state, 16);
    for (auto _ : state) {
        steps.time([&] { QTest::keyClick(window->prompt_editor, Qt::Key_A); });
        QCoreApplication::processEvents();
    }
    steps.report();
    window->close_animate();
    QTest::qWait(50);
}
BENCHMARK(BM_KeyPressInInstruction)
    ->Arg(0)
    ->Arg(4 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void BM_EstimateAfterLastKey(benchmark::State& state) {
    ui::WorkerConfigWindow* window = open_window(prompt_of(static_cast<size_t>(state.range(0))));
    const QString shown = window->estimate_label->text();
    bench::StepTimes steps(state, 1000);
    for (auto _ : state) {
        window->estimate_label->setText(QStringLiteral("Est. Agents: -"));
        for (int i = 0; i < 5; ++i) QTest::keyClick(window->prompt_editor, Qt::Key_B);
        steps.time([&] {
            bench::wait_or_exit([&] { return window->estimate_label->text() == shown; }, 10000,
                                "the new estimate");
        });
    }
    steps.report();
    window->close_animate();
    QTest::qWait(50);
}
BENCHMARK(BM_EstimateAfterLastKey)
    ->Arg(0)
    ->Arg(4 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
