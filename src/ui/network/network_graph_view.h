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

class QCheckBox;
class QComboBox;
class QGraphicsScene;
class QGraphicsView;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

namespace support {
class TaskService;
}

namespace ui {

class NetworkCanvas;
class NetworkStrip;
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
// "Name:", "Drill:"), the timeline row ("Timeline:", start and end menus,
// "All"), the 50 px timeline strip and the graph canvas, all over a state the
// window owns. Items are kept between redraws: pan and zoom move them, a filter
// change shows and hides them; they are made anew only when the graph changes.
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
    // Whether labels still wait to be laid out or drawn at the zoom's size
    // (they show their last size, or a large picture's labels at rest scaled to
    // the zoom, meanwhile).
    bool labels_waiting() const;
    // Whether labels of the sizes a wheel step away are still to be laid out
    // ahead, or the labels at rest to be drawn for scaling.
    bool labels_ahead() const;
    // Labels laid out on a zoom step at most (none while the labels are drawn
    // scaled); the rest wait for idle time.
    static constexpr size_t LABELS_PER_STEP = 200;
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
    void _on_filter();
    void _on_drill(const QString& value);
    void _on_time_range_change();
    void _timeline_show_all();
    void _set_time_range_to_segment(int index);
    void _select_node(size_t node_index);
    void _filter_from_node(const std::string& node_id);
    void _delete_and_exclude(size_t node_index);
    // Opens the node's menu at a global position; returns the menu (it deletes itself when closed).
    QMenu* _show_node_context(const QPoint& global_pos, size_t node_index);

    // ---- widgets (for the window's layout and the tests) ---------------------
    QGraphicsView* canvas() const;
    QGraphicsView* strip() const;
    QGraphicsScene* canvas_scene() const { return graph_scene; }
    QGraphicsScene* strip_scene() const { return timeline_scene; }
    QComboBox* min_connections_menu() const { return min_conn_menu; }
    QComboBox* drill_menu() const { return drill; }
    QLineEdit* name_filter_entry() const { return name_filter; }
    QComboBox* start_menu() const { return range_start; }
    QComboBox* end_menu() const { return range_end; }
    QPushButton* all_button() const { return show_all; }
    const std::vector<QCheckBox*>& type_boxes() const { return type_checks; }
    QWidget* filter_bar() const { return filter_row; }
    QWidget* timeline_row() const { return timeline_bar; }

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
    // Strip marks as drawn: dot centres and label texts, by segment index.
    struct DrawnMark {
        int segment = 0;
        QPointF dot;
        QString label;
        QRectF label_rect;
    };
    std::vector<DrawnMark> drawn_marks() const;

    // ---- canvas events, from the canvas widget --------------------------------
    void _on_canvas_press(const QPointF& pos, Qt::MouseButton button, const QPoint& global_pos);
    void _on_canvas_drag(const QPointF& pos);
    void _on_canvas_release();
    void _on_canvas_resize();
    void _on_timeline_canvas_configure();
    void _on_timeline_motion(const QPointF& pos);
    void _on_timeline_leave();
    void _on_timeline_click(const QPointF& pos);

    // The kept canvas items (ui/network/network_graph_items.h).
    struct Items;

  private:
    void build_filter_bar();
    void build_timeline_row();
    void rebuild_items();
    bool items_match_graph() const;
    void place_items();
    // Lays out some of the waiting labels (or those of the next zoom steps);
    // once none wait, shows them all at the zoom's size.
    void lay_out_some_labels();
    // Lays out some labels of the next zoom steps; once none are left, draws
    // the picture's label layer when it is due.
    void lay_out_ahead();
    // Lays out the nodes' labels at the size, shared among the drawing threads
    // when there are enough of them.
    void lay_out_now(const std::vector<size_t>& nodes, int points);
    // Labels of a step from which the drawing threads share the layout.
    static constexpr size_t LABELS_SHARED = 32;
    void moved();
    // Sets each drawn node's label place: at its angle from the node, moved
    // the least that keeps it whole on the layout's canvas while the node is
    // on it.
    void place_labels();
    using Positions = std::vector<std::pair<std::string, std::pair<double, double>>>;
    void apply_layout_result(std::uint64_t sequence, const Positions& positions);
    void _draw_timeline_line();
    void show_range_in_menus();
    std::optional<size_t> node_at(const QPointF& pos) const;
    std::optional<int> mark_at(const QPointF& pos) const;
    void info(const std::string& text);
    // The info line: how many nodes and edges the filters leave drawn, of how many.
    void say_shown_counts();
    void selection_changed();

    core::NetworkViewState& view_state;
    NetworkViewHooks hooks;
    support::TaskService* tasks = nullptr;

    QWidget* filter_row = nullptr;
    QHBoxLayout* type_box_layout = nullptr;
    std::vector<QCheckBox*> type_checks;
    std::vector<std::string> type_check_names;
    QComboBox* min_conn_menu = nullptr;
    QLineEdit* name_filter = nullptr;
    QComboBox* drill = nullptr;
    QWidget* timeline_bar = nullptr;
    QComboBox* range_start = nullptr;
    QComboBox* range_end = nullptr;
    QPushButton* show_all = nullptr;
    bool filling_menus = false;

    QGraphicsScene* timeline_scene = nullptr;
    NetworkStrip* timeline_view = nullptr;
    QGraphicsScene* graph_scene = nullptr;
    NetworkCanvas* graph_view = nullptr;
    std::unique_ptr<PaintCrewOf<NodePainter>> crew;  // its threads each with their own painter
    std::unique_ptr<Items> items;
    // The strip's drawn marks: where each segment's dot and label lie.
    struct Mark {
        int segment = 0;
        QRectF dot_rect;
        QRectF label_rect;
        QString text;
        QPointF centre;
    };
    std::vector<Mark> marks;
    std::optional<QPointF> drag_start;

    QTimer* resize_timer = nullptr;
    QTimer* label_timer = nullptr;
    std::uint64_t layout_sequence = 0;
    std::uint64_t pending_layout = 0;
    int rebuilds = 0;
    int layouts_done = 0;
};

}  // namespace ui
