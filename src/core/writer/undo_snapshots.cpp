#include "core/writer/undo_snapshots.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace core::writer {

SnapshotStack::Difference SnapshotStack::difference(const std::string& older_text,
                                                    const std::string& newer_text, TextIndex cursor) {
    Difference diff;
    const size_t shortest = std::min(older_text.size(), newer_text.size());
    const auto first = std::mismatch(older_text.begin(), older_text.begin() + static_cast<long>(shortest),
                                     newer_text.begin());
    diff.prefix = static_cast<size_t>(first.first - older_text.begin());
    const size_t rest = shortest - diff.prefix;
    const auto last = std::mismatch(older_text.rbegin(), older_text.rbegin() + static_cast<long>(rest),
                                    newer_text.rbegin());
    diff.suffix = static_cast<size_t>(last.first - older_text.rbegin());
    return difference(
        std::string_view(older_text).substr(diff.prefix, older_text.size() - diff.prefix - diff.suffix),
        diff.prefix, diff.suffix, cursor);
}

SnapshotStack::Difference SnapshotStack::difference(std::string_view older_middle, size_t prefix,
                                                    size_t suffix, TextIndex cursor) {
    Difference diff;
    diff.cursor = cursor;
    diff.prefix = prefix;
    diff.suffix = suffix;
    if (older_middle.size() > UNDO_DEFLATE_BYTES)
        diff.deflated = support::CompressedText(older_middle);
    else
        diff.middle = std::string(older_middle);
    return diff;
}

std::string SnapshotStack::rebuild(const Difference& diff, const std::string& newer_text) {
    std::string text;
    text.reserve(diff.prefix + diff.middle.size() + diff.suffix);
    text.append(newer_text, 0, diff.prefix);
    text += diff.deflated.size() > 0 ? diff.deflated.text() : diff.middle;
    text.append(newer_text, newer_text.size() - diff.suffix, diff.suffix);
    return text;
}

void SnapshotStack::push(TextSnapshot snapshot) {
    if (!snapshot.text) snapshot.text = std::make_shared<const std::string>();
    if (top) older.push_back(difference(*top->text, *snapshot.text, top->cursor));
    top = std::move(snapshot);
    own_top.reset();
    keep_limit();
}

bool SnapshotStack::push_change(size_t start, size_t removed, std::string_view inserted, TextIndex cursor) {
    if (!top) return false;
    const std::string& newest = *top->text;
    if (start > newest.size() || removed > newest.size() - start) return false;
    older.push_back(difference(std::string_view(newest).substr(start, removed), start,
                               newest.size() - start - removed, top->cursor));
    // Only this stack and its top hold the string: nobody sees it change.
    if (own_top && own_top.use_count() == 2) {
        own_top->replace(start, removed, inserted);
    } else {
        auto text = std::make_shared<std::string>();
        text->reserve(newest.size() - removed + inserted.size());
        text->append(newest, 0, start);
        text->append(inserted);
        text->append(newest, start + removed);
        top->text = text;
        own_top = std::move(text);
    }
    top->cursor = cursor;
    keep_limit();
    return true;
}

void SnapshotStack::keep_limit() {
    if (limit > 0)
        while (size() > limit) older.pop_front();
}

std::optional<TextSnapshot> SnapshotStack::pop() {
    if (!top) return std::nullopt;
    TextSnapshot out = std::move(*top);
    top.reset();
    own_top.reset();
    if (!older.empty()) {
        Difference below = std::move(older.back());
        older.pop_back();
        top = TextSnapshot{std::make_shared<const std::string>(rebuild(below, *out.text)), below.cursor};
    }
    return out;
}

void SnapshotStack::clear() {
    top.reset();
    own_top.reset();
    older.clear();
}

size_t SnapshotStack::stored_bytes() const {
    size_t bytes = top ? top->text->size() : 0;
    for (const Difference& diff : older)
        bytes += diff.middle.size() + diff.deflated.stored_bytes() + sizeof(Difference);
    return bytes;
}

std::string without_trailing_line_breaks(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    return std::string(text.substr(0, end));
}

long long utf16_length(std::string_view text) {
    long long units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // a sequence's first byte
        if (c >= 0xF0) ++units;           // four bytes: a pair of units
    }
    return units;
}

bool typing_key_skipped(bool lone_modifier, bool control_or_alt_held) {
    return lone_modifier || control_or_alt_held;
}

UndoHistory::UndoHistory(std::function<double()> clock, std::string opening_text) : clock(std::move(clock)) {
    set_marker(std::make_shared<const std::string>(std::move(opening_text)));
    marker_ts = 0;  // so the first key press always takes a snapshot
}

void UndoHistory::set_marker(std::shared_ptr<const std::string> text) {
    marker = std::move(text);
    marker_units = utf16_length(*marker);
    marker_ts = clock();
}

void UndoHistory::push(std::string text, TextIndex cursor) {
    push(std::make_shared<const std::string>(std::move(text)), cursor);
}

void UndoHistory::push(std::shared_ptr<const std::string> text, TextIndex cursor) {
    undos.push({std::move(text), cursor});
    redos.clear();
}

bool UndoHistory::push_change(size_t start, size_t removed, std::string_view inserted, TextIndex cursor) {
    if (!undos.push_change(start, removed, inserted, cursor)) return false;
    redos.clear();
    return true;
}

std::optional<TextSnapshot> UndoHistory::restore(SnapshotStack& from, SnapshotStack& to,
                                                 std::string current_text, TextIndex cursor) {
    if (from.empty()) return std::nullopt;
    to.push({std::make_shared<const std::string>(std::move(current_text)), cursor});
    TextSnapshot snapshot = *from.pop();
    if (!snapshot.text->empty() && snapshot.text->back() == '\n')
        snapshot.text = std::make_shared<const std::string>(without_trailing_line_breaks(*snapshot.text));
    set_marker(snapshot.text);
    return snapshot;
}

std::optional<TextSnapshot> UndoHistory::undo(std::string current_text, TextIndex cursor) {
    return restore(undos, redos, std::move(current_text), cursor);
}

std::optional<TextSnapshot> UndoHistory::redo(std::string current_text, TextIndex cursor) {
    return restore(redos, undos, std::move(current_text), cursor);
}

bool UndoHistory::typing_key(bool unchanged, long long length, const std::function<std::string()>& current,
                             TextIndex cursor) {
    if (unchanged && !first_key) return false;
    const double now = clock();
    if (now - marker_ts < TYPING_SNAPSHOT_SECONDS &&
        std::llabs(length - marker_units) < TYPING_SNAPSHOT_LENGTH)
        return false;
    auto text = std::make_shared<const std::string>(current());
    if (*text == *marker && !first_key) return false;
    first_key = false;
    push(text, cursor);
    marker = std::move(text);
    marker_units = length;
    marker_ts = now;
    return true;
}

}  // namespace core::writer
