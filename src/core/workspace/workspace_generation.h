#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace core {

// A shared counter of the workspace's identity: it grows at every reload.
// A run notes it at its start and writes results through write_if_current
// (or a record section holding the shared lock), so a run that outlives a
// project load or New Project cannot put its late results into the new
// workspace under the same node ids.
class WorkspaceGeneration {
  public:
    uint64_t current() const { return value.load(); }
    bool is_current(uint64_t generation) const { return value.load() == generation; }
    // Waits for writes in progress, so none lands after it returns.
    uint64_t advance() {
        std::unique_lock lock(mutex);
        return ++value;
    }
    // Runs fn (short: a store update) only while generation is current.
    template <class F>
    bool write_if_current(uint64_t generation, F&& fn) {
        std::shared_lock lock(mutex);
        if (value.load() != generation) return false;
        std::forward<F>(fn)();
        return true;
    }

    // A section that tests is_current and then writes holds this, so that
    // advance() cannot slip in between. Not re-entrant.
    void lock_shared() const { mutex.lock_shared(); }
    void unlock_shared() const { mutex.unlock_shared(); }

  private:
    mutable std::shared_mutex mutex;
    std::atomic<uint64_t> value{1};
};

}  // namespace core
