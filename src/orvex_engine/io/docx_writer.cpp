#include "orvex_engine/io/docx_writer.h"

#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/ooxml_writer.h"
#include "orvex_engine/io/reader_guard.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/text.h"

#include <pugixml.hpp>

#include <map>

namespace orvex::io {
namespace {

namespace text = support::text;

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

// The main part with the paragraphs written into the layout's bytes.
bool write_main_part(const DocxBodyLayout& layout, const DocxDocument& read,
                     const std::vector<DocxParagraphWrite>& paragraphs,
                     std::map<std::string, std::string>& parts, std::string* error, DocxWriteReport& report) {
    const std::string& xml = layout.xml;
    const std::string& main_part = layout.part;
    const WNames w(layout.prefix);
    const std::vector<DocxBodyLayout::Span>& spans = layout.paragraphs;
    if (spans.size() != read.paragraphs.size()) {
        support::set_error(error, main_part + ": the paragraphs cannot be told apart");
        return false;
    }

    std::vector<std::string> replaced(spans.size());
    std::vector<bool> changed(spans.size(), false);
    std::map<size_t, std::string> inserted;  // byte offset -> new paragraphs
    std::vector<bool> seen(spans.size(), false);
    size_t insert_at = spans.empty() ? layout.empty_body_at : spans.front().start;
    std::optional<size_t> last_source;
    pugi::xml_document scratch, original;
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
            if (auto it = layout.style_ids.find(text::lower(*paragraph.style_name));
                it != layout.style_ids.end())
                style_id = it->second;
        }
        const bool same_text = paragraph.text == old.text || paragraph.text == text::strip_view(old.text);
        if (same_text && !style_id) continue;
        // Only a paragraph that changes is parsed again, from its own bytes.
        const pugi::xml_parse_result parsed =
            original.load_buffer(xml.data() + spans[i].start, spans[i].end - spans[i].start,
                                 pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
        const pugi::xml_node source = original.document_element();
        if (!parsed || !source) {
            support::set_error(error, main_part + ": paragraph " + std::to_string(i) + " cannot be read");
            return false;
        }
        scratch.reset();
        pugi::xml_node p = scratch.append_copy(source);
        if (!same_text) {
            set_text(p, w, paragraph.text, first_run(source, w, 0));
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
        if (inserted.empty()) return;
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
    if (spans.empty() && layout.empty_body_at != std::string::npos) copy_to(layout.empty_body_at);
    out.append(xml, at, std::string::npos);
    parts[main_part] = std::move(out);
    return true;
}

// Reads the document, makes the list and writes it into out.
// The reader's one parse of the main part serves the splice too.
bool write_planned(std::string_view source, const DocxWritePlan& plan, std::string& out, std::string* error,
                   DocxWriteReport* report, DocxParsing parsing) {
    return guard_reader(error, [&] {
        DocxDocument read;
        DocxBodyLayout layout;
        // The splice needs the paragraphs' texts and styles, not their runs.
        if (!read_docx_bytes(source, read, &layout, error, DocxReadOptions{parsing, false})) return false;
        const std::vector<DocxParagraphWrite> paragraphs = plan(read);
        DocxWriteReport counts;
        std::map<std::string, std::string> parts;
        if (!write_main_part(layout, read, paragraphs, parts, error, counts)) return false;
        if (!rebuild_package(source, parts, out, error)) return false;
        if (report) *report = counts;
        return true;
    });
}

}  // namespace

bool write_docx_paragraphs(std::string_view source, const std::vector<DocxParagraphWrite>& paragraphs,
                           std::string& out, std::string* error, DocxWriteReport* report,
                           DocxParsing parsing) {
    return write_planned(
        source, [&](const DocxDocument&) { return paragraphs; }, out, error, report, parsing);
}

bool write_docx_file(const std::string& path, const std::vector<DocxParagraphWrite>& paragraphs,
                     std::string* error, DocxWriteReport* report) {
    return write_docx_file(
        path, [&](const DocxDocument&) { return paragraphs; }, error, report);
}

bool write_docx_file(const std::string& path, const DocxWritePlan& plan, std::string* error,
                     DocxWriteReport* report, const std::string& from) {
    const std::string target = write_target(path);
    std::optional<std::string> bytes = support::read_file(from.empty() ? target : from, error);
    if (!bytes) return false;
    std::string rebuilt;
    if (!write_planned(*bytes, plan, rebuilt, error, report, DocxParsing::ByParagraph)) return false;
    return support::overwrite_user_file(target, rebuilt, error);
}

}  // namespace orvex::io
