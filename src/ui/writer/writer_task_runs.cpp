// The Live Writer's AI task runs: the run dialog, the model call and where its reply goes.
#include "ui/writer/writer_task_runs.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/writer_history.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/ui_thread.h"
#include "ui/writer/task_run_dialog.h"
#include "ui/writer/writer_editor.h"
#include "ui/writer/writer_edits.h"
#include "ui/writer/writer_structure_mode.h"
#include "ui/writer/writer_undo.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace ui {

namespace writer = core::writer;

namespace {

// Carries a task from the selected text to a model and back into the document. The selection is
// held as a pair of document cursors, the run dialog builds the request, a worker calls the model,
// and the reply is posted back to the window thread under the run's number. There it is filed in a
// pane or put over the held span, provided the span still reads as it did. Replies that arrive
// while an edit preview shows wait in a queue, which is emptied once the preview has ended.
QTextCursor collapsed(QTextDocument* doc, int position, bool keep_on_insert) {
    QTextCursor cursor(doc);
    // characterCount includes the final separator, so the last valid position is one less: a text
    // of 10 characters counts 11, and position 25 becomes 10. An empty document gives 0.
    cursor.setPosition(std::clamp(position, 0, std::max(0, doc->characterCount() - 1)));
    // With true, text inserted exactly here leaves the cursor in front of it; with false the
    // cursor moves behind it.
    cursor.setKeepPositionOnInsert(keep_on_insert);
    return cursor;
}

}  // namespace

// The parts, the records and the template map are held by reference and must outlive this object.
// The callback placed in `edits` captures it, so a preview may end only while this object lives.
WriterTaskRuns::WriterTaskRuns(WriterEditor& editor, WriterUndo& undo, WriterStructureMode& structure,
                               WriterEdits& edits, writer::WriterRecordBook& records,
                               writer::TaskMap& templates, std::function<bool()> save_templates,
                               QComboBox* model_box, core::AppCore& core, WriterPartHooks hooks,
                               QObject* parent)
    : QObject(parent),
      editor(editor),
      undo(undo),
      structure(structure),
      edits(edits),
      records(records),
      templates(templates),
      save_templates(std::move(save_templates)),
      model_box(model_box),
      core(core),
      hooks(std::move(hooks)) {
    // Results that arrived during a preview, once the caller that ended it is done.
    edits.preview_ended = [this] {
        if (!waiting_results.empty()) QTimer::singleShot(0, this, [this] { run_waiting_results(); });
    };
}

WriterTaskRuns::~WriterTaskRuns() = default;

// ---- spans ------------------------------------------------------------------------------

WriterRunSpan WriterTaskRuns::hold_span(int qt_start, int qt_end, std::string before, std::string action) {
    WriterRunSpan span;
    int from = std::min(qt_start, qt_end);
    int to = std::max(qt_start, qt_end);
    // The span is the selection's text without the white space at its ends
    // (`before` is that text): a line break or blank selected with a paragraph
    // or a word stays in the document around the reply.
    QTextCursor selected(editor.area()->document());
    selected.setPosition(std::clamp(from, 0, std::max(0, editor.area()->document()->characterCount() - 1)));
    selected.setPosition(std::clamp(to, 0, std::max(0, editor.area()->document()->characterCount() - 1)),
                         QTextCursor::KeepAnchor);
    // selectedText gives one separator character for each line break, so counts of its units can
    // be added to Qt positions directly.
    const QString units = selected.selectedText();
    const writer::EdgeSpace edges = writer::edge_white_space(units_of(units));
    from = selected.selectionStart() + static_cast<int>(edges.leading);
    // A selection at 5 to 9 with one blank at each end becomes 6 to 8. The max keeps the end from
    // falling before the start when the selection is nothing but white space.
    to = std::max(from, selected.selectionEnd() - static_cast<int>(edges.trailing));
    // Text put at the start goes before the span, text put at the end after it.
    span.start = collapsed(editor.area()->document(), from, false);
    span.end = collapsed(editor.area()->document(), to, true);
    span.before = std::move(before);
    span.action = std::move(action);
    return span;
}

void WriterTaskRuns::set_pending_edit(int qt_start, int qt_end, std::string before, std::string action) {
    // One pending span is held at a time; a second call replaces the first.
    pending = hold_span(qt_start, qt_end, std::move(before), std::move(action));
}

// ---- starting a run ---------------------------------------------------------------------

void WriterTaskRuns::run_task(const std::string& template_name) {
    const std::string selection = editor.selection();
    if (selection.empty()) {
        hooks.set_status(writer::NO_SELECTION_TEXT);
        return;
    }
    const QTextCursor cursor = editor.area()->textCursor();
    // The span is held before the dialog opens, so its cursors follow any change made to the text
    // while the dialog is up.
    show_run_dialog(template_name,
                    hold_span(cursor.selectionStart(), cursor.selectionEnd(), selection, template_name));
}

void WriterTaskRuns::show_run_dialog(const std::string& template_name, const WriterRunSpan& span) {
    const support::json* found = writer::find_template(templates, template_name);
    // An unknown name falls back to the Custom template, and without that to an empty object. The
    // task is a copy, so later changes to the map do not reach an open dialog.
    if (!found) found = writer::find_template(templates, "Custom");
    const support::json task = found && found->is_object() ? *found : support::json::object();

    auto* dialog = new TaskRunDialog(
        hooks.owner, template_name, writer::run_system(&task),
        [this, template_name, task, span](const std::string& guidance, const std::string& system, bool save) {
            support::json used = task;
            if (save) {
                used["system"] = support::text::strip(system);
                // Saved under the name asked for, even when the task came from the Custom
                // fallback, which then gives that name an entry of its own. Without `save`, the
                // edited system text serves this run only.
                templates[template_name] = used;
                save_templates();  // a failed save is not reported
            }
            // Read when the run starts, so a model picked while the dialog was open counts.
            const std::string model =
                writer::run_model(model_box->currentText().toStdString(), config::MODEL_OPTIONS.get());
            const writer::TaskRequest request =
                writer::build_task_request(template_name, &used, span.before, guidance, system, model);
            // Route and web flag are settled before the call and travel with the run, so a
            // template changed meanwhile cannot send the reply elsewhere.
            const writer::ReplyRoute route = writer::route_reply(template_name, &used);
            const bool web = request.web_search;

            const std::shared_ptr<orvex::SwarmBrain> hub = core.hub();
            if (!hub) {
                hooks.set_status(writer::run_error_text(orvex::NO_CLOUD_CLIENT_ERROR));
                return;
            }
            // The hub stays alive with its router while the call is under way.
            const std::shared_ptr<const orvex::ModelRouter> router(hub, &hub->router);
            const long long run = ++next_run;
            // Entered before the task starts, so that the reply finds its span however soon it
            // comes.
            run_spans[run] = span;
            hooks.set_status(writer::running_text(template_name));
            set_running(true);
            const UiHandle handle(hooks.owner);
            // The worker sees only the request and the run's number; the reply
            // comes back through the writer's queue, which drops it once the
            // writer is gone.
            const support::TaskId id = core.tasks().start(
                "Live Writer: " + template_name,
                [this, router, request, handle, run, route, web](support::TaskContext&) {
                    // This line runs on the worker thread. `this` is only passed along here and is
                    // first used in the posted function.
                    const writer::TaskReply reply = writer::call_task_model(*router, request);
                    // Runs only while the writer lives.
                    handle.post([this, run, route, web, reply] {
                        apply_run_result(run, route, web, reply.ok ? reply.text : std::string(),
                                         reply.ok ? std::string() : reply.error);
                    });
                });
            // An id of 0 means the task was not taken and no reply will come, so the run is taken
            // out again. Other runs may still be going, hence the test of what is left.
            if (id == 0) {
                run_spans.erase(run);
                set_running(!run_spans.empty());
                hooks.set_status(writer::run_error_text("the program is closing."));
            }
        });
    // dialog_opened is the one window callback tested before its call; the others used by this
    // class must be set.
    if (hooks.dialog_opened) hooks.dialog_opened(dialog);
}

// ---- a run's result -----------------------------------------------------------------------

void WriterTaskRuns::run_waiting_results() {
    while (!waiting_results.empty() && !edits.preview_shown()) {
        std::function<void()> work = std::move(waiting_results.front());
        // Taken out before it runs, because the call may append to this vector and move its
        // elements. The preview is asked about again before each further result.
        waiting_results.erase(waiting_results.begin());
        work();
    }
}

void WriterTaskRuns::apply_run_result(long long run, writer::ReplyRoute route, bool web_search,
                                      const std::string& reply, const std::string& error) {
    if (closing && closing()) return;  // a writer on its way out drops the reply
    // The span stays in run_spans while the reply waits, so runs_under_way() still counts the run.
    if (edits.preview_shown()) {
        waiting_results.push_back([this, run, route, web_search, reply, error] {
            apply_run_result(run, route, web_search, reply, error);
        });
        return;
    }
    auto it = run_spans.find(run);
    if (it == run_spans.end()) return;
    // Copied, since the erase below destroys the map's own entry.
    const WriterRunSpan span = it->second;
    run_spans.erase(it);
    set_running(!run_spans.empty());
    if (!error.empty()) {
        // Nothing replaced, nothing filed.
        hooks.set_status(writer::run_error_text(error));
        return;
    }
    // Set before the reply is routed, so that a message from replace_selection_with, such as a
    // changed span, replaces it and stays on show.
    hooks.set_status(writer::RUN_DONE_TEXT);
    // A null cursor gives an empty position, so a reply without a known place can still be filed.
    auto index_of = [this](const QTextCursor& at) -> writer::WriterPosition {
        if (at.isNull()) return std::nullopt;
        return writer::format_index(editor.index_at(at.position()));
    };
    switch (route) {
        case writer::ReplyRoute::Research:
            hooks.file_research(span.action, span.before, index_of(span.start), index_of(span.end), reply,
                                web_search);
            break;
        case writer::ReplyRoute::Comment:
            hooks.file_comment(span.action, span.before, index_of(span.start), index_of(span.end), reply);
            break;
        case writer::ReplyRoute::ReplaceSelection:
            replace_selection_with(reply, span);
            break;
    }
}

// ---- the replacement ------------------------------------------------------------------------

void WriterTaskRuns::replace_selection_with(const std::string& new_text, std::optional<WriterRunSpan> given) {
    WriterRunSpan span;
    if (given) {
        span = std::move(*given);
    } else if (has_pending_edit()) {
        span = pending;
        // Cleared before the preview test: a call that has to wait carries its own copy, and the
        // pending slot is free for the next branch run.
        clear_pending_edit();
    }
    if (edits.preview_shown()) {
        // If there was neither a given nor a pending span, an empty one is queued, and the
        // selection is looked up only when the call runs again.
        waiting_results.push_back([this, new_text, span] { replace_selection_with(new_text, span); });
        return;
    }
    if (!span.has_range()) {
        // No span: the current selection, and without one nothing.
        const QTextCursor selected = editor.area()->textCursor();
        if (!selected.hasSelection()) return;
        const std::string before = span.before.empty() ? editor.selection() : span.before;
        span = hold_span(selected.selectionStart(), selected.selectionEnd(), before, span.action);
    }
    const int start = span.start.position();
    // If the span's text was deleted, both cursors sit at one place, say 8. Typing three
    // characters there moves the start to 11 and leaves the end at 8, so the end is raised to 11
    // and the range is empty.
    const int end = std::max(start, span.end.position());
    QTextCursor range(editor.area()->document());
    range.setPosition(start);
    range.setPosition(end, QTextCursor::KeepAnchor);
    const std::string action = span.action.empty() ? std::string("Edit") : span.action;
    // The range is brought from Qt's separators to the form of `before` for the comparison. An
    // empty `before` skips the test.
    if (!span.before.empty() &&
        writer::selection_from_qt(range.selectedText().toStdString()) != span.before) {
        // The text was changed while the run was under way: keep the reply as a comment.
        hooks.file_comment(action, span.before, writer::format_index(editor.index_at(start)),
                           writer::format_index(editor.index_at(end)), new_text);
        hooks.set_status(writer::span_changed_text(action));
        return;
    }

    // The snapshot must hold the text and cursor as they were, so it comes before the insertion.
    undo.push();
    range.insertText(qs(new_text));
    // The new text, held while the markdown pass changes the text around it.
    QTextCursor inserted(editor.area()->document());
    inserted.setPosition(start);
    // insertText left `range` just behind the new text, so the stretch from `start` to there is
    // exactly what was put in.
    inserted.setPosition(range.position(), QTextCursor::KeepAnchor);
    editor.set_modified(true);
    editor.set_text_changed(false);  // the key release after this is no edit of the user's
    editor.apply_markdown();
    // Read only after the markdown pass, which may have shifted the ends; the mark, the anchors
    // and the record all use these positions.
    const int new_start = inserted.selectionStart();
    const int new_end = inserted.selectionEnd();
    QTextCursor shown = editor.area()->textCursor();
    shown.setPosition(new_end);
    editor.area()->setTextCursor(shown);
    editor.area()->ensureCursorVisible();
    editor.remember_insert(new_end);
    // Takes off the mark of the previous edit, so that only the newest one is highlighted.
    editor.tag_remove(TAG_RECENT_EDIT);
    editor.tag_add(TAG_RECENT_EDIT, new_start, new_end);

    const writer::StructuralAnchors anchors = structure.anchors(new_start, new_end);
    writer::EditRecord record;
    record.before = span.before;
    // The reply as it came, before the markdown pass, whereas the indices describe the text after
    // it.
    record.after = new_text;
    record.action = action;
    record.start_index = writer::format_index(editor.index_at(new_start));
    record.end_index = writer::format_index(editor.index_at(new_end));
    record.anchor_node_ids = anchors.anchor_node_ids;
    record.local_offsets = anchors.local_offsets;
    records.add_edit(std::move(record));  // saves the history
    // Asked for after add_edit, so that a notice raised by saving the history is shown over the
    // done message.
    if (auto notice = records.take_notice()) hooks.set_status(*notice);
    edits.show_new_edit();
}

}  // namespace ui
