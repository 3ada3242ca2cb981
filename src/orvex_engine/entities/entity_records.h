#pragma once

#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The records of a saved entity network. Each keeps the keys it does not know,
// and known keys whose values it cannot read, in `extra`: to_json writes them
// back as they were read (an unreadable known key in its own place), so a
// record read from the store and written again loses nothing.
namespace orvex::entities {

// Entity name -> type name, in the order names were first entered; setting a
// known name replaces its type in place.
class Classification {
  public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Classification() = default;
    Classification(std::initializer_list<Entry> items);

    void set(const std::string& name, std::string type);
    // nullptr when the name is not in the map.
    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    bool erase(std::string_view name);
    // Every name of the list removed (an exclude list).
    void erase_all(const std::vector<std::string>& names);

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    const std::vector<Entry>& items() const { return entries; }

    bool operator==(const Classification& other) const { return entries == other.entries; }

  private:
    void reindex();
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index;
};

// One entity of the graph.
struct EntityNodeRecord {
    std::string id;
    std::string label;
    std::string type;
    // At most three snippets, in text order.
    std::vector<std::string> mentions;
    // Ids of the segments the mention sentences overlap, each once.
    std::vector<std::string> segment_ids;
    // Set by the layout; absent before it.
    std::optional<double> x;
    std::optional<double> y;
    support::json extra = support::json::object();

    bool operator==(const EntityNodeRecord&) const = default;
};

// One co-occurring pair; source < target in code-point order.
struct EntityEdgeRecord {
    std::string source;
    std::string target;
    // Sentences naming both; an edge read without one counts 1.
    std::optional<long long> weight = 1;
    support::json extra = support::json::object();

    bool operator==(const EntityEdgeRecord&) const = default;
};

// One timeline segment of a network's full text; offsets in code points.
struct TimeSegmentRecord {
    std::string id;
    std::string label;
    long long start_offset = 0;
    long long end_offset = 0;
    std::string source_key;
    double position = 0;
    std::string position_type = "even";
    std::string content_hash;
    support::json extra = support::json::object();

    bool operator==(const TimeSegmentRecord&) const = default;
};

// How a network was built.
struct BuildMetadata {
    std::vector<std::string> source_keys;
    // "header", "regex", "timestamp"; none for a network without timeline.
    std::optional<std::string> time_mode;
    int time_split_level = 1;
    std::optional<std::string> time_regex;
    std::string spacing_mode = "even";
    support::json extra = support::json::object();

    bool operator==(const BuildMetadata&) const = default;
};

// One saved network.
struct EntityNetworkRecord {
    std::string name;
    std::vector<EntityNodeRecord> nodes;
    std::vector<EntityEdgeRecord> edges;
    Classification classification;
    std::string full_text;
    std::vector<TimeSegmentRecord> segments;
    BuildMetadata build_metadata;
    support::json extra = support::json::object();

    bool operator==(const EntityNetworkRecord&) const = default;
};

// Readers never fail: a value that is not an object gives the defaults (and is
// not kept); a known key of the wrong kind stays in `extra` as read.
EntityNodeRecord node_from_json(const support::json& value);
EntityEdgeRecord edge_from_json(const support::json& value);
TimeSegmentRecord segment_from_json(const support::json& value);
BuildMetadata build_metadata_from_json(const support::json& value);
EntityNetworkRecord network_from_json(const support::json& value);
// A map's string values in order; false (and an empty result) when the value
// is not an object or holds a value that is not a string.
bool classification_from_json(const support::json& value, Classification& out);

// Known keys in their order (x and y only when set), then the other keys of
// `extra`.
support::json to_json(const EntityNodeRecord& node);
support::json to_json(const EntityEdgeRecord& edge);
support::json to_json(const TimeSegmentRecord& segment);
support::json to_json(const BuildMetadata& metadata);
support::json to_json(const EntityNetworkRecord& network);
support::json to_json(const Classification& classification);

}  // namespace orvex::entities
