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
#include "ui/network/network_graph_items.h"
#include "ui/network/network_graph_picture.h"
#include "ui/network/network_node_painter.h"
#include "ui/network/network_strip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ui {

namespace palette = network_view_colours;
using orvex::entities::EntityEdgeRecord;
using orvex::entities::EntityNodeRecord;

namespace {

// Resize events closer together than this give one layout, for the last size.
constexpr int RESIZE_SETTLE_MS = 120;
constexpr int MENU_WIDTH = 120;
constexpr int NAME_FILTER_WIDTH = 120;
// Labels laid out per turn of the event loop while the window is idle.
constexpr size_t LABELS_PER_TURN = 48;
// A zoom settles once no step came for this long: only then are scaled labels
// laid out and drawn at the zoom's size (the wheel's steps of one turn come
// closer together, and a frame of them all at the new size would hold the next).
constexpr int ZOOM_SETTLE_MS = 80;

QPointF anchored_position(QPointF point, QSizeF size, core::LabelAnchor anchor) {
    switch (anchor) {
        case core::LabelAnchor::top:
            return {point.x() - size.width() / 2, point.y()};
        case core::LabelAnchor::bottom:
            return {point.x() - size.width() / 2, point.y() - size.height()};
        case core::LabelAnchor::left:
            return {point.x(), point.y() - size.height() / 2};
        case core::LabelAnchor::right:
            return {point.x() - size.width(), point.y() - size.height() / 2};
    }
    return point;
}

}  // namespace

bool NetworkGraphView::labels_waiting() const {
    return !items->waiting.empty() || items->labels_scaled;
}

bool NetworkGraphView::labels_ahead() const {
    return !items->ahead.empty() ||
           (label_timer->isActive() && items->picture && items->picture->label_layer_due());
}

// ---- construction -------------------------------------------------------------------

NetworkGraphView::NetworkGraphView(core::NetworkViewState& state, NetworkViewHooks hooks,
                                   support::TaskService* tasks, QWidget* parent)
    : QWidget(parent),
      view_state(state),
      hooks(std::move(hooks)),
      tasks(tasks),
      crew(std::make_unique<PictureCrew>(default_drawing_threads())),
      items(std::make_unique<Items>()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    build_filter_bar();
    build_timeline_row();
    column->addWidget(filter_row);
    column->addWidget(timeline_bar);

    timeline_scene = new QGraphicsScene(this);
    timeline_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    timeline_view = new NetworkStrip(timeline_scene, *this, this);
    column->addWidget(timeline_view);

    graph_scene = new QGraphicsScene(this);
    graph_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    graph_view = new NetworkCanvas(graph_scene, *this, this);
    column->addWidget(graph_view, 1);

    resize_timer = new QTimer(this);
    resize_timer->setSingleShot(true);
    resize_timer->setInterval(RESIZE_SETTLE_MS);
    connect(resize_timer, &QTimer::timeout, this, [this] { _relayout(); });
    label_timer = new QTimer(this);
    label_timer->setSingleShot(true);
    label_timer->setInterval(0);
    connect(label_timer, &QTimer::timeout, this, [this] { lay_out_some_labels(); });

    _refresh_type_filter_bar();
    _refresh_timeline_ui();
    _redraw_graph();
    graph_view->setFocus();
}

NetworkGraphView::~NetworkGraphView() = default;

int NetworkGraphView::default_drawing_threads() {
    return PaintCrew::spare_cores(MAX_DRAWING_THREADS);
}

void NetworkGraphView::set_drawing_threads(int threads) {
    crew.reset();  // its threads end here
    crew = std::make_unique<PictureCrew>(std::max(0, threads));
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
QGraphicsView* NetworkGraphView::strip() const {
    return timeline_view;
}

void NetworkGraphView::build_filter_bar() {
    filter_row = new QWidget(this);
    auto* row = new QHBoxLayout(filter_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel("Type:", filter_row));
    type_box_layout = new QHBoxLayout();
    type_box_layout->setSpacing(4);
    row->addLayout(type_box_layout);
    row->addSpacing(12);
    row->addWidget(new QLabel("Min conn:", filter_row));
    min_conn_menu = new QComboBox(filter_row);
    min_conn_menu->addItems({"0", "1", "2", "3", "4", "5+"});
    row->addWidget(min_conn_menu);
    row->addWidget(new QLabel("Name:", filter_row));
    name_filter = new QLineEdit(filter_row);
    name_filter->setFixedWidth(NAME_FILTER_WIDTH);
    row->addWidget(name_filter);
    row->addWidget(new QLabel("Drill:", filter_row));
    drill = new QComboBox(filter_row);
    drill->addItems({"Summary", "Detail"});
    row->addWidget(drill);
    row->addStretch(1);

    connect(min_conn_menu, &QComboBox::currentTextChanged, this, [this] { _on_filter(); });
    connect(name_filter, &QLineEdit::textChanged, this, [this] { _on_filter(); });
    connect(drill, &QComboBox::currentTextChanged, this, [this](const QString& value) { _on_drill(value); });
}

void NetworkGraphView::build_timeline_row() {
    timeline_bar = new QWidget(this);
    auto* row = new QHBoxLayout(timeline_bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel("Timeline:", timeline_bar));
    range_start = new QComboBox(timeline_bar);
    range_start->setFixedWidth(MENU_WIDTH);
    range_end = new QComboBox(timeline_bar);
    range_end->setFixedWidth(MENU_WIDTH);
    show_all = new QPushButton("All", timeline_bar);
    row->addWidget(range_start);
    row->addWidget(range_end);
    row->addWidget(show_all);
    row->addStretch(1);
    connect(range_start, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_menus) _on_time_range_change();
    });
    connect(range_end, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_menus) _on_time_range_change();
    });
    connect(show_all, &QPushButton::clicked, this, [this] { _timeline_show_all(); });
}

void NetworkGraphView::info(const std::string& text) {
    if (hooks.set_info) hooks.set_info(text);
}

void NetworkGraphView::selection_changed() {
    if (hooks.selection_changed) hooks.selection_changed();
}

// ---- drawing ------------------------------------------------------------------------

bool NetworkGraphView::items_match_graph() const {
    if (!items->root || items->ids.size() != view_state._nodes.size()) return false;
    for (size_t i = 0; i < items->ids.size(); ++i) {
        if (items->ids[i] != view_state._nodes[i].id) return false;
    }
    return true;
}

void NetworkGraphView::rebuild_items() {
    ++rebuilds;
    graph_scene->clear();
    items = std::make_unique<Items>();
    graph_view->covered = false;
    if (view_state._nodes.empty()) return;
    items->root = new PanRoot();
    graph_scene->addItem(items->root);
    items->picture = new GraphPicture(*items, *graph_view, crew);
    graph_scene->addItem(items->picture);
    graph_view->covered = true;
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
    ++items->drawing;
    items->labels_scaled = false;  // the label layer shows the drawing before

    // The type colours, once per redraw.
    std::vector<std::string> legend = hooks.legend_types ? hooks.legend_types() : std::vector<std::string>{};
    if (legend.empty()) legend = orvex::entities::POOPE_TYPES;
    const std::vector<std::string> types = core::colour_types(legend, view_state._nodes);
    std::map<std::string, std::string> colours;
    if (hooks.type_colours) colours = hooks.type_colours(types);

    const auto& drawn = items->visibility.drawn_nodes;
    for (size_t k = 0; k < drawn.size(); ++k) {
        const size_t i = drawn[k];
        const EntityNodeRecord& record = view_state._nodes[i];
        Items::Node& node = items->nodes[i];
        node.drawn_place = k;
        const auto found = colours.find(record.type);
        node.colour = found != colours.end() && !found->second.empty() ? qs(found->second)
                                                                       : QString(palette::UNTYPED_NODE);
        const QString text = qs(core::label_text(record, view_state._drill_level));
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
        if (!view_state._nodes.empty() || items->root) _redraw_graph();
        return;
    }
    const double zoom = view_state._zoom;
    const double radius = core::node_radius(zoom);
    const int points = core::label_point_size(zoom);
    if (items->font.points != points) items->font = label_font(points);
    items->zoom = zoom;
    items->root->setPos(view_state._pan_x, view_state._pan_y);
    auto at = [&](const EntityNodeRecord& node) {
        return QPointF(node.x.value_or(0) * zoom, node.y.value_or(0) * zoom);
    };
    // The canvas in graph coordinates, with a margin: labels there are laid out first.
    const QRectF seen =
        QRectF(QPointF(-view_state._pan_x, -view_state._pan_y), QSizeF(graph_view->viewport()->size()))
            .adjusted(-100, -50, 100, 50);
    // Labels drawn scaled are not laid out on the step: they wait, in view first.
    size_t budget = items->labels_scaled ? 0 : LABELS_PER_STEP;
    std::vector<size_t> later;
    std::vector<size_t> lay_now;  // in view: laid out at the zoom's size on this step
    items->waiting.clear();
    for (const size_t i : items->visibility.drawn_nodes) {
        Items::Node& node = items->nodes[i];
        node.centre = at(view_state._nodes[i]);
        node.radius = radius;
        const core::ScreenPoint point = core::label_point({node.centre.x(), node.centre.y()}, radius,
                                                          core::label_angle(node.drawn_place));
        if (node.points != points) {
            if (node.laid.empty() || has_laid(node, points)) {
                show_label(node, items->font);
            } else {
                // Where the label will lie, from its size at the size on show.
                const double scale = static_cast<double>(points) / node.points;
                const QSizeF size = node.label_size * scale;
                const bool in_view =
                    QRectF(anchored_position({point.x, point.y}, size, node.anchor), size).intersects(seen);
                if (in_view && budget > 0) {
                    --budget;
                    lay_now.push_back(i);
                } else {
                    (in_view ? items->waiting : later).push_back(i);
                }
            }
        }
    }
    lay_out_now(lay_now, points);
    for (const size_t i : lay_now) show_label(items->nodes[i], items->font);
    place_labels();
    items->waiting.insert(items->waiting.end(), later.begin(), later.end());
    auto& lines = items->edges.lines;
    for (auto& group : lines) group.clear();  // keeps the room
    const auto& ends = items->visibility.edge_ends;
    for (size_t e = 0; e < view_state._edges.size() && e < ends.size(); ++e) {
        if (!items->visibility.edges[e]) continue;
        const auto width = static_cast<size_t>(core::edge_width(view_state._edges[e].weight));
        lines[width - 1].append(
            QLineF(at(view_state._nodes[ends[e].first]), at(view_state._nodes[ends[e].second])));
    }

    // The sizes a wheel step away, laid out ahead while the window is idle.
    items->ahead.clear();
    if (items->waiting.empty()) {
        for (const double delta : {120.0, -120.0}) {
            const int next = core::label_point_size(core::zoom_after_wheel(zoom, delta));
            if (next == points) continue;
            for (const size_t i : items->visibility.drawn_nodes) {
                if (!has_laid(items->nodes[i], next)) items->ahead.emplace_back(i, next);
            }
        }
    }
    if (!items->waiting.empty() || !items->ahead.empty() || items->labels_scaled ||
        items->picture->label_layer_due())
        label_timer->start(items->labels_scaled ? ZOOM_SETTLE_MS : 0);
    ++items->version;
    items->picture->update();
}

void NetworkGraphView::lay_out_now(const std::vector<size_t>& nodes, int points) {
    // Each node's labels are laid out by one thread, in that thread's copy of
    // the label font: the glyphs, places and sizes are those the window thread
    // would lay out.
    const size_t parts = crew->threads() > 0 && nodes.size() >= LABELS_SHARED
                             ? std::min(nodes.size() / (LABELS_SHARED / 2), 4 * (crew->threads() + 1))
                             : 1;
    auto lay_part = [&](size_t part, NodePainter& painter) {
        const LabelFont& font = parts == 1 ? items->font : painter.label_font_at(points);
        const size_t from = nodes.size() * part / parts, to = nodes.size() * (part + 1) / parts;
        for (size_t n = from; n < to; ++n) laid_at(items->nodes[nodes[n]], font);
    };
    if (parts == 1) {
        lay_part(0, crew->here());
    } else {
        crew->draw(parts, lay_part);
    }
}

void NetworkGraphView::lay_out_some_labels() {
    label_timer->setInterval(0);  // the next turns follow at once
    if (!items->root) return;
    if (!items->waiting.empty()) {
        const size_t count = std::min(LABELS_PER_TURN, items->waiting.size());
        for (size_t n = 0; n < count; ++n) laid_at(items->nodes[items->waiting[n]], items->font);
        items->waiting.erase(items->waiting.begin(),
                             items->waiting.begin() + static_cast<std::ptrdiff_t>(count));
        if (!items->waiting.empty()) {
            label_timer->start();
            return;
        }
    } else if (!items->labels_scaled) {
        lay_out_ahead();
        return;
    }
    // All of them at once, drawn at the zoom's size: one redraw shows every
    // label as a view drawn at once would.
    items->labels_scaled = false;
    place_items();
}

void NetworkGraphView::lay_out_ahead() {
    if (items->ahead.empty()) {
        // None while a layout runs: its result draws the graph anew.
        if (!layout_running() && items->picture->label_layer_due()) {
            items->picture->draw_label_layer();
            if (items->picture->label_layer_due()) label_timer->start();
        }
        return;
    }
    const size_t count = std::min(LABELS_PER_TURN, items->ahead.size());
    LabelFont font;
    for (size_t n = 0; n < count; ++n) {
        const auto [i, points] = items->ahead[items->ahead.size() - 1 - n];
        if (font.points != points) font = label_font(points);
        laid_at(items->nodes[i], font);
    }
    items->ahead.resize(items->ahead.size() - count);
    // The label layer on a turn of its own, once the labels ahead are laid out.
    if (!items->ahead.empty() || items->picture->label_layer_due()) label_timer->start();
}

void NetworkGraphView::moved() {
    if (!items->root) return;
    items->root->setPos(view_state._pan_x, view_state._pan_y);
    items->picture->update();
}

void NetworkGraphView::place_labels() {
    // The layout's canvas in graph coordinates (the canvas itself before any
    // pan or zoom): a node on it keeps its label whole on it, and the labels
    // move with the graph as it is panned.
    const QSize viewport = graph_view->viewport()->size();
    const auto [width, height] = core::layout_size(viewport.width(), viewport.height());
    const QRectF canvas(0, 0, width * view_state._zoom, height * view_state._zoom);
    auto kept_in = [&](QPointF at, QSizeF size) {
        return QPointF(core::start_within(at.x(), size.width(), canvas.left(), canvas.right()),
                       core::start_within(at.y(), size.height(), canvas.top(), canvas.bottom()));
    };
    auto placed_at = [&](const Items::Node& node, double angle) {
        const core::ScreenPoint point =
            core::label_point({node.centre.x(), node.centre.y()}, node.radius, angle);
        return anchored_position({point.x, point.y}, node.label_size, core::label_anchor(angle));
    };
    for (const size_t i : items->visibility.drawn_nodes) {
        Items::Node& node = items->nodes[i];
        const double angle = core::label_angle(node.drawn_place);
        const QPointF at = placed_at(node, angle);
        if (!canvas.contains(node.centre)) {
            node.label_pos = at;
            continue;
        }
        // A label that would have to be moved in (over its node) goes to the
        // node's other side when it has to move less there.
        const QPointF kept = kept_in(at, node.label_size);
        const QPointF across = placed_at(node, std::fmod(angle + 180.0, 360.0));
        const QPointF kept_across = kept_in(across, node.label_size);
        const double moved = (kept - at).manhattanLength();
        node.label_pos = moved > 0 && (kept_across - across).manhattanLength() < moved ? kept_across : kept;
    }
}

std::vector<NetworkGraphView::DrawnNode> NetworkGraphView::drawn_nodes() const {
    std::vector<DrawnNode> out;
    if (!items->root) return out;
    const QPointF pan = items->root->pos();
    for (const size_t i : items->visibility.drawn_nodes) {
        const Items::Node& node = items->nodes[i];
        DrawnNode drawn;
        drawn.index = i;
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
            out.push_back({line.p1() + pan, line.p2() + pan, static_cast<double>(w + 1)});
        }
    }
    return out;
}

std::optional<size_t> NetworkGraphView::node_at(const QPointF& pos) const {
    if (!items->root) return std::nullopt;
    const QPointF local = pos - items->root->pos();
    const auto& drawn = items->visibility.drawn_nodes;
    // The last drawn lies on top.
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
        const Items::Node& node = items->nodes[*it];
        const QPointF d = local - node.centre;
        if (d.x() * d.x() + d.y() * d.y() <= node.radius * node.radius) return *it;
        if (node.label_rect().contains(local)) return *it;
    }
    return std::nullopt;
}

// ---- layout -------------------------------------------------------------------------

void NetworkGraphView::_relayout() {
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
    const UiHandle here(this);
    const support::TaskId id = tasks->start_for_result<Positions>(
        "Network layout",
        [nodes = view_state._nodes, edges = view_state._edges, options,
         labels = std::move(labels)](support::TaskContext&) mutable {
            orvex::entities::force_directed_layout(nodes, edges, options);
            core::fit_drawing(nodes, labels, options.width, options.height);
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
             if (end.outcome == support::TaskOutcome::finished) return;
             here.post([this, sequence] {
                 if (pending_layout == sequence) pending_layout = 0;
             });
         }});
    if (id == 0) pending_layout = 0;
}

void NetworkGraphView::apply_layout_result(std::uint64_t sequence, const Positions& positions) {
    if (sequence != layout_sequence) return;  // a newer layout was asked for
    pending_layout = 0;
    std::unordered_map<std::string_view, std::pair<double, double>> by_id;
    by_id.reserve(positions.size());
    for (const auto& [id, xy] : positions) by_id.emplace(id, xy);
    // A graph that gained nodes meanwhile (another network) keeps its positions.
    for (const EntityNodeRecord& node : view_state._nodes) {
        if (!by_id.contains(node.id)) return;
    }
    for (EntityNodeRecord& node : view_state._nodes) {
        const auto& xy = by_id.at(node.id);
        node.x = xy.first;
        node.y = xy.second;
    }
    ++layouts_done;
    _redraw_graph();
}

void NetworkGraphView::_spread_more() {
    view_state._spread_factor = core::spread_after(view_state._spread_factor);
    _relayout();
}

void NetworkGraphView::_on_canvas_resize() {
    if (view_state._nodes.empty()) return;
    resize_timer->start();
}

// ---- navigation ---------------------------------------------------------------------

void NetworkGraphView::_on_canvas_press(const QPointF& pos, Qt::MouseButton button,
                                        const QPoint& global_pos) {
    graph_view->setFocus();
    const std::optional<size_t> hit = node_at(pos);
    if (button == Qt::RightButton) {
        if (hit) _show_node_context(global_pos, *hit);
        return;
    }
    if (button != Qt::LeftButton) return;
    drag_start = pos;
    if (hit) {
        view_state._selected_node = view_state._nodes[*hit].id;
    } else {
        view_state._selected_node.reset();
    }
    selection_changed();
}

void NetworkGraphView::_on_canvas_drag(const QPointF& pos) {
    if (!drag_start) return;
    view_state._pan_x += pos.x() - drag_start->x();
    view_state._pan_y += pos.y() - drag_start->y();
    drag_start = pos;
    moved();
}

void NetworkGraphView::_on_canvas_release() {
    drag_start.reset();
}

void NetworkGraphView::_on_wheel(double event_delta, std::optional<int> delta_override) {
    const double delta = core::wheel_delta(event_delta, delta_override);
    const double before = view_state._zoom;
    view_state._zoom = core::zoom_after_wheel(view_state._zoom, delta);
    // A large picture's labels come from its label layer, scaled, until the
    // zoom settles: text drawn at each new size of a burst of steps would take
    // longer than a frame.
    if (view_state._zoom != before && items->picture && items->picture->has_label_layer())
        items->labels_scaled = true;
    place_items();
}

void NetworkGraphView::_on_key(const std::string& key) {
    if (!core::pan_for_key(key, view_state._pan_x, view_state._pan_y)) return;
    moved();
}

// ---- filters -------------------------------------------------------------------------

void NetworkGraphView::_refresh_type_filter_bar() {
    for (QCheckBox* box : type_checks) delete box;
    type_checks.clear();
    type_check_names.clear();
    std::vector<std::string> types = hooks.legend_types ? hooks.legend_types() : std::vector<std::string>{};
    if (types.empty()) types = orvex::entities::POOPE_TYPES;
    for (const std::string& type : types) {
        auto* box = new QCheckBox(button_label(core::type_box_label(type)), filter_row);
        box->setChecked(true);
        box->setToolTip(qs(type));
        // The type's name is never squeezed: the name entry gives way instead.
        box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        connect(box, &QCheckBox::toggled, this, [this] { _on_filter(); });
        type_box_layout->addWidget(box);
        type_checks.push_back(box);
        type_check_names.push_back(type);
    }
    view_state._filter_types.clear();
}

void NetworkGraphView::_on_filter() {
    view_state._filter_types.clear();
    for (size_t i = 0; i < type_checks.size(); ++i) {
        if (type_checks[i]->isChecked()) view_state._filter_types.insert(type_check_names[i]);
    }
    view_state._min_connections = core::parse_min_connections((min_conn_menu->currentText()).toStdString());
    view_state._filter_name = support::text::strip((name_filter->text()).toStdString());
    _redraw_graph();
    say_shown_counts();
}

void NetworkGraphView::_on_drill(const QString& value) {
    view_state._drill_level = core::drill_level_for((value).toStdString());
    _redraw_graph();
}

// ---- node actions -----------------------------------------------------------------

void NetworkGraphView::_select_node(size_t node_index) {
    if (node_index >= view_state._nodes.size()) return;
    view_state._selected_node = view_state._nodes[node_index].id;
    selection_changed();
}

QMenu* NetworkGraphView::_show_node_context(const QPoint& global_pos, size_t node_index) {
    graph_view->setFocus();
    if (node_index >= view_state._nodes.size()) return nullptr;
    const std::string id = view_state._nodes[node_index].id;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    menu->addAction("Filter by degree from this", this, [this, id] { _filter_from_node(id); });
    menu->addAction("Clear focus filter", this, [this] { _clear_focus_filter(); });
    menu->addSeparator();
    menu->addAction(button_label(std::string("Delete & add to future delete list")), this, [this, id] {
        if (const auto index = view_state.node_index(id)) _delete_and_exclude(*index);
    });
    menu->popup(global_pos);
    return menu;
}

void NetworkGraphView::_filter_from_node(const std::string& node_id) {
    view_state._focus_node_id = node_id;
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
    const std::string id = view_state._nodes[node_index].id;
    if (hooks.exclude_entity) hooks.exclude_entity(id);
    view_state._nodes.erase(view_state._nodes.begin() + static_cast<std::ptrdiff_t>(node_index));
    std::erase_if(view_state._edges,
                  [&](const EntityEdgeRecord& edge) { return edge.source == id || edge.target == id; });
    if (view_state._selected_node == id) {
        view_state._selected_node.reset();
        selection_changed();
    }
    _redraw_graph();
    info(core::removed_info_text(id));
}

// ---- the timeline strip ---------------------------------------------------------------

void NetworkGraphView::_draw_timeline_line() {
    timeline_scene->clear();
    marks.clear();
    const auto& segments = view_state._segments;
    if (segments.empty()) return;
    const double width = core::strip_width(timeline_view->viewport()->width());
    timeline_scene->addLine(core::STRIP_MARGIN, core::STRIP_LINE_Y, width - core::STRIP_MARGIN,
                            core::STRIP_LINE_Y, QPen(QColor(palette::STRIP_LINE), 2));
    const QPen dot_pen(QColor(palette::STRIP_DOT_OUTLINE), 1);
    const QBrush dot_fill{QColor(palette::STRIP_DOT)};
    const QFont font("Segoe UI", 8);
    const QBrush label_brush{QColor(palette::STRIP_LABEL)};
    const std::vector<core::StripMark> placed = core::strip_marks(segments, width);
    for (size_t i = 0; i < placed.size(); ++i) {
        const double x = placed[i].x;
        const double r = core::STRIP_DOT_RADIUS;
        auto* dot =
            timeline_scene->addEllipse(x - r, core::STRIP_LINE_Y - r, 2 * r, 2 * r, dot_pen, dot_fill);
        auto* label = timeline_scene->addSimpleText(qs(placed[i].label), font);
        label->setBrush(label_brush);
        // A label near either end is moved in so that it is drawn whole.
        const double label_width = label->boundingRect().width();
        label->setPos(core::start_within(x - label_width / 2, label_width, 0, width), core::STRIP_LABEL_Y);
        marks.push_back({static_cast<int>(i), dot->sceneBoundingRect(), label->sceneBoundingRect(),
                         qs(placed[i].label), QPointF(x, core::STRIP_LINE_Y)});
    }
}

std::optional<int> NetworkGraphView::mark_at(const QPointF& pos) const {
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        if (it->dot_rect.contains(pos) || it->label_rect.contains(pos)) return it->segment;
    }
    return std::nullopt;
}

std::vector<NetworkGraphView::DrawnMark> NetworkGraphView::drawn_marks() const {
    std::vector<DrawnMark> out;
    for (const Mark& mark : marks) out.push_back({mark.segment, mark.centre, mark.text, mark.label_rect});
    return out;
}

void NetworkGraphView::_on_timeline_canvas_configure() {
    _draw_timeline_line();
}

void NetworkGraphView::_on_timeline_motion(const QPointF& pos) {
    const std::optional<int> segment = mark_at(pos);
    if (segment) info(core::strip_hover_text(view_state._segments, static_cast<size_t>(*segment)));
}

void NetworkGraphView::_on_timeline_leave() {
    info(core::strip_leave_text(view_state._nodes.size(), view_state._edges.size()));
}

void NetworkGraphView::say_shown_counts() {
    if (!items) return;
    const auto& shown = items->visibility;
    const size_t edges = static_cast<size_t>(std::count(shown.edges.begin(), shown.edges.end(), char(1)));
    info(core::shown_counts_text(shown.drawn_nodes.size(), view_state._nodes.size(), edges,
                                 view_state._edges.size()) +
         "  WASD/drag pan, wheel zoom.");
}

void NetworkGraphView::_on_timeline_click(const QPointF& pos) {
    const std::optional<int> segment = mark_at(pos);
    if (segment) _set_time_range_to_segment(*segment);
}

void NetworkGraphView::_refresh_timeline_ui() {
    _draw_timeline_line();
    filling_menus = true;
    range_start->clear();
    range_end->clear();
    for (const std::string& option : core::range_menu(view_state._segments, core::RANGE_START)) {
        range_start->addItem(qs(option));
    }
    for (const std::string& option : core::range_menu(view_state._segments, core::RANGE_END)) {
        range_end->addItem(qs(option));
    }
    filling_menus = false;
    show_range_in_menus();
}

void NetworkGraphView::show_range_in_menus() {
    const auto [start, end] = core::range_menu_texts(view_state._segments, view_state._time_range);
    filling_menus = true;
    range_start->setCurrentText(qs(start));
    range_end->setCurrentText(qs(end));
    filling_menus = false;
}

void NetworkGraphView::_on_time_range_change() {
    view_state._time_range =
        core::parse_time_range(view_state._segments.size(), (range_start->currentText()).toStdString(),
                               (range_end->currentText()).toStdString());
    _redraw_graph();
    say_shown_counts();
}

void NetworkGraphView::_set_time_range_to_segment(int index) {
    if (index < 0 || static_cast<size_t>(index) >= view_state._segments.size()) return;
    view_state._time_range = std::make_pair(index, index);
    show_range_in_menus();
    _redraw_graph();
    say_shown_counts();
}

void NetworkGraphView::_timeline_show_all() {
    view_state._time_range.reset();
    show_range_in_menus();
    _redraw_graph();
    say_shown_counts();
}

}  // namespace ui
