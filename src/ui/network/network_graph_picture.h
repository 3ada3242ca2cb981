#pragma once

#include "ui/network/network_graph_items.h"

#include <QGraphicsItem>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRect>
#include <QRegion>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QGraphicsView;

namespace ui {

class NodePainter;
template <class Tools>
class PaintCrewOf;

// The graph as drawn on the canvas: the ground, the edges, the nodes. It is
// kept as an image of the canvas; a pan by whole pixels moves the image and
// draws only the strips it uncovers, anything else draws it whole again (in
// bands, by the view's crew of drawing threads). What it shows is the same
// either way: each strip or band is drawn as the whole is, clipped.
//
// A large picture also keeps a label layer: its labels alone, as last drawn
// at rest, on a clear image of the canvas. While the items' labels are scaled
// (a burst of zoom steps), the nodes are drawn without their labels and the
// layer over them, scaled from its zoom to the items' zoom: no text is drawn
// at a new size until the zoom settles.
class GraphPicture : public QGraphicsItem {
  public:
    GraphPicture(GraphItems& items, QGraphicsView& view,
                 const std::unique_ptr<PaintCrewOf<NodePainter>>& crew)
        : items(items), view(view), crew_of_view(crew) {}

    QRectF boundingRect() const override { return {0, 0, 1 << 15, 1 << 15}; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

    // Whether a label layer of the items' drawing is kept (at any zoom).
    bool has_label_layer() const;
    // Whether the label layer is to be drawn (anew) for the items' drawing and
    // zoom: the picture is large and has been drawn.
    bool label_layer_due() const;
    // Draws the labels of the items as they are (none scaled) into the label
    // layer, in bands by the crew, in the frame of the last drawing: a few
    // bands a call, so that a step or a key between two calls is not held up;
    // the layer is kept once its last band is drawn.
    void draw_label_layer();

  private:
    // What a part of a drawing draws.
    enum class Layer { ground_and_edges, nodes, labels };
    // The memory under an image, kept between sizes: a size that fits draws on
    // memory already touched (a first touch of new memory is slow, and a resize
    // makes a new size at every step); a larger one makes room for the screen.
    struct Room {
        std::unique_ptr<quint32[]> pixels;
        size_t count = 0;
        QImage image(const QSize& size, qreal ratio, size_t at_least,
                     QImage::Format format = QImage::Format_ARGB32_Premultiplied);
    };
    size_t room_for_screen() const;

    // Draws into `target` (the kept image, the label layer or one over their
    // pixels) the part of the picture in `part` (the image's frame): the ground
    // and the edges, the nodes (their labels from the label layer while the
    // labels are scaled), or the labels alone on a clear ground.
    // `among`, when given, holds the nodes that can touch the part (see NodePainter::paint).
    void draw_part(QImage& target, const QRect& rect, const QRect& part, Layer layer, NodePainter& nodes,
                   const std::vector<size_t>* among = nullptr);
    // Draws the label layer over the painter's graph coordinates, scaled from
    // its zoom to the items' zoom.
    void draw_scaled_labels(QPainter& painter);

    // A whole picture's edges and bands, shared with the drawing threads (see
    // draw_in_bands); the coverage layers the edges are drawn into.
    struct EdgeFrame;
    struct EdgeLayers;
    // Draws band `b` of a whole picture: the ground and the edges from the
    // layers, then the band's nodes, clipped to it.
    void draw_band(EdgeFrame& frame, size_t b, NodePainter& nodes);

    // Draws the part of the kept image over `rect` (the image's frame) that
    // lies in `region`, each pixel as the whole picture draws it on one thread:
    // the ground, the edges, the nodes.
    void draw_into(const QRect& rect, const QRegion& region, bool whole);

    // A small picture draws in well under a millisecond on the window thread;
    // handing it out costs more than it saves, and on a busy machine a drawing
    // thread waiting for a processor would hold the frame up.
    bool worth_sharing() const;

    // A whole picture, drawn in bands: the edges in small chunks into coverage
    // layers by the crew and the window thread, then per band, on the window
    // thread, the ground and edges from the layers and the band's nodes,
    // clipped to it, once every edge that can reach it is drawn. The window
    // thread never waits for another thread: a chunk taken and not done that
    // the next band needs it draws again itself.
    void draw_in_bands(const QRect& rect);

    // The rect's bands, top to bottom.
    static std::vector<QRect> bands_of(const QRect& rect);

    static constexpr int BANDS = 16;
    static constexpr size_t LABEL_BANDS_PER_TURN = 4;

    GraphItems& items;
    QGraphicsView& view;
    // The view's drawing threads, each with its own node painter (the window
    // thread's is here()); the view may change them between drawings.
    const std::unique_ptr<PaintCrewOf<NodePainter>>& crew_of_view;
    // The images over the rooms (declared after them, so they go first).
    Room kept_room, spare_room;
    QImage kept, spare;
    // The edge layers of a drawing in bands; threads still drawing into them
    // after their picture was done share them.
    std::shared_ptr<EdgeLayers> edge_layers;
    // The label layer: the frame and zoom it was drawn in, and of which drawing.
    Room label_room;
    QImage label_layer;
    uchar* label_pixels = nullptr;
    QRect label_rect;
    QPointF label_part;
    double label_zoom = 0;
    std::uint64_t label_drawing = 0;
    std::uint64_t label_version = 0;
    size_t label_bands_drawn = 0;
    bool label_made = false;
    uchar* kept_pixels = nullptr;
    qsizetype kept_line = 0;
    int kept_width = 0;
    QRect kept_rect;
    std::uint64_t kept_version = 0;
    qreal kept_ratio = 0;
    QPointF kept_part;
    QPainter::RenderHints kept_hints;
};

}  // namespace ui
