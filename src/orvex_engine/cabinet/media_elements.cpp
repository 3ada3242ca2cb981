/*
 * Finds media elements with one regular expression and returns their type, unescaped path and byte
 * span.
 */
#include "orvex_engine/cabinet/media_elements.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "support/regex.h"

namespace orvex {

std::vector<MediaElement> find_media_elements(std::string_view text) {
    // Static, so the pattern is built once, at the first call.
    static const support::Regex pattern(R"(<SourceMedia type=['"](.*?)['"] path=['"](.*?)['"] />)");
    std::vector<MediaElement> out;
    for (const auto& m : pattern.find_all(text)) {
        out.push_back({m.group(1), markup::unescape_attribute(m.group(2)), m.start(), m.end()});
    }
    return out;
}

}  // namespace orvex
