/*
 * Runs the chosen tasks in the background and brings their results into the writer and the wizard.
 * Starting copies the inputs, then a worker builds the task list and runs it against a snapshot of
 * the text. Log lines, progress and notes are posted back as they come, but edits wait in the
 * result and are applied together at the end. Each posted closure first checks that the writer or
 * the wizard it touches still exists. The run state outlives the page's widgets, so a page shown
 * again mid-run picks up the log and the bar.
 */
#include "ui/mass_editor/mass_editor_step_run.h"

#include "core/app/app_core.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/mass_editor/mass_editor_apply.h"
#include "ui/mass_editor/mass_editor_task_list.h"
#include "ui/writer/live_writer_window.h"

#include <QColor>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

namespace ui {

namespace mass = core::mass_editor;
using namespace mass_steps;

namespace {

// The tint goes in through the Highlight role of the bar's own palette, which is why a new run can
// remove it by setting an empty palette.
void paint_bar(QProgressBar* bar, mass::RunEnd end) {
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, QColor(QString::fromLatin1(end_tint(end))));
    bar->setPalette(palette);
}

}  // namespace

void RunStep::forget_widgets() {
    // Log lines and progress still arrive while another step shows. They test these pointers, and
    // null makes them update the run state alone.
    progress = nullptr;
    log_area = nullptr;
    stop_button = nullptr;
}

void RunStep::show(FormColumn& column) {
    QWidget* region = column.parent();
    column.heading(QStringLiteral("Run"));
    column.label(QStringLiteral("Click Run to process all tasks. Progress and agent log appear below."));
    if (const auto notice = anchorless_notice())
        column.label(qs(*notice), {.colour = colour(colours::WARNING_TEXT), .wrap = true});
    progress = new QProgressBar(region);
    progress->setRange(0, 1000);
    progress->setValue(run.progress);
    progress->setTextVisible(false);
    if (run.last_run) paint_bar(progress, run.last_run->end);
    stop_button = make_button(
        region, QStringLiteral("Stop"), colour(colours::DANGER_BUTTON), true, [this] { stop(); },
        accent_look(QString::fromLatin1(colours::CANCEL_BUTTON), 80));
    // The halt flag stays set after a stopped run has ended, so running is tested as well. A page
    // shown again after Stop keeps the button disabled until the next run.
    stop_button->setEnabled(run.running && !(run.halt && run.halt->load()));
    column.row({progress, stop_button});
    column.label(QStringLiteral("Agent log:"));
    log_area = new QPlainTextEdit(region);
    log_area->setReadOnly(true);
    log_area->setFixedHeight(220);
    log_area->setFont(code_font(9));
    // The run under way, or the last one, keeps its log when its step shows again.
    if (run.agent_log_lines.empty()) {
        log_area->setPlainText(run.running ? QStringLiteral("Running...")
                                           : QStringLiteral("Agent log will show progress when you run."));
    } else {
        for (const std::string& line : run.agent_log_lines) log_area->appendPlainText(qs(line));
    }
    column.add(log_area);
    column.stretch();
}

void RunStep::stop() {
    if (!run.running || !run.halt) return;
    // Only asks for the stop: running stays true, and the results gathered so far still pass
    // through the normal end of the run.
    run.halt->store(true);
    // The button waits for the run's end.
    if (stop_button) stop_button->setEnabled(false);
    append_agent_log("Stopping after the task under way\u2026");
}

std::optional<std::string> RunStep::anchorless_notice() const {
    // The same test of the source as in start(), so the notice speaks of the tasks that a click on
    // Run would take.
    if (choices.use_table.value_or(false) && choices.table && choices.table->row_count() > 0) {
        const auto made = mass::tasks_from_table(*choices.table, choices.column_mapping,
                                                 choices.global_defaults, model_options());
        // A table that cannot be turned into tasks gives no notice here; the run reports that
        // error in its log.
        if (made.error) return std::nullopt;
        return mass::anchorless_notice(made.tasks, true);
    }
    return mass::anchorless_notice(
        mass::tasks_from_manual(task_list.manual_tasks(), task_list.chosen_model(), model_options()), false);
}

void RunStep::append_agent_log(const std::string& line) {
    auto& lines = run.agent_log_lines;
    // Recorded before the widget is looked at, so lines that come while the page is away appear
    // when it shows again.
    lines.push_back(line);
    if (!log_area) return;
    // The first line takes the place of "Running...": the area shows the run's lines only.
    if (lines.size() == 1)
        log_area->setPlainText(qs(line));
    else
        log_area->appendPlainText(qs(line));
    log_area->verticalScrollBar()->setValue(log_area->verticalScrollBar()->maximum());
}

// Resets the run state, copies the inputs and hands the work to the task service. The writer must
// exist, since it is used here without a check, and no other run may be under way, since its state
// would be overwritten. False means that the service gave no task.
bool RunStep::start() {
    run.running = true;
    run.edits = run.comments = run.research = 0;
    run.progress = 0;
    // A new flag for each run, so an earlier Stop cannot halt this one.
    run.halt = std::make_shared<std::atomic<bool>>(false);
    run.last_run.reset();
    run.agent_log_lines.clear();
    if (progress) {
        progress->setPalette(QPalette());
        progress->setValue(0);
    }
    if (stop_button) stop_button->setEnabled(true);
    if (log_area) log_area->setPlainText(QStringLiteral("Running..."));

    // From here to the start of the task everything the worker needs is copied or held by shared
    // pointer. The user can go on typing or change the choices meanwhile without altering the run.
    const std::string snapshot = writer->text();
    const std::string global = task_list.chosen_model();
    const bool from_table =
        choices.use_table.value_or(false) && choices.table && choices.table->row_count() > 0;
    auto source_table = choices.table;
    const auto mapping = choices.column_mapping;
    const auto defaults = choices.global_defaults;
    const auto manual = task_list.manual_tasks();
    const core::writer::TaskMap templates = writer->templates();
    auto hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router = hub ? hub->router.current() : nullptr;
    const UiHandle to_writer(writer);
    // The step lives as long as its wizard: what finds the wizard gone goes to the writer only.
    const QPointer<QWidget> wizard_alive(hooks.owner);
    RunStep* self = this;
    const QPointer<LiveWriterWindow> target(writer);
    support::TaskService& tasks = core.tasks();
    // The run reads a copy: the writer's record changes only at a run's end.
    const auto applied = std::make_shared<const mass::AppliedTasks>(applied_tasks_of(*writer));
    // The worker's closure shares ownership of the flag, so the raw pointer given to the run hooks
    // stays valid even if the run state lets go of it.
    const std::shared_ptr<const std::atomic<bool>> halt = run.halt;

    auto log = [to_writer, wizard_alive, self](const std::string& line) {
        to_writer.post([wizard_alive, self, line] {
            if (wizard_alive) self->append_agent_log(line);
        });
    };
    const support::TaskId started =
        tasks.start("Mass Editor run", [=, &tasks](support::TaskContext& context) {
            mass::RunResult result;
            try {
                std::vector<mass::MassEditTask> list;
                if (from_table) {
                    auto made = mass::tasks_from_table(*source_table, mapping, defaults, model_options());
                    if (made.error) log(*made.error);
                    list = std::move(made.tasks);
                    // An error empties the list but does not return: the empty result still goes
                    // through the end of the run, so the page leaves its running state.
                    if (made.error) list.clear();
                    if (!made.error && list.empty()) log("No tasks to run.");
                } else {
                    list = mass::tasks_from_manual(manual, global, model_options());
                    if (list.empty()) log("No tasks to run.");
                }
                if (!list.empty()) {
                    // Looked at only when there are tasks, so an empty list ends quietly without a
                    // router. The throw is caught below and becomes a log line.
                    if (!router) throw std::runtime_error("no model router");
                    mass::RunHooks run_hooks;
                    run_hooks.log = log;
                    run_hooks.progress = [to_writer, wizard_alive, self](size_t done, size_t total) {
                        to_writer.post([wizard_alive, self, done, total] {
                            if (!wizard_alive) return;
                            // Scales to the bar's range of 0 to 1000 in whole numbers: 3 of 7
                            // tasks give 3000 / 7 = 428. The lower bound of 1 avoids a division by
                            // zero.
                            const int value = static_cast<int>(done * 1000 / std::max<size_t>(1, total));
                            self->run.progress = value;
                            if (QProgressBar* bar = self->progress) bar->setValue(value);
                        });
                    };
                    run_hooks.file_note = [to_writer, target](
                                              core::writer::NoteKind kind, const std::string& action,
                                              const std::string& passage, const std::string& start,
                                              const std::string& end, const std::string& reply) {
                        to_writer.post([target, kind, action, passage, start, end, reply] {
                            // Notes go to the writer as they arrive, and need only the writer:
                            // they are filed even when the wizard has been closed.
                            if (!target) return;
                            if (kind == core::writer::NoteKind::Research)
                                target->_add_research_result(action, passage, start, end, reply);
                            else
                                target->_add_critique_feedback(action, passage, start, end, reply);
                        });
                    };
                    run_hooks.stop = &context.cancel_flag();
                    run_hooks.halt = halt.get();
                    run_hooks.applied = applied.get();
                    result = mass::run_mass_tasks(list, snapshot, *router, templates, run_hooks);
                }
            } catch (const std::exception& e) {
                // The result keeps its empty initial value when the run throws, so the closure
                // posted below applies no edits but still finishes the run.
                log(std::string("Error: ") + e.what());
            }
            // The program's close applies nothing; the user's Stop applies what the run has.
            if (context.cancelled()) return;
            to_writer.post([wizard_alive, self, target, result, &tasks] {
                // A writer on its way out keeps the text the user left it with.
                if (!target || target->closing() || tasks.closing()) return;
                auto log_line = [wizard_alive, self](const std::string& line) {
                    if (wizard_alive) self->append_agent_log(line);
                };
                const size_t applied = apply_pending_edits(*target, result.batch, log_line);
                // What is now in the text is not applied to it again. Edits whose
                // passage had gone are left out, unless none was lost.
                std::vector<mass::MassEditTask> done = result.note_tasks;
                // All or nothing for edit tasks: with 5 edits in the batch and 4 applied, none of
                // them is recorded and only the note tasks are.
                if (applied == result.batch.size())
                    done.insert(done.end(), result.edit_tasks.begin(), result.edit_tasks.end());
                // The revision is taken from the text after the edits went in, so this has to
                // follow apply_pending_edits.
                applied_tasks_of(*target).record(done, mass::AppliedTasks::revision_of(target->text()));
                if (!wizard_alive) return;
                // Set before finish(), which passes this count to the summary.
                self->run.edits = applied;
                self->finish(result);
            });
        });
    run.task = started;
    // Task id 0 means that nothing was started. No end will be posted then, so the running mark is
    // taken back here.
    if (started == 0) run.running = false;
    return started != 0;
}

// Closes a run in the wizard. The running mark is cleared and the summary stored before run_ended
// is called, so the hook finds the run over and its account ready. The summary's lines join the
// log after that, and the setup is saved last.
void RunStep::finish(const mass::RunResult& result) {
    run.comments = result.comments;
    run.research = result.research;
    run.running = false;
    run.task = 0;
    // The bar is filled even after a stop or an error; its colour, not its length, tells how the
    // run ended.
    run.progress = 1000;
    if (stop_button) stop_button->setEnabled(false);
    run.last_run = mass::summarize_run(result, run.edits);
    hooks.run_ended();
    if (progress) {
        progress->setValue(1000);
        paint_bar(progress, run.last_run->end);
    }
    for (const std::string& line : run.last_run->lines) append_agent_log(line);
    hooks.save_setup();
}

}  // namespace ui
