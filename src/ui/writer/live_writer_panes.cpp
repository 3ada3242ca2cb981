// The side panes of the Live Writer: the Comments and Research panes go into
// comments_slot() and research_slot(), and their buttons get their work
// through set_action(). Until they are built both slots stay empty and the
// buttons disabled.
#include "ui/writer/live_writer_window.h"

namespace ui {

void LiveWriterWindow::_install_panes() {}

}  // namespace ui
