#pragma once

#include "ui/network/network_part_hooks.h"

#include <QObject>
#include <QRectF>
#include <QSize>

#include <cstddef>
#include <memory>
#include <vector>

class QTimer;

namespace ui {

struct GraphItems;
class NodePainter;
template <class Tools>
class PaintCrewOf;

// The graph view's label layout: which labels of the drawn nodes are laid out
// at the zoom's font size on a step and which wait, where each label lies, and
// the labels laid out while the window is idle (the waiting ones, then those of
// the sizes a wheel step away, then the picture's label layer). Window thread
// only; the drawing threads share a large step's layout.
class NetworkLabelLayout : public QObject {
  public:
    // `crew`: the view's drawing threads, which may change between steps.
    NetworkLabelLayout(GraphItems& items, const std::unique_ptr<PaintCrewOf<NodePainter>>& crew,
                       NetworkPartHooks hooks, QObject* parent);

    // Labels laid out on a zoom step at most (none while the labels are drawn
    // scaled); the rest wait for idle time.
    static constexpr size_t LABELS_PER_STEP = 200;

    // Whether labels still wait to be laid out or drawn at the zoom's size
    // (they show their last size, or a large picture's labels at rest scaled to
    // the zoom, meanwhile).
    bool waiting() const;
    // Whether labels of the sizes a wheel step away are still to be laid out
    // ahead, or the labels at rest to be drawn for scaling.
    bool ahead() const;

    // Lays out the labels at the items' font size that lie in `seen` (graph
    // coordinates), at most LABELS_PER_STEP, the others waiting (those in view
    // first), and places every drawn label on the layout's canvas for a canvas
    // of `canvas` pixels. The nodes are placed for the items' zoom already.
    void lay_out_step(const QRectF& seen, QSize canvas);
    // With no label waiting, the labels of the sizes a wheel step away from the
    // items' zoom that are still to be laid out; then the idle turns begin.
    void plan_ahead();

  private:
    // Lays out some of the waiting labels (or those of the next zoom steps);
    // once none wait, shows them all at the zoom's size.
    void lay_out_some();
    // Lays out some labels of the next zoom steps; once none are left, draws
    // the picture's label layer when it is due.
    void lay_out_ahead();
    // Lays out the nodes' labels at the size, shared among the drawing threads
    // when there are enough of them.
    void lay_out_now(const std::vector<size_t>& nodes, int points);
    // Sets each drawn node's label place: at its angle from the node, moved
    // the least that keeps it whole on the layout's canvas while the node is
    // on it.
    void place(QSize canvas);

    // Labels of a step from which the drawing threads share the layout.
    static constexpr size_t LABELS_SHARED = 32;

    GraphItems& items;
    const std::unique_ptr<PaintCrewOf<NodePainter>>& crew;
    NetworkPartHooks hooks;
    QTimer* timer = nullptr;
};

}  // namespace ui
