// The main window's opener of the Entity Network window.
#include "core/workspace/workspace_state.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/window_opener.h"
#include "ui/network/entity_network_window.h"
#include "ui/shell/main_app.h"

namespace ui {

void DrevantApp::open_entity_network() {
    if (entity_network_window && !entity_network_window->closing()) {
        bring_to_front(*entity_network_window);
        return;
    }
    auto* window = new EntityNetworkWindow(this, core);
    place_as_saved(*window, core.workspace_state().saved_geometry(core::WINDOW_ENTITY_NETWORK));
    if (define_calendar) {
        QPointer<EntityNetworkWindow> target(window);
        window->set_define_calendar([this, target] {
            if (target && define_calendar) define_calendar(*target);
        });
    }
    // A QPointer: back to none when the window is destroyed.
    entity_network_window = window;
    // Closed: its placement is kept for the next opening.
    connect(window, &OrvexWindow::closed, this, [this, window] {
        core.workspace_state().set_saved_geometry(core::WINDOW_ENTITY_NETWORK, geometry_text(*window));
    });
}

}  // namespace ui
