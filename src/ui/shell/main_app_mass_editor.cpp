// The writer's "📋 Mass Editor", wired here because the wizard's folder comes
// after the writer's.
#include "ui/mass_editor/mass_editor_wizard.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_window.h"

#include <QPointer>

namespace ui {

void DrevantApp::wire_mass_editor(LiveWriterWindow* window) {
    window->set_action(LiveWriterWindow::Action::MassEditor,
                       [target = QPointer<LiveWriterWindow>(window)] { open_mass_editor(target.data()); });
}

}  // namespace ui
