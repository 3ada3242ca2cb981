#include "core/network/network_refresh.h"

#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/entities/entity_model.h"
#include "orvex_engine/entities/time_segments.h"

#include <algorithm>
#include <optional>

namespace core {

using support::json;
namespace entities = orvex::entities;

bool network_uses_source(const entities::BuildMetadata& metadata, const std::string& key) {
    return std::any_of(
        metadata.source_keys.begin(), metadata.source_keys.end(),
        [&](const std::string& source) { return source == key || orvex::key_is_below(source, key); });
}

std::string networks_updated_line(size_t count) {
    return "[Refresh] Updated " + std::to_string(count) + " entity network(s).";
}

namespace {

struct Refreshed {
    std::string name;
    json read;  // the record as the store held it at the start
    json written;
};

const json& member(const json& object, const char* key) {
    static const json none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

bool stop(const NetworkRefreshRequest& request) {
    return request.cancelled && request.cancelled();
}

}  // namespace

std::vector<std::string> refresh_networks_for_source(EntityNetworkStore& store,
                                                     const NetworkRefreshRequest& request) {
    if (!request.cabinet || !request.router) return {};
    // Copies of what the update needs, taken under the lock: the networks that
    // use the entry (as stored), the exclude list, the reference text, the model.
    std::vector<json> using_entry;
    std::vector<std::string> exclude;
    std::string rag_key;
    entities::EntityModel entity_model;
    using_entry = store._load_networks_where(
        [&](const json& metadata) {
            return network_uses_source(entities::build_metadata_from_json(metadata), request.key);
        },
        [&](const json& data) {
            if (member(data, "exclude_entities").is_array()) {
                for (const json& name : member(data, "exclude_entities"))
                    if (name.is_string()) exclude.push_back(name.get<std::string>());
            }
            if (member(data, "rag_source_key").is_string())
                rag_key = member(data, "rag_source_key").get<std::string>();
            entity_model = entities::get_entity_model(member(data, "entity_model"));
        });
    if (using_entry.empty()) return {};
    std::string rag_context;
    if (!rag_key.empty()) {
        if (auto content = request.cabinet->get(rag_key)) rag_context = _body_from_content(*content);
    }

    const entities::ExtractClassifyStep step = [&](const std::string& changed_text) {
        entities::ExtractClassifyResult result;
        result.entities =
            entities::extract_entities_from_text(changed_text, *request.router, request.model, entity_model);
        result.classification = entities::classify_entities(result.entities, *request.router, request.model,
                                                            rag_context, entity_model);
        result.classification.erase_all(exclude);
        return result;
    };

    std::vector<Refreshed> refreshed;
    for (const json& stored : using_entry) {
        if (stop(request)) return {};
        entities::EntityNetworkRecord record = entities::network_from_json(stored);
        record.classification.erase_all(exclude);
        std::optional<entities::EntityNetworkRecord> updated =
            entities::incremental_update(record, *request.cabinet, step);
        // A model call cut off by the cancel reads as an empty answer: never write that.
        if (stop(request)) return {};
        if (!updated) continue;
        // What the program does not model in the record stays as it was.
        for (const auto& [key, value] : record.extra.items())
            if (!updated->extra.contains(key)) updated->extra[key] = value;
        refreshed.push_back({record.name, stored, entities::to_json(*updated)});
    }
    if (refreshed.empty()) return {};

    // Saved again, refreshed from the window or deleted meanwhile: the store's copy stays.
    std::vector<EntityNetworkStore::NetworkReplacement> replacements;
    for (Refreshed& item : refreshed)
        replacements.push_back({std::move(item.name), std::move(item.read), std::move(item.written)});
    return store._replace_unchanged_networks(replacements);
}

}  // namespace core
