// The Live Writer's editing aids, offscreen:
//   BM_KeyPressWithAids - one key press and release in a 5 MB document with
//     10,000 markdown spans, typing rule included (goal: under 16 ms); Arg 0:
//     quick typing (no snapshot), Arg 1: every press takes a snapshot, with
//     the 100 snapshots the undo stack holds taken before the first one timed.
//   BM_MarkdownPass - the pass over that document (goal: under 50 ms).
//   BM_UndoSnapshots - 100 snapshots of it, one small edit apart; the bytes
//     they hold (goal: under 60 MB).
//   BM_StructuralAnchors - the anchors of an edit in a 200,000-character
//     word-processor document after 50 earlier edits (goal: under 150 ms).
//   BM_HighlightEntities - 500 entities of a saved network over the 5 MB
//     document (goal: under 300 ms).
// The figures are printed; nothing is asserted.
#include "core/app/app_core.h"
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "offscreen_app.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/json_io.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_window.h"
#include "window_wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// A lower bound: the loop in manuscript() stops after the paragraph that reaches 5,242,880 bytes,
// so the body ends less than one paragraph over it. The 400 bytes added to the reserve there cover
// that last paragraph.
constexpr size_t DOCUMENT_BYTES = 5u << 20;
constexpr int ENTITIES = 500;
const std::string KEY = "Book > manuscript";
const std::string STRUCTURED_KEY = "Book > chapter";

// The static is initialised on the first call, so the folder is made once per process; the process
// id in its name keeps runs at the same time apart.
fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("live_writer_aids_bench_" + std::to_string(::getpid()));
        fs::create_directories(d / "data");
        return d;
    }();
    return dir;
}

// Both manuscript() and write_network() take names from here, so the ids in the network match the
// text exactly.
std::string entity_name(int n) {
    return "Member" + std::to_string(n) + " Vale";
}

// Paragraphs of prose, each with one bold or italic span (10,000 spans in
// all, then plain paragraphs) and the names of two of the entities.
std::string manuscript() {
    std::string body;
    body.reserve(DOCUMENT_BYTES + 400);
    for (long n = 0; body.size() < DOCUMENT_BYTES; ++n) {
        // Even paragraphs are bold and odd ones italic up to n = 9999, which gives 5,000 of each.
        const std::string span = n >= 10000 ? "plain" : n % 2 == 0 ? "**firmly**" : "*quietly*";
        body += "Paragraph " + std::to_string(n) + ": the committee met " + span + " on Tuesday with " +
                entity_name(static_cast<int>(n % ENTITIES)) + " and " +
                entity_name(static_cast<int>((n * 7) % ENTITIES)) +
                " and, after a long and sometimes heated discussion, agreed to publish the report in spring "
                "and to meet again before the summer recess began in earnest for everyone.\n";
    }
    return "<SourceFile name='manuscript'>\n" + body + "</SourceFile>";
}

// A word-processor entry of 200,000 characters in 2,000 paragraphs.
std::string chapter() {
    std::vector<orvex::DocStructureNode> nodes;
    std::string body;
    for (int n = 0; n < 2000; ++n) {
        std::string line =
            n % 20 == 0 ? "Section " + std::to_string(n / 20) : "Paragraph " + std::to_string(n) + " ";
        while (line.size() < 99) line += n % 3 == 0 ? "and more text " : "words go here ";
        // The loop above may overshoot, so the line is cut to exactly 99 characters. With the
        // newlines between paragraphs the body comes to 2,000 * 99 + 1,999 = 199,999 characters.
        line.resize(99);
        orvex::DocStructureNode node;
        node.id = "p_" + std::to_string(n);
        node.level = n % 20 == 0 ? 1 : -1;
        node.style_name = n % 20 == 0 ? "Heading 1" : "Normal";
        node.text = line;
        // Offsets count from the start of the body, and the end is exclusive. The text is ASCII,
        // so bytes and characters agree: paragraph 3 runs from 300 to 399, and its newline sits at
        // 399. A change of line length or separator has to keep this in step.
        node.start_offset = static_cast<long long>(body.size());
        node.end_offset = node.start_offset + 99;
        nodes.push_back(node);
        body += line;
        if (n + 1 < 2000) body += "\n";
    }
    return "<SourceDoc name='chapter'>\n<DocStructure>" + support::dump_json(orvex::to_json(nodes)) +
           "</DocStructure>\n<Body>\n" + body + "\n</Body>\n</SourceDoc>";
}

void write_network() {
    support::json nodes = support::json::array();
    for (int n = 0; n < ENTITIES; ++n)
        nodes.push_back({{"id", entity_name(n)}, {"type", n % 2 == 0 ? "People" : "Organizations"}});
    const support::json data = {{"networks", support::json::array({{{"name", "Staff"}, {"nodes", nodes}}})}};
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(core::ENTITY_NETWORKS_PATH(), std::ios::binary) << support::dump_json(data);
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    // The window is built on a reference to the services, so it is declared after them: members
    // are destroyed in reverse order, which would take the window first.
    std::unique_ptr<ui::DrevantApp> window;
};

// Built on the first call and shared by the benchmarks. The object is never deleted, so its window
// and services are not torn down during static destruction.
Scene& scene() {
    static Scene* s = [] {
        // Set before the services are made; the final 1 replaces a value inherited from the shell.
        setenv("VELMORA_DATA_DIR", (bench_dir() / "data").c_str(), 1);
        bench::offscreen_app();
        auto* made = new Scene;
        core::AppCoreOptions options;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.discover_at_start = false;
        made->services = std::make_unique<core::AppCore>(std::move(options));
        made->window = std::make_unique<ui::DrevantApp>(*made->services);
        made->window->console->_restore_std_streams();
        made->services->cabinet().set(KEY, manuscript());
        made->services->cabinet().set(STRUCTURED_KEY, chapter());
        write_network();
        return made;
    }();
    return *s;
}

// The caller owns the returned window's end and passes it to close_writer().
ui::LiveWriterWindow* open_writer(const std::string& key) {
    Scene& s = scene();
    s.window->open_live_writer(key);
    ui::LiveWriterWindow* writer = nullptr;
    // The map is searched once, right after the opener returns. If it has no live entry for the
    // key, writer stays null and the wait below cannot succeed.
    for (const auto& [k, open] : s.window->_live_writer_windows)
        if (k == key && open) writer = open.data();
    bench::wait_or_exit([&] { return writer && writer->isVisible(); }, 20000, "the writer's showing");
    return writer;
}

// The pointer is dangling afterwards. Events are processed here so that those left over from the
// deletion do not run in the next benchmark's timed steps.
void close_writer(ui::LiveWriterWindow* writer) {
    writer->set_modified(false);
    delete writer;
    QCoreApplication::processEvents();
}

void put_cursor(ui::LiveWriterWindow* writer, int at) {
    // textCursor() returns a copy, so the move takes effect in the widget only through
    // setTextCursor().
    QTextCursor cursor = writer->txt->textCursor();
    cursor.setPosition(at);
    writer->txt->setTextCursor(cursor);
}

void BM_KeyPressWithAids(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer(KEY);
    double now = 1000;
    // The undo clock reads the local variable by reference, so time moves only when this function
    // moves it. The writer must therefore be deleted before the function returns, as
    // close_writer() does at the end.
    writer->undo().clock = [&] { return now; };
    const bool snapshot_each = state.range(0) != 0;
    writer->txt->setFocus();
    put_cursor(writer, writer->txt->document()->characterCount() / 2);
    writer->txt->ensureCursorVisible();
    QCoreApplication::processEvents();
    if (snapshot_each) {
        for (size_t n = 0; n < core::writer::UNDO_LIMIT; ++n) {
            now += 1;
            QTest::keyClick(writer->txt, Qt::Key_A);
        }
        QCoreApplication::processEvents();
    }
    bench::StepTimes steps(state, 16);
    for (auto _ : state) {
        if (snapshot_each) now += 1;
        steps.time([&] {
            QTest::keyClick(writer->txt, Qt::Key_A);
            // repaint() paints at once, where update() would only schedule it, so the painting
            // counts in the step.
            writer->txt->viewport()->repaint();
        });
        QCoreApplication::processEvents();
    }
    steps.report();
    state.counters["snapshots"] = static_cast<double>(writer->undo_history().undo_stack().size());
    close_writer(writer);
}
BENCHMARK(BM_KeyPressWithAids)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

void BM_MarkdownPass(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer(KEY);
    bench::StepTimes steps(state, 50);
    for (auto _ : state) {
        steps.time([&] { writer->editor().apply_markdown(); });
    }
    steps.report();
    // A check on the pass: manuscript() wrote 5,000 spans of each kind.
    state.counters["spans"] = static_cast<double>(writer->editor().tag_ranges(ui::TAG_BOLD).size() +
                                                  writer->editor().tag_ranges(ui::TAG_ITALIC).size());
    close_writer(writer);
}
BENCHMARK(BM_MarkdownPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UndoSnapshots(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer(KEY);
    const int length = writer->txt->document()->characterCount();
    for (auto _ : state) {
        for (int n = 0; n < 100; ++n) {
            // The edits land 48,271 characters apart, at 0, 48271, 96542 and so on up to
            // 4,778,829. The length is read once before the edits; the text only grows after that,
            // so the positions stay valid.
            put_cursor(writer, static_cast<int>((static_cast<long long>(n) * 48271) % (length - 10)));
            writer->txt->textCursor().insertText(QStringLiteral("edit "));
            writer->_push_undo();
        }
    }
    const double mb = static_cast<double>(writer->undo_history().undo_stack().stored_bytes()) / (1 << 20);
    state.counters["held_mb"] = mb;
    state.counters["goal_mb"] = 60;
    state.counters["snapshots"] = static_cast<double>(writer->undo_history().undo_stack().size());
    close_writer(writer);
}
BENCHMARK(BM_UndoSnapshots)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StructuralAnchors(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer(STRUCTURED_KEY);
    const int length = writer->txt->document()->characterCount();
    auto edit = [&](int n) {
        put_cursor(writer, static_cast<int>((static_cast<long long>(n) * 7919) % (length - 20)));
        QTextCursor cursor = writer->txt->textCursor();
        cursor.setPosition(cursor.position() + (n % 3), QTextCursor::KeepAnchor);
        // The n % 3 selected characters are replaced: n = 4 swaps one character for the
        // 13-character phrase, while n = 5 inserts nothing and so just deletes two.
        cursor.insertText(n % 2 == 0 ? QStringLiteral("a new phrase ") : QStringLiteral(""));
    };
    for (int n = 0; n < 50; ++n) edit(n);
    bench::StepTimes steps(state, 150);
    int n = 50;
    for (auto _ : state) {
        edit(n++);  // a new text each time: nothing of the last comparison serves
        // The widget's cursor stood at the insertion point and moves past inserted text, so after
        // an even n the range below covers the last 12 of the phrase's 13 characters.
        const int at = writer->txt->textCursor().position();
        steps.time([&] {
            const auto anchors = writer->structure().anchors(at - 12, at);
            // Keeps the compiler from dropping a result that nothing else uses.
            benchmark::DoNotOptimize(anchors);
        });
    }
    steps.report();
    close_writer(writer);
}
BENCHMARK(BM_StructuralAnchors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HighlightEntities(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer(KEY);
    bench::StepTimes steps(state, 300);
    for (auto _ : state) {
        // click() emits its signal before it returns, so handlers connected directly run inside
        // the timed step.
        steps.time([&] { writer->action_button(ui::LiveWriterWindow::Action::HighlightEntities)->click(); });
    }
    steps.report();
    // The tag names end in the two types write_network() assigns; a type renamed there must be
    // renamed here too.
    state.counters["tagged"] =
        static_cast<double>(writer->editor().tag_ranges("entity_People").size() +
                            writer->editor().tag_ranges("entity_Organizations").size());
    std::printf("status: %s\n", writer->status_lbl->text().toStdString().c_str());
    close_writer(writer);
}
BENCHMARK(BM_HighlightEntities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
