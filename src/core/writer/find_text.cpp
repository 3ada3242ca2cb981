/*
 * Folds case, finds the next or previous match with wrap-around, and counts matches for the "2 of
 * 3" text. Offsets are UTF-16 units throughout. The searches compare units exactly, so ignoring
 * case takes a text and a needle that have both been through fold_case.
 */
#include "core/writer/find_text.h"

#include <utf8proc.h>

#include <algorithm>

namespace core::writer {

// Replaces a unit by one other unit at most, so the length stays the same and entity_ranges can
// use offsets in the folded text for the original.
std::u16string fold_case(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& unit : out) {
        if (unit < 0x80) {
            if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // half of a pair: kept
        const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(unit));
        if (lower > 0 && lower < 0x10000 && (lower < 0xD800 || lower > 0xDFFF))
            unit = static_cast<char16_t>(lower);
    }
    return out;
}

std::optional<TextMatch> find_next(std::u16string_view text, std::u16string_view needle, long long cursor) {
    if (needle.empty() || needle.size() > text.size()) return std::nullopt;
    const size_t from =
        static_cast<size_t>(std::clamp<long long>(cursor, 0, static_cast<long long>(text.size())));
    size_t at = text.find(needle, from);
    // Nothing from the cursor on, so the search wraps round to the first match in the text.
    if (at == std::u16string_view::npos) at = text.find(needle);
    if (at == std::u16string_view::npos) return std::nullopt;
    return TextMatch{static_cast<long long>(at), static_cast<long long>(at + needle.size())};
}

std::optional<TextMatch> find_prev(std::u16string_view text, std::u16string_view needle, long long cursor) {
    if (needle.empty() || needle.size() > text.size()) return std::nullopt;
    size_t at = std::u16string_view::npos;
    // rfind takes the last start allowed, so cursor - 1 demands a match starting before the
    // cursor, though it may reach past it. At cursor 0 no such start exists, and the search goes
    // straight to the last match.
    if (cursor > 0)
        at = text.rfind(
            needle,
            static_cast<size_t>(std::min<long long>(cursor, static_cast<long long>(text.size()))) - 1);
    if (at == std::u16string_view::npos) at = text.rfind(needle);
    if (at == std::u16string_view::npos) return std::nullopt;
    return TextMatch{static_cast<long long>(at), static_cast<long long>(at + needle.size())};
}

MatchCount count_matches(std::u16string_view text, std::u16string_view needle, const TextMatch& match) {
    MatchCount count;
    if (needle.empty()) return count;
    // Steps over whole matches: "aa" in "aaaa" counts as 2, not 3.
    for (size_t at = text.find(needle); at != std::u16string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count.total;
        // Ends as the number of counted matches starting at or before the given one: with matches
        // at 0, 5 and 9 and a start of 5, the ordinal is 2.
        if (static_cast<long long>(at) <= match.start) count.ordinal = count.total;
    }
    return count;
}

std::string match_count_text(const MatchCount& count) {
    return std::to_string(count.ordinal) + " of " + std::to_string(count.total) +
           (count.total == 1 ? " match" : " matches");
}

}  // namespace core::writer
