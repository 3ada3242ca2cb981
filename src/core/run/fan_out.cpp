/*
 * Cuts a node's source into chunks, sends each one to the model in turn and joins the replies.
 * gather_chunks builds the plan, run_fan_out groups it and walks it, and every reply goes both
 * into the joined output and into the run's history as a record. Cancellation is looked at before
 * each call and again after it, and a stale run writes no further records. Sizes and timings
 * collected on the way become the node's estimates at the end.
 */
#include "core/run/fan_out.h"

#include "core/history/history.h"
#include "core/settings/config.h"
#include "core/workspace/graph_model.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/http.h"
#include "support/text.h"

#include <algorithm>
#include <cstdint>

namespace core {
namespace {

namespace text = support::text;

// "Node 12: Title" → 12.
std::optional<NodeId> upstream_node(std::string_view target) {
    constexpr std::string_view PREFIX = "Node ";
    if (target.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
    size_t i = PREFIX.size();
    const size_t digits_from = i;
    while (i < target.size() && target[i] >= '0' && target[i] <= '9') ++i;
    // Both the digits and the colon are required: "Node : A" and "Node 12" give none.
    if (i == digits_from || i >= target.size() || target[i] != ':') return std::nullopt;
    return orvex::parse_whole_number(target.substr(digits_from, i - digits_from));
}

}  // namespace

const std::vector<std::string>& FanOutStrategy::node_labels() {
    // Built once on the first call; the static keeps the returned reference valid for later
    // callers.
    static const std::vector<std::string> labels = orvex::fan_out_node_labels();
    return labels;
}

const std::vector<std::string>& FanOutStrategy::source_labels() {
    static const std::vector<std::string> labels = orvex::fan_out_source_labels();
    return labels;
}

ChunkPlan gather_chunks(const BatchConfig& config, const orvex::FileCabinet& cabinet,
                        const RuntimeResults& results) {
    const std::string& mode = config.strategy;
    const orvex::FanOutModeRow& row = orvex::fan_out_row_of(mode);
    ChunkPlan plan;
    if (row.two_sources) {
        auto side = [&](const FanOutSource& s) {
            return orvex::source_chunks(cabinet, s.target, s.strategy, s.threshold, s.skip_header);
        };
        std::vector<Chunk> a = side(config.combo_a);
        // An empty first side leaves nothing to pair, so the second source is not cut at all.
        std::vector<Chunk> b = a.empty() ? std::vector<Chunk>{} : side(config.combo_b);
        plan = ChunkPlan::pairs(std::move(a), config.combo_a.target, std::move(b), config.combo_b.target);
    } else if (row.upstream_target) {
        if (const auto upstream = upstream_node(config.target_source)) {
            // An unparsable target or a node without a result leaves the plan empty, which
            // run_fan_out reports as no tasks.
            if (auto result = results.get(*upstream)) {
                plan = ChunkPlan(orvex::batch_chunks_of(std::move(*result), mode, config.threshold,
                                                        config.skip_header, nullptr));
            }
        }
    } else {
        orvex::SourceFacts facts;
        plan = ChunkPlan(orvex::source_chunks(cabinet, config.target_source, mode, config.threshold,
                                              config.skip_header, &facts));
        if (row.mode == orvex::FanOutMode::Rows) {
            if (!facts.found || !facts.raw_lines) {
                // A label that names rows but cut the entry another way.
                if (auto entry = cabinet.get(config.target_source)) {
                    facts.found = true;
                    facts.table = orvex::holds_table(*entry);
                    facts.raw_lines = orvex::ContentAnalyzer::extract_raw_lines(*entry).size();
                }
            }
            if (facts.found && facts.raw_lines) {
                // A table's header line is not a data row: 101 raw lines give 100 rows. An empty
                // table would give -1, which the next line raises to 0.
                const long long rows = static_cast<long long>(*facts.raw_lines) - (facts.table ? 1 : 0);
                plan.row_count = std::max(0LL, rows);
            }
        }
    }
    return plan;
}

long long fan_out_tokens(std::string_view s) {
    if (s.empty()) return 0;
    // Nine code points give 2; three would give 0 and are raised to 1.
    return std::max<long long>(1, static_cast<long long>(text::length(s) / 4));
}

namespace {

// Adds a chunk's record to the node's entry in its own run and marks it
// "working", in one step for readers. The first record of a node start
// replaces the list of an earlier start of the same node.
void record_chunk(HistoryManager& history, const std::string& run_id, NodeId node_id, support::json record,
                  const std::optional<orvex::UsageRecord>& usage) {
    auto lock = history.lock();
    // If the record could not be added, the status and usage are left alone too.
    if (!history.append_sub_agent(node_id, std::move(record), run_id)) return;
    // An empty list leaves the entry's list as it now is.
    history.update_node_output(node_id, "", NODE_WORKING, support::json(), usage, run_id);
}

}  // namespace

FanOutOutcome run_fan_out(ExecutionCore& core, RunContext& run, NodeId node_id, const std::string& title,
                          const BatchConfig& config, const ModelRequest& base) {
    FanOutOutcome outcome;
    ChunkPlan plan = gather_chunks(config, core.workspace.cabinet(), core.runtime_results);
    // Grouping comes before the size is read, so count, the progress text and the sub-agent limit
    // all work in groups.
    plan.group(config.grouping_factor);
    if (plan.empty()) {
        outcome.output = NO_TASKS_GENERATED;
        return outcome;
    }

    const long long context = config::max_context_tokens(base.model);
    const long long margin = context / 10;
    const size_t count = plan.size();
    const size_t runs = run.sub_agent_limit ? std::min(count, *run.sub_agent_limit) : count;
    const size_t prompt_chars = text::length(base.prompt);
    const size_t prefix_chars = text::length(CHUNK_DATA_PREFIX);
    long long tokens_per_chunk = 1;
    std::vector<double> elapsed;

    for (size_t i = 0; i < runs; ++i) {
        if (run.cancelled()) break;
        // Tests both the core's shutdown flag and the abort state of the calling thread, since
        // either can cut a transfer off.
        if (core.transfers_aborted() || support::http::abort_requested()) {
            outcome.aborted = true;
            break;
        }
        core.set_status(run, node_id, NODE_STATUS_WORKING,
                        std::to_string(i + 1) + "/" + std::to_string(runs));
        Chunk chunk = plan.take(i);
        // Only the first chunk is measured and stands for all of them. A prompt of 400 characters,
        // the 8 of the prefix and 3592 of content make 4000, so 1000 tokens per chunk.
        if (i == 0) {
            const size_t chars = prompt_chars + prefix_chars + text::length(chunk.content);
            tokens_per_chunk = std::max<long long>(1, static_cast<long long>(chars / 4));
        }
        std::string input = CHUNK_DATA_PREFIX;
        input += chunk.content;
        // Swapping with a temporary frees the buffer, which clear() need not do. The text lives on
        // in input, so a large chunk is not held twice during the call.
        std::string().swap(chunk.content);

        ModelRequest request = base;
        request.node_title = title + "_" + std::to_string(i);
        request.use_search = false;
        request.prompt.reserve(base.prompt.size() + input.size());
        request.prompt += input;
        orvex::WorkResult result = core.call_model(request);
        std::string().swap(request.prompt);
        // Cut off by a cancel (the close, the task's, the run's, the node's): no reply came.
        if (result.failed && (core.transfers_aborted() || support::http::abort_requested())) {
            outcome.aborted = true;
            break;
        }

        // Held from the staleness check to the end of the iteration, so the check and the record
        // belong together. It is not held during the model call.
        std::lock_guard record(run.record_mutex);
        // The record belongs to a workspace that has been replaced.
        if (run.stale()) break;
        // Read once, so the choice of how to record and the break at the end agree even if a
        // cancel lands in between.
        const bool stopped = run.cancelled();
        if (outcome.records) outcome.output += "\n\n";
        // The name and the reply are copied here because both are moved into the record just
        // below.
        outcome.output += "--- " + chunk.name + " ---\n" + result.text;
        support::json entry = support::json::object();
        entry["name"] = std::move(chunk.name);
        entry["input"] = std::move(input);
        entry["output"] = std::move(result.text);
        if (result.usage) {
            elapsed.push_back(result.usage->elapsed_seconds);
            entry[SUB_AGENT_USAGE_KEY] = result.usage->to_json();
        }
        outcome.usage = result.usage;
        if (stopped) {
            // The entry keeps the status the cancel wrote.
            core.history.append_sub_agent(node_id, std::move(entry), run.run_id);
        } else {
            record_chunk(core.history, run.run_id, node_id, std::move(entry), result.usage);
        }
        ++outcome.records;
        if (stopped) break;
    }
    // Without a record there is nothing to measure, so the node's earlier estimates stay as they
    // are.
    if (outcome.records == 0) return outcome;

    ManagerEstimates figures;
    const long long expected = fan_out_tokens(outcome.output);
    figures.expected_output_tokens = expected;
    const long long room = context - margin - expected;
    // With a context of 100000, a margin of 10000 and 10000 expected tokens, room is 80000; at
    // 1000 tokens per chunk that is 80 chunks. A negative room still gives 1.
    const long long chunks_per_agent = std::max(1LL, room / tokens_per_chunk);
    if (plan.row_count > 0) {
        // Divides by the full plan, not by the chunks run, because row_count covers the whole
        // source. 200 rows in 20 chunks are 10 per chunk, and 80 chunks per agent then suggest 800
        // rows.
        const long long rows_per_chunk = std::max(1LL, plan.row_count / static_cast<long long>(count));
        figures.suggested_rows_per_agent = std::max(1LL, rows_per_chunk * chunks_per_agent);
    }
    // Only calls that returned usage are counted: times of 2 and 4 seconds give an average of 3, a
    // total of 6 and 2 agents.
    if (!elapsed.empty()) {
        double total = 0;
        for (double e : elapsed) total += e;
        figures.avg_runtime_per_agent_sec = total / static_cast<double>(elapsed.size());
        figures.total_runtime_sec = total;
        figures.last_run_num_agents = static_cast<long long>(elapsed.size());
    }
    // Goes through update_node, so the estimates are dropped if the workspace was replaced during
    // the run.
    core.update_node(run, node_id, [&](NodeRecord& r) {
        r.edit_data([&](NodeData& d) { d.merge_manager_estimates(figures); });
    });
    return outcome;
}

}  // namespace core
