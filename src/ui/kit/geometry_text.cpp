/*
 * Writes a window's size and position as text and reads such text back. parse_geometry goes
 * through the text once, with an index shared by the helpers number and expect, and gives up at
 * the first part that doesn't fit.
 */
#include "ui/kit/geometry_text.h"

#include <QPoint>
#include <QWidget>

#include <cstdio>

namespace ui {

std::string geometry_text(const QWidget& window) {
    char text[96];
    const QPoint pos = window.pos();
    // The plus signs are fixed, so a position of -10 is written as "+-10", a form parse_geometry
    // accepts.
    std::snprintf(text, sizeof text, "%dx%d+%d+%d", window.width(), window.height(), pos.x(), pos.y());
    return text;
}

std::optional<GeometryValue> parse_geometry(const std::string& text) {
    GeometryValue value;
    size_t at = 0;
    auto number = [&](int& out, bool sign_allowed) {
        bool negative = false;
        if (sign_allowed && at < text.size() && (text[at] == '-' || text[at] == '+')) {
            negative = text[at] == '-';
            ++at;
        }
        const size_t start = at;
        long long n = 0;
        // Seven digits at most keep the value within int; an eighth makes the check below refuse
        // the number.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 7) {
            n = n * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start || (at < text.size() && text[at] >= '0' && text[at] <= '9')) return false;
        out = static_cast<int>(negative ? -n : n);
        return true;
    };
    auto expect = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    if (!number(value.width, false) || !expect('x') || !number(value.height, false)) return std::nullopt;
    // The window manager writes "+-10" for a position left of the screen.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    // A leading minus is itself the sign, so no second one may follow: "-10" and "+-10" both give
    // -10, while "--10" is refused.
    const bool x_negative_only = text[at] == '-';
    ++at;
    if (!number(value.x, !x_negative_only)) return std::nullopt;
    if (x_negative_only) value.x = -value.x;
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const bool y_negative_only = text[at] == '-';
    ++at;
    if (!number(value.y, !y_negative_only)) return std::nullopt;
    if (y_negative_only) value.y = -value.y;
    // Text left over after y is refused, as is a width or height of zero.
    if (at != text.size() || value.width <= 0 || value.height <= 0) return std::nullopt;
    return value;
}

}  // namespace ui
