#pragma once

#include "core/history/history.h"
#include "core/run/run_context.h"
#include "core/worker/worker_sources.h"
#include "core/workspace/graph_model.h"
#include "core/workspace/node_data.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The worker settings window's own rules without widgets: the choosers'
// starting values and their follow-up after a model discovery, Auto-Improve's
// request and result, the spell check's words and marks, the test run's texts,
// and what Save & Close and Test Run write into the node.
namespace core {

inline constexpr const char* CONFIG_TITLE_PREFIX = "Configure: ";
inline constexpr const char* FRAME_OFF = "Off";
inline constexpr const char* IMPROVE_NEEDS_TEXT =
    "Please enter a description of the task, agent objective, or instructions before using Auto-Improve.";
inline constexpr const char* IMPROVE_CONTEXT = "Context: Refine user instruction.";
inline constexpr const char* SPELL_MISSING =
    "Spell check library not found (hunspell with the en_US dictionary). Install it to enable inline checks.";
inline constexpr const char* SPELL_NONE_FOUND = "No misspellings found in this prompt.";
inline constexpr const char* TEST_NOT_AVAILABLE = "Test run is not available in this context.";
inline constexpr const char* TEST_RUNNING = "Running test...";
inline constexpr const char* TEST_NO_HISTORY = "Test finished (no history).";
inline constexpr const char* TEST_NO_ENTRY = "Test finished (no node entry).";
inline constexpr const char* LEGEND_TEXT = "\U0001F489 Inj  \U0001F4D1 RAG  \U0001F9E0 Cache";
inline constexpr const char* LEGEND_LOCAL_SUFFIX = " (Deep Cache disabled for Local models)";

// ---- choosers ------------------------------------------------------------------------

// The node's model, else the default model of the list (config::default_model), else "".
std::string initial_model(const NodeData& data, const std::vector<std::string>& options);
// After a model discovery: a model no longer listed gives way to the list's default ("" for none).
std::string model_after_update(const std::string& current, const std::vector<std::string>& options);

// The Auto-Improve chooser at opening: the node's value, else the default
// Auto-Improve model, the default Google model (only with cloud credentials),
// the list's default model, ""; a value the list lacks becomes the list's
// default (kept when the list is empty).
std::string initial_auto_improve_model(const std::string& node_value, const std::string& default_auto,
                                       const std::string& default_google,
                                       const std::vector<std::string>& options);
// Its choices: the list, or the one value when the list is empty.
std::vector<std::string> auto_improve_choices(const std::string& current,
                                              const std::vector<std::string>& options);
std::string auto_improve_after_update(const std::string& current, const std::vector<std::string>& options);

// The Frame chooser: the node's value when listed, else "Off"; choices "Off" and the list.
std::string initial_frame(const std::string& node_value, const std::vector<std::string>& options);
std::vector<std::string> frame_choices(const std::vector<std::string>& options);
std::string frame_after_update(const std::string& current, const std::vector<std::string>& options);

// The legend over the source list, for the chosen model.
std::string legend_for(const std::string& model);

// ---- Auto-Improve --------------------------------------------------------------------

struct ImproveRequest {
    std::string instruction;          // the editor's text without its source blocks, trimmed
    std::vector<std::string> blocks;  // the source blocks, in order
    std::string sent;                 // what goes to improve_prompt
    std::string model;
};
// None when the trimmed text, or the instruction left without its blocks, is
// shorter than 3 characters (the "Please enter ..." message).
std::optional<ImproveRequest> improve_request(std::string_view editor_text, const std::string& chooser_model,
                                              const std::string& frame,
                                              const std::vector<std::string>& options);
// The rewritten instruction, a blank line and the blocks, one a line.
std::string improved_prompt(const std::string& result, const std::vector<std::string>& blocks);
// The editor's text when the call raised: "Error: " and the failure, no blocks.
std::string improve_failure(const std::string& error);

// ---- spell check ---------------------------------------------------------------------

// The words a spell check asks about: runs of word characters that are
// letters only and do not begin with "http", each once, in order of first appearance.
std::vector<std::string> spell_check_words(std::string_view text);
// Every occurrence of word in text by plain case-sensitive search (inside longer words too), in code points.
std::vector<TextRange> occurrences_of(std::string_view text, std::string_view word);
std::string spell_status(size_t count);

// ---- test run ------------------------------------------------------------------------

std::string test_start_line(NodeId id, const std::string& title);
// "[Test Result] Status: {STATUS} | Start: {start} | End: {end}", then a blank line and the output.
std::string test_result_text(const RunNodeEntry& entry);
std::string test_status_line(const RunNodeEntry& entry);

// ---- saving ------------------------------------------------------------------------

// Everything the window's controls hold, as the save and the test write it.
struct WorkerForm {
    std::string title;
    std::string model;
    bool web_search = false;
    bool ignore_global_style = false;
    bool flexible_inputs = false;
    std::string prompt;  // the editor's text as it stands (the editor adds no line end of its own)
    std::string auto_improve_model;
    std::string frame;  // "Off" or a model
    std::set<std::string> cached;
    std::string manual_cache_id;
    bool custom_safety = false;
    support::json safety = support::json::object();  // category -> threshold
    BatchConfig batch;
    std::string max_agents_for_test;  // the "Test Agents Max:" field
};

// The "Test Agents Max:" field as a whole number, at least 1 (1 when not one).
long long max_agents_of(std::string_view field);

// "Save & Close": every key but manager_estimates, then the title.
void write_saved_settings(NodeRecord& node, const WorkerForm& form);
// "Test Run": the keys of a test, and manager_estimates → max_agents_for_test.
void write_test_settings(NodeRecord& node, const WorkerForm& form);

// The safety chooser of a category at opening: the node's value, else the default ("BLOCK_NONE").
std::string safety_value(const std::optional<support::json>& node_safety, const std::string& category);

}  // namespace core
