#pragma once

#include <optional>
#include <string>
#include <string_view>

// Plain, case-insensitive text search over UTF-16 text (the text area's
// units): the find bar's order and wrap. Positions are UTF-16 units.
namespace core::writer {

// Each unit lower-cased by its simple mapping where that stays one unit, so a
// folded text has the places of the original.
std::u16string fold_case(std::u16string_view text);

struct TextMatch {
    long long start = 0;
    long long end = 0;
    bool operator==(const TextMatch&) const = default;
};

// Find Next: the first match starting at or after the cursor, else the first
// one in the text. Both texts folded; an empty needle finds nothing.
std::optional<TextMatch> find_next(std::u16string_view folded_text, std::u16string_view folded_needle,
                                   long long cursor);
// Find Prev: the nearest match starting before the cursor, else the last one.
std::optional<TextMatch> find_prev(std::u16string_view folded_text, std::u16string_view folded_needle,
                                   long long cursor);

// Where a found match stands among all of them: the find bar's "2 of 5 matches".
// Matches are counted as the bar steps through them, each search starting
// behind the last match.
struct MatchCount {
    long long ordinal = 0;  // 1-based place of the match; 0 when it is none of them
    long long total = 0;
};
MatchCount count_matches(std::u16string_view folded_text, std::u16string_view folded_needle,
                         const TextMatch& match);
std::string match_count_text(const MatchCount& count);

inline constexpr const char* NO_MORE_OCCURRENCES_TEXT = "No more occurrences.";

}  // namespace core::writer
