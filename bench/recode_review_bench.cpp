// The text recode's mapping review and exchange files: opening the review
// window over 500 editable rows (goal under 300 ms), offscreen, and writing and
// reading back a 100,000-entry mapping as a JSON and a CSV exchange file on
// disk (goal under 1 s each).
#include "core/table/mapping_exchange.h"
#include "offscreen_app.h"
#include "ui/table/mapping_review_window.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

QApplication& app() {
    return bench::offscreen_app();
}

// Sources count down from n to 1, so each is unique and they arrive in reverse. Replacements
// repeat after 997 entries: 500 rows all differ, while 100,000 rows share 997 values. Commas,
// quotes and the two-byte é give the file formats something to quote, escape and encode. With n =
// 500, i = 0 yields "customer name 500, Ltd", paired with Customer "0" café.
core::TextMapping mapping_of(size_t n) {
    core::TextMapping mapping;
    mapping.reserve(n);
    for (size_t i = 0; i < n; ++i)
        mapping.emplace_back("customer name " + std::to_string(n - i) + (i % 7 == 0 ? ", Ltd" : ""),
                             "Customer \"" + std::to_string(i % 997) + "\" caf\xC3\xA9");
    return mapping;
}

// Creates the directory when it is absent and leaves an existing one as it is, so callers can
// write to the returned path straight away.
std::string bench_file(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() / "velmora_recode_bench";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

void BM_ReviewWindowOpen500Rows(benchmark::State& state) {
    // The application object has to exist before any widget is constructed.
    app();
    const core::TextMapping mapping = mapping_of(500);
    // Allocated once and reused, so the pixel buffer's allocation stays out of the timed loop.
    static QImage image(640, 520, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        auto window = std::make_unique<ui::TextRecodeMappingReviewWindow>(nullptr, "customer", mapping,
                                                                          ui::MappingReviewHooks{});
        window->show();
        // Delivers the events that show() queued, so that their handling counts towards the
        // opening time.
        QCoreApplication::processEvents();
        QPainter painter(&image);
        window->render(&painter);
        benchmark::DoNotOptimize(window->row_entries.size());
        // Destruction is timed as well. The painter draws on the image, so it can outlive the
        // window.
        window.reset();
    }
    state.SetLabel("goal < 300 ms");
}
BENCHMARK(BM_ReviewWindowOpen500Rows)->Unit(benchmark::kMillisecond);

void BM_ExportMapping100k(benchmark::State& state, const char* name) {
    const core::TextMapping mapping = mapping_of(100000);
    const std::string path = bench_file(name);
    for (auto _ : state) {
        if (!core::export_mapping_file(path, "customer", mapping)) state.SkipWithError("export failed");
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    state.SetLabel("goal < 1000 ms");
}
BENCHMARK_CAPTURE(BM_ExportMapping100k, json, "mapping.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportMapping100k, csv, "mapping.csv")->Unit(benchmark::kMillisecond);

void BM_ImportMapping100k(benchmark::State& state, const char* name) {
    const std::string path = bench_file(name);
    // Writes its own input before timing starts, so the import doesn't depend on the export
    // benchmarks having run.
    if (!core::export_mapping_file(path, "customer", mapping_of(100000)))
        state.SkipWithError("export failed");
    size_t entries = 0;
    for (auto _ : state) {
        auto mapping = core::import_mapping_file(path);
        if (!mapping) state.SkipWithError("import failed");
        // The counter reports the last import's size, with 0 standing for a failed one.
        entries = mapping ? mapping->size() : 0;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetLabel("goal < 1000 ms");
}
BENCHMARK_CAPTURE(BM_ImportMapping100k, json, "mapping_in.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportMapping100k, csv, "mapping_in.csv")->Unit(benchmark::kMillisecond);

}  // namespace
