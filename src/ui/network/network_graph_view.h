#pragma once

#include "core/network/network_view.h"

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QGraphicsScene;
class QGraphicsView;
class QMenu;
class QTimer;

namespace support {
class TaskService;
}

namespace ui {

struct GraphItems;
class NetworkCanvas;
class NetworkFilterBar;
class NetworkLabelLayout;
class NetworkTimeline;
struct NetworkPartHooks;
class NodePainter;
template <class Tools>
class PaintCrewOf;

// What the graph view asks of the window that embeds it. Every hook may be
// empty.
struct NetworkViewHooks {
    // Shows a text in the window's info line.
    std::function<void(const std::string& text)> set_info;
    // The selection or the focus changed: the window rebuilds its properties panel.
    std::function<void()> selection_changed;
    // Appends an entity name to the window's exclude list and stores the list.
    std::function<void(const std::string& id)> exclude_entity;
    // The types of the active entity model (the built-in types when it has none).
    std::function<std::vector<std::string>()> legend_types;
    // The effective colour of each of the types ("#rrggbb").
    std::function<std::map<std::string, std::string>(const std::vector<std::string>& types)> type_colours;
};

// The Entity Network window's graph view: the filter bar ("Type:", "Min conn:",
// "Name:", "Drill:"; NetworkFilterBar), the timeline row ("Timeline:", start
// and end menus, "All") with the 50 px strip under it (NetworkTimeline) and the
// graph canvas, all over a state the window owns. Items are kept between
// redraws: pan and zoom move them, a filter change shows and hides them; they
// are made anew only when the graph changes; their labels are laid out by
// NetworkLabelLayout.
// Layouts of more than BACKGROUND_LAYOUT_NODES nodes run on the task service
// (when given one); a result that arrives after the view is gone, or after a
// newer layout was asked for, is dropped.
class NetworkGraphView : public QWidget {
    Q_OBJECT

  public:
    NetworkGraphView(core::NetworkViewState& state, NetworkViewHooks hooks, support::TaskService* tasks,
                     QWidget* parent = nullptr);
    ~NetworkGraphView() override;

    core::NetworkViewState& state() { return view_state; }

    // ---- operations the window calls ----------------------------------------
    // Draws the graph from the state (items kept where the graph is unchanged).
    void _redraw_graph();
    // Lays the graph out anew with the next seed at the canvas's size.
    void _relayout();
    // Raises the spread by 0.3 (to at most 3.0) and lays out anew.
    void _spread_more();
    // Redraws the strip and refills the range menus from the state.
    void _refresh_timeline_ui();
    // Rebuilds the type check boxes from the legend types, all ticked; clears the type filter.
    void _refresh_type_filter_bar();
    // No focus; redraw; the panel is rebuilt; the info line emptied.
    void _clear_focus_filter();
    // Whether a layout is running on the task service.
    bool layout_running() const { return pending_layout != 0; }
    // Whether labels still wait to be laid out or drawn at the zoom's size,
    // and whether labels are still laid out ahead (NetworkLabelLayout).
    bool labels_waiting() const;
    bool labels_ahead() const;
    // A whole picture of the canvas is drawn in bands by threads besides the
    // window thread (none: the window thread draws it alone, as one drawing);
    // the pixels are the same either way. By default one fewer than the cores,
    // at most MAX_DRAWING_THREADS.
    static constexpr int MAX_DRAWING_THREADS = 4;
    static int default_drawing_threads();
    void set_drawing_threads(int threads);
    int drawing_threads() const;

    // ---- handlers (public for the window and the tests) -----------------------
    void _on_wheel(double event_delta, std::optional<int> delta_override = std::nullopt);
    // A key by its name ("w", "a", ...).
    void _on_key(const std::string& key);
    void _filter_from_node(const std::string& node_id);
    void _delete_and_exclude(size_t node_index);
    // Opens the node's menu at a global position; returns the menu (it deletes itself when closed).
    QMenu* _show_node_context(const QPoint& global_pos, size_t node_index);

    // ---- parts and widgets -----------------------------------------------------
    QGraphicsView* canvas() const;
    NetworkFilterBar& filters() const { return *filter_bar; }
    NetworkTimeline& timeline() const { return *timeline_part; }

    // ---- what is drawn (for the tests and the benchmark) ---------------------
    struct DrawnNode {
        size_t index = 0;  // into state()._nodes
        QPointF centre;
        double radius = 0;
        QString colour;
        QString label;
        QRectF label_rect;  // in canvas coordinates
        core::LabelAnchor anchor = core::LabelAnchor::top;
        int label_points = 0;
    };
    std::vector<DrawnNode> drawn_nodes() const;
    struct DrawnEdge {
        QPointF from, to;
        double width = 0;
    };
    std::vector<DrawnEdge> drawn_edges() const;
    // Full rebuilds of the canvas items so far (pan and zoom make none).
    int item_rebuilds() const { return rebuilds; }
    // Layouts run so far (each a finished force_directed_layout applied).
    int layouts_applied() const { return layouts_done; }

  private:
    // What the parts are given of the view and the window.
    NetworkPartHooks part_hooks();
    // The legend types, the built-in ones when the window has none.
    std::vector<std::string> legend_types() const;
    // Canvas events, from the canvas widget.
    void on_canvas_press(const QPointF& pos, Qt::MouseButton button, const QPoint& global_pos);
    void on_canvas_drag(const QPointF& pos);
    void on_canvas_resize();
    void rebuild_items();
    bool items_match_graph() const;
    void place_items();
    void moved();
    using Positions = std::vector<std::pair<std::string, std::pair<double, double>>>;
    void apply_layout_result(std::uint64_t sequence, const Positions& positions);
    std::optional<size_t> node_at(const QPointF& pos) const;
    void info(const std::string& text);
    // The info line: how many nodes and edges the filters leave drawn, of how many.
    void say_shown_counts();
    void selection_changed();

    core::NetworkViewState& view_state;
    NetworkViewHooks hooks;
    support::TaskService* tasks = nullptr;

    NetworkFilterBar* filter_bar = nullptr;
    NetworkTimeline* timeline_part = nullptr;
    QGraphicsScene* graph_scene = nullptr;
    NetworkCanvas* graph_view = nullptr;
    std::unique_ptr<PaintCrewOf<NodePainter>> crew;  // its threads each with their own painter
    // The kept canvas items (ui/network/network_graph_items.h), made anew in place.
    std::unique_ptr<GraphItems> items;
    NetworkLabelLayout* labels = nullptr;
    std::optional<QPointF> drag_start;

    QTimer* resize_timer = nullptr;
    std::uint64_t layout_sequence = 0;
    std::uint64_t pending_layout = 0;
    int rebuilds = 0;
    int layouts_done = 0;
};

}  // namespace ui
