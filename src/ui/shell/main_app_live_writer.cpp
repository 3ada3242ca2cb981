// The main window's Live Writer openers and their registry.
#include "core/workspace/workspace_state.h"
#include "core/writer/live_writer.h"
#include "support/log.h"
#include "ui/shell/main_app.h"
#include "ui/writer/live_writer_dialogs.h"
#include "ui/writer/live_writer_window.h"

#include <exception>

namespace ui {

namespace writer = core::writer;

// The PDF test runs before anything else, so a refused entry is neither refreshed nor opened. If
// the test itself throws, the error is logged and the entry is treated as not refused. A key
// without an entry counts as empty text.
void DrevantApp::open_live_writer(const std::string& file_key) {
    try {
        if (writer::refused_as_pdf(core.cabinet().get(file_key).value_or(""))) {
            if (auto* prompter = core.prompter())
                prompter->show_info(writer::LIVE_WRITER_TITLE, writer::PDF_REFUSED_TEXT);
            return;
        }
    } catch (const std::exception& e) {
        support::log_line(std::string("[Live Writer] PDF test failed: ") + e.what());
    }
    try {
        core.execution().refresh(file_key);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Live Writer] Refresh before opening failed: ") + e.what());
    }
    // An open writer keeps its text, even when the refresh changed the entry.
    if (LiveWriterWindow* open = _live_writer_windows.find(file_key)) {
        bring_to_front(*open);
        return;
    }
    // The text is read again here, not reused from the PDF test, because the refresh in between
    // may have changed the entry.
    auto* window = new LiveWriterWindow(this, core, file_key, core.cabinet().get(file_key).value_or(""));
    wire_mass_editor(window);
    place_as_saved(*window, core.workspace_state().saved_geometry(core::WINDOW_LIVE_WRITER));
    // Registered last, under the key that find() is asked for on the next call.
    _live_writer_windows.keep(file_key, window, this);
}

// Skips the dialog when there is nothing to choose: no documents gives a message, and a single one
// goes straight to open_live_writer.
void DrevantApp::open_live_writer_picker() {
    const std::vector<std::string> keys = writer::picker_keys(core.cabinet());
    if (keys.empty()) {
        if (auto* prompter = core.prompter())
            prompter->show_info(writer::LIVE_WRITER_TITLE, writer::NO_DOCUMENTS_TEXT);
        return;
    }
    if (keys.size() == 1) {
        open_live_writer(keys.front());
        return;
    }
    live_writer_picker =
        new LiveWriterPicker(this, keys, [this](const std::string& key) { open_live_writer(key); });
}

}  // namespace ui
