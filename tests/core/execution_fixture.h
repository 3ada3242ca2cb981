/*
 * Gives execution tests a complete but offline set-up: a workspace, an engine hub, a run history
 * on disk and the ExecutionCore that ties them together. A test builds a graph with add_worker,
 * add_node and connect, runs it through exec, and then asks what happened. Model requests end in a
 * fake that stores them in calls, and outcomes are read back from the history or from the canvas
 * nodes. Since requests can come from other threads, calls is used under calls_mutex and the
 * history under its own lock.
 */
#pragma once

#include "core/base/hub_holder.h"
#include "core/history/history.h"
#include "core/run/execution_core.h"
#include "core/settings/config.h"
#include "core/workspace/graph_model.h"
#include "core/workspace/workspace.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace exec_test {

namespace fs = std::filesystem;

// A workspace (canvas, cabinet, results), an offline engine hub over its cabinet, a history in a temporary
// data folder and an execution core whose model step answers at once with "out(<title>)" unless a test
// installs its own.
class ExecutionFixture : public ::testing::Test {
  protected:
    // The order matters: the data folder is set before the history is made, because the history
    // takes its file from there, and the core comes last because it refers to the stores, the hubs
    // and the history.
    void SetUp() override {
        // Not named after the test: a parameterised test's name holds a slash.
        tmp.emplace("velmora-exec-");
        dir = tmp->path();
        config::set_data_dir(dir.string());
        brain = std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr, stores.shared_cabinet());
        hubs.replace(brain);
        // A short save delay, so background writes happen during a test and not only at its end.
        history = std::make_unique<core::HistoryManager>(std::chrono::milliseconds(5));
        exec = std::make_unique<core::ExecutionCore>(stores, hubs, *history, &prompter);
        exec->is_connected = [] { return true; };
        // The request is stored under the lock, which is released before the answer is built. A
        // worker with id 7 has the title "W7" and so gets "out(W7)".
        exec->model_call = [this](const core::ModelRequest& request) {
            {
                std::lock_guard lock(calls_mutex);
                calls.push_back(request);
            }
            return orvex::WorkResult{"out(" + request.node_title + ")", orvex::UsageRecord{request.model},
                                     false};
        };
    }
    // Takes things down in reverse: the core before the history it refers to, and the history
    // before the folder goes, because its destructor still writes pending changes there.
    void TearDown() override {
        exec.reset();
        history.reset();
        hubs.replace(nullptr);
        brain.reset();
        config::reset_for_tests();
        tmp.reset();
    }

    long long add_node(long long id, const std::string& title, const std::string& type,
                       support::json data = support::json::object()) {
        return graph
            .add_worker(title, core::DEFAULT_WORKER_ICON, 0.0, 0.0, core::NodeData(std::move(data)), id, type)
            .id();
    }
    // prompt and model are written into extra last, so they win over keys of the same name in it.
    // Other node settings go through extra.
    long long add_worker(long long id, const std::string& prompt = "task",
                         const std::string& model = "gemini-x",
                         support::json extra = support::json::object()) {
        extra["prompt"] = prompt;
        extra["model"] = model;
        return add_node(id, "W" + std::to_string(id), core::NODE_TYPE_WORKER, std::move(extra));
    }
    void connect(long long from, long long to, bool loop = false) {
        graph.add_connection(from, to, core::PORT_RIGHT, loop);
    }

    // A copy taken under the lock, so a test can walk it while requests still arrive.
    std::vector<core::ModelRequest> model_calls() {
        std::lock_guard lock(calls_mutex);
        return calls;
    }
    std::vector<std::string> called_titles() {
        std::vector<std::string> titles;
        for (const auto& c : model_calls()) titles.push_back(c.node_title);
        return titles;
    }

    // The record of a run, current or earlier.
    std::optional<core::RunRecord> run_record(const std::string& run_id) {
        // Held until the record is copied, as the current run may be changed by other threads. The
        // copy stays valid after the lock is gone.
        auto lock = history->lock();
        if (const auto* current = history->current_run(); current && current->run_id == run_id)
            return *current;
        for (const auto& run : history->history()) {
            if (run->run_id == run_id) return *run;
        }
        return std::nullopt;
    }
    // Placeholders in angle brackets tell a missing run from a missing entry, and make a failed
    // comparison readable.
    std::string entry_status(const std::string& run_id, long long node_id) {
        auto run = run_record(run_id);
        if (!run) return "<no run>";
        const auto* entry = run->find_node(std::to_string(node_id));
        return entry ? entry->status : "<no entry>";
    }
    std::string entry_output(const std::string& run_id, long long node_id) {
        auto run = run_record(run_id);
        if (!run) return "<no run>";
        const auto* entry = run->find_node(std::to_string(node_id));
        return entry ? entry->output : "<no entry>";
    }
    std::string canvas_status(long long node_id) {
        auto node = graph.node(node_id);
        return node ? node->status() : "<gone>";
    }

    std::optional<testkit::TempDir> tmp;
    fs::path dir;
    core::Workspace stores;
    // Refers into stores and must therefore be declared after it.
    core::GraphModel& graph = stores.graph();
    std::shared_ptr<orvex::SwarmBrain> brain;
    core::HubHolder hubs;
    std::unique_ptr<core::HistoryManager> history;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::ExecutionCore> exec;
    std::mutex calls_mutex;
    std::vector<core::ModelRequest> calls;
};

}  // namespace exec_test
