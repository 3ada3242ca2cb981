#pragma once

#include "core/network/entity_network_store.h"
#include "orvex_engine/entities/entity_records.h"
#include "support/json_io.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Entity Network window's widget-free side: its texts, the build settings
// of the network on show, the records its saves write and the saves
// themselves under the store lock.
namespace core {

inline constexpr const char* NETWORK_WINDOW_TITLE = "Entity Network \u2014 POOPE";
inline constexpr int NETWORK_WINDOW_WIDTH = 1100;
inline constexpr int NETWORK_WINDOW_HEIGHT = 720;

inline constexpr const char* NETWORK_START_INFO =
    "New / Load a network or Build from data sources. WASD or drag to pan, wheel to zoom.";
inline constexpr const char* NEW_NETWORK_INFO = "New network. Build from data or load a saved network.";
inline constexpr const char* ENTER_NAME_INFO = "Enter a name and click Save.";
inline constexpr const char* NOTHING_TO_SAVE_INFO = "No network to save. Build from data first.";
inline constexpr const char* STORE_WRITE_FAILED_INFO = "Could not save the network store: ";
inline constexpr const char* NO_SAVED_NETWORKS = "No saved networks.";
inline constexpr const char* UNNAMED_NETWORK = "Unnamed";
inline constexpr const char* DELETE_NETWORK_TITLE = "Delete network";
inline constexpr const char* MODEL_SAVED_INFO = "Entity model saved. Re-build the network to use new types.";
inline constexpr const char* COLOURS_SAVED_INFO = "Type colors updated.";
inline constexpr const char* ENTITY_MODEL_TITLE = "Entity model";
inline constexpr const char* NO_TYPE_NAMES_TEXT = "At least one type name is required.";

inline constexpr const char* NO_SOURCES_INFO = "No data sources in File Cabinet. Import documents first.";
inline constexpr const char* NO_SOURCE_CONTENT_INFO = "No source content.";
inline constexpr const char* SEGMENTS_FAILED_INFO = "Time segments failed: ";
inline constexpr const char* NO_TEXT_INFO = "Selected sources have no extractable text.";
inline constexpr const char* SEGMENTING_WAIT = "Placing the time segments\u2026";
inline constexpr const char* EXTRACTING_INFO = "Extracting entities\u2026";
inline constexpr const char* BUILD_FAILED_INFO = "Build failed.";
inline constexpr const char* BUILD_ERROR_TITLE = "Entity Network";
inline constexpr const char* REFRESHING_INFO = "Refreshing network (checking for changes)\u2026";
inline constexpr const char* NO_CHANGES_INFO = "No segment changes, or full rebuild needed.";
inline constexpr const char* REFRESHED_INFO = "Network refreshed. Only changed segments were re-processed.";
inline constexpr const char* REFRESH_ERROR_TITLE = "Refresh";
inline constexpr const char* AI_REGEX_TITLE = "AI Regex";
inline constexpr const char* NO_SAMPLE_TEXT = "No source content to sample.";
inline constexpr const char* AI_REGEX_QUESTION = "Describe the header/split format:";
inline constexpr size_t AI_REGEX_SAMPLE_LIMIT = 2000;

inline constexpr size_t NETWORK_NAME_SHOWN = 24;  // characters of a name on its "Load network" button
inline constexpr size_t PANEL_MENTIONS = 8;
inline constexpr size_t MENTION_SHOWN = 200;  // characters of a mention in the panel and the digest
inline constexpr size_t PICKER_LABEL_LIMIT = 52;
inline constexpr size_t IGNORED_HEADER_LINES = 10;

// "Saved as '{name}'."
std::string saved_info(std::string_view name);
// "Loaded '{name}'. WASD or drag to pan, wheel to zoom."
std::string loaded_info(std::string_view name);
// "Deleted '{name}'."
std::string deleted_info(std::string_view name);
// "Delete saved network \"{name}\"?"
std::string delete_question(std::string_view name);
// "Classifying {n} entities…"
std::string classifying_info(size_t names);
// "Nodes: {n}  Edges: {m}  WASD/drag pan, wheel zoom."
std::string built_info(size_t nodes, size_t edges);

// The text as it is when it has at most `longer_than` characters, else its
// first `keep` characters and "…".
std::string cut_text(std::string_view text, size_t longer_than, size_t keep);
// A network's name on its "Load network" button: "Unnamed" when empty, the
// first 24 characters and "…" when longer.
std::string network_button_label(std::string_view name);
// A mention in the panel or the digest: the first 200 characters and "…" when longer.
std::string shown_mention(std::string_view mention);

// The type names of the entity-model dialog: commas become line breaks, each
// line trimmed, empty ones dropped, in order.
std::vector<std::string> parse_type_names(std::string_view text);

// The types of the legend: those of the active entity model (the built-in
// ones when it has none).
std::vector<std::string> legend_types(EntityNetworkStore& store);

// How the network on show was built; its build_metadata when it is saved.
struct BuildSettings {
    std::vector<std::string> file_keys;
    std::optional<std::string> time_mode;  // "header", "timestamp", "regex"; none
    int time_split_level = 1;
    std::optional<std::string> time_regex;  // none when empty
    std::string spacing_mode = "even";
    // The types left out by the build made in the window (a loaded network has none).
    std::vector<std::string> exclude_types;
};
orvex::entities::BuildMetadata metadata_of(const BuildSettings& settings);
// The settings of a stored network; no excluded types.
BuildSettings settings_of(const orvex::entities::BuildMetadata& metadata);

// What the window shows of a network and saves of it.
struct NetworkContent {
    std::vector<orvex::entities::EntityNodeRecord> nodes;
    std::vector<orvex::entities::EntityEdgeRecord> edges;
    orvex::entities::Classification classification;
    std::string full_text;
    std::vector<orvex::entities::TimeSegmentRecord> segments;
};

// The record a save writes: the full text cut to its first 50,000 characters.
orvex::entities::EntityNetworkRecord network_record(const std::string& name, NetworkContent content,
                                                    const BuildSettings& settings);

// A record's name as stored ("" when it has none or it is no text).
std::string stored_name(const support::json& record);

// The saved networks the "Load network" list shows: the readable records, in
// stored order.
std::vector<support::json> listed_networks(EntityNetworkStore& store);
// The readable stored record of that name (the first), or none.
std::optional<support::json> find_network(EntityNetworkStore& store, const std::string& name);

// Under the store lock: every readable record of the record's name (or, when
// it has none, of `name`) dropped, the record appended, the list written with
// the exclude list; records the program cannot read keep their places. False
// with the store's text in *error when it could not be written; the store is
// then as before.
bool store_network(EntityNetworkStore& store, const support::json& record, const std::string& name,
                   const std::vector<std::string>& exclude, std::string* error);
// Under the store lock: every readable record of that name removed, the list
// written with the exclude list.
bool remove_network(EntityNetworkStore& store, const std::string& name,
                    const std::vector<std::string>& exclude, std::string* error);

// "Could not save the network store: {error}"
std::string store_failed_info(std::string_view error);

}  // namespace core
