/*
 * Sets up a graphics view whose scene units are viewport pixels and passes its input on to the
 * graph view through hooks. Presses, left drags, left releases, vertical wheel turns and letter
 * keys each end in a hook call, and the canvas itself keeps no selection or drag state. A resize
 * refits the scene before its hook runs.
 */
#include "ui/network/network_canvas.h"

#include "ui/kit/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <string>
#include <utility>

namespace ui {

namespace palette = network_view_colours;

void make_pixel_view(QGraphicsView& view) {
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view.setFrameShape(QFrame::NoFrame);
    view.setBackgroundBrush(QColor(palette::GROUND));
    // Without anchors Qt does not shift the view on a transform or resize, so scene point 0,0
    // stays at the viewport's top-left.
    view.setTransformationAnchor(QGraphicsView::NoAnchor);
    view.setResizeAnchor(QGraphicsView::NoAnchor);
    view.setOptimizationFlags(QGraphicsView::DontSavePainterState | QGraphicsView::DontAdjustForAntialiasing);
    // Thousands of edges drawn with antialiasing cost more than a frame; the node
    // circles come antialiased from their sprites.
    view.setRenderHint(QPainter::Antialiasing, false);
}

void fit_scene_to_viewport(QGraphicsView& view) {
    const QSize size = view.viewport()->size();
    // A 0 by 0 viewport would give a null rectangle, which Qt takes as unset, falling back to the
    // scene's own rectangle; the floor of 1 avoids that.
    view.setSceneRect(0, 0, std::max(1, size.width()), std::max(1, size.height()));
}

NetworkCanvas::NetworkCanvas(QGraphicsScene* scene, NetworkCanvasHooks hooks, QWidget* parent)
    : QGraphicsView(scene, parent), hooks(std::move(hooks)) {
    make_pixel_view(*this);
    setFocusPolicy(Qt::StrongFocus);
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    // The view draws all of it: the ground, or the graph's picture with its own ground.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
}

void NetworkCanvas::drawBackground(QPainter* painter, const QRectF& rect) {
    // The viewport is marked opaque, so Qt clears nothing beforehand: while `covered` is true,
    // whatever the picture leaves unpainted keeps stale pixels.
    if (!covered) QGraphicsView::drawBackground(painter, rect);
}

void NetworkCanvas::mousePressEvent(QMouseEvent* event) {
    hooks.pressed(event->position(), event->button(), event->globalPosition().toPoint());
    event->accept();
}

void NetworkCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Move events carry no single button, so the held ones are tested here, unlike on release.
    if (event->buttons() & Qt::LeftButton) hooks.dragged(event->position());
    event->accept();
}

void NetworkCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) hooks.released();
    event->accept();
}

void NetworkCanvas::wheelEvent(QWheelEvent* event) {
    // An event without vertical movement (a sideways scroll) is no wheel turn.
    const int delta = event->angleDelta().y();
    if (delta != 0) hooks.wheel(delta);
    event->accept();
}

void NetworkCanvas::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // The letter codes are consecutive: Key_C is Key_A + 2 and gives "c". Modifiers are not
        // looked at, so Shift+C gives "c" too.
        hooks.key(std::string(1, static_cast<char>('a' + (key - Qt::Key_A))));
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void NetworkCanvas::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    fit_scene_to_viewport(*this);
    hooks.resized();
}

}  // namespace ui
