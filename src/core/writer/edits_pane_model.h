#pragma once

#include "core/writer/live_writer_settings.h"
#include "core/writer/writer_records.h"
#include "orvex_engine/data/content_analyzer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Edits pane of the Live Writer without its widgets: the cards' texts and
// sizes, the resize bar, "Next", and where Reject puts the before text back.
namespace core::writer {

inline constexpr const char* EDITS_PANE_TITLE = "Edits (before \u2192 after)";
inline constexpr const char* EDITS_PANE_HEIGHT_SETTING = "edits_pane_height";
inline constexpr int EDITS_DRAG_BAR_HEIGHT = 6;
inline constexpr const char* EMPTY_EDIT_TEXT = "(empty)";
inline constexpr const char* CLEAR_EDITS_TITLE = "Clear edits";
inline constexpr const char* CLEAR_EDITS_QUESTION =
    "Clear the Edits list? This does not undo document changes.";
inline constexpr const char* EDIT_ACCEPTED_TEXT = "Edit accepted.";
inline constexpr const char* EDIT_REVERTED_TEXT = "Edit reverted.";
inline constexpr const char* EDIT_NOT_REVERTED_TEXT =
    "The edit was rejected, but its place does not read the original text again; check it.";
inline constexpr const char* REJECT_TITLE = "Reject";
inline constexpr const char* REJECT_NOT_FOUND_TEXT =
    "Could not find the edited text in the document; it may have been changed.";

// A drag of the bar: the height at the press less the pointer's movement
// downwards (dragging up makes the pane taller), at least the minimum.
int dragged_pane_height(int height_at_press, int y_at_press, int y_now);

// A box's text: EMPTY_EDIT_TEXT for an empty or blank text.
std::string edit_box_text(const std::string& text);
// The boxes' font size: the editor's, at least 9.
int edit_box_font_size(int editor_font_size);
// max(30, min(150, lines x (size + 4) + 10)) for the shown text's lines.
int edit_box_height(const std::string& shown_text, int font_size);
// The same for a count of lines as the box shows them, wrapped at its width.
int edit_box_height_for_lines(long long lines, int font_size);

// The words an edit changed, so that the boxes can mark them: spans of
// UTF-16 units [from, to) in the before and the after text, each covering
// whole words (runs without white space) the word comparison found removed,
// replaced or added. No spans where either side is blank.
struct ChangedWords {
    std::vector<std::pair<size_t, size_t>> before;
    std::vector<std::pair<size_t, size_t>> after;
};
ChangedWords changed_words(std::u16string_view before, std::u16string_view after);

// "Next": the position after `current` (none: before the first), taken
// modulo the list's length; none for an empty list.
std::optional<size_t> next_edit_index(std::optional<size_t> current, size_t count);

// A record is open while neither accepted nor rejected; Reject needs both positions.
bool edit_is_open(const EditRecord& record);
bool edit_has_span(const EditRecord& record);

// What a card says of its edit, from the record and the text as it is now
// (so an undo, a redo and a reopening all show the same): open (Accept and
// Reject offered), accepted with its after text in the document, rejected
// with its after text gone, or open with its after text nowhere in the
// document (a text discarded since, or changed), which leaves nothing to
// accept or reject. An accepted edit whose after text has left the document
// (an undo) and a rejected one whose after text is back (an undo of the
// reject) say so.
enum class EditCardState { Open, Accepted, Rejected, Missing, AcceptedGone, RejectedBack };
EditCardState edit_card_state(const EditRecord& record, std::string_view text);
// The card's line for the state; empty for an open edit.
std::string edit_state_text(EditCardState state);
inline constexpr const char* EDIT_MISSING_TEXT =
    "The edited text is not in the document; there is nothing to accept or reject.";
inline constexpr const char* EDIT_ACCEPTED_GONE_TEXT =
    "Accepted, but the after text is no longer in the document (undone or changed since).";
inline constexpr const char* EDIT_REJECTED_BACK_TEXT =
    "Rejected, but the after text is in the document again (the reject was undone).";

// Where Reject puts the before text back, as code-point offsets [start, end)
// of the current text (line feeds between lines):
//   1. the stored positions;
//   2. with anchors and a structure: the first anchored node's text is looked
//      up in the text, and the span starts at its first occurrence plus the
//      anchor's local start and runs for the after text's length;
//   3. when that span holds the after text exactly, it is the answer;
//   4. else the occurrence of the after text nearest the span's start (the
//      earlier one of two equally near);
//   5. none when the after text does not occur.
struct TextSpan {
    long long start = 0;
    long long end = 0;
    bool operator==(const TextSpan&) const = default;
};
std::optional<TextSpan> locate_reject_span(std::string_view text, const EditRecord& record,
                                           const std::vector<orvex::DocStructureNode>& structure);

}  // namespace core::writer
