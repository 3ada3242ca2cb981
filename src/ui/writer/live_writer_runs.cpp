// The Live Writer's AI task runs and its Edits pane.
#include "ui/writer/live_writer_window.h"

namespace ui {

void LiveWriterWindow::_install_runs() {}

void LiveWriterWindow::_refresh_edits_pane() {}

void LiveWriterWindow::_toggle_edits_pane() {}

bool LiveWriterWindow::edits_pane_visible() const {
    return false;
}

}  // namespace ui
