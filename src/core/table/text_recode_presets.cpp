/*
 * Moves column settings and reviewed mappings between the dialog's terms and a JSON file keyed by
 * table. Settings go out through ColumnPreset, which trims them and builds the record, and come
 * back through read_column_preset, which accepts more kinds of value than are written. A mapping
 * lives inside its column's record, so a save that assigns the whole record drops it, and
 * save_mapping must run after save_all or save_column for both to last. Nothing is held in memory
 * but the path: each save or load reads the file again.
 */
#include "core/table/text_recode_presets.h"

#include "core/settings/json_object_file.h"
#include "support/error.h"
#include "support/text.h"

#include <unordered_map>

namespace core {

namespace {

// "columns" starts as an empty object so that a record made here passes the check in save_column
// and can take named entries at once.
support::json new_record(const std::string& global_model) {
    return support::json{{"global_model", global_model}, {"columns", support::json::object()}};
}

}  // namespace

ColumnPreset ColumnPreset::of_row(const std::string& goal, const std::string& batch, const std::string& skip,
                                  const std::string& model, bool selected, bool review) {
    ColumnPreset p;
    p.goal = support::text::strip(goal);
    p.batch = support::text::strip(batch);
    // Tested after trimming, so an entry of blanks also becomes "30". Other text is kept
    // unchecked: " 12 " is stored as "12" and "abc" as "abc".
    if (p.batch.empty()) p.batch = "30";
    p.skip = support::text::strip(skip);
    p.model = model;
    p.selected = selected;
    p.review = review;
    return p;
}

support::json ColumnPreset::to_json() const {
    return support::json{{"goal", goal},   {"batch", batch},       {"skip", skip},
                         {"model", model}, {"selected", selected}, {"review", review}};
}

std::optional<ColumnPresetFields> read_column_preset(const support::json& record,
                                                     ColumnPresetFields* partial) {
    ColumnPresetFields fields;
    // Each exit goes through here, so *partial is written on success too, and holds no fields when
    // the record is not an object.
    auto done = [&](bool ok) -> std::optional<ColumnPresetFields> {
        if (partial) *partial = fields;
        if (!ok) return std::nullopt;
        return fields;
    };
    if (!record.is_object()) return done(false);
    // Treats a missing key and a null alike: the field stays unset and reading goes on, while a
    // value of the wrong kind ends it.
    auto present = [&](const char* key) -> const support::json* {
        auto it = record.find(key);
        return it == record.end() || it->is_null() ? nullptr : &*it;
    };
    auto text = [&](const char* key, std::optional<std::string>& into) {
        const support::json* v = present(key);
        if (!v) return true;
        if (!v->is_string()) return false;
        into = v->get<std::string>();
        return true;
    };
    // Numbers count as flags too: 0 is false and any other number, such as 1, is true.
    auto flag = [&](const char* key, std::optional<bool>& into) {
        const support::json* v = present(key);
        if (!v) return true;
        if (v->is_boolean())
            into = v->get<bool>();
        else if (v->is_number())
            into = v->get<double>() != 0;
        else
            return false;
        return true;
    };
    if (!text("goal", fields.goal)) return done(false);
    if (const support::json* batch = present("batch")) {
        // to_json writes the batch as text, but a number is also taken and turned into text.
        if (batch->is_string())
            fields.batch = batch->get<std::string>();
        else if (batch->is_number())
            fields.batch = mapping_value_text(*batch);
        else
            return done(false);
    }
    // The chain stops at the first field that fails, so the order decides what *partial holds: a
    // numeric "model" leaves skip set, but selected and review unset even when their values are
    // good.
    if (!text("skip", fields.skip) || !text("model", fields.model) || !flag("selected", fields.selected) ||
        !flag("review", fields.review))
        return done(false);
    return done(true);
}

TextRecodePresets::TextRecodePresets(std::string path) : file(std::move(path)) {}

std::string TextRecodePresets::default_path() {
    return active_data_file(TEXT_RECODE_PRESETS_FILE);
}

std::optional<support::json> TextRecodePresets::table_record(const std::string& table) const {
    ObjectFileRead read = read_object_file(file);
    if (!read.ok) return std::nullopt;
    auto it = read.object.find(table);
    // A null or an empty object counts as no record. A value of another kind, such as a string, is
    // returned as it stands, so callers must test is_object() before looking inside, as
    // load_mapping does.
    if (it == read.object.end() || it->is_null() || (it->is_object() && it->empty())) return std::nullopt;
    return *it;
}

bool TextRecodePresets::save_all(const std::string& table, const std::string& global_model,
                                 const std::vector<std::pair<std::string, ColumnPreset>>& columns,
                                 std::string* error) {
    ObjectFileRead read = read_object_file(file);
    if (!read.ok) return support::fail(error, read.error);
    support::json record = new_record(global_model);
    // A column name listed twice keeps its last settings.
    for (const auto& [name, preset] : columns) record["columns"][name] = preset.to_json();
    read.object[table] = std::move(record);
    return write_object_file(file, read.object, error);
}

bool TextRecodePresets::save_column(const std::string& table, const std::string& global_model,
                                    const std::string& column, const ColumnPreset& preset,
                                    std::string* error) {
    ObjectFileRead read = read_object_file(file);
    if (!read.ok) return support::fail(error, read.error);
    // The Global Model is used only for a new record; an existing one keeps the model it was saved
    // with.
    if (!read.object.contains(table)) read.object[table] = new_record(global_model);
    support::json& record = read.object[table];
    // The order of the tests matters: the subscript is reached only for an object that has the
    // key, so the check itself adds nothing to the record.
    if (!record.is_object() || !record.contains("columns") || !record["columns"].is_object())
        return support::fail(error, "The saved preset of this table has no column settings.");
    record["columns"][column] = preset.to_json();
    return write_object_file(file, read.object, error);
}

bool TextRecodePresets::save_mapping(const std::string& table, const std::string& global_model,
                                     const std::string& column, const TextMapping& mapping,
                                     std::string* error) {
    ObjectFileRead read = read_object_file(file);
    if (!read.ok) return support::fail(error, read.error);
    if (!read.object.contains(table)) read.object[table] = new_record(global_model);
    support::json& record = read.object[table];
    if (!record.is_object()) return support::fail(error, "The saved preset of this table is not an object.");
    // Unlike save_column, this replaces a missing or unusable "columns" value with an empty object
    // instead of failing.
    if (!record.contains("columns") || !record["columns"].is_object())
        record["columns"] = support::json::object();
    support::json& columns = record["columns"];
    // A column first made here holds nothing but its mapping; read_column_preset accepts such a
    // record and returns every field unset.
    if (!columns.contains(column) || !columns[column].is_object()) columns[column] = support::json::object();
    columns[column]["mapping"] = mapping_json(mapping);
    return write_object_file(file, read.object, error);
}

std::optional<TextMapping> TextRecodePresets::load_mapping(const std::string& table,
                                                           const std::string& column) const {
    auto record = table_record(table);
    if (!record || !record->is_object()) return std::nullopt;
    auto columns = record->find("columns");
    if (columns == record->end() || !columns->is_object()) return std::nullopt;
    auto col = columns->find(column);
    if (col == columns->end() || !col->is_object()) return std::nullopt;
    auto mapping = col->find("mapping");
    if (mapping == col->end() || !mapping->is_object()) return std::nullopt;
    return text_mapping_of_json(*mapping);
}

TextMapping overlay_saved_mapping(TextMapping model_mapping, const std::optional<TextMapping>& saved) {
    // An empty saved mapping has the same effect as none.
    if (!saved || saved->empty()) return model_mapping;
    // The keys and pointers refer into *saved instead of copying it, so *saved must stay unchanged
    // while the lookup is in use. If an old value occurs twice there, the later entry wins.
    std::unordered_map<std::string_view, const std::string*> by_old;
    for (const auto& [old_value, new_value] : *saved) by_old[old_value] = &new_value;
    // Only new values change; entries are neither added nor removed. With a->X, b->Y from the
    // model and b->Z, c->W saved, the result is a->X, b->Z.
    for (auto& [old_value, new_value] : model_mapping) {
        auto it = by_old.find(old_value);
        if (it != by_old.end()) new_value = *it->second;
    }
    return model_mapping;
}

}  // namespace core
