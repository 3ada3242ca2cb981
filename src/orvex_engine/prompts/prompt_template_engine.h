#pragma once

#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/source_list.h"
#include "orvex_engine/node_id.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvex {

class SwarmBrain;

// Marker texts that resolution puts in a tag's place.
inline constexpr const char* RAG_CONTEXT_OPEN = "[RAG_CONTEXT]";
inline constexpr const char* RAG_CONTEXT_CLOSE = "[/RAG_CONTEXT]";
inline constexpr const char* RAG_NO_SOURCES = "[RAG Error: No valid sources found]";
inline constexpr const char* INVALID_NODE_ID = "[ERROR: Invalid Node ID]";
// Passages a prompt's joint retrieval asks for.
inline constexpr int PROMPT_RETRIEVAL_K = 6;

// The output text of a node, or none when the node has no result. Called once
// per tag, so an implementation can take its owner's lock per entry.
using NodeResultLookup = std::function<std::optional<std::string>(NodeId node_id)>;

// The hub's joint retrieval: sources, query, k, progress -> passages or a bracketed marker.
using CompositeQuery = std::function<std::string(const SourceList& sources, const std::string& query, int k,
                                                 const ProgressCallback&)>;

// Replaces the placeholders of one worker prompt:
//   {{RAG:FILE:name}} / {{RAG:NODE:id}}  one joint retrieval over all such sources
//   {{FILE:name}}                       a cabinet entry (or its override / cache reference)
//   {{NODE:id}}                         a node's current output
// in three passes (retrieval, files, nodes), each over the previous pass's text.
// Never throws: every problem becomes a bracketed text in the tag's place.
class PromptTemplateEngine {
  public:
    // Wired to the hub: its file cabinet and query_composite_data.
    PromptTemplateEngine(SwarmBrain& brain, NodeResultLookup runtime_results,
                         ProgressCallback progress_callback = {}, std::vector<std::string> exclude_files = {},
                         std::set<NodeId> optional_inputs = {},
                         std::map<std::string, std::string> inject_overrides = {});

    // The same with the cabinet and the retrieval given separately.
    PromptTemplateEngine(const FileCabinet& file_cabinet, CompositeQuery query_composite_data,
                         NodeResultLookup runtime_results, ProgressCallback progress_callback = {},
                         std::vector<std::string> exclude_files = {}, std::set<NodeId> optional_inputs = {},
                         std::map<std::string, std::string> inject_overrides = {});

    std::string resolve(const std::string& template_text) const;

    // Lookups over a node-result map that the caller keeps alive for the
    // resolver's lifetime; the second form takes `guard` for each entry read.
    static NodeResultLookup lookup_in(const NodeResults& results);
    static NodeResultLookup lookup_in(const NodeResults& results, std::mutex& guard);

    // A node id as tags write it ("7", " 7 ", "+7"): its canonical decimal
    // text, or none when it is not a whole decimal number.
    static std::optional<std::string> parse_node_id(const std::string& id_text);

  private:
    std::string resolve_retrieval(const std::string& text) const;
    std::string resolve_files(const std::string& text) const;
    std::string resolve_nodes(const std::string& text) const;
    std::optional<std::string> node_result(const std::string& canonical_id) const;

    const FileCabinet& file_cabinet;
    SwarmBrain* hub = nullptr;  // set when wired to the hub, which then takes sources by key
    CompositeQuery query_composite_data;
    NodeResultLookup runtime_results;
    ProgressCallback progress_callback;
    std::vector<std::string> exclude_files;
    std::set<NodeId> optional_inputs;
    std::map<std::string, std::string> inject_overrides;
};

}  // namespace orvex
