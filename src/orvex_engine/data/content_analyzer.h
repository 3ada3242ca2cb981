#pragma once

#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Summary of one ContentString, as the cabinet cards and pickers show it.
struct ContentMeta {
    std::string type =
        "Text";  // "Text", "Folder", "Large Text", "Structured Doc", "Table", "Email Archive", "Text Doc"
    std::string info = "Empty";
    std::vector<std::string> details;
    bool has_structure = false;
    bool has_source = false;
    bool auto_refresh = false;
};

// One heading of a Structure list. PDF outline entries carry a page (possibly
// null); word-processor and inferred headings have no page key at all.
struct StructureEntry {
    int level = 0;
    std::string text;
    bool has_page = false;
    std::optional<int> page;
};

// One non-empty paragraph of a word-processor document; offsets are code points
// into the body text.
struct DocStructureNode {
    std::string id;
    std::string style_name;
    int level = -1;
    std::string text;
    long long start_offset = 0;
    long long end_offset = 0;
};

support::json to_json(const ContentMeta& meta);
support::json to_json(const StructureEntry& entry);
support::json to_json(const DocStructureNode& node);
support::json to_json(const std::vector<StructureEntry>& entries);
support::json to_json(const std::vector<DocStructureNode>& nodes);
// dump_json(to_json(nodes)), written without building the tree.
std::string doc_structure_json(const std::vector<DocStructureNode>& nodes);
// Lenient: an item that is not an object with a whole-number level gives nullopt.
std::optional<StructureEntry> structure_entry_from_json(const support::json& value);
std::optional<DocStructureNode> doc_structure_node_from_json(const support::json& value);

// Stateless reading and editing of ContentString texts. Nothing here throws.
//
// The link lines (SourcePath, AutoRefresh) count only in the trailer: the text
// after the entry's main element, where every writer appends them. The same
// markup inside a document body, a mail or a model output is content and never
// links the entry to a file.
class ContentAnalyzer {
  public:
    static ContentMeta get_meta(std::string_view content);
    // get_meta(content).type without the counts, which read the whole entry.
    static std::string get_type(std::string_view content);
    static std::vector<std::string> extract_raw_lines(std::string_view content);
    // The same lines for a text the caller gives up, worked out in place on
    // it without the whole-text copies: views into text, valid while it lives
    // unchanged.
    static std::vector<std::string_view> raw_lines_in_place(std::string& text);
    // Entries of the first Structure / DocStructure element; empty when absent,
    // not JSON or not a list (items that are not entries are skipped).
    static std::vector<StructureEntry> get_structure(std::string_view content);
    static std::vector<DocStructureNode> get_doc_structure(std::string_view content);
    static std::optional<std::string> get_source_path(std::string_view content);
    static bool get_auto_refresh_status(std::string_view content);
    static std::string set_flag(std::string_view content, std::string_view tag, bool value);
    static std::string replace_headers(std::string_view content, std::string_view new_header_str);
    static std::vector<StructureEntry> infer_structure_from_text(std::string_view full_text);

    // Byte offset where the trailer begins (content.size() when there is none).
    // The main element is the first line-level SourceTable, SourceDoc, SourceFile,
    // SourceMedia, SourceFolder, Source or Body element, ending at its last
    // closing tag; a text without one (an error text) keeps as trailer only the
    // line-level SourcePath/AutoRefresh elements that end it.
    static size_t trailer_start(std::string_view content);

    // The trailer's link lines (each a line feed and a SourcePath or AutoRefresh
    // element, in their order), as they would be appended again; "" without any.
    static std::string link_lines(std::string_view content);
    // New content for an entry that had `previous`: new_content with the link
    // lines of `previous` appended, unless new_content has link lines of its own.
    // Every change that replaces an entry's content keeps the entry's link so.
    static std::string keep_link_lines(std::string_view previous, std::string_view new_content);
    // The text a model receives of an entry: the entry without its trailer's link
    // lines (the program's own bookkeeping: a local path, a Drive id). The same
    // markup inside the main element is content and stays.
    static std::string without_link_lines(std::string_view content);

    // The entry's plain-text analysis report (source_report.cpp).
    static std::string generate_deep_report(std::string_view content);
};

}  // namespace orvex
