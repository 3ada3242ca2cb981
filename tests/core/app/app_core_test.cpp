/*
 * Drives a whole application core through its public calls and checks what remains afterwards in
 * the run history, graph, cabinet and hub. The fixture points the data directory at a folder for
 * the current test, and its make() builds, starts and connects a core whose model step can be held
 * until release(). Tests about cancelling first wait until work is really in progress, then
 * reload, cancel or shut down, and then read the history, in several cases through a second
 * HistoryManager that sees just the file. Tests that need the real model step use a fake local
 * server or a scripted router. Engine settings and config are process-wide, so teardown puts them
 * back after the core is gone.
 */
#include "core/app/app_core.h"

#include "core/settings/config.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using support::json;

// Holds one core per test along with the gate that stops its model step. Tests that need other
// options than make() offers fill `services` themselves, and teardown still cleans up after them.
class AppCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep test processes running side by side out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("velmora-appcore-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would bring its history and state
        // into this test, so it is emptied first.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Must come before a core is built, since the history and state files are read from and
        // written to this folder.
        config::set_data_dir(dir.string());
        prompter.set_default_answer(true);
    }
    void TearDown() override {
        // Comes first because a model step still waiting on the gate would keep its thread blocked
        // while the core is being destroyed.
        release();
        // The core goes before the settings, config and folder that its threads may still be
        // using.
        services.reset();
        orvex::set_engine_settings(nullptr);
        config::reset_for_tests();
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, so cleanup cannot
        // fail a test that has passed.
        fs::remove_all(dir, ec);
    }

    // With the real worker step, or (by default) one that waits until the test releases it.
    core::AppCore& make(bool real_model_step = false) {
        // Sign-in yields no client and discovery at start is off, so neither brings in outside
        // services. The 5 ms save delay gets history changes to disk quickly.
        core::AppCoreOptions options;
        options.prompter = &prompter;
        options.sign_in = [] { return nullptr; };
        options.discover_at_start = false;
        options.history_save_delay = std::chrono::milliseconds(5);
        if (!real_model_step) {
            // Stands in for the model: counts the call, wakes wait_entered() and then blocks until
            // `released` is set. Waiting gives up the mutex, so a second call can enter while the
            // first is held and `entered` can reach 2.
            options.model_call = [this](const core::ModelRequest& request) {
                std::unique_lock lock(mutex);
                ++entered;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
                return orvex::WorkResult{"out", orvex::UsageRecord{request.model}, false};
            };
        }
        services = std::make_unique<core::AppCore>(std::move(options));
        services->build_services();
        services->start();
        // Set by hand because these tests do not wait for a connectivity probe to raise the flag.
        services->set_connected(true);
        return *services;
    }
    // Returns once at least `count` model steps have started, counted from the start of the test.
    // There is no time limit, so the runs already begun must be able to produce that many calls.
    void wait_entered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    // Opens the gate for good: held steps return and later ones pass straight through. Calling it
    // twice does no harm, which lets a test call it before teardown does.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    fs::path dir;
    // Passed to the core by pointer, so it is declared ahead of `services` and outlives it.
    fakes::ScriptedPrompter prompter;
    // Guards `entered` and `released`, which the test thread and the model step's threads share.
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
    // Declared last so that it is destroyed first, while the mutex and condition variable used by
    // the model step still exist.
    std::unique_ptr<core::AppCore> services;
};

// A project load or New Project must not let a run of the old workspace go on.
TEST_F(AppCoreTest, WorkspaceReloadCancelsTheRunsUnderWay) {
    core::AppCore& app = make();
    const long long worker = app.graph()
                                 .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                                             core::NodeData(json{{"prompt", "go"}, {"model", "gemini-x"}}))
                                 .id();
    // The same worker is started twice, once alone and once through the plan, which gives two runs
    // with one held step each.
    app.handle_canvas_action({core::ACTION_RUN_NODE, worker, std::nullopt});
    const auto plan = app.run_plan();
    ASSERT_TRUE(plan.has_value());
    // Without this wait the reload could come before a step has begun, and the test would not
    // cover runs in progress.
    wait_entered(2);

    // The gate is still closed here, so neither run can have finished by itself and the cancelled
    // status must come from the reload.
    app.workspace_state().reload_workspace();
    // The history is read back from its file by the reload.
    const auto runs = app.history().history_snapshot();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) EXPECT_EQ(run->status, core::RUN_CANCELLED) << run->type;

    // Lets the held steps return before shutdown, so their threads are free to end.
    release();
    app.shutdown();
    EXPECT_FALSE(app.running());
}

// Closing while model calls wait on a slow server: the calls are cut off
// instead of holding the process, and the history on disk has them cancelled.
// Work started on the services' tasks (imports, tools) ends with them.
TEST_F(AppCoreTest, ShutdownCancelsItsTasksAndRefusesNewOnes) {
    core::AppCore& app = make();
    // Fulfilled from inside the task. Waiting on it below proves that the body is running when
    // shutdown comes, so the cancel has to reach a working task and not one still queued.
    std::promise<void> under_way;
    std::optional<support::TaskOutcome> outcome;
    app.tasks().start("import",
                      [&](support::TaskContext& context) {
                          under_way.set_value();
                          while (!context.cancelled()) std::this_thread::yield();
                      },
                      {{}, [&](const support::TaskEnd& end) { outcome = end.outcome; }});
    under_way.get_future().wait();
    app.shutdown();
    // The end callback has to have run by the time shutdown() returns, as `outcome` is read here
    // with no further waiting.
    EXPECT_EQ(outcome, support::TaskOutcome::cancelled);
    bool late_ran = false;
    // A refused start gives task id 0 and does not run the body.
    EXPECT_EQ(app.tasks().start("late", [&](support::TaskContext&) { late_ran = true; }), 0u);
    EXPECT_FALSE(late_ran);
}

// Builds two runs by hand, with no worker behind them, to cover the states a node can be left in:
// done, waiting, started and merely registered. The older run is left open on purpose, since
// shutdown must close that one as well as the latest.
TEST_F(AppCoreTest, ShutdownRecordsWhatNoRunWillFinishAsCancelled) {
    core::AppCore& app = make();
    core::HistoryManager& history = app.history();
    const std::string earlier = history.start_new_run("Plan");
    history.register_nodes({{1, "Writer"}, {2, "Review"}}, earlier);
    history.update_node_output(1, "draft", core::NODE_DONE, json(), std::nullopt, earlier);
    history.update_node_output(2, "", core::NODE_WAITING, json(), std::nullopt, earlier);
    const std::string latest = history.start_new_run("Manual");
    // Node 5 gets no update after this, so it stands for a node whose turn never came.
    history.register_nodes({{3, "Done"}, {4, "Busy"}, {5, "Queued"}}, latest);
    history.update_node_output(3, "ok", core::NODE_DONE, json(), std::nullopt, latest);
    history.update_node_start(4, "Busy", "", latest);

    app.shutdown();

    // A fresh manager knows only what was written, so the checks below prove that shutdown saved
    // the cancelled states and did not just set them in memory.
    core::HistoryManager on_disk;
    on_disk.load_history();
    std::map<std::string, std::pair<std::string, std::string>> seen;  // key -> status, output
    std::map<std::string, std::string> run_status;
    for (const auto& run : on_disk.history_snapshot()) {
        run_status[run->run_id] = run->status;
        // Node ids 1 to 5 do not repeat across the two runs, so the key alone is enough and no
        // entry overwrites another.
        for (const auto& [key, entry] : run->nodes) seen[key] = {entry.status, entry.output};
    }
    EXPECT_EQ(run_status[earlier], core::RUN_CANCELLED);
    EXPECT_EQ(run_status[latest], core::RUN_CANCELLED);
    const std::pair<std::string, std::string> cancelled{core::NODE_CANCELLED, "Cancelled."};
    // Finished work keeps its status and text: node 1 stays done with "draft" although its run
    // ends cancelled.
    EXPECT_EQ(seen["1"], (std::pair<std::string, std::string>{core::NODE_DONE, "draft"}));
    EXPECT_EQ(seen["2"], cancelled) << "a review left waiting";
    EXPECT_EQ(seen["3"], (std::pair<std::string, std::string>{core::NODE_DONE, "ok"}));
    EXPECT_EQ(seen["4"], cancelled) << "a node left working";
    EXPECT_EQ(seen["5"], cancelled) << "a node that never started";
}

// Uses the real worker step against a slow fake server, with one call from a single-node run and
// one from a plan in flight at the same moment.
TEST_F(AppCoreTest, ShutdownCutsOffModelCallsUnderWay) {
    // Far longer than the test should take, so a reply cannot arrive before the calls are cut off.
    constexpr int SERVER_DELAY_MS = 30000;
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    ollama.set_delay_ms(SERVER_DELAY_MS);
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    // Installed before the core is built, so that the local model's calls go to the fake server
    // from the start.
    orvex::set_engine_settings(settings);

    core::AppCore& app = make(true);
    auto add_local = [&](const char* title) {
        return app.graph()
            .add_worker(title, core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                        core::NodeData(json{{"prompt", "go"}, {"model", "Local: llama3"}}))
            .id();
    };
    const long long direct = add_local("Direct");
    add_local("Queued");
    // A single-node run calls the server on its own thread; the plan's first
    // node goes through the local-model worker.
    app.handle_canvas_action({core::ACTION_RUN_NODE, direct, std::nullopt});
    while (ollama.generate_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Started only after the server has the first request, so the two requests counted next are
    // one from each run.
    const auto plan = app.run_plan();
    ASSERT_TRUE(plan.has_value());
    while (ollama.generate_requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    app.close();
    app.shutdown();
    // Both calls were cut off while the server still held their replies.
    EXPECT_EQ(ollama.http().answered_count(), 0u);

    core::HistoryManager on_disk;
    on_disk.load_history();
    const auto runs = on_disk.history_snapshot();
    // "Direct" belongs to both the single-node run and the plan, which is why the loop can look up
    // the same node in each.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        SCOPED_TRACE(run->type);
        EXPECT_EQ(run->status, core::RUN_CANCELLED);
        const auto* cut_off = run->find_node(std::to_string(direct));
        ASSERT_NE(cut_off, nullptr);
        EXPECT_EQ(cut_off->status, core::NODE_CANCELLED);
        EXPECT_EQ(cut_off->output, "Cancelled.");
    }
    // The plan's second node never started.
    EXPECT_EQ(ollama.generate_requests().size(), 2u);
}

// A task's cancel reaches the model call made inside it, through the
// execution core's own abort scope: the call the server holds is cut off, it
// is not retried, and a node run from the canvas ends "cancelled", not "error".
TEST_F(AppCoreTest, ATasksCancelCutsOffItsModelCall) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    fakes::Reply held;
    // The server takes the request but keeps the reply back, so the call can end only by being cut
    // off. Two such replies are scripted, one for the question and one for the node.
    held.hold = true;
    ollama.http().script("POST", "/api/generate", std::vector<fakes::Reply>{held, held});
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    orvex::set_engine_settings(settings);
    core::AppCore& app = make(true);

    // A question to the model on a task of its own, as the dialogs ask theirs.
    core::ModelRequest request;
    request.model = "Local: llama3";
    request.prompt = "Question";
    request.use_global_style = false;
    std::promise<orvex::WorkResult> answer;
    // The body uses `request` and `answer` by reference. Taking the future's value below waits for
    // the body to finish with them while both still exist.
    const support::TaskId task = app.tasks().start(
        "Ask", [&](support::TaskContext&) { answer.set_value(app.execution().call_model(request)); });
    ASSERT_TRUE(ollama.http().wait_for_requests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(app.tasks().cancel(task));
    // The short limit matters: the connection must drop because of the cancel, not because of some
    // longer timeout in the client.
    EXPECT_TRUE(ollama.http().wait_for_closed(1, std::chrono::seconds(1)));
    EXPECT_TRUE(answer.get_future().get().failed);

    // A node run from the canvas runs on a task as well.
    const long long node =
        app.graph()
            .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                        core::NodeData(json{
                            {"prompt", "go"}, {"model", "Local: llama3"}, {"ignore_global_style", true}}))
            .id();
    app.handle_canvas_action({core::ACTION_RUN_NODE, node, std::nullopt});
    // The server's counts run on from the question, so 2 means that the node's own request has
    // arrived.
    ASSERT_TRUE(ollama.http().wait_for_requests(2, std::chrono::seconds(30)));
    // The canvas action hands back no task id, so the node's task is cancelled along with whatever
    // else is running.
    app.tasks().cancel_all();
    EXPECT_TRUE(ollama.http().wait_for_closed(2, std::chrono::seconds(1)));
    // The run's final status and the node's colour are settled in the background, so they are read
    // only after this.
    app.wait_for_background();

    EXPECT_EQ(ollama.generate_requests().size(), 2u) << "neither call was retried";
    const auto run = app.history().current_run_copy();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, core::RUN_CANCELLED);
    const auto* entry = run->find_node(std::to_string(node));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, core::NODE_CANCELLED);
    EXPECT_EQ(entry->output, "Cancelled.");
    EXPECT_EQ(app.graph().node(node)->status(), core::NODE_STATUS_CANCELLED);
    // A cancelled node leaves no result that other nodes could pick up as its output.
    EXPECT_FALSE(app.runtime_results().contains(node));
}

}  // namespace

namespace {

// The hub works on the workspace's cabinet, and so does one built anew after
// a settings save; the services see the new hub from then on.
TEST_F(AppCoreTest, AReplacedHubWorksOnTheSameCabinet) {
    core::AppCore& app = make();
    app.cabinet().set("notes", "<SourceFile>text</SourceFile>");
    // Compares addresses, not contents: the hub must refer to the workspace's cabinet itself, as a
    // copy would drift apart from it.
    EXPECT_EQ(&app.brain().file_cabinet, &app.cabinet());
    EXPECT_EQ(app.execution().hub(), app.hub());

    const auto before = app.hub();
    // The new hub is handed the shared cabinet. The entry set before the swap must be readable
    // through it, which the checks below confirm.
    app.hubs().replace(std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr,
                                                           app.workspace().shared_cabinet()));
    EXPECT_NE(app.hub(), before);
    EXPECT_EQ(app.execution().hub(), app.hub());
    EXPECT_EQ(app.brain().file_cabinet.get("notes"), "<SourceFile>text</SourceFile>");
    EXPECT_TRUE(app.add_data_source_node("notes"));
}

// Deleting or moving entries checks the prompts that name them again.
TEST_F(AppCoreTest, CabinetKeyChangesRecheckThePrompts) {
    core::AppCore& app = make();
    app.cabinet().set("notes", "<SourceFile>text</SourceFile>");
    app.cabinet().set("other", "<SourceFile>text</SourceFile>");
    const long long worker = app.graph()
                                 .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                                             core::NodeData(json{{"prompt", "{{FILE:notes}}"}}))
                                 .id();
    // "missing" is not in the cabinet; an unknown key must not stop the other deletion.
    app.delete_files({"notes", "missing"});
    EXPECT_FALSE(app.cabinet().contains("notes"));
    EXPECT_TRUE(app.cabinet().contains("other"));
    // The prompt still names {{FILE:notes}}, which no longer exists, so the worker is marked with
    // an error.
    EXPECT_EQ(app.graph().node(worker)->status(), core::NODE_STATUS_ERROR);

    // The entry is placed under its new key before the rename is announced, so the recheck finds
    // it. The prompt then changes from {{FILE:notes}} to {{FILE:Dir > notes}} and the error
    // clears.
    app.cabinet().set("Dir > notes", "<SourceFile>text</SourceFile>");
    app.on_datasource_keys_renamed({{"notes", "Dir > notes"}});
    EXPECT_EQ(app.graph().node(worker)->data().prompt(), "{{FILE:Dir > notes}}");
    EXPECT_EQ(app.graph().node(worker)->status(), core::NODE_STATUS_IDLE);
}

// The persona profiler is built with the hub and takes the generative model current at that moment.
TEST_F(AppCoreTest, BuildsTheStyleProfilerWithTheCurrentModel) {
    config::install_engine_settings();
    config::CURRENT_GENERATIVE_MODEL.set("gemini-now");
    core::AppCore& app = make();
    // Changed after the build to show that the profiler keeps the name it took then and does not
    // follow the setting.
    config::CURRENT_GENERATIVE_MODEL.set("gemini-later");
    ASSERT_TRUE(app.style_architect());
    EXPECT_EQ(app.style_architect()->model_name(), "gemini-now");
    config::CURRENT_GENERATIVE_MODEL.reset();
    orvex::set_engine_settings(nullptr);
}

}  // namespace

namespace {

// The monitor inside the services: the connected flag follows it, a returning
// local server starts a discovery through the services, and shutdown stops it.
TEST_F(AppCoreTest, ConnectivityMonitorDrivesTheFlagAndTheRediscovery) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    // Shared with the probe's lambda, which holds its own reference, and atomic because the test
    // flips it while the monitor is running.
    auto local_up = std::make_shared<std::atomic<bool>>(false);
    std::mutex seen_mutex;
    std::condition_variable seen;
    int discoveries = 0;

    core::ConnectivityOptions probes;
    // The cloud probe aims at an unreachable port, leaving the local server alone to decide the
    // connected flag. The first 17 characters, which are the scheme, the loopback host and the
    // colon, are dropped so that stoi reads just the port.
    probes.cloud = {"127.0.0.1", std::stoi(fakes::unreachable_base_url().substr(17)),
                    std::chrono::seconds(2)};
    probes.use_cloud_fallback = false;
    probes.local_base_url = [local_up, up = ollama.base_url(), down = fakes::unreachable_base_url()] {
        return local_up->load() ? up : down;
    };
    // Short enough for many passes within the waits below, so a change of the local server is
    // noticed almost at once.
    probes.interval = std::chrono::milliseconds(10);
    core::AppCoreOptions options;
    options.sign_in = [] { return nullptr; };
    options.discover_at_start = false;
    options.discover = [&] {
        std::lock_guard lock(seen_mutex);
        ++discoveries;
        seen.notify_all();
    };
    options.connectivity = probes;
    // Built without make(), since the test must subscribe to the monitor after build_services()
    // creates it and before start() sets it going. make() would also set the connected flag by
    // hand.
    services = std::make_unique<core::AppCore>(std::move(options));
    services->build_services();
    ASSERT_NE(services->connectivity(), nullptr);
    int offline_passes = 0;
    support::Connection reports =
        services->connectivity()->changed.connect([&](const core::ConnectivityState& s) {
            std::lock_guard lock(seen_mutex);
            if (!s.local_ok) ++offline_passes;
            seen.notify_all();
        });
    services->start();
    {
        std::unique_lock lock(seen_mutex);
        // A pass with the server down has to be seen first. Only then does its later appearance
        // count as a return, which is what triggers the discovery.
        ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(60), [&] { return offline_passes >= 1; }));
    }
    EXPECT_FALSE(services->is_connected());
    *local_up = true;
    {
        std::unique_lock lock(seen_mutex);
        ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(60), [&] { return discoveries == 1; }));
    }
    EXPECT_TRUE(services->is_connected());
    // Called with `seen_mutex` free, because the discovery and monitor callbacks take it and could
    // not finish if this thread held it during shutdown.
    services->shutdown();
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(discoveries, 1);
}

}  // namespace

#include "core/preferences/persona.h"
#include "fakes/scripted_router.h"

namespace {

// A settings save signs in again and puts a new hub and profiler in place over
// the same cabinet; the workspace comes back from the state file and the
// models are discovered again.
TEST_F(AppCoreTest, SettingsSaveRebuildsTheHubAndReloadsTheState) {
    // Atomic because the callbacks may run on the core's background threads while the test reads
    // the counts.
    std::atomic<int> sign_ins{0};
    std::atomic<int> discoveries{0};
    core::AppCoreOptions options;
    options.prompter = &prompter;
    options.sign_in = [&] {
        ++sign_ins;
        return nullptr;
    };
    options.discover_at_start = false;
    options.discover = [&] { ++discoveries; };
    options.history_save_delay = std::chrono::milliseconds(5);
    services = std::make_unique<core::AppCore>(std::move(options));
    services->build_services();
    services->start();
    core::AppCore& app = *services;

    app.cabinet().set("notes", "<SourceFile>text</SourceFile>");
    // Hired before the save, so this is the one node the reload should bring back.
    const long long saved = app.hire_worker().id();
    ASSERT_TRUE(app.save_state());
    app.hire_worker();  // not in the state file
    const auto old_hub = app.hub();
    const auto old_profiler = app.style_architect();

    app.reload_after_settings_save();
    // The reload carries on in the background; the counts and the new hub are checked only once
    // that has ended.
    app.wait_for_background();
    // One sign-in from building the services and one from the reload. Discovery at start is off,
    // so the single discovery below belongs to the reload.
    EXPECT_EQ(sign_ins.load(), 2);
    EXPECT_EQ(discoveries.load(), 1);
    EXPECT_NE(app.hub(), old_hub);
    EXPECT_EQ(app.execution().hub(), app.hub());
    EXPECT_NE(app.style_architect(), old_profiler);
    EXPECT_EQ(&app.brain().file_cabinet, &app.cabinet());
    EXPECT_EQ(app.cabinet().get("notes"), "<SourceFile>text</SourceFile>");
    // Two workers existed before the reload. One node with the saved id shows that the graph was
    // replaced from the file and not merged with it.
    ASSERT_EQ(app.graph().nodes().size(), 1u);
    EXPECT_EQ(app.graph().nodes()[0].id(), saved);
}

// Every worker step that does not opt out gets the persona in front of its own instruction.
TEST_F(AppCoreTest, PersonaGoesBeforeEveryWorkerStep) {
    config::install_engine_settings();
    // The real step is needed, since the fixture's held one returns without building an
    // instruction.
    core::AppCore& app = make(true);
    auto router = std::make_shared<fakes::ScriptedRouter>();
    // Swapped in before a run starts, so both calls are recorded by the script and neither reaches
    // a real model.
    app.brain().router.swap(router);
    ASSERT_TRUE(core::save_manual_persona("Terse", "Write tersely."));
    const auto add = [&](bool opt_out) {
        core::NodeData data(json{{"prompt", "go"}, {"model", "gemini-2.5-flash"}});
        data.set_ignore_global_style(opt_out);
        return app.graph().add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0, data).id();
    };
    const long long with_persona = add(false);
    app.handle_canvas_action({core::ACTION_RUN_NODE, with_persona, std::nullopt});
    // Waiting here fixes the order of the recorded calls: calls[0] is the worker with the persona
    // and calls[1] the one that opted out.
    router->wait_for_calls(1);
    const long long without = add(true);
    app.handle_canvas_action({core::ACTION_RUN_NODE, without, std::nullopt});
    router->wait_for_calls(2);
    app.wait_for_background();

    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[0].config && calls[0].config->system_instruction);
    // rfind with position 0 can match only at the very start, so a result of 0 means the
    // instruction begins with the persona followed by a blank line.
    EXPECT_EQ(orvex::genai::system_instruction_text(*calls[0].config->system_instruction)
                  .rfind("Write tersely.\n\n", 0),
              0u);
    // A worker that opted out may send no instruction at all; that is read as an empty string,
    // which also satisfies the check.
    const std::string own = calls[1].config && calls[1].config->system_instruction
                                ? orvex::genai::system_instruction_text(*calls[1].config->system_instruction)
                                : std::string();
    EXPECT_EQ(own.find("Write tersely."), std::string::npos);
    orvex::set_engine_settings(nullptr);
}

}  // namespace
