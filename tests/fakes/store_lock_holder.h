#pragma once

// Another thread busy in the entity-network store, for tests of what does
// not wait for it.

#include "core/network/entity_network_store.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace testkit {

// Holds the store lock on a thread of its own until let go, or until a
// ceiling passes: code that waits for the lock where it should not then
// ends the test instead of hanging it, and holding() tells.
class StoreLockHolder {
  public:
    StoreLockHolder()
        : thread([this] {
              std::unique_lock lock(core::entity_store_lock());
              held = true;
              for (int i = 0; i < 1000 && !let_go; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              held = false;
          }) {
        while (!held) std::this_thread::yield();
    }
    ~StoreLockHolder() { release(); }
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;

    // Lets the lock go; the first call waits for the thread.
    void release() {
        let_go = true;
        std::call_once(joined, [this] { thread.join(); });
    }
    bool holding() const { return held; }

  private:
    std::atomic<bool> held{false}, let_go{false};
    std::once_flag joined;
    std::thread thread;
};

}  // namespace testkit
