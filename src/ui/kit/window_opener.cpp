/*
 * Shows and raises windows that already exist, and gives new ones their saved geometry.
 */
#include "ui/kit/window_opener.h"

#include "ui/kit/geometry_text.h"

namespace ui {

void bring_to_front(QWidget& window) {
    // Qt counts a minimised window as visible, so this case is tested first.
    if (window.isMinimized())
        window.showNormal();
    else if (!window.isVisible())
        window.show();
    window.raise();
    window.activateWindow();
}

void place_as_saved(QWidget& window, const std::optional<std::string>& saved) {
    if (!saved) return;
    if (auto value = parse_geometry(*saved)) {
        window.resize(value->width, value->height);
        window.move(value->x, value->y);
    }
}

}  // namespace ui
