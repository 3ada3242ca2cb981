// The entry viewers offscreen: the text viewer over a 50 MB document entry
// (opening it until its first frame is painted, until the whole text is in,
// and one scroll step painted in the whole text),
// and the table viewer over a 200,000-row table entry (opening it, which reads
// the table once, and turning a page). Goal: the text viewer shows a 50 MB
// entry in under 1 s.
#include "offscreen_app.h"
#include "ui/cabinet/ui_dialogs.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

QApplication& app() {
    return bench::offscreen_app();
}

// The text is built on the first call and kept for the life of the process, so the benchmarks that
// call this share one copy and none of them may change it.
const std::string& large_document() {
    static const std::string text = [] {
        std::string body = "<SourceFile name='big'>\n";
        const std::string line =
            "The quick brown fox jumps over the lazy dog while the cabinet keeps every word of it; ";
        // The size is checked only between whole lines of 259 bytes (three 86-byte sentences and a
        // newline), so the body ends less than one line past 50 MiB.
        while (body.size() < 50u * 1024 * 1024) {
            for (int i = 0; i < 3; ++i) body += line;
            body += "\n";
        }
        return body + "</SourceFile>";
    }();
    return text;
}

// Built once and shared, like the document text. Row 100 reads "100|name100|City
// 3|125.000000|True|a note|C9|0": eight cells, matching the header.
const std::string& large_table() {
    static const std::string text = [] {
        std::string t = "<SourceTable name='t'>\nid|name|city|amount|flag|note|code|score\n";
        for (int r = 0; r < 200000; ++r) {
            const std::string n = std::to_string(r);
            t += n + "|name" + n + "|City " + std::to_string(r % 97) + "|" + std::to_string(r * 1.25) +
                 "|True|a note|C" + std::to_string(r % 13) + "|" + std::to_string(r % 100) + "\n";
        }
        return t + "</SourceTable>";
    }();
    return text;
}

void paint(QWidget& window) {
    // One static image serves every call, so its allocation is paid once and not in each measured
    // frame.
    static QImage image(1000, 700, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    window.render(&painter);
}

void BM_TextViewerOpen50MB(benchmark::State& state) {
    // Qt needs the application object before any widget is created.
    app();
    // Fetched before the loop so that generating the text is not timed.
    const std::string& text = large_document();
    for (auto _ : state) {
        auto window = std::make_unique<ui::TextViewerDialog>(nullptr, "big", text);
        window->show();
        // One pass over the pending events, with no wait for fully_shown(), keeps this figure to
        // the first frame.
        QCoreApplication::processEvents();
        paint(*window);
    }
    state.counters["MB"] = static_cast<double>(text.size()) / (1024 * 1024);
    state.counters["goal_ms"] = 1000;
}
BENCHMARK(BM_TextViewerOpen50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Unlike the first-frame case, this keeps pumping events until fully_shown() is true, so the loop
// ends only if the viewer reaches that state.
void BM_TextViewerWhole50MB(benchmark::State& state) {
    app();
    const std::string& text = large_document();
    for (auto _ : state) {
        auto window = std::make_unique<ui::TextViewerDialog>(nullptr, "big", text);
        window->show();
        while (!window->fully_shown()) QCoreApplication::processEvents();
        paint(*window);
    }
}
BENCHMARK(BM_TextViewerWhole50MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TextViewerScrollFrame(benchmark::State& state) {
    app();
    auto window = std::make_unique<ui::TextViewerDialog>(nullptr, "big", large_document());
    window->show();
    while (!window->fully_shown()) QCoreApplication::processEvents();
    QScrollBar* bar = window->text_area()->verticalScrollBar();
    // Read after the whole text is in, since the scroll range depends on how much is loaded.
    // Starting halfway leaves room to move down.
    int at = bar->maximum() / 2;
    for (auto _ : state) {
        bar->setValue(at += 3);
        paint(*window);
    }
    state.counters["goal_ms"] = 16;
}
BENCHMARK(BM_TextViewerScrollFrame)->Unit(benchmark::kMillisecond);

void BM_TableViewerOpen200kRows(benchmark::State& state) {
    app();
    const std::string& text = large_table();
    // The window is also destroyed inside each iteration, so its teardown counts towards the
    // opening time.
    for (auto _ : state) {
        auto window = std::make_unique<ui::TableViewerDialog>(nullptr, "t", text);
        window->show();
        QCoreApplication::processEvents();
        paint(*window);
    }
}
BENCHMARK(BM_TableViewerOpen200kRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TableViewerNextPage(benchmark::State& state) {
    app();
    // Opened once outside the loop, so reading the table stays out of the page-turn time.
    auto window = std::make_unique<ui::TableViewerDialog>(nullptr, "t", large_table());
    window->show();
    for (auto _ : state) {
        window->next_page();
        paint(*window);
    }
}
BENCHMARK(BM_TableViewerNextPage)->Unit(benchmark::kMillisecond);

}  // namespace
