/*
 * Keeps the latest output text of each node behind one mutex; get and snapshot return copies, so
 * callers hold nothing the lock guards.
 */
#include "core/workspace/runtime_results.h"

namespace core {

std::optional<std::string> RuntimeResults::get(NodeId node_id) const {
    std::lock_guard lock(mutex);
    auto it = results.find(node_id);
    if (it == results.end()) return std::nullopt;
    return it->second;
}

bool RuntimeResults::contains(NodeId node_id) const {
    std::lock_guard lock(mutex);
    return results.count(node_id) != 0;
}

void RuntimeResults::set(NodeId node_id, std::string text) {
    std::lock_guard lock(mutex);
    // A second output for the same node replaces the first, so one text remains.
    results[node_id] = std::move(text);
}

void RuntimeResults::clear() {
    std::lock_guard lock(mutex);
    results.clear();
}

NodeResults RuntimeResults::snapshot() const {
    std::lock_guard lock(mutex);
    return results;
}

}  // namespace core
