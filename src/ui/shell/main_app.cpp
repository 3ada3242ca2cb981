/*
 * Builds the main window around the core services and connects the two: buttons and canvas events
 * call into the core, while the core reaches the windows through hooks, callbacks and
 * subscriptions. The constructor builds the services first, then the widgets, then wires the
 * hooks, and starts the core last, so that what the start reports finds its target. Work that
 * comes from other threads is posted to the window thread. The core outlives this window, so the
 * workspace hooks that hold its pointer are cleared before it goes. Closing asks first, then
 * closes the tool windows, stops the loops and saves the state.
 */
#include "ui/shell/main_app.h"

#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include "core/app/quit_question.h"
#include "core/monitor/cost_estimate.h"
#include "core/online/model_discovery.h"
#include "core/online/updater.h"
#include "core/settings/config.h"
#include "core/workspace/project_manager.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/file_tools_dialog.h"
#include "ui/cabinet/import_dialogs.h"
#include "ui/cabinet/ui_dialogs.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_placement.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/monitor/review_window.h"
#include "ui/network/calendar_dialog.h"
#include "ui/preferences/global_safety_dialog.h"
#include "ui/shell/collapsible_console.h"
#include "ui/swarm/ui_build_swarm.h"
#include "ui/table/live_table_tools.h"
#include "ui/table/recode_common.h"
#include "ui/table/recode_openers.h"
#include "ui/table/table_operation_dialog.h"

#include <QCloseEvent>
#include <QColor>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>

namespace ui {

namespace {

// A bold section heading of the sidebar in its colour.
LabelLook section_look(const char* colour) {
    return {.colour = colour, .bold = true};
}

// Marks a row of the sidebar table that follows the previous button without a heading of its own.
const char* const NO_SECTION = nullptr;

}  // namespace

DrevantApp::DrevantApp(core::AppCore& app_core, QWidget* parent) : QMainWindow(parent), core(app_core) {
    keep_labels_plain();
    setWindowTitle(qs(config::PROJECT_NAME.get()));
    apply_app_icon(*this);
    resize(MAIN_WIDTH, MAIN_HEIGHT);
    setMinimumSize(MAIN_MIN_WIDTH, MAIN_MIN_HEIGHT);
    _fit_to_screen();

    // Must come before anything below that asks the core for its tasks, graph, history or cabinet.
    core.build_services();
    // Task ends and progress reach the windows on their thread; dropped once this window is gone.
    core.tasks().set_poster(UiHandle(this).poster());
    // "Define calendar…" of every Entity Network window opens the calendar dialog over it.
    define_calendar = [this](EntityNetworkWindow& window) { _define_custom_calendar(window, core); };

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("main_area"));
    setCentralWidget(central);
    grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // Column 0 holds the sidebar at its own width and column 1 the canvas, which takes the spare
    // width. Row 0 takes the spare height; row 1 is kept for the console and row 2 for the status
    // bar, both at their fixed heights.
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);
    grid->setRowStretch(1, 0);
    grid->setRowStretch(2, 0);

    // Needs the central widget and the grid, since it places its cell in the grid itself.
    _init_sidebar();

    // A node to configure goes to open_config_window here; other canvas actions are passed on to
    // the core by handle_canvas_action.
    node_editor = new NodeGraphCanvas(
        core.graph(), [this](const core::NodeRecord& node) { open_config_window(node); },
        [this](const core::GraphAction& action) { handle_canvas_action(action); }, central);
    auto* canvas_cell = new QWidget(central);
    auto* canvas_layout = new QVBoxLayout(canvas_cell);
    canvas_layout->setContentsMargins(0, 10, 0, 10);
    canvas_layout->addWidget(node_editor);
    grid->addWidget(canvas_cell, 0, 1);

    // The console can receive text before _init_status_bar has made the console button, which is
    // why _on_console_activity tests btn_console before it uses it.
    console = new CollapsibleConsole(central, CONSOLE_HEIGHT, [this] { _on_console_activity(); });
    // Created hidden and outside the grid; toggle_console puts it into row 1 when it is first
    // shown.
    console->hide();
    // Installed this early so that output from the remaining construction steps and from the start
    // of the core already lands in the panel.
    console->install_std_streams();

    _init_status_bar();
    _init_cabinet_window();
    _init_monitor_window();
    _wire_review_steps();
    live_table_tools = standard_live_table_tools();

    // The hooks have to be in place before core.start(), because a window position restored during
    // the start arrives through them.
    _wire_workspace_hooks();
    _wire_config_windows();
    try {
        core.start();
        // Runs after the start, since only then does _placed_by_state tell which tool windows were
        // given a saved place.
        _place_unsaved_windows();
    } catch (...) {
        // The services outlive this half-built window.
        _unwire_workspace_hooks();
        // A constructor that throws does not get its destructor run, so the unwiring done there is
        // repeated here. Otherwise the core would keep hooks that point to a destroyed window.
        _unwire_config_windows();
        throw;
    }
    // Made by the start; no run has begun yet.
    if (core::RunScheduler* scheduler = core.scheduler()) {
        // The scheduler may report from a thread of its own, so the refresh is posted to the
        // window thread. The QPointer is tested when the posted call runs, as the monitor window
        // can be deleted between the two moments.
        scheduler->on_history_changed = [handle = UiHandle(monitor_window.data()), monitor = monitor_window] {
            handle.post([monitor] {
                if (monitor) monitor->refresh_ui();
            });
        };
    }
}

// Hooks go first, so that nothing the core does during the teardown calls into a window that is
// half destroyed.
DrevantApp::~DrevantApp() {
    _unwire_workspace_hooks();
    _unwire_config_windows();
    // Before the members their destroy handler uses.
    for (auto& [key, table_window] : _live_table_windows.take()) delete table_window.data();
    // An entry whose window is already gone yields null here, and deleting null does nothing.
    for (auto& [key, writer_window] : _live_writer_windows.take()) delete writer_window.data();
    // Before the model it draws.
    delete cabinet_window.data();
    // Left to Qt, child windows would be deleted by the base class destructor, after the members
    // of this class are gone. Deleting them here lets them still use those members.
    delete monitor_window.data();
}

// A window larger than the screen would hide its foot (the plan button, the
// status bar) below the screen's edge.
void DrevantApp::_fit_to_screen() {
    fit_window_to_screen(*this);
}

void DrevantApp::_place_unsaved_windows() {
    // A window that has no screen of its own yet falls back to the primary one; without any
    // screen, or without one of the two tool windows, nothing is moved.
    QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!where || !cabinet_window || !monitor_window) return;
    // The places are computed together from the free area of the screen and the sizes of both tool
    // windows, because where one window goes depends on the others. They are worked out even if
    // some of them then go unused.
    const FirstStartPlaces places = first_start_places(where->availableGeometry(), cabinet_window->size(),
                                                       monitor_window->size(), FRAME_ESTIMATE);
    if (!_placed_by_state.count({})) {
        move(places.main);
        _fit_to_screen();
    }
    // A tool window whose name was recorded by the set_window_geometry hook keeps its saved place;
    // only one without a record is moved.
    if (!_placed_by_state.count(core::WINDOW_CABINET)) cabinet_window->move(places.cabinet);
    if (!_placed_by_state.count(core::WINDOW_MONITOR)) monitor_window->move(places.monitor);
}

void DrevantApp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Those leave the size alone; only a show requested by the program fits the window
    // to the screen.
    if (!event->spontaneous()) fit_when_shown(*this);
}

// ---- sidebar -----------------------------------------------------------------------

void DrevantApp::_init_sidebar() {
    // The outer cell exists for its margin of 10 pixels around the sidebar; the sidebar frame
    // inside it has the fixed width.
    auto* cell = new QWidget(centralWidget());
    auto* cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(10, 10, 10, 10);
    sidebar = new QFrame(cell);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    sidebar->setStyleSheet(sidebar_style());
    auto* frame_layout = new QVBoxLayout(sidebar);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->setSpacing(0);
    // The items above the plan button scroll where the window is too low for
    // all of them (console shown); the button itself stays at the foot.
    auto* scroll = new QScrollArea(sidebar);
    scroll->setObjectName(QStringLiteral("sidebar_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content is always resized to the width of the viewport, so a horizontal bar would only
    // take height away from the buttons.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the content follow the size of the viewport. Without it the content would keep its own
    // size and the expanding buttons would not fill the width.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("sidebar_content"));
    scroll->setWidget(content);
    // Keeps the viewport from painting its own background over that of the sidebar.
    scroll->viewport()->setAutoFillBackground(false);
    // The stretch of 1 gives the scrolling part all the height that the foot with the plan button
    // leaves over.
    frame_layout->addWidget(scroll, 1);
    cell_layout->addWidget(sidebar);
    grid->addWidget(cell, 0, 0);

    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(10, 10, 10, 0);
    col->setSpacing(4);

    auto* banner = new QLabel(QStringLiteral("VELMORA"), content);
    banner->setAlignment(Qt::AlignCenter);
    banner->setFont(banner_font(24));
    col->addWidget(banner);

    // A row of buttons of fixed width; a height of 0 is left to the layout.
    struct RowButton {
        QString label;
        const char* colour;
        int width;
        int height;
        // A pointer to a member function, called on this window when the button is clicked, so a
        // row can be written as plain data.
        void (DrevantApp::*slot)();
    };
    auto add_row = [this, content, col](std::initializer_list<RowButton> buttons) {
        auto* row = new QHBoxLayout();
        for (const RowButton& item : buttons) {
            // The slot is copied into the click handler because item lives in an initializer list
            // that is gone once the row is built, long before the first click.
            auto* button = make_button(content, item.label, QString::fromLatin1(item.colour), true,
                                       [this, slot = item.slot] { (this->*slot)(); });
            // For example, New has height 0 and gets a fixed width of 60 with its natural height,
            // while Safety with height 24 becomes exactly 80 by 24.
            if (item.height > 0) {
                button->setFixedSize(item.width, item.height);
            } else {
                button->setFixedWidth(item.width);
            }
            row->addWidget(button);
        }
        col->addLayout(row);
    };

    col->addWidget(
        make_label(content, QStringLiteral("\U0001F4C1 PROJECT"), section_look(colours::MUTED_TEXT)));
    add_row({{QStringLiteral("New"), colours::NEUTRAL_BUTTON, 60, 0, &DrevantApp::new_project},
             {QStringLiteral("Save"), colours::NEUTRAL_BUTTON, 60, 0, &DrevantApp::save_project},
             {QStringLiteral("Load"), colours::NEUTRAL_BUTTON, 60, 0, &DrevantApp::load_project}});
    add_row({{QStringLiteral("\U0001F6E1\uFE0F Safety"), colours::NEUTRAL_BUTTON, 80, 24,
              &DrevantApp::open_global_safety},
             {QStringLiteral("\u2699 Settings"), colours::NEUTRAL_BUTTON, 80, 24,
              &DrevantApp::open_general_settings}});

    col->addSpacing(15);
    col->addWidget(make_label(content, QStringLiteral("\U0001F3AD VOICE / PERSONA"),
                              section_look(colours::HEADING_GOLD)));
    // Made with empty text; _update_persona_label fills in the name and colour below, and again
    // after each persona change.
    style_lbl = make_label(content, {}, {.point_size = 10, .family = QStringLiteral("Arial"), .wrap = true});
    col->addWidget(style_lbl);
    _update_persona_label();
    add_row({{QStringLiteral("Analyze"), colours::PERSONA_BUTTON, 80, 30, &DrevantApp::analyze_style},
             {QStringLiteral("Edit"), colours::NEUTRAL_BUTTON, 60, 30, &DrevantApp::edit_style_manually}});

    struct Item {
        const char* section;         // a section label before the button, or null
        const char* section_colour;  // its colour
        // Extra pixels before the heading, used only where section is set; a row without a heading
        // ignores it.
        int space_above;
        QString label;
        const char* colour;
        int height;
        void (DrevantApp::*slot)();
    };
    // The order of the rows is the order on screen. The OBSERVATORY row, for example, adds 20
    // pixels, then its heading, then a button 40 high; Estimate Cost after it has no heading and
    // follows at the layout's normal spacing of 4. To add a button, add a row with its member
    // function.
    const Item items[] = {
        {"\U0001F5C4\uFE0F DATA CENTER", colours::OK_GREEN, 15, QStringLiteral("Open File Cabinet"),
         colours::TOOL_BUTTON, 40, &DrevantApp::_toggle_cabinet},
        {NO_SECTION, nullptr, 0, QStringLiteral("\u270F\uFE0F Live Writer"), colours::AI_BUTTON, 36,
         &DrevantApp::open_live_writer_picker},
        {NO_SECTION, nullptr, 0, QStringLiteral("\U0001F4CA Live Table"), colours::TABLE_BUTTON, 36,
         &DrevantApp::open_live_table_picker},
        {NO_SECTION, nullptr, 0, QStringLiteral("Entity Network"), colours::NETWORK_BUTTON, 36,
         &DrevantApp::open_entity_network},
        {"\U0001F4E1 OBSERVATORY", colours::HEADING_CYAN, 20, QStringLiteral("Job Monitor / History"),
         colours::MONITOR_BUTTON, 40, &DrevantApp::_toggle_monitor},
        {NO_SECTION, nullptr, 0, QStringLiteral("Estimate Cost"), colours::PLAIN_BUTTON, 32,
         &DrevantApp::estimate_canvas_cost},
        {"\U0001F465 STAFFING", colours::OK_GREEN, 20, QStringLiteral("Hire Worker"), colours::NEUTRAL_BUTTON,
         40, &DrevantApp::hire_worker},
        {NO_SECTION, nullptr, 0, QStringLiteral("Build Swarm"), colours::SWARM_BUTTON, 40,
         &DrevantApp::open_build_swarm},
        {NO_SECTION, nullptr, 0, QStringLiteral("Add Review Step"), colours::REVIEW_BUTTON, 30,
         &DrevantApp::add_review_step},
        {NO_SECTION, nullptr, 0, QStringLiteral("\U0001F504 Refresh Models"), colours::PLAIN_BUTTON, 28,
         &DrevantApp::refresh_models},
    };
    for (const Item& item : items) {
        if (item.section) {
            col->addSpacing(item.space_above);
            col->addWidget(
                make_label(content, QString::fromUtf8(item.section), section_look(item.section_colour)));
        }
        // As in add_row, the slot is copied because the table is local to this method while the
        // button lives on.
        auto* button = make_button(content, item.label, QString::fromLatin1(item.colour), true,
                                   [this, slot = item.slot] { (this->*slot)(); });
        button->setFixedHeight(item.height);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        col->addWidget(button);
    }

    // Takes up the spare height below the last button, so the items stay together at the top when
    // the window is tall.
    col->addStretch(1);

    // A child of the sidebar frame and not of the scrolled content, which is what keeps it in
    // place while the rest scrolls.
    auto* execute = make_button(sidebar, QStringLiteral("\u25B6 EXECUTE PLAN"),
                                QString::fromLatin1(colours::EXECUTE_BUTTON), true, [this] { run_plan(); });
    execute->setFixedHeight(50);
    execute->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont bold = execute->font();
    bold.setBold(true);
    execute->setFont(bold);
    auto* foot = new QVBoxLayout();
    foot->setContentsMargins(10, 20, 10, 20);
    foot->addWidget(execute);
    frame_layout->addLayout(foot);
}

// The text comes from the persona's name, but the colour is chosen from its instruction. A change
// to either one therefore needs this call; the persona_changed subscription makes it.
void DrevantApp::_update_persona_label() {
    style_lbl->setText(qs(config::GLOBAL_STYLE_NAME.get()));
    style_lbl->setStyleSheet(text_colour_style(
        QString::fromLatin1(core::persona_label_colour(config::GLOBAL_STYLE_INSTRUCTION.get()))));
}

// ---- status bar -------------------------------------------------------------------------

void DrevantApp::_update_status_indicators(bool cloud_ok, bool local_ok) {
    // Each flag sets two things, the colour of the light and the text beside it. Both are set on
    // every call, so a service that comes back also loses its earlier failure text.
    cloud_indicator->setStyleSheet(
        text_colour_style(QString::fromLatin1(core::connectivity_colour(cloud_ok))));
    cloud_text->setText(qs(core::cloud_status_text(cloud_ok)));
    local_indicator->setStyleSheet(
        text_colour_style(QString::fromLatin1(core::connectivity_colour(local_ok))));
    local_text->setText(qs(core::local_status_text(local_ok)));
}

void DrevantApp::_init_status_bar() {
    status_bar = new QFrame(centralWidget());
    status_bar->setObjectName(QStringLiteral("status_bar"));
    status_bar->setFixedHeight(STATUS_BAR_HEIGHT);
    status_bar->setStyleSheet(
        background_style(QStringLiteral("QFrame#status_bar"), QString::fromLatin1(colours::STATUS_BAR)));
    auto* row = new QHBoxLayout(status_bar);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(6);

    // Makes one indicator dot. It starts in the quiet colour, neither good nor bad, until the
    // first connectivity state arrives.
    auto light = [this] {
        auto* label = new QLabel(QStringLiteral("\u25CF"), status_bar);
        label->setFont(sans_font(16));
        label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
        return label;
    };
    auto text = [this](const QString& value) {
        auto* label = new QLabel(value, status_bar);
        label->setFont(sans_font(11));
        label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::STATUS_TEXT)));
        return label;
    };
    cloud_indicator = light();
    cloud_text = text(QStringLiteral("Google: Checking..."));
    auto* separator = new QLabel(QStringLiteral("|"), status_bar);
    separator->setStyleSheet(text_colour_style(QString::fromLatin1(colours::SEPARATOR)));
    local_indicator = light();
    local_text = text(QStringLiteral("Ollama: Checking..."));
    for (QWidget* w :
         std::initializer_list<QWidget*>{cloud_indicator, cloud_text, separator, local_indicator, local_text})
        row->addWidget(w);
    row->addStretch(1);
    // Without a connectivity monitor there is no subscription, and both texts stay at
    // "Checking..." with their lights in the quiet colour.
    if (auto* monitor = core.connectivity()) {
        // Passing the UiHandle ties delivery to this window, so the labels are not touched from
        // the checking thread.
        connectivity_subscription =
            ui::subscribe(monitor->changed, UiHandle(this), [this](const core::ConnectivityState& state) {
                _update_status_indicators(state.cloud_ok, state.local_ok);
            });
    }

    btn_console = make_button(status_bar, QString::fromLatin1(SHOW_CONSOLE),
                              QString::fromLatin1(CONSOLE_BUTTON_COLOUR), true, [this] { toggle_console(); });
    btn_console->setFixedSize(100, 20);
    auto* updates = make_button(status_bar, QStringLiteral("Check for updates"),
                                QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
                                [this] { run_check_then_show_dialog(); });
    updates->setFixedSize(120, 20);
    row->addWidget(btn_console);
    row->addWidget(updates);

    // Row 2 across both columns. Row 1 stays empty above it until the console is shown.
    grid->addWidget(status_bar, 2, 0, 1, 2);
}

// ---- file cabinet -------------------------------------------------------------------------

void DrevantApp::_init_cabinet_window() {
    // Built before the window, which keeps working on this model; the destructor therefore deletes
    // the window explicitly while the model still exists.
    cabinet_model = std::make_unique<core::CabinetModel>(core.cabinet());
    // Deleting and renaming go through the application core rather than ending in the model, so
    // that the rest of the workspace hears of the changed keys.
    cabinet_model->delete_files = [this](const std::vector<std::string>& keys) { delete_files(keys); };
    cabinet_model->on_keys_renamed = [this](const core::RenameMap& mapping) {
        on_datasource_keys_renamed(mapping);
    };
    // The callbacks look up cabinet_window when they are called, not now. That is why they can be
    // filled in before the window exists.
    CabinetCallbacks callbacks;
    // The cabinet window asks: its file dialogs and imports belong to it.
    callbacks.import_file = [this] { import_files({}, cabinet_window); };
    // Here the paths are already known, so no file dialog opens. The other import callbacks pass
    // an empty path or list, which makes the import method ask for one.
    callbacks.import_paths = [this](const std::vector<std::string>& paths) {
        import_files(paths, cabinet_window);
    };
    callbacks.import_mbox = [this] { import_mbox({}, cabinet_window); };
    callbacks.import_folder = [this] { import_folder({}, cabinet_window); };
    callbacks.add_node = [this](const std::string& key) { add_data_source_node(key); };
    callbacks.refresh = [this](const std::string& key) { return core.execution().refresh(key); };
    callbacks.open_tools = [this](const std::string& key) { open_file_tools(key); };
    callbacks.open_structure = [this](const std::string& key) { open_structure_viewer(key); };
    // Builds the services anew for each request, so the caller gets the API object that the core
    // has at that moment and not one from the time of construction.
    callbacks.google = [this] {
        GoogleDialogServices services;
        services.tasks = &core.tasks();
        services.google = core.google_api();
        services.cabinet = &core.cabinet();
        services.ask_model = [this](const core::ModelRequest& request) {
            return core.execution().call_model(request);
        };
        return services;
    };
    callbacks.open_live_table = [this](const std::string& key) { open_live_table(key); };
    callbacks.open_live_writer = [this](const std::string& key) { open_live_writer(key); };
    // The main window is the parent, and the callbacks above hold its pointer, so the cabinet
    // window must not outlive it.
    cabinet_window = new FileCabinetWindow(this, *cabinet_model, std::move(callbacks));
    // The end of an import redraws the cabinet window, as the end of a Google
    // import does; it joins the redraw that the import's writes asked for.
    import_subscription = subscribe(
        core.imports().import_completed, UiHandle(cabinet_window),
        [window = cabinet_window.data()](const std::vector<std::string>&) { window->schedule_refresh(); },
        Delivery::AtOnce);
}

// Gathers what the tools window needs from the core into one environment and opens the window over
// the cabinet. The functions stored in the environment run long after this method has returned, so
// they capture by value, apart from this window itself.
void DrevantApp::open_file_tools(const std::string& key) {
    FileToolsEnvironment env;
    env.workspace = &core.workspace();
    env.router = core.brain().step_router();
    // Read once at opening; a model chosen later in the cabinet window does not change this copy.
    // It is empty when there is no cabinet window.
    env.model_name = cabinet_window ? cabinet_window->model_choice().toStdString() : std::string();
    env.tasks = &core.tasks();
    env.hooks.keys_renamed = [this](const core::RenameMap& mapping) { on_datasource_keys_renamed(mapping); };
    env.hooks.refresh_linked = [this](const std::string& entry) { return core.execution().refresh(entry); };
    env.hooks.auto_refresh_default = [this] {
        return core.workspace_state().auto_refresh_linked_sources_default();
    };
    // A copy of the guarded pointer: status messages that come after the cabinet window is gone
    // are dropped.
    QPointer<FileCabinetWindow> cabinet = cabinet_window;
    env.set_status = [cabinet](const QString& text) {
        if (cabinet) cabinet->_set_status(text);
    };
    env.prompter = core.prompter();
    // The table tools open over the tools window and hand their results back to it.
    auto handing_back = [](FileToolsDialog& tools, core::ToolResultReceiver receiver) {
        // A table tool may finish after its tools window was closed. The result is then dropped
        // instead of reaching a deleted window.
        QPointer<FileToolsDialog> window(&tools);
        return [window, receiver](const std::string& parent_key, const core::CabinetToolResult& result) {
            if (window) window->on_tool_result(parent_key, result, receiver);
        };
    };
    auto status_of = [](FileToolsDialog& tools) {
        QPointer<FileToolsDialog> window(&tools);
        return [window](const std::string& text) {
            if (window) window->_set_status(qs(text));
        };
    };
    // handing_back and status_of are captured as copies because they are local to this method,
    // while the button that calls this is pressed later. The receiver value tells on_tool_result
    // which tool the result came from; each of the three openers passes its own.
    env.open_subset = [this, handing_back, status_of](FileToolsDialog& tools) {
        auto* dialog = new TableOperationDialog(
            &tools, tools.file_key(), tools.model().content(),
            handing_back(tools, core::ToolResultReceiver::FileToolsSubset), core.prompter());
        // The dialog reports a text and a flag; the tools window takes just the text, so the flag
        // is left out here.
        dialog->set_status = [status = status_of(tools)](const std::string& text, bool) { status(text); };
    };
    // Unlike the subset tool, both recode tools also get the analyst of the tools window and the
    // recode hooks. The hooks carry the status function, so no set_status is assigned afterwards.
    env.open_numerical_recode = [this, handing_back, status_of](FileToolsDialog& tools) {
        new NumericalRecodeDialog(&tools, tools.file_key(), tools.model().content(),
                                  handing_back(tools, core::ToolResultReceiver::FileToolsNumericalRecode),
                                  tools.analyst(), recode_hooks(core, status_of(tools)));
    };
    env.open_text_recode = [this, handing_back, status_of](FileToolsDialog& tools) {
        new TextRecodeDialog(&tools, tools.file_key(), tools.model().content(),
                             handing_back(tools, core::ToolResultReceiver::FileToolsTextRecode),
                             tools.analyst(), recode_hooks(core, status_of(tools)));
    };
    // The cast gives both branches of the choice the same type. Without a cabinet window the tools
    // open over the main window.
    QWidget* parent = cabinet_window ? static_cast<QWidget*>(cabinet_window.data()) : this;
    new FileToolsDialog(parent, key, std::move(env));
}

void DrevantApp::open_structure_viewer(const std::string& key) {
    // A key that is no longer in the cabinet opens the viewer with empty content rather than
    // failing.
    const std::string content = core.cabinet().get(key).value_or("");
    QWidget* parent = cabinet_window ? static_cast<QWidget*>(cabinet_window.data()) : this;
    // The viewer gets the structure and the content it was computed from as one consistent pair.
    // Sections chosen there come back through the callback and are stored under the entry by the
    // cabinet model.
    new StructureViewerDialog(
        parent, key, orvex::ContentAnalyzer::get_structure(content), content,
        [this](const std::string& entry, const core::CabinetToolResult& sections) {
            if (cabinet_model) cabinet_model->add_sub_files(entry, sections);
        },
        core.prompter());
}

// Refreshes the cabinet's list first, then the windows reached by propagate_model_update, and last
// emits the signal for whoever else listens.
void DrevantApp::_on_models_changed() {
    if (cabinet_window) cabinet_window->update_model_list();
    propagate_model_update();
    models_changed.emit();
}

// ---- job monitor, review steps, safety, cost ---------------------------------------------

void DrevantApp::_init_monitor_window() {
    MonitorCallbacks callbacks;
    callbacks.cancel = [this] { cancel_run(); };
    callbacks.update_retention = [this](long long days) { update_log_retention(days); };
    // The scheduler is fetched at the moment of the click, because it is made by the start of the
    // core, which comes after this wiring. A click without a scheduler does nothing.
    callbacks.cancel_node = [this](const std::string& run_id, const std::string& key) {
        if (core::RunScheduler* scheduler = core.scheduler()) scheduler->cancel_waiting_node(run_id, key);
    };
    callbacks.create_file = [this](const std::string& title, const std::string& text) {
        create_cabinet_file_from_monitor(title, text);
    };
    // A workspace that has no retention stored shows the configured default.
    callbacks.retention_days = [this] {
        return core.workspace_state().log_retention_days().value_or(config::DEFAULT_LOG_RETENTION_DAYS.get());
    };
    monitor_window = new JobMonitorWindow(this, core.history(), std::move(callbacks), core.prompter());
}

void DrevantApp::_wire_review_steps() {
    core::ExecutionCore& execution = core.execution();
    // The handler returns at once and the review window opens later on the window thread, so the
    // request and the reply are copied into the posted call. The run gets its decision through the
    // reply, not through a return value.
    execution.review_handler = [this, handle = UiHandle(this)](const core::ReviewRequest& request,
                                                               core::ReviewReply reply) {
        // Once this window is gone the run waits until the program closes.
        handle.post([this, request, reply] {
            open_review_window(this, core.execution(), request, reply, core.prompter());
        });
    };
}

// Without a scheduler there is no run to cancel, and the call does nothing.
void DrevantApp::cancel_run() {
    if (core::RunScheduler* scheduler = core.scheduler()) scheduler->cancel_run();
}

void DrevantApp::open_global_safety() {
    // One safety dialog at a time: a second click brings the open one to the front. A dialog that
    // is already closing is not reused, since it would vanish under the user; a new one is made
    // instead.
    if (safety_dialog && !safety_dialog->closing()) {
        safety_dialog->raise();
        safety_dialog->activateWindow();
        return;
    }
    safety_dialog = new GlobalSafetyDialog(
        this, core.workspace_state().global_safety_settings(), [this](support::json settings) {
            core.workspace_state().set_global_safety_settings(std::move(settings));
        });
}

void DrevantApp::estimate_canvas_cost() {
    // The estimate is computed from the canvas and the run history alone, so asking for it starts
    // no run. Without a prompter the text is not shown.
    const std::string text = core::estimate_canvas_cost(core.graph(), core.history());
    if (core::Prompter* prompter = core.prompter()) prompter->show_info(core::COST_TITLE, text);
}

void DrevantApp::delete_files(const std::vector<std::string>& keys) {
    core.delete_files(keys);
}

// Both the cabinet model and the file tools report renamed keys here, so there is one way for a
// rename into the core.
void DrevantApp::on_datasource_keys_renamed(const std::map<std::string, std::string>& mapping) {
    core.on_datasource_keys_renamed(mapping);
}

// ---- console and tool windows ---------------------------------------------------------

bool DrevantApp::console_visible() const {
    // Tests isHidden and not isVisible: a child widget is not visible while its window is not
    // shown, but it is hidden only if it was hidden itself. The answer thus does not depend on the
    // state of the main window.
    return console && !console->isHidden();
}

void DrevantApp::toggle_console() {
    // Done for both directions, so that any toggle also clears the mark for unseen output.
    set_button_colour(btn_console, QString::fromLatin1(CONSOLE_BUTTON_COLOUR));
    if (console_visible()) {
        // Taken out of the grid as well as hidden, which leaves row 1 empty. The console remains a
        // child of the central widget and keeps its text.
        grid->removeWidget(console);
        console->hide();
        btn_console->setText(QString::fromLatin1(SHOW_CONSOLE));
    } else {
        grid->addWidget(console, 1, 0, 1, 2);
        console->show();
        btn_console->setText(QString::fromLatin1(HIDE_CONSOLE));
    }
}

void DrevantApp::_on_console_activity() {
    // Output that is written while the console is open has been seen and needs no mark. The button
    // test covers output from before the status bar was built.
    if (console_visible() || !btn_console) return;
    btn_console->setText(QString::fromLatin1(CONSOLE_ACTIVITY));
    set_button_colour(btn_console, QString::fromLatin1(CONSOLE_ACTIVITY_COLOUR));
}

// Brings a tool window up from any state: hidden ones are animated in, minimized ones are restored
// first, and one that is already open comes to the front. Despite the name it does not hide a
// window.
void DrevantApp::toggle_window(OrvexWindow* win) {
    if (!win) return;
    // Qt counts a minimized window as visible, so it needs a test of its own.
    if (!win->isVisible() || win->isMinimized()) {
        if (win->isMinimized()) win->showNormal();
        win->_animate_in();
    } else {
        bring_to_front(*win);
    }
}

void DrevantApp::_toggle_cabinet() {
    toggle_window(cabinet_window.data());
}

void DrevantApp::_toggle_monitor() {
    toggle_window(monitor_window.data());
}

// Any other name gives null, and the hooks that look up a window here then skip the entry.
OrvexWindow* DrevantApp::window_named(const std::string& name) const {
    if (name == core::WINDOW_CABINET) return cabinet_window.data();
    if (name == core::WINDOW_MONITOR) return monitor_window.data();
    return nullptr;
}

// ---- workspace ------------------------------------------------------------------------

void DrevantApp::_wire_workspace_hooks() {
    core::WorkspaceHooks& hooks = core.workspace_state().hooks;
    // Called when the workspace wants to record where the windows are. Each entry pairs a geometry
    // text with a flag that says whether the window was open.
    hooks.capture_windows = [this] {
        core::WindowsSnapshot snapshot;
        snapshot.main_geometry = geometry_text(*this);
        for (const char* name : {core::WINDOW_CABINET, core::WINDOW_MONITOR}) {
            OrvexWindow* win = window_named(name);
            if (!win) continue;
            // A minimized window counts as open.
            snapshot.windows[name] = {geometry_text(*win), win->isVisible() || win->isMinimized()};
        }
        // All Live Table windows share one entry in the snapshot, so the first one that still
        // exists supplies the geometry and the loop ends there. The Live Writer windows below are
        // treated the same way.
        for (const auto& [key, table_window] : _live_table_windows) {
            if (!table_window) continue;
            snapshot.windows[core::WINDOW_LIVE_TABLE] = {geometry_text(*table_window), true};
            break;
        }
        if (entity_network_window)
            snapshot.windows[core::WINDOW_ENTITY_NETWORK] = {
                geometry_text(*entity_network_window),
                entity_network_window->isVisible() || entity_network_window->isMinimized()};
        for (const auto& [key, writer_window] : _live_writer_windows) {
            if (!writer_window) continue;
            snapshot.windows[core::WINDOW_LIVE_WRITER] = {geometry_text(*writer_window), true};
            break;
        }
        return snapshot;
    };
    hooks.set_main_geometry = [this](const std::string& text) {
        _placed_by_state.insert({});
        place_as_saved(*this, text);
        // A saved size may come from a larger screen, so it is fitted after it has been applied.
        _fit_to_screen();
    };
    hooks.set_window_geometry = [this](const std::string& name, const std::string& text) {
        if (OrvexWindow* win = window_named(name)) {
            // Recorded so that _place_unsaved_windows, which runs after the start, leaves this
            // window where it was saved.
            _placed_by_state.insert(name);
            place_as_saved(*win, text);
            // A hidden window is only placed here; fitting is limited to windows that are on
            // screen.
            if (win->isVisible()) fit_window_to_screen(*win);
        }
    };
    hooks.schedule_window_visibility = [this](const std::vector<core::WindowVisibility>& visibility) {
        // The list is copied because the caller's one may be gone when the timer fires. With this
        // window as the timer's context, Qt drops the call if the window is destroyed during the
        // delay.
        QTimer::singleShot(core::WINDOW_VISIBILITY_DELAY_MS, this, [this, visibility] {
            for (const auto& entry : visibility) {
                OrvexWindow* win = window_named(entry.window);
                if (!win) continue;
                if (entry.visible) {
                    // A window that is already on screen is left as it is, so it does not play its
                    // opening animation twice.
                    if (!win->isVisible()) win->_animate_in();
                } else {
                    win->hide();
                }
            }
        });
    };
    // The persona may be changed by the workspace as well as from this window; the label follows
    // the signal in both cases.
    persona_subscription = subscribe(
        core.workspace_state().persona_changed, UiHandle(this), [this] { _update_persona_label(); },
        Delivery::AtOnce);
}

// Clears the four hooks set above and ends the persona subscription. A hook added to
// _wire_workspace_hooks has to be cleared here too, since it captures this window and the core
// lives longer.
void DrevantApp::_unwire_workspace_hooks() {
    core::WorkspaceHooks& hooks = core.workspace_state().hooks;
    hooks.capture_windows = {};
    hooks.set_main_geometry = {};
    hooks.set_window_geometry = {};
    hooks.schedule_window_visibility = {};
    persona_subscription.disconnect();
}

void DrevantApp::update_log_retention(long long days) {
    core.update_log_retention(days);
}

void DrevantApp::handle_canvas_action(const core::GraphAction& action) {
    core.handle_canvas_action(action);
}

void DrevantApp::add_data_source_node(const std::string& filename) {
    core.add_data_source_node(filename);
}

void DrevantApp::hire_worker() {
    core.hire_worker();
}

void DrevantApp::add_review_step() {
    core.add_review_step();
}

void DrevantApp::open_build_swarm() {
    // The last argument redraws the canvas, so that nodes added by the swarm window become
    // visible.
    new BuildSwarmWindow(this, core, node_editor, [this] { node_editor->draw(); });
}

// Only starts the search for models and returns; the lists are not yet updated when this ends.
void DrevantApp::refresh_models() {
    core.start_model_discovery();
}

void DrevantApp::run_plan() {
    core.run_plan();
}

core::ProjectDialogs DrevantApp::project_dialogs() {
    // Turns the core's file types into the filter text of a Qt file dialog. A type with label
    // "Text" and pattern "*.txt" becomes "Text (*.txt)", and several types are joined with ";;",
    // the separator that Qt expects.
    auto filter = [](const std::vector<core::FileType>& types) {
        QStringList parts;
        for (const auto& type : types)
            parts << QStringLiteral("%1 (%2)").arg(qs(type.label), qs(type.pattern));
        return parts.join(QStringLiteral(";;"));
    };
    core::ProjectDialogs dialogs;
    dialogs.ask_save_path = [this](const std::string& title, const std::string& extension,
                                   const std::vector<core::FileType>& types) {
        return choose_save_path(this, title, extension, types, core.prompter());
    };
    // The filter function is captured as a copy because the dialogs are used after this method has
    // returned. The return type is written out since the two returns have different types.
    dialogs.ask_open_path = [this, filter](
                                const std::string& title,
                                const std::vector<core::FileType>& types) -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(this, qs(title), QString(), filter(types));
        // Qt returns an empty path when the dialog is cancelled, which the core receives as no
        // value.
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    };
    dialogs.prompter = core.prompter();
    return dialogs;
}

void DrevantApp::new_project() {
    // New, save and load differ only in the manager function they call. Each gets a fresh set of
    // dialogs, so the questions the manager asks open over this window.
    core::ProjectManager::new_project(core.workspace_state(), core.history(), project_dialogs());
}

void DrevantApp::save_project() {
    core::ProjectManager::save_project(core.workspace_state(), core.history(), project_dialogs());
}

void DrevantApp::load_project() {
    core::ProjectManager::load_project(core.workspace_state(), core.history(), project_dialogs());
}

// ---- imports ------------------------------------------------------------------------

core::ImportDialogs DrevantApp::import_dialogs(QWidget* asking) {
    // The window that asked can close while an import is still under way. The guarded pointer
    // notices that, and the dialogs below then open over the main window.
    QPointer<QWidget> owner = asking ? asking : this;
    core::ImportDialogs dialogs;
    dialogs.choose_links = [this, owner](const std::vector<std::string>& paths,
                                         BatchLinkDialog::Callback confirmed) {
        auto* dialog = new BatchLinkDialog(owner ? owner.data() : this, paths, std::move(confirmed));
        dialog->raise();
    };
    // If the owner is gone this passes null, and import_mbox falls back to the main window by
    // itself.
    dialogs.open_mbox = [this, owner](const std::string& path) { import_mbox(path, owner); };
    // Opens the waiting window and returns the function that closes it again. The caller has to
    // call that function when the work ends; calling it after the window is already gone does
    // nothing.
    dialogs.please_wait = [this, owner](const std::string& message) -> std::function<void()> {
        QPointer<LoadingWindow> window = new LoadingWindow(owner ? owner.data() : this, qs(message));
        return [window] {
            if (window) window->close_animate();
        };
    };
    dialogs.prompter = core.prompter();
    return dialogs;
}

namespace {

// A file dialog is modal to its owner; once it is gone, the window that asked
// for it is in front again.
void back_in_front(QWidget* asking) {
    // A window that was hidden in the meantime is not brought up again.
    if (!asking || !asking->isVisible()) return;
    asking->raise();
    asking->activateWindow();
}

}  // namespace

// Given paths are imported at once, without a dialog. An empty list means that the user is asked,
// and the choice then takes the same route into the core.
void DrevantApp::import_files(const std::vector<std::string>& paths, QWidget* asking) {
    if (!paths.empty()) {
        core.imports().initiate_batch_import(paths, import_dialogs(asking));
        return;
    }
    QWidget* owner = asking ? asking : this;
    std::vector<std::string> chosen;
    for (const QString& path : QFileDialog::getOpenFileNames(owner, QStringLiteral("Import Files")))
        chosen.push_back(path.toStdString());
    back_in_front(owner);
    core.imports().initiate_batch_import(chosen, import_dialogs(asking));
}

void DrevantApp::import_folder(const std::string& path, QWidget* asking) {
    QWidget* owner = asking ? asking : this;
    std::string folder = path;
    if (folder.empty()) {
        folder = QFileDialog::getExistingDirectory(owner, QStringLiteral("Import Folder")).toStdString();
        back_in_front(owner);
    }
    // Still empty after the dialog means that the user cancelled.
    if (folder.empty()) return;
    core.imports().import_folder(folder, import_dialogs(asking));
}

// Gets the archive path, from the caller or from a dialog, and opens the options window for it.
// The import proper starts only when that window calls finalize.
void DrevantApp::import_mbox(const std::string& path, QWidget* asking) {
    QWidget* owner = asking ? asking : this;
    std::string archive = path;
    if (archive.empty()) {
        archive = QFileDialog::getOpenFileName(owner, QStringLiteral("Import Mbox"), QString(),
                                               QStringLiteral("MBOX (*.mbox)"))
                      .toStdString();
        back_in_front(owner);
    }
    if (archive.empty()) return;
    // finalize runs when the user confirms, by which time the asking window may be closed, so it
    // is held by a guarded pointer and not a plain one.
    QPointer<QWidget> keep = asking;
    auto finalize = [this, keep](const std::string& file, const std::string& base,
                                 const std::vector<std::string>& labels, const std::string& sender) {
        // Of the import dialogs only the waiting window is needed at this point; the choices were
        // already made in the options window.
        core.imports()._finalize_mbox(file, base, labels, sender, import_dialogs(keep).please_wait);
    };
    new MboxImportDialog(owner, archive, std::move(finalize), core.imports().label_scanner, core.tasks(),
                         core.prompter());
}

void DrevantApp::initiate_batch_import(const std::vector<std::string>& paths) {
    // No asking window is given, so the dialogs open over the main window.
    core.imports().initiate_batch_import(paths, import_dialogs());
}

void DrevantApp::create_cabinet_file_from_monitor(const std::string& title, const std::string& text) {
    // The Job Monitor asked: its confirmation opens over it.
    core::Prompter* asking = monitor_window ? monitor_window->window_prompter() : core.prompter();
    core.imports().create_cabinet_file_from_monitor(title, text, asking);
}

QPushButton* DrevantApp::find_button(const QString& label) const {
    // The tool windows' own buttons are not the main window's.
    return ui::find_button(*this, label, true);
}

// ---- closing ------------------------------------------------------------------------

void DrevantApp::run_check_then_show_dialog() {
    // The result comes back through the window's poster, so it is dropped when the window is gone.
    core.tasks().start_for_result<updater::CheckResult>(
        "Update check", [](support::TaskContext&) { return updater::check_for_updates(); },
        [this](updater::CheckResult result) {
            // This part runs on the window thread once the check has finished, so it may open
            // boxes. The prompter is fetched now and not when the check began; without one the
            // result is dropped.
            core::Prompter* prompter = core.prompter();
            if (!prompter) return;
            const updater::Message message = updater::result_message(result);
            // A result with nothing to open is just shown. Otherwise the user is asked, and the
            // download address is read only after a yes.
            if (!message.ask_to_open) {
                prompter->show_info(message.title, message.text);
            } else if (prompter->ask_yes_no(message.title, message.text)) {
                // The address is known to be http or https; a failure to open it is ignored.
                QDesktopServices::openUrl(QUrl(QString::fromStdString(*result.download_url)));
            }
        });
}

// The guard makes the closing steps run once, however many times closing is requested. The order
// matters: the loops stop before the state is saved, and the closed signal comes last, when its
// receivers can rely on the save having been made.
void DrevantApp::on_close() {
    if (close_done) return;
    close_done = true;
    core.stop_loops();
    // Gives the standard streams back while the console still exists. The console's destructor
    // tries the same again and finds nothing left to restore.
    if (console) console->_restore_std_streams();
    core.save_state();
    Q_EMIT closed();
}

void DrevantApp::_close_tool_windows() {
    std::vector<QPointer<OrvexWindow>> open;
    // Collected as guarded pointers before anything is closed, because closing a window can delete
    // others, such as dialogs that lie over it. Those then read as null and are skipped.
    for (OrvexWindow* window : OrvexWindow::_active_windows()) open.emplace_back(window);
    // The cabinet and the monitor are hidden, not closed, since the destructor of the main window
    // deletes them itself.
    const OrvexWindow* kept[] = {cabinet_window.data(), monitor_window.data()};
    for (const QPointer<OrvexWindow>& window : open) {
        if (!window) continue;
        if (std::find(std::begin(kept), std::end(kept), window.data()) != std::end(kept))
            window->hide();
        else
            window->close_unasked();
    }
}

// Returns true if the program may close. Keys of modified Live Writers are gathered first, then
// those of Live Tables with unsaved work; an entry open in both, say "a.csv", is listed once.
bool DrevantApp::confirm_quit() {
    std::vector<std::string> unsaved;
    for (const auto& [key, open] : _live_writer_windows)
        if (open && open->modified()) unsaved.push_back(key);
    // A Live Table's work that is not in the cabinet is lost with it too.
    for (const auto& [key, open] : _live_table_windows)
        if (open && !open->closing() && open->working().unsaved() &&
            std::find(unsaved.begin(), unsaved.end(), key) == unsaved.end())
            unsaved.push_back(key);
    // Without a scheduler the count is 0, so only unsaved work can give a reason to ask.
    const size_t runs = core.scheduler() ? core.scheduler()->runs_under_way() : 0;
    const std::optional<core::OptOutQuestion> question = core::quit_question(unsaved, runs);
    // No question means there is nothing to confirm, and the window closes without a box.
    if (!question) return true;
    auto prompter = prompter_for(core.prompter(), this);
    // With no way to ask, closing goes ahead instead of leaving a window that cannot be closed.
    if (!prompter) return true;
    if (!prompter->ask_with_opt_out(*question).confirmed) return false;
    // Stopped now, as STOP RUN stops them: the history says so before the program ends.
    if (runs > 0) core.cancel_runs();
    return true;
}

void DrevantApp::closeEvent(QCloseEvent* event) {
    // Once the closing steps have run, the question is not asked again. A refusal ignores the
    // event before anything has been closed or stopped, so the program goes on as it was.
    if (!close_done && !confirm_quit()) {
        event->ignore();
        return;
    }
    _close_tool_windows();
    on_close();
    // Accepted only after the closing steps are complete, so the window is still there while they
    // run.
    event->accept();
}

}  // namespace ui
