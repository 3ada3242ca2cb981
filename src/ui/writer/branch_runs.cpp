/*
 * Wraps a scheduler call in a background task and turns its outcome into a BranchResult that
 * reaches the caller through done. The calling thread only builds the work and starts it; the work
 * itself calls the scheduler, then reads the graph's nodes to find which leaves failed.
 */
#include "ui/writer/branch_runs.h"

#include "core/app/app_core.h"

namespace ui {

bool run_live_writer_branch_async(core::AppCore& core, orvex::NodeId node_id,
                                  const std::string& selection_text, const std::string& inject_file_key,
                                  std::function<void(core::writer::BranchResult)> done,
                                  const std::optional<std::string>& model_override) {
    core::RunScheduler* scheduler = core.scheduler();
    if (!scheduler) return false;
    core::GraphModel& graph = core.execution().graph;
    // The texts are captured by value because the caller's references may be gone when the task
    // runs. The graph is captured by reference, so it has to outlive the task.
    std::function<core::writer::BranchResult(support::TaskContext&)> work =
        [scheduler, &graph, node_id, selection_text, inject_file_key, model_override](support::TaskContext&) {
            core::writer::BranchResult result;
            try {
                // An override holding an empty string counts as no override.
                core::RunScheduler::LiveWriterOutcome outcome = scheduler->run_live_writer_branch(
                    node_id, selection_text, inject_file_key,
                    model_override && !model_override->empty() ? model_override : std::nullopt);
                result.error = std::move(outcome.error);
                if (result.error) return result;
                result.results = std::move(outcome.results);
                result.leaf_ids = std::move(outcome.leaf_ids);
                for (const core::NodeRecord& node : graph.nodes()) {
                    const bool leaf = std::find(result.leaf_ids.begin(), result.leaf_ids.end(), node.id()) !=
                                      result.leaf_ids.end();
                    if (leaf && node.status() == core::NODE_STATUS_ERROR)
                        result.failed_leaves.insert(node.id());
                }
            } catch (const std::exception& e) {
                // Drops whatever was filled in before the throw, so that the error comes without
                // partial leaves.
                result = core::writer::BranchResult{};
                result.error = e.what();
            }
            return result;
        };
    const support::TaskId id = core.tasks().start_for_result<core::writer::BranchResult>(
        "Live Writer branch: " + std::to_string(node_id), std::move(work), std::move(done));
    return id != 0;
}

}  // namespace ui
