#pragma once

#include "ui/kit/orvex_window.h"
#include "ui/mass_editor/mass_editor_step_document.h"
#include "ui/mass_editor/mass_editor_step_mapping.h"
#include "ui/mass_editor/mass_editor_step_review.h"
#include "ui/mass_editor/mass_editor_step_run.h"
#include "ui/mass_editor/mass_editor_step_source.h"

#include <QPointer>

#include <array>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace core {
class AppCore;
}

namespace ui {

class LiveWriterWindow;

inline constexpr int MASS_EDITOR_WIDTH = 820;
inline constexpr int MASS_EDITOR_HEIGHT = 680;

// The Mass Editor over one Live Writer window: five steps (document, task
// source, column mapping, run, review), each a class of its own
// (mass_editor_step_*.h). The wizard keeps their order, the navigation
// between them and the choices and run they share, and gives each step those
// it uses and its hooks (MassEditorHooks). It works on its writer's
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

    // The steps, in page order, as their pages show them.
    SourceStep& source_step() { return source; }
    ManualTaskList& task_list() { return source.tasks(); }  // step 2's manual list
    MappingStep& mapping_step() { return mapping; }
    RunStep& run_step() { return run_page; }
    const RunStep& run_step() const { return run_page; }

    const std::vector<std::string>& agent_log_lines() const { return run.agent_log_lines; }
    bool run_under_way() const { return run.running; }

    QLabel* step_lbl = nullptr;
    QLabel* status_lbl = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_next = nullptr;
    QWidget* region = nullptr;  // the current step's widgets

  protected:
    void on_close_request() override;
    // The program's close: the run under way ends and applies nothing.
    void end_work() override;

  private:
    std::array<MassEditorStep*, 5> pages() { return {&document, &source, &mapping, &run_page, &review}; }
    void clear_region();
    // What the steps are given of the wizard.
    MassEditorHooks step_hooks();
    void set_status(const std::string& message, const char* colour);
    std::vector<std::string> task_names() const;
    void run_ended();
    void save_setup();

    QPointer<LiveWriterWindow> writer;
    core::AppCore& core;
    std::string key;
    int _step = 1;
    MassEditorChoices chosen;
    MassEditorRunState run;
    DocumentStep document{key};
    SourceStep source{chosen, core, key, step_hooks()};
    MappingStep mapping{chosen, source.tasks(), step_hooks()};
    RunStep run_page{chosen, run, source.tasks(), writer, core, step_hooks()};
    ReviewStep review{run, writer};
};

// The writer's "📋 Mass Editor": the writer's one wizard, opened or raised.
MassEditorWizard* open_mass_editor(LiveWriterWindow* writer);

}  // namespace ui
