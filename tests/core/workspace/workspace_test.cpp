/*
 * Exercises a workspace's shared state from more than one thread: runtime results keyed by 64-bit
 * node ids, the cabinet's and graph's change signals, and the run history's signal. Subscribers
 * push each notice into a mutex-guarded collector. The tests join any background thread before
 * comparing what was collected, so the comparison never races with a late notice. The history
 * tests need a data directory configured before a manager is built, and they also check when a
 * notice arrives relative to the history lock.
 */
#include "core/workspace/workspace.h"

#include "core/history/history.h"
#include "core/settings/config.h"
#include "fakes/test_files.h"
#include "orvex_engine/prompts/prompt_template_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using core::GraphChange;
using core::NodeId;

// Ids past the range of a 32-bit int, next to the small ids they would wrap onto.
TEST(NodeIds, ResultsKeepEveryIdApart) {
    struct Case {
        NodeId id;
        NodeId wraps_onto;  // what a 32-bit id would have made of it
    };
    // Each pair differs by exactly 2^32: 4294967297 - 4294967296 = 1 and -4294967295 + 4294967296
    // = 1. The negative case shows that the sign must survive as well.
    const Case cases[] = {{4294967297LL, 1}, {-4294967295LL, 1}, {4294967296LL + 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        core::Workspace workspace;
        core::RuntimeResults& results = workspace.runtime_results();
        results.set(c.wraps_onto, "small");
        // Written second on purpose: if the two ids shared a key, this would overwrite "small" and
        // the snapshot would hold one entry instead of two.
        results.set(c.id, "large");
        EXPECT_EQ(results.get(c.id), "large");
        EXPECT_EQ(results.get(c.wraps_onto), "small");
        EXPECT_EQ(results.snapshot().size(), 2u);

        // A prompt's {{NODE:id}} reads the same entries.
        auto lookup = orvex::PromptTemplateEngine::lookup_in(results.map_for_lookup(), results.guard());
        EXPECT_EQ(lookup(c.id), "large");
        EXPECT_EQ(lookup(c.wraps_onto), "small");
    }
}

TEST(NodeIds, ALargeIdNodeOnTheCanvasKeepsItsOwnResult) {
    core::Workspace workspace;
    const NodeId large =
        workspace.graph()
            .add_worker("Large", core::DEFAULT_WORKER_ICON, 0.0, 0.0, std::nullopt, 4294967297LL)
            .id();
    const NodeId small =
        workspace.graph().add_worker("Small", core::DEFAULT_WORKER_ICON, 0.0, 0.0, std::nullopt, 1).id();
    workspace.runtime_results().set(large, "large output");
    workspace.runtime_results().set(small, "small output");
    // Reads by literal id rather than through the variables, so the test also fails if the graph
    // ignored the requested ids and handed out its own.
    EXPECT_EQ(workspace.runtime_results().get(4294967297LL), "large output");
    EXPECT_EQ(workspace.runtime_results().get(1), "small output");
}

// Collects what one subscriber was told, from whatever thread.
template <class T>
struct Received {
    // Guards items, since a notice may be delivered on a background thread while the test thread
    // is reading.
    std::mutex mutex;
    std::vector<T> items;
    void add(T item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }
    // Returns the items by value, so the caller compares a fixed copy after the lock is released.
    std::vector<T> copy() {
        std::lock_guard lock(mutex);
        return items;
    }
};

TEST(WorkspaceSignals, EveryCabinetSubscriberHearsEveryChange) {
    core::Workspace workspace;
    orvex::FileCabinet& cabinet = workspace.cabinet();
    Received<std::vector<std::string>> first, second;
    // The callback captures its collector by reference, so the collectors are declared before the
    // connections and outlive them.
    auto a = cabinet.changed.connect([&](const std::vector<std::string>& keys) { first.add(keys); });
    auto b = cabinet.changed.connect([&](const std::vector<std::string>& keys) { second.add(keys); });

    std::thread background([&] {
        cabinet.set("x", "1");
        cabinet.set("y", "2");
        cabinet.set("x", "3");
        cabinet.rename("x", "z");
        cabinet.erase("y");
        EXPECT_FALSE(cabinet.erase("missing"));  // no change, no notice
        cabinet.replace_all({{"w", "4"}});
    });
    // Joining before clear() fixes the order of the notices; otherwise {"w"} could land among the
    // background ones.
    background.join();
    cabinet.clear();

    // One entry per effective change, in order. A rename lists the old key and then the new one.
    // By the time of replace_all only "z" is left, so its notice names the dropped "z" and the
    // added "w".
    const std::vector<std::vector<std::string>> expected = {{"x"}, {"y"},      {"x"}, {"x", "z"},
                                                            {"y"}, {"z", "w"}, {"w"}};
    EXPECT_EQ(first.copy(), expected);
    EXPECT_EQ(second.copy(), expected);

    // A subscriber that let go hears nothing more; the other still does.
    a.disconnect();
    cabinet.set("v", "5");
    EXPECT_EQ(first.copy().size(), expected.size());
    EXPECT_EQ(second.copy().size(), expected.size() + 1);
}

TEST(WorkspaceSignals, EveryGraphSubscriberHearsEveryChange) {
    core::Workspace workspace;
    core::GraphModel& graph = workspace.graph();
    Received<GraphChange> first, second;
    auto a = graph.changed.connect([&](const GraphChange& change) { first.add(change); });
    auto b = graph.changed.connect([&](const GraphChange& change) { second.add(change); });

    const NodeId one = graph.add_worker("One").id();
    const NodeId two = graph.add_worker("Two").id();
    constexpr int UPDATES = 200;
    // The status updates race with the move on the test thread, so the move can fall anywhere
    // among the 200 updates.
    std::thread background([&] {
        for (int i = 0; i < UPDATES; ++i) graph.set_status(one, core::NODE_STATUS_WORKING, std::to_string(i));
    });
    graph.move_node(two, 5, 5);
    background.join();
    graph.add_connection(one, two, core::PORT_RIGHT);

    const auto heard = first.copy();
    const auto also = second.copy();
    ASSERT_EQ(heard.size(), also.size());
    // Two additions, the updates, the move and the edge.
    EXPECT_EQ(heard.size(), 2u + UPDATES + 1 + 1);
    // Sorted because notices from two threads may reach the two collectors in different orders;
    // only the set of revisions has to agree.
    auto revisions = [](const std::vector<GraphChange>& changes) {
        std::vector<std::uint64_t> out;
        for (const auto& c : changes) out.push_back(c.revision);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(revisions(heard), revisions(also));
    // Per-node changes name their node: its addition and its updates or its move; the edge names none.
    auto about = [&](NodeId id) {
        return std::count_if(heard.begin(), heard.end(),
                             [&](const GraphChange& c) { return c.node_id == id; });
    };
    // 201 for the first node, 2 for the second and 1 for the edge add up to the 204 notices
    // counted above.
    EXPECT_EQ(about(one), 1 + UPDATES);
    EXPECT_EQ(about(two), 2);
    EXPECT_EQ(about(0), 1);
}

// Points the global configuration at a temporary directory for one test. A failed assertion in
// SetUp keeps the test body from running. TearDown resets the configuration while tmp still
// exists, because members are destroyed only after it returns.
class HistorySignalTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(config::set_data_dir(tmp.path().string())); }
    void TearDown() override { config::reset_for_tests(); }
    testkit::TempDir tmp{"velmora_history_signal_"};
};

TEST_F(HistorySignalTest, NamesTheChangedRunOnceTheLockIsFree) {
    core::HistoryManager history(std::chrono::hours(24));
    Received<std::string> heard;
    std::vector<size_t> entries_seen;
    // Reads the history from another thread: that would wait for ever if the
    // notice came while the changing thread still held the lock.
    auto subscription = history.changed.connect([&](const std::string& run_id) {
        heard.add(run_id);
        // get() blocks inside the callback until the other thread has read the run, so the notice
        // cannot finish unless the lock is free.
        auto copy = std::async(std::launch::async, [&] { return history.current_run_copy(); }).get();
        entries_seen.push_back(copy ? copy->nodes.size() : 0);
    });

    const std::string run = history.start_new_run("Manual");
    {
        // Changes made under a lock the caller holds are told after it lets go.
        auto lock = history.lock();
        history.register_nodes({{1, std::string("One")}}, run);
        history.update_node_start(1, "One", "prompt", run);
        // Only the notice from start_new_run has arrived; the two changes just made are still held
        // back.
        EXPECT_EQ(heard.copy().size(), 1u);
    }
    history.update_node_output(1, "out", core::NODE_DONE, support::json(), std::nullopt, run);
    history.delete_run(run);
    history.load_history();

    // The two changes under the lock share one notice, giving five: start, unlock, output, delete
    // and reload. The reload names no run. The node counts follow the same steps, dropping back to
    // 0 once the run is deleted.
    EXPECT_EQ(heard.copy(), (std::vector<std::string>{run, run, run, run, ""}));
    EXPECT_EQ(entries_seen, (std::vector<size_t>{0, 1, 1, 0, 0}));
}

TEST_F(HistorySignalTest, AChangeOfAnEarlierRunNamesThatRun) {
    core::HistoryManager history(std::chrono::hours(24));
    const std::string earlier = history.start_new_run("Manual");
    history.update_node_start(1, "One", "prompt", earlier);
    const std::string later = history.start_new_run("Manual");
    // Subscribes only after both runs exist, so the setup changes are not collected. By now the
    // later run is the current one, and a notice that merely named the current run would fail
    // here.
    Received<std::string> heard;
    auto subscription = history.changed.connect([&](const std::string& run_id) { heard.add(run_id); });

    ASSERT_TRUE(history.append_sub_agent(1, support::json{{"name", "Agent 1"}}, earlier));
    history.update_node_output(1, "out", core::NODE_DONE, support::json(), std::nullopt, earlier);
    ASSERT_TRUE(history.set_run_status(later, core::RUN_CANCELLED));
    EXPECT_EQ(heard.copy(), (std::vector<std::string>{earlier, earlier, later}));
}

}  // namespace
