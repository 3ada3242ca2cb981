#pragma once

#include "core/mass_editor/mass_editor_run.h"

#include <QString>

#include <string>
#include <vector>

class QComboBox;
class QWidget;

namespace ui {

class FormColumn;
class MassEditorWizard;

// One page of the Mass Editor. The wizard builds the page shown into its
// region and deletes the page's widgets when it shows another: a step keeps
// what was chosen on it between showings, and pointers to its widgets only
// while they show.
class MassEditorStep {
  public:
    explicit MassEditorStep(MassEditorWizard& owner) : wizard(owner) {}
    virtual ~MassEditorStep() = default;
    MassEditorStep(const MassEditorStep&) = delete;
    MassEditorStep& operator=(const MassEditorStep&) = delete;

    // Builds the page in the region's column.
    virtual void show(FormColumn& column) = 0;
    // The page's widgets are about to go: the step lets go of its pointers to them.
    virtual void forget_widgets() {}

  protected:
    MassEditorWizard& wizard;
};

// The small pieces the steps' pages share.
namespace mass_steps {

QString colour(const char* name);
QComboBox* combo(QWidget* parent, const std::vector<std::string>& items, int width, bool editable = false);
// Selects the item of that text; an editable box without it shows the text.
void select_text(QComboBox* box, const std::string& text);
std::vector<std::string> model_options();
// Where a model box without a choice starts, and the model of a task without one.
std::string default_model_choice();
// The colour of a run's end on the progress bar and the review page: green
// only when every task was applied.
const char* end_tint(core::mass_editor::RunEnd end);

}  // namespace mass_steps

}  // namespace ui
