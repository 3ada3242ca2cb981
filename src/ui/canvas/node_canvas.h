#pragma once

#include "core/workspace/graph_model.h"
#include "support/signal.h"
#include "ui/canvas/node_geometry.h"

#include <QGraphicsView>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QGraphicsLineItem;
class QGraphicsScene;
class QMenu;

namespace core {
class Prompter;
}

namespace ui {

inline constexpr double MIN_WHEEL_SCALE = 0.3;
inline constexpr double MAX_WHEEL_SCALE = 3.0;
inline constexpr double EDGE_HIT_DISTANCE = 6.0;  // screen pixels, not scaled
inline constexpr double CLICK_TOLERANCE = 3.0;    // screen pixels a right click may move

inline constexpr const char* MENU_RUN_NODE = "\u25B6 Run This Node";
inline constexpr const char* MENU_RUN_BRANCH = "\u23E9 Run Entire Branch";
inline constexpr const char* MENU_DUPLICATE = "Duplicate";
inline constexpr const char* MENU_DELETE = "Delete";

class NodeItem;
class EdgeItem;
class OverviewItem;
struct PaintCache;

// The drawing surface of the workflow graph. The scene holds one item per node
// and per edge in world units; the view's transform is the model's pan and
// zoom. Every change of the model reaches it through post_to_ui, so run
// threads may call set_status at any time.
class NodeGraphCanvas : public QGraphicsView {
    Q_OBJECT

  public:
    using NodeSelectCallback = std::function<void(const core::NodeRecord&)>;
    using ActionCallback = core::GraphModel::ActionCallback;

    // Subscribes to the model's changes and, when on_action is set, takes over
    // its action callback; both are released again on destruction.
    NodeGraphCanvas(core::GraphModel& model, NodeSelectCallback on_node_select, ActionCallback on_action,
                    QWidget* parent = nullptr);
    ~NodeGraphCanvas() override;

    core::GraphModel& graph() { return model; }

    // Rebuilds every item from the model's lists (unchanged items keep their cache).
    void draw();
    std::pair<double, double> screen_to_world(double sx, double sy) const {
        return model.screen_to_world(sx, sy);
    }
    std::pair<double, double> world_to_screen(double wx, double wy) const {
        return model.world_to_screen(wx, wy);
    }

    // Input handlers in viewport pixels; the mouse events call them.
    void on_left_down(double sx, double sy);
    void on_left_drag(double sx, double sy);
    void on_left_release(double sx, double sy);
    void on_double_click(double sx, double sy);
    void on_right_down(double sx, double sy);
    void on_right_drag(double sx, double sy);
    void on_right_release(double sx, double sy);
    // up: wheel turned away from the user (zoom in).
    void on_wheel(double sx, double sy, bool up);

    // ---- introspection for tests and the main window ------------------------

    enum class DragType { None, Node, Link };
    DragType drag_type() const { return drag.type; }
    std::optional<long long> start_port_node() const { return start_node; }
    // The context menu opened last while it is showing, else null.
    QMenu* open_menu() const;
    QMenu* worker_menu() const { return worker_context_menu; }
    bool has_rubber_band() const;
    // The text of a node's progress badge as drawn; none without a badge item.
    std::optional<QString> badge_text(long long node_id) const;
    size_t node_item_count() const { return node_items.size(); }
    size_t edge_item_count() const;
    // The arrow tip of the i-th drawn edge (world units); none past the last.
    std::optional<Point> arrow_tip_of(size_t edge_index) const;
    // Where the texts of the i-th node sit (world units from its corner).
    std::optional<QRectF> text_rect_of(size_t node_index, const char* which) const;
    // How many full draws ran (for tests of badge-only updates).
    std::uint64_t draw_count() const { return draws; }
    // Texts from kept pictures (the default) or drawn each time a node is
    // painted; the two must look the same.
    void set_text_pictures(bool on);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Drag {
        DragType type = DragType::None;
        long long node_id = 0;
        double press_wx = 0.0;
        double press_wy = 0.0;
        double node_x = 0.0;
        double node_y = 0.0;
        std::string port;
    };

    void on_model_change(const core::GraphChange& change);
    void apply_view(const core::GraphView& view);
    void start_link(long long node_id, const std::string& port);
    void show_menu(QMenu* menu, double sx, double sy);
    void sync_surface_size();
    // Removes every edge pred accepts and sends one "graph_changed".
    void remove_edges_where(const std::function<bool(const core::ConnectionRecord&)>& pred);

    core::GraphModel& model;
    NodeSelectCallback on_node_select;
    bool owns_action_callback = false;
    support::Connection model_changes;
    // Set while several edges go at once, so that one "graph_changed" reports them.
    std::shared_ptr<std::atomic<bool>> mute_actions;
    std::shared_ptr<PaintCache> paint_cache;
    QGraphicsScene* scene_ = nullptr;
    std::vector<NodeItem*> node_items;
    std::vector<EdgeItem*> edge_items;
    QGraphicsLineItem* rubber_band = nullptr;
    OverviewItem* overview = nullptr;  // stands in for the node items when zoomed far out
    QMenu* worker_context_menu = nullptr;
    QPointer<QMenu> last_menu;
    Drag drag;
    std::optional<long long> start_node;
    double right_press_x = 0.0;
    double right_press_y = 0.0;
    double pan_x = 0.0;
    double pan_y = 0.0;
    double drawn_scale = 1.0;
    bool drawn_shapes_only = false;
    std::uint64_t drawn_revision = 0;
    std::optional<std::uint64_t> drawn_lists;  // the lists revision the items show
    std::optional<long long> drawn_selected;
    std::uint64_t draws = 0;
};

}  // namespace ui
