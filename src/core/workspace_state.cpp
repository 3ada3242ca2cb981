/*
 * Turns the workspace into one JSON object for the state file and back again. A load goes from
 * file text through parse_state into a ParsedState, and only when that is complete does
 * apply_state hand it to the settings, the persona, the cabinet, the graph and the window hooks. A
 * save runs the other way: build_state gathers the same parts, and the history is written after
 * the state file. A reload empties the stores first and then loads. The mutex guards the settings,
 * the remembered placements and the extra keys; it is not held while a store or a hook is called.
 */
#include "core/workspace_state.h"

#include "core/config.h"
#include "core/execution_core.h"
#include "orvex_engine/brain/file_cabinet.h"
#include "support/fs.h"
#include "support/log.h"

#include <filesystem>

namespace core {

using support::json;

namespace {

// The top-level keys parse_state interprets. Any other key lands in ParsedState::extra and is
// written back at a save, so a key newly read by parse_state belongs here too, or its old value
// would also travel along in extra.
const char* const KNOWN_KEYS[] = {"nodes",
                                  "connections",
                                  "view",
                                  "files",
                                  "global_safety",
                                  "log_retention_days",
                                  "auto_refresh_linked_sources_default",
                                  "global_style",
                                  "geometry",
                                  "windows"};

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
    // The pointer leads into object itself, so it holds only while object lives unchanged.
    return &*it;
}

// Gives false in every case, so that a caller can store the message and leave in one return
// statement; error may be null.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// True means "no type error", not "found": a missing or null key leaves out untouched. With where
// "windows.cabinet: " and key "geometry", a number there gives the message: windows.cabinet:
// "geometry" is not a text.
bool read_text(const json& object, const char* key, const std::string& where, std::optional<std::string>& out,
               std::string* error) {
    const json* value = present(object, key);
    if (!value) return true;
    if (!value->is_string()) return fail(error, where + "\"" + key + "\" is not a text");
    out = value->get<std::string>();
    return true;
}

// Tells three cases apart: no entry (true, out left empty), a malformed one (false with a
// message), and a good one. An empty object counts as a good entry with neither field set.
bool read_entry(const json& windows, const char* name, std::optional<WindowEntry>& out, std::string* error) {
    const json* entry = present(windows, name);
    if (!entry) return true;
    const std::string where = std::string("windows.") + name + ": ";
    if (!entry->is_object()) return fail(error, where + "not an object");
    WindowEntry parsed;
    if (!read_text(*entry, "geometry", where, parsed.geometry, error)) return false;
    if (const json* visible = present(*entry, "visible")) {
        if (!visible->is_boolean()) return fail(error, where + "\"visible\" is not true or false");
        parsed.visible = visible->get<bool>();
    }
    // Assigned only after both fields passed, so a failure never leaves half an entry in out.
    out = std::move(parsed);
    return true;
}

// A remembered geometry: only a non-empty one counts.
bool read_remembered(const json& windows, const char* name, std::optional<std::string>& out,
                     std::string* error) {
    std::optional<WindowEntry> entry;
    if (!read_entry(windows, name, entry, error)) return false;
    // An empty geometry is treated like a missing one, so apply_state keeps what was remembered
    // before. The visibility is dropped here, but read_entry has still checked it: a "visible"
    // that is not a boolean fails the load.
    if (entry && entry->geometry && !entry->geometry->empty()) out = entry->geometry;
    return true;
}

// Writes only the fields the file had, so an entry loaded without "visible" goes back without it
// rather than with an invented value.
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

// Collects everything in a local ParsedState and stops at the first value of the wrong type. The
// caller's out is assigned only at the very end and so is unchanged after a false.
bool parse_state(const json& state, ParsedState& out, std::string* error) {
    if (!state.is_object()) return fail(error, "the state is not a JSON object");
    ParsedState parsed;

    // The canvas reads the graph into a scratch model first: a malformed
    // record fails the whole load instead of leaving half a graph behind.
    json graph_part = json::object();
    // Keys are copied only when the state has them, a saved null included, which leaves it to
    // GraphModel to decide what a missing or null part means.
    for (const char* key : {"nodes", "connections", "view"}) {
        if (auto it = state.find(key); it != state.end()) graph_part[key] = *it;
    }
    {
        GraphModel scratch;
        std::string graph_error;
        if (!scratch.load_state(graph_part, &graph_error)) return fail(error, graph_error);
        // Keeps the model's own rendering of the graph, not the file's, so apply_state later loads
        // something a GraphModel has already accepted.
        parsed.graph = scratch.get_state();
        // Every conversion divides by the scale.
        json& scale = parsed.graph["view"]["scale"];
        // The type is tested first because get<double> throws on a value that is not a number. The
        // negated comparison also catches NaN: 0, -2 and NaN become 1.0, while 0.5 stays.
        if (!scale.is_number() || !(scale.get<double>() > 0.0)) scale = 1.0;
    }

    // Without "files" the list stays empty, and apply_state then replaces the cabinet's content
    // with nothing.
    if (const json* files = present(state, "files")) {
        if (!files->is_object()) return fail(error, "\"files\" is not an object");
        for (const auto& [key, value] : files->items()) {
            if (!value.is_string()) return fail(error, "file entry \"" + key + "\" is not a text");
            parsed.files.emplace_back(key, value.get<std::string>());
        }
    }

    if (const json* safety = present(state, "global_safety")) {
        if (!safety->is_object()) return fail(error, "\"global_safety\" is not an object");
        parsed.global_safety = *safety;
    } else {
        parsed.global_safety = default_safety_settings();
    }

    // Uses find instead of present because null has a meaning of its own here: a saved null stays
    // null and reads as "none", while only a missing key takes the configured default.
    if (auto it = state.find("log_retention_days"); it != state.end()) {
        if (!it->is_null() && !it->is_number()) return fail(error, "\"log_retention_days\" is not a number");
        parsed.log_retention_days = *it;
    } else {
        parsed.log_retention_days = config::DEFAULT_LOG_RETENTION_DAYS.get();
    }

    if (const json* flag = present(state, "auto_refresh_linked_sources_default")) {
        if (!flag->is_boolean())
            return fail(error, "\"auto_refresh_linked_sources_default\" is not true or false");
        parsed.auto_refresh_linked_sources_default = flag->get<bool>();
    } else {
        parsed.auto_refresh_linked_sources_default = config::AUTO_REFRESH_LINKED_SOURCES_DEFAULT.get();
    }

    if (const json* style = present(state, "global_style")) {
        if (!style->is_object()) return fail(error, "\"global_style\" is not an object");
        std::optional<std::string> instruction, name;
        if (!read_text(*style, "instruction", "global_style: ", instruction, error)) return false;
        if (!read_text(*style, "name", "global_style: ", name, error)) return false;
        // A style object with only "instruction": "Be brief" gives the pair "Be brief" and
        // "Default (Neutral)". Without any style object global_style stays empty, and apply_state
        // leaves the persona alone.
        parsed.global_style.emplace(instruction.value_or(""), name.value_or(DEFAULT_PERSONA_NAME));
    }

    if (!read_text(state, "geometry", "", parsed.geometry, error)) return false;

    if (const json* windows = present(state, "windows")) {
        if (!windows->is_object()) return fail(error, "\"windows\" is not an object");
        if (!read_entry(*windows, WINDOW_CABINET, parsed.cabinet, error)) return false;
        if (!read_entry(*windows, WINDOW_MONITOR, parsed.monitor, error)) return false;
        if (!read_remembered(*windows, WINDOW_LIVE_WRITER, parsed.live_writer_geometry, error)) return false;
        if (!read_remembered(*windows, WINDOW_LIVE_TABLE, parsed.live_table_geometry, error)) return false;
        if (!read_remembered(*windows, WINDOW_ENTITY_NETWORK, parsed.entity_network_geometry, error))
            return false;
    }

    // Walks the raw items, so an unknown key is kept even when its value is null.
    for (const auto& [key, value] : state.items()) {
        if (!is_known_key(key)) parsed.extra[key] = value;
    }

    out = std::move(parsed);
    return true;
}

// A null generation is replaced by a new counter, so generation_counter is never null and
// retire_runs can use it unchecked; runtime_results may stay null and is tested before use. The
// settings start with the same defaults parse_state gives for missing keys.
WorkspaceState::WorkspaceState(orvex::FileCabinet& cabinet, GraphModel& graph, HistoryManager& history,
                               RuntimeResults* runtime_results,
                               std::shared_ptr<WorkspaceGeneration> generation)
    : cabinet(cabinet),
      graph(graph),
      history(history),
      runtime_results(runtime_results),
      generation_counter(generation ? std::move(generation) : std::make_shared<WorkspaceGeneration>()),
      safety(default_safety_settings()),
      retention(config::DEFAULT_LOG_RETENTION_DAYS.get()),
      auto_refresh(config::AUTO_REFRESH_LINKED_SOURCES_DEFAULT.get()) {}

// ---- settings ------------------------------------------------------------------------

json WorkspaceState::global_safety_settings() const {
    std::lock_guard lock(mutex);
    return safety;
}

void WorkspaceState::set_global_safety_settings(json value) {
    std::lock_guard lock(mutex);
    // Anything but an object falls back to the defaults, because parse_state would refuse a state
    // file whose "global_safety" is, say, a list.
    safety = value.is_object() ? std::move(value) : default_safety_settings();
}

std::optional<long long> WorkspaceState::log_retention_days() const {
    std::lock_guard lock(mutex);
    if (!retention.is_number()) return std::nullopt;
    // The setting is kept as JSON and converted only here, cutting off a fraction: a file's 7.5
    // reads as 7, yet the next save writes 7.5 back.
    return static_cast<long long>(retention.get<double>());
}

void WorkspaceState::set_log_retention_days(std::optional<long long> days) {
    std::lock_guard lock(mutex);
    // No value is stored as JSON null, which a save writes out and a load keeps, so the choice is
    // not replaced by the default.
    retention = days ? json(*days) : json();
}

bool WorkspaceState::auto_refresh_linked_sources_default() const {
    std::lock_guard lock(mutex);
    return auto_refresh;
}

void WorkspaceState::set_auto_refresh_linked_sources_default(bool value) {
    std::lock_guard lock(mutex);
    auto_refresh = value;
}

std::optional<std::string> WorkspaceState::saved_live_writer_geometry() const {
    std::lock_guard lock(mutex);
    return live_writer_geometry;
}
std::optional<std::string> WorkspaceState::saved_live_table_geometry() const {
    std::lock_guard lock(mutex);
    return live_table_geometry;
}
std::optional<std::string> WorkspaceState::saved_entity_network_geometry() const {
    std::lock_guard lock(mutex);
    return entity_network_geometry;
}
// Passing no value forgets the geometry; the next save then leaves the window out unless its
// snapshot brings a new one. The same goes for the two setters below.
void WorkspaceState::set_saved_live_writer_geometry(std::optional<std::string> geometry) {
    std::lock_guard lock(mutex);
    live_writer_geometry = std::move(geometry);
}
void WorkspaceState::set_saved_live_table_geometry(std::optional<std::string> geometry) {
    std::lock_guard lock(mutex);
    live_table_geometry = std::move(geometry);
}
void WorkspaceState::set_saved_entity_network_geometry(std::optional<std::string> geometry) {
    std::lock_guard lock(mutex);
    entity_network_geometry = std::move(geometry);
}

// ---- load --------------------------------------------------------------------------------

StateLoadResult WorkspaceState::load_app_state() {
    StateLoadResult result;
    const std::string path = config::STATE_FILE.get();
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // file, and the result keeps its initial NoFile status.
    if (!std::filesystem::exists(path, ec)) return result;

    // Logs before moving the text into the result, since error must not be read after the move.
    auto failed = [&](std::string error) {
        support::log_line(STATE_LOAD_WARNING + error);
        result.status = StateLoadResult::Status::Failed;
        result.error = std::move(error);
        return result;
    };

    // Remembers an unparsable file, so the next save moves it aside.
    support::JsonLoad loaded = support::load_json_file(path);
    // The file is read and parsed a second time only to get a message. If neither step reports
    // one, the text "cannot be read" stands in.
    if (loaded.status != support::LoadStatus::Ok) {
        std::string error;
        auto text = support::read_file(path, &error);
        if (text) support::parse_json(*text, &error);
        return failed(path + ": " + (error.empty() ? "cannot be read" : error));
    }
    ParsedState parsed;
    std::string error;
    // Up to here nothing of the workspace has been touched, so a rejected file leaves it as it
    // was.
    if (!parse_state(loaded.value, parsed, &error)) return failed(error);

    result.status = StateLoadResult::Status::Applied;
    result.visibility = apply_state(parsed);
    return result;
}

// Expects a state that came from parse_state. Settings are replaced outright, as parse_state has
// filled their gaps with defaults; optional parts that are absent leave the current value
// standing.
std::vector<WindowVisibility> WorkspaceState::apply_state(const ParsedState& state) {
    if (state.geometry && hooks.set_main_geometry) hooks.set_main_geometry(*state.geometry);
    {
        // Held for the members only. Hooks run outside it because one that called a getter of this
        // object would lock the same non-recursive mutex again.
        std::lock_guard lock(mutex);
        safety = state.global_safety;
        retention = state.log_retention_days;
        auto_refresh = state.auto_refresh_linked_sources_default;
        if (state.geometry) loaded_main_geometry = state.geometry;
        if (state.cabinet) loaded_cabinet = state.cabinet;
        if (state.monitor) loaded_monitor = state.monitor;
        if (state.live_writer_geometry) live_writer_geometry = state.live_writer_geometry;
        if (state.live_table_geometry) live_table_geometry = state.live_table_geometry;
        if (state.entity_network_geometry) entity_network_geometry = state.entity_network_geometry;
        // Replaced even when empty, so that unknown keys of an earlier file do not leak into this
        // one's next save.
        extra = state.extra;
    }
    if (state.global_style) {
        // Instruction and name are both set before the hook runs, so a listener sees a matching
        // pair.
        config::GLOBAL_STYLE_INSTRUCTION.set(state.global_style->first);
        config::GLOBAL_STYLE_NAME.set(state.global_style->second);
        if (hooks.persona_changed) hooks.persona_changed();
    }

    cabinet.replace_all(state.files);
    if (hooks.cabinet_changed) hooks.cabinet_changed();

    // The outcome is not checked here, which is why the graph has to be one that parse_state
    // already ran through a scratch model.
    graph.load_state(state.graph);
    // Comes after cabinet and graph are both filled, so the check does not meet new nodes beside
    // old files.
    if (hooks.validate_node_dependencies) hooks.validate_node_dependencies();

    std::vector<WindowVisibility> visibility;
    for (const auto& [name, entry] :
         {std::pair{WINDOW_CABINET, &state.cabinet}, {WINDOW_MONITOR, &state.monitor}}) {
        if (!*entry) continue;
        if ((*entry)->geometry && hooks.set_window_geometry)
            hooks.set_window_geometry(name, *(*entry)->geometry);
        // A missing "visible" counts as hidden: an entry with just the geometry "800x600+10+20" is
        // placed at once and reported with visible false.
        visibility.push_back({name, (*entry)->visible.value_or(false)});
    }
    if (!visibility.empty() && hooks.schedule_window_visibility) hooks.schedule_window_visibility(visibility);
    return visibility;
}

// ---- save ----------------------------------------------------------------------------------

json WorkspaceState::build_state() {
    // Without a capture hook the snapshot is empty, and every window falls back to its loaded or
    // remembered placement.
    return build_state(hooks.capture_windows ? hooks.capture_windows() : WindowsSnapshot{});
}

json WorkspaceState::build_state(const WindowsSnapshot& windows) {
    // Graph and cabinet are read before the lock is taken, so the mutex is not held during calls
    // into them. In return, a setting changed in between can appear beside slightly older graph
    // data.
    json state = graph.get_state();
    json files = json::object();
    for (auto& [key, content] : cabinet.snapshot()) files[key] = std::move(content);

    std::lock_guard lock(mutex);
    json placements = json::object();
    // A placement from the snapshot wins over the loaded one, and with neither the key is left
    // out. Unlike the geometries further down, the live placement is not stored, so a later
    // snapshot without the cabinet goes back to the loaded entry.
    if (windows.cabinet) {
        placements[WINDOW_CABINET] = placement_json(*windows.cabinet);
    } else if (loaded_cabinet) {
        placements[WINDOW_CABINET] = entry_json(*loaded_cabinet);
    }
    if (windows.monitor) {
        placements[WINDOW_MONITOR] = placement_json(*windows.monitor);
    } else if (loaded_monitor) {
        placements[WINDOW_MONITOR] = entry_json(*loaded_monitor);
    }
    // Building the state also updates the object: a geometry in the snapshot becomes the
    // remembered one and is used again once the window is closed.
    if (windows.live_writer_geometry) live_writer_geometry = windows.live_writer_geometry;
    if (live_writer_geometry) placements[WINDOW_LIVE_WRITER] = json{{"geometry", *live_writer_geometry}};
    if (windows.live_table_geometry) live_table_geometry = windows.live_table_geometry;
    if (live_table_geometry) placements[WINDOW_LIVE_TABLE] = json{{"geometry", *live_table_geometry}};
    if (windows.entity_network) {
        entity_network_geometry = windows.entity_network->geometry;
        placements[WINDOW_ENTITY_NETWORK] = placement_json(*windows.entity_network);
    } else if (entity_network_geometry) {
        // Closed but remembered: "500x400+0+0" is written with visible false.
        placements[WINDOW_ENTITY_NETWORK] = placement_json({*entity_network_geometry, false});
    }
    if (windows.main_geometry) loaded_main_geometry = windows.main_geometry;

    state["files"] = std::move(files);
    state["global_safety"] = safety;
    state["log_retention_days"] = retention;
    state["auto_refresh_linked_sources_default"] = auto_refresh;
    state["global_style"] = json{{"instruction", config::GLOBAL_STYLE_INSTRUCTION.get()},
                                 {"name", config::GLOBAL_STYLE_NAME.get()}};
    if (loaded_main_geometry) state["geometry"] = *loaded_main_geometry;
    state["windows"] = std::move(placements);
    // Unknown keys go in last and only where the name is still free, so an old file's leftovers
    // cannot overwrite what the workspace has just written.
    for (const auto& [key, value] : extra.items()) {
        if (!state.contains(key)) state[key] = value;
    }
    return state;
}

bool WorkspaceState::save_current_state_to_disk(std::string* error) {
    return save_current_state_to_disk(hooks.capture_windows ? hooks.capture_windows() : WindowsSnapshot{},
                                      error);
}

bool WorkspaceState::save_current_state_to_disk(const WindowsSnapshot& windows, std::string* error) {
    std::string problem;
    // The first failure ends the condition, so problem holds the message of the step that failed.
    // When only the history fails, the new state file is already in place, and the result is still
    // false.
    if (!support::save_json_file(config::STATE_FILE.get(), build_state(windows), 2, &problem) ||
        !history.save_history(&problem)) {
        support::log_line(STATE_SAVE_ERROR + problem);
        if (error) *error = problem;
        return false;
    }
    return true;
}

// ---- reload --------------------------------------------------------------------------------

void WorkspaceState::retire_runs() {
    // Runs are told to stop while their generation is still current; the counter then advances
    // even when no hook is set.
    if (hooks.cancel_runs) hooks.cancel_runs();
    generation_counter->advance();
}

// Empties everything before loading, because load_app_state touches nothing when the file is
// missing or rejected; what remains then is the emptied workspace, not the old one.
StateLoadResult WorkspaceState::reload_workspace() {
    retire_runs();
    cabinet.clear();
    // Nodes and edges go; the view stays until a state file says otherwise.
    const GraphView view = graph.view();
    // An empty graph carrying the view copied just before: offsets 40 and -10 at scale 2 come back
    // unchanged while the nodes and connections vanish.
    graph.load_state(json{{"nodes", json::array()},
                          {"connections", json::array()},
                          {"view", {{"x", view.offset_x}, {"y", view.offset_y}, {"scale", view.scale}}}});
    if (hooks.close_config_windows) hooks.close_config_windows();
    if (runtime_results) runtime_results->clear();
    // Needed because a state file without "global_style" leaves the persona as it is, and the old
    // project's would otherwise stay in force.
    config::GLOBAL_STYLE_INSTRUCTION.set("");
    config::GLOBAL_STYLE_NAME.set(DEFAULT_PERSONA_NAME);
    if (hooks.persona_changed) hooks.persona_changed();

    StateLoadResult result = load_app_state();
    // Runs whatever the state load gave, so the history is read again even after a failed one.
    history.load_history();
    // Called again although apply_state may have done so: after a missing or rejected file this is
    // the only notice that the cabinet was cleared.
    if (hooks.cabinet_changed) hooks.cabinet_changed();
    if (hooks.history_reloaded) hooks.history_reloaded();
    return result;
}

}  // namespace core
