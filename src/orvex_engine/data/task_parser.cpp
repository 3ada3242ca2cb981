#include "orvex_engine/data/task_parser.h"

#include "support/text.h"

namespace orvex {

namespace {

// The parsed span from the first open to the last close character, or nullopt
// when there is no such span or it does not parse.
std::optional<support::json> parse_span(std::string_view s, char open, char close, bool* found) {
    size_t first = s.find(open);
    size_t last = s.rfind(close);
    *found = first != std::string_view::npos && last != std::string_view::npos && first < last;
    if (!*found) return std::nullopt;
    return support::parse_json(s.substr(first, last - first + 1));
}

}  // namespace

support::json TaskParser::extract_json_list(std::string_view text_content) {
    namespace text = support::text;
    std::string cleaned = text::replace_all(text::replace_all(text_content, "```json", ""), "```", "");

    bool found = false;
    if (auto list = parse_span(cleaned, '[', ']', &found); found) {
        if (list && list->is_array()) return std::move(*list);
        return support::json::array();
    }
    if (auto object = parse_span(cleaned, '{', '}', &found); object && object->is_object()) {
        for (auto& item : object->items()) {
            if (item.value().is_array()) return item.value();
        }
    }
    return support::json::array();
}

}  // namespace orvex
