#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

namespace ui {

inline constexpr int PLACEMENT_PARENT_OFFSET = 50;
inline constexpr int PLACEMENT_STEP = 40;
inline constexpr int PLACEMENT_ATTEMPTS = 10;
inline constexpr int PLACEMENT_MIN_DISTANCE = 30;
inline constexpr int PLACEMENT_SCREEN_MARGIN = 20;

// Top-left corner for a new window of the given size: near the parent (or a
// quarter into the screen without one), stepping down and right past windows
// already standing there (others: their top-left corners), kept inside the
// screen; centred when every step collides.
QPoint smart_position(std::optional<QPoint> parent_pos, QSize screen, QSize size,
                      const std::vector<QPoint>& others);

// A root window's size and minimum size on a screen whose free area is
// available: each side keeps its wanted length where it fits and takes the
// available length where not; the minimum shrinks with it.
struct FittedSize {
    QSize size;
    QSize minimum;
};
FittedSize fit_to_screen(QSize wanted, QSize minimum, QSize available);

// Where a window of this size goes so that it lies within available: its
// position, moved only as far as it must.
QPoint keep_inside(QPoint pos, QSize size, const QRect& available);

// The frame a window manager puts round a window (title bar, borders) before
// the window has been framed, or where the platform reports none (a virtual
// display, offscreen): the fit counts this much so that the foot stays in
// sight once a real frame comes.
inline constexpr QMargins FRAME_ESTIMATE{4, 30, 4, 4};

// The frame the fit counts: the real one once the window manager has framed
// the window (any margin above zero), else FRAME_ESTIMATE; none for a window
// drawn without a frame.
QMargins counted_frame(QMargins real, bool frameless);

// A window fitted into available with its frame: the client size and minimum
// (each side as wanted where it and the frame fit, else what the frame leaves),
// and the frame's top-left corner, moved only as far as it must.
struct FittedWindow {
    QSize size;
    QSize minimum;
    QPoint frame_pos;
};
FittedWindow fit_framed(QSize wanted, QSize minimum, QPoint frame_pos, QMargins frame,
                        const QRect& available);

// Where the main window, the File Cabinet and the Job Monitor go on a first
// start, when nothing of theirs was saved (frame top-left corners): the main
// window at the free area's top left, the cabinet at its top right and the
// monitor at its bottom left, so that each window's title bar stays in sight
// of the others where the screen has room. Sizes are client sizes; frame as
// counted_frame gives it.
struct FirstStartPlaces {
    QPoint main, cabinet, monitor;
};
FirstStartPlaces first_start_places(const QRect& available, QSize cabinet, QSize monitor, QMargins frame);

}  // namespace ui
