#pragma once

#include "core/base/safety_settings.h"

#include "connectors/gdrive_importer.h"
#include "core/base/hub_holder.h"
#include "core/base/prompter.h"
#include "core/history/history.h"
#include "core/workspace/graph_model.h"
#include "core/workspace/runtime_results.h"
#include "core/workspace/workspace.h"
#include "orvex_engine/agents/worker_agent.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
class SwarmBrain;
}

namespace core {

class RunContext;
class WorkspaceGeneration;

// What one model step of a worker node is asked to do.
struct ModelRequest {
    std::string node_title;
    std::string model;
    std::string prompt;
    std::string system_instruction = "You are an AI.";
    bool use_search = false;
    std::optional<support::json> safety_settings;
    bool use_global_style = true;
    std::optional<std::string> cache_name;
    // The hub of the run that asks; none: the hub in use now.
    std::shared_ptr<orvex::SwarmBrain> hub;
};
using ModelCall = std::function<orvex::WorkResult(const ModelRequest&)>;

struct ReviewRequest {
    std::string run_id;
    NodeId node_id = 0;
    std::string node_title;
    std::string content;
    // Tells this wait from any other, also of the same node; given by wait_for_review.
    uint64_t wait_id = 0;
};

struct ReviewDecision {
    bool approved = false;
    std::string text;  // the edited text when approved
    static ReviewDecision approve(std::string text) { return {true, std::move(text)}; }
    static ReviewDecision stop() { return {false, {}}; }
};

// One-shot: the first call counts, later ones are ignored. Safe from any
// thread and after the run has gone.
using ReviewReply = std::function<void(ReviewDecision)>;
// Shows the review to the user (the window posts it to its own thread) and
// hands the decision to `reply` whenever it is made; may also reply at once.
using ReviewHandler = std::function<void(const ReviewRequest&, ReviewReply)>;

// Re-reads one linked cabinet entry (`refresh_specific_file`).
using RefreshSource = std::function<bool(const std::string& key)>;

// The plan warning: none for Cancel, else whether "Do not show this warning
// again" was ticked.
using ExecutionWarning = std::function<std::optional<bool>()>;

// Everything runs share and outlive windows: the workspace (canvas model,
// cabinet, `runtime_results`), the engine hub through its holder and the
// history, plus the hooks through which runs reach the user. Set the hooks
// before the first run starts; runs only read them.
class ExecutionCore {
  public:
    ExecutionCore(Workspace& workspace, HubHolder& hubs, HistoryManager& history,
                  Prompter* prompter = nullptr);
    ExecutionCore(const ExecutionCore&) = delete;
    ExecutionCore& operator=(const ExecutionCore&) = delete;

    Workspace& workspace;
    GraphModel& graph;
    HistoryManager& history;
    Prompter* prompter;
    RuntimeResults& runtime_results;

    // The hub in use now (null only when none was ever set).
    std::shared_ptr<orvex::SwarmBrain> hub() const { return hubs.get(); }
    // The hub a run started with, else the one in use now.
    std::shared_ptr<orvex::SwarmBrain> hub_of(const RunContext& run) const;

    ModelCall model_call;                                   // empty: a WorkerAgent step
    ReviewHandler review_handler;                           // empty: every review is stopped
    RefreshSource refresh_source;                           // empty: refresh_specific_file on the cabinet
    std::function<bool()> is_connected;                     // empty: counted offline
    ExecutionWarning execution_warning;                     // empty: asked through the prompter
    std::function<support::json()> global_safety_settings;  // empty: all BLOCK_NONE
    // The workspace runs belong to (the workspace's own counter): each run
    // notes its generation at its start and writes nothing once a reload has
    // moved it on. Empty: runs never go stale.
    std::shared_ptr<WorkspaceGeneration> generation;
    // Hooks of refresh() (RefreshHooks): the Drive download and what follows a re-read.
    std::function<connectors::DriveDownload(const std::string&, const std::string&)> drive_download;
    std::function<void(const std::string& key)> on_refreshed;

    // A context for a new run of the current workspace generation.
    std::shared_ptr<RunContext> new_run_context(std::string run_id) const;

    // ---- writes of a run ------------------------------------------------------
    // A run's writes outside its record sections go through these; each is
    // dropped (false) once the run's workspace has been replaced, so a late
    // status or result never reaches a new node with the same id.

    bool set_status(RunContext& run, NodeId node_id, const std::string& status,
                    const std::optional<std::string>& progress = std::nullopt);
    bool set_result(RunContext& run, NodeId node_id, std::string text);
    bool update_node(RunContext& run, NodeId node_id, const std::function<void(NodeRecord&)>& fn);

    // Inside the run's record section: the node's canvas status and its
    // history entry (status and output) together. status is one of the values
    // both share: "waiting", "done", "error", "cancelled".
    void record_node_status(const std::string& run_id, NodeId node_id, const std::string& status,
                            const std::string& output, const support::json& sub_agents = support::json(),
                            const std::optional<orvex::UsageRecord>& usage = std::nullopt);

    orvex::WorkResult call_model(const ModelRequest& request) const;
    // `refresh_specific_file` of key with this core's hooks (the program's one
    // entry for re-reading a linked entry, Drive links included).
    bool refresh(const std::string& key) const;
    support::json safety_defaults() const;

    // ---- review waits --------------------------------------------------------

    // Asks for a decision and blocks until it arrives, or until the program
    // closes or release_reviews lets the run go (none then). Given the run, a
    // run cancelled before the wait was set up is not asked: Stop at once
    // (none when a reload replaced it), as a cancel just after would end it.
    std::optional<ReviewDecision> wait_for_review(const ReviewRequest& request,
                                                  const RunContext* run = nullptr);

    // The run was cancelled by a reload: its review waits return none, and the
    // window's later answer changes nothing.
    void release_reviews(const std::string& run_id);
    // STOP RUN, or the monitor's Cancel of a waiting review (node given): the
    // run's review waits end as if the user had pressed Stop.
    void stop_reviews(const std::string& run_id, std::optional<NodeId> node_id = std::nullopt);
    // Whether that wait still waits for its decision.
    bool review_pending(uint64_t wait_id) const;
    // A review wait ended, whatever ended it (the decision, a cancel, a
    // reload, the close); sent on the thread that waited, with the wait's id.
    // The window that shows it closes, so no decision goes to a run that has
    // moved on.
    support::Signal<uint64_t> review_ended;

    // Closing: every review wait returns none at once, now and later, and every
    // transfer made under abort_flag() (each model call is) ends at once.
    void begin_shutdown();

    // Set by begin_shutdown; threads that reach servers for runs hold it in a
    // support::http::AbortScope.
    const std::atomic<bool>& abort_flag() const { return abort_transfers; }
    // The program is closing and transfers are being stopped: a failed call
    // now is most likely one that was cut off.
    bool transfers_aborted() const { return abort_transfers.load(std::memory_order_acquire); }

  private:
    HubHolder& hubs;
    std::atomic<bool> abort_transfers{false};
    struct ReviewSlot;
    // The live slots of a run (and, given, of one node).
    std::vector<std::shared_ptr<ReviewSlot>> live_slots(const std::string* run_id,
                                                        std::optional<NodeId> node_id) const;
    mutable std::mutex wait_mutex;
    bool closing = false;
    uint64_t last_wait_id = 0;
    std::vector<std::weak_ptr<ReviewSlot>> review_slots;
};

}  // namespace core
