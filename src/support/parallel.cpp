/*
 * Works out how many threads to use and spreads numbered tasks over them. run_parallel ties each
 * task to a thread and joins them all; run_shared lets threads draw task numbers from a common
 * counter and waits for the count of finished tasks instead. In both, the calling thread works too
 * and takes over what no other thread could be started for, and exceptions are kept per task until
 * all have finished.
 */
#include "support/parallel.h"

#include "support/thread_set.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace support {

size_t allowed_cores() {
    size_t n = std::thread::hardware_concurrency();
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const size_t allowed = static_cast<size_t>(CPU_COUNT(&set));
        // hardware_concurrency may return 0 for unknown, and then the affinity count stands alone;
        // otherwise 16 reported and 4 allowed give 4.
        if (allowed > 0) n = n ? std::min(n, allowed) : allowed;
    }
#endif
    return std::max<size_t>(n, 1);
}

size_t loader_threads() {
    constexpr size_t MAX_THREADS = 8;
    if (const char* value = std::getenv("VELMORA_LOADER_THREADS"); value && *value) {
        char* stop = nullptr;
        const long n = std::strtol(value, &stop, 10);
        // The whole text must be a number: "4x", "0" and "-2" fall through to the default. An
        // accepted value is not held to MAX_THREADS, so "12" gives 12.
        if (*stop == '\0' && n >= 1) return static_cast<size_t>(n);
    }
    return std::min(allowed_cores(), MAX_THREADS);
}

void run_parallel(size_t count, const std::function<void(size_t)>& task) {
    if (count == 0) return;
    std::vector<std::exception_ptr> errors(count);
    auto run = [&](size_t i) {
        try {
            task(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    size_t started = 1;
    try {
        // If the thread for task 2 of 4 cannot be started, started stays at 2 and the caller runs
        // 0, 2 and 3.
        for (; started < count; ++started) threads.emplace_back(run, started);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does the rest.
    }
    run(0);
    for (size_t i = started; i < count; ++i) run(i);
    for (auto& t : threads) t.join();
    // Lowest task number first, not earliest in time.
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

namespace {

// What the threads of a run_shared share; a thread that starts late keeps it
// alive, and touches nothing of the caller's once every task is taken.
struct SharedRun {
    SharedRun(size_t count, const std::function<void(size_t)>& task)
        : count(count), task(&task), errors(count) {}
    std::atomic<size_t> next{0};
    const size_t count;
    const std::function<void(size_t)>* task;
    std::mutex lock;
    std::condition_variable finished;
    size_t done = 0;
    std::vector<std::exception_ptr> errors;
};

void take_tasks(const std::shared_ptr<SharedRun>& run) {
    for (;;) {
        const size_t i = run->next.fetch_add(1);
        // Must come before the task pointer is used: a late thread may get here after run_shared
        // has returned and the caller's function is gone.
        if (i >= run->count) return;
        try {
            (*run->task)(i);
        } catch (...) {
            run->errors[i] = std::current_exception();
        }
        // Counting under the lock keeps the waiting caller from missing the last wake-up, and
        // makes the stored exceptions visible to it.
        std::lock_guard<std::mutex> hold(run->lock);
        if (++run->done == run->count) run->finished.notify_all();
    }
}

}  // namespace

void run_shared(size_t count, size_t threads, const std::function<void(size_t)>& task, ThreadSet* kept) {
    if (count == 0) return;
    auto run = std::make_shared<SharedRun>(count, task);
    // The caller is one of the threads: 3 tasks and 8 threads give 2 helpers, and threads of 0 or
    // 1 gives none.
    const size_t helpers = std::min(count, std::max<size_t>(threads, 1)) - 1;
    for (size_t t = 0; t < helpers; ++t) {
        try {
            start_on(kept, [run] { take_tasks(run); });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the calling thread does the rest
        }
    }
    take_tasks(run);
    std::unique_lock<std::mutex> hold(run->lock);
    run->finished.wait(hold, [&] { return run->done == run->count; });
    for (auto& e : run->errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace support
