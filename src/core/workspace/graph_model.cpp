/*
 * Keeps the graph of nodes and directed edges in memory, edits it under one mutex and converts it
 * to and from JSON. An edit locks, changes the lists, raises the revision counter and unlocks, and
 * a signal or the action callback follows only after that, so that a listener may call back into
 * the graph. Node records wrap a JSON object and read it through tolerant getters, so odd or
 * missing fields turn into defaults. Readers hand out copies taken under the lock. The closing
 * function checks the references in worker prompts against the graph and the cabinet and sets node
 * statuses accordingly.
 */
#include "core/workspace/graph_model.h"

#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <unordered_set>

namespace core {

using support::json;

namespace {

// Accepts an id stored as a float if it is whole: 3.0 gives 3, while 3.5, text or null gives
// nothing. The 9.0e18 bound stays below the largest long long (about 9.22e18), so the cast is
// defined.
std::optional<NodeId> whole_id(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

double number_or(const json& map, const char* key, double fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

std::string text_or(const json& map, const char* key, const std::string& fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// A whole offset is written as an integer, as the view starts out (0, 0).
json offset_json(double v) {
    // Below 9.0e15, just under 2^53, a double holds whole numbers exactly, so nothing is lost:
    // 12.0 becomes 12, while 12.5 stays a double.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<long long>(v);
    return v;
}

// Moves a stored coordinate by `by`, keeping a whole number whole.
json shifted(const json& record, const char* key, double by) {
    auto it = record.find(key);
    // The integer branch cuts `by` to a whole number, so it suits whole offsets. With an offset of
    // 30, a stored 100 becomes 130 and 100.5 becomes 130.5; a missing or non-numeric coordinate
    // counts as 0.0.
    if (it != record.end() && it->is_number_integer())
        return it->get<long long>() + static_cast<long long>(by);
    return number_or(record, key, 0.0) + by;
}

// Builds a record from the listed fields only and starts it idle, so the progress text and window
// geometry of a pasted node do not pass to its copy.
NodeRecord make_record(NodeId id, json x, json y, const std::string& title, const std::string& icon,
                       const std::string& type, NodeData data) {
    json map = json::object();
    map["id"] = id;
    map["x"] = std::move(x);
    map["y"] = std::move(y);
    map["title"] = title;
    map["icon"] = icon;
    map["type"] = type;
    map["data"] = std::move(data.raw());
    map["status"] = NODE_STATUS_IDLE;
    return NodeRecord(std::move(map));
}

// Tells set_status which progress texts go on the badge unchanged even when the node fans out.
bool progress_is_raw(const std::string& text) {
    using support::text::contains;
    return contains(text, "Embed") || contains(text, "CACHING") || contains(text, "GENERATING");
}

}  // namespace

// ---- NodeRecord -----------------------------------------------------------------

NodeRecord::NodeRecord() : map(json::object()) {}

// Anything but an object is replaced by an empty one, so that the setters can index the map by key
// and the getters fall back to their defaults.
NodeRecord::NodeRecord(json value) : map(value.is_object() ? std::move(value) : json::object()) {}

// A missing or non-whole id reads as 0. next_id_locked starts at 1, so an id it assigns does not
// collide with that fallback.
NodeId NodeRecord::id() const {
    auto it = map.find("id");
    if (it == map.end()) return 0;
    return whole_id(*it).value_or(0);
}

double NodeRecord::x() const {
    return number_or(map, "x", 0.0);
}
double NodeRecord::y() const {
    return number_or(map, "y", 0.0);
}
std::string NodeRecord::title() const {
    return text_or(map, "title", "");
}
std::string NodeRecord::icon() const {
    return text_or(map, "icon", "");
}
// A record without a type, or with one that is not text, counts as a worker, matching the default
// load_state fills in.
std::string NodeRecord::type() const {
    return text_or(map, "type", NODE_TYPE_WORKER);
}
std::string NodeRecord::status() const {
    return text_or(map, "status", NODE_STATUS_IDLE);
}

// An absent key and a stored null both read as no progress; set_progress relies on this when it
// clears the text.
std::optional<std::string> NodeRecord::progress() const {
    auto it = map.find("progress");
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> NodeRecord::config_geometry() const {
    auto it = map.find("config_geometry");
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

NodeData NodeRecord::data() const {
    auto it = map.find("data");
    if (it == map.end()) return NodeData();
    return NodeData(*it);
}

// Walks the raw JSON down to data.batch_config.enabled. A missing or wrongly typed level on the
// way means false, so a malformed record behaves like a node without batches.
bool NodeRecord::fans_out() const {
    auto d = map.find("data");
    if (d == map.end() || !d->is_object()) return false;
    auto bc = d->find("batch_config");
    if (bc == d->end() || !bc->is_object()) return false;
    auto enabled = bc->find("enabled");
    return enabled != bc->end() && is_truthy(*enabled);
}

// Stores doubles, so a coordinate loaded as an integer is a floating-point number after the first
// move.
void NodeRecord::set_position(double x, double y) {
    map["x"] = x;
    map["y"] = y;
}
void NodeRecord::set_title(const std::string& value) {
    map["title"] = value;
}
void NodeRecord::set_status(const std::string& value) {
    map["status"] = value;
}
void NodeRecord::set_progress(const std::optional<std::string>& value) {
    map["progress"] = value ? json(*value) : json(nullptr);
}
void NodeRecord::set_config_geometry(const std::string& value) {
    map["config_geometry"] = value;
}

// ---- ConnectionRecord -------------------------------------------------------------

json ConnectionRecord::to_json() const {
    // from_json reads these values by position, so the order must stay the same in both.
    return json::array({source, target, port_loc, is_loop});
}

// Only the two ids are required. [1, 2.0] gives an edge from 1 to 2 with the default port and loop
// flag, while a third element that is not text rejects the whole entry.
std::optional<ConnectionRecord> ConnectionRecord::from_json(const json& value) {
    if (!value.is_array() || value.size() < 2) return std::nullopt;
    auto source = whole_id(value[0]);
    auto target = whole_id(value[1]);
    if (!source || !target) return std::nullopt;
    ConnectionRecord edge;
    edge.source = *source;
    edge.target = *target;
    if (value.size() >= 3) {
        if (!value[2].is_string()) return std::nullopt;
        edge.port_loc = value[2].get<std::string>();
    }
    if (value.size() >= 4) edge.is_loop = is_truthy(value[3]);
    return edge;
}

// ---- GraphModel: plumbing -----------------------------------------------------------

void GraphModel::set_action_callback(ActionCallback callback) {
    // An empty callback is stored as null. Holding it in a shared_ptr lets emit_action keep its
    // own reference while it runs the callback unlocked, even if another thread replaces it
    // meanwhile.
    auto shared = callback ? std::make_shared<const ActionCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mutex);
    action_callback = std::move(shared);
}

// The caller must hold the mutex for as long as it uses the pointer, and adding or erasing nodes
// can invalidate it. If ids repeat, the first match wins.
NodeRecord* GraphModel::find_locked(NodeId node_id) {
    for (auto& n : node_list) {
        if (n.id() == node_id) return &n;
    }
    return nullptr;
}

const NodeRecord* GraphModel::find_locked(NodeId node_id) const {
    for (const auto& n : node_list) {
        if (n.id() == node_id) return &n;
    }
    return nullptr;
}

// One above the highest id in the list: 3 and 7 give 8, and an empty list gives 1. Gaps are not
// filled, but once node 7 is deleted the next id is 4, so an id can come back.
NodeId GraphModel::next_id_locked() const {
    NodeId highest = 0;
    for (const auto& n : node_list) highest = std::max(highest, n.id());
    return highest + 1;
}

// Both emit_* take the lock only to read what they need; callbacks run unlocked.
void GraphModel::emit_redraw(NodeId node_id) {
    GraphChange change;
    change.node_id = node_id;
    {
        std::lock_guard lock(mutex);
        // Read after the edit has released the lock, so the number may already include a later
        // edit from another thread.
        change.revision = revision_counter;
    }
    changed.emit(change);
}

void GraphModel::emit_action(const GraphAction& action) {
    std::shared_ptr<const ActionCallback> callback;
    {
        std::lock_guard lock(mutex);
        callback = action_callback;
    }
    if (callback && *callback) (*callback)(action);
}

void GraphModel::send_action(const GraphAction& action) {
    emit_action(action);
}

void GraphModel::request_redraw() {
    emit_redraw();
}

std::uint64_t GraphModel::revision() const {
    std::lock_guard lock(mutex);
    return revision_counter;
}

std::uint64_t GraphModel::lists_revision() const {
    std::lock_guard lock(mutex);
    // Pans and selection changes raise both counters, so the difference stands still: 10 - 4 is 6,
    // and after a pan 11 - 5 is still 6. A method that changes the lists must therefore raise only
    // revision_counter.
    return revision_counter - view_and_selection_changes;
}

// ---- editing ----------------------------------------------------------------------

NodeRecord GraphModel::add_worker(const std::string& title, const std::string& icon, std::optional<double> x,
                                  std::optional<double> y, std::optional<NodeData> data_obj,
                                  std::optional<NodeId> uid, const std::string& node_type) {
    NodeRecord copy;
    {
        std::lock_guard lock(mutex);
        // A given uid is used unchanged, so the caller must pass one that is not in the list;
        // lookups would otherwise reach only the first node that has it.
        NodeId id = uid ? *uid : next_id_locked();
        double wx = 0.0;
        double wy = 0.0;
        if (x) {
            wx = *x;
            // Without y the centre's y, rather than a node with no vertical place.
            wy = y ? *y : (surface_height / 2.0 - view_state.offset_y) / view_state.scale;
        } else {
            // Turns the centre of the surface into world coordinates: width 800, offset 100 and
            // scale 2 give (400 - 100) / 2 = 150. A y passed without an x is ignored.
            wx = (surface_width / 2.0 - view_state.offset_x) / view_state.scale;
            wy = (surface_height / 2.0 - view_state.offset_y) / view_state.scale;
        }
        NodeData data = (data_obj && !data_obj->empty()) ? std::move(*data_obj) : NodeData();
        node_list.push_back(make_record(id, wx, wy, title, icon, node_type, std::move(data)));
        // Copied while the lock is held, because the list may change as soon as it is released.
        copy = node_list.back();
        ++revision_counter;
    }
    emit_redraw(copy.id());
    return copy;
}

// Takes the edges at either end along with the nodes, so none is left pointing at an erased node.
// The result is also true when only edges went, while nodes_removed counts nodes alone and may be
// null. The caller holds the mutex.
bool GraphModel::erase_nodes_locked(const std::unordered_set<NodeId>& node_ids, size_t* nodes_removed) {
    const size_t nodes =
        std::erase_if(node_list, [&](const NodeRecord& n) { return node_ids.count(n.id()) != 0; });
    const size_t edges = std::erase_if(edge_list, [&](const ConnectionRecord& e) {
        return node_ids.count(e.source) != 0 || node_ids.count(e.target) != 0;
    });
    if (nodes_removed) *nodes_removed = nodes;
    return nodes != 0 || edges != 0;
}

bool GraphModel::delete_selected() {
    NodeId removed = 0;
    {
        std::lock_guard lock(mutex);
        if (!selected) return false;
        // Kept in a local because the selection is cleared before the redraw signal needs the id.
        removed = *selected;
        erase_nodes_locked({removed});
        selected.reset();
        ++revision_counter;
    }
    emit_redraw(removed);
    emit_action(GraphAction{ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
    return true;
}

size_t GraphModel::delete_nodes(const std::vector<NodeId>& node_ids) {
    const std::unordered_set<NodeId> doomed(node_ids.begin(), node_ids.end());
    size_t removed = 0;
    {
        std::lock_guard lock(mutex);
        // Ids that match neither a node nor an edge end the call without a new revision or a
        // signal. If only leftover edges matched, listeners are told although the returned count
        // is 0.
        if (!erase_nodes_locked(doomed, &removed)) return 0;
        if (selected && doomed.count(*selected)) selected.reset();
        ++revision_counter;
    }
    emit_redraw();
    emit_action(GraphAction{ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
    return removed;
}

// Stores the record as it is now, so later edits or the deletion of the node do not alter the
// clipboard. A failed copy leaves the earlier content in place.
bool GraphModel::copy_node() {
    std::lock_guard lock(mutex);
    if (!selected) return false;
    const NodeRecord* n = find_locked(*selected);
    if (!n) return false;
    copy_buffer = *n;
    return true;
}

std::optional<NodeRecord> GraphModel::paste_node() {
    std::optional<NodeRecord> source;
    {
        std::lock_guard lock(mutex);
        source = copy_buffer;
    }
    if (!source) return std::nullopt;
    // Refers into the local `source`, not the shared buffer, so it stays valid after the first
    // lock is released.
    const json& m = source->to_json();
    NodeRecord copy;
    {
        std::lock_guard lock(mutex);
        auto data_it = m.find("data");
        NodeData data = data_it != m.end() ? NodeData(*data_it) : NodeData();
        // The position is shifted from the copied record, which keeps its coordinates, so two
        // pastes in a row land on the same spot with different ids. Edges are not copied.
        node_list.push_back(
            make_record(next_id_locked(), shifted(m, "x", PASTE_OFFSET), shifted(m, "y", PASTE_OFFSET),
                        text_or(m, "title", PASTE_DEFAULT_TITLE), text_or(m, "icon", PASTE_DEFAULT_ICON),
                        text_or(m, "type", NODE_TYPE_WORKER), std::move(data)));
        copy = node_list.back();
        ++revision_counter;
    }
    emit_redraw(copy.id());
    return copy;
}

// Goes through the clipboard and so replaces its content. With nothing selected, the node copied
// earlier is pasted, or nothing if there is none.
std::optional<NodeRecord> GraphModel::duplicate_selected() {
    copy_node();
    return paste_node();
}

// Does not check that the node exists and sends no signal. Raising both counters keeps
// lists_revision unchanged.
void GraphModel::set_selected(std::optional<NodeId> node_id) {
    std::lock_guard lock(mutex);
    selected = node_id;
    ++revision_counter;
    ++view_and_selection_changes;
}

std::optional<NodeId> GraphModel::selected_node_id() const {
    std::lock_guard lock(mutex);
    return selected;
}

std::optional<NodeRecord> GraphModel::clipboard() const {
    std::lock_guard lock(mutex);
    return copy_buffer;
}

bool GraphModel::move_node(NodeId node_id, double x, double y) {
    {
        std::lock_guard lock(mutex);
        NodeRecord* n = find_locked(node_id);
        if (!n) return false;
        n->set_position(x, y);
        ++revision_counter;
    }
    emit_redraw(node_id);
    return true;
}

void GraphModel::set_status(NodeId node_id, const std::string& status,
                            const std::optional<std::string>& progress) {
    GraphChange change;
    change.node_id = node_id;
    {
        std::lock_guard lock(mutex);
        NodeRecord* n = find_locked(node_id);
        if (!n) return;
        // The old status and progress must be read before the setters below overwrite them, since
        // the choice of a badge update compares old with new.
        const std::string previous = n->status();
        const std::optional<std::string> stored = n->progress();
        n->set_status(status);
        // Without a new progress text the stored one stays, except on cancelling, which clears it.
        if (progress) {
            n->set_progress(*progress);
        } else if (status == NODE_STATUS_CANCELLED) {
            n->set_progress(std::nullopt);
        }
        change.revision = ++revision_counter;
        const bool progress_changed = progress && progress != stored;
        // A badge update needs a new progress text and an unchanged status of working or caching.
        // A change of status leaves the kind as GraphChange starts out, even if the progress
        // changed too.
        if (progress_changed && previous == status && status == NODE_STATUS_WORKING) {
            change.kind = GraphChange::Kind::Badge;
            // For a working node that fans out, going from "1/3" to "2/3" gives "AGENTS: 2/3";
            // without fan-out, or for a text such as "Embedding 2", the badge shows the text as it
            // is.
            change.badge_text = (progress_is_raw(*progress) || !n->fans_out())
                                    ? *progress
                                    : std::string("AGENTS: ") + *progress;
        } else if (progress_changed && previous == status && status == NODE_STATUS_CACHING) {
            change.kind = GraphChange::Kind::Badge;
            change.badge_text = *progress;
        }
    }
    changed.emit(change);
}

// Searches breadth-first from in_id along the edges; reaching out_id means the new edge would
// close a circle. With 1→2 and 2→3, linking 3 to 1 starts at 1, reaches 3 and gives true, while
// linking 1 to 3 starts at 3 and finds no way on. Edges marked as loops are followed as well.
bool GraphModel::would_create_loop(NodeId out_id, NodeId in_id) const {
    if (out_id == in_id) return true;
    std::lock_guard lock(mutex);
    std::deque<NodeId> queue{in_id};
    std::set<NodeId> visited;
    while (!queue.empty()) {
        NodeId current = queue.front();
        queue.pop_front();
        if (current == out_id) return true;
        // A node can be queued twice before its first visit, and the graph may already hold loops;
        // expanding each node once makes the search end.
        if (!visited.insert(current).second) continue;
        for (const auto& e : edge_list) {
            if (e.source == current && !visited.contains(e.target)) queue.push_back(e.target);
        }
    }
    return false;
}

void GraphModel::add_connection(NodeId out_id, NodeId in_id, const std::string& port_loc, bool is_loop) {
    {
        std::lock_guard lock(mutex);
        // Keeps one edge per ordered pair, so linking again replaces the port and loop flag. The
        // replacement goes to the end, which shifts the indices remove_connection_at takes; an
        // edge in the opposite direction stays.
        std::erase_if(edge_list,
                      [&](const ConnectionRecord& e) { return e.source == out_id && e.target == in_id; });
        edge_list.push_back(ConnectionRecord{out_id, in_id, port_loc, is_loop});
        ++revision_counter;
    }
    emit_redraw();
    emit_action(GraphAction{ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
}

bool GraphModel::remove_connection_at(size_t index) {
    {
        std::lock_guard lock(mutex);
        if (index >= edge_list.size()) return false;
        edge_list.erase(edge_list.begin() + static_cast<std::ptrdiff_t>(index));
        ++revision_counter;
    }
    emit_redraw();
    emit_action(GraphAction{ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
    return true;
}

// A link from a node to itself is dropped silently. One that would close a circle is not added:
// the action carries the proposed edge, and it is up to the receiver to call add_connection.
void GraphModel::drop_link(NodeId out_id, NodeId in_id, const std::string& port_loc) {
    if (out_id == in_id) return;
    if (would_create_loop(out_id, in_id)) {
        emit_action(GraphAction{ACTION_CONNECTION_CREATES_LOOP, std::nullopt,
                                ConnectionRecord{out_id, in_id, port_loc, false}});
    } else {
        add_connection(out_id, in_id, port_loc, false);
    }
}

void GraphModel::rename_source_keys(const std::map<std::string, std::string>& old_to_new) {
    if (old_to_new.empty()) return;
    std::lock_guard lock(mutex);
    for (auto& n : node_list) {
        // The title of a data-source node is its key, so it has to follow the rename. Each title
        // is looked up once in the old names, so swapping two names in one call works.
        if (n.type() == NODE_TYPE_DATA_SOURCE) {
            auto found = old_to_new.find(n.title());
            // title() reads a missing title as "", so the contains check keeps a rename of "" from
            // adding the field to a record that lacks one.
            if (found != old_to_new.end() && n.to_json().contains("title")) n.set_title(found->second);
        }
        n.edit_data([&](NodeData& data) { data.rename_keys(old_to_new); });
    }
    ++revision_counter;
}

// ---- state ------------------------------------------------------------------------

json GraphModel::get_state() const {
    // One lock covers nodes, edges and view, so the saved parts belong to the same moment.
    // Selection and clipboard are not saved.
    std::lock_guard lock(mutex);
    json nodes = json::array();
    for (const auto& n : node_list) nodes.push_back(n.to_json());
    json connections = json::array();
    for (const auto& e : edge_list) connections.push_back(e.to_json());
    json state = json::object();
    state["nodes"] = std::move(nodes);
    state["connections"] = std::move(connections);
    state["view"] = json{{"x", offset_json(view_state.offset_x)},
                         {"y", offset_json(view_state.offset_y)},
                         {"scale", view_state.scale}};
    return state;
}

// Loads what it can: only a state that is not a map leaves the graph untouched. In the other
// failing cases the readable part replaces the graph and the result is still false, so false does
// not mean that nothing changed.
bool GraphModel::load_state(const json& state, std::string* error) {
    if (!state.is_object()) {
        if (error) *error = "state is not a map";
        return false;
    }
    std::string problem;
    // Keeps the first problem only; later ones do not overwrite it.
    auto note = [&](std::string text) {
        if (problem.empty()) problem = std::move(text);
    };

    std::vector<NodeRecord> nodes;
    auto nodes_it = state.find("nodes");
    if (nodes_it != state.end() && !nodes_it->is_null()) {
        if (!nodes_it->is_array()) {
            note("\"nodes\" is not a list");
        } else {
            for (size_t i = 0; i < nodes_it->size(); ++i) {
                const json& entry = (*nodes_it)[i];
                if (!entry.is_object()) {
                    note("node entry " + std::to_string(i) + " is not a map");
                    continue;
                }
                json record = entry;
                // Defaults are filled in only for absent keys. A value of the wrong type stays in
                // the record, and the getters deal with it.
                if (!record.contains("status")) record["status"] = NODE_STATUS_IDLE;
                if (!record.contains("data")) record["data"] = json::object();
                if (!record.contains("type")) record["type"] = NODE_TYPE_WORKER;
                nodes.emplace_back(std::move(record));
            }
        }
    }

    std::vector<ConnectionRecord> edges;
    auto edges_it = state.find("connections");
    if (edges_it != state.end() && !edges_it->is_null()) {
        if (!edges_it->is_array()) {
            note("\"connections\" is not a list");
        } else {
            for (size_t i = 0; i < edges_it->size(); ++i) {
                auto edge = ConnectionRecord::from_json((*edges_it)[i]);
                if (!edge) {
                    note("connection entry " + std::to_string(i) +
                         " is not a list of two node ids and a port");
                    // Unlike a bad node entry, which is skipped, a bad connection ends the
                    // reading: if entry 1 of three is malformed, only entry 0 is kept.
                    break;
                }
                edges.push_back(std::move(*edge));
            }
        }
    }

    GraphView view;
    auto view_it = state.find("view");
    if (view_it != state.end() && view_it->is_object()) {
        view.offset_x = number_or(*view_it, "x", 0.0);
        view.offset_y = number_or(*view_it, "y", 0.0);
        view.scale = number_or(*view_it, "scale", 1.0);
        if (!std::isfinite(view.offset_x)) view.offset_x = 0.0;
        if (!std::isfinite(view.offset_y)) view.offset_y = 0.0;
        // Every screen/world conversion divides by it.
        if (!std::isfinite(view.scale) || view.scale <= 0.0) view.scale = 1.0;
    }

    {
        // Everything was parsed into locals beforehand, so the lock is short and other threads see
        // either the old graph or the new one.
        std::lock_guard lock(mutex);
        node_list = std::move(nodes);
        edge_list = std::move(edges);
        view_state = view;
        ++revision_counter;
    }
    emit_redraw();
    if (!problem.empty()) {
        if (error) *error = problem;
        return false;
    }
    return true;
}

// ---- readers ----------------------------------------------------------------------

std::vector<NodeRecord> GraphModel::nodes() const {
    std::lock_guard lock(mutex);
    return node_list;
}

std::vector<ConnectionRecord> GraphModel::connections() const {
    std::lock_guard lock(mutex);
    return edge_list;
}

std::optional<NodeRecord> GraphModel::node(NodeId node_id) const {
    std::lock_guard lock(mutex);
    const NodeRecord* n = find_locked(node_id);
    if (!n) return std::nullopt;
    return *n;
}

// Use this rather than several readers in a row when the parts must match, since an edit could
// fall between separate calls.
GraphSnapshot GraphModel::snapshot() const {
    std::lock_guard lock(mutex);
    return GraphSnapshot{node_list, edge_list, selected, view_state, revision_counter};
}

// fn runs with the mutex held, so it must not call graph methods that lock it, nor keep the
// reference after it returns. The revision rises whatever fn did.
bool GraphModel::update_node(NodeId node_id, const std::function<void(NodeRecord&)>& fn) {
    {
        std::lock_guard lock(mutex);
        NodeRecord* n = find_locked(node_id);
        if (!n) return false;
        fn(*n);
        ++revision_counter;
    }
    edited.emit();
    return true;
}

// ---- view -------------------------------------------------------------------------

GraphView GraphModel::view() const {
    std::lock_guard lock(mutex);
    return view_state;
}

// The view is stored as given, without the checks of load_state, so the caller must supply a scale
// above zero: the conversions divide by it.
void GraphModel::set_view(const GraphView& view) {
    {
        std::lock_guard lock(mutex);
        view_state = view;
        ++revision_counter;
        ++view_and_selection_changes;
    }
    edited.emit();
}

// The size serves only to centre new nodes in add_worker. It is not part of the saved state, so
// the revision stays as it is.
void GraphModel::set_surface_size(double width, double height) {
    std::lock_guard lock(mutex);
    surface_width = width;
    surface_height = height;
}

// The inverse of world_to_screen: with offset 100 and scale 2, screen 400 is world 150, and 150 *
// 2 + 100 leads back to 400.
std::pair<double, double> GraphModel::screen_to_world(double sx, double sy) const {
    std::lock_guard lock(mutex);
    return {(sx - view_state.offset_x) / view_state.scale, (sy - view_state.offset_y) / view_state.scale};
}

std::pair<double, double> GraphModel::world_to_screen(double wx, double wy) const {
    std::lock_guard lock(mutex);
    return {wx * view_state.scale + view_state.offset_x, wy * view_state.scale + view_state.offset_y};
}

void validate_node_dependencies(GraphModel& graph, const orvex::FileCabinet& cabinet) {
    const std::vector<std::string> keys = cabinet.keys();
    const std::unordered_set<std::string> known_keys(keys.begin(), keys.end());
    struct Worker {
        NodeId id;
        std::string status;
        std::string prompt;
        std::vector<std::string> cached;
    };
    std::unordered_set<std::string> known_ids;
    std::vector<Worker> workers;
    // Copies what the check needs and leaves the read before any status is set, because set_status
    // locks the graph itself. Nodes of every type count as known, but only workers are checked.
    graph.read([&](const std::vector<NodeRecord>& nodes, const std::vector<ConnectionRecord>&) {
        for (const auto& node : nodes) {
            known_ids.insert(std::to_string(node.id()));
            if (node.type() != NODE_TYPE_WORKER) continue;
            const NodeData data = node.data();
            workers.push_back(Worker{node.id(), node.status(), data.prompt(), data.cached_files()});
        }
    });
    for (const Worker& worker : workers) {
        const std::unordered_set<std::string> cached(worker.cached.begin(), worker.cached.end());
        bool missing = false;
        for (const auto& m : orvex::prompt_tags::file().find_all(worker.prompt)) {
            const std::string name = m.group(1);
            // A key missing from the cabinet is accepted if the worker has it marked as cached.
            // The first unresolved one settles the result.
            if (!known_keys.count(name) && !cached.count(name)) {
                missing = true;
                break;
            }
        }
        if (!missing) {
            for (const auto& m : orvex::prompt_tags::node().find_all(worker.prompt)) {
                const std::string ref = m.group(1);
                // A reference that is not all digits cannot be a node id and is passed over
                // instead of being counted as missing.
                if (!support::text::is_ascii_digits(ref)) continue;
                // Ids are compared as text. A reference to a deleted node 5 still resolves if the
                // cached entries hold the node prefix followed by 5.
                if (!known_ids.count(ref) && !cached.count(NODE_SOURCE_PREFIX + ref)) {
                    missing = true;
                    break;
                }
            }
        }
        if (missing) {
            graph.set_status(worker.id, NODE_STATUS_ERROR);
        } else if (worker.status == NODE_STATUS_ERROR) {
            // Only an error status is reset, so a working or cancelled worker whose references all
            // resolve keeps its status. Errors with another cause are cleared here too, since the
            // status does not record why it was set.
            graph.set_status(worker.id, NODE_STATUS_IDLE);
        }
    }
}

}  // namespace core
