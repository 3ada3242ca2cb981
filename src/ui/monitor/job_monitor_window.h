#pragma once

#include "core/base/prompter.h"
#include "core/history/history.h"
#include "core/monitor/job_monitor.h"
#include "support/signal.h"
#include "ui/kit/orvex_window.h"

#include <QColor>
#include <QTextCharFormat>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace ui {

inline constexpr int MONITOR_WIDTH = 1000;
inline constexpr int MONITOR_HEIGHT = 600;
inline constexpr int MONITOR_TICK_MS = 2000;
inline constexpr int MONITOR_FIRST_TICK_MS = 1000;
inline constexpr int FLASH_MS = 1500;
inline constexpr int MIN_FONT_SIZE = 8;

inline constexpr const char* STOP_RUN_LABEL = "\U0001F6D1 STOP RUN";
inline constexpr const char* COPY_HTML_LABEL = "\U0001F4CB Copy HTML";
inline constexpr const char* COPY_TEXT_LABEL = "\U0001F4DD Copy Text";
inline constexpr const char* CLEAN_DATA_LABEL = "\U0001F9F9 Clean Data";
inline constexpr const char* EDIT_COPY_LABEL = "\u270F\uFE0F Edit Copy";
inline constexpr const char* EDITING_COPY_LABEL = "\u2705 Editing Copy";
inline constexpr const char* VALIDATE_LABEL = "\u2705 Validate Rows";
inline constexpr const char* CREATE_FILE_LABEL = "\U0001F4C1 Create File";

// What the main window hands the monitor. Without cancel_node no row shows a
// Cancel button; without create_file "📁 Create File" stays disabled.
struct MonitorCallbacks {
    std::function<void()> cancel;                                             // "🛑 STOP RUN"
    std::function<void(long long)> update_retention;                          // the retention dialog's save
    std::function<void(const std::string&, const std::string&)> cancel_node;  // run id, node key
    std::function<void(const std::string&, const std::string&)> create_file;  // title, text
    std::function<long long()> retention_days;                                // the dialog's start value
};

// `LogSettingsDialog`: the history's retention in days.
class LogSettingsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    LogSettingsDialog(QWidget* parent, long long current_days, std::function<void(long long)> update_cb);
    void save();

    QLineEdit* entry = nullptr;
    QPushButton* save_button = nullptr;
    QLabel* status = nullptr;

  private:
    std::function<void(long long)> update_cb;
};

// The Job Monitor: the runs of the history (current first), the node entries
// of the selected run and the output or input audit of the selected node,
// redrawn every 2 s while shown. Built once by the main window; its close
// button hides it.
//
// A redraw touches only what changed: a run button or node row whose text or
// colour differs, the text view when the shown entry is another than the one
// drawn. A tick redraws only after the history announced a change or the
// current run's status moved, so a run left "running" (a cycle, a stopped
// review) costs nothing. The history is read with a try-lock: a tick that
// would wait (a project load writing the file) is retried shortly instead.
class JobMonitorWindow : public OrvexWindow {
    Q_OBJECT

  public:
    JobMonitorWindow(QWidget* parent, core::HistoryManager& history, MonitorCallbacks callbacks,
                     core::Prompter* prompter = nullptr);
    ~JobMonitorWindow() override;

    // The prompter whose boxes belong to this window (null without one).
    core::Prompter* window_prompter() const { return prompter; }

    // One timer tick (`auto_refresh`).
    void auto_refresh();
    // The redraw; false when the history was busy and the redraw was put off.
    bool refresh_ui();

    void select_run(const std::string& run_id);
    void select_node(const std::string& key);
    void show_audit(bool audit);
    void copy_html();
    void copy_plaintext();
    void copy_cleaned_data();
    void toggle_edit_mode();
    void validate_rows();
    void create_file_from_edit();
    void delete_selected();
    void clear_cancelled();
    void open_settings();
    void on_zoom(int steps);
    void menu_copy_rich();
    void menu_copy_plain();

    // The text from content_start_mark to the end.
    QString content_text() const;
    // The button of a run, the row button and Cancel of a node (null when none).
    QPushButton* run_button(const std::string& run_id) const;
    QPushButton* node_button(const std::string& key) const;
    QPushButton* cancel_button(const std::string& key) const;
    // Run ids, node keys in the order the lists show them.
    std::vector<std::string> listed_runs() const;
    std::vector<std::string> listed_nodes() const;
    // Times the text view was redrawn, whole or by added chunks (tests and the benchmark).
    size_t text_rebuilds() const { return rebuilds; }

    std::optional<std::string> selected_run_id;
    std::optional<std::string> selected_node_id;
    std::optional<core::RunNodeEntry> curr_node_data;
    bool edit_mode = false;
    bool audit_view = false;
    size_t expected_rows = 0;
    int font_size = 12;
    std::optional<std::string> last_run_status;
    std::optional<int> content_start_mark;

    QPushButton* stop_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* output_tab = nullptr;
    QPushButton* audit_tab = nullptr;
    QPushButton* copy_html_button = nullptr;
    QPushButton* copy_text_button = nullptr;
    QPushButton* clean_button = nullptr;
    QPushButton* edit_button = nullptr;
    QPushButton* validate_button = nullptr;
    QPushButton* create_button = nullptr;
    QPlainTextEdit* text = nullptr;
    QTimer* timer = nullptr;
    // Above the columns while the history file could not be read: where it is kept.
    QLabel* history_notice = nullptr;

  protected:
    void on_close_request() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct ButtonLook {
        QString label;
        QString colour;
        unsigned flash = 0;  // counts flashes, so only the last one restores
        bool flash_shown = false;
    };
    struct NodeRow {
        QWidget* row = nullptr;
        QPushButton* button = nullptr;
        QPushButton* cancel = nullptr;
        std::string text;
        std::string colour;
    };
    struct RunButton {
        QPushButton* button = nullptr;
        std::string text;
        std::string colour;
    };

    QPushButton* make_button(QWidget* parent, const QString& label, const QString& colour, int width);
    void set_look(QPushButton* button, const QString& colour, std::optional<bool> enabled = std::nullopt,
                  const std::optional<QString>& label = std::nullopt);
    void _flash_button(QPushButton* button, const QString& label, const QString& colour);
    void refresh_text_view();
    // The history notice as the history's unreadable file now stands.
    void show_history_notice();
    void insert_styled(const std::string& content, const std::vector<core::monitor::Segment>* segments);
    // Spans in code points of content, which starts at document position from.
    void apply_spans(int from, const std::string& content, const std::vector<core::monitor::Span>& spans);
    // The new chunks of a fan-out under way go in before its consolidated section.
    void add_agent_blocks(const core::RunNodeEntry& now);
    void set_text(const QString& value);
    void clear_node_rows();
    void show_context_menu(const QPoint& pos);
    QTextCharFormat style_format(core::monitor::Style style) const;

    core::HistoryManager& history;
    MonitorCallbacks callbacks;
    // The given prompter, for this window: its boxes open over it.
    std::unique_ptr<core::Prompter> own_prompter;
    core::Prompter* prompter;

    QVBoxLayout* run_column = nullptr;
    QVBoxLayout* node_column = nullptr;
    std::map<std::string, RunButton> run_buttons;
    std::vector<std::string> run_order;
    std::map<std::string, NodeRow> node_rows;
    std::vector<std::string> node_order;
    std::map<QPushButton*, ButtonLook> looks;
    std::vector<QTextCharFormat> styles;  // by Style, set up once at the start size
    // The Output view as drawn: its content, where the agent blocks end (in
    // bytes and in document positions from the mark) and its styling's texts.
    std::string shown_content;
    size_t agents_end = 0;
    int agents_end_position = 0;
    core::monitor::TextStyler styler;
    size_t rebuilds = 0;
    bool view_stale = true;  // the text view must be rebuilt at the next redraw
    // The text area's hint in place of a node's text: "Select a Run." or "Select a Node.".
    enum class Placeholder { None, SelectRun, SelectNode };
    Placeholder placeholder = Placeholder::None;
    bool retry_pending = false;

    // Set by the history's change notices (any thread), taken by a tick.
    std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(true);
    support::Connection history_changes;
};

}  // namespace ui
