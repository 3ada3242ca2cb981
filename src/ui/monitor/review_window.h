#pragma once

#include "core/base/prompter.h"
#include "core/run/execution_core.h"
#include "support/signal.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ui {

inline constexpr int REVIEW_WIDTH = 800;
inline constexpr int REVIEW_HEIGHT = 600;
inline constexpr const char* REVIEW_PAUSED = "\u23F8 EXECUTION PAUSED";
inline constexpr const char* REVIEW_HINT = "Review the data below. You can edit it before proceeding.";
inline constexpr const char* REVIEW_STOP = "\U0001F6D1 Stop Run";
inline constexpr const char* REVIEW_APPROVE = "\u2705 Approve & Continue";
inline constexpr const char* REVIEW_CLOSE_TITLE = "Stop Execution?";
inline constexpr const char* REVIEW_CLOSE_TEXT = "Closing this window will stop the workflow. Continue?";

// The pause of a review step: the text that flows into the node, editable,
// with Stop and Approve. Either callback is called at most once, and neither
// after dismiss(). Raised and kept on top.
class ReviewWindow : public OrvexWindow {
    Q_OBJECT

  public:
    ReviewWindow(QWidget* parent, const QString& node_title, const QString& content,
                 std::function<void(const std::string&)> on_approve, std::function<void()> on_stop,
                 core::Prompter* prompter = nullptr);

    // "✅ Approve & Continue": the whole text, stripped, then the window closes.
    void approve();
    // "🛑 Stop Run": then the window goes at once.
    void stop();
    // The run no longer waits (it was stopped or replaced): the window goes
    // without calling either callback.
    void dismiss();
    bool decided() const { return done; }

    QLabel* heading = nullptr;
    QPlainTextEdit* text_area = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* approve_button = nullptr;
    // The run's wait-end notices, kept as long as the window lives.
    support::Connection ended_subscription;

  protected:
    // The frame's close asks first; yes acts as Stop, no keeps the window.
    void on_close_request() override;

  private:
    std::function<void(const std::string&)> on_approve;
    std::function<void()> on_stop;
    std::unique_ptr<core::Prompter> prompter;  // the given one (or boxes), for this window
    bool done = false;
};

// The review step's window on the window thread: opens a ReviewWindow for the
// request whose decision goes to reply, closed again when the wait ends
// otherwise (STOP RUN, a reload, the close). Nothing opens for a wait that has
// already ended. The window, or null.
ReviewWindow* open_review_window(QWidget* parent, core::ExecutionCore& core,
                                 const core::ReviewRequest& request, core::ReviewReply reply,
                                 core::Prompter* prompter);

}  // namespace ui
