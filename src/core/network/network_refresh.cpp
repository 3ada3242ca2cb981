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

// A record's name as the readers take it ("" when absent); none when it is no text.
std::optional<std::string> name_of(const json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("name");
    if (it == record.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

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
    store.inspect([&](const json& data) {
        const json& networks = member(data, "networks");
        if (!networks.is_array()) return;
        for (const json& stored : networks) {
            if (!readable_network(stored)) continue;
            auto metadata = stored.find("build_metadata");
            if (metadata == stored.end() || !metadata->is_object()) continue;
            if (network_uses_source(entities::build_metadata_from_json(*metadata), request.key))
                using_entry.push_back(stored);
        }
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

    std::vector<std::string> written;
    const bool ok = store.update([&](json& current) {
        json& list = current["networks"];
        if (!list.is_array()) return false;
        for (const Refreshed& item : refreshed) {
            for (json& record : list) {
                if (name_of(record) != item.name) continue;
                // Saved again, refreshed from the window or deleted meanwhile: the store's copy stays.
                if (record == item.read) {
                    record = item.written;
                    written.push_back(item.name);
                }
                break;
            }
        }
        return !written.empty();
    });
    if (!ok) return {};
    return written;
}

}  // namespace core
