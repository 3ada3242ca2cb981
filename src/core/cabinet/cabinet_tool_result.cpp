/*
 * Turns the result of a table or structure tool into cabinet writes. The result's shape is checked
 * first; then either its single UPDATE_CONTENT text replaces the parent, or its labels become
 * child entries. The receiver decides which of these paths may write and how child keys are
 * formed. The returned record tells the caller what was really written.
 */
#include "core/cabinet/cabinet_tool_result.h"

#include "core/workspace/workspace.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/log.h"

#include <algorithm>

namespace core {

std::string tool_result_child_key(const std::string& parent_key, const std::string& label) {
    return orvex::child_key(parent_key, orvex::clean_key_level(label));
}

std::string replace_entry_content(orvex::FileCabinet& cabinet, const std::string& key,
                                  const std::string& new_content) {
    // Read before the write, because set overwrites the link lines that have to be carried over. A
    // missing key counts as empty text and is then created, so a caller that must not revive a
    // deleted entry checks first.
    const std::string previous = cabinet.get(key).value_or("");
    std::string stored = orvex::ContentAnalyzer::keep_link_lines(previous, new_content);
    cabinet.set(key, stored);
    return stored;
}

ToolResultApplied apply_cabinet_tool_result(Workspace& workspace, const std::string& parent_key,
                                            const CabinetToolResult& result, ToolResultReceiver receiver) {
    ToolResultApplied applied;
    const bool has_update = std::any_of(result.begin(), result.end(),
                                        [](const auto& item) { return item.first == UPDATE_CONTENT; });
    if (result.empty() || (has_update && result.size() > 1)) {
        support::log_line("[Cabinet] Ignored a tool result for " + parent_key +
                          ": it must hold UPDATE_CONTENT alone or new entries only.");
        return applied;
    }
    // Judges the shape only: the early returns below can still leave written empty.
    applied.accepted = true;
    orvex::FileCabinet& cabinet = workspace.cabinet();

    if (has_update) {
        const bool takes_update = receiver == ToolResultReceiver::FileToolsNumericalRecode ||
                                  receiver == ToolResultReceiver::FileToolsTextRecode;
        if (!takes_update) return applied;
        if (!cabinet.contains(parent_key)) {
            support::log_line("[Cabinet] " + parent_key +
                              " is no longer in the cabinet; the tool's result was not stored.");
            return applied;
        }
        replace_entry_content(cabinet, parent_key, result.front().second);
        applied.parent_replaced = true;
        applied.written.push_back(parent_key);
        return applied;
    }

    if (receiver == ToolResultReceiver::FileToolsTextRecode) return applied;
    for (const auto& [label, content] : result) {
        // Under parent "P" the label "x y" becomes "P > x y" for the numerical recode and "P >
        // x_y" for the other receivers.
        const std::string key = receiver == ToolResultReceiver::FileToolsNumericalRecode
                                    ? orvex::child_key(parent_key, label)
                                    : tool_result_child_key(parent_key, label);
        cabinet.set(key, content);
        applied.written.push_back(key);
    }
    return applied;
}

}  // namespace core
