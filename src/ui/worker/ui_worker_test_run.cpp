/*
 * Runs the worker window's three helpers on a prompt: rewriting it through a model, checking its
 * spelling and running the node once as a test. The rewrite and the test run as background tasks;
 * they take copies of what they need, and their results return through UiHandle::post, where
 * closing() is checked before any widget is touched. Spell check runs directly and leaves its
 * result in spelling_marks, which _apply_marks draws with the other marks. last_prompt_state links
 * a rewrite to its undo.
 */
#include "ui/worker/ui_worker_config.h"

#include "core/app/app_core.h"
#include "core/run/execution_core.h"
#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_placement.h"
#include "ui/worker/worker_config_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace ui {

using namespace worker_config;

namespace {

const char* const MISSPELLED_TEXT = colours::ERROR_TEXT;

}  // namespace

// ---- Auto-Improve and spell check ------------------------------------------------------------

void WorkerConfigWindow::ai_improve() {
    // Holds the text to send, the chosen model and the blocks that improved_prompt needs with the
    // answer. An empty result means there is nothing to improve, and nothing has been changed yet.
    const auto request =
        core::improve_request(str(prompt_editor->toPlainText()), str(auto_improve_menu->currentText()),
                              str(frame_menu->currentText()), config::MODEL_OPTIONS.get());
    if (!request) {
        status_line->setText(QString::fromLatin1(core::IMPROVE_NEEDS_TEXT));
        return;
    }
    // Taken before the task starts, so undo_improve has the text as it was at the click. There is
    // one such state: the next rewrite overwrites it.
    last_prompt_state = prompt_editor->toPlainText();
    undo_button->setEnabled(true);
    improve_button->setText(QStringLiteral("Thinking..."));
    // Keeps a second rewrite from starting while this one runs; _finish_improvement enables the
    // button again.
    improve_button->setEnabled(false);
    status_line->clear();
    // The shared pointer keeps this router alive for the task, even if the hub moves on to another
    // one.
    std::shared_ptr<const orvex::ModelRouter> router = core.hub()->step_router();
    const UiHandle here(this);
    core.tasks().start_for_result<std::string>(
        "Auto-Improve",
        [router, request = *request](support::TaskContext&) {
            // A failure becomes text and takes the same way back as a result, so the button is
            // restored in either case. The text replaces the prompt, and undo brings the old one
            // back.
            try {
                const orvex::DataAnalyst improver(router, request.model);
                return core::improved_prompt(improver.improve_prompt(request.sent, core::IMPROVE_CONTEXT),
                                             request.blocks);
            } catch (const std::exception& e) {
                return core::improve_failure(e.what());
            }
        },
        [here, this](std::string text) {
            here.post([this, text = std::move(text)] {
                if (closing()) return;
                _apply_improvement(text);
            });
        });
}

void WorkerConfigWindow::_apply_improvement(const std::string& text) {
    QTextCursor cursor(prompt_editor->document());
    // Selecting everything and inserting replaces the text as an ordinary edit. setPlainText would
    // clear the editor's own undo history.
    cursor.select(QTextCursor::Document);
    cursor.insertText(qs(text));
    _finish_improvement();
}

void WorkerConfigWindow::_finish_improvement() {
    improve_button->setText(QStringLiteral("\u2728 Auto-Improve"));
    improve_button->setEnabled(true);
    QTimer::singleShot(IMPROVE_RESCAN_MS, this, [this] { sync_text_to_kb(); });
}

void WorkerConfigWindow::undo_improve() {
    if (!last_prompt_state) return;
    QTextCursor cursor(prompt_editor->document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(*last_prompt_state);
    undo_button->setEnabled(false);
}

void WorkerConfigWindow::check_spelling() {
    if (!spell_available()) {
        status_line->setText(QString::fromLatin1(core::SPELL_MISSING));
        return;
    }
    // Marks of the last check go first, so words corrected since then do not stay underlined.
    spelling_marks.clear();
    // Made on the first check and kept. The custom words are added on every check, so ones learned
    // in the meantime count.
    if (!speller) speller = std::make_unique<core::SpellChecker>();
    speller->add_words(learner->custom_words);
    // Words, positions and index must all come from this one snapshot, or the marks would land
    // beside their words.
    const QString qtext = prompt_editor->toPlainText();
    const std::string text = str(qtext);
    const CodePointIndex index(qtext);
    QTextCharFormat format;
    format.setForeground(QColor(QString::fromLatin1(MISSPELLED_TEXT)));
    format.setFontUnderline(true);
    size_t count = 0;
    for (const std::string& word : speller->unknown(core::spell_check_words(text))) {
        // Every occurrence is marked and counted, not every distinct word: "teh" written twice
        // adds 2 to the count.
        for (const core::TextRange& at : core::occurrences_of(text, word)) {
            spelling_marks.push_back(text_mark(prompt_editor->document(), index, at, format));
            ++count;
        }
    }
    _apply_marks();
    status_line->setText(qs(core::spell_status(count)));
}

// ---- test run -------------------------------------------------------------------------------

void WorkerConfigWindow::_append_output(const QString& line) {
    if (line.isEmpty()) return;
    // Works on a copy of the cursor moved to the end, so output is appended wherever the user last
    // clicked.
    QTextCursor cursor = test_output->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    test_output->setTextCursor(cursor);
    test_output->ensureCursorVisible();
}

void WorkerConfigWindow::run_test() {
    if (!hooks.has_history || !hooks.run_node_callback) {
        if (core::Prompter* prompter = core.prompter())
            prompter->show_info("Test Run", core::TEST_NOT_AVAILABLE);
        return;
    }
    const core::WorkerForm f = form();
    // Must come before the run: the callback gets only the node's id and a label, so the form's
    // test settings reach it through the graph.
    core.graph().update_node(node, [&](core::NodeRecord& record) { core::write_test_settings(record, f); });
    test_output->clear();
    _append_output(qs(core::test_start_line(node, f.title)));
    test_status->setText(QString::fromLatin1(core::TEST_RUNNING));

    // One of the three is filled: error if reading the history threw, entry if the node's result
    // was found, otherwise status with the reason.
    struct Outcome {
        std::optional<core::RunNodeEntry> entry;
        std::string status;  // when there is no entry
        std::string error;   // reading the history failed
    };
    const UiHandle here(this);
    core::HistoryManager* history = &core.history();
    core.tasks().start("Worker test", [run = hooks.run_node_callback, id = node, history, here,
                                       this](support::TaskContext&) {
        // Stays empty if the run gives no id or throws. Both end as TEST_NO_ENTRY; a throw is also
        // logged.
        std::optional<std::string> run_id;
        try {
            run_id = run(id, core::TEST_RUN_LABEL);
        } catch (const std::exception& e) {
            support::log_line(std::string("[Test] Run failed: ") + e.what());
        }
        Outcome outcome;
        try {
            if (!run_id) {
                outcome.status = core::TEST_NO_ENTRY;
            } else {
                // The run this test started, current or not by now.
                std::optional<core::RunRecord> record = history->current_run_copy();
                // Another run may have become the current one by now, so the id decides. If it
                // differs, the record is dropped and the past runs are searched for the right one.
                if (record && record->run_id != *run_id) record.reset();
                if (!record) {
                    for (const auto& r : history->history_snapshot()) {
                        if (r && r->run_id == *run_id) record = *r;
                    }
                }
                if (!record) {
                    outcome.status = core::TEST_NO_HISTORY;
                } else if (const core::RunNodeEntry* entry = record->find_node(std::to_string(id))) {
                    // Copied, because the pointer leads into record, which ends with this block.
                    outcome.entry = *entry;
                } else {
                    outcome.status = core::TEST_NO_ENTRY;
                }
            }
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        here.post([this, outcome = std::move(outcome)] {
            if (closing()) return;
            if (!outcome.error.empty()) {
                _append_output(qs("[Test] Error reading history: " + outcome.error));
            } else if (!outcome.entry) {
                test_status->setText(qs(outcome.status));
            } else {
                // The result takes the place of the start line. Only this branch changes the tab;
                // an error or a missing entry leaves the user where they are.
                test_output->clear();
                _append_output(qs(core::test_result_text(*outcome.entry)));
                test_status->setText(qs(core::test_status_line(*outcome.entry)));
                _refresh_manager_runtime_hint();
                tabs->setCurrentIndex(2);
            }
        });
    });
}

void WorkerConfigWindow::open_in_job_monitor() {
    try {
        // Exceptions from the hook end here, since this can be reached from a Qt event, which they
        // must not leave.
        if (hooks.open_job_monitor) hooks.open_job_monitor();
    } catch (const std::exception&) {
    }
}

void WorkerConfigWindow::clear_test_output() {
    test_output->clear();
    test_status->clear();
}

}  // namespace ui
