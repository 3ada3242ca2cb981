/*
 * Builds the text Python prints for strings, lists of strings and string-to-float dicts. The list
 * and dict forms pass each string through python_str_repr, and dict values through shortest_real,
 * so quoting and number layout are decided in one place each. Empty input gives "[]" or "{}".
 */
#include "support/python_repr.h"

#include "support/real_text.h"

#include <cstdio>

namespace support {

std::string python_str_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // it's becomes "it's" with no escape; once a double quote is present too, single quotes win
    // and the inner ' is written as \'.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // Holds four characters and the terminator: byte 0x1b becomes \x1b.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;  // printable, and every non-ASCII code point as it is
        }
    }
    out += quote;
    return out;
}

std::string python_list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += python_str_repr(items[i]);
    }
    return out + "]";
}

std::string python_dict_repr(const std::vector<std::pair<std::string, double>>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += python_str_repr(items[i].first) + ": " + shortest_real(items[i].second);
    }
    return out + "}";
}

}  // namespace support
