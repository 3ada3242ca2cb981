// The Live Writer's write-back to the source file and its canvas branch runs.
#include "ui/writer/live_writer_window.h"

namespace ui {

void LiveWriterWindow::_install_write_back() {}

}  // namespace ui
