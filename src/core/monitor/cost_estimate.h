#pragma once

#include "core/history/history.h"
#include "core/workspace/graph_model.h"

#include <string>
#include <vector>

namespace core {

inline constexpr const char* COST_TITLE = "Estimate Cost";
inline constexpr const char* COST_NO_WORKERS = "No workers on the canvas.";
inline constexpr const char* COST_NO_USAGE = "No recent usage data yet. Run a few jobs first.";

// The recorded usage of one model, summed over node entries.
struct ModelUsage {
    std::string model;
    long long input_tokens = 0;
    long long output_tokens = 0;
    double seconds = 0;
    long long calls = 0;
};

// Per model in the order first met: the usage of every node entry of the runs
// given (the current run first when there is one, then the earlier runs)
// that has a usage with a model name. A fan-out entry counts each of its
// sub-agent records that holds a usage (SUB_AGENT_USAGE_KEY) as one call, and
// its own usage (the last call's) not again. A missing count adds 0.
std::vector<ModelUsage> sum_usage(const RunRecord* current, const std::vector<HistoryManager::RunPtr>& runs);

// The message box text: COST_NO_USAGE without usage, else the heading line,
// an empty line and one line per model.
std::string cost_estimate_text(const std::vector<ModelUsage>& usage);

// `estimate_canvas_cost` without its box: COST_NO_WORKERS for an empty
// canvas, else the text over the whole history (read under its lock).
std::string estimate_canvas_cost(const GraphModel& graph, const HistoryManager& history);

}  // namespace core
