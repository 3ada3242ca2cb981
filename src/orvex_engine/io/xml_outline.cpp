/*
 * Lists the elements of an XML text as a flat vector in document order, with byte positions, depth
 * and parent, and separately tells whether a text declares itself as UTF-8. The outline takes one
 * pass, and a stack of open elements leads each end tag back to its entry. Text that the pass
 * cannot follow gives no outline at all instead of a partial one. The outline does not look at the
 * encoding, so that question goes to xml_is_plain_utf8.
 */
#include "orvex_engine/io/xml_outline.h"

#include <cstring>

namespace orvex::io {
namespace {

constexpr size_t NPOS = std::string_view::npos;

}  // namespace

// The root has depth 0, so a max_depth of 0 lists the root alone. Deeper elements are left out of
// the result but still have to nest correctly.
std::optional<std::vector<XmlOutlineElement>> xml_outline(std::string_view xml, int max_depth) {
    if (std::memchr(xml.data(), '\0', xml.size()) != nullptr) return std::nullopt;
    const size_t n = xml.size();
    // A byte order mark is skipped but still counted: all positions refer to the text as passed
    // in.
    size_t i = xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;

    struct Open {
        std::string_view name;
        size_t index;  // in out, npos when deeper than max_depth
    };
    std::vector<Open> open;
    std::vector<XmlOutlineElement> out;
    auto skip_space = [&] {
        while (i < n && xml_is_space(xml[i])) ++i;
    };
    auto name_at = [&]() {
        const size_t from = i;
        while (i < n && xml_in_name(xml[i])) ++i;
        return xml.substr(from, i - from);
    };
    while (i < n) {
        // Tags mostly follow one another: no call to look for the next one then.
        const size_t lt = i < n && xml[i] == '<' ? i : xml.find('<', i);
        if (lt == NPOS) break;  // text to the end
        i = lt + 1;
        if (i >= n) return std::nullopt;
        const char c = xml[i];
        if (xml_starts_name(c)) {
            const std::string_view name = name_at();
            bool empty = false;
            for (;;) {
                if (i >= n) return std::nullopt;
                if (xml[i] == '>') {
                    ++i;
                    break;
                }
                if (xml[i] == '/') {
                    if (i + 1 >= n || xml[i + 1] != '>') return std::nullopt;
                    i += 2;
                    empty = true;
                    break;
                }
                // After the tag name or a quoted value only white space or the end of the tag may
                // follow.
                if (!xml_is_space(xml[i])) return std::nullopt;
                skip_space();
                if (i >= n) return std::nullopt;
                if (xml[i] == '>' || xml[i] == '/') continue;
                if (!xml_starts_name(xml[i])) return std::nullopt;
                // Attributes are checked for their form and then dropped.
                name_at();
                skip_space();
                if (i >= n || xml[i] != '=') return std::nullopt;
                ++i;
                skip_space();
                if (i >= n || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
                const char quote = xml[i];
                size_t close = i + 1;
                while (close < n && xml[close] != quote) ++close;  // values are short
                if (close >= n) return std::nullopt;
                i = close + 1;
            }
            const int depth = static_cast<int>(open.size());
            size_t index = NPOS;
            if (depth <= max_depth) {
                XmlOutlineElement element;
                element.start = lt;
                // Take an element a that holds only an empty b, written in 11 bytes without
                // blanks. Then a has start 0, content 3 and end 11, while b has start 3, content 7
                // and end 7.
                element.content = i;
                // Final for an empty element; for others the end tag replaces it.
                element.end = i;
                element.name = name;
                // An index into the result. A listed element's parent is less deep and therefore
                // listed too.
                element.parent = open.empty() ? NPOS : open.back().index;
                element.depth = depth;
                index = out.size();
                out.push_back(element);
            }
            // Pushed even when not listed, so that end tags can be matched at any depth.
            if (!empty) open.push_back({name, index});
        } else if (c == '/') {
            ++i;
            const std::string_view name = name_at();
            if (open.empty() || open.back().name != name) return std::nullopt;
            skip_space();
            if (i >= n || xml[i] != '>') return std::nullopt;
            ++i;
            if (open.back().index != NPOS) out[open.back().index].end = i;
            open.pop_back();
        } else if (c == '?') {
            if (i + 1 >= n || !xml_starts_name(xml[i + 1])) return std::nullopt;
            const size_t close = xml.find("?>", i + 1);
            if (close == NPOS) return std::nullopt;
            i = close + 2;
        } else if (xml.compare(i, 3, "!--") == 0) {
            // Searching behind the opening dashes keeps them from counting as part of the closing
            // ones.
            const size_t close = xml.find("-->", i + 3);
            if (close == NPOS) return std::nullopt;
            i = close + 3;
        } else if (xml.compare(i, 8, "![CDATA[") == 0 && !open.empty()) {
            // Skipped as a whole, so a less-than sign inside it does not start a tag.
            const size_t close = xml.find("]]>", i + 8);
            if (close == NPOS) return std::nullopt;
            i = close + 3;
        } else {
            // This includes a document type declaration.
            return std::nullopt;
        }
    }
    if (!open.empty() || out.empty()) return std::nullopt;
    return out;
}

// Goes by the byte order mark and the declaration alone; the bytes that follow are not checked.
bool xml_is_plain_utf8(std::string_view xml) {
    if (std::memchr(xml.data(), '\0', xml.size()) != nullptr) return false;
    if (xml.compare(0, 2, "\xFE\xFF") == 0 || xml.compare(0, 2, "\xFF\xFE") == 0) return false;
    if (xml.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    if (xml.compare(0, 5, "<?xml") != 0) return true;
    const size_t end = xml.find("?>");
    if (end == NPOS) return false;
    // Limits the search to the declaration, so the word encoding in the content has no effect.
    const std::string_view declaration = xml.substr(0, end);
    const size_t at = declaration.find("encoding");
    if (at == NPOS) return true;
    size_t i = at + 8;
    while (i < declaration.size() && xml_is_space(declaration[i])) ++i;
    if (i >= declaration.size() || declaration[i] != '=') return false;
    ++i;
    while (i < declaration.size() && xml_is_space(declaration[i])) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return false;
    const size_t close = declaration.find(declaration[i], i + 1);
    if (close == NPOS) return false;
    std::string name(declaration.substr(i + 1, close - i - 1));
    // Folds ASCII capitals only, independent of the locale. Both spellings, with and without the
    // hyphen, are accepted.
    for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return name == "utf-8" || name == "utf8";
}

}  // namespace orvex::io
