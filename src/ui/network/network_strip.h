#pragma once

#include <QGraphicsView>

namespace ui {

class NetworkGraphView;

// The graph view's timeline strip (STRIP_HEIGHT high): a pixel view that hands
// clicks, hovers, leaving and resizes to its graph view, and takes no wheel.
class NetworkStrip : public QGraphicsView {
  public:
    NetworkStrip(QGraphicsScene* scene, NetworkGraphView& owner, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    NetworkGraphView& owner;
};

}  // namespace ui
