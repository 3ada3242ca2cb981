/*
 * Turns stored node values and model lists into chooser values, and a filled WorkerForm back into
 * node data. At opening a stored value is checked or replaced by a default, and after a model
 * discovery the current value is checked again against the new list. Auto-Improve takes the source
 * blocks out of the text before the request and puts them back behind the rewritten instruction.
 * Save and test share one writer for their common keys and then each add their own.
 */
#include "core/worker/worker_config.h"

#include "core/run/execution_core.h"
#include "core/settings/config.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/chunkers.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>

namespace core {

namespace text = support::text;

namespace {

bool listed(const std::string& value, const std::vector<std::string>& options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

// ---- choosers ------------------------------------------------------------------------

std::string initial_model(const NodeData& data, const std::vector<std::string>& options) {
    std::string model = data.model();
    return model.empty() ? config::default_model(options) : model;
}

std::string model_after_update(const std::string& current, const std::vector<std::string>& options) {
    // An empty list contains no model, so the current one is dropped here too, unlike in
    // auto_improve_after_update.
    return listed(current, options) ? current : config::default_model(options);
}

std::string initial_auto_improve_model(const std::string& node_value, const std::string& default_auto,
                                       const std::string& default_google,
                                       const std::vector<std::string>& options) {
    std::string value = node_value;
    if (value.empty()) value = default_auto;
    // The default cloud model cannot run without cloud credentials.
    if (value.empty() && config::CLOUD_CREDENTIALS.get()) value = default_google;
    // The fallbacks run in order and each fills only a value that is still empty. The list check
    // comes last, so it also covers the configured defaults: with options {"m1"}, a default of
    // "m2" is replaced as well.
    if (value.empty()) value = config::default_model(options);
    if (!value.empty() && !options.empty() && !listed(value, options)) value = config::default_model(options);
    return value;
}

std::vector<std::string> auto_improve_choices(const std::string& current,
                                              const std::vector<std::string>& options) {
    // An empty list still gives one choice, so the current value stays visible in the chooser.
    return options.empty() ? std::vector<std::string>{current} : options;
}

std::string auto_improve_after_update(const std::string& current, const std::vector<std::string>& options) {
    // An empty list says nothing about the model, so the current value is kept.
    if (!options.empty() && !listed(current, options)) return config::default_model(options);
    return current;
}

std::string initial_frame(const std::string& node_value, const std::vector<std::string>& options) {
    return !node_value.empty() && listed(node_value, options) ? node_value : FRAME_OFF;
}

std::vector<std::string> frame_choices(const std::vector<std::string>& options) {
    std::vector<std::string> choices{FRAME_OFF};
    choices.insert(choices.end(), options.begin(), options.end());
    return choices;
}

std::string frame_after_update(const std::string& current, const std::vector<std::string>& options) {
    // FRAME_OFF is added by frame_choices and need not be in options, so it is let through before
    // the list check.
    if (current != FRAME_OFF && !options.empty() && !listed(current, options)) return FRAME_OFF;
    return current;
}

std::string legend_for(const std::string& model) {
    return std::string(LEGEND_TEXT) + (orvex::is_local_model(std::string(model)) ? LEGEND_LOCAL_SUFFIX : "");
}

// ---- Auto-Improve --------------------------------------------------------------------

std::optional<ImproveRequest> improve_request(std::string_view editor_text, const std::string& chooser_model,
                                              const std::string& frame,
                                              const std::vector<std::string>& options) {
    const std::string input = text::strip(editor_text);
    // Blocks are taken out before the length is measured, so they do not count as a description:
    // "Do {{FILE:a}}" leaves "Do", 2 characters, and gives no request.
    if (input.empty()) return std::nullopt;
    ImproveRequest request;
    request.blocks = source_block_texts(input);
    request.instruction = text::strip(without_source_blocks(input));
    if (text::length(request.instruction) < 3) return std::nullopt;
    request.model = text::strip(chooser_model);
    if (request.model.empty()) request.model = config::default_model(options);
    const std::string framed = text::strip(frame);
    // The frame sentence goes only into sent; instruction keeps the user's own text.
    request.sent =
        !framed.empty() && framed != FRAME_OFF
            ? "Frame the prompt for a " + framed + " parameter model config.\n\n" + request.instruction
            : request.instruction;
    return request;
}

std::string improved_prompt(const std::string& result, const std::vector<std::string>& blocks) {
    // The blocks never went through the rewrite, so they return unchanged, behind the text and not
    // at their old places: "X" with blocks {{FILE:a}} and {{NODE:3}} gives X, a blank line, then
    // the two blocks on a line each.
    return result + "\n\n" + text::join(blocks, "\n");
}

std::string improve_failure(const std::string& error) {
    return "Error: " + error;
}

// ---- spell check ---------------------------------------------------------------------

std::vector<std::string> spell_check_words(std::string_view raw) {
    // Both patterns are compiled once, at the first call. The first cuts the text into runs, the
    // second drops runs with a digit or underscore: "x2" is skipped, while "don't" is asked about
    // as "don" and "t".
    static const support::Regex word(R"(\b\w+\b)");
    static const support::Regex letters(R"(\p{L}+)");
    std::vector<std::string> words;
    std::set<std::string> seen;
    for (std::string w : word.findall(raw)) {
        if (w.compare(0, 4, "http") == 0 || !letters.fullmatch(w)) continue;
        // insert copies the word into seen before it is moved into the list. The comparison is
        // case-sensitive, so "The" and "the" are both kept.
        if (seen.insert(w).second) words.push_back(std::move(w));
    }
    return words;
}

// The search runs over bytes, but the ranges are in code points. Only the stretch since the last
// hit is counted each time, so the text is not measured again from its start. In "é ab ab" the
// word "ab" is found at bytes 3 and 6, because "é" takes two bytes; the ranges are {2, 4} and
// then, 3 code points on, {5, 7}. Hits do not overlap, as each search resumes behind the last one.
std::vector<TextRange> occurrences_of(std::string_view raw, std::string_view word) {
    std::vector<TextRange> found;
    if (word.empty()) return found;
    const size_t word_length = text::length(word);
    size_t counted_to = 0;  // bytes
    size_t cp = 0;          // code points before counted_to
    for (size_t at = raw.find(word); at != std::string_view::npos; at = raw.find(word, at + word.size())) {
        cp += text::length(raw.substr(counted_to, at - counted_to));
        counted_to = at;
        found.push_back({cp, cp + word_length});
    }
    return found;
}

std::string spell_status(size_t count) {
    if (count == 0) return SPELL_NONE_FOUND;
    return "Highlighted " + std::to_string(count) + " potential misspellings.";
}

// ---- test run ------------------------------------------------------------------------

std::string test_start_line(NodeId id, const std::string& title) {
    return "[Test] Starting test run for node " + std::to_string(id) + " (" + title + ")...";
}

std::string test_result_text(const RunNodeEntry& entry) {
    // A run without an end time leaves the text after "End: " empty.
    std::string shown = "[Test Result] Status: " + text::upper(entry.status) +
                        " | Start: " + entry.start_time + " | End: " + entry.end_time.value_or("");
    if (!entry.output.empty()) shown += "\n\n" + entry.output;
    return shown;
}

std::string test_status_line(const RunNodeEntry& entry) {
    return "Last test status: " + text::upper(entry.status);
}

// ---- saving ------------------------------------------------------------------------

long long max_agents_of(std::string_view field) {
    // value_or covers text that is no whole number, max raises a parsed 0 or negative number to 1.
    return std::max(orvex::parse_whole_number(field).value_or(1), 1LL);
}

namespace {

// The checkbox decides, not the content: with custom_safety off, thresholds still held in the form
// are not written.
std::optional<support::json> safety_of(const WorkerForm& form) {
    if (!form.custom_safety) return std::nullopt;
    return form.safety;
}

// The set makes the list sorted and free of duplicates.
std::vector<std::string> cached_list(const WorkerForm& form) {
    return {form.cached.begin(), form.cached.end()};
}

}  // namespace

namespace {

// The keys the save and the test both write, from the same controls.
void write_shared_keys(NodeData& data, const WorkerForm& form) {
    data.set_model(form.model);
    data.set_prompt(form.prompt);
    data.set_web_search(form.web_search);
    data.set_ignore_global_style(form.ignore_global_style);
    data.set_flexible_inputs(form.flexible_inputs);
    data.apply_cache_rules(cached_list(form));
    data.set_manual_cache_id(text::strip(form.manual_cache_id));
    data.set_safety_settings(safety_of(form));
}

}  // namespace

void write_saved_settings(NodeRecord& node, const WorkerForm& form) {
    node.edit_data([&](NodeData& data) {
        write_shared_keys(data, form);
        data.set_auto_improve_model(text::strip(form.auto_improve_model));
        const std::string frame = text::strip(form.frame);
        // "Off" exists only in the chooser; the node stores an empty text, which initial_frame
        // turns back into "Off".
        data.set_frame_instruction_for_model(frame == FRAME_OFF ? std::string() : frame);
        data.set_batch_config(form.batch);
    });
    node.set_title(form.title);
}

// Auto-Improve model, frame and batch configuration are not written here, so a test run leaves the
// stored ones as they were.
void write_test_settings(NodeRecord& node, const WorkerForm& form) {
    node.set_title(form.title);
    node.edit_data([&](NodeData& data) {
        write_shared_keys(data, form);
        // Only the test limit is filled in, and it goes through the merge instead of replacing the
        // estimates.
        ManagerEstimates figures;
        figures.max_agents_for_test = max_agents_of(form.max_agents_for_test);
        data.merge_manager_estimates(figures);
    });
}

std::string safety_value(const std::optional<support::json>& node_safety, const std::string& category) {
    // Each step guards the next: find needs an object and get a string. Absent settings, a missing
    // category or a value of another type all end at the default.
    if (node_safety && node_safety->is_object()) {
        auto it = node_safety->find(category);
        if (it != node_safety->end() && it->is_string()) return it->get<std::string>();
    }
    return SAFETY_OPTIONS[0];
}

}  // namespace core
