#include "ui/mass_editor/mass_editor_apply.h"

#include "support/text.h"
#include "ui/writer/live_writer_window.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace ui {

namespace {

namespace mass = core::mass_editor;
namespace writer = core::writer;

// The line and column of a code-point offset.
writer::TextIndex index_of(std::u32string_view text, size_t offset) {
    const std::u32string_view head = text.substr(0, offset);
    const size_t last = head.rfind(U'\n');
    if (last == std::u32string_view::npos) return {1, static_cast<long long>(offset)};
    const auto lines = std::count(head.begin(), head.begin() + static_cast<long>(last) + 1, U'\n');
    return {1 + static_cast<long long>(lines), static_cast<long long>(offset - last - 1)};
}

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

}  // namespace

size_t apply_pending_edits(LiveWriterWindow& window, const std::vector<mass::PendingEdit>& batch,
                           const std::function<void(const std::string&)>& log) {
    if (batch.empty()) return 0;
    // The edits go into the document's own text, not a preview's.
    window._clear_edit_previews();
    // The text is taken once and then kept in step with each change made here.
    std::u32string text = support::text::to_u32(window.text());
    QTextCursor cursor(window.txt->document());
    // One layout pass for the whole batch instead of one per edit.
    cursor.beginEditBlock();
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
        const writer::TextIndex start = index_of(text, *at);
        const writer::TextIndex end = end_of(start, after);
        window._push_undo();
        const int qt_start = window.qt_position(start);
        cursor.setPosition(qt_start);
        cursor.setPosition(qt_start + utf16_units(before), QTextCursor::KeepAnchor);
        cursor.insertText(QString::fromStdString(edit.after));
        const int qt_end = qt_start + utf16_units(after);
        const writer::StructuralAnchors anchors = window._get_structural_anchors(qt_start, qt_end);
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
        text.replace(*at, before.size(), after);
        ++applied;
    }
    cursor.endEditBlock();
    window._apply_markdown();
    if (window.edits_pane_visible()) window._refresh_edits_pane();
    window.records().save();
    return applied;
}

}  // namespace ui
