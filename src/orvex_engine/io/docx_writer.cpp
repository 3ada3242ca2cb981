#include "orvex_engine/io/docx_writer.h"

#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/ooxml_writer.h"
#include "orvex_engine/io/reader_guard.h"
#include "orvex_engine/io/wordml.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/text.h"

#include <pugixml.hpp>

#include <cstring>
#include <map>
#include <unordered_map>

namespace orvex::io {
namespace {

namespace text = support::text;

using wordml::local_name;
using wordml::w_prefix;
constexpr const char* DEFAULT_DOCUMENT_PART = "word/document.xml";
constexpr uint64_t MAX_PART_SIZE = 256ull << 20;
constexpr int MAX_INLINE_DEPTH = 32;

struct WNames {
    explicit WNames(std::string prefix) : prefix(std::move(prefix)) {}
    std::string q(const char* local) const { return prefix + local; }

    std::string prefix;
    std::string document = q("document"), body = q("body"), p = q("p"), pPr = q("pPr"), pStyle = q("pStyle"),
                r = q("r"), rPr = q("rPr"), t = q("t"), tab = q("tab"), br = q("br"), val = q("val"),
                type = q("type"), style = q("style"), styleId = q("styleId"), name = q("name"),
                sdt = q("sdt"), sdtContent = q("sdtContent"), hyperlink = q("hyperlink"), ins = q("ins"),
                moveTo = q("moveTo"), smartTag = q("smartTag"), customXml = q("customXml"),
                fldSimple = q("fldSimple"), dir = q("dir"), bdo = q("bdo");
    // The run properties a rewritten paragraph keeps from its first run, in
    // the order the schema wants them.
    std::vector<std::string> kept_run_properties{q("rFonts"), q("b"), q("i"), q("sz"), q("u")};
};

bool read_part(OoxmlPackage& package, const std::string& name, std::string& out, std::string* error,
               bool& missing) {
    const OoxmlPackage::PartResult result = package.read(name, out);
    missing = result.status == OoxmlPackage::PartStatus::Missing;
    if (result.ok() || missing) return true;
    support::set_error(error, name + ": " + (result.detail.empty() ? "cannot be read" : result.detail));
    return false;
}

// The target of the first internal relationship of source_part whose type
// ends in type_suffix, or "".
std::string find_relationship(OoxmlPackage& package, const std::string& source_part,
                              std::string_view type_suffix) {
    std::string data;
    if (!package.read(relationships_part(source_part), data).ok()) return "";
    return wordml::relationship_target(data, source_part, type_suffix);
}

// Paragraph styles by their name in lower case ("heading 2") to their id.
std::unordered_map<std::string, std::string> paragraph_style_ids(const std::string& styles_xml) {
    std::unordered_map<std::string, std::string> ids;
    pugi::xml_document doc;
    if (!doc.load_buffer(styles_xml.data(), styles_xml.size())) return ids;
    const pugi::xml_node root = doc.document_element();
    const WNames w(w_prefix(root).value_or("w:"));
    for (pugi::xml_node style : root.children(w.style.c_str())) {
        const std::string_view type = style.attribute(w.type.c_str()).value();
        if (!type.empty() && type != "paragraph") continue;
        const std::string id = style.attribute(w.styleId.c_str()).value();
        const pugi::xml_attribute name = style.child(w.name.c_str()).attribute(w.val.c_str());
        if (id.empty()) continue;
        ids.emplace(text::lower(name ? name.value() : id), id);
    }
    return ids;
}

// One past the end of the element whose start tag begins at xml[start], or
// npos. Comments, CDATA sections, processing instructions and quoted
// attribute values are skipped whole.
size_t element_end(std::string_view xml, size_t start) {
    int depth = 0;
    size_t i = start;
    while (i < xml.size()) {
        const size_t lt = xml.find('<', i);
        if (lt == std::string_view::npos) return std::string_view::npos;
        auto skip_to = [&](std::string_view close, size_t from) {
            const size_t at = xml.find(close, from);
            return at == std::string_view::npos ? at : at + close.size();
        };
        size_t next = std::string_view::npos;
        if (xml.compare(lt, 4, "<!--") == 0) {
            next = skip_to("-->", lt + 4);
        } else if (xml.compare(lt, 9, "<![CDATA[") == 0) {
            next = skip_to("]]>", lt + 9);
        } else if (xml.compare(lt, 2, "<?") == 0) {
            next = skip_to("?>", lt + 2);
        } else {
            const bool closing = lt + 1 < xml.size() && xml[lt + 1] == '/';
            char quote = 0;
            size_t j = lt + 1;
            for (; j < xml.size(); ++j) {
                const char c = xml[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= xml.size()) return std::string_view::npos;
            if (closing)
                --depth;
            else if (xml[j - 1] != '/')
                ++depth;
            next = j + 1;
            if (depth <= 0) return next;
        }
        if (next == std::string_view::npos) return next;
        i = next;
    }
    return std::string_view::npos;
}

struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& out) : out(out) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The first run of a paragraph in reading order (inside the inline containers
// the reader reads), or an empty node.
pugi::xml_node first_run(const pugi::xml_node& parent, const WNames& w, int depth) {
    if (depth > MAX_INLINE_DEPTH) return {};
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = child.name();
        pugi::xml_node found;
        if (w.r == name) return child;
        if (w.sdt == name) {
            found = first_run(child.child(w.sdtContent.c_str()), w, depth + 1);
        } else if (w.hyperlink == name || w.ins == name || w.moveTo == name || w.smartTag == name ||
                   w.customXml == name || w.fldSimple == name || w.dir == name || w.bdo == name) {
            found = first_run(child, w, depth + 1);
        }
        if (found) return found;
    }
    return {};
}

// What XML 1.0 can hold: C0 controls other than tab and line feed go (a
// carriage return too: line ends are line feeds here), and so do U+FFFE and U+FFFF.
std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n') continue;
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
            i += 2;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

void set_style(pugi::xml_node p, const WNames& w, const std::string& style_id) {
    pugi::xml_node ppr = p.child(w.pPr.c_str());
    if (!ppr) ppr = p.prepend_child(w.pPr.c_str());
    pugi::xml_node pstyle = ppr.child(w.pStyle.c_str());
    if (!pstyle) pstyle = ppr.prepend_child(w.pStyle.c_str());
    pugi::xml_attribute val = pstyle.attribute(w.val.c_str());
    if (!val) val = pstyle.append_attribute(w.val.c_str());
    val.set_value(style_id.c_str());
}

// Empties p but for its properties and gives it one run with the text,
// formatted as `formatting` (a run, or an empty node).
void set_text(pugi::xml_node p, const WNames& w, const std::string& new_text,
              const pugi::xml_node& formatting) {
    for (pugi::xml_node child = p.first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        if (!(child.type() == pugi::node_element && w.pPr == child.name())) p.remove_child(child);
        child = next;
    }
    pugi::xml_node r = p.append_child(w.r.c_str());
    if (const pugi::xml_node old_rpr = formatting.child(w.rPr.c_str())) {
        pugi::xml_node rpr;
        for (const std::string& name : w.kept_run_properties) {
            const pugi::xml_node property = old_rpr.child(name.c_str());
            if (!property) continue;
            if (!rpr) rpr = r.append_child(w.rPr.c_str());
            rpr.append_copy(property);
        }
    }
    const std::string clean = xml_text(new_text);
    size_t start = 0;
    while (start <= clean.size()) {
        size_t stop = clean.find_first_of("\t\n", start);
        if (stop == std::string::npos) stop = clean.size();
        if (stop > start) {
            pugi::xml_node t = r.append_child(w.t.c_str());
            t.append_attribute("xml:space").set_value("preserve");
            t.text().set(clean.substr(start, stop - start).c_str());
        }
        if (stop == clean.size()) break;
        r.append_child(clean[stop] == '\t' ? w.tab.c_str() : w.br.c_str());
        start = stop + 1;
    }
}

std::string print(const pugi::xml_node& node) {
    std::string out;
    StringWriter writer(out);
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return out;
}

bool write_main_part(std::string_view source, const DocxDocument& read,
                     const std::vector<DocxParagraphWrite>& paragraphs,
                     std::map<std::string, std::string>& parts, std::string* error, DocxWriteReport& report) {
    OoxmlPackage::OpenError open_error;
    auto package = OoxmlPackage::open_bytes(source, OoxmlPackage::Limits{MAX_PART_SIZE},
                                            OoxmlPackage::Lookup::Exact, &open_error);
    if (!package) {
        support::set_error(error, "not a readable zip archive: " + open_error.detail);
        return false;
    }

    std::string main_part = find_relationship(*package, "", "/officeDocument");
    if (main_part.empty()) main_part = DEFAULT_DOCUMENT_PART;
    std::string xml;
    bool missing = false;
    if (!read_part(*package, main_part, xml, error, missing)) return false;
    if (missing) {
        support::set_error(error, "no document part " + main_part + " in the file");
        return false;
    }
    std::string styles_part = find_relationship(*package, main_part, "/styles");
    if (styles_part.empty()) styles_part = part_folder(main_part) + "styles.xml";
    std::string styles_xml;
    if (!read_part(*package, styles_part, styles_xml, error, missing)) return false;
    const auto style_ids = paragraph_style_ids(styles_xml);

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(
        xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed) {
        support::set_error(error, main_part + ": " + parsed.description());
        return false;
    }
    const pugi::xml_node root = doc.document_element();
    const std::optional<std::string> prefix = w_prefix(root);
    if (!prefix) {
        support::set_error(error, main_part + " is not a word-processing document");
        return false;
    }
    const WNames w(*prefix);
    const pugi::xml_node body = root.child(w.body.c_str());

    // Where each body paragraph stands in the part's bytes.
    struct Span {
        pugi::xml_node node;
        size_t start = 0;
        size_t end = 0;
    };
    std::vector<Span> spans;
    auto locate = [&](const pugi::xml_node& node, size_t& start) {
        const ptrdiff_t name_at = node.offset_debug();
        const std::string_view name = node.name();
        if (name_at < 1 || static_cast<size_t>(name_at) + name.size() > xml.size() ||
            xml[name_at - 1] != '<' || xml.compare(static_cast<size_t>(name_at), name.size(), name) != 0)
            return false;
        start = static_cast<size_t>(name_at) - 1;
        return true;
    };
    for (pugi::xml_node p : body.children(w.p.c_str())) {
        Span span{p};
        if (!locate(p, span.start) || (span.end = element_end(xml, span.start)) == std::string::npos) {
            support::set_error(error, main_part + ": the paragraphs' places in the part cannot be told");
            return false;
        }
        spans.push_back(span);
    }
    if (spans.size() != read.paragraphs.size()) {
        support::set_error(error, main_part + ": the paragraphs cannot be told apart");
        return false;
    }

    // Where paragraphs go when the document has none: before the section
    // properties, else at the end of the body.
    size_t empty_body_at = std::string::npos;
    if (spans.empty()) {
        size_t body_start = 0;
        const pugi::xml_node sect = body.child(w.q("sectPr").c_str());
        if (sect && locate(sect, body_start)) {
            empty_body_at = body_start;
        } else if (body && locate(body, body_start)) {
            const size_t end = element_end(xml, body_start);
            const std::string close = "</" + w.body + ">";
            if (end != std::string::npos && end >= close.size() &&
                xml.compare(end - close.size(), close.size(), close) == 0)
                empty_body_at = end - close.size();
        }
    }

    std::vector<std::string> replaced(spans.size());
    std::vector<bool> changed(spans.size(), false);
    std::map<size_t, std::string> inserted;  // byte offset -> new paragraphs
    std::vector<bool> seen(spans.size(), false);
    size_t insert_at = spans.empty() ? empty_body_at : spans.front().start;
    std::optional<size_t> last_source;
    pugi::xml_document scratch;
    for (const DocxParagraphWrite& paragraph : paragraphs) {
        if (!paragraph.source) {
            if (insert_at == std::string::npos) {
                support::set_error(error, main_part + ": no place for a new paragraph in the body");
                return false;
            }
            scratch.reset();
            pugi::xml_node p = scratch.append_child(w.p.c_str());
            set_text(p, w, paragraph.text, pugi::xml_node());
            inserted[insert_at] += print(p);
            ++report.added;
            continue;
        }
        const size_t i = *paragraph.source;
        if (i >= spans.size() || seen[i] || (last_source && i < *last_source)) {
            support::set_error(error, "paragraph " + std::to_string(i) + " is out of place in the list");
            return false;
        }
        seen[i] = true;
        last_source = i;
        insert_at = spans[i].end;
        const DocxParagraph& old = read.paragraphs[i];
        std::optional<std::string> style_id;
        if (paragraph.style_name && !paragraph.style_name->empty() &&
            *paragraph.style_name != old.style_name) {
            if (auto it = style_ids.find(text::lower(*paragraph.style_name)); it != style_ids.end())
                style_id = it->second;
        }
        const bool same_text = paragraph.text == old.text || paragraph.text == text::strip(old.text);
        if (same_text && !style_id) continue;
        scratch.reset();
        pugi::xml_node p = scratch.append_copy(spans[i].node);
        if (!same_text) {
            set_text(p, w, paragraph.text, first_run(spans[i].node, w, 0));
            ++report.rewritten;
        }
        if (style_id) {
            set_style(p, w, *style_id);
            ++report.restyled;
        }
        replaced[i] = print(p);
        changed[i] = true;
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            support::set_error(error, "paragraph " + std::to_string(i) + " is missing from the list");
            return false;
        }
    }

    std::string out;
    out.reserve(xml.size() + 1024);
    size_t at = 0;
    auto copy_to = [&](size_t offset) {
        if (auto it = inserted.find(offset); it != inserted.end() && at <= offset) {
            out.append(xml, at, offset - at);
            out += it->second;
            at = offset;
            inserted.erase(it);
        }
    };
    for (size_t i = 0; i < spans.size(); ++i) {
        copy_to(spans[i].start);
        if (changed[i]) {
            out.append(xml, at, spans[i].start - at);
            out += replaced[i];
            at = spans[i].end;
        }
        copy_to(spans[i].end);
    }
    if (spans.empty() && empty_body_at != std::string::npos) copy_to(empty_body_at);
    out.append(xml, at, std::string::npos);
    parts[main_part] = std::move(out);
    return true;
}

// Reads the document, makes the list and writes it into out.
bool write_planned(std::string_view source, const DocxWritePlan& plan, std::string& out, std::string* error,
                   DocxWriteReport* report) {
    return guard_reader(error, [&] {
        DocxDocument read;
        if (!read_docx_bytes(source, read, error)) return false;
        const std::vector<DocxParagraphWrite> paragraphs = plan(read);
        DocxWriteReport counts;
        std::map<std::string, std::string> parts;
        if (!write_main_part(source, read, paragraphs, parts, error, counts)) return false;
        if (!rebuild_package(source, parts, out, error)) return false;
        if (report) *report = counts;
        return true;
    });
}

}  // namespace

bool write_docx_paragraphs(std::string_view source, const std::vector<DocxParagraphWrite>& paragraphs,
                           std::string& out, std::string* error, DocxWriteReport* report) {
    return write_planned(
        source, [&](const DocxDocument&) { return paragraphs; }, out, error, report);
}

bool write_docx_file(const std::string& path, const std::vector<DocxParagraphWrite>& paragraphs,
                     std::string* error, DocxWriteReport* report) {
    return write_docx_file(
        path, [&](const DocxDocument&) { return paragraphs; }, error, report);
}

bool write_docx_file(const std::string& path, const DocxWritePlan& plan, std::string* error,
                     DocxWriteReport* report) {
    const std::string target = write_target(path);
    std::optional<std::string> bytes = support::read_file(target, error);
    if (!bytes) return false;
    std::string rebuilt;
    if (!write_planned(*bytes, plan, rebuilt, error, report)) return false;
    return support::atomic_write_file(target, rebuilt, error);
}

}  // namespace orvex::io
