/*
 * Turns the open workspace into the JSON state file and back. A load first parses the file into a
 * ParsedState, noting and leaving out what it cannot use, and only then changes the stores. A save
 * builds the JSON from the stores, the settings held here and the window placements. Changes in
 * the graph or cabinet raise a counter and wake the saver, which writes when the counter is newer
 * than the disk. A reload retires the runs, empties the stores and loads again. The mutex guards
 * settings, placements and counter, and is released before hooks and signals run.
 */
#include "core/workspace/workspace_state.h"

#include "core/base/safety_settings.h"
#include "core/settings/config.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/log.h"

#include <filesystem>
#include <stdexcept>

namespace core {

using support::json;

namespace {

// The keys parse_state handles itself. Every other top-level key goes into extra and is written
// back by build_state, so a key that gets its own handling belongs in this list too.
const char* const KNOWN_KEYS[] = {"nodes",
                                  "connections",
                                  "view",
                                  "files",
                                  "global_safety",
                                  "log_retention_days",
                                  "auto_refresh_linked_sources_default",
                                  "global_style",
                                  "geometry",
                                  "windows",
                                  STATE_REFUSED_MEDIA_KEY};

bool is_known_key(const std::string& key) {
    for (const char* known : KNOWN_KEYS) {
        if (key == known) return true;
    }
    return false;
}

// The value of key, or null when it is missing; a saved null counts as missing.
const json* present(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Collects what a load passed over: each problem is one console line.
struct Notes {
    // Borrowed, not owned: in parse_state this is the problems list of the ParsedState being
    // filled.
    std::vector<std::string>& lines;
    void operator()(std::string text) const { lines.push_back(std::move(text)); }
};

// A text member; a value of another type counts as missing.
void read_text(const json& object, const char* key, const std::string& where, std::optional<std::string>& out,
               const Notes& note) {
    const json* value = present(object, key);
    if (!value) return;
    if (!value->is_string()) {
        note(where + "\"" + key + "\" is not a text; ignored");
        return;
    }
    out = value->get<std::string>();
}

// Leaves out untouched when the entry is missing or no object. An object always gives an entry,
// even if its members are unusable: {"visible": 1} yields one with neither geometry nor
// visibility, plus a note.
void read_entry(const json& windows, const char* name, std::optional<WindowEntry>& out, const Notes& note) {
    const json* entry = present(windows, name);
    if (!entry) return;
    const std::string where = std::string("windows.") + name + ": ";
    if (!entry->is_object()) {
        note(where + "not an object; ignored");
        return;
    }
    WindowEntry parsed;
    read_text(*entry, "geometry", where, parsed.geometry, note);
    if (const json* visible = present(*entry, "visible")) {
        if (visible->is_boolean()) {
            parsed.visible = visible->get<bool>();
        } else {
            note(where + "\"visible\" is not true or false; ignored");
        }
    }
    out = std::move(parsed);
}

// A remembered geometry: only a non-empty one counts.
void read_remembered(const json& windows, const char* name, std::optional<std::string>& out,
                     const Notes& note) {
    std::optional<WindowEntry> entry;
    read_entry(windows, name, entry, note);
    if (entry && entry->geometry && !entry->geometry->empty()) out = entry->geometry;
}

// Only a run under way can leave a node in these; a saved one is long over.
bool is_run_status(const json& status) {
    if (!status.is_string()) return false;
    const auto& text = status.get_ref<const std::string&>();
    return text == NODE_STATUS_WORKING || text == NODE_STATUS_CACHING || text == NODE_STATUS_WAITING;
}

// The graph part with every malformed node and edge left out.
json usable_graph(const json& state, const Notes& note) {
    // A part that is missing or of the wrong type stays absent here instead of becoming an empty
    // list.
    json graph = json::object();
    if (const json* nodes = present(state, "nodes")) {
        if (!nodes->is_array()) {
            note("\"nodes\" is not a list; no nodes loaded");
        } else {
            json kept = json::array();
            for (size_t i = 0; i < nodes->size(); ++i) {
                const json& entry = (*nodes)[i];
                if (!entry.is_object()) {
                    note("node entry " + std::to_string(i) + " is not a map; dropped");
                    continue;
                }
                json node = entry;
                // A node saved as working would otherwise come back showing a run that no longer
                // exists.
                if (auto status = node.find("status"); status != node.end() && is_run_status(*status))
                    *status = NODE_STATUS_IDLE;
                kept.push_back(std::move(node));
            }
            graph["nodes"] = std::move(kept);
        }
    }
    if (const json* edges = present(state, "connections")) {
        if (!edges->is_array()) {
            note("\"connections\" is not a list; no connections loaded");
        } else {
            json kept = json::array();
            for (size_t i = 0; i < edges->size(); ++i) {
                // The conversion serves only as a test; the entry is kept in the form it was read.
                if (!ConnectionRecord::from_json((*edges)[i])) {
                    note("connection entry " + std::to_string(i) +
                         " is not a list of two node ids and a port; dropped");
                    continue;
                }
                kept.push_back((*edges)[i]);
            }
            graph["connections"] = std::move(kept);
        }
    }
    if (const json* view = present(state, "view")) {
        if (view->is_object()) {
            graph["view"] = *view;
        } else {
            note("\"view\" is not an object; the default view is used");
        }
    }
    return graph;
}

// A name that is not in SAVED_WINDOWS gives false.
bool is_restored(const std::string& name) {
    for (const SavedWindow& window : SAVED_WINDOWS) {
        if (name == window.name) return window.kind == PlacementKind::Restored;
    }
    return false;
}

// Writes only the members the loaded entry had, so an entry read without "visible" is saved
// without it. A window captured live goes through placement_json, which writes both.
json entry_json(const WindowEntry& entry) {
    json out = json::object();
    if (entry.geometry) out["geometry"] = *entry.geometry;
    if (entry.visible) out["visible"] = *entry.visible;
    return out;
}

json placement_json(const WindowPlacement& placement) {
    return json{{"geometry", placement.geometry}, {"visible", placement.visible}};
}

}  // namespace

// Fails only when the state is no JSON object. Any other unusable part gets a note and a default
// or is left out. out is assigned at the very end, so a failure leaves it as it was, and no live
// store is touched.
bool parse_state(const json& state, ParsedState& out, std::string* error) {
    if (!state.is_object()) return support::fail(error, "the state is not a JSON object");
    ParsedState parsed;
    const Notes note{parsed.problems};

    {
        // Passing the data through a spare GraphModel gives parsed.graph the same form as a live
        // graph's get_state, while the open canvas stays untouched. A refusal by load_state
        // becomes a note and does not stop the parse.
        GraphModel scratch;
        std::string graph_error;
        if (!scratch.load_state(usable_graph(state, note), &graph_error)) note(graph_error);
        parsed.graph = scratch.get_state();
        // Every conversion divides by the scale.
        json& scale = parsed.graph["view"]["scale"];
        // A missing scale is null here, because operator[] has just created it, and so becomes
        // 1.0; 0, -2 and "2" do too. Writing the test as "not greater than zero" also catches NaN.
        if (!scale.is_number() || !(scale.get<double>() > 0.0)) scale = 1.0;
    }

    if (const json* files = present(state, "files")) {
        if (!files->is_object()) {
            note("\"files\" is not an object; the cabinet loads empty");
        } else {
            for (const auto& [key, value] : files->items()) {
                if (value.is_string()) {
                    parsed.files.emplace_back(key, value.get<std::string>());
                } else {
                    note("file entry \"" + key + "\" is not a text; dropped");
                }
            }
        }
    }

    parsed.global_safety = default_safety_settings();
    if (const json* safety = present(state, "global_safety")) {
        if (safety->is_object()) {
            // The saved object replaces the defaults as a whole; the two are not merged.
            parsed.global_safety = *safety;
        } else {
            note("\"global_safety\" is not an object; the default safety settings are used");
        }
    }

    parsed.log_retention_days = config::DEFAULT_LOG_RETENTION_DAYS.get();
    // Uses find instead of present because null has its own meaning here: a missing key gives the
    // default, while a saved null is kept and makes log_retention_days() return nothing.
    if (auto it = state.find("log_retention_days"); it != state.end()) {
        if (it->is_null() || it->is_number()) {
            parsed.log_retention_days = *it;
        } else {
            note("\"log_retention_days\" is not a number; the default is used");
        }
    }

    parsed.auto_refresh_linked_sources_default = config::AUTO_REFRESH_LINKED_SOURCES_DEFAULT.get();
    if (const json* flag = present(state, "auto_refresh_linked_sources_default")) {
        if (flag->is_boolean()) {
            parsed.auto_refresh_linked_sources_default = flag->get<bool>();
        } else {
            note("\"auto_refresh_linked_sources_default\" is not true or false; the default is used");
        }
    }

    if (const json* style = present(state, "global_style")) {
        if (!style->is_object()) {
            note("\"global_style\" is not an object; the persona is left unchanged");
        } else {
            std::optional<std::string> instruction, name;
            read_text(*style, "instruction", "global_style: ", instruction, note);
            read_text(*style, "name", "global_style: ", name, note);
            // Any object counts as a persona, even an empty one: {} gives an empty instruction and
            // DEFAULT_PERSONA_NAME. Only a missing or non-object value leaves global_style unset.
            parsed.global_style.emplace(instruction.value_or(""), name.value_or(DEFAULT_PERSONA_NAME));
        }
    }

    read_text(state, "geometry", "", parsed.geometry, note);

    if (const json* windows = present(state, "windows")) {
        if (!windows->is_object()) {
            note("\"windows\" is not an object; no window placement restored");
        } else {
            // Going by SAVED_WINDOWS and not by the file's own names means that entries for other
            // windows are passed over without a note.
            for (const SavedWindow& window : SAVED_WINDOWS) {
                if (window.kind == PlacementKind::Restored) {
                    std::optional<WindowEntry> entry;
                    read_entry(*windows, window.name, entry, note);
                    if (entry) parsed.windows[window.name] = std::move(*entry);
                } else {
                    // For the other kinds only the geometry is taken; a saved "visible" is
                    // dropped, as these windows are not reopened by a load.
                    std::optional<std::string> geometry;
                    read_remembered(*windows, window.name, geometry, note);
                    if (geometry)
                        parsed.windows[window.name] = WindowEntry{std::move(geometry), std::nullopt};
                }
            }
        }
    }

    if (const json* refused = present(state, STATE_REFUSED_MEDIA_KEY)) {
        if (!refused->is_array()) {
            note(std::string("\"") + STATE_REFUSED_MEDIA_KEY + "\" is not a list; ignored");
        } else {
            for (const json& path : *refused) {
                if (path.is_string()) parsed.refused_media_paths.push_back(path.get<std::string>());
            }
        }
    }

    // Unrecognised keys are carried along so that loading and saving a file does not lose them.
    for (const auto& [key, value] : state.items()) {
        if (!is_known_key(key)) parsed.extra[key] = value;
    }

    out = std::move(parsed);
    return true;
}

// Keeps references to the workspace's stores and the history, so these must outlive this object.
// The subscriptions are made in the body, when all members they lead to exist. The path is noted
// here so that autosave_due can tell when the data folder has changed.
WorkspaceState::WorkspaceState(Workspace& workspace, HistoryManager& history,
                               std::chrono::milliseconds autosave_delay)
    : cabinet(workspace.cabinet()),
      graph(workspace.graph()),
      history(history),
      runtime_results(workspace.runtime_results()),
      generation_counter(workspace.generation()),
      safety(default_safety_settings()),
      retention(config::DEFAULT_LOG_RETENTION_DAYS.get()),
      auto_refresh(config::AUTO_REFRESH_LINKED_SOURCES_DEFAULT.get()),
      autosave_path(config::STATE_FILE.get()),
      saver(support::CoalescedSaver::Options{[] { return config::STATE_FILE.get(); }, autosave_delay,
                                             [this] { autosave_due(); }}) {
    graph_changes = graph.changed.connect([this](const GraphChange& change) {
        // A badge is a run's progress, which the next status change writes.
        if (change.kind != GraphChange::Kind::Badge) note_change();
    });
    graph_edits = graph.edited.connect([this] { note_change(); });
    cabinet_changes = cabinet.changed.connect([this](const std::vector<std::string>&) { note_change(); });
}

WorkspaceState::~WorkspaceState() {
    // The signals go first, so that no later change asks the saver for another write; then the
    // saver stops, because its callback uses this object.
    graph_changes.disconnect();
    graph_edits.disconnect();
    cabinet_changes.disconnect();
    saver.stop();
}

// ---- following the workspace ------------------------------------------------------------

void WorkspaceState::note_change() {
    {
        std::lock_guard lock(mutex);
        // This count is the generation given to the saver. With 5 on disk, one more change makes
        // it 6, and autosave_due finds something to write.
        ++changes;
    }
    // Requested after the lock is released, since autosave_due takes the same mutex.
    saver.request();
}

void WorkspaceState::stop_autosave() {
    saver.stop();
}

void WorkspaceState::flush_autosave() {
    saver.flush();
}

void WorkspaceState::file_matches_workspace(support::KeepAside keep) {
    std::uint64_t generation = 0;
    {
        // The path and the count are taken under one lock so that they describe the same moment.
        std::lock_guard lock(mutex);
        autosave_path = config::STATE_FILE.get();
        generation = changes;
    }
    // Without the lock: a write holds the file lock while it takes this one.
    saver.file_loaded(generation, keep);
}

// Runs as the saver's text callback, which has no error result, so a failure is thrown; both
// callers of write catch it. The passed-over file is moved aside before the text is built, so a
// failed move prevents the write from replacing it.
std::string WorkspaceState::state_text(const WindowsSnapshot& windows) {
    std::string problem;
    if (!keep_passed_over_state_aside(&problem)) throw std::runtime_error(problem);
    return support::dump_json(build_state(windows), 2);
}

void WorkspaceState::autosave_due() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        // Another data folder's file is read before this workspace writes there.
        if (autosave_path != config::STATE_FILE.get()) return;
        // Taken before the state is built: a change made during the build raises the count above
        // this number and so still counts as unwritten.
        generation = changes;
    }
    if (!saver.newer_than_disk(generation)) return;
    std::string error;
    try {
        // The empty snapshot keeps the autosave from asking the windows; build_state then falls
        // back on the placements it has loaded or remembered. The write is not forced.
        if (!saver.write(
                generation, [this] { return state_text(WindowsSnapshot{}); }, false, &error))
            support::log_line(STATE_SAVE_ERROR + error);
    } catch (const std::exception& e) {
        support::log_line(STATE_SAVE_ERROR + std::string(e.what()));
    }
}

// ---- settings ------------------------------------------------------------------------

json WorkspaceState::global_safety_settings() const {
    std::lock_guard lock(mutex);
    return safety;
}

void WorkspaceState::set_global_safety_settings(json value) {
    {
        std::lock_guard lock(mutex);
        // A value that is no object resets the settings to the defaults, so safety holds an object
        // after each call.
        safety = value.is_object() ? std::move(value) : default_safety_settings();
    }
    note_change();
}

std::optional<long long> WorkspaceState::log_retention_days() const {
    std::lock_guard lock(mutex);
    if (!retention.is_number()) return std::nullopt;
    // The fraction is cut off for the caller, 7.9 giving 7, while the stored number stays as it
    // was and is saved unchanged.
    return static_cast<long long>(retention.get<double>());
}

void WorkspaceState::set_log_retention_days(std::optional<long long> days) {
    {
        std::lock_guard lock(mutex);
        // No limit is stored as null, not as a missing key: parse_state keeps a null but would
        // replace a missing key with the default.
        retention = days ? json(*days) : json();
    }
    note_change();
}

bool WorkspaceState::auto_refresh_linked_sources_default() const {
    std::lock_guard lock(mutex);
    return auto_refresh;
}

void WorkspaceState::set_auto_refresh_linked_sources_default(bool value) {
    {
        std::lock_guard lock(mutex);
        auto_refresh = value;
    }
    note_change();
}

std::optional<std::string> WorkspaceState::saved_geometry(const std::string& window) const {
    std::lock_guard lock(mutex);
    auto it = remembered.find(window);
    if (it == remembered.end()) return std::nullopt;
    return it->second;
}

// Passing no geometry forgets the window's entry. No change is counted here, so the new value goes
// out with the next write that happens for another reason.
void WorkspaceState::set_saved_geometry(const std::string& window, std::optional<std::string> geometry) {
    std::lock_guard lock(mutex);
    if (geometry) {
        remembered[window] = std::move(*geometry);
    } else {
        remembered.erase(window);
    }
}

// ---- load --------------------------------------------------------------------------------

StateLoadResult WorkspaceState::load_app_state() {
    StateLoadResult result;
    const std::string path = config::STATE_FILE.get();
    {
        std::lock_guard lock(mutex);
        // A path left from an earlier load no longer applies; this load decides anew whether the
        // file must be kept aside.
        passed_over_path.reset();
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // A missing file is no failure: the workspace stays as it is and the result keeps its
        // initial status.
        file_matches_workspace(support::KeepAside::None);
        return result;
    }

    // Logs before the text is moved into the result. Each use comes before apply_state, so a
    // failed load leaves the stores, settings and persona unchanged.
    auto failed = [&](std::string error) {
        support::log_line(STATE_LOAD_WARNING + error);
        result.status = StateLoadResult::Status::Failed;
        result.error = std::move(error);
        return result;
    };
    auto remember_passed_over = [&] {
        std::lock_guard lock(mutex);
        passed_over_path = path;
    };

    // An unparsable file is moved aside by the next write.
    support::JsonLoad loaded = support::load_json_file(path);
    if (loaded.status != support::LoadStatus::Ok) {
        file_matches_workspace(support::KeepAside::Unreadable);
        std::string error;
        // Reads and parses a second time only to get a reason for the message; if this attempt
        // gives none, the text falls back to "cannot be read".
        auto text = support::read_file(path, &error);
        if (text) support::parse_json(*text, &error);
        return failed(path + ": " + (error.empty() ? "cannot be read" : error));
    }
    ParsedState parsed;
    std::string error;
    // Reached by valid JSON of the wrong shape, such as [1, 2]. The file is remembered so that the
    // next write moves it aside instead of overwriting it.
    if (!parse_state(loaded.value, parsed, &error)) {
        remember_passed_over();
        file_matches_workspace(support::KeepAside::None);
        return failed(path + ": " + error);
    }
    for (const std::string& problem : parsed.problems) support::log_line(STATE_LOAD_WARNING + problem);
    // The usable parts are still applied, but the file holds more than the workspace will, so it
    // is kept aside at the next write. This is set before apply_state, whose changes can already
    // lead to an autosave.
    if (!parsed.problems.empty()) remember_passed_over();

    result.status = StateLoadResult::Status::Applied;
    result.visibility = apply_state(parsed);
    // What was just read needs no write.
    file_matches_workspace(support::KeepAside::None);
    return result;
}

// Puts a parsed state into effect: settings and placements under the lock, then persona, cabinet,
// graph and windows without it, because their signals lead back to methods such as note_change
// that take it.
std::vector<WindowVisibility> WorkspaceState::apply_state(const ParsedState& state) {
    if (state.geometry && hooks.set_main_geometry) hooks.set_main_geometry(*state.geometry);
    {
        std::lock_guard lock(mutex);
        safety = state.global_safety;
        retention = state.log_retention_days;
        auto_refresh = state.auto_refresh_linked_sources_default;
        if (state.geometry) loaded_main_geometry = state.geometry;
        // Only windows named in the state are overwritten; placements already held for others
        // stay. extra, in contrast, is replaced as a whole.
        for (const auto& [name, entry] : state.windows) {
            if (is_restored(name)) {
                loaded_windows[name] = entry;
            } else if (entry.geometry) {
                remembered[name] = *entry.geometry;
            }
        }
        extra = state.extra;
    }
    // A state without a persona leaves the current one in force. During a reload that is the
    // default one, which reload_locked has set just before.
    if (state.global_style) {
        config::GLOBAL_STYLE_INSTRUCTION.set(state.global_style->first);
        config::GLOBAL_STYLE_NAME.set(state.global_style->second);
        persona_changed.emit();
    }

    // The refusals first, so that no moment holds the entries without them.
    cabinet.set_refused_media_paths({state.refused_media_paths.begin(), state.refused_media_paths.end()});
    cabinet.replace_all(state.files);

    graph.load_state(state.graph);
    // Dependencies are checked once the new nodes and connections are in place.
    if (hooks.validate_node_dependencies) hooks.validate_node_dependencies();

    std::vector<WindowVisibility> visibility;
    for (const SavedWindow& window : SAVED_WINDOWS) {
        if (window.kind != PlacementKind::Restored) continue;
        auto entry = state.windows.find(window.name);
        if (entry == state.windows.end()) continue;
        if (entry->second.geometry && hooks.set_window_geometry)
            hooks.set_window_geometry(window.name, *entry->second.geometry);
        // An entry without "visible" counts as hidden: one with only a geometry gets its placement
        // set and is reported as false.
        visibility.push_back({window.name, entry->second.visible.value_or(false)});
    }
    if (!visibility.empty() && hooks.schedule_window_visibility) hooks.schedule_window_visibility(visibility);
    return visibility;
}

// ---- save ----------------------------------------------------------------------------------

json WorkspaceState::build_state() {
    // Asks the open windows for their placements. Callers that must not do so pass a snapshot to
    // the other overload.
    return build_state(hooks.capture_windows ? hooks.capture_windows() : WindowsSnapshot{});
}

json WorkspaceState::build_state(const WindowsSnapshot& windows) {
    // The graph and the cabinet are read one after the other, each under its own lock. A change
    // that falls between them raises the count above the one the write carries.
    json state = graph.get_state();
    json files = json::object();
    for (auto& [key, content] : cabinet.snapshot()) files[key] = std::move(content);

    std::lock_guard lock(mutex);
    json placements = json::object();
    for (const SavedWindow& window : SAVED_WINDOWS) {
        const auto open = windows.windows.find(window.name);
        const WindowPlacement* shown = open == windows.windows.end() ? nullptr : &open->second;
        switch (window.kind) {
            case PlacementKind::Restored:
                // An open window gives its present placement, a closed one what the last load
                // found; with neither, no entry is written.
                if (shown) {
                    placements[window.name] = placement_json(*shown);
                } else if (auto loaded = loaded_windows.find(window.name); loaded != loaded_windows.end()) {
                    placements[window.name] = entry_json(loaded->second);
                }
                break;
            case PlacementKind::Remembered:
                // An open window refreshes the remembered geometry, which is then written whether
                // the window is open or not. Visibility is left out, as parse_state ignores it for
                // this kind.
                if (shown) remembered[window.name] = shown->geometry;
                if (auto kept = remembered.find(window.name); kept != remembered.end())
                    placements[window.name] = json{{"geometry", kept->second}};
                break;
            case PlacementKind::RememberedShown:
                if (shown) {
                    remembered[window.name] = shown->geometry;
                    placements[window.name] = placement_json(*shown);
                } else if (auto kept = remembered.find(window.name); kept != remembered.end()) {
                    // A window absent from the snapshot is written as hidden at its remembered
                    // place, so its geometry outlasts its closing.
                    placements[window.name] = placement_json({kept->second, false});
                }
                break;
        }
    }
    // Kept for later snapshots without a main geometry, such as those of the autosave, which would
    // otherwise drop the key.
    if (windows.main_geometry) loaded_main_geometry = windows.main_geometry;

    state["files"] = std::move(files);
    state["global_safety"] = safety;
    state["log_retention_days"] = retention;
    state["auto_refresh_linked_sources_default"] = auto_refresh;
    state["global_style"] = json{{"instruction", config::GLOBAL_STYLE_INSTRUCTION.get()},
                                 {"name", config::GLOBAL_STYLE_NAME.get()}};
    if (loaded_main_geometry) state["geometry"] = *loaded_main_geometry;
    state["windows"] = std::move(placements);
    // The key appears only when something was refused; apply_state reads its absence as an empty
    // list.
    if (auto refused = cabinet.refused_media_paths(); !refused.empty())
        state[STATE_REFUSED_MEDIA_KEY] = json(std::vector<std::string>(refused.begin(), refused.end()));
    for (const auto& [key, value] : extra.items()) {
        // Carried keys only fill gaps; a value built above is not replaced by one from the loaded
        // file.
        if (!state.contains(key)) state[key] = value;
    }
    return state;
}

bool WorkspaceState::save_current_state_to_disk(std::string* error) {
    return save_current_state_to_disk(hooks.capture_windows ? hooks.capture_windows() : WindowsSnapshot{},
                                      error);
}

bool WorkspaceState::keep_passed_over_state_aside(std::string* error) {
    std::optional<std::string> path;
    {
        std::lock_guard lock(mutex);
        path = passed_over_path;
    }
    // After a change of data folder the file of another folder is not the one written.
    if (!path || *path != config::STATE_FILE.get()) return true;
    std::error_code ec;
    // An empty result means the move failed. The write is then refused and the path stays noted,
    // so the next write tries again. A file that no longer exists needs no move and lets the write
    // go ahead.
    if (std::filesystem::is_regular_file(*path, ec) && support::move_aside_corrupt(*path).empty()) {
        if (error)
            *error = "cannot write " + *path + ": the file the last load passed over could not be kept aside";
        return false;
    }
    std::lock_guard lock(mutex);
    passed_over_path.reset();
    return true;
}

bool WorkspaceState::save_current_state_to_disk(const WindowsSnapshot& windows, std::string* error) {
    std::string problem;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        // An explicit save adopts the present data folder; from then on autosave_due finds the
        // paths equal and writes there again.
        autosave_path = config::STATE_FILE.get();
        generation = changes;
    }
    bool saved = false;
    try {
        // Forced: the windows may have moved without a change being counted.
        saved = saver.write(
            generation, [&] { return state_text(windows); }, true, &problem);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // The history is written only after the state succeeded, so problem holds the first failure.
    // If the history fails, the new state file stays and the call still returns false.
    if (!saved || !history.save_history(&problem)) {
        support::log_line(STATE_SAVE_ERROR + problem);
        if (error) *error = problem;
        return false;
    }
    return true;
}

// ---- reload --------------------------------------------------------------------------------

void WorkspaceState::retire_runs() {
    // Cancelling comes first, then advance() waits for result writes in progress. A run that noted
    // generation 1 finds 2 afterwards, and write_if_current turns its late result away.
    if (hooks.cancel_runs) hooks.cancel_runs();
    generation_counter->advance();
}

StateLoadResult WorkspaceState::reload_workspace() {
    // The emptied workspace is never written in between.
    return replacing_state_file([this] { return reload_locked(); });
}

StateLoadResult WorkspaceState::reload_locked() {
    // Must come before the stores are emptied, or a run still going could put a result into the
    // new workspace.
    retire_runs();
    cabinet.clear();
    // Nodes and edges go; the view stays until a state file says otherwise.
    const GraphView view = graph.view();
    // load_state takes a whole state, so the current view is handed back along with the empty
    // lists.
    graph.load_state(json{{"nodes", json::array()},
                          {"connections", json::array()},
                          {"view", {{"x", view.offset_x}, {"y", view.offset_y}, {"scale", view.scale}}}});
    // Subscribers are told when the graph and cabinet are already empty but the old runtime
    // results are still held.
    reloading.emit();
    runtime_results.clear();
    // Reset before the load, since a missing or unusable state file, or one without
    // "global_style", would leave the previous project's persona in force.
    config::GLOBAL_STYLE_INSTRUCTION.set("");
    config::GLOBAL_STYLE_NAME.set(DEFAULT_PERSONA_NAME);
    persona_changed.emit();

    // The cabinet and the history tell their own subscribers what changed.
    StateLoadResult result = load_app_state();
    // The history is reloaded even when the state could not be; the result returned speaks only of
    // the state file.
    history.load_history();
    return result;
}

}  // namespace core
