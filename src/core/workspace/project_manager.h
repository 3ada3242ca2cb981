#pragma once

#include "core/base/prompter.h"
#include "core/history/history.h"
#include "core/workspace/workspace_state.h"
#include "support/json_io.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Project files: the state file, the run history and the persona file bundled
// into one ".vtq" (or ".json") file that can be saved, loaded and started anew.
namespace core {

inline constexpr const char* PROJECT_EXTENSION = ".vtq";
inline constexpr const char* PROJECT_LOAD_TRACE = "Load Error Trace: ";

struct FileType {
    std::string label;
    std::string pattern;
    bool operator==(const FileType&) const = default;
};

// "Velmora Project" (*.vtq), then "JSON" (*.json).
const std::vector<FileType>& project_file_types();

// The file dialogs and message boxes of the project buttons, supplied by the
// UI (tests script them). A missing path hook counts as a cancelled dialog; a
// missing prompter shows nothing and answers no.
struct ProjectDialogs {
    // title, default extension, file types; none when cancelled.
    std::function<std::optional<std::string>(const std::string&, const std::string&,
                                             const std::vector<FileType>&)>
        ask_save_path;
    // title, file types; none when cancelled.
    std::function<std::optional<std::string>(const std::string&, const std::vector<FileType>&)> ask_open_path;
    Prompter* prompter = nullptr;
};

enum class ProjectOutcome { Done, Cancelled, Failed };

class MigrationEngine {
  public:
    // A project of another app_version (missing: "0.0.0") gets its
    // orvex_state sanitised; one of APP_VERSION comes back unchanged.
    static support::json migrate(support::json project_data);
    // Each node gets its missing place, title, icon and status and, through
    // NodeData::fill_migration_defaults, its missing settings (the default model
    // of MODEL_OPTIONS); nodes without "id" are dropped, and so are edges whose
    // first two entries are not ids of kept nodes. A value that is not an
    // object gives an empty object.
    static support::json sanitize_state(const support::json& state_data);
};

class ProjectManager {
  public:
    // Writes the state and history, asks for a file and writes the project
    // (indent 2). The state written first stays even when the dialog is cancelled.
    static ProjectOutcome save_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                       const ProjectDialogs& dialogs);
    // Asks for a file, reads, migrates and checks it whole, then replaces the
    // state, history and persona files and reloads the workspace. A project
    // that cannot be used changes no file.
    static ProjectOutcome load_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                       const ProjectDialogs& dialogs);
    // After a yes: deletes the three files, writes an empty history and reloads.
    static ProjectOutcome new_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                      const ProjectDialogs& dialogs);

    // The project object save_project writes, from the files as they are now;
    // none (and *error) when one of them cannot be read or parsed.
    static std::optional<support::json> build_project(std::string* error = nullptr);
    // Load without the dialog and the boxes: *error holds the reason of a
    // failure. A JSON object without any project key is refused. When the
    // project would have runs read local files (auto-refreshed links, media
    // entries), the prompter is asked once; without a prompter or a yes, those
    // links lose their auto-refresh and those media files stay unread.
    static bool load_project_file(const std::string& path, WorkspaceState& app_window,
                                  HistoryManager& history_manager, std::string* error = nullptr,
                                  Prompter* prompter = nullptr);
};

}  // namespace core
