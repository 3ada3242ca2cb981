// The Live Writer's text area: the text read and placed, the tags that follow
// the edits, the markdown pass and the area's keys, wheel and focus.
#include "ui/writer/writer_editor.h"

#include "core/writer/markdown_spans.h"
#include "core/writer/undo_snapshots.h"
#include "support/big_buffer.h"
#include "support/text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QColor>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QList>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>

namespace ui {

namespace writer = core::writer;

std::u16string_view units_of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

namespace {

constexpr int MARKDOWN_DELAY_MS = 80;

QTextCharFormat background_format(const char* colour) {
    QTextCharFormat format;
    format.setBackground(QColor(QString::fromLatin1(colour)));
    return format;
}

QTextCharFormat foreground_format(const char* colour, bool struck = false) {
    QTextCharFormat format;
    format.setForeground(QColor(QString::fromLatin1(colour)));
    format.setFontStrikeOut(struck);
    return format;
}

// The text area with an insertion cursor of its own colour: Qt draws its
// cursor in the text colour, so the area's own is hidden and this one painted
// over the text.
class WriterTextArea : public QPlainTextEdit {
  public:
    explicit WriterTextArea(QWidget* parent) : QPlainTextEdit(parent) {
        setCursorWidth(0);
        // Qt repaints only its own (empty) cursor's place when the cursor moves.
        connect(this, &QPlainTextEdit::cursorPositionChanged, viewport(), [this] {
            viewport()->update(drawn_cursor);
            viewport()->update(cursor_shape());
        });
    }
    QColor cursor_colour = QColor(QString::fromLatin1(colours::WRITER_CURSOR));

  protected:
    void paintEvent(QPaintEvent* event) override {
        QPlainTextEdit::paintEvent(event);
        if (!hasFocus() || isReadOnly()) return;
        drawn_cursor = cursor_shape();
        QPainter painter(viewport());
        painter.fillRect(drawn_cursor, cursor_colour);
    }

    void focusInEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusInEvent(event);
        viewport()->update(cursor_shape());
    }
    void focusOutEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusOutEvent(event);
        viewport()->update(drawn_cursor);
    }

  private:
    QRect cursor_shape() const {
        QRect shape = cursorRect();
        shape.setWidth(LIVE_WRITER_CURSOR_WIDTH);
        return shape;
    }
    QRect drawn_cursor;
};

}  // namespace

WriterEditor::WriterEditor(QWidget* parent) : QObject(parent) {
    txt = new WriterTextArea(parent);
    txt->setObjectName(QStringLiteral("live_writer_text"));
    txt->setUndoRedoEnabled(false);
    txt->setContextMenuPolicy(Qt::NoContextMenu);

    tag_configure(TAG_BOLD, [] {
        QTextCharFormat f;
        f.setFontWeight(QFont::Bold);
        return f;
    }());
    tag_configure(TAG_ITALIC, [] {
        QTextCharFormat f;
        f.setFontItalic(true);
        return f;
    }());
    tag_configure(TAG_FIND_HIGHLIGHT, background_format(colours::FIND_HIGHLIGHT));
    tag_configure(TAG_RECENT_EDIT, background_format(colours::RECENT_EDIT));
    tag_configure(TAG_CRITIQUE_HIGHLIGHT, background_format(colours::CRITIQUE_TAG));
    tag_configure(TAG_RESEARCH_HIGHLIGHT, background_format(colours::RESEARCH_TAG));
    tag_configure(TAG_EDIT_REMOVE_PREVIEW, foreground_format(colours::EDIT_REMOVED_PREVIEW, true));
    tag_configure(TAG_EDIT_ADD_PREVIEW, foreground_format(colours::EDIT_ADDED_PREVIEW));

    // One markdown pass 80 ms after each key release.
    markdown_timer = new QTimer(this);
    markdown_timer->setSingleShot(true);
    markdown_timer->setInterval(MARKDOWN_DELAY_MS);
    connect(markdown_timer, &QTimer::timeout, this, [this] { apply_markdown(); });
}

WriterEditor::~WriterEditor() = default;

void WriterEditor::open(const std::string& text) {
    txt->setPlainText(qs(text));
    txt->moveCursor(QTextCursor::Start);

    connect(txt->document(), &QTextDocument::contentsChange, this, [this](int at, int removed, int added) {
        if (removed == 0 && added == 0) return;
        if (block_edits == 0) move_block_tags(at, removed, added);
        if (_loading) return;
        _modified = true;
        _text_changed = true;
        keep_tags_off_text_typed_at_their_end(at, added);
    });
    connect(txt, &QPlainTextEdit::selectionChanged, this, [this] {
        const QTextCursor cursor = txt->textCursor();
        if (cursor.hasSelection()) remember_insert(cursor.selectionEnd());
    });
    txt->installEventFilter(this);
    txt->viewport()->installEventFilter(this);
}

void WriterEditor::reload(const std::string& text) {
    _loading = true;
    txt->setPlainText(qs(text));
    _loading = false;
}

void WriterEditor::set_cursor_colour(const QColor& colour) {
    static_cast<WriterTextArea*>(txt)->cursor_colour = colour;
}

void WriterEditor::remember_insert(int qt_position) {
    _last_insert_index = writer::format_index(index_at(qt_position));
}

std::string WriterEditor::body() const {
    return support::text::strip(text());
}

std::string WriterEditor::selection() const {
    const QTextCursor cursor = txt->textCursor();
    if (!cursor.hasSelection()) return {};
    return writer::selection_from_qt(cursor.selectedText().toStdString());
}

namespace {

// Puts UTF-16 units as text() gives them: UTF-8, each character as
// plain_text_char gives it, a lone surrogate as '?'. Returns the byte after
// the last one put.
char* put_text_units(char* at, const char16_t* units, qsizetype n) {
    auto put = [&at](char32_t cp) {
        if (cp < 0x800) {
            *at++ = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (cp >> 12));
            *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (cp >> 18));
            *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            *at++ = static_cast<char>(unit);
            continue;
        }
        if (const char32_t shown = writer::plain_text_char(unit); shown < 0x80) {
            *at++ = static_cast<char>(shown);
            continue;
        }
        if (unit < 0xD800 || unit >= 0xE000) {
            put(unit);
        } else if (unit < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            put(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                (static_cast<char32_t>(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            *at++ = '?';  // a lone surrogate, as the toolkit's UTF-8 gives it
        }
    }
    return at;
}

bool is_surrogate(QChar unit) {
    return unit.unicode() >= 0xD800 && unit.unicode() < 0xE000;
}

}  // namespace

// Block by block into one string, as toPlainText() gives the text: the whole
// text is never copied in UTF-16 or in a byte array on the way, and the string
// is written in place on large pages (in a large document every copy is
// megabytes of fresh memory, page by page dearer than the copying).
std::string WriterEditor::text() const {
    const QTextDocument* doc = txt->document();
    // A UTF-16 unit takes at most three bytes, a pair of them four.
    const size_t bound = 3 * static_cast<size_t>(std::max(0, doc->characterCount())) + 1;
    std::string out;
    support::fill_string(out, bound, [doc](char* data, size_t) {
        char* at = data;
        bool first = true;
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            if (!first) *at++ = '\n';
            first = false;
            const QString line = block.text();
            at = put_text_units(at, reinterpret_cast<const char16_t*>(line.utf16()), line.size());
        }
        return static_cast<size_t>(at - data);
    });
    return out;
}

// The text as text() gives it, from a text it was (`before`) of which the
// first `head` and the last `tail` units are known to be unchanged: only the
// units between them are read from the document. The whole text is read when
// that is not safe (an end inside a pair of units, or a pair the ends may
// have made).
std::string WriterEditor::text_from(const std::string& before, long long head, long long tail) const {
    const QTextDocument* doc = txt->document();
    const long long length = std::max(0, doc->characterCount() - 1);
    head = std::clamp(head, 0LL, length);
    tail = std::clamp(tail, 0LL, length - head);
    const auto bytes = writer::utf8_ends(before, head, tail);
    if (!bytes) return text();
    const int from = static_cast<int>(head);
    const int to = static_cast<int>(length - tail);
    for (const int at : {from - 1, from, to - 1, to})
        if (at >= 0 && at < length && is_surrogate(doc->characterAt(at))) return text();
    QTextCursor range(const_cast<QTextDocument*>(doc));
    range.setPosition(from);
    range.setPosition(to, QTextCursor::KeepAnchor);
    const QString middle = range.selectedText();
    const auto [head_bytes, tail_bytes] = *bytes;
    std::string out;
    support::fill_string(
        out, head_bytes + 3 * static_cast<size_t>(middle.size()) + tail_bytes, [&](char* data, size_t) {
            std::memcpy(data, before.data(), head_bytes);
            char* at = put_text_units(data + head_bytes, reinterpret_cast<const char16_t*>(middle.utf16()),
                                      middle.size());
            std::memcpy(at, before.data() + before.size() - tail_bytes, tail_bytes);
            return static_cast<size_t>(at - data) + tail_bytes;
        });
    return out;
}

writer::TextIndex WriterEditor::index_at(int qt_position) const {
    const QTextDocument* doc = txt->document();
    qt_position = std::clamp(qt_position, 0, std::max(0, doc->characterCount() - 1));
    const QTextBlock block = doc->findBlock(qt_position);
    const long long column =
        writer::utf16_to_code_points(units_of(block.text()), qt_position - block.position());
    return {block.blockNumber() + 1LL, column};
}

int WriterEditor::qt_position(const writer::TextIndex& index) const {
    const QTextDocument* doc = txt->document();
    if (index.line < 1) return 0;
    if (index.line > doc->blockCount()) return std::max(0, doc->characterCount() - 1);
    const QTextBlock block = doc->findBlockByNumber(static_cast<int>(index.line - 1));
    return block.position() +
           static_cast<int>(writer::code_points_to_utf16(units_of(block.text()), index.column));
}

bool WriterEditor::drawn_in_blocks(const std::string& tag) {
    return tag == TAG_BOLD || tag == TAG_ITALIC || tag.starts_with("entity_") || tag.starts_with("struct_");
}

WriterEditor::Tag& WriterEditor::tag_named(const std::string& tag) {
    auto [it, added] = tags.try_emplace(tag);
    if (added) tag_order.push_back(tag);
    return it->second;
}

void WriterEditor::tag_configure(const std::string& tag, const QTextCharFormat& format) {
    Tag& named = tag_named(tag);
    named.format = format;
    if (drawn_in_blocks(tag))
        format_blocks(named.spans.ranges());
    else
        redraw_tags();
}

void WriterEditor::tag_add(const std::string& tag, int qt_start, int qt_end) {
    if (drawn_in_blocks(tag)) {
        add_block_ranges(tag, {{qt_start, qt_end}});
        return;
    }
    Tag& named = tag_named(tag);
    const int last = std::max(0, txt->document()->characterCount() - 1);
    QTextCursor range(txt->document());
    range.setPosition(std::clamp(std::min(qt_start, qt_end), 0, last));
    range.setPosition(std::clamp(std::max(qt_start, qt_end), 0, last), QTextCursor::KeepAnchor);
    named.ranges.push_back(range);
    redraw_tags();
}

void WriterEditor::tag_add(const std::string& tag, const writer::TextIndex& start,
                           const writer::TextIndex& end) {
    tag_add(tag, qt_position(start), qt_position(end));
}

void WriterEditor::tag_remove(const std::string& tag) {
    auto it = tags.find(tag);
    if (it == tags.end()) return;
    if (!it->second.spans.empty()) {
        const writer::TextRanges gone = it->second.spans.ranges();
        it->second.spans.clear();
        format_blocks(gone);
    }
    if (it->second.ranges.empty()) return;
    it->second.ranges.clear();
    redraw_tags();
}

std::vector<std::pair<int, int>> WriterEditor::tag_ranges(const std::string& tag) const {
    std::vector<std::pair<int, int>> out;
    auto it = tags.find(tag);
    if (it == tags.end()) return out;
    for (const auto& [start, end] : it->second.spans.ranges())
        out.emplace_back(static_cast<int>(start), static_cast<int>(end));
    for (const QTextCursor& range : it->second.ranges)
        if (range.hasSelection()) out.emplace_back(range.selectionStart(), range.selectionEnd());
    return out;
}

namespace {

// Ranges as a block tag holds them: each end held to the text.
writer::TextRanges held_to(const std::vector<std::pair<long long, long long>>& ranges, long long last) {
    writer::TextRanges out;
    out.reserve(ranges.size());
    for (const auto& [from, to] : ranges)
        out.emplace_back(std::clamp(std::min(from, to), 0LL, last),
                         std::clamp(std::max(from, to), 0LL, last));
    return out;
}

// A tag's format as a block's layout takes it: the font's family and size
// stay the text area's own, so that zooming keeps the tagged text in step.
QTextCharFormat layout_format(const QTextCharFormat& format) {
    QTextCharFormat out = format;
    for (int property : {QTextFormat::FontFamilies, QTextFormat::FontPointSize, QTextFormat::FontPixelSize,
                         QTextFormat::FontSizeAdjustment})
        out.clearProperty(property);
    return out;
}

}  // namespace

void WriterEditor::set_block_ranges(const std::string& tag,
                                    const std::vector<std::pair<long long, long long>>& ranges) {
    Tag& named = tag_named(tag);
    const writer::TextRanges before = named.spans.ranges();
    named.spans.assign(held_to(ranges, std::max(0, txt->document()->characterCount() - 1)));
    format_blocks(writer::changed_ranges(before, named.spans.ranges()));
}

void WriterEditor::add_block_ranges(const std::string& tag,
                                    const std::vector<std::pair<long long, long long>>& ranges) {
    const writer::TextRanges added = held_to(ranges, std::max(0, txt->document()->characterCount() - 1));
    tag_named(tag).spans.add(added);
    writer::TextRanges spans = added;
    std::sort(spans.begin(), spans.end());
    format_blocks(spans);
}

void WriterEditor::begin_block_edits() {
    ++block_edits;
}

void WriterEditor::block_edited(int at, int removed, int added) {
    if (removed != 0 || added != 0) move_block_tags(at, removed, added);
}

void WriterEditor::end_block_edits() {
    block_edits = std::max(0, block_edits - 1);
}

void WriterEditor::move_block_tags(int at, int removed, int added) {
    // Text typed at a tag's end stays outside it, as for the cursor tags;
    // while loading (the opening, a preview) the ranges move as cursors do.
    writer::TextRanges spans{{at, at}, {at + added, at + added}};
    for (auto& [name, tag] : tags) {
        if (tag.spans.empty()) continue;
        tag.spans.edit(at, removed, added, !_loading);
        // Blocks inside new text are new, without formats, unless a range covers them.
        for (auto [start, end] : tag.spans.meeting(at, at + added))
            spans.emplace_back(std::max<long long>(start, at), std::min<long long>(end, at + added));
    }
    std::sort(spans.begin(), spans.end());
    const bool was = in_contents_change;
    in_contents_change = true;
    format_blocks(spans);
    in_contents_change = was;
}

void WriterEditor::format_blocks(const writer::TextRanges& spans) {
    if (!txt || spans.empty()) return;
    struct Drawn {
        const writer::MovingRanges* spans;
        QTextCharFormat format;
    };
    std::vector<Drawn> drawn;
    for (const std::string& name : tag_order) {
        if (!drawn_in_blocks(name)) continue;
        const Tag& tag = tags[name];
        if (!tag.spans.empty()) drawn.push_back({&tag.spans, layout_format(tag.format)});
    }
    QTextDocument* doc = txt->document();
    std::vector<std::pair<QTextBlock, QList<QTextLayout::FormatRange>>> changed;
    long long done = -1;  // the blocks starting at or before this are formatted
    QTextBlock block;     // the last block visited: the next one sought is mostly a few blocks on
    auto seek = [&](long long at) {
        if (!block.isValid() || block.position() > at) return doc->findBlock(static_cast<int>(at));
        QTextBlock near = block;
        for (int step = 0; near.isValid() && near.position() + near.length() <= at; ++step) {
            if (step == 4) return doc->findBlock(static_cast<int>(at));
            near = near.next();
        }
        return near;
    };
    for (const auto& [from, to] : spans) {
        for (QTextBlock at = seek(from); at.isValid(); at = at.next()) {
            const long long position = at.position();
            if (position > to || (position == to && from < to)) break;
            block = at;
            if (position <= done) continue;
            done = position;
            const long long end = position + at.length();
            QList<QTextLayout::FormatRange> formats;
            for (const Drawn& tag : drawn) {
                for (auto [start, stop] : tag.spans->meeting(position, end)) {
                    QTextLayout::FormatRange range;
                    range.start = static_cast<int>(std::max(start, position) - position);
                    range.length = static_cast<int>(std::min(stop, end) - position) - range.start;
                    range.format = tag.format;
                    formats.append(range);
                }
            }
            if (at.layout()->formats() != formats) changed.emplace_back(at, std::move(formats));
        }
    }
    if (changed.empty()) return;
    // Inside a change the toolkit lays out the changed blocks after the signal.
    // A few blocks are laid out again at once; many are marked, for the
    // blocks on show to be laid out when drawn.
    constexpr size_t AT_ONCE = 8;
    for (auto& [changed_block, formats] : changed) {
        changed_block.layout()->setFormats(formats);
        if (!in_contents_change && changed.size() <= AT_ONCE)
            doc->markContentsDirty(changed_block.position(), changed_block.length());
    }
    if (!in_contents_change && changed.size() > AT_ONCE) {
        const QTextBlock& first = changed.front().first;
        const QTextBlock& last = changed.back().first;
        doc->markContentsDirty(first.position(), last.position() + last.length() - first.position());
    }
}

WriterEditor::SavedTags WriterEditor::saved_tag_ranges() const {
    SavedTags out;
    for (const auto& [name, tag] : tags) {
        auto& kept = out[name];
        for (const auto& [start, end] : tag.spans.ranges())
            kept.emplace_back(static_cast<int>(start), static_cast<int>(end));
        for (const QTextCursor& range : tag.ranges) kept.emplace_back(range.anchor(), range.position());
    }
    return out;
}

void WriterEditor::restore_tag_ranges(const SavedTags& saved) {
    const int last = std::max(0, txt->document()->characterCount() - 1);
    for (auto& [name, tag] : tags) {
        tag.ranges.clear();
        auto kept = saved.find(name);
        if (drawn_in_blocks(name)) {
            std::vector<std::pair<long long, long long>> ranges;
            if (kept != saved.end()) ranges.assign(kept->second.begin(), kept->second.end());
            set_block_ranges(name, ranges);
            continue;
        }
        if (kept == saved.end()) continue;
        for (const auto& [anchor, position] : kept->second) {
            QTextCursor restored(txt->document());
            restored.setPosition(std::clamp(anchor, 0, last));
            restored.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
            tag.ranges.push_back(restored);
        }
    }
    redraw_tags();
}

// A cursor at the place of an insertion moves behind the new text, so a range
// that ended there would grow over whatever is typed after it. A tag covers the
// text it was given: text put at its end stays outside it.
void WriterEditor::keep_tags_off_text_typed_at_their_end(int at, int added) {
    if (added <= 0) return;
    bool moved = false;
    for (auto& [name, tag] : tags) {
        for (QTextCursor& range : tag.ranges) {
            if (range.selectionStart() < at && range.selectionEnd() == at + added) {
                const int start = range.selectionStart();
                range.setPosition(start);
                range.setPosition(at, QTextCursor::KeepAnchor);
                moved = true;
            }
        }
    }
    if (moved) redraw_tags();
}

void WriterEditor::redraw_tags() {
    if (!txt) return;
    QList<QTextEdit::ExtraSelection> drawn;
    for (const std::string& name : tag_order) {
        Tag& tag = tags[name];
        // Ranges whose text was deleted are dropped.
        std::erase_if(tag.ranges, [](const QTextCursor& range) { return !range.hasSelection(); });
        for (const QTextCursor& range : tag.ranges) drawn.append({range, tag.format});
    }
    txt->setExtraSelections(drawn);
}

void WriterEditor::mark_modified() {
    if (!_text_changed) return;
    _text_changed = false;
    _modified = true;
    tag_remove(TAG_RECENT_EDIT);
}

void WriterEditor::on_focus() {
    const auto index = writer::parse_index(_last_insert_index);
    QTextCursor cursor = txt->textCursor();
    if (cursor.hasSelection()) return;
    cursor.setPosition(qt_position(index.value_or(writer::TextIndex{})));
    txt->setTextCursor(cursor);
    txt->ensureCursorVisible();
}

void WriterEditor::set_tag_format(const std::string& tag, const QTextCharFormat& format) {
    tag_named(tag).format = format;
}

void WriterEditor::drop_tag_ranges() {
    for (auto& [name, tag] : tags) {
        tag.ranges.clear();
        tag.spans.clear();
    }
}

void WriterEditor::tag_add_ranges(const std::string& name,
                                  const std::vector<std::pair<long long, long long>>& ranges) {
    add_tag_ranges(name, ranges);
    redraw_tags();
}

void WriterEditor::add_tag_ranges(const std::string& name,
                                  const std::vector<std::pair<long long, long long>>& ranges) {
    if (drawn_in_blocks(name)) {
        add_block_ranges(name, ranges);
        return;
    }
    Tag& tag = tag_named(name);
    const int last = std::max(0, txt->document()->characterCount() - 1);
    QTextDocument* doc = txt->document();
    tag.ranges.reserve(tag.ranges.size() + ranges.size());
    for (const auto& [from, to] : ranges) {
        QTextCursor range(doc);
        range.setPosition(std::clamp(static_cast<int>(std::min(from, to)), 0, last));
        range.setPosition(std::clamp(static_cast<int>(std::max(from, to)), 0, last), QTextCursor::KeepAnchor);
        tag.ranges.push_back(range);
    }
}

// ---- markdown ---------------------------------------------------------------------------

void WriterEditor::apply_markdown() {
    const QFont font = txt->font();
    for (const char* name : {TAG_BOLD, TAG_ITALIC}) {
        QTextCharFormat format;
        format.setFontFamilies({font.family()});
        if (font.pointSizeF() > 0) format.setFontPointSize(font.pointSizeF());
        if (name == TAG_BOLD)
            format.setFontWeight(QFont::Bold);
        else
            format.setFontItalic(true);
        tag_named(name).format = format;
    }
    const QString all = txt->toPlainText();
    const writer::MarkdownSpans spans = writer::markdown_spans(units_of(all));
    // Only the blocks whose bold or italic changed are formatted again.
    set_block_ranges(TAG_BOLD, spans.bold);
    set_block_ranges(TAG_ITALIC, spans.italic);
    redraw_tags();
}

// ---- the area's events ------------------------------------------------------------------

bool WriterEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txt->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int delta =
                wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
            if (delta != 0 && on_zoom) on_zoom(delta);
            return true;
        }
        return false;
    }
    if (watched == txt->viewport() && event->type() == QEvent::ContextMenu) {
        if (on_context_menu) on_context_menu(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    if (watched != txt) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            auto* press = static_cast<QKeyEvent*>(event);
            const auto mods =
                press->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
            const bool undo = mods == Qt::ControlModifier && press->key() == Qt::Key_Z;
            const bool redo =
                (mods == Qt::ControlModifier && press->key() == Qt::Key_Y) ||
                (mods == (Qt::ControlModifier | Qt::ShiftModifier) && press->key() == Qt::Key_Z);
            if (!undo && !redo) {
                if (event->type() == QEvent::KeyPress && before_key_press) before_key_press(press);
                return false;
            }
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();  // the text area gets the press, not a shortcut
                return true;
            }
            if (undo) {
                if (on_undo) on_undo();
            } else if (on_redo) {
                on_redo();
            }
            return true;
        }
        case QEvent::KeyRelease:
            mark_modified();
            markdown_timer->start();
            return false;
        case QEvent::FocusIn:
            // Only a return from another window goes back to the remembered
            // place; a menu, a dialog of this window or a click hands the
            // focus back with the cursor where the user left it.
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason) on_focus();
            return false;
        case QEvent::FocusOut:
            // Leaving for another window: the place to come back to is where the cursor is now.
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason)
                remember_insert(txt->textCursor().position());
            return false;
        default:
            return false;
    }
}

}  // namespace ui
