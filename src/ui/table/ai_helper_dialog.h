#pragma once

// The Live Table's model-written scripts: the AI helper, which changes the
// table with pandas code, and the AI merge, which joins it with another table
// entry into a new entry. Both show the code before it runs; the run happens
// in the script runner on a background task, never in this process.

#include "orvex_engine/scripts/script_runner.h"
#include "support/task_service.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace core {
class Prompter;
}

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace orvex {
class SwarmBrain;
}

namespace ui {

// "AI Helper — Pandas Code": opened with the Live Table's parsed table, its
// `_apply_df` as the apply callback, the engine hub, the analyst's model name
// (none without an analyst) and the entry's key. Each successful Run hands the
// result to the callback and continues from it.
class AIHelperDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using ApplyCallback = std::function<void(const orvex::Table& result)>;
    AIHelperDialog(QWidget* parent, orvex::Table table, ApplyCallback apply,
                   std::shared_ptr<orvex::SwarmBrain> brain, std::optional<std::string> model_name,
                   std::string file_key, support::TaskService& tasks);
    ~AIHelperDialog() override;

    QComboBox* model_box() const { return models; }
    QPlainTextEdit* script_box() const { return script; }
    QLabel* error_line() const { return error; }
    QLabel* result_line() const { return result; }
    QPushButton* generate_button() const { return btn_generate; }
    QPushButton* run_button() const { return btn_run; }
    QPushButton* cancel_button() const { return btn_cancel; }
    // Enabled while a script runs; ends the runner.
    QPushButton* stop_button() const { return btn_stop; }
    // The table the next Run starts from.
    const orvex::scripts::LabelledTable& table() const { return current; }
    bool busy() const { return task != 0; }
    // The runner's limits for the next runs (tests shorten the time limit).
    void set_limits(const orvex::scripts::ScriptLimits& value) { limits = value; }
    // Asks whether a script may run without bubblewrap; none: a box of the dialog's own.
    void set_prompter(core::Prompter* value) { prompter = value; }

    void _generate_code();
    void _run();
    void _stop();

  protected:
    void on_close_request() override;

  private:
    std::string chosen_model() const;
    void set_busy(bool on);
    void start_run(const std::string& code);
    // Without bubblewrap the user decides once per dialog whether scripts run.
    void ask_without_bubblewrap(const std::string& code);
    core::Prompter& question_box();

    orvex::scripts::LabelledTable current;
    ApplyCallback apply;
    std::shared_ptr<orvex::SwarmBrain> brain;
    std::string file_key;
    support::TaskService& tasks;
    support::TaskId task = 0;
    orvex::scripts::ScriptLimits limits;
    // A script runner waits ahead while the dialog is open.
    orvex::scripts::RunnerAhead runner_ahead;
    core::Prompter* prompter = nullptr;
    std::unique_ptr<core::Prompter> own_prompter;
    bool without_bubblewrap_accepted = false;
    // Stop was pressed during the run that `task` belongs to.
    bool stop_pressed = false;

    QComboBox* models = nullptr;
    QPlainTextEdit* script = nullptr;
    QLabel* error = nullptr;
    QLabel* result = nullptr;
    QPushButton* btn_generate = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_stop = nullptr;
};

// What the AI merge needs of the Live Table that opens it.
struct AiMergeContext {
    std::string file_key;
    // The Live Table's table as it is now (read when the merge starts).
    std::function<orvex::Table()> current_table;
    std::shared_ptr<orvex::SwarmBrain> brain;
    // The analyst's model name; none when the Live Table has no analyst.
    std::function<std::optional<std::string>()> analyst_model;
    support::TaskService* tasks = nullptr;
    // The Live Table's status line (message, error flag).
    std::function<void(const std::string&, bool)> set_status;
    // After the new entry was written: the opener redraws the cabinet and
    // opens the entry in a Live Table of its own.
    std::function<void(const std::string& new_key)> on_merged;
    // The program's prompter (none: boxes of the dialog's own), for the
    // question before code runs without bubblewrap.
    core::Prompter* prompter = nullptr;
};

// "AI Merge Datasets".
class AiMergeDialog : public OrvexWindow {
    Q_OBJECT

  public:
    AiMergeDialog(QWidget* parent, AiMergeContext context, const std::vector<std::string>& candidates);
    ~AiMergeDialog() override;

    QComboBox* other_box() const { return other; }
    QPlainTextEdit* instruction_box() const { return instructions; }
    QLabel* status_line() const { return status; }
    QPushButton* run_button() const { return btn_run; }
    QPushButton* cancel_button() const { return btn_cancel; }
    // The generated code, shown for confirmation, with its two buttons.
    QWidget* confirmation() const { return confirm_panel; }
    QPlainTextEdit* code_view() const { return code; }
    QPushButton* confirm_button() const { return btn_confirm; }
    QPushButton* decline_button() const { return btn_decline; }
    bool busy() const { return task != 0; }

    void _run_ai_merge();

  private:
    void show_code(const std::string& script);
    void confirm();
    void run_code(const std::string& script);
    void ask_without_bubblewrap(const std::string& script);
    void decline();
    void fail(const std::string& error);
    void set_status(const QString& text, const char* colour);
    void finished(const orvex::Table& merged);

    AiMergeContext context;
    support::TaskId task = 0;
    // The user's yes to running without bubblewrap, for the dialog's life.
    bool without_bubblewrap_accepted = false;
    // Taken when the merge starts, for the run after the confirmation.
    orvex::Table left, right;
    std::string other_key, merge_text;

    QComboBox* other = nullptr;
    QLabel* describe = nullptr;
    QPlainTextEdit* instructions = nullptr;
    QLabel* status = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_cancel = nullptr;
    QWidget* confirm_panel = nullptr;
    QPlainTextEdit* code = nullptr;
    QPushButton* btn_confirm = nullptr;
    QPushButton* btn_decline = nullptr;
};

// The Live Table's "🧬 AI Merge Datasets": the merge dialog, or, without
// another table entry, the red status line and none.
AiMergeDialog* _open_ai_merge(QWidget* parent, AiMergeContext context);

}  // namespace ui
