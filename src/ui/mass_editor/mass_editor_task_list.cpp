/*
 * Keeps the manual tasks and draws them as editable rows, and carries out the list's commands:
 * add, remove, paste, AI refinement, preset and CSV. The tasks and their ids run in parallel, and
 * while the rows are shown row i edits task i. What the user types lives only in the widgets until
 * _gather_manual_tasks copies it into the tasks, so the commands that change or write out the list
 * gather first. After a structural change the rows are rebuilt from the tasks. An AI reply arrives
 * later and finds its task by id, since places in the list may have shifted by then.
 */
#include "ui/mass_editor/mass_editor_task_list.h"

#include "core/app/app_core.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/fs.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/mass_editor/guidance_fields_dialog.h"

#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

namespace {

namespace mass = core::mass_editor;
using namespace mass_steps;
using support::json;

// The choices of each row's "Pane:" box, in the order shown.
const char* const PANES[] = {mass::PANE_EDIT, mass::PANE_COMMENT, mass::PANE_RESEARCH};
constexpr const char* AI_HELPER_CONTEXT =
    "Task instruction for batch document editing. Output only the refined instruction.";
// improve_prompt can report a failure as text that starts with this; the AI helper tells such a
// reply from a refined instruction by it.
constexpr const char* ERROR_PREFIX = "Error: ";

// The name of a box, the box's buddy.
QLabel* name_of(QWidget* parent, const char* label, QWidget* box) {
    auto* name = make_label(parent, QString::fromUtf8(label));
    name->setBuddy(box);
    return name;
}

}  // namespace

// Tasks, ids and the chosen model outlive the widgets. The rows are not read here, so whatever was
// typed must have been gathered before. With rows_column null, refresh_manual_task_rows does
// nothing until the list is shown again.
void ManualTaskList::forget_widgets() {
    global_type = global_model = nullptr;
    _manual_task_widgets.clear();
    rows_column = nullptr;
}

void ManualTaskList::start_with_a_task() {
    if (!_manual_tasks.empty()) return;
    _manual_tasks.push_back(mass::default_manual_task("Edit"));
    // Each push to the tasks needs an id pushed with it, or index_of would point at the wrong
    // task.
    task_ids.push_back(next_task_id++);
}

void ManualTaskList::restore(const std::optional<std::vector<mass::MassEditTask>>& tasks) {
    // Without stored tasks the list gets one default task; a stored but empty list stays empty.
    _manual_tasks = tasks.value_or(std::vector<mass::MassEditTask>{mass::default_manual_task()});
    // The restored tasks get new ids even where they replace others one for one. With one task of
    // id 1 before and two restored, the ids become 2 and 3, so a reply still awaited for id 1
    // finds no task and is dropped.
    task_ids.clear();
    for (size_t i = 0; i < _manual_tasks.size(); ++i) task_ids.push_back(next_task_id++);
    refresh_manual_task_rows();
}

std::string ManualTaskList::global_type_value() const {
    const std::string chosen = global_type ? global_type->currentText().toStdString() : std::string();
    const auto names = hooks.task_names();
    // The box's text counts only if it is one of the present task names. With no box, or with
    // other text in it, new tasks become "Edit".
    if (std::find(names.begin(), names.end(), chosen) != names.end()) return chosen;
    return "Edit";
}

std::string ManualTaskList::global_model_value() const {
    // While the list is shown the box decides; afterwards the model remembered from it does.
    if (global_model) return global_model->currentText().toStdString();
    return chosen_global_model;
}

// The place found holds for the task and, while the rows are shown, for its row. It is good only
// until the list next changes, so callers look it up at the moment of use.
std::optional<size_t> ManualTaskList::index_of(uint64_t task_id) const {
    auto it = std::find(task_ids.begin(), task_ids.end(), task_id);
    if (it == task_ids.end()) return std::nullopt;
    return static_cast<size_t>(it - task_ids.begin());
}

void ManualTaskList::show(FormColumn& column) {
    QWidget* panel = column.parent();
    column.label(QStringLiteral("Manual task list (add rows below). Save/Export to learn the table format."));
    auto* type_name = make_label(panel, QStringLiteral("Global Task Type:"));
    global_type = combo(panel, hooks.task_names(), 140);
    auto* model_name = make_label(panel, QStringLiteral("Global Model:"));
    global_model = combo(panel, model_options(), 220);
    // Shown again, the box keeps the model last chosen in it.
    select_text(global_model,
                !chosen_global_model.empty() && global_model->findText(qs(chosen_global_model)) >= 0
                    ? chosen_global_model
                    : default_model_choice());
    // Stored by hand because the signal is connected only below: the selection just made would
    // otherwise go unrecorded until the user changed the box.
    chosen_global_model = global_model->currentText().toStdString();
    QObject::connect(global_model, &QComboBox::currentTextChanged, hooks.owner,
                     [this](const QString& text) { chosen_global_model = text.toStdString(); });
    column.row({type_name, global_type, model_name, global_model, RowPart::gap()});
    // The list's file buttons on a line of their own, at the right: beside the
    // two boxes they would not fit the wizard's width.
    auto grey = colour(colours::NEUTRAL_BUTTON);
    column.row({RowPart::gap(),
                make_button(
                    panel, QStringLiteral("Save preset"), grey, true, [this] { _save_manual_preset(); },
                    accent_look()),
                make_button(
                    panel, QStringLiteral("Export to table"), grey, true, [this] { _export_manual_tasks(); },
                    accent_look()),
                make_button(
                    panel, QStringLiteral("Paste from clipboard"), grey, true,
                    [this] { _paste_json_tasks(); }, accent_look())});

    auto* scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    auto* rows = new QWidget(scroll);
    rows_column = new QVBoxLayout(rows);
    scroll->setWidget(rows);
    column.add(scroll, 1);
    // Needs rows_column, set just above; without it the call would return at once and leave the
    // area empty.
    refresh_manual_task_rows();
}

// Throws the rows away and builds them anew from the tasks. Text not yet gathered is lost here, so
// callers that keep the present tasks gather first; restore does not, as it replaces them all.
void ManualTaskList::refresh_manual_task_rows() {
    if (!rows_column) return;
    _manual_task_widgets.clear();
    QWidget* rows = rows_column->parentWidget();
    while (QLayoutItem* item = rows_column->takeAt(0)) {
        // A rebuild can start from a click on a button inside these very rows, such as Remove. The
        // widgets are therefore deleted later, once that click has been dealt with, while the
        // layout items can go at once.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    FormColumn list(rows, rows_column);
    const auto names = hooks.task_names();
    // The entry for the global model stands before the real models; the AI helper resolves it to
    // the model in the "Global Model:" box.
    std::vector<std::string> models = {mass::GLOBAL_MODEL};
    for (const auto& m : model_options()) models.push_back(m);
    for (size_t i = 0; i < _manual_tasks.size(); ++i) {
        const auto& task = _manual_tasks[i];
        auto* frame = new QFrame(rows);
        frame->setFrameShape(QFrame::StyledPanel);
        FormColumn frame_column(frame, new QVBoxLayout(frame));
        auto* title = make_label(frame, QStringLiteral("Task %1").arg(i + 1), {.bold = true});
        TaskRow row;
        row.frame = frame;
        row.pane = combo(frame, {std::begin(PANES), std::end(PANES)}, 0);
        // A task without a pane shows the default for its task type, and the next gather writes
        // that pane into the task.
        select_text(row.pane, task.output_pane.empty() ? mass::default_output_for_task_type(task.task_type)
                                                       : task.output_pane);
        row.model = combo(frame, models, 0);
        select_text(row.model, task.model);
        row.task_type = combo(frame, names, 0, true);
        select_text(row.task_type, task.task_type);
        // The row's buttons keep the task's id and ask index_of for its place when clicked. With
        // ids 1, 2, 3 and the second task removed, id 3 is found at index 1, and a click for id 2
        // does nothing.
        const uint64_t id = task_ids[i];
        frame_column.row({title, RowPart::gap(), name_of(frame, "Pane:", row.pane), row.pane,
                          name_of(frame, "Model:", row.model), row.model,
                          name_of(frame, "Task type:", row.task_type), row.task_type,
                          make_button(
                              frame, QStringLiteral("Remove"), colour(colours::DANGER_BUTTON), true,
                              [this, id] {
                                  if (const auto at = index_of(id)) _remove_manual_task(*at);
                              },
                              accent_look())});
        frame_column.label(QStringLiteral("Task / Guidance (multi-line):"));
        row.guidance = new QPlainTextEdit(frame);
        row.guidance->setFixedHeight(70);
        row.guidance->setPlainText(qs(task.guidance));
        // Undo starts from the text just loaded and cannot step back to an empty box.
        row.guidance->document()->clearUndoRedoStacks();
        frame_column.add(row.guidance);
        // Copied out because row is local to this pass of the loop. The text box and the two
        // buttons that use it share one frame and go together.
        auto* area = row.guidance;
        frame_column.row({RowPart::gap(),
                          make_button(
                              frame, QStringLiteral("\u2728 AI helper"), colour(colours::AI_BUTTON), true,
                              [this, id] {
                                  if (const auto at = index_of(id)) _ai_helper_manual_task(*at);
                              },
                              accent_look()),
                          make_button(
                              frame, QStringLiteral("Redo"), colour(colours::NEUTRAL_BUTTON), true,
                              [area] { area->redo(); }, accent_look()),
                          make_button(
                              frame, QStringLiteral("Undo"), colour(colours::NEUTRAL_BUTTON), true,
                              [area] { area->undo(); }, accent_look())});
        list.add(frame);
        _manual_task_widgets.push_back(row);
    }
    list.add(make_button(
        rows, QStringLiteral("+ Add task"), colour(colours::CONFIRM_BUTTON), true,
        [this] { _add_manual_task(); }, accent_look()));
    list.stretch();
}

// Copies row i into task i and writes only type, model, guidance and pane, so whatever else a task
// holds is kept. With no rows shown the loop does not run and the tasks stay as they are, which
// lets callers use it at any time.
void ManualTaskList::_gather_manual_tasks() {
    for (size_t i = 0; i < _manual_task_widgets.size(); ++i) {
        const TaskRow& row = _manual_task_widgets[i];
        if (!row.guidance) continue;
        if (i >= _manual_tasks.size()) {
            _manual_tasks.push_back(mass::default_manual_task(global_type_value()));
            task_ids.push_back(next_task_id++);
        }
        auto& task = _manual_tasks[i];
        task.task_type = row.task_type->currentText().toStdString();
        task.model = row.model->currentText().toStdString();
        task.guidance = support::text::strip(row.guidance->toPlainText().toStdString());
        task.output_pane =
            row.pane->currentText().isEmpty() ? mass::PANE_EDIT : row.pane->currentText().toStdString();
    }
}

void ManualTaskList::_add_manual_task() {
    // Without this the rebuild would bring back the old values of the rows being edited. The new
    // task is pushed afterwards and takes its type from the global box.
    _gather_manual_tasks();
    _manual_tasks.push_back(mass::default_manual_task(global_type_value()));
    task_ids.push_back(next_task_id++);
    refresh_manual_task_rows();
}

void ManualTaskList::_remove_manual_task(size_t index) {
    if (index >= _manual_tasks.size()) return;
    // Saves what was typed in the other rows before the rebuild. Gathering can only append, so
    // index still means the same task afterwards.
    _gather_manual_tasks();
    _manual_tasks.erase(_manual_tasks.begin() + static_cast<long>(index));
    task_ids.erase(task_ids.begin() + static_cast<long>(index));
    refresh_manual_task_rows();
}

void ManualTaskList::_paste_json_tasks() {
    const char* title = "Paste from clipboard";
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        hooks.boxes()->show_warning(title, "Could not read clipboard.");
        return;
    }
    const std::string text = clipboard->text().toStdString();
    if (support::text::strip(text).empty()) {
        hooks.boxes()->show_info(title, "Clipboard is empty.");
        return;
    }
    const mass::PastedObjects read = mass::read_pasted_objects(text);
    // Whatever its kind, a problem ends the paste with the list untouched; the kind only picks the
    // box that tells the user.
    if (read.problem) {
        auto prompter = hooks.boxes();
        switch (read.problem->kind) {
            case mass::PasteProblem::Kind::Error:
                prompter->show_error(title, read.problem->text);
                break;
            case mass::PasteProblem::Kind::Warning:
                prompter->show_warning(title, read.problem->text);
                break;
            case mass::PasteProblem::Kind::Information:
                prompter->show_info(title, read.problem->text);
                break;
        }
        return;
    }
    std::optional<FieldChoice> choice;
    if (choose_fields) {
        choice = choose_fields(read.fields);
    } else {
        auto* dialog = new GuidanceFieldsDialog(hooks.owner, read.fields);
        // The dialog must outlive exec, since its answers are read after it has closed;
        // deleteLater then disposes of it.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        if (dialog->exec() == QDialog::Accepted)
            choice = FieldChoice{dialog->chosen_fields(), dialog->anchor_field()};
        dialog->deleteLater();
    }
    if (!choice) return;
    // Gathered before the test for a blank first task: text typed into the first row but not yet
    // copied would otherwise make that task look empty.
    _gather_manual_tasks();
    const bool blank_first =
        !_manual_tasks.empty() && support::text::strip(_manual_tasks.front().guidance).empty();
    const size_t added = mass::add_pasted_tasks(_manual_tasks, read.objects, choice->fields, choice->anchor,
                                                global_type_value());
    // A blank first task counts as replaced once something was added, so it gets a new id and a
    // reply meant for the old one is dropped. With ids {1} and a list grown to three tasks, the
    // front becomes 2 and the loop adds 3 and 4.
    if (blank_first && added > 0) task_ids.front() = next_task_id++;
    while (task_ids.size() < _manual_tasks.size()) task_ids.push_back(next_task_id++);
    refresh_manual_task_rows();
    hooks.set_status("Added " + std::to_string(added) + " task(s) from clipboard.", nullptr);
}

void ManualTaskList::_ai_helper_manual_task(size_t index) {
    if (index >= _manual_task_widgets.size() || index >= task_ids.size()) return;
    const TaskRow& row = _manual_task_widgets[index];
    // Taken from the row, not the task, because the latest typing may not have been gathered yet.
    const std::string old_guidance = support::text::strip(row.guidance->toPlainText().toStdString());
    if (old_guidance.empty()) {
        hooks.boxes()->show_info(MASS_EDITOR_TITLE, "Enter some task text first, then click AI helper.");
        return;
    }
    std::string model = row.model->currentText().toStdString();
    // The row's own model comes first, then the global one if the row defers to it, then the
    // default. If all of these are empty, no request is started.
    if (model == mass::GLOBAL_MODEL) model = global_model_value();
    if (model.empty()) model = default_model_choice();
    const uint64_t id = task_ids[index];
    if (model.empty()) {
        hooks.set_status("AI helper error: no model is available. Add a model to the model list first.",
                         colours::ERROR_TEXT);
        return;
    }
    auto hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router = hub ? hub->router.current() : nullptr;
    hooks.set_status("Refining task with AI...", colours::WARNING_TEXT);
    // The list lives as long as its wizard: a reply that finds the wizard gone is dropped.
    const UiHandle handle(hooks.owner);
    const QPointer<QWidget> alive(hooks.owner);
    ManualTaskList* self = this;
    // The task may still run after this method has returned, so it works on copies and its shared
    // hold on the router. It touches no widget: the result, or the text of an exception, goes back
    // through handle.post.
    core.tasks().start("Mass Editor AI helper",
                       [handle, alive, self, router, model, old_guidance, id](support::TaskContext&) {
                           std::string refined;
                           std::string error;
                           try {
                               orvex::DataAnalyst analyst(router, model);
                               refined = analyst.improve_prompt(old_guidance, AI_HELPER_CONTEXT);
                               // Tests for the prefix at the very start: "Error: quota reached"
                               // gives the error "quota reached", while the same words further in
                               // are ordinary text.
                               if (refined.rfind(ERROR_PREFIX, 0) == 0)
                                   error = refined.substr(std::string(ERROR_PREFIX).size());
                           } catch (const std::exception& e) {
                               error = e.what();
                           }
                           handle.post([alive, self, id, refined, error, old_guidance] {
                               // self is a plain pointer and says nothing about whether the list
                               // still exists, so the owner is checked before it is used.
                               if (!alive) return;
                               if (!error.empty()) {
                                   self->set_manual_task_guidance(id, old_guidance);
                                   self->hooks.set_status("AI helper error: " + error, colours::ERROR_TEXT);
                                   return;
                               }
                               // An empty reply without an error keeps the old guidance, so the
                               // task is not blanked.
                               self->set_manual_task_guidance(id, refined.empty() ? old_guidance : refined);
                               self->hooks.set_status("", nullptr);
                           });
                       });
}

// Writes the row and the task both. The row may be gone while the task remains, and where the row
// is shown, the next gather would overwrite the task with the row's text. An id no longer in the
// list is ignored.
void ManualTaskList::set_manual_task_guidance(uint64_t id, const std::string& text) {
    const auto index = index_of(id);
    if (!index) return;
    if (*index < _manual_task_widgets.size() && _manual_task_widgets[*index].guidance)
        _manual_task_widgets[*index].guidance->setPlainText(qs(text));
    if (*index < _manual_tasks.size()) _manual_tasks[*index].guidance = text;
}

std::optional<std::string> ManualTaskList::ask_file(const char* title, const char* suggested,
                                                    const char* filter) {
    if (ask_save_path) return ask_save_path(title, suggested);
    const QString chosen = QFileDialog::getSaveFileName(hooks.owner, QString::fromUtf8(title), QString(),
                                                        QString::fromUtf8(filter));
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

void ManualTaskList::_save_manual_preset() {
    _gather_manual_tasks();
    std::optional<std::string> path =
        ask_file("Save task list preset", "task_list_preset.json", "JSON (*.json)");
    if (!path || path->empty()) return;
    // A bare name gets the ending, so "tasks" becomes "tasks.json", while "tasks.txt" is left as
    // the user typed it.
    if (!path->ends_with(".json") && path->find('.') == std::string::npos) *path += ".json";
    std::string error;
    // The preset stores the model now in force globally, beside the tasks with their own model
    // entries.
    const json preset = mass::task_list_preset(file_key, global_model_value(), _manual_tasks);
    if (!support::save_json_file(*path, preset, 2, &error)) {
        hooks.boxes()->show_error("Save preset", error);
        return;
    }
    hooks.set_status("Saved to " + *path, nullptr);
}

void ManualTaskList::_export_manual_tasks() {
    // The CSV is made from the tasks, so rows still being edited have to be copied into them
    // first.
    _gather_manual_tasks();
    std::optional<std::string> path = ask_file("Export to table", "tasks.csv", "CSV (*.csv);;All (*)");
    if (!path || path->empty()) return;
    if (path->find('.') == std::string::npos) *path += ".csv";
    std::string error;
    if (!support::atomic_write_file(*path, mass::export_tasks_csv(_manual_tasks), &error)) {
        hooks.boxes()->show_error("Export", error);
        return;
    }
    hooks.set_status("Exported to " + *path, nullptr);
}

}  // namespace ui
