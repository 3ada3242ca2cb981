#pragma once

#include "core/workspace/workspace_generation.h"
#include "orvex_engine/node_id.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

namespace orvex {
class SwarmBrain;
}

namespace core {

// The run type of a worker window's Test Run.
inline constexpr const char* TEST_RUN_LABEL = "Worker Test";

using orvex::NodeId;

// The lock of a run's record section: the run's own mutex plus a shared hold
// on the workspace generation the run belongs to. A reload (advance) thus
// waits for a section in progress, and a section entered after it sees the
// run as cancelled, so a late write can never land in the next workspace.
// Lock order: this lock, then the history, canvas and results locks.
class RecordLock {
  public:
    explicit RecordLock(const WorkspaceGeneration* generation = nullptr) : generation(generation) {}
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    void lock() {
        mutex.lock();
        if (generation) generation->lock_shared();
        owner.store(std::this_thread::get_id());
    }
    void unlock() {
        owner.store(std::thread::id());
        if (generation) generation->unlock_shared();
        mutex.unlock();
    }
    bool held_by_this_thread() const { return owner.load() == std::this_thread::get_id(); }

  private:
    std::mutex mutex;
    const WorkspaceGeneration* generation;
    std::atomic<std::thread::id> owner{};
};

// The state one run carries with it: its history record's id, its own
// cancellation, the workspace generation and engine hub it started with, the Live Writer
// overrides it was started with and the nodes it has finished with.
// Overlapping runs each have their own, so stopping one never touches another
// and history writes always name their own record.
//
// Every write of a run (results, canvas status, node settings, history) is
// made either inside a record section that first tests cancelled(), or
// through write_if_current. Both drop the write once the workspace has been
// reloaded: a run of an earlier generation counts as cancelled.
class RunContext {
    // Declared first: record_mutex is built on them.
    std::shared_ptr<WorkspaceGeneration> workspace;
    uint64_t noted_generation = 0;

  public:
    // Without a generation the run never goes stale (tests, tools).
    explicit RunContext(std::string run_id, std::shared_ptr<WorkspaceGeneration> generation = nullptr)
        : workspace(std::move(generation)),
          noted_generation(workspace ? workspace->current() : 0),
          run_id(std::move(run_id)),
          record_mutex(workspace.get()) {}
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const std::string run_id;

    // Set before the run starts and only read afterwards.
    std::shared_ptr<orvex::SwarmBrain> hub;               // the engine hub the run started with
    std::map<std::string, std::string> inject_overrides;  // cabinet key -> selection text
    std::map<NodeId, std::string> model_overrides;        // node id -> model
    // The most sub-agents one fan-out node runs (a Test Run's "Test Agents
    // Max"); none: every chunk.
    std::optional<size_t> sub_agent_limit;

    // Stopped, or its workspace was replaced.
    bool cancelled() const { return cancel_flag.load(std::memory_order_acquire) || stale(); }
    // The workspace this run started in has been reloaded since.
    bool stale() const { return workspace && !workspace->is_current(noted_generation); }
    // True for the call that cancelled it; a cancel is final.
    bool cancel() { return !cancel_flag.exchange(true, std::memory_order_acq_rel); }
    // The run's cancel token: the transfers of its nodes run under an
    // http::AbortScope of it, so STOP RUN ends a model call in flight.
    const std::atomic<bool>& cancel_token() const { return cancel_flag; }

    // One node's own cancel (the Job Monitor's Cancel), apart from the run's:
    // that node's transfers end, the run goes on. Final as well.
    void cancel_node(NodeId id) { node_token(id).store(true, std::memory_order_release); }
    bool node_cancelled(NodeId id) const {
        std::lock_guard lock(node_mutex);
        auto it = node_flags.find(id);
        return it != node_flags.end() && it->second.load(std::memory_order_acquire);
    }
    // The node's token; it lives as long as the run.
    std::atomic<bool>& node_token(NodeId id) {
        std::lock_guard lock(node_mutex);
        return node_flags[id];
    }

    // Held around a cancelled() test and the write it allows, and by the
    // cancel that marks the record, so that no write made after a cancel can
    // turn a "cancelled" entry back into "working" or "waiting", and none made
    // after a reload reaches the new workspace.
    RecordLock record_mutex;

    // For writes outside a record section that a cancel does not stop
    // (progress texts, copied inputs): fn runs only while the run's workspace
    // is current, and a reload waits for it. Inside a record section it only
    // tests, since the section already holds the generation.
    template <class F>
    bool write_if_current(F&& fn) {
        if (!workspace) {
            std::forward<F>(fn)();
            return true;
        }
        if (record_mutex.held_by_this_thread()) {
            if (stale()) return false;
            std::forward<F>(fn)();
            return true;
        }
        return workspace->write_if_current(noted_generation, std::forward<F>(fn));
    }

    // Worker and review nodes this run has finished with in any way. Guarded
    // by the scheduler's queue lock while a flow is executing.
    std::unordered_set<NodeId> processed;

  private:
    std::atomic<bool> cancel_flag{false};
    mutable std::mutex node_mutex;
    std::map<NodeId, std::atomic<bool>> node_flags;  // a map: the tokens never move
};

using RunContextPtr = std::shared_ptr<RunContext>;

}  // namespace core
