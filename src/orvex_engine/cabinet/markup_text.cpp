/*
 * Cuts tagged texts by plain byte offsets instead of parsing them. find_element locates the inner
 * span of one element, and element_text and remove_elements build on it. outside_tags computes the
 * spans between tags once for two uses: remove_tags copies them into a new string, while
 * keep_spans can shrink a text to them in place.
 */
#include "orvex_engine/cabinet/markup_text.h"

#include "support/text.h"

#include <cstring>

namespace orvex::markup {

std::optional<std::pair<size_t, size_t>> find_element(std::string_view s, std::string_view open,
                                                      std::string_view close, size_t from) {
    size_t o = s.find(open, from);
    if (o == std::string_view::npos) return std::nullopt;
    // The closing tag is searched only after the opening one, so the two cannot overlap.
    size_t inner = o + open.size();
    size_t c = s.find(close, inner);
    if (c == std::string_view::npos) return std::nullopt;
    return std::make_pair(inner, c);
}

std::optional<std::string_view> element_text(std::string_view s, std::string_view open,
                                             std::string_view close) {
    auto span = find_element(s, open, close);
    if (!span) return std::nullopt;
    return s.substr(span->first, span->second - span->first);
}

std::string remove_elements(std::string_view s, std::string_view open, std::string_view close) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        auto span = find_element(s, open, close, pos);
        // An opening tag without a later closing one ends the search; the text from pos on is kept
        // whole.
        if (!span) break;
        size_t o = span->first - open.size();
        out.append(s.substr(pos, o - pos));
        pos = span->second + close.size();
    }
    if (pos < s.size()) out.append(s.substr(pos));
    return out;
}

std::string remove_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const auto& [from, to] : outside_tags(s)) out.append(s.substr(from, to - from));
    return out;
}

std::vector<Span> outside_tags(std::string_view s) {
    std::vector<Span> spans;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos) break;
        const size_t gt = s.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
        // Two tags side by side leave no empty span between them.
        if (lt > pos) spans.emplace_back(pos, lt);
        pos = gt + 1;
    }
    if (pos < s.size()) spans.emplace_back(pos, s.size());
    return spans;
}

// The spans must ascend without overlapping. Then w never passes from, and a move down overwrites
// only bytes already moved or dropped; memmove is needed because source and target may overlap.
void keep_spans(std::string& s, const std::vector<Span>& spans) {
    size_t w = 0;
    for (const auto& [from, to] : spans) {
        if (from != w) std::memmove(s.data() + w, s.data() + from, to - from);
        w += to - from;
    }
    s.resize(w);
}

std::string escape_attribute(std::string_view value) {
    return support::text::replace_all(value, "'", "&apos;");
}

std::string unescape_attribute(std::string_view text) {
    return support::text::replace_all(text, "&apos;", "'");
}

}  // namespace orvex::markup
