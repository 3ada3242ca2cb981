// The Live Writer's editing aids: snapshot undo and redo, the markdown pass,
// the find bar, entity highlighting and structure mode.
#include "ui/writer/live_writer_window.h"

namespace ui {

void LiveWriterWindow::_install_aids() {}

void LiveWriterWindow::_undo() {}

void LiveWriterWindow::_redo() {}

void LiveWriterWindow::_push_undo() {}

void LiveWriterWindow::_apply_markdown() {}

core::writer::StructuralAnchors LiveWriterWindow::_get_structural_anchors(int, int) {
    return {};
}

}  // namespace ui
