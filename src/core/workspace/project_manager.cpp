/*
 * Moves a workspace between its three JSON files on disk (state, history, style profile) and a
 * single project file, and can also empty it. Saving first brings the state file up to date, then
 * gathers the three files into one object and writes it to the chosen path. Loading parses,
 * migrates and checks the whole project in memory, asks about the local files it names, and only
 * then replaces the workspace files and reloads. Emptying deletes the files, clears the history
 * manager and reloads. Load and new both change the files inside the workspace's
 * replacing_state_file callback.
 */
#include "core/workspace/project_manager.h"

#include "core/settings/config.h"
#include "core/workspace/node_data.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/real_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace core {

using support::json;
namespace fs = std::filesystem;

namespace {

const char* const NEW_PROJECT_QUESTION =
    "This will clear the current workspace.\nUnsaved changes will be lost.\nContinue?";

// Keys that make a JSON object a project; "created_at" alone is too common a
// name to tell a project from any other record.
const char* const PROJECT_KEYS[] = {"app_version", "orvex_state", "orvex_history", "style_profile"};

constexpr const char* LOCAL_FILES_TITLE = "Project Reads Local Files";
constexpr size_t LOCAL_FILES_LISTED = 10;
// A linked source whose path starts with this is not counted as a file on this computer, so it is
// never listed in the question.
constexpr std::string_view GDRIVE_PREFIX = "gdrive://";

// Seconds since the epoch with the fraction, as the file system keeps it,
// written as a decimal text ("1712345678.25"); "" without the file.
std::string modification_time(const std::string& path) {
    // The struct keyword is required here because the function stat hides the type of the same
    // name.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "";
    // A double near 1.7 billion moves in steps of about 0.24 microseconds, so the last digits of
    // the nanosecond part are rounded away.
    const double seconds =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    return support::shortest_real(seconds);
}

// A data file that exists but does not parse is moved aside before anything
// replaces or deletes it. False when it could not be moved.
bool keep_corrupt_aside(const std::string& path, std::string* error) {
    std::error_code ec;
    // A missing path or a directory holds no data file to preserve, so both count as success.
    if (!fs::exists(path, ec) || fs::is_directory(path, ec)) return true;
    auto text = support::read_file(path);
    // Only the syntax is tested: a file holding valid JSON of the wrong shape, such as a list
    // where an object belongs, is not moved aside.
    if (text && support::parse_json(*text)) return true;
    if (!support::move_aside_corrupt(path).empty()) return true;
    if (error) *error = "cannot move the unreadable file " + path + " aside";
    return false;
}

// Deleting a file that is not there succeeds, because fs::remove reports that case through its
// return value and leaves ec clear.
bool remove_file(const std::string& path, std::string* error) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        if (error) *error = "cannot delete " + path + ": " + ec.message();
        return false;
    }
    return true;
}

// The bytes of a file before a load replaces it (none: there was no file).
struct Backup {
    std::string path;
    // An empty string and none differ: an empty file is written back as an empty file, while none
    // makes restore() delete whatever has appeared at the path.
    std::optional<std::string> bytes;

    static Backup of(const std::string& path) {
        std::error_code ec;
        Backup backup{path, std::nullopt};
        if (fs::exists(path, ec)) backup.bytes = support::read_file(path).value_or("");
        return backup;
    }
    void restore() const {
        if (bytes) {
            support::atomic_write_file(path, *bytes);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

// Writes value unindented, or deletes the file for none.
bool replace_or_delete(const std::string& path, const std::optional<json>& value, std::string* error) {
    // The aside step comes before both branches, since an unreadable file would otherwise be lost
    // by the write as much as by the delete.
    if (!keep_corrupt_aside(path, error)) return false;
    if (value) return support::save_json_file(path, *value, -1, error);
    return remove_file(path, error);
}

// Returns a copy, so later edits of the object do not reach it. A key holding JSON null gives a
// set optional containing null, not none; that is how a null style_profile still reaches the
// object check in load_project_file and is rejected there.
std::optional<json> member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return *it;
}

// One matching key is enough and its value is not looked at, so the content has to be checked
// separately afterwards.
bool is_project(const json& object) {
    for (const char* key : PROJECT_KEYS) {
        if (object.contains(key)) return true;
    }
    return false;
}

// Keeps the order of first occurrence, which becomes the order of the lines in the question.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Lists at most LOCAL_FILES_LISTED paths and sums up the rest: 13 paths give ten lines followed by
// "and 3 more".
std::string local_files_question(const std::vector<std::string>& paths) {
    std::string message =
        "This project names files on this computer that its runs would read and send to the models: "
        "linked sources that refresh themselves, and media files.\n\n";
    for (size_t i = 0; i < paths.size() && i < LOCAL_FILES_LISTED; ++i) message += paths[i] + "\n";
    if (paths.size() > LOCAL_FILES_LISTED)
        message += "and " + std::to_string(paths.size() - LOCAL_FILES_LISTED) + " more\n";
    message +=
        "\nAllow this project to read these files?\n"
        "No turns off the automatic refresh of these links and leaves these media files unread.";
    return message;
}

// A project names local files that a run would read on its own: linked
// sources with auto-refresh and media entries. One question lists them before
// anything reads them; without a yes the links lose their auto-refresh and the
// media paths are refused in the state.
void confirm_local_files(json& project, Prompter* prompter) {
    // These iterators point into the project itself, so the edits further down change what the
    // caller writes to disk. A project without a state or a file map has nothing to ask about.
    auto state = project.find("orvex_state");
    if (state == project.end() || !state->is_object()) return;
    auto files = state->find("files");
    if (files == state->end() || !files->is_object()) return;

    // Paths refused on an earlier load travel with the state. They are neither asked about again
    // nor added to the list a second time.
    std::vector<std::string> already_refused;
    if (auto it = state->find(STATE_REFUSED_MEDIA_KEY); it != state->end() && it->is_array()) {
        for (const json& path : *it) {
            if (path.is_string()) already_refused.push_back(path.get<std::string>());
        }
    }
    // links holds keys of the file map, while listed and media hold paths. Two entries linked to
    // the same path show as one line in the question, yet both keys are needed to turn off both
    // refresh flags.
    std::vector<std::string> listed, links, media;
    for (const auto& [key, value] : files->items()) {
        if (!value.is_string()) continue;
        const std::string& content = value.get_ref<const std::string&>();
        const auto source = orvex::ContentAnalyzer::get_source_path(content);
        // A link counts only while its auto-refresh is on; without it the entry adds nothing to
        // the question and is not edited.
        if (source && !source->empty() && !source->starts_with(GDRIVE_PREFIX) &&
            orvex::ContentAnalyzer::get_auto_refresh_status(content)) {
            links.push_back(key);
            add_once(listed, *source);
        }
        // Tested independently of the link check, so one entry may end up in both lists; add_once
        // keeps its path from being listed twice.
        const auto path = orvex::FileCabinet::media_path_of(content);
        if (path && !path->empty() &&
            std::find(already_refused.begin(), already_refused.end(), *path) == already_refused.end()) {
            add_once(media, *path);
            add_once(listed, *path);
        }
    }
    if (listed.empty()) return;
    // Without a prompter nobody can agree, so the code goes on as if the answer were no.
    if (prompter && prompter->ask_yes_no(LOCAL_FILES_TITLE, local_files_question(listed))) return;

    for (const std::string& key : links) {
        // The key was collected from this same map, so the lookup finds the existing entry and
        // inserts nothing.
        json& content = (*files)[key];
        content = orvex::ContentAnalyzer::set_flag(content.get<std::string>(), "AutoRefresh", false);
    }
    if (!media.empty()) {
        // The lookup creates a null value when the key is missing. The array check below turns
        // that, or any other value that is not a list, into an empty list before paths are
        // appended.
        json& refused = (*state)[STATE_REFUSED_MEDIA_KEY];
        if (!refused.is_array()) refused = json::array();
        for (const std::string& path : media) refused.push_back(path);
    }
    support::log_line("[Project] Local files not allowed: auto-refresh turned off for " +
                      std::to_string(links.size()) + " linked sources, " + std::to_string(media.size()) +
                      " media files left unread.");
}

// Numbers are compared by value, so 3 matches 3.0. A number never matches a string: 3 and "3" are
// different ids.
bool ids_match(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

}  // namespace

const std::vector<FileType>& project_file_types() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<FileType> types{{"Velmora Project", "*.vtq"}, {"JSON", "*.json"}};
    return types;
}

// ---- migration -------------------------------------------------------------------------

json MigrationEngine::migrate(json project_data) {
    if (!project_data.is_object()) return project_data;
    // A version stored as something other than text is turned into its JSON text, so the number
    // 1.5 compares as "1.5". A missing key counts as "0.0.0".
    json version = project_data.value("app_version", json("0.0.0"));
    const std::string file_version = version.is_string() ? version.get<std::string>() : version.dump();
    const std::string current_version = config::APP_VERSION.get();
    // This tests equality, not order: a project from a newer version is migrated too, and one of
    // the same version skips sanitize_state altogether.
    if (file_version == current_version) return project_data;
    support::log_line("[Migration] Migrating project from " + file_version + " to " + current_version +
                      "...");
    // Only the state is reworked; history and style profile pass through as they were read.
    if (project_data.contains("orvex_state"))
        project_data["orvex_state"] = sanitize_state(project_data["orvex_state"]);
    return project_data;
}

// Works on a copy and rebuilds just the nodes and connections, keeping every other key. The result
// for an object has both lists even when the input lacked them; input that is not an object
// becomes an empty object.
json MigrationEngine::sanitize_state(const json& state_data) {
    if (!state_data.is_object()) return json::object();
    json state = state_data;

    json nodes = json::array();
    // Ids are kept as JSON values because they may be numbers or text; the connection filter below
    // compares against them.
    std::vector<json> ids;
    if (auto it = state.find("nodes"); it != state.end() && it->is_array()) {
        const std::string model = config::default_model(config::MODEL_OPTIONS.get());
        for (const json& entry : *it) {
            // A node without an id cannot be the end of a connection, so it is dropped instead of
            // being given a new id.
            if (!entry.is_object() || !entry.contains("id")) continue;
            json node = entry;
            for (const auto& [key, value] : {std::pair<const char*, json>{"x", 0},
                                             {"y", 0},
                                             {"title", "Untitled"},
                                             {"icon", DEFAULT_WORKER_ICON},
                                             {"status", NODE_STATUS_IDLE}}) {
                // Fills absent keys only; a key that is present with null keeps its null.
                if (!node.contains(key)) node[key] = value;
            }
            // NodeData turns a value that is not an object into an empty map, so a node with a
            // list or null as its data still comes out with the full set of defaults.
            NodeData data(node.contains("data") ? node["data"] : json::object());
            data.fill_migration_defaults(model);
            node["data"] = data.to_json();
            // The id is copied before the node is moved into the list, since the moved-from value
            // may no longer hold it.
            ids.push_back(node["id"]);
            nodes.push_back(std::move(node));
        }
    }

    auto known = [&](const json& id) {
        for (const json& kept : ids) {
            if (ids_match(kept, id)) return true;
        }
        return false;
    };
    // Must run after the node loop has collected all ids. With nodes 1 and 2 kept, [1, 2] stays
    // and [2, 5] is dropped; elements after the first two are carried along unchanged.
    json connections = json::array();
    if (auto it = state.find("connections"); it != state.end() && it->is_array()) {
        for (const json& edge : *it) {
            if (edge.is_array() && edge.size() >= 2 && known(edge[0]) && known(edge[1]))
                connections.push_back(edge);
        }
    }

    state["nodes"] = std::move(nodes);
    state["connections"] = std::move(connections);
    return state;
}

// ---- save ------------------------------------------------------------------------------------

std::optional<json> ProjectManager::build_project(std::string* error) {
    const std::string state_path = config::STATE_FILE.get();
    json project = json::object();
    project["app_version"] = config::APP_VERSION.get();
    // Taken from the state file's modification time, not from the moment of saving, and "" when
    // there is no state file.
    project["created_at"] = modification_time(state_path);
    for (const auto& [key, path] : {std::pair<const char*, std::string>{"orvex_state", state_path},
                                    {"orvex_history", config::HISTORY_FILE.get()},
                                    {"style_profile", config::STYLE_PROFILE_FILE.get()}}) {
        support::JsonLoad loaded = support::load_json_file(path);
        // The key is left out instead of being written as null. On loading, an absent state or
        // style key makes replace_or_delete remove the matching file, so the absence is
        // reproduced.
        if (loaded.status == support::LoadStatus::Missing) continue;
        // One unreadable file stops the whole build, so no project is written with a part silently
        // left out.
        if (loaded.status == support::LoadStatus::Corrupt) {
            if (error) *error = "cannot read or parse " + path;
            return std::nullopt;
        }
        project[key] = std::move(loaded.value);
    }
    return project;
}

ProjectOutcome ProjectManager::save_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                            const ProjectDialogs& dialogs) {
    std::string error;
    // A project of files that could not be brought up to date would save
    // an older workspace than the one on screen.
    if (!app_window.save_current_state_to_disk(&error)) {
        if (dialogs.prompter) dialogs.prompter->show_error("Save Error", error);
        return ProjectOutcome::Failed;
    }
    std::optional<std::string> path;
    if (dialogs.ask_save_path)
        path = dialogs.ask_save_path("Save Project As", PROJECT_EXTENSION, project_file_types());
    // A missing dialog callback, a closed dialog and an empty path all count as cancelling.
    if (!path || path->empty()) return ProjectOutcome::Cancelled;
    // A typed extension is respected: "flow" gets PROJECT_EXTENSION appended, "flow.json" stays as
    // it is.
    if (!fs::path(*path).has_extension()) *path += PROJECT_EXTENSION;

    // Built completely before the target is opened for writing, so a failed build leaves an
    // existing project at that path untouched.
    auto project = build_project(&error);
    if (!project) {
        support::log_line("[Save Error] " + error);
        return ProjectOutcome::Failed;
    }
    if (!support::save_json_file(*path, *project, 2, &error)) {
        if (dialogs.prompter) dialogs.prompter->show_error("Save Error", error);
        return ProjectOutcome::Failed;
    }
    if (dialogs.prompter)
        dialogs.prompter->show_info("Project Saved",
                                    "Workflow saved to:\n" + fs::path(*path).filename().string());
    return ProjectOutcome::Done;
}

// ---- load ------------------------------------------------------------------------------------

namespace {

// Declared ahead because the callbacks passed to replacing_state_file use these two functions
// before their definitions, which follow in a reopened unnamed namespace.
bool replace_and_reload(WorkspaceState& app_window, HistoryManager& history_manager,
                        const std::optional<json>& state_to_write, const std::optional<json>& style,
                        const std::optional<json>& runs, std::string* error);
ProjectOutcome empty_and_reload(WorkspaceState& app_window, HistoryManager& history_manager);

}  // namespace

// Returns false with the reason in error, which may be null. Up to the replacing_state_file call
// everything happens in memory, so a rejected project leaves the workspace files unchanged.
bool ProjectManager::load_project_file(const std::string& path, WorkspaceState& app_window,
                                       HistoryManager& history_manager, std::string* error,
                                       Prompter* prompter) {
    auto failed = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    std::string problem;
    auto text = support::read_file(path, &problem);
    if (!text) return failed(problem);
    auto parsed = support::parse_json(*text, &problem);
    if (!parsed) return failed(path + " is not JSON: " + problem);
    if (!parsed->is_object()) return failed(path + " is not a project (not a JSON object)");
    if (!is_project(*parsed))
        return failed(fs::path(path).filename().string() +
                      " is not a Velmora project: it has none of the keys app_version, orvex_state, "
                      "orvex_history and style_profile");
    json project = MigrationEngine::migrate(std::move(*parsed));

    // Everything is checked before the first file changes.
    const auto state = member(project, "orvex_state");
    const auto runs = member(project, "orvex_history");
    const auto style = member(project, "style_profile");
    if (state) {
        // The parse result is thrown away; only its success matters here. The workspace later
        // reads the state again through reload_workspace.
        ParsedState scratch;
        if (!parse_state(*state, scratch, &problem)) return failed("orvex_state: " + problem);
    }
    if (runs) {
        if (!runs->is_array()) return failed("orvex_history is not a list");
        for (const json& run : *runs) {
            if (!run.is_object()) return failed("orvex_history holds an entry that is not a run");
        }
    }
    if (style && !style->is_object()) return failed("style_profile is not an object");

    confirm_local_files(project, prompter);
    // Fetched a second time because confirm_local_files may have edited the project, and the
    // earlier copy lacks those edits. Writing that copy would bring back the refresh flags the
    // user refused.
    const auto state_to_write = member(project, "orvex_state");
    // No write of the workspace being replaced lands between the files and the reload.
    return app_window.replacing_state_file(
        [&] { return replace_and_reload(app_window, history_manager, state_to_write, style, runs, error); });
}

namespace {

bool replace_and_reload(WorkspaceState& app_window, HistoryManager& history_manager,
                        const std::optional<json>& state_to_write, const std::optional<json>& style,
                        const std::optional<json>& runs, std::string* error) {
    auto failed = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    std::string problem;
    app_window.retire_runs();
    const std::string state_path = config::STATE_FILE.get();
    const std::string style_path = config::STYLE_PROFILE_FILE.get();
    // Both copies are taken before the chain of steps below, which stops at its first failure and
    // may by then have replaced one file or both.
    const Backup state_backup = Backup::of(state_path);
    const Backup style_backup = Backup::of(style_path);
    // The history goes last, through its manager: nothing can fail after it,
    // so only the two plain files ever need putting back.
    if (!app_window.keep_passed_over_state_aside(&problem) ||
        !replace_or_delete(state_path, state_to_write, &problem) ||
        !replace_or_delete(style_path, style, &problem) ||
        !keep_corrupt_aside(config::HISTORY_FILE.get(), &problem) ||
        !history_manager.replace_file(runs, -1, &problem)) {
        // Both files are put back whichever step failed. If the style write fails after the state
        // was replaced, the state gets its old bytes again; a file not yet touched is merely
        // rewritten with the same content.
        state_backup.restore();
        style_backup.restore();
        return failed(problem);
    }

    StateLoadResult reloaded = app_window.reload_workspace();
    if (reloaded.status == StateLoadResult::Status::Failed) return failed(reloaded.error);
    return true;
}

}  // namespace

ProjectOutcome ProjectManager::load_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                            const ProjectDialogs& dialogs) {
    std::optional<std::string> path;
    if (dialogs.ask_open_path) path = dialogs.ask_open_path("Load Project", project_file_types());
    if (!path || path->empty()) return ProjectOutcome::Cancelled;
    std::string error;
    // The prompter is handed on for the question about local files, so loading without one refuses
    // those files.
    if (!load_project_file(*path, app_window, history_manager, &error, dialogs.prompter)) {
        support::log_line(PROJECT_LOAD_TRACE + error);
        if (dialogs.prompter)
            dialogs.prompter->show_error("Load Error", "Failed to load project.\nError: " + error);
        return ProjectOutcome::Failed;
    }
    if (dialogs.prompter) dialogs.prompter->show_info("Project Loaded", "Workspace restored successfully.");
    return ProjectOutcome::Done;
}

// ---- new ---------------------------------------------------------------------------------------

ProjectOutcome ProjectManager::new_project(WorkspaceState& app_window, HistoryManager& history_manager,
                                           const ProjectDialogs& dialogs) {
    // Without a prompter the request counts as cancelled, so nothing is deleted without an
    // explicit yes.
    if (!dialogs.prompter || !dialogs.prompter->ask_yes_no("New Project", NEW_PROJECT_QUESTION))
        return ProjectOutcome::Cancelled;
    // No write of the workspace being emptied lands between the deletes and the reload.
    return app_window.replacing_state_file([&] { return empty_and_reload(app_window, history_manager); });
}

namespace {

ProjectOutcome empty_and_reload(WorkspaceState& app_window, HistoryManager& history_manager) {
    app_window.retire_runs();
    std::string not_kept;
    // Runs before the delete loop, so a failure here returns with the three files still in place.
    if (!app_window.keep_passed_over_state_aside(&not_kept)) {
        support::log_line("[Save Error] " + not_kept);
        return ProjectOutcome::Failed;
    }
    for (const std::string& path :
         {config::STATE_FILE.get(), config::HISTORY_FILE.get(), config::STYLE_PROFILE_FILE.get()}) {
        std::string ignored;
        // The delete depends on the aside step: a corrupt file that could not be moved stays where
        // it is instead of being destroyed.
        if (keep_corrupt_aside(path, &ignored)) remove_file(path, &ignored);
    }
    std::string error;
    if (!history_manager.clear_all(&error)) {
        support::log_line("[Save Error] " + error);
        return ProjectOutcome::Failed;
    }
    // Comes after the deletes and the history clearing, so the workspace is read again from the
    // emptied files.
    app_window.reload_workspace();
    return ProjectOutcome::Done;
}

}  // namespace

}  // namespace core
