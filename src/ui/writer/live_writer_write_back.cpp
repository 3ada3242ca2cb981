// The Live Writer's write-back to the source file and its canvas branch runs.
#include "ui/writer/live_writer_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/canvas_branch.h"
#include "core/writer/live_writer.h"
#include "core/writer/task_run.h"
#include "core/writer/write_back.h"
#include "orvex_engine/data/content_analyzer.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/branch_pickers.h"
#include "ui/writer/branch_runs.h"
#include "ui/writer/writer_aid_widgets.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>

#include <exception>
#include <memory>

namespace ui {

namespace writer = core::writer;

// Connects the window's two triggers to the methods below. run_canvas_node is a callable held by
// the window; the method it forwards to has the same name with a leading underscore.
void LiveWriterWindow::_install_write_back() {
    set_action(Action::Overwrite, [this] { overwrite_with_backup(); });
    run_canvas_node = [this] { _run_canvas_node(); };
}

// ---- overwrite ----------------------------------------------------------------------

void LiveWriterWindow::overwrite_with_backup() {
    // The target is worked out from the content last read and the editor's modified state. A set
    // stop is the status text to show, and it ends the overwrite before any question is asked or
    // anything is written.
    const writer::OverwriteTarget target = writer::overwrite_target(_source_content, modified());
    if (target.stop) {
        _set_status(*target.stop);
        return;
    }
    // The path may come from a loaded project: the first overwrite names it.
    if (!overwrite_confirmed) {
        // No prompter counts as a no. The flag below is set only after a yes, so a declined
        // question comes up again at the next overwrite, while one yes covers the later ones.
        auto prompter = prompter_or_boxes(core.prompter(), this);
        if (!prompter || !prompter->ask_yes_no_default_no(writer::OVERWRITE_QUESTION_TITLE,
                                                          writer::overwrite_question(target.path)))
            return;
        overwrite_confirmed = true;
    }
    const bool structured = _structure->on();
    // The structure goes along only while its switch is on; a null pointer tells the write that
    // the body stands alone.
    const writer::OverwriteResult result =
        writer::overwrite_with_backup(target, _editor->body(), structured ? &_doc_structure : nullptr);
    _set_status(result.status);
    // The status has been shown either way. After a failed save the editor stays marked as
    // modified, so the text still counts as unsaved.
    if (!result.saved) return;
    _editor->set_modified(false);

    // The entry read back from the file; when that fails the editor keeps the text it saved.
    try {
        // The refresh has to come before the cabinet is asked, or the content fetched would be the
        // one from before the save. Every early return from here on comes after the file was
        // saved.
        if (!core.execution().refresh(key)) return;
        const std::optional<std::string> content = core.cabinet().get(key);
        if (!content || content->empty()) return;
        // The source content and the opening body are renewed together, so the next
        // overwrite_target call starts from what was read back and not from the text before this
        // save.
        _source_content = *content;
        _original_body = writer::opening_body(_source_content);
        _editor->reload(_original_body);
        // Cleared a second time because reload has put a new text into the editor since the first
        // clearing.
        _editor->set_modified(false);
        _structure->read(_source_content);
        _editor->apply_markdown();
        _structure->show_reread();
    } catch (const std::exception&) {
        // An exception can leave the steps above halfway, so the loading state is ended here and
        // cannot outlast the failed reread.
        _editor->set_loading(false);
    }
}

// ---- canvas branch runs -------------------------------------------------------------

void LiveWriterWindow::_run_canvas_node() {
    // The run is a chain of callbacks: pick a node, pick its inject source, pick mode and model,
    // run, then _on_canvas_branch_done. Either pick is skipped when there is just one choice. This
    // method returns while a dialog is still open, so the later steps work on copies.
    const std::string selection = _get_selection();
    if (selection.empty()) {
        _set_status(writer::CANVAS_NO_SELECTION_TEXT);
        return;
    }
    BranchSpan span;
    const QTextCursor cursor = txt->textCursor();
    // The two positions are set together or not at all. Without a cursor selection the span
    // carries only its text, and _apply_branch_output looks for a range later.
    if (cursor.hasSelection()) {
        span.start = cursor.selectionStart();
        span.end = cursor.selectionEnd();
    }
    span.text = selection;

    core::GraphModel& graph = core.execution().graph;
    // Shared ownership, because the node dialog's callback reads the list after this method has
    // returned.
    auto candidates = std::make_shared<std::vector<writer::CanvasCandidate>>(
        writer::nodes_with_inject(graph.nodes(), graph.connections()));
    if (candidates->empty()) {
        _set_status(writer::NO_CANDIDATES_TEXT);
        return;
    }

    // The last step before the run. The span is captured by value, since the dialog answers long
    // after the local variable is gone.
    auto start = [this, span](const writer::CanvasCandidate& candidate, const writer::InjectSource& inject) {
        auto* dialog = new CanvasModeDialog(
            this, _canvas_mode, config::MODEL_OPTIONS.get(), candidate.model,
            [this, span, candidate,
             inject](std::optional<std::pair<std::string, std::string>> choice) mutable {
                if (!choice) return;
                // Kept in the window for two readers: the next dialog gets it as its mode, and
                // _apply_branch_output reads it when the result arrives.
                _canvas_mode = choice->first;
                span.action = candidate.title.empty() ? std::string(writer::CANVAS_ACTION) : candidate.title;
                // The run's span follows the edits made while it runs.
                const RunSpan held = span.start && span.end
                                         ? hold_span(*span.start, *span.end, span.text, span.action)
                                         : RunSpan{};
                _set_status("Running branch from '" + span.action + "' with selection as inject\u2026");
                // Set before the start, because the done callback is what clears it.
                _running = true;
                // The run can finish after the window is closed; the guarded pointer is then null
                // and the result is dropped.
                QPointer<LiveWriterWindow> self(this);
                const bool started = run_live_writer_branch_async(
                    core, candidate.id, span.text, inject.key,
                    [self, span, held](writer::BranchResult result) mutable {
                        if (!self) return;
                        if (held.has_range()) {
                            span.start = held.start.position();
                            span.end = held.end.position();
                        }
                        self->_on_canvas_branch_done(result, span);
                    },
                    choice->second);
                // Without a started run nothing else would clear the running mark, so it is taken
                // back here.
                if (!started) {
                    _running = false;
                    _set_status(std::string(writer::BRANCH_ERROR_PREFIX) + "the run could not be started");
                }
            });
        last_dialog = dialog;
    };
    auto with_candidate = [this, start](const writer::CanvasCandidate& candidate) {
        if (candidate.injects.size() == 1) {
            start(candidate, candidate.injects.front());
            return;
        }
        std::vector<std::string> labels;
        // Labels keep the order of the inject sources, because the dialog answers with an index
        // into that list.
        for (const writer::InjectSource& source : candidate.injects) labels.push_back(source.label);
        last_dialog = pick_inject_dialog(this, labels, [start, candidate](std::optional<size_t> choice) {
            if (choice) start(candidate, candidate.injects[*choice]);
        });
    };
    if (candidates->size() == 1) {
        with_candidate(candidates->front());
        return;
    }
    std::vector<std::string> labels;
    for (const writer::CanvasCandidate& candidate : *candidates)
        labels.push_back(writer::node_choice_label(candidate));
    last_dialog = pick_node_dialog(this, labels, [with_candidate, candidates](std::optional<size_t> choice) {
        if (choice) with_candidate((*candidates)[*choice]);
    });
}

void LiveWriterWindow::_on_canvas_branch_done(const writer::BranchResult& result, const BranchSpan& span) {
    _running = false;
    // This text stays only when nothing below replaces it, such as a stop status or the status of
    // the chosen leaf.
    _set_status(writer::RUN_DONE_TEXT);
    if (const std::optional<std::string> stop = writer::branch_stop_status(result)) {
        _set_status(*stop);
        return;
    }
    // Result and span are copied in, because the output dialog may call this after the references
    // passed to this method have ended.
    auto apply = [this, result, span](orvex::NodeId leaf) {
        const writer::LeafChoice choice = writer::leaf_output(result, leaf);
        if (choice.status) {
            _set_status(*choice.status);
            return;
        }
        if (choice.output) _apply_branch_output(*choice.output, span);
    };
    if (result.leaf_ids.size() == 1) {
        apply(result.leaf_ids.front());
        return;
    }
    const std::vector<core::NodeRecord> nodes = core.execution().graph.nodes();
    std::vector<std::string> labels;
    for (orvex::NodeId leaf : result.leaf_ids) {
        // A leaf without a result still gets a label, with an empty output, so labels and leaves
        // stay in step. With leaves 4, 7 and 9 and results for 4 and 9 only, there are three
        // labels and choice 2 still means leaf 9.
        const auto it = result.results.find(leaf);
        labels.push_back(writer::output_choice_label(
            writer::leaf_title(nodes, leaf), it == result.results.end() ? std::string() : it->second));
    }
    const std::vector<orvex::NodeId> leaves = result.leaf_ids;
    last_dialog = pick_output_dialog(this, labels, [apply, leaves](std::optional<size_t> choice) {
        if (choice) apply(leaves[*choice]);
    });
}

void LiveWriterWindow::_apply_branch_output(const std::string& output, const BranchSpan& pending) {
    BranchSpan span = pending;
    const QTextCursor cursor = txt->textCursor();
    // Only a missing end is filled from the current selection. With start 12, no end and nothing
    // selected, both are dropped, so a half-known range never reaches the code below.
    if (!span.start || !span.end) {
        if (cursor.hasSelection()) {
            if (!span.start) span.start = cursor.selectionStart();
            if (!span.end) span.end = cursor.selectionEnd();
        } else {
            span.start.reset();
            span.end.reset();
        }
    }
    if (span.text.empty()) span.text = _get_selection();
    const std::string action = span.action.empty() ? std::string(writer::CANVAS_ACTION) : span.action;
    // Turns a document position into the written index form that records store; an unset position
    // stays unset.
    auto index = [this](const std::optional<int>& position) -> writer::WriterPosition {
        if (!position) return std::nullopt;
        return writer::format_index(index_at(*position));
    };
    // Comment and research file the output as a note and leave the document alone. Any other mode
    // puts the output into the text, over the span if there is one.
    if (_canvas_mode == "comment") {
        _add_critique_feedback(action, span.text, index(span.start), index(span.end), output);
    } else if (_canvas_mode == "research") {
        _add_research_result(action, span.text, index(span.start), index(span.end), output);
    } else if (span.start && span.end) {
        _replace_selection_with(output, hold_span(*span.start, *span.end, span.text, action));
    } else {
        _replace_selection_with(output);
    }
}

}  // namespace ui
