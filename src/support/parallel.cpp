#include "support/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace support {

size_t loader_threads() {
    constexpr size_t MAX_THREADS = 8;
    if (const char* value = std::getenv("VELMORA_LOADER_THREADS"); value && *value) {
        char* stop = nullptr;
        const long n = std::strtol(value, &stop, 10);
        if (*stop == '\0' && n >= 1) return static_cast<size_t>(n);
    }
    size_t n = std::thread::hardware_concurrency();
#if defined(__linux__)
    // A process confined to fewer processors (taskset, a container) gets no more threads than those.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const size_t allowed = static_cast<size_t>(CPU_COUNT(&set));
        if (allowed > 0) n = n ? std::min(n, allowed) : allowed;
    }
#endif
    return std::clamp<size_t>(n, 1, MAX_THREADS);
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
        for (; started < count; ++started) threads.emplace_back(run, started);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does the rest.
    }
    run(0);
    for (size_t i = started; i < count; ++i) run(i);
    for (auto& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace support
