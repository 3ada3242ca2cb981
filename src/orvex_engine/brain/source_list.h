#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// Sources handed to retrieval and to context caches: (key, content) pairs in
// the caller's order. Keys are cabinet file_keys, "Node_{id}" or "Node:{id}".
using SourceList = std::vector<std::pair<std::string, std::string>>;

// Receives short progress texts ("Embedding Joint 33%").
using ProgressCallback = std::function<void(const std::string&)>;

}  // namespace orvex
