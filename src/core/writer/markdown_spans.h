#pragma once

#include <string_view>
#include <utility>
#include <vector>

// The Live Writer's markdown pass: where bold and italic show. One scan per
// style, without backtracking; positions are UTF-16 units of the text (the
// text area's positions).
namespace core::writer {

using TextRanges = std::vector<std::pair<long long, long long>>;

struct MarkdownSpans {
    // Inner text of "**…**": at least one character, within one line, the
    // nearest closing pair.
    TextRanges bold;
    // Inner text of "*…*" where neither asterisk has another one beside it:
    // at least one character, within one line, the nearest such closing one.
    TextRanges italic;
};

MarkdownSpans markdown_spans(std::u16string_view text);

}  // namespace core::writer
