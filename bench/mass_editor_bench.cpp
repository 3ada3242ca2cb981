// The Mass Editor's window work, offscreen:
//   BM_Step3OfALargeTable - "Next" on step 2 with a 100,000-row table chosen,
//     until step 3 is built and painted (goal: under 300 ms);
//   BM_Apply1000Edits - 1,000 edit results applied to a 1 MB document (goal:
//     under 2 s as plain text, under 5 s as a word-processor entry with its
//     paragraphs), each with its undo step, anchors and record; undo_MB is
//     what the undo stack holds afterwards (goal: under 100 MB), anchored
//     the records that got structural anchors and lookup_after_ms one anchor
//     look-up of the writer after the apply (its offset map followed the
//     edits, so nothing is compared again); /2 is the word-processor case
//     with a line typed at the start before the apply, so that the apply
//     compares the whole text once for its offset map;
//   BM_ApplyEditsWithAnchors - the word-processor case with 25, 50 and 100 edits.
// The figures are printed; nothing is asserted.
#include "core/app/app_core.h"
#include "core/mass_editor/mass_editor_run.h"
#include "core/settings/config.h"
#include "offscreen_app.h"
#include "support/text.h"
#include "ui/mass_editor/mass_editor_apply.h"
#include "ui/mass_editor/mass_editor_wizard.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_window.h"
#include "window_wait.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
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
namespace mass = core::mass_editor;

constexpr size_t DOCUMENT_BYTES = 1u << 20;
constexpr int EDITS = 1000;
constexpr int TABLE_ROWS = 100000;

std::string paragraph(long n) {
    return "Paragraph " + std::to_string(n) +
           ": the committee met again on Tuesday and agreed to publish the report in spring.";
}

std::string plain_entry() {
    std::string body;
    for (long n = 0; body.size() < DOCUMENT_BYTES; ++n) body += paragraph(n) + "\n";
    return "<SourceFile name='plain'>\n" + body + "</SourceFile>";
}

// A word-processor entry: its body and one structure node per paragraph.
std::string structured_entry() {
    std::string body;
    support::json nodes = support::json::array();
    long offset = 0;
    for (long n = 0; body.size() < DOCUMENT_BYTES; ++n) {
        const std::string text = paragraph(n);
        nodes.push_back({{"id", "p" + std::to_string(n)},
                         {"level", n % 40 == 0 ? 1 : -1},
                         {"text", text},
                         {"start_offset", offset},
                         {"end_offset", offset + static_cast<long>(text.size())}});
        body += text + "\n";
        offset += static_cast<long>(text.size()) + 1;
    }
    return "<SourceDoc name='structured'>\n<Body>\n" + body + "</Body>\n<DocStructure>" + nodes.dump() +
           "</DocStructure>\n</SourceDoc>";
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
};

Scene& scene() {
    static Scene* s = [] {
        bench::offscreen_app();
        auto* made = new Scene;
        const fs::path dir = fs::temp_directory_path() / ("mass_editor_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        config::set_data_dir((dir / "data").string());
        core::AppCoreOptions options;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.discover_at_start = false;
        made->services = std::make_unique<core::AppCore>(std::move(options));
        made->window = std::make_unique<ui::DrevantApp>(*made->services);
        made->window->console->_restore_std_streams();
        made->services->cabinet().set("Plain", plain_entry());
        made->services->cabinet().set("Structured", structured_entry());
        std::string table = "<SourceTable name='tasks'>\nguidance|task_type|context_quote\n";
        for (int n = 0; n < TABLE_ROWS; ++n)
            table +=
                "Tighten paragraph " + std::to_string(n) + "|Edit|Paragraph " + std::to_string(n) + ":\n";
        made->services->cabinet().set("Tasks", table + "</SourceTable>");
        return made;
    }();
    return *s;
}

ui::LiveWriterWindow* open_writer(const std::string& key) {
    Scene& s = scene();
    s.window->open_live_writer(key);
    for (const auto& [k, open] : s.window->_live_writer_windows)
        if (k == key && open) {
            bench::wait_or_exit([&] { return open->isVisible(); }, 10000, "the writer's showing");
            return open.data();
        }
    return nullptr;
}

void BM_Step3OfALargeTable(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer("Plain");
    ui::MassEditorWizard* wizard = ui::open_mass_editor(writer);
    bench::wait_or_exit([&] { return wizard->isVisible(); }, 10000, "the Mass Editor's showing");
    wizard->_on_next();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(wizard->btn_next, Qt::LeftButton);
        wizard->repaint();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        if (wizard->step() != 3) state.SkipWithError("step 3 did not show");
        wizard->_on_back();
    }
    state.counters["goal_ms"] = 300;
    delete wizard;
    delete writer;
    QCoreApplication::processEvents();
}
BENCHMARK(BM_Step3OfALargeTable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One edit in each of `count` paragraphs spread over the document.
std::vector<mass::PendingEdit> batch_for(const std::string& text, int count) {
    const std::u32string body = support::text::to_u32(text);
    std::vector<mass::PendingEdit> batch;
    const long paragraphs = static_cast<long>(std::count(body.begin(), body.end(), U'\n'));
    for (int e = 0; e < count; ++e) {
        const std::string head = "Paragraph " + std::to_string(e * paragraphs / count) + ":";
        const size_t at = body.find(support::text::to_u32(head + " "));
        batch.push_back({at, head, "Section " + std::to_string(e) + " (revised):", "Edit"});
    }
    return batch;
}

void apply_edits(benchmark::State& state, const std::string& key, int count, bool typed_before = false) {
    for (auto _ : state) {
        state.PauseTiming();
        ui::LiveWriterWindow* writer = open_writer(key);
        if (typed_before) {
            QTextCursor cursor(writer->txt->document());
            cursor.insertText(QStringLiteral("A line typed before the run.\n"));
        }
        const auto batch = batch_for(writer->text(), count);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const size_t applied = ui::apply_pending_edits(*writer, batch, {});
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        state.PauseTiming();
        QElapsedTimer lookup;
        lookup.start();
        writer->structure().anchors(0, 10);
        state.counters["lookup_after_ms"] = static_cast<double>(lookup.nsecsElapsed()) / 1e6;
        state.counters["applied"] = static_cast<double>(applied);
        state.counters["undo_steps"] = static_cast<double>(writer->undo_history().undo_stack().size());
        state.counters["undo_MB"] =
            static_cast<double>(writer->undo_history().undo_stack().stored_bytes()) / (1024.0 * 1024.0);
        const auto& edits = writer->records().records().edits;
        state.counters["anchored"] =
            static_cast<double>(std::count_if(edits.begin(), edits.end(), [](const auto& record) {
                return record.anchor_node_ids && !record.anchor_node_ids->empty();
            }));
        writer->set_modified(false);
        delete writer;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_Apply1000Edits(benchmark::State& state) {
    apply_edits(state, state.range(0) ? "Structured" : "Plain", EDITS, state.range(0) == 2);
    state.counters["goal_ms"] = state.range(0) ? 5000 : 2000;
}
BENCHMARK(BM_Apply1000Edits)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The word-processor case with fewer edits: how the cost of the anchors grows
// with the edits made before.
void BM_ApplyEditsWithAnchors(benchmark::State& state) {
    apply_edits(state, "Structured", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ApplyEditsWithAnchors)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
