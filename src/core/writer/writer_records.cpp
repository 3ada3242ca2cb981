/*
 * Converts the writer's edit and note records to JSON and back. Writing goes through the two
 * to_json overloads, which the list functions call for one entry after another from a given index
 * on. Reading takes one value at a time and fills a record field by field through the small
 * helpers at the top, so edits and notes treat missing and mistyped fields alike. Nothing here
 * keeps state or applies the record limits.
 */
#include "core/writer/writer_records.h"

namespace core::writer {

namespace {

using support::json;

json position_json(const WriterPosition& position) {
    return position ? json(*position) : json(nullptr);
}

// A missing key, a null and a value of another type all give nullopt. The string is taken as it
// stands, without a test for the line.col form; parse_index makes that test.
WriterPosition position_of(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string string_of(const json& object, const char* key, const std::string& fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// JSON true alone counts: a missing key, the number 1 and the string "true" read as false.
bool true_flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Writer and reader both take the key from here, so a note must be read with the kind it was
// written with; under the other kind its text comes back empty.
const char* note_text_key(NoteKind kind) {
    return kind == NoteKind::Comment ? "feedback" : "result";
}

const char* note_default_action(NoteKind kind) {
    return kind == NoteKind::Comment ? "Critique" : "Research";
}

json to_json(const EditRecord& record) {
    json out = json::object();
    out["before"] = record.before;
    out["after"] = record.after;
    out["action"] = record.action;
    out["start_index"] = position_json(record.start_index);
    out["end_index"] = position_json(record.end_index);
    // No list and an empty list stay distinct: nullopt is written as null and reads back as
    // nullopt, while an empty vector is written as [] and reads back as an empty vector.
    if (record.anchor_node_ids) {
        out["anchor_node_ids"] = *record.anchor_node_ids;
    } else {
        out["anchor_node_ids"] = nullptr;
    }
    if (record.local_offsets) {
        json pairs = json::array();
        for (const auto& [start, end] : *record.local_offsets) pairs.push_back(json::array({start, end}));
        out["local_offsets"] = std::move(pairs);
    } else {
        out["local_offsets"] = nullptr;
    }
    // Leaving out a false flag loses nothing, because true_flag reads the missing key as false.
    if (record.accepted) out["accepted"] = true;
    if (record.rejected) out["rejected"] = true;
    return out;
}

json to_json(const NoteRecord& record, NoteKind kind) {
    json out = json::object();
    out["action"] = record.action;
    out["snippet"] = record.snippet;
    out[note_text_key(kind)] = record.text;
    out["start_index"] = position_json(record.start_index);
    out["end_index"] = position_json(record.end_index);
    if (record.web_search) out["web_search"] = true;
    return out;
}

std::optional<EditRecord> edit_record_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    EditRecord record;
    record.before = string_of(value, "before");
    record.after = string_of(value, "after");
    record.action = string_of(value, "action", "Edit");
    record.start_index = position_of(value, "start_index");
    record.end_index = position_of(value, "end_index");
    if (auto it = value.find("anchor_node_ids"); it != value.end() && it->is_array()) {
        std::vector<std::string> ids;
        for (const auto& id : *it)
            if (id.is_string()) ids.push_back(id.get<std::string>());
        record.anchor_node_ids = std::move(ids);
    }
    if (auto it = value.find("local_offsets"); it != value.end() && it->is_array()) {
        std::vector<std::pair<long long, long long>> pairs;
        for (const auto& pair : *it) {
            // Size and types are tested before get is called. With [[2, 9], [4], [1, 2.5]] the
            // pair 2, 9 is kept and the other two are dropped.
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() &&
                pair[1].is_number_integer())
                pairs.emplace_back(pair[0].get<long long>(), pair[1].get<long long>());
        }
        record.local_offsets = std::move(pairs);
    }
    record.accepted = true_flag(value, "accepted");
    record.rejected = true_flag(value, "rejected");
    return record;
}

std::optional<NoteRecord> note_record_from_json(const json& value, NoteKind kind) {
    if (!value.is_object()) return std::nullopt;
    NoteRecord record;
    record.action = string_of(value, "action", note_default_action(kind));
    record.snippet = string_of(value, "snippet");
    record.text = string_of(value, note_text_key(kind));
    record.start_index = position_of(value, "start_index");
    record.end_index = position_of(value, "end_index");
    record.web_search = true_flag(value, "web_search");
    return record;
}

json edits_to_json(const std::vector<EditRecord>& list, size_t from) {
    json out = json::array();
    // With five records and from = 3, entries 3 and 4 are written; a from at or past the end gives
    // an empty array.
    for (size_t i = from; i < list.size(); ++i) out.push_back(to_json(list[i]));
    return out;
}

json notes_to_json(const std::vector<NoteRecord>& list, NoteKind kind, size_t from) {
    json out = json::array();
    for (size_t i = from; i < list.size(); ++i) out.push_back(to_json(list[i], kind));
    return out;
}

}  // namespace core::writer
