#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// Fire-and-forget work on threads that are still joined in the end. A thread
// whose work is done waits a few seconds for more, and a start hands its work
// to a waiting thread when there is one: woken, it runs at once on a free
// processor, where a new thread is often put beside its parent and waits
// until the parent blocks (the window thread that starts a task seldom does
// at once). Each start reaps the threads that ended, so a long session keeps
// the list short.
class ThreadSet {
  public:
    ThreadSet() = default;
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() { join_all(); }

    void start(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        std::erase_if(threads, [](Entry& e) {
            if (!e.finished->load()) return false;
            e.thread.join();
            return true;
        });
        if (stopping == 0 && waiting > handed.size()) {
            handed.push_back(std::move(fn));
            wake.notify_one();
            return;
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads.push_back(Entry{std::thread([this, fn = std::move(fn), finished]() mutable {
                                    serve(std::move(fn));
                                    finished->store(true);
                                }),
                                finished});
    }

    // Joins every thread started so far, those waiting for work among them;
    // outside the lock, so a running thread may still start others (those are
    // joined by a later call).
    void join_all() {
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mutex);
            ++stopping;
            taken.swap(threads);
        }
        wake.notify_all();
        for (auto& e : taken) {
            if (e.thread.joinable()) e.thread.join();
        }
        std::lock_guard lock(mutex);
        --stopping;
    }

  private:
    static constexpr std::chrono::seconds KEEP{5};

    // Runs fn, then what is handed over while the thread waits.
    void serve(std::function<void()> fn) {
        for (;;) {
            fn();
            fn = nullptr;  // its captures go before the wait, as they would with the thread
            std::unique_lock lock(mutex);
            ++waiting;
            wake.wait_for(lock, KEEP, [this] { return !handed.empty() || stopping > 0; });
            --waiting;
            if (handed.empty()) return;  // none came, or the set is being joined
            fn = std::move(handed.front());
            handed.pop_front();
        }
    }

    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> threads;
    std::deque<std::function<void()>> handed;
    size_t waiting = 0;  // threads waiting for work
    int stopping = 0;    // join_all calls under way
};

// Starts fn on one of kept's threads, or on a detached thread of its own
// without a set. std::system_error when no thread can be had.
inline void start_on(ThreadSet* kept, std::function<void()> fn) {
    if (kept)
        kept->start(std::move(fn));
    else
        std::thread(std::move(fn)).detach();
}

}  // namespace support
