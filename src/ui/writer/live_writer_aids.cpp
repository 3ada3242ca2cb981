// The Live Writer's editing aids: snapshot undo and redo with the typing rule,
// the markdown pass, the find bar, entity highlighting and structure mode.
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

constexpr int HINTS_DELAY_MS = 50;
constexpr int FOCUS_FLASH_MS = 500;

std::u16string_view units_of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

// The code points of the text before a Qt position (UTF-16 units): those
// whose units all lie before it. Counted over the UTF-8 as it is, without a
// decoded copy of a long text.
long long code_points_before(std::string_view text, long long units) {
    long long seen = 0;
    long long points = 0;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c & 0xC0) == 0x80) continue;  // inside a sequence
        const long long width = c >= 0xF0 ? 2 : 1;
        if (seen + width > units) break;
        seen += width;
        ++points;
    }
    return points;
}

}  // namespace

void LiveWriterWindow::_install_aids() {
    _undo = new WriterUndo(*_editor, aids_clock, this);
    _undo->held = [this] { return preview_shown(); };
    _editor->on_undo = [this] { _undo->undo(); };
    _editor->on_redo = [this] { _undo->redo(); };
    set_action(Action::Undo, [this] { _undo->undo(); });
    set_action(Action::Redo, [this] { _undo->redo(); });
    set_action(Action::HighlightEntities, [this] { _highlight_entities(); });
    assign_structure_level = [this](int level) { _assign_structure_level(level); };
    _editor->before_key_press = [this](QKeyEvent* event) { _undo->on_key_press(event); };

    auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] { _show_find_bar(); });

    _editor->apply_markdown();
    if (structure_flag() && !_doc_structure.empty()) {
        _build_outline_pane();
        QTimer::singleShot(HINTS_DELAY_MS, this, [this] { _apply_inline_structure_hints(); });
    }
}

// ---- find bar ---------------------------------------------------------------------------

void LiveWriterWindow::_show_find_bar() {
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
    _set_find_status("");
    tag_remove(TAG_FIND_HIGHLIGHT);
    const QString all = txt->toPlainText();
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
        cursor.setPosition(end);
        cursor.setPosition(start, QTextCursor::KeepAnchor);
        txt->setTextCursor(cursor);
        txt->ensureCursorVisible();
    }
    tag_add(TAG_FIND_HIGHLIGHT, start, end);
}

void LiveWriterWindow::_set_find_status(const std::string& message) {
    if (_find_bar)
        _find_bar->status()->setText(qs(message));
    else if (!message.empty())
        _set_status(message);
}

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
    for (auto& [name, ranges] : writer::entity_ranges(units_of(all), types)) found[name] = std::move(ranges);
    // The earlier highlights give way to these; only the blocks where they differ are drawn again.
    _entity_highlight_tags.clear();
    for (const auto& [name, colour] : writer::ENTITY_TAGS) {
        auto it = found.find(name);
        _editor->set_block_ranges(name, it == found.end() ? writer::TextRanges() : it->second);
        if (it != found.end()) _entity_highlight_tags.push_back(name);
    }
    _editor->apply_markdown();
    _set_status(writer::highlighted_text(types.size()));
}

// ---- structure mode ------------------------------------------------------------------------

const writer::OffsetMap& LiveWriterWindow::offset_map(const std::string& current) {
    if (!_offset_map || _offset_map_text != current) {
        _offset_map = std::make_unique<writer::OffsetMap>(original_body(), current);
        _offset_map_text = current;
    }
    return *_offset_map;
}

writer::OffsetMap LiveWriterWindow::take_offset_map(const std::string& current) {
    offset_map(current);
    writer::OffsetMap map = std::move(*_offset_map);
    _offset_map.reset();
    _offset_map_text.clear();
    return map;
}

void LiveWriterWindow::keep_offset_map(writer::OffsetMap map, std::string current) {
    _offset_map = std::make_unique<writer::OffsetMap>(std::move(map));
    _offset_map_text = std::move(current);
}

writer::StructuralAnchors LiveWriterWindow::_get_structural_anchors(int qt_start, int qt_end) {
    if (!structure_flag() || _doc_structure.empty()) return {};
    const std::string current = text();
    const long long s = code_points_before(current, std::min(qt_start, qt_end));
    const long long e = code_points_before(current, std::max(qt_start, qt_end));
    if (current == original_body()) return writer::structural_anchors(_doc_structure, s, e);
    return writer::structural_anchors(_doc_structure, offset_map(current), s, e);
}

writer::StructuralAnchors LiveWriterWindow::_get_structural_anchors(const writer::OffsetMap& map,
                                                                    long long start, long long end) {
    if (!structure_flag() || _doc_structure.empty()) return {};
    return writer::structural_anchors(_doc_structure, map, start, end);
}

void LiveWriterWindow::_build_outline_pane() {
    delete _outline_pane;
    _outline_pane = nullptr;
    QWidget* slot = comments_slot();
    _outline_pane = new StructureOutlinePane(slot, writer::outline_lines(_doc_structure),
                                             [this](size_t node) { _focus_structure_node(node); });
    // First in the slot; a Comments pane there shares the height.
    if (auto* layout = qobject_cast<QVBoxLayout*>(slot->layout())) layout->insertWidget(0, _outline_pane, 1);
    _outline_pane->show();
}

void LiveWriterWindow::_focus_structure_node(size_t index) {
    if (index >= _doc_structure.size()) return;
    const auto& node = _doc_structure[index];
    const std::string current = text();
    const writer::OffsetMap& map = offset_map(current);
    long long start = map.to_current(node.start_offset, false);
    long long end = map.to_current(node.end_offset, true);
    if (start > end) std::swap(start, end);
    const writer::TextLayout layout(current);
    const int qt_start = static_cast<int>(layout.utf16_of(start));
    const int qt_end = static_cast<int>(layout.utf16_of(end));
    QTextCursor cursor = txt->textCursor();
    cursor.clearSelection();
    cursor.setPosition(qt_end);
    cursor.setPosition(qt_start, QTextCursor::KeepAnchor);
    txt->setTextCursor(cursor);
    txt->ensureCursorVisible();
    tag_add(TAG_RECENT_EDIT, qt_start, qt_end);
    QTimer::singleShot(FOCUS_FLASH_MS, this, [this] { tag_remove(TAG_RECENT_EDIT); });
}

void LiveWriterWindow::_apply_inline_structure_hints() {
    if (!structure_flag() || _doc_structure.empty()) return;
    const QFont font = txt->font();
    for (const auto& level : writer::structure_levels()) {
        QTextCharFormat format;
        format.setForeground(QColor(QString::fromLatin1(level.colour)));
        if (level.level >= 0) {
            format.setFontFamilies({font.family()});
            if (font.pointSizeF() > 0) format.setFontPointSize(font.pointSizeF());
            format.setFontWeight(QFont::Bold);
        }
        _editor->set_tag_format(writer::structure_tag(level.level), format);
    }
    const std::string current = text();
    const writer::OffsetMap& map = offset_map(current);
    const writer::TextLayout layout(current);
    std::map<std::string, std::vector<std::pair<long long, long long>>> spans;
    for (const auto& node : _doc_structure) {
        long long start = map.to_current(node.start_offset, false);
        long long end = map.to_current(node.end_offset, true);
        if (start > end) std::swap(start, end);
        spans[writer::structure_tag(node.level)].emplace_back(layout.utf16_of(start), layout.utf16_of(end));
    }
    for (const auto& [name, ranges] : spans) _editor->tag_add_ranges(name, ranges);
}

void LiveWriterWindow::_clear_inline_structure_hints() {
    for (const std::string& name : writer::structure_tags()) tag_remove(name);
}

void LiveWriterWindow::_assign_structure_level(int new_level) {
    if (!structure_flag() || _doc_structure.empty()) return;
    const QTextCursor cursor = txt->textCursor();
    int from = cursor.selectionStart();
    int to = cursor.selectionEnd();
    if (!cursor.hasSelection()) {
        const QTextBlock block = cursor.block();
        if (!block.isValid()) {
            _set_status(writer::NO_STRUCTURE_SPAN_TEXT);
            return;
        }
        from = block.position();
        to = block.position() + block.length() - 1;
    }
    const std::string current = text();
    long long s = code_points_before(current, from);
    long long e = code_points_before(current, to);
    if (current != original_body()) {
        const writer::OffsetMap& map = offset_map(current);
        s = map.to_opened(s);
        e = map.to_opened(e);
    }
    const std::vector<size_t> places = writer::anchored_nodes(_doc_structure, s, e);
    if (places.empty()) {
        _set_status(writer::UNMAPPED_SELECTION_TEXT);
        return;
    }
    const std::string status = writer::assign_structure_level(_doc_structure, places, new_level);
    _clear_inline_structure_hints();
    _apply_inline_structure_hints();
    _build_outline_pane();
    _set_status(status);
    _editor->set_modified(true);
}

}  // namespace ui
