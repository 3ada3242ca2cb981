#pragma once

#include <optional>
#include <string>

class QWidget;

namespace ui {

// "WxH+X+Y" as the state file keeps a window's placement, and back (none for
// a text of another form).
std::string geometry_text(const QWidget& window);
struct GeometryValue {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};
std::optional<GeometryValue> parse_geometry(const std::string& text);

}  // namespace ui
