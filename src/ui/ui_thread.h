#pragma once

#include <functional>
#include <memory>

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
    // The same as a callback for core and engine code, which never sees Qt.
    std::function<void(std::function<void()>)> poster() const;

  private:
    struct State;
    std::shared_ptr<State> state;
};

void post_to_ui(const UiHandle& handle, std::function<void()> fn);

}  // namespace ui
