#pragma once

#include "core/worker/fan_out_panel.h"
#include "core/worker/worker_config.h"
#include "core/worker/worker_sources.h"
#include "core/workspace/graph_model.h"
#include "support/signal.h"
#include "ui/kit/orvex_window.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace core {
class AppCore;
class SpellChecker;
}  // namespace core
namespace orvex {
class DataAnalyst;
class SpellCheckLearner;
}  // namespace orvex

namespace ui {

inline constexpr int WORKER_CONFIG_WIDTH = 1200;
inline constexpr int WORKER_CONFIG_HEIGHT = 800;
inline constexpr int WORKER_CONFIG_MIN_WIDTH = 900;
inline constexpr int WORKER_CONFIG_MIN_HEIGHT = 500;
inline constexpr int DEFERRED_INIT_MS = 150;
inline constexpr int RESCAN_DELAY_MS = 800;
inline constexpr int IMPROVE_RESCAN_MS = 500;
inline constexpr int LABEL_CUT_DELAY_MS = 80;
inline constexpr int ESTIMATE_DEBOUNCE_MS = 300;

// Whether the spell-check facility (hunspell and its en_US word list) could be
// loaded when this module was first used.
bool spell_available();

// What the main window hands a worker settings window besides the services.
struct WorkerConfigHooks {
    // Called with the node's record after a save (the canvas redraws, the prompts are checked).
    std::function<void(const core::NodeRecord&)> update_cb;
    // Called on every close of the window (the registry forgets it).
    std::function<void()> on_close_cb;
    // `run_specific_node`: runs one node under a run label; the run's id, none when declined.
    std::function<std::optional<std::string>(core::NodeId, const std::string&)> run_node_callback;
    bool has_history = true;
    // "Open in Job Monitor"; empty: the button does nothing.
    std::function<void()> open_job_monitor;
    // "⚙": opens a new context-cache manager window; empty: the button is disabled.
    std::function<void()> open_cache_manager;
    // The "AI Regex" question (title, label); none when cancelled. Empty: a Qt input dialog.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> ask_text;
};

// The editor of the instruction: tells the window about Backspace, Delete and key releases.
class PromptEditor : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit PromptEditor(QWidget* parent);
    // Consulted for Backspace and Delete; true when it took the key.
    std::function<bool(bool backspace)> on_delete_key;
    std::function<void()> on_key_release;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // Draws the caret in gold; the editor's own caret takes the text colour.
    void paintEvent(QPaintEvent* event) override;
};

// One source block of the fan-out panel (the main block, or block a / b of the combinatorial mode).
struct SourceBlockUi {
    QWidget* row = nullptr;
    QLabel* label = nullptr;
    QComboBox* target_list = nullptr;
    QComboBox* strategy_list = nullptr;  // blocks a and b only
    QLabel* value_label = nullptr;
    QLineEdit* value = nullptr;
    QCheckBox* skip_header = nullptr;
    QPushButton* regex_button = nullptr;
    QPushButton* detect_button = nullptr;
    std::string target;         // the block's target, also while its list is empty
    core::FanOutSource stored;  // what the block opened with
    // The split (strategy, target) "Skip Header?" was last set for: it is set
    // anew only when the split changes, so a click on the box stays.
    std::string split_strategy;
    std::string split_target;
};

// The settings window of one worker node: name, model and switches, the data
// sources with their prompt tags and cache marks, the instruction with
// Auto-Improve and spell check, the fan-out panel, the node's safety
// thresholds and a test run. Nothing reaches the node but through "Save &
// Close" and "Test Run". Window thread only.
class WorkerConfigWindow : public OrvexWindow {
    Q_OBJECT

  public:
    WorkerConfigWindow(QWidget* parent, core::AppCore& core, core::NodeId node_id, WorkerConfigHooks hooks);
    ~WorkerConfigWindow() override;

    core::NodeId node_id() const { return node; }

    // ---- operations called from outside ----------------------------------------
    void update_model_list();
    void refresh_source_list();
    void close_animate() override;

    // ---- operations of the controls (public for the tests) -------------------------
    void save_and_close();
    void run_test();
    void ai_improve();
    void undo_improve();
    void check_spelling();
    void toggle_item(const std::string& key, const std::string& target, const std::string& type);
    void toggle_folder(const std::string& root);
    void sync_text_to_kb();
    void update_resource_states();
    void check_local_model_constraints();
    void toggle_safety_ui();
    void toggle_batch_ui();
    void update_batch_placeholder(const QString& choice);
    void _refresh_target_list();
    void calculate_est_agents(bool debounced = false);
    void _refresh_manager_runtime_hint();
    void ai_suggest_regex(SourceBlockUi& block);
    void auto_detect_headers(SourceBlockUi& block);
    void _on_sub_strategy_change(SourceBlockUi& block);
    void open_in_job_monitor();
    void clear_test_output();

    // ---- state, for the tests ------------------------------------------------------
    const std::set<std::string>& cached_files() const { return cache_set; }
    const std::set<std::string>& expanded_files() const { return expanded; }
    struct RowWidgets {
        QFrame* frame = nullptr;
        QPushButton* btn_inj = nullptr;
        QPushButton* btn_rag = nullptr;
        QPushButton* btn_cache = nullptr;
        QLabel* name_lbl = nullptr;
        QString full_label;
        QPushButton* folder_button = nullptr;
        std::string type;  // "NODE" or "FILE"
    };
    const std::map<std::string, RowWidgets>& row_widgets() const { return rows; }
    // The text stretches of the editor's marks ("source_block", "missing_file", "misspelled").
    std::vector<QString> marked(const std::string& mark) const;
    bool deferred_init_done() const { return initialised; }
    size_t estimates_finished() const { return estimates_done; }
    SourceBlockUi& std_block() { return std_ui; }
    SourceBlockUi& combo_block(char which) { return which == 'a' ? combo_a : combo_b; }
    WorkerConfigHooks& hooks_for_tests() { return hooks; }
    // The window's form as Save would write it.
    core::WorkerForm form() const;

    // ---- controls ------------------------------------------------------------------
    QLineEdit* name_entry = nullptr;
    QComboBox* model_menu = nullptr;
    QCheckBox* web_search_switch = nullptr;
    QCheckBox* ignore_style_check = nullptr;
    QCheckBox* flexible_inputs_check = nullptr;
    QPushButton* test_button = nullptr;
    QPushButton* save_button = nullptr;

    QLabel* legend_label = nullptr;
    QLineEdit* cache_id_entry = nullptr;
    QPushButton* cache_manager_button = nullptr;
    QLineEdit* filter_entry = nullptr;
    QScrollArea* source_scroll = nullptr;
    QLineEdit* custom_tag_entry = nullptr;

    QTabWidget* tabs = nullptr;
    QComboBox* auto_improve_menu = nullptr;
    QComboBox* frame_menu = nullptr;
    QPushButton* improve_button = nullptr;
    QPushButton* undo_button = nullptr;
    QPushButton* spell_button = nullptr;
    QLabel* status_line = nullptr;
    PromptEditor* prompt_editor = nullptr;

    QRadioButton* safety_default = nullptr;
    QRadioButton* safety_custom = nullptr;
    std::map<std::string, QComboBox*> safety_menus;  // by harm category

    QPushButton* monitor_button = nullptr;
    QPushButton* clear_button = nullptr;
    QLabel* test_status = nullptr;
    QPlainTextEdit* test_output = nullptr;

    QFrame* manager_frame = nullptr;
    QCheckBox* manager_switch = nullptr;
    QWidget* manager_body = nullptr;
    QComboBox* fan_out_mode = nullptr;
    QWidget* combo_area = nullptr;
    QLineEdit* group_size_entry = nullptr;
    QCheckBox* sequential_check = nullptr;
    QLabel* estimate_label = nullptr;
    QLabel* runtime_hint = nullptr;
    QLineEdit* max_agents_entry = nullptr;
    // The "Detected Patterns" window while it is open.
    QPointer<OrvexWindow> patterns_window;

  protected:
    void on_close_request() override;

  private:
    void _build_header(QVBoxLayout* outer, const core::NodeRecord& record);
    QWidget* _build_sources(QWidget* parent);
    QWidget* _build_instruction_tab(const core::NodeRecord& record);
    QWidget* _build_safety_tab(const core::NodeData& data);
    QWidget* _build_test_tab();
    QFrame* _build_fan_out_panel(QWidget* parent, const core::NodeData& data);
    void _build_source_ui(QWidget* parent, QVBoxLayout* layout, const QString& label_text,
                          SourceBlockUi& block, const core::FanOutSource& values, bool include_strategy);
    void _update_source_ui_state(SourceBlockUi& block, const std::string& strategy);
    void _draw_resource_row(const core::SourceListItem& item, const core::PromptIndex& prompt,
                            QVBoxLayout* layout);
    void _cut_labels();
    void _deferred_init();
    void _save_geometry();
    void _apply_improvement(const std::string& text);
    void _finish_improvement();
    bool handle_atomic_delete(bool backspace);
    void _on_key_release();
    void _remove_tag_from_text(const std::string& key, const std::string& type);
    void _apply_marks();
    void _set_valid_target(SourceBlockUi& block, const std::vector<std::string>& options);
    // The block's strategy: its own list's, or the Fan-Out Mode for the main block.
    std::string block_strategy(const SourceBlockUi& block) const;
    // After the block's target or strategy may have changed: a new split sets
    // "Skip Header?" as it starts (core::skip_header_start).
    void follow_split(SourceBlockUi& block);
    void _start_estimate();
    void _append_output(const QString& line);
    core::EstimateRequest estimate_request() const;
    core::BatchConfig panel_values() const;
    std::string prompt_text() const;
    std::string chosen_model() const;

    core::AppCore& core;
    core::NodeId node;
    WorkerConfigHooks hooks;
    std::set<std::string> cache_set;
    std::set<std::string> expanded;
    std::map<std::string, RowWidgets> rows;
    QVBoxLayout* source_layout = nullptr;
    std::optional<QString> last_prompt_state;
    std::shared_ptr<orvex::DataAnalyst> analyst;
    std::unique_ptr<orvex::SpellCheckLearner> learner;
    std::unique_ptr<core::SpellChecker> speller;  // loaded at the first check
    QTimer* rescan_timer = nullptr;
    QTimer* estimate_timer = nullptr;
    bool rescanning = false;
    bool initialised = false;
    bool close_done = false;
    // The editor's marks, kept as cursors so that they move with the text.
    std::vector<QTextEdit::ExtraSelection> block_marks;
    std::vector<QTextEdit::ExtraSelection> missing_marks;
    std::vector<QTextEdit::ExtraSelection> spelling_marks;
    SourceBlockUi std_ui;
    SourceBlockUi combo_a;
    SourceBlockUi combo_b;
    std::shared_ptr<core::EstimateCache> estimate_cache;
    std::uint64_t estimate_sequence = 0;
    size_t estimates_done = 0;
    support::Connection cabinet_sync;
    support::Connection reload_close;
};

}  // namespace ui
