// Frames of the node canvas, rendered offscreen into an image: a graph of 2,000
// nodes and 3,000 edges at working zoom (about 60 nodes in view) and with
// everything in view.
#include "core/graph_model.h"
#include "ui/node_canvas.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int COLUMNS = 50;
constexpr int ROWS = 40;
constexpr double STEP_X = 270.0;
constexpr double STEP_Y = 150.0;
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;

QApplication& app() {
    static int argc = 1;
    static char name[] = "canvas_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: widgets must not outlive Qt's own statics at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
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
            const std::string type = i % 23 == 0 ? core::NODE_TYPE_DATA_SOURCE
                                     : i % 29 == 0 ? core::NODE_TYPE_REVIEW
                                                   : core::NODE_TYPE_WORKER;
            auto n = model.add_worker("Worker number " + std::to_string(i), core::DEFAULT_WORKER_ICON,
                                      (i % COLUMNS) * STEP_X, (i / COLUMNS) * STEP_Y,
                                      i % 11 == 0 ? std::optional<core::NodeData>(core::NodeData(fan)) : std::nullopt,
                                      std::nullopt, type);
            model.set_status(n.id(), statuses[i % 7], i % 7 == 1 ? std::optional<std::string>("3/10") : std::nullopt);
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

// Working zoom right after a zoom step: no item cache can be reused.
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

// The whole graph in view.
void BM_CanvasFrameEverything(benchmark::State& state) {
    Scene& s = scene();
    const double scale = std::min(WIDTH / (COLUMNS * STEP_X), HEIGHT / (ROWS * STEP_Y));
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
    const double scale = std::min(WIDTH / (COLUMNS * STEP_X), HEIGHT / (ROWS * STEP_Y));
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        s.view(0, 0, flip ? scale : scale * 0.98);
        s.frame();
    }
}
BENCHMARK(BM_CanvasFrameEverythingRescaled)->Unit(benchmark::kMillisecond);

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
    s.view(0, 0, std::min(WIDTH / (COLUMNS * STEP_X), HEIGHT / (ROWS * STEP_Y)));
    for (auto _ : state) s.frame();
}
BENCHMARK(BM_CanvasPaintOnlyEverything)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// TEMP reference dump
void BM_DumpFrames(benchmark::State& state) {
    const char* dir = std::getenv("CANVAS_DUMP_DIR");
    Scene& s = scene();
    struct V { double ox, oy, sc; };
    const V views[] = {{0, 0, std::min(WIDTH / (COLUMNS * STEP_X), HEIGHT / (ROWS * STEP_Y))},
                       {-37.3, -11.6, 0.0948}, {-300, -200, 0.2}, {-300.5, -200.25, 0.24}, {-500, -300, 0.26},
                       {-500, -300, 0.3}, {-800, -600, 0.5}, {-2000, -1500, 0.64}, {-2000, -1500, 0.66},
                       {-2600, -1900, 1.0}, {-5600.3, -4000.7, 2.0}, {-100, -100, 3.0}, {10, 20, 0.05}};
    int k = 0;
    const char* ref = std::getenv("CANVAS_REF_DIR");
    auto save = [&](int n) {
        s.image.save(QString("%1/view%2.png").arg(dir).arg(n));
        if (!ref) return;
        QImage r(QString("%1/view%2.png").arg(ref).arg(n));
        r = r.convertToFormat(s.image.format());
        int diff = 0, maxd = 0;
        QImage d(s.image.size(), QImage::Format_RGB32);
        d.fill(Qt::black);
        for (int y = 0; y < r.height(); ++y)
            for (int x = 0; x < r.width(); ++x) {
                QRgb a = r.pixel(x, y), b = s.image.pixel(x, y);
                int m = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                if (m) { ++diff; d.setPixel(x, y, qRgb(255, 255 - std::min(255, m * 4), 0)); }
                maxd = std::max(maxd, m);
            }
        d.save(QString("%1/diff%2.png").arg(dir).arg(n));
        {
            const QRect crop(std::getenv("CROP_X") ? std::atoi(std::getenv("CROP_X")) : 0, std::getenv("CROP_Y") ? std::atoi(std::getenv("CROP_Y")) : 0, 100, 60);
            QImage both(crop.width() * 16 + 8, crop.height() * 8, QImage::Format_RGB32);
            both.fill(Qt::white);
            QPainter bp(&both);
            bp.drawImage(QRect(0, 0, crop.width() * 8, crop.height() * 8), r.copy(crop));
            bp.drawImage(QRect(crop.width() * 8 + 8, 0, crop.width() * 8, crop.height() * 8), s.image.copy(crop));
            bp.end();
            both.save(QString("%1/crop%2.png").arg(dir).arg(n));
        }
        std::printf("view%d: %d px differ, max %d\n", n, diff, maxd);
    };
    for (auto _ : state) {
        if (!dir) continue;
        for (const V& v : views) {
            s.view(v.ox, v.oy, v.sc);
            s.image.fill(Qt::black);
            s.frame();
            save(k++);
            s.image.fill(Qt::black);
            s.frame();
            save(k++);
        }
        s.model.set_selected(COLUMNS * 12 + 9);
        s.view(-2000, -1500, 0.64);
        s.image.fill(Qt::black);
        s.frame();
        save(k++);
        s.model.set_selected(std::nullopt);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_DumpFrames)->Iterations(1);
}  // namespace
