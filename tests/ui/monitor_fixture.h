/*
 * Builds the application core and the main window in one process, with scripted dialogs and a
 * canned model reply, as a base for window tests. SetUp prepares the data directory and the
 * prompter, but the core and window exist only after a test calls open(), and the other helpers
 * dereference them. Review windows are found through the list of active windows, and runs are
 * looked up by id in the history.
 */
#pragma once

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/monitor/review_window.h"
#include "ui/shell/main_app.h"
#include "ui_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ui_test {

// The main window with its Job Monitor over services that stay off the
// network; the model step answers "out(<title>)" at once and every question
// is answered yes unless a test scripts otherwise.
class MonitorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fresh_dir("monitor");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        prompter.set_default_answer(true);
    }
    // The window was built on a reference to the core, so it goes first. The configuration is
    // reset once neither is left to use it.
    void TearDown() override {
        app.reset();
        services.reset();
        config::reset_for_tests();
    }

    ui::DrevantApp& open() {
        core::AppCoreOptions options;
        options.prompter = &prompter;
        options.sign_in = [] { return nullptr; };
        options.discover = [] {};
        options.history_save_delay = std::chrono::milliseconds(5);
        // Replies without delay and with a fixed 1.5 seconds of usage. A node titled "Drafter"
        // gets "out(Drafter)", which lets tests predict the text that reaches the next step.
        options.model_call = [](const core::ModelRequest& request) {
            orvex::UsageRecord usage{request.model};
            usage.elapsed_seconds = 1.5;
            return orvex::WorkResult{"out(" + request.node_title + ")", usage, false};
        };
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        return *app;
    }
    ui::JobMonitorWindow& monitor() { return *app->monitor_window; }
    core::HistoryManager& history() { return services->history(); }

    // The review windows open now.
    static std::vector<ui::ReviewWindow*> review_windows() {
        std::vector<ui::ReviewWindow*> found;
        for (ui::OrvexWindow* w : ui::OrvexWindow::_active_windows()) {
            auto* review = qobject_cast<ui::ReviewWindow*>(w);
            // A window that is closing or already decided can still be in the active list, but it
            // no longer waits for the user.
            if (review && !review->closing() && !review->decided()) found.push_back(review);
        }
        return found;
    }
    // Returns null if no undecided window turns up before the wait gives up. With several open,
    // the first in the list is taken.
    ui::ReviewWindow* wait_for_review() {
        ui::ReviewWindow* shown = nullptr;
        wait_for([&] {
            auto open_now = review_windows();
            shown = open_now.empty() ? nullptr : open_now.front();
            return shown != nullptr;
        });
        return shown;
    }

    // A worker into a review step into a worker that uses its result.
    void plan_with_review() {
        auto& graph = services->graph();
        first = graph.add_worker("Drafter", core::DEFAULT_WORKER_ICON).id();
        review = services->add_review_step().id();
        after = graph.add_worker("Publisher", core::DEFAULT_WORKER_ICON).id();
        // The prompt can be written only once the review node exists, because it embeds that
        // node's id: id 2 gives "Publish {{NODE:2}}".
        graph.update_node(after, [&](core::NodeRecord& node) {
            node.edit_data([&](core::NodeData& data) {
                data.set_prompt("Publish {{NODE:" + std::to_string(review) + "}}");
            });
        });
        graph.add_connection(first, review, core::PORT_RIGHT);
        graph.add_connection(review, after, core::PORT_RIGHT);
    }
    // Hands out a copy made under the history lock, so a test can read it while the run thread
    // goes on changing the original. The current run is looked at first, then the stored ones; an
    // unknown id gives nullopt.
    std::optional<core::RunRecord> run_record(const std::string& run_id) {
        auto lock = history().lock();
        if (const auto* current = history().current_run(); current && current->run_id == run_id)
            return *current;
        for (const auto& run : history().history()) {
            if (run->run_id == run_id) return *run;
        }
        return std::nullopt;
    }
    // The result points into the run passed in, so the caller must keep that run alive while using
    // it.
    const core::RunNodeEntry* entry(const core::RunRecord& run, long long id) {
        return run.find_node(std::to_string(id));
    }

    std::filesystem::path dir;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
    long long first = 0;
    long long review = 0;
    long long after = 0;
};

}  // namespace ui_test
