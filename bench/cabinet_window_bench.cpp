// The File Cabinet window over 5,000 entries (50 folders of 99 entries, all
// expanded), offscreen: opening it (a new window and model, every entry's
// summary worked out) and redrawing it after a change of one entry. The goal
// for both is under 300 ms.
#include "core/cabinet/cabinet_model.h"
#include "offscreen_app.h"
#include "ui/cabinet/file_cabinet_window.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Measures how long the cabinet window takes to open and to redraw, both over one store that is
// filled on first use and shared. The opening case builds a model and a window in every round; the
// redraw case builds them once, then changes an entry, refreshes and paints. Each round ends in
// paint, which renders into an image, so drawing is part of the time.
constexpr int FOLDERS = 50;
constexpr int PER_FOLDER = 99;

QApplication& app() {
    return bench::offscreen_app();
}

orvex::FileCabinet& cabinet() {
    // Built on the first call and never deleted, so no destructor runs at exit.
    static orvex::FileCabinet* store = [] {
        auto* c = new orvex::FileCabinet;
        std::string words;
        // About 2 KB of text, repeated in every entry that is not a table.
        for (int i = 0; i < 300; ++i) words += "word" + std::to_string(i % 37) + " ";
        for (int f = 0; f < FOLDERS; ++f) {
            const std::string folder = "Folder " + std::to_string(f);
            c->set(folder, core::folder_entry_content(folder));
            for (int i = 0; i < PER_FOLDER; ++i) {
                const std::string key = folder + " > entry_" + std::to_string(i);
                // Entries 0, 3, 6 up to 96 are tables: 33 of the 99 in a folder, the other 66
                // being text.
                if (i % 3 == 0) {
                    std::string table = "<SourceTable>id|name|value\n";
                    for (int r = 0; r < 40; ++r)
                        table += std::to_string(r) + "|n" + std::to_string(r) + "|1.5\n";
                    c->set(key, table + "</SourceTable>");
                } else {
                    c->set(key, "<SourceFile>\n" + words + "\n</SourceFile>\n<SourcePath>/data/" + key +
                                    ".txt</SourcePath>");
                }
            }
        }
        return c;
    }();
    return *store;
}

void expand_all(core::CabinetModel& model) {
    for (int f = 0; f < FOLDERS; ++f) model.expand("Folder " + std::to_string(f));
}

void paint(ui::FileCabinetWindow& window) {
    // Kept between calls, so that allocating the image is not timed in every frame.
    static QImage image(ui::CABINET_WIDTH, ui::CABINET_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    window.render(&painter);
}

void BM_CabinetWindowOpen(benchmark::State& state) {
    // Qt needs the application object before any widget is made.
    app();
    orvex::FileCabinet& store = cabinet();
    for (auto _ : state) {
        core::CabinetModel model(store);
        expand_all(model);
        auto window = std::make_unique<ui::FileCabinetWindow>(nullptr, model, ui::CabinetCallbacks{});
        window->show();
        // Handles the events that showing the window has queued, so their cost counts as part of
        // opening.
        QCoreApplication::processEvents();
        paint(*window);
        benchmark::DoNotOptimize(window->visible_files().size());
        // Destroys the window while its model still exists; this too falls within the timed round.
        window.reset();
    }
    state.counters["cards"] = static_cast<double>(store.size());
}
BENCHMARK(BM_CabinetWindowOpen)->Unit(benchmark::kMillisecond);

void BM_CabinetWindowRedraw(benchmark::State& state) {
    app();
    orvex::FileCabinet& store = cabinet();
    core::CabinetModel model(store);
    expand_all(model);
    ui::FileCabinetWindow window(nullptr, model, ui::CabinetCallbacks{});
    window.show();
    QCoreApplication::processEvents();
    // Scrolls to the middle of the list, after the events above have been handled, so the frames
    // show neither end of it.
    window.card_list()->verticalScrollBar()->setValue(window.card_list()->verticalScrollBar()->maximum() / 2);
    int n = 0;
    for (auto _ : state) {
        // One entry changes, as a refresh of a linked entry does.
        store.set("Folder 7 > entry_1", "<SourceFile>\nchanged " + std::to_string(++n) + "\n</SourceFile>");
        window.refresh();
        paint(window);
    }
}
BENCHMARK(BM_CabinetWindowRedraw)->Unit(benchmark::kMillisecond);

}  // namespace
