/*
 * Adds up the token counts, seconds and calls that run records hold for each model and words the
 * sums as text. estimate_canvas_cost asks the graph only whether it has nodes; then sum_usage
 * sends the current run and the history through add_run and add_usage, and cost_estimate_text
 * prints the result. The canvas thus decides whether there is an estimate, not what its numbers
 * are.
 */
#include "core/monitor/cost_estimate.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace core {

namespace {

void add_usage(const orvex::UsageRecord& usage, std::vector<ModelUsage>& sums) {
    if (usage.model.empty()) return;
    auto it = std::find_if(sums.begin(), sums.end(),
                           [&](const ModelUsage& sum) { return sum.model == usage.model; });
    if (it == sums.end()) {
        sums.push_back(ModelUsage{usage.model});
        // push_back may move the elements, so the iterator is taken anew from the end.
        it = std::prev(sums.end());
    }
    it->input_tokens += usage.estimated_input_tokens;
    it->output_tokens += usage.estimated_output_tokens;
    it->seconds += usage.elapsed_seconds;
    ++it->calls;
}

void add_run(const RunRecord& run, std::vector<ModelUsage>& sums) {
    for (const auto& [key, entry] : run.nodes) {
        // A fan-out's calls are its sub-agent records; the entry's own usage
        // repeats the last of them.
        bool fanned_out = false;
        for (const auto& record : entry.sub_agents.records()) {
            if (!record || !record->is_object()) continue;
            auto found = record->find(SUB_AGENT_USAGE_KEY);
            if (found == record->end()) continue;
            auto usage = orvex::UsageRecord::from_json(*found);
            if (!usage) continue;
            // Set only once a usage could be read: an entry whose sub-agent records hold none
            // still counts by its own usage below.
            fanned_out = true;
            add_usage(*usage, sums);
        }
        if (!fanned_out && entry.usage) add_usage(*entry.usage, sums);
    }
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

std::vector<ModelUsage> sum_usage(const RunRecord* current, const std::vector<HistoryManager::RunPtr>& runs) {
    std::vector<ModelUsage> sums;
    if (current) add_run(*current, sums);
    for (const auto& run : runs) {
        if (run) add_run(*run, sums);
    }
    return sums;
}

std::string cost_estimate_text(const std::vector<ModelUsage>& usage) {
    if (usage.empty()) return COST_NO_USAGE;
    std::string text = "Estimated usage from recent runs:\n";
    for (const ModelUsage& sum : usage) {
        // add_usage leaves no sum with 0 calls, so the division is defined. 3 calls of 7.5 s
        // together print "~7.5s total (~2.50s/call)".
        text += "\n- " + sum.model + ": " + std::to_string(sum.calls) + " call(s), ~" +
                std::to_string(sum.input_tokens) + " in tokens, ~" + std::to_string(sum.output_tokens) +
                " out tokens, ~" + fixed(sum.seconds, 1) + "s total (~" +
                fixed(sum.seconds / static_cast<double>(sum.calls), 2) + "s/call)";
    }
    return text;
}

std::string estimate_canvas_cost(const GraphModel& graph, const HistoryManager& history) {
    const bool empty = graph.read([](const std::vector<NodeRecord>& nodes,
                                     const std::vector<ConnectionRecord>&) { return nodes.empty(); });
    if (empty) return COST_NO_WORKERS;
    // Held until the function returns, so the runs are still locked while they are summed.
    auto lock = history.lock();
    return cost_estimate_text(sum_usage(history.current_run(), history.history()));
}

}  // namespace core
