/*
 * Shows an entity graph on a canvas that can be panned and zoomed, and turns user input into
 * changes of the shared view state. A change then takes one of several paths: _relayout finds new
 * positions and redraws; _redraw_graph works out visibility, colours and label texts and ends in
 * place_items, which turns positions and zoom into drawable geometry; a pan goes through moved and
 * only shifts the root. The picture draws from the items, not from the view state, so a state
 * change shows only after one of these has run. Large layouts run as background tasks, matched to
 * the view by a sequence number.
 */
#include "ui/network/network_graph_view.h"

#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/parallel.h"
#include "support/task_service.h"
#include "support/text.h"
#include "ui/kit/paint_crew.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/network/network_canvas.h"
#include "ui/network/network_filter_bar.h"
#include "ui/network/network_graph_items.h"
#include "ui/network/network_graph_picture.h"
#include "ui/network/network_label_layout.h"
#include "ui/network/network_node_painter.h"
#include "ui/network/network_part_hooks.h"
#include "ui/network/network_timeline.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

namespace ui {

namespace palette = network_view_colours;
using orvex::entities::EntityEdgeRecord;
using orvex::entities::EntityNodeRecord;

namespace {

// Resize events closer together than this give one layout, for the last size.
constexpr int RESIZE_SETTLE_MS = 120;

}  // namespace

bool NetworkGraphView::labels_waiting() const {
    return labels->waiting();
}

bool NetworkGraphView::labels_ahead() const {
    return labels->ahead();
}

// ---- construction -------------------------------------------------------------------

NetworkGraphView::NetworkGraphView(core::NetworkViewState& state, NetworkViewHooks hooks,
                                   support::TaskService* tasks, QWidget* parent)
    : QWidget(parent),
      view_state(state),
      hooks(std::move(hooks)),
      tasks(tasks),
      crew(std::make_unique<PaintCrewOf<NodePainter>>(default_drawing_threads())),
      items(std::make_unique<GraphItems>()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    // The hooks handed out here reach the scene, the canvas and the label layout, which are made
    // further down, so a part must not ask for a redraw from its own constructor.
    filter_bar = new NetworkFilterBar(state, part_hooks(), column, this);
    timeline_part = new NetworkTimeline(state, part_hooks(), column, this);

    graph_scene = new QGraphicsScene(this);
    // The scene holds just the pan root and the picture, and hits are found by node_at, so an item
    // index would cost upkeep and speed up nothing.
    graph_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    NetworkCanvasHooks canvas_hooks;
    canvas_hooks.pressed = [this](const QPointF& pos, Qt::MouseButton button, const QPoint& global_pos) {
        on_canvas_press(pos, button, global_pos);
    };
    canvas_hooks.dragged = [this](const QPointF& pos) { on_canvas_drag(pos); };
    // Without a drag start, on_canvas_drag ignores moves until the next left press.
    canvas_hooks.released = [this] { drag_start.reset(); };
    canvas_hooks.wheel = [this](double delta) { _on_wheel(delta); };
    canvas_hooks.key = [this](const std::string& key) { _on_key(key); };
    canvas_hooks.resized = [this] { on_canvas_resize(); };
    graph_view = new NetworkCanvas(graph_scene, std::move(canvas_hooks), this);
    column->addWidget(graph_view, 1);

    resize_timer = new QTimer(this);
    resize_timer->setSingleShot(true);
    resize_timer->setInterval(RESIZE_SETTLE_MS);
    connect(resize_timer, &QTimer::timeout, this, [this] { _relayout(); });
    labels = new NetworkLabelLayout(*items, crew, part_hooks(), this);

    _refresh_type_filter_bar();
    _refresh_timeline_ui();
    // The first drawing comes after the canvas and the label layout are made, because place_items
    // reads the canvas size and calls the layout.
    _redraw_graph();
    graph_view->setFocus();
}

// Destroying the crew's unique_ptr needs the complete PaintCrewOf type, which this file includes.
NetworkGraphView::~NetworkGraphView() = default;

int NetworkGraphView::default_drawing_threads() {
    return PaintCrew::spare_cores(MAX_DRAWING_THREADS);
}

// The old crew is gone before the new one starts, so their threads never run side by side. The
// picture and the label layout were given the crew pointer by reference, so both find the new crew
// without being told. A negative count is taken as 0.
void NetworkGraphView::set_drawing_threads(int threads) {
    crew.reset();  // its threads end here
    crew = std::make_unique<PaintCrewOf<NodePainter>>(std::max(0, threads));
    if (!items->picture) return;
    ++items->version;  // drawn anew by the new crew
    items->picture->update();
}

int NetworkGraphView::drawing_threads() const {
    return static_cast<int>(crew->threads());
}

QGraphicsView* NetworkGraphView::canvas() const {
    return graph_view;
}

// Each call makes a new set of closures over this view; the filter bar, the timeline and the label
// layout each get their own. A part's redraw therefore takes the same path as the view's own, from
// visibility down to geometry.
NetworkPartHooks NetworkGraphView::part_hooks() {
    NetworkPartHooks made;
    made.info = [this](const std::string& text) { info(text); };
    made.redraw = [this] { _redraw_graph(); };
    made.say_shown_counts = [this] { say_shown_counts(); };
    made.legend_types = [this] { return legend_types(); };
    made.place_items = [this] { place_items(); };
    made.layout_running = [this] { return layout_running(); };
    return made;
}

// The built-in types stand in both when there is no hook and when the hook returns an empty list.
std::vector<std::string> NetworkGraphView::legend_types() const {
    std::vector<std::string> types = hooks.legend_types ? hooks.legend_types() : std::vector<std::string>{};
    if (types.empty()) types = orvex::entities::POOPE_TYPES;
    return types;
}

void NetworkGraphView::info(const std::string& text) {
    if (hooks.set_info) hooks.set_info(text);
}

void NetworkGraphView::selection_changed() {
    if (hooks.selection_changed) hooks.selection_changed();
}

// ---- drawing ------------------------------------------------------------------------

bool NetworkGraphView::items_match_graph() const {
    // Compares the ids in order and not just their number: items->nodes is indexed by position in
    // the graph, so two swapped nodes would otherwise take each other's label and colour. An empty
    // graph has no root and so never matches.
    if (!items->root || items->ids.size() != view_state._nodes.size()) return false;
    for (size_t i = 0; i < items->ids.size(); ++i) {
        if (items->ids[i] != view_state._nodes[i].id) return false;
    }
    return true;
}

// Clearing the scene deletes the old root and picture, and the assignment after it drops the
// pointers to them. The GraphItems object itself stays in place, since the label layout and the
// picture are given a reference to it. For an empty graph the root and picture stay null, which
// moved, node_at and the drawn_ methods test for.
void NetworkGraphView::rebuild_items() {
    ++rebuilds;
    graph_scene->clear();
    *items = GraphItems();
    graph_view->covered = false;
    if (view_state._nodes.empty()) return;
    items->root = new PanRoot();
    graph_scene->addItem(items->root);
    items->picture = new GraphPicture(*items, *graph_view, crew);
    graph_scene->addItem(items->picture);
    graph_view->covered = true;
    // Hidden nodes get an entry too, so that one index serves both items->nodes and
    // view_state._nodes.
    items->nodes.resize(view_state._nodes.size());
    items->ids.reserve(view_state._nodes.size());
    for (size_t i = 0; i < view_state._nodes.size(); ++i) {
        items->ids.push_back(view_state._nodes[i].id);
    }
}

void NetworkGraphView::_redraw_graph() {
    if (!items_match_graph()) rebuild_items();
    if (view_state._nodes.empty()) return;
    items->visibility = core::compute_visibility(view_state);
    // A new number marks a new look of the graph. Zoom steps call place_items alone and keep the
    // number, so a label layer made for this drawing can go on serving them at other zooms.
    ++items->drawing;
    items->labels_scaled = false;  // the label layer shows the drawing before

    // The type colours, once per redraw.
    const std::vector<std::string> types = core::colour_types(legend_types(), view_state._nodes);
    // With no hook the map stays empty and the nodes all take the untyped colour, as does a type
    // whose colour is missing or empty.
    std::map<std::string, std::string> colours;
    if (hooks.type_colours) colours = hooks.type_colours(types);

    const auto& drawn = items->visibility.drawn_nodes;
    for (size_t k = 0; k < drawn.size(); ++k) {
        const size_t i = drawn[k];
        const EntityNodeRecord& record = view_state._nodes[i];
        GraphItems::Node& node = items->nodes[i];
        // k is the place among the drawn nodes, i the index in the graph. With drawn nodes 0, 2
        // and 5, node 5 has place 2 and its label anchor comes from label_angle(2), so hiding an
        // earlier node can move the labels of later ones.
        node.drawn_place = k;
        const auto found = colours.find(record.type);
        node.colour = found != colours.end() && !found->second.empty() ? qs(found->second)
                                                                       : QString(palette::UNTYPED_NODE);
        const QString text = qs(core::label_text(record, view_state._drill_level));
        // An unchanged text keeps its laid-out label, so a redraw for a filter or a new layout
        // does not have to lay out the same text again.
        if (text != node.text) {
            node.text = text;
            node.laid.clear();
            node.points = 0;  // laid out anew
        }
        node.anchor = core::label_anchor(core::label_angle(k));
    }
    place_items();
}

// Places every drawn node for the zoom, and the root for the pan.
void NetworkGraphView::place_items() {
    // A graph changed behind the view's back is drawn anew first.
    if (!items_match_graph() || items->visibility.edge_ends.size() != view_state._edges.size()) {
        // _redraw_graph ends by calling place_items again. The second call passes the test above
        // because the items were rebuilt, and it relies on compute_visibility giving one edge_ends
        // entry per edge; otherwise the two would call each other without end. An empty graph with
        // no root needs nothing.
        if (!view_state._nodes.empty() || items->root) _redraw_graph();
        return;
    }
    const double zoom = view_state._zoom;
    const double radius = core::node_radius(zoom);
    const int points = core::label_point_size(zoom);
    if (items->font.points != points) items->font = label_font(points);
    items->zoom = zoom;
    // The pan lives in the root's position alone. Node centres and edge lines are scaled by the
    // zoom but hold no pan, so they stay right while the user pans.
    items->root->setPos(view_state._pan_x, view_state._pan_y);
    auto at = [&](const EntityNodeRecord& node) {
        // A node without a position yet is placed as if the missing coordinate were 0.
        return QPointF(node.x.value_or(0) * zoom, node.y.value_or(0) * zoom);
    };
    // The canvas in graph coordinates, with a margin: labels there are laid out first.
    const QRectF seen =
        QRectF(QPointF(-view_state._pan_x, -view_state._pan_y), QSizeF(graph_view->viewport()->size()))
            .adjusted(-100, -50, 100, 50);
    for (const size_t i : items->visibility.drawn_nodes) {
        GraphItems::Node& node = items->nodes[i];
        node.centre = at(view_state._nodes[i]);
        node.radius = radius;
    }
    // Follows the loop above because whether a label lies in the seen area depends on its node's
    // centre. For a pan of (-200, 50) and an 800 by 600 canvas, that area runs from 100 to 1100
    // across and from -100 to 600 down.
    labels->lay_out_step(seen, graph_view->viewport()->size());
    auto& lines = items->edges.lines;
    for (auto& group : lines) group.clear();  // keeps the room
    const auto& ends = items->visibility.edge_ends;
    for (size_t e = 0; e < view_state._edges.size() && e < ends.size(); ++e) {
        if (!items->visibility.edges[e]) continue;
        // Lines are grouped by whole width, with width 1 in group 0. edge_width must give at least
        // 1 and at most the number of groups, since the index below is not checked.
        const auto width = static_cast<size_t>(core::edge_width(view_state._edges[e].weight));
        lines[width - 1].append(
            QLineF(at(view_state._nodes[ends[e].first]), at(view_state._nodes[ends[e].second])));
    }
    labels->plan_ahead();
    // Tells the picture that its kept image is out of date; update() alone asks for a repaint but
    // does not say that the content changed.
    ++items->version;
    items->picture->update();
}

// Shows a changed pan. The version is left alone on purpose: the geometry relative to the root is
// the same, so the picture may shift its kept image instead of drawing it whole.
void NetworkGraphView::moved() {
    if (!items->root) return;
    items->root->setPos(view_state._pan_x, view_state._pan_y);
    items->picture->update();
}

std::vector<NetworkGraphView::DrawnNode> NetworkGraphView::drawn_nodes() const {
    std::vector<DrawnNode> out;
    if (!items->root) return out;
    const QPointF pan = items->root->pos();
    for (const size_t i : items->visibility.drawn_nodes) {
        const GraphItems::Node& node = items->nodes[i];
        DrawnNode drawn;
        drawn.index = i;
        // Adding the pan gives canvas coordinates: a centre at (120, 80) with a pan of (30, -10)
        // is reported at (150, 70).
        drawn.centre = node.centre + pan;
        drawn.radius = node.radius;
        drawn.colour = node.colour;
        drawn.label = node.text;
        drawn.label_rect = node.label_rect().translated(pan);
        drawn.anchor = node.anchor;
        drawn.label_points = node.points;
        out.push_back(drawn);
    }
    return out;
}

std::vector<NetworkGraphView::DrawnEdge> NetworkGraphView::drawn_edges() const {
    std::vector<DrawnEdge> out;
    if (!items->root) return out;
    const QPointF pan = items->root->pos();
    for (size_t w = 0; w < items->edges.lines.size(); ++w) {
        for (const QLineF& line : items->edges.lines[w]) {
            // The group index gives back the width that place_items filed the line under.
            out.push_back({line.p1() + pan, line.p2() + pan, static_cast<double>(w + 1)});
        }
    }
    return out;
}

std::optional<size_t> NetworkGraphView::node_at(const QPointF& pos) const {
    if (!items->root) return std::nullopt;
    // Takes the pan off the canvas position, since centres and label rectangles are kept without
    // it.
    const QPointF local = pos - items->root->pos();
    const auto& drawn = items->visibility.drawn_nodes;
    // The last drawn lies on top.
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
        const GraphItems::Node& node = items->nodes[*it];
        const QPointF d = local - node.centre;
        // Squared distances spare a root, and the rim counts as a hit. Circle and label are tested
        // node by node, so the label of an upper node wins over the circle of one beneath it. The
        // result is an index into the graph's nodes, not a place in the drawing order.
        if (d.x() * d.x() + d.y() * d.y() <= node.radius * node.radius) return *it;
        if (node.label_rect().contains(local)) return *it;
    }
    return std::nullopt;
}

// ---- layout -------------------------------------------------------------------------

void NetworkGraphView::_relayout() {
    // A layout started by other means also covers a resize still waiting, which would otherwise
    // start a second one.
    resize_timer->stop();
    if (view_state._nodes.empty()) return;
    view_state._layout_seed = core::next_layout_seed(view_state._layout_seed);
    const QSize size = graph_view->viewport()->size();
    const auto [width, height] = core::layout_size(size.width(), size.height());
    orvex::entities::LayoutOptions options;
    options.width = width;
    options.height = height;
    options.seed = static_cast<std::uint64_t>(view_state._layout_seed);
    options.spread_factor = view_state._spread_factor;
    // Counted up for layouts on the window thread too, so that an older background result arriving
    // later is dropped and cannot overwrite the new positions.
    const std::uint64_t sequence = ++layout_sequence;
    // The labels as they are drawn at rest, so that the fitted drawing keeps them whole and apart.
    std::vector<core::LabelSize> labels = rest_label_sizes(view_state);

    if (view_state._nodes.size() <= core::BACKGROUND_LAYOUT_NODES || !tasks) {
        pending_layout = 0;
        try {
            orvex::entities::force_directed_layout(view_state._nodes, view_state._edges, options);
            core::fit_drawing(view_state._nodes, labels, width, height);
            ++layouts_done;
        } catch (...) {
            // A failed layout leaves the positions as they were.
        }
        _redraw_graph();
        return;
    }

    // Off the window thread on copies; only the newest layout's result is taken.
    // One core is left to the window thread.
    options.threads = std::max<size_t>(support::allowed_cores(), 2) - 1;
    pending_layout = sequence;
    // The callbacks below do not touch the view themselves; they hand their work to here.post.
    const UiHandle here(this);
    const support::TaskId id = tasks->start_for_result<Positions>(
        "Network layout",
        [nodes = view_state._nodes, edges = view_state._edges, options,
         labels = std::move(labels)](support::TaskContext&) mutable {
            orvex::entities::force_directed_layout(nodes, edges, options);
            core::fit_drawing(nodes, labels, options.width, options.height);
            // Positions go back by id and not by index, because nodes may be removed from the
            // view's graph while the task works on its copy.
            Positions positions;
            positions.reserve(nodes.size());
            for (const EntityNodeRecord& node : nodes) {
                positions.push_back({node.id, {node.x.value_or(0), node.y.value_or(0)}});
            }
            return positions;
        },
        [here, this, sequence](Positions positions) {
            here.post([this, sequence, positions = std::move(positions)] {
                apply_layout_result(sequence, positions);
            });
        },
        {.progress = {}, .done = [here, this, sequence](const support::TaskEnd& end) {
             // A finished layout is cleared by apply_layout_result. After another outcome the mark
             // is cleared here, but only if it is still this layout's and not that of a newer one.
             if (end.outcome == support::TaskOutcome::finished) return;
             here.post([this, sequence] {
                 if (pending_layout == sequence) pending_layout = 0;
             });
         }});
    if (id == 0) pending_layout = 0;
}

void NetworkGraphView::apply_layout_result(std::uint64_t sequence, const Positions& positions) {
    // If layout 4 is running when layout 5 is asked for, the result of 4 ends here and
    // pending_layout stays 5.
    if (sequence != layout_sequence) return;  // a newer layout was asked for
    pending_layout = 0;
    // The keys are views into the strings of positions, which outlives the map.
    std::unordered_map<std::string_view, std::pair<double, double>> by_id;
    by_id.reserve(positions.size());
    for (const auto& [id, xy] : positions) by_id.emplace(id, xy);
    // A graph that gained nodes meanwhile (another network) keeps its positions.
    for (const EntityNodeRecord& node : view_state._nodes) {
        if (!by_id.contains(node.id)) return;
    }
    // Writing starts only after the check above has found a position for each node, so a graph
    // never gets half of a layout. Positions of nodes deleted meanwhile are simply not looked up.
    for (EntityNodeRecord& node : view_state._nodes) {
        const auto& xy = by_id.at(node.id);
        node.x = xy.first;
        node.y = xy.second;
    }
    ++layouts_done;
    _redraw_graph();
}

void NetworkGraphView::_spread_more() {
    // The larger factor stays in the view state, so later layouts, those after a resize included,
    // use it as well.
    view_state._spread_factor = core::spread_after(view_state._spread_factor);
    _relayout();
}

void NetworkGraphView::on_canvas_resize() {
    if (view_state._nodes.empty()) return;
    // start() restarts a running timer: resizes at 0, 50 and 100 ms give one layout at about 220
    // ms.
    resize_timer->start();
}

// ---- navigation ---------------------------------------------------------------------

void NetworkGraphView::on_canvas_press(const QPointF& pos, Qt::MouseButton button, const QPoint& global_pos) {
    graph_view->setFocus();
    const std::optional<size_t> hit = node_at(pos);
    if (button == Qt::RightButton) {
        // A right press opens the menu on a node and leaves the selection and any drag as they
        // are.
        if (hit) _show_node_context(global_pos, *hit);
        return;
    }
    if (button != Qt::LeftButton) return;
    // Set for a press on a node as well as on empty ground, so either can begin a pan; on empty
    // ground the press also clears the selection.
    drag_start = pos;
    if (hit) {
        view_state._selected_node = view_state._nodes[*hit].id;
    } else {
        view_state._selected_node.reset();
    }
    selection_changed();
}

void NetworkGraphView::on_canvas_drag(const QPointF& pos) {
    if (!drag_start) return;
    view_state._pan_x += pos.x() - drag_start->x();
    view_state._pan_y += pos.y() - drag_start->y();
    // The start moves along with the pointer, so each move adds only its own step: a press at x
    // 100 and moves to 110 and 125 pan by 10 and then 15.
    drag_start = pos;
    moved();
}

void NetworkGraphView::_on_wheel(double event_delta, std::optional<int> delta_override) {
    const double delta = core::wheel_delta(event_delta, delta_override);
    const double before = view_state._zoom;
    // The pan stays as it is, so the graph's origin keeps its place on the canvas and the rest
    // moves about it: with a pan of 20, a node at x 50 goes from 70 to 120 when the zoom goes from
    // 1 to 2.
    view_state._zoom = core::zoom_after_wheel(view_state._zoom, delta);
    // A large picture's labels come from its label layer, scaled, until the
    // zoom settles: text drawn at each new size of a burst of steps would take
    // longer than a frame.
    if (view_state._zoom != before && items->picture && items->picture->has_label_layer())
        items->labels_scaled = true;
    place_items();
}

void NetworkGraphView::_on_key(const std::string& key) {
    // pan_for_key changes the two pan values in place; a false result means there is nothing to
    // show.
    if (!core::pan_for_key(key, view_state._pan_x, view_state._pan_y)) return;
    moved();
}

// ---- filters -------------------------------------------------------------------------

void NetworkGraphView::_refresh_type_filter_bar() {
    filter_bar->refresh_types();
}

// ---- node actions -----------------------------------------------------------------

QMenu* NetworkGraphView::_show_node_context(const QPoint& global_pos, size_t node_index) {
    graph_view->setFocus();
    if (node_index >= view_state._nodes.size()) return nullptr;
    // The actions keep the id, not the index: popup() returns at once, and the graph may change
    // while the menu is open.
    const std::string id = view_state._nodes[node_index].id;
    auto* menu = new QMenu(this);
    // The menu deletes itself when closed, so the returned pointer must not be kept beyond that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    menu->addAction("Filter by degree from this", this, [this, id] { _filter_from_node(id); });
    menu->addAction("Clear focus filter", this, [this] { _clear_focus_filter(); });
    menu->addSeparator();
    menu->addAction(button_label(std::string("Delete & add to future delete list")), this, [this, id] {
        // Looks the node up again when chosen, and does nothing if it has gone from the graph.
        if (const auto index = view_state.node_index(id)) _delete_and_exclude(*index);
    });
    menu->popup(global_pos);
    return menu;
}

void NetworkGraphView::_filter_from_node(const std::string& node_id) {
    view_state._focus_node_id = node_id;
    // Each new focus starts from the default limit, not from one set for an earlier focus.
    view_state._hop_limit = core::DEFAULT_HOP_LIMIT;
    _redraw_graph();
    info(core::FOCUS_INFO);
}

void NetworkGraphView::_clear_focus_filter() {
    view_state._focus_node_id.reset();
    _redraw_graph();
    selection_changed();
    info("");
}

void NetworkGraphView::_delete_and_exclude(size_t node_index) {
    if (node_index >= view_state._nodes.size()) return;
    // A copy, because the record is erased below while the id is still needed for the edges, the
    // selection and the message.
    const std::string id = view_state._nodes[node_index].id;
    if (hooks.exclude_entity) hooks.exclude_entity(id);
    view_state._nodes.erase(view_state._nodes.begin() + static_cast<std::ptrdiff_t>(node_index));
    // Edges name their ends by id, so those touching the node go with it before visibility is
    // worked out again.
    std::erase_if(view_state._edges,
                  [&](const EntityEdgeRecord& edge) { return edge.source == id || edge.target == id; });
    if (view_state._selected_node == id) {
        view_state._selected_node.reset();
        selection_changed();
    }
    // The ids no longer match the items, so this redraw rebuilds them.
    _redraw_graph();
    info(core::removed_info_text(id));
}

// ---- the timeline -----------------------------------------------------------------------

void NetworkGraphView::_refresh_timeline_ui() {
    timeline_part->refresh();
}

void NetworkGraphView::say_shown_counts() {
    if (!items) return;
    const auto& shown = items->visibility;
    // Edges carry one flag each, 1 when shown, while drawn nodes have a list of their own. Both
    // come from the last redraw but the totals come from the current graph, so call this after
    // redrawing.
    const size_t edges = static_cast<size_t>(std::count(shown.edges.begin(), shown.edges.end(), char(1)));
    info(core::shown_counts_text(shown.drawn_nodes.size(), view_state._nodes.size(), edges,
                                 view_state._edges.size()) +
         "  WASD/drag pan, wheel zoom.");
}

}  // namespace ui
