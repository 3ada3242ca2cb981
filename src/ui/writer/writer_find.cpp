// The Live Writer's find bar.
#include "ui/writer/writer_find.h"

#include "core/writer/find_text.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_editor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QVBoxLayout>

namespace ui {

namespace writer = core::writer;

// Opens a search bar on Ctrl+F and moves the editor's cursor from match to match. Both directions
// go through step(), which starts at the current cursor, so moving the cursor by hand also moves
// the search. _bar is null while the bar is closed; it decides whether a search runs and where
// status messages go.
WriterFind::WriterFind(WriterEditor& editor, QWidget* owner, QVBoxLayout* column,
                       std::function<void(const std::string&)> set_status, QObject* parent)
    : QObject(parent), editor(editor), owner(owner), column(column), window_status(std::move(set_status)) {
    auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), owner);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] { show(); });
}

WriterFind::~WriterFind() = default;

void WriterFind::show() {
    if (_bar) {
        _bar->raise();
        return;
    }
    _bar = new WriterFindBar(
        owner, [this] { next(); }, [this] { prev(); }, [this] { close(); });
    column->addWidget(_bar);
    _bar->show();
    _bar->entry()->setFocus();
}

void WriterFind::next() {
    step(true);
}

void WriterFind::prev() {
    step(false);
}

void WriterFind::step(bool forward) {
    if (!_bar) return;
    // Spaces around the needle are ignored, and a needle of spaces alone searches nothing.
    const QString needle = _bar->entry()->text().trimmed();
    if (needle.isEmpty()) return;
    // The old message and highlight go first, so a search without a match leaves neither behind.
    set_status("");
    editor.tag_remove(TAG_FIND_HIGHLIGHT);
    QPlainTextEdit* txt = editor.area();
    const QString all = txt->toPlainText();
    // The match offsets are used as cursor positions in the unfolded text, so folding must keep
    // one unit for one unit.
    const auto folded_text = writer::fold_case(units_of(all));
    const auto folded_needle = writer::fold_case(units_of(needle));
    const int from = txt->textCursor().position();
    const auto match = forward ? writer::find_next(folded_text, folded_needle, from)
                               : writer::find_prev(folded_text, folded_needle, from);
    if (!match) {
        set_status(writer::NO_MORE_OCCURRENCES_TEXT);
        return;
    }
    const int start = static_cast<int>(match->start);
    const int end = static_cast<int>(match->end);
    QTextCursor cursor = txt->textCursor();
    // A match at 4 to 7 leaves the cursor at 7 forwards and at 4 backwards, and the next step
    // starts from there.
    if (forward) {
        cursor.setPosition(start);
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        txt->setTextCursor(cursor);
    } else {
        cursor.setPosition(end);
        cursor.setPosition(start, QTextCursor::KeepAnchor);
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
    }
    editor.tag_add(TAG_FIND_HIGHLIGHT, start, end);
    set_status(writer::match_count_text(writer::count_matches(folded_text, folded_needle, *match)));
}

void WriterFind::set_status(const std::string& message) {
    // An empty message with the bar closed is dropped, so clearing the search status does not wipe
    // the window's own.
    if (_bar)
        _bar->status()->setText(qs(message));
    else if (!message.empty())
        window_status(message);
}

void WriterFind::close() {
    editor.tag_remove(TAG_FIND_HIGHLIGHT);
    if (!_bar) return;
    _bar->hide();
    // Deleted later because the bar's own close callback leads here, and the bar must survive
    // until that call has returned.
    _bar->deleteLater();
    // Cleared at once, so Ctrl+F builds a new bar even before the old one is deleted.
    _bar = nullptr;
}

}  // namespace ui
