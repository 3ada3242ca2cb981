// The Entity Network's graph view with 2,000 nodes and 6,000 edges, offscreen:
// a pan step, a zoom step, zooming through new label sizes and a filter change,
// each with the canvas rendered into an image; and how long a key press waits
// while a layout runs. Each prints its median and worst step against its goal,
// with the window thread's CPU time in the worst step and the CPU time of
// every thread per step. With VELMORA_BENCH_FRAME_HASHES=FILE it writes a hash
// of every frame a case draws to FILE, one line per frame, so that two builds
// can be shown to draw the same pixels (the hashing adds to every step's
// time: such a run is for the frames, not the figures).
#include "core/network/entity_network_store.h"
#include "core/network/network_view.h"
#include "offscreen_app.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/task_service.h"
#include "ui/network/network_filter_bar.h"
#include "ui/network/network_graph_view.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QGraphicsView>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
    // Where the frames' hashes go (none without VELMORA_BENCH_FRAME_HASHES).
    std::FILE* hashes = nullptr;
    int frames = 0;

    Fixture() {
        if (const char* path = std::getenv("VELMORA_BENCH_FRAME_HASHES")) hashes = std::fopen(path, "w");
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
        // The view lays the graph out on the task service once its size
        // settles. That layout ends before any case: none shares the cores
        // with it, and its result does not change a case's drawing.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (view->layouts_applied() == 0 && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One layout on this thread, so every case starts from the same drawing.
        orvex::entities::LayoutOptions options;
        options.width = view->canvas()->viewport()->width();
        options.height = view->canvas()->viewport()->height();
        orvex::entities::force_directed_layout(state._nodes, state._edges, options);
        view->_redraw_graph();
        frame();
        std::printf("drawing threads besides the window thread: %d\n", view->drawing_threads());
    }
    // Renders the canvas; `what` names the case for the frame's hash.
    void frame(const char* what = "start") {
        {
            QPainter painter(&image);
            view->canvas()->viewport()->render(&painter);
        }
        if (!hashes || !what) return;
        const QByteArray pixels(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
        std::fprintf(hashes, "%s %d %s\n", what, frames++,
                     QCryptographicHash::hash(pixels, QCryptographicHash::Sha256).toHex().constData());
        std::fflush(hashes);
    }
};

Fixture& fixture() {
    static Fixture* made = new Fixture();  // never destroyed: widgets must not outlive Qt's statics
    return *made;
}

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
double thread_cpu_ms() {
    return cpu_ms(CLOCK_THREAD_CPUTIME_ID);
}
// Every thread's: the window thread's and the drawing threads'.
double process_cpu_ms() {
    return cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
}

// Wall times of the steps and the window thread's CPU time in each; and, where
// taken, the CPU time of every thread in each.
struct Times {
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    std::vector<double> all_cpu_ms;
};

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counters for the median and the worst step, and a line against the goal.
void report(benchmark::State& state, const char* what, const Times& times, double goal_ms) {
    if (times.ms.empty()) return;
    const auto worst = std::max_element(times.ms.begin(), times.ms.end());
    const double worst_ms = *worst;
    const double worst_cpu = times.cpu_ms[static_cast<size_t>(worst - times.ms.begin())];
    state.counters["median_ms"] = median_of(times.ms);
    state.counters["max_ms"] = worst_ms;
    state.counters["max_cpu_ms"] = worst_cpu;
    std::printf("%-44s median %6.2f ms  worst %6.2f ms (window thread CPU %5.2f ms)  goal < %.0f ms: %s\n",
                what, median_of(times.ms), worst_ms, worst_cpu, goal_ms,
                worst_ms < goal_ms ? "met" : "MISSED");
    if (times.all_cpu_ms.size() == times.ms.size()) {
        // What a step costs whatever else the machine runs: on a busy machine
        // the wall times hold waits for a processor.
        const double worst_all = *std::max_element(times.all_cpu_ms.begin(), times.all_cpu_ms.end());
        state.counters["max_all_cpu_ms"] = worst_all;
        std::printf("%-44s CPU of all threads per step: median %6.2f ms  most %6.2f ms\n", "",
                    median_of(times.all_cpu_ms), worst_all);
    }
}

// Runs the events a turn of the event loop has, until none are left that
// lay labels out; returns the longest turn.
double settle(Fixture& f) {
    double longest = 0;
    do {
        const auto start = std::chrono::steady_clock::now();
        QCoreApplication::processEvents();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, took.count() * 1000);
    } while (f.view->labels_waiting() || f.view->labels_ahead());
    return longest;
}

template <class Step>
Times timed_frames(benchmark::State& state, const char* what, Step step, bool idle_between = false) {
    Fixture& f = fixture();
    Times times;
    double longest_turn = 0;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_ms();
        const double all_cpu = process_cpu_ms();
        step(f, i++);
        f.frame(what);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        times.ms.push_back(took.count() * 1000);
        times.cpu_ms.push_back(thread_cpu_ms() - cpu);
        times.all_cpu_ms.push_back(process_cpu_ms() - all_cpu);
        if (idle_between) longest_turn = std::max(longest_turn, settle(f));
    }
    if (idle_between) state.counters["longest_idle_turn_ms"] = longest_turn;
    return times;
}

// Every label laid out at the zoom's size only: what a new drawing (or a drill
// change) leaves.
void forget_label_sizes(Fixture& f) {
    f.view->filters().drill_menu()->setCurrentText("Detail");
    f.view->filters().drill_menu()->setCurrentText("Summary");
}

void BM_PanStep(benchmark::State& state) {
    const char* what = "pan step";
    const Times times =
        timed_frames(state, what, [](Fixture& f, int i) { f.view->_on_key(i % 2 ? "a" : "d"); });
    report(state, what, times, 16);
}

void BM_ZoomStep(benchmark::State& state) {
    // From a view at rest, as a user's zoom starts (the pans before leave
    // labels to be laid out).
    Fixture& f = fixture();
    f.state._zoom = 1.0;
    f.view->_redraw_graph();
    settle(f);
    const char* what = "zoom step (1.0 and 1.15)";
    const Times times =
        timed_frames(state, what, [](Fixture& f, int i) { f.view->_on_wheel(i % 2 ? -120 : 120); });
    report(state, what, times, 16);
}

// Zooming in to 4.0, out to 0.2 and in again: most steps need labels at a new
// font size. Without turns of the event loop between the steps (a burst: the
// labels are drawn scaled from those at rest and wait), and with the window
// idle between them (each step's labels are drawn at its size on the next
// turn, and the labels of the next sizes are laid out ahead).
void zoom_through_sizes(benchmark::State& state, bool idle_between, const char* what) {
    Fixture& f = fixture();
    f.state._zoom = 1.0;
    f.view->_redraw_graph();
    forget_label_sizes(f);
    settle(f);
    const Times times = timed_frames(
        state, what, [](Fixture& f, int i) { f.view->_on_wheel(i % 44 < 10 || i % 44 >= 32 ? 120 : -120); },
        idle_between);
    report(state, what, times, 16);
    f.state._zoom = 1.0;
    f.view->_redraw_graph();
    settle(f);
}
void BM_ZoomThroughSizesInABurst(benchmark::State& state) {
    zoom_through_sizes(state, false, "zoom through new sizes, a burst");
}
void BM_ZoomThroughSizesIdleBetween(benchmark::State& state) {
    zoom_through_sizes(state, true, "zoom through new sizes, idle between steps");
}

void BM_FilterChange(benchmark::State& state) {
    // Typing into the name filter: every other step shows about a tenth of the nodes.
    const char* what = "filter change";
    const Times times = timed_frames(
        state, what, [](Fixture& f, int i) { f.view->filters().name_entry()->setText(i % 2 ? "" : "7"); });
    report(state, what, times, 30);
    fixture().view->filters().name_entry()->clear();
}

// Key presses queued while a layout of the whole graph runs: the time from
// posting each one to its handling and the next frame.
void BM_KeyDuringLayout(benchmark::State& state) {
    Fixture& f = fixture();
    Times to_frame;  // to the next frame drawn
    Times answered;  // to the handler's end
    int layouts = 0;
    for (auto _ : state) {
        f.view->_relayout();
        ++layouts;
        const auto begun = std::chrono::steady_clock::now();
        while (f.view->layout_running()) {
            const double pan = f.state._pan_y;
            const auto start = std::chrono::steady_clock::now();
            const double cpu = thread_cpu_ms();
            const bool up = to_frame.ms.size() % 2 == 0;  // w and s in turn: the graph stays in view
            QApplication::postEvent(
                f.view->canvas(),
                new QKeyEvent(QEvent::KeyPress, up ? Qt::Key_W : Qt::Key_S, Qt::NoModifier, up ? "w" : "s"));
            while (f.state._pan_y == pan) QCoreApplication::processEvents();
            const std::chrono::duration<double> handled = std::chrono::steady_clock::now() - start;
            answered.ms.push_back(handled.count() * 1000);
            answered.cpu_ms.push_back(thread_cpu_ms() - cpu);
            // Not hashed: when the layout's result lands among the key presses
            // differs from run to run.
            f.frame(nullptr);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            to_frame.ms.push_back(took.count() * 1000);
            to_frame.cpu_ms.push_back(thread_cpu_ms() - cpu);
            QCoreApplication::processEvents();
        }
        const std::chrono::duration<double> whole = std::chrono::steady_clock::now() - begun;
        state.SetIterationTime(whole.count());
        settle(f);
    }
    state.counters["key_presses"] = static_cast<double>(to_frame.ms.size());
    state.counters["layouts"] = layouts;
    report(state, "key press during a layout, to its frame", to_frame, 16);
    std::printf("%-44s median %6.2f ms  worst %6.2f ms\n", "key press during a layout, to its handling",
                median_of(answered.ms), *std::max_element(answered.ms.begin(), answered.ms.end()));
}

}  // namespace

BENCHMARK(BM_PanStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ZoomStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ZoomThroughSizesInABurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(88);
BENCHMARK(BM_ZoomThroughSizesIdleBetween)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(88);
BENCHMARK(BM_FilterChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_KeyDuringLayout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
