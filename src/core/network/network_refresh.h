#pragma once

#include "core/network/entity_network_store.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/entities/entity_records.h"

#include <functional>
#include <string>
#include <vector>

namespace core {

// Whether a network is built from the entry: its source keys hold the key, or
// a key below it (an exploded child).
bool network_uses_source(const orvex::entities::BuildMetadata& metadata, const std::string& key);

// "[Refresh] Updated {n} entity network(s)."
std::string networks_updated_line(size_t count);

struct NetworkRefreshRequest {
    std::string key;  // the entry just re-read
    const orvex::FileCabinet* cabinet = nullptr;
    const orvex::ModelRouter* router = nullptr;
    std::string model;  // the program's default model ("" when none)
    // Checked between networks; once set, nothing is written.
    std::function<bool()> cancelled;
};

// The update of the saved networks built from a re-read entry, on the
// caller's thread. The store is read under its lock, which is let go for the
// model calls; each network that uses the entry is updated incrementally (its
// classification cleared of the store's exclude list, the reference text of
// the store's RAG entry, no calendar), and the store is read again under the
// lock and each updated record put in the place of its network while that
// network is still the one read at the start. Returns the names written back;
// empty when nothing changed, the write failed or the work was cancelled.
std::vector<std::string> refresh_networks_for_source(EntityNetworkStore& store,
                                                     const NetworkRefreshRequest& request);

}  // namespace core
