#pragma once

#include "ui/kit/orvex_window.h"

class QLabel;
class QProgressBar;

namespace ui {

// Please-wait window above all others: a message and an indeterminate bar. It
// has no close logic of its own; its owner closes it with close_animate when the
// work ends.
class LoadingWindow : public OrvexWindow {
    Q_OBJECT

  public:
    explicit LoadingWindow(QWidget* parent, const QString& message = QStringLiteral("Processing..."));

    QLabel* message_label() const { return label; }
    QProgressBar* progress_bar() const { return bar; }

  private:
    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;
};

}  // namespace ui
