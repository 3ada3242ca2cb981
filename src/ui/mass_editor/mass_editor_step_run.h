#pragma once

#include "core/mass_editor/mass_editor_run.h"
#include "ui/mass_editor/mass_editor_step.h"

#include <optional>
#include <string>

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace ui {

// Step 4: the run of the tasks chosen, on the AppCore's task service, with
// its progress bar and agent log. The run's state is the wizard's (the review
// reads it, the program's close cancels it); this step starts the run and
// shows it.
class RunStep : public MassEditorStep {
  public:
    using MassEditorStep::MassEditorStep;

    void show(FormColumn& column) override;
    void forget_widgets() override;

    // Starts the run; false when the task service took none.
    bool start();
    // The user's Stop was taken: the button waits for the run's end.
    void stopping();
    void append_agent_log(const std::string& line);
    // The run's end: its account, the bar's colour, the setup stored for the next time.
    void finish(const core::mass_editor::RunResult& result);

    QProgressBar* progress = nullptr;
    QPlainTextEdit* log_area = nullptr;
    QPushButton* stop_button = nullptr;  // enabled while a run goes on

  private:
    // The warning above the bar: the tasks of the run to come that have no anchor.
    std::optional<std::string> anchorless_notice() const;
};

}  // namespace ui
