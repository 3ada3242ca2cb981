#pragma once

#include "core/base/colours.h"
#include "core/history/history.h"
#include "core/workspace/graph_model.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_generation.h"
#include "support/coalesced_saver.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace core {

inline constexpr const char* STATE_LOAD_WARNING = "[State Load Warning]: ";
inline constexpr const char* STATE_SAVE_ERROR = "[Save Error] ";
inline constexpr const char* DEFAULT_PERSONA_NAME = "Default (Neutral)";
// Media paths of a loaded project that the user did not allow to be read;
// written only when there are some.
inline constexpr const char* STATE_REFUSED_MEDIA_KEY = "refused_media_paths";

// Colour of the sidebar's persona label: bright when a persona instruction is set.
inline const char* persona_label_colour(const std::string& instruction) {
    return instruction.empty() ? colours::PERSONA_UNSET : colours::PERSONA_SET;
}

// Keys of the tool windows in the state file's "windows" object.
inline constexpr const char* WINDOW_CABINET = "cabinet";
inline constexpr const char* WINDOW_MONITOR = "monitor";
inline constexpr const char* WINDOW_LIVE_WRITER = "live_writer";
inline constexpr const char* WINDOW_LIVE_TABLE = "live_table";
inline constexpr const char* WINDOW_ENTITY_NETWORK = "entity_network";

// How the state file keeps a window's placement.
enum class PlacementKind {
    // Geometry and visibility, both given back at a load (File Cabinet, Job Monitor).
    Restored,
    // Geometry only, kept for the next opening (Live Writer, Live Table).
    Remembered,
    // Geometry and visibility; kept while closed and then written hidden (Entity Network).
    RememberedShown,
};

struct SavedWindow {
    const char* name;
    PlacementKind kind;
};

// The windows the state file keeps, in the order it writes them.
inline constexpr SavedWindow SAVED_WINDOWS[] = {
    {WINDOW_CABINET, PlacementKind::Restored},
    {WINDOW_MONITOR, PlacementKind::Restored},
    {WINDOW_LIVE_WRITER, PlacementKind::Remembered},
    {WINDOW_LIVE_TABLE, PlacementKind::Remembered},
    {WINDOW_ENTITY_NETWORK, PlacementKind::RememberedShown},
};

// How long the state file's write waits after a change, so that a burst of
// changes (an import of many files, a drag) is written once.
inline constexpr std::chrono::milliseconds STATE_AUTOSAVE_DELAY{1000};

// How long after a load the File Cabinet and Job Monitor take their saved
// visibility; the UI does the waiting.
inline constexpr int WINDOW_VISIBILITY_DELAY_MS = 200;

// A placement as the window manager gives it ("WxH+X+Y").
struct WindowPlacement {
    std::string geometry;
    bool visible = true;  // not withdrawn; a minimised window counts as visible
    bool operator==(const WindowPlacement&) const = default;
};

// A saved "windows" entry as read: either field may be missing.
struct WindowEntry {
    std::optional<std::string> geometry;
    std::optional<bool> visible;
    bool operator==(const WindowEntry&) const = default;
};

// What the windows look like at a save, captured by the UI: the open windows
// by name (of a kind with several windows, the first still open in opening
// order). A window not named keeps what the last load read or what was
// remembered, so a workspace without windows writes back the placements it
// was given; so does a missing main geometry.
struct WindowsSnapshot {
    std::optional<std::string> main_geometry;
    std::map<std::string, WindowPlacement> windows;
};

// One window to show or hide WINDOW_VISIBILITY_DELAY_MS after a load.
struct WindowVisibility {
    std::string window;  // WINDOW_CABINET or WINDOW_MONITOR
    bool visible = false;
    bool operator==(const WindowVisibility&) const = default;
};

// A state file parsed and checked in full; nothing of it is applied yet.
struct ParsedState {
    support::json graph;  // {"nodes", "connections", "view"}, normalised as the canvas loads them
    std::vector<std::pair<std::string, std::string>> files;
    support::json global_safety;       // object
    support::json log_retention_days;  // number or null
    bool auto_refresh_linked_sources_default = false;
    std::optional<std::pair<std::string, std::string>> global_style;  // instruction, name
    std::optional<std::string> geometry;
    // The SAVED_WINDOWS entries present, by name; a remembered window's entry
    // only with a non-empty geometry (and no visibility).
    std::map<std::string, WindowEntry> windows;
    std::vector<std::string> refused_media_paths;
    support::json extra = support::json::object();  // top-level keys this code does not know
    // What the read passed over, one console line each: a malformed node or
    // edge or file entry was dropped, a value of the wrong type took its default.
    std::vector<std::string> problems;
};

// Reads a state object. Missing keys take their defaults
// (DEFAULT_SAFETY_SETTINGS, retention, auto-refresh default from config at
// call time), and so do values of the wrong type; malformed nodes, edges and
// file entries are left out; each of these adds a line to out.problems.
// Statuses that only a run under way gives ("working", "caching",
// "waiting") read as "idle". False with *error only for a value that is not
// an object.
bool parse_state(const support::json& state, ParsedState& out, std::string* error = nullptr);

// How the workspace reaches the program around it on a load or reload. Every
// hook is optional and is called on the caller's thread (the window thread).
// Changes that windows only observe are the stores' signals and those of
// WorkspaceState, not hooks.
struct WorkspaceHooks {
    // Window placements, by window name (SAVED_WINDOWS).
    std::function<WindowsSnapshot()> capture_windows;
    std::function<void(const std::string&)> set_main_geometry;
    // Immediately, for each restored window the load names.
    std::function<void(const std::string& window, const std::string& geometry)> set_window_geometry;
    // The UI shows/hides these WINDOW_VISIBILITY_DELAY_MS later.
    std::function<void(const std::vector<WindowVisibility>&)> schedule_window_visibility;
    // After the canvas loaded: the prompt reference check of every worker.
    std::function<void()> validate_node_dependencies;
    // Reload: stop every run under way before the workspace is replaced.
    std::function<void()> cancel_runs;
};

struct StateLoadResult {
    enum class Status { NoFile, Applied, Failed };
    Status status = Status::NoFile;
    std::string error;
    std::vector<WindowVisibility> visibility;  // as handed to schedule_window_visibility
};

// The workspace as the state file holds it: the canvas, the cabinet, the
// workspace-level settings, the persona and the window placements. It owns
// the settings and the remembered geometries; the workspace's stores and the
// history belong to the caller and outlive it.
//
// The state file follows the workspace: a change of the cabinet, the canvas
// or the settings is written by a thread of its own at most `autosave_delay`
// after it (one write for all the changes until then), atomically, so that
// a crash loses at most the last moment. Such a write keeps the window
// placements last captured or loaded; a save (closing, a project save)
// captures them anew.
class WorkspaceState {
  public:
    WorkspaceState(Workspace& workspace, HistoryManager& history,
                   std::chrono::milliseconds autosave_delay = STATE_AUTOSAVE_DELAY);
    ~WorkspaceState();
    WorkspaceState(const WorkspaceState&) = delete;
    WorkspaceState& operator=(const WorkspaceState&) = delete;

    WorkspaceHooks hooks;

    // GLOBAL_STYLE_NAME / GLOBAL_STYLE_INSTRUCTION were set (the sidebar label).
    support::Signal<> persona_changed;
    // A reload is replacing the workspace: after the runs were stopped and
    // the canvas emptied, before anything new is read. Windows that show a
    // node of the old workspace (worker configuration) close as by their own close.
    support::Signal<> reloading;

    // ---- settings (safe from any thread) --------------------------------------

    support::json global_safety_settings() const;
    void set_global_safety_settings(support::json value);
    // None when the saved value is null.
    std::optional<long long> log_retention_days() const;
    void set_log_retention_days(std::optional<long long> days);
    bool auto_refresh_linked_sources_default() const;
    void set_auto_refresh_linked_sources_default(bool value);

    // The remembered geometry of a window of a remembered kind (Live Writer,
    // Live Table, Entity Network), for its next opening.
    std::optional<std::string> saved_geometry(const std::string& window) const;
    void set_saved_geometry(const std::string& window, std::optional<std::string> geometry);

    const std::shared_ptr<WorkspaceGeneration>& generation() const { return generation_counter; }

    // ---- the state file ----------------------------------------------------------

    // Applies STATE_FILE, or nothing of it when it cannot be read, does not
    // parse or is not an object ("[State Load Warning]: " printed). Members it
    // passes over print a warning line each and the rest is applied. A file
    // that was rejected or passed over in part is moved aside
    // (NAME.corrupt-...) before anything replaces or deletes it.
    StateLoadResult load_app_state();
    // Applies a parsed state (the load's second half).
    std::vector<WindowVisibility> apply_state(const ParsedState& state);

    // The state object a save writes, windows from hooks.capture_windows.
    support::json build_state();
    support::json build_state(const WindowsSnapshot& windows);

    // Writes STATE_FILE (indent 2), then the run history; "[Save Error] " and
    // false on a failure (no history write when the state write failed).
    bool save_current_state_to_disk(std::string* error = nullptr);
    bool save_current_state_to_disk(const WindowsSnapshot& windows, std::string* error = nullptr);

    // A change the state file holds that no store's signal tells (the persona).
    void note_change();
    // No write follows changes any more (the program is closing: its last
    // save is the one write left). Idempotent.
    void stop_autosave();
    // Writes the state file now when a change is not written yet (tests).
    void flush_autosave();
    // Writes of the state file so far, failed ones included (tests).
    std::size_t state_writes() const { return saver.writes(); }

    // Runs fn with no write of the state file landing meanwhile: a project
    // load or New Project that replaces or deletes the file and reloads, a
    // reload (nested calls run fn at once). A load inside makes what it read
    // the state the file holds.
    template <class Fn>
    decltype(auto) replacing_state_file(Fn&& fn) {
        if (saver.in_exclusive()) return fn();
        return saver.exclusive(std::forward<Fn>(fn));
    }

    // After a project load or New Project: cancels the runs under way, empties
    // cabinet, canvas and runtime results, closes the worker windows, resets
    // the persona, then loads the state file and the run history again.
    StateLoadResult reload_workspace();

    // Cancels the runs under way and moves to a new workspace generation.
    void retire_runs();

    // Moves the state file aside when the last load rejected it or passed
    // over part of it; a writer calls this before it replaces or deletes the
    // file. False (and *error) when it could not be moved.
    bool keep_passed_over_state_aside(std::string* error = nullptr);

  private:
    StateLoadResult reload_locked();
    // The write a change asks for, on the saver's thread.
    void autosave_due();
    // The file holds the workspace as it is now (after a load); `keep` says
    // what becomes of the file at the next write.
    void file_matches_workspace(support::KeepAside keep);
    // The state text of the workspace, windows as given; the file's earlier
    // text that must not be lost is kept aside first (throws when it cannot be).
    std::string state_text(const WindowsSnapshot& windows);

    mutable std::mutex mutex;
    orvex::FileCabinet& cabinet;
    GraphModel& graph;
    HistoryManager& history;
    RuntimeResults& runtime_results;
    std::shared_ptr<WorkspaceGeneration> generation_counter;

    support::json safety;
    support::json retention;
    bool auto_refresh = false;
    // Geometries of the remembered windows, by name.
    std::map<std::string, std::string> remembered;
    // What the last load read, written back when no window reports it.
    std::optional<std::string> loaded_main_geometry;
    std::map<std::string, WindowEntry> loaded_windows;  // restored windows, by name
    support::json extra = support::json::object();
    // The state file the last load did not take whole.
    std::optional<std::string> passed_over_path;
    // Changes of the workspace so far, and the state file they belong to:
    // the one last loaded or saved (after a change of data folder the new
    // folder's file is read before anything is written to it).
    std::uint64_t changes = 0;
    std::string autosave_path;

    // Last but the connections, so that its thread starts after what
    // autosave_due reads; the connections go first.
    support::CoalescedSaver saver;
    support::Connection graph_changes;
    support::Connection graph_edits;
    support::Connection cabinet_changes;
};

}  // namespace core
