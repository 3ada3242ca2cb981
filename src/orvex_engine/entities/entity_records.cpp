/*
 * Reads and writes the records of a saved entity network as JSON and keeps the ordered
 * name-to-type map they carry. A reader copies the value into `rest`, moves the keys it can read
 * into fields and leaves what remains as the record's `extra`; the matching to_json gives `extra`
 * to a Writer, which puts the known keys first. The network's two functions call those of its
 * nested records. The map pairs an entry list, which holds the order, with a name index, and a
 * change must leave the two in step.
 */
#include "orvex_engine/entities/entity_records.h"

#include <cmath>
#include <initializer_list>

namespace orvex::entities {

using support::json;

// Goes through set, so a name listed twice keeps its first place and takes the last type: a: X, b:
// Y, a: Z gives a: Z, b: Y.
Classification::Classification(std::initializer_list<Entry> items) {
    for (const auto& [name, type] : items) set(name, type);
}

void Classification::set(const std::string& name, std::string type) {
    auto it = index.find(name);
    if (it != index.end()) {
        entries[it->second].second = std::move(type);
        return;
    }
    // The new entry's place is the size before the append, so the index is written first.
    index.emplace(name, entries.size());
    entries.emplace_back(name, std::move(type));
}

// The pointer leads into the entry list; setting a new name or erasing one can leave it dangling.
const std::string* Classification::find(std::string_view name) const {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &entries[it->second].second;
}

bool Classification::erase(std::string_view name) {
    auto it = index.find(std::string(name));
    if (it == index.end()) return false;
    // Each later entry moves down one place, so the places in the index are wrong until reindex
    // has run.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

// The names leave the index first, then the entries still indexed are kept in their order, so the
// list is walked and reindexed once however many names are given. Unknown and repeated names are
// skipped.
void Classification::erase_all(const std::vector<std::string>& names) {
    bool any = false;
    for (const auto& name : names) {
        auto it = index.find(name);
        if (it == index.end()) continue;
        index.erase(it);
        any = true;
    }
    if (!any) return;
    std::vector<Entry> kept;
    kept.reserve(index.size());
    for (auto& entry : entries) {
        // Only membership is asked here; the stored places still refer to the old list, which is
        // why reindex must follow the swap.
        if (index.count(entry.first)) kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
    reindex();
}

// Takes the places from the entry list, which decides the order. Names are unique there because
// set is the only way in.
void Classification::reindex() {
    index.clear();
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
}

namespace {

// Reads one known key: moves it out of `rest` when the reader takes it, so what
// stays in `rest` is what the record keeps as read.
template <typename Reader>
void take(json& rest, const char* key, Reader&& reader) {
    auto it = rest.find(key);
    if (it == rest.end()) return;
    // A refused value stays in `rest`, from where it reaches `extra` and is written back as read.
    if (reader(*it)) rest.erase(it);
}

bool read_string(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Collects into a local list, so a single item that is no string refuses the whole array and
// leaves `out` untouched: ["a", 1] reads nothing.
bool read_string_list(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    std::vector<std::string> items;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

bool read_real(const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

bool read_whole(const json& v, long long& out) {
    if (v.is_number_integer()) {
        out = v.get<long long>();
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
            out = static_cast<long long>(d);
            return true;
        }
    }
    return false;
}

json object_or_empty(const json& value) {
    return value.is_object() ? value : json::object();
}

// Writes the known keys in order (an unreadable one as read), then the rest.
class Writer {
  public:
    // Keeps a reference, so the record must outlive the writer.
    explicit Writer(const json& extra) : extra(extra) {}
    // A key in `extra` wins over the field's value. Assigning a field therefore changes nothing in
    // the output while `extra` still holds that key; erase it there first, as incremental_update
    // does.
    void put(const char* key, json value) {
        auto it = extra.find(key);
        out[key] = it != extra.end() ? *it : std::move(value);
    }
    // A key the record does not hold now: written only when it was read so.
    void keep(const char* key) {
        auto it = extra.find(key);
        if (it != extra.end()) out[key] = *it;
    }
    // Keys already written are passed over, so an unreadable known key is not moved from its
    // place. The result is moved out, so this is called once.
    json finish() {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (!out.contains(it.key())) out[it.key()] = it.value();
        }
        return std::move(out);
    }

  private:
    const json& extra;
    json out = json::object();
};

// Writes 4.0 as 4; 4.5, infinities and magnitudes from 9.0e15 up stay doubles, the same bound as
// in read_whole.
json whole_or_real(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
        return json(static_cast<long long>(v));
    return json(v);
}

}  // namespace

// Builds in a local map, so a bad value late in the object does not leave the earlier names in
// `out`.
bool classification_from_json(const json& value, Classification& out) {
    out = Classification{};
    if (!value.is_object()) return false;
    Classification read;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) return false;
        read.set(it.key(), it.value().get<std::string>());
    }
    out = std::move(read);
    return true;
}

json to_json(const Classification& classification) {
    json out = json::object();
    for (const auto& [name, type] : classification) out[name] = type;
    return out;
}

EntityNodeRecord node_from_json(const json& value) {
    EntityNodeRecord node;
    json rest = object_or_empty(value);
    take(rest, "id", [&](const json& v) { return read_string(v, node.id); });
    take(rest, "label", [&](const json& v) { return read_string(v, node.label); });
    take(rest, "type", [&](const json& v) { return read_string(v, node.type); });
    take(rest, "mentions", [&](const json& v) { return read_string_list(v, node.mentions); });
    take(rest, "segment_ids", [&](const json& v) { return read_string_list(v, node.segment_ids); });
    // Read through a local double because the field is optional: it stays empty when the value is
    // refused, which keeps an unset coordinate distinct from 0.
    take(rest, "x", [&](const json& v) {
        double d = 0;
        if (!read_real(v, d)) return false;
        node.x = d;
        return true;
    });
    take(rest, "y", [&](const json& v) {
        double d = 0;
        if (!read_real(v, d)) return false;
        node.y = d;
        return true;
    });
    node.extra = std::move(rest);
    return node;
}

json to_json(const EntityNodeRecord& node) {
    Writer w(node.extra);
    w.put("id", node.id);
    w.put("label", node.label);
    w.put("type", node.type);
    w.put("mentions", node.mentions);
    w.put("segment_ids", node.segment_ids);
    if (node.x)
        w.put("x", *node.x);
    else
        w.keep("x");
    if (node.y)
        w.put("y", *node.y);
    else
        w.keep("y");
    return w.finish();
}

EntityEdgeRecord edge_from_json(const json& value) {
    EntityEdgeRecord edge;
    // The field starts as 1 for edges made in code. Clearing it keeps a missing or unreadable
    // weight distinct from a stored 1, so to_json does not add a weight that was not there.
    edge.weight.reset();
    json rest = object_or_empty(value);
    take(rest, "source", [&](const json& v) { return read_string(v, edge.source); });
    take(rest, "target", [&](const json& v) { return read_string(v, edge.target); });
    take(rest, "weight", [&](const json& v) {
        long long w = 0;
        if (!read_whole(v, w)) return false;
        edge.weight = w;
        return true;
    });
    edge.extra = std::move(rest);
    return edge;
}

json to_json(const EntityEdgeRecord& edge) {
    Writer w(edge.extra);
    w.put("source", edge.source);
    w.put("target", edge.target);
    if (edge.weight)
        w.put("weight", *edge.weight);
    else
        w.keep("weight");
    return w.finish();
}

TimeSegmentRecord segment_from_json(const json& value) {
    TimeSegmentRecord seg;
    json rest = object_or_empty(value);
    take(rest, "id", [&](const json& v) { return read_string(v, seg.id); });
    take(rest, "label", [&](const json& v) { return read_string(v, seg.label); });
    take(rest, "start_offset", [&](const json& v) { return read_whole(v, seg.start_offset); });
    take(rest, "end_offset", [&](const json& v) { return read_whole(v, seg.end_offset); });
    take(rest, "source_key", [&](const json& v) { return read_string(v, seg.source_key); });
    // Read as a double whatever the position type; to_json picks the written form from
    // position_type.
    take(rest, "position", [&](const json& v) { return read_real(v, seg.position); });
    take(rest, "position_type", [&](const json& v) { return read_string(v, seg.position_type); });
    take(rest, "content_hash", [&](const json& v) { return read_string(v, seg.content_hash); });
    seg.extra = std::move(rest);
    return seg;
}

json to_json(const TimeSegmentRecord& seg) {
    Writer w(seg.extra);
    w.put("id", seg.id);
    w.put("label", seg.label);
    w.put("start_offset", seg.start_offset);
    w.put("end_offset", seg.end_offset);
    w.put("source_key", seg.source_key);
    // Index and word-count positions are whole numbers.
    if (seg.position_type == "even" || seg.position_type == "words")
        w.put("position", whole_or_real(seg.position));
    else
        w.put("position", seg.position);
    w.put("position_type", seg.position_type);
    w.put("content_hash", seg.content_hash);
    return w.finish();
}

BuildMetadata build_metadata_from_json(const json& value) {
    BuildMetadata meta;
    json rest = object_or_empty(value);
    take(rest, "source_keys", [&](const json& v) { return read_string_list(v, meta.source_keys); });
    take(rest, "time_mode", [&](const json& v) {
        // Null counts as read and leaves the optional empty, which to_json writes as null again.
        // If it were refused it would sit in `extra` and hide a mode set later.
        if (v.is_null()) return true;
        std::string mode;
        if (!read_string(v, mode)) return false;
        meta.time_mode = mode;
        return true;
    });
    take(rest, "time_split_level", [&](const json& v) {
        long long level = 0;
        // The range keeps the cast to int exact; a level outside it is refused, and the field
        // remains at its default of 1.
        if (!read_whole(v, level) || level < -1000000 || level > 1000000) return false;
        meta.time_split_level = static_cast<int>(level);
        return true;
    });
    take(rest, "time_regex", [&](const json& v) {
        if (v.is_null()) return true;
        std::string pattern;
        if (!read_string(v, pattern)) return false;
        meta.time_regex = pattern;
        return true;
    });
    take(rest, "spacing_mode", [&](const json& v) { return read_string(v, meta.spacing_mode); });
    meta.extra = std::move(rest);
    return meta;
}

json to_json(const BuildMetadata& meta) {
    Writer w(meta.extra);
    w.put("source_keys", meta.source_keys);
    // An unset mode or pattern is written as null, unlike an unset coordinate or weight, whose key
    // is left out.
    w.put("time_mode", meta.time_mode ? json(*meta.time_mode) : json(nullptr));
    w.put("time_split_level", meta.time_split_level);
    w.put("time_regex", meta.time_regex ? json(*meta.time_regex) : json(nullptr));
    w.put("spacing_mode", meta.spacing_mode);
    return w.finish();
}

EntityNetworkRecord network_from_json(const json& value) {
    EntityNetworkRecord net;
    json rest = object_or_empty(value);
    take(rest, "name", [&](const json& v) { return read_string(v, net.name); });
    take(rest, "nodes", [&](const json& v) {
        if (!v.is_array()) return false;
        // Checks each item before reading the first, so the array is taken whole or refused whole.
        // Stopping halfway would leave some nodes in the record and the same array in `extra`.
        // Edges and segments follow the same rule.
        for (const auto& item : v) {
            if (!item.is_object()) return false;
        }
        for (const auto& item : v) net.nodes.push_back(node_from_json(item));
        return true;
    });
    take(rest, "edges", [&](const json& v) {
        if (!v.is_array()) return false;
        for (const auto& item : v) {
            if (!item.is_object()) return false;
        }
        for (const auto& item : v) net.edges.push_back(edge_from_json(item));
        return true;
    });
    // When the map is refused, net.classification is empty and the object stays in `extra`.
    take(rest, "classification",
         [&](const json& v) { return classification_from_json(v, net.classification); });
    take(rest, "full_text", [&](const json& v) { return read_string(v, net.full_text); });
    take(rest, "segments", [&](const json& v) {
        if (!v.is_array()) return false;
        for (const auto& item : v) {
            if (!item.is_object()) return false;
        }
        for (const auto& item : v) net.segments.push_back(segment_from_json(item));
        return true;
    });
    take(rest, "build_metadata", [&](const json& v) {
        // Null passes as read and leaves the default metadata; other kinds than an object are
        // refused.
        if (v.is_null()) return true;
        if (!v.is_object()) return false;
        net.build_metadata = build_metadata_from_json(v);
        return true;
    });
    net.extra = std::move(rest);
    return net;
}

json to_json(const EntityNetworkRecord& net) {
    Writer w(net.extra);
    w.put("name", net.name);
    json nodes = json::array();
    for (const auto& node : net.nodes) nodes.push_back(to_json(node));
    // If `extra` still holds an unreadable "nodes", that is written in place of this list; the
    // same goes for the other keys put here.
    w.put("nodes", std::move(nodes));
    json edges = json::array();
    for (const auto& edge : net.edges) edges.push_back(to_json(edge));
    w.put("edges", std::move(edges));
    w.put("classification", to_json(net.classification));
    w.put("full_text", net.full_text);
    json segments = json::array();
    for (const auto& seg : net.segments) segments.push_back(to_json(seg));
    w.put("segments", std::move(segments));
    w.put("build_metadata", to_json(net.build_metadata));
    return w.finish();
}

}  // namespace orvex::entities
