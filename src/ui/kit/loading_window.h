#pragma once

#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <functional>
#include <string>

class QLabel;
class QProgressBar;

namespace support {
class TaskService;
}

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

// Runs one model request off the window thread: on the task service, behind a
// please-wait window over `owner` that `waiting` holds until the request ends,
// however it ends. `done` gets the answer on the window thread while `owner`
// lives. One request at a time per `waiting`: a second one while the first
// runs is ignored. Without a task service the request runs here.
void ask_behind_loading_window(QWidget& owner, support::TaskService* tasks, QPointer<LoadingWindow>& waiting,
                               std::string task_name, std::function<std::string()> request,
                               std::function<void(const std::string&)> done);

}  // namespace ui
