#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex {
class FileCabinet;
}

namespace core {

class Workspace;

inline constexpr const char* UPDATE_CONTENT = "UPDATE_CONTENT";

// What a table or structure tool hands its opener: label -> entry text, in the
// producer's order. Either "UPDATE_CONTENT" alone (the parent's new text) or
// one or more child labels; never empty, never both.
using CabinetToolResult = std::vector<std::pair<std::string, std::string>>;

// The child key rule: parent, " > ", the label with blanks as "_" and every
// ">" removed, so that a label can never add a nesting level.
std::string tool_result_child_key(const std::string& parent_key, const std::string& label);

// Which of the cabinet's receivers applies a result; each keeps its own rule.
enum class ToolResultReceiver {
    CabinetSubFiles,           // the cabinet window's add_sub_files (explode)
    FileToolsSubset,           // the file tools window's subset dialog
    FileToolsNumericalRecode,  // children stored under uncleaned labels
    FileToolsTextRecode,       // child labels ignored
};

struct ToolResultApplied {
    bool accepted = false;             // false: an empty or mixed result, nothing written
    bool parent_replaced = false;      // "UPDATE_CONTENT" written
    std::vector<std::string> written;  // every key written, in the result's order
};

// Replaces an entry's content (a table tool's new table, an edited working copy)
// and keeps the entry's link lines (SourcePath, AutoRefresh) unless the new
// content brings its own; the text stored. Every change that replaces an
// entry's content goes through here.
std::string replace_entry_content(orvex::FileCabinet& cabinet, const std::string& key,
                                  const std::string& new_content);

// Writes a result into the workspace's cabinet as the receiver does; the
// cabinet's change signal tells the windows. On the window thread, as the
// callback is called there. An "UPDATE_CONTENT" for a parent that is gone is
// not written back (the entry was deleted meanwhile).
ToolResultApplied apply_cabinet_tool_result(Workspace& workspace, const std::string& parent_key,
                                            const CabinetToolResult& result, ToolResultReceiver receiver);

}  // namespace core
