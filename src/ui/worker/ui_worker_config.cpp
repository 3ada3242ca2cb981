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
#include "ui/kit/window_placement.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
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

namespace {

std::string str(const QString& text) {
    return text.toStdString();
}

const char* const HEADER_FILL = "#222";
const char* const MANAGER_FILL = "#2A002A";
const char* const MANAGER_BORDER = "#6A0DAD";
const char* const SOURCE_BLOCK_FILL = "#222255";
const char* const SOURCE_BLOCK_TEXT = "#AAAAFF";
const char* const MISSING_FILL = "#550000";
const char* const MISSING_TEXT = "#FF9999";
const char* const MISSPELLED_TEXT = "#FF5555";

// Code point positions of the core against the UTF-16 positions of Qt's text:
// the same except past characters outside the Basic Multilingual Plane.
class CodePointIndex {
  public:
    explicit CodePointIndex(const QString& text) {
        size_t cp = 0;
        for (int i = 0; i < text.size(); ++i, ++cp) {
            if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                astral_cp.push_back(cp);
                astral_u16.push_back(i);
                ++i;
            }
        }
    }
    int to_utf16(size_t cp) const {
        const auto before = std::lower_bound(astral_cp.begin(), astral_cp.end(), cp) - astral_cp.begin();
        return static_cast<int>(cp + before);
    }
    size_t to_cp(int u16) const {
        const auto before = std::lower_bound(astral_u16.begin(), astral_u16.end(), u16) - astral_u16.begin();
        return static_cast<size_t>(u16) - before;
    }

  private:
    std::vector<size_t> astral_cp;
    std::vector<int> astral_u16;
};

QLabel* pane_heading(QWidget* parent, const QString& text, const QString& colour = QStringLiteral("white"),
                     int size = 12) {
    auto* label = new QLabel(text, parent);
    QFont font(QStringLiteral("Arial"), size);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(text_colour_style(colour));
    return label;
}

QPushButton* coloured_button(QWidget* parent, const QString& text, const QString& colour, int width = 0) {
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(accent_button_style(colour, colour));
    if (width > 0) button->setFixedWidth(width);
    return button;
}

void set_button_fill(QPushButton* button, const char* colour) {
    // A row button is just wide enough for its emoji: the usual padding would cut it.
    button->setStyleSheet(accent_button_style(QString::fromLatin1(colour), QString::fromLatin1(colour)) +
                          QStringLiteral("QPushButton { padding: 0px; }"));
    button->setProperty(BUTTON_COLOUR_PROPERTY, QString::fromLatin1(colour));
}

// Fills a chooser with items; a current value that the items lack is still shown.
void fill_choices(QComboBox* combo, const std::vector<std::string>& items, const std::string& current) {
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const std::string& item : items) combo->addItem(qs(item));
    if (!current.empty() && combo->findText(qs(current)) < 0) combo->addItem(qs(current));
    combo->setCurrentIndex(current.empty() ? -1 : combo->findText(qs(current)));
}

std::string mode_colour(const std::string& state, const std::string& mode, const char* on) {
    return state == mode ? on : core::BUTTON_OFF_COLOUR;
}

// A mark over a stretch of code points; its cursor moves with the text.
QTextEdit::ExtraSelection text_mark(QTextDocument* document, const CodePointIndex& index,
                                    const core::TextRange& range, const QTextCharFormat& format) {
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(document);
    mark.cursor.setPosition(index.to_utf16(range.start));
    mark.cursor.setPosition(index.to_utf16(range.end), QTextCursor::KeepAnchor);
    mark.format = format;
    return mark;
}

// A source row that cuts its label to its width whenever that changes.
class SourceRowFrame : public QFrame {
  public:
    using QFrame::QFrame;
    std::function<void()> on_resize;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        if (on_resize) on_resize();
    }
};

}  // namespace

bool spell_available() {
    return core::SpellChecker::available();
}

// ---- prompt editor -------------------------------------------------------------------

PromptEditor::PromptEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setCursorWidth(0);
}

void PromptEditor::paintEvent(QPaintEvent* event) {
    QPlainTextEdit::paintEvent(event);
    if (!hasFocus() || isReadOnly()) return;
    QPainter painter(viewport());
    QRect caret = cursorRect();
    caret.setWidth(2);
    painter.fillRect(caret, QColor(QStringLiteral("#FFD700")));
}

void PromptEditor::keyPressEvent(QKeyEvent* event) {
    const bool backspace = event->key() == Qt::Key_Backspace;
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
    const core::NodeRecord record = core.graph().node(node).value_or(core::NodeRecord());
    const core::NodeData data = record.data();
    setMinimumSize(WORKER_CONFIG_MIN_WIDTH, WORKER_CONFIG_MIN_HEIGHT);
    if (auto saved = record.config_geometry()) {
        if (auto value = parse_geometry(*saved)) {
            resize(value->width, value->height);
            move(value->x, value->y);
        }
    }
    // A screen smaller than the window would hide its buttons.
    fit_window_to_screen(*this);

    for (const std::string& item : data.cache_marks_on_open()) cache_set.insert(item);
    const std::string node_model = data.model();
    analyst = std::make_shared<orvex::DataAnalyst>(
        core.hub()->step_router(),
        node_model.empty() ? std::nullopt : std::optional<std::string>(node_model));
    // The words "Add to Spellcheck" taught, in the default data folder as the cabinet keeps them.
    learner = std::make_unique<orvex::SpellCheckLearner>(config::DATA_DIR());

    rescan_timer = new QTimer(this);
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

    cabinet_sync = subscribe(core.cabinet().changed, UiHandle(this),
                             [this](const std::vector<std::string>&) { refresh_source_list(); });
    // At once: the reload reads the new workspace right after, and this window belongs to the old one.
    reload_close = subscribe(
        core.workspace().reloading, UiHandle(this), [this] { close_animate(); }, Delivery::AtOnce);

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
    test_button = coloured_button(bar, QStringLiteral("Test Run"), QStringLiteral("#333"), 90);
    connect(test_button, &QPushButton::clicked, this, [this] { run_test(); });
    row->addWidget(test_button);
    save_button = coloured_button(bar, QStringLiteral("Save && Close"),
                                  QString::fromLatin1(colours::CONFIRM_BUTTON), 120);
    connect(save_button, &QPushButton::clicked, this, [this] { save_and_close(); });
    row->addWidget(save_button);
    outer->addWidget(bar);
}

QWidget* WorkerConfigWindow::_build_sources(QWidget* parent) {
    auto* pane = new QFrame(parent);
    auto* col = new QVBoxLayout(pane);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(pane_heading(pane, QStringLiteral("DATA SOURCES")));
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
    cache_manager_button = coloured_button(pane, QStringLiteral("\u2699"), QStringLiteral("#333"), 30);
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
    source_scroll->setWidgetResizable(true);
    source_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(source_scroll);
    source_layout = new QVBoxLayout(list);
    source_layout->setContentsMargins(2, 2, 2, 2);
    source_layout->setSpacing(2);
    source_layout->addStretch(1);
    source_scroll->setWidget(list);
    col->addWidget(source_scroll, 1);

    col->addWidget(new QLabel(QStringLiteral("Custom Tag Name (Optional):"), pane));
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
    tools->addWidget(pane_heading(page, QStringLiteral("INSTRUCTIONS / PROMPT")));
    tools->addStretch(1);
    auto* choosers = new QHBoxLayout();
    choosers->addWidget(new QLabel(QStringLiteral("Auto-Improve model:"), page));
    auto_improve_menu = new QComboBox(page);
    auto_improve_menu->setFixedWidth(160);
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
    spell_button = coloured_button(page, QStringLiteral("Abc\u2713"), QStringLiteral("#333"));
    connect(spell_button, &QPushButton::clicked, this, [this] { check_spelling(); });
    tools->addWidget(spell_button);
    undo_button = coloured_button(page, QStringLiteral("\u21A9 Undo"), QStringLiteral("#333"));
    undo_button->setEnabled(false);
    connect(undo_button, &QPushButton::clicked, this, [this] { undo_improve(); });
    tools->addWidget(undo_button);
    improve_button = coloured_button(page, QStringLiteral("\u2728 Auto-Improve"), QStringLiteral("#550055"));
    connect(improve_button, &QPushButton::clicked, this, [this] { ai_improve(); });
    tools->addWidget(improve_button);
    col->addLayout(tools);
    col->addLayout(choosers);

    status_line = new QLabel(page);
    status_line->setFont(QFont(QStringLiteral("Arial"), 10));
    status_line->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_line->setWordWrap(true);
    col->addWidget(status_line);

    prompt_editor = new PromptEditor(page);
    QFont mono(QStringLiteral("Consolas"), 13);
    mono.setStyleHint(QFont::Monospace);
    prompt_editor->setFont(mono);
    prompt_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { selection-background-color: #555; }"));
    prompt_editor->setPlainText(qs(data.prompt()));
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
    const std::optional<support::json> node_safety = data.safety_settings();
    safety_default = new QRadioButton(QStringLiteral("Use Global Defaults"), page);
    safety_custom = new QRadioButton(QStringLiteral("Custom Settings"), page);
    auto* group = new QButtonGroup(page);
    group->addButton(safety_default);
    group->addButton(safety_custom);
    (node_safety ? safety_custom : safety_default)->setChecked(true);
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
        menu->setCurrentText(qs(core::safety_value(node_safety, category)));
        menu->setFixedWidth(250);
        row->addWidget(menu);
        row->addStretch(1);
        col->addLayout(row);
        safety_menus[category] = menu;
    }
    col->addStretch(1);
    toggle_safety_ui();
    return page;
}

QWidget* WorkerConfigWindow::_build_test_tab() {
    auto* page = new QWidget(this);
    auto* col = new QVBoxLayout(page);
    auto* row = new QHBoxLayout();
    row->addWidget(pane_heading(page, QStringLiteral("WORKER TEST OUTPUT")));
    row->addStretch(1);
    monitor_button =
        coloured_button(page, QStringLiteral("Open in Job Monitor"), QStringLiteral("#333"), 150);
    connect(monitor_button, &QPushButton::clicked, this, [this] { open_in_job_monitor(); });
    row->addWidget(monitor_button);
    clear_button = coloured_button(page, QStringLiteral("Clear"), QStringLiteral("#333"), 70);
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_test_output(); });
    row->addWidget(clear_button);
    col->addLayout(row);
    test_status = new QLabel(page);
    test_status->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    col->addWidget(test_status);
    test_output = new QPlainTextEdit(page);
    test_output->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 11);
    mono.setStyleHint(QFont::Monospace);
    test_output->setFont(mono);
    col->addWidget(test_output, 1);
    return page;
}

QFrame* WorkerConfigWindow::_build_fan_out_panel(QWidget* parent, const core::NodeData& data) {
    const core::BatchConfig batch = data.batch_config(core::BatchConfig::panel_defaults());
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("manager_frame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#manager_frame { background-color: %1; border: 1px solid %2; }")
            .arg(QLatin1String(MANAGER_FILL), QLatin1String(MANAGER_BORDER)));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(8, 6, 8, 6);
    manager_switch = new QCheckBox(QStringLiteral("MANAGER MODE (Fan-Out Strategy)"), frame);
    manager_switch->setChecked(batch.enabled);
    bind_tooltip(manager_switch,
                 QStringLiteral("Split work across multiple sub-agents. Choose a Fan-Out Mode (e.g. Rows, "
                                "Percentage, Combinatorial) and configure the data source and chunk size."));
    connect(manager_switch, &QCheckBox::toggled, this, [this] { toggle_batch_ui(); });
    col->addWidget(manager_switch);

    manager_body = new QWidget(frame);
    auto* body = new QVBoxLayout(manager_body);
    body->setContentsMargins(0, 0, 0, 0);
    auto* mode_row = new QHBoxLayout();
    mode_row->addWidget(pane_heading(manager_body, QStringLiteral("Fan-Out Mode:")));
    fan_out_mode = new QComboBox(manager_body);
    fan_out_mode->setFixedWidth(200);
    fill_choices(fan_out_mode, core::FanOutStrategy::node_labels(), batch.strategy);
    bind_tooltip(
        fan_out_mode,
        QStringLiteral("Rows (Table): Split by row count. Percentage: Split by % of content. Category: "
                       "Split by unique values in a column. Sections (DocX): By heading level. "
                       "Combinatorial: Combine two sources (e.g. A\u00D7B). JSON List: From upstream "
                       "JSON. Custom: Regex or defined chunks."));
    connect(fan_out_mode, &QComboBox::currentTextChanged, this,
            [this](const QString& choice) { update_batch_placeholder(choice); });
    mode_row->addWidget(fan_out_mode);
    mode_row->addStretch(1);
    body->addLayout(mode_row);

    const core::FanOutSource main{batch.target_source, batch.strategy, batch.threshold, batch.skip_header};
    _build_source_ui(manager_body, body, QStringLiteral("Source:"), std_ui, main, false);
    combo_area = new QWidget(manager_body);
    auto* combo = new QVBoxLayout(combo_area);
    combo->setContentsMargins(0, 0, 0, 0);
    _build_source_ui(combo_area, combo, QStringLiteral("Source A:"), combo_a, batch.combo_a, true);
    auto* line = new QFrame(combo_area);
    line->setFixedHeight(2);
    line->setStyleSheet(QStringLiteral("background-color: #444;"));
    combo->addWidget(line);
    _build_source_ui(combo_area, combo, QStringLiteral("Source B:"), combo_b, batch.combo_b, true);
    body->addWidget(combo_area);

    auto* foot = new QHBoxLayout();
    auto* group_label = new QLabel(QStringLiteral("Group Size:"), manager_body);
    bind_tooltip(group_label,
                 QStringLiteral("Number of chunks to combine into one sub-agent task (e.g. 2 = each "
                                "agent gets 2 chunks)."));
    foot->addWidget(group_label);
    group_size_entry = new QLineEdit(QString::number(batch.grouping_factor), manager_body);
    group_size_entry->setFixedWidth(50);
    connect(group_size_entry, &QLineEdit::textEdited, this, [this] { calculate_est_agents(true); });
    foot->addWidget(group_size_entry);
    sequential_check = new QCheckBox(QStringLiteral("\U0001F517 Sequential Context"), manager_body);
    sequential_check->setChecked(batch.creative_mode);
    bind_tooltip(sequential_check,
                 QStringLiteral("When grouping chunks, pass previous chunks as context so each "
                                "sub-agent sees prior results."));
    foot->addWidget(sequential_check);
    foot->addStretch(1);
    // The figures on a line of their own, so that the hint is never cut.
    auto* figures = new QHBoxLayout();
    estimate_label = new QLabel(QString::fromLatin1(core::ESTIMATE_START_TEXT), manager_body);
    estimate_label->setStyleSheet(text_colour_style(QStringLiteral("#aaa")));
    figures->addWidget(estimate_label);
    figures->addSpacing(12);
    runtime_hint = new QLabel(qs(core::runtime_hint(data.manager_estimates())), manager_body);
    runtime_hint->setStyleSheet(text_colour_style(QStringLiteral("#888")));
    bind_tooltip(runtime_hint,
                 QStringLiteral("From last run. Per agent = average time per sub-agent; Total = sum "
                                "of all sub-agent runtimes. Run a test to populate."));
    figures->addWidget(runtime_hint);
    figures->addStretch(1);
    auto* max_label = new QLabel(QStringLiteral("Test Agents Max:"), manager_body);
    bind_tooltip(
        max_label,
        QStringLiteral("Maximum number of sub-agents to run when using Test Run (limits cost and time)."));
    foot->addWidget(max_label);
    max_agents_entry = new QLineEdit(QString::number(data.max_agents_for_test()), manager_body);
    max_agents_entry->setFixedWidth(60);
    foot->addWidget(max_agents_entry);
    body->addLayout(foot);
    body->addLayout(figures);
    col->addWidget(manager_body);
    manager_body->setVisible(batch.enabled);
    const bool combinatorial = batch.strategy.find("Combinatorial") != std::string::npos;
    combo_area->setVisible(combinatorial);
    std_ui.row->setVisible(!combinatorial);
    return frame;
}

void WorkerConfigWindow::_build_source_ui(QWidget* parent, QVBoxLayout* layout, const QString& label_text,
                                          SourceBlockUi& block, const core::FanOutSource& values,
                                          bool include_strategy) {
    block.row = new QWidget(parent);
    auto* row = new QHBoxLayout(block.row);
    row->setContentsMargins(0, 0, 0, 0);
    block.label = new QLabel(label_text, block.row);
    block.label->setFixedWidth(70);
    row->addWidget(block.label);
    block.target = values.target;
    block.target_list = new QComboBox(block.row);
    block.target_list->setFixedWidth(180);
    connect(block.target_list, &QComboBox::activated, this, [this, &block](int index) {
        block.target = str(block.target_list->itemText(index));
        calculate_est_agents();
    });
    row->addWidget(block.target_list);
    if (include_strategy) {
        block.strategy_list = new QComboBox(block.row);
        block.strategy_list->setFixedWidth(130);
        fill_choices(block.strategy_list, core::FanOutStrategy::source_labels(), values.strategy);
        connect(block.strategy_list, &QComboBox::currentTextChanged, this,
                [this, &block] { _on_sub_strategy_change(block); });
        row->addWidget(block.strategy_list);
    }
    block.value_label = new QLabel(QStringLiteral("Val:"), block.row);
    block.value_label->setFixedWidth(60);
    row->addWidget(block.value_label);
    block.value = new QLineEdit(qs(values.threshold), block.row);
    block.value->setFixedWidth(120);
    connect(block.value, &QLineEdit::textEdited, this, [this] { calculate_est_agents(true); });
    row->addWidget(block.value);
    block.skip_header = new QCheckBox(QStringLiteral("Skip Header?"), block.row);
    block.skip_header->setFixedWidth(100);
    block.skip_header->setChecked(values.skip_header);
    bind_tooltip(block.skip_header,
                 QStringLiteral("For table/data sources: skip the first row (header) when "
                                "splitting into chunks so only data rows are sent to sub-agents."));
    row->addWidget(block.skip_header);
    // At least 60 pixels wide; the emoji and the word would not fit in exactly 60.
    block.regex_button =
        coloured_button(block.row, QStringLiteral("\u2728 Regex"), QStringLiteral("#550055"));
    block.regex_button->setMinimumWidth(60);
    connect(block.regex_button, &QPushButton::clicked, this, [this, &block] { ai_suggest_regex(block); });
    row->addWidget(block.regex_button);
    block.detect_button =
        coloured_button(block.row, QStringLiteral("\U0001F50D Detect"), QStringLiteral("#004488"));
    block.detect_button->setMinimumWidth(60);
    connect(block.detect_button, &QPushButton::clicked, this, [this, &block] { auto_detect_headers(block); });
    row->addWidget(block.detect_button);
    row->addStretch(1);
    layout->addWidget(block.row);
    _update_source_ui_state(block, values.strategy);
}

// ---- deferred start, close and geometry ------------------------------------------------

void WorkerConfigWindow::_deferred_init() {
    if (closing()) return;
    refresh_source_list();
    check_local_model_constraints();
    update_batch_placeholder(fan_out_mode->currentText());
    sync_text_to_kb();
    initialised = true;
}

void WorkerConfigWindow::_save_geometry() {
    const std::string geometry = geometry_text(*this);
    core.graph().update_node(node, [&](core::NodeRecord& record) { record.set_config_geometry(geometry); });
}

void WorkerConfigWindow::close_animate() {
    if (closing()) return;
    if (!close_done) {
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

core::BatchConfig WorkerConfigWindow::panel_values() const {
    core::BatchConfig c;
    c.enabled = manager_switch->isChecked();
    c.strategy = str(fan_out_mode->currentText());
    c.threshold = core::saved_threshold(str(std_ui.value->text()));
    c.target_source = std_ui.target;
    c.skip_header = std_ui.skip_header->isChecked();
    c.creative_mode = sequential_check->isChecked();
    c.grouping_factor = core::grouping_factor_of(str(group_size_entry->text()));
    auto source = [](const SourceBlockUi& block) {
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
    f.custom_safety = safety_custom->isChecked();
    for (const auto& [category, menu] : safety_menus) f.safety[category] = str(menu->currentText());
    support::json ordered = support::json::object();
    for (const auto& category : core::SAFETY_CATEGORIES) ordered[category.key] = f.safety[category.key];
    f.safety = std::move(ordered);
    f.batch = panel_values();
    f.max_agents_for_test = str(max_agents_entry->text());
    return f;
}

void WorkerConfigWindow::save_and_close() {
    const core::WorkerForm f = form();
    core::NodeRecord saved;
    core.graph().update_node(node, [&](core::NodeRecord& record) {
        core::write_saved_settings(record, f);
        saved = record;
    });
    _save_geometry();
    if (hooks.update_cb) hooks.update_cb(saved);
    close_animate();
}

// ---- model list and local models --------------------------------------------------------

void WorkerConfigWindow::update_model_list() {
    if (closing()) return;
    const std::vector<std::string> options = config::MODEL_OPTIONS.get();
    fill_choices(model_menu, options, core::model_after_update(chosen_model(), options));
    const std::string improve =
        core::auto_improve_after_update(str(auto_improve_menu->currentText()), options);
    fill_choices(auto_improve_menu, core::auto_improve_choices(improve, options), improve);
    const std::string frame = core::frame_after_update(str(frame_menu->currentText()), options);
    fill_choices(frame_menu, core::frame_choices(options), frame);
    check_local_model_constraints();
}

void WorkerConfigWindow::check_local_model_constraints() {
    if (closing()) return;
    legend_label->setText(qs(core::legend_for(chosen_model())));
    update_resource_states();
}

void WorkerConfigWindow::toggle_safety_ui() {
    const bool custom = safety_custom->isChecked();
    for (const auto& entry : safety_menus) entry.second->setEnabled(custom);
}

// ---- the source list -------------------------------------------------------------------

void WorkerConfigWindow::refresh_source_list() {
    if (closing()) return;
    while (QLayoutItem* item = source_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    rows.clear();
    core::SourceListInput input;
    core.graph().read(
        [&](const std::vector<core::NodeRecord>& nodes, const std::vector<core::ConnectionRecord>& edges) {
            for (const core::ConnectionRecord& edge : edges) {
                if (edge.target != node) continue;
                for (const core::NodeRecord& n : nodes) {
                    if (n.id() == edge.source) {
                        input.incoming.push_back({n.id(), n.title()});
                        break;
                    }
                }
            }
        });
    input.cabinet_keys = core.cabinet().keys();
    input.prompt = prompt_text();
    input.cached = cache_set;
    input.filter = str(filter_entry->text());
    input.expanded = expanded;
    const core::PromptIndex prompt(input.prompt);
    QWidget* list = source_scroll->widget();
    for (const core::SourceListItem& item : core::build_source_list(input)) {
        if (item.kind == core::SourceListItem::Kind::Heading) {
            source_layout->addWidget(pane_heading(list, qs(item.text), qs(item.colour), 11));
        } else {
            _draw_resource_row(item, prompt, source_layout);
        }
    }
    source_layout->addStretch(1);
    QTimer::singleShot(LABEL_CUT_DELAY_MS, this, [this] { _cut_labels(); });
}

void WorkerConfigWindow::_draw_resource_row(const core::SourceListItem& item, const core::PromptIndex& prompt,
                                            QVBoxLayout* layout) {
    QWidget* list = source_scroll->widget();
    auto* frame = new SourceRowFrame(list);
    frame->setObjectName(QStringLiteral("source_row"));
    const std::string state = core::item_state(prompt, item.key, item.type, cache_set);
    if (item.folder && item.used_child && state.empty()) {
        frame->setStyleSheet(QStringLiteral("QFrame#source_row { border: 1px solid %1; }")
                                 .arg(QLatin1String(core::USED_CHILD_BORDER)));
    }
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(2);
    RowWidgets widgets;
    widgets.frame = frame;
    widgets.type = item.type;
    widgets.full_label = qs(item.full_label());
    widgets.name_lbl = new QLabel(widgets.full_label, frame);
    widgets.name_lbl->setMinimumWidth(10);
    widgets.name_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(widgets.name_lbl, 1);
    if (item.folder) {
        widgets.folder_button =
            new QPushButton(item.open ? QStringLiteral("\u25BC") : QStringLiteral("\u25B6"), frame);
        widgets.folder_button->setFixedWidth(20);
        widgets.folder_button->setFlat(true);
        widgets.folder_button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; } QPushButton:hover { "
                           "background: #444; }"));
        connect(widgets.folder_button, &QPushButton::clicked, this,
                [this, root = item.key] { toggle_folder(root); });
        row->addWidget(widgets.folder_button);
    } else {
        row->addSpacing(20);
    }
    if (item.child) row->addSpacing(20);
    auto button = [&](const char* text, const char* mode) {
        auto* b = new QPushButton(QString::fromUtf8(text), frame);
        b->setFixedSize(30, 24);
        connect(b, &QPushButton::clicked, this,
                [this, key = item.key, type = item.type, mode = std::string(mode)] {
                    toggle_item(key, mode, type);
                });
        row->addWidget(b);
        return b;
    };
    widgets.btn_inj = button("\U0001F489", core::MODE_INJECT);
    widgets.btn_rag = button("\U0001F4D1", core::MODE_RAG);
    widgets.btn_cache = button("\U0001F9E0", core::MODE_CACHE);
    set_button_fill(widgets.btn_inj, mode_colour(state, core::MODE_INJECT, core::INJECT_ON_COLOUR).c_str());
    set_button_fill(widgets.btn_rag, mode_colour(state, core::MODE_RAG, core::RAG_ON_COLOUR).c_str());
    if (orvex::is_local_model(chosen_model())) {
        widgets.btn_cache->setEnabled(false);
        set_button_fill(widgets.btn_cache, core::CACHE_DISABLED_COLOUR);
    } else {
        set_button_fill(widgets.btn_cache,
                        mode_colour(state, core::MODE_CACHE, core::CACHE_ON_COLOUR).c_str());
    }
    QLabel* label = widgets.name_lbl;
    const std::string full = item.full_label();
    frame->on_resize = [frame, label, full] {
        try {
            label->setText(
                qs(core::truncate_label_for_width(full, core::label_width_for_row(frame->width()))));
        } catch (const std::exception&) {
        }
    };
    layout->addWidget(frame);
    rows[item.key] = widgets;
}

void WorkerConfigWindow::_cut_labels() {
    if (closing()) return;
    for (auto& [key, widgets] : rows) {
        widgets.name_lbl->setText(qs(core::truncate_label_for_width(
            str(widgets.full_label), core::label_width_for_row(widgets.frame->width()))));
    }
}

void WorkerConfigWindow::update_resource_states() {
    if (closing()) return;
    const std::string text = prompt_text();
    const core::PromptIndex prompt(text);
    const bool local = orvex::is_local_model(chosen_model());
    for (auto& [key, widgets] : rows) {
        try {
            const std::string state = core::item_state(prompt, key, widgets.type, cache_set);
            set_button_fill(widgets.btn_inj,
                            mode_colour(state, core::MODE_INJECT, core::INJECT_ON_COLOUR).c_str());
            set_button_fill(widgets.btn_rag, mode_colour(state, core::MODE_RAG, core::RAG_ON_COLOUR).c_str());
            widgets.btn_cache->setEnabled(!local);
            set_button_fill(widgets.btn_cache,
                            local ? core::CACHE_DISABLED_COLOUR
                                  : mode_colour(state, core::MODE_CACHE, core::CACHE_ON_COLOUR).c_str());
        } catch (const std::exception&) {
        }
    }
}

void WorkerConfigWindow::toggle_folder(const std::string& root) {
    if (!expanded.erase(root)) expanded.insert(root);
    refresh_source_list();
}

void WorkerConfigWindow::toggle_item(const std::string& key, const std::string& target,
                                     const std::string& type) {
    const std::string state = core::item_state(core::PromptIndex(prompt_text()), key, type, cache_set);
    if (state == core::MODE_CACHE) {
        cache_set.erase(key);
    } else if (!state.empty()) {
        _remove_tag_from_text(key, type);
    }
    if (state == target) {
        update_resource_states();
        return;
    }
    if (target == core::MODE_CACHE) {
        if (!orvex::is_local_model(chosen_model())) cache_set.insert(key);
    } else {
        QTextCursor cursor = prompt_editor->textCursor();
        cursor.insertText(qs(core::insertion_text(key, type, target, str(custom_tag_entry->text()))));
        prompt_editor->setTextCursor(cursor);
        prompt_editor->ensureCursorVisible();
        prompt_editor->setFocus();
    }
    sync_text_to_kb();
}

void WorkerConfigWindow::_remove_tag_from_text(const std::string& key, const std::string& type) {
    QString text = prompt_editor->toPlainText();
    CodePointIndex index(text);
    std::vector<core::TextRange> blocks;
    for (const auto& mark : block_marks) {
        blocks.push_back(
            {index.to_cp(mark.cursor.selectionStart()), index.to_cp(mark.cursor.selectionEnd())});
    }
    const auto removals = core::tag_removals(str(text), key, type, blocks);
    if (removals.empty()) return;
    QTextCursor cursor(prompt_editor->document());
    cursor.beginEditBlock();
    for (const core::TextRange& cut : removals) {
        const CodePointIndex now(prompt_editor->toPlainText());
        cursor.setPosition(now.to_utf16(cut.start));
        cursor.setPosition(now.to_utf16(cut.end), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
}

// ---- the prompt's blocks and marks ---------------------------------------------------------

void WorkerConfigWindow::_on_key_release() {
    rescan_timer->start(RESCAN_DELAY_MS);
}

void WorkerConfigWindow::_apply_marks() {
    QList<QTextEdit::ExtraSelection> all;
    for (const auto* marks : {&block_marks, &missing_marks, &spelling_marks}) {
        for (const auto& mark : *marks) all.append(mark);
    }
    prompt_editor->setExtraSelections(all);
}

std::vector<QString> WorkerConfigWindow::marked(const std::string& mark) const {
    const std::vector<QTextEdit::ExtraSelection>* marks = mark == "source_block"   ? &block_marks
                                                          : mark == "missing_file" ? &missing_marks
                                                                                   : &spelling_marks;
    std::vector<QString> texts;
    for (const auto& m : *marks) texts.push_back(m.cursor.selectedText().replace(QChar(0x2029), QChar('\n')));
    return texts;
}

void WorkerConfigWindow::sync_text_to_kb() {
    if (rescanning || closing()) return;
    rescanning = true;
    rescan_timer->stop();
    const QString text = prompt_editor->toPlainText();
    const CodePointIndex index(text);
    const orvex::FileCabinet& cabinet = core.cabinet();
    const auto blocks =
        core::find_source_blocks(str(text), [&](const std::string& key) { return cabinet.contains(key); });
    block_marks.clear();
    missing_marks.clear();
    QTextCharFormat block_format;
    block_format.setBackground(QColor(QString::fromLatin1(SOURCE_BLOCK_FILL)));
    block_format.setForeground(QColor(QString::fromLatin1(SOURCE_BLOCK_TEXT)));
    QTextCharFormat missing_format;
    missing_format.setBackground(QColor(QString::fromLatin1(MISSING_FILL)));
    missing_format.setForeground(QColor(QString::fromLatin1(MISSING_TEXT)));
    missing_format.setFontUnderline(true);
    for (const core::SourceBlock& block : blocks) {
        QTextEdit::ExtraSelection mark =
            text_mark(prompt_editor->document(), index, {block.start, block.end}, block_format);
        block_marks.push_back(mark);
        if (block.missing) {
            mark.format = missing_format;
            missing_marks.push_back(mark);
        }
    }
    _apply_marks();
    update_resource_states();
    _refresh_target_list();
    rescanning = false;
}

bool WorkerConfigWindow::handle_atomic_delete(bool backspace) {
    std::vector<core::TextRange> blocks;
    for (const auto& mark : block_marks) {
        const int start = mark.cursor.selectionStart();
        const int end = mark.cursor.selectionEnd();
        if (end > start) blocks.push_back({static_cast<size_t>(start), static_cast<size_t>(end)});
    }
    const auto found =
        core::block_to_delete(blocks, static_cast<size_t>(prompt_editor->textCursor().position()), backspace);
    if (!found) return false;
    QTextCursor cursor(prompt_editor->document());
    cursor.setPosition(static_cast<int>(found->start));
    cursor.setPosition(static_cast<int>(found->end), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    sync_text_to_kb();
    return true;
}

// ---- Auto-Improve and spell check ------------------------------------------------------------

void WorkerConfigWindow::ai_improve() {
    const auto request =
        core::improve_request(str(prompt_editor->toPlainText()), str(auto_improve_menu->currentText()),
                              str(frame_menu->currentText()), config::MODEL_OPTIONS.get());
    if (!request) {
        status_line->setText(QString::fromLatin1(core::IMPROVE_NEEDS_TEXT));
        return;
    }
    last_prompt_state = prompt_editor->toPlainText();
    undo_button->setEnabled(true);
    improve_button->setText(QStringLiteral("Thinking..."));
    improve_button->setEnabled(false);
    status_line->clear();
    std::shared_ptr<const orvex::ModelRouter> router = core.hub()->step_router();
    const UiHandle here(this);
    core.tasks().start_for_result<std::string>(
        "Auto-Improve",
        [router, request = *request](support::TaskContext&) {
            try {
                const orvex::DataAnalyst improver(router, request.model);
                return core::improved_prompt(improver.improve_prompt(request.sent, core::IMPROVE_CONTEXT),
                                             request.blocks);
            } catch (const std::exception& e) {
                return core::improve_failure(e.what());
            }
        },
        [here, this](std::string text) {
            here.post([this, text = std::move(text)] {
                if (closing()) return;
                _apply_improvement(text);
            });
        });
}

void WorkerConfigWindow::_apply_improvement(const std::string& text) {
    QTextCursor cursor(prompt_editor->document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(qs(text));
    _finish_improvement();
}

void WorkerConfigWindow::_finish_improvement() {
    improve_button->setText(QStringLiteral("\u2728 Auto-Improve"));
    improve_button->setEnabled(true);
    QTimer::singleShot(IMPROVE_RESCAN_MS, this, [this] { sync_text_to_kb(); });
}

void WorkerConfigWindow::undo_improve() {
    if (!last_prompt_state) return;
    QTextCursor cursor(prompt_editor->document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(*last_prompt_state);
    undo_button->setEnabled(false);
}

void WorkerConfigWindow::check_spelling() {
    if (!spell_available()) {
        status_line->setText(QString::fromLatin1(core::SPELL_MISSING));
        return;
    }
    spelling_marks.clear();
    if (!speller) speller = std::make_unique<core::SpellChecker>();
    speller->add_words(learner->custom_words);
    const QString qtext = prompt_editor->toPlainText();
    const std::string text = str(qtext);
    const CodePointIndex index(qtext);
    QTextCharFormat format;
    format.setForeground(QColor(QString::fromLatin1(MISSPELLED_TEXT)));
    format.setFontUnderline(true);
    size_t count = 0;
    for (const std::string& word : speller->unknown(core::spell_check_words(text))) {
        for (const core::TextRange& at : core::occurrences_of(text, word)) {
            spelling_marks.push_back(text_mark(prompt_editor->document(), index, at, format));
            ++count;
        }
    }
    _apply_marks();
    status_line->setText(qs(core::spell_status(count)));
}

// ---- test run -------------------------------------------------------------------------------

void WorkerConfigWindow::_append_output(const QString& line) {
    if (line.isEmpty()) return;
    QTextCursor cursor = test_output->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    test_output->setTextCursor(cursor);
    test_output->ensureCursorVisible();
}

void WorkerConfigWindow::run_test() {
    if (!hooks.has_history || !hooks.run_node_callback) {
        if (core::Prompter* prompter = core.prompter())
            prompter->show_info("Test Run", core::TEST_NOT_AVAILABLE);
        return;
    }
    const core::WorkerForm f = form();
    core.graph().update_node(node, [&](core::NodeRecord& record) { core::write_test_settings(record, f); });
    test_output->clear();
    _append_output(qs(core::test_start_line(node, f.title)));
    test_status->setText(QString::fromLatin1(core::TEST_RUNNING));

    struct Outcome {
        std::optional<core::RunNodeEntry> entry;
        std::string status;  // when there is no entry
        std::string error;   // reading the history failed
    };
    const UiHandle here(this);
    core::HistoryManager* history = &core.history();
    core.tasks().start("Worker test", [run = hooks.run_node_callback, id = node, history, here,
                                       this](support::TaskContext&) {
        std::optional<std::string> run_id;
        try {
            run_id = run(id, core::TEST_RUN_LABEL);
        } catch (const std::exception& e) {
            support::log_line(std::string("[Test] Run failed: ") + e.what());
        }
        Outcome outcome;
        try {
            if (!run_id) {
                outcome.status = core::TEST_NO_ENTRY;
            } else {
                // The run this test started, current or not by now.
                std::optional<core::RunRecord> record = history->current_run_copy();
                if (record && record->run_id != *run_id) record.reset();
                if (!record) {
                    for (const auto& r : history->history_snapshot()) {
                        if (r && r->run_id == *run_id) record = *r;
                    }
                }
                if (!record) {
                    outcome.status = core::TEST_NO_HISTORY;
                } else if (const core::RunNodeEntry* entry = record->find_node(std::to_string(id))) {
                    outcome.entry = *entry;
                } else {
                    outcome.status = core::TEST_NO_ENTRY;
                }
            }
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        here.post([this, outcome = std::move(outcome)] {
            if (closing()) return;
            if (!outcome.error.empty()) {
                _append_output(qs("[Test] Error reading history: " + outcome.error));
            } else if (!outcome.entry) {
                test_status->setText(qs(outcome.status));
            } else {
                test_output->clear();
                _append_output(qs(core::test_result_text(*outcome.entry)));
                test_status->setText(qs(core::test_status_line(*outcome.entry)));
                _refresh_manager_runtime_hint();
                tabs->setCurrentIndex(2);
            }
        });
    });
}

void WorkerConfigWindow::open_in_job_monitor() {
    try {
        if (hooks.open_job_monitor) hooks.open_job_monitor();
    } catch (const std::exception&) {
    }
}

void WorkerConfigWindow::clear_test_output() {
    test_output->clear();
    test_status->clear();
}

// ---- fan-out panel ----------------------------------------------------------------------------

void WorkerConfigWindow::_update_source_ui_state(SourceBlockUi& block, const std::string& strategy) {
    const core::StrategyUi look = core::strategy_ui(strategy);
    block.value->setEnabled(true);
    block.skip_header->setVisible(false);
    block.regex_button->setVisible(false);
    block.detect_button->setVisible(false);
    block.value_label->setText(qs(look.value_label));
    if (look.fixed_value) {
        block.value->setText(qs(*look.fixed_value));
        block.value->setEnabled(false);
    }
    block.skip_header->setVisible(look.skip_header);
    block.regex_button->setVisible(look.pattern_buttons);
    block.detect_button->setVisible(look.pattern_buttons);
}

void WorkerConfigWindow::_on_sub_strategy_change(SourceBlockUi& block) {
    _update_source_ui_state(block, str(block.strategy_list->currentText()));
    calculate_est_agents();
}

void WorkerConfigWindow::toggle_batch_ui() {
    if (closing()) return;
    const bool on = manager_switch->isChecked();
    manager_body->setVisible(on);
    if (on) update_batch_placeholder(fan_out_mode->currentText());
}

void WorkerConfigWindow::update_batch_placeholder(const QString& choice) {
    if (closing()) return;
    if (choice.contains(QStringLiteral("Combinatorial"))) {
        std_ui.row->setVisible(false);
        combo_area->setVisible(true);
    } else {
        combo_area->setVisible(false);
        std_ui.row->setVisible(true);
        _update_source_ui_state(std_ui, str(choice));
    }
    _refresh_target_list();
    calculate_est_agents();
}

void WorkerConfigWindow::_set_valid_target(SourceBlockUi& block, const std::vector<std::string>& options) {
    block.target = core::valid_target(block.target, options);
    fill_choices(block.target_list, options, block.target);
}

void WorkerConfigWindow::_refresh_target_list() {
    if (closing() || !manager_switch->isChecked()) return;
    const orvex::FileCabinet& cabinet = core.cabinet();
    const std::vector<std::string> files = core::plain_file_targets(
        prompt_text(), [&](const std::string& key) { return cabinet.contains(key); });
    if (fan_out_mode->currentText().contains(QStringLiteral("JSON"))) {
        std::map<core::NodeId, std::string> titles;
        std::vector<core::ConnectionRecord> edges;
        core.graph().read([&](const std::vector<core::NodeRecord>& nodes,
                              const std::vector<core::ConnectionRecord>& connections) {
            for (const core::NodeRecord& n : nodes) titles.emplace(n.id(), n.title());
            edges = connections;
        });
        _set_valid_target(std_ui, core::json_targets(node, titles, edges));
    } else {
        for (SourceBlockUi* block : {&std_ui, &combo_a, &combo_b}) _set_valid_target(*block, files);
    }
    calculate_est_agents();
}

core::EstimateRequest WorkerConfigWindow::estimate_request() const {
    core::EstimateRequest request;
    const std::string mode = str(fan_out_mode->currentText());
    request.combinatorial = mode.find("Combinatorial") != std::string::npos;
    request.main = {mode, std_ui.target, str(std_ui.value->text())};
    request.a = {str(combo_a.strategy_list->currentText()), combo_a.target, str(combo_a.value->text())};
    request.b = {str(combo_b.strategy_list->currentText()), combo_b.target, str(combo_b.value->text())};
    request.group_size = str(group_size_entry->text());
    return request;
}

void WorkerConfigWindow::calculate_est_agents(bool debounced) {
    if (closing()) return;
    if (debounced) {
        estimate_timer->start(ESTIMATE_DEBOUNCE_MS);
        return;
    }
    estimate_timer->stop();
    _start_estimate();
}

// Counting reads the whole target entry (a table of many megabytes, maybe),
// so it runs on a task; only the newest request's answer is shown.
void WorkerConfigWindow::_start_estimate() {
    if (closing()) return;
    const std::uint64_t sequence = ++estimate_sequence;
    const UiHandle here(this);
    core.tasks().start_for_result<std::string>(
        "Estimate agents",
        [cabinet = core.stores().shared_cabinet(), cache = estimate_cache,
         request = estimate_request()](support::TaskContext&) {
            const long long raw = core::raw_estimate(*cabinet, request, cache.get());
            return core::estimate_text(raw, core::group_size_of(request.group_size));
        },
        [here, this, sequence](std::string text) {
            here.post([this, sequence, text = std::move(text)] {
                ++estimates_done;
                if (closing() || sequence != estimate_sequence) return;
                estimate_label->setText(qs(text));
            });
        });
}

void WorkerConfigWindow::_refresh_manager_runtime_hint() {
    if (closing()) return;
    const auto record = core.graph().node(node);
    if (record) runtime_hint->setText(qs(core::runtime_hint(record->data().manager_estimates())));
}

void WorkerConfigWindow::ai_suggest_regex(SourceBlockUi& block) {
    const std::optional<std::string> content = core.cabinet().get(block.target);
    if (!content) return;
    const std::string sample = core::regex_sample(*content);
    std::optional<std::string> intent;
    if (hooks.ask_text) {
        intent = hooks.ask_text("AI Regex", "Describe the header format:");
    } else {
        bool ok = false;
        const QString answer = QInputDialog::getText(this, QStringLiteral("AI Regex"),
                                                     QStringLiteral("Describe the header format:"),
                                                     QLineEdit::Normal, QString(), &ok);
        if (ok) intent = str(answer);
    }
    if (!intent || intent->empty()) return;
    const UiHandle here(this);
    QLineEdit* field = block.value;
    core.tasks().start_for_result<std::string>(
        "Suggest pattern",
        [analyst = analyst, sample, intent = *intent](support::TaskContext&) {
            return analyst->suggest_regex(sample, intent);
        },
        [here, this, field](std::string pattern) {
            here.post([this, field, pattern = std::move(pattern)] {
                if (closing()) return;
                field->setText(qs(pattern));
                calculate_est_agents();
            });
        });
}

void WorkerConfigWindow::auto_detect_headers(SourceBlockUi& block) {
    auto append = [this](const char* message) {
        QTextCursor cursor(prompt_editor->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromLatin1(message));
    };
    const std::optional<std::string> content = core.cabinet().get(block.target);
    if (!content) {
        append(core::HEADER_NO_TARGET);
        return;
    }
    const std::vector<core::HeaderCandidate> candidates = core::header_candidates(*content);
    if (candidates.empty()) {
        append(core::HEADER_NONE_FOUND);
        return;
    }
    auto* chooser = new OrvexWindow(this, 400, 600, QStringLiteral("Detected Patterns"));
    chooser->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    patterns_window = chooser;
    auto* col = new QVBoxLayout(chooser);
    col->addWidget(
        pane_heading(chooser, QStringLiteral("Select a Pattern to Use"), QStringLiteral("white"), 14));
    auto* scroll = new QScrollArea(chooser);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* buttons = new QVBoxLayout(list);
    QLineEdit* field = block.value;
    for (const core::HeaderCandidate& candidate : candidates) {
        auto* button = new QPushButton(button_label(core::candidate_label(candidate)), list);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background-color: #333; text-align: left; padding: 4px; }"));
        connect(button, &QPushButton::clicked, this, [this, chooser, field, text = candidate.text] {
            field->setText(qs(core::pattern_for_candidate(text)));
            calculate_est_agents();
            chooser->close_animate();
        });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    scroll->setWidget(list);
    col->addWidget(scroll, 1);
}

}  // namespace ui
