#pragma once

#include "connectors/google_api.h"
#include "core/base/hub_holder.h"
#include "core/base/prompter.h"
#include "core/cabinet/import_pipeline.h"
#include "core/history/history.h"
#include "core/online/auth_manager.h"
#include "core/online/connectivity.h"
#include "core/online/model_discovery.h"
#include "core/run/execution_core.h"
#include "core/run/run_scheduler.h"
#include "core/workspace/graph_model.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_state.h"
#include "orvex_engine/agents/style_architect.h"
#include "support/task_service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
class SwarmBrain;
}

namespace core {

inline constexpr const char* LOOP_QUESTION_TITLE = "Loop in branch";
inline constexpr const char* LOOP_QUESTION_TEXT =
    "This connection creates a loop (output from a later node links back to an earlier node).\n\n"
    "If you continue, this edge will be marked as a loop and shown with a dashed orange line.\n\n"
    "Agree to create the loop anyway?";

// The answer to "connection_creates_loop": asks the loop question and adds
// the edge as a loop on yes. True when the edge was added.
bool answer_loop_question(GraphModel& model, Prompter& prompter, const ConnectionRecord& link);

inline constexpr const char* HIRE_WORKER_TITLE = "New Hire";
inline constexpr const char* REVIEW_STEP_TITLE = "Review";

// "[Logs] Retention set to {days} days. Old logs pruned."
std::string retention_line(long long days);

// How the services are made; tests replace the parts that reach the network.
struct AppCoreOptions {
    // Questions of the sign-in, the runs and the loop question. May be null
    // (every question is then answered no).
    Prompter* prompter = nullptr;
    // Empty: auth_manager::authenticate(auth).
    std::function<std::shared_ptr<auth_manager::GoogleCredentials>()> sign_in;
    auth_manager::AuthOptions auth;
    // One model discovery on a background thread. Empty:
    // model_discovery::discover_models with the sign-in's credentials.
    std::function<void()> discover;
    // Whether start() begins a discovery.
    bool discover_at_start = true;
    // Installed as ExecutionCore::model_call (empty: the real worker step).
    ModelCall model_call;
    std::chrono::milliseconds history_save_delay{300};
    // Where the background tasks' progress and ends are delivered (empty: on
    // the task's thread); the window replaces it through tasks().set_poster.
    support::TaskService::Poster task_poster;
    // Claims a data folder that a settings save moves to (false: another
    // instance runs on it). Empty: folders are not claimed.
    std::function<bool(const std::string& dir)> claim_data_folder;
    // The connectivity monitor, started by start(); none: no monitor (the
    // connected flag is then only what set_connected says).
    std::optional<ConnectivityOptions> connectivity;
};

// The services that outlive any window: the sign-in's credentials, the
// workspace (graph model, file cabinet, `runtime_results`, generation), the
// engine hub in its holder, the run history, the execution core, the
// workspace state, the run scheduler with its local-model worker, and the
// model discovery threads. The main window builds around it in two steps
// (build_services, then start, with its own widgets in between) and observes
// it; runs started here may go on after the window is gone.
class AppCore {
  public:
    explicit AppCore(AppCoreOptions options = {});
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // Sign-in, engine hub, run history (read from its file), execution core and
    // workspace state with the workspace defaults. Once; errors propagate.
    void build_services();
    // After the window has set its workspace hooks: loads the saved state,
    // prunes the history to the retention, then starts the local-model worker
    // and the first model discovery. Once.
    StateLoadResult start();

    // The window is closing: the service loops stop at their next turn, the
    // state file no longer follows the workspace, and the state and history
    // are written once more (stop_loops, then save_state). Runs under
    // way go on. False when the save failed ("[Save Error] " printed).
    bool close();
    void stop_loops();
    bool save_state();
    // Releases waits, stops the local-model worker and joins every thread this
    // object started (runs, discoveries). Idempotent; the destructor calls it.
    void shutdown();

    // ---- services (valid after build_services) -----------------------------

    // The workspace: its graph, cabinet and results (valid from construction).
    Workspace& workspace() { return workspace_stores; }
    GraphModel& graph() { return workspace_stores.graph(); }
    orvex::FileCabinet& cabinet() { return workspace_stores.cabinet(); }
    RuntimeResults& runtime_results() { return workspace_stores.runtime_results(); }
    // The engine hub in use now; a settings save replaces it through hubs().
    orvex::SwarmBrain& brain() { return *hub_holder.get(); }
    std::shared_ptr<orvex::SwarmBrain> hub() const { return hub_holder.get(); }
    HubHolder& hubs() { return hub_holder; }
    // The writing-style profiler, built with the hub; a settings save makes a new one.
    std::shared_ptr<orvex::StyleArchitect> style_architect() const { return style_profiler; }
    void set_style_architect(std::shared_ptr<orvex::StyleArchitect> profiler) {
        style_profiler = std::move(profiler);
    }
    HistoryManager& history() { return *history_manager; }
    ExecutionCore& execution() { return *execution_core; }
    // The state file's keeper: saved placements, autosave, project loads.
    WorkspaceState& workspace_state() { return *state_keeper; }
    // Null before start().
    RunScheduler* scheduler() { return run_scheduler.get(); }
    Prompter* prompter() const { return options.prompter; }
    const std::function<bool(const std::string&)>& folder_claim() const { return options.claim_data_folder; }
    // Background work that outlives the windows (runs started from the canvas,
    // model discoveries, and later imports and tools); closed by shutdown().
    support::TaskService& tasks() { return task_service; }
    // Files and mail archives into the cabinet, on tasks(); valid from construction.
    ImportPipeline& imports() { return *import_pipeline; }
    std::shared_ptr<auth_manager::GoogleCredentials> credentials() const;
    // The Drive and Gmail connectors' sign-in (AppCoreOptions::sign_in, else
    // authenticate), run anew by each of their operations; their hosts come
    // from the test settings.
    connectors::GoogleApi google_api() const;

    bool running() const { return running_flag.load(); }
    // The connectivity monitor; null without AppCoreOptions::connectivity or before build_services.
    ConnectivityMonitor* connectivity() { return connectivity_monitor.get(); }
    // True when the cloud or the local server answered the last probe.
    bool is_connected() const { return connected.load(); }
    void set_connected(bool value) { connected.store(value); }

    // ---- operations ----------------------------------------------------------

    // Sets the retention, prunes the history to it and prints retention_line.
    void update_log_retention(long long days);
    // A data-source node for a cabinet entry at the view centre; none when the
    // key is not in the cabinet.
    std::optional<NodeRecord> add_data_source_node(const std::string& key);
    NodeRecord hire_worker();
    NodeRecord add_review_step();

    // The canvas's action callback: "run_node" / "run_branch" start a run of
    // that node on a thread of its own, "graph_changed" re-checks the prompt
    // references, "connection_creates_loop" asks whether to add the edge as a
    // loop. Other names, and payloads that lack their value, are ignored.
    void handle_canvas_action(const GraphAction& action);
    void validate_node_dependencies();
    // The cabinet's key changes (moves, folder deletes): the canvas follows the
    // map, prompts are checked again, the canvas redraws. An empty map does nothing.
    void on_datasource_keys_renamed(const std::map<std::string, std::string>& mapping);
    // Removes the keys from the cabinet in one change (missing ones are passed
    // over) and checks the prompts again.
    void delete_files(const std::vector<std::string>& keys);

    // The whole plan (questions first, on the caller's thread); the run id or none.
    std::optional<std::string> run_plan();
    // Cancels every run under way.
    void cancel_runs();

    // After a successful re-read of a linked entry: a task on tasks() updates
    // the saved entity networks built from it or from keys below it, and
    // prints "[Refresh] Updated N entity network(s)." when it wrote any.
    void _refresh_entity_networks_for_source(const std::string& key);

    // One more model discovery on a thread of its own.
    void start_model_discovery();

    // After the general settings were saved (window thread): signs in again,
    // puts a new engine hub over the same cabinet and a new style profiler in
    // place (both on the store's project and region now), reads the state file
    // of the active data folder again and starts a model discovery. Runs under
    // way keep the hub they started with.
    StateLoadResult reload_after_settings_save();

    // Joins the node, branch and discovery threads started so far (tests).
    void wait_for_background();

  private:
    void start_thread(std::string name, std::function<void()> fn);
    void sign_in();
    void install_hub();

    AppCoreOptions options;
    Workspace workspace_stores;
    mutable std::mutex creds_mutex;  // a settings save replaces creds while discoveries start
    std::shared_ptr<auth_manager::GoogleCredentials> creds;
    HubHolder hub_holder;
    std::shared_ptr<orvex::StyleArchitect> style_profiler;
    std::unique_ptr<HistoryManager> history_manager;
    std::unique_ptr<ExecutionCore> execution_core;
    std::unique_ptr<WorkspaceState> state_keeper;
    std::unique_ptr<RunScheduler> run_scheduler;
    std::unique_ptr<ConnectivityMonitor> connectivity_monitor;

    std::atomic<bool> running_flag{false};
    std::atomic<bool> connected{false};
    bool built = false;
    bool started = false;
    bool shut_down = false;

    std::mutex threads_mutex;  // guards shut_down against a late start_thread
    support::TaskService task_service;
    // After the task service: its tasks are joined before it goes.
    std::unique_ptr<ImportPipeline> import_pipeline;
};

}  // namespace core
