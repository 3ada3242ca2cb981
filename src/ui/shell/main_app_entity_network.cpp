// The main window's opener of the Entity Network window.
#include "core/workspace/workspace_state.h"
#include "ui/kit/geometry_text.h"
#include "ui/network/entity_network_window.h"
#include "ui/shell/main_app.h"

namespace ui {

void DrevantApp::open_entity_network() {
    if (entity_network_window && !entity_network_window->closing()) {
        EntityNetworkWindow* open = entity_network_window.data();
        if (open->isMinimized()) open->showNormal();
        if (!open->isVisible()) open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* window = new EntityNetworkWindow(this, core);
    if (auto saved = core.workspace().saved_geometry(core::WINDOW_ENTITY_NETWORK)) {
        if (auto value = parse_geometry(*saved)) {
            window->resize(value->width, value->height);
            window->move(value->x, value->y);
        }
    }
    if (define_calendar) {
        QPointer<EntityNetworkWindow> target(window);
        window->set_define_calendar([this, target] {
            if (target && define_calendar) define_calendar(*target);
        });
    }
    entity_network_window = window;
    // Closed: its placement is kept for the next opening.
    connect(window, &OrvexWindow::closed, this, [this, window] {
        core.workspace().set_saved_geometry(core::WINDOW_ENTITY_NETWORK, geometry_text(*window));
    });
    connect(window, &QObject::destroyed, this, [this](QObject* gone) {
        if (entity_network_window.isNull() || entity_network_window.data() == gone)
            entity_network_window = nullptr;
    });
}

}  // namespace ui
