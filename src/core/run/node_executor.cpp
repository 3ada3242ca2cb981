/*
 * Executes one worker or review node for a run and publishes its outcome in the results store, on
 * the canvas and in the history. run_node_logic re-reads the node and picks the path by type: a
 * review blocks until a decision arrives, while a worker refreshes its linked entries, settles its
 * context cache, builds the prompt and then calls the model or fans out. Inputs come from the
 * shared results store, so upstream nodes must have stored theirs first. Results are stored under
 * the run's record_mutex after a cancellation test, so a late reply cannot revive a cancelled run.
 */
#include "core/run/node_executor.h"

#include "core/run/fan_out.h"

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "orvex_engine/prompts/prompt_template_engine.h"
#include "support/http.h"
#include "support/log.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace core {
namespace {

// One connection into the node, with what the executor needs of its source.
struct Input {
    NodeId id = 0;
    // Stays false when the source id of the connection has no node on the canvas; data_source and
    // title then keep their defaults.
    bool on_canvas = false;
    bool data_source = false;
    std::string title;
};

// Reads edges and nodes inside one graph read, so both belong to the same state. The result keeps
// connection order, and two connections from one source give two entries.
std::vector<Input> inputs_of(const GraphModel& graph, NodeId node_id) {
    return graph.read([&](const std::vector<NodeRecord>& nodes, const std::vector<ConnectionRecord>& edges) {
        std::vector<Input> inputs;
        // Maps a source id to the positions of its entries: for node 9 with edges 5->9, 7->9, 5->9
        // it holds 5: [0, 2] and 7: [1].
        std::unordered_map<NodeId, std::vector<size_t>> wanted;
        for (const auto& edge : edges) {
            if (edge.target != node_id) continue;
            wanted[edge.source].push_back(inputs.size());
            inputs.push_back(Input{edge.source, false, false, {}});
        }
        // Counts distinct sources, not edges (2 in that example), so the node scan can stop once
        // each has been found.
        size_t left = wanted.size();
        for (const auto& record : nodes) {
            if (left == 0) break;
            auto it = wanted.find(record.id());
            // A further record with an id already handled is skipped, which also keeps left from
            // dropping twice for one source.
            if (it == wanted.end() || inputs[it->second.front()].on_canvas) continue;
            --left;
            const bool data_source = record.type() == NODE_TYPE_DATA_SOURCE;
            const std::string title = record.title();
            for (size_t index : it->second) {
                inputs[index].on_canvas = true;
                inputs[index].data_source = data_source;
                inputs[index].title = title;
            }
        }
        return inputs;
    });
}

std::string entry_title(const NodeRecord& node) {
    return node.title();
}

}  // namespace

std::string effective_model(const NodeRecord& node, const RunContext& run) {
    // An override that is present but empty counts as none and falls through to the node's own
    // setting.
    if (auto it = run.model_overrides.find(node.id());
        it != run.model_overrides.end() && !it->second.empty()) {
        return it->second;
    }
    return node.data().model_or_first_option();
}

void NodeExecutor::run_node_logic(const NodeRecord& node, RunContext& run) {
    // Once the program is closing no node starts.
    if (run.cancelled() || run.node_cancelled(node.id()) || core.transfers_aborted()) return;
    // Settings edited since the run took its node list count.
    const auto current = core.graph.node(node.id());
    // A node no longer on the canvas is executed from the caller's copy.
    const NodeRecord& record = current ? *current : node;
    const std::string type = record.type();
    // A node of any other type returns without a write.
    if (type == NODE_TYPE_REVIEW) {
        run_review(record, run);
    } else if (type == NODE_TYPE_WORKER) {
        run_worker(record, run);
    }
}

// Blocks the calling thread until the decision comes. The text of an approval becomes the node's
// result; a refusal cancels the whole run, not just this node.
void NodeExecutor::run_review(const NodeRecord& node, RunContext& run) {
    const NodeId id = node.id();
    const std::string title = entry_title(node);
    {
        // This section must end before the wait below: a cancel needs the same lock, and a reload
        // waits for sections in progress.
        std::lock_guard record(run.record_mutex);
        if (run.cancelled()) return;
        core.history.update_node_start(id, title, "[REVIEW STEP]", run.run_id);
        core.record_node_status(run.run_id, id, NODE_STATUS_WAITING, "");
    }

    std::string text;
    // An input whose result is an empty string still adds its header, so the placeholder below
    // appears only when no input has a stored result.
    for (const Input& input : inputs_of(core.graph, id)) {
        if (auto result = core.runtime_results.get(input.id)) {
            text += "\n\n--- INPUT FROM NODE " + std::to_string(input.id) + " ---\n" + *result;
        }
    }
    text = text.empty() ? std::string(REVIEW_NO_INPUT) : support::text::strip(text);

    support::log_line("[Review] Waiting for user on node " + std::to_string(id) + "...");
    const auto decision = core.wait_for_review(ReviewRequest{run.run_id, id, title, text}, &run);
    // The program is closing, or a reload let the run go: the run stays
    // recorded as it was left.
    if (!decision) return;

    // An approval that arrives after the run was cancelled is handled like a refusal.
    if (!decision->approved || run.cancelled()) {
        {
            std::lock_guard record(run.record_mutex);
            // Tests stale() and not cancelled(), because a run that was stopped must still get its
            // cancelled entry; only a reload forbids the write.
            if (run.stale()) return;
            core.record_node_status(run.run_id, id, NODE_STATUS_CANCELLED, REVIEW_STOPPED);
        }
        run.cancel();
        return;
    }
    std::lock_guard record(run.record_mutex);
    if (run.stale()) return;
    // Tested again under the lock, since a cancel can land after the check above.
    if (run.cancelled()) {
        core.record_node_status(run.run_id, id, NODE_STATUS_CANCELLED, REVIEW_STOPPED);
        return;
    }
    core.set_result(run, id, decision->text);
    core.record_node_status(run.run_id, id, NODE_STATUS_DONE, decision->text);
}

// The stages depend on each other: refreshed entries are copied into the results, and both the
// cache and the prompt are built from those. The early returns of the cache stage leave the node
// without a new result.
void NodeExecutor::run_worker(const NodeRecord& node, RunContext& run) {
    const NodeId id = node.id();
    const std::string title = entry_title(node);
    const NodeData data = node.data();
    const std::string model = effective_model(node, run);
    const std::string prompt = data.prompt();
    // STOP RUN and the node's own Cancel end its transfers in flight, as the
    // program's close and the cancel of the task it runs in do.
    support::http::AbortScope run_cancel(run.cancel_token());
    support::http::AbortScope node_cancel(run.node_token(id));
    core.set_status(run, id, NODE_STATUS_WORKING);

    const std::vector<Input> inputs = inputs_of(core.graph, id);
    orvex::FileCabinet& cabinet = core.workspace.cabinet();
    const std::shared_ptr<orvex::SwarmBrain> hub = core.hub_of(run);

    // Linked inputs flagged for auto-refresh are re-read before anything uses them.
    std::set<std::string> refresh_keys;
    for (const auto& list : {data.knowledge_base(), data.cached_files()}) {
        for (const auto& key : list) {
            // With position 0, rfind matches only at the start, so this is a prefix test; keys
            // that carry the prefix are not refreshed.
            if (key.rfind(NODE_SOURCE_PREFIX, 0) != 0) refresh_keys.insert(key);
        }
    }
    for (const auto* pattern : {&orvex::prompt_tags::file(), &orvex::prompt_tags::rag_file()}) {
        // Group 1 of either tag is the cabinet key. The set merges a key named by a list, a tag
        // and a connection into one refresh.
        for (const auto& m : pattern->find_all(prompt)) refresh_keys.insert(m.group(1));
    }
    for (const Input& input : inputs) {
        // The title of a data source doubles as its cabinet key, here and in the lookups below.
        if (input.data_source) refresh_keys.insert(input.title);
    }
    for (const std::string& key : refresh_keys) {
        const auto content = cabinet.get(key);
        if (!content || !orvex::ContentAnalyzer::get_auto_refresh_status(*content)) continue;
        core.set_status(run, id, NODE_STATUS_WORKING, "Refreshing " + key + "...");
        support::log_line("[Run] Auto-Refreshing: " + key);
        core.refresh(key);
    }

    // The scheduler never executes data sources, so their text enters the results store here, just
    // before the worker that reads it.
    for (const Input& input : inputs) {
        if (!input.data_source) continue;
        // A selection injected for this run replaces the cabinet text under the same key and is
        // stored unchanged.
        if (auto it = run.inject_overrides.find(input.title); it != run.inject_overrides.end()) {
            core.set_result(run, input.id, it->second);
        } else if (auto content = cabinet.get(input.title)) {
            // What the worker receives of the entry: its text without the link lines.
            core.set_result(run, input.id, orvex::ContentAnalyzer::without_link_lines(*content));
        }
    }
    core.set_status(run, id, NODE_STATUS_WORKING, "Thinking...");

    std::optional<std::string> cache_name;
    const std::string manual_cache = support::text::strip(data.manual_cache_id());
    if (!manual_cache.empty()) {
        support::log_line("[Run] Checking Cache Validity: " + manual_cache);
        if (!hub->is_cache_valid(manual_cache)) {
            support::log_line("[Run] Cache Expired/Missing. Regenerating...");
            // Without this, a dead id would stay on the node and be checked again by later runs
            // whenever no new cache replaces it.
            core.update_node(
                run, id, [](NodeRecord& r) { r.edit_data([](NodeData& d) { d.set_manual_cache_id(""); }); });
        } else {
            support::log_line("[Run] Cache Valid. Using ID.");
            cache_name = manual_cache;
        }
    }
    const std::vector<std::string> cached_files = data.cached_files();
    // A manual id that passed the check wins; a new cache is made only when none did and the node
    // lists files for it.
    if (!cache_name && !cached_files.empty()) {
        if (orvex::is_local_model(model)) {
            std::lock_guard record(run.record_mutex);
            if (run.cancelled()) return;
            core.record_node_status(run.run_id, id, NODE_STATUS_ERROR, LOCAL_CACHE_REFUSAL);
            return;
        }
        core.set_status(run, id, NODE_STATUS_CACHING, "CACHING...");
        // Taken after the data sources were copied in, so their texts are among the results handed
        // over.
        const NodeResults external = core.runtime_results.snapshot();
        const auto created = hub->create_deep_cache(cached_files, model, &external);
        // A creation that failed while a cancel is set is recorded as cancelled, not as a cache
        // error.
        if (!created && stopped()) {
            record_stopped(run, id, std::nullopt);
            return;
        }
        if (!created) {
            std::lock_guard record(run.record_mutex);
            if (run.cancelled()) return;
            core.record_node_status(run.run_id, id, NODE_STATUS_ERROR, DEEP_CACHE_FAILED);
            return;
        }
        support::log_line("[Run] Created new Deep Cache: " + *created);
        const std::string name = *created;
        // Storing the id lets a later run find it at the validity check above and reuse the cache.
        core.update_node(
            run, id, [&](NodeRecord& r) { r.edit_data([&](NodeData& d) { d.set_manual_cache_id(name); }); });
        cache_name = name;
        core.set_status(run, id, NODE_STATUS_WORKING, "GENERATING...");
    }

    // A prompt containing "{{" places its inputs itself. Otherwise they are appended: "Sum up"
    // with input 4 holding "abc" becomes "Sum up", a blank line, "--- INPUT FROM 4 ---" and "abc".
    const bool templated = prompt.find("{{") != std::string::npos;
    std::vector<std::string> blocks;
    if (!templated) {
        for (const Input& input : inputs) {
            if (auto result = core.runtime_results.get(input.id)) {
                blocks.push_back("--- INPUT FROM " + std::to_string(input.id) + " ---\n" + *result);
            }
        }
    }
    // A flexible node can start before its inputs have finished, so the engine is told which ids
    // may lack a result.
    std::set<NodeId> optional_inputs;
    if (data.flexible_inputs()) {
        for (const Input& input : inputs) optional_inputs.insert(input.id);
    }
    orvex::PromptTemplateEngine engine(
        *hub,
        orvex::PromptTemplateEngine::lookup_in(core.runtime_results.map_for_lookup(),
                                               core.runtime_results.guard()),
        [this, &run, id](const std::string& message) {
            core.set_status(run, id, NODE_STATUS_WORKING, message);
        },
        cached_files, optional_inputs, run.inject_overrides);
    std::string final_prompt = engine.resolve(prompt);
    if (!templated) final_prompt += "\n\n" + support::text::join(blocks, "\n\n");

    {
        std::lock_guard record(run.record_mutex);
        if (run.cancelled()) {
            core.set_status(run, id, NODE_STATUS_CANCELLED);
            return;
        }
        core.history.update_node_start(id, title, final_prompt, run.run_id);
    }

    ModelRequest request;
    request.node_title = title;
    request.model = model;
    request.prompt = final_prompt;
    request.use_search = data.web_search();
    request.safety_settings = data.safety_settings();
    if (!request.safety_settings) request.safety_settings = core.safety_defaults();
    request.use_global_style = !data.ignore_global_style();
    request.cache_name = cache_name;
    request.hub = hub;

    // Exceptions from here on are recorded as the node's error; those thrown during the
    // preparation above reach the caller.
    try {
        orvex::WorkResult result;
        bool cut_off = false;
        if (data.fans_out()) {
            // Its records are in the entry already. Failed chunks keep their
            // marker texts inside the joined output; the node still ends "done".
            FanOutOutcome fan = run_fan_out(core, run, id, title, data.batch_config(), request);
            cut_off = fan.aborted;
            result = orvex::WorkResult{std::move(fan.output), std::move(fan.usage), false};
        } else {
            result = core.call_model(request);
            // A failed reply counts as cut off only if a cancel is set; otherwise it is an
            // ordinary failure and keeps its text.
            cut_off = result.failed && stopped();
        }
        // A reply that came all the same, after a cancel, leaves its usage; a
        // call cut off has none (a local call's marker text estimates one).
        if (cut_off || run.cancelled() || support::http::abort_requested()) {
            record_stopped(run, id, cut_off ? std::nullopt : result.usage);
            return;
        }
        std::lock_guard record(run.record_mutex);
        if (run.cancelled()) {
            core.set_status(run, id, NODE_STATUS_CANCELLED);
            return;
        }
        // A failed step keeps its marker text as the output that later nodes
        // receive, but shows as an error.
        core.set_result(run, id, result.text);
        core.record_node_status(run.run_id, id, result.failed ? NODE_STATUS_ERROR : NODE_STATUS_DONE,
                                result.text, support::json::array(), result.usage);
    } catch (const std::exception& e) {
        core.set_status(run, id, NODE_STATUS_ERROR);
        std::lock_guard record(run.record_mutex);
        if (!run.cancelled()) {
            core.history.update_node_output(id, e.what(), NODE_ERROR, support::json(), std::nullopt,
                                            run.run_id);
        }
    }
}

bool NodeExecutor::stopped() const {
    return core.transfers_aborted() || support::http::abort_requested();
}

// A cancel stopped the node, most often while it waited for a server: the node
// ends "cancelled", never "error", with the usage of a reply that came anyway.
// STOP RUN and the node's own Cancel have written its entry already; a task's
// cancel and the program's close end the run here as STOP RUN would.
void NodeExecutor::record_stopped(RunContext& run, NodeId id,
                                  const std::optional<orvex::UsageRecord>& usage) {
    std::lock_guard record(run.record_mutex);
    // cancelled() is normally true by now and would drop the write, so only a reload is tested.
    if (run.stale()) return;
    core.set_status(run, id, NODE_STATUS_CANCELLED);
    // cancel() returns true only to the call that sets the flag, so this branch means that neither
    // the run nor the node had been cancelled before.
    if (!run.node_cancelled(id) && run.cancel()) {
        // The run's status first: closing its last open entry would record it as completed.
        core.history.set_run_status(run.run_id, RUN_CANCELLED);
    } else if (!usage) {
        // The entry has been closed by the earlier cancel, and without usage there is nothing to
        // add to it.
        return;
    }
    core.history.update_node_output(id, NODE_CANCELLED_OUTPUT, NODE_CANCELLED, support::json(), usage,
                                    run.run_id);
}

}  // namespace core
