// The main window's Live Table openers and their registry.
#include "core/table/live_table.h"
#include "core/workspace/workspace_state.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/chunkers.h"
#include "support/log.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/kit/window_opener.h"
#include "ui/shell/main_app.h"
#include "ui/table/live_table_window.h"

#include <exception>
#include <utility>

namespace ui {

// Refreshes the entry first, then raises its open window or builds a new one from the refreshed
// text. A refresh that throws is only logged, and opening goes on with what the cabinet holds.
void DrevantApp::open_live_table(const std::string& file_key) {
    try {
        core.execution().refresh(file_key);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Live Table] Refresh before opening failed: ") + e.what());
    }
    // Looked up before the table test, so an open window is raised even if its entry no longer
    // holds a table.
    if (LiveTableWindow* open = _live_table_windows.find(file_key)) {
        bring_to_front(*open);
        return;
    }
    // The window's working copy is the cabinet's text itself: it is never
    // changed in place, and a change of the entry gives the entry a new one.
    std::shared_ptr<const std::string> content = core.cabinet().shared(file_key);
    if (!orvex::holds_table(content)) {
        if (auto* prompter = core.prompter())
            prompter->show_info(core::LIVE_TABLE_TITLE, core::NOT_A_TABLE_TEXT);
        return;
    }
    // Stays nullopt without a cabinet window or when its model choice is empty, so the new window
    // can tell "no choice" from a name.
    std::optional<std::string> model_name;
    if (cabinet_window && cabinet_window->model_var) {
        const std::string choice = cabinet_window->model_choice().toStdString();
        if (!choice.empty()) model_name = choice;
    }
    auto* window = new LiveTableWindow(this, core, file_key, std::move(content), model_name);
    place_as_saved(*window, core.workspace_state().saved_geometry(core::WINDOW_LIVE_TABLE));
    window->set_tools(live_table_tools);
    // Entries opened from inside a table window come back through this method and get the same
    // refresh, reuse and table test.
    window->open_entry = [this](const std::string& key) { open_live_table(key); };
    _live_table_windows.keep(file_key, window, this);
}

// No tables gives a message, a single one opens directly, and two or more bring up the picker,
// whose choice goes to open_live_table.
void DrevantApp::open_live_table_picker() {
    const std::vector<std::string> keys = core::table_entry_keys(core.cabinet());
    if (keys.empty()) {
        if (auto* prompter = core.prompter())
            prompter->show_info(core::LIVE_TABLE_TITLE, core::NO_TABLES_TEXT);
        return;
    }
    if (keys.size() == 1) {
        open_live_table(keys.front());
        return;
    }
    live_table_picker =
        new LiveTablePicker(this, keys, [this](const std::string& key) { open_live_table(key); });
}

}  // namespace ui
