#pragma once

#include "core/workspace/graph_model.h"
#include "ui/canvas/node_geometry.h"

#include <QColor>
#include <QGraphicsItem>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <cstdint>
#include <memory>
#include <vector>

namespace ui {

// Margins of item bounds grow as the scale shrinks (outline widths and
// arrowheads are screen pixels). They change only when the scale leaves its
// power-of-two band, so a zoom step does not re-index every item.
double scale_band(double scale);

// Text layouts and pictures, port images and the memory of node images,
// shared by the items of one canvas.
struct PaintCache;
class TextCache;
class NodeItem;
std::shared_ptr<PaintCache> make_paint_cache();
// Counts frames, so that images unused in the last one can be let go.
void next_frame(PaintCache* cache);
// Off: texts are drawn where their pictures would be copied to, with the same
// fonts, instead of from the pictures (the pictures must show the same).
void set_text_pictures(PaintCache* cache, bool on);
// While the node images take more than their budget, frees those of the
// items that the last frame did not paint.
void trim_images(PaintCache* cache, const std::vector<NodeItem*>& items);
// Makes the images of the items in view (world units) that the next frame
// cannot reuse, on several threads when there are many, as after a zoom step.
// view: the view's world-to-device transform.
void render_images(PaintCache* cache, const QTransform& view, const QRectF& visible,
                   QPainter::RenderHints hints, const std::vector<NodeItem*>& items);

// Where a worker's texts sit at the current scale, in world units from the
// node's corner; empty for texts not drawn at that scale.
struct WorkerTextPlaces {
    QRectF role;
    QRectF title;     // the lines drawn
    QRectF document;  // the document glyph of the output panel
    QRectF out;       // "OUT" under it
};

// One node, painted in world units relative to its top-left corner. Text sizes
// and thresholds follow the canvas scale, read through `scale` at paint time.
// Kept as an image in device pixels, so a pan or a redraw without changes costs
// one blit. Unlike the toolkit's own item cache it keeps its memory across zoom
// steps, which would otherwise hand every image back to the system and fault
// it in again.
class NodeItem : public QGraphicsItem {
  public:
    // cache must outlive the item.
    NodeItem(const double* scale, PaintCache* cache);
    ~NodeItem() override;

    // False when nothing visible changed (the cache is kept then).
    bool set_node(const core::NodeRecord& node, bool selected);
    void set_badge(const QString& text);
    // Keeps the bounds in step with the scale (outline widths are screen pixels).
    void rescale();
    const QString& badge() const { return look.badge; }
    long long node_id() const { return record.id(); }
    const core::NodeRecord& node() const { return record; }
    const NodeLook& appearance() const { return look; }
    // The area the node covers in world units, ports and outline included.
    QRectF world_rect() const { return boundingRect().translated(pos()); }

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    // The look at scales without texts or glyphs, in device pixels: painter
    // untransformed, to_device the view's world-to-device transform.
    void paint_shapes(QPainter* painter, const QTransform& to_device, double scale) const;

    // World positions of the end points of edges, as port_position gives them.
    Point output_port(const std::string& port_loc) const;
    Point input_point() const { return {record_x, record_y + NODE_HEIGHT / 2}; }
    bool has_input_port() const { return kind != Kind::DataSource; }
    // dpi only keeps cached layouts of different devices apart.
    WorkerTextPlaces worker_text_places(int dpi) const;
    const std::string& status() const { return node_status; }

    std::uint64_t last_painted() const { return painted_frame; }
    void drop_image();
    // Sets the image up for the world-to-device transform t (pure scale and
    // translation); false when the kept one shows that already. Window thread.
    bool prepare_image(const QTransform& t, QPainter::RenderHints hints);
    // Paints the prepared image; any thread, with that thread's texts.
    void render_image(TextCache& texts);

  private:
    enum class Kind { Worker, DataSource, Review };
    void refresh_colors();
    void invalidate();
    void paint_content(QPainter* painter, TextCache& texts) const;
    void paint_data_source(QPainter* painter, double scale, TextCache& texts) const;
    void paint_review(QPainter* painter, double scale, TextCache& texts) const;
    void paint_worker(QPainter* painter, double scale, TextCache& texts) const;
    WorkerTextPlaces worker_text_places(int dpi, TextCache& texts) const;
    void paint_ports(QPainter* painter) const;
    // Calls paint(fx, fy, fill, outline) for each port of the node's kind, in paint order.
    template <class Paint>
    void for_each_port(Paint paint) const;
    void paint_badge(QPainter* painter, double scale, TextCache& texts) const;

    const double* scale;
    PaintCache* cache;
    core::NodeRecord record;
    Kind kind = Kind::Worker;
    std::string node_status;
    double record_x = 0.0;
    double record_y = 0.0;
    bool selected = false;
    NodeLook look;
    QColor fill;
    QColor outline;
    QColor role_color;
    QColor badge_color;
    double margin = 0.0;
    // The image and the transform it was painted for (scale, fraction of a pixel).
    std::vector<uchar> storage;
    QImage image;
    bool image_valid = false;
    QTransform image_transform;
    QPoint image_corner;  // device pixels
    QPainter::RenderHints image_hints;
    std::uint64_t painted_frame = 0;
};

// One edge: a wide line and a thin one with an arrowhead, in world units. Not
// cached: an edge can span the whole plane.
class EdgeItem : public QGraphicsItem {
  public:
    explicit EdgeItem(const double* scale);

    // False when nothing visible changed. into_port: the target has an input
    // port, which the arrowhead stops short of.
    bool set_edge(Point from, Point to, const EdgeLook& look, bool into_port = true);
    Point tip() const { return arrow_tip(from, to, into_port, *scale); }
    void rescale();

    QRectF boundingRect() const override { return bounds; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    // Paints with the painter in world units, as the item does.
    void paint_edge(QPainter* painter, double scale) const;

  private:
    void refresh_bounds();

    const double* scale;
    Point from;
    Point to;
    bool into_port = true;
    EdgeLook look;
    QColor color;
    double band = 0.0;
    QRectF bounds;
};

// The whole graph in one item at scales where a node shows neither text nor
// glyphs: one paint pass over the edges and then the nodes, in list order,
// instead of thousands of items. Its cache is one device pixmap, kept while
// nothing changes, so panning at such a scale costs one blit.
class OverviewItem : public QGraphicsItem {
  public:
    OverviewItem(const double* scale, const std::vector<NodeItem*>* nodes,
                 const std::vector<EdgeItem*>* edges);

    // After the lists changed: new bounds, and a repaint of dirty (world units;
    // a null rectangle repaints everything).
    void refresh(const QRectF& dirty);

    QRectF boundingRect() const override { return bounds; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  private:
    const double* scale;
    const std::vector<NodeItem*>* nodes;
    const std::vector<EdgeItem*>* edges;
    QRectF bounds;
};

}  // namespace ui
