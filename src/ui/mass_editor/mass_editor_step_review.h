#pragma once

#include "ui/mass_editor/mass_editor_step.h"

#include <QPointer>

namespace ui {

class LiveWriterWindow;

// Step 5: the last run's account, and the writer's panes where its edits,
// critiques and research results are accepted or read.
class ReviewStep : public MassEditorStep {
  public:
    // `writer`: the wizard's writer, none once it has gone.
    ReviewStep(const MassEditorRunState& run, const QPointer<LiveWriterWindow>& writer)
        : run(run), writer(writer) {}

    void show(FormColumn& column) override;

    void _open_edits_pane();

  private:
    const MassEditorRunState& run;
    const QPointer<LiveWriterWindow>& writer;
};

}  // namespace ui
