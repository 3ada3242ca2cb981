#pragma once

#include "core/workspace/graph_model.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A canvas branch as a ready-made task of the Live Writer: the worker nodes
// that read a cabinet entry, the pickers' texts, and what the writer does
// with the branch's outputs.
namespace core::writer {

inline constexpr const char* CANVAS_NO_SELECTION_TEXT =
    "Select some text to use as the inject source, then right-click and choose this option.";
inline constexpr const char* NO_CANDIDATES_TEXT =
    "No canvas node has an inject datasource. Add a worker node with {{FILE:...}} or wired from a data "
    "source.";
inline constexpr const char* BRANCH_ERROR_PREFIX = "Live Writer branch error: ";
inline constexpr const char* BRANCH_NO_OUTPUT_TEXT = "Live Writer branch produced no output.";
inline constexpr const char* CANVAS_ACTION = "Canvas";

inline constexpr const char* PICK_NODE_TITLE = "Live Writer \u2014 Pick node";
inline constexpr const char* PICK_NODE_PROMPT =
    "Select a node to use as template (branch will run with your selection as the inject):";
inline constexpr const char* PICK_INJECT_TITLE = "Live Writer \u2014 Pick inject source";
inline constexpr const char* PICK_INJECT_PROMPT = "Replace which inject with your selection?";
inline constexpr const char* PICK_OUTPUT_TITLE = "Live Writer \u2014 Pick output";
inline constexpr const char* PICK_OUTPUT_PROMPT =
    "This branch has multiple outputs. Which result do you want to insert?";
inline constexpr const char* OUTPUT_TYPE_TITLE = "Live Writer \u2014 Canvas output type";
inline constexpr const char* OUTPUT_TYPE_PROMPT = "How should this canvas output be used?";
inline constexpr const char* OUTPUT_TYPE_MODEL = "Model (default is from node):";

// The output types and their choices in the output-type dialog.
struct CanvasMode {
    const char* mode;
    const char* label;
};
inline constexpr CanvasMode CANVAS_MODES[] = {
    {"edit", "Edit text (replace selection)"},
    {"comment", "Comment (send to Comments pane)"},
    {"research", "Research (send to Research pane)"},
};

struct InjectSource {
    std::string key;
    std::string label;  // "FILE: {key}" or "Data: {key}"
    bool operator==(const InjectSource&) const = default;
};

struct CanvasCandidate {
    NodeId id = 0;
    std::string title;  // "Node {id}" for an untitled node
    std::vector<InjectSource> injects;
    std::string model;  // the node's own setting, "" when unset
};

// `_nodes_with_inject`: in canvas order, every node that is neither a data
// source nor a review and reads at least one cabinet entry: its
// {{FILE:name}} placeholders in order of appearance, then the data-source
// nodes wired into it (their titles), each key once.
std::vector<CanvasCandidate> nodes_with_inject(const std::vector<NodeRecord>& nodes,
                                               const std::vector<ConnectionRecord>& connections);

// "Node {id}: {title cut at 50 with …}"
std::string node_choice_label(const CanvasCandidate& candidate);
// "{title}: {first 80 characters of the output, … when longer}", "(empty)" for no output.
std::string output_choice_label(const std::string& title, const std::string& output);
// A leaf's title on the canvas now, "Node {id}" when it is gone or untitled.
std::string leaf_title(const std::vector<NodeRecord>& nodes, NodeId id);

// What a branch run hands back to the writer.
struct BranchResult {
    std::map<NodeId, std::string> results;  // leaf id -> output ("" without one)
    std::vector<NodeId> leaf_ids;
    std::set<NodeId> failed_leaves;    // leaves whose node ended in "error"
    std::optional<std::string> error;  // the run itself failed
};

// The status text when the result gives nothing to apply, or none when it
// has outputs to choose from.
std::optional<std::string> branch_stop_status(const BranchResult& result);
// The chosen leaf's output, or the status text that ends the run: an error
// for a leaf that failed, nothing (empty status) for an empty output.
struct LeafChoice {
    std::optional<std::string> output;
    std::optional<std::string> status;
};
LeafChoice leaf_output(const BranchResult& result, NodeId leaf);

}  // namespace core::writer
