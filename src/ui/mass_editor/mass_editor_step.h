#pragma once

#include "core/mass_editor/mass_edit_tasks.h"
#include "core/mass_editor/mass_editor_run.h"
#include "orvex_engine/data/table_form.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QWidget;

namespace core {
class Prompter;
}

namespace ui {

class FormColumn;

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

// What a step of the Mass Editor needs of the wizard around it (a step takes
// those it uses), given by the wizard when it makes its steps.
struct MassEditorHooks {
    // The wizard: the parent of the steps' dialogs and the owner of their replies.
    QWidget* owner = nullptr;
    // The status line, in the quiet colour unless told another.
    std::function<void(const std::string& message, const char* colour)> set_status;
    // The message boxes over the wizard (the program's prompter for it, when it has one).
    std::function<std::unique_ptr<core::Prompter>()> boxes;
    // The step shown built again, as after a change of what it shows.
    std::function<void()> show_step;
    // The writer's task types, in its map's order.
    std::function<std::vector<std::string>()> task_names;
    // The run has ended: on its page, Next leads to the review.
    std::function<void()> run_ended;
    // The document's setup as chosen, for "Reopen last setup" the next time.
    std::function<void()> save_setup;
};

// One page of the Mass Editor. The wizard builds the page shown into its
// region and deletes the page's widgets when it shows another: a step keeps
// what was chosen on it between showings, and pointers to its widgets only
// while they show. A step is given the choices, the run state, the other
// steps and the services it uses, and the wizard's hooks; never the wizard.
class MassEditorStep {
  public:
    MassEditorStep() = default;
    virtual ~MassEditorStep() = default;
    MassEditorStep(const MassEditorStep&) = delete;
    MassEditorStep& operator=(const MassEditorStep&) = delete;

    // Builds the page in the region's column.
    virtual void show(FormColumn& column) = 0;
    // The page's widgets are about to go: the step lets go of its pointers to them.
    virtual void forget_widgets() {}
};

// The small pieces the steps' pages share.
namespace mass_steps {

QString colour(const char* name);
QComboBox* combo(QWidget* parent, const std::vector<std::string>& items, int width, bool editable = false);
// Selects the item of that text; an editable box without it shows the text.
void select_text(QComboBox* box, const std::string& text);
std::vector<std::string> model_options();
// Where a model box without a choice starts, and the model of a task without one.
std::string default_model_choice();
// The colour of a run's end on the progress bar and the review page: green
// only when every task was applied.
const char* end_tint(core::mass_editor::RunEnd end);

}  // namespace mass_steps

}  // namespace ui
