#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_set>

namespace ui {

namespace {

using core::monitor::Style;

QFont courier(int size, bool bold = false, bool italic = false) {
    QFont font(QStringLiteral("Courier"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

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

// Puts the widgets in this order before the column's closing stretch.
void reorder(QVBoxLayout* column, const std::vector<QWidget*>& widgets) {
    for (QWidget* w : widgets) column->removeWidget(w);
    for (size_t i = 0; i < widgets.size(); ++i) column->insertWidget(static_cast<int>(i), widgets[i]);
}

// A list button takes a new text or colour only when it differs from what it shows.
void restyle(QPushButton* button, std::string& shown_text, std::string& shown_colour, const std::string& text,
             const std::string& colour) {
    if (shown_text != text) {
        shown_text = text;
        button->setText(button_label(text));
    }
    if (shown_colour != colour) {
        shown_colour = colour;
        button->setStyleSheet(main_window_button_style(qs(colour)));
    }
}

// After a redraw of a list: the entries no longer listed go, and the widgets
// of the listed ones take the list's order when it changed.
template <class Entries, class WidgetOf>
void settle(Entries& entries, std::vector<std::string>& shown, std::vector<std::string> order,
            const std::vector<QWidget*>& widgets, QVBoxLayout* column, WidgetOf widget_of) {
    const std::unordered_set<std::string> listed(order.begin(), order.end());
    for (auto it = entries.begin(); it != entries.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        delete widget_of(it->second);
        it = entries.erase(it);
    }
    if (order == shown) return;
    reorder(column, widgets);
    shown = std::move(order);
}

// The text of a selection or document range, with line breaks as "\n".
QString plain(QString text) {
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

// Document positions (UTF-16) of code point offsets into text; the same
// numbers unless text holds characters beyond U+FFFF.
std::vector<int> utf16_offsets(const std::string& text, const std::vector<size_t>& points) {
    std::vector<int> out(points.size());
    bool wide = false;
    for (unsigned char c : text) {
        if (c >= 0xF0) {
            wide = true;
            break;
        }
    }
    if (!wide) {
        for (size_t i = 0; i < points.size(); ++i) out[i] = static_cast<int>(points[i]);
        return out;
    }
    std::vector<size_t> order(points.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return points[a] < points[b]; });
    size_t byte = 0;
    size_t cp = 0;
    int units = 0;
    for (size_t i : order) {
        while (cp < points[i] && byte < text.size()) {
            const auto lead = static_cast<unsigned char>(text[byte]);
            const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            units += width == 4 ? 2 : 1;
            byte += width;
            ++cp;
        }
        out[i] = units;
    }
    return out;
}

}  // namespace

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

// ---- redraw -------------------------------------------------------------------------------

void JobMonitorWindow::auto_refresh() {
    if (!isVisible()) return;
    std::unique_lock<core::HistoryMutex> lock(history.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        changed->store(true);
        return;  // the next tick tries again
    }
    const core::RunRecord* current = history.current_run();
    const std::optional<std::string> status = current ? std::optional(current->status) : std::nullopt;
    lock.unlock();
    const bool moved = status != last_run_status;
    if (changed->exchange(false, std::memory_order_acq_rel) || moved) {
        if (!refresh_ui()) return;
    }
    last_run_status = status;
    stop_button->setEnabled(status == std::string(core::RUN_RUNNING));
}

bool JobMonitorWindow::refresh_ui() {
    struct Listed {
        std::string id;
        std::string text;
        std::string colour;
    };
    struct Row {
        std::string key;
        std::string text;
        std::string colour;
        bool cancel = false;
    };
    std::vector<Listed> runs;
    bool run_found = false;
    std::vector<Row> rows;
    std::optional<core::RunNodeEntry> fresh;  // the shown entry, when it changed
    bool node_found = false;
    {
        std::unique_lock<core::HistoryMutex> lock(history.mutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            // A write holds the history (a project load); never wait for it here.
            changed->store(true);
            if (!retry_pending) {
                retry_pending = true;
                QTimer::singleShot(100, this, [this] {
                    retry_pending = false;
                    refresh_ui();
                });
            }
            return false;
        }
        const core::RunRecord* selected = nullptr;
        auto list = [&](const core::RunRecord& run) {
            const bool is_selected = selected_run_id && run.run_id == *selected_run_id;
            if (is_selected) selected = &run;
            runs.push_back({run.run_id, core::monitor::run_button_text(run),
                            core::monitor::run_colour(run, is_selected)});
        };
        if (const core::RunRecord* current = history.current_run()) list(*current);
        for (const auto& run : history.history()) list(*run);
        if (selected) {
            run_found = true;
            for (size_t i : core::monitor::node_order(*selected)) {
                const auto& [key, entry] = selected->nodes[i];
                const bool is_selected = selected_node_id && key == *selected_node_id;
                rows.push_back({key, core::monitor::node_button_text(entry),
                                core::monitor::node_colour(entry.status, is_selected),
                                entry.status == core::NODE_WAITING && bool(callbacks.cancel_node)});
                if (is_selected) {
                    node_found = true;
                    if (!curr_node_data || !core::monitor::same_entry(*curr_node_data, entry)) fresh = entry;
                }
            }
        }
    }

    // Run buttons: made once per run, changed only where their look changed.
    std::vector<std::string> order;
    std::vector<QWidget*> widgets;
    for (const Listed& run : runs) {
        auto [it, made] = run_buttons.try_emplace(run.id);
        RunButton& entry = it->second;
        if (made) {
            entry.button = new QPushButton(run_column->parentWidget());
            entry.button->setMinimumHeight(40);
            const std::string id = run.id;
            connect(entry.button, &QPushButton::clicked, this, [this, id] { select_run(id); });
        }
        restyle(entry.button, entry.text, entry.colour, run.text, run.colour);
        order.push_back(run.id);
        widgets.push_back(entry.button);
    }
    settle(run_buttons, run_order, std::move(order), widgets, run_column,
           [](RunButton& entry) { return entry.button; });

    if (!run_found) {
        selected_run_id.reset();
        selected_node_id.reset();
        curr_node_data.reset();
        clear_node_rows();
        if (placeholder != Placeholder::SelectRun) {
            set_text(QString::fromLatin1(core::monitor::SELECT_A_RUN));
            placeholder = Placeholder::SelectRun;
            content_start_mark.reset();
        }
        return true;
    }
    // A run is chosen now: the next step is one of its nodes.
    if (!selected_node_id && placeholder == Placeholder::SelectRun) {
        set_text(QString::fromLatin1(core::monitor::SELECT_A_NODE));
        placeholder = Placeholder::SelectNode;
    }

    std::vector<std::string> keys;
    std::vector<QWidget*> row_widgets;
    for (const Row& row : rows) {
        auto [it, made] = node_rows.try_emplace(row.key);
        NodeRow& entry = it->second;
        if (made) {
            entry.row = new QWidget(node_column->parentWidget());
            auto* layout = new QHBoxLayout(entry.row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(4);
            entry.button = new QPushButton(entry.row);
            entry.button->setMinimumHeight(40);
            entry.button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            layout->addWidget(entry.button);
            const std::string key = row.key;
            connect(entry.button, &QPushButton::clicked, this, [this, key] { select_node(key); });
        }
        restyle(entry.button, entry.text, entry.colour, row.text, row.colour);
        if (row.cancel && !entry.cancel) {
            entry.cancel = new QPushButton(QStringLiteral("Cancel"), entry.row);
            entry.cancel->setFixedWidth(60);
            entry.cancel->setStyleSheet(main_window_button_style(QStringLiteral("#660000")));
            entry.row->layout()->addWidget(entry.cancel);
            const std::string key = row.key;
            connect(entry.cancel, &QPushButton::clicked, this, [this, key] {
                if (callbacks.cancel_node && selected_run_id) callbacks.cancel_node(*selected_run_id, key);
            });
        }
        if (entry.cancel && entry.cancel->isHidden() == row.cancel) entry.cancel->setVisible(row.cancel);
        keys.push_back(row.key);
        row_widgets.push_back(entry.row);
    }
    settle(node_rows, node_order, std::move(keys), row_widgets, node_column,
           [](NodeRow& entry) { return entry.row; });

    if (node_found) {
        if (fresh) {
            using core::monitor::ViewChange;
            const ViewChange change = curr_node_data && !view_stale ? core::monitor::compare_for_view(
                                                                          *curr_node_data, *fresh, audit_view)
                                                                    : ViewChange::Other;
            // In edit mode the copy stays; leaving it rebuilds from the record.
            if (change == ViewChange::AgentsAdded && !edit_mode && content_start_mark &&
                !shown_content.empty()) {
                add_agent_blocks(*fresh);
            } else if (change != ViewChange::Same) {
                view_stale = true;
            }
            curr_node_data = std::move(fresh);
        }
        if (!edit_mode && view_stale) refresh_text_view();
    }
    return true;
}

void JobMonitorWindow::clear_node_rows() {
    for (auto& [key, row] : node_rows) delete row.row;
    node_rows.clear();
    node_order.clear();
}

void JobMonitorWindow::select_run(const std::string& run_id) {
    selected_run_id = run_id;
    selected_node_id.reset();
    clear_node_rows();
    refresh_ui();
}

void JobMonitorWindow::select_node(const std::string& key) {
    selected_node_id = key;
    view_stale = true;
    curr_node_data.reset();
    refresh_ui();
}

// ---- text view ----------------------------------------------------------------------------

QTextCharFormat JobMonitorWindow::style_format(Style style) const {
    return styles[static_cast<size_t>(style)];
}

void JobMonitorWindow::set_text(const QString& value) {
    text->setExtraSelections({});
    text->setPlainText(value);
}

void JobMonitorWindow::apply_spans(int from, const std::string& content,
                                   const std::vector<core::monitor::Span>& spans) {
    if (spans.empty()) return;
    std::vector<size_t> points;
    points.reserve(spans.size() * 2);
    for (const auto& span : spans) {
        points.push_back(span.start);
        points.push_back(span.start + span.length);
    }
    const std::vector<int> at = utf16_offsets(content, points);
    QTextCursor cursor(text->document());
    cursor.beginEditBlock();
    for (size_t i = 0; i < spans.size(); ++i) {
        cursor.setPosition(from + at[2 * i]);
        cursor.setPosition(from + at[2 * i + 1], QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(style_format(spans[i].style));
    }
    cursor.endEditBlock();
}

void JobMonitorWindow::insert_styled(const std::string& content,
                                     const std::vector<core::monitor::Segment>* segments) {
    const QString header = qs(core::monitor::view_header(*curr_node_data));
    set_text(header + qs(content));
    placeholder = Placeholder::None;
    content_start_mark = static_cast<int>(header.size());
    if (segments) {
        QTextCursor cursor(text->document());
        cursor.beginEditBlock();
        int at = *content_start_mark;
        for (const auto& segment : *segments) {
            const int length = static_cast<int>(qs(segment.text).size());
            if (segment.style != Style::Plain) {
                cursor.setPosition(at);
                cursor.setPosition(at + length, QTextCursor::KeepAnchor);
                cursor.mergeCharFormat(style_format(segment.style));
            }
            at += length;
        }
        cursor.endEditBlock();
    }
    apply_spans(*content_start_mark, content, styler.style(content));
}

void JobMonitorWindow::refresh_text_view() {
    if (!curr_node_data) return;
    ++rebuilds;
    view_stale = false;
    shown_content.clear();
    if (audit_view) {
        set_look(clean_button, QStringLiteral("#333"), false);
        set_look(validate_button, QStringLiteral("#333"), false);
        const std::vector<core::monitor::Segment> segments = core::monitor::audit_view(*curr_node_data);
        std::string content;
        for (const auto& segment : segments) content += segment.text;
        insert_styled(content, &segments);
        return;
    }
    core::monitor::OutputView view = core::monitor::output_view(*curr_node_data);
    expected_rows = view.expected_rows;
    if (view.consolidated) {
        set_look(clean_button, QStringLiteral("#005500"), true);
        const bool rows = expected_rows > 0;
        set_look(validate_button, rows ? QStringLiteral("#006688") : QStringLiteral("#333"), rows);
    } else {
        set_look(clean_button, QStringLiteral("#333"), false);
        set_look(validate_button, QStringLiteral("#333"), false);
    }
    insert_styled(view.content, nullptr);
    const std::string blocks = core::monitor::agent_blocks(*curr_node_data);
    agents_end = blocks.size();
    agents_end_position = static_cast<int>(qs(blocks).size());
    shown_content = std::move(view.content);
}

void JobMonitorWindow::add_agent_blocks(const core::RunNodeEntry& now) {
    ++rebuilds;
    const std::string blocks = core::monitor::agent_blocks(now, curr_node_data->sub_agents.size());
    const QString added = qs(blocks);
    QTextCursor cursor(text->document());
    cursor.setPosition(*content_start_mark + agents_end_position);
    cursor.insertText(added, QTextCharFormat());
    shown_content.insert(agents_end, blocks);
    apply_spans(*content_start_mark, shown_content,
                styler.style_insert(shown_content, agents_end, blocks.size()));
    agents_end += blocks.size();
    agents_end_position += static_cast<int>(added.size());
    expected_rows = now.sub_agents.size();
}

QString JobMonitorWindow::content_text() const {
    if (!content_start_mark) return {};
    return plain(text->document()->toPlainText()).mid(*content_start_mark);
}

void JobMonitorWindow::show_audit(bool audit) {
    audit_view = audit;
    set_look(output_tab, audit ? QStringLiteral("#444") : QStringLiteral("#1F6AA5"));
    set_look(audit_tab, audit ? QStringLiteral("#1F6AA5") : QStringLiteral("#444"));
    if (curr_node_data && content_start_mark) refresh_text_view();
}

void JobMonitorWindow::on_zoom(int steps) {
    font_size = std::max(MIN_FONT_SIZE, font_size + steps);
    text->setFont(courier(font_size));
    if (curr_node_data && content_start_mark) refresh_text_view();
}

// ---- buttons ------------------------------------------------------------------------------

void JobMonitorWindow::copy_html() {
    if (!content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) return;
    RichClipboard::copy(content.toStdString());
    _flash_button(copy_html_button, QStringLiteral("Copied!"), QStringLiteral("#006600"));
}

void JobMonitorWindow::copy_plaintext() {
    if (!content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) return;
    RichClipboard::_copy_plain(content.toStdString());
    _flash_button(copy_text_button, QStringLiteral("Copied!"), QStringLiteral("#006600"));
}

void JobMonitorWindow::copy_cleaned_data() {
    if (!content_start_mark) return;
    const std::vector<std::string> lines = core::monitor::extract_cleaned_data(content_text().toStdString());
    if (lines.empty()) {
        _flash_button(clean_button, QStringLiteral("Empty"), QStringLiteral("#880000"));
        return;
    }
    const std::string cleaned = support::text::join(lines, "\n");
    if (edit_mode) {
        QTextCursor cursor(text->document());
        cursor.setPosition(*content_start_mark);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.insertText(qs(cleaned), QTextCharFormat());
        text->setExtraSelections({});
        apply_spans(*content_start_mark, cleaned, core::monitor::style_spans(cleaned));
    } else {
        RichClipboard::_copy_plain(cleaned);
    }
    _flash_button(clean_button, QStringLiteral("Cleaned!"), QStringLiteral("#00AA00"));
}

void JobMonitorWindow::toggle_edit_mode() {
    if (!curr_node_data || !content_start_mark || audit_view) return;
    if (!edit_mode) {
        edit_mode = true;
        set_look(edit_button, QStringLiteral("#006600"), std::nullopt, QString::fromUtf8(EDITING_COPY_LABEL));
        if (callbacks.create_file) {
            set_look(create_button, QStringLiteral("#0077AA"), true);
        } else {
            set_look(create_button, QStringLiteral("#004488"), false);
        }
        return;
    }
    edit_mode = false;
    set_look(edit_button, QStringLiteral("#444"), std::nullopt, QString::fromUtf8(EDIT_COPY_LABEL));
    set_look(create_button, QStringLiteral("#004488"), false);
    const bool rows = validate_button->isEnabled() && expected_rows > 0;
    set_look(validate_button, rows ? QStringLiteral("#006688") : QStringLiteral("#333"), rows);
    refresh_text_view();
}

void JobMonitorWindow::validate_rows() {
    if (!curr_node_data || !content_start_mark) return;
    expected_rows = curr_node_data->sub_agents.size();
    const std::vector<std::string> cleaned =
        core::monitor::extract_cleaned_data(content_text().toStdString());
    const core::monitor::RowCheck check = core::monitor::validate_rows(expected_rows, cleaned);
    if (check.kind != core::monitor::RowCheck::Kind::Mismatch) {
        if (prompter) prompter->show_info(core::monitor::VALIDATE_TITLE, check.message);
        return;
    }
    const QString line = qs(*check.problem_line);
    const QString document = plain(text->document()->toPlainText());
    const int at = static_cast<int>(document.indexOf(line, *content_start_mark));
    QList<QTextEdit::ExtraSelection> marks;
    if (at >= 0) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(text->document());
        mark.cursor.setPosition(at);
        mark.cursor.setPosition(at + static_cast<int>(line.size()), QTextCursor::KeepAnchor);
        mark.format = style_format(Style::RowIssue);
        marks.append(mark);
        QTextCursor place(text->document());
        place.setPosition(at);
        text->setTextCursor(place);
        text->ensureCursorVisible();
    }
    text->setExtraSelections(marks);
    if (prompter) prompter->show_warning(core::monitor::VALIDATE_TITLE, check.message);
}

void JobMonitorWindow::create_file_from_edit() {
    if (!callbacks.create_file || !curr_node_data || !content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) {
        if (prompter) prompter->show_info(core::CREATE_FILE_TITLE, core::CREATE_FILE_EMPTY_TEXT);
        return;
    }
    const std::string title =
        curr_node_data->title.empty() ? std::string(core::JOB_OUTPUT_TITLE) : curr_node_data->title;
    try {
        callbacks.create_file(title, content.toStdString());
        _flash_button(create_button, QStringLiteral("Saved!"), QStringLiteral("#006600"));
    } catch (const std::exception& e) {
        support::log_line(std::string("Create File Error: ") + e.what());
        if (prompter) prompter->show_error(core::CREATE_FILE_TITLE, core::monitor::CREATE_FILE_FAILED);
    }
}

void JobMonitorWindow::delete_selected() {
    if (!selected_run_id) return;
    history.delete_run(*selected_run_id);
    selected_run_id.reset();
    selected_node_id.reset();
    refresh_ui();
}

void JobMonitorWindow::clear_cancelled() {
    history.delete_cancelled_runs();
    refresh_ui();
}

void JobMonitorWindow::open_settings() {
    const long long days = callbacks.retention_days ? callbacks.retention_days() : 7;
    new LogSettingsDialog(this, days, callbacks.update_retention);
}

// ---- copying a selection --------------------------------------------------------------------

void JobMonitorWindow::menu_copy_rich() {
    const QString selection = plain(text->textCursor().selectedText());
    if (selection.isEmpty()) return;
    try {
        support::log_line(RichClipboard::copy(selection.toStdString()) ? "Rich text copied to clipboard."
                                                                       : "Failed to copy rich text.");
    } catch (const std::exception& e) {
        support::log_line(std::string("Copy Error: ") + e.what());
    }
}

void JobMonitorWindow::menu_copy_plain() {
    const QString selection = plain(text->textCursor().selectedText());
    if (selection.isEmpty()) return;
    try {
        RichClipboard::_copy_plain(selection.toStdString());
    } catch (...) {
    }
}

void JobMonitorWindow::show_context_menu(const QPoint& pos) {
    QMenu menu(text);
    menu.setStyleSheet(
        QStringLiteral("QMenu { background-color: #2b2b2b; color: white; }"
                       "QMenu::item:selected { background-color: #3b3b3b; }"));
    menu.addAction(QStringLiteral("Copy as Rich Text (Ctrl+C)"), this, [this] { menu_copy_rich(); });
    menu.addAction(QStringLiteral("Copy Plain Text (Ctrl+Shift+C)"), this, [this] { menu_copy_plain(); });
    menu.exec(text->mapToGlobal(pos));
}

bool JobMonitorWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_C && (key->modifiers() & Qt::ControlModifier)) {
            if (key->modifiers() & Qt::ShiftModifier) {
                menu_copy_plain();
            } else {
                menu_copy_rich();
            }
            return true;
        }
    }
    if (watched == text->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int delta = wheel->angleDelta().y();
            if (delta != 0) on_zoom(delta > 0 ? 1 : -1);
            return true;
        }
    }
    return OrvexWindow::eventFilter(watched, event);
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
