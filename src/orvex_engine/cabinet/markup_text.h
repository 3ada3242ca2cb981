#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text search over the tagged entry texts: they look like markup but are not
// parsed as markup, so elements are found by plain search (first occurrence,
// shortest match, across line breaks).
namespace orvex::markup {

// Inner span [first, second) of the first open...close element at or after from.
std::optional<std::pair<size_t, size_t>> find_element(std::string_view s, std::string_view open,
                                                      std::string_view close, size_t from = 0);

// Inner text of the first open...close element.
std::optional<std::string_view> element_text(std::string_view s, std::string_view open,
                                             std::string_view close);

// Every open...close element removed together with its text.
std::string remove_elements(std::string_view s, std::string_view open, std::string_view close);

// Any text from "<" to the next ">" removed (a "<" without a later ">" stays).
std::string remove_tags(std::string_view s);

using Span = std::pair<size_t, size_t>;  // [first, second)
// The spans of s that remove_tags keeps, in order.
std::vector<Span> outside_tags(std::string_view s);
// Keeps only the given spans of s, in order, moving them down in place.
void keep_spans(std::string& s, const std::vector<Span>& spans);

// A value written between the single quotes of an attribute (an entry's name or
// key, a sheet name, a path): each "'" as "&apos;", so the value cannot end the
// attribute; unescape_attribute reads it back.
std::string escape_attribute(std::string_view value);
std::string unescape_attribute(std::string_view text);

}  // namespace orvex::markup
