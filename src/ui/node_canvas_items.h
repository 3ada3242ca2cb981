#pragma once

#include "core/graph_model.h"
#include "ui/node_canvas.h"

#include <QGraphicsItem>
#include <QColor>
#include <QString>

#include <vector>

namespace ui {

// One node, painted in world units relative to its top-left corner. Text sizes
// and thresholds follow the canvas scale, read through `scale` at paint time.
// Cached as a device pixmap, so a pan or a badge-free redraw costs one blit.
class NodeItem : public QGraphicsItem {
  public:
    explicit NodeItem(const double* scale);

    // False when nothing visible changed (the cache is kept then).
    bool set_node(const core::NodeRecord& node, bool selected);
    void set_badge(const QString& text);
    // The bounds depend on the scale (outline widths are screen pixels).
    void rescale();
    const QString& badge() const { return look.badge; }
    long long node_id() const { return record.id(); }
    const core::NodeRecord& node() const { return record; }
    const NodeLook& appearance() const { return look; }

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  private:
    void paint_data_source(QPainter* painter, double scale) const;
    void paint_review(QPainter* painter, double scale) const;
    void paint_worker(QPainter* painter, double scale) const;
    void paint_ports(QPainter* painter, double scale) const;

    const double* scale;
    core::NodeRecord record;
    bool selected = false;
    NodeLook look;
};

// One edge: a wide line and a thin one with an arrowhead, in world units. Not
// cached: an edge can span the whole plane.
class EdgeItem : public QGraphicsItem {
  public:
    explicit EdgeItem(const double* scale);

    void set_edge(Point from, Point to, const EdgeLook& look);

    QRectF boundingRect() const override { return bounds; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  private:
    const double* scale;
    Point from;
    Point to;
    EdgeLook look;
    double drawn_for_scale = 0.0;
    QRectF bounds;
};

// Every node at once, as plain shapes, for scales at which a node shows neither
// text nor glyphs: one paint call instead of thousands of items.
class OverviewItem : public QGraphicsItem {
  public:
    struct Shape {
        double x = 0.0;
        double y = 0.0;
        QColor fill;
        QColor outline;
        QColor port_color;
        bool worker = true;
        bool has_input = true;
    };

    explicit OverviewItem(const double* scale);
    void set_nodes(std::vector<Shape> shapes);

    QRectF boundingRect() const override { return bounds; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  private:
    const double* scale;
    std::vector<Shape> shapes;
    QRectF bounds;
};

}  // namespace ui
