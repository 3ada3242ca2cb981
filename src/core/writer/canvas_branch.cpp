/*
 * Finds the canvas nodes whose branch can be run on a selection, words the entries offered for
 * them, and turns a finished branch's result into an output or a status. Candidates come from
 * nodes_with_inject. After a run, branch_stop_status looks at the result as a whole and
 * leaf_output at one chosen leaf. The functions work only on the records passed in and keep no
 * state between calls.
 */
#include "core/writer/canvas_branch.h"

#include "core/workspace/node_data.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/text.h"

#include <algorithm>
#include <unordered_map>

namespace core::writer {
namespace {

namespace text = support::text;

// The ellipsis comes on top of count: with a count of 50, a text of 51 becomes 50 characters plus
// the mark, while one of exactly 50 stays whole.
std::string cut(const std::string& s, size_t count) {
    if (text::length(s) <= count) return s;
    return text::slice(s, 0, count) + "\u2026";
}

}  // namespace

std::vector<CanvasCandidate> nodes_with_inject(const std::vector<NodeRecord>& nodes,
                                               const std::vector<ConnectionRecord>& connections) {
    // Holds pointers into nodes, which must stay unchanged while the map is in use. For an id that
    // occurs twice, emplace keeps the first record.
    std::unordered_map<NodeId, const NodeRecord*> by_id;
    for (const NodeRecord& node : nodes) by_id.emplace(node.id(), &node);
    std::vector<CanvasCandidate> candidates;
    for (const NodeRecord& node : nodes) {
        if (node.type() == NODE_TYPE_DATA_SOURCE || node.type() == NODE_TYPE_REVIEW) continue;
        const NodeData data = node.data();
        CanvasCandidate candidate;
        candidate.id = node.id();
        candidate.title = node.title().empty() ? "Node " + std::to_string(node.id()) : node.title();
        candidate.model = data.contains("model") ? data.model() : std::string();
        // Both sources below go through this, so a key keeps the label it came with first: a
        // {{FILE:a}} placeholder and a wired data source titled a give only "FILE: a".
        auto add = [&](const std::string& key, const std::string& prefix) {
            const bool listed = std::any_of(candidate.injects.begin(), candidate.injects.end(),
                                            [&](const InjectSource& s) { return s.key == key; });
            if (!listed) candidate.injects.push_back({key, prefix + key});
        };
        for (const std::string& name : orvex::prompt_tags::file().findall(data.prompt())) add(name, "FILE: ");
        for (const ConnectionRecord& link : connections) {
            if (link.target != node.id()) continue;
            const auto source = by_id.find(link.source);
            // A link whose source id matches no record is passed over, like one from a node that
            // is not a data source.
            if (source == by_id.end() || source->second->type() != NODE_TYPE_DATA_SOURCE) continue;
            const std::string key = source->second->title();
            if (!key.empty()) add(key, "Data: ");
        }
        if (!candidate.injects.empty()) candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::string node_choice_label(const CanvasCandidate& candidate) {
    return "Node " + std::to_string(candidate.id) + ": " + cut(candidate.title, 50);
}

std::string output_choice_label(const std::string& title, const std::string& output) {
    return title + ": " + (output.empty() ? std::string("(empty)") : cut(output, 80));
}

std::string leaf_title(const std::vector<NodeRecord>& nodes, NodeId id) {
    for (const NodeRecord& node : nodes)
        if (node.id() == id && !node.title().empty()) return node.title();
    return "Node " + std::to_string(id);
}

std::optional<std::string> branch_stop_status(const BranchResult& result) {
    // An error ends the run here only when there are no leaves. With leaves present, each one is
    // judged by leaf_output instead.
    if (result.error && result.leaf_ids.empty()) return BRANCH_ERROR_PREFIX + *result.error;
    if (result.leaf_ids.empty()) return std::string(BRANCH_NO_OUTPUT_TEXT);
    return std::nullopt;
}

LeafChoice leaf_output(const BranchResult& result, NodeId leaf) {
    LeafChoice choice;
    const auto it = result.results.find(leaf);
    const std::string output = it == result.results.end() ? std::string() : it->second;
    // Tested before the output is handed out, because for a failed leaf the text in results is the
    // error message and must not be inserted as output.
    if (result.failed_leaves.count(leaf) != 0) {
        choice.status = BRANCH_ERROR_PREFIX + (output.empty() ? std::string("the node failed") : output);
        return choice;
    }
    if (!output.empty()) choice.output = output;
    return choice;
}

}  // namespace core::writer
