/*
 * Moves a column's old-to-new value mapping between an ordered list of text pairs, the engine's
 * ValueMap and JSON, and reads and writes it as a JSON or CSV file. Whatever the source, the new
 * values end up as texts: JSON values go through mapping_value_text, while CSV rows go through a
 * builder that merges repeated old values. Export and import both pick the form from the file
 * name, so a file is read back correctly only while its extension still matches its content.
 */
#include "core/table/mapping_exchange.h"

#include "orvex_engine/data/csv_exchange.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/text.h"

#include <algorithm>
#include <unordered_map>

namespace core {

std::string mapping_value_text(const support::json& value) {
    if (value.is_array() || value.is_object()) return support::dump_json(value);
    return orvex::mapped_value_text(value).value_or(std::string());
}

TextMapping text_mapping_of(const orvex::ValueMap& values) {
    TextMapping out;
    out.reserve(values.size());
    for (const auto& [old_value, new_value] : values)
        out.emplace_back(old_value, mapping_value_text(new_value));
    return out;
}

TextMapping text_mapping_of_json(const support::json& object) {
    TextMapping out;
    out.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        out.emplace_back(it.key(), mapping_value_text(*it));
    return out;
}

orvex::ValueMap value_map_of(const TextMapping& mapping) {
    orvex::ValueMap out;
    // Assignment lets the last entry win should an old value occur twice.
    for (const auto& [old_value, new_value] : mapping) out[old_value] = new_value;
    return out;
}

support::json mapping_json(const TextMapping& mapping) {
    // Each old value is there once, so the members go in without json's
    // member-by-member search, which is linear.
    support::json out = support::json::object();
    auto& members = out.get_ref<support::json::object_t&>();
    // Nothing here looks for an existing member, so a repeated old value would give two members of
    // the same name.
    members.reserve(mapping.size());
    for (const auto& [old_value, new_value] : mapping) members.emplace_back(old_value, new_value);
    return out;
}

TextMapping sorted_mapping(TextMapping mapping) {
    std::sort(mapping.begin(), mapping.end());
    return mapping;
}

std::string mapping_exchange_json(const std::string& column, const TextMapping& mapping) {
    // Written piece by piece: a json object finds each member by a linear search.
    std::string out;
    support::JsonStream s(out, 2);
    s.begin_object();
    s.key("column");
    s.value(column);
    s.key("mapping");
    s.begin_object();
    for (const auto& [old_value, new_value] : mapping) {
        s.key(old_value);
        s.value(new_value);
    }
    s.end_object();
    s.end_object();
    s.finish();
    return out;
}

std::string mapping_exchange_csv(const TextMapping& mapping) {
    std::string out;
    orvex::append_csv_row(out, std::vector<std::string_view>{"original", "new"});
    // The sorted copy is a temporary that the loop keeps alive, so the views into its strings hold
    // while each row is appended.
    for (const auto& [old_value, new_value] : sorted_mapping(mapping))
        orvex::append_csv_row(out, std::vector<std::string_view>{old_value, new_value});
    return out;
}

namespace {

// Later entries for an old value replace earlier ones in their place.
class MappingBuilder {
  public:
    void set(std::string old_value, std::string new_value) {
        // The size before the append is the position the new entry will get. The index copies the
        // key, which leaves old_value free to be moved into the list. Setting a=1, b=2, a=3 leaves
        // a=3, b=2.
        auto [it, added] = index.try_emplace(old_value, out.size());
        if (added)
            out.emplace_back(std::move(old_value), std::move(new_value));
        else
            out[it->second].second = std::move(new_value);
    }
    // Moves the list out but leaves the index filled, so set must not be called afterwards.
    TextMapping take() { return std::move(out); }

  private:
    TextMapping out;
    std::unordered_map<std::string, size_t> index;
};

}  // namespace

std::optional<TextMapping> parse_mapping_exchange(std::string_view text, bool csv, std::string* error) {
    if (csv) {
        auto rows = orvex::read_csv(text, ',', error);
        if (!rows) return std::nullopt;
        MappingBuilder mapping;
        // Starting at 1 skips the header row; with no further rows the result is an empty mapping,
        // not none.
        for (size_t r = 1; r < rows->size(); ++r) {
            const auto& row = (*rows)[r];
            // Trimming comes before the lookup, so " a" and "a" are the same old value. Fields
            // after the second are ignored.
            if (row.size() >= 2) mapping.set(support::text::strip(row[0]), support::text::strip(row[1]));
        }
        return mapping.take();
    }
    auto parsed = support::parse_json(text, error);
    if (!parsed) return std::nullopt;
    if (!parsed->is_object()) {
        support::set_error(error, "The file does not hold a JSON object.");
        return std::nullopt;
    }
    auto member = parsed->find("mapping");
    // A plain {"a": "b"} is itself the mapping. A "column" next to "mapping" is not read, so a
    // file exported for one column can be imported for another.
    const support::json& object = member == parsed->end() ? *parsed : *member;
    if (!object.is_object()) {
        support::set_error(error, "The file's \"mapping\" is not a JSON object.");
        return std::nullopt;
    }
    return text_mapping_of_json(object);
}

bool export_mapping_file(const std::string& path, const std::string& column, const TextMapping& mapping,
                         std::string* error) {
    // The CSV form drops the column name and the mapping's order; the JSON form keeps both.
    const std::string text = orvex::is_csv_file_name(path) ? mapping_exchange_csv(mapping)
                                                           : mapping_exchange_json(column, mapping);
    return support::atomic_write_file(path, text, error);
}

std::optional<TextMapping> import_mapping_file(const std::string& path, std::string* error) {
    auto text = support::read_file(path, error);
    if (!text) return std::nullopt;
    return parse_mapping_exchange(*text, orvex::is_csv_file_name(path), error);
}

}  // namespace core
