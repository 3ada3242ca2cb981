// Frames of the node canvas, rendered offscreen into an image: a graph of 2,000
// nodes and 3,000 edges at working zoom (about 60 nodes in view) and with
// everything in view. The "first frame" cases report the median of five runs.
#include "core/workspace/graph_model.h"
#include "offscreen_app.h"
#include "ui/canvas/node_canvas.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace {

constexpr int COLUMNS = 50;
constexpr int ROWS = 40;
constexpr double STEP_X = 270.0;
constexpr double STEP_Y = 150.0;
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
// The scale at which the whole graph fits the frame.
constexpr double FIT_SCALE = std::min(WIDTH / (COLUMNS * STEP_X), HEIGHT / (ROWS * STEP_Y));

QApplication& app() {
    return bench::offscreen_app();
}

struct Scene {
    core::GraphModel model;
    std::unique_ptr<ui::NodeGraphCanvas> canvas;
    QImage image{WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied};

    Scene() {
        app();
        const char* statuses[] = {"idle", "working", "caching", "waiting", "done", "error", "cancelled"};
        support::json fan = {{"batch_config", {{"enabled", true}}}};
        for (int i = 0; i < COLUMNS * ROWS; ++i) {
            const std::string type = i % 23 == 0   ? core::NODE_TYPE_DATA_SOURCE
                                     : i % 29 == 0 ? core::NODE_TYPE_REVIEW
                                                   : core::NODE_TYPE_WORKER;
            auto n = model.add_worker(
                "Worker number " + std::to_string(i), core::DEFAULT_WORKER_ICON, (i % COLUMNS) * STEP_X,
                (i / COLUMNS) * STEP_Y,
                i % 11 == 0 ? std::optional<core::NodeData>(core::NodeData(fan)) : std::nullopt, std::nullopt,
                type);
            model.set_status(n.id(), statuses[i % 7],
                             i % 7 == 1 ? std::optional<std::string>("3/10") : std::nullopt);
        }
        // 3,000 edges: along each row, and every other node down to the next row.
        int edges = 0;
        for (int i = 0; i < COLUMNS * ROWS && edges < 3000; ++i) {
            if (i % COLUMNS != COLUMNS - 1) {
                model.add_connection(i + 1, i + 2, i % 3 == 0 ? "top" : "right");
                ++edges;
            }
            if (i % 2 == 0 && i + COLUMNS < COLUMNS * ROWS && edges < 3000) {
                model.add_connection(i + 1, i + 1 + COLUMNS + 1, "bottom", i % 10 == 0);
                ++edges;
            }
        }
        canvas = std::make_unique<ui::NodeGraphCanvas>(model, nullptr, nullptr);
        canvas->resize(WIDTH, HEIGHT);
        canvas->show();
        QCoreApplication::processEvents();
    }

    void view(double ox, double oy, double scale) {
        model.set_view({ox, oy, scale});
        canvas->draw();
    }
    void frame() {
        QPainter painter(&image);
        canvas->viewport()->render(&painter);
    }
};

Scene& scene() {
    static Scene* s = new Scene;
    return *s;
}

// Working zoom: 0.64 shows every text; a pan step per frame, as while dragging.
void BM_CanvasFrameWorkingZoom(benchmark::State& state) {
    Scene& s = scene();
    s.view(-2000, -1500, 0.64);
    s.frame();
    double ox = -2000;
    for (auto _ : state) {
        ox += (state.iterations() % 2) ? 3 : -3;
        s.view(ox, -1500, 0.64);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameWorkingZoom)->Unit(benchmark::kMillisecond);

// Working zoom right after a zoom step between two scales: no node image can be
// reused, text layouts of both sizes can.
void BM_CanvasFrameWorkingZoomRescaled(benchmark::State& state) {
    Scene& s = scene();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        s.view(-2000, -1500, flip ? 0.64 : 0.66);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameWorkingZoomRescaled)->Unit(benchmark::kMillisecond);

// A zoom step to a scale not drawn before, as the wheel makes them: every text
// is laid out and every glyph rendered at the new size.
void BM_CanvasFrameWorkingZoomNewScale(benchmark::State& state) {
    Scene& s = scene();
    double scale = 0.64;
    for (auto _ : state) {
        scale += 1e-6;
        s.view(-2000, -1500, scale);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameWorkingZoomNewScale)->Unit(benchmark::kMillisecond);

// Wheel steps as a user makes them at working zoom, about a point under the
// pointer: scale × 1.1 (or back), the offsets keeping that point in place.
core::GraphView wheel_view(double scale) {
    // The world point that stays under the pointer at (640, 400).
    constexpr double WX = 3500.0;
    constexpr double WY = 2900.0;
    return {640.0 - WX * scale, 400.0 - WY * scale, scale};
}

// The first frame after a wheel step between scales drawn before: up three
// steps from 0.64 and back down, over and over.
void BM_CanvasFirstFrameAfterZoomStep(benchmark::State& state) {
    Scene& s = scene();
    const double scales[] = {
        0.64, 0.64 * 1.1, 0.64 * 1.1 * 1.1, 0.64 * 1.1 * 1.1 * 1.1, 0.64 * 1.1 * 1.1, 0.64 * 1.1};
    for (double scale : scales) {
        s.model.set_view(wheel_view(scale));
        s.canvas->draw();
        s.frame();
    }
    size_t step = 0;
    for (auto _ : state) {
        s.model.set_view(wheel_view(scales[++step % std::size(scales)]));
        s.canvas->draw();
        s.frame();
    }
}
BENCHMARK(BM_CanvasFirstFrameAfterZoomStep)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The first frame at a scale never drawn before, anywhere between 0.64 and
// three wheel steps up: every node image is painted anew.
void BM_CanvasFirstFrameAtNewScale(benchmark::State& state) {
    Scene& s = scene();
    static double turn = 0.0;  // carried over repetitions, so that no scale repeats
    for (auto _ : state) {
        turn += 0.6180339887498949;
        const double scale = 0.64 * std::pow(1.1, 3.0 * (turn - std::floor(turn)));
        s.model.set_view(wheel_view(scale));
        s.canvas->draw();
        s.frame();
    }
}
BENCHMARK(BM_CanvasFirstFrameAtNewScale)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The whole graph in view.
void BM_CanvasFrameEverything(benchmark::State& state) {
    Scene& s = scene();
    const double scale = FIT_SCALE;
    s.view(0, 0, scale);
    s.frame();
    for (auto _ : state) {
        s.view(0, 0, scale);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameEverything)->Unit(benchmark::kMillisecond);

void BM_CanvasFrameEverythingRescaled(benchmark::State& state) {
    Scene& s = scene();
    const double scale = FIT_SCALE;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        s.view(0, 0, flip ? scale : scale * 0.98);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameEverythingRescaled)->Unit(benchmark::kMillisecond);

void BM_CanvasFrameEverythingNewScale(benchmark::State& state) {
    Scene& s = scene();
    double scale = FIT_SCALE;
    for (auto _ : state) {
        scale *= 0.99999;
        s.view(0, 0, scale);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameEverythingNewScale)->Unit(benchmark::kMillisecond);

// One node-drag step at working zoom: move, full draw, frame.
void BM_CanvasDragStep(benchmark::State& state) {
    Scene& s = scene();
    s.view(-2000, -1500, 0.64);
    double x = 8 * STEP_X;
    for (auto _ : state) {
        x += (state.iterations() % 2) ? 2 : -2;
        s.model.move_node(COLUMNS * 12 + 9, x, 12 * STEP_Y);
        s.canvas->draw();
        s.frame();
    }
}
BENCHMARK(BM_CanvasDragStep)->Unit(benchmark::kMillisecond);

// The parts of a frame on their own: the sync of items with the lists, and the paint.
void BM_CanvasDrawOnly(benchmark::State& state) {
    Scene& s = scene();
    s.view(-2000, -1500, 0.64);
    for (auto _ : state) s.canvas->draw();
}
BENCHMARK(BM_CanvasDrawOnly)->Unit(benchmark::kMillisecond);

void BM_CanvasPaintOnlyWorkingZoom(benchmark::State& state) {
    Scene& s = scene();
    s.view(-2000, -1500, 0.64);
    for (auto _ : state) s.frame();
}
BENCHMARK(BM_CanvasPaintOnlyWorkingZoom)->Unit(benchmark::kMillisecond);

void BM_CanvasPaintOnlyEverything(benchmark::State& state) {
    Scene& s = scene();
    s.view(0, 0, FIT_SCALE);
    for (auto _ : state) s.frame();
}
BENCHMARK(BM_CanvasPaintOnlyEverything)->Unit(benchmark::kMillisecond);

}  // namespace
