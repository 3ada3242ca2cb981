/*
 * Exercises a saver that gathers many change requests into few file writes, each tagged with a
 * generation number. CounterStore plays the part of a real store: a change raises its generation
 * and requests a save, and the saver later calls back into due(), which writes the current number.
 * Other tests call write() directly to pin down the order of generations, the moving aside of a
 * badly loaded file and the handling of a callback that throws. Delays of an hour keep the timer
 * out of tests that are not about it.
 */
#include "support/coalesced_saver.h"

#include "fakes/test_files.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using support::CoalescedSaver;
using support::KeepAside;

namespace {

namespace fs = std::filesystem;

// Finds the files moved aside by the ".corrupt-" in their names; the rest of such a name is left
// open, so tests look for it instead of predicting it.
std::vector<fs::path> aside_files(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// A store of one counter: each change is a new generation, saved as its number.
class CounterStore {
  public:
    // The default delay is far longer than a test runs, so a write seen with it comes from an
    // urgent request, a flush or a direct call.
    explicit CounterStore(const fs::path& file, std::chrono::milliseconds delay = std::chrono::hours(1))
        : saver(CoalescedSaver::Options{[file] { return file.string(); }, delay, [this] { due(); }}) {}
    // The callback uses this object's mutex and counters, so the saver is stopped while they still
    // exist.
    ~CounterStore() { saver.stop(); }

    void change() {
        {
            std::lock_guard lock(mutex);
            ++generation;
        }
        // Called after the lock is released: due() takes the same mutex, so the saver is never
        // entered with it held.
        saver.request();
    }
    bool save_now(bool force = true) {
        std::uint64_t g;
        {
            std::lock_guard lock(mutex);
            // The number is copied under the lock and the text is made from the copy, so the two
            // agree even if change() runs before the text is asked for.
            g = generation;
        }
        return saver.write(
            g, [g] { return std::to_string(g); }, force);
    }
    void wait_for_dues(int count) {
        std::unique_lock lock(mutex);
        // Waits for at least this many callbacks and has no time limit, so a callback that never
        // comes hangs the test instead of failing it.
        served.wait(lock, [&] { return dues >= count; });
    }
    int dues_seen() {
        std::lock_guard lock(mutex);
        return dues;
    }

    std::mutex mutex;
    std::condition_variable served;
    std::uint64_t generation = 0;
    int dues = 0;
    // Declared last, so it is built after the mutex, condition variable and counters its callback
    // uses, and destroyed before them.
    CoalescedSaver saver;

  private:
    void due() {
        // Saves before counting: a test that has seen the count rise can read the file at once.
        // Without force, a generation already on disk is not written again.
        save_now(false);
        std::lock_guard lock(mutex);
        ++dues;
        served.notify_all();
    }
};

TEST(CoalescedSaver, ManyChangesBecomeOneWriteOfTheLatestState) {
    testkit::TempDir dir("velmora-saver-");
    CounterStore store(dir.path() / "store.json");
    for (int i = 0; i < 100; ++i) store.change();
    EXPECT_EQ(store.saver.writes(), 0u);  // the delay has not passed
    store.saver.request(true);
    store.wait_for_dues(1);
    EXPECT_EQ(store.dues_seen(), 1);
    EXPECT_EQ(store.saver.writes(), 1u);
    EXPECT_EQ(testkit::read_text(dir.path() / "store.json"), "100");
}

TEST(CoalescedSaver, TheDelayEndsInAWriteWithoutAnyUrgentRequest) {
    testkit::TempDir dir("velmora-saver-");
    CounterStore store(dir.path() / "store.json", std::chrono::milliseconds(1));
    store.change();
    store.wait_for_dues(1);
    EXPECT_EQ(testkit::read_text(dir.path() / "store.json"), "1");
}

TEST(CoalescedSaver, FlushWritesOnTheCallersThreadAndLeavesNothingPending) {
    testkit::TempDir dir("velmora-saver-");
    CounterStore store(dir.path() / "store.json");
    store.change();
    store.change();
    store.saver.flush();
    // Read without waiting, so it holds only if the callback has finished by the time flush()
    // returns.
    EXPECT_EQ(store.dues_seen(), 1);
    EXPECT_EQ(testkit::read_text(dir.path() / "store.json"), "2");
    EXPECT_FALSE(store.saver.newer_than_disk(2));
}

TEST(CoalescedSaver, NeverWritesAnOlderGenerationAndRewritesTheSameOnlyWhenForced) {
    testkit::TempDir dir("velmora-saver-");
    const fs::path file = dir.path() / "store.json";
    // The callback is left empty because this test makes no requests and calls write() itself.
    CoalescedSaver saver(
        CoalescedSaver::Options{[file] { return file.string(); }, std::chrono::hours(1), {}});
    auto text = [](std::string t) { return [t] { return t; }; };
    // True means that the disk holds this generation or a later one, not that a write took place:
    // the first three calls all return true, yet writes() is 1 after them.
    EXPECT_TRUE(saver.write(2, text("two"), false));
    EXPECT_TRUE(saver.write(1, text("one"), true));  // a later state is on disk: no write
    EXPECT_TRUE(saver.write(2, text("again"), false));
    EXPECT_EQ(testkit::read_text(file), "two");
    EXPECT_EQ(saver.writes(), 1u);
    EXPECT_TRUE(saver.write(2, text("forced"), true));
    EXPECT_EQ(testkit::read_text(file), "forced");
}

TEST(CoalescedSaver, FirstSaveMovesAsideWhatTheLoadCouldNotTakeWhole) {
    struct Case {
        const char* name;
        KeepAside keep;
        const char* before;  // the file as loaded
        const char* mended;  // written over it before the save, or null
        bool moved_aside;
    };
    // The second case shows that the file is judged again at the save, so one mended since the
    // load stays in place. The last has the same broken text as the first but KeepAside::None, so
    // the text alone does not cause a move.
    const std::vector<Case> cases = {
        {"unreadable", KeepAside::Unreadable, "{not json", nullptr, true},
        {"mended meanwhile", KeepAside::Unreadable, "{not json", "[1]", false},
        {"not written back", KeepAside::NotWrittenBack, "{\"future\": 1}", nullptr, true},
        {"whole", KeepAside::None, "{not json", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir("velmora-saver-");
        const fs::path file = dir.path() / "store.json";
        testkit::write_text(file, c.before);
        support::LogCapture log;
        CoalescedSaver saver(
            CoalescedSaver::Options{[file] { return file.string(); }, std::chrono::hours(1), {}});
        // The load counts as generation 1, so the saves of 2 and 3 below are both newer and get
        // written.
        saver.exclusive([&] { saver.file_loaded(1, c.keep); });
        if (c.mended) testkit::write_text(file, c.mended);
        ASSERT_TRUE(saver.write(
            2, [] { return std::string("[2]"); }, false));
        // A second save shows that the move happens once: another would leave two files aside.
        ASSERT_TRUE(saver.write(
            3, [] { return std::string("[3]"); }, false));
        EXPECT_EQ(testkit::read_text(file), "[3]");
        const auto aside = aside_files(dir.path());
        if (c.moved_aside) {
            ASSERT_EQ(aside.size(), 1u);  // at the first save only
            EXPECT_EQ(testkit::read_text(aside[0]), c.before);
            EXPECT_TRUE(log.contains(aside[0].filename().string()));
        } else {
            EXPECT_TRUE(aside.empty());
        }
    }
}

TEST(CoalescedSaver, AThrowingStoreIsPrintedAndTheWriterGoesOn) {
    testkit::TempDir dir("velmora-saver-");
    const fs::path file = dir.path() / "store.json";
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    support::LogCapture log;
    // The count rises before the throw, and the lock is released as the exception leaves the
    // callback, so the test can wake. The mutex, counter and log are declared before the saver and
    // therefore outlive it.
    CoalescedSaver saver(CoalescedSaver::Options{[file] { return file.string(); }, std::chrono::hours(1),
                                                 [&] {
                                                     std::lock_guard lock(mutex);
                                                     ++calls;
                                                     called.notify_all();
                                                     throw std::runtime_error("out of paper");
                                                 }});
    // The second round can end only if the callback runs again after its first exception.
    for (int round = 1; round <= 2; ++round) {
        saver.request(true);
        std::unique_lock lock(mutex);
        called.wait(lock, [&] { return calls >= round; });
    }
    // The wait above can end while the exception is still on its way to the log, so the saver is
    // stopped before the log is read.
    saver.stop();
    EXPECT_TRUE(log.contains("[Save] Could not save " + file.string() + ": out of paper"));
}

}  // namespace
