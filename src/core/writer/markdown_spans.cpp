#include "core/writer/markdown_spans.h"

namespace core::writer {

namespace {

constexpr char16_t STAR = u'*';
constexpr char16_t LINE_BREAK = u'\n';

size_t line_end(std::u16string_view text, size_t from) {
    const size_t end = text.find(LINE_BREAK, from);
    return end == std::u16string_view::npos ? text.size() : end;
}

// Leftmost matches, each taking the nearest closing pair. When an opening pair
// finds no closing one before the line ends, no later opening on that line
// can (its candidates are a subset), so the scan goes on at the next line.
TextRanges bold_spans(std::u16string_view text) {
    TextRanges out;
    const size_t n = text.size();
    size_t p = 0;
    while (p + 1 < n) {
        const size_t eol = line_end(text, p);
        bool line_done = false;
        while (!line_done) {
            size_t open = p;
            while (open + 1 < eol && !(text[open] == STAR && text[open + 1] == STAR)) ++open;
            if (open + 1 >= eol) break;
            size_t close = open + 3;
            while (close + 1 < eol && !(text[close] == STAR && text[close + 1] == STAR)) ++close;
            if (close + 1 >= eol) {
                line_done = true;
                break;
            }
            out.emplace_back(static_cast<long long>(open + 2), static_cast<long long>(close));
            p = close + 2;
        }
        p = eol + 1;
    }
    return out;
}

TextRanges italic_spans(std::u16string_view text) {
    TextRanges out;
    const size_t n = text.size();
    auto lone = [&](size_t at) {
        return text[at] == STAR && (at == 0 || text[at - 1] != STAR) && (at + 1 >= n || text[at + 1] != STAR);
    };
    size_t p = 0;
    while (p < n) {
        const size_t eol = line_end(text, p);
        while (true) {
            size_t open = p;
            while (open < eol && !lone(open)) ++open;
            if (open >= eol) break;
            size_t close = open + 2;
            while (close < eol && !lone(close)) ++close;
            if (close >= eol) break;
            out.emplace_back(static_cast<long long>(open + 1), static_cast<long long>(close));
            p = close + 1;
        }
        p = eol + 1;
    }
    return out;
}

}  // namespace

MarkdownSpans markdown_spans(std::u16string_view text) {
    return {bold_spans(text), italic_spans(text)};
}

}  // namespace core::writer
