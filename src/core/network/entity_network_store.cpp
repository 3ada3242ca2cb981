#include "core/network/entity_network_store.h"

#include "core/settings/config.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/error.h"
#include "support/fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>

namespace core {

using support::json;

const std::string& ENTITY_NETWORKS_PATH() {
    static const std::string path =
        (std::filesystem::path(config::DATA_DIR()) / ENTITY_NETWORKS_FILE).string();
    return path;
}

std::recursive_mutex& entity_store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

EntityNetworkStore& entity_network_store() {
    static EntityNetworkStore store(ENTITY_NETWORKS_PATH());
    return store;
}

orvex::entities::EntityModel get_entity_model() {
    return entity_network_store().get_entity_model();
}

namespace {

bool kind_or_absent(const json& record, const char* key, json::value_t kind) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() || it->type() == kind;
}

void fill_defaults(json& data) {
    if (!data.contains("networks")) data["networks"] = json::array();
    if (!data.contains("exclude_entities")) data["exclude_entities"] = json::array();
    if (!data.contains("rag_source_key")) data["rag_source_key"] = "";
    if (!data.contains("type_colors")) data["type_colors"] = json::object();
}

json defaults() {
    json data = json::object();
    fill_defaults(data);
    return data;
}

const std::string* network_name(const json& record) {
    if (!record.is_object()) return nullptr;
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The names of the readable records that differ between the two lists.
std::vector<std::string> changed_networks(const json& before, const json& after) {
    std::unordered_map<std::string, const json*> old_by_name;
    if (before.is_array()) {
        for (const json& record : before)
            if (const std::string* name = network_name(record)) old_by_name.emplace(*name, &record);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    if (after.is_array()) {
        for (const json& record : after) {
            const std::string* name = network_name(record);
            if (!name || !seen.insert(*name).second) continue;
            auto it = old_by_name.find(*name);
            if (it == old_by_name.end() || *it->second != record) names.push_back(*name);
        }
    }
    for (const auto& [name, record] : old_by_name)
        if (!seen.count(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> strings_of(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const json& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string string_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool readable_network(const json& record) {
    if (!record.is_object()) return false;
    if (!(kind_or_absent(record, "name", json::value_t::string) &&
          kind_or_absent(record, "nodes", json::value_t::array) &&
          kind_or_absent(record, "edges", json::value_t::array) &&
          kind_or_absent(record, "classification", json::value_t::object) &&
          kind_or_absent(record, "full_text", json::value_t::string) &&
          kind_or_absent(record, "segments", json::value_t::array) &&
          kind_or_absent(record, "build_metadata", json::value_t::object)))
        return false;
    // A list element or a type the readers would have to drop makes the record one to keep as read.
    for (const char* list : {"nodes", "edges", "segments"}) {
        auto it = record.find(list);
        if (it == record.end() || it->is_null()) continue;
        for (const json& item : *it)
            if (!item.is_object()) return false;
    }
    if (auto it = record.find("classification"); it != record.end() && it->is_object()) {
        for (const auto& [name, type] : it->items())
            if (!type.is_string()) return false;
    }
    return true;
}

EntityNetworkStore::EntityNetworkStore(std::string path) : file_path(std::move(path)) {}

EntityNetworkStore::Hold::Hold(EntityNetworkStore& store) : store(store) {
    store.acquire();
}
EntityNetworkStore::Hold::~Hold() {
    store.release();
}

void EntityNetworkStore::acquire() {
    entity_store_lock().lock();
    ++depth;
}

void EntityNetworkStore::release() {
    std::vector<std::string> names;
    bool notify = false;
    if (--depth == 0 && notice_pending) {
        names.swap(pending_names);
        notice_pending = false;
        notify = true;
    }
    entity_store_lock().unlock();
    if (notify) changed.emit(names);
}

EntityNetworkStore::Read EntityNetworkStore::read_locked() {
    Read read;
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) {
        cached_id.reset();
        read.data = defaults();
        return read;
    }
    if (S_ISDIR(st.st_mode)) {  // nothing of ours to keep; the save fails on it
        cached_id.reset();
        read.data = defaults();
        return read;
    }
    const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (!cached_id || !(*cached_id == id)) {
        cached_id.reset();
        auto text = support::read_file(file_path);
        std::optional<json> parsed;
        if (text) parsed = support::parse_json(*text);
        if (!parsed || !parsed->is_object()) {
            read.unreadable = true;
            read.data = defaults();
            return read;
        }
        cached = std::move(*parsed);
        cached_id = id;
    }
    read.data = cached;
    fill_defaults(read.data);
    return read;
}

bool EntityNetworkStore::write_locked(json data, bool unreadable, const json& old_networks,
                                      std::string* error) {
    if (unreadable) {
        std::error_code ec;
        if (std::filesystem::exists(file_path, ec) && support::move_aside_corrupt(file_path).empty()) {
            return support::fail(
                error, "cannot write " + file_path + ": the unreadable file could not be moved aside");
        }
    }
    cached_id.reset();
    if (!support::atomic_write_file(file_path, support::dump_json(data, 2), error)) return false;
    std::vector<std::string> names = changed_networks(old_networks, data["networks"]);
    struct stat st {};
    if (::stat(file_path.c_str(), &st) == 0) {
        cached_id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        cached = std::move(data);
    }
    notice_pending = true;
    for (auto& name : names)
        if (std::find(pending_names.begin(), pending_names.end(), name) == pending_names.end())
            pending_names.push_back(std::move(name));
    return true;
}

bool EntityNetworkStore::update(const std::function<bool(json& data)>& change, std::string* error) {
    Hold hold(*this);
    Read read = read_locked();
    const json old_networks = read.data["networks"];
    if (!change(read.data)) return true;
    return write_locked(std::move(read.data), read.unreadable, old_networks, error);
}

json EntityNetworkStore::_load_entity_networks_data() {
    Hold hold(*this);
    return read_locked().data;
}

std::vector<json> EntityNetworkStore::_load_saved_networks() {
    Hold hold(*this);
    Read read = read_locked();
    std::vector<json> out;
    json& networks = read.data["networks"];
    if (!networks.is_array()) return out;
    out.reserve(networks.size());
    for (json& record : networks) out.push_back(std::move(record));
    return out;
}

std::vector<std::string> EntityNetworkStore::_load_exclude_list() {
    Hold hold(*this);
    return strings_of(read_locked().data["exclude_entities"]);
}

std::string EntityNetworkStore::_load_rag_source_key() {
    Hold hold(*this);
    return string_or_empty(read_locked().data, "rag_source_key");
}

std::map<std::string, std::string> EntityNetworkStore::_load_type_colors() {
    Hold hold(*this);
    std::map<std::string, std::string> out;
    const json colors = read_locked().data["type_colors"];
    if (!colors.is_object()) return out;
    for (const auto& [type, colour] : colors.items())
        if (colour.is_string()) out[type] = colour.get<std::string>();
    return out;
}

std::optional<CustomCalendar> EntityNetworkStore::_load_custom_calendar() {
    Hold hold(*this);
    const json data = read_locked().data;
    auto it = data.find("custom_calendar");
    if (it == data.end() || !it->is_object()) return std::nullopt;
    CustomCalendar calendar;
    calendar.description = string_or_empty(*it, "description");
    calendar.generated_code = string_or_empty(*it, "generated_code");
    calendar.label_extract_regex = string_or_empty(*it, "label_extract_regex");
    auto flag = it->find("use_llm_extract");
    calendar.use_llm_extract = flag != it->end() && flag->is_boolean() && flag->get<bool>();
    return calendar;
}

orvex::entities::EntityModel EntityNetworkStore::get_entity_model() {
    Hold hold(*this);
    const json data = read_locked().data;
    auto it = data.find("entity_model");
    return orvex::entities::get_entity_model(it == data.end() ? json() : *it);
}

bool EntityNetworkStore::_save_networks_list(const std::vector<json>& networks,
                                             const std::optional<std::vector<std::string>>& exclude,
                                             const std::optional<std::string>& rag_source_key,
                                             std::string* error) {
    bool refused = false;
    const bool ok = update(
        [&](json& data) {
            const json& stored = data["networks"];
            if (!stored.is_array()) {
                refused = true;
                return false;
            }
            // Records the program cannot read keep their places among the new ones.
            json merged = json::array();
            size_t next = 0;
            for (size_t i = 0; i < stored.size(); ++i) {
                if (readable_network(stored[i])) continue;
                while (merged.size() < i && next < networks.size()) merged.push_back(networks[next++]);
                merged.push_back(stored[i]);
            }
            while (next < networks.size()) merged.push_back(networks[next++]);
            data["networks"] = std::move(merged);
            if (exclude) data["exclude_entities"] = *exclude;
            if (rag_source_key) data["rag_source_key"] = *rag_source_key;
            return true;
        },
        error);
    if (refused) {
        return support::fail(error, "the saved networks in " + file_path +
                                        " are not a list the program can read; they were not replaced");
    }
    return ok;
}

bool EntityNetworkStore::_save_rag_source_key(const std::string& key, std::string* error) {
    return update(
        [&](json& data) {
            data["rag_source_key"] = key;
            return true;
        },
        error);
}

bool EntityNetworkStore::_save_exclude_list(const std::vector<std::string>& names, std::string* error) {
    return update(
        [&](json& data) {
            data["exclude_entities"] = names;
            return true;
        },
        error);
}

bool EntityNetworkStore::_save_type_colors(const std::map<std::string, std::string>& colors,
                                           std::string* error) {
    return update(
        [&](json& data) {
            json object = json::object();
            for (const auto& [type, colour] : colors) object[type] = colour;
            data["type_colors"] = std::move(object);
            return true;
        },
        error);
}

bool EntityNetworkStore::_save_custom_calendar(const std::string& description,
                                               const std::string& generated_code,
                                               const std::string& label_extract_regex, bool use_llm_extract,
                                               std::string* error) {
    return update(
        [&](json& data) {
            data["custom_calendar"] = json{{"description", description},
                                           {"generated_code", generated_code},
                                           {"label_extract_regex", label_extract_regex},
                                           {"use_llm_extract", use_llm_extract}};
            return true;
        },
        error);
}

bool EntityNetworkStore::_save_entity_model(const std::vector<std::string>& types,
                                            const std::string& classification_system,
                                            const std::string& extract_system, std::string* error) {
    return update(
        [&](json& data) {
            data["entity_model"] = json{{"types", types},
                                        {"classification_system", classification_system},
                                        {"extract_system", extract_system}};
            return true;
        },
        error);
}

std::map<std::string, std::string> _get_effective_type_colors(
    const std::vector<std::string>& types, const std::map<std::string, std::string>& colors) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < types.size(); ++i) {
        auto it = colors.find(types[i]);
        out[types[i]] = it != colors.end() && !it->second.empty()
                            ? it->second
                            : DEFAULT_TYPE_PALETTE[i % DEFAULT_TYPE_PALETTE.size()];
    }
    return out;
}

std::string _body_from_content(std::string_view content) {
    return orvex::entities::body_from(content);
}

}  // namespace core
