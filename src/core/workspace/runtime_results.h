#pragma once

#include "orvex_engine/node_id.h"

#include <mutex>
#include <optional>
#include <string>

namespace core {

using orvex::NodeId;
using orvex::NodeResults;

// `runtime_results`: the latest output of each node, shared by every run and
// read by windows. Every access takes the guard.
class RuntimeResults {
  public:
    std::optional<std::string> get(NodeId node_id) const;
    bool contains(NodeId node_id) const;
    void set(NodeId node_id, std::string text);
    void clear();
    NodeResults snapshot() const;

    // For PromptTemplateEngine::lookup_in(map, guard): the map object stays the
    // same for the owner's lifetime (clear() empties it in place).
    const NodeResults& map_for_lookup() const { return results; }
    std::mutex& guard() const { return mutex; }

  private:
    mutable std::mutex mutex;
    NodeResults results;
};

}  // namespace core
