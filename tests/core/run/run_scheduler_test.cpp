/*
 * Runs plans, branches, single nodes and hand-started flows through the run scheduler and checks
 * their order, cancelling, closing and the records they leave in the history. Nodes with a local
 * model normally pass through one shared worker queue, while cloud calls are made on the thread of
 * their flow. To catch a run at a known point, a case holds its model call behind a gate or leaves
 * a review unanswered, acts on the scheduler, then releases the run and joins it before reading
 * results. That order matters: acting before the call has started, or reading before the threads
 * have ended, would make the outcome depend on timing.
 */
#include "core/run/run_scheduler.h"
#include "core/execution_fixture.h"
#include "core/workspace/workspace_state.h"
#include "fakes/chunk_samples.h"
#include "fakes/fake_ollama.h"
#include "orvex_engine/engine_settings.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

namespace {

using exec_test::ExecutionFixture;
using support::json;

// Adds a scheduler over the fixture's execution context and a gate for model calls. gate_mutex
// guards gate_open and started, calls_mutex guards calls; the gated model takes them in that
// order, so code that needs both has to do the same to avoid a deadlock.
class RunSchedulerTest : public ExecutionFixture {
  protected:
    void SetUp() override {
        // The base has to be set up first, since the scheduler is built on *exec.
        ExecutionFixture::SetUp();
        scheduler = std::make_unique<core::RunScheduler>(*exec);
    }
    void TearDown() override {
        // A call still held at the gate has to be let go before the scheduler is destroyed, and
        // the scheduler has to go before the fixture whose context it refers to.
        open_gate();
        scheduler.reset();
        ExecutionFixture::TearDown();
    }

    // Starts a plan, answering the warning with "confirm, box not ticked" (an empty optional would
    // mean Cancel), and waits until it has ended, so callers can read entries and results at once.
    // If no run starts, the failure is recorded and the id is empty.
    std::string run_plan() {
        exec->execution_warning = [] { return std::optional<bool>(false); };
        auto id = scheduler->run_plan();
        EXPECT_TRUE(id.has_value());
        scheduler->wait_for_runs();
        return id.value_or("");
    }

    // A model step that holds the first call until open_gate(), recording how
    // many jobs were queued when each call began.
    void install_gated_model() {
        exec->model_call = [this](const core::ModelRequest& request) {
            std::unique_lock lock(gate_mutex);
            started.push_back({request.node_title, scheduler->queued_jobs()});
            {
                std::lock_guard calls_lock(calls_mutex);
                calls.push_back(request);
            }
            // Wakes wait_started(), which waits on the same condition variable. The wait below
            // gives up gate_mutex while it sleeps, so a second call can enter and be counted while
            // the first is still held.
            gate_cv.notify_all();
            gate_cv.wait(lock, [&] { return gate_open; });
            return orvex::WorkResult{"out(" + request.node_title + ")", std::nullopt, false};
        };
    }
    void open_gate() {
        // Setting the flag under the mutex keeps a call that has just tested it, but not yet gone
        // to sleep, from missing the wake-up. The flag stays true, so later calls pass straight
        // through and opening the gate again, as TearDown does, changes nothing.
        std::lock_guard lock(gate_mutex);
        gate_open = true;
        gate_cv.notify_all();
    }
    // Counts the calls begun since the fixture was set up, finished ones included, not those in
    // progress: with one call already recorded, the next one needs wait_started(2).
    void wait_started(size_t n) {
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return started.size() >= n; });
    }
    template <class Pred>
    void wait_until(Pred pred) {
        // The queue has no event for "a job was queued"; poll briefly in tests only.
        while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<core::RunScheduler> scheduler;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = false;
    // Title of the node and the number of jobs still queued when its call began, in starting
    // order.
    std::vector<std::pair<std::string, size_t>> started;
};

TEST_F(RunSchedulerTest, ChainInReverseCanvasOrderRunsInDependencyOrder) {
    // The nodes are added as 4, 3, 2, 1, so running in canvas order would start with W4. The
    // prompt of node 4 is "step {{NODE:3}}", which becomes "step out(W3)" once node 3 is done.
    // Node 1 names node 0, which is not in the graph, and is called all the same.
    for (long long id : {4, 3, 2, 1}) add_worker(id, "step {{NODE:" + std::to_string(id - 1) + "}}");
    for (long long id : {1, 2, 3}) connect(id, id + 1);
    const std::string run_id = run_plan();
    EXPECT_EQ(called_titles(), (std::vector<std::string>{"W1", "W2", "W3", "W4"}));
    EXPECT_EQ(model_calls()[3].prompt, "step out(W3)");
    EXPECT_EQ(run_record(run_id)->status, "completed");
    EXPECT_EQ(run_record(run_id)->type, "Full Plan");
}

// With strict inputs the two nodes wait for each other: there is no call, both entries stay
// "pending" and the record stays "running", though waiting for the run returns. Flexible inputs
// let node 2 start without node 1; its result then makes node 1 ready, hence W2 before W1.
TEST_F(RunSchedulerTest, CyclesWithAndWithoutFlexibleInputs) {
    for (bool flexible : {false, true}) {
        SCOPED_TRACE(flexible);
        graph.load_state(json::object());
        calls.clear();
        add_worker(1);
        add_worker(2, "task", "gemini-x", json{{"flexible_inputs", flexible}});
        connect(1, 2);
        connect(2, 1, true);
        const std::string run_id = run_plan();
        if (flexible) {
            EXPECT_EQ(called_titles(), (std::vector<std::string>{"W2", "W1"}));
            EXPECT_EQ(run_record(run_id)->status, "completed");
        } else {
            EXPECT_TRUE(called_titles().empty());
            EXPECT_EQ(entry_status(run_id, 1), "pending");
            EXPECT_EQ(entry_status(run_id, 2), "pending");
            EXPECT_EQ(run_record(run_id)->status, "running");
        }
    }
}

// A failed node counts as finished for the nodes after it. Its marker text enters the next prompt
// like an ordinary result, and node 2 ends "done" while node 1 keeps "error".
TEST_F(RunSchedulerTest, FailedInputStillFeedsLaterNodes) {
    exec->model_call = [this](const core::ModelRequest& request) {
        {
            // Model calls arrive on the scheduler's threads, so the shared list is written under
            // its mutex, and the lock is dropped before the reply is built.
            std::lock_guard lock(calls_mutex);
            calls.push_back(request);
        }
        if (request.node_title == "W1")
            return orvex::WorkResult{"[Execution Error]: down", std::nullopt, true};
        return orvex::WorkResult{"fine", std::nullopt, false};
    };
    add_worker(1);
    add_worker(2, "Go on");
    connect(1, 2);
    const std::string run_id = run_plan();
    ASSERT_EQ(model_calls().size(), 2u);
    EXPECT_EQ(model_calls()[1].prompt, "Go on\n\n--- INPUT FROM 1 ---\n[Execution Error]: down");
    EXPECT_EQ(entry_status(run_id, 1), "error");
    EXPECT_EQ(canvas_status(1), "error");
    EXPECT_EQ(entry_status(run_id, 2), "done");
}

TEST_F(RunSchedulerTest, QuestionsBeforeAPlanRun) {
    add_worker(1);
    exec->is_connected = [] { return false; };
    // Answers the offline question with no, so no run may start and no id is returned.
    prompter.answer(false);
    EXPECT_FALSE(scheduler->run_plan().has_value());
    ASSERT_EQ(prompter.calls().size(), 1u);
    EXPECT_EQ(prompter.calls()[0].title, "Offline");
    EXPECT_EQ(prompter.calls()[0].message, "Continue anyway?");

    exec->is_connected = [] { return true; };
    int warnings = 0;
    // Read by the handler through a reference, so changing it between the attempts below changes
    // the user's answer.
    std::optional<bool> answer;  // first Cancel, then confirm with the box ticked
    exec->execution_warning = [&] {
        ++warnings;
        return answer;
    };
    EXPECT_FALSE(scheduler->run_plan().has_value());
    answer = true;
    EXPECT_TRUE(scheduler->run_plan().has_value());
    EXPECT_TRUE(scheduler->run_plan().has_value());
    scheduler->wait_for_runs();
    // Three attempts follow the handler's installation but only two warnings: the first is
    // cancelled, the second confirmed with the box ticked, and the ticked box lets the third start
    // unasked.
    EXPECT_EQ(warnings, 2);
    // One call for each of the two confirmed runs of the single worker; the declined attempts
    // reached no model.
    EXPECT_EQ(called_titles().size(), 2u);
}

// W1 keeps the worker busy while four jobs queue as m1, m1, m2, m1. Once it is free, the worker
// takes the leading jobs of one model together: W2 and W3 leave 2 in the queue, W4 leaves 1, W5
// leaves 0. The last m1 job is not pulled ahead of m2, as that would change the order in which
// jobs were queued.
TEST_F(RunSchedulerTest, LocalJobsAreGroupedByModelWithoutReordering) {
    install_gated_model();
    add_worker(1, "t", "Local: m0");
    add_worker(2, "t", "Local: m1");
    add_worker(3, "t", "Local: m1");
    add_worker(4, "t", "Local: m2");
    add_worker(5, "t", "Local: m1");
    auto run = scheduler->start_run("Grouping");
    // One flow per node, all of the current run, so that several jobs queue at once.
    std::vector<std::thread> flows;
    for (long long id = 1; id <= 5; ++id) {
        // run and id are captured by value, because the loop moves on to the next id while this
        // thread is still using its own.
        flows.emplace_back([this, run, id] {
            auto ctx = std::make_shared<core::RunContext>(run->run_id);
            scheduler->execute_graph_flow(ctx, {*graph.node(id)}, true);
        });
        if (id == 1) {
            wait_started(1);
        } else {
            // Waiting for each job to arrive before the next flow starts fixes the queue order.
            // Job 1 is already in the worker and no longer counts, so after id 3 the queue must
            // hold 3 - 1 = 2 jobs.
            wait_until([&] { return scheduler->queued_jobs() == static_cast<size_t>(id - 1); });
        }
    }
    open_gate();
    for (auto& t : flows) t.join();
    // Jobs m1, m1, m2, m1: the first two leave the queue together.
    const std::vector<std::pair<std::string, size_t>> expected = {
        {"W1", 0}, {"W2", 2}, {"W3", 2}, {"W4", 1}, {"W5", 0}};
    EXPECT_EQ(started, expected);
}

// Cancelling a queued node removes its job, wakes the flow that waits for it and closes its entry
// and canvas status. Joining that flow while the gate is still shut shows that it needs nothing
// from the busy worker.
TEST_F(RunSchedulerTest, CancelWaitingNodeDropsItsJob) {
    install_gated_model();
    add_worker(1, "t", "Local: m");
    add_worker(2, "t", "Local: m");
    add_worker(3, "t", "Local: m");
    auto run = scheduler->start_run("Cancel one");
    history->register_nodes({core::NodeRef{2, "W2"}}, run->run_id);
    std::vector<std::thread> flows;
    for (long long id : {1, 2}) {
        flows.emplace_back([this, run, id] {
            auto ctx = std::make_shared<core::RunContext>(run->run_id);
            scheduler->execute_graph_flow(ctx, {*graph.node(id)}, true);
        });
        // Node 1 has to occupy the worker before node 2 is sent; otherwise node 2 might be the one
        // taken and there would be no queued job to cancel.
        if (id == 1) wait_started(1);
    }
    wait_until([&] { return scheduler->queued_jobs() == 1; });
    EXPECT_EQ(entry_status(run->run_id, 2), "waiting");
    scheduler->cancel_waiting_node(run->run_id, "2");
    EXPECT_EQ(scheduler->queued_jobs(), 0u);
    flows[1].join();  // its flow goes on without waiting for the worker
    open_gate();
    flows[0].join();
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
    EXPECT_EQ(entry_status(run->run_id, 2), "cancelled");
    EXPECT_EQ(entry_output(run->run_id, 2), "Cancelled.");
    EXPECT_EQ(canvas_status(2), "cancelled");
}

TEST_F(RunSchedulerTest, CancelRunStopsOnlyThatRun) {
    add_worker(1);
    add_worker(2);
    add_worker(3, "t", "Local: m");
    connect(1, 2);
    connect(2, 3);
    std::string plan_id;
    exec->model_call = [&](const core::ModelRequest& request) {
        {
            std::lock_guard lock(calls_mutex);
            calls.push_back(request);
        }
        if (request.node_title == "W1") {
            // No id is passed because plan_id is assigned only after run_plan() has returned.
            // Without an id the cancel goes to the current run, which is the plan making this
            // call.
            EXPECT_TRUE(scheduler->cancel_run());  // STOP RUN during the call
        }
        return orvex::WorkResult{"late", std::nullopt, false};
    };
    plan_id = run_plan();
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
    EXPECT_FALSE(exec->runtime_results.contains(1));  // the late output was dropped
    EXPECT_EQ(canvas_status(1), "cancelled");
    EXPECT_EQ(run_record(plan_id)->status, "cancelled");
    // Nodes 2 and 3 were not started, yet their entries are closed with the same status and text
    // as the node that was in its call.
    for (long long id : {1, 2, 3}) {
        EXPECT_EQ(entry_status(plan_id, id), "cancelled");
        EXPECT_EQ(entry_output(plan_id, id), "Cancelled.");
    }
    EXPECT_FALSE(scheduler->cancel_run(plan_id));  // a second STOP does nothing

    // A later run is not affected by the earlier cancel.
    exec->model_call = [](const core::ModelRequest&) { return orvex::WorkResult{"ok", std::nullopt, false}; };
    const std::string next = run_plan();
    EXPECT_EQ(run_record(next)->status, "completed");
    // The context of an ended run can still be looked up by its id, and starting a new run does
    // not clear its cancel flag.
    EXPECT_TRUE(scheduler->run_context(plan_id)->cancelled());
}

// The plan stands still at its review while another run becomes the current one. When the answer
// comes, the plan must go on writing under its own run id and not under whichever run the history
// considers current.
TEST_F(RunSchedulerTest, OverlappingRunsWriteTheirOwnRecords) {
    add_worker(1);
    add_node(2, "Check", core::NODE_TYPE_REVIEW);
    add_worker(3, "after", "gemini-x", json{{"flexible_inputs", true}});
    add_worker(4);
    connect(1, 2);
    connect(2, 3);
    std::promise<core::ReviewReply> pending;
    exec->review_handler = [&](const core::ReviewRequest&, core::ReviewReply reply) {
        // A promise can be fulfilled once, so this also relies on the review being shown a single
        // time.
        pending.set_value(reply);
    };
    exec->execution_warning = [] { return std::optional<bool>(false); };
    const std::string plan_id = *scheduler->run_plan();
    // Blocks until the plan's thread has reached the review, which guarantees that the next run
    // really overlaps the plan.
    core::ReviewReply reply = pending.get_future().get();

    // A single-node run starts meanwhile and becomes the history's current run.
    const std::string single = *scheduler->run_specific_node(4);
    ASSERT_NE(single, plan_id);
    EXPECT_EQ(entry_status(single, 4), "done");

    reply(core::ReviewDecision::approve("checked"));
    scheduler->wait_for_runs();
    EXPECT_EQ(entry_status(plan_id, 2), "done");
    EXPECT_EQ(entry_output(plan_id, 2), "checked");
    EXPECT_EQ(entry_status(plan_id, 3), "done");
    auto single_run = run_record(single);
    ASSERT_TRUE(single_run.has_value());
    EXPECT_EQ(single_run->nodes.size(), 1u);  // nothing of the plan leaked into it
}

// A queued local job is checked against the current run when its turn comes. W2's run has been
// overtaken by then, so its model is not called, its entry ends "cancelled" and its waiting flow
// is released, which is what allows the second join.
TEST_F(RunSchedulerTest, StaleQueuedJobEndsCancelled) {
    install_gated_model();
    add_worker(1, "t", "Local: m");
    add_worker(2, "t", "Local: m2");
    auto old_run = scheduler->start_run("Old");
    std::thread first([&] {
        scheduler->execute_graph_flow(std::make_shared<core::RunContext>(old_run->run_id), {*graph.node(1)},
                                      true);
    });
    // The worker has to be inside W1's call before the second flow starts, so that W2 stays queued
    // while the newer run is opened.
    wait_started(1);
    std::thread second([&] { scheduler->execute_graph_flow(old_run, {*graph.node(2)}, true); });
    wait_until([&] { return scheduler->queued_jobs() == 1; });
    scheduler->start_run("Newer");  // the queued job now belongs to an earlier run
    open_gate();
    first.join();
    second.join();
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
    EXPECT_EQ(entry_status(old_run->run_id, 2), "cancelled");
}

// The old run has one finished and one open entry when it is cancelled by id. Only the open entry
// is closed; the finished one keeps "done", and node 2's entry in the newer run, which has the
// same node id, is left alone.
TEST_F(RunSchedulerTest, CancellingAnOvertakenRunRecordsItCancelled) {
    add_worker(1);
    add_worker(2);
    auto old_run = scheduler->start_run("Old");
    history->register_nodes({core::NodeRef{1, "W1"}, core::NodeRef{2, "W2"}}, old_run->run_id);
    history->update_node_output(1, "fine", core::NODE_DONE, json(), std::nullopt, old_run->run_id);
    auto newer = scheduler->start_run("Newer");
    history->register_nodes({core::NodeRef{2, "W2"}}, newer->run_id);

    // Closing its last open entry must not make the overtaken run "completed".
    EXPECT_TRUE(scheduler->cancel_run(old_run->run_id));
    EXPECT_EQ(run_record(old_run->run_id)->status, "cancelled");
    EXPECT_EQ(entry_status(old_run->run_id, 1), "done");
    EXPECT_EQ(entry_status(old_run->run_id, 2), "cancelled");
    EXPECT_EQ(entry_output(old_run->run_id, 2), "Cancelled.");

    EXPECT_EQ(run_record(newer->run_id)->status, "running");
    EXPECT_EQ(entry_status(newer->run_id, 2), "pending");
    EXPECT_FALSE(newer->cancelled());

    // Both final statuses stay final.
    EXPECT_FALSE(history->set_run_status(old_run->run_id, "completed"));
    EXPECT_FALSE(history->set_run_status(old_run->run_id, "running"));
    EXPECT_EQ(run_record(old_run->run_id)->status, "cancelled");
    // An unknown run id and a status name the history does not accept are refused too, and the
    // refused "paused" leaves the newer run "running".
    EXPECT_FALSE(history->set_run_status("no-such-run", "cancelled"));
    EXPECT_FALSE(history->set_run_status(newer->run_id, "paused"));
    EXPECT_EQ(run_record(newer->run_id)->status, "running");
}

// Closing ends the wait without a decision, which differs from a stop: nothing is written, so the
// entry keeps "waiting" instead of becoming "cancelled".
TEST_F(RunSchedulerTest, ClosingReleasesAWaitingReview) {
    add_node(1, "Check", core::NODE_TYPE_REVIEW);
    std::promise<void> shown;
    core::ReviewReply kept;
    exec->review_handler = [&](const core::ReviewRequest&, core::ReviewReply reply) {
        // Copied out of the handler because its parameter is gone once it returns, and the answer
        // is given long after that.
        kept = reply;  // the user never answers
        shown.set_value();
    };
    exec->execution_warning = [] { return std::optional<bool>(false); };
    const std::string plan_id = *scheduler->run_plan();
    // Shutting down before the review is shown would not exercise the wait, so the test first
    // makes sure that it has been reached.
    shown.get_future().wait();
    scheduler->shutdown();  // returns: the run thread was released and joined
    EXPECT_EQ(entry_status(plan_id, 1), "waiting");
    kept(core::ReviewDecision::approve("too late"));  // a late answer is harmless
    EXPECT_EQ(entry_status(plan_id, 1), "waiting");
}

TEST_F(RunSchedulerTest, ClosingReleasesANodeWaitingOnTheQueue) {
    install_gated_model();
    add_worker(1, "t", "Local: m");
    add_worker(2, "t", "Local: m2");
    auto run = scheduler->start_run("Closing");
    std::thread busy([&] { scheduler->execute_graph_flow(run, {*graph.node(1)}, true); });
    wait_started(1);
    // Gives the second flow a context of its own for the same run id, so both flows write to one
    // record.
    auto other = std::make_shared<core::RunContext>(run->run_id);
    std::thread waiting([&] { scheduler->execute_graph_flow(other, {*graph.node(2)}, true); });
    wait_until([&] { return scheduler->queued_jobs() == 1; });
    // Shutdown gets its own thread because it can block on the worker, which is held until
    // open_gate() further down; called here directly, it could keep that line from being reached.
    std::thread closer([&] { scheduler->shutdown(); });
    waiting.join();  // released while the worker is still inside a model call
    // The released flow writes nothing on its way out, so the entry still has the status it got
    // when the job was queued.
    EXPECT_EQ(entry_status(run->run_id, 2), "waiting");
    open_gate();
    closer.join();
    busy.join();
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
}

TEST_F(RunSchedulerTest, SingleNodeAndBranchRuns) {
    add_worker(1);
    add_worker(2, "t", "Local: m");
    add_worker(3);
    connect(1, 2);
    connect(2, 3);
    // Node 1 has no result yet, so node 2 is not ready: the run gets its record and id, but no
    // model is called and the entry stays "pending".
    const std::string not_ready = *scheduler->run_specific_node(2);
    EXPECT_TRUE(called_titles().empty());
    EXPECT_EQ(entry_status(not_ready, 2), "pending");

    // A result stored earlier is enough to make node 2 ready; a single-node run does not execute
    // the node's inputs itself.
    exec->runtime_results.set(1, "earlier");
    std::thread::id caller = std::this_thread::get_id(), callee;
    exec->model_call = [&](const core::ModelRequest& request) {
        callee = std::this_thread::get_id();
        return orvex::WorkResult{"out(" + request.node_title + ")", std::nullopt, false};
    };
    const std::string single = *scheduler->run_specific_node(2, std::string("Worker Test"));
    EXPECT_EQ(callee, caller);  // a local model is called directly, outside the queue
    EXPECT_EQ(run_record(single)->type, "Worker Test");
    EXPECT_EQ(entry_status(single, 2), "done");

    exec->runtime_results.set(1, "from before");
    // The branch covers node 2 and what follows it. Node 1 lies before the start, so its stored
    // result serves as input and is neither computed again nor cleared.
    const std::string branch = *scheduler->run_branch(2);
    EXPECT_EQ(run_record(branch)->type, "Branch: 2");
    EXPECT_EQ(run_record(branch)->status, "completed");
    EXPECT_EQ(exec->runtime_results.get(3), "out(W3)");
    EXPECT_EQ(exec->runtime_results.get(1), "from before");  // kept by branch runs
}

// A Test Run of a fan-out node runs at most its "Test Agents Max" sub-agents;
// the node's own run and plan runs run every chunk.
TEST_F(RunSchedulerTest, TestRunFansOutToTestAgentsMaxAtMost) {
    // Five numbered lines become table rows. With the threshold "1" and the header skipped they
    // split into five chunks, the number of calls expected where no limit applies.
    brain->file_cabinet.set("T", chunk_samples::table(chunk_samples::numbered_lines(5)));
    const json batch{{"enabled", true},
                     {"strategy", "Rows (Table)"},
                     {"threshold", "1"},
                     {"target_source", "T"},
                     {"skip_header", true}};
    struct Case {
        const char* label;
        json estimates;  // the node's manager_estimates
        // A function and not a finished id, because the run may start only after the loop has
        // built the row's graph.
        std::function<std::optional<std::string>()> run;
        size_t calls;
    };
    // The limit applies to runs of the type "Worker Test" and is the smaller of the stored maximum
    // and the number of chunks: 2 against 5 gives 2 calls, 9 against 5 gives 5. With no maximum
    // stored it is 1. The same node run without that type, or inside a plan, ignores the maximum
    // of 2 and makes 5 calls.
    const std::vector<Case> cases{
        {"test run, at most 2", json{{"max_agents_for_test", 2}},
         [&] { return scheduler->run_specific_node(1, std::string("Worker Test")); }, 2},
        {"test run, no maximum stored", json::object(),
         [&] { return scheduler->run_specific_node(1, std::string("Worker Test")); }, 1},
        {"test run, a maximum above the chunks", json{{"max_agents_for_test", 9}},
         [&] { return scheduler->run_specific_node(1, std::string("Worker Test")); }, 5},
        {"the node's own run", json{{"max_agents_for_test", 2}},
         [&] { return scheduler->run_specific_node(1); }, 5},
        {"plan run", json{{"max_agents_for_test", 2}}, [&] { return std::optional<std::string>(run_plan()); },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        graph.load_state(json::object());
        calls.clear();
        add_worker(1, "task", "gemini-x", json{{"manager_estimates", c.estimates}, {"batch_config", batch}});
        const std::optional<std::string> run_id = c.run();
        ASSERT_TRUE(run_id);
        EXPECT_EQ(model_calls().size(), c.calls);
        const auto record = run_record(*run_id);
        ASSERT_TRUE(record);
        // The pointer leads into record, a local copy, so record has to outlive the checks below.
        const core::RunNodeEntry* entry = record->find_node("1");
        ASSERT_NE(entry, nullptr);
        // Sub-agents are recorded for the chunks that ran; those cut off by the limit leave no
        // entry, and the node still ends "done".
        EXPECT_EQ(entry->sub_agents.to_json().size(), c.calls);
        EXPECT_EQ(entry->status, "done");
    }
}

// In a live writer run the selection stands in for the cabinet entry "doc" wherever a node asks
// for it, here through a FILE tag. The replacement lives with that run, so the cabinet text is
// back as soon as the node runs again.
TEST_F(RunSchedulerTest, LiveWriterOverridesStayWithTheirRun) {
    brain->file_cabinet.set("doc", "<Body>\nwhole document\n</Body>");
    add_node(1, "doc", core::NODE_TYPE_DATA_SOURCE);
    add_worker(2, "Improve {{FILE:doc}}");
    add_worker(3, "Polish {{NODE:2}}");
    connect(1, 2);
    connect(2, 3);
    auto outcome =
        scheduler->run_live_writer_branch(1, "the selection", "doc", std::string("gemini-special"));
    EXPECT_FALSE(outcome.error.has_value());
    // Node 3 is the one node in the branch with nothing after it, so it alone is reported as a
    // leaf together with its result.
    EXPECT_EQ(outcome.leaf_ids, std::vector<long long>{3});
    EXPECT_EQ(outcome.results.at(3), "out(W3)");
    ASSERT_EQ(model_calls().size(), 2u);
    EXPECT_EQ(model_calls()[0].prompt, "Improve the selection");
    EXPECT_EQ(model_calls()[0].model, "gemini-x");  // the override names node 1, not 2

    calls.clear();
    // The same node outside the live writer run: its tag now yields the stored entry in full, Body
    // tags included.
    scheduler->run_specific_node(2);
    ASSERT_EQ(model_calls().size(), 1u);
    EXPECT_EQ(model_calls()[0].prompt, "Improve <Body>\nwhole document\n</Body>");
}

// One model, the node's own or else the first visible one, decides both the
// route and whether the node waits its turn on the local-model worker.
TEST_F(RunSchedulerTest, EffectiveModelDecidesRouteAndQueue) {
    struct Case {
        const char* label;
        std::optional<std::string> model;
        std::string first_visible;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"own local model", "Local: own", "gemini-x", true},
        {"no model, the first visible one is local", std::nullopt, "Local: first", true},
        {"no model, the first visible one is a cloud model", std::nullopt, "gemini-x", false},
        {"own cloud model", "gemini-y", "Local: first", false},
    };
    // Written by whichever thread makes the call and read after the flow has returned, by which
    // time the call is over.
    std::thread::id call_thread;
    exec->model_call = [&](const core::ModelRequest& request) {
        call_thread = std::this_thread::get_id();
        std::lock_guard lock(calls_mutex);
        calls.push_back(request);
        return orvex::WorkResult{"out", std::nullopt, false};
    };
    long long id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        config::MODEL_OPTIONS.set({c.first_visible});
        json data{{"prompt", "t"}};
        // For the rows without a model the key is left out altogether, which is what makes the
        // first visible option count.
        if (c.model) data["model"] = *c.model;
        // A new id per row gives each case an untouched node, so the graph does not have to be
        // cleared between rows.
        add_node(++id, "W", core::NODE_TYPE_WORKER, data);
        calls.clear();
        auto run = scheduler->start_run(c.label);
        // This flow runs on the test's thread. A call recorded on another thread therefore means
        // that the node went through the worker, and the same thread means that it did not.
        scheduler->execute_graph_flow(run, {*graph.node(id)}, true);
        ASSERT_EQ(model_calls().size(), 1u);
        EXPECT_EQ(model_calls()[0].model, c.model.value_or(c.first_visible));
        // The flow runs here; queued nodes run on the worker's thread.
        EXPECT_EQ(call_thread != std::this_thread::get_id(), c.queued);
        EXPECT_EQ(entry_status(run->run_id, id), "done");
    }
}

TEST_F(RunSchedulerTest, LocalNodeThroughFakeOllama) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    ollama.push_reply("local answer");
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    orvex::set_engine_settings(settings);
    // An empty model_call hands the node to the built-in step, which sends its request over HTTP
    // to the address in the settings above.
    exec->model_call = nullptr;  // the real worker step
    add_worker(1, "Say hi", "Local: llama3", json{{"ignore_global_style", true}});
    const std::string run_id = run_plan();
    // The engine settings are global and point to a server that ends with this test, so they are
    // reset before the checks.
    orvex::set_engine_settings(nullptr);
    EXPECT_EQ(entry_status(run_id, 1), "done");
    EXPECT_EQ(exec->runtime_results.get(1), "local answer");
    ASSERT_EQ(ollama.generate_requests().size(), 1u);
    // The "Local: " prefix serves to choose the route; the server is sent the bare name, "llama3"
    // for "Local: llama3".
    EXPECT_EQ(ollama.generate_requests()[0].json()["model"], "llama3");
}

// STOP RUN and the Job Monitor's node Cancel cut off the node's model call in
// flight, wherever it runs (the local-model worker, or the caller's thread of
// a single-node run): the server sees the connection closed, the call is not
// retried, and the node ends "cancelled", never "error".
TEST_F(RunSchedulerTest, CancelsCutOffTheModelCallInFlight) {
    enum class How { StopRun, NodeCancel };
    struct Case {
        const char* label;
        How how;
        bool single_node;
    };
    const Case cases[] = {{"STOP RUN, queued for the local worker", How::StopRun, false},
                          {"STOP RUN, single-node run", How::StopRun, true},
                          {"node Cancel, queued for the local worker", How::NodeCancel, false}};
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    orvex::set_engine_settings(settings);
    exec->model_call = nullptr;  // the real worker step
    add_worker(1, "Held", "Local: llama3", json{{"ignore_global_style", true}});
    add_worker(2, "After", "Local: llama3", json{{"ignore_global_style", true}});
    // Filters by prompt because node 2 talks to the same server: only requests containing "Held"
    // are calls of node 1, and a retry would raise this number.
    auto calls_of_node_1 = [&] {
        const auto requests = ollama.generate_requests();
        return std::count_if(requests.begin(), requests.end(), [](const fakes::RecordedRequest& r) {
            return r.json()["prompt"].get<std::string>().find("Held") != std::string::npos;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fakes::Reply held;
        // A held reply keeps the request open without an answer, so the call cannot end by itself
        // while the test cancels it.
        held.hold = true;
        ollama.http().script("POST", "/api/generate", held);
        // The server's counters run on from row to row. Taking them before the call lets the
        // checks below look for an increase of one instead of a fixed total.
        const size_t requests = ollama.generate_requests().size();
        const auto calls_before = calls_of_node_1();
        const size_t closed = ollama.http().closed_count();

        core::RunContextPtr run;
        std::thread runner;
        if (c.single_node) {
            // run_specific_node() makes the call on the thread that invokes it, so it needs a
            // thread of its own while this one does the cancelling.
            runner = std::thread([&] { scheduler->run_specific_node(1); });
        } else {
            run = scheduler->start_run("Flow");
            runner = std::thread([&] { scheduler->execute_graph_flow(run, {*graph.node(1)}, true); });
        }
        // The cancel must meet a request that the server already has; any earlier and it might
        // merely remove a queued job.
        ASSERT_TRUE(ollama.http().wait_for_requests(requests + 1, std::chrono::seconds(30)));
        // The single-node run would give its id only on returning, which is after the cancel, so
        // the id is read from the history, under its lock since the runner's thread is using the
        // history too.
        const std::string run_id = [&] {
            auto lock = history->lock();
            return history->current_run()->run_id;
        }();
        if (c.how == How::StopRun) {
            ASSERT_TRUE(scheduler->cancel_run());
        } else {
            scheduler->cancel_waiting_node(run_id, "1");
        }
        // The server withholds its answer, so a connection closed this soon comes from the cancel
        // and not from a finished call.
        EXPECT_TRUE(ollama.http().wait_for_closed(closed + 1, std::chrono::seconds(1)));
        runner.join();
        // The worker takes jobs in order: once this one is done, the cut-off job has been handled.
        auto later = scheduler->start_run("Later");
        scheduler->execute_graph_flow(later, {*graph.node(2)}, true);
        ASSERT_EQ(entry_status(later->run_id, 2), "done");

        EXPECT_EQ(calls_of_node_1(), calls_before + 1) << "not retried";
        EXPECT_EQ(entry_status(run_id, 1), "cancelled");
        EXPECT_EQ(entry_output(run_id, 1), "Cancelled.");
        // No reply was received, so there is no usage to record for the cut-off call.
        EXPECT_FALSE(run_record(run_id)->find_node("1")->usage);
        EXPECT_EQ(canvas_status(1), "cancelled");
        EXPECT_FALSE(exec->runtime_results.contains(1));
        // Cancelling a node concerns that node alone, so the status of the run itself is checked
        // just for STOP RUN.
        if (c.how == How::StopRun) {
            EXPECT_EQ(run_record(run_id)->status, "cancelled");
        }
    }
    orvex::set_engine_settings(nullptr);
}

// A reply that arrives after STOP RUN all the same: the entry stays
// "cancelled" and keeps the usage of the call that was made.
TEST_F(RunSchedulerTest, AReplyAfterStopRunLeavesItsUsageOnTheCancelledEntry) {
    install_gated_model();
    // The capture copies the gated model before the assignment replaces it, so inner is the old
    // function and the wrapper does not end up calling itself.
    exec->model_call = [inner = exec->model_call](const core::ModelRequest& request) {
        orvex::WorkResult result = inner(request);
        result.usage = orvex::UsageRecord{request.model, 1.5, 10, 20, false};
        return result;
    };
    add_worker(1);
    exec->execution_warning = [] { return std::optional<bool>(false); };
    const std::string run_id = *scheduler->run_plan();
    // The call has to be under way before the cancel; a run stopped earlier would make no call and
    // have no usage to keep.
    wait_started(1);
    ASSERT_TRUE(scheduler->cancel_run());
    open_gate();
    scheduler->wait_for_runs();
    EXPECT_EQ(entry_status(run_id, 1), "cancelled");
    EXPECT_EQ(entry_output(run_id, 1), "Cancelled.");
    // The reply's text is dropped but its usage is kept: "gemini-x" is the model the request was
    // made with and 20 the output estimate set in the wrapper.
    const auto usage = run_record(run_id)->find_node("1")->usage;
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->model, "gemini-x");
    EXPECT_EQ(usage->estimated_output_tokens, 20);
    EXPECT_FALSE(exec->runtime_results.contains(1));
    EXPECT_EQ(run_record(run_id)->status, "cancelled");
}

// Three runs are under way in different places: one in a cloud call on the plan's thread, one in a
// local call on the worker, one still in the queue. The gate holds the first two, so the cancel
// finds all three unfinished.
TEST_F(RunSchedulerTest, CancelAllRunsStopsEveryRunUnderWay) {
    add_worker(1);
    add_worker(2, "t", "Local: m");
    add_worker(3, "t", "Local: m");
    add_worker(4);
    // Finished before the gated model is installed, since this call would otherwise block at the
    // gate. It stands for a run that the cancel must neither count nor change.
    const std::string finished = *scheduler->run_specific_node(4);
    ASSERT_EQ(run_record(finished)->status, "completed");

    install_gated_model();
    exec->execution_warning = [] { return std::optional<bool>(false); };
    const std::string plan_id = *scheduler->run_plan();  // blocked in W1's call
    wait_started(1);
    auto local_call = scheduler->start_run("Local call");
    std::thread in_worker([&] { scheduler->execute_graph_flow(local_call, {*graph.node(2)}, true); });
    // Two, because W1's held call was recorded first; waiting for one would return at once, before
    // W2 had begun.
    wait_started(2);  // the job worker is inside W2's call
    auto queued = scheduler->start_run("Queued");
    std::thread in_queue([&] { scheduler->execute_graph_flow(queued, {*graph.node(3)}, true); });
    wait_until([&] { return scheduler->queued_jobs() == 1; });

    // Three, although just the last of them is the history's current run: runs that were overtaken
    // but have not ended are included, the finished one is not.
    EXPECT_EQ(scheduler->cancel_all_runs(), 3u);
    EXPECT_EQ(scheduler->queued_jobs(), 0u);
    in_queue.join();  // released without the worker
    open_gate();
    in_worker.join();
    scheduler->wait_for_runs();
    // The worker takes jobs in order: once this one is done, W2's late reply has been handled.
    auto later = scheduler->start_run("Later");
    scheduler->execute_graph_flow(later, {*graph.node(3)}, true);

    // W3 appears once, from the later run; its job in the cancelled run was dropped before the
    // worker reached it.
    EXPECT_EQ(called_titles(), (std::vector<std::string>{"W4", "W1", "W2", "W3"}));
    for (const auto& [run_id, node_id] : std::vector<std::pair<std::string, long long>>{
             {plan_id, 1}, {local_call->run_id, 2}, {queued->run_id, 3}}) {
        SCOPED_TRACE(node_id);
        EXPECT_EQ(run_record(run_id)->status, "cancelled");
        EXPECT_EQ(entry_status(run_id, node_id), "cancelled");
        EXPECT_EQ(entry_output(run_id, node_id), "Cancelled.");
    }
    EXPECT_EQ(entry_status(plan_id, 2), "cancelled");  // pending entries close too
    EXPECT_EQ(run_record(finished)->status, "completed");
    EXPECT_FALSE(exec->runtime_results.contains(1));
    EXPECT_FALSE(exec->runtime_results.contains(2));
    EXPECT_EQ(canvas_status(1), "cancelled");
    EXPECT_EQ(canvas_status(2), "cancelled");
    EXPECT_EQ(entry_status(later->run_id, 3), "done");
    EXPECT_EQ(exec->runtime_results.get(3), "out(W3)");
    EXPECT_EQ(scheduler->cancel_all_runs(), 0u);  // nothing is under way now
}

// Where the plan run is when the workspace reloads.
enum class RunHeld { InCloudCall, InLocalCall, AtReview };

// Joins a workspace state to the scheduler, so that a reload can be tried against a run held at
// each of the places given by the parameter.
class ReloadDuringRunTest : public RunSchedulerTest, public ::testing::WithParamInterface<RunHeld> {
  protected:
    void SetUp() override {
        RunSchedulerTest::SetUp();
        workspace = std::make_unique<core::WorkspaceState>(stores, *history);
        // The hook is what connects the two: the workspace is built from the stores and the
        // history and reaches the scheduler's runs through this callback.
        workspace->hooks.cancel_runs = [this] { scheduler->cancel_all_runs(); };
    }
    // The scheduler goes first, while the workspace still exists, and no reload may follow because
    // the hook uses the scheduler. The base then opens the gate and resets the pointer a second
    // time, which has no further effect.
    void TearDown() override {
        open_gate();
        scheduler.reset();
        workspace.reset();
        RunSchedulerTest::TearDown();
    }
    std::unique_ptr<core::WorkspaceState> workspace;
};

// The new project reuses id 1, so a late result filed by id alone would land on a node that has
// nothing to do with the old run. After the reload the old run may finish its own record as
// cancelled but must not touch the new graph or the results.
TEST_P(ReloadDuringRunTest, RunIsCancelledAndItsLateResultDropped) {
    install_gated_model();
    std::promise<core::ReviewReply> review;
    exec->review_handler = [&](const core::ReviewRequest&, core::ReviewReply reply) {
        review.set_value(reply);
    };
    switch (GetParam()) {
        case RunHeld::InCloudCall:
            add_worker(1);
            break;
        case RunHeld::InLocalCall:
            add_worker(1, "t", "Local: m");
            break;
        case RunHeld::AtReview:
            add_node(1, "Check", core::NODE_TYPE_REVIEW);
            break;
    }
    add_worker(2, "after");
    connect(1, 2);
    exec->execution_warning = [] { return std::optional<bool>(false); };
    const std::string plan_id = *scheduler->run_plan();
    core::ReviewReply reply;
    // The promise is fulfilled only when a review is shown; in the other two cases get() would
    // block for good, so the gate tells when the run has reached its call.
    if (GetParam() == RunHeld::AtReview) {
        reply = review.get_future().get();
    } else {
        wait_started(1);
    }

    // The loaded project has a node 1 of its own.
    const json fresh = {{"id", 1},
                        {"title", "Fresh"},
                        {"type", "worker"},
                        {"status", "idle"},
                        {"data", {{"prompt", "p"}, {"model", "gemini-x"}}}};
    // Uses a local model so that its run goes through the worker, behind any reply still to come
    // from the old run.
    const json later = {{"id", 5},
                        {"title", "Later"},
                        {"type", "worker"},
                        {"status", "idle"},
                        {"data", {{"prompt", "p"}, {"model", "Local: m"}}}};
    // The reload takes its graph from the state file, so the new project has to be written there
    // first.
    ASSERT_TRUE(
        support::save_json_file(config::STATE_FILE.get(), json{{"nodes", json::array({fresh, later})}}, 2));
    workspace->reload_workspace();
    // Opened after the reload, so that a held model call returns its result into the new
    // workspace.
    open_gate();
    // A review of the old workspace lets its run go without an answer.
    scheduler->wait_for_runs();
    // Empty except in the review case, where the approval now comes for a wait that has already
    // been released.
    if (reply) reply(core::ReviewDecision::approve("late approval"));
    // The worker takes jobs in order: once this one is done, a late local reply has been handled.
    auto next = scheduler->start_run("Next");
    scheduler->execute_graph_flow(next, {*graph.node(5)}, true);

    EXPECT_FALSE(exec->runtime_results.contains(1));
    EXPECT_FALSE(exec->runtime_results.contains(2));
    const auto node = graph.node(1);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->title(), "Fresh");
    // A leftover write by the old run would show here as another status, or as progress on the new
    // node.
    EXPECT_EQ(node->status(), "idle");
    EXPECT_FALSE(node->progress().has_value());
    EXPECT_EQ(run_record(plan_id)->status, "cancelled");
    EXPECT_EQ(entry_status(plan_id, 1), "cancelled");
    EXPECT_EQ(entry_output(plan_id, 1), "Cancelled.");
    EXPECT_EQ(entry_status(plan_id, 2), "cancelled");
    const auto titles = called_titles();
    // W2 followed node 1 in the old graph; finding it among the calls would mean that the
    // cancelled plan had gone on after the reload.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "W2"), 0);
    // Runs of the new workspace write as usual.
    EXPECT_EQ(entry_status(next->run_id, 5), "done");
    EXPECT_EQ(exec->runtime_results.get(5), "out(Later)");
}

INSTANTIATE_TEST_SUITE_P(Held, ReloadDuringRunTest,
                         ::testing::Values(RunHeld::InCloudCall, RunHeld::InLocalCall, RunHeld::AtReview),
                         [](const ::testing::TestParamInfo<RunHeld>& info) {
                             switch (info.param) {
                                 case RunHeld::InCloudCall:
                                     return "InCloudCall";
                                 case RunHeld::InLocalCall:
                                     return "InLocalCall";
                                 case RunHeld::AtReview:
                                     return "AtReview";
                             }
                             // Follows a switch that covers the three values, so that every path
                             // returns a name.
                             return "Unknown";
                         });

}  // namespace

namespace {

// A run takes its hub when it starts and keeps it to the end, so its nodes do not work with a
// mixture of old and new settings; a run started later gets the replacement.
TEST_F(RunSchedulerTest, AReplacedHubReachesTheNextRunWhileARunUnderWayKeepsItsOwn) {
    install_gated_model();
    add_worker(1);
    add_worker(2);
    connect(1, 2);
    exec->execution_warning = [] { return std::optional<bool>(false); };
    ASSERT_TRUE(scheduler->run_plan());
    wait_started(1);

    // A settings save builds a new hub over the same cabinet while W1 is in its call.
    auto replacement =
        std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr, stores.shared_cabinet());
    hubs.replace(replacement);
    EXPECT_EQ(exec->hub(), replacement);
    // Comparing addresses shows that both hubs refer to one and the same cabinet, so the exchange
    // neither copies nor loses entries.
    EXPECT_EQ(&replacement->file_cabinet, &brain->file_cabinet);
    open_gate();
    scheduler->wait_for_runs();
    auto requests = model_calls();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].hub, brain);
    EXPECT_EQ(requests[1].hub, brain);  // W2 started after the replacement, in the same run

    run_plan();
    // The list is fetched again because requests held the state after the first plan. The gate is
    // still open, so the second plan's calls follow at positions 2 and 3.
    requests = model_calls();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].hub, replacement);
    EXPECT_EQ(requests[3].hub, replacement);
}

}  // namespace

namespace {

// A review wait whose window is left open: the test holds the request and
// the reply, and counts the wait ends the core announces.
class ReviewWaitTest : public RunSchedulerTest {
  protected:
    void SetUp() override {
        RunSchedulerTest::SetUp();
        // The announcement can come on another thread than the test's, so the id is stored under
        // the mutex and the waiter in ended_with() is woken.
        ended = exec->review_ended.connect([this](uint64_t id) {
            std::lock_guard lock(mutex);
            ended_ids.push_back(id);
            cv.notify_all();
        });
        exec->review_handler = [this](const core::ReviewRequest& request, core::ReviewReply reply) {
            std::lock_guard lock(mutex);
            shown = request;
            // The handler returns without replying, which leaves the run waiting; the test answers
            // later through this member.
            kept = std::move(reply);
            cv.notify_all();
        };
        exec->execution_warning = [] { return std::optional<bool>(false); };
    }
    // A plan of a worker into a review and a worker after it; the review waits.
    std::string start_waiting_plan() {
        add_worker(1);
        add_node(2, "Check", core::NODE_TYPE_REVIEW);
        add_worker(3, "after {{NODE:2}}");
        connect(1, 2);
        connect(2, 3);
        const std::string plan_id = *scheduler->run_plan();
        std::unique_lock lock(mutex);
        // Returns once the handler has stored the request, so callers can use shown and kept
        // knowing that the plan stands at its review.
        cv.wait(lock, [&] { return shown.has_value(); });
        return plan_id;
    }
    // Waits for the announcement instead of testing for it once, since it may arrive slightly
    // after the run has ended. If it does not come within ten seconds the result is false, so the
    // test fails and does not hang.
    bool ended_with(uint64_t id) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(ended_ids.begin(), ended_ids.end(), id) != ended_ids.end();
        });
    }

    // Guards shown, kept and ended_ids. The tests read shown and kept without it, but only after
    // start_waiting_plan() has seen the plan's single review arrive.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<core::ReviewRequest> shown;
    core::ReviewReply kept;
    std::vector<uint64_t> ended_ids;
    support::Connection ended;
};

TEST_F(ReviewWaitTest, ApprovalCarriesTheEditedTextOn) {
    const std::string plan_id = start_waiting_plan();
    EXPECT_EQ(entry_status(plan_id, 2), "waiting");
    EXPECT_EQ(canvas_status(2), "waiting");
    EXPECT_EQ(shown->content, "--- INPUT FROM NODE 1 ---\nout(W1)");
    // The wait id from the request links the three views of one wait: pending is true while the
    // window is open, turns false when the wait ends, and the same id is announced through
    // review_ended.
    EXPECT_TRUE(exec->review_pending(shown->wait_id));
    kept(core::ReviewDecision::approve("edited"));
    scheduler->wait_for_runs();
    EXPECT_TRUE(ended_with(shown->wait_id));
    EXPECT_FALSE(exec->review_pending(shown->wait_id));
    EXPECT_EQ(entry_output(plan_id, 2), "edited");
    ASSERT_EQ(model_calls().size(), 2u);
    // Node 3 asks for {{NODE:2}} and gets "edited", the approved text, not the "out(W1)" that was
    // shown for review.
    EXPECT_EQ(model_calls()[1].prompt, "after edited");
    EXPECT_EQ(run_record(plan_id)->status, "completed");
}

// STOP RUN while the review window is open ends the wait as Stop does: the
// run thread is let go, and the window's later answer reaches nothing.
TEST_F(ReviewWaitTest, StopRunEndsTheWaitingReview) {
    const std::string plan_id = start_waiting_plan();
    ASSERT_TRUE(scheduler->cancel_run(plan_id));
    scheduler->wait_for_runs();  // returns: the run thread is no longer waiting
    EXPECT_TRUE(ended_with(shown->wait_id));
    EXPECT_FALSE(exec->review_pending(shown->wait_id));
    EXPECT_EQ(entry_status(plan_id, 2), "cancelled");
    // A waiting review is closed with its own stop text, not with the "Cancelled." that
    // cancel_run() gives to worker entries.
    EXPECT_EQ(entry_output(plan_id, 2), "User Stopped Execution.");
    EXPECT_EQ(canvas_status(2), "cancelled");
    EXPECT_EQ(run_record(plan_id)->status, "cancelled");
    kept(core::ReviewDecision::approve("too late"));
    EXPECT_EQ(entry_output(plan_id, 2), "User Stopped Execution.");
    EXPECT_FALSE(exec->runtime_results.contains(2));
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
}

// The monitor's Cancel on a waiting review stops that review.
TEST_F(ReviewWaitTest, CancelOfAWaitingReviewNodeStopsIt) {
    const std::string plan_id = start_waiting_plan();
    // Unlike a queued job there is nothing to remove from the queue here; the cancel is turned
    // into a stop for the open review.
    scheduler->cancel_waiting_node(plan_id, "2");
    scheduler->wait_for_runs();
    EXPECT_TRUE(ended_with(shown->wait_id));
    EXPECT_EQ(entry_status(plan_id, 2), "cancelled");
    EXPECT_EQ(entry_output(plan_id, 2), "User Stopped Execution.");
    kept(core::ReviewDecision::approve("too late"));
    EXPECT_EQ(entry_status(plan_id, 2), "cancelled");
    // W3 is not called either: stopping the review ends the plan, as a Stop in the window would.
    EXPECT_EQ(called_titles(), std::vector<std::string>{"W1"});
}

// A reload lets the run go without writing; the window is told all the same.
TEST_F(ReviewWaitTest, ReloadReleasesTheWaitAndAnnouncesIt) {
    const std::string plan_id = start_waiting_plan();
    // One run is under way, the plan at its review, and a waiting review counts as much as a
    // running call.
    EXPECT_EQ(scheduler->cancel_all_runs(), 1u);
    scheduler->wait_for_runs();
    EXPECT_TRUE(ended_with(shown->wait_id));
    EXPECT_FALSE(exec->review_pending(shown->wait_id));
    kept(core::ReviewDecision::approve("too late"));
    EXPECT_FALSE(exec->runtime_results.contains(2));
}

}  // namespace

namespace {

// A review step whose run was stopped between its start and its wait is not
// shown: a STOP RUN could not have reached a wait that did not exist yet.
TEST_F(RunSchedulerTest, AReviewOfARunAlreadyStoppedIsNotShown) {
    bool shown = false;
    exec->review_handler = [&](const core::ReviewRequest&, core::ReviewReply reply) {
        shown = true;
        reply(core::ReviewDecision::approve("late"));
    };
    // A hand-made context is enough because wait_for_review() is called directly, with no graph
    // node, history entry or scheduler run behind it.
    core::RunContext run("r1");
    run.cancel();
    const auto decision = exec->wait_for_review(core::ReviewRequest{"r1", 2, "Check", "text"}, &run);
    EXPECT_FALSE(shown);
    // The caller gets a definite refusal and not an empty result, so it can end the step as
    // stopped.
    ASSERT_TRUE(decision.has_value());
    EXPECT_FALSE(decision->approved);
}

}  // namespace
