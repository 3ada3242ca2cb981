#pragma once

#include <QGraphicsView>

#include <functional>
#include <string>

namespace ui {

// A view whose scene coordinates are the viewport's pixels, top-left at 0.
void make_pixel_view(QGraphicsView& view);
// The scene as large as the viewport.
void fit_scene_to_viewport(QGraphicsView& view);

// What the canvas hands on, given by the graph view that makes it. Every hook
// is set.
struct NetworkCanvasHooks {
    // A press at a place of the canvas, with its button and its place on the screen.
    std::function<void(const QPointF& pos, Qt::MouseButton button, const QPoint& global_pos)> pressed;
    // A move with the left button held.
    std::function<void(const QPointF& pos)> dragged;
    // The left button let go.
    std::function<void()> released;
    // A wheel turn (its vertical angle; never 0).
    std::function<void(double delta)> wheel;
    // A letter key by its name ("w", "a", ...).
    std::function<void(const std::string& key)> key;
    // The canvas's size changed (its scene fits it already).
    std::function<void()> resized;
};

// The graph view's canvas: a pixel view that hands presses, drags, wheel
// turns, letter keys and resizes on.
class NetworkCanvas : public QGraphicsView {
  public:
    NetworkCanvas(QGraphicsScene* scene, NetworkCanvasHooks hooks, QWidget* parent);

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
    NetworkCanvasHooks hooks;
};

}  // namespace ui
