/*
 * Shows the graph held by a GraphModel in a QGraphicsView and turns mouse, wheel and key input
 * into changes of that model. The Qt event handlers pass viewport positions to the on_ methods,
 * which test them against the model's records rather than the scene's items, change the model and
 * call draw. draw then matches the items with the model's lists; changes made elsewhere reach it
 * through on_model_change, which drops revisions already drawn. The drag state links a press to
 * the moves and the release after it, and the drawn_ members tell draw what it may skip.
 */
#include "ui/canvas/node_canvas.h"

#include "core/base/prompter.h"
#include "ui/canvas/node_canvas_items.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPen>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ui {

namespace {

constexpr double PORT_HIT = 10.0;  // × scale, screen pixels

// The order matters to on_left_down, which takes the first port within reach: where the hit
// circles overlap, top wins over right and right over bottom.
std::vector<std::string> output_ports(const core::NodeRecord& n) {
    if (is_worker(n)) return {core::PORT_TOP, core::PORT_RIGHT, core::PORT_BOTTOM};
    return {core::PORT_RIGHT};
}

Point to_screen(const core::GraphView& v, Point w) {
    return {w.x * v.scale + v.offset_x, w.y * v.scale + v.offset_y};
}
// The inverse of to_screen, so the scale must not be zero. With scale 2 and offset 100, world x 30
// lies at pixel 160, and (160 - 100) / 2 gives 30 again.
Point to_world(const core::GraphView& v, double sx, double sy) {
    return {(sx - v.offset_x) / v.scale, (sy - v.offset_y) / v.scale};
}

// The first node with that id, as every lookup of the graph does.
std::unordered_map<long long, size_t> index_by_id(const std::vector<core::NodeRecord>& nodes) {
    std::unordered_map<long long, size_t> index;
    index.reserve(nodes.size());
    // emplace leaves an existing key alone, so for the ids 7, 4, 7 the entry for 7 stays at
    // position 0.
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].id(), i);
    return index;
}

}  // namespace

// ---- NodeGraphCanvas ------------------------------------------------------------------

NodeGraphCanvas::NodeGraphCanvas(core::GraphModel& model, NodeSelectCallback on_node_select,
                                 ActionCallback on_action, QWidget* parent)
    : QGraphicsView(parent),
      model(model),
      on_node_select(std::move(on_node_select)),
      mute_actions(std::make_shared<std::atomic<bool>>(false)),
      paint_cache(make_paint_cache()) {
    scene_ = new QGraphicsScene(this);
    // Items move on every drag step; a BSP index still pays off for the
    // culling of a large graph at working zoom.
    scene_->setItemIndexMethod(QGraphicsScene::BspTreeIndex);
    setScene(scene_);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setBackgroundBrush(QColor(colours::BACKDROP));
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // apply_view places the graph itself. Any other anchor would let Qt shift the view again when
    // the transform or the window size changes.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    setRenderHint(QPainter::Antialiasing, true);
    setRenderHint(QPainter::TextAntialiasing, true);
    setOptimizationFlags(QGraphicsView::DontSavePainterState | QGraphicsView::DontAdjustForAntialiasing);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    setDragMode(QGraphicsView::NoDrag);
    // Items get no mouse events; the handlers below do all hit testing on the model's records.
    setInteractive(false);
    // Delete, Ctrl+C and Ctrl+V act on the selection, so a click on the
    // surface takes the keyboard focus from the sidebar's buttons.
    setFocusPolicy(Qt::StrongFocus);

    rubber_band = new QGraphicsLineItem();
    QPen band{QColor(QLatin1String(canvas_colours::TEXT))};
    // A cosmetic pen keeps its width in screen pixels, so the band stays one pixel wide at any
    // zoom.
    band.setCosmetic(true);
    band.setWidthF(1.0);
    band.setDashPattern({2.0, 2.0});
    rubber_band->setPen(band);
    // Nodes are stacked from 1 upwards by list position, so this keeps the band above them.
    rubber_band->setZValue(1e12);
    rubber_band->setVisible(false);
    scene_->addItem(rubber_band);
    // The overview is given addresses, not copies, so it reads what draw has left in these
    // members. They have to stay in place for as long as the item lives.
    overview = new OverviewItem(&drawn_scale, &node_items, &edge_items);
    overview->setVisible(false);
    scene_->addItem(overview);

    worker_context_menu = new QMenu(this);
    worker_context_menu->setStyleSheet(menu_style());
    worker_context_menu->setTearOffEnabled(false);
    QObject::connect(worker_context_menu->addAction(QString::fromUtf8(MENU_RUN_NODE)), &QAction::triggered,
                     this, [this] {
                         // The selection is read when the entry is chosen, not when the menu is
                         // built. on_right_release selects the node under the pointer before it
                         // opens this menu.
                         if (auto id = this->model.selected_node_id())
                             this->model.send_action({core::ACTION_RUN_NODE, *id, std::nullopt});
                     });
    QObject::connect(worker_context_menu->addAction(QString::fromUtf8(MENU_RUN_BRANCH)), &QAction::triggered,
                     this, [this] {
                         if (auto id = this->model.selected_node_id())
                             this->model.send_action({core::ACTION_RUN_BRANCH, *id, std::nullopt});
                     });
    worker_context_menu->addSeparator();
    QObject::connect(worker_context_menu->addAction(QString::fromUtf8(MENU_DUPLICATE)), &QAction::triggered,
                     this, [this] {
                         this->model.duplicate_selected();
                         draw();
                     });
    QObject::connect(worker_context_menu->addAction(QString::fromUtf8(MENU_DELETE)), &QAction::triggered,
                     this, [this] {
                         this->model.delete_selected();
                         draw();
                     });

    if (on_action) {
        owns_action_callback = true;
        // The lambda shares ownership of the mute flag and does not capture the canvas, so the
        // flag it reads stays alive as long as the model holds the callback.
        model.set_action_callback(
            [mute = mute_actions, forward = std::move(on_action)](const core::GraphAction& a) {
                if (!mute->load()) forward(a);
            });
    }
    model_changes = subscribe(model.changed, UiHandle(this),
                              [this](const core::GraphChange& change) { on_model_change(change); });

    setFocus(Qt::OtherFocusReason);
    draw();
}

NodeGraphCanvas::~NodeGraphCanvas() {
    // Comes first, so that no change is delivered to a canvas whose items are being deleted. The
    // action callback is cleared only if this canvas set it; otherwise one installed by someone
    // else would be lost.
    model_changes.disconnect();
    if (owns_action_callback) model.set_action_callback(nullptr);
    // The items share paint_cache, which goes before the children do.
    delete scene_;
    scene_ = nullptr;
}

void NodeGraphCanvas::apply_view(const core::GraphView& view) {
    // Screen = world × scale + offset. The view takes its translation from the
    // scene rectangle's left-top corner under top-left alignment, in whole
    // pixels; the quarter pixel keeps the truncation inside the view on the
    // intended integer.
    const double s = view.scale;
    const double rx = std::round(view.offset_x);
    const double ry = std::round(view.offset_y);
    // The nudge points away from zero. Offset 100 puts the left edge at pixel -100.25, which
    // truncates to -100, and offset -100 puts it at 100.25, which truncates to 100. Without it,
    // dividing and multiplying by the scale could leave 99.9999 and the graph would jump by a
    // pixel.
    const double nudge_x = rx > 0 ? -0.25 : 0.25;
    const double nudge_y = ry > 0 ? -0.25 : 0.25;
    setTransform(QTransform::fromScale(s, s));
    // The rectangle is one screen pixel in size, so there is nothing to scroll and the top-left
    // alignment alone places the scene.
    setSceneRect(QRectF((-rx + nudge_x) / s, (-ry + nudge_y) / s, 1.0 / s, 1.0 / s));
}

// Works in stages: the transform is always applied, the items are matched only if the lists, the
// selection, the scale band or the display mode changed, and the overview is repainted only while
// it is the one showing.
void NodeGraphCanvas::draw() {
    ++draws;
    // Taken before the lists: a change in between only leads to one more draw.
    drawn_revision = model.revision();
    const std::uint64_t lists = model.lists_revision();
    const core::GraphView view = model.view();
    const std::optional<long long> selected = model.selected_node_id();
    // Item bounds follow the scale's band only, so within a band a zoom step leaves them.
    const bool rescaled = scale_band(view.scale) != scale_band(drawn_scale);
    // Stored after the band comparison, which needs the old value, and before the items are
    // touched, since they read the scale through a pointer to this member.
    drawn_scale = view.scale;
    apply_view(view);
    // Where nodes show neither text nor glyphs, one overview item paints the
    // whole graph in a single cached pass instead of thousands of items.
    const bool shapes_only = !icons_visible(view.scale);
    const bool switched = shapes_only != drawn_shapes_only;
    drawn_shapes_only = shapes_only;
    // A pan or zoom step over the lists and selection drawn last leaves every item as it is.
    if (!rescaled && !switched && drawn_lists == lists && drawn_selected == selected) return;
    drawn_lists = lists;
    drawn_selected = selected;

    // What changed, in world units, for the overview's partial repaint.
    QRectF dirty;
    bool changed = false;
    // A rectangle alone would not do as a sign of change, because a newly created item has nothing
    // to report yet; hence the separate flag.
    auto touch = [&](const QRectF& r) {
        dirty |= r;
        changed = true;
    };

    // Items are matched with the lists under the model's lock, without copying
    // the records; only a record that changed is copied into its item.
    model.read([&](const std::vector<core::NodeRecord>& nodes,
                   const std::vector<core::ConnectionRecord>& edges) {
        // Nodes: one item per list position; an unchanged item keeps its cache.
        while (node_items.size() > nodes.size()) {
            touch(node_items.back()->world_rect());
            // Surplus items go from the end, whichever record was removed. If B leaves A, B, C,
            // the third item is deleted and the second is given record C below. Deleting an item
            // also takes it out of the scene.
            delete node_items.back();
            node_items.pop_back();
        }
        while (node_items.size() < nodes.size()) {
            auto* item = new NodeItem(&drawn_scale, paint_cache.get());
            item->setVisible(!shapes_only);
            item->setZValue(1.0 +
                            static_cast<double>(node_items.size()));  // a later node covers an earlier one
            scene_->addItem(item);
            node_items.push_back(item);
            changed = true;
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            NodeItem* item = node_items[i];
            // Comes before the bounds are read, as they depend on the scale band.
            if (rescaled) item->rescale();
            const QRectF before = item->world_rect();
            // Both the old and the new rectangle are marked, or a moved node would leave its
            // former picture behind in the overview.
            if (item->set_node(nodes[i], selected && *selected == nodes[i].id())) {
                touch(before);
                touch(item->world_rect());
            }
            if (switched) item->setVisible(!shapes_only);
        }

        // Edges below all nodes; those with a missing end are not drawn.
        const auto index = index_by_id(nodes);
        // Counts the edges drawn, not the position in the list. If the second of three edges has a
        // missing end, the third takes edge item 1, so positions in edge_items and in the model's
        // list can differ.
        size_t used = 0;
        for (const auto& edge : edges) {
            auto s = index.find(edge.source);
            auto t = index.find(edge.target);
            if (s == index.end() || t == index.end()) continue;
            // The ends are read from the node items, so the loop over the nodes has to run first;
            // otherwise the lines would follow a moved node one draw late.
            const NodeItem* source = node_items[s->second];
            const NodeItem* target = node_items[t->second];
            if (used == edge_items.size()) {
                auto* item = new EdgeItem(&drawn_scale);
                item->setVisible(!shapes_only);
                scene_->addItem(item);
                edge_items.push_back(item);
                changed = true;
            }
            EdgeItem* item = edge_items[used++];
            if (rescaled) item->rescale();
            const QRectF before = item->boundingRect();
            if (item->set_edge(source->output_port(edge.port_loc), target->input_point(),
                               edge_look(edge, source->status()), target->has_input_port())) {
                touch(before);
                touch(item->boundingRect());
            }
            if (switched) item->setVisible(!shapes_only);
        }
        while (edge_items.size() > used) {
            touch(edge_items.back()->boundingRect());
            delete edge_items.back();
            edge_items.pop_back();
        }
    });

    overview->setVisible(shapes_only);
    // While the overview is hidden it is not refreshed, so after a switch the area changed in this
    // draw is not enough and an empty rectangle is passed instead of dirty.
    if (shapes_only && (changed || switched)) overview->refresh(switched ? QRectF() : dirty);
}

void NodeGraphCanvas::on_model_change(const core::GraphChange& change) {
    // Changes drawn already by a later full draw are dropped.
    if (change.revision <= drawn_revision) return;
    // A new badge text on a node that already shows one is set on that item alone, without going
    // through the lists. An unknown node or an item without a badge falls through to the full
    // draw.
    if (change.kind == core::GraphChange::Kind::Badge) {
        for (NodeItem* item : node_items) {
            if (item->node_id() != change.node_id) continue;
            if (item->badge().isEmpty()) break;  // no badge item: full draw
            item->set_badge(QString::fromStdString(change.badge_text));
            // The node items are hidden in this mode, so the overview has to repaint the node's
            // place.
            if (drawn_shapes_only) overview->refresh(item->world_rect());
            return;
        }
    }
    draw();
}

void NodeGraphCanvas::set_text_pictures(bool on) {
    // The ui:: prefix is needed: inside the class the plain name finds this method, not the free
    // function.
    ui::set_text_pictures(paint_cache.get(), on);
    for (NodeItem* item : node_items) item->drop_image();
    overview->refresh(QRectF());
    viewport()->update();
}

size_t NodeGraphCanvas::edge_item_count() const {
    return edge_items.size();
}

std::optional<Point> NodeGraphCanvas::arrow_tip_of(size_t edge_index) const {
    // The index counts drawn edges only, since draw makes no item for an edge with a missing end.
    if (edge_index >= edge_items.size()) return std::nullopt;
    return edge_items[edge_index]->tip();
}

std::optional<QRectF> NodeGraphCanvas::text_rect_of(size_t node_index, const char* which) const {
    if (node_index >= node_items.size()) return std::nullopt;
    const WorkerTextPlaces places = node_items[node_index]->worker_text_places(0);
    const std::string name(which);
    if (name == "role") return places.role;
    if (name == "title") return places.title;
    if (name == "document") return places.document;
    if (name == "out") return places.out;
    return std::nullopt;
}

std::optional<QString> NodeGraphCanvas::badge_text(long long node_id) const {
    for (NodeItem* item : node_items) {
        if (item->node_id() != node_id) continue;
        // No badge and no such node both come back as an empty optional.
        if (item->badge().isEmpty()) return std::nullopt;
        return item->badge();
    }
    return std::nullopt;
}

bool NodeGraphCanvas::has_rubber_band() const {
    return rubber_band->isVisible();
}

QMenu* NodeGraphCanvas::open_menu() const {
    // The menu for other nodes deletes itself on closing, so the pointer is tested before the menu
    // is asked anything.
    QMenu* menu = last_menu.data();
    return (menu && menu->isVisible()) ? menu : nullptr;
}

// ---- left button ----------------------------------------------------------------------

void NodeGraphCanvas::start_link(long long node_id, const std::string& port) {
    start_node = node_id;
    drag = Drag{};
    drag.type = DragType::Link;
    drag.port = port;
}

void NodeGraphCanvas::on_left_down(double sx, double sy) {
    const auto snap = model.snapshot();
    const auto& v = snap.view;
    // The reach shrinks and grows with the zoom: at scale 0.5 a port is hit within 5 pixels, at
    // scale 2 within 20.
    const double hit = PORT_HIT * v.scale;
    // Ports are tried before any card, so a press where a port overlaps a card starts a link
    // instead of moving the node.
    for (const auto& node : snap.nodes) {
        for (const auto& port : output_ports(node)) {
            Point p = to_screen(v, port_position(node, port));
            if (std::hypot(sx - p.x, sy - p.y) < hit) {
                start_link(node.id(), port);
                return;
            }
        }
    }
    const Point w = to_world(v, sx, sy);
    // Runs backwards because later nodes are drawn on top, so the card the user sees is the one
    // taken.
    for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it) {
        if (!card_contains(*it, w.x, w.y)) continue;
        drag = Drag{};
        drag.type = DragType::Node;
        drag.node_id = it->id();
        // The press point and the node's position are kept in world units for on_left_drag, which
        // works from them at every step.
        drag.press_wx = w.x;
        drag.press_wy = w.y;
        drag.node_x = it->x();
        drag.node_y = it->y();
        model.set_selected(it->id());
        draw();
        return;
    }
    model.set_selected(std::nullopt);
    draw();
}

void NodeGraphCanvas::on_left_drag(double sx, double sy) {
    const core::GraphView v = model.view();
    const Point w = to_world(v, sx, sy);
    if (drag.type == DragType::Node) {
        // The position is always worked out from the press, not from the step before, so errors do
        // not add up. A node at 200 pressed at 210 goes to 240 when the pointer is at 250.
        if (model.move_node(drag.node_id, drag.node_x + (w.x - drag.press_wx),
                            drag.node_y + (w.y - drag.press_wy)))
            draw();
    } else if (drag.type == DragType::Link && start_node) {
        // Looked up again at each step, because the node may have been deleted since the press.
        auto node = model.node(*start_node);
        if (!node) return;
        const Point from = port_position(*node, drag.port);
        // The line is set in world units, which are the scene's own, so the view's transform
        // brings it to the pointer.
        rubber_band->setLine(from.x, from.y, w.x, w.y);
        rubber_band->setVisible(true);
    }
}

void NodeGraphCanvas::on_left_release(double sx, double sy) {
    if (drag.type == DragType::Link && start_node) {
        rubber_band->setVisible(false);
        const auto snap = model.snapshot();
        const Point w = to_world(snap.view, sx, sy);
        for (const auto& node : snap.nodes) {
            // Data sources are passed over as link targets, so a node lying at the same place can
            // still receive the link.
            if (is_data_source(node) || !card_contains(node, w.x, w.y)) continue;
            // drop_link refuses the start node itself and asks about loops.
            model.drop_link(*start_node, node.id(), drag.port);
            break;
        }
        draw();
    }
    // A press on the empty surface leaves drag as it is, so this reset is what keeps such a press
    // from moving the last node again.
    drag = Drag{};
}

void NodeGraphCanvas::remove_edges_where(const std::function<bool(const core::ConnectionRecord&)>& pred) {
    const auto edges = model.connections();
    // Each removal could send an action of its own. They are muted, and a single graph-changed
    // action follows for the whole batch, even if nothing matched.
    mute_actions->store(true);
    // Runs from the end so that a removal does not shift positions still to be tested. To remove 1
    // and 3, 3 goes first and 1 keeps its place; forwards, the old 3 would have become 2.
    for (size_t i = edges.size(); i-- > 0;) {
        if (pred(edges[i])) model.remove_connection_at(i);
    }
    mute_actions->store(false);
    model.send_action({core::ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
}

void NodeGraphCanvas::on_double_click(double sx, double sy) {
    const auto snap = model.snapshot();
    const auto& v = snap.view;
    const Point pointer{sx, sy};
    const auto index = index_by_id(snap.nodes);
    // Lines are tested before ports. Within EDGE_HIT_DISTANCE of a line only that line is removed,
    // even next to a port; the port tests further down remove all lines of a port.
    for (size_t i = 0; i < snap.connections.size(); ++i) {
        const auto& edge = snap.connections[i];
        auto s = index.find(edge.source);
        auto t = index.find(edge.target);
        if (s == index.end() || t == index.end()) continue;
        const auto& source = snap.nodes[s->second];
        const Point a = to_screen(v, port_position(source, edge_source_port(source, edge.port_loc)));
        const Point b = to_screen(v, port_position(snap.nodes[t->second], "in"));
        if (segment_distance(pointer, a, b) < EDGE_HIT_DISTANCE) {
            // Here i is the position in the model's list, which the skipped edges still count in,
            // unlike the positions in edge_items.
            model.remove_connection_at(i);
            draw();
            return;
        }
    }

    // Squares are compared to avoid the root: at scale 2 the radius is 20 and the limit 400.
    const double hit2 = (PORT_HIT * v.scale) * (PORT_HIT * v.scale);
    auto near = [&](const core::NodeRecord& node, const std::string& port) {
        const Point p = to_screen(v, port_position(node, port));
        return (sx - p.x) * (sx - p.x) + (sy - p.y) * (sy - p.y) < hit2;
    };
    for (const auto& node : snap.nodes) {
        const long long id = node.id();
        if (!is_data_source(node) && near(node, "in")) {
            remove_edges_where([id](const core::ConnectionRecord& e) { return e.target == id; });
            draw();
            return;
        }
        // A node that is not a worker has one output, so all its outgoing edges go, whatever port
        // they name. For a worker, the branch below compares port_loc as well and leaves the other
        // two ports alone.
        if (!is_worker(node) && near(node, core::PORT_RIGHT)) {
            remove_edges_where([id](const core::ConnectionRecord& e) { return e.source == id; });
            draw();
            return;
        }
        if (is_worker(node)) {
            for (const std::string port : {core::PORT_TOP, core::PORT_RIGHT, core::PORT_BOTTOM}) {
                if (!near(node, port)) continue;
                remove_edges_where(
                    [&](const core::ConnectionRecord& e) { return e.source == id && e.port_loc == port; });
                draw();
                return;
            }
        }
    }

    const Point w = to_world(v, sx, sy);
    for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it) {
        if (!card_contains(*it, w.x, w.y)) continue;
        model.set_selected(it->id());
        draw();
        // Only workers are reported. The selection is drawn first, so it already shows when the
        // callback runs.
        if (is_worker(*it) && on_node_select) on_node_select(*it);
        return;
    }
}

// ---- right button and wheel ---------------------------------------------------------------

void NodeGraphCanvas::on_right_down(double sx, double sy) {
    // The press point stays fixed to tell a click from a pan on release, while pan_x and pan_y
    // move on with every drag step.
    right_press_x = pan_x = sx;
    right_press_y = pan_y = sy;
}

void NodeGraphCanvas::on_right_drag(double sx, double sy) {
    core::GraphView v = model.view();
    // Offsets are in screen pixels, so the pointer's step is added without scaling: from 300 to
    // 312 moves the graph by 12 at any zoom.
    v.offset_x += sx - pan_x;
    v.offset_y += sy - pan_y;
    pan_x = sx;
    pan_y = sy;
    model.set_view(v);
    draw();
}

void NodeGraphCanvas::on_right_release(double sx, double sy) {
    // Only the press and release points are compared. Moving CLICK_TOLERANCE or more along either
    // axis makes it a pan, and no menu opens.
    if (std::fabs(sx - right_press_x) >= CLICK_TOLERANCE || std::fabs(sy - right_press_y) >= CLICK_TOLERANCE)
        return;
    const auto snap = model.snapshot();
    const Point w = to_world(snap.view, sx, sy);
    for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it) {
        if (!card_contains(*it, w.x, w.y)) continue;
        // Has to come before the menu, because its entries act on the model's selection.
        model.set_selected(it->id());
        draw();
        if (is_worker(*it)) {
            show_menu(worker_context_menu, sx, sy);
        } else {
            auto* menu = new QMenu(this);
            // This menu is made anew for each click and would otherwise pile up as a child of the
            // canvas; the worker menu is built once and reused.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->setStyleSheet(menu_style());
            QObject::connect(menu->addAction(QString::fromUtf8(MENU_DELETE)), &QAction::triggered, this,
                             [this] {
                                 model.delete_selected();
                                 draw();
                             });
            show_menu(menu, sx, sy);
        }
        return;
    }
}

void NodeGraphCanvas::show_menu(QMenu* menu, double sx, double sy) {
    last_menu = menu;
    // popup returns at once, so the choice arrives later through the triggered signals.
    menu->popup(viewport()->mapToGlobal(QPoint(static_cast<int>(sx), static_cast<int>(sy))));
}

void NodeGraphCanvas::on_wheel(double sx, double sy, bool up) {
    core::GraphView v = model.view();
    const Point w = to_world(v, sx, sy);
    // The scale is limited before the offsets are worked out from it, so the world point under the
    // pointer stays put. From scale 1 and offset 0 with the pointer at 200, one step up gives
    // scale 1.1 and offset -20, and 200 × 1.1 - 20 is 200 again. At a limit, nothing moves.
    v.scale = std::clamp(v.scale * (up ? 1.1 : 0.9), MIN_WHEEL_SCALE, MAX_WHEEL_SCALE);
    v.offset_x = sx - w.x * v.scale;
    v.offset_y = sy - w.y * v.scale;
    model.set_view(v);
    draw();
}

// ---- Qt events ------------------------------------------------------------------------------

void NodeGraphCanvas::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const QPointF p = event->position();
    if (event->button() == Qt::LeftButton) {
        on_left_down(p.x(), p.y());
    } else if (event->button() == Qt::RightButton) {
        on_right_down(p.x(), p.y());
    }
    event->accept();
}

void NodeGraphCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    // A move event names no single button, so the held buttons are read. With both held, the left
    // drag wins.
    if (event->buttons() & Qt::LeftButton) {
        on_left_drag(p.x(), p.y());
    } else if (event->buttons() & Qt::RightButton) {
        on_right_drag(p.x(), p.y());
    }
    event->accept();
}

void NodeGraphCanvas::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    if (event->button() == Qt::LeftButton) {
        on_left_release(p.x(), p.y());
    } else if (event->button() == Qt::RightButton) {
        on_right_release(p.x(), p.y());
    }
    event->accept();
}

void NodeGraphCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    // Qt sends the second press of a quick pair here instead of to mousePressEvent, after the
    // first press and release have been handled as a normal click.
    if (event->button() == Qt::LeftButton) {
        on_double_click(p.x(), p.y());
    } else if (event->button() == Qt::RightButton) {
        on_right_down(p.x(), p.y());  // a fast second right click is still a click
    }
    event->accept();
}

void NodeGraphCanvas::wheelEvent(QWheelEvent* event) {
    int delta = event->angleDelta().y();
    // Some devices report only pixel steps; these are used when the angle is zero.
    if (delta == 0) delta = event->pixelDelta().y();
    // A purely horizontal scroll carries no zoom direction.
    if (delta != 0) {
        const QPointF p = event->position();
        on_wheel(p.x(), p.y(), delta > 0);
    }
    event->accept();
}

void NodeGraphCanvas::keyPressEvent(QKeyEvent* event) {
    const bool control = event->modifiers() & Qt::ControlModifier;
    if (event->key() == Qt::Key_Delete) {
        model.delete_selected();
        draw();
    } else if (control && event->key() == Qt::Key_C) {
        // Copying changes nothing on screen, so there is no draw.
        model.copy_node();
    } else if (control && event->key() == Qt::Key_V) {
        model.paste_node();
        draw();
    } else {
        // Other keys go to the base class, which decides whether to accept the event; hence the
        // return before accept.
        QGraphicsView::keyPressEvent(event);
        return;
    }
    event->accept();
}

void NodeGraphCanvas::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    sync_surface_size();
    // The base class recomputes its scrolling for the new size, so the view is placed again from
    // the model's offsets.
    apply_view(model.view());
}

void NodeGraphCanvas::sync_surface_size() {
    model.set_surface_size(viewport()->width(), viewport()->height());
}

void NodeGraphCanvas::paintEvent(QPaintEvent* event) {
    next_frame(paint_cache.get());
    if (!drawn_shapes_only) {
        // Only the part being repainted is mapped to the scene, so images are prepared for that
        // area and not for the whole graph. In the overview mode the node items are hidden and
        // need none.
        const QRectF visible = mapToScene(event->rect()).boundingRect();
        render_images(paint_cache.get(), viewportTransform(), visible, renderHints(), node_items);
    }
    QGraphicsView::paintEvent(event);
    // Trimmed only after the base class has painted the items, so that images prepared for this
    // frame are still there when needed.
    trim_images(paint_cache.get(), node_items);
}

void NodeGraphCanvas::contextMenuEvent(QContextMenuEvent* event) {
    // Menus open on the release of a right click, never on the platform's menu event.
    event->accept();
}

}  // namespace ui
