// The main window's registry of worker settings windows.
#include "core/online/model_discovery.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_opener.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/shell/main_app.h"
#include "ui/worker/cache_manager_window.h"
#include "ui/worker/ui_worker_config.h"

#include <algorithm>

namespace ui {

// Data source and review nodes get no settings window, so the call returns before the registry is
// touched. For the other types the registry is searched by node id, and a window that is open and
// not closing is raised instead of a second one being built.
void DrevantApp::open_config_window(const core::NodeRecord& record) {
    if (record.type() == core::NODE_TYPE_DATA_SOURCE || record.type() == core::NODE_TYPE_REVIEW) return;
    const core::NodeId id = record.id();
    auto known = open_config_windows.find(id);
    if (known != open_config_windows.end() && known->second && !known->second->closing()) {
        WorkerConfigWindow* window = known->second;
        bring_to_front(*window);
        // Centres the window over the main one, with neither coordinate below 0. With x() 0, width
        // 400 and a window 600 wide, 0 + 200 - 300 gives -100, which becomes 0.
        window->move(std::max(0, x() + width() / 2 - window->width() / 2),
                     std::max(0, y() + height() / 2 - window->height() / 2));
        return;
    }
    if (known != open_config_windows.end()) open_config_windows.erase(known);

    WorkerConfigHooks hooks;
    // After an edit the canvas is redrawn if there is one; the dependencies are checked again
    // either way.
    hooks.update_cb = [this](const core::NodeRecord&) {
        if (node_editor) node_editor->draw();
        core.validate_node_dependencies();
    };
    hooks.on_close_cb = [this, id] { open_config_windows.erase(id); };
    // Runs on the test's thread, which may outlast this window: it holds the services only.
    hooks.run_node_callback = [&services = core](core::NodeId node_id,
                                                 const std::string& label) -> std::optional<std::string> {
        // The scheduler is asked for at each run, not when the window opens; without one the run
        // yields nullopt.
        core::RunScheduler* scheduler = services.scheduler();
        if (!scheduler) return std::nullopt;
        return scheduler->run_specific_node(node_id, label);
    };
    hooks.open_job_monitor = [this] { toggle_window(monitor_window.data()); };
    // Takes the function as it is now, so _wire_config_windows must have run before a settings
    // window opens.
    hooks.open_cache_manager = open_cache_manager;
    open_config_windows[id] = new WorkerConfigWindow(this, core, id, std::move(hooks));
}

void DrevantApp::propagate_model_update() {
    for (auto& [id, window] : open_config_windows) {
        if (window) window->update_model_list();
    }
}

void DrevantApp::_wire_config_windows() {
    // Model discoveries end on their own threads; the windows hear of them on theirs.
    model_discovery::set_propagate_model_update(
        [handle = UiHandle(this), this] { handle.post([this] { _on_models_changed(); }); });
    open_cache_manager = [this] { ui::open_cache_manager(this, core); };
}

// Takes back the callback set in _wire_config_windows, which holds this window's pointer, so it
// belongs before the window's destruction.
void DrevantApp::_unwire_config_windows() {
    model_discovery::set_propagate_model_update(nullptr);
}

}  // namespace ui
