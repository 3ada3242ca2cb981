/*
 * Reads saved networks, reduces one to pairs of name and type, and finds where those names occur
 * in a text. read_saved_networks supplies the JSON, entity_types flattens one network, and
 * entity_ranges looks for all its names in a single pass of NameAutomaton and groups the hits by
 * tag. Names and text go through the same fold_case before the search. As that keeps the number of
 * units, a range found in the folded text also holds in the original.
 */
#include "core/writer/entity_highlight.h"

#include "core/network/entity_network_store.h"
#include "core/writer/find_text.h"
#include "support/fs.h"
#include "support/text.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

namespace core::writer {

namespace {

// Code points from 0x10000 up become two units. U+1F600 less 0x10000 is 0xF600; its upper bits
// give 0xD83D and its lower ten 0xDE00.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (char32_t cp : support::text::to_u32(text)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A value that is no object, a missing member and a member of another type all read as an empty
// string, so callers have one case to test.
std::string string_member(const support::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All names in one automaton (a trie with failure links); the matches of each
// name are then kept left to right without overlapping each other.
class NameAutomaton {
  public:
    explicit NameAutomaton(const std::vector<std::u16string>& names) {
        // Node 0 is the root. Links are indexes rather than pointers, because the nodes move when
        // the vector grows.
        nodes.emplace_back();
        for (size_t n = 0; n < names.size(); ++n) {
            size_t at = 0;
            for (char16_t unit : names[n]) {
                auto it = nodes[at].next.find(unit);
                if (it == nodes[at].next.end()) {
                    // Growing the vector may invalidate references to its nodes, so nodes[at] is
                    // looked up again afterwards and the iterator is replaced.
                    nodes.emplace_back();
                    it = nodes[at].next.emplace(unit, nodes.size() - 1).first;
                }
                at = it->second;
            }
            // Equal names end at the same node, hence a list of name indexes.
            nodes[at].names.push_back(n);
        }
        // Breadth first: failure links and the nearest node below with names.
        std::vector<size_t> queue;
        // The root's children keep the default failure link of 0 and start the queue.
        for (auto& [unit, child] : nodes[0].next) queue.push_back(child);
        for (size_t q = 0; q < queue.size(); ++q) {
            const size_t at = queue[q];
            for (auto& [unit, child] : nodes[at].next) {
                // A parent leaves the queue before its children, so its failure link is final
                // here. With the names "he" and "she", the node for "sh" fails to "h", and so the
                // node for "she" fails to "he".
                size_t f = nodes[at].fail;
                while (f != 0 && !nodes[f].next.count(unit)) f = nodes[f].fail;
                auto it = nodes[f].next.find(unit);
                nodes[child].fail = it != nodes[f].next.end() && it->second != child ? it->second : 0;
                const size_t fail = nodes[child].fail;
                // Skips nodes that end no name, so scan visits only those with something to
                // report. The failure node is nearer the root than the child, so its own output
                // link is already set.
                nodes[child].output = nodes[fail].names.empty() ? nodes[fail].output : fail;
                queue.push_back(child);
            }
        }
    }

    // Calls found(name, end) for every occurrence, ends ascending.
    template <typename Found>
    void scan(std::u16string_view text, Found&& found) const {
        size_t at = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i];
            // When no name goes on with this unit, falls back to ever shorter suffixes that still
            // begin a name, down to the root. The position in the text never moves back.
            while (true) {
                auto it = nodes[at].next.find(unit);
                if (it != nodes[at].next.end()) {
                    at = it->second;
                    break;
                }
                if (at == 0) break;
                at = nodes[at].fail;
            }
            // Reports the longest name ending here first, then the shorter ones: "she", then "he".
            // Index 0 ends the chain, so a name stored at the root would not be reported;
            // entity_ranges leaves empty names out.
            for (size_t o = nodes[at].names.empty() ? nodes[at].output : at; o != 0; o = nodes[o].output)
                for (size_t name : nodes[o].names) found(name, i + 1);
        }
    }

  private:
    struct Node {
        std::unordered_map<char16_t, size_t> next;
        size_t fail = 0;
        size_t output = 0;  // nearest node on the failure chain that ends names; 0 for none
        std::vector<size_t> names;
    };
    std::vector<Node> nodes;
};

}  // namespace

SavedNetworks read_saved_networks(const std::string& path) {
    SavedNetworks out;
    std::optional<support::json> data;
    {
        // Held across both the existence test and the read, so that code taking the same lock
        // cannot change the file between the two.
        std::lock_guard<std::recursive_mutex> hold(entity_store_lock());
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            out.message = NO_NETWORK_FILE_TEXT;
            return out;
        }
        const auto text = support::read_file(path);
        // A failed read leaves data empty and ends in the same message as content that is not a
        // JSON object.
        if (text) data = support::parse_json(*text);
    }
    if (!data || !data->is_object()) {
        out.message = NETWORKS_UNREADABLE_TEXT;
        return out;
    }
    auto it = data->find("networks");
    if (it != data->end() && it->is_array())
        for (const auto& network : *it) out.networks.push_back(network);
    // A "networks" member that is missing, not an array or empty gets the same message.
    if (out.networks.empty()) out.message = NO_NETWORKS_TEXT;
    return out;
}

std::string network_label(const support::json& network) {
    const std::string name = string_member(network, "name");
    return name.empty() ? UNNAMED_NETWORK : name;
}

std::vector<std::pair<std::string, std::string>> entity_types(const support::json& network) {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, size_t> place;
    // A name seen again keeps its place and takes the newer type, so classification, read last,
    // wins over the nodes. A classification that is not a string blanks the type, and
    // entity_ranges then skips that name.
    auto set = [&](const std::string& name, const std::string& type) {
        auto [it, added] = place.emplace(name, out.size());
        if (added)
            out.emplace_back(name, type);
        else
            out[it->second].second = type;
    };
    if (!network.is_object()) return out;
    if (auto nodes = network.find("nodes"); nodes != network.end() && nodes->is_array())
        for (const auto& node : *nodes) {
            if (!node.is_object()) continue;
            auto id = node.find("id");
            if (id == node.end() || !id->is_string()) continue;
            set(id->get<std::string>(), string_member(node, "type"));
        }
    if (auto classes = network.find("classification"); classes != network.end() && classes->is_object())
        for (const auto& [name, type] : classes->items())
            set(name, type.is_string() ? type.get<std::string>() : "");
    return out;
}

// The comparison is case-sensitive: "People" gives a tag, "people" gives none.
std::optional<std::string> entity_tag(const std::string& type) {
    std::string tag = "entity_" + type;
    std::replace(tag.begin(), tag.end(), ' ', '_');
    for (const auto& [name, colour] : ENTITY_TAGS)
        if (tag == name) return tag;
    return std::nullopt;
}

std::vector<std::pair<std::string, TextRanges>> entity_ranges(
    std::u16string_view text, const std::vector<std::pair<std::string, std::string>>& types) {
    std::vector<std::u16string> names;
    std::vector<size_t> tag_of;  // per name, its place in ENTITY_TAGS
    for (const auto& [name, type] : types) {
        if (name.empty() || type.empty()) continue;
        const auto tag = entity_tag(type);
        if (!tag) continue;
        std::u16string folded = fold_case(to_utf16(name));
        if (folded.empty()) continue;
        // names and tag_of must stay in step. entity_tag lets through only tags from ENTITY_TAGS,
        // whose entries differ, so the loop adds exactly one index per name.
        names.push_back(std::move(folded));
        for (size_t t = 0; t < ENTITY_TAGS.size(); ++t)
            if (*tag == ENTITY_TAGS[t].first) tag_of.push_back(t);
    }
    std::vector<TextRanges> per_tag(ENTITY_TAGS.size());
    if (!names.empty()) {
        const std::u16string folded = fold_case(text);
        std::vector<long long> last_end(names.size(), 0);
        NameAutomaton automaton(names);
        automaton.scan(folded, [&](size_t name, size_t end) {
            const long long start = static_cast<long long>(end - names[name].size());
            // Occurrences of one name arrive in ascending order, so its last end is all that has
            // to be remembered. For "ana" in "banana", [1, 4) is kept and [3, 6) dropped. Ranges
            // of different names may still overlap.
            if (start < last_end[name]) return;  // overlaps the previous occurrence of this name
            last_end[name] = static_cast<long long>(end);
            per_tag[tag_of[name]].emplace_back(start, static_cast<long long>(end));
        });
    }
    std::vector<std::pair<std::string, TextRanges>> out;
    // The result follows the order of ENTITY_TAGS, not that of the hits.
    for (size_t t = 0; t < ENTITY_TAGS.size(); ++t)
        if (!per_tag[t].empty()) out.emplace_back(ENTITY_TAGS[t].first, std::move(per_tag[t]));
    return out;
}

std::string highlighted_text(size_t entities) {
    return "Highlighted " + std::to_string(entities) + " entities.";
}

}  // namespace core::writer
