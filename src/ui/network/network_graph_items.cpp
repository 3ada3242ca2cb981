/*
 * Draws the graph's edges and lays out, keeps and selects node labels by font size. A label takes
 * its font from label_font(), goes through lay_out_label() once per size, and is kept in its node,
 * where laid_at() finds it by index and show_label() makes it current. rest_label_sizes() only
 * measures: it keeps nothing in the nodes.
 */
#include "ui/network/network_graph_items.h"

#include "ui/kit/theme.h"

#include <QColor>
#include <QGlyphRun>
#include <QPainter>
#include <QPen>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ui {

namespace palette = network_view_colours;

namespace {

// Must stay at least 2: the label on show is never dropped, so with room for one laid_at() would
// find nothing to erase.
constexpr size_t KEPT_LABEL_SIZES = 4;
// A width no label reaches: a line is as long as its text.
constexpr qreal UNBOUNDED_WIDTH = 1e9;

}  // namespace

void EdgeLines::paint(QPainter* painter, const QRectF& exposed) const {
    QVector<QLineF> near;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].isEmpty()) continue;
        // A square cap reaches half the width past an end; one more for rounding.
        const QRectF reach = exposed.adjusted(-3, -3, 3, 3);
        near.clear();
        for (const QLineF& line : lines[i]) {
            // A level or upright line has a box with no height or width, which intersects nothing;
            // half a pixel on each side gives it an area.
            if (QRectF(line.p1(), line.p2()).normalized().adjusted(-0.5, -0.5, 0.5, 0.5).intersects(reach))
                near.append(line);
        }
        if (near.isEmpty()) continue;
        painter->setPen(QPen(QColor(palette::EDGE), static_cast<double>(i + 1)));
        painter->drawLines(near);
    }
}

LabelFont label_font(int points) {
    LabelFont made;
    made.points = points;
    made.font = sans_font(points);
    made.glyphs = QRawFont::fromFont(made.font);
    return made;
}

GraphItems::Node::Laid lay_out_label(const QString& text, const LabelFont& font) {
    GraphItems::Node::Laid laid;
    laid.points = font.points;
    QTextLayout layout(text, font.font);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(UNBOUNDED_WIDTH);
        line.setPosition(QPointF(0, height));
        height += line.height();
        // Negative leading pulls the next line up, by whole pixels: -1.5 rounds up to -1.
        if (line.leading() < 0) height += std::ceil(line.leading());
    }
    layout.endLayout();
    laid.size = layout.boundingRect().size();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // Glyph indexes mean something only in the font they came from, so they are kept only for a
    // single run in exactly this font with no flags. Otherwise in_label_font stays false and only
    // the size is of use.
    if (runs.size() == 1 && runs.front().rawFont() == font.glyphs &&
        runs.front().flags() == QGlyphRun::GlyphRunFlags()) {
        laid.glyphs = runs.front().glyphIndexes();
        laid.places = runs.front().positions();
        laid.in_label_font = true;
    }
    return laid;
}

// Matches by size alone, so a node whose text changes must have its kept labels cleared. The index
// holds only until the next call that adds a size, which may erase an entry and shift the rest.
size_t laid_at(GraphItems::Node& node, const LabelFont& font) {
    const int points = font.points;
    auto found = std::find_if(node.laid.begin(), node.laid.end(),
                              [&](const auto& laid) { return laid.points == points; });
    if (found != node.laid.end()) return static_cast<size_t>(found - node.laid.begin());
    if (node.laid.size() >= KEPT_LABEL_SIZES) {
        // The list's size stands for "none chosen yet". With sizes 8, 9, 10, 12 kept, 10 on show
        // and 14 wanted, 8 goes; current moves from 2 to 1 and 14 lands at 3.
        size_t drop = node.laid.size();
        for (size_t i = 0; i < node.laid.size(); ++i) {
            if (i == node.current) continue;
            if (drop == node.laid.size() ||
                std::abs(node.laid[i].points - points) > std::abs(node.laid[drop].points - points))
                drop = i;
        }
        node.laid.erase(node.laid.begin() + static_cast<std::ptrdiff_t>(drop));
        if (drop < node.current) --node.current;
    }
    node.laid.push_back(lay_out_label(node.text, font));
    return node.laid.size() - 1;
}

bool has_laid(const GraphItems::Node& node, int points) {
    return std::any_of(node.laid.begin(), node.laid.end(),
                       [&](const auto& laid) { return laid.points == points; });
}

// Leaves label_pos alone, so label_rect() joins the new size to the old place until the label is
// placed again.
void show_label(GraphItems::Node& node, const LabelFont& font) {
    node.current = laid_at(node, font);
    node.points = node.laid[node.current].points;
    node.label_size = node.laid[node.current].size;
}

std::vector<core::LabelSize> rest_label_sizes(const core::NetworkViewState& state) {
    std::vector<core::LabelSize> sizes;
    if (state._nodes.size() > core::SEPARATED_NODES_MAX) return sizes;
    const LabelFont font = label_font(core::label_point_size(1.0));
    sizes.reserve(state._nodes.size());
    for (const auto& node : state._nodes) {
        const QSizeF size =
            lay_out_label(QString::fromStdString(core::label_text(node, state._drill_level)), font).size;
        sizes.push_back({size.width(), size.height()});
    }
    return sizes;
}

}  // namespace ui
