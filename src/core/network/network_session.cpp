/*
 * Builds the Entity Network window's texts, converts between its build settings and stored
 * metadata, and reads and writes saved networks through the store. Nothing here keeps state: the
 * store passed in holds what lasts. On the way to a save, network_record() takes the content and
 * has metadata_of() turn the settings into metadata; settings_of() is the way back from a stored
 * record. Both changes of the saved list end in the store's _put_network(), which gets the record
 * for a save and null for a delete.
 */
#include "core/network/network_session.h"

#include "orvex_engine/entities/entity_model.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/text.h"

#include <algorithm>

namespace core {

using support::json;
namespace entities = orvex::entities;
namespace text = support::text;

std::string saved_info(std::string_view name) {
    return "Saved as '" + std::string(name) + "'.";
}

std::string loaded_info(std::string_view name) {
    return "Loaded '" + std::string(name) + "'. WASD or drag to pan, wheel to zoom.";
}

std::string deleted_info(std::string_view name) {
    return "Deleted '" + std::string(name) + "'.";
}

std::string delete_question(std::string_view name) {
    return "Delete saved network \"" + std::string(name) + "\"?";
}

std::string classifying_info(size_t names) {
    return "Classifying " + std::to_string(names) + " entities\u2026";
}

std::string built_info(size_t nodes, size_t edges) {
    return "Nodes: " + std::to_string(nodes) + "  Edges: " + std::to_string(edges) +
           "  WASD/drag pan, wheel zoom.";
}

std::string store_failed_info(std::string_view error) {
    return STORE_WRITE_FAILED_INFO + std::string(error);
}

// The test and the cut have separate limits, both counted by text::length() rather than in bytes.
// With 24 for both, a name of 24 characters stays whole and one of 25 becomes its first 24 and the
// ellipsis.
std::string cut_text(std::string_view value, size_t longer_than, size_t keep) {
    if (text::length(value) <= longer_than) return std::string(value);
    return text::slice(value, 0, keep) + "\u2026";
}

std::string network_button_label(std::string_view name) {
    if (name.empty()) return UNNAMED_NETWORK;
    return cut_text(name, NETWORK_NAME_SHOWN, NETWORK_NAME_SHOWN);
}

std::string shown_mention(std::string_view mention) {
    return cut_text(mention, MENTION_SHOWN, MENTION_SHOWN);
}

std::vector<std::string> parse_type_names(std::string_view value) {
    // Turning commas into line breaks first lets one splitter handle both: "Person, Place,, Org"
    // gives Person, Place and Org. A name entered twice stays twice.
    const std::string lines = text::replace_all(text::strip(value), ",", "\n");
    std::vector<std::string> out;
    for (const std::string& line : text::splitlines(lines)) {
        std::string name = text::strip(line);
        if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> legend_types(EntityNetworkStore& store) {
    entities::EntityModel model = store.get_entity_model();
    if (model.types.empty()) return entities::POOPE_TYPES;
    return model.types;
}

// exclude_types is not copied, so it does not survive a trip through the metadata and back.
entities::BuildMetadata metadata_of(const BuildSettings& settings) {
    entities::BuildMetadata metadata;
    metadata.source_keys = settings.file_keys;
    metadata.time_mode = settings.time_mode;
    metadata.time_split_level = settings.time_split_level;
    // An empty pattern is stored as none, and settings_of() does the same, so code after either
    // sees just one form of "no regex".
    if (settings.time_regex && !settings.time_regex->empty()) metadata.time_regex = settings.time_regex;
    metadata.spacing_mode = settings.spacing_mode.empty() ? "even" : settings.spacing_mode;
    return metadata;
}

BuildSettings settings_of(const entities::BuildMetadata& metadata) {
    BuildSettings settings;
    settings.file_keys = metadata.source_keys;
    settings.time_mode = metadata.time_mode;
    settings.time_split_level = metadata.time_split_level;
    if (metadata.time_regex && !metadata.time_regex->empty()) settings.time_regex = metadata.time_regex;
    settings.spacing_mode = metadata.spacing_mode.empty() ? "even" : metadata.spacing_mode;
    return settings;
}

// The content comes by value because its vectors are moved into the record; a caller that still
// shows the network must pass a copy.
entities::EntityNetworkRecord network_record(const std::string& name, NetworkContent content,
                                             const BuildSettings& settings) {
    entities::EntityNetworkRecord record;
    record.name = name;
    record.nodes = std::move(content.nodes);
    record.edges = std::move(content.edges);
    record.classification = std::move(content.classification);
    record.full_text = text::slice(content.full_text, 0, entities::SAVED_FULL_TEXT_LIMIT);
    record.segments = std::move(content.segments);
    record.build_metadata = metadata_of(settings);
    return record;
}

// The type is checked before get(), so a record whose name is a number counts as unnamed instead
// of failing in the conversion.
std::string stored_name(const json& record) {
    if (!record.is_object()) return {};
    auto it = record.find("name");
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Skipped records make this list shorter than the stored one, so an index into it is not an index
// into the store.
std::vector<json> listed_networks(EntityNetworkStore& store) {
    std::vector<json> out;
    for (json& record : store._load_saved_networks())
        if (readable_network(record)) out.push_back(std::move(record));
    return out;
}

std::optional<json> find_network(EntityNetworkStore& store, const std::string& name) {
    return store._load_network_named(name);
}

bool store_network(EntityNetworkStore& store, const json& record, const std::string& name,
                   const std::vector<std::string>& exclude, std::string* error) {
    // The record's own name wins over the argument: a record named "A" saved with the name "B"
    // replaces the stored "A" and leaves "B" alone.
    const std::string own = stored_name(record);
    return store._put_network(own.empty() ? name : own, &record, exclude, error);
}

bool remove_network(EntityNetworkStore& store, const std::string& name,
                    const std::vector<std::string>& exclude, std::string* error) {
    // The null record is what makes this a delete: matches are dropped and nothing is appended.
    return store._put_network(name, nullptr, exclude, error);
}

}  // namespace core
