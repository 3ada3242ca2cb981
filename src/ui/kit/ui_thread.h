#pragma once

#include "support/signal.h"

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

class QObject;

namespace ui {

// Runs fn on the thread of context (the window thread) through its event queue,
// also when called from that thread. Calls made from one thread run in the order
// they were made; a call still queued when context is destroyed is dropped. An
// exception from fn is printed and goes no further.
//
// context must be alive at the moment of the call: background code that may
// outlive its window keeps a UiHandle instead.
void post_to_ui(QObject* context, std::function<void()> fn);

// A copyable, thread-safe handle on a window (or any QObject of the window
// thread). Posting through it once the object is gone does nothing.
class UiHandle {
  public:
    UiHandle() = default;                 // posts nothing
    explicit UiHandle(QObject* context);  // on the context's thread

    bool alive() const;
    // False when the object was already gone and fn was dropped.
    bool post(std::function<void()> fn) const;
    // Runs fn at once when called on the object's thread, else posts it.
    bool run_or_post(std::function<void()> fn) const;
    // The same as a callback for core and engine code, which never sees Qt.
    std::function<void(std::function<void()>)> poster() const;

  private:
    struct State;
    std::shared_ptr<State> state;
};

void post_to_ui(const UiHandle& handle, std::function<void()> fn);

// How a subscription hands a change to its window.
enum class Delivery {
    Queued,  // always through the window's event queue, also from its own thread
    AtOnce,  // at once when sent on the window's thread (a load the window started), else queued
};

// Subscribes a window to a change signal of a core store: fn runs on the
// handle's thread with copies of the signal's arguments, in emit order, and
// no longer once the object is gone. Keep the connection in the window, so
// that it ends with it.
template <class... Args, class F>
[[nodiscard]] support::Connection subscribe(support::Signal<Args...>& signal, const UiHandle& handle, F fn,
                                            Delivery delivery = Delivery::Queued) {
    return signal.connect([handle, delivery, fn = std::make_shared<F>(std::move(fn))](Args... args) {
        std::function<void()> call = [fn, copies = std::make_tuple(std::decay_t<Args>(args)...)] {
            std::apply(*fn, copies);
        };
        if (delivery == Delivery::AtOnce) {
            handle.run_or_post(std::move(call));
        } else {
            handle.post(std::move(call));
        }
    });
}

}  // namespace ui
