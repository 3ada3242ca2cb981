#pragma once

#include <QGraphicsView>

namespace ui {

class NetworkGraphView;

// A view whose scene coordinates are the viewport's pixels, top-left at 0.
void make_pixel_view(QGraphicsView& view);
// The scene as large as the viewport.
void fit_scene_to_viewport(QGraphicsView& view);

// The graph view's canvas: a pixel view that hands presses, drags, wheel
// turns, letter keys and resizes to its graph view.
class NetworkCanvas : public QGraphicsView {
  public:
    NetworkCanvas(QGraphicsScene* scene, NetworkGraphView& owner, QWidget* parent);

    // Whether the graph's picture covers the canvas (it draws the ground then).
    bool covered = false;

  protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    NetworkGraphView& owner;
};

}  // namespace ui
