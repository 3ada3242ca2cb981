#pragma once

#include "orvex_engine/entities/entity_records.h"

#include <string>
#include <string_view>
#include <vector>

// The entity graph as text for language models, and the cabinet entry made of it.
namespace core {

inline constexpr const char* DIGEST_HEADING = "# Entity graph (POOPE)";
inline constexpr const char* NO_NETWORK_INFO =
    "No network loaded. Build from data or load a saved network first.";
inline constexpr const char* COPIED_INFO = "Copied entity graph to clipboard. Paste into an LLM or document.";
inline constexpr const char* DIGEST_WINDOW_TITLE = "Entity graph \u2014 LLM digest (copied)";
inline constexpr const char* DIGEST_WINDOW_HINT =
    "Content copied to clipboard. You can also copy from below:";
inline constexpr const char* SAVE_DIGEST_TITLE = "Save to File Cabinet";
inline constexpr const char* SAVE_DIGEST_PROMPT = "Dataset name (File Cabinet entry):";
inline constexpr const char* DEFAULT_DIGEST_NAME = "Entity graph digest";
inline constexpr size_t DIGEST_MENTIONS = 2;

// The digest of every node and edge (whatever the view hides): entities,
// relationships and up to two mentions per node. Empty without nodes.
std::string _build_llm_digest_text(const std::vector<orvex::entities::EntityNodeRecord>& nodes,
                                   const std::vector<orvex::entities::EntityEdgeRecord>& edges);

// The cabinet entry of a digest: a SourceDoc holding only the digest, the
// name's apostrophes written as "&#39;".
std::string digest_entry(std::string_view name, std::string_view digest);
// Whether a cabinet entry is one that digest_entry made (a later save of a
// digest replaces it without asking).
bool is_digest_entry(std::string_view content);
// The question before a digest replaces another entry of that name.
std::string replace_entry_question(std::string_view name);

// "Saved as \"{name}\" in File Cabinet."
std::string digest_saved_info(std::string_view name);
// "Could not access clipboard ({error}). Try again or copy from the digest window."
std::string clipboard_failed_info(std::string_view error);

}  // namespace core
