/*
 * Shows a paused node's text for editing and turns the user's choice into a reply: approval with
 * the edited text, or a stop. Approving, stopping and dismissing share the done flag, so the first
 * of them wins and at most one reply is sent. open_review_window ties a window to one pending
 * request and dismisses it without a reply when the core reports that review ended.
 */
#include "ui/monitor/review_window.h"

#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

ReviewWindow::ReviewWindow(QWidget* parent, const QString& node_title, const QString& content,
                           std::function<void(const std::string&)> approve_cb, std::function<void()> stop_cb,
                           core::Prompter* prompter)
    : OrvexWindow(parent, REVIEW_WIDTH, REVIEW_HEIGHT, QStringLiteral("Review: %1").arg(node_title)),
      on_approve(std::move(approve_cb)),
      on_stop(std::move(stop_cb)),
      prompter(prompter_or_boxes(prompter, this)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(8);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("review_header"));
    header->setStyleSheet(background_style(QStringLiteral("QFrame#review_header"),
                                           QString::fromLatin1(colours::REVIEW_HEADER)));
    auto* header_column = new QVBoxLayout(header);
    header_column->setContentsMargins(12, 10, 12, 10);
    heading = make_label(header, QString::fromUtf8(REVIEW_PAUSED),
                         {.colour = colours::WARNING_TEXT, .bold = true, .point_size = 16});
    auto* hint = make_label(header, QString::fromLatin1(REVIEW_HINT), {.colour = colours::MESSAGE_TEXT});
    header_column->addWidget(heading);
    header_column->addWidget(hint);
    column->addWidget(header);

    text_area = new QPlainTextEdit(this);
    text_area->setFont(code_font(12));
    text_area->setPlainText(content);
    auto* text_row = new QHBoxLayout();
    text_row->setContentsMargins(10, 0, 10, 0);
    text_row->addWidget(text_area);
    column->addLayout(text_row, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(10, 0, 10, 0);
    // Both buttons use this look and its height; only the hover colour is replaced between the two
    // calls.
    ButtonLook look = accent_look(QString::fromLatin1(colours::CANCEL_BUTTON));
    look.min_height = 32;
    stop_button = make_button(
        this, QString::fromUtf8(REVIEW_STOP), QString::fromLatin1(colours::DANGER_BUTTON), true,
        [this] { stop(); }, look);
    // "&&": a single "&" would mark a shortcut key.
    look.hover = QString::fromLatin1(colours::APPROVE_BUTTON_HOVER);
    approve_button = make_button(
        this, button_label(QString::fromUtf8(REVIEW_APPROVE)), QString::fromLatin1(colours::CONFIRM_BUTTON),
        true, [this] { approve(); }, look);
    buttons->addWidget(stop_button);
    buttons->addStretch(1);
    buttons->addWidget(approve_button);
    column->addLayout(buttons);

    raise();
}

void ReviewWindow::approve() {
    if (done || closing()) return;
    // Set before the callback: if the reply ends the review while still running, the dismiss()
    // that follows finds done set and leaves the closing to close_animate().
    done = true;
    const std::string text = support::text::strip(text_area->toPlainText().toStdString());
    if (on_approve) on_approve(text);
    close_animate();
}

void ReviewWindow::stop() {
    if (done || closing()) return;
    done = true;
    if (on_stop) on_stop();
    hide();
    // Deletion waits for the event loop, since a click handler or on_close_request() of this same
    // window may still be on the stack.
    deleteLater();
}

// Sends no reply, because the review is already over; done also makes later clicks do nothing.
void ReviewWindow::dismiss() {
    if (done || closing()) return;
    done = true;
    hide();
    deleteLater();
}

void ReviewWindow::on_close_request() {
    if (done || closing()) return;
    // Events go on while the question is open, so dismiss() may delete the window meanwhile. The
    // pointer turns null then, and testing it first keeps stop() from running on a destroyed
    // object.
    QPointer<ReviewWindow> self(this);
    const bool yes = prompter->ask_yes_no(REVIEW_CLOSE_TITLE, REVIEW_CLOSE_TEXT);
    // The run may have ended while the question was open.
    if (self && yes) stop();
}

ReviewWindow* open_review_window(QWidget* parent, core::ExecutionCore& core,
                                 const core::ReviewRequest& request, core::ReviewReply reply,
                                 core::Prompter* prompter) {
    // The caller must expect null when the review ended before the window could open.
    if (!core.review_pending(request.wait_id)) return nullptr;
    auto* window = new ReviewWindow(
        parent, QString::fromStdString(request.node_title), QString::fromStdString(request.content),
        [reply](const std::string& text) { reply(core::ReviewDecision::approve(text)); },
        [reply] { reply(core::ReviewDecision::stop()); }, prompter);
    // Copied because the subscription's lambda runs later, when the request reference may no
    // longer be valid.
    const uint64_t id = request.wait_id;
    window->ended_subscription = subscribe(core.review_ended, UiHandle(window), [window, id](uint64_t ended) {
        if (ended == id) window->dismiss();
    });
    // Subscribed first, so an end between the test above and here still reaches the window.
    if (!core.review_pending(id)) window->dismiss();
    // After a dismiss() just above, the window is hidden but not yet deleted. It deletes itself
    // later, so a caller that keeps the pointer needs a QPointer.
    return window;
}

}  // namespace ui
