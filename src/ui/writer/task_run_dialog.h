#pragma once

#include "ui/kit/orvex_window.h"

#include <functional>
#include <string>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace ui {

inline constexpr int TASK_RUN_DIALOG_WIDTH = 620;
inline constexpr int TASK_RUN_DIALOG_HEIGHT = 520;

// "{task} — Live Writer": optional guidance, the task's system prompt to edit,
// "Save system prompt as global default for this agent", "Run" and "Cancel".
// It blocks its writer until it closes; "Run" hands the boxes' texts as typed
// and the check box to `run`, then closes. Any other close ends the action.
class TaskRunDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Run =
        std::function<void(const std::string& guidance, const std::string& system, bool save_default)>;
    TaskRunDialog(QWidget* writer, const std::string& task, const std::string& system, Run run);

    void press_run();

    QPlainTextEdit* guidance_box = nullptr;
    QPlainTextEdit* system_box = nullptr;
    QCheckBox* save_default = nullptr;
    QPushButton* run_button = nullptr;
    QPushButton* cancel_button = nullptr;

  private:
    Run run;
};

}  // namespace ui
