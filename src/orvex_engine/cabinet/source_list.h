#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// Sources handed to retrieval and to context caches: (key, content) pairs in
// the caller's order. Keys are cabinet file_keys, "Node_{id}" or "Node:{id}".
using SourceList = std::vector<std::pair<std::string, std::string>>;

// A retrieval source by key: the cabinet entry of that key when there is no
// text here (the hub then reads the entry only to build an index, and keys
// its memo by the digest the cabinet keeps), or the text given (a node's result).
struct SourceRef {
    std::string key;
    std::optional<std::string> text;
    bool operator==(const SourceRef&) const = default;
};
using SourceRefs = std::vector<SourceRef>;

// Receives short progress texts ("Embedding Joint 33%").
using ProgressCallback = std::function<void(const std::string&)>;

}  // namespace orvex
