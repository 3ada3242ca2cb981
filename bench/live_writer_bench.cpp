// The Live Writer over a 5 MB document in a cabinet of 200 cards, offscreen:
//   BM_OpenDocument - from the opener's call until the window is shown and
//     painted (goal: under 1 s); the window is destroyed between runs.
//   BM_KeyPressInText - one key press and release in the text area, until the
//     handlers return to the event loop (goal: under 16 ms), with word wrap on
//     and off.
// The figures are printed; nothing is asserted.
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "offscreen_app.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr size_t DOCUMENT_BYTES = 5u << 20;
constexpr int CARDS = 200;
const std::string KEY = "Book > manuscript";

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("live_writer_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Paragraphs of prose with an occasional character above U+FFFF.
std::string document() {
    std::string body;
    body.reserve(DOCUMENT_BYTES + 200);
    for (long n = 0; body.size() < DOCUMENT_BYTES; ++n) {
        body +=
            "Paragraph " + std::to_string(n) +
            ": the committee met again on Tuesday and, after a long and sometimes heated discussion, agreed "
            "to publish the report \U0001F4D6 in spring.\n";
        if (n % 7 == 6) body += "\n";
    }
    return "<SourceFile name='manuscript'>\n" + body + "</SourceFile>";
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
};

Scene& scene() {
    static Scene* s = [] {
        bench::offscreen_app();
        auto* made = new Scene;
        config::set_data_dir((bench_dir() / "data").string());
        core::AppCoreOptions options;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.discover_at_start = false;
        made->services = std::make_unique<core::AppCore>(std::move(options));
        made->window = std::make_unique<ui::DrevantApp>(*made->services);
        made->window->console->_restore_std_streams();
        const std::string text = document();
        made->services->cabinet().set(KEY, text);
        for (int n = 1; n < CARDS; ++n)
            made->services->cabinet().set(
                "Notes > note " + std::to_string(n),
                "<SourceFile name='note'>\nA short note " + std::to_string(n) + ".\n</SourceFile>");
        std::printf("document: %zu bytes, cabinet: %zu cards\n", text.size(),
                    made->services->cabinet().size());
        return made;
    }();
    return *s;
}

ui::LiveWriterWindow* open_writer() {
    Scene& s = scene();
    s.window->open_live_writer(KEY);
    for (const auto& [key, open] : s.window->_live_writer_windows)
        if (key == KEY && open) return open.data();
    return nullptr;
}

void BM_OpenDocument(benchmark::State& state) {
    scene();
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        ui::LiveWriterWindow* writer = open_writer();
        QTest::qWaitFor([&] { return writer && writer->isVisible(); }, 10000);
        writer->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000.0);
        delete writer;
        QCoreApplication::processEvents();
    }
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = 1000;
}
BENCHMARK(BM_OpenDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KeyPressInText(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer();
    QTest::qWaitFor([&] { return writer->isVisible(); }, 10000);
    const bool wrap = state.range(0) != 0;
    if (writer->settings().word_wrap() != wrap) writer->_toggle_wrap();
    writer->txt->setFocus();
    QTextCursor middle = writer->txt->textCursor();
    middle.setPosition(writer->txt->document()->characterCount() / 2);
    writer->txt->setTextCursor(middle);
    writer->txt->ensureCursorVisible();
    QCoreApplication::processEvents();
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(writer->txt, Qt::Key_A);
        writer->txt->viewport()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000.0);
        QCoreApplication::processEvents();
    }
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = 16;
    writer->set_modified(false);
    delete writer;
    QCoreApplication::processEvents();
}
BENCHMARK(BM_KeyPressInText)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
