/*
 * Builds the application's services, wires them to one another, and starts, saves and stops them.
 * The order is fixed: the constructor makes the workspace and the import pipeline, build_services
 * the rest, start loads the saved state and then makes the scheduler, and shutdown ends it all.
 * The hub sits in a holder, so a new sign-in can replace it while the services stay. Callbacks set
 * here lead from the services back into this object.
 */
#include "core/app/app_core.h"

#include "connectors/gdrive_importer.h"
#include "core/cabinet/cabinet_model.h"
#include "core/network/custom_calendar.h"
#include "core/network/network_refresh.h"
#include "core/run/node_executor.h"
#include "core/settings/config.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/scripts/script_runner.h"
#include "support/log.h"

#include <stdexcept>

namespace core {

std::string retention_line(long long days) {
    return "[Logs] Retention set to " + std::to_string(days) + " days. Old logs pruned.";
}

// The pipeline's callback touches just the graph and cabinet, both members of the workspace, so it
// works before build_services has run.
AppCore::AppCore(AppCoreOptions opts)
    : options(std::move(opts)), task_service(support::TaskService::Options{options.task_poster, {}, {}}) {
    import_pipeline = std::make_unique<ImportPipeline>(workspace_stores, task_service,
                                                       [this] { validate_node_dependencies(); });
}

// Runs while every member still exists: background tasks hold this pointer and must end before the
// members go.
AppCore::~AppCore() {
    shutdown();
}

namespace {

// AppCoreOptions::sign_in, else the real sign-in with the core's prompter.
std::shared_ptr<auth_manager::GoogleCredentials> authenticate_with(const AppCoreOptions& options) {
    // A supplied sign-in wins outright; options.auth and the prompter are then not consulted.
    if (options.sign_in) return options.sign_in();
    auth_manager::AuthOptions auth = options.auth;
    // A prompter already in options.auth is kept. The aliasing constructor with an empty owner
    // gives a non-null pointer that owns nothing, so dropping the last copy deletes nothing.
    if (!auth.prompter && options.prompter) {
        // The prompter outlives the services; the sign-in only borrows it.
        auth.prompter = std::shared_ptr<Prompter>(std::shared_ptr<Prompter>(), options.prompter);
    }
    return auth_manager::authenticate(auth);
}

}  // namespace

void AppCore::sign_in() {
    // Signs in before taking the lock, so credentials() never waits on a question to the user. If
    // this throws, the flag and the former credentials stay as they were.
    std::shared_ptr<auth_manager::GoogleCredentials> signed_in = authenticate_with(options);
    config::CLOUD_CREDENTIALS.set(signed_in != nullptr);
    std::lock_guard lock(creds_mutex);
    creds = std::move(signed_in);
}

std::shared_ptr<auth_manager::GoogleCredentials> AppCore::credentials() const {
    std::lock_guard lock(creds_mutex);
    return creds;
}

connectors::GoogleApi AppCore::google_api() const {
    connectors::GoogleApi api;
    // The callback holds this pointer, so the returned api must not outlive the core. It neither
    // reads nor replaces creds.
    api.sign_in = [this]() -> std::shared_ptr<orvex::genai::AccessTokenSource> {
        return authenticate_with(options);
    };
    return api;
}

void AppCore::_refresh_entity_networks_for_source(const std::string& key) {
    // Model and hub are read on the caller's thread, so a settings save during the task cannot mix
    // old and new ones.
    const std::string model = config::default_model();
    // The hub of this moment, kept alive for the task's model calls.
    std::shared_ptr<orvex::SwarmBrain> brain = hub();
    task_service.start_for_result<size_t>(
        "Refresh entity networks",
        [this, key, model, brain](support::TaskContext& task) {
            NetworkRefreshRequest request;
            request.key = key;
            request.cabinet = &workspace_stores.cabinet();
            request.router = &brain->router;
            request.model = model;
            // Carries the cancel_all of shutdown into the refresh.
            request.cancelled = [&task] { return task.cancelled(); };
            return refresh_networks_for_source(entity_network_store(), request).size();
        },
        [](size_t written) {
            if (written > 0) support::log_line(networks_updated_line(written));
        });
}

void AppCore::install_hub() {
    // Both kinds of hub get the same shared cabinet, so its entries survive a change of hub. Null
    // credentials lead to the offline client.
    const auto& cabinet = workspace_stores.shared_cabinet();
    const auto signed_in = credentials();
    hub_holder.replace(signed_in
                           ? orvex::SwarmBrain::from_credentials(signed_in, cabinet)
                           : std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr, cabinet));
    // Must follow the replace above, or the profiler would take its router from the former hub.
    style_profiler = std::make_shared<orvex::StyleArchitect>(hub_holder.get()->router.current());
}

// Each step feeds the next: install_hub reads the credentials, and the execution core and state
// keeper hold references to the history. The built flag is set last, so a throw on the way leaves
// it false.
void AppCore::build_services() {
    if (built) return;
    sign_in();
    install_hub();
    history_manager = std::make_unique<HistoryManager>(options.history_save_delay);
    execution_core =
        std::make_unique<ExecutionCore>(workspace_stores, hub_holder, *history_manager, options.prompter);
    if (options.model_call) execution_core->model_call = options.model_call;
    // Reads an atomic, so it may be called from whichever thread a run is on.
    execution_core->is_connected = [this] { return connected.load(); };
    execution_core->drive_download = [this](const std::string& id, const std::string& mime) {
        return connectors::download_file(google_api(), id, mime);
    };
    execution_core->on_refreshed = [this](const std::string& key) {
        imports()._sync_all_windows();
        _refresh_entity_networks_for_source(key);
    };
    state_keeper = std::make_unique<WorkspaceState>(workspace_stores, *history_manager);
    // Set apart from the callbacks above because it needs the state keeper, which is made just
    // before.
    execution_core->global_safety_settings = [ws = state_keeper.get()] {
        return ws->global_safety_settings();
    };
    state_keeper->hooks.validate_node_dependencies = [this] { validate_node_dependencies(); };
    state_keeper->hooks.cancel_runs = [this] { cancel_runs(); };
    if (options.connectivity) {
        // Works on a copy: two callbacks are overwritten with this object's own, while options
        // keeps what the caller passed.
        ConnectivityOptions monitor_options = *options.connectivity;
        monitor_options.set_connected = [this](bool value) { set_connected(value); };
        monitor_options.on_local_back = [this] { start_model_discovery(); };
        connectivity_monitor = std::make_unique<ConnectivityMonitor>(std::move(monitor_options));
    }
    built = true;
}

StateLoadResult AppCore::start() {
    if (!built) throw std::logic_error("AppCore::start before build_services");
    // A second call returns an empty result and loads nothing again.
    if (started) return {};
    started = true;
    StateLoadResult loaded = state_keeper->load_app_state();
    // Comes after the load, because the retention is part of the loaded state.
    history_manager->prune_old_runs(state_keeper->log_retention_days());
    // The history was read before the window's console was there to say so.
    if (const auto unreadable = history_manager->unreadable_file())
        support::log_line("[History] " + unreadable_history_text(*unreadable));
    running_flag = true;
    if (connectivity_monitor) connectivity_monitor->start();
    // The scheduler starts its local-model worker as it is made, so no queued
    // job can run before the workspace is loaded.
    run_scheduler = std::make_unique<RunScheduler>(*execution_core);
    if (options.discover_at_start) start_model_discovery();
    return loaded;
}

bool AppCore::close() {
    stop_loops();
    return save_state();
}

bool AppCore::save_state() {
    // Without services no state has been loaded, so there is nothing to lose and this counts as
    // success.
    if (!built) return true;
    return state_keeper->save_current_state_to_disk();
}

void AppCore::stop_loops() {
    running_flag = false;
    // The close's save is the state file's last write.
    if (state_keeper) state_keeper->stop_autosave();
    if (connectivity_monitor) connectivity_monitor->stop();
}

// The lock covers just the flag and is released before the waiting begins. A task that calls
// start_thread while ending needs the same mutex, so holding it through the close could deadlock.
void AppCore::shutdown() {
    {
        std::lock_guard lock(threads_mutex);
        if (shut_down) return;
        shut_down = true;
    }
    running_flag = false;
    if (connectivity_monitor) connectivity_monitor->stop();
    task_service.cancel_all();
    stop_calendar_runs();
    // Transfers under way (runs, discoveries) are stopped rather than waited
    // for, so the process ends at once; the nodes they cut off end cancelled.
    if (run_scheduler) run_scheduler->shutdown();
    if (execution_core) execution_core->begin_shutdown();
    task_service.close();
    // No script runs after this: the runner waiting for one goes.
    orvex::scripts::end_runners_started_ahead();
    // After every run has ended: what no run will finish now (a review step
    // left waiting, nodes queued behind it) ends cancelled, as cut-off calls do.
    if (history_manager) {
        history_manager->cancel_open_entries(NODE_CANCELLED_OUTPUT);
        // Follows the cancelling, so the file on disk shows those entries as ended.
        history_manager->save_history();
    }
}

void AppCore::update_log_retention(long long days) {
    // Kept in the state keeper too, where start reads the number for its own pruning.
    state_keeper->set_log_retention_days(days);
    history_manager->prune_old_runs(days);
    support::log_line(retention_line(days));
}

std::optional<NodeRecord> AppCore::add_data_source_node(const std::string& key) {
    // Checked first, so the canvas gets no node for a key the cabinet lacks.
    if (!cabinet().contains(key)) return std::nullopt;
    return graph().add_worker(key, DATA_SOURCE_ICON, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              NODE_TYPE_DATA_SOURCE);
}

NodeRecord AppCore::hire_worker() {
    return graph().add_worker(HIRE_WORKER_TITLE, DEFAULT_WORKER_ICON);
}

NodeRecord AppCore::add_review_step() {
    return graph().add_worker(REVIEW_STEP_TITLE, REVIEW_ICON, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, NODE_TYPE_REVIEW);
}

void AppCore::handle_canvas_action(const GraphAction& action) {
    if (action.name == ACTION_RUN_NODE || action.name == ACTION_RUN_BRANCH) {
        // Before start there is no scheduler, and run requests are dropped.
        if (!action.node_id || !run_scheduler) return;
        // The id is copied because the task may run after the action is gone.
        const NodeId id = *action.node_id;
        if (action.name == ACTION_RUN_NODE) {
            start_thread("Run node", [this, id] { run_scheduler->run_specific_node(id); });
        } else {
            start_thread("Run branch", [this, id] { run_scheduler->run_branch(id); });
        }
    } else if (action.name == ACTION_GRAPH_CHANGED) {
        validate_node_dependencies();
    } else if (action.name == ACTION_CONNECTION_CREATES_LOOP) {
        if (!action.link) return;
        if (options.prompter) answer_loop_question(graph(), *options.prompter, *action.link);
    }
}

bool answer_loop_question(GraphModel& model, Prompter& prompter, const ConnectionRecord& link) {
    if (!prompter.ask_yes_no(LOOP_QUESTION_TITLE, LOOP_QUESTION_TEXT)) return false;
    // The final true marks the edge as a loop. On a no, the model is left untouched.
    model.add_connection(link.source, link.target, link.port_loc, true);
    return true;
}

void AppCore::validate_node_dependencies() {
    // The qualifier is needed: inside the class, the member of the same name hides the free
    // function.
    core::validate_node_dependencies(graph(), cabinet());
}

void AppCore::on_datasource_keys_renamed(const std::map<std::string, std::string>& mapping) {
    rename_canvas_keys(graph(), cabinet(), mapping);
}

void AppCore::delete_files(const std::vector<std::string>& keys) {
    // All keys go in one edit, followed by one check and one sync: deleting five files costs a
    // single pass of each. The check must come after the erase to see the keys as gone.
    cabinet().edit([&](orvex::FileCabinet::Editor& editor) {
        for (const auto& key : keys) editor.erase(key);
    });
    validate_node_dependencies();
    imports()._sync_all_windows();
}

std::optional<std::string> AppCore::run_plan() {
    if (!run_scheduler) return std::nullopt;
    return run_scheduler->run_plan();
}

void AppCore::cancel_runs() {
    // The null test matters during start, where the state is loaded, and this hook can be called,
    // before the scheduler exists.
    if (run_scheduler) run_scheduler->cancel_all_runs();
}

void AppCore::start_model_discovery() {
    if (options.discover) {
        start_thread("Model discovery", options.discover);
    } else {
        // The credentials are captured now, so a later sign-in does not change a discovery under
        // way.
        start_thread("Model discovery",
                     [signed_in = credentials()] { model_discovery::discover_models(signed_in); });
    }
}

StateLoadResult AppCore::reload_after_settings_save() {
    if (!built) throw std::logic_error("AppCore::reload_after_settings_save before build_services");
    // Same order as in build_services, since the hub is made from the new credentials. The
    // execution core is kept and finds the new hub through the holder.
    sign_in();
    install_hub();
    StateLoadResult loaded = state_keeper->load_app_state();
    start_model_discovery();
    return loaded;
}

void AppCore::start_thread(std::string name, std::function<void()> fn) {
    // Test and start happen under one lock, so no task slips in once shutdown has set the flag;
    // late requests are silently dropped.
    std::lock_guard lock(threads_mutex);
    if (shut_down) return;
    // The task's token aborts its transfers at shutdown, as the execution
    // core's flag does for the model calls made inside it.
    task_service.start(std::move(name), [fn = std::move(fn)](support::TaskContext&) { fn(); });
}

void AppCore::wait_for_background() {
    task_service.wait_all();
}

}  // namespace core
