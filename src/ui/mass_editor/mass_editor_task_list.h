#pragma once

#include "core/mass_editor/mass_edit_tasks.h"
#include "ui/mass_editor/mass_editor_step.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QPlainTextEdit;
class QVBoxLayout;
class QWidget;

namespace core {
class AppCore;
}

namespace ui {

// Step 2's manual task list: the tasks typed, pasted or restored, one framed
// row each with its pane, model, task type and guidance, the global type and
// model, the AI helper that refines a row's guidance, and the list's preset
// and CSV files. The tasks are kept while the wizard is open; the rows only
// while step 2 shows.
class ManualTaskList {
  public:
    // `file_key`: the document's, named in the list's preset.
    ManualTaskList(core::AppCore& core, const std::string& file_key, MassEditorHooks hooks)
        : core(core), file_key(file_key), hooks(std::move(hooks)) {}
    ManualTaskList(const ManualTaskList&) = delete;
    ManualTaskList& operator=(const ManualTaskList&) = delete;

    // Builds the list in the column of its panel.
    void show(FormColumn& column);
    void forget_widgets();
    // An empty list gets one blank "Edit" task to fill in.
    void start_with_a_task();
    // The tasks of a restored setup instead of the list's (one blank task when it has none).
    void restore(const std::optional<std::vector<core::mass_editor::MassEditTask>>& tasks);

    // The rows' values into the tasks.
    void _gather_manual_tasks();
    void _add_manual_task();
    void _remove_manual_task(size_t index);
    void _paste_json_tasks();
    void _ai_helper_manual_task(size_t index);
    void _save_manual_preset();
    void _export_manual_tasks();
    // The AI helper's reply into the task it was asked for, when the task is still there.
    void set_manual_task_guidance(uint64_t task_id, const std::string& text);

    const std::vector<core::mass_editor::MassEditTask>& manual_tasks() const { return _manual_tasks; }
    // "Global Model:" as last chosen; empty before the list has shown.
    const std::string& chosen_model() const { return chosen_global_model; }

    QComboBox* global_type = nullptr;
    QComboBox* global_model = nullptr;
    struct TaskRow {
        QWidget* frame = nullptr;
        QComboBox* task_type = nullptr;
        QComboBox* model = nullptr;
        QComboBox* pane = nullptr;
        QPlainTextEdit* guidance = nullptr;
    };
    std::vector<TaskRow> _manual_task_widgets;

    // Tests: the file dialogs (title, suggested name) to a path; none cancels.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> ask_save_path;
    // Tests: the fields dialog's answer; unset shows the dialog.
    struct FieldChoice {
        std::vector<core::mass_editor::GuidanceField> fields;
        std::optional<std::string> anchor;
    };
    std::function<std::optional<FieldChoice>(const std::vector<std::string>&)> choose_fields;

  private:
    void refresh_manual_task_rows();
    std::string global_model_value() const;
    std::string global_type_value() const;
    // Where the list's preset or CSV goes (the save dialog of that title and
    // file filter); none when cancelled.
    std::optional<std::string> ask_file(const char* title, const char* suggested, const char* filter);
    // Where the task of that id stands in the list now; none once removed.
    std::optional<size_t> index_of(uint64_t task_id) const;

    core::AppCore& core;
    const std::string& file_key;
    MassEditorHooks hooks;
    std::vector<core::mass_editor::MassEditTask> _manual_tasks;
    std::vector<uint64_t> task_ids;  // one per task: what the AI helper writes back to
    uint64_t next_task_id = 1;
    std::string chosen_global_model;
    QVBoxLayout* rows_column = nullptr;
};

}  // namespace ui
