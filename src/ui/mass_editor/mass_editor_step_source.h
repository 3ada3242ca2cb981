#pragma once

#include "core/mass_editor/mass_editor_run.h"
#include "ui/mass_editor/mass_editor_step.h"
#include "ui/mass_editor/mass_editor_task_list.h"

#include <optional>
#include <string>

class QButtonGroup;
class QRadioButton;

namespace core {
class AppCore;
}

namespace ui {

// Step 2: where the tasks come from, a table of the File Cabinet or the
// manual task list (its own class), and the way back to the setup the
// document's last run used.
class SourceStep : public MassEditorStep {
  public:
    // `file_key`: the document's, whose last setup the step offers.
    SourceStep(MassEditorChoices& choices, core::AppCore& core, const std::string& file_key,
               const MassEditorHooks& hooks)
        : choices(choices), core(core), file_key(file_key), hooks(hooks), task_list(core, file_key, hooks) {}

    void show(FormColumn& column) override;
    void forget_widgets() override;

    // Leaving the step forward: true with the chosen table loaded, false for
    // the manual list; none (the user told) for the table source without a table.
    std::optional<bool> take_source();
    // A restored table the list did not show is no longer the choice.
    void forget_restored_table() { pending_table_choice.reset(); }

    void _on_source_choice();
    void _reopen_last_setup(const core::mass_editor::MassEditorSetup& setup);

    ManualTaskList& tasks() { return task_list; }
    const ManualTaskList& tasks() const { return task_list; }

    QRadioButton* radio_table = nullptr;
    QRadioButton* radio_manual = nullptr;

  private:
    void fill_table_list(FormColumn& column);
    std::optional<std::string> selected_table() const;
    // The cabinet's table of that key as the run's table.
    void load_table(const std::string& key);

    MassEditorChoices& choices;
    core::AppCore& core;
    const std::string& file_key;
    MassEditorHooks hooks;
    ManualTaskList task_list;
    QButtonGroup* table_group = nullptr;
    QWidget* table_panel = nullptr;
    QWidget* manual_panel = nullptr;
    std::optional<std::string> pending_table_choice;  // a restored key that the list does not show
};

}  // namespace ui
