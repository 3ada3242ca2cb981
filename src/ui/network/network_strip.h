#pragma once

#include <QGraphicsView>

#include <functional>

namespace ui {

// What the strip hands on, given by the timeline that makes it. Every hook is set.
struct NetworkStripHooks {
    // A left click at a place of the strip.
    std::function<void(const QPointF& pos)> clicked;
    // The pointer over a place of the strip.
    std::function<void(const QPointF& pos)> hovered;
    // The pointer left the strip.
    std::function<void()> left;
    // The strip's size changed (its scene fits it already).
    std::function<void()> resized;
};

// The graph view's timeline strip (STRIP_HEIGHT high): a pixel view that hands
// clicks, hovers, leaving and resizes on, and takes no wheel.
class NetworkStrip : public QGraphicsView {
  public:
    NetworkStrip(QGraphicsScene* scene, NetworkStripHooks hooks, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    NetworkStripHooks hooks;
};

}  // namespace ui
