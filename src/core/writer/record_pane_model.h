#pragma once

#include "core/writer/writer_records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core::writer {

// What tells the comments pane and the research pane apart.
struct NotePaneSpec {
    NoteKind kind;
    const char* title;             // the pane's heading (see note_pane_title)
    const char* text_label;        // "Feedback:" / "Result:"
    const char* empty_text;        // "(no feedback)" / "(no result)"
    size_t preview_chars;          // of the text on a card
    const char* detail_title;      // "{action}" stands for the record's action
    const char* menu_delete;       // the context menu's delete entry
    const char* toggle_button;     // the writer's toolbar button
    const char* visibility_key;    // the writer setting of the pane's visibility
    const char* highlight_colour;  // ground of the pane's highlight in the text
    const char* preview_colour;    // the text preview's colour
    bool has_archive;              // and the card buttons "✕" and "📥"
};

const NotePaneSpec& note_pane_spec(NoteKind kind);

// The pane's heading over its records (oldest first): the research pane's
// names the web when its newest result, the card on top, came from a web search.
std::string note_pane_title(NoteKind kind, const std::vector<NoteRecord>& records);

inline constexpr size_t CARD_SNIPPET_CHARS = 80;
inline constexpr size_t ARCHIVED_SNIPPET_CHARS = 60;
inline constexpr size_t ARCHIVED_TEXT_CHARS = 160;
// The first characters of a snippet looked for when a stored position fails.
inline constexpr size_t SNIPPET_SEARCH_CHARS = 50;

// The first `chars` code points, with "…" when the text is longer; `empty`
// when it is empty.
std::string preview_text(std::string_view text, size_t chars, std::string_view empty);
// The snippet line of a card, in double quotes ("(no text)" when empty).
std::string snippet_preview(std::string_view snippet, size_t chars = CARD_SNIPPET_CHARS);
std::string card_text_preview(const NoteRecord& record, NoteKind kind);
std::string archived_title(const NoteRecord& record);  // "{action} (archived)"
std::string archived_text_preview(const NoteRecord& record);
// "Show (N)" while collapsed, "Hide (N)" while expanded.
std::string archive_toggle_label(size_t count, bool expanded);
// A card offers "Show in document" only with both positions.
bool has_span(const NoteRecord& record);
// "Comment — {action}", "Research — {action}" or "Comment (archived) — {action}".
std::string detail_window_title(const NoteRecord& record, NoteKind kind, bool archived);
// The context menu's "Copy text": action, a blank line, "Selection:", the
// snippet, a blank line, the text label and the text, each on its own line.
std::string note_copy_text(const NoteRecord& record, NoteKind kind);

// The text scale of the detail windows.
inline constexpr double DETAIL_ZOOM_MIN = 0.7;
inline constexpr double DETAIL_ZOOM_MAX = 1.6;
inline constexpr int DETAIL_ZOOM_STEPS = 18;  // slider positions 0..18, 0.05 apart
inline constexpr double DETAIL_ZOOM_WHEEL_STEP = 0.05;
double clamp_detail_zoom(double zoom);
// The saved value to start with: 1.0 when zero or unset, clamped.
double initial_detail_zoom(double saved);
int detail_font_points(double zoom);         // int(10 × zoom)
std::string detail_zoom_label(double zoom);  // int(zoom × 100) and "%"
int detail_zoom_to_slider(double zoom);
double slider_to_detail_zoom(int position);

// Where a span is shown when its stored positions are not valid: the first
// occurrence of the snippet's first SNIPPET_SEARCH_CHARS code points in text,
// case ignored, as code-point offsets [first, second); nullopt when the snippet
// is blank or not found.
std::optional<std::pair<size_t, size_t>> find_snippet(std::string_view text, std::string_view snippet);

}  // namespace core::writer
