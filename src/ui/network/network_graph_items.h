#pragma once

#include "core/network/network_view.h"

#include <QFont>
#include <QGraphicsItem>
#include <QLineF>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVector>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QPainter;

namespace ui {

class GraphPicture;

// Every drawn edge: a line list per pen width.
struct EdgeLines {
    std::array<QVector<QLineF>, 3> lines;  // widths 1, 2, 3

    // Draws the lines that can touch the exposed rect (in graph coordinates).
    // Several threads may draw at once, each its own part.
    void paint(QPainter* painter, const QRectF& exposed) const;
};

// An empty item that carries the pan.
class PanRoot : public QGraphicsItem {
  public:
    QRectF boundingRect() const override { return {}; }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
};

// The label font at a size and its glyph font. Fonts serve the thread that
// made them only: each thread that lays out or draws labels makes its own.
struct LabelFont {
    int points = 0;
    QFont font;
    QRawFont glyphs;
};

LabelFont label_font(int points);

// The graph view's kept canvas items: the pan root, the picture, the edge
// lines, and per node of the state its colour, text, labels laid out at the
// last few sizes, and its place at the zoom.
struct GraphItems {
    PanRoot* root = nullptr;
    GraphPicture* picture = nullptr;
    EdgeLines edges;
    struct Node {
        QString colour;
        QString text;
        // The label laid out at the last few font sizes, so that zooming back
        // and forth lays no text out again.
        struct Laid {
            int points = 0;
            QSizeF size;
            // The glyphs and their places from the label's top left, when the
            // whole text is drawn in the label font itself: any thread draws them
            // with its own copy of that font. Other texts (in other fonts, or
            // right to left) are laid out by the thread that draws them.
            QList<quint32> glyphs;
            QList<QPointF> places;
            bool in_label_font = false;
        };
        std::vector<Laid> laid;
        size_t current = 0;
        QSizeF label_size;
        const Laid* label() const { return laid.empty() ? nullptr : &laid[current]; }
        int points = 0;  // the font size label_size is for
        QPointF centre;  // relative to the root (the pan)
        double radius = 0;
        QPointF label_pos;
        core::LabelAnchor anchor = core::LabelAnchor::top;
        size_t drawn_place = 0;  // k among the drawn nodes
        QRectF label_rect() const { return {label_pos, label_size}; }
    };
    // One per node of the state, in its order; ids as they were when built.
    std::vector<Node> nodes;
    std::vector<std::string> ids;
    core::Visibility visibility;
    LabelFont font;  // at the zoom's size
    // Drawn nodes whose label at the font's size is still to be laid out, in
    // view first; and labels to lay out ahead for the sizes a wheel step away.
    std::vector<size_t> waiting;
    std::vector<std::pair<size_t, int>> ahead;
    // Counts every change of what is drawn other than the pan.
    std::uint64_t version = 0;
    // The zoom the nodes are placed for.
    double zoom = 1;
    // Counts the redraws of the graph (what is drawn other than the zoom and the pan).
    std::uint64_t drawing = 0;
    // The labels are drawn from the picture's label layer, scaled to the zoom,
    // until the zoom settles (no zoom step for a moment); then they are laid
    // out and drawn anew at the zoom's size.
    bool labels_scaled = false;
};

// ---- labels -----------------------------------------------------------------------

// The text laid out as a plain static text lays it out: its lines one under
// the other from the top left, each as long as its text, leading included.
GraphItems::Node::Laid lay_out_label(const QString& text, const LabelFont& font);
// The node's label at the font's size, laid out when it is not kept yet (the
// kept size farthest from it goes first; the one on show stays).
size_t laid_at(GraphItems::Node& node, const LabelFont& font);
bool has_laid(const GraphItems::Node& node, int points);
// Shows the node's label at the font's size.
void show_label(GraphItems::Node& node, const LabelFont& font);
// The nodes' labels as drawn at zoom 1, in the nodes' order; none for a graph
// too large to be pulled apart (core::SEPARATED_NODES_MAX).
std::vector<core::LabelSize> rest_label_sizes(const core::NetworkViewState& state);

}  // namespace ui
