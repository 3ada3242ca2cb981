// The Live Writer's canvas branch runs over the selection.
#include "ui/writer/writer_branch_runs.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "ui/writer/branch_pickers.h"
#include "ui/writer/branch_runs.h"
#include "ui/writer/writer_editor.h"
#include "ui/writer/writer_task_runs.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>

#include <memory>

namespace ui {

namespace writer = core::writer;

WriterBranchRuns::WriterBranchRuns(WriterEditor& editor, WriterTaskRuns& runs, core::AppCore& core,
                                   WriterPartHooks hooks, QObject* parent)
    : QObject(parent), editor(editor), runs(runs), core(core), hooks(std::move(hooks)) {}

WriterBranchRuns::~WriterBranchRuns() = default;

// Runs as a chain of callbacks: pick a node, pick its inject, pick mode and model, then start the
// branch. A step with a single option is skipped, except the last dialog, which is shown for each
// run. The dialogs answer after this method has returned, so the lambdas carry copies of what they
// need.
void WriterBranchRuns::run_canvas_node() {
    const std::string selection = editor.selection();
    if (selection.empty()) {
        hooks.set_status(writer::CANVAS_NO_SELECTION_TEXT);
        return;
    }
    BranchSpan span;
    const QTextCursor cursor = editor.area()->textCursor();
    // Both positions are set together or not at all, and the start is the smaller one whichever
    // way the text was selected. Three characters selected from position 10 give 10 and 13.
    if (cursor.hasSelection()) {
        span.start = cursor.selectionStart();
        span.end = cursor.selectionEnd();
    }
    span.text = selection;

    core::GraphModel& graph = core.execution().graph;
    // Shared ownership keeps the list alive until the node picker answers, when its index is
    // looked up in the same list.
    auto candidates = std::make_shared<std::vector<writer::CanvasCandidate>>(
        writer::nodes_with_inject(graph.nodes(), graph.connections()));
    if (candidates->empty()) {
        hooks.set_status(writer::NO_CANDIDATES_TEXT);
        return;
    }

    auto start = [this, span](const writer::CanvasCandidate& candidate, const writer::InjectSource& inject) {
        auto* dialog = new CanvasModeDialog(
            hooks.owner, _mode, config::MODEL_OPTIONS.get(), candidate.model,
            [this, span, candidate,
             inject](std::optional<std::pair<std::string, std::string>> choice) mutable {
                // No choice means the dialog was dismissed: the mode stays as it was and no run
                // starts.
                if (!choice) return;
                // Stored for two readers: the next dialog offers it first, and apply_output
                // decides by it what to do with the output.
                _mode = choice->first;
                span.action = candidate.title.empty() ? std::string(writer::CANVAS_ACTION) : candidate.title;
                // The run's span follows the edits made while it runs.
                const WriterRunSpan held =
                    span.start && span.end ? runs.hold_span(*span.start, *span.end, span.text, span.action)
                                           : WriterRunSpan{};
                hooks.set_status("Running branch from '" + span.action + "' with selection as inject\u2026");
                // Marked as running before the start call, so the flag is already up if the result
                // comes back early; a failed start takes it down again below.
                runs.set_running(true);
                // The run can outlast this object. The guarded pointer turns null when the object
                // is destroyed, and the result is then dropped.
                QPointer<WriterBranchRuns> self(this);
                const bool started = run_live_writer_branch_async(
                    core, candidate.id, span.text, inject.key,
                    [self, span, held](writer::BranchResult result) mutable {
                        if (!self) return;
                        // The positions taken before the run may be stale by now, so the held ones
                        // replace them. If five characters were typed ahead of a span at 10 to 13,
                        // it is now 15 to 18.
                        if (held.has_range()) {
                            span.start = held.start.position();
                            span.end = held.end.position();
                        }
                        self->on_branch_done(result, span);
                    },
                    choice->second);
                if (!started) {
                    runs.set_running(false);
                    hooks.set_status(std::string(writer::BRANCH_ERROR_PREFIX) +
                                     "the run could not be started");
                }
            });
        hooks.dialog_opened(dialog);
    };
    auto with_candidate = [this, start](const writer::CanvasCandidate& candidate) {
        if (candidate.injects.size() == 1) {
            start(candidate, candidate.injects.front());
            return;
        }
        std::vector<std::string> labels;
        for (const writer::InjectSource& source : candidate.injects) labels.push_back(source.label);
        hooks.dialog_opened(
            pick_inject_dialog(hooks.owner, labels, [start, candidate](std::optional<size_t> choice) {
                // The labels were pushed in the order of the injects, so the chosen index fits
                // both lists.
                if (choice) start(candidate, candidate.injects[*choice]);
            }));
    };
    if (candidates->size() == 1) {
        with_candidate(candidates->front());
        return;
    }
    std::vector<std::string> labels;
    for (const writer::CanvasCandidate& candidate : *candidates)
        labels.push_back(writer::node_choice_label(candidate));
    hooks.dialog_opened(
        pick_node_dialog(hooks.owner, labels, [with_candidate, candidates](std::optional<size_t> choice) {
            if (choice) with_candidate((*candidates)[*choice]);
        }));
}

// Clears the running flag first, so every way out of this method leaves the writer free for
// another run. The general done text is set next and gives way to a more specific status if the
// run stopped or the leaf has one.
void WriterBranchRuns::on_branch_done(const writer::BranchResult& result, const BranchSpan& span) {
    runs.set_running(false);
    hooks.set_status(writer::RUN_DONE_TEXT);
    if (const std::optional<std::string> stop = writer::branch_stop_status(result)) {
        hooks.set_status(*stop);
        return;
    }
    // Takes copies of the result and the span, because the output picker may answer after the
    // references passed in are gone.
    auto apply = [this, result, span](orvex::NodeId leaf) {
        const writer::LeafChoice choice = writer::leaf_output(result, leaf);
        if (choice.status) {
            hooks.set_status(*choice.status);
            return;
        }
        if (choice.output) apply_output(*choice.output, span);
    };
    if (result.leaf_ids.size() == 1) {
        apply(result.leaf_ids.front());
        return;
    }
    const std::vector<core::NodeRecord> nodes = core.execution().graph.nodes();
    std::vector<std::string> labels;
    for (orvex::NodeId leaf : result.leaf_ids) {
        // A leaf without a result still gets a label, with empty text. Skipping it would shift the
        // later labels, and the picker's index would then name the wrong leaf.
        const auto it = result.results.find(leaf);
        labels.push_back(writer::output_choice_label(
            writer::leaf_title(nodes, leaf), it == result.results.end() ? std::string() : it->second));
    }
    const std::vector<orvex::NodeId> leaves = result.leaf_ids;
    hooks.dialog_opened(
        pick_output_dialog(hooks.owner, labels, [apply, leaves](std::optional<size_t> choice) {
            if (choice) apply(leaves[*choice]);
        }));
}

void WriterBranchRuns::apply_output(const std::string& output, const BranchSpan& pending) {
    BranchSpan span = pending;
    const QTextCursor cursor = editor.area()->textCursor();
    // Fills only the missing ends from the current selection: a known start of 4 with a selection
    // from 6 to 9 gives 4 to 9. Without a selection both ends are dropped, so half a range never
    // goes further.
    if (!span.start || !span.end) {
        if (cursor.hasSelection()) {
            if (!span.start) span.start = cursor.selectionStart();
            if (!span.end) span.end = cursor.selectionEnd();
        } else {
            span.start.reset();
            span.end.reset();
        }
    }
    if (span.text.empty()) span.text = editor.selection();
    const std::string action = span.action.empty() ? std::string(writer::CANVAS_ACTION) : span.action;
    // Turns a Qt position into the writer's index format; a missing position stays missing instead
    // of becoming the start of the text.
    auto index = [this](const std::optional<int>& position) -> writer::WriterPosition {
        if (!position) return std::nullopt;
        return writer::format_index(editor.index_at(*position));
    };
    if (_mode == "comment") {
        hooks.file_comment(action, span.text, index(span.start), index(span.end), output);
    } else if (_mode == "research") {
        // The last argument says that no web search was made for this result.
        hooks.file_research(action, span.text, index(span.start), index(span.end), output, false);
    } else if (span.start && span.end) {
        // Any mode other than "comment" and "research" counts as an edit. With both ends known the
        // output is aimed at that span, even if the user has since selected something else.
        runs.replace_selection_with(output, runs.hold_span(*span.start, *span.end, span.text, action));
    } else {
        runs.replace_selection_with(output);
    }
}

}  // namespace ui
