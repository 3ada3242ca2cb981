#pragma once

#include "core/base/colours.h"
#include "core/writer/markdown_spans.h"
#include "support/json_io.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Entity highlighting in the Live Writer: the saved networks of the
// entity-network store, the entity-to-type map of one network, and every
// occurrence of each entity name in the text, found in one scan for all names.
namespace core::writer {

inline constexpr const char* NO_NETWORK_FILE_TEXT =
    "No saved entity networks. Build and save one from Entity Network first.";
inline constexpr const char* NETWORKS_UNREADABLE_TEXT = "Could not load entity networks.";
inline constexpr const char* NO_NETWORKS_TEXT = "No saved entity networks.";
inline constexpr const char* PICK_NETWORK_TITLE = "Select network";
inline constexpr const char* PICK_NETWORK_PROMPT = "Select a network to highlight entities:";
inline constexpr const char* UNNAMED_NETWORK = "Unnamed";

// The five entity tags and their backgrounds, in drawing order.
inline constexpr std::array<std::pair<const char*, const char*>, 5> ENTITY_TAGS{{
    {"entity_People", colours::ENTITY_PEOPLE},
    {"entity_Organizations", colours::ENTITY_ORGANIZATIONS},
    {"entity_Places", colours::ENTITY_PLACES},
    {"entity_Objects", colours::ENTITY_OBJECTS},
    {"entity_Events", colours::ENTITY_EVENTS},
}};

// The store file read as it is (never written): none with the message to show.
struct SavedNetworks {
    std::vector<support::json> networks;
    std::optional<std::string> message;  // set when there is nothing to highlight
};
// Read while holding the entity-network store's lock.
SavedNetworks read_saved_networks(const std::string& path);

// A network's label in the picker: its name, "Unnamed" without one.
std::string network_label(const support::json& network);

// Every node's id with its type, then every entry of `classification` over
// them; in the order the names came first.
std::vector<std::pair<std::string, std::string>> entity_types(const support::json& network);

// "entity_" + the type with blanks as "_"; none when that is not one of the five.
std::optional<std::string> entity_tag(const std::string& type);

// Per entity tag in use, the ranges (UTF-16 units of the text) of the
// occurrences of its names: per name, case-insensitive plain matches from the
// start, each search going on after the previous occurrence.
std::vector<std::pair<std::string, TextRanges>> entity_ranges(
    std::u16string_view text, const std::vector<std::pair<std::string, std::string>>& types);

// "Highlighted N entities."
std::string highlighted_text(size_t entities);

}  // namespace core::writer
