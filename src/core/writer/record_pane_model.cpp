/*
 * Produces the titles, previews, copied text and zoom values of the comments and research panes,
 * and finds a snippet again in a text. What differs between the two kinds sits in two constant
 * specs, reached through note_pane_spec, so the functions rarely branch on the kind themselves.
 * Nothing here keeps state. The zoom functions share one range, and the slider pair converts in
 * both directions over the same steps.
 */
#include "core/writer/record_pane_model.h"

#include "core/base/colours.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>

namespace core::writer {

namespace {

namespace text = support::text;

// The values are matched to NotePaneSpec's fields by position, so a field added or moved there
// must be added or moved in both specs.
const NotePaneSpec COMMENT_PANE{NoteKind::Comment,
                                "💬 Comments (critique)",
                                "Feedback:",
                                "(no feedback)",
                                300,
                                "Comment — {action}",
                                "Delete comment",
                                "💬 Comments",
                                "critique_pane_visible",
                                colours::CRITIQUE_HIGHLIGHT,
                                colours::CRITIQUE_PREVIEW,
                                true};

// Its visibility key, like that of the comments pane, is one of the keys in
// default_live_writer_settings, where both start as false; a renamed key would lose the stored
// choice.
const NotePaneSpec RESEARCH_PANE{NoteKind::Research,
                                 "🔬 Research",
                                 "Result:",
                                 "(no result)",
                                 400,
                                 "Research — {action}",
                                 "Delete research entry",
                                 "🔬 Research",
                                 "research_pane_visible",
                                 colours::RESEARCH_HIGHLIGHT,
                                 colours::RESEARCH_PREVIEW,
                                 false};

std::string with_action(std::string_view pattern, const std::string& action) {
    return text::replace_all(pattern, "{action}", action);
}

// Gives exactly one code point for each one, which keeps offsets in a folded text valid in the
// original. A character whose lower-case form is longer stays as it is. ASCII skips the costly
// conversion.
char32_t fold(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    std::u32string lowered = text::to_u32(text::lower(text::from_u32(std::u32string(1, cp))));
    return lowered.size() == 1 ? lowered[0] : cp;
}

}  // namespace

const NotePaneSpec& note_pane_spec(NoteKind kind) {
    return kind == NoteKind::Comment ? COMMENT_PANE : RESEARCH_PANE;
}

std::string note_pane_title(NoteKind kind, const std::vector<NoteRecord>& records) {
    std::string title = note_pane_spec(kind).title;
    // Records run oldest first, so back() is the newest; the empty test has to come before it.
    if (kind == NoteKind::Research && !records.empty() && records.back().web_search) title += " (web)";
    return title;
}

std::string preview_text(std::string_view value, size_t chars, std::string_view empty) {
    if (value.empty()) return std::string(empty);
    // A text of exactly `chars` is shown whole. A longer one is cut to `chars` and then gets the
    // ellipsis, so a 300 limit shows 301 characters.
    if (text::length(value) <= chars) return std::string(value);
    return text::slice(value, 0, chars) + "…";
}

std::string snippet_preview(std::string_view snippet, size_t chars) {
    return "\"" + preview_text(snippet, chars, "(no text)") + "\"";
}

std::string card_text_preview(const NoteRecord& record, NoteKind kind) {
    const NotePaneSpec& spec = note_pane_spec(kind);
    return preview_text(record.text, spec.preview_chars, spec.empty_text);
}

std::string archived_title(const NoteRecord& record) {
    return record.action + " (archived)";
}

std::string archived_text_preview(const NoteRecord& record) {
    // Takes the comments pane's wording directly, as that is the only spec with an archive.
    return preview_text(record.text, ARCHIVED_TEXT_CHARS, COMMENT_PANE.empty_text);
}

std::string archive_toggle_label(size_t count, bool expanded) {
    return std::string(expanded ? "Hide (" : "Show (") + std::to_string(count) + ")";
}

bool has_span(const NoteRecord& record) {
    return record.start_index.has_value() && record.end_index.has_value();
}

std::string detail_window_title(const NoteRecord& record, NoteKind kind, bool archived) {
    // The archived title wins whatever the kind is.
    if (archived) return with_action("Comment (archived) — {action}", record.action);
    return with_action(note_pane_spec(kind).detail_title, record.action);
}

std::string note_copy_text(const NoteRecord& record, NoteKind kind) {
    return record.action + "\n\nSelection:\n" + record.snippet + "\n\n" + note_pane_spec(kind).text_label +
           "\n" + record.text;
}

double clamp_detail_zoom(double zoom) {
    // NaN compares false with both limits, so clamp would let it through. Infinities also become
    // 1.0 and not the nearer limit.
    if (!std::isfinite(zoom)) return 1.0;
    return std::clamp(zoom, DETAIL_ZOOM_MIN, DETAIL_ZOOM_MAX);
}

double initial_detail_zoom(double saved) {
    // Zero is replaced before clamping, which would otherwise turn it into 0.7.
    return clamp_detail_zoom(saved == 0.0 ? 1.0 : saved);
}

int detail_font_points(double zoom) {
    // Truncates, so 1.25 gives 12 points. The tiny addend keeps a product that falls just short of
    // a whole number from losing a point.
    return static_cast<int>(10.0 * zoom + 1e-9);
}

std::string detail_zoom_label(double zoom) {
    // 1.15 * 100.0 comes out slightly under 115 in doubles and would show as 114% without the
    // addend.
    return std::to_string(static_cast<int>(zoom * 100.0 + 1e-9)) + "%";
}

int detail_zoom_to_slider(double zoom) {
    const double step = (DETAIL_ZOOM_MAX - DETAIL_ZOOM_MIN) / DETAIL_ZOOM_STEPS;
    // A step is 0.9 / 18 = 0.05, so zoom 1.0 is position 6. Rounding is needed because the
    // quotient may fall just below the whole number, and it sends in-between zooms to the nearest
    // position.
    return static_cast<int>(std::lround((clamp_detail_zoom(zoom) - DETAIL_ZOOM_MIN) / step));
}

double slider_to_detail_zoom(int position) {
    const double step = (DETAIL_ZOOM_MAX - DETAIL_ZOOM_MIN) / DETAIL_ZOOM_STEPS;
    // The position is clamped first, then the result, so rounding at position 18 cannot exceed the
    // maximum.
    return clamp_detail_zoom(DETAIL_ZOOM_MIN + step * std::clamp(position, 0, DETAIL_ZOOM_STEPS));
}

std::optional<std::pair<size_t, size_t>> find_snippet(std::string_view haystack, std::string_view snippet) {
    // A blank snippet is refused here, since an empty needle would match at offset 0 and a space
    // almost anywhere.
    if (text::strip(snippet).empty()) return std::nullopt;
    std::u32string needle = text::to_u32(snippet);
    // Counted in code points. Of an 80-character snippet only the first 50 are compared, and the
    // returned range covers those 50.
    const size_t tag_length = std::min(SNIPPET_SEARCH_CHARS, needle.size());
    needle.resize(tag_length);
    for (char32_t& cp : needle) cp = fold(cp);
    std::u32string body = text::to_u32(haystack);
    for (char32_t& cp : body) cp = fold(cp);
    // Both sides went through the same fold, one code point for one, so the place found also holds
    // in the unfolded haystack.
    const size_t at = body.find(needle);
    if (at == std::u32string::npos) return std::nullopt;
    return std::pair{at, at + tag_length};
}

}  // namespace core::writer
