#pragma once

#include "core/mass_editor/mass_edit_tasks.h"
#include "core/mass_editor/mass_editor_run.h"
#include "orvex_engine/data/table_form.h"
#include "ui/kit/orvex_window.h"
#include "ui/mass_editor/mass_editor_step_document.h"
#include "ui/mass_editor/mass_editor_step_mapping.h"
#include "ui/mass_editor/mass_editor_step_review.h"
#include "ui/mass_editor/mass_editor_step_run.h"
#include "ui/mass_editor/mass_editor_step_source.h"

#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace core {
class AppCore;
class Prompter;
}  // namespace core

namespace ui {

class LiveWriterWindow;

inline constexpr int MASS_EDITOR_WIDTH = 820;
inline constexpr int MASS_EDITOR_HEIGHT = 680;
inline constexpr const char* MASS_EDITOR_TITLE = "Mass Editor";

// What the steps have chosen for the run to come, kept while the wizard is open.
struct MassEditorChoices {
    std::optional<bool> use_table;  // the source step 2 was left with; none before
    std::optional<std::string> table_key;
    std::shared_ptr<const orvex::Table> table;
    core::mass_editor::ColumnMapping column_mapping;
    core::mass_editor::GlobalDefaults global_defaults;
};

// The run under way, or the last one's end.
struct MassEditorRunState {
    bool running = false;
    uint64_t task = 0;  // the run's task while it is under way
    // The user's Stop of the run under way; the run reads it before each task.
    std::shared_ptr<std::atomic<bool>> halt;
    int progress = 0;  // the bar's value, kept while another step shows
    std::vector<std::string> agent_log_lines;
    size_t edits = 0;  // the edits applied to the writer
    size_t comments = 0;
    size_t research = 0;
    std::optional<core::mass_editor::RunSummary> last_run;  // none before the first run's end
};

// The Mass Editor over one Live Writer window: five steps (document, task
// source, column mapping, run, review), each a class of its own
// (mass_editor_step_*.h). The wizard keeps their order, the navigation
// between them and the choices and run they share. It works on its writer's
// text and panes and never on the document's cabinet entry. The run goes on
// the AppCore's task service; its results reach the writer even when the
// wizard has been closed, and are dropped when the writer has. Window thread
// only.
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
    // The user's Stop: the run ends before its next task and applies what it has.
    void stop_run();
    void _set_status(const std::string& message, const char* colour = nullptr);

    // The steps, in page order.
    DocumentStep& document_step() { return document; }
    SourceStep& source_step() { return source; }
    ManualTaskList& task_list() { return source.tasks(); }  // step 2's manual list
    const ManualTaskList& task_list() const { return source.tasks(); }
    MappingStep& mapping_step() { return mapping; }
    RunStep& run_step() { return run_page; }
    const RunStep& run_step() const { return run_page; }
    ReviewStep& review_step() { return review; }

    const std::vector<core::mass_editor::MassEditTask>& manual_tasks() const {
        return task_list().manual_tasks();
    }
    const std::vector<std::string>& agent_log_lines() const { return run.agent_log_lines; }
    bool run_under_way() const { return run.running; }

    // What the steps share.
    MassEditorChoices& choices() { return chosen; }
    const MassEditorChoices& choices() const { return chosen; }
    MassEditorRunState& run_state() { return run; }
    LiveWriterWindow* live_writer() const;
    core::AppCore& app_core() const { return core; }
    const std::string& file_key() const { return key; }
    std::unique_ptr<core::Prompter> boxes();
    // The writer's task types.
    std::vector<std::string> task_names() const;
    // The run has ended: on its page, Next leads to the review.
    void run_ended();
    // The document's setup as chosen, for "Reopen last setup" the next time.
    void save_state();

    QLabel* step_lbl = nullptr;
    QLabel* status_lbl = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_next = nullptr;
    QWidget* region = nullptr;  // the current step's widgets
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
    std::array<MassEditorStep*, 5> pages() { return {&document, &source, &mapping, &run_page, &review}; }
    void clear_region();

    QPointer<LiveWriterWindow> writer;
    core::AppCore& core;
    std::string key;
    int _step = 1;
    MassEditorChoices chosen;
    MassEditorRunState run;
    DocumentStep document{*this};
    SourceStep source{*this};
    MappingStep mapping{*this};
    RunStep run_page{*this};
    ReviewStep review{*this};
};

// The writer's "📋 Mass Editor": the writer's one wizard, opened or raised.
MassEditorWizard* open_mass_editor(LiveWriterWindow* writer);

// What Mass Editor runs applied to the writer's document, kept with the
// writer, so that a wizard opened again knows it too.
core::mass_editor::AppliedTasks& applied_tasks_of(LiveWriterWindow& writer);

}  // namespace ui
