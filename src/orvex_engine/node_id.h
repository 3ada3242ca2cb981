#pragma once

#include <map>
#include <string>

namespace orvex {

// A node's id: the canvas stores it as a JSON whole number, and every store
// that is keyed by node (results, history entries, run state) uses this one
// type, so no id is ever narrowed into another node's.
using NodeId = long long;

// Node id -> output text, as runs hand results to prompts and caches.
using NodeResults = std::map<NodeId, std::string>;

}  // namespace orvex
