/*
 * Keeps undo and redo as two stacks of texts and decides when a key press adds one. In a stack a
 * text below the top is two shared lengths and the bytes between, readable only from the text just
 * above it, so pop() rebuilds one level at a time and the limit drops from the old end. A new
 * snapshot empties the redo stack, while undo and redo pop one stack and push the current text on
 * the other. The marker, with its length and time, lets typing_key() turn most of its work away
 * before it asks for the text.
 */
#include "core/writer/undo_snapshots.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace core::writer {

namespace {

constexpr size_t COMPARED_AT_ONCE = 4096;

// Bytes the two texts share at their start: compared a page at a time, then
// byte by byte in the page where they part.
size_t common_head(std::string_view a, std::string_view b) {
    // Works on bytes, so the shared part may end inside a code point: "é" (C3 A9) and "è" (C3 A8)
    // share one byte. rebuild() joins the same bytes again, so nothing is lost.
    const size_t shortest = std::min(a.size(), b.size());
    size_t at = 0;
    while (at + COMPARED_AT_ONCE <= shortest &&
           std::memcmp(a.data() + at, b.data() + at, COMPARED_AT_ONCE) == 0)
        at += COMPARED_AT_ONCE;
    while (at < shortest && a[at] == b[at]) ++at;
    return at;
}

// Bytes the two texts share at their end, at most `most`.
size_t common_tail(std::string_view a, std::string_view b, size_t most) {
    const char* a_end = a.data() + a.size();
    const char* b_end = b.data() + b.size();
    size_t at = 0;
    while (at + COMPARED_AT_ONCE <= most &&
           std::memcmp(a_end - at - COMPARED_AT_ONCE, b_end - at - COMPARED_AT_ONCE, COMPARED_AT_ONCE) == 0)
        at += COMPARED_AT_ONCE;
    // The offset is made signed before it is negated, as the index counts back from one past the
    // end: at 0 reads the last byte.
    while (at < most &&
           a_end[-1 - static_cast<std::ptrdiff_t>(at)] == b_end[-1 - static_cast<std::ptrdiff_t>(at)])
        ++at;
    return at;
}

}  // namespace

SnapshotStack::Difference SnapshotStack::difference(const std::string& older_text,
                                                    const std::string& newer_text, TextIndex cursor) {
    Difference diff;
    const size_t shortest = std::min(older_text.size(), newer_text.size());
    diff.prefix = common_head(older_text, newer_text);
    // The suffix may use only what the prefix left of the shorter text. For "aa" against "aaa" the
    // prefix is 2 and the suffix 0; counting both freely would give 2 and 2, and the middle's
    // length would wrap below zero.
    diff.suffix = common_tail(older_text, newer_text, shortest - diff.prefix);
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
    // One of the two fields takes the rest, and rebuild() picks it by whether `deflated` has a
    // size. A rest of exactly 65536 bytes still stays plain.
    if (older_middle.size() > UNDO_DEFLATE_BYTES)
        diff.deflated = support::CompressedText(older_middle);
    else
        diff.middle = std::string(older_middle);
    return diff;
}

// `newer_text` must be the very text the difference was made against, since both lengths count
// bytes in it. With prefix 1, middle "x" and suffix 1, "abc" gives back "axc".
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
    // The new top came from the caller, who may still share it, so it can't be changed in place.
    own_top.reset();
    keep_limit();
}

bool SnapshotStack::push_change(size_t start, size_t removed, std::string_view inserted, TextIndex cursor) {
    if (!top) return false;
    const std::string& newest = *top->text;
    // `start` is tested first so that the subtraction can't wrap.
    if (start > newest.size() || removed > newest.size() - start) return false;
    // Must come before the text changes, because the removed bytes are copied out of it here.
    // Replacing 1 byte at 1 in "abc" stores prefix 1, middle "b", suffix 1.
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
        // From here the top and own_top share one string, the count of 2 that lets the next change
        // skip the copy.
        top->text = text;
        own_top = std::move(text);
    }
    top->cursor = cursor;
    keep_limit();
    return true;
}

// The oldest difference can go without touching the others, as no other text is rebuilt from it.
void SnapshotStack::keep_limit() {
    if (limit > 0)
        while (size() > limit) older.pop_front();
}

std::optional<TextSnapshot> SnapshotStack::pop() {
    if (!top) return std::nullopt;
    TextSnapshot out = std::move(*top);
    top.reset();
    // The popped string now belongs to the caller, and the rebuilt top is a const string, so the
    // next push_change() makes a fresh copy.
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
        // "aé" and one four-byte code point count 1 + 1 + 2 = 4 units.
        if ((c & 0xC0) != 0x80) ++units;  // a sequence's first byte
        if (c >= 0xF0) ++units;           // four bytes: a pair of units
    }
    return units;
}

std::optional<std::pair<size_t, size_t>> utf8_ends(std::string_view text, long long head_units,
                                                   long long tail_units) {
    if (head_units < 0 || tail_units < 0) return std::nullopt;
    // Units of the code point a byte starts (0 inside a sequence).
    auto units_of = [](unsigned char c) { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; };
    size_t head = 0;
    long long counted = 0;
    while (counted < head_units) {
        // Eight plain ASCII bytes at a time where they are.
        if (head + 8 <= text.size() && counted + 8 <= head_units) {
            unsigned long long word;
            std::memcpy(&word, text.data() + head, 8);
            // No high bit set means eight ASCII bytes, which are eight units as well.
            if ((word & 0x8080808080808080ULL) == 0) {
                head += 8;
                counted += 8;
                continue;
            }
        }
        if (head >= text.size()) return std::nullopt;
        counted += units_of(static_cast<unsigned char>(text[head]));
        ++head;
        while (head < text.size() && units_of(static_cast<unsigned char>(text[head])) == 0) ++head;
    }
    // For "a", a four-byte code point and "b", one head unit gives 1 byte, but two units step from
    // 1 to 3 and so fail.
    if (counted != head_units) return std::nullopt;  // inside a pair of units
    size_t tail = 0;
    counted = 0;
    while (counted < tail_units) {
        if (tail + 8 <= text.size() - head && counted + 8 <= tail_units) {
            unsigned long long word;
            std::memcpy(&word, text.data() + text.size() - tail - 8, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                tail += 8;
                counted += 8;
                continue;
            }
        }
        // Back to the start of the code point that ends here.
        size_t start = tail + 1;
        while (start <= text.size() - head &&
               units_of(static_cast<unsigned char>(text[text.size() - start])) == 0)
            ++start;
        if (start > text.size() - head) return std::nullopt;  // runs into the head
        counted += units_of(static_cast<unsigned char>(text[text.size() - start]));
        tail = start;
    }
    if (counted != tail_units) return std::nullopt;
    return std::pair{head, tail};
}

bool typing_key_skipped(bool lone_modifier, bool control_or_alt_held) {
    return lone_modifier || control_or_alt_held;
}

UndoHistory::UndoHistory(std::function<double()> clock, std::string opening_text) : clock(std::move(clock)) {
    // The opening text becomes the marker only; both stacks start empty, so undo() gives none
    // until something is pushed.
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
    // Cleared only after success, so a refused change leaves both stacks as they were.
    redos.clear();
    return true;
}

std::optional<TextSnapshot> UndoHistory::restore(SnapshotStack& from, SnapshotStack& to,
                                                 std::string current_text, TextIndex cursor) {
    if (from.empty()) return std::nullopt;
    // Goes straight to the stack, since the history's own push() would empty the redo stack in the
    // middle of a step.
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
    // Both must hold to wait: with a marker of 10 units, a length of 14 after 0.1 seconds is
    // skipped, while 15, or 5 after a deletion, goes on.
    if (now - marker_ts < TYPING_SNAPSHOT_SECONDS &&
        std::llabs(length - marker_units) < TYPING_SNAPSHOT_LENGTH)
        return false;
    auto text = std::make_shared<const std::string>(current());
    // The marker's time stays as it was here, so the next key that isn't known to be unchanged
    // asks for the text again.
    if (*text == *marker && !first_key) return false;
    first_key = false;
    push(text, cursor);
    // The marker shares its string with the stack's top. That is sound because push() dropped
    // own_top, so a later push_change() copies instead of editing it.
    marker = std::move(text);
    marker_units = length;
    marker_ts = now;
    return true;
}

}  // namespace core::writer
