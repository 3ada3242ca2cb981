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
// window frame's close button only close. A question with an alternative
// label shows that button first; it calls on_alternative and closes.
class ExecutionWarningDialog : public OrvexWindow {
    Q_OBJECT

  public:
    ExecutionWarningDialog(QWidget* parent, std::function<void(bool skip)> on_confirm,
                           const core::OptOutQuestion& texts, std::function<void()> on_alternative = {});

    QLabel* heading = nullptr;
    QLabel* message = nullptr;
    QCheckBox* skip_box = nullptr;
    QPushButton* confirm_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* alternative_button = nullptr;  // null without an alternative label

  private:
    std::function<void(bool)> on_confirm;
    std::function<void()> on_alternative;
};

}  // namespace ui
