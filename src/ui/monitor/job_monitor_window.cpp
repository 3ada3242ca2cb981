#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/monitor/job_monitor_parts.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

using namespace job_monitor;

namespace {

using core::monitor::Style;

// A scrolling column of buttons; the stretch at its end keeps them at the top.
QVBoxLayout* scrolling_column(QWidget* parent, QVBoxLayout* into) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setAttribute(Qt::WA_TranslucentBackground);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(4);
    column->addStretch(1);
    into->addWidget(scroll, 1);
    return column;
}

}  // namespace

namespace job_monitor {

QFont courier(int size, bool bold, bool italic) {
    QFont font(QStringLiteral("Courier"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// The text of a selection or document range, with line breaks as "\n".
QString plain(QString text) {
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}
}  // namespace job_monitor

// ---- retention dialog ----------------------------------------------------------------

LogSettingsDialog::LogSettingsDialog(QWidget* parent, long long current_days,
                                     std::function<void(long long)> callback)
    : OrvexWindow(parent, 300, 200, QStringLiteral("Log Retention Settings")),
      update_cb(std::move(callback)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->addWidget(heading_label(this, QStringLiteral("Log Retention"), 14));
    column->addWidget(new QLabel(QStringLiteral("Delete logs older than (days):"), this));
    entry = new QLineEdit(QString::number(current_days), this);
    entry->setFixedWidth(100);
    column->addWidget(entry);
    // "&&": a single "&" would mark a shortcut key.
    save_button = new QPushButton(QStringLiteral("Save && Prune Now"), this);
    save_button->setStyleSheet(accent_button_style());
    column->addWidget(save_button);
    status = new QLabel(this);
    status->setFont(QFont(QStringLiteral("Arial"), 10));
    status->setStyleSheet(text_colour_style(QStringLiteral("grey")));
    column->addWidget(status);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(entry, &QLineEdit::returnPressed, this, [this] { save(); });
    raise();
}

void LogSettingsDialog::save() {
    if (closing()) return;
    const auto days = core::monitor::parse_retention_days(entry->text().toStdString());
    if (!days) {
        status->setText(QString::fromLatin1(core::monitor::RETENTION_ERROR));
        return;
    }
    if (update_cb) update_cb(*days);
    close_animate();
}

// ---- the monitor -----------------------------------------------------------------------

JobMonitorWindow::JobMonitorWindow(QWidget* parent, core::HistoryManager& history_manager,
                                   MonitorCallbacks cbs, core::Prompter* prompter)
    : OrvexWindow(parent, MONITOR_WIDTH, MONITOR_HEIGHT, QString::fromUtf8(core::monitor::MONITOR_TITLE)),
      history(history_manager),
      callbacks(std::move(cbs)),
      own_prompter(prompter_for(prompter, this)),
      prompter(own_prompter.get()) {
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    auto column_frame = [this, columns](const char* name, const char* colour, int stretch) {
        auto* frame = new QFrame(this);
        frame->setObjectName(QString::fromLatin1(name));
        frame->setStyleSheet(background_style(QStringLiteral("QFrame#%1").arg(QLatin1String(name)),
                                              QString::fromLatin1(colour)));
        columns->addWidget(frame, stretch);
        auto* column = new QVBoxLayout(frame);
        column->setContentsMargins(6, 8, 6, 6);
        column->setSpacing(5);
        return std::make_pair(frame, column);
    };

    auto [runs_frame, runs] = column_frame("monitor_runs", "#222", 1);
    runs->addWidget(heading_label(runs_frame, QStringLiteral("RUN HISTORY"), 12));
    stop_button = make_button(runs_frame, QString::fromUtf8(STOP_RUN_LABEL), QStringLiteral("#880000"), 0);
    stop_button->setEnabled(false);
    runs->addWidget(stop_button);
    auto* run_tools = new QHBoxLayout();
    delete_button = make_button(runs_frame, QStringLiteral("Delete"), QStringLiteral("#444"), 60);
    clear_button = make_button(runs_frame, QStringLiteral("Clear Cancelled"), QStringLiteral("#663300"), 100);
    run_tools->addWidget(delete_button);
    run_tools->addWidget(clear_button);
    run_tools->addStretch(1);
    runs->addLayout(run_tools);
    settings_button = make_button(runs_frame, QStringLiteral("\u2699 Settings"), QStringLiteral("#333"), 80);
    auto* settings_row = new QHBoxLayout();
    settings_row->addWidget(settings_button);
    settings_row->addStretch(1);
    runs->addLayout(settings_row);
    run_column = scrolling_column(runs_frame, runs);

    auto [nodes_frame, nodes] = column_frame("monitor_nodes", "#2b2b2b", 1);
    nodes->addWidget(heading_label(nodes_frame, QStringLiteral("NODES"), 12));
    node_column = scrolling_column(nodes_frame, nodes);

    auto [output_frame, output] = column_frame("monitor_output", "#333", 3);
    auto* switch_row = new QHBoxLayout();
    switch_row->setSpacing(0);
    output_tab = make_button(output_frame, QStringLiteral("Output"), QStringLiteral("#1F6AA5"), 100);
    audit_tab = make_button(output_frame, QStringLiteral("Input Audit"), QStringLiteral("#444"), 100);
    switch_row->addWidget(output_tab);
    switch_row->addWidget(audit_tab);
    switch_row->addStretch(1);
    output->addLayout(switch_row);
    // Two rows: the six buttons side by side would not fit the column at the window's least width.
    auto* tools = new QHBoxLayout();
    auto* edit_tools = new QHBoxLayout();
    copy_html_button =
        make_button(output_frame, QString::fromUtf8(COPY_HTML_LABEL), QStringLiteral("#444"), 90);
    copy_text_button =
        make_button(output_frame, QString::fromUtf8(COPY_TEXT_LABEL), QStringLiteral("#333"), 90);
    clean_button =
        make_button(output_frame, QString::fromUtf8(CLEAN_DATA_LABEL), QStringLiteral("#005500"), 90);
    edit_button = make_button(output_frame, QString::fromUtf8(EDIT_COPY_LABEL), QStringLiteral("#444"), 90);
    validate_button =
        make_button(output_frame, QString::fromUtf8(VALIDATE_LABEL), QStringLiteral("#333"), 120);
    create_button =
        make_button(output_frame, QString::fromUtf8(CREATE_FILE_LABEL), QStringLiteral("#004488"), 110);
    for (QPushButton* b : {clean_button, validate_button, create_button}) b->setEnabled(false);
    for (QPushButton* b : {copy_html_button, copy_text_button, clean_button}) tools->addWidget(b);
    for (QPushButton* b : {edit_button, validate_button, create_button}) edit_tools->addWidget(b);
    tools->addStretch(1);
    edit_tools->addStretch(1);
    output->addLayout(tools);
    output->addLayout(edit_tools);

    text = new QPlainTextEdit(output_frame);
    text->setFont(courier(font_size));
    text->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: #1d1e1e; color: #DCE4EE; }"));
    text->setContextMenuPolicy(Qt::CustomContextMenu);
    text->installEventFilter(this);
    text->viewport()->installEventFilter(this);
    output->addWidget(text, 1);

    // The styles keep the size the window starts with.
    const int size = font_size;
    styles.resize(static_cast<size_t>(Style::Plain) + 1);
    auto style = [this](Style s) -> QTextCharFormat& { return styles[static_cast<size_t>(s)]; };
    style(Style::H1).setFont(courier(size + 4, true), QTextCharFormat::FontPropertiesAll);
    style(Style::H1).setForeground(QColor("#FF5555"));
    style(Style::H2).setFont(courier(size + 2, true), QTextCharFormat::FontPropertiesAll);
    style(Style::H2).setForeground(QColor("#FF9955"));
    style(Style::Bold).setFont(courier(size, true), QTextCharFormat::FontPropertiesAll);
    style(Style::Bold).setForeground(QColor("#FFD700"));
    style(Style::Italic).setFont(courier(size, false, true), QTextCharFormat::FontPropertiesAll);
    style(Style::Italic).setForeground(QColor("#00FFFF"));
    style(Style::Code).setFont(courier(size), QTextCharFormat::FontPropertiesAll);
    style(Style::Code).setBackground(QColor("#444"));
    style(Style::Code).setForeground(QColor("#FFF"));
    style(Style::InputHighlight).setBackground(QColor("#222244"));
    style(Style::InputHighlight).setForeground(QColor("#AAAAFF"));
    style(Style::RowIssue).setBackground(QColor("#552222"));

    connect(stop_button, &QPushButton::clicked, this, [this] {
        if (callbacks.cancel) callbacks.cancel();
    });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(clear_button, &QPushButton::clicked, this, [this] { clear_cancelled(); });
    connect(settings_button, &QPushButton::clicked, this, [this] { open_settings(); });
    connect(output_tab, &QPushButton::clicked, this, [this] { show_audit(false); });
    connect(audit_tab, &QPushButton::clicked, this, [this] { show_audit(true); });
    connect(copy_html_button, &QPushButton::clicked, this, [this] { copy_html(); });
    connect(copy_text_button, &QPushButton::clicked, this, [this] { copy_plaintext(); });
    connect(clean_button, &QPushButton::clicked, this, [this] { copy_cleaned_data(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { toggle_edit_mode(); });
    connect(validate_button, &QPushButton::clicked, this, [this] { validate_rows(); });
    connect(create_button, &QPushButton::clicked, this, [this] { create_file_from_edit(); });
    connect(text, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { show_context_menu(pos); });

    // The notices only raise a flag, so a run thread never waits for this window.
    history_changes =
        history.changed.connect([flag = changed, handle = UiHandle(this), this](const std::string& run) {
            flag->store(true, std::memory_order_release);
            // A load or a prune replaced the whole history: the lists follow at once.
            if (run.empty()) handle.post([this] { refresh_ui(); });
        });

    refresh_ui();
    timer = new QTimer(this);
    timer->setInterval(MONITOR_TICK_MS);
    connect(timer, &QTimer::timeout, this, [this] { auto_refresh(); });
    QTimer::singleShot(MONITOR_FIRST_TICK_MS, this, [this] {
        auto_refresh();
        timer->start();
    });
}

JobMonitorWindow::~JobMonitorWindow() {
    history_changes.disconnect();
}

void JobMonitorWindow::on_close_request() {
    hide();
}

QPushButton* JobMonitorWindow::make_button(QWidget* parent, const QString& label, const QString& colour,
                                           int width) {
    auto* button = new QPushButton(label, parent);
    // The widths are the least a button takes; a label in a larger font widens it.
    if (width > 0) button->setMinimumWidth(width);
    looks[button] = ButtonLook{label, colour};
    button->setStyleSheet(main_window_button_style(colour));
    return button;
}

void JobMonitorWindow::set_look(QPushButton* button, const QString& colour, std::optional<bool> enabled,
                                const std::optional<QString>& label) {
    ButtonLook& look = looks[button];
    if (label) look.label = *label;
    const bool restyle = look.colour != colour;
    look.colour = colour;
    if (enabled) button->setEnabled(*enabled);
    if (look.flash_shown) return;
    if (button->text() != look.label) button->setText(look.label);
    if (restyle) button->setStyleSheet(main_window_button_style(colour));
}

void JobMonitorWindow::_flash_button(QPushButton* button, const QString& label, const QString& colour) {
    ButtonLook& look = looks[button];
    const unsigned flash = ++look.flash;
    look.flash_shown = true;
    button->setText(label);
    button->setStyleSheet(main_window_button_style(colour));
    QTimer::singleShot(FLASH_MS, button, [this, button, flash] {
        ButtonLook& own = looks[button];
        if (own.flash != flash) return;
        own.flash_shown = false;
        button->setText(own.label);
        button->setStyleSheet(main_window_button_style(own.colour));
    });
}

// ---- lists, for tests -------------------------------------------------------------------------

QPushButton* JobMonitorWindow::run_button(const std::string& run_id) const {
    auto it = run_buttons.find(run_id);
    return it == run_buttons.end() ? nullptr : it->second.button;
}

QPushButton* JobMonitorWindow::node_button(const std::string& key) const {
    auto it = node_rows.find(key);
    return it == node_rows.end() ? nullptr : it->second.button;
}

QPushButton* JobMonitorWindow::cancel_button(const std::string& key) const {
    auto it = node_rows.find(key);
    return it == node_rows.end() || !it->second.cancel || it->second.cancel->isHidden() ? nullptr
                                                                                        : it->second.cancel;
}

std::vector<std::string> JobMonitorWindow::listed_runs() const {
    return run_order;
}

std::vector<std::string> JobMonitorWindow::listed_nodes() const {
    return node_order;
}

}  // namespace ui
