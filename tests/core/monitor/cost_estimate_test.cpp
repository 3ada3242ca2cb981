/*
 * Pins the wording and the arithmetic of the usage estimate made from recent runs. Small helpers
 * turn usage records into runs with one node per record and wrap the earlier runs in shared
 * pointers, the form in which sum_usage takes them. Two tests then pass its result to
 * cost_estimate_text and compare the whole string, so the order of the models and the rounding
 * count as much as the sums. The last test takes the longer way, through a canvas and a history
 * manager.
 */
#include "core/monitor/cost_estimate.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using core::RunRecord;

orvex::UsageRecord usage(const std::string& model, double seconds, long long in, long long out) {
    orvex::UsageRecord record{model};
    record.elapsed_seconds = seconds;
    record.estimated_input_tokens = in;
    record.estimated_output_tokens = out;
    return record;
}

// An empty optional gives a node without usage, and an empty list gives a run without nodes. Node
// keys count from 1.
RunRecord run_of(std::vector<std::optional<orvex::UsageRecord>> usages) {
    RunRecord run;
    for (size_t i = 0; i < usages.size(); ++i) {
        core::RunNodeEntry entry = core::RunNodeEntry::registered("N");
        entry.usage = usages[i];
        run.nodes.emplace_back(std::to_string(i + 1), entry);
    }
    return run;
}

std::vector<core::HistoryManager::RunPtr> runs_of(std::vector<RunRecord> runs) {
    std::vector<core::HistoryManager::RunPtr> list;
    for (auto& run : runs) list.push_back(std::make_shared<const RunRecord>(std::move(run)));
    return list;
}

TEST(CostEstimate, SumsPerModelInTheOrderFirstMet) {
    struct Case {
        const char* name;
        // Without a value, sum_usage gets a null pointer in place of a current run.
        std::optional<RunRecord> current;
        std::vector<RunRecord> earlier;
        std::string text;
    };
    // The third case fixes both order and rounding. "Local: llama3" leads because the current run
    // is read before the earlier ones, although gemini-x stands first in its own run. Its 1.25 +
    // 2.0 = 3.25 seconds print as 3.2, and 3.25 / 2 = 1.625 prints as 1.62: both are exact halves
    // and go to the even digit.
    const std::vector<Case> cases = {
        {"no usage at all",
         run_of({std::nullopt}),
         {run_of({})},
         "No recent usage data yet. Run a few jobs first."},
        {"two runs of one model",
         std::nullopt,
         {run_of({usage("gemini-2.5-flash", 2.0, 100, 20)}), run_of({usage("gemini-2.5-flash", 3.0, 50, 5)})},
         "Estimated usage from recent runs:\n\n"
         "- gemini-2.5-flash: 2 call(s), ~150 in tokens, ~25 out tokens, ~5.0s total (~2.50s/call)"},
        {"current run first, a local model by its full name, nameless usage passed over",
         run_of({usage("Local: llama3", 1.25, 10, 10), usage("", 9.0, 1, 1)}),
         {run_of({usage("gemini-x", 0.5, 4, 2), std::nullopt, usage("Local: llama3", 2.0, 5, 5)})},
         "Estimated usage from recent runs:\n\n"
         "- Local: llama3: 2 call(s), ~15 in tokens, ~15 out tokens, ~3.2s total (~1.62s/call)\n"
         "- gemini-x: 1 call(s), ~4 in tokens, ~2 out tokens, ~0.5s total (~0.50s/call)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            core::cost_estimate_text(core::sum_usage(c.current ? &*c.current : nullptr, runs_of(c.earlier))),
            c.text);
    }
}

TEST(CostEstimate, AFanOutCountsEverySubAgentCall) {
    RunRecord run = run_of({usage("gemini-x", 1.0, 10, 2)});
    core::RunNodeEntry& fan = run.nodes.front().second;
    for (int i = 0; i < 5; ++i) {
        support::json record = {{"name", "Rows " + std::to_string(i)}, {"input", "x"}, {"output", "y"}};
        // Rows 3 has no usage and counts as no call. The other four give 4 calls, 40 and 8 tokens
        // and 4.0 seconds; Rows 5 below adds a call and 2.0 seconds, so 6.0 / 5 = 1.20 per call.
        // The node's own usage is not added on top, or there would be 6 calls.
        if (i != 3) record[core::SUB_AGENT_USAGE_KEY] = usage("gemini-x", 1.0, 10, 2).to_json();
        fan.sub_agents.push_back(std::move(record));
    }
    // A record read from a file without token counts adds 0 tokens.
    fan.sub_agents.push_back(
        {{"name", "Rows 5"},
         {"output", "z"},
         {core::SUB_AGENT_USAGE_KEY, {{"model", "gemini-x"}, {"elapsed_seconds", 2.0}}}});
    EXPECT_EQ(core::cost_estimate_text(core::sum_usage(&run, {})),
              "Estimated usage from recent runs:\n\n"
              "- gemini-x: 5 call(s), ~40 in tokens, ~8 out tokens, ~6.0s total (~1.20s/call)");
}

TEST(CostEstimate, AUsageWithoutTokenCountsReadsAsZero) {
    // What the history file gives back for a usage without token counts.
    const auto read = orvex::UsageRecord::from_json({{"model", "m"}, {"elapsed_seconds", 1.5}});
    // The checks below read through the optional, so an empty one has to end the test here.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->estimated_input_tokens, 0);
    EXPECT_EQ(read->estimated_output_tokens, 0);
}

TEST(CostEstimate, AnEmptyCanvasSaysSoWhateverTheHistoryHolds) {
    core::GraphModel graph;
    core::HistoryManager history(std::chrono::hours(24));
    const std::string run_id = history.start_new_run("Test");
    history.register_nodes({core::NodeRef{1, "W"}}, run_id);
    history.update_node_output(1, "ok", core::NODE_DONE, support::json(), usage("gemini-x", 1.0, 8, 2),
                               run_id);
    // The history already holds a finished call, so this answer comes from the empty graph alone.
    EXPECT_EQ(core::estimate_canvas_cost(graph, history), "No workers on the canvas.");
    graph.add_worker("W", core::DEFAULT_WORKER_ICON);
    EXPECT_EQ(core::estimate_canvas_cost(graph, history),
              "Estimated usage from recent runs:\n\n"
              "- gemini-x: 1 call(s), ~8 in tokens, ~2 out tokens, ~1.0s total (~1.00s/call)");
}

}  // namespace
