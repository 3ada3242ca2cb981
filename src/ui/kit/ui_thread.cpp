#include "ui/kit/ui_thread.h"

#include "support/log.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>
#include <mutex>
#include <string>

namespace ui {

namespace {

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        support::log_line(std::string("[UI Error] Deferred call failed: ") + e.what());
    } catch (...) {
        support::log_line("[UI Error] Deferred call failed with an unknown error");
    }
}

}  // namespace

void post_to_ui(QObject* context, std::function<void()> fn) {
    if (!context || !fn) return;
    QMetaObject::invokeMethod(
        context, [fn = std::move(fn)] { run_guarded(fn); }, Qt::QueuedConnection);
}

// The lock is held while posting, and the object's destroyed signal takes it
// before clearing target: so no call is posted to an object that is past the
// point where ~QObject drops its queued events.
struct UiHandle::State {
    std::mutex mutex;
    QObject* target = nullptr;
};

UiHandle::UiHandle(QObject* context) : state(std::make_shared<State>()) {
    if (!context) return;
    state->target = context;
    QObject::connect(context, &QObject::destroyed, [s = state] {
        std::lock_guard lock(s->mutex);
        s->target = nullptr;
    });
}

bool UiHandle::alive() const {
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->target != nullptr;
}

bool UiHandle::post(std::function<void()> fn) const {
    if (!state || !fn) return false;
    std::lock_guard lock(state->mutex);
    if (!state->target) return false;
    post_to_ui(state->target, std::move(fn));
    return true;
}

bool UiHandle::run_or_post(std::function<void()> fn) const {
    if (!state || !fn) return false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->target) return false;
        if (state->target->thread() != QThread::currentThread()) {
            post_to_ui(state->target, std::move(fn));
            return true;
        }
    }
    // On the object's thread it cannot go away meanwhile; run outside the
    // lock, so that fn may post through this handle.
    run_guarded(fn);
    return true;
}

std::function<void(std::function<void()>)> UiHandle::poster() const {
    return [handle = *this](std::function<void()> fn) { handle.post(std::move(fn)); };
}

void post_to_ui(const UiHandle& handle, std::function<void()> fn) {
    handle.post(std::move(fn));
}

}  // namespace ui
