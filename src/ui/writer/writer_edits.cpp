// The Live Writer's Edits pane: its cards' operations and the previews of
// Accept and Reject in the text.
#include "ui/writer/writer_edits.h"

#include "core/app/app_core.h"
#include "core/writer/edits_pane_model.h"
#include "core/writer/writer_history.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/edits_pane.h"
#include "ui/writer/writer_structure_mode.h"
#include "ui/writer/writer_undo.h"

#include <QLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>
#include <exception>
#include <utility>

namespace ui {

namespace writer = core::writer;

// Keeps the edit cards, the record book and the text in step while the user walks, previews,
// accepts, rejects or deletes recorded edits. The pane is built when first shown, and its cards
// call back with an index into the edit list. An operation that changes the list first ends any
// preview, so that the editor holds the document's own text, then changes the record, rebuilds the
// cards and saves. Accept marks the record and leaves the text alone, while Reject also writes the
// before text into the document.
WriterEdits::WriterEdits(WriterEditor& editor, WriterUndo& undo, WriterStructureMode& structure,
                         writer::WriterRecordBook& records, writer::LiveWriterSettings& settings,
                         core::AppCore& core, QWidget* owner, QWidget* bottom_slot,
                         std::function<void(const std::string&)> set_status, QObject* parent)
    : QObject(parent),
      editor(editor),
      undo(undo),
      structure(structure),
      book(records),
      writer_settings(settings),
      core(core),
      owner(owner),
      bottom(bottom_slot),
      set_status(std::move(set_status)) {}

WriterEdits::~WriterEdits() = default;

void WriterEdits::show_new_edit() {
    if (!_visible)
        toggle();
    else
        refresh();
}

void WriterEdits::build() {
    if (_pane) return;
    // The indices the cards hand back are positions in the edit list, so a change of the list must
    // be followed by refresh() or a card would act on another record.
    EditsPaneActions actions;
    actions.next = [this] { goto_next(); };
    actions.hide = [this] { toggle(); };
    actions.clear = [this] { clear_all(); };
    actions.focus = [this](size_t index, bool center) { focus_in_doc(index, center); };
    actions.remove = [this](size_t index) { delete_one(index); };
    actions.preview_reject = [this](size_t index) { preview_reject(index); };
    actions.preview_accept = [this](size_t index) { preview_accept(index); };
    actions.end_preview = [this] { clear_previews(); };
    actions.reject = [this](size_t index) { reject(index); };
    actions.accept = [this](size_t index) { accept(index); };
    _pane = new EditsPane(book, editor, writer_settings, std::move(actions), bottom);
    // The bottom slot must already have a layout here.
    bottom->layout()->addWidget(_pane);
    _pane->refresh();
}

void WriterEdits::toggle() {
    if (_visible) {
        // Hiding the pane takes away the cards that could end a preview, so the text is put back
        // first.
        clear_previews();
        _pane->hide();
        bottom->hide();
        _visible = false;
        return;
    }
    build();
    _visible = true;
    _pane->show();
    bottom->show();
    refresh();
}

void WriterEdits::refresh() {
    if (!_pane) return;
    if (_preview_index) _preview_index.reset();  // its boxes go with the cards
    _pane->refresh();
}

void WriterEdits::save() {
    book.save();
    if (auto notice = book.take_notice()) set_status(*notice);
}

void WriterEdits::clear_all() {
    if (book.edits().empty()) return;
    auto prompter = prompter_or_boxes(core.prompter(), owner);
    // Answering no leaves a shown preview as it is, since previews are cleared only after a yes.
    if (!prompter->ask_yes_no(writer::CLEAR_EDITS_TITLE, writer::CLEAR_EDITS_QUESTION)) return;
    clear_previews();
    book.edits().clear();
    refresh();
    save();
}

void WriterEdits::delete_one(size_t index) {
    if (index >= book.edits().size()) return;
    // Comes before the erase because _preview_index would name a different card once the later
    // records have moved down by one.
    clear_previews();
    book.edits().erase(book.edits().begin() + static_cast<long>(index));
    refresh();
    save();
}

void WriterEdits::goto_next() {
    const auto next = writer::next_edit_index(_nav_index, book.edits().size());
    if (!next) return;
    // Stored even when the record has no span to focus, so the next press moves on from it instead
    // of stopping there. Focusing from a card does not move this walk.
    _nav_index = next;
    focus_in_doc(*next, true);
}

bool WriterEdits::focus_span(const writer::EditRecord& record, bool center) {
    // The dereferences below have no check of their own, so a record without a span has to stop
    // here.
    if (!writer::edit_has_span(record)) return false;
    const auto start_index = *writer::parse_index(*record.start_index);
    const int start = editor.qt_position(start_index);
    const int end = editor.qt_position(*writer::parse_index(*record.end_index));
    const int last_line = editor.area()->document()->blockCount();
    QTextCursor at(editor.area()->document());
    at.setPosition(start);
    editor.area()->setTextCursor(at);
    if (center && last_line > 0) {
        const double fraction =
            std::clamp((static_cast<double>(start_index.line) - 0.5) / std::max(1, last_line), 0.0, 1.0);
        QScrollBar* bar = editor.area()->verticalScrollBar();
        bar->setValue(static_cast<int>(fraction * (bar->maximum() + bar->pageStep())));
    } else {
        editor.area()->ensureCursorVisible();
    }
    // Removed before it is added, so that one edit at a time carries the tag.
    editor.tag_remove(TAG_RECENT_EDIT);
    editor.tag_add(TAG_RECENT_EDIT, start, end);
    return true;
}

void WriterEdits::focus_in_doc(size_t index, bool center) {
    if (index >= book.edits().size()) return;
    // Returns before clear_previews(), so a record without a span leaves a shown preview standing.
    if (!writer::edit_has_span(book.edits()[index])) return;
    clear_previews();
    focus_span(book.edits()[index], center);
}

void WriterEdits::preview_reject(size_t index) {
    if (index >= book.edits().size()) return;
    const writer::EditRecord& record = book.edits()[index];
    if (!writer::edit_has_span(record)) return;
    focus_in_doc(index, true);  // any preview shown ends here

    PreviewText preview;
    const int start = editor.qt_position(*writer::parse_index(*record.start_index));
    // An end before the start counts as an empty span: start 40 and end 35 give 40 to 40, so
    // nothing is displaced and the before text is simply inserted.
    const int end = std::max(start, editor.qt_position(*writer::parse_index(*record.end_index)));
    // Tags, flags and displaced text are all taken before the insertion below, which moves the
    // text that the tags stand on.
    preview.tag_ranges = editor.saved_tag_ranges();
    preview.modified = editor.modified();
    preview.text_changed = editor.text_changed();
    preview.displaced = editor.area()->toPlainText().mid(start, end - start);
    editor.set_loading(true);  // a preview is no change of the document
    QTextCursor range(editor.area()->document());
    range.setPosition(start);
    range.setPosition(end, QTextCursor::KeepAnchor);
    range.insertText(qs(record.before));
    editor.set_loading(false);
    // Set up after the insertion, to cover exactly what was inserted. With a span of 10 to 15 and
    // a before text of 8 characters it covers 10 to 18, and clear_previews() later replaces those
    // 8 with the 5 displaced ones.
    preview.shown = QTextCursor(editor.area()->document());
    preview.shown.setPosition(start);
    preview.shown.setPosition(range.position(), QTextCursor::KeepAnchor);
    editor.tag_add(TAG_EDIT_ADD_PREVIEW, start, range.position());
    _preview_original = std::move(preview);
    _preview_index = index;
    // Stops typing into text that is not the document's. Edits through a QTextCursor still work,
    // which clear_previews() relies on.
    editor.area()->setReadOnly(true);
    if (_pane) _pane->style_card(index, EditBoxLook::RejectPreview);
}

void WriterEdits::preview_accept(size_t index) {
    if (index >= book.edits().size()) return;
    focus_in_doc(index, true);
    // Needed although focus_in_doc() clears too: for a record without a span that call returns
    // early and an older preview would remain.
    clear_previews();
    const writer::EditRecord& record = book.edits()[index];
    if (writer::edit_has_span(record))
        editor.tag_add(TAG_EDIT_ADD_PREVIEW, editor.qt_position(*writer::parse_index(*record.start_index)),
                       editor.qt_position(*writer::parse_index(*record.end_index)));
    _preview_index = index;
    editor.area()->setReadOnly(true);
    if (_pane) _pane->style_card(index, EditBoxLook::AcceptPreview);
}

void WriterEdits::clear_previews() {
    // Read first, because the resets below empty both optionals that preview_shown() looks at.
    const bool shown = preview_shown();
    editor.tag_remove(TAG_EDIT_ADD_PREVIEW);
    editor.tag_remove(TAG_EDIT_REMOVE_PREVIEW);
    if (_preview_original) {
        PreviewText preview = std::move(*_preview_original);
        // Emptied before the text is touched, so the displaced text can be put back only once.
        _preview_original.reset();
        editor.set_loading(true);
        preview.shown.insertText(preview.displaced);
        editor.set_loading(false);
        // The text is as it was, so every tag goes back to where it stood.
        editor.restore_tag_ranges(preview.tag_ranges);
        // The flags go back after the insertion, so that nothing it does to them lasts.
        editor.set_modified(preview.modified);
        editor.set_text_changed(preview.text_changed);
    }
    if (_preview_index) {
        if (_pane) _pane->style_card(*_preview_index, EditBoxLook::Normal);
        _preview_index.reset();
    }
    // With no preview shown, the read-only state is left alone and preview_ended is not called, so
    // the operations can call this method unconditionally.
    if (!shown) return;
    editor.area()->setReadOnly(false);
    if (preview_ended) preview_ended();
}

void WriterEdits::accept(size_t index) {
    if (index >= book.edits().size()) return;
    // Has to come before editor.text() is read, or the card would be checked against the previewed
    // text.
    clear_previews();
    // The text may have gone since the card was made: nothing is accepted then.
    if (writer::edit_card_state(book.edits()[index], editor.text()) == writer::EditCardState::Missing) {
        refresh();
        set_status(writer::EDIT_MISSING_TEXT);
        return;
    }
    book.edits()[index].accepted = true;
    refresh();
    save();
    set_status(writer::EDIT_ACCEPTED_TEXT);
}

void WriterEdits::reject(size_t index) {
    // A record already rejected is left alone, so its before text is not written in a second time.
    if (index >= book.edits().size() || book.edits()[index].rejected) return;
    clear_previews();  // the document shows its real text again
    auto prompter = prompter_or_boxes(core.prompter(), owner);
    bool reverted = false;
    try {
        const std::string whole = editor.text();
        const writer::EditRecord& record = book.edits()[index];
        const auto span = writer::locate_reject_span(whole, record, structure.structure());
        if (!span) {
            // Leaves before undo.push(), so a failed search changes neither the text, the undo
            // steps nor the record.
            prompter->show_warning(writer::REJECT_TITLE, writer::REJECT_NOT_FOUND_TEXT);
            return;
        }
        // Converts offsets in the string into the UTF-16 positions that QTextCursor counts in.
        const writer::TextLayout layout(whole);
        undo.push();
        const int start = static_cast<int>(layout.utf16_of(span->start));
        QTextCursor range(editor.area()->document());
        range.setPosition(start);
        range.setPosition(static_cast<int>(layout.utf16_of(span->end)), QTextCursor::KeepAnchor);
        range.insertText(qs(record.before));
        editor.set_modified(true);
        editor.set_text_changed(false);
        editor.apply_markdown();
        // Said reverted only when the span reads the before text again.
        QTextCursor restored(editor.area()->document());
        restored.setPosition(start);
        restored.setPosition(range.position(), QTextCursor::KeepAnchor);
        // selectedText() gives paragraph breaks as U+2029, so the text is converted before it is
        // compared with the record.
        reverted = writer::text_from_qt(restored.selectedText().toStdString()) == record.before;
    } catch (const std::exception& e) {
        // The record stays unmarked and nothing is saved after an exception.
        prompter->show_error(writer::REJECT_TITLE, e.what());
        return;
    }
    // Marked even when the comparison above failed; only the status message tells the two cases
    // apart.
    book.edits()[index].rejected = true;
    refresh();
    save();
    set_status(reverted ? writer::EDIT_REVERTED_TEXT : writer::EDIT_NOT_REVERTED_TEXT);
}

}  // namespace ui
