#include "ui/node_canvas_items.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPolygonF>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

constexpr double TEXT_BOX = 4000.0;  // half-size of the boxes texts are aligned in

// Tk's default arrowhead, in screen pixels.
constexpr double ARROW_TIP_TO_NECK = 8.0;
constexpr double ARROW_TIP_TO_BACK = 10.0;
constexpr double ARROW_HALF_WIDTH = 3.0;

QColor color(const QString& name) {
    return QColor(name);
}

QPen outline_pen(const QString& name, double width_px) {
    QPen pen(color(name));
    pen.setCosmetic(true);  // line widths are screen pixels at every zoom
    pen.setWidthF(width_px);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// Point size = whole part of factor × scale, expressed in world units so that the
// scaled painter shows it at that size. Below one point the text keeps one point.
QFont text_font(const char* family, double factor, bool bold, double scale) {
    QFont font(QString::fromLatin1(family));
    font.setStyleHint(std::string_view(family) == "Courier" ? QFont::TypeWriter : QFont::SansSerif);
    font.setBold(bold);
    font.setPointSizeF(std::max(1, text_size(factor, scale)) / scale);
    return font;
}

QColor default_text_color() {
    return QApplication::palette().color(QPalette::WindowText);
}

void text_centred(QPainter* p, double cx, double cy, const QString& text) {
    p->drawText(QRectF(cx - TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignCenter, text);
}

void text_wrapped_centred(QPainter* p, double cx, double cy, double wrap, const QString& text) {
    wrap = std::max(wrap, 1.0);
    p->drawText(QRectF(cx - wrap / 2, cy - TEXT_BOX, wrap, 2 * TEXT_BOX),
                Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap, text);
}

void text_left_middle(QPainter* p, double x, double cy, const QString& text, double wrap = 0.0) {
    if (wrap > 0.0) {
        p->drawText(QRectF(x, cy - TEXT_BOX, wrap, 2 * TEXT_BOX),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);
    } else {
        p->drawText(QRectF(x, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

void text_right_middle(QPainter* p, double x, double cy, const QString& text) {
    p->drawText(QRectF(x - 2 * TEXT_BOX, cy - TEXT_BOX, 2 * TEXT_BOX, 2 * TEXT_BOX),
                Qt::AlignRight | Qt::AlignVCenter, text);
}

void port(QPainter* p, Point at, const char* fill, const char* outline) {
    p->setPen(outline_pen(outline, 1.0));
    p->setBrush(color(fill));
    p->drawEllipse(QPointF(at.x, at.y), PORT_RADIUS, PORT_RADIUS);
}

}  // namespace

// ---- NodeItem ---------------------------------------------------------------------

NodeItem::NodeItem(const double* scale) : scale(scale) {
    rescale();
}

bool NodeItem::set_node(const core::NodeRecord& node, bool is_selected) {
    bool moved = node.x() != record.x() || node.y() != record.y() || !record.has_id();
    if (!moved && is_selected == selected && node == record) return false;
    record = node;
    selected = is_selected;
    look = node_look(record, selected);
    if (moved) setPos(record.x(), record.y());
    update();
    return true;
}

void NodeItem::rescale() {
    prepareGeometryChange();
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

void NodeItem::set_badge(const QString& text) {
    if (look.badge == text) return;
    look.badge = text;
    update();
}

QRectF NodeItem::boundingRect() const {
    // Ports stick out by their radius, the 2-pixel outline by half its width.
    double margin = PORT_RADIUS + 2.0 / *scale;
    return QRectF(-margin, -margin, NODE_WIDTH + 2 * margin, NODE_HEIGHT + 2 * margin);
}

void NodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const double s = *scale;
    painter->setRenderHint(QPainter::Antialiasing, icons_visible(s));
    const std::string type = record.type();
    if (type == core::NODE_TYPE_DATA_SOURCE) {
        paint_data_source(painter, s);
    } else if (type == core::NODE_TYPE_REVIEW) {
        paint_review(painter, s);
    } else {
        paint_worker(painter, s);
    }
    paint_ports(painter, s);
}

void NodeItem::paint_data_source(QPainter* p, double s) const {
    p->setPen(outline_pen(look.outline, 2.0));
    p->setBrush(color(look.fill));
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    p->setPen(outline_pen(look.outline, 1.0));
    p->setBrush(color("#005599"));
    p->drawEllipse(QRectF(0, -5, NODE_WIDTH, 20));
    if (!titles_visible(s)) return;
    p->setPen(color("#00CCFF"));
    p->setFont(text_font("Courier", 9, true, s));
    text_centred(p, NODE_WIDTH / 2, NODE_HEIGHT / 2, QString::fromUtf8("\U0001F4BE DATA SOURCE"));
    p->setPen(Qt::white);
    p->setFont(text_font("Arial", 11, true, s));
    text_wrapped_centred(p, NODE_WIDTH / 2, NODE_HEIGHT / 2 + 15 / s, NODE_WIDTH - 10 / s, look.title);
}

void NodeItem::paint_review(QPainter* p, double s) const {
    p->setPen(outline_pen(look.outline, 2.0));
    p->setBrush(color(look.fill));
    p->drawRect(QRectF(0, 0, NODE_WIDTH, NODE_HEIGHT));
    if (icons_visible(s)) {
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 24, false, s));
        text_centred(p, NODE_WIDTH / 2, NODE_HEIGHT / 3, look.icon);
    }
    if (titles_visible(s)) {
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 11, true, s));
        text_wrapped_centred(p, NODE_WIDTH / 2, 0.7 * NODE_HEIGHT, NODE_WIDTH - 10 / s, look.title);
    }
}

void NodeItem::paint_worker(QPainter* p, double s) const {
    const double cw = CARD_FRACTION * NODE_WIDTH;
    p->setPen(outline_pen(look.outline, 2.0));
    p->setBrush(color(look.fill));
    p->drawRect(QRectF(0, 0, cw, NODE_HEIGHT));
    p->setPen(outline_pen("#555", 1.0));
    p->setBrush(color("#222"));
    p->drawRect(QRectF(cw, 0, NODE_WIDTH - cw, NODE_HEIGHT));
    if (icons_visible(s)) {
        p->setPen(default_text_color());
        p->setFont(text_font("Arial", 24, false, s));
        text_centred(p, 25, 30, look.icon);
        p->setFont(text_font("Arial", 20, false, s));
        text_centred(p, cw + 25, NODE_HEIGHT / 2, QString::fromUtf8(core::DATA_SOURCE_ICON));
        p->setPen(color("#888"));
        p->setFont(text_font("Arial", 6, false, s));
        text_centred(p, cw + 25, NODE_HEIGHT / 2 + 15 / s, QStringLiteral("OUT"));
    }
    if (titles_visible(s)) {
        p->setPen(color(look.role_color));
        p->setFont(text_font("Courier", 9, true, s));
        text_left_middle(p, 15, 65, look.role);
        p->setPen(Qt::white);
        p->setFont(text_font("Arial", 11, true, s));
        text_left_middle(p, 15, 85, look.title, cw - 25);
    }
    if (!look.badge.isEmpty()) {
        p->setPen(color(look.badge_color));
        p->setFont(text_font("Arial", look.badge_size, true, s));
        text_right_middle(p, cw - 5, 12, look.badge);
    }
}

void NodeItem::paint_ports(QPainter* p, double) const {
    const std::string type = record.type();
    const core::NodeRecord& n = record;
    // Ports are drawn relative to the item, which sits at the node's corner.
    auto local = [&](const std::string& name) {
        Point w = port_position(n, name);
        return Point{w.x - n.x(), w.y - n.y()};
    };
    if (type == core::NODE_TYPE_DATA_SOURCE) {
        port(p, local(core::PORT_RIGHT), "#222", "#00CCFF");
        return;
    }
    port(p, local("in"), "#555", "#00FF00");
    port(p, local(core::PORT_RIGHT), "#222", "#00FF00");
    if (type == core::NODE_TYPE_REVIEW) return;
    port(p, local(core::PORT_TOP), "#222", "#00FF00");
    port(p, local(core::PORT_BOTTOM), "#222", "#00FF00");
}

// ---- EdgeItem ---------------------------------------------------------------------

EdgeItem::EdgeItem(const double* scale) : scale(scale) {
    setZValue(0.0);
}

void EdgeItem::set_edge(Point a, Point b, const EdgeLook& edge_look) {
    const double s = *scale;
    const bool geometry = a.x != from.x || a.y != from.y || b.x != to.x || b.y != to.y || s != drawn_for_scale;
    if (!geometry && edge_look.color == look.color && edge_look.dashed == look.dashed) return;
    if (geometry) {
        prepareGeometryChange();
        from = a;
        to = b;
        drawn_for_scale = s;
        // The wide line is 3 world units; the arrowhead is sized in screen pixels.
        const double margin = 2.0 + (ARROW_TIP_TO_BACK + ARROW_HALF_WIDTH + 2.0) / s;
        bounds = QRectF(QPointF(std::min(a.x, b.x), std::min(a.y, b.y)),
                        QPointF(std::max(a.x, b.x), std::max(a.y, b.y)))
                     .adjusted(-margin, -margin, margin, margin);
    }
    look = edge_look;
    update();
}

void EdgeItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    const double s = *scale;
    // Thin zoomed-out lines gain nothing from antialiasing but cost most of a frame.
    p->setRenderHint(QPainter::Antialiasing, s >= 0.5);
    const QColor c = color(look.color);
    const QLineF line(from.x, from.y, to.x, to.y);

    // Widths in screen pixels: w = 3 × scale, then w / 3 but at least one pixel.
    const double wide_px = 3.0 * s;
    const double thin_px = std::max(1.0, s);
    QPen wide(c);
    wide.setWidthF(wide_px / s);
    wide.setCapStyle(Qt::FlatCap);
    QPen thin(c);
    thin.setWidthF(thin_px / s);
    thin.setCapStyle(Qt::FlatCap);
    if (look.dashed) {
        // Dashes of 8 × scale on, 4 × scale off; Qt counts them in pen widths.
        wide.setDashPattern({8.0 * s / wide_px, 4.0 * s / wide_px});
        thin.setDashPattern({8.0 * s / thin_px, 4.0 * s / thin_px});
    }
    p->setBrush(Qt::NoBrush);
    p->setPen(wide);
    p->drawLine(line);
    p->setPen(thin);
    p->drawLine(line);

    const double length = line.length();
    if (length <= 0.0) return;
    const double ux = (to.x - from.x) / length;
    const double uy = (to.y - from.y) / length;
    const double back = ARROW_TIP_TO_BACK / s;
    const double neck = ARROW_TIP_TO_NECK / s;
    const double half = (ARROW_HALF_WIDTH + thin_px / 2.0) / s;
    QPolygonF head;
    head << QPointF(to.x, to.y) << QPointF(to.x - ux * back - uy * half, to.y - uy * back + ux * half)
         << QPointF(to.x - ux * neck, to.y - uy * neck)
         << QPointF(to.x - ux * back + uy * half, to.y - uy * back - ux * half);
    p->setPen(Qt::NoPen);
    p->setBrush(c);
    p->drawPolygon(head);
}

// ---- OverviewItem -------------------------------------------------------------------

OverviewItem::OverviewItem(const double* scale) : scale(scale) {
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);  // for the exposed rectangle
    setZValue(0.5);  // above the edges, below any node item
}

void OverviewItem::set_nodes(std::vector<Shape> list) {
    prepareGeometryChange();
    shapes = std::move(list);
    QRectF all;
    for (const Shape& s : shapes) all |= QRectF(s.x, s.y, NODE_WIDTH, NODE_HEIGHT);
    const double margin = PORT_RADIUS + 2.0 / *scale;
    bounds = all.adjusted(-margin, -margin, margin, margin);
    update();
}

void OverviewItem::paint(QPainter* p, const QStyleOptionGraphicsItem* option, QWidget*) {
    const double s = *scale;
    p->setRenderHint(QPainter::Antialiasing, false);
    const QRectF exposed = option->exposedRect;
    const double r = PORT_RADIUS;
    QPen outline = outline_pen("#333", 2.0);
    for (const Shape& n : shapes) {
        const QRectF body(n.x, n.y, NODE_WIDTH, NODE_HEIGHT);
        if (!exposed.intersects(body.adjusted(-r, -r, r, r))) continue;
        outline.setColor(n.outline);
        p->setPen(outline);
        if (n.worker) {
            const double cw = CARD_FRACTION * NODE_WIDTH;
            p->setBrush(n.fill);
            p->drawRect(QRectF(n.x, n.y, cw, NODE_HEIGHT));
            p->setPen(outline_pen("#555", 1.0));
            p->setBrush(color("#222"));
            p->drawRect(QRectF(n.x + cw, n.y, NODE_WIDTH - cw, NODE_HEIGHT));
        } else {
            p->setBrush(n.fill);
            p->drawRect(body);
        }
        // Ports are below two pixels wide at these scales: squares look the same.
        p->setPen(Qt::NoPen);
        p->setBrush(n.port_color);
        auto dot = [&](double x, double y) { p->drawRect(QRectF(x - r, y - r, 2 * r, 2 * r)); };
        dot(n.x + NODE_WIDTH, n.y + NODE_HEIGHT / 2);
        if (n.has_input) dot(n.x, n.y + NODE_HEIGHT / 2);
        if (n.worker) {
            dot(n.x + 0.875 * NODE_WIDTH, n.y);
            dot(n.x + 0.875 * NODE_WIDTH, n.y + NODE_HEIGHT);
        }
    }
    (void)s;
}

}  // namespace ui
