/*
 * Puts questions and messages on screen for callers on any thread and hands back the answer. On
 * the window thread the dialog runs directly; from another thread it is posted there while the
 * caller blocks on a future. Prompters made for a particular asking window share one State, and so
 * its closed flag and its list of waiting callers, but each has its own parent pointer. Shutting
 * down answers those who wait with a default answer and turns later questions away.
 */
#include "ui/kit/qt_prompter.h"

#include "support/log.h"
#include "ui/kit/execution_warning_dialog.h"
#include "ui/kit/ui_thread.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QThread>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

namespace ui {

namespace {

// One waiting caller; answered once, by the window thread or by shutdown().
struct Pending {
    std::promise<core::OptOutAnswer> promise;
    std::mutex mutex;
    bool settled = false;

    bool is_settled() {
        std::lock_guard lock(mutex);
        return settled;
    }
    // The first answer wins. A second set_value on the promise would throw, and shutdown() can get
    // here while the dialog is still open.
    void settle(core::OptOutAnswer answer) {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        promise.set_value(answer);
    }
};

// Hands every call on to another prompter.
class ForwardingPrompter final : public core::Prompter {
  public:
    // Borrows the target, which must outlive this object.
    explicit ForwardingPrompter(core::Prompter& to) : target(to) {}
    bool ask_yes_no(const std::string& title, const std::string& message) override {
        return target.ask_yes_no(title, message);
    }
    bool ask_yes_no_default_no(const std::string& title, const std::string& message) override {
        return target.ask_yes_no_default_no(title, message);
    }
    core::OptOutAnswer ask_with_opt_out(const core::OptOutQuestion& question) override {
        return target.ask_with_opt_out(question);
    }
    void show_info(const std::string& title, const std::string& message) override {
        target.show_info(title, message);
    }
    void show_warning(const std::string& title, const std::string& message) override {
        target.show_warning(title, message);
    }
    void show_error(const std::string& title, const std::string& message) override {
        target.show_error(title, message);
    }

  private:
    core::Prompter& target;
};

bool on_window_thread() {
    // Without an application object this is false, and ask() takes the posting path.
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The asking window goes back in front once its box has closed.
void bring_back(QWidget* parent) {
    QWidget* window = parent ? parent->window() : nullptr;
    if (!window || !window->isVisible()) return;
    window->raise();
    window->activateWindow();
}

bool show_box(QWidget* parent, QtPrompter::Kind kind, const std::string& title, const std::string& message) {
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (kind) {
        case QtPrompter::Kind::Question:
        case QtPrompter::Kind::QuestionDefaultNo:
            icon = QMessageBox::Question;
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case QtPrompter::Kind::Info:
            break;
        case QtPrompter::Kind::Warning:
            icon = QMessageBox::Warning;
            break;
        case QtPrompter::Kind::Error:
            icon = QMessageBox::Critical;
            break;
    }
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(message), buttons, parent);
    // Messages carry outside text (release notes, file names) that must never be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (kind == QtPrompter::Kind::Question || kind == QtPrompter::Kind::QuestionDefaultNo) {
        box.setDefaultButton(kind == QtPrompter::Kind::Question ? QMessageBox::Yes : QMessageBox::No);
        // Escape or the title bar's close button then counts as No. Boxes with only an OK button
        // return false too, which their callers ignore.
        box.setEscapeButton(QMessageBox::No);
    }
    const bool yes = box.exec() == QMessageBox::Yes;
    bring_back(parent);
    return yes;
}

// Waits in a local event loop, as a message box does, until the dialog has closed.
core::OptOutAnswer show_opt_out(QWidget* parent, const core::OptOutQuestion& question) {
    // Stays at its default when the dialog closes without calling either callback. Both write to
    // this local by reference, which works because the function stays in the loop until the dialog
    // has closed.
    core::OptOutAnswer answer;
    QEventLoop loop;
    auto confirm = [&answer](bool skip) { answer = {true, skip, false}; };
    auto alternative = [&answer] { answer = {false, false, true}; };
    auto* dialog = new ExecutionWarningDialog(parent, confirm, question, alternative);
    // The dialog appears through the fade-in timer of its base class, which fires inside
    // loop.exec(), so it is made modal before it is first shown.
    make_modal(*dialog, Qt::ApplicationModal);
    QObject::connect(dialog, &OrvexWindow::closed, &loop, &QEventLoop::quit);
    // Covers a dialog destroyed without its own close, for instance along with its parent; the
    // loop would otherwise never end.
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    bring_back(parent);
    return answer;
}

}  // namespace

// Shared by a prompter and those made from it. The mutex guards closed and pending; no dialog runs
// while it is held.
struct QtPrompter::State {
    mutable std::mutex mutex;
    bool closed = false;
    UiHandle app;
    std::vector<std::shared_ptr<Pending>> pending;
};

QtPrompter::QtPrompter(QWidget* parent)
    : state(std::make_shared<State>()), owner(std::make_shared<QPointer<QWidget>>(parent)) {
    state->app = UiHandle(QCoreApplication::instance());
}

// owns_state is false, so destroying this prompter doesn't shut down the one it was made from.
QtPrompter::QtPrompter(const QtPrompter& shared, QWidget* asking)
    : state(shared.state), owner(std::make_shared<QPointer<QWidget>>(asking)), owns_state(false) {}

QtPrompter::~QtPrompter() {
    if (owns_state) shutdown();
}

std::unique_ptr<core::Prompter> prompter_for(core::Prompter* prompter, QWidget* asking) {
    if (!prompter) return nullptr;
    // A QtPrompter gets a sibling whose boxes open over the asking window. Any other kind is only
    // forwarded to, and the asking window has no effect.
    if (auto* qt = dynamic_cast<QtPrompter*>(prompter)) return std::make_unique<QtPrompter>(*qt, asking);
    return std::make_unique<ForwardingPrompter>(*prompter);
}

std::unique_ptr<core::Prompter> prompter_or_boxes(core::Prompter* prompter, QWidget* asking) {
    if (!prompter) return std::make_unique<QtPrompter>(asking);
    return prompter_for(prompter, asking);
}

bool QtPrompter::ask_yes_no(const std::string& title, const std::string& message) {
    return show(Kind::Question, title, message);
}
bool QtPrompter::ask_yes_no_default_no(const std::string& title, const std::string& message) {
    return show(Kind::QuestionDefaultNo, title, message);
}
core::OptOutAnswer QtPrompter::ask_with_opt_out(const core::OptOutQuestion& question) {
    // The question is copied into the closure: after a shutdown() the caller may return, and its
    // arguments go, while the dialog is still up.
    return ask([question](QWidget* parent) { return show_opt_out(parent, question); });
}
void QtPrompter::show_info(const std::string& title, const std::string& message) {
    show(Kind::Info, title, message);
}
void QtPrompter::show_warning(const std::string& title, const std::string& message) {
    show(Kind::Warning, title, message);
}
void QtPrompter::show_error(const std::string& title, const std::string& message) {
    show(Kind::Error, title, message);
}

// Questions already posted share this pointer and read it when their turn comes, so they open over
// the new parent too.
void QtPrompter::set_parent(QWidget* parent) {
    *owner = parent;
}

void QtPrompter::shutdown() {
    std::vector<std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        waiting.swap(state->pending);
    }
    // Settled outside the lock, as each woken caller takes the same mutex to remove its entry.
    for (auto& p : waiting) p->settle({});
}

std::size_t QtPrompter::waiting_callers() const {
    // Counts callers blocked on other threads; a dialog asked for on the window thread is never
    // listed.
    std::lock_guard lock(state->mutex);
    return state->pending.size();
}

bool QtPrompter::show(Kind kind, const std::string& title, const std::string& message) {
    return ask([kind, title, message](QWidget* parent) {
               return core::OptOutAnswer{show_box(parent, kind, title, message), false};
           })
        .confirmed;
}

core::OptOutAnswer QtPrompter::ask(const std::function<core::OptOutAnswer(QWidget* parent)>& dialog) {
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) return {};
    }
    // Posting from the window thread and then waiting would block the very thread that has to show
    // the dialog.
    if (on_window_thread()) {
        try {
            return dialog(owner->data());
        } catch (const std::exception& e) {
            support::log_line(std::string("[UI Error] Message box failed: ") + e.what());
            return {};
        }
    }

    auto pending = std::make_shared<Pending>();
    auto answer = pending->promise.get_future();
    {
        std::lock_guard lock(state->mutex);
        // Checked again under the lock that adds the entry: either shutdown() finds the caller in
        // the list, or the caller sees closed. None can slip between and wait forever.
        if (state->closed) return {};
        state->pending.push_back(pending);
    }
    const bool posted = state->app.post([parent = owner, pending, dialog] {
        // shutdown() may have answered before this ran; then no dialog opens.
        if (pending->is_settled()) return;
        core::OptOutAnswer reply;
        try {
            reply = dialog(parent->data());
        } catch (...) {
            // Settled before the rethrow, or the caller would stay blocked on its future.
            pending->settle({});
            throw;  // post_to_ui prints it
        }
        pending->settle(reply);
    });
    if (!posted) pending->settle({});  // no window thread left to ask

    core::OptOutAnswer reply;
    try {
        reply = answer.get();
    } catch (const std::future_error&) {
    }
    {
        std::lock_guard lock(state->mutex);
        auto& list = state->pending;
        // After shutdown() the list was already swapped out, and this finds nothing to remove.
        list.erase(std::remove(list.begin(), list.end(), pending), list.end());
    }
    return reply;
}

}  // namespace ui
