#pragma once

#include "core/base/colours.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/node_id.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The data-source side of the worker settings window without widgets: the
// list of incoming nodes and cabinet entries, each row's state from the prompt
// and the cache marks, the placeholders a row button puts in or takes out, and
// the source blocks of the prompt editor. Positions are code points.
namespace core {

using orvex::NodeId;

inline constexpr const char* SOURCE_TYPE_NODE = "NODE";
inline constexpr const char* SOURCE_TYPE_FILE = "FILE";
inline constexpr const char* MODE_INJECT = "inject";
inline constexpr const char* MODE_RAG = "rag";
inline constexpr const char* MODE_CACHE = "cache";

inline constexpr const char* INCOMING_HEADING = "Incoming Nodes";
inline constexpr const char* INCOMING_HEADING_COLOUR = colours::INCOMING_HEADING;
inline constexpr const char* CABINET_HEADING = "File Cabinet";
inline constexpr const char* CABINET_HEADING_COLOUR = colours::CABINET_HEADING;
inline constexpr const char* NODE_ROW_ICON = "\U0001F517";    // link
inline constexpr const char* FOLDER_ROW_ICON = "\U0001F4C2";  // open folder
inline constexpr const char* ENTRY_ROW_ICON = "\U0001F4C4";   // page
inline constexpr const char* CHILD_ROW_ICON = "\u2514";       // └

inline constexpr const char* INJECT_ON_COLOUR = colours::INJECT_ON;
inline constexpr const char* RAG_ON_COLOUR = colours::RAG_ON;
inline constexpr const char* CACHE_ON_COLOUR = colours::CACHE_ON;
inline constexpr const char* BUTTON_OFF_COLOUR = colours::SOURCE_OFF;
inline constexpr const char* CACHE_DISABLED_COLOUR = colours::CACHE_DISABLED;
inline constexpr const char* USED_CHILD_BORDER = colours::USED_CHILD_BORDER;

// Pixels a row keeps for its spaces and buttons besides the label (20 + 20 + 96 + 10).
inline constexpr int ROW_RESERVED_WIDTH = 146;

// The row key of a connected node ("Node:" and its id) and the id back.
std::string node_row_key(NodeId id);
std::string node_id_of_row_key(const std::string& key);  // the text after the first colon

// The text before the first " > " (the whole key when it has none).
using orvex::key_root;

// Every placeholder text that occurs in a prompt, found in one pass, so that
// the state of each row costs a lookup instead of a search of the prompt.
class PromptIndex {
  public:
    explicit PromptIndex(std::string_view prompt);
    // Whether the prompt contains this text, which begins with "{{" and ends with "}}".
    bool contains(const std::string& placeholder) const;

  private:
    std::string_view text;
    std::unordered_set<std::string> found;
};

// {{FILE:k}} / {{RAG:FILE:k}} for a FILE row, {{NODE:n}} / {{RAG:NODE:n}} for a NODE row.
std::string plain_placeholder(const std::string& key, const std::string& type);
std::string rag_placeholder(const std::string& key, const std::string& type);

// "inject", "rag", "cache" or "" (no state), by the first that applies.
std::string item_state(const PromptIndex& prompt, const std::string& key, const std::string& type,
                       const std::set<std::string>& cached);

// The custom tag with every character other than ASCII letters, digits, "_" and blank removed, trimmed.
std::string clean_custom_tag(std::string_view text);
// What a row button inserts at the cursor for mode "inject" or "rag".
std::string insertion_text(const std::string& key, const std::string& type, const std::string& mode,
                           std::string_view custom_tag);

// The keys of every {{FILE:k}} and {{RAG:FILE:k}} of the prompt.
std::vector<std::string> file_keys_in_prompt(std::string_view prompt);

// ---- the list --------------------------------------------------------------------

struct IncomingNode {
    NodeId id = 0;
    std::string title;
};

struct SourceListItem {
    enum class Kind { Heading, Row };
    Kind kind = Kind::Row;
    std::string text;    // heading text, or the row's label
    std::string colour;  // headings only
    std::string key;     // rows: the row key
    std::string type;    // rows: "NODE" or "FILE"
    std::string icon;
    bool folder = false;      // a root with children
    bool open = false;        // a folder in expanded_files
    bool used_child = false;  // a root one of whose children the prompt or the cache set uses
    bool child = false;       // drawn under an open root

    // The uncut label text: the icon, a blank and the label.
    std::string full_label() const { return icon + " " + text; }
};

struct SourceListInput {
    std::vector<IncomingNode> incoming;  // sources of the edges into the worker, in edge order, on the canvas
    std::vector<std::string> cabinet_keys;  // in cabinet order
    std::string prompt;
    std::set<std::string> cached;
    std::string filter;  // as typed
    std::set<std::string> expanded;
};

// The list as refresh_source_list draws it, headings included.
std::vector<SourceListItem> build_source_list(const SourceListInput& input);

// ---- labels ----------------------------------------------------------------------

// Width in pixels left for a row's label: the row's width less 146, at least 20.
int label_width_for_row(int row_width);
// `_truncate_label_for_width`: "" for a width of 0 or less; otherwise as many
// characters as fit at 7 pixels each (at least 3), the long ones cut with "...".
std::string truncate_label_for_width(std::string_view text, int width);

// ---- source blocks -------------------------------------------------------------------

struct SourceBlock {
    size_t start = 0;      // code points
    size_t end = 0;        // one past the last
    bool missing = false;  // a FILE placeholder whose key is not in the cabinet
    std::string file_key;  // the key of a FILE placeholder, else ""
};

// Every source block of the text from the start without overlap: an optional
// opening tag and whitespace, a placeholder, optional whitespace and closing
// tag. A linear scanner (no backtracking pattern). has_key tells whether the
// cabinet holds a key; without it nothing is marked missing.
std::vector<SourceBlock> find_source_blocks(std::string_view text,
                                            const std::function<bool(const std::string&)>& has_key = {});
// The same blocks as texts, in order (Auto-Improve keeps them).
std::vector<std::string> source_block_texts(std::string_view text);
// The text with every source block taken out.
std::string without_source_blocks(std::string_view text);

struct TextRange {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// The first marked range whose start is at or before pos and whose end is at or after it.
std::optional<TextRange> block_containing(const std::vector<TextRange>& blocks, size_t pos);
// `handle_atomic_delete`: the block a Backspace or Delete with the cursor at
// pos removes (the character after the cursor in a block, or for Backspace the
// one before it); none when the key deletes as usual.
std::optional<TextRange> block_to_delete(const std::vector<TextRange>& blocks, size_t pos, bool backspace);

// `_remove_tag_from_text`: the deletions, each in the coordinates of the text as
// the deletions before it left it, that take out every placeholder of a
// source (the plain one first, then the RAG one): a placeholder whose first
// character lies in a marked block goes with that whole block.
std::vector<TextRange> tag_removals(std::string_view text, const std::string& key, const std::string& type,
                                    std::vector<TextRange> blocks);

}  // namespace core
