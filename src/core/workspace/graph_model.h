#pragma once

#include "core/workspace/node_data.h"
#include "orvex_engine/node_id.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex {
class FileCabinet;
}

// The workflow graph: node records, directed edges, selection, the canvas's own
// copy buffer and the view. The canvas widget draws it and drives its editing
// operations; runs read it and report progress through set_status from their
// own threads. No Qt here: views subscribe to `changed` (through post_to_ui)
// and the main window sets the action callback.
namespace core {

using orvex::NodeId;

inline constexpr const char* NODE_TYPE_WORKER = "worker";
inline constexpr const char* NODE_TYPE_DATA_SOURCE = "data_source";
inline constexpr const char* NODE_TYPE_REVIEW = "review";

// Canvas status values of a node (the run history has its own set).
inline constexpr const char* NODE_STATUS_IDLE = "idle";
inline constexpr const char* NODE_STATUS_WORKING = "working";
inline constexpr const char* NODE_STATUS_CACHING = "caching";
inline constexpr const char* NODE_STATUS_WAITING = "waiting";
inline constexpr const char* NODE_STATUS_DONE = "done";
inline constexpr const char* NODE_STATUS_ERROR = "error";
inline constexpr const char* NODE_STATUS_CANCELLED = "cancelled";

inline constexpr const char* PORT_RIGHT = "right";
inline constexpr const char* PORT_TOP = "top";
inline constexpr const char* PORT_BOTTOM = "bottom";

inline constexpr const char* DEFAULT_WORKER_ICON = "\U0001F468\u200D\U0001F4BB";  // man technologist
inline constexpr const char* DATA_SOURCE_ICON = "\U0001F4C4";                     // page facing up
inline constexpr const char* REVIEW_ICON = "\u23F8";                              // pause
inline constexpr const char* PASTE_DEFAULT_ICON = "\U0001F4CB";                   // clipboard
inline constexpr const char* PASTE_DEFAULT_TITLE = "Copy";
inline constexpr double PASTE_OFFSET = 30.0;  // world units right of and below the original

inline constexpr const char* ACTION_RUN_NODE = "run_node";
inline constexpr const char* ACTION_RUN_BRANCH = "run_branch";
inline constexpr const char* ACTION_GRAPH_CHANGED = "graph_changed";
inline constexpr const char* ACTION_CONNECTION_CREATES_LOOP = "connection_creates_loop";

// One node: a JSON object saved with exactly the keys it holds, unknown ones
// included, in their order. Accessors give the readers' defaults for missing keys.
class NodeRecord {
  public:
    NodeRecord();
    // A value that is not an object gives an empty record.
    explicit NodeRecord(support::json map);

    const support::json& to_json() const { return map; }
    support::json& raw() { return map; }

    NodeId id() const;  // 0 when missing or not a whole number
    bool has_id() const { return map.contains("id"); }
    double x() const;  // 0 when missing
    double y() const;
    std::string title() const;   // "" when missing
    std::string icon() const;    // "" when missing
    std::string type() const;    // "worker" when missing
    std::string status() const;  // "idle" when missing
    // None when absent or null (after a cancel).
    std::optional<std::string> progress() const;
    std::optional<std::string> config_geometry() const;
    NodeData data() const;  // a copy; an empty map when missing or not a map
    bool fans_out() const;  // data → batch_config → enabled, without copying data

    void set_position(double x, double y);
    void set_title(const std::string& value);
    void set_status(const std::string& value);
    void set_progress(const std::optional<std::string>& value);  // none → null
    void set_config_geometry(const std::string& value);
    // Edits data in place (a missing or non-map value becomes an empty map first).
    template <class F>
    decltype(auto) edit_data(F&& fn) {
        support::json& slot = map["data"];
        NodeData data(std::move(slot));
        struct PutBack {
            support::json& slot;
            NodeData& data;
            ~PutBack() { slot = std::move(data.raw()); }
        } put_back{slot, data};
        return std::forward<F>(fn)(data);
    }

    bool operator==(const NodeRecord& other) const { return map == other.map; }

  private:
    support::json map;
};

// One directed edge. Saved as [source, target, port_loc, is_loop].
struct ConnectionRecord {
    NodeId source = 0;
    NodeId target = 0;
    std::string port_loc = PORT_RIGHT;
    bool is_loop = false;

    support::json to_json() const;
    // Accepts [s, t], [s, t, port] and longer lists (the fourth element read as a
    // truth value, the rest dropped). None for anything else.
    static std::optional<ConnectionRecord> from_json(const support::json& value);

    bool operator==(const ConnectionRecord&) const = default;
};

struct GraphView {
    double offset_x = 0.0;  // screen pixels
    double offset_y = 0.0;
    double scale = 1.0;
    bool operator==(const GraphView&) const = default;
};

// Everything draw needs, copied under one lock.
struct GraphSnapshot {
    std::vector<NodeRecord> nodes;
    std::vector<ConnectionRecord> connections;
    std::optional<NodeId> selected_node_id;
    GraphView view;
    std::uint64_t revision = 0;
};

// What the view has to repaint. Badge: only the progress badge of node_id
// changes to badge_text (the view redraws everything when it has no badge item
// for that node). node_id also names the one node a Redraw is about (added,
// removed, moved, its status), 0 when it is about more or about edges. Subscribers may be called from
// any thread, after the model's lock is released; revision grows with every
// change, so a view that hands changes to its own thread can drop a badge
// older than what it already shows.
struct GraphChange {
    enum class Kind { Redraw, Badge };
    Kind kind = Kind::Redraw;
    NodeId node_id = 0;
    std::string badge_text;
    std::uint64_t revision = 0;
};

// A report to the main window: "run_node"/"run_branch" carry node_id,
// "connection_creates_loop" carries link (is_loop false), "graph_changed" neither.
struct GraphAction {
    std::string name;
    std::optional<NodeId> node_id;
    std::optional<ConnectionRecord> link;
};

class GraphModel {
  public:
    using ActionCallback = std::function<void(const GraphAction&)>;

    GraphModel() = default;
    GraphModel(const GraphModel&) = delete;
    GraphModel& operator=(const GraphModel&) = delete;

    // Every change of nodes, edges or statuses, as the view has to repaint it.
    support::Signal<const GraphChange&> changed;
    // A change the view does not repaint for: a node's settings (update_node)
    // or the view's pan and zoom.
    support::Signal<> edited;

    void set_action_callback(ActionCallback callback);

    // ---- editing --------------------------------------------------------

    // Adds a node on top of all others and returns a copy of it. Id: uid, else
    // one more than the highest id in use (1 on an empty graph). Position: x/y,
    // else the world point under the centre of the surface. data_obj is kept
    // when non-empty, else the node gets an empty map. Sends no action.
    NodeRecord add_worker(const std::string& title, const std::string& icon = DEFAULT_WORKER_ICON,
                          std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt,
                          std::optional<NodeData> data_obj = std::nullopt,
                          std::optional<NodeId> uid = std::nullopt,
                          const std::string& node_type = NODE_TYPE_WORKER);

    // Removes the selected node and its edges, clears the selection and sends
    // "graph_changed". False (and nothing sent) without a selection.
    bool delete_selected();
    // Removes these nodes and every edge that touches one of them in a single
    // pass over each list (the ids may repeat or be unknown); clears the
    // selection when it is among them. One redraw and one "graph_changed" when
    // anything was removed. The number of nodes removed.
    size_t delete_nodes(const std::vector<NodeId>& node_ids);
    // The selected node, deep-copied into the clipboard; false when none is selected.
    bool copy_node();
    // A copy of the clipboard's node, 30 units right of and below it, with a new
    // id and status "idle" (progress, config_geometry and other keys are not
    // carried over). None when the clipboard is empty. Sends no action.
    std::optional<NodeRecord> paste_node();
    std::optional<NodeRecord> duplicate_selected();

    // Selection and view changes do not redraw: the view draws after them itself.
    void set_selected(std::optional<NodeId> node_id);
    std::optional<NodeId> selected_node_id() const;
    std::optional<NodeRecord> clipboard() const;

    // A drag: new top-left corner; redraws, sends no action. False for an unknown id.
    bool move_node(NodeId node_id, double x, double y);

    // Safe from any thread. Unknown ids do nothing. A progress change of a node
    // staying "working" or "caching" reports only a badge change.
    void set_status(NodeId node_id, const std::string& status,
                    const std::optional<std::string>& progress = std::nullopt);

    // Whether an edge out_id → in_id would close a cycle (in_id reaches out_id).
    bool would_create_loop(NodeId out_id, NodeId in_id) const;
    // Replaces any edge of the same ordered pair; sends "graph_changed". Neither
    // the ids nor the loop are tested.
    void add_connection(NodeId out_id, NodeId in_id, const std::string& port_loc, bool is_loop = false);
    // Removes the edge at that list index and sends "graph_changed".
    bool remove_connection_at(size_t index);
    // A link the user dropped on in_id: when it would close a cycle, sends
    // "connection_creates_loop" for the main window to ask; otherwise adds it.
    // Dropping on the start node does nothing.
    void drop_link(NodeId out_id, NodeId in_id, const std::string& port_loc);

    // The key renames of the file cabinet: data-source titles and every node's
    // source lists and FILE tags. Neither redraws nor sends an action.
    void rename_source_keys(const std::map<std::string, std::string>& old_to_new);

    // Sends "run_node"/"run_branch" and the like on behalf of the view.
    void send_action(const GraphAction& action);
    // Asks the view for a full redraw (`draw`), e.g. after settings were edited.
    void request_redraw();

    // ---- state ------------------------------------------------------------

    // {"nodes": [...records as they are...], "connections": [[s, t, port, loop], ...],
    //  "view": {"x", "y", "scale"}}
    support::json get_state() const;
    // Replaces graph and view; missing status/data/type get "idle", {} and
    // "worker". Selection and clipboard stay. False with *error for a malformed
    // state: the node list is replaced by its well-formed records and the edges
    // read before the first malformed one stand. Redraws, sends no action.
    bool load_state(const support::json& state, std::string* error = nullptr);

    // ---- readers (copies made under the lock) -------------------------------

    std::vector<NodeRecord> nodes() const;
    std::vector<ConnectionRecord> connections() const;
    std::optional<NodeRecord> node(NodeId node_id) const;
    GraphSnapshot snapshot() const;
    // fn(const std::vector<NodeRecord>&, const std::vector<ConnectionRecord>&)
    // under the lock; fn must be short and must not call back into the model.
    template <class F>
    decltype(auto) read(F&& fn) const {
        std::lock_guard lock(mutex);
        return std::forward<F>(fn)(std::as_const(node_list), std::as_const(edge_list));
    }
    // fn(NodeRecord&) on the first node with that id, under the lock (same
    // restrictions as read). Neither redraws nor sends an action. False for an unknown id.
    bool update_node(NodeId node_id, const std::function<void(NodeRecord&)>& fn);
    std::uint64_t revision() const;
    // Grows with every change of the node or edge lists (what revision counts
    // less the view and selection changes): a view that finds it unchanged
    // has nothing of the lists to match again.
    std::uint64_t lists_revision() const;

    // ---- view ---------------------------------------------------------------

    GraphView view() const;
    void set_view(const GraphView& view);
    // The drawing surface's size in pixels, for placing new nodes at its centre.
    void set_surface_size(double width, double height);
    std::pair<double, double> screen_to_world(double sx, double sy) const;
    std::pair<double, double> world_to_screen(double wx, double wy) const;

  private:
    NodeRecord* find_locked(NodeId node_id);
    const NodeRecord* find_locked(NodeId node_id) const;
    NodeId next_id_locked() const;
    // Drops the nodes and every connection touching them; true when anything went.
    bool erase_nodes_locked(const std::unordered_set<NodeId>& node_ids, size_t* nodes_removed = nullptr);
    void emit_redraw(NodeId node_id = 0);
    void emit_action(const GraphAction& action);

    mutable std::mutex mutex;
    std::vector<NodeRecord> node_list;
    std::vector<ConnectionRecord> edge_list;
    std::optional<NodeId> selected;
    std::optional<NodeRecord> copy_buffer;
    GraphView view_state;
    double surface_width = 0.0;
    double surface_height = 0.0;
    std::uint64_t revision_counter = 0;
    std::uint64_t view_and_selection_changes = 0;  // counted in revision_counter too
    std::shared_ptr<const ActionCallback> action_callback;
};

// `validate_node_dependencies`: a worker whose plain FILE or NODE tags name an
// entry or node that neither exists nor is among its cached files is shown
// "error"; one in "error" whose references all resolve goes back to "idle".
void validate_node_dependencies(GraphModel& graph, const orvex::FileCabinet& cabinet);

}  // namespace core
