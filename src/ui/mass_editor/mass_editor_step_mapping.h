#pragma once

#include "ui/mass_editor/mass_editor_step.h"

#include <cstddef>
#include <utility>
#include <vector>

class QComboBox;

namespace ui {

class ManualTaskList;

// Step 3, for a table source: the table's columns mapped to the task fields,
// the defaults for a column the table lacks, and the table's pages.
class MappingStep : public MassEditorStep {
  public:
    // `task_list`: step 2's, whose global model a run without a table takes.
    MappingStep(MassEditorChoices& choices, const ManualTaskList& task_list, MassEditorHooks hooks)
        : choices(choices), task_list(task_list), hooks(std::move(hooks)) {}

    void show(FormColumn& column) override;
    void forget_widgets() override;

    // Leaving the step forward: the boxes' choices become the run's mapping and defaults.
    void take_mapping();
    // A table chosen again starts at its first page.
    void rewind() { page = 0; }

    // While the step shows: the five mapped fields, then the defaults.
    std::vector<QComboBox*> mapping_boxes;
    QComboBox* default_type = nullptr;
    QComboBox* default_model = nullptr;
    QComboBox* default_method = nullptr;

  private:
    MassEditorChoices& choices;
    const ManualTaskList& task_list;
    MassEditorHooks hooks;
    size_t page = 0;
};

}  // namespace ui
