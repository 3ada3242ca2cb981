#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The general settings dialog without widgets: the values it shows, the region
// refresh, the save with its data-folder move, and the texts of its boxes.
namespace core {

inline constexpr const char* DEFAULT_REGION = "us-central1";
inline constexpr const char* TOOLTIPS_ON = "On";
inline constexpr const char* TOOLTIPS_OFF = "Off";

// The data files kept in the active data folder; a move copies these.
inline constexpr const char* DATA_FOLDER_FILES[] = {
    "user_settings.json",       "token.json",           "style_profile.json",
    "orvex_state.json",         "orvex_history.json",   "model_visibility.json",
    "text_recode_presets.json", "dialog_geometry.json",
};

// The dialog's fields as texts, as the widgets hold them.
struct GeneralSettingsForm {
    std::string project_id;
    std::string region;
    std::string ollama_url;
    std::string data_dir;
    std::string tooltips = TOOLTIPS_ON;
    std::string delay = "500";
    bool operator==(const GeneralSettingsForm&) const = default;
};

// The fields as the dialog opens: the store's values, the region "us-central1"
// when none is set, the active data folder.
GeneralSettingsForm current_general_settings();

// VERTEX_REGIONS, with a current region that is not among them in front.
std::vector<std::string> region_choices(const std::string& current);

// The entry's whole number clamped to 0..5000; 500 when empty or no whole number.
int tooltip_delay_from_text(const std::string& text);
// "on" in any case after trimming.
bool tooltips_on(const std::string& choice);

// Copies each of DATA_FOLDER_FILES that stands in `from` and not yet in `to`,
// keeping its modification time and permissions (the token file owner-only
// whatever its source says). A failed copy prints "[DataDir] Failed to copy
// {fname}: {e}" and the others go on. The names copied, in list order.
std::vector<std::string> copy_missing_data_files(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// The settings that a save or a region refresh records.
struct RecordedSettings {
    std::string project_id;
    std::string region;
    std::string credentials_path;
    std::string ollama_url;
    std::string data_dir;
    std::optional<bool> tooltip_enabled;
    std::optional<long long> tooltip_delay_ms;
};

// Writes them into the active data folder's settings file and, when that folder
// is not the default one, into the default folder's file that start-up reads.
// False with *error when a write failed.
bool record_general_settings(const RecordedSettings& values, std::string* error = nullptr);

// A box for the dialog to show.
struct SettingsMessage {
    enum class Kind { Info, Error };
    Kind kind = Kind::Info;
    std::string title;
    std::string text;
    // The dialog closes after the box (a successful save).
    bool close_dialog = false;
    bool operator==(const SettingsMessage&) const = default;
};

struct GeneralSettingsHooks {
    // Writes the workspace state and the run history as at close; false with
    // *error when that failed. Empty: nothing to write.
    std::function<bool(std::string* error)> save_state;
    // The rebuild after a save (new sign-in, engine hub, workspace reload).
    std::function<void()> on_save;
    // A region refresh: a new model discovery.
    std::function<void()> on_refresh_models;
    // Claims a new data folder for this process before anything is copied
    // there; false when another running instance holds it. Empty: no claim.
    std::function<bool(const std::string& dir)> claim_folder;
};

// "Refresh models from region": the store takes the project and region, the
// settings are recorded, the models are fetched again.
SettingsMessage refresh_region(const GeneralSettingsForm& form, const GeneralSettingsHooks& hooks);

// "Save Settings". The box says "Saved" only when every settings file was written.
SettingsMessage save_general_settings(const GeneralSettingsForm& form, const GeneralSettingsHooks& hooks);

}  // namespace core
