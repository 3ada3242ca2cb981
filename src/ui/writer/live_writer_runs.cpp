// The Live Writer's AI task runs and its Edits pane.
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/edits_pane_model.h"
#include "core/writer/task_run.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/ui_thread.h"
#include "ui/writer/edits_pane.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/task_run_dialog.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

namespace writer = core::writer;

namespace {

// Places a cursor without a selection, holding the position inside the document. characterCount()
// counts the closing paragraph separator, so an empty document gives 1 and the last valid position
// is the count less one: with 10 characters the count is 11 and a position of 15 becomes 10.
// `keep_on_insert` decides what happens when text is put exactly at the cursor: false moves the
// cursor behind that text, true leaves it in front.
QTextCursor collapsed(QTextDocument* doc, int position, bool keep_on_insert) {
    QTextCursor cursor(doc);
    cursor.setPosition(std::clamp(position, 0, std::max(0, doc->characterCount() - 1)));
    cursor.setKeepPositionOnInsert(keep_on_insert);
    return cursor;
}

}  // namespace

void LiveWriterWindow::_install_runs() {
    run_task = [this](const std::string& name) { _run_action(name); };
    set_action(Action::EditsPane, [this] { _toggle_edits_pane(); });
}

// ---- spans ------------------------------------------------------------------------------

LiveWriterWindow::RunSpan LiveWriterWindow::hold_span(int qt_start, int qt_end, std::string before,
                                                      std::string action) {
    // Turns two document positions, in either order, into a span whose ends follow later changes
    // of the text. `before` is stored as given and not read from the document, so the caller must
    // pass the text that stands in the trimmed range; _replace_selection_with compares the two
    // later.
    RunSpan span;
    int from = std::min(qt_start, qt_end);
    int to = std::max(qt_start, qt_end);
    // The span is the selection's text without the white space at its ends
    // (`before` is that text): a line break or blank selected with a paragraph
    // or a word stays in the document around the reply.
    QTextCursor selected(txt->document());
    selected.setPosition(std::clamp(from, 0, std::max(0, txt->document()->characterCount() - 1)));
    selected.setPosition(std::clamp(to, 0, std::max(0, txt->document()->characterCount() - 1)),
                         QTextCursor::KeepAnchor);
    const QString units = selected.selectedText();
    // Counted in UTF-16 units, since those are what QTextCursor positions count. A blank, "word",
    // a blank and a line break selected as 4 to 11 have 1 leading and 2 trailing units, which
    // leaves 5 to 9.
    const writer::EdgeSpace edges = writer::edge_white_space(
        {reinterpret_cast<const char16_t*>(units.utf16()), static_cast<size_t>(units.size())});
    from = selected.selectionStart() + static_cast<int>(edges.leading);
    // A selection of nothing but white space could have the same units counted at both ends, which
    // would put the end before the start; the span is then empty at `from`.
    to = std::max(from, selected.selectionEnd() - static_cast<int>(edges.trailing));
    // Text put at the start goes before the span, text put at the end after it.
    span.start = collapsed(txt->document(), from, false);
    // The end keeps its position on an insert while the start moves on, so text typed directly at
    // either edge never joins the span.
    span.end = collapsed(txt->document(), to, true);
    span.before = std::move(before);
    span.action = std::move(action);
    return span;
}

// Keeps one span for a later _replace_selection_with that is called without a span of its own. It
// goes through hold_span, so it is trimmed and follows the text like the span of a run. A second
// call replaces the first.
void LiveWriterWindow::set_pending_edit(int qt_start, int qt_end, std::string before, std::string action) {
    RunSpan span = hold_span(qt_start, qt_end, std::move(before), std::move(action));
    _pending_edit_start = span.start;
    _pending_edit_end = span.end;
    _pending_edit_before = std::move(span.before);
    _pending_edit_action = std::move(span.action);
}

// Null cursors are no longer tied to the document, so the forgotten span costs nothing on later
// edits.
void LiveWriterWindow::clear_pending_edit() {
    _pending_edit_start = QTextCursor();
    _pending_edit_end = QTextCursor();
    _pending_edit_before.clear();
    _pending_edit_action.clear();
}

// ---- starting a run ---------------------------------------------------------------------

void LiveWriterWindow::_run_action(const std::string& template_name) {
    // The selection is read and its span held before the dialog opens, so moving the cursor or
    // selecting something else while the dialog is up does not change what the run works on.
    const std::string selection = _get_selection();
    if (selection.empty()) {
        _set_status(writer::NO_SELECTION_TEXT);
        return;
    }
    const QTextCursor cursor = txt->textCursor();
    _show_agent_dialog(template_name,
                       hold_span(cursor.selectionStart(), cursor.selectionEnd(), selection, template_name));
}

void LiveWriterWindow::_show_agent_dialog(const std::string& template_name, const RunSpan& span) {
    const support::json* found = writer::find_template(_templates, template_name);
    // An unknown task falls back to the "Custom" template, and without that to an empty object.
    // `task` is a copy because the dialog's callback runs later and may itself write to
    // _templates, where a pointer into the map could go stale.
    if (!found) found = writer::find_template(_templates, "Custom");
    const support::json task = found && found->is_object() ? *found : support::json::object();

    auto* dialog = new TaskRunDialog(
        this, template_name, writer::run_system(&task),
        [this, template_name, task, span](const std::string& guidance, const std::string& system, bool save) {
            // The callback works on its own copy, so a guidance or system text entered for one run
            // reaches the stored template only when `save` is set.
            support::json used = task;
            if (save) {
                used["system"] = support::text::strip(system);
                // Stored under the name that was asked for. When the "Custom" fallback was used,
                // this creates an entry of that name, which later runs find directly.
                _templates[template_name] = used;
                save_templates();  // a failed save is not reported
            }
            // The model is read from the choice when the run starts, not when the dialog opened.
            const std::string model =
                writer::run_model(model_var->currentText().toStdString(), config::MODEL_OPTIONS.get());
            // The request carries the text captured with the span, not what the document holds
            // now. If the two have drifted apart, the check in _replace_selection_with notices it
            // when the reply arrives.
            const writer::TaskRequest request =
                writer::build_task_request(template_name, &used, span.before, guidance, system, model);
            // The route is settled at the start, so changing the template while the call is under
            // way does not send the reply elsewhere.
            const writer::ReplyRoute route = writer::route_reply(template_name, &used);
            const bool web = request.web_search;

            const std::shared_ptr<orvex::SwarmBrain> hub = brain();
            // Tested before a run number is taken or a span stored, so there is nothing to roll
            // back here.
            if (!hub) {
                _set_status(writer::run_error_text(orvex::NO_CLOUD_CLIENT_ERROR));
                return;
            }
            // The hub stays alive with its router while the call is under way.
            const std::shared_ptr<const orvex::ModelRouter> router(hub, &hub->router);
            // The number ties a reply to its span. The span must be in _run_spans before the task
            // starts, since _apply_run_result drops a reply whose number it does not find. Several
            // runs can be under way at once, each with its own entry. The copied cursors still
            // follow the document.
            const long long run = ++_next_run;
            _run_spans[run] = span;
            _set_status(writer::running_text(template_name));
            set_running(true);
            const UiHandle handle(this);
            // The worker sees only the request and the run's number; the reply
            // comes back through the writer's queue, which drops it once the
            // writer is gone.
            const support::TaskId id = core.tasks().start(
                "Live Writer: " + template_name,
                [this, router, request, handle, run, route, web](support::TaskContext&) {
                    // This runs on the worker, so no widget and no member of the writer is touched
                    // here; the posted function does that.
                    const writer::TaskReply reply = writer::call_task_model(*router, request);
                    // Runs only while the writer lives.
                    handle.post([this, run, route, web, reply] {
                        // _apply_run_result tells success from failure by the error string alone:
                        // empty means the reply counts, so a failed call has to bring a message.
                        _apply_run_result(run, route, web, reply.ok ? reply.text : std::string(),
                                          reply.ok ? std::string() : reply.error);
                    });
                });
            // An id of 0 means the task was not started, so no reply will come to clean up. The
            // entry is removed here, and the running state stays on if other runs are still
            // listed.
            if (id == 0) {
                _run_spans.erase(run);
                set_running(!_run_spans.empty());
                _set_status(writer::run_error_text("the program is closing."));
            }
        });
    last_dialog = dialog;
}

// ---- a run's result -----------------------------------------------------------------------

void LiveWriterWindow::_run_waiting_results() {
    // Works through the held results in order of arrival. The preview is tested again before each
    // one, because a result can lead to code that changes the state. An entry leaves the list
    // before it runs, so one that has to wait again is put at the back and not lost.
    while (!_waiting_results.empty() && !preview_shown()) {
        std::function<void()> work = std::move(_waiting_results.front());
        _waiting_results.erase(_waiting_results.begin());
        work();
    }
}

void LiveWriterWindow::_apply_run_result(long long run, writer::ReplyRoute route, bool web_search,
                                         const std::string& reply, const std::string& error) {
    if (closing()) return;  // a writer on its way out drops the reply
    // During a preview the document may hold text that is not really its own, and the preview's
    // tags and positions count on it staying put. The whole result waits, with its span still
    // listed, so the run also still counts as running.
    if (preview_shown()) {
        _waiting_results.push_back([this, run, route, web_search, reply, error] {
            _apply_run_result(run, route, web_search, reply, error);
        });
        return;
    }
    auto it = _run_spans.find(run);
    // A number that is not listed has been handled already, so a reply takes effect at most once.
    if (it == _run_spans.end()) return;
    // Copied out first, because the erase makes the iterator invalid. The running state goes off
    // when the last listed run is gone.
    const RunSpan span = it->second;
    _run_spans.erase(it);
    set_running(!_run_spans.empty());
    if (!error.empty()) {
        // Nothing replaced, nothing filed.
        _set_status(writer::run_error_text(error));
        return;
    }
    _set_status(writer::RUN_DONE_TEXT);
    // Reads the cursor's present position, so a filed comment or research result points to where
    // the passage stands now, even if text was added above it during the run. A null cursor gives
    // no index.
    auto index_of = [this](const QTextCursor& at) -> writer::WriterPosition {
        if (at.isNull()) return std::nullopt;
        return writer::format_index(index_at(at.position()));
    };
    switch (route) {
        case writer::ReplyRoute::Research:
            _add_research_result(span.action, span.before, index_of(span.start), index_of(span.end), reply,
                                 web_search);
            break;
        case writer::ReplyRoute::Comment:
            _add_critique_feedback(span.action, span.before, index_of(span.start), index_of(span.end), reply);
            break;
        case writer::ReplyRoute::ReplaceSelection:
            _replace_selection_with(reply, span);
            break;
    }
}

// ---- the replacement ------------------------------------------------------------------------

void LiveWriterWindow::_replace_selection_with(const std::string& new_text, std::optional<RunSpan> given) {
    // The span comes from one of three places, in this order: the one passed in, the pending edit,
    // or the current selection further down. A pending edit is used up by this, so it serves one
    // replacement.
    RunSpan span;
    if (given) {
        span = std::move(*given);
    } else if (has_pending_edit()) {
        span.start = _pending_edit_start;
        span.end = _pending_edit_end;
        span.before = _pending_edit_before;
        span.action = _pending_edit_action;
        clear_pending_edit();
    }
    // The span is settled before this test and travels with the held call. When that call runs it
    // comes in as `given`, so a pending edit set in the meantime is not taken for it.
    if (preview_shown()) {
        _waiting_results.push_back([this, new_text, span] { _replace_selection_with(new_text, span); });
        return;
    }
    if (!span.has_range()) {
        // No span: the current selection, and without one nothing.
        const QTextCursor selected = txt->textCursor();
        // Without a selection there is no place for the text, so nothing is changed and nothing is
        // recorded.
        if (!selected.hasSelection()) return;
        const std::string before = span.before.empty() ? _get_selection() : span.before;
        span = hold_span(selected.selectionStart(), selected.selectionEnd(), before, span.action);
    }
    const int start = span.start.position();
    // An empty span can turn itself around. With both ends at 7 and three characters typed there,
    // the start moves to 10 while the end stays at 7; the range is then taken as empty at 10.
    const int end = std::max(start, span.end.position());
    QTextCursor range(txt->document());
    range.setPosition(start);
    range.setPosition(end, QTextCursor::KeepAnchor);
    const std::string action = span.action.empty() ? std::string("Edit") : span.action;
    // selectedText() uses Qt's own paragraph separators for line breaks, so it is converted before
    // the comparison. An empty `before` leaves nothing to compare, and the replacement goes ahead.
    if (!span.before.empty() &&
        writer::selection_from_qt(range.selectedText().toStdString()) != span.before) {
        // The text was changed while the run was under way: keep the reply as a comment.
        _add_critique_feedback(action, span.before, writer::format_index(index_at(start)),
                               writer::format_index(index_at(end)), new_text);
        // Set after the comment has been filed, so this message is the one that stays in view.
        _set_status(writer::span_changed_text(action));
        return;
    }

    // Must come before the insert, while the document still holds the old text.
    _push_undo();
    // Replaces the selected range and leaves `range` collapsed behind the new text. A reply of 12
    // UTF-16 units put at 20 leaves it at 32, so `inserted` covers 20 to 32.
    range.insertText(qs(new_text));
    // The new text, held while the markdown pass changes the text around it.
    QTextCursor inserted(txt->document());
    inserted.setPosition(start);
    inserted.setPosition(range.position(), QTextCursor::KeepAnchor);
    _editor->set_modified(true);
    _editor->set_text_changed(false);  // the key release after this is no edit of the user's
    _editor->apply_markdown();
    // From here on the positions come from the held cursor. `start` and the length of the reply
    // may no longer fit once the markdown pass has run.
    const int new_start = inserted.selectionStart();
    const int new_end = inserted.selectionEnd();
    QTextCursor shown = txt->textCursor();
    shown.setPosition(new_end);
    txt->setTextCursor(shown);
    txt->ensureCursorVisible();
    _editor->remember_insert(new_end);
    // The mark of the previous edit goes first, so the latest replacement is the one that stands
    // out.
    tag_remove(TAG_RECENT_EDIT);
    tag_add(TAG_RECENT_EDIT, new_start, new_end);

    const writer::StructuralAnchors anchors = _structure->anchors(new_start, new_end);
    // `after` keeps the reply as it arrived, while the indices describe the span after the
    // markdown pass.
    writer::EditRecord record;
    record.before = span.before;
    record.after = new_text;
    record.action = action;
    record.start_index = writer::format_index(index_at(new_start));
    record.end_index = writer::format_index(index_at(new_end));
    record.anchor_node_ids = anchors.anchor_node_ids;
    record.local_offsets = anchors.local_offsets;
    records().add_edit(std::move(record));  // saves the history
    if (auto notice = records().take_notice()) _set_status(*notice);
    // Opening the pane refreshes it as well, so the new record appears on either path.
    if (!_edits_pane_visible)
        _toggle_edits_pane();
    else
        _refresh_edits_pane();
}

// ---- the Edits pane -----------------------------------------------------------------------------

bool LiveWriterWindow::edits_pane_visible() const {
    return _edits_pane_visible;
}

void LiveWriterWindow::_build_edits_pane() {
    // The pane is built at its first showing and kept; later toggles hide and show the same one.
    if (_edits_pane) return;
    _edits_pane = new EditsPane(*this, bottom);
    bottom->layout()->addWidget(_edits_pane);
    _edits_pane->refresh();
}

void LiveWriterWindow::_toggle_edits_pane() {
    if (_edits_pane_visible) {
        // The preview must end before the pane goes. Otherwise the editor would stay read-only,
        // possibly showing preview text, with the cards hidden.
        _clear_edit_previews();
        _edits_pane->hide();
        bottom->hide();
        _edits_pane_visible = false;
        return;
    }
    _build_edits_pane();
    _edits_pane_visible = true;
    _edits_pane->show();
    bottom->show();
    _refresh_edits_pane();
}

void LiveWriterWindow::_refresh_edits_pane() {
    if (!_edits_pane) return;
    // This forgets the card's index but does not put back displaced text or end read-only mode.
    // That is the work of _clear_edit_previews, which has to run first if a preview is up.
    if (_preview_index) _preview_index.reset();  // its boxes go with the cards
    _edits_pane->refresh();
}

void LiveWriterWindow::_save_edits() {
    records().save();
    if (auto notice = records().take_notice()) _set_status(*notice);
}

void LiveWriterWindow::_clear_edits() {
    if (records().edits().empty()) return;
    auto prompter = prompter_or_boxes(core.prompter(), this);
    if (!prompter->ask_yes_no(writer::CLEAR_EDITS_TITLE, writer::CLEAR_EDITS_QUESTION)) return;
    // Nothing is touched until the question is answered with yes. The preview then ends while its
    // record and card still exist.
    _clear_edit_previews();
    records().edits().clear();
    _refresh_edits_pane();
    _save_edits();
}

void LiveWriterWindow::_delete_single_edit(size_t index) {
    if (index >= records().edits().size()) return;
    // Must come before the erase: records behind the deleted one move down, so after deleting 1 of
    // 0 to 3, the old 2 and 3 become 1 and 2. A preview index kept across that would name another
    // card.
    _clear_edit_previews();
    records().edits().erase(records().edits().begin() + static_cast<long>(index));
    _refresh_edits_pane();
    _save_edits();
}

void LiveWriterWindow::_goto_next_edit() {
    const auto next = writer::next_edit_index(_edit_nav_index, records().edits().size());
    if (!next) return;
    // Moved on before the focus, so a record without a span, which _focus_edit_in_doc skips, does
    // not hold up the next press.
    _edit_nav_index = next;
    _focus_edit_in_doc(*next, true);
}

// Puts the cursor at the start of the record's span and marks the span as the recent edit. Returns
// false, with nothing changed, when the record has no usable span; that check is what allows the
// parsed indices to be dereferenced below.
bool LiveWriterWindow::_focus_span(const writer::EditRecord& record, bool center) {
    if (!writer::edit_has_span(record)) return false;
    const auto start_index = *writer::parse_index(*record.start_index);
    const int start = qt_position(start_index);
    const int end = qt_position(*writer::parse_index(*record.end_index));
    const int last_line = txt->document()->blockCount();
    QTextCursor at(txt->document());
    at.setPosition(start);
    txt->setTextCursor(at);
    if (center && last_line > 0) {
        const double fraction =
            std::clamp((static_cast<double>(start_index.line) - 0.5) / std::max(1, last_line), 0.0, 1.0);
        QScrollBar* bar = txt->verticalScrollBar();
        bar->setValue(static_cast<int>(fraction * (bar->maximum() + bar->pageStep())));
    } else {
        txt->ensureCursorVisible();
    }
    tag_remove(TAG_RECENT_EDIT);
    tag_add(TAG_RECENT_EDIT, start, end);
    return true;
}

void LiveWriterWindow::_focus_edit_in_doc(size_t index, bool center) {
    if (index >= records().edits().size()) return;
    // Both checks come before the preview is cleared, so a request that cannot be shown leaves a
    // standing preview alone.
    if (!writer::edit_has_span(records().edits()[index])) return;
    _clear_edit_previews();
    _focus_span(records().edits()[index], center);
}

// Shows how the document would read with the edit rejected. The `before` text is put into the real
// document for a while; the record is not changed, and what is needed to undo this is kept in
// _preview_original for _clear_edit_previews.
void LiveWriterWindow::_preview_reject(size_t index) {
    if (index >= records().edits().size()) return;
    const writer::EditRecord& record = records().edits()[index];
    if (!writer::edit_has_span(record)) return;
    _focus_edit_in_doc(index, true);
    _clear_edit_previews();

    PreviewText preview;
    const int start = qt_position(*writer::parse_index(*record.start_index));
    const int end = std::max(start, qt_position(*writer::parse_index(*record.end_index)));
    // Saved after the focus call, so the highlight it set belongs to the state that comes back,
    // and before the insert, which shifts the tags and can change the flags.
    preview.tag_ranges = _editor->saved_tag_ranges();
    preview.modified = _editor->modified();
    preview.text_changed = _editor->text_changed();
    // toPlainText() has one unit for each cursor position, line breaks included, so the positions
    // can be used directly as string offsets.
    preview.displaced = txt->toPlainText().mid(start, end - start);
    _editor->set_loading(true);  // a preview is no change of the document
    QTextCursor range(txt->document());
    range.setPosition(start);
    range.setPosition(end, QTextCursor::KeepAnchor);
    range.insertText(qs(record.before));
    _editor->set_loading(false);
    // Covers exactly the preview text, so inserting the displaced text through this cursor later
    // replaces it. With an empty `before` it is a bare position, and the displaced text is simply
    // put back there.
    preview.shown = QTextCursor(txt->document());
    preview.shown.setPosition(start);
    preview.shown.setPosition(range.position(), QTextCursor::KeepAnchor);
    tag_add(TAG_EDIT_ADD_PREVIEW, start, range.position());
    _preview_original = std::move(preview);
    _preview_index = index;
    // Read-only mode stops typing but not changes made through a QTextCursor. That is why arriving
    // results test preview_shown() themselves.
    txt->setReadOnly(true);
    if (_edits_pane) _edits_pane->style_card(index, EditBoxLook::RejectPreview);
}

// The accepted text already stands in the document, so this preview only tags it and leaves
// _preview_original empty; clearing it later moves no text.
void LiveWriterWindow::_preview_accept(size_t index) {
    if (index >= records().edits().size()) return;
    _focus_edit_in_doc(index, true);
    _clear_edit_previews();
    const writer::EditRecord& record = records().edits()[index];
    if (writer::edit_has_span(record))
        tag_add(TAG_EDIT_ADD_PREVIEW, qt_position(*writer::parse_index(*record.start_index)),
                qt_position(*writer::parse_index(*record.end_index)));
    _preview_index = index;
    txt->setReadOnly(true);
    if (_edits_pane) _edits_pane->style_card(index, EditBoxLook::AcceptPreview);
}

void LiveWriterWindow::_clear_edit_previews() {
    // Read first, because the steps below reset the members that describe the preview.
    const bool shown = preview_shown();
    tag_remove(TAG_EDIT_ADD_PREVIEW);
    tag_remove(TAG_EDIT_REMOVE_PREVIEW);
    if (_preview_original) {
        PreviewText preview = std::move(*_preview_original);
        _preview_original.reset();
        _editor->set_loading(true);
        // Runs with loading set, like the insert that made the preview. The saved tags and flags
        // are put back after it, so they overwrite whatever the insert did to them.
        preview.shown.insertText(preview.displaced);
        _editor->set_loading(false);
        // The text is as it was, so every tag goes back to where it stood.
        _editor->restore_tag_ranges(preview.tag_ranges);
        _editor->set_modified(preview.modified);
        _editor->set_text_changed(preview.text_changed);
    }
    if (_preview_index) {
        if (_edits_pane) _edits_pane->style_card(*_preview_index, EditBoxLook::Normal);
        _preview_index.reset();
    }
    // Callers use this as a first step whether or not a preview is up; without one, the read-only
    // state and the held results are left alone.
    if (!shown) return;
    txt->setReadOnly(false);
    // Results that arrived during the preview, once the caller is done.
    if (!_waiting_results.empty()) QTimer::singleShot(0, this, [this] { _run_waiting_results(); });
}

void LiveWriterWindow::_accept_edit_in_pane(size_t index) {
    if (index >= records().edits().size()) return;
    // Comes before the check below, which would otherwise read the preview's text instead of the
    // document's own.
    _clear_edit_previews();
    // The text may have gone since the card was made: nothing is accepted then.
    if (writer::edit_card_state(records().edits()[index], text()) == writer::EditCardState::Missing) {
        _refresh_edits_pane();
        _set_status(writer::EDIT_MISSING_TEXT);
        return;
    }
    // Accepting changes the record, not the document: the new text has been in place since the
    // replacement.
    records().edits()[index].accepted = true;
    _refresh_edits_pane();
    _save_edits();
    _set_status(writer::EDIT_ACCEPTED_TEXT);
}

void LiveWriterWindow::_reject_edit_in_pane(size_t index) {
    // A record already rejected is left alone, so its `before` text is not put in a second time.
    if (index >= records().edits().size() || records().edits()[index].rejected) return;
    _clear_edit_previews();  // the document shows its real text again
    auto prompter = prompter_or_boxes(core.prompter(), this);
    bool reverted = false;
    try {
        const std::string whole = text();
        const writer::EditRecord& record = records().edits()[index];
        // Searched for in the present text, because the document may have changed since the edit
        // was recorded.
        const auto span = writer::locate_reject_span(whole, record, _doc_structure);
        if (!span) {
            // The record stays unmarked when no span is found, so the rejection can be tried again
            // later.
            prompter->show_warning(writer::REJECT_TITLE, writer::REJECT_NOT_FOUND_TEXT);
            return;
        }
        const writer::TextLayout layout(whole);
        // Taken once the span is known and before the text changes, so a search that finds nothing
        // adds no undo step.
        _push_undo();
        // The located offsets belong to the std::string, so the layout converts them to the UTF-16
        // positions a QTextCursor needs.
        const int start = static_cast<int>(layout.utf16_of(span->start));
        QTextCursor range(txt->document());
        range.setPosition(start);
        range.setPosition(static_cast<int>(layout.utf16_of(span->end)), QTextCursor::KeepAnchor);
        range.insertText(qs(record.before));
        _editor->set_modified(true);
        _editor->set_text_changed(false);
        _editor->apply_markdown();
        // Said reverted only when the span reads the before text again.
        QTextCursor restored(txt->document());
        // `start` is a fixed number while `range` has followed the markdown pass. If that pass
        // altered or shifted the restored text, the comparison fails and the other status is
        // shown.
        restored.setPosition(start);
        restored.setPosition(range.position(), QTextCursor::KeepAnchor);
        reverted = writer::text_from_qt(restored.selectedText().toStdString()) == record.before;
    } catch (const std::exception& e) {
        prompter->show_error(writer::REJECT_TITLE, e.what());
        return;
    }
    // Marked rejected whichever way the comparison went, since the replacement itself was made. A
    // missing span or an exception returns earlier and leaves the record as it was.
    records().edits()[index].rejected = true;
    _refresh_edits_pane();
    _save_edits();
    _set_status(reverted ? writer::EDIT_REVERTED_TEXT : writer::EDIT_NOT_REVERTED_TEXT);
}

}  // namespace ui
