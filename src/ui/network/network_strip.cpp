/*
 * Turns the strip's mouse, leave and resize events into calls of its hooks and keeps no state
 * beyond them. Positions are passed on in widget coordinates.
 */
#include "ui/network/network_strip.h"

#include "core/network/network_view.h"
#include "ui/network/network_canvas.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

#include <utility>

namespace ui {

NetworkStrip::NetworkStrip(QGraphicsScene* scene, NetworkStripHooks hooks, QWidget* parent)
    : QGraphicsView(scene, parent), hooks(std::move(hooks)) {
    make_pixel_view(*this);
    // Without tracking, moves would arrive only while a button is held.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setFixedHeight(static_cast<int>(core::STRIP_HEIGHT));
    setFocusPolicy(Qt::NoFocus);
}

void NetworkStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) hooks.clicked(event->position());
    event->accept();
}

void NetworkStrip::mouseMoveEvent(QMouseEvent* event) {
    hooks.hovered(event->position());
    event->accept();
}

void NetworkStrip::leaveEvent(QEvent* event) {
    QGraphicsView::leaveEvent(event);
    hooks.left();
}

void NetworkStrip::wheelEvent(QWheelEvent* event) {
    // Accepted without the base class, so the wheel neither scrolls the strip nor goes on to the
    // parent.
    event->accept();
}

void NetworkStrip::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // Fitted before the hook runs, as the hook's owner draws into the scene.
    fit_scene_to_viewport(*this);
    hooks.resized();
}

}  // namespace ui
