#pragma once

#include "ui/mass_editor/mass_editor_step.h"

#include <string>

namespace ui {

// Step 1: the document the tasks will be applied to, the writer's.
class DocumentStep : public MassEditorStep {
  public:
    explicit DocumentStep(const std::string& file_key) : file_key(file_key) {}

    void show(FormColumn& column) override;

  private:
    const std::string& file_key;
};

}  // namespace ui
