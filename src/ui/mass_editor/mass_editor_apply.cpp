#include "ui/mass_editor/mass_editor_apply.h"

#include "support/text.h"
#include "ui/writer/live_writer_window.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>
#include <optional>

namespace ui {

namespace {

namespace mass = core::mass_editor;
namespace writer = core::writer;

size_t utf8_bytes(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The line, column and UTF-8 offset of a code-point offset, counted on from
// the place asked before: the edits go from the end of the text towards its
// start, and a change after the last place asked leaves what lies before it
// as it was, so the whole batch walks the text about once.
class TextPlaces {
  public:
    explicit TextPlaces(const std::u32string& text) : text(text) {}

    void move_to(size_t to) {
        while (at < to) {
            const char32_t c = text[at++];
            bytes += utf8_bytes(c);
            if (c == U'\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        bool crossed_line_feed = false;
        while (at > to) {
            const char32_t c = text[--at];
            bytes -= utf8_bytes(c);
            if (c == U'\n') {
                --line;
                crossed_line_feed = true;
            }
            --column;
        }
        if (crossed_line_feed) {
            const size_t last = at == 0 ? std::u32string::npos : text.rfind(U'\n', at - 1);
            column = static_cast<long long>(last == std::u32string::npos ? at : at - last - 1);
        }
    }
    writer::TextIndex index() const { return {line, column}; }
    size_t utf8_offset() const { return bytes; }

  private:
    const std::u32string& text;
    size_t at = 0;
    long long line = 1;
    long long column = 0;
    size_t bytes = 0;
};

// Where a text that begins at `start` ends.
writer::TextIndex end_of(const writer::TextIndex& start, std::u32string_view inserted) {
    const size_t last = inserted.rfind(U'\n');
    if (last == std::u32string_view::npos)
        return {start.line, start.column + static_cast<long long>(inserted.size())};
    const auto lines = std::count(inserted.begin(), inserted.end(), U'\n');
    return {start.line + static_cast<long long>(lines), static_cast<long long>(inserted.size() - last - 1)};
}

int utf16_units(std::u32string_view text) {
    int units = 0;
    for (char32_t c : text) units += c > 0xFFFF ? 2 : 1;
    return units;
}

// The code points from `from` on whose UTF-16 units all lie within `units`.
size_t code_points_within(std::u32string_view text, size_t from, int units) {
    size_t at = from;
    for (int seen = 0; at < text.size(); ++at) {
        seen += text[at] > 0xFFFF ? 2 : 1;
        if (seen > units) break;
    }
    return at - from;
}

// The text just put in (the cursor's selection) as the writer's text() shows
// it: Qt makes one line break of "\r\n" and shows its other breaks and a
// no-break space differently from how they were given, so such a text is read
// back from the document.
std::string as_shown(const QTextCursor& inserted, const QString& given) {
    const bool plain = std::none_of(given.begin(), given.end(), [](QChar c) {
        return c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator ||
               c == QChar::Nbsp || c == QChar(0xFDD0) || c == QChar(0xFDD1);
    });
    return plain ? given.toStdString() : inserted.selection().toPlainText().toStdString();
}

// A change of the text since the last undo snapshot, in UTF-8 bytes.
struct Change {
    size_t start = 0;
    size_t removed = 0;
    std::string inserted;
};

}  // namespace

size_t apply_pending_edits(LiveWriterWindow& window, const std::vector<mass::PendingEdit>& batch,
                           const std::function<void(const std::string&)>& log) {
    if (batch.empty()) return 0;
    // The edits go into the document's own text, not a preview's.
    window.edits().clear_previews();
    // The text is taken once and then kept in step with each change made here,
    // and so is the map of the opened body that gives the anchors.
    const std::string opened_text = window.text();
    std::u32string text = support::text::to_u32(opened_text);
    std::optional<writer::OffsetMap> map;
    if (window.structure().on()) map = window.structure().take_offset_map(opened_text);
    TextPlaces places(text);
    QTextCursor cursor(window.txt->document());
    // One layout pass for the whole batch instead of one per edit; the window
    // is told of each edit, for its tags to follow the text.
    window.editor().begin_block_edits();
    cursor.beginEditBlock();
    // The change made since the last snapshot: each snapshot after the first is
    // handed the change instead of the whole text.
    std::optional<Change> since_snapshot;
    size_t applied = 0;
    for (const auto& edit : mass::applying_order(batch)) {
        const std::u32string before = support::text::to_u32(edit.before);
        const auto at = mass::relocate(text, before, edit.orig_start_off);
        if (!at) {
            if (log)
                log("Edit of task type " + edit.task_type +
                    " not applied: its passage is no longer in the document.");
            continue;
        }
        const std::u32string after = support::text::to_u32(edit.after);
        places.move_to(*at);
        const writer::TextIndex start = places.index();
        const writer::TextIndex end = end_of(start, after);
        if (!since_snapshot || !window.undo_history().push_change(
                                   since_snapshot->start, since_snapshot->removed, since_snapshot->inserted,
                                   window.index_at(window.txt->textCursor().position())))
            window._push_undo();
        const int qt_start = window.qt_position(start);
        cursor.setPosition(qt_start);
        cursor.setPosition(qt_start + utf16_units(before), QTextCursor::KeepAnchor);
        const QString given = QString::fromStdString(edit.after);
        cursor.insertText(given);
        window.editor().block_edited(qt_start, utf16_units(before), cursor.position() - qt_start);
        QTextCursor inserted = cursor;
        inserted.setPosition(qt_start, QTextCursor::KeepAnchor);
        Change change{places.utf8_offset(), 0, as_shown(inserted, given)};
        for (char32_t c : before) change.removed += utf8_bytes(c);
        const std::u32string shown = support::text::to_u32(change.inserted);
        text.replace(*at, before.size(), shown);
        // The new span runs from the start on by the UTF-16 length of `after`.
        writer::StructuralAnchors anchors;
        if (map) {
            map->follow(static_cast<long long>(*at), before, shown);
            const size_t end_point = *at + code_points_within(text, *at, utf16_units(after));
            anchors = window._get_structural_anchors(*map, static_cast<long long>(*at),
                                                     static_cast<long long>(end_point));
        }
        window.set_modified(true);
        writer::EditRecord record;
        record.before = edit.before;
        record.after = edit.after;
        record.action = edit.task_type;
        record.start_index = writer::format_index(start);
        record.end_index = writer::format_index(end);
        record.anchor_node_ids = anchors.anchor_node_ids;
        record.local_offsets = anchors.local_offsets;
        writer::add_capped(window.records().edits(), std::move(record), writer::ACTIVE_RECORD_LIMIT);
        since_snapshot = std::move(change);
        ++applied;
    }
    cursor.endEditBlock();
    window.editor().end_block_edits();
    if (map) window.structure().keep_offset_map(std::move(*map), support::text::from_u32(text));
    window.editor().apply_markdown();
    if (window.edits_pane_visible()) window._refresh_edits_pane();
    window.records().save();
    return applied;
}

namespace {

// Holds the applied tasks of its writer, as the writer's child.
class AppliedTasksHolder : public QObject {
  public:
    using QObject::QObject;
    core::mass_editor::AppliedTasks tasks;
};

}  // namespace

core::mass_editor::AppliedTasks& applied_tasks_of(LiveWriterWindow& writer) {
    for (QObject* child : writer.children())
        if (auto* holder = dynamic_cast<AppliedTasksHolder*>(child)) return holder->tasks;
    return (new AppliedTasksHolder(&writer))->tasks;
}

}  // namespace ui
