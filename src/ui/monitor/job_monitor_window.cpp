/*
 * Builds the retention dialog and the monitor window, and keeps the record of button looks that
 * the window's state changes and flashes share. The constructor lays out the runs, nodes and
 * output columns, prepares one text format per style, connects the buttons and subscribes to the
 * history before the first draw. History notices only set a shared flag, and one with an empty run
 * id also posts a full redraw; a timer calls auto_refresh to follow up. Label and colour changes
 * of a recorded button should go through set_look or _flash_button, because writing to the button
 * directly would be undone when a flash ends.
 */
#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/lists.h"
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

// The runs' and the nodes' lists: rows from the top, the column's panel behind them.
constexpr ListLook ROW_LIST{.framed = false,
                            .horizontal_bar = false,
                            .see_through = true,
                            .margin = 4,
                            .spacing = 4,
                            .trailing_stretch = true};

}  // namespace

namespace job_monitor {

QFont courier(int size, bool bold, bool italic) {
    QFont font = fixed_font(QStringLiteral("Courier"), size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// The text of a selection or document range, with line breaks as "\n".
QString plain(QString text) {
    // Qt's selectedText() separates blocks with U+2029 and soft breaks with U+2028, so a two-line
    // selection would otherwise reach the caller without a newline. Each is one character replaced
    // by one, so the length and any offsets into the text stay the same.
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
    // Changing a window flag on a visible widget hides it, so doing this after the dialog is shown
    // would need another show().
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->addWidget(heading_label(this, QStringLiteral("Log Retention"), 14));
    column->addWidget(new QLabel(QStringLiteral("Delete logs older than (days):"), this));
    entry = new QLineEdit(QString::number(current_days), this);
    entry->setFixedWidth(100);
    column->addWidget(entry);
    // "&&": a single "&" would mark a shortcut key.
    save_button = ui::make_button(
        this, QStringLiteral("Save && Prune Now"), QString::fromLatin1(ACCENT_GREEN), true,
        [this] { save(); }, accent_look());
    column->addWidget(save_button);
    status = make_label(this, {},
                        {.colour = colours::QUIET_TEXT, .point_size = 10, .family = QStringLiteral("Arial")});
    column->addWidget(status);
    // Enter takes the same path as the button, so both get the same check and the same error text.
    connect(entry, &QLineEdit::returnPressed, this, [this] { save(); });
    raise();
}

// A value that can't be parsed only puts the error in the status label: the dialog stays open and
// update_cb is not called. A good value is handed over first and the dialog closes afterwards.
void LogSettingsDialog::save() {
    // A second click or Enter can still arrive while the dialog is closing; without this test
    // update_cb would run again.
    if (closing()) return;
    const auto days = core::monitor::parse_retention_days(entry->text().toStdString());
    // Asks whether a number was parsed, not what it is, so the range of allowed days is decided in
    // parse_retention_days alone.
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
    // Members are initialised in the order the header declares them: own_prompter stands before
    // prompter there, so the raw pointer is taken from a filled unique_ptr. Swapping the two
    // declarations would break that.
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(0);
    // Across the whole window, where a file's path has room: shown only while
    // the history file could not be read.
    history_notice = make_label(this, QString(), {.plain = true, .wrap = true});
    history_notice->setObjectName(QStringLiteral("history_notice"));
    history_notice->setStyleSheet(QStringLiteral("QLabel#history_notice { %1 background-color: %2; }")
                                      .arg(text_colour_style(QString::fromLatin1(colours::WARNING_TEXT)),
                                           QString::fromLatin1(colours::PANEL_DARK)));
    history_notice->setContentsMargins(8, 6, 8, 6);
    history_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A hidden widget takes no room in the layout, so the columns reach the top edge until the
    // notice is shown.
    history_notice->hide();
    whole->addWidget(history_notice);
    auto* columns = new QHBoxLayout();
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    whole->addLayout(columns, 1);
    // Gives a panel and the layout inside it. The stretches 1, 1 and 3 share out the width: of
    // 1000 pixels the output gets about 600 and the two lists about 200 each, as far as their
    // minimum widths allow.
    auto column_frame = [this, columns](const char* name, const char* colour, int stretch) {
        auto* frame = new QFrame(this);
        frame->setObjectName(QString::fromLatin1(name));
        // The rule is tied to the object name because QLabel is a QFrame too: a plain "QFrame"
        // rule would also paint the labels inside the panel. The names must therefore differ
        // between the panels.
        frame->setStyleSheet(background_style(QStringLiteral("QFrame#%1").arg(QLatin1String(name)),
                                              QString::fromLatin1(colour)));
        columns->addWidget(frame, stretch);
        auto* column = new QVBoxLayout(frame);
        column->setContentsMargins(6, 8, 6, 6);
        column->setSpacing(5);
        return std::make_pair(frame, column);
    };

    auto [runs_frame, runs] = column_frame("monitor_runs", colours::PANEL_DARK, 1);
    runs->addWidget(heading_label(runs_frame, QStringLiteral("RUN HISTORY"), 12));
    stop_button = make_button(runs_frame, QString::fromUtf8(STOP_RUN_LABEL),
                              QString::fromLatin1(colours::DANGER_BUTTON), 0);
    stop_button->setEnabled(false);
    runs->addWidget(stop_button);
    FormColumn run_col(runs_frame, runs);
    delete_button =
        make_button(runs_frame, QStringLiteral("Delete"), QString::fromLatin1(colours::TOOL_BUTTON), 60);
    clear_button = make_button(runs_frame, QStringLiteral("Clear Cancelled"),
                               QString::fromLatin1(colours::CLEAR_CANCELLED_BUTTON), 100);
    run_col.row({delete_button, clear_button, RowPart::gap()});
    settings_button = make_button(runs_frame, QStringLiteral("\u2699 Settings"),
                                  QString::fromLatin1(colours::NEUTRAL_BUTTON), 80);
    run_col.row({settings_button, RowPart::gap()});
    run_column = make_list(runs_frame, runs, ROW_LIST).column;

    auto [nodes_frame, nodes] = column_frame("monitor_nodes", colours::PANEL, 1);
    nodes->addWidget(heading_label(nodes_frame, QStringLiteral("NODES"), 12));
    node_column = make_list(nodes_frame, nodes, ROW_LIST).column;

    auto [output_frame, output] = column_frame("monitor_output", colours::PANEL_LIGHT, 3);
    FormColumn output_col(output_frame, output);
    output_tab =
        make_button(output_frame, QStringLiteral("Output"), QString::fromLatin1(colours::ACTIVE_BUTTON), 100);
    audit_tab = make_button(output_frame, QStringLiteral("Input Audit"),
                            QString::fromLatin1(colours::TOOL_BUTTON), 100);
    // Without spacing the two tabs touch and read as one switch.
    output_col.row({output_tab, audit_tab, RowPart::gap()})->setSpacing(0);
    copy_html_button = make_button(output_frame, QString::fromUtf8(COPY_HTML_LABEL),
                                   QString::fromLatin1(colours::TOOL_BUTTON), 90);
    copy_text_button = make_button(output_frame, QString::fromUtf8(COPY_TEXT_LABEL),
                                   QString::fromLatin1(colours::NEUTRAL_BUTTON), 90);
    clean_button = make_button(output_frame, QString::fromUtf8(CLEAN_DATA_LABEL),
                               QString::fromLatin1(colours::CLEAN_BUTTON), 90);
    edit_button = make_button(output_frame, QString::fromUtf8(EDIT_COPY_LABEL),
                              QString::fromLatin1(colours::TOOL_BUTTON), 90);
    validate_button = make_button(output_frame, QString::fromUtf8(VALIDATE_LABEL),
                                  QString::fromLatin1(colours::NEUTRAL_BUTTON), 120);
    create_button = make_button(output_frame, QString::fromUtf8(CREATE_FILE_LABEL),
                                QString::fromLatin1(colours::FILE_BUTTON), 110);
    for (QPushButton* b : {clean_button, validate_button, create_button}) b->setEnabled(false);
    // Two rows: the six buttons side by side would not fit the column at the window's least width.
    output_col.row({copy_html_button, copy_text_button, clean_button, RowPart::gap()});
    output_col.row({edit_button, validate_button, create_button, RowPart::gap()});

    text = new QPlainTextEdit(output_frame);
    text->setFont(courier(font_size));
    text->setStyleSheet(output_text_style());
    // Qt's built-in menu is replaced: the edit now only emits customContextMenuRequested, which is
    // connected to show_context_menu below.
    text->setContextMenuPolicy(Qt::CustomContextMenu);
    // Both filters are needed: in a scroll area the wheel and mouse events arrive at the viewport,
    // while key events arrive at the edit itself.
    text->installEventFilter(this);
    text->viewport()->installEventFilter(this);
    output->addWidget(text, 1);

    // The styles keep the size the window starts with.
    const int size = font_size;
    // Indexed by the enumerator's value and sized from Plain, so Plain has to stay the highest
    // one; a style numbered above it would write past the end. Plain itself gets no settings here
    // and keeps a default format.
    styles.resize(static_cast<size_t>(Style::Plain) + 1);
    auto style = [this](Style s) -> QTextCharFormat& { return styles[static_cast<size_t>(s)]; };
    // With the starting size of 12, H1 becomes 16 and H2 14, both bold. FontPropertiesAll stores
    // every property of the font in the format, including those left at their defaults, so weight
    // and slant are fixed for each style.
    style(Style::H1).setFont(courier(size + 4, true), QTextCharFormat::FontPropertiesAll);
    style(Style::H1).setForeground(QColor(colours::OUTPUT_H1));
    style(Style::H2).setFont(courier(size + 2, true), QTextCharFormat::FontPropertiesAll);
    style(Style::H2).setForeground(QColor(colours::OUTPUT_H2));
    style(Style::Bold).setFont(courier(size, true), QTextCharFormat::FontPropertiesAll);
    style(Style::Bold).setForeground(QColor(colours::OUTPUT_BOLD));
    style(Style::Italic).setFont(courier(size, false, true), QTextCharFormat::FontPropertiesAll);
    style(Style::Italic).setForeground(QColor(colours::OUTPUT_ITALIC));
    style(Style::Code).setFont(courier(size), QTextCharFormat::FontPropertiesAll);
    style(Style::Code).setBackground(QColor(colours::OUTPUT_CODE_FILL));
    style(Style::Code).setForeground(QColor(colours::OUTPUT_CODE_TEXT));
    style(Style::InputHighlight).setBackground(QColor(colours::INPUT_HIGHLIGHT_FILL));
    style(Style::InputHighlight).setForeground(QColor(colours::INPUT_HIGHLIGHT_TEXT));
    // Only a background is set, so merging this format over another leaves that one's font and
    // text colour as they are.
    style(Style::RowIssue).setBackground(QColor(colours::ROW_ISSUE_FILL));

    connect(stop_button, &QPushButton::clicked, this, [this] {
        // Each callback may be left empty by the main window, and calling an empty std::function
        // throws.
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
            // May run on any thread. The lambda holds its own reference to the flag, so the store
            // doesn't depend on the window's lifetime, and the window itself is used only inside
            // the posted call.
            flag->store(true, std::memory_order_release);
            // A load or a prune replaced the whole history: the lists follow at once.
            if (run.empty()) handle.post([this] { refresh_ui(); });
        });

    // Comes after the subscription, so a change that lands in between raises the flag instead of
    // being missed.
    refresh_ui();
    timer = new QTimer(this);
    timer->setInterval(MONITOR_TICK_MS);
    connect(timer, &QTimer::timeout, this, [this] { auto_refresh(); });
    // The first tick comes after 1 s and only then does the 2 s timer start, so ticks fall at
    // about 1, 3 and 5 s. With the window as context object, the call is dropped if the window is
    // destroyed before.
    QTimer::singleShot(MONITOR_FIRST_TICK_MS, this, [this] {
        auto_refresh();
        timer->start();
    });
}

JobMonitorWindow::~JobMonitorWindow() {
    // The destructor's body runs before any member is destroyed, so the subscription is cut while
    // the window's state still exists.
    history_changes.disconnect();
}

void JobMonitorWindow::on_close_request() {
    // Nothing is torn down: the selection, the rows and the drawn text remain for the next show,
    // and the timer is not stopped here.
    hide();
}

// Hides ui::make_button inside this class, hence the qualified call. It passes no click handler,
// since the constructor connects the signals later, and it enters the button in looks. A button
// without an entry would get an empty one in set_look and lose its label.
QPushButton* JobMonitorWindow::make_button(QWidget* parent, const QString& label, const QString& colour,
                                           int width) {
    QPushButton* button = ui::make_button(parent, label, colour, true, {});
    // The widths are the least a button takes; a label in a larger font widens it.
    if (width > 0) button->setMinimumWidth(width);
    looks[button] = ButtonLook{label, colour};
    return button;
}

// Records the wanted look first and shows it only if no flash is on screen. A change made during a
// flash is not lost: the end of the flash reads label and colour from the same record. Without a
// label the recorded one stays.
void JobMonitorWindow::set_look(QPushButton* button, const QString& colour, std::optional<bool> enabled,
                                const std::optional<QString>& label) {
    ButtonLook& look = looks[button];
    if (label) look.label = *label;
    // Compared before the record is overwritten; one line later the two would always be equal and
    // the button would never change colour.
    const bool restyle = look.colour != colour;
    look.colour = colour;
    // Applied even during a flash, because a flash covers only label and colour and its end
    // doesn't restore the enabled state.
    if (enabled) button->setEnabled(*enabled);
    if (look.flash_shown) return;
    if (button->text() != look.label) button->setText(look.label);
    if (restyle) set_button_colour(button, colour);
}

// Shows a label and colour for FLASH_MS, then returns to whatever look is recorded by that time,
// which may differ from the one before the flash.
void JobMonitorWindow::_flash_button(QPushButton* button, const QString& label, const QString& colour) {
    ButtonLook& look = looks[button];
    const unsigned flash = ++look.flash;
    look.flash_shown = true;
    button->setText(label);
    set_button_colour(button, colour);
    // Each flash takes a new number and only the latest may restore. With flashes at 0 and 1000
    // ms, the timer at 1500 ms holds 1, finds 2 and leaves; the one at 2500 ms restores. Otherwise
    // the second flash would be cut short after 500 ms.
    QTimer::singleShot(FLASH_MS, button, [this, button, flash] {
        ButtonLook& own = looks[button];
        if (own.flash != flash) return;
        own.flash_shown = false;
        button->setText(own.label);
        set_button_colour(button, own.colour);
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
    // Null covers three cases: no such row, a row without the button, and a button that is hidden.
    // isHidden() concerns the button's own state, whereas isVisible() would also be false whenever
    // the window isn't shown.
    return it == node_rows.end() || !it->second.cancel || it->second.cancel->isHidden() ? nullptr
                                                                                        : it->second.cancel;
}

std::vector<std::string> JobMonitorWindow::listed_runs() const {
    // The order is kept apart from run_buttons because a map sorts by run id, not by place in the
    // list. The caller gets a copy that later redraws don't change.
    return run_order;
}

std::vector<std::string> JobMonitorWindow::listed_nodes() const {
    return node_order;
}

}  // namespace ui
