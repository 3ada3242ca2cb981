#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvex {
class SwarmBrain;
}

namespace core {

// The engine hub in use. A settings save builds a new hub (over the same
// workspace cabinet) and replaces the old one here: everything that asks
// afterwards gets the new hub, while a run under way keeps the one it started
// with through its own shared_ptr. Callers ask at each use instead of keeping
// the hub. Safe from any thread.
class HubHolder {
  public:
    explicit HubHolder(std::shared_ptr<orvex::SwarmBrain> hub = nullptr) : current(std::move(hub)) {}
    HubHolder(const HubHolder&) = delete;
    HubHolder& operator=(const HubHolder&) = delete;

    std::shared_ptr<orvex::SwarmBrain> get() const {
        std::lock_guard lock(mutex);
        return current;
    }
    // The old hub goes when its last user lets go of it, outside this lock.
    void replace(std::shared_ptr<orvex::SwarmBrain> hub) {
        std::lock_guard lock(mutex);
        current.swap(hub);
    }

  private:
    mutable std::mutex mutex;
    std::shared_ptr<orvex::SwarmBrain> current;
};

}  // namespace core
