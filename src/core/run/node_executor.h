#pragma once

#include "core/run/execution_core.h"
#include "core/run/run_context.h"
#include "core/workspace/graph_model.h"

#include <optional>
#include <string>

namespace orvex {
class FileCabinet;
}

namespace core {

inline constexpr const char* REVIEW_NO_INPUT = "[No Input Data to Review]";
inline constexpr const char* REVIEW_STOPPED = "User Stopped Execution.";
inline constexpr const char* LOCAL_CACHE_REFUSAL =
    "Context Caching requires a Google Cloud model. Local models do not support this API.";
inline constexpr const char* DEEP_CACHE_FAILED = "Deep Cache creation failed.";
inline constexpr const char* NODE_CANCELLED_OUTPUT = "Cancelled.";

// The model a worker node runs with in this run: the run's Live Writer
// override for it, else its `model` setting, else the first visible model.
// It decides both the route and whether the node waits in the local queue.
std::string effective_model(const NodeRecord& node, const RunContext& run);

// `_run_node_logic`: executes one worker or review node of a run and records
// its result in `runtime_results`, on the canvas and in the run's own history
// record. Called on a run thread or on the local-model job worker.
class NodeExecutor {
  public:
    explicit NodeExecutor(ExecutionCore& core) : core(core) {}

    // Returns at once, changing nothing, when the run is cancelled.
    void run_node_logic(const NodeRecord& node, RunContext& run);

  private:
    void run_review(const NodeRecord& node, RunContext& run);
    void run_worker(const NodeRecord& node, RunContext& run);
    // Whether a cancel that encloses this thread's transfers (the close, the
    // task's, the run's, the node's) is set.
    bool stopped() const;
    void record_stopped(RunContext& run, NodeId id, const std::optional<orvex::UsageRecord>& usage);

    ExecutionCore& core;
};

}  // namespace core
