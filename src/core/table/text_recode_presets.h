#pragma once

#include "core/table/mapping_exchange.h"
#include "support/json_io.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

inline constexpr const char* TEXT_RECODE_PRESETS_FILE = "text_recode_presets.json";

// One column's settings as the text recode dialog saves them.
struct ColumnPreset {
    std::string goal;
    std::string batch = "30";
    std::string skip;
    std::string model = "(Global)";
    bool selected = false;
    bool review = false;

    // From the widgets' values: goal, batch and skip trimmed, an empty batch as "30".
    static ColumnPreset of_row(const std::string& goal, const std::string& batch, const std::string& skip,
                               const std::string& model, bool selected, bool review);
    support::json to_json() const;
};

// The fields of a saved column record that are present and not null, in the
// dialog's terms (batch as text). None when a field has a kind the dialog
// cannot take; the fields read before it are kept in *partial.
struct ColumnPresetFields {
    std::optional<std::string> goal, batch, skip, model;
    std::optional<bool> selected, review;
};
std::optional<ColumnPresetFields> read_column_preset(const support::json& record,
                                                     ColumnPresetFields* partial = nullptr);

// text_recode_presets.json: per table key, the dialog's Global Model and its
// columns' settings, and per column a reviewed mapping. Every save reads the
// file's object, changes one record and writes the whole object back; a file
// that cannot be read as a JSON object makes every save fail before anything
// is written, so a damaged file is never overwritten. Window thread only.
class TextRecodePresets {
  public:
    explicit TextRecodePresets(std::string path = default_path());
    // In the active data folder (the working folder when unknown).
    static std::string default_path();
    const std::string& path() const { return file; }

    // The table's record when the file holds a non-empty object under that key.
    std::optional<support::json> table_record(const std::string& table) const;

    // "Save all": the table's record becomes exactly these settings (saved mappings go).
    bool save_all(const std::string& table, const std::string& global_model,
                  const std::vector<std::pair<std::string, ColumnPreset>>& columns,
                  std::string* error = nullptr);
    // One column's record replaced (its saved mapping goes); a missing table
    // record is made with the Global Model. A record without "columns" fails.
    bool save_column(const std::string& table, const std::string& global_model, const std::string& column,
                     const ColumnPreset& preset, std::string* error = nullptr);
    // The column's "mapping" set, its other fields kept; missing levels are made.
    bool save_mapping(const std::string& table, const std::string& global_model, const std::string& column,
                      const TextMapping& mapping, std::string* error = nullptr);
    // The column's saved mapping; none when anything on the way is missing or unreadable.
    std::optional<TextMapping> load_mapping(const std::string& table, const std::string& column) const;

  private:
    std::string file;
};

// The model's mapping with every old value that the saved mapping also holds
// taking the saved new value; saved entries for other old values are ignored.
TextMapping overlay_saved_mapping(TextMapping model_mapping, const std::optional<TextMapping>& saved);

}  // namespace core
