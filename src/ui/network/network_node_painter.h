#pragma once

#include "ui/network/network_graph_items.h"

#include <QGlyphRun>
#include <QImage>
#include <QRectF>
#include <QStaticText>
#include <QString>

#include <cstddef>
#include <map>
#include <unordered_map>
#include <vector>

class QPainter;

namespace ui {

// Every drawn node: its circle from a sprite made once per colour and radius,
// its label from a kept layout. Only what can touch the exposed part is drawn.
// A painter serves one thread: its sprites and fonts are made on it, and so are
// the labels it lays out itself.
class NodePainter {
  public:
    // What of each node is drawn: its circle, its label, or both in turn (the
    // order a whole picture has: a later circle lies over an earlier label).
    enum class Drawn { circles_and_labels, circles, labels };
    // `among`, when given, holds at least the drawn nodes that can touch the
    // exposed part, in the order they are drawn: only those are looked at.
    void paint(QPainter* painter, const GraphItems& items, const QRectF& exposed, qreal ratio,
               Drawn drawn = Drawn::circles_and_labels, const std::vector<size_t>* among = nullptr);

    // The label font at a size, made on this painter's thread.
    const LabelFont& label_font_at(int points) { return font(points); }

  private:
    const QImage& sprite(const QString& colour, double radius, qreal ratio);
    const LabelFont& font(int points);
    // A label outside the label font, laid out on this thread (kept while its
    // text and size hold).
    const QStaticText& own_label(size_t node, const QString& text, const LabelFont& font);

    static constexpr size_t OWN_LABELS_KEPT = 20000;

    std::map<QString, QImage> sprites;
    double sprite_radius = -1;
    qreal sprite_ratio = 0;
    std::map<int, LabelFont> fonts;
    struct Own {
        int points = 0;
        QString text;
        QStaticText laid;
    };
    std::unordered_map<size_t, Own> own;
    QGlyphRun run;
};

}  // namespace ui
