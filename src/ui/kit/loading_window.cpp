/*
 * Shows a please-wait window and runs a request behind it on the task service. The caller's
 * waiting pointer doubles as the busy mark: it is set when the window opens and turns null by
 * itself once the window is destroyed. The answer and the end of the task arrive in separate
 * callbacks, each checking a QPointer first because the owner or the window may be gone by then.
 */
#include "ui/kit/loading_window.h"

#include "support/log.h"
#include "support/task_service.h"
#include "ui/kit/theme.h"

#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ui {

namespace {
constexpr int WIDTH = 300;
constexpr int HEIGHT = 100;
constexpr int BAR_WIDTH = 200;
constexpr int BAR_SPACING = 10;
}  // namespace

LoadingWindow::LoadingWindow(QWidget* parent, const QString& message)
    : OrvexWindow(parent, WIDTH, HEIGHT, QStringLiteral("Please Wait")) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    label = new QLabel(message, this);
    label->setFont(sans_font(14));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    bar = new QProgressBar(this);
    bar->setRange(0, 0);  // indeterminate: runs from the start
    bar->setTextVisible(false);
    bar->setFixedWidth(BAR_WIDTH);

    auto* layout = new QVBoxLayout(this);
    // The label takes the spare height, which keeps the bar at the bottom.
    layout->addWidget(label, 1);
    layout->addSpacing(BAR_SPACING);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(BAR_SPACING);
}

void ask_behind_loading_window(QWidget& owner, support::TaskService* tasks, QPointer<LoadingWindow>& waiting,
                               std::string task_name, std::function<std::string()> request,
                               std::function<void(const std::string&)> done) {
    if (waiting) return;
    if (!tasks) {
        // Here the request blocks the caller, no window appears, and done has run before the
        // function returns.
        done(request());
        return;
    }
    QPointer<LoadingWindow> shown = new LoadingWindow(&owner, QStringLiteral("Asking the model..."));
    waiting = shown;
    QPointer<QWidget> asker(&owner);
    support::TaskHandlers handlers;
    // Closes the window for every outcome, but writes a log line only for a failure.
    handlers.done = [shown](const support::TaskEnd& end) {
        if (shown) shown->close_animate();
        if (end.outcome == support::TaskOutcome::failed)
            support::log_line("[" + end.name + "] Failed: " + end.error);
    };
    const support::TaskId id = tasks->start_for_result<std::string>(
        std::move(task_name), [request = std::move(request)](support::TaskContext&) { return request(); },
        [asker, done = std::move(done)](std::string answer) {
            if (asker) done(answer);
        },
        std::move(handlers));
    // An id of 0 closes the window right here instead of leaving that to the end handler. shown is
    // checked because the window may already be gone.
    if (id == 0 && shown) shown->close_animate();
}

}  // namespace ui
