/*
 * Draws a view's nodes in one pass over their indices, each circle before its own label and culled
 * against the exposed area. Circles are blitted from cached sprites, which hold one radius and
 * pixel ratio at a time. Labels take one of two paths: those laid out in the label font go out as
 * glyph runs, the others as static texts laid out and kept here. The caches are filled on first
 * use and belong to the painter, so two threads must not share one.
 */
#include "ui/network/network_node_painter.h"

#include "ui/kit/theme.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QTransform>

#include <cmath>
#include <utility>

namespace ui {

namespace palette = network_view_colours;

namespace {

// The point cut to 64ths of a pixel toward 0, as a static text's place is cut
// for its glyphs: glyphs drawn from there lie where the static text's would.
QPointF on_sixty_fourths(QPointF point) {
    // Going through int drops the fraction toward 0: 10.99 becomes 703 / 64 = 10.984375, and -0.01
    // becomes 0.
    auto cut = [](qreal v) { return static_cast<qreal>(static_cast<int>(v * 64)) / 64; };
    return {cut(point.x()), cut(point.y())};
}

}  // namespace

void NodePainter::paint(QPainter* painter, const GraphItems& items, const QRectF& exposed, qreal ratio,
                        Drawn drawn, const std::vector<size_t>* among) {
    const bool circles = drawn != Drawn::labels;
    const bool labels = drawn != Drawn::circles;
    // Glyphs may reach a little past their layout's box.
    const QRectF reach = exposed.adjusted(-4, -4, 4, 4);
    const QRectF near = exposed.adjusted(-1, -1, 1, 1);
    painter->setPen(QColor(palette::LABEL));
    // Sprites go to whole pixels of the device, placed without the painter's
    // transform: a clipped drawing at a part of a pixel may put one a line off.
    const QTransform world = painter->transform();
    // Size of the font now set in the run, so neighbouring labels of one size set it once; 0 makes
    // the first label set it.
    int run_points = 0;
    for (const size_t i : among ? *among : items.visibility.drawn_nodes) {
        const GraphItems::Node& node = items.nodes[i];
        // This box has the sprite's size, the circle plus one unit on each side, so its corner is
        // where the image goes.
        const QRectF circle(node.centre.x() - node.radius - 1, node.centre.y() - node.radius - 1,
                            2 * node.radius + 2, 2 * node.radius + 2);
        if (circles && circle.intersects(near)) {
            // Just the shift of the transform is used; a scale or rotation in it would not reach
            // the circles.
            const QPoint pixel(qRound(circle.x() + world.dx()), qRound(circle.y() + world.dy()));
            painter->setTransform(QTransform());
            painter->drawImage(pixel, sprite(node.colour, node.radius, ratio));
            painter->setTransform(world);
        }
        const GraphItems::Node::Laid* label = node.label();
        if (!labels || !label || node.text.isEmpty() || !node.label_rect().intersects(reach)) continue;
        if (label->in_label_font) {
            if (run_points != label->points) {
                run.setRawFont(font(label->points).glyphs);
                run_points = label->points;
            }
            run.setGlyphIndexes(label->glyphs);
            run.setPositions(label->places);
            painter->drawGlyphRun(on_sixty_fourths(node.label_pos), run);
        } else {
            // This reference stays good through the call below, since a map does not move its
            // entries when others are added.
            const LabelFont& own = font(label->points);
            painter->setFont(own.font);
            painter->drawStaticText(node.label_pos, own_label(i, node.text, own));
        }
    }
    run = QGlyphRun();  // keeps no glyphs of the items between drawings
}

const QImage& NodePainter::sprite(const QString& colour, double radius, qreal ratio) {
    // Sprites are keyed by colour alone, so a new radius or ratio has to empty the cache, or
    // circles of the old size would be returned.
    if (radius != sprite_radius || ratio != sprite_ratio) {
        sprites.clear();
        sprite_radius = radius;
        sprite_ratio = ratio;
    }
    auto found = sprites.find(colour);
    if (found != sprites.end()) return found->second;
    const double side = 2 * radius + 2;
    // Rounded up so the last part of a pixel is not cut off: radius 8 at ratio 1.25 gives a side
    // of 18 and an image of 23 pixels.
    QImage image(QSize(static_cast<int>(std::ceil(side * ratio)), static_cast<int>(std::ceil(side * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter paint(&image);
    paint.setRenderHint(QPainter::Antialiasing);
    paint.setPen(QPen(QColor(palette::NODE_OUTLINE), 1));
    paint.setBrush(QColor(colour));
    paint.drawEllipse(QRectF(1, 1, 2 * radius, 2 * radius));
    // The painter has to let go of the image before it is moved into the cache.
    paint.end();
    return sprites.emplace(colour, std::move(image)).first->second;
}

const LabelFont& NodePainter::font(int points) {
    auto found = fonts.find(points);
    if (found == fonts.end()) found = fonts.emplace(points, label_font(points)).first;
    return found->second;
}

const QStaticText& NodePainter::own_label(size_t node, const QString& text, const LabelFont& font) {
    // Emptied before the lookup, never after it, so the reference returned is not to a dropped
    // entry.
    if (own.size() > OWN_LABELS_KEPT) own.clear();
    Own& kept = own[node];
    // Entries go by node index, which may stand for another node once the graph changes; comparing
    // the text catches that. A new entry has size 0 and is laid out here too.
    if (kept.points != font.points || kept.text != text) {
        kept.points = font.points;
        kept.text = text;
        kept.laid.setText(text);
        // Plain text keeps a name that contains markup from being read as rich text.
        kept.laid.setTextFormat(Qt::PlainText);
        kept.laid.setPerformanceHint(QStaticText::AggressiveCaching);
        kept.laid.prepare(QTransform(), font.font);
    }
    return kept.laid;
}

}  // namespace ui
