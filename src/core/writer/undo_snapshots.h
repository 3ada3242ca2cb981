#pragma once

#include "core/writer/writer_text.h"
#include "support/compressed_text.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The Live Writer's whole-text undo and redo. A snapshot is the whole text
// with the cursor; a stack keeps only its newest snapshot in full and every
// older one as the difference to the one above it (the common beginning and
// end left out, a large rest deflated), so a hundred steps of a large text
// cost about one copy.
namespace core::writer {

struct TextSnapshot {
    std::shared_ptr<const std::string> text;  // never null
    TextIndex cursor;
};

class SnapshotStack {
  public:
    // limit 0: no limit. Pushing beyond the limit drops the oldest.
    explicit SnapshotStack(size_t limit = 0) : limit(limit) {}

    void push(TextSnapshot snapshot);
    // The same as push() of the newest snapshot's text with `removed` bytes at
    // `start` replaced by `inserted`, for a caller that knows its change: the
    // snapshot below is made from that range alone and the newest text is
    // changed in place when nothing else shares it. False (nothing pushed)
    // with an empty stack or a range outside the newest text.
    bool push_change(size_t start, size_t removed, std::string_view inserted, TextIndex cursor);
    std::optional<TextSnapshot> pop();
    void clear();
    size_t size() const { return top ? older.size() + 1 : 0; }
    bool empty() const { return !top; }
    // Bytes held for the texts (the newest in full, the differences of the others).
    size_t stored_bytes() const;

  private:
    struct Difference {
        size_t prefix = 0;                 // bytes shared with the newer text at its start
        size_t suffix = 0;                 // and at its end
        std::string middle;                // the rest, unless it is large
        support::CompressedText deflated;  // a large rest (far-apart changes)
        TextIndex cursor;
    };
    static Difference difference(const std::string& older_text, const std::string& newer_text,
                                 TextIndex cursor);
    static Difference difference(std::string_view older_middle, size_t prefix, size_t suffix,
                                 TextIndex cursor);
    static std::string rebuild(const Difference& diff, const std::string& newer_text);
    void keep_limit();

    size_t limit;
    std::optional<TextSnapshot> top;
    // The newest text when this stack made it and may change it: the same
    // string as top's, or null.
    std::shared_ptr<std::string> own_top;
    std::deque<Difference> older;  // oldest first; back() lies just below top
};

// The text with every line break at its end removed.
std::string without_trailing_line_breaks(std::string_view text);
// Length in UTF-16 units (the text area's positions).
long long utf16_length(std::string_view text);
// The bytes of the text's first `head_units` and of its last `tail_units`
// UTF-16 units; none when either end falls inside a code point's pair of units
// or the two overlap.
std::optional<std::pair<size_t, size_t>> utf8_ends(std::string_view text, long long head_units,
                                                   long long tail_units);

inline constexpr size_t UNDO_LIMIT = 100;
// A difference larger than this is kept deflated.
inline constexpr size_t UNDO_DEFLATE_BYTES = 64 * 1024;
inline constexpr double TYPING_SNAPSHOT_SECONDS = 0.3;
inline constexpr long long TYPING_SNAPSHOT_LENGTH = 5;

// Undo and redo stacks with the typing rule. The clock gives seconds; the
// window's is the wall clock, tests step their own.
class UndoHistory {
  public:
    UndoHistory(std::function<double()> clock, std::string opening_text);

    // `_push_undo`: a snapshot onto the undo stack (the oldest beyond 100 is
    // dropped); the redo stack is emptied.
    void push(std::string text, TextIndex cursor);
    void push(std::shared_ptr<const std::string> text, TextIndex cursor);
    // `_push_undo` of a text known to be the last one pushed with `removed`
    // bytes at `start` replaced by `inserted` (see SnapshotStack::push_change);
    // false, with nothing pushed, when there is no such snapshot to start from.
    bool push_change(size_t start, size_t removed, std::string_view inserted, TextIndex cursor);
    // The snapshot to restore, its trailing line breaks removed, with the
    // current text and cursor put on the other stack; none with an empty stack.
    // The typing marker becomes the restored text at the present time.
    std::optional<TextSnapshot> undo(std::string current_text, TextIndex cursor);
    std::optional<TextSnapshot> redo(std::string current_text, TextIndex cursor);

    // The typing rule for a key that is no lone modifier and not pressed with
    // Control or Alt held. `unchanged`: the text is known to be the marker's
    // (no change since it was taken); `length`: the current length in UTF-16
    // units; `current` gives the text, asked only when needed. The first key
    // after the opening always takes a snapshot. True when one was pushed.
    bool typing_key(bool unchanged, long long length, const std::function<std::string()>& current,
                    TextIndex cursor);

    const SnapshotStack& undo_stack() const { return undos; }
    const SnapshotStack& redo_stack() const { return redos; }
    const std::string& marker_text() const { return *marker; }

  private:
    std::optional<TextSnapshot> restore(SnapshotStack& from, SnapshotStack& to, std::string current_text,
                                        TextIndex cursor);
    void set_marker(std::shared_ptr<const std::string> text);

    std::function<double()> clock;
    SnapshotStack undos{UNDO_LIMIT};
    SnapshotStack redos{UNDO_LIMIT};
    std::shared_ptr<const std::string> marker;
    long long marker_units = 0;
    double marker_ts = 0;
    bool first_key = true;  // the first typing key after the opening always takes a snapshot
};

// Keys that never take a typing snapshot: Shift, Control, Alt or Meta alone,
// and any key pressed while Control or Alt is held.
bool typing_key_skipped(bool lone_modifier, bool control_or_alt_held);

}  // namespace core::writer
