#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where a quoted passage stands in a document. Offsets count code points.
namespace core::mass_editor {

struct AnchorSpan {
    size_t start = 0;
    size_t end = 0;  // exclusive
    bool operator==(const AnchorSpan&) const = default;
};

inline constexpr double ANCHOR_MIN_RATIO = 0.85;

// `_find_anchor_in_body`: the passage of body that matches the quote, or none.
//  1. A blank quote or an empty body: none. The quote is stripped (length L).
//  2. The first exact occurrence.
//  3. Below 20 characters: none.
//  4. Windows of L + 100 characters at every max(1, L / 4) characters while the
//     start is below body length - L / 2: a window whose ratio (gestalt matcher,
//     quote first) beats the best so far (starting at min_ratio) and whose
//     longest common block covers 0.8 L gives the candidate, the block's place.
//  5. Otherwise the core: the longest part of the quote split at "..." and
//     "…" (none below 10 characters), found exactly, else by windows with the
//     share 0.6.
// The windows are scanned side by side on up to `threads` threads (0: the
// processors, at most 8); the result never depends on their number. A window
// is only matched when its text holds a run of the required length made of
// pieces of the quote, which is what a block of that length needs.
std::optional<AnchorSpan> find_anchor_in_body(std::u32string_view body, std::string_view quote,
                                              double min_ratio = ANCHOR_MIN_RATIO, size_t threads = 0);
std::optional<AnchorSpan> find_anchor_in_body(std::string_view body, std::string_view quote,
                                              double min_ratio = ANCHOR_MIN_RATIO, size_t threads = 0);

// `_offset_to_index`: "line.col" of a code-point offset (line from 1, column
// from 0); 0 or less gives "1.0", an offset past the end counts the whole text.
std::string offset_to_index(std::u32string_view text, long long offset);
std::string offset_to_index(std::string_view text, long long offset);

}  // namespace core::mass_editor
