// The Entity Network window's build: 20 cabinet sources of 5 MB in all, a
// model that answers at once, from "Run" to the drawn graph.
#include "core/app/app_core.h"
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "fakes/scripted_router.h"
#include "offscreen_app.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/buttons.h"
#include "ui/network/entity_network_window.h"
#include "ui/network/network_graph_view.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each source gets 5,242,880 / 20 = 262,144 bytes of sentences, and slightly more once the last
// sentence and the wrapper are added.
constexpr int SOURCES = 20;
constexpr size_t TOTAL_BYTES = 5 * 1024 * 1024;
constexpr int NAMES = 200;

fs::path bench_dir() {
    fs::path dir = fs::temp_directory_path() / "velmora_entity_window_bench";
    fs::create_directories(dir);
    return dir;
}

// Starting at 1000 keeps all 200 names at four digits, Person1000 to Person1199, so no name is a
// prefix of another.
std::string name(int n) {
    return "Person" + std::to_string(1000 + n);
}

// Sentences naming two or three of the names, up to the wanted size.
std::string source_text(int source, size_t bytes) {
    std::string body;
    // The seed depends only on the source number, so each source differs from the others but is
    // the same in every run.
    unsigned state = 7u + static_cast<unsigned>(source);
    while (body.size() < bytes) {
        // Unsigned arithmetic wraps, so the overflow here is well defined. A state of 40405 gives
        // a = 5 and b = 202 % 200 = 2, hence Person1005 writing to Person1002, and being divisible
        // by 5 it also adds the filler line.
        state = state * 1103515245u + 12345u;
        const int a = static_cast<int>(state % NAMES);
        const int b = static_cast<int>((state / NAMES) % NAMES);
        body += "On that day " + name(a) + " wrote a long letter to " + name(b) +
                " about the harvest and the weather in the hills. ";
        if (state % 5 == 0) body += "Nothing else happened in the village that week at all.\n";
    }
    return "<Body>\n" + body + "\n</Body>";
}

// A JSON array of the same names that source_text draws from, so the scripted answer matches the
// cabinet's text.
std::string extraction_reply() {
    std::string out = "[";
    for (int n = 0; n < NAMES; ++n) out += (n ? ", \"" : "\"") + name(n) + "\"";
    return out + "]";
}

// The keys must be the names in extraction_reply, since this answers for the same entities.
std::string classification_reply() {
    std::string out = "{";
    for (int n = 0; n < NAMES; ++n) out += (n ? ", \"" : "\"") + name(n) + "\": \"People\"";
    return out + "}";
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
    // Kept here so that the benchmark can queue replies before each build.
    std::shared_ptr<fakes::ScriptedRouter> router;
    std::vector<std::string> keys;
};

Scene& scene() {
    // Built on the first call and shared by later ones. It is never deleted, so no widget is
    // destroyed during static destruction at exit.
    static Scene* s = [] {
        bench::offscreen_app();
        auto* made = new Scene;
        config::set_data_dir((bench_dir() / "data").string());
        fs::remove(core::ENTITY_NETWORKS_PATH());
        config::MODEL_OPTIONS.set({"instant"});
        core::AppCoreOptions options;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.discover_at_start = false;
        made->services = std::make_unique<core::AppCore>(std::move(options));
        made->window = std::make_unique<ui::DrevantApp>(*made->services);
        made->window->console->_restore_std_streams();
        made->router = std::make_shared<fakes::ScriptedRouter>("instant");
        made->services->brain().router.swap(made->router);
        size_t total = 0;
        for (int n = 0; n < SOURCES; ++n) {
            const std::string key = "Letters > volume " + std::to_string(n + 1);
            const std::string text = source_text(n, TOTAL_BYTES / SOURCES);
            total += text.size();
            made->services->cabinet().set(key, text);
            made->keys.push_back(key);
        }
        std::printf("cabinet: %d sources, %zu bytes\n", SOURCES, total);
        return made;
    }();
    return *s;
}

// Waiting runs the event loop until the window shows. A timeout is only printed, and the window is
// returned either way.
ui::EntityNetworkWindow& open_window() {
    Scene& s = scene();
    s.window->open_entity_network();
    ui::EntityNetworkWindow* w = s.window->entity_network_window.data();
    if (!QTest::qWaitFor([&] { return w->isVisible(); }, 10000)) std::printf("the window did not show\n");
    return *w;
}

void BM_BuildFromRunToDrawnGraph(benchmark::State& state) {
    Scene& s = scene();
    ui::EntityNetworkWindow& w = open_window();
    double worst = 0;
    size_t nodes = 0, edges = 0;
    for (auto _ : state) {
        // The request and the opening of the Model dialog stay outside the timed part.
        core::BuildRequest request;
        request.file_keys = s.keys;
        request.settings.file_keys = s.keys;
        w._run_extract_classify(request);
        if (!QTest::qWaitFor([&] { return w.model_dialog && w.model_dialog->isVisible(); }, 10000)) {
            state.SkipWithError("no Model dialog");
            break;
        }
        QPushButton* run = ui::find_button(*w.model_dialog, QStringLiteral("Run"), true);
        // Both replies are queued before the click, extraction first, because the build asks for
        // the names before their classes.
        s.router->push_reply(extraction_reply());
        s.router->push_reply(classification_reply());
        QElapsedTimer timer;
        timer.start();
        run->click();
        // The info line must report the nodes before the layout is waited for; if the first wait
        // times out, the second is skipped.
        const bool built =
            QTest::qWaitFor([&] { return w.info_line()->text().startsWith(QStringLiteral("Nodes: ")); },
                            60000) &&
            QTest::qWaitFor([&] { return !w.graph_view()->layout_running(); }, 60000);
        if (!built) {
            state.SkipWithError("the build did not finish");
            break;
        }
        // repaint() draws at once, where update() would only schedule it, so the drawing counts in
        // the time.
        w.repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        worst = std::max(worst, ms);
        nodes = w.view_state()._nodes.size();
        edges = w.view_state()._edges.size();
        // The library expects seconds: 850 ms is passed as 0.85.
        state.SetIterationTime(ms / 1000.0);
    }
    std::printf("build, Run to drawn graph: worst %.1f ms (%zu nodes, %zu edges, target < 1000 ms)\n", worst,
                nodes, edges);
}
// Manual time makes the library use the Run-to-graph figure instead of the whole loop body. The
// fixed count of 5 avoids trial runs to find one.
BENCHMARK(BM_BuildFromRunToDrawnGraph)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
