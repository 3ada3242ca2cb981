/*
 * Shows message boxes on the window thread for callers on any thread and holds each caller until
 * there is an answer. A call on the window thread opens its box directly; a call from another
 * thread registers a Pending, posts the box through the UiHandle and blocks on a future. The
 * closed flag and the list of waiting callers sit in a State that posted calls share, so a call
 * still queued can read them after the prompter is gone. Shutdown sets the flag and answers the
 * waiting callers with false; later calls return false without a box.
 */
#include "ui/qt_prompter.h"

#include "support/log.h"
#include "ui/ui_thread.h"

#include <QApplication>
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
    std::promise<bool> promise;
    std::mutex mutex;
    bool settled = false;

    bool is_settled() {
        std::lock_guard lock(mutex);
        return settled;
    }
    // The first answer wins. A box closed after shutdown() has answered comes too late, and a
    // second set_value on the same promise would throw.
    void settle(bool answer) {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
        promise.set_value(answer);
    }
};

// Without an application object no thread counts as the window thread.
bool on_window_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool show_box(QWidget* parent, QtPrompter::Kind kind, const std::string& title, const std::string& message) {
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (kind) {
        case QtPrompter::Kind::Question:
            icon = QMessageBox::Question;
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case QtPrompter::Kind::Info: break;
        case QtPrompter::Kind::Warning: icon = QMessageBox::Warning; break;
        case QtPrompter::Kind::Error: icon = QMessageBox::Critical; break;
    }
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(message), buttons, parent);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (kind == QtPrompter::Kind::Question) {
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    }
    // A box that has just an OK button never returns Yes, so info, warning and error calls give
    // false.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

struct QtPrompter::State {
    mutable std::mutex mutex;
    bool closed = false;
    QPointer<QWidget> parent;  // read and written on the window thread only
    UiHandle app;
    std::vector<std::shared_ptr<Pending>> pending;
};

QtPrompter::QtPrompter(QWidget* parent) : state(std::make_shared<State>()) {
    state->parent = parent;
    state->app = UiHandle(QCoreApplication::instance());
}

QtPrompter::~QtPrompter() {
    shutdown();
}

bool QtPrompter::ask_yes_no(const std::string& title, const std::string& message) {
    return show(Kind::Question, title, message);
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

void QtPrompter::set_parent(QWidget* parent) {
    state->parent = parent;
}

void QtPrompter::shutdown() {
    std::vector<std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        waiting.swap(state->pending);
    }
    // Settled after the state's lock is released, because each woken caller takes that lock to
    // remove its entry.
    for (auto& p : waiting) p->settle(false);
}

std::size_t QtPrompter::waiting_callers() const {
    std::lock_guard lock(state->mutex);
    return state->pending.size();
}

bool QtPrompter::show(Kind kind, const std::string& title, const std::string& message) {
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) return false;
    }
    if (on_window_thread()) {
        try {
            return show_box(state->parent, kind, title, message);
        } catch (const std::exception& e) {
            support::log_line(std::string("[UI Error] Message box failed: ") + e.what());
            return false;
        }
    }

    auto pending = std::make_shared<Pending>();
    auto answer = pending->promise.get_future();
    {
        std::lock_guard lock(state->mutex);
        // Tested again under the lock that also adds the entry: a shutdown since the first test
        // has already emptied the list, and nothing would then wake this caller.
        if (state->closed) return false;
        state->pending.push_back(pending);
    }
    const bool posted = state->app.post([s = state, pending, kind, title, message] {
        // Shutdown may have answered while this call was queued; its box is then not shown.
        if (pending->is_settled()) return;
        bool yes = false;
        try {
            yes = show_box(s->parent, kind, title, message);
        } catch (...) {
            pending->settle(false);
            throw;  // post_to_ui prints it
        }
        pending->settle(yes);
    });
    if (!posted) pending->settle(false);  // no window thread left to ask

    bool yes = false;
    try {
        yes = answer.get();
    } catch (const std::future_error&) {
    }
    {
        std::lock_guard lock(state->mutex);
        auto& list = state->pending;
        // After a shutdown the list is already empty and this removes nothing.
        list.erase(std::remove(list.begin(), list.end(), pending), list.end());
    }
    return yes;
}

}  // namespace ui
