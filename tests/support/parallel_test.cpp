/*
 * Checks how run_parallel and run_shared hand out tasks, and how loader_threads picks a thread
 * count. The tasks record their index and thread under a mutex or count themselves in an atomic.
 * The assertions then read these locals straight after the call, which works only because the call
 * returns, or throws, after the last task has finished.
 */
#include "support/parallel.h"
#include "support/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RunParallel, RunsEveryTaskOnceEachOnItsOwnThread) {
    for (size_t count : {0, 1, 2, 8}) {
        // One counter per index, so a comparison with all ones finds a skipped task as well as a
        // repeated one.
        std::vector<int> runs(count, 0);
        std::set<std::thread::id> threads;
        std::mutex mutex;
        support::run_parallel(count, [&](size_t i) {
            std::lock_guard lock(mutex);
            ++runs[i];
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(runs, std::vector<int>(count, 1));
        // The caller's thread is among these: 8 tasks use the caller and 7 others, and 0 tasks use
        // none.
        EXPECT_EQ(threads.size(), count);
        if (count) {
            EXPECT_TRUE(threads.count(std::this_thread::get_id()));  // task 0 on the caller
        }
    }
}

TEST(RunParallel, RethrowsAfterEveryTaskHasFinished) {
    std::atomic<int> finished{0};
    EXPECT_THROW(support::run_parallel(4,
                                       [&](size_t i) {
                                           if (i == 2) throw std::runtime_error("task 2");
                                           ++finished;
                                       }),
                 std::runtime_error);
    // Task 2 throws before it counts, so 4 tasks leave 3; a lower number would mean the exception
    // cut the others off.
    EXPECT_EQ(finished.load(), 3);
}

TEST(RunShared, RunsEveryTaskOnceOnTheCallerAndAtMostTheThreadsAskedFor) {
    struct Case {
        // most_threads is the smaller of count and threads, with 0 threads treated as 1, and it
        // includes the caller.
        size_t count, threads, most_threads;
    };
    const std::vector<Case> cases = {
        {0, 4, 0}, {1, 4, 1}, {5, 1, 1}, {5, 0, 1}, {3, 8, 3}, {64, 3, 3},
    };
    // New threads, and threads kept between runs.
    support::ThreadSet kept;
    // The second pass uses one ThreadSet for all cases, so threads left from one run must serve
    // the next, whose task count and limit differ.
    for (support::ThreadSet* on : {static_cast<support::ThreadSet*>(nullptr), &kept})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.count) + " tasks, " + std::to_string(c.threads) + " threads" +
                         (on ? ", kept" : ""));
            std::vector<int> runs(c.count, 0);
            std::set<std::thread::id> threads;
            std::mutex mutex;
            support::run_shared(
                c.count, c.threads,
                [&](size_t i) {
                    std::lock_guard lock(mutex);
                    ++runs[i];
                    threads.insert(std::this_thread::get_id());
                },
                on);
            std::lock_guard lock(mutex);
            EXPECT_EQ(runs, std::vector<int>(c.count, 1));
            // Only an upper bound can be asserted, as a quick thread may take several tasks before
            // another one starts.
            EXPECT_LE(threads.size(), c.most_threads);
            if (c.most_threads == 1) {
                // With a limit of one, the work has to be done by the caller itself.
                EXPECT_TRUE(threads.empty() || threads.count(std::this_thread::get_id()));
            }
        }
}

TEST(RunShared, RethrowsAfterEveryTaskHasFinished) {
    std::atomic<int> finished{0};
    EXPECT_THROW(support::run_shared(6, 3,
                                     [&](size_t i) {
                                         if (i == 2) throw std::runtime_error("task 2");
                                         ++finished;
                                     }),
                 std::runtime_error);
    // With 3 threads for 6 tasks, some tasks may start only after the throw, and they must still
    // run: 6 less the failed one is 5.
    EXPECT_EQ(finished.load(), 5);
}

TEST(LoaderThreads, SetByTheEnvironmentOrByTheProcessors) {
    const char* saved = std::getenv("VELMORA_LOADER_THREADS");
    // Copied, because changing the environment may invalidate the pointer getenv returned.
    const std::string kept = saved ? saved : "";
    ::unsetenv("VELMORA_LOADER_THREADS");
    const size_t by_processors = support::loader_threads();
    EXPECT_GE(by_processors, 1u);
    EXPECT_LE(by_processors, 8u);
    // The bound of 8 applies only to the count taken from the processors: "12" is used as given.
    // Zero, a negative number, a word and an empty value fall back to the processors.
    const std::vector<std::pair<const char*, size_t>> cases = {{"2", 2},
                                                               {"1", 1},
                                                               {"12", 12},
                                                               {"0", by_processors},
                                                               {"-3", by_processors},
                                                               {"two", by_processors},
                                                               {"", by_processors}};
    for (const auto& [value, expected] : cases) {
        ::setenv("VELMORA_LOADER_THREADS", value, 1);
        EXPECT_EQ(support::loader_threads(), expected) << value;
    }
    // Tests the pointer and not the copied text, so a variable that was set but empty is not
    // confused with one that was unset.
    if (saved)
        ::setenv("VELMORA_LOADER_THREADS", kept.c_str(), 1);
    else
        ::unsetenv("VELMORA_LOADER_THREADS");
}

}  // namespace
