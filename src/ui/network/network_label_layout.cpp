#include "ui/network/network_label_layout.h"

#include "core/network/network_view.h"
#include "ui/kit/paint_crew.h"
#include "ui/network/network_graph_items.h"
#include "ui/network/network_graph_picture.h"
#include "ui/network/network_node_painter.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ui {

namespace {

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

NetworkLabelLayout::NetworkLabelLayout(GraphItems& items,
                                       const std::unique_ptr<PaintCrewOf<NodePainter>>& crew,
                                       NetworkPartHooks hooks, QObject* parent)
    : QObject(parent), items(items), crew(crew), hooks(std::move(hooks)) {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, [this] { lay_out_some(); });
}

bool NetworkLabelLayout::waiting() const {
    return !items.waiting.empty() || items.labels_scaled;
}

bool NetworkLabelLayout::ahead() const {
    return !items.ahead.empty() || (timer->isActive() && items.picture && items.picture->label_layer_due());
}

void NetworkLabelLayout::lay_out_step(const QRectF& seen, QSize canvas) {
    const int points = items.font.points;
    // Labels drawn scaled are not laid out on the step: they wait, in view first.
    size_t budget = items.labels_scaled ? 0 : LABELS_PER_STEP;
    std::vector<size_t> later;
    std::vector<size_t> lay_now;  // in view: laid out at the zoom's size on this step
    items.waiting.clear();
    for (const size_t i : items.visibility.drawn_nodes) {
        GraphItems::Node& node = items.nodes[i];
        if (node.points == points) continue;
        if (node.laid.empty() || has_laid(node, points)) {
            show_label(node, items.font);
            continue;
        }
        // Where the label will lie, from its size at the size on show.
        const core::ScreenPoint point = core::label_point({node.centre.x(), node.centre.y()}, node.radius,
                                                          core::label_angle(node.drawn_place));
        const double scale = static_cast<double>(points) / node.points;
        const QSizeF size = node.label_size * scale;
        const bool in_view =
            QRectF(anchored_position({point.x, point.y}, size, node.anchor), size).intersects(seen);
        if (in_view && budget > 0) {
            --budget;
            lay_now.push_back(i);
        } else {
            (in_view ? items.waiting : later).push_back(i);
        }
    }
    lay_out_now(lay_now, points);
    for (const size_t i : lay_now) show_label(items.nodes[i], items.font);
    place(canvas);
    items.waiting.insert(items.waiting.end(), later.begin(), later.end());
}

void NetworkLabelLayout::plan_ahead() {
    const int points = items.font.points;
    // The sizes a wheel step away, laid out ahead while the window is idle.
    items.ahead.clear();
    if (items.waiting.empty()) {
        for (const double delta : {120.0, -120.0}) {
            const int next = core::label_point_size(core::zoom_after_wheel(items.zoom, delta));
            if (next == points) continue;
            for (const size_t i : items.visibility.drawn_nodes) {
                if (!has_laid(items.nodes[i], next)) items.ahead.emplace_back(i, next);
            }
        }
    }
    if (!items.waiting.empty() || !items.ahead.empty() || items.labels_scaled ||
        items.picture->label_layer_due())
        timer->start(items.labels_scaled ? ZOOM_SETTLE_MS : 0);
}

void NetworkLabelLayout::lay_out_now(const std::vector<size_t>& nodes, int points) {
    // Each node's labels are laid out by one thread, in that thread's copy of
    // the label font: the glyphs, places and sizes are those the window thread
    // would lay out.
    const size_t parts = crew->threads() > 0 && nodes.size() >= LABELS_SHARED
                             ? std::min(nodes.size() / (LABELS_SHARED / 2), 4 * (crew->threads() + 1))
                             : 1;
    auto lay_part = [&](size_t part, NodePainter& painter) {
        const LabelFont& font = parts == 1 ? items.font : painter.label_font_at(points);
        const size_t from = nodes.size() * part / parts, to = nodes.size() * (part + 1) / parts;
        for (size_t n = from; n < to; ++n) laid_at(items.nodes[nodes[n]], font);
    };
    if (parts == 1) {
        lay_part(0, crew->here());
    } else {
        crew->draw(parts, lay_part);
    }
}

void NetworkLabelLayout::lay_out_some() {
    timer->setInterval(0);  // the next turns follow at once
    if (!items.root) return;
    if (!items.waiting.empty()) {
        const size_t count = std::min(LABELS_PER_TURN, items.waiting.size());
        for (size_t n = 0; n < count; ++n) laid_at(items.nodes[items.waiting[n]], items.font);
        items.waiting.erase(items.waiting.begin(),
                            items.waiting.begin() + static_cast<std::ptrdiff_t>(count));
        if (!items.waiting.empty()) {
            timer->start();
            return;
        }
    } else if (!items.labels_scaled) {
        lay_out_ahead();
        return;
    }
    // All of them at once, drawn at the zoom's size: one redraw shows every
    // label as a view drawn at once would.
    items.labels_scaled = false;
    hooks.place_items();
}

void NetworkLabelLayout::lay_out_ahead() {
    if (items.ahead.empty()) {
        // None while a layout runs: its result draws the graph anew.
        if (!hooks.layout_running() && items.picture->label_layer_due()) {
            items.picture->draw_label_layer();
            if (items.picture->label_layer_due()) timer->start();
        }
        return;
    }
    const size_t count = std::min(LABELS_PER_TURN, items.ahead.size());
    LabelFont font;
    for (size_t n = 0; n < count; ++n) {
        const auto [i, points] = items.ahead[items.ahead.size() - 1 - n];
        if (font.points != points) font = label_font(points);
        laid_at(items.nodes[i], font);
    }
    items.ahead.resize(items.ahead.size() - count);
    // The label layer on a turn of its own, once the labels ahead are laid out.
    if (!items.ahead.empty() || items.picture->label_layer_due()) timer->start();
}

void NetworkLabelLayout::place(QSize canvas_size) {
    // The layout's canvas in graph coordinates (the canvas itself before any
    // pan or zoom): a node on it keeps its label whole on it, and the labels
    // move with the graph as it is panned.
    const auto [width, height] = core::layout_size(canvas_size.width(), canvas_size.height());
    const QRectF canvas(0, 0, width * items.zoom, height * items.zoom);
    auto kept_in = [&](QPointF at, QSizeF size) {
        return QPointF(core::start_within(at.x(), size.width(), canvas.left(), canvas.right()),
                       core::start_within(at.y(), size.height(), canvas.top(), canvas.bottom()));
    };
    auto placed_at = [&](const GraphItems::Node& node, double angle) {
        const core::ScreenPoint point =
            core::label_point({node.centre.x(), node.centre.y()}, node.radius, angle);
        return anchored_position({point.x, point.y}, node.label_size, core::label_anchor(angle));
    };
    for (const size_t i : items.visibility.drawn_nodes) {
        GraphItems::Node& node = items.nodes[i];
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

}  // namespace ui
