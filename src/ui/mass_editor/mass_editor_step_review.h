#pragma once

#include "ui/mass_editor/mass_editor_step.h"

namespace ui {

// Step 5: the last run's account, and the writer's panes where its edits,
// critiques and research results are accepted or read.
class ReviewStep : public MassEditorStep {
  public:
    using MassEditorStep::MassEditorStep;

    void show(FormColumn& column) override;

    void _open_edits_pane();
};

}  // namespace ui
