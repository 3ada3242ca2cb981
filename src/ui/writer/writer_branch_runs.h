#pragma once

#include "core/writer/canvas_branch.h"
#include "ui/writer/writer_part_hooks.h"

#include <QObject>

#include <optional>
#include <string>

namespace core {
class AppCore;
}

namespace ui {

class WriterEditor;
class WriterTaskRuns;

// "Use canvas node (template)…" of the Live Writer: a branch of the canvas
// run with the selection as its inject (core/writer/canvas_branch.h; the run
// itself is run_live_writer_branch_async in branch_runs.h), its output used
// as an edit of its span, a comment or a research result. Window thread only.
class WriterBranchRuns : public QObject {
  public:
    // `runs`: the task runs, which keep a branch run's span in step with the
    // edits made while it runs and say whether a run is under way.
    WriterBranchRuns(WriterEditor& editor, WriterTaskRuns& runs, core::AppCore& core, WriterPartHooks hooks,
                     QObject* parent);
    ~WriterBranchRuns() override;

    // A canvas branch run over the selection: the node, its inject and the use picked first.
    void run_canvas_node();
    // The last chosen use of a branch output, "edit", "comment" or "research",
    // offered first by the next run.
    const std::string& mode() const { return _mode; }

    // The span a branch run's output goes to: Qt positions (none when they could
    // not be read) and the selection's text, with the node's title as the action.
    struct BranchSpan {
        std::optional<int> start;
        std::optional<int> end;
        std::string text;
        std::string action;
    };
    // The branch run's end: its outputs applied to its own span.
    void on_branch_done(const core::writer::BranchResult& result, const BranchSpan& span);

  private:
    void apply_output(const std::string& output, const BranchSpan& span);

    WriterEditor& editor;
    WriterTaskRuns& runs;
    core::AppCore& core;
    std::string _mode = "edit";
    WriterPartHooks hooks;
};

}  // namespace ui
