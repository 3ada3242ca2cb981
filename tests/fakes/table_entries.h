#pragma once

#include <optional>
#include <string>

namespace testkit {

// A cabinet table entry around the table text.
inline std::string entry(const std::string& table_text, const std::string& name = "t") {
    return "<SourceTable name='" + name + "'>\n" + table_text + "\n</SourceTable>";
}

// The table text between the tags of a result, or "<none>".
inline std::string body(const std::optional<std::string>& content) {
    if (!content) return "<none>";
    const std::string open = "'>\n", close = "\n</SourceTable>";
    size_t a = content->find(open);
    if (a == std::string::npos || !content->ends_with(close)) return "<malformed>" + *content;
    a += open.size();
    return content->substr(a, content->size() - close.size() - a);
}

}  // namespace testkit
