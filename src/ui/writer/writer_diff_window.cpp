/*
 * Shows how the current text differs from the original, as a read-only coloured listing. The
 * constructor does all the work: it lays out the window, computes the diff once and writes it line
 * by line, with format_of giving each line its colours. The window is a snapshot, so edits made
 * after it opens do not appear in it.
 */
#include "ui/writer/writer_diff_window.h"

#include "core/writer/writer_diff.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

namespace ui {

namespace {

constexpr const char* HEADER_COLOUR = colours::DIFF_HEADER;
constexpr const char* ADDED_TEXT = colours::DIFF_ADDED_TEXT;
constexpr const char* ADDED_GROUND = colours::DIFF_ADDED_GROUND;
constexpr const char* REMOVED_TEXT = colours::DIFF_REMOVED_TEXT;
constexpr const char* REMOVED_GROUND = colours::DIFF_REMOVED_GROUND;

// Starts from an empty format each time, so no colour carries over between kinds. Context lines
// return it unchanged and take the text area's own colours.
QTextCharFormat format_of(core::writer::DiffLineKind kind) {
    QTextCharFormat format;
    switch (kind) {
        case core::writer::DiffLineKind::Header:
            format.setForeground(QColor(QString::fromLatin1(HEADER_COLOUR)));
            break;
        case core::writer::DiffLineKind::Added:
            format.setForeground(QColor(QString::fromLatin1(ADDED_TEXT)));
            format.setBackground(QColor(QString::fromLatin1(ADDED_GROUND)));
            break;
        case core::writer::DiffLineKind::Removed:
            format.setForeground(QColor(QString::fromLatin1(REMOVED_TEXT)));
            format.setBackground(QColor(QString::fromLatin1(REMOVED_GROUND)));
            break;
        case core::writer::DiffLineKind::Context:
            break;
    }
    return format;
}

}  // namespace

WriterDiffWindow::WriterDiffWindow(QWidget* owner, std::string_view original, std::string_view current_text)
    : OrvexWindow(owner, 720, 500, QStringLiteral("Live Writer — Edit history (diff)")) {
    setObjectName(QStringLiteral("writer_diff_window"));
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        QStringLiteral("Additions and removals vs. original. Green = added, red = removed."), this);
    note->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    layout->addWidget(note);
    area = new QPlainTextEdit(this);
    area->setObjectName(QStringLiteral("diff_text"));
    area->setReadOnly(true);
    // Without wrapping, each diff line takes one row, and long ones scroll sideways.
    area->setLineWrapMode(QPlainTextEdit::NoWrap);
    area->setFont(code_font());
    layout->addWidget(area, 1);

    const std::vector<core::writer::DiffLine> diff = core::writer::edit_history_diff(original, current_text);
    // Without differences the area shows a fixed message instead of staying blank.
    if (diff.empty()) {
        area->setPlainText(QString::fromLatin1(core::writer::NO_HISTORY_CHANGES_TEXT));
    } else {
        QTextCursor cursor(area->document());
        bool first = true;
        for (const core::writer::DiffLine& line : diff) {
            // A block is opened before every line but the first, so three lines make three blocks
            // with no empty one at the end. The default formats are passed because a plain
            // insertBlock would carry the previous line's format into the new block.
            if (!first) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
            first = false;
            cursor.insertText(qs(line.text), format_of(line.kind));
        }
    }
    // The area's own cursor sits where the text was inserted and is pushed along to the end, so it
    // is brought back for the listing to open at its top.
    area->moveCursor(QTextCursor::Start);
    area->verticalScrollBar()->setValue(0);
}

}  // namespace ui
