/*
 * Shows one node's settings in a window and writes them back to the graph. The constructor fills
 * the header, the sources pane and three tabs from the node's record, then leaves the steps that
 * need all the widgets to _deferred_init, which runs after a short delay. form() gathers the
 * current values, and save_and_close writes them to the record in one update before closing, while
 * a plain close stores just the geometry. A change of model passes through
 * check_local_model_constraints, which renews the legend and the state of the sources. The
 * choosers are filled with their signals blocked, so code that refills them has to call that
 * method itself.
 */
#include "ui/worker/ui_worker_config.h"

#include "core/app/app_core.h"
#include "core/run/execution_core.h"
#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_opener.h"
#include "ui/kit/window_placement.h"
#include "ui/worker/worker_config_parts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

using namespace worker_config;

namespace {

const char* const HEADER_FILL = colours::PANEL_DARK;

}  // namespace

namespace worker_config {

LabelLook pane_heading(const QString& colour, int size) {
    return {.colour = colour, .bold = true, .point_size = size, .family = QStringLiteral("Arial")};
}

// Fills a chooser with items; a current value that the items lack is still shown.
void fill_choices(QComboBox* combo, const std::vector<std::string>& items, const std::string& current) {
    // Clearing, adding and selecting would each emit currentTextChanged, and the model chooser's
    // handler would then run on a half-filled list. The price is that the handler does not run for
    // the final choice either, so the caller must do that work.
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const std::string& item : items) combo->addItem(qs(item));
    if (!current.empty() && combo->findText(qs(current)) < 0) combo->addItem(qs(current));
    // With items a and b, a current value of b selects index 1; c is appended above and selected
    // at index 2; an empty value gives -1, which leaves the chooser with nothing selected. The
    // comparison is exact and minds upper and lower case.
    combo->setCurrentIndex(current.empty() ? -1 : combo->findText(qs(current)));
}

// A mark over a stretch of code points; its cursor moves with the text.
QTextEdit::ExtraSelection text_mark(QTextDocument* document, const CodePointIndex& index,
                                    const core::TextRange& range, const QTextCharFormat& format) {
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(document);
    // Ranges count code points, while QTextCursor counts UTF-16 units, in which an emoji takes
    // two. With one emoji ahead of it, the range 2 to 5 becomes 3 to 6. The index must therefore
    // have been built from the text the document holds now.
    mark.cursor.setPosition(index.to_utf16(range.start));
    // KeepAnchor leaves the anchor at the start set above, so moving to the end selects the
    // stretch between the two.
    mark.cursor.setPosition(index.to_utf16(range.end), QTextCursor::KeepAnchor);
    mark.format = format;
    return mark;
}

}  // namespace worker_config

bool spell_available() {
    return core::SpellChecker::available();
}

// ---- prompt editor -------------------------------------------------------------------

PromptEditor::PromptEditor(QWidget* parent) : QPlainTextEdit(parent) {
    // Hides Qt's own caret, since paintEvent draws a coloured one in its place.
    setCursorWidth(0);
}

void PromptEditor::paintEvent(QPaintEvent* event) {
    // The base class paints first, so that the caret lands on top of the text. The caret is drawn
    // at every paint while the editor has focus and can be edited, so it does not blink.
    QPlainTextEdit::paintEvent(event);
    if (!hasFocus() || isReadOnly()) return;
    // The text area is painted on the viewport, not on the editor widget itself, and cursorRect()
    // is given in the viewport's coordinates.
    QPainter painter(viewport());
    QRect caret = cursorRect();
    caret.setWidth(2);
    painter.fillRect(caret, QColor(QLatin1String(colours::HEADING_GOLD)));
}

void PromptEditor::keyPressEvent(QKeyEvent* event) {
    const bool backspace = event->key() == Qt::Key_Backspace;
    // The hook is asked for Backspace and Delete alone, and is told by true or false which of the
    // two it was. When it returns true it has done the deletion itself, and the base class must
    // not see the key, or it would delete once more. False, or no hook, leaves the key to the
    // editor's normal handling.
    if ((backspace || event->key() == Qt::Key_Delete) && on_delete_key && on_delete_key(backspace)) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PromptEditor::keyReleaseEvent(QKeyEvent* event) {
    QPlainTextEdit::keyReleaseEvent(event);
    if (on_key_release) on_key_release();
}

// ---- construction --------------------------------------------------------------------

namespace {

// A free function, because the title is needed for the base class's constructor, before the
// window's own members exist. A node that is not in the graph gives the bare prefix.
QString window_title(core::AppCore& app, core::NodeId id) {
    const auto record = app.graph().node(id);
    return QString::fromLatin1(core::CONFIG_TITLE_PREFIX) + qs(record ? record->title() : std::string());
}

}  // namespace

WorkerConfigWindow::WorkerConfigWindow(QWidget* parent, core::AppCore& app, core::NodeId id,
                                       WorkerConfigHooks window_hooks)
    : OrvexWindow(parent, WORKER_CONFIG_WIDTH, WORKER_CONFIG_HEIGHT, window_title(app, id)),
      core(app),
      node(id),
      hooks(std::move(window_hooks)),
      estimate_cache(std::make_shared<core::EstimateCache>()) {
    // If the node is not in the graph, a default record takes its place and the window still
    // builds, with default values.
    const core::NodeRecord record = core.graph().node(node).value_or(core::NodeRecord());
    const core::NodeData data = record.data();
    setMinimumSize(WORKER_CONFIG_MIN_WIDTH, WORKER_CONFIG_MIN_HEIGHT);
    place_as_saved(*this, record.config_geometry());
    // A screen smaller than the window would hide its buttons.
    fit_window_to_screen(*this);

    // cache_set is the window's working copy of the cache marks. form() reads it back, so the
    // marks reach the record when the window saves.
    for (const std::string& item : data.cache_marks_on_open()) cache_set.insert(item);
    const std::string node_model = data.model();
    analyst = std::make_shared<orvex::DataAnalyst>(
        core.hub()->step_router(),
        node_model.empty() ? std::nullopt : std::optional<std::string>(node_model));
    // The words "Add to Spellcheck" taught, in the default data folder as the cabinet keeps them.
    learner = std::make_unique<orvex::SpellCheckLearner>(config::DATA_DIR());

    rescan_timer = new QTimer(this);
    // Starting a single-shot timer that is already running begins its wait again, so a burst of
    // starts ends in one rescan. The estimate timer below works the same way.
    rescan_timer->setSingleShot(true);
    connect(rescan_timer, &QTimer::timeout, this, [this] { sync_text_to_kb(); });
    estimate_timer = new QTimer(this);
    estimate_timer->setSingleShot(true);
    connect(estimate_timer, &QTimer::timeout, this, [this] { _start_estimate(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _build_header(outer, record);
    auto* body = new QHBoxLayout();
    body->setContentsMargins(10, 10, 10, 10);
    body->setSpacing(10);
    // A third and two thirds, whatever the panes' own wishes.
    QWidget* sources = _build_sources(this);
    sources->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body->addWidget(sources, 1);
    tabs = new QTabWidget(this);
    tabs->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tabs->addTab(_build_instruction_tab(record), QStringLiteral("Instruction"));
    tabs->addTab(_build_safety_tab(data), QStringLiteral("Safety Settings"));
    tabs->addTab(_build_test_tab(), QStringLiteral("Test Output"));
    body->addWidget(tabs, 2);
    outer->addLayout(body, 1);

    // The changed names are ignored, because the whole source list is rebuilt whichever entries
    // changed.
    cabinet_sync = subscribe(core.cabinet().changed, UiHandle(this),
                             [this](const std::vector<std::string>&) { refresh_source_list(); });
    // At once: the reload reads the new workspace right after, and this window belongs to the old one.
    reload_close = subscribe(
        core.workspace_state().reloading, UiHandle(this), [this] { close_animate(); }, Delivery::AtOnce);

    // Passing this as the context ties the call to the window: Qt drops it if the window is
    // destroyed before the delay is over.
    QTimer::singleShot(DEFERRED_INIT_MS, this, [this] { _deferred_init(); });
}

WorkerConfigWindow::~WorkerConfigWindow() = default;

void WorkerConfigWindow::_build_header(QVBoxLayout* outer, const core::NodeRecord& record) {
    const core::NodeData data = record.data();
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("config_header"));
    bar->setStyleSheet(
        background_style(QStringLiteral("QFrame#config_header"), QString::fromLatin1(HEADER_FILL)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 8, 10, 8);
    row->addWidget(new QLabel(QStringLiteral("Name:"), bar));
    name_entry = new QLineEdit(qs(record.title()), bar);
    name_entry->setFixedWidth(180);
    row->addWidget(name_entry);
    row->addSpacing(10);
    row->addWidget(new QLabel(QStringLiteral("Model:"), bar));
    model_menu = new QComboBox(bar);
    model_menu->setFixedWidth(180);
    fill_choices(model_menu, config::MODEL_OPTIONS.get(),
                 core::initial_model(data, config::MODEL_OPTIONS.get()));
    bind_tooltip(
        model_menu,
        QStringLiteral(
            "AI model used for this worker. Change in Settings or Model list if options are missing."));
    // The handler writes to legend_label, which does not exist until _build_sources has run.
    // Connecting after the chooser is filled keeps it quiet during construction, and nothing may
    // change the model text between here and there.
    connect(model_menu, &QComboBox::currentTextChanged, this, [this] { check_local_model_constraints(); });
    row->addWidget(model_menu);
    row->addSpacing(10);
    web_search_switch = new QCheckBox(QStringLiteral("\U0001F30D Web Search"), bar);
    web_search_switch->setChecked(data.web_search());
    bind_tooltip(web_search_switch,
                 QStringLiteral("Allow this worker to use Google Search for real-time information."));
    row->addWidget(web_search_switch);
    ignore_style_check = new QCheckBox(QStringLiteral("Ignore Global Style"), bar);
    ignore_style_check->setChecked(data.ignore_global_style());
    bind_tooltip(ignore_style_check, QStringLiteral("Do not apply the global Voice/Persona to this worker."));
    row->addWidget(ignore_style_check);
    flexible_inputs_check = new QCheckBox(QStringLiteral("Flexible inputs"), bar);
    flexible_inputs_check->setChecked(data.flexible_inputs());
    bind_tooltip(
        flexible_inputs_check,
        QStringLiteral("When ON: Upstream nodes ({{NODE:id}}) are optional. This worker can run even if "
                       "some inputs are not ready yet; missing inputs are omitted from the prompt. When "
                       "OFF: All connected inputs must be ready before this worker runs."));
    row->addWidget(flexible_inputs_check);
    row->addStretch(1);
    test_button = make_button(bar, QStringLiteral("Test Run"), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                              true, {}, accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON), 90));
    connect(test_button, &QPushButton::clicked, this, [this] { run_test(); });
    row->addWidget(test_button);
    save_button =
        make_button(bar, QStringLiteral("Save && Close"), QString::fromLatin1(colours::CONFIRM_BUTTON), true,
                    {}, accent_look(QString::fromLatin1(colours::CONFIRM_BUTTON), 120));
    connect(save_button, &QPushButton::clicked, this, [this] { save_and_close(); });
    row->addWidget(save_button);
    outer->addWidget(bar);
}

QWidget* WorkerConfigWindow::_build_sources(QWidget* parent) {
    auto* pane = new QFrame(parent);
    auto* col = new QVBoxLayout(pane);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(make_label(pane, QStringLiteral("DATA SOURCES"), pane_heading()));
    legend_label = new QLabel(QString::fromUtf8(core::LEGEND_TEXT), pane);
    legend_label->setWordWrap(true);
    legend_label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    bind_tooltip(
        legend_label,
        QStringLiteral("Inj = inject content into prompt. RAG = search over content. Cache = use Deep "
                       "Cache (cloud context). Click file buttons in the list to toggle."));
    col->addWidget(legend_label);

    auto* cache_row = new QHBoxLayout();
    auto* cache_label = new QLabel(QStringLiteral("Manual Cache ID:"), pane);
    bind_tooltip(cache_label,
                 QStringLiteral("Paste a cached context ID from the Deep Cache Manager to reuse an "
                                "existing cache instead of generating a new one."));
    cache_row->addWidget(cache_label);
    const core::NodeRecord record = core.graph().node(node).value_or(core::NodeRecord());
    cache_id_entry = new QLineEdit(qs(record.data().manual_cache_id()), pane);
    cache_id_entry->setPlaceholderText(QStringLiteral("Enter ID to skip generation"));
    cache_row->addWidget(cache_id_entry, 1);
    cache_manager_button =
        make_button(pane, QStringLiteral("\u2699"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true, {},
                    accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON), 30));
    // The hook is optional, and calling an empty one would throw. Without it the button stays
    // visible but disabled, with a tooltip in place of the action.
    if (hooks.open_cache_manager) {
        connect(cache_manager_button, &QPushButton::clicked, this, [this] { hooks.open_cache_manager(); });
    } else {
        cache_manager_button->setEnabled(false);
        bind_tooltip(cache_manager_button, QString::fromLatin1(NOT_AVAILABLE_HELP));
    }
    cache_row->addWidget(cache_manager_button);
    col->addLayout(cache_row);

    filter_entry = new QLineEdit(pane);
    filter_entry->setPlaceholderText(QStringLiteral("\U0001F50D Filter sources..."));
    connect(filter_entry, &QLineEdit::textChanged, this, [this] { refresh_source_list(); });
    col->addWidget(filter_entry);

    source_scroll = new QScrollArea(pane);
    // The list follows the width of the scroll area. With the horizontal bar switched off as well,
    // anything that cannot shrink to that width is cut off instead of being reachable by
    // scrolling.
    source_scroll->setWidgetResizable(true);
    source_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(source_scroll);
    source_layout = new QVBoxLayout(list);
    source_layout->setContentsMargins(2, 2, 2, 2);
    source_layout->setSpacing(2);
    // Takes up the spare height. Rows have to be inserted ahead of it to stay together at the top.
    source_layout->addStretch(1);
    source_scroll->setWidget(list);
    col->addWidget(source_scroll, 1);

    col->addWidget(new QLabel(QStringLiteral("Custom Tag Name (Optional):"), pane));
    // form() does not read this field, so what is typed here is not among the settings that
    // save_and_close writes.
    custom_tag_entry = new QLineEdit(pane);
    custom_tag_entry->setPlaceholderText(QStringLiteral("e.g. resume_data"));
    col->addWidget(custom_tag_entry);
    return pane;
}

QWidget* WorkerConfigWindow::_build_instruction_tab(const core::NodeRecord& record) {
    const core::NodeData data = record.data();
    const std::vector<std::string> options = config::MODEL_OPTIONS.get();
    auto* page = new QWidget(this);
    auto* col = new QVBoxLayout(page);
    // Two rows: the heading with the buttons, then the choosers, so that both fit two thirds of the window.
    auto* tools = new QHBoxLayout();
    tools->addWidget(make_label(page, QStringLiteral("INSTRUCTIONS / PROMPT"), pane_heading()));
    tools->addStretch(1);
    auto* choosers = new QHBoxLayout();
    choosers->addWidget(new QLabel(QStringLiteral("Auto-Improve model:"), page));
    auto_improve_menu = new QComboBox(page);
    auto_improve_menu->setFixedWidth(160);
    // Worked out once and used twice below, for building the choices and for the selected entry,
    // so that the two agree.
    const std::string improve_model =
        core::initial_auto_improve_model(data.auto_improve_model(), config::DEFAULT_AUTO_IMPROVE_MODEL.get(),
                                         config::DEFAULT_GOOGLE_MODEL.get(), options);
    fill_choices(auto_improve_menu, core::auto_improve_choices(improve_model, options), improve_model);
    bind_tooltip(auto_improve_menu,
                 QStringLiteral("Model used for Auto-Improve (can differ from worker model). "
                                "Default set in Settings \u2192 Model list."));
    choosers->addWidget(auto_improve_menu);
    choosers->addSpacing(10);
    choosers->addWidget(new QLabel(QStringLiteral("Frame for model:"), page));
    frame_menu = new QComboBox(page);
    frame_menu->setFixedWidth(160);
    fill_choices(frame_menu, core::frame_choices(options),
                 core::initial_frame(data.frame_instruction_for_model(), options));
    bind_tooltip(frame_menu, QStringLiteral("If set, the improved prompt is framed for that model (e.g. so a "
                                            "smaller local model can follow). Default: Off."));
    choosers->addWidget(frame_menu);
    choosers->addStretch(1);
    spell_button =
        make_button(page, QStringLiteral("Abc\u2713"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true, {},
                    accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON)));
    connect(spell_button, &QPushButton::clicked, this, [this] { check_spelling(); });
    tools->addWidget(spell_button);
    undo_button =
        make_button(page, QStringLiteral("\u21A9 Undo"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
                    {}, accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON)));
    undo_button->setEnabled(false);
    connect(undo_button, &QPushButton::clicked, this, [this] { undo_improve(); });
    tools->addWidget(undo_button);
    improve_button =
        make_button(page, QStringLiteral("\u2728 Auto-Improve"), QString::fromLatin1(colours::AI_BUTTON),
                    true, {}, accent_look(QString::fromLatin1(colours::AI_BUTTON)));
    connect(improve_button, &QPushButton::clicked, this, [this] { ai_improve(); });
    tools->addWidget(improve_button);
    col->addLayout(tools);
    col->addLayout(choosers);

    status_line = new QLabel(page);
    status_line->setFont(sans_font(10));
    status_line->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_line->setWordWrap(true);
    col->addWidget(status_line);

    prompt_editor = new PromptEditor(page);
    prompt_editor->setFont(fixed_font(QStringLiteral("Consolas"), 13));
    prompt_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { selection-background-color: %1; }")
                                     .arg(QLatin1String(colours::TEXT_SELECTION)));
    // The two hooks set below fire on keys, not on text set by code. Loading the saved prompt
    // therefore sets nothing off, and the first sync_text_to_kb comes from _deferred_init.
    prompt_editor->setPlainText(qs(data.prompt()));
    // The result goes straight back to keyPressEvent, where true means that the deletion has been
    // dealt with and the editor must not act on the key.
    prompt_editor->on_delete_key = [this](bool backspace) { return handle_atomic_delete(backspace); };
    prompt_editor->on_key_release = [this] { _on_key_release(); };
    col->addWidget(prompt_editor, 1);

    manager_frame = _build_fan_out_panel(page, data);
    col->addWidget(manager_frame);
    return page;
}

QWidget* WorkerConfigWindow::_build_safety_tab(const core::NodeData& data) {
    auto* page = new QWidget(this);
    auto* col = new QVBoxLayout(page);
    // Having no settings of its own is a state in itself: it means that the node follows the
    // global defaults, and it decides which of the two radio buttons starts checked.
    const std::optional<support::json> node_safety = data.safety_settings();
    safety_default = new QRadioButton(QStringLiteral("Use Global Defaults"), page);
    safety_custom = new QRadioButton(QStringLiteral("Custom Settings"), page);
    auto* group = new QButtonGroup(page);
    group->addButton(safety_default);
    group->addButton(safety_custom);
    (node_safety ? safety_custom : safety_default)->setChecked(true);
    // One connection is enough: the buttons exclude each other, so choosing either of them toggles
    // this one. It is made after the initial choice, which is why the end of this method calls
    // toggle_safety_ui itself.
    connect(safety_custom, &QRadioButton::toggled, this, [this] { toggle_safety_ui(); });
    col->addWidget(safety_default);
    col->addWidget(safety_custom);
    for (const auto& [category, label] : core::SAFETY_CATEGORIES) {
        auto* row = new QHBoxLayout();
        auto* name = new QLabel(QString::fromLatin1(label), page);
        name->setFixedWidth(150);
        row->addWidget(name);
        auto* menu = new QComboBox(page);
        for (const char* option : core::SAFETY_OPTIONS) menu->addItem(QString::fromLatin1(option));
        // On a chooser that cannot be edited, a text that is not among the options changes
        // nothing, so an unknown saved value would show as the first option.
        menu->setCurrentText(qs(core::safety_value(node_safety, category)));
        menu->setFixedWidth(250);
        row->addWidget(menu);
        row->addStretch(1);
        col->addLayout(row);
        // toggle_safety_ui and form() reach the menus through this map. The page owns the widgets;
        // the map just points to them.
        safety_menus[category] = menu;
    }
    col->addStretch(1);
    // Has to follow the loop, since it goes through safety_menus and would find nothing to enable
    // or disable before.
    toggle_safety_ui();
    return page;
}

QWidget* WorkerConfigWindow::_build_test_tab() {
    auto* page = new QWidget(this);
    auto* col = new QVBoxLayout(page);
    auto* row = new QHBoxLayout();
    row->addWidget(make_label(page, QStringLiteral("WORKER TEST OUTPUT"), pane_heading()));
    row->addStretch(1);
    monitor_button =
        make_button(page, QStringLiteral("Open in Job Monitor"), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                    true, {}, accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON), 150));
    connect(monitor_button, &QPushButton::clicked, this, [this] { open_in_job_monitor(); });
    row->addWidget(monitor_button);
    clear_button = make_button(page, QStringLiteral("Clear"), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                               true, {}, accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON), 70));
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_test_output(); });
    row->addWidget(clear_button);
    col->addLayout(row);
    test_status = new QLabel(page);
    test_status->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    col->addWidget(test_status);
    test_output = new QPlainTextEdit(page);
    // Refuses typing and pasting, but the output can still be selected and copied.
    test_output->setReadOnly(true);
    test_output->setFont(fixed_font(QStringLiteral("Consolas"), 11));
    col->addWidget(test_output, 1);
    return page;
}

// ---- deferred start, close and geometry ------------------------------------------------

void WorkerConfigWindow::_deferred_init() {
    // The window may have started to close during the delay; in that case none of the first-time
    // work is begun.
    if (closing()) return;
    refresh_source_list();
    // The model chooser was filled with its signals blocked, so this is the first time the legend
    // is matched to the node's model.
    check_local_model_constraints();
    update_batch_placeholder(fan_out_mode->currentText());
    sync_text_to_kb();
    // Set last, so it becomes true once every step above has been carried out.
    initialised = true;
}

void WorkerConfigWindow::_save_geometry() {
    // Read from the window before the update starts, so the callback has nothing to do but store a
    // string.
    const std::string geometry = geometry_text(*this);
    core.graph().update_node(node, [&](core::NodeRecord& record) { record.set_config_geometry(geometry); });
}

void WorkerConfigWindow::close_animate() {
    if (closing()) return;
    if (!close_done) {
        // Set before the hook is called. If the hook closes this window again, the second call
        // skips this block, so the geometry is not saved twice and the hook is not called from
        // within itself.
        close_done = true;
        _save_geometry();
        if (hooks.on_close_cb) hooks.on_close_cb();
    }
    OrvexWindow::close_animate();
}

void WorkerConfigWindow::on_close_request() {
    close_animate();
}

// ---- the form -------------------------------------------------------------------------

std::string WorkerConfigWindow::prompt_text() const {
    return str(prompt_editor->toPlainText());
}

std::string WorkerConfigWindow::chosen_model() const {
    return str(model_menu->currentText());
}

// Takes the fan-out panel as it stands, switched on or not. The threshold and the group size are
// typed as text and go through core helpers, which turn them into the values to store.
core::BatchConfig WorkerConfigWindow::panel_values() const {
    core::BatchConfig c;
    c.enabled = manager_switch->isChecked();
    c.strategy = str(fan_out_mode->currentText());
    c.threshold = core::saved_threshold(str(std_ui.value->text()));
    // The target is kept in the block's own field, not read from a widget like the values around
    // it.
    c.target_source = std_ui.target;
    c.skip_header = std_ui.skip_header->isChecked();
    c.creative_mode = sequential_check->isChecked();
    c.grouping_factor = core::grouping_factor_of(str(group_size_entry->text()));
    auto source = [](const SourceBlockUi& block) {
        // The values are matched by position, so they must follow the order of the fields in
        // FanOutSource. Unlike the single threshold above, a combo block's value is passed on as
        // the text that was typed.
        return core::FanOutSource{block.target, str(block.strategy_list->currentText()),
                                  str(block.value->text()), block.skip_header->isChecked()};
    };
    c.combo_a = source(combo_a);
    c.combo_b = source(combo_b);
    return c;
}

core::WorkerForm WorkerConfigWindow::form() const {
    core::WorkerForm f;
    f.title = str(name_entry->text());
    f.model = chosen_model();
    f.web_search = web_search_switch->isChecked();
    f.ignore_global_style = ignore_style_check->isChecked();
    f.flexible_inputs = flexible_inputs_check->isChecked();
    f.prompt = prompt_text();
    f.auto_improve_model = str(auto_improve_menu->currentText());
    f.frame = str(frame_menu->currentText());
    f.cached = cache_set;
    f.manual_cache_id = str(cache_id_entry->text());
    // The safety menus are read below even when the defaults are chosen and the menus are
    // disabled; this flag tells the two cases apart.
    f.custom_safety = safety_custom->isChecked();
    for (const auto& [category, menu] : safety_menus) f.safety[category] = str(menu->currentText());
    // The loop above fills the object in the order of the map. This copy is filled in the order of
    // SAFETY_CATEGORIES instead, which shows in a json type that keeps insertion order.
    // _build_safety_tab makes one menu for each category, so no value is missing here.
    support::json ordered = support::json::object();
    for (const auto& category : core::SAFETY_CATEGORIES) ordered[category.key] = f.safety[category.key];
    f.safety = std::move(ordered);
    f.batch = panel_values();
    f.max_agents_for_test = str(max_agents_entry->text());
    return f;
}

void WorkerConfigWindow::save_and_close() {
    // All the widgets are read before the graph update begins, so the callback works on a finished
    // snapshot.
    const core::WorkerForm f = form();
    core::NodeRecord saved;
    core.graph().update_node(node, [&](core::NodeRecord& record) {
        core::write_saved_settings(record, f);
        // Copied inside the update, after the settings are written, so that update_cb receives the
        // record as this save left it.
        saved = record;
    });
    // Stored before update_cb runs, so a callback that looks in the graph finds the new geometry
    // there. close_animate then goes through its own closing steps, including on_close_cb, which
    // therefore comes after update_cb.
    _save_geometry();
    if (hooks.update_cb) hooks.update_cb(saved);
    close_animate();
}

// ---- model list and local models --------------------------------------------------------

void WorkerConfigWindow::update_model_list() {
    if (closing()) return;
    const std::vector<std::string> options = config::MODEL_OPTIONS.get();
    // Each chooser's present text goes through a core helper that picks the model to show under
    // the new options. The other two choosers below also have their lists rebuilt by a helper,
    // since their choices are not simply the options.
    fill_choices(model_menu, options, core::model_after_update(chosen_model(), options));
    const std::string improve =
        core::auto_improve_after_update(str(auto_improve_menu->currentText()), options);
    fill_choices(auto_improve_menu, core::auto_improve_choices(improve, options), improve);
    const std::string frame = core::frame_after_update(str(frame_menu->currentText()), options);
    fill_choices(frame_menu, core::frame_choices(options), frame);
    // fill_choices kept the model chooser silent, so without this call the legend and the source
    // states would still describe the model chosen before.
    check_local_model_constraints();
}

void WorkerConfigWindow::check_local_model_constraints() {
    if (closing()) return;
    legend_label->setText(qs(core::legend_for(chosen_model())));
    update_resource_states();
}

void WorkerConfigWindow::toggle_safety_ui() {
    const bool custom = safety_custom->isChecked();
    // Disabling a menu does not change its selection, so switching to the defaults and back brings
    // the custom choices up again as they were.
    for (const auto& entry : safety_menus) entry.second->setEnabled(custom);
}

}  // namespace ui
