// The Live Writer over a 5 MB document whose history holds 200 comment and
// research records (cards in the Comments and Research panes, both shown),
// offscreen:
//   BM_OpenDocument - from the opener's call until the window is shown and
//     painted (goal: under 1 s); the window is destroyed between runs.
//   BM_KeyPressInText - one key press and release in the text area, until the
//     handlers return to the event loop (goal: under 16 ms), with word wrap on
//     and off.
// The figures are printed; nothing is asserted.
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/writer_history.h"
#include "offscreen_app.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/record_panes.h"
#include "window_wait.h"

#include <QApplication>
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

// The body passes this size by less than one paragraph, as the loop in document() tests it before
// adding the next.
constexpr size_t DOCUMENT_BYTES = 5u << 20;
constexpr int CARDS = 200;  // half comments, half research results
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
        // The book character takes four bytes in UTF-8 but two UTF-16 units in Qt's strings, so
        // byte counts and document positions drift apart by two with each paragraph.
        body +=
            "Paragraph " + std::to_string(n) +
            ": the committee met again on Tuesday and, after a long and sometimes heated discussion, agreed "
            "to publish the report \U0001F4D6 in spring.\n";
        // A blank line follows every seventh paragraph, first after n = 6, so the text repeats in
        // groups of eight lines.
        if (n % 7 == 6) body += "\n";
    }
    return "<SourceFile name='manuscript'>\n" + body + "</SourceFile>";
}

struct Scene {
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
};

// Runs once, on first use, and the object is never deleted. The data folder is set before the
// services are made, and the text, history and pane settings are in place before any writer can be
// opened.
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
        // The records as the panes file them: a snippet of the text, a few lines of answer.
        core::writer::DocumentRecords records;
        for (int n = 0; n < CARDS; ++n) {
            core::writer::NoteRecord note;
            const int line = 1 + n * 200;
            note.snippet =
                "the committee met again on Tuesday and, after a long and sometimes heated discussion";
            note.text = "Point " + std::to_string(n) +
                        ": the sentence runs long; the clause after the comma could stand alone.\n"
                        "Consider \"after a heated discussion\" and moving the date to the front.\n"
                        "Sources: minutes of the committee, volume " +
                        std::to_string(n % 12) + ".";
            // Written as line.column. In the first line "Paragraph 0: " takes 13 columns, and the
            // 84-character snippet then ends at column 97.
            note.start_index = std::to_string(line) + ".13";
            note.end_index = std::to_string(line) + ".97";
            // Odd numbers become research and even ones comments, 100 of each. The record is moved
            // into its list, so it must be complete by this point.
            if (n % 2) {
                note.action = "Research";
                records.research.push_back(std::move(note));
            } else {
                note.action = "Critique";
                records.critiques.push_back(std::move(note));
            }
        }
        const auto saved =
            core::writer::save_document_history(core::writer::writer_history_path(), KEY, records);
        // A failed save is only reported and the run goes on. The counts printed below come from
        // the records in memory; the cards counted at the first open show what the window really
        // has.
        if (!saved.ok) std::fprintf(stderr, "history not written: %s\n", saved.error.c_str());
        core::writer::LiveWriterSettings settings;
        settings.load();
        settings.set("critique_pane_visible", true);
        settings.set("research_pane_visible", true);
        std::printf("document: %zu bytes, history: %zu comments and %zu research results\n", text.size(),
                    records.critiques.size(), records.research.size());
        return made;
    }();
    return *s;
}

// Returns null if the map holds no live window for the key. The window may not be visible yet, so
// callers wait for that themselves.
ui::LiveWriterWindow* open_writer() {
    Scene& s = scene();
    s.window->open_live_writer(KEY);
    for (const auto& [key, open] : s.window->_live_writer_windows)
        if (key == KEY && open) return open.data();
    return nullptr;
}

void BM_OpenDocument(benchmark::State& state) {
    // Builds the scene before the loop; otherwise the first timed open would include generating
    // the document and starting the application.
    scene();
    double worst = 0;
    bool first = true;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        ui::LiveWriterWindow* writer = open_writer();
        bench::wait_or_exit([&] { return writer && writer->isVisible(); }, 10000, "the writer's showing");
        writer->repaint();
        // Read before the cards are counted, so that the count and its printing stay out of the
        // figure.
        const double ms = timer.nsecsElapsed() / 1e6;
        if (first) {
            first = false;
            // The cards are there to be timed, not only counted.
            const auto cards = [&](core::writer::NoteKind kind) {
                ui::NotePane* pane =
                    writer->findChild<ui::WriterRecordPanes*>(QString(), Qt::FindDirectChildrenOnly)
                        ->pane(kind);
                // A missing or hidden pane counts as 0, so cards that exist but are not on screen
                // show up as a shortfall. The explicit type matches the other return, as a lambda
                // needs one return type.
                if (!pane || !pane->isVisible()) return qsizetype(0);
                return pane->cards_widget()
                    ->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)
                    .size();
            };
            std::printf("first open: %.1f ms; cards shown: %d comments, %d research\n", ms,
                        static_cast<int>(cards(core::writer::NoteKind::Comment)),
                        static_cast<int>(cards(core::writer::NoteKind::Research)));
        }
        worst = std::max(worst, ms);
        // The library expects seconds here, while the counters below are in milliseconds.
        state.SetIterationTime(ms / 1000.0);
        // With the window gone, the next iteration builds a new one instead of finding this one
        // open. The deletion and its events fall outside the timer.
        delete writer;
        QCoreApplication::processEvents();
    }
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = 1000;
}
BENCHMARK(BM_OpenDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KeyPressInText(benchmark::State& state) {
    ui::LiveWriterWindow* writer = open_writer();
    bench::wait_or_exit([&] { return writer->isVisible(); }, 10000, "the writer's showing");
    const bool wrap = state.range(0) != 0;
    // The button toggles, so it is clicked only if the current setting differs from the wanted
    // one; an unconditional click could turn the wrap the wrong way.
    if (writer->settings().word_wrap() != wrap)
        writer->findChild<QPushButton*>(QStringLiteral("wrap_button"))->click();
    writer->txt->setFocus();
    QTextCursor middle = writer->txt->textCursor();
    middle.setPosition(writer->txt->document()->characterCount() / 2);
    writer->txt->setTextCursor(middle);
    writer->txt->ensureCursorVisible();
    QCoreApplication::processEvents();
    bench::StepTimes steps(state, 16);
    for (auto _ : state) {
        steps.time([&] {
            QTest::keyClick(writer->txt, Qt::Key_A);
            writer->txt->viewport()->repaint();
        });
        // Work the key press left in the event queue is done here, between steps, so it neither
        // counts in this step nor piles up for the next.
        QCoreApplication::processEvents();
    }
    steps.report();
    writer->set_modified(false);
    delete writer;
    QCoreApplication::processEvents();
}
BENCHMARK(BM_KeyPressInText)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
