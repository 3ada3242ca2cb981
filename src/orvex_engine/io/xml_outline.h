#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io {

// pugixml's classes of bytes: white space, and the bytes that start and
// continue a name (any byte of a multi-byte character counts as a letter).
inline bool xml_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
inline bool xml_starts_name(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':';
}
inline bool xml_in_name(char c) {
    const auto u = static_cast<unsigned char>(c);
    return xml_starts_name(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

// One element of an XML text, by its bytes.
struct XmlOutlineElement {
    size_t start = 0;    // its '<'
    size_t content = 0;  // one past its start tag (its end when it is empty)
    size_t end = 0;      // one past its end tag
    std::string_view name;
    size_t parent = std::string::npos;  // index in the outline; npos at the top
    int depth = 0;                      // 0 for an element at the top
};

// The elements of a UTF-8 XML text down to max_depth, in document order,
// found by a scan of its bytes without building its tree. The whole text is
// checked on the way: tags closed in order with the names they opened,
// attributes quoted, comments, CDATA sections and processing instructions
// closed. Whatever the scan accepts, pugixml parses to the same elements; it
// returns none for anything it cannot vouch for (a document type declaration,
// a NUL byte, CDATA outside the elements, a stray '<', no element at all), so
// that the caller parses the whole tree instead.
std::optional<std::vector<XmlOutlineElement>> xml_outline(std::string_view xml, int max_depth);

// Whether pugixml, told to detect the encoding, reads the text as UTF-8 as it
// is: no byte order mark or NUL byte of a wider encoding, and no declaration
// naming an encoding other than UTF-8.
bool xml_is_plain_utf8(std::string_view xml);

}  // namespace orvex::io
