/*
 * Works out the sizes, texts, word marks and states of the edit cards, and finds the span that a
 * reject has to replace. Changed words come from splitting both sides into tokens, comparing the
 * token lists and joining the differing words into spans. A card's state is worked out afresh from
 * the record's flags and a search in the current text, so it follows an undo without being stored.
 * locate_reject_span takes a first guess from an anchor or the stored positions and compares it
 * with the after text before returning it.
 */
#include "core/writer/edits_pane_model.h"

#include "core/writer/writer_text.h"
#include "orvex_engine/data/sequence_matcher.h"
#include "support/text.h"

#include <algorithm>
#include <cstdlib>

namespace core::writer {

// Screen y grows downwards, so moving from y 300 up to 260 adds 40 to the height. Both starting
// values belong to the press, so repeated calls during one drag do not add up.
int dragged_pane_height(int height_at_press, int y_at_press, int y_now) {
    return std::max(EDITS_PANE_MIN_HEIGHT, height_at_press - (y_now - y_at_press));
}

std::string edit_box_text(const std::string& text) {
    return support::text::strip(text).empty() ? std::string(EMPTY_EDIT_TEXT) : text;
}

int edit_box_font_size(int editor_font_size) {
    return std::max(9, editor_font_size);
}

int edit_box_height(const std::string& shown_text, int font_size) {
    return edit_box_height_for_lines(1 + std::count(shown_text.begin(), shown_text.end(), '\n'), font_size);
}

// Reckoned in long long so that a large line count does not overflow int before the cap applies.
// At size 10, one line wants 24 and gets 30, five get 80, and eleven want 164 and get 150.
int edit_box_height_for_lines(long long lines, int font_size) {
    const long long wanted = std::max(1LL, lines) * (font_size + 4LL) + 10;
    return static_cast<int>(std::max(30LL, std::min(150LL, wanted)));
}

namespace {

// Each blank is a single UTF-16 unit, so the text can be tested unit by unit. Both halves of a
// surrogate pair count as non-blank and therefore stay in one token.
bool is_blank_unit(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\r' || unit == u'\u00a0' ||
           unit == u'\u2028' || unit == u'\u2029' || unit == u'\u3000';
}

// The text as words and runs of white space, each with its place in the text.
struct Tokens {
    // The three vectors run in parallel: index t means the same token in each of them.
    std::vector<std::string> texts;
    std::vector<std::pair<size_t, size_t>> places;
    std::vector<bool> word;
};

// The tokens cover the text without gaps, blanks and words taking turns. An "a", two spaces and a
// "b" give the places [0, 1), [1, 3) and [3, 4).
Tokens tokens_of(std::u16string_view text) {
    Tokens out;
    for (size_t i = 0; i < text.size();) {
        const bool blank = is_blank_unit(text[i]);
        size_t end = i + 1;
        while (end < text.size() && is_blank_unit(text[end]) == blank) ++end;
        // Compared unit for unit: the units' bytes stand for them.
        out.texts.emplace_back(reinterpret_cast<const char*>(text.data() + i), (end - i) * sizeof(char16_t));
        out.places.emplace_back(i, end);
        out.word.push_back(!blank);
        i = end;
    }
    return out;
}

// The words of tokens [from, to) as spans, neighbouring ones joined over the
// white space between them.
void mark(const Tokens& tokens, size_t from, size_t to, std::vector<std::pair<size_t, size_t>>& spans) {
    // Grows from the start of the first word to the end of the last, so blanks at the edges of the
    // range stay unmarked and a range of blanks alone adds no span.
    std::optional<std::pair<size_t, size_t>> open;
    for (size_t t = from; t < to; ++t) {
        if (!tokens.word[t]) continue;
        if (open)
            open->second = tokens.places[t].second;
        else
            open = tokens.places[t];
    }
    if (open) spans.push_back(*open);
}

}  // namespace

ChangedWords changed_words(std::u16string_view before, std::u16string_view after) {
    ChangedWords out;
    const auto blank = [](std::u16string_view text) {
        return std::all_of(text.begin(), text.end(), is_blank_unit);
    };
    // all_of is true for an empty range, so an empty side ends here just as a blank one does.
    if (blank(before) || blank(after)) return out;
    const Tokens a = tokens_of(before);
    const Tokens b = tokens_of(after);
    // The op ranges are token indexes, i into before and j into after. An insertion has an empty i
    // range and a deletion an empty j range, so mark adds nothing on that side. For "the old cat"
    // against "the new cat", both sides get [4, 7).
    for (const orvex::EditOp& op : orvex::SequenceMatcher(a.texts, b.texts).opcodes()) {
        if (op.tag == orvex::EditTag::Equal) continue;
        mark(a, op.i1, op.i2, out.before);
        mark(b, op.j1, op.j2, out.after);
    }
    return out;
}

// With three edits the position runs 0, 1, 2, 0. The modulo also brings a position left over from
// a longer list back into range: 5 with a count of 3 gives 0.
std::optional<size_t> next_edit_index(std::optional<size_t> current, size_t count) {
    if (count == 0) return std::nullopt;
    return current ? (*current + 1) % count : 0;
}

bool edit_is_open(const EditRecord& record) {
    return !record.accepted && !record.rejected;
}

// Presence alone is not enough: locate_reject_span dereferences both parse_index results on the
// strength of this test.
bool edit_has_span(const EditRecord& record) {
    return record.start_index && record.end_index && parse_index(*record.start_index) &&
           parse_index(*record.end_index);
}

// Rejected is tested before accepted, so a record with both flags set shows as rejected. An empty
// after text is found in every text, so an open deletion is never Missing and an accepted one
// never AcceptedGone.
EditCardState edit_card_state(const EditRecord& record, std::string_view text) {
    // UTF-8 is found as its code points are: no match starts inside a character.
    const bool after_there = text.find(record.after) != std::string_view::npos;
    if (record.rejected) {
        // An empty after text is "there" anywhere: a rejected deletion stays rejected.
        return after_there && !record.after.empty() ? EditCardState::RejectedBack : EditCardState::Rejected;
    }
    if (record.accepted) return after_there ? EditCardState::Accepted : EditCardState::AcceptedGone;
    return after_there ? EditCardState::Open : EditCardState::Missing;
}

std::string edit_state_text(EditCardState state) {
    switch (state) {
        case EditCardState::Accepted:
            return "\u2714 Accepted: the after text stays in the document.";
        case EditCardState::Rejected:
            return "\u2716 Rejected: the before text was put back; the after text is gone.";
        case EditCardState::Missing:
            return EDIT_MISSING_TEXT;
        case EditCardState::AcceptedGone:
            return EDIT_ACCEPTED_GONE_TEXT;
        case EditCardState::RejectedBack:
            return EDIT_REJECTED_BACK_TEXT;
        case EditCardState::Open:
            break;
    }
    return {};
}

namespace {

// The first anchored node's occurrence in the text plus the anchor's local start.
std::optional<long long> anchored_start(const std::u32string& text, const EditRecord& record,
                                        const std::vector<orvex::DocStructureNode>& structure) {
    // front() is used on both lists below, so each must have an entry.
    if (!record.anchor_node_ids || !record.local_offsets || record.anchor_node_ids->empty() ||
        record.local_offsets->empty() || structure.empty())
        return std::nullopt;
    const std::string& id = record.anchor_node_ids->front();
    auto node = std::find_if(structure.begin(), structure.end(),
                             [&](const orvex::DocStructureNode& n) { return n.id == id; });
    if (node == structure.end() || node->text.empty()) return std::nullopt;
    // A node text that no longer occurs gives none, and the caller then keeps the span from the
    // stored positions, if there is one.
    const size_t found = text.find(support::text::to_u32(node->text));
    if (found == std::u32string::npos) return std::nullopt;
    return static_cast<long long>(found) + std::max(0LL, record.local_offsets->front().first);
}

}  // namespace

std::optional<TextSpan> locate_reject_span(std::string_view text, const EditRecord& record,
                                           const std::vector<orvex::DocStructureNode>& structure) {
    // Code points, so that the sizes, the search hits and the returned offsets all count the same
    // thing.
    const std::u32string whole = support::text::to_u32(text);
    const std::u32string after = support::text::to_u32(record.after);
    const auto length = static_cast<long long>(whole.size());
    const auto after_length = static_cast<long long>(after.size());

    std::optional<TextSpan> span;
    if (edit_has_span(record)) {
        const TextLayout layout(text);
        span = TextSpan{layout.offset_of(*parse_index(*record.start_index)),
                        layout.offset_of(*parse_index(*record.end_index))};
    }
    // An anchor that resolves replaces the span from the stored positions. With neither, there is
    // no start to measure nearness from, and the result is none even if the after text occurs.
    if (auto start = anchored_start(whole, record, structure)) span = TextSpan{*start, *start + after_length};
    if (!span) return std::nullopt;
    // The start is clamped first because it is the lower bound for the end. compare throws for a
    // position past the end of the string, and the subtraction needs an end not before the start.
    span->start = std::clamp(span->start, 0LL, length);
    span->end = std::clamp(span->end, span->start, length);
    if (whole.compare(static_cast<size_t>(span->start), static_cast<size_t>(span->end - span->start),
                      after) == 0)
        return span;

    std::optional<long long> nearest;
    // Hits come in ascending order, and stepping by one also finds overlapping ones. The strict
    // comparison keeps the earlier of two at equal distance: with a start of 10, hits at 7 and 13
    // give 7.
    for (size_t at = whole.find(after); at != std::u32string::npos; at = whole.find(after, at + 1)) {
        const auto here = static_cast<long long>(at);
        if (!nearest || std::llabs(here - span->start) < std::llabs(*nearest - span->start)) nearest = here;
        if (here > span->start) break;  // later ones are only farther
        // Only an empty after text can be found at the very end; the search stops there instead of
        // asking beyond it.
        if (at >= whole.size()) break;
    }
    if (!nearest) return std::nullopt;
    return TextSpan{*nearest, *nearest + after_length};
}

}  // namespace core::writer
