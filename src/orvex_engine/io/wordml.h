#pragma once

// What the word-processor reader and writer share of the package's XML: the
// main namespace's prefix, its element names and the relationship lookup.
#include "orvex_engine/io/ooxml_package.h"

#include <pugixml.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::io::wordml {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* W_STRICT_NS = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// An element's name without its prefix.
inline std::string_view local_name(const char* qualified) {
    std::string_view name(qualified);
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The prefix ("w:", or "" for a default namespace) the root declares for the
// main namespace (transitional or strict); none when it declares neither.
inline std::optional<std::string> w_prefix(const pugi::xml_node& root) {
    for (pugi::xml_attribute attr : root.attributes()) {
        const char* value = attr.value();
        if (std::strcmp(value, W_NS) != 0 && std::strcmp(value, W_STRICT_NS) != 0) continue;
        std::string_view name = attr.name();
        if (name == "xmlns") return std::string();
        if (name.substr(0, 6) == "xmlns:") return std::string(name.substr(6)) + ":";
    }
    return std::nullopt;
}

// Element and attribute names with the prefix the part binds to the
// WordprocessingML namespace (almost always "w", but not required to be).
struct WNames {
    explicit WNames(std::string prefix) : prefix(std::move(prefix)) {}
    std::string q(const char* local) const { return prefix + local; }

    std::string prefix;
    std::string document = q("document"), body = q("body"), p = q("p"), pPr = q("pPr"), pStyle = q("pStyle"),
                r = q("r"), rPr = q("rPr"), t = q("t"), tab = q("tab"), ptab = q("ptab"), br = q("br"),
                cr = q("cr"), noBreakHyphen = q("noBreakHyphen"), b = q("b"), i = q("i"), u = q("u"),
                rFonts = q("rFonts"), sz = q("sz"), val = q("val"), type = q("type"), ascii = q("ascii"),
                id = q("id"), hyperlink = q("hyperlink"), ins = q("ins"), del = q("del"),
                moveTo = q("moveTo"), moveFrom = q("moveFrom"), smartTag = q("smartTag"),
                customXml = q("customXml"), sdt = q("sdt"), sdtContent = q("sdtContent"),
                fldSimple = q("fldSimple"), dir = q("dir"), bdo = q("bdo"), fldChar = q("fldChar"),
                fldCharType = q("fldCharType"), instrText = q("instrText"), delInstrText = q("delInstrText"),
                rPrChange = q("rPrChange"), bookmarkStart = q("bookmarkStart"),
                bookmarkEnd = q("bookmarkEnd"), commentRangeStart = q("commentRangeStart"),
                commentRangeEnd = q("commentRangeEnd"), commentReference = q("commentReference"),
                footnoteReference = q("footnoteReference"), endnoteReference = q("endnoteReference"),
                style = q("style"), styleId = q("styleId"), name = q("name"), default_ = q("default");

    // The elements inside a paragraph whose runs are read as the paragraph's
    // own text: hyperlinks, tracked insertions and moves, smart tags, custom
    // XML, simple fields and text direction (content controls aside).
    bool inline_container(std::string_view element) const {
        return element == hyperlink || element == ins || element == moveTo || element == smartTag ||
               element == customXml || element == fldSimple || element == dir || element == bdo;
    }
};

// Inline containers nested deeper than this are not read: a hostile document
// cannot make the reader, or the editor that must read as it does, recurse
// without end.
inline constexpr int MAX_INLINE_DEPTH = 32;

// In a relationships part's XML: the target, as a part name, of the first
// internal relationship with a target whose type ends in type_suffix; "" when
// there is none or the XML does not parse.
inline std::string relationship_target(std::string_view rels_xml, const std::string& source_part,
                                       std::string_view type_suffix) {
    pugi::xml_document rels;
    if (!rels.load_buffer(rels_xml.data(), rels_xml.size())) return "";
    for (pugi::xml_node rel : rels.document_element().children()) {
        if (rel.type() != pugi::node_element || local_name(rel.name()) != "Relationship") continue;
        std::string_view type = rel.attribute("Type").value();
        if (type.size() < type_suffix.size() || type.substr(type.size() - type_suffix.size()) != type_suffix)
            continue;
        if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
        const std::string target = rel.attribute("Target").value();
        if (!target.empty()) return resolve_target(source_part, target);
    }
    return "";
}

}  // namespace orvex::io::wordml
