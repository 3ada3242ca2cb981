#pragma once

#include "core/base/prompter.h"
#include "ui/kit/orvex_window.h"

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace ui {

inline constexpr int EXECUTION_WARNING_WIDTH = 520;
inline constexpr int EXECUTION_WARNING_HEIGHT = 260;

// The confirmation before a whole-plan run, with its "do not show again" box.
// Confirm calls on_confirm with the box's state and closes; Cancel and the
// window frame's close button only close.
class ExecutionWarningDialog : public OrvexWindow {
    Q_OBJECT

  public:
    ExecutionWarningDialog(QWidget* parent, std::function<void(bool skip)> on_confirm,
                           const core::OptOutQuestion& texts);

    QLabel* heading = nullptr;
    QLabel* message = nullptr;
    QCheckBox* skip_box = nullptr;
    QPushButton* confirm_button = nullptr;
    QPushButton* cancel_button = nullptr;

  private:
    std::function<void(bool)> on_confirm;
};

}  // namespace ui
