/*
 * Carries the dialog's texts into the config store and the settings files, and moves the data
 * folder when another one is entered. Both refresh_region and save_general_settings resolve blank
 * fields first, set the store, record through record_general_settings, run their hook and return a
 * box. The save adds a strict order in between: write the workspace, claim the new folder, copy
 * the files, switch to it, and then record. The config store is the shared state, and its active
 * data folder decides where recording goes.
 */
#include "core/preferences/general_settings.h"

#include "core/online/startup.h"
#include "core/settings/config.h"
#include "orvex_engine/data/chunkers.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <system_error>

namespace core {

namespace fs = std::filesystem;
namespace text = support::text;

namespace {

// Has to match the token's entry in DATA_FOLDER_FILES: copy_missing_data_files compares the two to
// choose the owner-only copy, and a mismatch would give the token its source's permissions.
constexpr const char* TOKEN_FILE_NAME = "token.json";

// The folder as an absolute path without "." and ".." parts, links resolved
// where the folder exists, so that two spellings of one folder compare equal.
fs::path comparable(const fs::path& dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) absolute = dir;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    // "dir/" and "dir" are one folder.
    if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
    return resolved;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    return comparable(a) == comparable(b);
}

// A blank field falls back to the stored project, so clearing the field does not clear the
// setting.
std::string project_of(const GeneralSettingsForm& form) {
    std::string project = text::strip(form.project_id);
    return project.empty() ? config::GCP_PROJECT_ID.get() : project;
}

std::string region_of(const GeneralSettingsForm& form) {
    std::string region = text::strip(form.region);
    if (region.empty()) region = config::GCP_LOCATION.get();
    return region.empty() ? DEFAULT_REGION : region;
}

// Copies content first, then permissions, then the modification time, since writing the content
// would set a new time. A failure at one of these steps gives false with its text in error, even
// when the content is already written.
bool copy_one(const fs::path& source, const fs::path& target, bool owner_only, std::string& error) {
    auto bytes = support::read_file(source.string(), &error);
    if (!bytes) return false;
    if (!support::atomic_write_file(target.string(), *bytes, &error, owner_only)) return false;
    std::error_code ec;
    // An owner-only target keeps the permissions it was written with; taking over the source's
    // could open it to other users.
    if (!owner_only) {
        const fs::perms perms = fs::status(source, ec).permissions();
        if (!ec) fs::permissions(target, perms, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
    }
    const auto modified = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(target, modified, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

SettingsMessage error_box(std::string text) {
    return {SettingsMessage::Kind::Error, "Error", std::move(text), false};
}

}  // namespace

GeneralSettingsForm current_general_settings() {
    GeneralSettingsForm form;
    form.project_id = config::GCP_PROJECT_ID.get();
    form.region = config::GCP_LOCATION.get();
    if (form.region.empty()) form.region = DEFAULT_REGION;
    form.ollama_url = config::OLLAMA_BASE_URL.get();
    form.data_dir = config::get_data_dir();
    form.tooltips = config::TOOLTIP_ENABLED.get() ? TOOLTIPS_ON : TOOLTIPS_OFF;
    form.delay = std::to_string(config::TOOLTIP_DELAY_MS.get());
    return form;
}

std::vector<std::string> region_choices(const std::string& current) {
    std::vector<std::string> regions = config::VERTEX_REGIONS.get();
    if (!current.empty() && std::find(regions.begin(), regions.end(), current) == regions.end())
        regions.insert(regions.begin(), current);
    return regions;
}

int tooltip_delay_from_text(const std::string& value) {
    const std::string trimmed = text::strip(value);
    if (trimmed.empty()) return config::DEFAULT_TOOLTIP_DELAY_MS;
    const std::optional<long long> number = orvex::parse_whole_number(trimmed);
    if (!number) return config::DEFAULT_TOOLTIP_DELAY_MS;
    // The clamp works on the long long before the cast to int, so 99999999999 becomes 5000 instead
    // of a truncated number.
    return static_cast<int>(
        std::clamp<long long>(*number, config::TOOLTIP_DELAY_MIN_MS, config::TOOLTIP_DELAY_MAX_MS));
}

bool tooltips_on(const std::string& choice) {
    return text::lower(text::strip(choice)) == "on";
}

std::vector<std::string> copy_missing_data_files(const fs::path& from, const fs::path& to) {
    std::vector<std::string> copied;
    for (const char* name : DATA_FOLDER_FILES) {
        const fs::path source = from / name;
        const fs::path target = to / name;
        std::error_code ec;
        // A file already in the target folder wins over the one being moved, so switching to a
        // folder used before keeps what is there.
        if (!fs::is_regular_file(source, ec) || fs::exists(target, ec)) continue;
        std::string error;
        // The token is a secret wherever it lands.
        if (copy_one(source, target, name == std::string_view(TOKEN_FILE_NAME), error)) {
            copied.push_back(name);
        } else {
            support::log_line(std::string("[DataDir] Failed to copy ") + name + ": " + error);
        }
    }
    return copied;
}

// The active folder's file is written first, and a failure there skips the second write. When both
// folders are the same, however they are spelled, one write is enough. A caller that moves the
// data folder must switch to it before calling this.
bool record_general_settings(const RecordedSettings& values, std::string* error) {
    if (!config::save_user_config(values.project_id, values.region, values.credentials_path,
                                  values.ollama_url, values.data_dir, values.tooltip_enabled,
                                  values.tooltip_delay_ms, error))
        return false;
    if (same_folder(config::get_data_dir(), config::DATA_DIR())) return true;
    return config::save_default_user_config(values.project_id, values.region, values.credentials_path,
                                            values.ollama_url, values.data_dir, values.tooltip_enabled,
                                            values.tooltip_delay_ms, error);
}

// Uses just the project and region of the form. The Ollama URL and data folder come from the
// store, so unsaved edits in those fields are not recorded, and the tooltip values are passed as
// absent.
SettingsMessage refresh_region(const GeneralSettingsForm& form, const GeneralSettingsHooks& hooks) {
    const std::string project = project_of(form);
    const std::string region = region_of(form);
    config::GCP_PROJECT_ID.set(project);
    config::GCP_LOCATION.set(region);
    std::string error;
    const bool recorded = record_general_settings(
        {project, region, config::CREDENTIALS_FILE.get(), config::OLLAMA_BASE_URL.get(),
         config::get_data_dir(), std::nullopt, std::nullopt},
        &error);
    // The models are fetched again even when recording failed, because the store already holds the
    // new region; the error box follows.
    if (hooks.on_refresh_models) hooks.on_refresh_models();
    if (!recorded) return error_box("Failed to save settings:\n" + error);
    return {
        SettingsMessage::Kind::Info, "Refresh",
        "Region updated. Fetching models for this region\u2026 Check the model dropdown after it finishes.",
        false};
}

SettingsMessage save_general_settings(const GeneralSettingsForm& form, const GeneralSettingsHooks& hooks) {
    const std::string url = text::strip(form.ollama_url);
    const std::string new_dir = text::strip(form.data_dir);
    const std::string project = project_of(form);
    const std::string region = region_of(form);
    // Tested before the store is touched, so this refusal changes nothing.
    if (url.empty()) return error_box("Ollama URL cannot be empty.");

    config::OLLAMA_BASE_URL.set(url);
    config::GCP_PROJECT_ID.set(project);
    config::GCP_LOCATION.set(region);

    // The reload after the save reads the state file back: unwritten changes would be lost.
    std::string error;
    if (hooks.save_state && !hooks.save_state(&error))
        return error_box("Failed to save the workspace:\n" + error);

    // A blank folder field keeps the active folder, and this is the value then recorded.
    std::string recorded_dir = config::get_data_dir();
    if (!new_dir.empty()) {
        std::error_code ec;
        // A relative entry is resolved against the process's working directory, so the later steps
        // work on a full path.
        const fs::path target = fs::absolute(new_dir, ec);
        if (ec) return error_box("Failed to update data directory:\n" + ec.message());
        fs::create_directories(target, ec);
        // An existing folder passes, as create_directories reports no error for it. The second
        // test covers a path that is there but is no folder; ec is then clear and the message
        // names the path.
        if (ec || !fs::is_directory(target, ec))
            return error_box("Failed to update data directory:\n" +
                             (ec ? ec.message() : target.string() + " is not a folder"));
        const fs::path active = config::get_data_dir();
        if (!same_folder(target, active)) {
            // The claim comes before the copy, so no file is written into a folder that another
            // running instance holds.
            if (hooks.claim_folder && !hooks.claim_folder(target.string()))
                return error_box("Failed to update data directory:\n" +
                                 startup::already_running_message(target.string()));
            // The files are copied before the switch, so the folder is filled when it becomes
            // active. A file that fails to copy is logged and does not stop the move.
            copy_missing_data_files(active, target);
            if (!config::set_data_dir(target.string()))
                return error_box("Failed to update data directory:\ncannot use " + target.string());
        }
        // Read back after the switch, so the recorded text is the store's form of the folder and
        // not the typed one.
        recorded_dir = config::get_data_dir();
    }

    const bool tooltips = tooltips_on(form.tooltips);
    const int delay = tooltip_delay_from_text(form.delay);
    const bool recorded = record_general_settings(
        {project, region, config::CREDENTIALS_FILE.get(), url, recorded_dir, tooltips, delay}, &error);

    // The rebuild runs even when recording failed, because the store and the data folder have
    // already changed. The error box then leaves the dialog open.
    if (hooks.on_save) hooks.on_save();
    if (!recorded) return error_box("Failed to save settings:\n" + error);
    return {SettingsMessage::Kind::Info, "Saved",
            "Settings updated.\nYou may need to restart the app for data directory changes to fully apply.",
            true};
}

}  // namespace core
