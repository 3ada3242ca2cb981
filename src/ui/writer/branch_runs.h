#pragma once

#include "core/writer/canvas_branch.h"

#include <functional>
#include <optional>
#include <string>

namespace core {
class AppCore;
}

namespace ui {

// Starts the Live Writer's branch run on the core's tasks and returns at once:
// the branch from node_id runs once through the scheduler with the selection
// standing in for inject_file_key and, when given, model_override for the
// start node (both for this run alone). done gets the leaves' outputs through
// the tasks' poster (the window thread), with the leaves whose node ended in
// "error"; an error of the run itself, or a run refused, comes back as
// BranchResult::error without leaves. False when the run could not start.
bool run_live_writer_branch_async(core::AppCore& core, orvex::NodeId node_id,
                                  const std::string& selection_text, const std::string& inject_file_key,
                                  std::function<void(core::writer::BranchResult)> done,
                                  const std::optional<std::string>& model_override = std::nullopt);

}  // namespace ui
