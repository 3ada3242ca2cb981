#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// Fire-and-forget threads that are still joined in the end. Each start reaps
// the threads already done, so a long session keeps the list short.
class ThreadSet {
  public:
    void start(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        std::erase_if(threads, [](Entry& e) {
            if (!e.finished->load()) return false;
            e.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads.push_back(Entry{std::thread([fn = std::move(fn), finished] {
                                    fn();
                                    finished->store(true);
                                }),
                                finished});
    }

    // Joins every thread started so far; outside the lock, so a running
    // thread may still start others (those are joined by a later call).
    void join_all() {
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(threads);
        }
        for (auto& e : taken) {
            if (e.thread.joinable()) e.thread.join();
        }
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex;
    std::vector<Entry> threads;
};

}  // namespace support
