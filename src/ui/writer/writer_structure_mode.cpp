// The Live Writer's structure mode: the outline, the inline hints, level
// assignment and the anchors of a span in the paragraphs of the opened entry.
#include "ui/writer/writer_structure_mode.h"

#include "core/writer/live_writer_settings.h"
#include "core/writer/writer_text.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_editor.h"

#include <QColor>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace ui {

namespace writer = core::writer;

namespace {

// Keeps a list of a document's paragraphs with their levels and shows it as coloured text and as
// an outline pane. read() fills the list and start() shows it; outline picks, level changes and
// anchor requests then all work on that same list. Its offsets are code points in the body as
// opened, while Qt counts UTF-16 units in the current text, so spans are converted between the
// two, with an OffsetMap relating the texts. That map is cached together with the text it was
// built for.
constexpr int HINTS_DELAY_MS = 50;
constexpr int FOCUS_FLASH_MS = 500;

// The code points of the text before a Qt position (UTF-16 units): those
// whose units all lie before it. Counted over the UTF-8 as it is, without a
// decoded copy of a long text.
long long code_points_before(std::string_view text, long long units) {
    long long seen = 0;
    long long points = 0;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c & 0xC0) == 0x80) continue;  // inside a sequence
        // A lead byte from 0xF0 up starts a four-byte sequence, which Qt holds as a surrogate
        // pair. For an é followed by an emoji and units = 2, the é makes seen 1 and the emoji
        // would make it 3, so the count stops at one: a position inside a pair leaves its
        // character out.
        const long long width = c >= 0xF0 ? 2 : 1;
        if (seen + width > units) break;
        seen += width;
        ++points;
    }
    return points;
}

}  // namespace

// The editor, the opened body and the settings are held by reference and must outlive this object.
// Nothing is shown until read() and then start() have run.
WriterStructureMode::WriterStructureMode(WriterEditor& editor, const std::string& opened_body,
                                         writer::LiveWriterSettings& settings,
                                         std::function<QWidget*()> outline_slot,
                                         std::function<void(const std::string&)> set_status, QObject* parent)
    : QObject(parent),
      editor(editor),
      opened_body(opened_body),
      settings(settings),
      outline_slot(std::move(outline_slot)),
      set_status(std::move(set_status)) {}

WriterStructureMode::~WriterStructureMode() = default;

void WriterStructureMode::read(const std::string& source_content) {
    nodes = orvex::ContentAnalyzer::get_doc_structure(source_content);
    const bool structured = !nodes.empty();
    // Written only on a difference, so opening another entry of the same kind leaves the settings
    // alone.
    if (flag() != structured) settings.set("structure_mode", structured);
}

bool WriterStructureMode::flag() const {
    return settings.flag("structure_mode");
}

void WriterStructureMode::start() {
    if (!on()) return;
    build_outline_pane();
    // With this object as context the timer's call is dropped if the object goes first.
    // apply_hints asks on() again, as the mode may have been switched off by then.
    QTimer::singleShot(HINTS_DELAY_MS, this, [this] { apply_hints(); });
}

void WriterStructureMode::show_reread() {
    // The cache is checked against the current text only, so a changed opened body would go
    // unnoticed if the old map stayed. The window must have updated opened_body before this call.
    _offset_map.reset();
    _offset_map_text.clear();
    // Cleared before on() is asked, so that old colours also go when the entry read back has no
    // paragraphs.
    clear_hints();
    if (!on()) {
        delete _outline_pane;
        _outline_pane = nullptr;
        return;
    }
    build_outline_pane();
    apply_hints();
}

const writer::OffsetMap& WriterStructureMode::offset_map(const std::string& current) {
    // The returned reference lasts until the map is dropped, taken or rebuilt for another text;
    // callers use it at once and do not keep it.
    if (!_offset_map || _offset_map_text != current) {
        _offset_map = std::make_unique<writer::OffsetMap>(opened_body, current);
        _offset_map_text = current;
    }
    return *_offset_map;
}

writer::OffsetMap WriterStructureMode::take_offset_map(const std::string& current) {
    offset_map(current);
    writer::OffsetMap map = std::move(*_offset_map);
    _offset_map.reset();
    _offset_map_text.clear();
    return map;
}

void WriterStructureMode::keep_offset_map(writer::OffsetMap map, std::string current) {
    // The pair is taken as given: offset_map() serves this map for as long as the text equals
    // `current`, without checking that they belong together.
    _offset_map = std::make_unique<writer::OffsetMap>(std::move(map));
    _offset_map_text = std::move(current);
}

writer::StructuralAnchors WriterStructureMode::anchors(int qt_start, int qt_end) {
    if (!on()) return {};
    const std::string current = editor.text();
    const long long s = code_points_before(current, std::min(qt_start, qt_end));
    const long long e = code_points_before(current, std::max(qt_start, qt_end));
    // While the text equals the opened body, offsets are the same in both and no map has to be
    // built.
    if (current == opened_body) return writer::structural_anchors(nodes, s, e);
    return writer::structural_anchors(nodes, offset_map(current), s, e);
}

writer::StructuralAnchors WriterStructureMode::anchors(const writer::OffsetMap& map, long long start,
                                                       long long end) {
    if (!on()) return {};
    return writer::structural_anchors(nodes, map, start, end);
}

void WriterStructureMode::build_outline_pane() {
    delete _outline_pane;
    _outline_pane = nullptr;
    QWidget* slot = outline_slot();
    _outline_pane = new StructureOutlinePane(slot, writer::outline_lines(nodes),
                                             [this](size_t node) { focus_node(node); });
    // First in the slot; a Comments pane there shares the height.
    if (auto* layout = qobject_cast<QVBoxLayout*>(slot->layout())) layout->insertWidget(0, _outline_pane, 1);
    _outline_pane->show();
}

void WriterStructureMode::focus_node(size_t index) {
    if (index >= nodes.size()) return;
    const auto& node = nodes[index];
    const std::string current = editor.text();
    const writer::OffsetMap& map = offset_map(current);
    long long start = map.to_current(node.start_offset, false);
    long long end = map.to_current(node.end_offset, true);
    // The ends are mapped one by one and could come out crossed after edits; the steps below need
    // the smaller one first.
    if (start > end) std::swap(start, end);
    const writer::TextLayout layout(current);
    const int qt_start = static_cast<int>(layout.utf16_of(start));
    const int qt_end = static_cast<int>(layout.utf16_of(end));
    QTextCursor cursor = editor.area()->textCursor();
    cursor.clearSelection();
    // The anchor goes to the end and the position to the start, so ensureCursorVisible brings the
    // paragraph's beginning into view.
    cursor.setPosition(qt_end);
    cursor.setPosition(qt_start, QTextCursor::KeepAnchor);
    editor.area()->setTextCursor(cursor);
    editor.area()->ensureCursorVisible();
    editor.tag_add(TAG_RECENT_EDIT, qt_start, qt_end);
    QTimer::singleShot(FOCUS_FLASH_MS, this, [this] { editor.tag_remove(TAG_RECENT_EDIT); });
}

void WriterStructureMode::apply_hints() {
    if (!on()) return;
    const QFont font = editor.area()->font();
    for (const auto& level : writer::structure_levels()) {
        QTextCharFormat format;
        format.setForeground(QColor(QString::fromLatin1(level.colour)));
        if (level.level >= 0) {
            format.setFontFamilies({font.family()});
            // A font sized in pixels reports a point size of -1, which must not be set.
            if (font.pointSizeF() > 0) format.setFontPointSize(font.pointSizeF());
            format.setFontWeight(QFont::Bold);
        }
        editor.set_tag_format(writer::structure_tag(level.level), format);
    }
    const std::string current = editor.text();
    const writer::OffsetMap& map = offset_map(current);
    const writer::TextLayout layout(current);
    // Gathered by tag so that each tag is handed over in one call. Nothing old is removed here;
    // show_hints and show_reread clear first.
    std::map<std::string, std::vector<std::pair<long long, long long>>> spans;
    for (const auto& node : nodes) {
        long long start = map.to_current(node.start_offset, false);
        long long end = map.to_current(node.end_offset, true);
        if (start > end) std::swap(start, end);
        spans[writer::structure_tag(node.level)].emplace_back(layout.utf16_of(start), layout.utf16_of(end));
    }
    for (const auto& [name, ranges] : spans) editor.tag_add_ranges(name, ranges);
}

void WriterStructureMode::show_hints() {
    clear_hints();
    apply_hints();
}

void WriterStructureMode::clear_hints() {
    for (const std::string& name : writer::structure_tags()) editor.tag_remove(name);
}

void WriterStructureMode::assign_level(int new_level) {
    if (!on()) return;
    const QTextCursor cursor = editor.area()->textCursor();
    int from = cursor.selectionStart();
    int to = cursor.selectionEnd();
    if (!cursor.hasSelection()) {
        const QTextBlock block = cursor.block();
        if (!block.isValid()) {
            set_status(writer::NO_STRUCTURE_SPAN_TEXT);
            return;
        }
        from = block.position();
        // A block's length counts its separator, which is left out: a line of four characters at
        // position 10 has length 5 and gives 10 to 14.
        to = block.position() + block.length() - 1;
    }
    const std::string current = editor.text();
    long long s = code_points_before(current, from);
    long long e = code_points_before(current, to);
    if (current != opened_body) {
        const writer::OffsetMap& map = offset_map(current);
        s = map.to_opened(s);
        e = map.to_opened(e);
    }
    const std::vector<size_t> places = writer::anchored_nodes(nodes, s, e);
    if (places.empty()) {
        set_status(writer::UNMAPPED_SELECTION_TEXT);
        return;
    }
    const std::string status = writer::assign_structure_level(nodes, places, new_level);
    // Only levels changed, not offsets, so the cached map still fits and just the colours and the
    // outline are made anew.
    show_hints();
    build_outline_pane();
    set_status(status);
    editor.set_modified(true);
}

}  // namespace ui
