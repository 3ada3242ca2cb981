#pragma once

#include "core/mass_editor/mass_editor_run.h"
#include "ui/mass_editor/mass_editor_step.h"

#include <QPointer>

#include <optional>
#include <string>
#include <utility>

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace core {
class AppCore;
}

namespace ui {

class LiveWriterWindow;
class ManualTaskList;

// Step 4: the run of the tasks chosen, on the AppCore's task service, with
// its progress bar and agent log. The run's state is the wizard's (the review
// reads it, the program's close cancels it); this step starts the run and
// shows it.
class RunStep : public MassEditorStep {
  public:
    // `task_list`: step 2's manual list; `writer`: the wizard's writer, none once it has gone.
    RunStep(const MassEditorChoices& choices, MassEditorRunState& run, const ManualTaskList& task_list,
            const QPointer<LiveWriterWindow>& writer, core::AppCore& core, MassEditorHooks hooks)
        : choices(choices),
          run(run),
          task_list(task_list),
          writer(writer),
          core(core),
          hooks(std::move(hooks)) {}

    void show(FormColumn& column) override;
    void forget_widgets() override;

    // Starts the run; false when the task service took none.
    bool start();
    // The user's Stop: the run ends before its next task and applies what it has.
    void stop();
    void append_agent_log(const std::string& line);
    // The run's end: its account, the bar's colour, the setup stored for the next time.
    void finish(const core::mass_editor::RunResult& result);

    QProgressBar* progress = nullptr;
    QPlainTextEdit* log_area = nullptr;
    QPushButton* stop_button = nullptr;  // enabled while a run goes on

  private:
    // The warning above the bar: the tasks of the run to come that have no anchor.
    std::optional<std::string> anchorless_notice() const;

    const MassEditorChoices& choices;
    MassEditorRunState& run;
    const ManualTaskList& task_list;
    const QPointer<LiveWriterWindow>& writer;
    core::AppCore& core;
    MassEditorHooks hooks;
};

}  // namespace ui
