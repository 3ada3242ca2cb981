// The Entity Network's graph view with 2,000 nodes and 6,000 edges, offscreen:
// a pan step, a zoom step and a filter change, each with the canvas rendered
// into an image; and how long a key press waits while a layout runs.
#include "core/network/entity_network_store.h"
#include "core/network/network_view.h"
#include "offscreen_app.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/task_service.h"
#include "ui/network/network_graph_view.h"

#include <QApplication>
#include <QGraphicsView>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int NODES = 2000;
constexpr int EDGES = 6000;
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;

struct Fixture {
    core::NetworkViewState state;
    support::TaskService tasks;
    std::unique_ptr<ui::NetworkGraphView> view;
    QImage image{WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied};

    Fixture() {
        bench::offscreen_app();
        const std::vector<std::string>& types = orvex::entities::POOPE_TYPES;
        for (int i = 0; i < NODES; ++i) {
            orvex::entities::EntityNodeRecord node;
            node.id = "Entity number " + std::to_string(i);
            node.type = types[static_cast<size_t>(i) % types.size()];
            node.segment_ids = {"s" + std::to_string(i % 20)};
            state._nodes.push_back(std::move(node));
        }
        for (int e = 0; e < EDGES; ++e) {
            const int a = e % NODES;
            const int b = (a * 31 + 7 + e / NODES * 13) % NODES;
            orvex::entities::EntityEdgeRecord edge;
            edge.source = state._nodes[static_cast<size_t>(std::min(a, b))].id;
            edge.target = state._nodes[static_cast<size_t>(std::max(a, b == a ? (a + 1) % NODES : b))].id;
            edge.weight = 1 + e % 4;
            state._edges.push_back(std::move(edge));
        }
        ui::NetworkViewHooks hooks;
        hooks.legend_types = [] { return orvex::entities::POOPE_TYPES; };
        hooks.type_colours = [](const std::vector<std::string>& types) {
            return core::_get_effective_type_colors(types, {});
        };
        view = std::make_unique<ui::NetworkGraphView>(state, std::move(hooks), &tasks);
        view->resize(WIDTH, HEIGHT + 120);
        view->show();
        QCoreApplication::processEvents();
        // One layout on this thread, so every case starts from the same drawing.
        orvex::entities::LayoutOptions options;
        options.width = view->canvas()->viewport()->width();
        options.height = view->canvas()->viewport()->height();
        orvex::entities::force_directed_layout(state._nodes, state._edges, options);
        view->_redraw_graph();
        frame();
    }
    void frame() {
        QPainter painter(&image);
        view->canvas()->viewport()->render(&painter);
    }
};

Fixture& fixture() {
    static Fixture* made = new Fixture();  // never destroyed: widgets must not outlive Qt's statics
    return *made;
}

void report_ms(benchmark::State& state, const std::vector<double>& ms) {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return;
    state.counters["median_ms"] = sorted[sorted.size() / 2];
    state.counters["max_ms"] = sorted.back();
}

template <class Step>
void timed_frames(benchmark::State& state, Step step) {
    Fixture& f = fixture();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        step(f, i++);
        f.frame();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
    }
    report_ms(state, ms);
}

void BM_PanStep(benchmark::State& state) {
    timed_frames(state, [](Fixture& f, int i) { f.view->_on_key(i % 2 ? "a" : "d"); });
}

void BM_ZoomStep(benchmark::State& state) {
    fixture().state._zoom = 1.0;
    timed_frames(state, [](Fixture& f, int i) { f.view->_on_wheel(i % 2 ? -120 : 120); });
}

// Zooming in to 4.0 and out to 0.2 and in again: most steps need labels at a new font size.
void BM_ZoomThroughSizes(benchmark::State& state) {
    fixture().state._zoom = 1.0;
    timed_frames(state,
                 [](Fixture& f, int i) { f.view->_on_wheel(i % 44 < 10 || i % 44 >= 32 ? 120 : -120); });
    fixture().state._zoom = 1.0;
    fixture().view->_redraw_graph();
}

void BM_FilterChange(benchmark::State& state) {
    // Typing into the name filter: every other step shows about a tenth of the nodes.
    timed_frames(state, [](Fixture& f, int i) { f.view->name_filter_entry()->setText(i % 2 ? "" : "7"); });
    fixture().view->name_filter_entry()->clear();
}

// Key presses queued while a layout of the whole graph runs: the time from
// posting each one to its handling and the next frame.
void BM_KeyDuringLayout(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<double> ms;        // to the next frame drawn
    std::vector<double> answered;  // to the handler's end
    int layouts = 0;
    for (auto _ : state) {
        f.view->_relayout();
        ++layouts;
        const auto begun = std::chrono::steady_clock::now();
        while (f.view->layout_running()) {
            const double pan = f.state._pan_y;
            const auto start = std::chrono::steady_clock::now();
            const bool up = ms.size() % 2 == 0;  // w and s in turn: the graph stays in view
            QApplication::postEvent(
                f.view->canvas(),
                new QKeyEvent(QEvent::KeyPress, up ? Qt::Key_W : Qt::Key_S, Qt::NoModifier, up ? "w" : "s"));
            while (f.state._pan_y == pan) QCoreApplication::processEvents();
            const std::chrono::duration<double> handled = std::chrono::steady_clock::now() - start;
            answered.push_back(handled.count() * 1000);
            f.frame();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            ms.push_back(took.count() * 1000);
            QCoreApplication::processEvents();
        }
        const std::chrono::duration<double> whole = std::chrono::steady_clock::now() - begun;
        state.SetIterationTime(whole.count());
    }
    state.counters["key_presses"] = static_cast<double>(ms.size());
    state.counters["layouts"] = layouts;
    report_ms(state, ms);
    std::sort(answered.begin(), answered.end());
    if (!answered.empty()) state.counters["answered_max_ms"] = answered.back();
}

}  // namespace

BENCHMARK(BM_PanStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ZoomStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ZoomThroughSizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(88);
BENCHMARK(BM_FilterChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_KeyDuringLayout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
