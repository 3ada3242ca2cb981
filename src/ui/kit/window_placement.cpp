/*
 * Computes window positions and sizes as plain arithmetic on points and rectangles; no window is
 * touched and no state is kept. One path steps a new window away from its neighbours. The other
 * fits a window and its frame into the free area: the frame margins are added to the client size,
 * the size is cut to what remains, and the outer rectangle is then pushed inside.
 */
#include "ui/kit/window_placement.h"

#include <algorithm>
#include <cstdlib>

namespace ui {

QPoint smart_position(std::optional<QPoint> parent_pos, QSize screen, QSize size,
                      const std::vector<QPoint>& others) {
    const int screen_w = screen.width();
    const int screen_h = screen.height();
    const QPoint base = parent_pos ? *parent_pos + QPoint(PLACEMENT_PARENT_OFFSET, PLACEMENT_PARENT_OFFSET)
                                   : QPoint(screen_w / 4, screen_h / 4);
    for (int attempt = 0; attempt < PLACEMENT_ATTEMPTS; ++attempt) {
        const QPoint candidate = base + QPoint(attempt * PLACEMENT_STEP, attempt * PLACEMENT_STEP);
        bool collides = false;
        for (const QPoint& other : others) {
            // Both axes must be close to collide. With a parent at (100, 100) the first candidate
            // is (150, 150); a window standing there rejects it, and (190, 190) is tried next.
            if (std::abs(other.x() - candidate.x()) < PLACEMENT_MIN_DISTANCE &&
                std::abs(other.y() - candidate.y()) < PLACEMENT_MIN_DISTANCE) {
                collides = true;
                break;
            }
        }
        if (collides) continue;
        int x = candidate.x();
        int y = candidate.y();
        if (x + size.width() > screen_w) x = screen_w - size.width() - PLACEMENT_SCREEN_MARGIN;
        if (y + size.height() > screen_h) y = screen_h - size.height() - PLACEMENT_SCREEN_MARGIN;
        // This comes after the pull to the left: a window 2000 wide on a 1920 screen gets x = -100
        // there, and ends at 20 with its left edge in sight.
        if (x < 0) x = PLACEMENT_SCREEN_MARGIN;
        if (y < 0) y = PLACEMENT_SCREEN_MARGIN;
        return {x, y};
    }
    return {screen_w / 2 - size.width() / 2, screen_h / 2 - size.height() / 2};
}

FittedSize fit_to_screen(QSize wanted, QSize minimum, QSize available) {
    if (available.isEmpty()) return {wanted, minimum};
    const QSize size = wanted.boundedTo(available);
    return {size, minimum.boundedTo(available)};
}

// QRect::right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
// falling below the lower one, which std::clamp requires; a window larger than the area therefore
// sits at its left or top edge.
QPoint keep_inside(QPoint pos, QSize size, const QRect& available) {
    if (available.isEmpty()) return pos;
    const int x = std::clamp(pos.x(), available.left(),
                             std::max(available.left(), available.right() + 1 - size.width()));
    const int y = std::clamp(pos.y(), available.top(),
                             std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

QMargins counted_frame(QMargins real, bool frameless) {
    if (frameless) return {};
    // One positive margin is enough: (0, 30, 0, 0) is kept as it is, while four zeros give the
    // estimate.
    const bool framed = real.left() > 0 || real.top() > 0 || real.right() > 0 || real.bottom() > 0;
    return framed ? QMargins(std::max(real.left(), 0), std::max(real.top(), 0), std::max(real.right(), 0),
                             std::max(real.bottom(), 0))
                  : FRAME_ESTIMATE;
}

FittedWindow fit_framed(QSize wanted, QSize minimum, QPoint frame_pos, QMargins frame,
                        const QRect& available) {
    if (available.isEmpty()) return {wanted, minimum, frame_pos};
    const QSize frame_extra(frame.left() + frame.right(), frame.top() + frame.bottom());
    // At least 1x1 remains, because fit_to_screen takes an empty size as unknown and would return
    // the wanted size uncut.
    const QSize room = (available.size() - frame_extra).expandedTo(QSize(1, 1));
    const FittedSize fitted = fit_to_screen(wanted, minimum, room);
    return {fitted.size, fitted.minimum, keep_inside(frame_pos, fitted.size + frame_extra, available)};
}

FirstStartPlaces first_start_places(const QRect& available, QSize cabinet, QSize monitor, QMargins frame) {
    const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize cabinet_outer = cabinet + extra;
    const QSize monitor_outer = monitor + extra;
    FirstStartPlaces places;
    places.main = available.topLeft();
    // With a free area of 1920x1040 at (0, 0), a 600x400 cabinet and a frame of (4, 30, 4, 4), the
    // outer width is 608 and x becomes 1312.
    places.cabinet = keep_inside({available.right() + 1 - cabinet_outer.width(), available.top()},
                                 cabinet_outer, available);
    places.monitor = keep_inside({available.left(), available.bottom() + 1 - monitor_outer.height()},
                                 monitor_outer, available);
    return places;
}

}  // namespace ui
