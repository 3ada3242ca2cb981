/*
 * Carries out the monitor's button actions on the shown entry and on the run history. The text
 * actions work on what follows content_start_mark, so the header above it is never copied, cleaned
 * or saved, and they do nothing while that mark is unset. Edit mode changes where cleaned data
 * goes and enables file creation; leaving it rebuilds the text from the record. The actions that
 * delete runs finish with refresh_ui, which brings lists and selection back in step.
 */
#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/monitor/job_monitor_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

using namespace job_monitor;

namespace {

using core::monitor::Style;

}  // namespace

// ---- buttons ------------------------------------------------------------------------------

void JobMonitorWindow::copy_html() {
    // The mark is unset until an entry's text has been shown, and content that is only whitespace
    // leaves the clipboard as it was.
    if (!content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) return;
    RichClipboard::copy(content.toStdString());
    _flash_button(copy_html_button, QStringLiteral("Copied!"), QString::fromLatin1(colours::CONFIRM_BUTTON));
}

// Takes the same trimmed content as copy_html but hands it to the plain-text copy.
void JobMonitorWindow::copy_plaintext() {
    if (!content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) return;
    RichClipboard::_copy_plain(content.toStdString());
    _flash_button(copy_text_button, QStringLiteral("Copied!"), QString::fromLatin1(colours::CONFIRM_BUTTON));
}

// The extracted lines go to one of two places: in edit mode they replace the content on screen,
// otherwise they go to the clipboard and the view is untouched.
void JobMonitorWindow::copy_cleaned_data() {
    if (!content_start_mark) return;
    const std::vector<std::string> lines = core::monitor::extract_cleaned_data(content_text().toStdString());
    if (lines.empty()) {
        _flash_button(clean_button, QStringLiteral("Empty"), QString::fromLatin1(colours::DANGER_BUTTON));
        return;
    }
    const std::string cleaned = support::text::join(lines, "\n");
    if (edit_mode) {
        QTextCursor cursor(text->document());
        // Selecting from the mark to the end makes insertText replace the content and leave the
        // header alone, so the mark stays valid. The empty format keeps the new text from taking
        // on the styling of what it replaces.
        cursor.setPosition(*content_start_mark);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.insertText(qs(cleaned), QTextCharFormat());
        // A row marked by validate_rows refers to the replaced text, so the marking goes before
        // the new styles are applied.
        text->setExtraSelections({});
        apply_spans(*content_start_mark, cleaned, core::monitor::style_spans(cleaned));
    } else {
        RichClipboard::_copy_plain(cleaned);
    }
    _flash_button(clean_button, QStringLiteral("Cleaned!"), QString::fromLatin1(colours::CLEANED_BUTTON));
}

// Entering edit mode needs an entry on show in the output view, not the audit view. The create
// button is enabled only while editing, and only if a create_file callback was supplied.
void JobMonitorWindow::toggle_edit_mode() {
    if (!curr_node_data || !content_start_mark || audit_view) return;
    if (!edit_mode) {
        edit_mode = true;
        set_look(edit_button, QString::fromLatin1(colours::CONFIRM_BUTTON), std::nullopt,
                 QString::fromUtf8(EDITING_COPY_LABEL));
        if (callbacks.create_file) {
            set_look(create_button, QString::fromLatin1(colours::FILE_BUTTON_ACTIVE), true);
        } else {
            set_look(create_button, QString::fromLatin1(colours::FILE_BUTTON), false);
        }
        return;
    }
    edit_mode = false;
    set_look(edit_button, QString::fromLatin1(colours::TOOL_BUTTON), std::nullopt,
             QString::fromUtf8(EDIT_COPY_LABEL));
    set_look(create_button, QString::fromLatin1(colours::FILE_BUTTON), false);
    const bool rows = validate_button->isEnabled() && expected_rows > 0;
    set_look(
        validate_button,
        rows ? QString::fromLatin1(colours::VALIDATE_BUTTON) : QString::fromLatin1(colours::NEUTRAL_BUTTON),
        rows);
    // Rebuilding discards the edits and brings in changes to the entry that refresh_ui held back
    // while editing.
    refresh_text_view();
}

void JobMonitorWindow::validate_rows() {
    if (!curr_node_data || !content_start_mark) return;
    // One row is expected per sub-agent, counted afresh from the current record.
    expected_rows = curr_node_data->sub_agents.size();
    const std::vector<std::string> cleaned =
        core::monitor::extract_cleaned_data(content_text().toStdString());
    const core::monitor::RowCheck check = core::monitor::validate_rows(expected_rows, cleaned);
    if (check.kind != core::monitor::RowCheck::Kind::Mismatch) {
        if (prompter) prompter->show_info(core::monitor::VALIDATE_TITLE, check.message);
        return;
    }
    // Relies on a Mismatch carrying its problem_line; the other kinds have returned above.
    const QString line = qs(*check.problem_line);
    const QString document = plain(text->document()->toPlainText());
    // Searching the whole document from the mark gives an index that serves directly as a cursor
    // position and cannot match inside the header. A 15-character line found at 120 is marked from
    // 120 to 135.
    const int at = static_cast<int>(document.indexOf(line, *content_start_mark));
    QList<QTextEdit::ExtraSelection> marks;
    if (at >= 0) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(text->document());
        mark.cursor.setPosition(at);
        mark.cursor.setPosition(at + static_cast<int>(line.size()), QTextCursor::KeepAnchor);
        mark.format = style_format(Style::RowIssue);
        marks.append(mark);
        // A second cursor without a selection moves the view to the row, so the row's marking is
        // not covered by a text selection.
        QTextCursor place(text->document());
        place.setPosition(at);
        text->setTextCursor(place);
        text->ensureCursorVisible();
    }
    // Extra selections are drawn over the document without changing its text or formats. When the
    // line was not found the list is empty, which clears an earlier marking, and the warning still
    // appears.
    text->setExtraSelections(marks);
    if (prompter) prompter->show_warning(core::monitor::VALIDATE_TITLE, check.message);
}

void JobMonitorWindow::create_file_from_edit() {
    if (!callbacks.create_file || !curr_node_data || !content_start_mark) return;
    const QString content = content_text().trimmed();
    if (content.isEmpty()) {
        if (prompter) prompter->show_info(core::CREATE_FILE_TITLE, core::CREATE_FILE_EMPTY_TEXT);
        return;
    }
    // An entry without a title is filed under the general job output title.
    const std::string title =
        curr_node_data->title.empty() ? std::string(core::JOB_OUTPUT_TITLE) : curr_node_data->title;
    try {
        callbacks.create_file(title, content.toStdString());
        _flash_button(create_button, QStringLiteral("Saved!"), QString::fromLatin1(colours::CONFIRM_BUTTON));
    } catch (const std::exception& e) {
        // The exception's own text goes to the log, while the user sees a fixed message. "Saved!"
        // flashes only if the callback returned normally.
        support::log_line(std::string("Create File Error: ") + e.what());
        if (prompter) prompter->show_error(core::CREATE_FILE_TITLE, core::monitor::CREATE_FILE_FAILED);
    }
}

void JobMonitorWindow::delete_selected() {
    if (!selected_run_id) return;
    history.delete_run(*selected_run_id);
    // The node belongs to the run, so both selections go together; refresh_ui then finds no
    // selected run, empties the node list and shows the prompt to select one.
    selected_run_id.reset();
    selected_node_id.reset();
    refresh_ui();
}

void JobMonitorWindow::clear_cancelled() {
    // The selected run may be among those removed; refresh_ui notices that its id is no longer
    // listed and drops the selection.
    history.delete_cancelled_runs();
    refresh_ui();
}

void JobMonitorWindow::open_settings() {
    // Without a retention callback the dialog starts at 7 days.
    const long long days = callbacks.retention_days ? callbacks.retention_days() : 7;
    new LogSettingsDialog(this, days, callbacks.update_retention);
}

}  // namespace ui
