#include "ui/network/network_strip.h"

#include "core/network/network_view.h"
#include "ui/network/network_canvas.h"
#include "ui/network/network_graph_view.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

namespace ui {

NetworkStrip::NetworkStrip(QGraphicsScene* scene, NetworkGraphView& owner, QWidget* parent)
    : QGraphicsView(scene, parent), owner(owner) {
    make_pixel_view(*this);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setFixedHeight(static_cast<int>(core::STRIP_HEIGHT));
    setFocusPolicy(Qt::NoFocus);
}

void NetworkStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) owner._on_timeline_click(event->position());
    event->accept();
}

void NetworkStrip::mouseMoveEvent(QMouseEvent* event) {
    owner._on_timeline_motion(event->position());
    event->accept();
}

void NetworkStrip::leaveEvent(QEvent* event) {
    QGraphicsView::leaveEvent(event);
    owner._on_timeline_leave();
}

void NetworkStrip::wheelEvent(QWheelEvent* event) {
    event->accept();
}

void NetworkStrip::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    fit_scene_to_viewport(*this);
    owner._on_timeline_canvas_configure();
}

}  // namespace ui
