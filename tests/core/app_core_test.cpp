/*
 * Starts an AppCore on a temporary data directory and checks that a workspace reload cancels the
 * runs under way. The model call is replaced by one that blocks, which lets the test hold runs
 * open: steps count themselves in and wait, the test waits for that count, acts, and then releases
 * them. One mutex guards both the count and the release flag.
 */
#include "core/app_core.h"

#include "core/config.h"
#include "support/scripted_prompter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using support::json;

class AppCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes that run side by side out of each
        // other's directory.
        dir = fs::temp_directory_path() / ("velmora-appcore-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        config::set_data_dir(dir.string());
        prompter.set_default_answer(true);
    }
    void TearDown() override {
        // Blocked steps wait without a time limit, so they are let go before the AppCore is
        // destroyed, even when a test stopped early.
        release();
        services.reset();
        config::reset_for_tests();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    core::AppCore& make() {
        core::AppCoreOptions options;
        options.prompter = &prompter;
        options.sign_in = [] { return nullptr; };
        options.discover_at_start = false;
        options.history_save_delay = std::chrono::milliseconds(5);
        // Each model step waits until the test releases it.
        options.model_call = [this](const core::ModelRequest& request) {
            std::unique_lock lock(mutex);
            ++entered;
            // The test and the steps wait on the same condition variable, so notify_one could wake
            // a waiter whose condition is still false.
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            return orvex::WorkResult{"out", orvex::UsageRecord{request.model}, false};
        };
        services = std::make_unique<core::AppCore>(std::move(options));
        services->build_services();
        services->start();
        services->set_connected(true);
        return *services;
    }
    void wait_entered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
    std::unique_ptr<core::AppCore> services;
};

// A project load or New Project must not let a run of the old workspace go on.
TEST_F(AppCoreTest, WorkspaceReloadCancelsTheRunsUnderWay) {
    core::AppCore& app = make();
    const long long worker = app.graph()
                                 .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                                             core::NodeData(json{{"prompt", "go"}, {"model", "gemini-x"}}))
                                 .id();
    app.handle_canvas_action({core::ACTION_RUN_NODE, worker, std::nullopt});
    const auto plan = app.run_plan();
    ASSERT_TRUE(plan.has_value());
    // Both the node run and the plan run must be inside the model call, or the reload could come
    // before one of them.
    wait_entered(2);

    app.workspace().reload_workspace();
    // The history is read back from its file by the reload.
    const auto runs = app.history().history_snapshot();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) EXPECT_EQ(run->status, core::RUN_CANCELLED) << run->type;

    release();
    app.shutdown();
    EXPECT_FALSE(app.running());
}

}  // namespace
