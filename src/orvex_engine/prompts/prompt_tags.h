#pragma once

#include "support/regex.h"

// The placeholder syntax of worker prompts. A tag ends at the first "}}" on
// its own line; [^\n] rather than "." keeps the line rule independent of the
// regex library's newline convention. Each pattern is compiled once.
namespace orvex::prompt_tags {

// {{RAG:FILE:name}} / {{RAG:NODE:id}} -- group 1 the kind, group 2 the name or id.
inline const support::Regex& rag_source() {
    static const support::Regex pattern(R"(\{\{RAG:(FILE|NODE):([^\n]*?)\}\})");
    return pattern;
}

// {{RAG:FILE:name}} -- group 1 the name.
inline const support::Regex& rag_file() {
    static const support::Regex pattern(R"(\{\{RAG:FILE:([^\n]*?)\}\})");
    return pattern;
}

// {{FILE:name}} -- group 1 the name.
inline const support::Regex& file() {
    static const support::Regex pattern(R"(\{\{FILE:([^\n]*?)\}\})");
    return pattern;
}

// {{NODE:id}} -- group 1 the id.
inline const support::Regex& node() {
    static const support::Regex pattern(R"(\{\{NODE:([^\n]*?)\}\})");
    return pattern;
}

// A FILE or NODE tag, plain or retrieval -- group 1 the kind, group 2 the name or id.
inline const support::Regex& any_source() {
    static const support::Regex pattern(R"(\{\{(?:RAG:)?(FILE|NODE):([^\n]*?)\}\})");
    return pattern;
}

// A FILE tag, plain or retrieval -- group 1 "RAG:" or empty, group 2 the name.
inline const support::Regex& any_file() {
    static const support::Regex pattern(R"(\{\{(RAG:)?FILE:([^\n]*?)\}\})");
    return pattern;
}

}  // namespace orvex::prompt_tags
