#include "core/online/startup.h"

#include "core/online/auth_manager.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace core::startup {

namespace {

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// False (with a console line) only when the file is still there afterwards.
bool remove_if_present(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    if (fs::remove(path, ec) || !ec) return true;
    support::log_line("[System] Could not delete " + path.string() + ": " + ec.message());
    return false;
}

bool remove_token_file(const fs::path& path) {
    std::lock_guard lock(auth_manager::token_file_mutex());
    return remove_if_present(path);
}

}  // namespace

bool migrate_legacy_setup(const fs::path& working_dir) {
    std::error_code ec;
    if (fs::exists(config::USER_CONFIG_FILE.get(), ec)) return false;
    if (!file_exists(working_dir / LEGACY_CREDENTIALS_FILE)) return false;
    support::log_line("[System] Detected legacy setup. Migrating to new config format...");
    return config::save_user_config(config::GCP_PROJECT_ID.get(), config::GCP_LOCATION.get(),
                                    LEGACY_CREDENTIALS_FILE);
}

std::string already_running_message(const std::string& dir) {
    return "Velmora is already running with this data folder: " + dir;
}

bool claim_data_folder(const std::string& dir, std::vector<support::InstanceLock>& held) {
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(dir, ec);
    const fs::path lock_file = (ec ? fs::path(dir) : folder) / support::InstanceLock::FILE_NAME;
    for (const auto& lock : held) {
        if (lock.held() && fs::path(lock.path()) == lock_file) return true;
    }
    support::InstanceLock lock(lock_file.parent_path().string());
    switch (lock.state()) {
        case support::InstanceLock::State::Held:
            held.push_back(std::move(lock));
            return true;
        case support::InstanceLock::State::Busy:
            support::log_line("[System] " + already_running_message(dir));
            return false;
        case support::InstanceLock::State::Unavailable:
            support::log_line("[System] Could not lock the data folder " + dir + " (" + lock.error() +
                              "); another instance could use it at the same time.");
            return true;
    }
    return true;
}

StartTarget prepare_start(const fs::path& working_dir) {
    migrate_legacy_setup(working_dir);
    if (!config::load_user_config()) {
        support::log_line("[System] No configuration found. Launching Setup Wizard...");
        return StartTarget::Wizard;
    }
    support::log_line("[System] Configuration loaded. Project: " + config::GCP_PROJECT_ID.get());
    return StartTarget::MainWindow;
}

void remove_unfinished_saves() {
    const fs::path active = fs::path(config::get_data_dir()).lexically_normal();
    const fs::path fixed = fs::path(config::DATA_DIR()).lexically_normal();
    support::remove_stale_temp_files(active.string());
    if (fixed != active) support::remove_stale_temp_files(fixed.string(), std::chrono::hours(1));
}

std::string crash_line(const std::string& error) {
    return "[Critical Error] Application crashed: " + error;
}

std::string crash_question(const std::string& error) {
    return "Error: " + error + "\n\nReset configuration and run setup again?";
}

bool reset_configuration() {
    // A set: the active folder is usually the default one.
    std::set<fs::path> settings{fs::path(config::USER_CONFIG_FILE.get()),
                                fs::path(config::DATA_DIR()) / "user_settings.json"};
    std::set<fs::path> tokens{fs::path(config::TOKEN_FILE.get()),
                              fs::path(config::DATA_DIR()) / "token.json"};
    bool ok = true;
    for (const auto& path : settings) ok = remove_if_present(path) && ok;
    for (const auto& path : tokens) ok = remove_token_file(path) && ok;
    if (ok) {
        support::log_line("[System] Configuration reset. Restart application.");
    } else {
        support::log_line("[System] Configuration reset incomplete: delete the files named above by hand.");
    }
    return ok;
}

void handle_crash(const std::string& error, Prompter& prompter) {
    try {
        support::log_line(crash_line(error));
        if (prompter.ask_yes_no(CRASH_TITLE, crash_question(error))) reset_configuration();
    } catch (const std::exception& e) {
        support::log_line(std::string("[Critical Error] Crash handling failed: ") + e.what());
    } catch (...) {
        support::log_line("[Critical Error] Crash handling failed");
    }
}

// ---- First-run setup ------------------------------------------------------------

std::vector<std::string> credential_candidates(const fs::path& dir) {
    static const char* const OWN_FILES[] = {"orvex_", "token", "style_", "user_"};
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "*.json" as a shell pattern: hidden files do not match.
        if (name.size() < 5 || name.front() == '.' || !name.ends_with(".json")) continue;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        bool own = false;
        for (const char* marker : OWN_FILES) own = own || name.find(marker) != std::string::npos;
        if (!own) names.push_back(name);
    }
    return names;
}

std::string project_id_from_client_secrets(const fs::path& path) {
    if (!file_exists(path)) return {};
    try {
        auto loaded = support::load_json_file(path.string());
        if (loaded.status != support::LoadStatus::Ok || !loaded.value.is_object()) return {};
        const auto& data = loaded.value;
        auto id_in = [](const support::json& obj) -> std::string {
            if (!obj.is_object()) return {};
            auto it = obj.find("project_id");
            return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        for (const char* section : {"installed", "web"}) {
            if (auto it = data.find(section); it != data.end()) {
                if (auto id = id_in(*it); !id.empty()) return id;
            }
        }
        return id_in(data);
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

std::optional<std::string> typed_server_address(const std::string& ollama_url) {
    std::string address = support::text::strip(ollama_url);
    if (address.empty()) return std::nullopt;
    return address;
}

}  // namespace

bool save_offline_setup(const std::string& ollama_url) {
    return config::save_user_config("", "", "", typed_server_address(ollama_url));
}

CloudSetupOutcome save_cloud_setup(const std::string& cred_path, const std::string& project_id,
                                   const std::string& location, const std::string& ollama_url) {
    const std::string cred = support::text::strip(cred_path);
    const std::string project = support::text::strip(project_id);
    const std::string region = support::text::strip(location);
    if (cred.empty()) return CloudSetupOutcome::NoCredentials;
    if (project.empty() || region.empty()) return CloudSetupOutcome::MissingDetails;
    if (!config::save_user_config(project, region, cred, typed_server_address(ollama_url)))
        return CloudSetupOutcome::SaveFailed;
    remove_token_file(config::TOKEN_FILE.get());
    return CloudSetupOutcome::Saved;
}

}  // namespace core::startup
