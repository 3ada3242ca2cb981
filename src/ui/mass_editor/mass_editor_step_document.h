#pragma once

#include "ui/mass_editor/mass_editor_step.h"

namespace ui {

// Step 1: the document the tasks will be applied to, the writer's.
class DocumentStep : public MassEditorStep {
  public:
    using MassEditorStep::MassEditorStep;

    void show(FormColumn& column) override;
};

}  // namespace ui
