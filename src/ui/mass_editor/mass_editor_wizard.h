#pragma once

#include "core/mass_editor/mass_edit_tasks.h"
#include "core/mass_editor/mass_editor_run.h"
#include "orvex_engine/data/table_form.h"
#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace core {
class AppCore;
class Prompter;
}  // namespace core

namespace ui {

class LiveWriterWindow;

inline constexpr int MASS_EDITOR_WIDTH = 820;
inline constexpr int MASS_EDITOR_HEIGHT = 680;
inline constexpr const char* MASS_EDITOR_TITLE = "Mass Editor";

// The Mass Editor over one Live Writer window: five steps (document, task
// source, column mapping, run, review). It works on its writer's text and
// panes and never on the document's cabinet entry. The run goes on the
// AppCore's task service; its results reach the writer even when the wizard
// has been closed, and are dropped when the writer has. Window thread only.
class MassEditorWizard : public OrvexWindow {
    Q_OBJECT

  public:
    explicit MassEditorWizard(LiveWriterWindow* writer);
    ~MassEditorWizard() override;

    int step() const { return _step; }
    // `_show_step`.
    void _show_step();
    void _on_next();
    void _on_back();
    void _on_run();
    void _set_status(const std::string& message, const char* colour = nullptr);

    // Step 2.
    void _on_source_choice();
    void _reopen_last_setup(const core::mass_editor::MassEditorSetup& setup);
    void _gather_manual_tasks();
    void _add_manual_task();
    void _remove_manual_task(size_t index);
    void _paste_json_tasks();
    void _ai_helper_manual_task(size_t index);
    void _save_manual_preset();
    void _export_manual_tasks();
    // Step 5.
    void _open_edits_pane();

    const std::vector<core::mass_editor::MassEditTask>& manual_tasks() const { return _manual_tasks; }
    const std::vector<std::string>& agent_log_lines() const { return _agent_log_lines; }
    bool run_under_way() const { return running; }

    QLabel* step_lbl = nullptr;
    QLabel* status_lbl = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_next = nullptr;
    QWidget* region = nullptr;  // the current step's widgets
    // Step 2's widgets while it is shown.
    QRadioButton* radio_table = nullptr;
    QRadioButton* radio_manual = nullptr;
    QComboBox* global_type = nullptr;
    QComboBox* global_model = nullptr;
    struct TaskRow {
        QWidget* frame = nullptr;
        QComboBox* task_type = nullptr;
        QComboBox* model = nullptr;
        QComboBox* pane = nullptr;
        QPlainTextEdit* guidance = nullptr;
    };
    std::vector<TaskRow> _manual_task_widgets;
    // Step 3's boxes while it is shown: the five mapped fields, then the defaults.
    std::vector<QComboBox*> mapping_boxes;
    QComboBox* default_type = nullptr;
    QComboBox* default_model = nullptr;
    QComboBox* default_method = nullptr;
    // Step 4.
    QProgressBar* progress = nullptr;
    QPlainTextEdit* log_area = nullptr;
    QPointer<QWidget> last_dialog;

    // Tests: the file dialogs (title, suggested name) to a path; none cancels.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> ask_save_path;
    // Tests: the fields dialog's answer; unset shows the dialog.
    struct FieldChoice {
        std::vector<core::mass_editor::GuidanceField> fields;
        std::optional<std::string> anchor;
    };
    std::function<std::optional<FieldChoice>(const std::vector<std::string>&)> choose_fields;

  protected:
    void on_close_request() override;
    // The program's close: the run under way ends and applies nothing.
    void end_work() override;

  private:
    void clear_region();
    QVBoxLayout* region_column();
    void show_step1();
    void show_step2();
    void show_step3();
    void show_step4();
    void show_step5();
    void fill_table_list(QVBoxLayout* column);
    void build_manual_task_ui(QVBoxLayout* column);
    void refresh_manual_task_rows();
    void append_agent_log(const std::string& line);
    void set_manual_task_guidance(uint64_t task_id, const std::string& text);
    void run_finished(const core::mass_editor::RunResult& result, bool stopped);
    void save_state();
    std::optional<std::string> selected_table() const;
    std::string global_model_value() const;
    std::string global_type_value() const;
    // Step 4's warning: the tasks of the run to come that have no anchor.
    std::optional<std::string> anchorless_notice() const;
    std::vector<std::string> task_names() const;
    std::unique_ptr<core::Prompter> boxes();

    QPointer<LiveWriterWindow> writer;
    core::AppCore& core;
    std::string key;
    int _step = 1;
    std::optional<bool> _use_table;
    std::optional<std::string> table_key;
    std::shared_ptr<const orvex::Table> table;
    core::mass_editor::ColumnMapping _column_mapping;
    core::mass_editor::GlobalDefaults _global_defaults;
    std::vector<core::mass_editor::MassEditTask> _manual_tasks;
    std::vector<uint64_t> task_ids;  // one per manual task: what the AI helper writes back to
    uint64_t next_task_id = 1;
    size_t page = 0;
    bool running = false;
    uint64_t run_task = 0;  // the run's task while it is under way
    std::vector<std::string> _agent_log_lines;
    size_t _mass_edits = 0;
    size_t comment_count = 0;
    size_t research_count = 0;
    std::optional<core::mass_editor::RunSummary> last_run;  // the last run's end; none before
    QButtonGroup* table_group = nullptr;
    QWidget* table_panel = nullptr;
    QWidget* manual_panel = nullptr;
    QVBoxLayout* rows_column = nullptr;
    std::optional<std::string> pending_table_choice;  // a restored key that the list does not show
    std::string chosen_global_model;                  // "Global Model:" as last chosen
};

// The writer's "📋 Mass Editor": the writer's one wizard, opened or raised.
MassEditorWizard* open_mass_editor(LiveWriterWindow* writer);

}  // namespace ui
