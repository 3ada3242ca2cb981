#include "core/network/network_save_queue.h"

#include "core/network/network_session.h"
#include "fakes/store_lock_holder.h"
#include "fakes/test_files.h"
#include "support/task_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core::NetworkSaveQueue;
using support::json;

json network(const std::string& name, const std::string& text) {
    return json{{"name", name}, {"nodes", json::array()}, {"full_text", text}};
}

// A save's record as the queue asks for it.
std::function<json()> making(const std::string& name, const std::string& text) {
    return [name, text] { return network(name, text); };
}

class NetworkSaveQueueTest : public ::testing::Test {
  protected:
    testkit::TempDir dir{"velmora_save_queue_"};
    core::EntityNetworkStore store{(dir.path() / core::ENTITY_NETWORKS_FILE).string()};
    support::TaskService tasks;  // no poster: outcomes arrive on the task's thread

    // The outcomes in the order they arrived, as "ok: names" or "failed: error".
    std::mutex mutex;
    std::vector<std::string> outcomes;
    NetworkSaveQueue::Done note() {
        return [this](NetworkSaveQueue::Outcome out) {
            std::string line = out.ok ? "ok:" : "failed: " + out.error;
            for (const std::string& name : out.names) line += " " + name;
            std::lock_guard lock(mutex);
            outcomes.push_back(line);
        };
    }
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const json& record : core::listed_networks(store))
            out.push_back(core::stored_name(record) + "=" + record.value("full_text", ""));
        return out;
    }
    // Every write asked for so far made and its outcome noted.
    void settle() { tasks.wait_all(); }
    size_t noted() {
        std::lock_guard lock(mutex);
        return outcomes.size();
    }
};

// Writes asked for while the store is busy return at once and are made
// afterwards, each once, in the order asked, each outcome naming the list
// as that write left it.
TEST_F(NetworkSaveQueueTest, WritesAskedWhileTheStoreIsBusyAreMadeInOrderEachOnce) {
    NetworkSaveQueue queue(store, tasks);
    std::atomic<int> notices{0};
    auto counting = store.changed.connect([&](const std::vector<std::string>&) { ++notices; });
    {
        testkit::StoreLockHolder busy;
        queue.save(making("A", "one"), "A", {"Zed"}, note());
        queue.save(making("B", "two"), "B", {"Zed"}, note());
        queue.save(making("A", "three"), "A", {"Zed"}, note());
        queue.remove("B", {"Zed"}, note());
        EXPECT_TRUE(busy.holding()) << "a write waited for the store on the calling thread";
        EXPECT_EQ(noted(), 0u) << "a write was made while the store was busy";
    }
    settle();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok: A", "ok: A B", "ok: B A", "ok: A"}));
    EXPECT_EQ(stored(), std::vector<std::string>{"A=three"});
    EXPECT_EQ(store._load_exclude_list(), std::vector<std::string>{"Zed"});
    EXPECT_EQ(notices.load(), 4);
}

// A failed write, one that throws and a save whose record cannot be made end
// as failures with their text, and the writes after them are still made.
TEST_F(NetworkSaveQueueTest, AFailedOrThrowingWriteIsReportedAndTheNextOneRuns) {
    NetworkSaveQueue queue(store, tasks);
    queue.write(
        [](core::EntityNetworkStore&, std::string*) -> bool { throw std::runtime_error("disk gone"); },
        note());
    queue.save([]() -> json { throw std::runtime_error("out of memory"); }, "B", {}, note());
    queue.save(making("A", "one"), "A", {}, note());
    settle();

    // A store whose folder is a file: no write can succeed.
    std::ofstream(dir.path() / "blocked") << "x";
    core::EntityNetworkStore blocked((dir.path() / "blocked" / core::ENTITY_NETWORKS_FILE).string());
    NetworkSaveQueue blocked_queue(blocked, tasks);
    blocked_queue.save(making("A", "one"), "A", {}, note());
    settle();
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0], "failed: disk gone");
    EXPECT_EQ(outcomes[1], "failed: out of memory");
    EXPECT_EQ(outcomes[2], "ok: A");
    EXPECT_TRUE(outcomes[3].starts_with("failed: ") && outcomes[3].size() > 8) << outcomes[3];
    EXPECT_EQ(stored(), std::vector<std::string>{"A=one"});
}

// Each write's end is handed on after those of the writes before it, also
// when the poster delivers a later one first: the window's list ends as the
// last write left it.
TEST_F(NetworkSaveQueueTest, OutcomesArriveInTheOrderTheWritesWereMade) {
    std::mutex posts_mutex;
    std::vector<std::thread> posts;
    support::TaskService::Options options;
    options.poster = [&](std::function<void()> fn) {
        std::lock_guard lock(posts_mutex);
        const bool first = posts.empty();
        posts.emplace_back([fn = std::move(fn), first] {
            if (first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fn();
        });
    };
    {
        support::TaskService slow_posts(std::move(options));
        NetworkSaveQueue queue(store, slow_posts);
        queue.save(making("A", "one"), "A", {}, note());
        queue.save(making("B", "two"), "B", {}, note());
        slow_posts.wait_all();
        for (int i = 0; i < 200 && noted() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(posts_mutex);
            ended.swap(posts);
        }
        for (std::thread& post : ended) post.join();
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok: A", "ok: A B"}));
}

// The notices of the queue's writes, those on its thread and those of
// write_here, are its own; those of anyone else's writes pass.
TEST_F(NetworkSaveQueueTest, OnlyNoticesOfOtherWritesPass) {
    NetworkSaveQueue queue(store, tasks);
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    auto passing = queue.others_changed().connect([&](const std::vector<std::string>& names) {
        std::lock_guard lock(seen_mutex);
        for (const std::string& name : names) seen.push_back(name);
    });
    queue.save(making("Mine", "one"), "Mine", {}, note());
    settle();
    ASSERT_TRUE(queue.write_here(
        [](core::EntityNetworkStore& target, std::string* error) {
            return core::store_network(target, network("Also mine", "two"), "Also mine", {}, error);
        },
        nullptr));
    // A background refresh's write, on a thread of its own, and one on this thread.
    std::thread([&] {
        core::store_network(store, network("Refreshed", "three"), "Refreshed", {}, nullptr);
    }).join();
    ASSERT_TRUE(core::store_network(store, network("Elsewhere", "four"), "Elsewhere", {}, nullptr));
    EXPECT_EQ(seen, (std::vector<std::string>{"Refreshed", "Elsewhere"}));
}

// A write of the caller's own waits for the writes asked for before it: the
// exclude list changed after a save was clicked is not written over by the
// save's older copy, and a failure comes back with its text.
TEST_F(NetworkSaveQueueTest, AWriteOnTheCallingThreadTakesItsTurnAfterTheQueuedOnes) {
    NetworkSaveQueue queue(store, tasks);
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    queue.write(
        [gone](core::EntityNetworkStore&, std::string*) {
            gone.wait();
            return true;
        },
        note());
    queue.save(making("A", "one"), "A", {"Old"}, note());
    std::thread letting_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        go.set_value();
    });
    const bool saved =
        queue.write_here([](core::EntityNetworkStore& target,
                            std::string* error) { return target._save_exclude_list({"New"}, error); },
                         nullptr);
    letting_go.join();
    EXPECT_TRUE(saved);
    settle();
    EXPECT_EQ(store._load_exclude_list(), std::vector<std::string>{"New"});
    EXPECT_EQ(stored(), std::vector<std::string>{"A=one"});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes, (std::vector<std::string>{"ok:", "ok: A"}));
    }

    std::string error;
    EXPECT_FALSE(queue.write_here(
        [](core::EntityNetworkStore&, std::string* failure) {
            *failure = "no room";
            return false;
        },
        &error));
    EXPECT_EQ(error, "no room");
}

// Closing the service waits for a write under way, and a write asked for
// once it is closed is made at once: none is lost.
TEST_F(NetworkSaveQueueTest, ClosingTheServiceLosesNoWrite) {
    NetworkSaveQueue queue(store, tasks);
    {
        testkit::StoreLockHolder busy;
        queue.save(making("A", "one"), "A", {}, note());
        std::thread letting_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            busy.release();
        });
        tasks.close();
        letting_go.join();
    }
    EXPECT_EQ(stored(), std::vector<std::string>{"A=one"});
    queue.save(making("B", "two"), "B", {}, note());
    EXPECT_EQ(noted(), 2u) << "the write after the close was not made at once";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok: A", "ok: A B"}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"A=one", "B=two"}));
}

}  // namespace
