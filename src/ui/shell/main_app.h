#pragma once

#include "core/app/app_core.h"
#include "core/cabinet/cabinet_model.h"
#include "core/workspace/project_manager.h"
#include "support/signal.h"
#include "ui/kit/buttons.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/window_opener.h"
#include "ui/network/entity_network_window.h"
#include "ui/table/live_table_window.h"
#include "ui/writer/live_writer_window.h"

#include <functional>

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCloseEvent;
class QShowEvent;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;

namespace ui {

class CollapsibleConsole;
class FileCabinetWindow;
class GeneralSettingsDialog;
class LoadingWindow;
class ManualStyleDialog;
class GlobalSafetyDialog;
class JobMonitorWindow;
class NodeGraphCanvas;
class OrvexWindow;
class StyleSamplePicker;
class WorkerConfigWindow;

inline constexpr int MAIN_WIDTH = 1400;
inline constexpr int MAIN_HEIGHT = 900;
inline constexpr int MAIN_MIN_WIDTH = 1000;
inline constexpr int MAIN_MIN_HEIGHT = 700;
inline constexpr int SIDEBAR_WIDTH = 220;
inline constexpr int CONSOLE_HEIGHT = 150;
inline constexpr int STATUS_BAR_HEIGHT = 30;

inline constexpr const char* SHOW_CONSOLE = "Show Console";
inline constexpr const char* HIDE_CONSOLE = "Hide Console";
inline constexpr const char* CONSOLE_ACTIVITY = "! Console Log";
inline constexpr const char* CONSOLE_BUTTON_COLOUR = colours::NEUTRAL_BUTTON;
inline constexpr const char* CONSOLE_ACTIVITY_COLOUR = colours::REVIEW_BUTTON;
// The main window: sidebar, canvas, console panel and status bar around the
// AppCore, which it builds in two steps with its own widgets in between and
// which outlives it. Window thread only.
class DrevantApp : public QMainWindow {
    Q_OBJECT

  public:
    // Signs in and builds the services (core.build_services), the widgets, the
    // console as the target of standard output and error, then starts the
    // core (state load, pruning, service threads). Errors propagate.
    explicit DrevantApp(core::AppCore& core, QWidget* parent = nullptr);
    ~DrevantApp() override;

    core::AppCore& app_core() { return core; }
    bool console_visible() const;

    // The model catalogue changed (a discovery, a visibility change): the
    // cabinet's model list is redrawn, then windows with a model choice hear
    // this, on the window thread.
    support::Signal<> models_changed;
    void _on_models_changed();

    void toggle_window(OrvexWindow* win);
    void toggle_console();
    void update_log_retention(long long days);
    void handle_canvas_action(const core::GraphAction& action);
    void add_data_source_node(const std::string& filename);
    // The cabinet window's deletes: the keys leave the cabinet and the prompts are checked again.
    void delete_files(const std::vector<std::string>& keys);
    // Keys the cabinet changed (moves, folder deletes): the canvas follows.
    void on_datasource_keys_renamed(const std::map<std::string, std::string>& mapping);
    // A cabinet card's tools window and heading tree.
    void open_file_tools(const std::string& key);
    void open_structure_viewer(const std::string& key);

    void hire_worker();
    void add_review_step();
    void refresh_models();
    void run_plan();
    void new_project();
    void save_project();
    void load_project();

    // The import pipeline's entry points, called by the cabinet's buttons and
    // drops; an empty argument asks for the files, the folder or the archive.
    // Without a path they ask for one, in a file dialog that belongs to asking
    // (the main window when null); the import's own dialogs belong to it too.
    void import_files(const std::vector<std::string>& paths = {}, QWidget* asking = nullptr);
    void import_folder(const std::string& path = {}, QWidget* asking = nullptr);
    void import_mbox(const std::string& path = {}, QWidget* asking = nullptr);
    void initiate_batch_import(const std::vector<std::string>& paths);
    // The Job Monitor's create-file callback.
    void create_cabinet_file_from_monitor(const std::string& title, const std::string& text);

    // The project-wide safety dialog over the workspace's map; its save replaces the map.
    void open_global_safety();
    // The recorded usage of the history per model, in an information box.
    void estimate_canvas_cost();
    // STOP RUN: the history's current run.
    void cancel_run();

    // The general settings dialog; its save rebuilds the services (on_settings_saved).
    void open_general_settings();
    // The sample picker; its "Analyze" learns the persona on a task behind a please-wait window.
    void analyze_style();
    void edit_style_manually();
    // The Live Writer of a document entry: a PDF-sourced structured document is
    // refused, a linked source re-read, an open one raised, otherwise a new
    // window (main_app_live_writer.cpp).
    void open_live_writer(const std::string& file_key);
    // The sidebar's "✏️ Live Writer": the editable entries, one opened at
    // once, several in a picker.
    void open_live_writer_picker();
    // Before quitting: one question for the open writers with unsaved
    // changes, the Live Tables with work not in the cabinet and the canvas
    // runs under way (core/app/quit_question.h); a confirm stops the runs.
    // True when the program may close.
    bool confirm_quit();
    // Gives a new writer's "📋 Mass Editor" its wizard (main_app_mass_editor.cpp).
    void wire_mass_editor(LiveWriterWindow* window);
    // The Live Table of a table entry: refreshed from its linked source first,
    // an open one raised, otherwise a new window (main_app_live_table.cpp).
    void open_live_table(const std::string& file_key);
    void open_live_table_picker();
    // The sidebar's "Entity Network": the open window raised, else a new one
    // at the remembered placement (main_app_entity_network.cpp).
    void open_entity_network();
    // A new Build Swarm designer on every press; applying redraws the canvas.
    void open_build_swarm();
    // The canvas's double-click on a worker: its settings window, one per node id.
    void open_config_window(const core::NodeRecord& node);
    // `propagate_model_update`: every open settings window follows the model list.
    void propagate_model_update();

    // Applies an analysis's profile (none: it failed) after closing the please-wait window.
    void _finish_style(QPointer<LoadingWindow> lw, const std::optional<support::json>& profile);
    // The general settings' save: new sign-in, engine hub and profiler, the
    // state file read again, a model discovery.
    void on_settings_saved();

    // Asks the release service on a task and shows the outcome on the window thread.
    void run_check_then_show_dialog();

    // The close handler: loops stop, standard streams return to the process,
    // state and history are written; emits closed().
    void on_close();

    // The sidebar or status bar button with this label; null when none (tests).
    QPushButton* find_button(const QString& label) const;

    NodeGraphCanvas* node_editor = nullptr;
    CollapsibleConsole* console = nullptr;
    QFrame* sidebar = nullptr;
    QLabel* style_lbl = nullptr;
    QFrame* status_bar = nullptr;
    QLabel* cloud_indicator = nullptr;
    QLabel* cloud_text = nullptr;
    QLabel* local_indicator = nullptr;
    QLabel* local_text = nullptr;
    QPushButton* btn_console = nullptr;
    // Built once; shown and hidden, never rebuilt.
    QPointer<FileCabinetWindow> cabinet_window;
    QPointer<JobMonitorWindow> monitor_window;
    // The open safety dialog, raised when asked for again.
    QPointer<GlobalSafetyDialog> safety_dialog;
    // The settings and persona windows while open.
    QPointer<GeneralSettingsDialog> settings_dialog;
    QPointer<StyleSamplePicker> style_picker;
    QPointer<ManualStyleDialog> style_dialog;
    // The cabinet window's tree, selection and moves.
    std::unique_ptr<core::CabinetModel> cabinet_model;
    // Open worker settings windows by node id.
    std::map<core::NodeId, QPointer<WorkerConfigWindow>> open_config_windows;
    // Opens a context-cache manager window for the settings windows' "⚙"; empty: that button is disabled.
    std::function<void()> open_cache_manager;
    // One Live Table per key, in opening order; an entry leaves when its window is destroyed.
    WindowsByKey<LiveTableWindow> _live_table_windows;
    // The tools of other windows that every new Live Table offers.
    LiveTableTools live_table_tools;
    QPointer<OrvexWindow> live_table_picker;
    // One Live Writer per key, in opening order; an entry leaves when its window is destroyed.
    WindowsByKey<LiveWriterWindow> _live_writer_windows;
    QPointer<OrvexWindow> live_writer_picker;
    // The one Entity Network window while it is open.
    QPointer<EntityNetworkWindow> entity_network_window;
    // "Define calendar…" of every new Entity Network window; empty: that button stays disabled.
    std::function<void(EntityNetworkWindow& window)> define_calendar;

  Q_SIGNALS:
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // After the one unsaved-changes question: every tool window closes without
    // asking again and ends its runs; the cabinet and the monitor only hide.
    void _close_tool_windows();
    void _fit_to_screen();
    // The main window, the File Cabinet and the Job Monitor where the start
    // placed none of them: side by side as first_start_places lays them out.
    void _place_unsaved_windows();
    std::set<std::string> _placed_by_state;  // what the last load gave a geometry ("" the main window)
    void _init_sidebar();
    void _init_status_bar();
    // The lights and texts of one probe pass (the connected flag is set by the monitor).
    void _update_status_indicators(bool cloud_ok, bool local_ok);
    void _init_cabinet_window();
    void _init_monitor_window();
    // Run threads' review steps open their windows here.
    void _wire_review_steps();
    void _on_console_activity();
    void _toggle_cabinet();
    void _toggle_monitor();
    void _wire_workspace_hooks();
    void _unwire_workspace_hooks();
    void _wire_config_windows();
    void _unwire_config_windows();
    void _update_persona_label();
    core::ProjectDialogs project_dialogs();
    core::ImportDialogs import_dialogs(QWidget* asking = nullptr);
    OrvexWindow* window_named(const std::string& name) const;

    core::AppCore& core;
    support::Connection persona_subscription;
    support::Connection connectivity_subscription;
    support::Connection import_subscription;  // the cabinet window's redraw at an import's end
    QGridLayout* grid = nullptr;
    bool close_done = false;
};

}  // namespace ui
