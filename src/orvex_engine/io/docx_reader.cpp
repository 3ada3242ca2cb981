#include "orvex_engine/io/docx_reader.h"

#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/reader_guard.h"
#include "orvex_engine/io/wordml.h"

#include "support/error.h"
#include "support/text.h"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>

namespace orvex::io {
namespace {

// Zip bombs: a part that claims or turns out to be larger than this is refused.
constexpr uint64_t MAX_PART_SIZE = 256ull << 20;
constexpr OoxmlPackage::Limits PACKAGE_LIMITS{MAX_PART_SIZE};
// Inline containers (hyperlinks, insertions, content controls) may nest; a hostile
// file must not be able to recurse without bound.
constexpr int MAX_INLINE_DEPTH = 32;

using wordml::local_name;
using wordml::w_prefix;
constexpr const char* DEFAULT_DOCUMENT_PART = "word/document.xml";

enum class PartStatus { ok, missing, failed };

PartStatus read_part(OoxmlPackage& package, const std::string& name, std::string& out, std::string* error) {
    const OoxmlPackage::PartResult result = package.read(name, out);
    switch (result.status) {
        case OoxmlPackage::PartStatus::Ok:
            return PartStatus::ok;
        case OoxmlPackage::PartStatus::Missing:
            return PartStatus::missing;
        case OoxmlPackage::PartStatus::OpenFailed:
        case OoxmlPackage::PartStatus::ReadFailed:
            support::set_error(error, name + ": " + result.detail);
            return PartStatus::failed;
        case OoxmlPackage::PartStatus::PartTooLarge:
        case OoxmlPackage::PartStatus::TotalTooLarge:
            break;
    }
    support::set_error(error, name + " is larger than " + std::to_string(MAX_PART_SIZE >> 20) + " MB");
    return PartStatus::failed;
}

bool parse_xml(const std::string& data, const std::string& name, pugi::xml_document& doc,
               std::string* error) {
    // Whitespace-only text nodes matter: <w:t xml:space="preserve"> </w:t> is a space.
    const pugi::xml_parse_result result = doc.load_buffer(
        data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!result) {
        support::set_error(
            error, name + ": " + result.description() + " at offset " + std::to_string(result.offset));
        return false;
    }
    return true;
}

// The target of the first internal relationship whose type ends in type_suffix, or "".
// A missing or damaged relationships part just means no relationship: the caller
// falls back to the conventional part name.
std::string find_relationship(OoxmlPackage& package, const std::string& source_part,
                              std::string_view type_suffix, std::string* error, bool& failed) {
    const std::string rels_name = relationships_part(source_part);
    std::string data;
    const PartStatus status = read_part(package, rels_name, data, error);
    if (status == PartStatus::failed) {
        failed = true;
        return "";
    }
    if (status == PartStatus::missing) return "";
    return wordml::relationship_target(data, source_part, type_suffix);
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
                hyperlink = q("hyperlink"), ins = q("ins"), moveTo = q("moveTo"), smartTag = q("smartTag"),
                customXml = q("customXml"), sdt = q("sdt"), sdtContent = q("sdtContent"),
                fldSimple = q("fldSimple"), dir = q("dir"), bdo = q("bdo"), style = q("style"),
                styleId = q("styleId"), name = q("name"), default_ = q("default");
};

// ST_OnOff: an element without w:val is on.
bool on_off(const pugi::xml_node& node, const WNames& w) {
    if (!node) return false;
    const pugi::xml_attribute val = node.attribute(w.val.c_str());
    if (!val) return true;
    std::string_view v = val.value();
    return v == "1" || v == "true" || v == "on";
}

// w:sz is in half-points, or a universal measure such as "12pt".
std::optional<double> font_size_pt(std::string_view value) {
    double number = 0;
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || !std::isfinite(number) || number < 0) return std::nullopt;
    const std::string_view unit(ptr, static_cast<size_t>(end - ptr));
    if (unit.empty()) return number / 2.0;
    if (unit == "pt") return number;
    if (unit == "in") return number * 72.0;
    if (unit == "cm") return number * 72.0 / 2.54;
    if (unit == "mm") return number * 72.0 / 25.4;
    if (unit == "pc" || unit == "pi") return number * 12.0;
    return std::nullopt;
}

void append_node_text(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    }
}

DocxRun read_run(const pugi::xml_node& r, const WNames& w) {
    DocxRun run;
    std::string text;
    for (pugi::xml_node child : r.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = child.name();
        if (w.t == name) {
            append_node_text(child, text);
        } else if (w.tab == name || w.ptab == name) {
            text += '\t';
        } else if (w.br == name) {
            // Page and column breaks are layout, not text.
            const std::string_view type = child.attribute(w.type.c_str()).value();
            if (type.empty() || type == "textWrapping") text += '\n';
        } else if (w.cr == name) {
            text += '\n';
        } else if (w.noBreakHyphen == name) {
            text += '-';
        }
    }
    run.text = support::text::replace_invalid_utf8(text);

    const pugi::xml_node rpr = r.child(w.rPr.c_str());
    if (rpr) {
        run.bold = on_off(rpr.child(w.b.c_str()), w);
        run.italic = on_off(rpr.child(w.i.c_str()), w);
        if (const pugi::xml_node u = rpr.child(w.u.c_str())) {
            const pugi::xml_attribute val = u.attribute(w.val.c_str());
            run.underline = val && std::string_view(val.value()) != "none";
        }
        if (const pugi::xml_node fonts = rpr.child(w.rFonts.c_str())) {
            run.font_name = support::text::replace_invalid_utf8(fonts.attribute(w.ascii.c_str()).value());
        }
        if (const pugi::xml_node sz = rpr.child(w.sz.c_str())) {
            run.font_size_pt = font_size_pt(sz.attribute(w.val.c_str()).value());
        }
    }
    return run;
}

// Runs directly in the paragraph and inside the inline containers that show
// their text: hyperlinks, tracked insertions and moves, content controls,
// smart tags, custom XML, simple fields and bidi wrappers. Deleted and
// moved-away text is not part of the paragraph.
void collect_runs(const pugi::xml_node& parent, const WNames& w, int depth, std::vector<DocxRun>& runs) {
    if (depth > MAX_INLINE_DEPTH) return;
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = child.name();
        if (w.r == name) {
            runs.push_back(read_run(child, w));
        } else if (w.sdt == name) {
            if (const pugi::xml_node content = child.child(w.sdtContent.c_str()))
                collect_runs(content, w, depth + 1, runs);
        } else if (w.hyperlink == name || w.ins == name || w.moveTo == name || w.smartTag == name ||
                   w.customXml == name || w.fldSimple == name || w.dir == name || w.bdo == name) {
            collect_runs(child, w, depth + 1, runs);
        }
    }
}

// Word stores some built-in names in lower case and shows them capitalised.
std::string ui_style_name(std::string name) {
    static const std::unordered_map<std::string, std::string> ALIASES = {
        {"caption", "Caption"},     {"footer", "Footer"},       {"header", "Header"},
        {"heading 1", "Heading 1"}, {"heading 2", "Heading 2"}, {"heading 3", "Heading 3"},
        {"heading 4", "Heading 4"}, {"heading 5", "Heading 5"}, {"heading 6", "Heading 6"},
        {"heading 7", "Heading 7"}, {"heading 8", "Heading 8"}, {"heading 9", "Heading 9"},
    };
    const auto it = ALIASES.find(name);
    return it == ALIASES.end() ? name : it->second;
}

struct StyleInfo {
    bool paragraph = false;
    std::string name;
};

class StyleTable {
  public:
    void load(const pugi::xml_document& doc) {
        const pugi::xml_node root = doc.document_element();
        const WNames w(w_prefix(root).value_or("w:"));
        for (pugi::xml_node style : root.children(w.style.c_str())) {
            const std::string_view type = style.attribute(w.type.c_str()).value();
            StyleInfo info;
            // A style without a type is a paragraph style.
            info.paragraph = type.empty() || type == "paragraph";
            const std::string id = style.attribute(w.styleId.c_str()).value();
            const pugi::xml_attribute name = style.child(w.name.c_str()).attribute(w.val.c_str());
            // A nameless style still has to show something; its id is what Word shows then.
            info.name = ui_style_name(support::text::replace_invalid_utf8(name ? name.value() : id));
            if (info.paragraph && on_off_default(style, w)) default_name = info.name;
            by_id.emplace(id, std::move(info));  // the first style with an id wins
        }
    }

    // The named paragraph style, or the default one when the id is absent,
    // unknown or names a style of another type.
    std::string paragraph_style(const std::string& id) const {
        if (!id.empty()) {
            const auto it = by_id.find(id);
            if (it != by_id.end() && it->second.paragraph) return it->second.name;
        }
        return default_name;
    }

  private:
    static bool on_off_default(const pugi::xml_node& style, const WNames& w) {
        const pugi::xml_attribute def = style.attribute(w.default_.c_str());
        if (!def) return false;
        std::string_view v = def.value();
        return v == "1" || v == "true" || v == "on";
    }

    std::unordered_map<std::string, StyleInfo> by_id;
    std::string default_name = "Normal";  // the last default paragraph style wins
};

bool read_archive(OoxmlPackage& package, DocxDocument& out, std::string* error) {
    bool failed = false;
    std::string main_part = find_relationship(package, "", "/officeDocument", error, failed);
    if (failed) return false;
    if (main_part.empty()) main_part = DEFAULT_DOCUMENT_PART;

    std::string data;
    PartStatus status = read_part(package, main_part, data, error);
    if (status == PartStatus::missing) {
        support::set_error(error, "no document part " + main_part + " in the file");
        return false;
    }
    if (status == PartStatus::failed) return false;
    pugi::xml_document document;
    if (!parse_xml(data, main_part, document, error)) return false;
    std::string().swap(data);

    const pugi::xml_node root = document.document_element();
    const std::optional<std::string> prefix = w_prefix(root);
    if (!prefix || std::string(root.name()) != *prefix + "document") {
        support::set_error(error, main_part + " is not a word-processing document");
        return false;
    }
    const WNames w(*prefix);

    StyleTable styles;
    std::string styles_part = find_relationship(package, main_part, "/styles", error, failed);
    if (failed) return false;
    if (styles_part.empty()) styles_part = part_folder(main_part) + "styles.xml";
    status = read_part(package, styles_part, data, error);
    if (status == PartStatus::failed) return false;
    if (status == PartStatus::ok) {
        pugi::xml_document styles_doc;
        if (!parse_xml(data, styles_part, styles_doc, error)) return false;
        styles.load(styles_doc);
    }

    DocxDocument result;
    // Only paragraphs directly in the body: tables and block-level content controls are not read.
    for (pugi::xml_node p : root.child(w.body.c_str()).children(w.p.c_str())) {
        DocxParagraph paragraph;
        const std::string style_id =
            p.child(w.pPr.c_str()).child(w.pStyle.c_str()).attribute(w.val.c_str()).value();
        paragraph.style_name = styles.paragraph_style(style_id);
        collect_runs(p, w, 0, paragraph.runs);
        for (const DocxRun& run : paragraph.runs) paragraph.text += run.text;
        result.paragraphs.push_back(std::move(paragraph));
    }
    out = std::move(result);
    return true;
}

}  // namespace

bool read_docx_bytes(std::string_view data, DocxDocument& out, std::string* error) {
    return guard_reader(error, [&] {
        OoxmlPackage::OpenError open_error;
        auto package =
            OoxmlPackage::open_bytes(data, PACKAGE_LIMITS, OoxmlPackage::Lookup::Exact, &open_error);
        if (!package) {
            support::set_error(error, open_error.step == OoxmlPackage::OpenError::Step::Source
                                          ? open_error.detail
                                          : "not a readable zip archive: " + open_error.detail);
            return false;
        }
        return read_archive(*package, out, error);
    });
}

bool read_docx(const std::string& path, DocxDocument& out, std::string* error) {
    return guard_reader(error, [&] {
        OoxmlPackage::OpenError open_error;
        auto package =
            OoxmlPackage::open_file(path, PACKAGE_LIMITS, OoxmlPackage::Lookup::Exact, &open_error);
        if (!package) {
            support::set_error(error, open_error.step == OoxmlPackage::OpenError::Step::Source
                                          ? "cannot open " + path + ": " + open_error.detail
                                          : "not a readable zip archive: " + open_error.detail);
            return false;
        }
        return read_archive(*package, out, error);
    });
}

}  // namespace orvex::io
