#pragma once

#include "core/base/prompter.h"
#include "core/run/execution_core.h"
#include "core/run/node_executor.h"
#include "core/run/run_context.h"
#include "support/task_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core {

inline constexpr const char* RUN_TYPE_FULL_PLAN = "Full Plan";
inline constexpr const char* QUEUED_FOR_OLLAMA = "[Queued for Ollama]";

// The plan warning's texts.
OptOutQuestion execution_warning_question();

// Runs of the plan, a node or a branch, and the single local-model job worker
// that sends every queued local node of every run to the local server one
// group at a time. Every run carries its own RunContext; every thread it
// starts is joined by shutdown() (or the destructor).
//
// Runs belong to the workspace of the ExecutionCore (its generation) and keep
// the engine hub they started with. A reload first calls cancel_all_runs, then
// advances the generation; from then on every write of the old runs is
// dropped (see RunContext), so nothing needs to wait for their threads. The
// wiring, done once before the first run:
//     state.hooks.cancel_runs = [&scheduler] { scheduler.cancel_all_runs(); };
class RunScheduler {
  public:
    explicit RunScheduler(ExecutionCore& core);
    ~RunScheduler();
    RunScheduler(const RunScheduler&) = delete;
    RunScheduler& operator=(const RunScheduler&) = delete;

    // Asks the offline question and the plan warning, then runs the whole
    // plan on a thread of its own. The run id, none when the user declined.
    std::optional<std::string> run_plan();
    // On the caller's thread. None when the offline question was declined.
    std::optional<std::string> run_specific_node(NodeId nid,
                                                 const std::optional<std::string>& run_type = std::nullopt);
    std::optional<std::string> run_branch(NodeId nid);

    struct LiveWriterOutcome {
        std::map<NodeId, std::string> results;  // leaf id -> its result ("" without one)
        std::vector<NodeId> leaf_ids;
        std::optional<std::string> error;
    };
    // The Live Writer's branch run, on the caller's thread, with the selection
    // standing in for inject_file_key and model_override for the start node.
    LiveWriterOutcome run_live_writer_branch(NodeId node_id, const std::string& selection_text,
                                             const std::string& inject_file_key,
                                             const std::optional<std::string>& model_override = std::nullopt);

    // `_execute_graph_flow` for a run opened by the caller.
    void execute_graph_flow(const RunContextPtr& run, const std::vector<NodeRecord>& nodes_to_run,
                            bool preserve_context);

    // Opens a run record and its context (run_plan and the others do this themselves).
    RunContextPtr start_run(const std::string& run_type);
    // The context of a run started here; null for an unknown id.
    RunContextPtr run_context(const std::string& run_id) const;

    // STOP RUN: cancels that run (the history's current run when empty), cuts
    // off its model calls in flight and stops its review waits. False when
    // there is no such run or it was already cancelled.
    bool cancel_run(const std::string& run_id = "");
    // Before a reload: every run under way (a flow executing, a single node
    // running, a review waiting) is cancelled as by STOP RUN, its queued local
    // jobs are dropped and its review waits released. The number cancelled.
    size_t cancel_all_runs();
    // Runs under way that are not cancelled (a flow executing, a single node
    // running, a review waiting): what quitting would stop.
    size_t runs_under_way() const;
    // The Job Monitor's per-node Cancel; node_id is the history's key text. A
    // waiting review of that node is stopped, a model call of it cut off.
    void cancel_waiting_node(const std::string& run_id, const std::string& node_id);

    // Joins the plan threads that have finished, or all of them (tests).
    void wait_for_runs();
    // Closing: releases every waiting flow and review as stopped, drops the
    // queued jobs and joins every thread. Idempotent.
    void shutdown();

    bool skip_execute_warning() const { return skip_warning.load(); }
    size_t queued_jobs() const;

    // Called after cancel_run, cancel_all_runs and cancel_waiting_node have
    // written the history. The history's own `changed` notices of a run only
    // flag the Job Monitor, which redraws on its next tick; the program sets
    // this to redraw it at once, so a cancel shows without that wait.
    std::function<void()> on_history_changed;

  private:
    struct Job {
        std::string run_id;
        NodeId node_id = 0;
        RunContextPtr run;
    };

    // Keeps a run listed as under way while a flow or a node of it executes.
    class ActiveScope;

    bool offline_question();
    bool cancel_record(RunContext& run, std::vector<NodeId>& closed);
    void ollama_worker();
    void report_processed(const Job& job);
    void mark_node_cancelled(RunContext& run, NodeId node_id);
    std::vector<NodeRecord> branch_of(NodeId nid, std::vector<NodeId>* leaf_ids = nullptr) const;
    std::string current_run_id() const;
    void notify_history_changed();

    ExecutionCore& core;
    NodeExecutor executor;

    mutable std::mutex queue_mutex;
    std::condition_variable worker_cv;  // a job was queued, or closing
    std::condition_variable flow_cv;    // a job was processed, a run cancelled, or closing
    std::deque<Job> jobs;
    std::unordered_map<std::string, RunContextPtr> flows;  // executing flows by run id
    std::unordered_map<std::string, RunContextPtr> runs;   // every run started here
    struct ActiveRun {
        RunContextPtr run;
        int depth = 0;
    };
    std::unordered_map<const RunContext*, ActiveRun> active;  // runs under way
    bool stopping = false;
    std::atomic<bool> closing{false};
    std::atomic<bool> skip_warning{false};

    support::TaskService run_tasks;  // the plan runs
    std::thread worker;
};

}  // namespace core
