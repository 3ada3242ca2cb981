// The Live Writer's side panes and records: the Comments and Research panes
// go into comments_slot() and research_slot(), the edit history and the two
// exports take their toolbar buttons.
#include "core/writer/record_pane_model.h"
#include "core/writer/writer_files.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/record_panes.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>

namespace ui {

namespace {

using core::writer::NoteKind;

// A pane's highlight of a record in the text: off everywhere, then on the
// record's span. `show` also moves the cursor there and falls back to the
// snippet search when the positions are not valid.
void highlight_note(WriterEditor& editor, NoteKind kind, const core::writer::NoteRecord& record, bool show) {
    const char* tag = kind == NoteKind::Comment ? TAG_CRITIQUE_HIGHLIGHT : TAG_RESEARCH_HIGHLIGHT;
    editor.tag_remove(tag);
    auto start = record.start_index ? core::writer::parse_index(*record.start_index) : std::nullopt;
    auto end = record.end_index ? core::writer::parse_index(*record.end_index) : std::nullopt;
    int from = 0;
    int to = 0;
    if (start && end) {
        from = editor.qt_position(*start);
        to = editor.qt_position(*end);
    } else {
        if (!show) return;
        const std::string whole = editor.text();
        auto found = core::writer::find_snippet(whole, record.snippet);
        if (!found) return;
        const core::writer::TextLayout layout(whole);
        from = static_cast<int>(layout.utf16_of(static_cast<long long>(found->first)));
        to = static_cast<int>(layout.utf16_of(static_cast<long long>(found->second)));
    }
    if (show) {
        QPlainTextEdit* txt = editor.area();
        QTextCursor cursor(txt->document());
        cursor.setPosition(std::clamp(from, 0, std::max(0, txt->document()->characterCount() - 1)));
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
    }
    editor.tag_add(tag, from, to);
}

}  // namespace

void LiveWriterWindow::_install_panes() {
    _records = std::make_shared<core::writer::WriterRecordBook>(core::writer::writer_history_path(), key);
    RecordPaneHooks hooks;
    const bool swapped = _lw_settings.flag("panes_swapped");
    // The slots as the window placed them: Comments in comments_slot() when not swapped.
    hooks.left_slot = swapped ? research_slot() : comments_slot();
    hooks.right_slot = swapped ? comments_slot() : research_slot();
    hooks.detail_owner = this;
    hooks.highlight = [this](NoteKind kind, const core::writer::NoteRecord& record, bool show) {
        highlight_note(*_editor, kind, record, show);
    };
    hooks.set_status = status_hook();
    hooks.save_setting = [this](const std::string& name, const support::json& value) {
        _lw_settings.set(name, value);
    };
    // Every filed result forgets the pending span of a branch run.
    hooks.clear_pending_span = [this] { _runs->clear_pending_edit(); };
    hooks.editor_font = [this] { return txt->font(); };
    RecordPaneSettings settings;
    settings.critique_visible = _lw_settings.flag("critique_pane_visible");
    settings.research_visible = _lw_settings.flag("research_pane_visible");
    settings.swapped = swapped;
    settings.detail_zoom = _lw_settings.detail_zoom();
    _record_panes = new WriterRecordPanes(_records, std::move(hooks), settings, this);
    _exports = new WriterExports(*_editor, *_records, key, _original_body, part_hooks(), this);

    set_action(Action::Comments, [this] { _record_panes->toggle_pane(NoteKind::Comment); });
    set_action(Action::Research, [this] { _record_panes->toggle_pane(NoteKind::Research); });
    set_action(Action::SwapPanes, [this] { _record_panes->swap_panes(); });
    set_action(Action::EditHistory, [this] { _exports->show_edit_history(); });
    set_action(Action::ExportHistory, [this] { _exports->export_history(); });
    set_action(Action::ExportCopy, [this] { _exports->export_copy(); });
}

void LiveWriterWindow::_add_critique_feedback(const std::string& action, const std::string& snippet,
                                              const core::writer::WriterPosition& start_index,
                                              const core::writer::WriterPosition& end_index,
                                              const std::string& feedback) {
    _record_panes->add_critique_feedback(action, snippet, start_index, end_index, feedback);
}

void LiveWriterWindow::_add_research_result(const std::string& action, const std::string& snippet,
                                            const core::writer::WriterPosition& start_index,
                                            const core::writer::WriterPosition& end_index,
                                            const std::string& result, bool web_search) {
    _record_panes->add_research_result(action, snippet, start_index, end_index, result, web_search);
}

}  // namespace ui
