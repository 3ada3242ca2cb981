#pragma once

#include <QPoint>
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

}  // namespace ui
