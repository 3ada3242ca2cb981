#pragma once

#include "core/base/prompter.h"
#include "support/instance_lock.h"

#include <filesystem>
#include <string>
#include <vector>

// Start-up decisions and the first-run setup's file work, without widgets: the
// entry point and the setup wizard call these and only show the outcome.
namespace core::startup {

// A client-secrets file of an older setup, taken from the working folder.
inline constexpr const char* LEGACY_CREDENTIALS_FILE = "credentials.json";

inline constexpr const char* CRASH_TITLE = "Crash";

// When no settings file exists and LEGACY_CREDENTIALS_FILE stands in
// working_dir, writes a settings file with the default project id and region
// pointing to it. True when it did (and the save worked).
bool migrate_legacy_setup(const std::filesystem::path& working_dir);

// "Velmora is already running with this data folder: {dir}".
std::string already_running_message(const std::string& dir);

// Claims the data folder dir for this process; done before anything in it is
// read or written. False when another running instance holds it: the message
// is printed and nothing in the folder has been touched. A folder that cannot
// be locked at all (read-only, no lock support) is used all the same, with a
// console line. A folder that `held` already holds is not claimed again; the
// locks stay in `held` for the life of the process.
bool claim_data_folder(const std::string& dir, std::vector<support::InstanceLock>& held);

enum class StartTarget { Wizard, MainWindow };

// The start-up sequence up to the choice of the first window: migration, the
// settings load, and the console line that names the choice. The main window
// opens exactly when a settings file exists and was read.
StartTarget prepare_start(const std::filesystem::path& working_dir);

// Removes the temporary files of saves that a kill cut short, from the active
// data folder and from the default one. Run it only once this process holds
// the active data folder, before anything there is loaded: a save of another
// instance would lose its file. The default folder may be shared by an
// instance on another active folder, so there only leftovers older than an
// hour go.
void remove_unfinished_saves();

// "[Critical Error] Application crashed: {error}".
std::string crash_line(const std::string& error);
// The text of the "Crash" question.
std::string crash_question(const std::string& error);

// Deletes the settings and token files of the active data folder and of the
// default one (start-up reads the default folder's settings file, so leaving it
// would skip the wizard after a moved data folder). True when none of them is
// left; a file that could not be deleted is named in a console line.
bool reset_configuration();

// Prints the crash line, asks the "Crash" question and resets the configuration
// on yes. Never throws.
void handle_crash(const std::string& error, Prompter& prompter);

// ---- First-run setup ------------------------------------------------------------

// The "*.json" files of dir in listing order, less those whose names hold
// "orvex_", "token", "style_" or "user_" (the program's own data files).
std::vector<std::string> credential_candidates(const std::filesystem::path& dir);

// The project id of a client-secrets file: "installed", then "web", then the top
// level. "" when the file is missing, unreadable, no JSON or names none.
std::string project_id_from_client_secrets(const std::filesystem::path& path);

// Local-only mode: empty project id, region and client-secrets path. A local
// model server address typed on the wizard's local page is saved with them
// (trimmed; an empty text keeps the current address).
bool save_offline_setup(const std::string& ollama_url = {});

enum class CloudSetupOutcome { NoCredentials, MissingDetails, SaveFailed, Saved };

// Cloud mode. The three values are trimmed; cred_path is stored as given (a bare
// name in the working folder or a full path). After a successful save the token
// file is deleted, so that the next sign-in uses the new client secrets.
CloudSetupOutcome save_cloud_setup(const std::string& cred_path, const std::string& project_id,
                                   const std::string& location, const std::string& ollama_url = {});

}  // namespace core::startup
