// The Live Writer's editing aids: the undo keys, the find bar and entity highlighting.
#include "core/network/entity_network_store.h"
#include "core/writer/entity_highlight.h"
#include "core/writer/find_text.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_undo.h"

#include <QColor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace ui {

namespace writer = core::writer;

namespace {

// Gives a view of the string's own storage, without a copy, so the QString has to outlive it; a
// temporary must not be passed. Offsets in the view count UTF-16 units, as QTextCursor positions
// do.
std::u16string_view units_of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

}  // namespace

void LiveWriterWindow::_install_aids() {
    _undo = new WriterUndo(*_editor, aids_clock, this);
    _undo->held = [this] { return _edits->preview_shown(); };
    // The editor's undo keys and the window's actions all end in the same WriterUndo, so they work
    // on one history.
    _editor->on_undo = [this] { _undo->undo(); };
    _editor->on_redo = [this] { _undo->redo(); };
    set_action(Action::Undo, [this] { _undo->undo(); });
    set_action(Action::Redo, [this] { _undo->redo(); });
    set_action(Action::HighlightEntities, [this] { _highlight_entities(); });
    assign_structure_level = [this](int level) { _structure->assign_level(level); };
    _editor->before_key_press = [this](QKeyEvent* event) { _undo->on_key_press(event); };

    auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
    // With the window as context, the keys work wherever the focus is in this window, not just in
    // the text.
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] { _show_find_bar(); });

    _editor->apply_markdown();
    _structure->start();
}

// ---- find bar ---------------------------------------------------------------------------

void LiveWriterWindow::_show_find_bar() {
    // There is one bar at a time; asking again only brings the existing one to the front.
    if (_find_bar) {
        _find_bar->raise();
        return;
    }
    _find_bar = new WriterFindBar(
        this, [this] { _find_next(); }, [this] { _find_prev(); }, [this] { _find_close(); });
    column->addWidget(_find_bar);
    _find_bar->show();
    _find_bar->entry()->setFocus();
}

void LiveWriterWindow::_find_next() {
    _find_step(true);
}

void LiveWriterWindow::_find_prev() {
    _find_step(false);
}

// Forwards the cursor ends behind the match with the view at its start;
// backwards it ends at the match's start, so repeated presses walk back.
void LiveWriterWindow::_find_step(bool forward) {
    if (!_find_bar) return;
    const QString needle = _find_bar->entry()->text().trimmed();
    if (needle.isEmpty()) return;
    // The last message and highlight go before the search, so a search without a match leaves no
    // old mark behind. An empty needle has returned by now and leaves both as they were.
    _set_find_status("");
    tag_remove(TAG_FIND_HIGHLIGHT);
    const QString all = txt->toPlainText();
    // Folding both sides the same way makes the search ignore case. The match's offsets are used
    // as document positions below, so fold_case has to keep the number of UTF-16 units.
    const auto folded_text = writer::fold_case(units_of(all));
    const auto folded_needle = writer::fold_case(units_of(needle));
    const int from = txt->textCursor().position();
    const auto match = forward ? writer::find_next(folded_text, folded_needle, from)
                               : writer::find_prev(folded_text, folded_needle, from);
    if (!match) {
        _set_find_status(writer::NO_MORE_OCCURRENCES_TEXT);
        return;
    }
    const int start = static_cast<int>(match->start);
    const int end = static_cast<int>(match->end);
    QTextCursor cursor = txt->textCursor();
    if (forward) {
        cursor.setPosition(start);
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        txt->setTextCursor(cursor);
    } else {
        // The anchor goes to the end and the position to the start. A match from 10 to 14 leaves
        // the position at 10, where the next backward search begins; the forward branch leaves it
        // at 14.
        cursor.setPosition(end);
        cursor.setPosition(start, QTextCursor::KeepAnchor);
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
    }
    tag_add(TAG_FIND_HIGHLIGHT, start, end);
}

// An empty message clears the bar's line. Without a bar it is dropped, so that clearing does not
// wipe the window's own status.
void LiveWriterWindow::_set_find_status(const std::string& message) {
    if (_find_bar)
        _find_bar->status()->setText(qs(message));
    else if (!message.empty())
        _set_status(message);
}

// The close callback can come from the bar itself, so the bar is only hidden here and deleted
// later. Resetting the pointer lets the next Ctrl+F make a new one.
void LiveWriterWindow::_find_close() {
    tag_remove(TAG_FIND_HIGHLIGHT);
    if (!_find_bar) return;
    _find_bar->hide();
    _find_bar->deleteLater();
    _find_bar = nullptr;
}

// ---- entity highlighting -------------------------------------------------------------------

void LiveWriterWindow::_highlight_entities() {
    const writer::SavedNetworks saved = writer::read_saved_networks(core::ENTITY_NETWORKS_PATH());
    if (saved.message) {
        _set_status(*saved.message);
        return;
    }
    if (saved.networks.size() == 1) {
        _highlight_network(saved.networks.front());
        return;
    }
    _pick_network(saved.networks);
}

void LiveWriterWindow::_pick_network(const std::vector<support::json>& networks) {
    std::vector<std::string> labels;
    for (const auto& network : networks) labels.push_back(writer::network_label(network));
    // The picker hangs on the main window when there is one and may outlive this writer; the
    // guarded pointer is null by then and the choice is dropped. The networks are copied into the
    // callback, so the chosen index still fits the labels.
    QPointer<LiveWriterWindow> self(this);
    // Over the main window (the writer's owner); a press of a network goes on here.
    QWidget* owner = parentWidget() ? parentWidget()->window() : this;
    auto* picker = new NetworkPicker(owner, labels, [self, networks](size_t chosen) {
        if (self && chosen < networks.size()) self->_highlight_network(networks[chosen]);
    });
    network_picker = picker;
    last_dialog = picker;
}

void LiveWriterWindow::_highlight_network(const support::json& network) {
    const auto types = writer::entity_types(network);
    for (const auto& [name, colour] : writer::ENTITY_TAGS) {
        QTextCharFormat format;
        format.setBackground(QColor(QString::fromLatin1(colour)));
        _editor->set_tag_format(name, format);
    }
    const QString all = txt->toPlainText();
    std::map<std::string, writer::TextRanges> found;
    // Keyed by tag name, so the loop below can go through all of ENTITY_TAGS and notice the ones
    // without a match.
    for (auto& [name, ranges] : writer::entity_ranges(units_of(all), types)) found[name] = std::move(ranges);
    // The earlier highlights give way to these; only the blocks where they differ are drawn again.
    _entity_highlight_tags.clear();
    for (const auto& [name, colour] : writer::ENTITY_TAGS) {
        auto it = found.find(name);
        // A tag without a match gets empty ranges instead of being skipped; otherwise its
        // highlights from an earlier network would stay.
        _editor->set_block_ranges(name, it == found.end() ? writer::TextRanges() : it->second);
        if (it != found.end()) _entity_highlight_tags.push_back(name);
    }
    _editor->apply_markdown();
    // The number reported is the size of types, whether or not those entries occur in the text.
    _set_status(writer::highlighted_text(types.size()));
}

}  // namespace ui
