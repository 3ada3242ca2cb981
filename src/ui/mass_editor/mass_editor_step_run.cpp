#include "ui/mass_editor/mass_editor_step_run.h"

#include "core/app/app_core.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/mass_editor/mass_editor_apply.h"
#include "ui/mass_editor/mass_editor_wizard.h"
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

void paint_bar(QProgressBar* bar, mass::RunEnd end) {
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, QColor(QString::fromLatin1(end_tint(end))));
    bar->setPalette(palette);
}

}  // namespace

void RunStep::forget_widgets() {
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
    const MassEditorRunState& run = wizard.run_state();
    progress = new QProgressBar(region);
    progress->setRange(0, 1000);
    progress->setValue(run.progress);
    progress->setTextVisible(false);
    if (run.last_run) paint_bar(progress, run.last_run->end);
    stop_button = make_button(
        region, QStringLiteral("Stop"), colour(colours::DANGER_BUTTON), true, [this] { wizard.stop_run(); },
        accent_look(QString::fromLatin1(colours::CANCEL_BUTTON), 80));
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

void RunStep::stopping() {
    if (stop_button) stop_button->setEnabled(false);
    append_agent_log("Stopping after the task under way\u2026");
}

std::optional<std::string> RunStep::anchorless_notice() const {
    const MassEditorChoices& choices = wizard.choices();
    if (choices.use_table.value_or(false) && choices.table && choices.table->row_count() > 0) {
        const auto made = mass::tasks_from_table(*choices.table, choices.column_mapping,
                                                 choices.global_defaults, model_options());
        if (made.error) return std::nullopt;
        return mass::anchorless_notice(made.tasks, true);
    }
    const ManualTaskList& list = wizard.task_list();
    return mass::anchorless_notice(
        mass::tasks_from_manual(list.manual_tasks(), list.chosen_model(), model_options()), false);
}

void RunStep::append_agent_log(const std::string& line) {
    auto& lines = wizard.run_state().agent_log_lines;
    lines.push_back(line);
    if (!log_area) return;
    // The first line takes the place of "Running...": the area shows the run's lines only.
    if (lines.size() == 1)
        log_area->setPlainText(qs(line));
    else
        log_area->appendPlainText(qs(line));
    log_area->verticalScrollBar()->setValue(log_area->verticalScrollBar()->maximum());
}

bool RunStep::start() {
    LiveWriterWindow* writer = wizard.live_writer();
    MassEditorRunState& run = wizard.run_state();
    run.running = true;
    run.edits = run.comments = run.research = 0;
    run.progress = 0;
    run.halt = std::make_shared<std::atomic<bool>>(false);
    run.last_run.reset();
    run.agent_log_lines.clear();
    if (progress) {
        progress->setPalette(QPalette());
        progress->setValue(0);
    }
    if (stop_button) stop_button->setEnabled(true);
    if (log_area) log_area->setPlainText(QStringLiteral("Running..."));

    const MassEditorChoices& choices = wizard.choices();
    const ManualTaskList& task_list = wizard.task_list();
    const std::string snapshot = writer->text();
    const std::string global = task_list.chosen_model();
    const bool from_table =
        choices.use_table.value_or(false) && choices.table && choices.table->row_count() > 0;
    auto source_table = choices.table;
    const auto mapping = choices.column_mapping;
    const auto defaults = choices.global_defaults;
    const auto manual = task_list.manual_tasks();
    const core::writer::TaskMap templates = writer->templates();
    core::AppCore& core = wizard.app_core();
    auto hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router = hub ? hub->router.current() : nullptr;
    const UiHandle to_writer(writer);
    const QPointer<MassEditorWizard> wizard_alive(&wizard);
    const QPointer<LiveWriterWindow> target(writer);
    support::TaskService& tasks = core.tasks();
    // The run reads a copy: the writer's record changes only at a run's end.
    const auto applied = std::make_shared<const mass::AppliedTasks>(applied_tasks_of(*writer));
    const std::shared_ptr<const std::atomic<bool>> halt = run.halt;

    auto log = [to_writer, wizard_alive](const std::string& line) {
        to_writer.post([wizard_alive, line] {
            if (wizard_alive) wizard_alive->run_step().append_agent_log(line);
        });
    };
    const support::TaskId started = tasks.start("Mass Editor run", [=,
                                                                    &tasks](support::TaskContext& context) {
        mass::RunResult result;
        try {
            std::vector<mass::MassEditTask> list;
            if (from_table) {
                auto made = mass::tasks_from_table(*source_table, mapping, defaults, model_options());
                if (made.error) log(*made.error);
                list = std::move(made.tasks);
                if (made.error) list.clear();
                if (!made.error && list.empty()) log("No tasks to run.");
            } else {
                list = mass::tasks_from_manual(manual, global, model_options());
                if (list.empty()) log("No tasks to run.");
            }
            if (!list.empty()) {
                if (!router) throw std::runtime_error("no model router");
                mass::RunHooks hooks;
                hooks.log = log;
                hooks.progress = [to_writer, wizard_alive](size_t done, size_t total) {
                    to_writer.post([wizard_alive, done, total] {
                        if (!wizard_alive) return;
                        const int value = static_cast<int>(done * 1000 / std::max<size_t>(1, total));
                        wizard_alive->run_state().progress = value;
                        if (QProgressBar* bar = wizard_alive->run_step().progress) bar->setValue(value);
                    });
                };
                hooks.file_note = [to_writer, target](core::writer::NoteKind kind, const std::string& action,
                                                      const std::string& passage, const std::string& start,
                                                      const std::string& end, const std::string& reply) {
                    to_writer.post([target, kind, action, passage, start, end, reply] {
                        if (!target) return;
                        if (kind == core::writer::NoteKind::Research)
                            target->_add_research_result(action, passage, start, end, reply);
                        else
                            target->_add_critique_feedback(action, passage, start, end, reply);
                    });
                };
                hooks.stop = &context.cancel_flag();
                hooks.halt = halt.get();
                hooks.applied = applied.get();
                result = mass::run_mass_tasks(list, snapshot, *router, templates, hooks);
            }
        } catch (const std::exception& e) {
            log(std::string("Error: ") + e.what());
        }
        // The program's close applies nothing; the user's Stop applies what the run has.
        if (context.cancelled()) return;
        to_writer.post([wizard_alive, target, result, &tasks] {
            // A writer on its way out keeps the text the user left it with.
            if (!target || target->closing() || tasks.closing()) return;
            auto log_line = [wizard_alive](const std::string& line) {
                if (wizard_alive) wizard_alive->run_step().append_agent_log(line);
            };
            const size_t applied = apply_pending_edits(*target, result.batch, log_line);
            // What is now in the text is not applied to it again. Edits whose
            // passage had gone are left out, unless none was lost.
            std::vector<mass::MassEditTask> done = result.note_tasks;
            if (applied == result.batch.size())
                done.insert(done.end(), result.edit_tasks.begin(), result.edit_tasks.end());
            applied_tasks_of(*target).record(done, mass::AppliedTasks::revision_of(target->text()));
            if (!wizard_alive) return;
            wizard_alive->run_state().edits = applied;
            wizard_alive->run_step().finish(result);
        });
    });
    run.task = started;
    if (started == 0) run.running = false;
    return started != 0;
}

void RunStep::finish(const mass::RunResult& result) {
    MassEditorRunState& run = wizard.run_state();
    run.comments = result.comments;
    run.research = result.research;
    run.running = false;
    run.task = 0;
    run.progress = 1000;
    if (stop_button) stop_button->setEnabled(false);
    run.last_run = mass::summarize_run(result, run.edits);
    wizard.run_ended();
    if (progress) {
        progress->setValue(1000);
        paint_bar(progress, run.last_run->end);
    }
    for (const std::string& line : run.last_run->lines) append_agent_log(line);
    wizard.save_state();
}

}  // namespace ui
