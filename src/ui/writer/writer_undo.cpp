// The Live Writer's snapshot undo and redo with the typing rule.
#include "ui/writer/writer_undo.h"

#include "ui/kit/qt_text.h"
#include "ui/writer/writer_editor.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <limits>

namespace ui {

namespace writer = core::writer;

namespace {

bool lone_modifier(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return true;
        default:
            return false;
    }
}

}  // namespace

WriterUndo::WriterUndo(WriterEditor& editor, QObject* parent) : QObject(parent), editor(editor) {
    _history = std::make_unique<writer::UndoHistory>([this] { return now(); }, editor.text());
    QPlainTextEdit* txt = editor.area();
    connect(txt->document(), &QTextDocument::contentsChange, this,
            [this, txt](int at, int removed, int added) {
                if (removed == 0 && added == 0) return;
                ++text_revision;
                const long long length = std::max(0, txt->document()->characterCount() - 1);
                marker_head = std::min<long long>(marker_head, at);
                marker_tail = std::max(0LL, std::min<long long>(marker_tail, length - at - added));
            });
    take_marker();
}

WriterUndo::~WriterUndo() = default;

double WriterUndo::now() const {
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void WriterUndo::push() {
    _history->push(editor.text(), editor.index_at(editor.area()->textCursor().position()));
}

void WriterUndo::on_key_press(QKeyEvent* event) {
    const bool held_down = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
    if (writer::typing_key_skipped(lone_modifier(event->key()), held_down)) return;
    maybe_push_typing_undo();
}

void WriterUndo::maybe_push_typing_undo() {
    const bool unchanged = text_revision == marker_revision;
    QPlainTextEdit* txt = editor.area();
    const long long length = std::max(0, txt->document()->characterCount() - 1);
    // Only the units changed since the marker was taken are read from the text area.
    auto current = [this] { return editor.text_from(_history->marker_text(), marker_head, marker_tail); };
    if (_history->typing_key(unchanged, length, current, editor.index_at(txt->textCursor().position())))
        take_marker();
}

// The marker is the text area's text as text() gives it: all of it unchanged.
void WriterUndo::take_marker() {
    marker_revision = text_revision;
    marker_head = std::numeric_limits<long long>::max();
    marker_tail = std::numeric_limits<long long>::max();
}

void WriterUndo::restore(const writer::TextSnapshot& snapshot) {
    QPlainTextEdit* txt = editor.area();
    txt->setPlainText(qs(*snapshot.text));
    // The whole text is new: every tag's ranges are gone with it.
    editor.drop_tag_ranges();
    QTextCursor cursor = txt->textCursor();
    cursor.setPosition(editor.qt_position(snapshot.cursor));
    txt->setTextCursor(cursor);
    txt->ensureCursorVisible();
    editor.remember_insert(cursor.position());
    editor.set_modified(true);
    marker_revision = text_revision;
    // The restored text need not read back from the text area as it was
    // given: nothing of it is taken as known.
    marker_head = 0;
    marker_tail = 0;
    editor.apply_markdown();
    if (restored) restored();
}

void WriterUndo::undo() {
    if (held && held()) return;  // the text on show is the preview's, not the document's
    if (auto snapshot =
            _history->undo(editor.text(), editor.index_at(editor.area()->textCursor().position())))
        restore(*snapshot);
}

void WriterUndo::redo() {
    if (held && held()) return;
    if (auto snapshot =
            _history->redo(editor.text(), editor.index_at(editor.area()->textCursor().position())))
        restore(*snapshot);
}

}  // namespace ui
