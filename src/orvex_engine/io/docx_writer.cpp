/*
 * Writes a list of paragraphs into a document by splicing bytes: only paragraphs that change are
 * parsed and printed anew, and the rest of the main part is copied as it stands. The public
 * functions all lead to write_planned, which gets the paragraphs with their byte spans, asks the
 * plan for the list and passes both to write_main_part. That function first checks the list and
 * prints each new or changed paragraph, then assembles the part in one forward pass. Rewritten
 * parts gather in a map, from which the package is rebuilt over the source bytes.
 */
#include "orvex_engine/io/docx_writer.h"

#include "orvex_engine/io/docx_paragraph_edit.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/ooxml_writer.h"
#include "orvex_engine/io/reader_guard.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/text.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

namespace orvex::io {
namespace {

namespace text = support::text;

using docx_edit::WNames;

// Keeps a reference, so the string must outlive the writer. It appends because pugixml may hand
// over one node in several chunks.
struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& out) : out(out) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Missing elements are put in front because the format wants the properties first in a paragraph
// and the style first among the properties. Properties already there are kept.
void set_style(pugi::xml_node p, const WNames& w, const std::string& style_id) {
    pugi::xml_node ppr = p.child(w.pPr.c_str());
    if (!ppr) ppr = p.prepend_child(w.pPr.c_str());
    pugi::xml_node pstyle = ppr.child(w.pStyle.c_str());
    if (!pstyle) pstyle = ppr.prepend_child(w.pStyle.c_str());
    pugi::xml_attribute val = pstyle.attribute(w.val.c_str());
    if (!val) val = pstyle.append_attribute(w.val.c_str());
    val.set_value(style_id.c_str());
}

// The largest number an id attribute (w:id) of the part holds.
size_t largest_id(std::string_view xml, const WNames& w) {
    // The leading space keeps a longer attribute name with the same ending from matching.
    const std::string key = " " + w.id + "=\"";
    size_t largest = 0;
    for (size_t at = xml.find(key); at != std::string_view::npos; at = xml.find(key, at + 1)) {
        size_t n = 0;
        // Digits are taken only while n is below SIZE_MAX / 20, so neither n * 10 + 9 nor the
        // caller's + 1 can overflow. A value that does not start with a digit counts as 0.
        for (size_t i = at + key.size();
             i < xml.size() && xml[i] >= '0' && xml[i] <= '9' && n < (SIZE_MAX / 20); ++i)
            n = n * 10 + static_cast<size_t>(xml[i] - '0');
        largest = std::max(largest, n);
    }
    return largest;
}

// Raw format adds no indentation or line breaks, which would otherwise end up as extra whitespace
// in the part.
std::string print(const pugi::xml_node& node) {
    std::string out;
    StringWriter writer(out);
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return out;
}

// The main part with the paragraphs written into the layout's bytes.
bool write_main_part(const DocxBodyLayout& layout, const DocxDocument& read,
                     const std::vector<DocxParagraphWrite>& paragraphs,
                     std::map<std::string, std::string>& parts, docx_edit::Removed& removed,
                     std::string* error, DocxWriteReport& report) {
    const std::string& xml = layout.xml;
    const std::string& main_part = layout.part;
    const WNames w(layout.prefix);
    const std::vector<DocxBodyLayout::Span>& spans = layout.paragraphs;
    // From here on one index serves both the spans and the paragraphs read, so the two lists must
    // match one to one.
    if (spans.size() != read.paragraphs.size()) {
        support::set_error(error, main_part + ": the paragraphs cannot be told apart");
        return false;
    }

    std::vector<std::string> replaced(spans.size());
    std::vector<bool> changed(spans.size(), false);
    std::map<size_t, std::string> inserted;  // byte offset -> new paragraphs
    std::vector<bool> seen(spans.size(), false);
    // New paragraphs listed before any existing one go in front of the first; later ones follow
    // the last source seen. For the list new A, source 0, new B, A lands at the start of span 0
    // and B at its end.
    size_t insert_at = spans.empty() ? layout.empty_body_at : spans.front().start;
    std::optional<size_t> last_source;
    pugi::xml_document scratch, original;
    // Ids for the halves of a tracked change cut in two: past every id in the part.
    size_t next_id = 0;
    // The part is scanned only when the first id is asked for. 0 can mark "not scanned yet"
    // because the first id is at least 1: with 41 as the largest, the calls give 42, then 43.
    const std::function<std::string()> new_id = [&] {
        if (next_id == 0) next_id = largest_id(xml, w) + 1;
        return std::to_string(next_id++);
    };
    for (const DocxParagraphWrite& paragraph : paragraphs) {
        if (!paragraph.source) {
            if (insert_at == std::string::npos) {
                support::set_error(error, main_part + ": no place for a new paragraph in the body");
                return false;
            }
            scratch.reset();
            pugi::xml_node p = scratch.append_child(w.p.c_str());
            docx_edit::set_whole_text(p, w, paragraph.text, pugi::xml_node());
            // Appending keeps the list order when several new paragraphs share one offset.
            inserted[insert_at] += print(p);
            ++report.added;
            continue;
        }
        const size_t i = *paragraph.source;
        // Sources must rise strictly, with new paragraphs anywhere between them. The list 0, 2, 1
        // fails here at 1, while 0, 2 passes and fails after the loop because 1 is missing.
        if (i >= spans.size() || seen[i] || (last_source && i < *last_source)) {
            support::set_error(error, "paragraph " + std::to_string(i) + " is out of place in the list");
            return false;
        }
        seen[i] = true;
        last_source = i;
        insert_at = spans[i].end;
        const DocxParagraph& old = read.paragraphs[i];
        std::optional<std::string> style_id;
        // No style name, an empty one, the present one or one without an id in the layout leaves
        // the style alone.
        if (paragraph.style_name && !paragraph.style_name->empty() &&
            *paragraph.style_name != old.style_name) {
            if (auto it = layout.style_ids.find(text::lower(*paragraph.style_name));
                it != layout.style_ids.end())
                style_id = it->second;
        }
        // A caller may hand back trimmed text: "Title" for an old " Title " counts as unchanged,
        // so the outer spaces stay in the document.
        const bool same_text = paragraph.text == old.text || paragraph.text == text::strip_view(old.text);
        if (same_text && !style_id) continue;
        // Only a paragraph that changes is parsed again, from its own bytes.
        const pugi::xml_parse_result parsed =
            original.load_buffer(xml.data() + spans[i].start, spans[i].end - spans[i].start,
                                 pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
        // Parsing the fragment alone works although its namespace declarations are elsewhere, as
        // pugixml treats prefixed names as plain strings. The whitespace flag keeps text made only
        // of spaces.
        const pugi::xml_node source = original.document_element();
        if (!parsed || !source) {
            support::set_error(error, main_part + ": paragraph " + std::to_string(i) + " cannot be read");
            return false;
        }
        scratch.reset();
        // The edit works on a copy, so source still has its first run for the fallback, whatever
        // rewrite_paragraph did to p.
        pugi::xml_node p = scratch.append_copy(source);
        if (!same_text) {
            // Only what changed is replaced; a paragraph whose runs do not
            // give the text it was read with is written whole.
            if (!docx_edit::rewrite_paragraph(p, w, old.text, paragraph.text, removed, new_id))
                docx_edit::set_whole_text(p, w, paragraph.text, docx_edit::first_run(source, w));
            ++report.rewritten;
        }
        // Independent of the text change, so one paragraph can count as both rewritten and
        // restyled.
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
    // Copies the original up to offset, then adds the new paragraphs due there. Erasing the entry
    // matters when paragraphs touch: if one ends at 50 and the next starts at 50, both calls ask
    // for the same offset.
    auto copy_to = [&](size_t offset) {
        if (inserted.empty()) return;
        if (auto it = inserted.find(offset); it != inserted.end() && at <= offset) {
            out.append(xml, at, offset - at);
            out += it->second;
            at = offset;
            inserted.erase(it);
        }
    };
    // at is the first original byte not yet dealt with. For a changed span 10 to 50, bytes up to
    // 10 are copied, the replacement follows and at jumps to 50. An unchanged paragraph leaves at
    // behind, and its bytes go out with the next append.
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
        // The splice needs the paragraphs' texts and styles, not their runs;
        // a reading of these very bytes is taken as it was kept.
        const DocxReadOptions options{parsing, false};
        // The shared pointer is held to the end because read and layout below may refer into it.
        const std::shared_ptr<const RememberedDocx> remembered = remembered_docx(source, options);
        DocxDocument own_read;
        DocxBodyLayout own_layout;
        if (!remembered && !read_docx_bytes(source, own_read, &own_layout, error, options)) return false;
        const DocxDocument& read = remembered ? remembered->document : own_read;
        const DocxBodyLayout& layout = remembered ? remembered->layout : own_layout;
        // The plan's source indices count the paragraphs of this very reading.
        const std::vector<DocxParagraphWrite> paragraphs = plan(read);
        DocxWriteReport counts;
        std::map<std::string, std::string> parts;
        docx_edit::Removed removed;
        if (!write_main_part(layout, read, paragraphs, parts, removed, error, counts)) return false;
        if (!removed.empty()) {
            // The notes and comments whose references went go too.
            OoxmlPackage::OpenError open_error;
            auto package = OoxmlPackage::open_bytes(source, {}, OoxmlPackage::Lookup::Exact, &open_error);
            if (!package) {
                support::set_error(error, "not a readable zip archive: " + open_error.detail);
                return false;
            }
            // Must follow write_main_part, since it is given the main part as rewritten.
            if (!docx_edit::drop_unreferenced(*package, layout.part, layout.prefix, parts[layout.part],
                                              removed, parts, error))
                return false;
        }
        if (!rebuild_package(source, parts, out, error)) return false;
        // Set only on success; a failed write leaves the caller's report untouched.
        if (report) *report = counts;
        return true;
    });
}

}  // namespace

bool write_docx_paragraphs(std::string_view source, const std::vector<DocxParagraphWrite>& paragraphs,
                           std::string& out, std::string* error, DocxWriteReport* report,
                           DocxParsing parsing) {
    // A fixed list is a plan that ignores the document read.
    return write_planned(
        source, [&](const DocxDocument&) { return paragraphs; }, out, error, report, parsing);
}

bool write_docx_planned(std::string_view source, const DocxWritePlan& plan, std::string& out,
                        std::string* error, DocxWriteReport* report) {
    return write_planned(source, plan, out, error, report, DocxParsing::ByParagraph);
}

bool write_docx_file(const std::string& path, const std::vector<DocxParagraphWrite>& paragraphs,
                     std::string* error, DocxWriteReport* report) {
    const std::string target = write_target(path);
    std::optional<std::string> bytes = support::read_file(target, error);
    if (!bytes) return false;
    std::string rebuilt;
    if (!write_docx_paragraphs(*bytes, paragraphs, rebuilt, error, report)) return false;
    // The new file is complete in memory before the old one is touched, so a failure in reading or
    // rebuilding leaves it as it was.
    return support::overwrite_user_file(target, rebuilt, error);
}

}  // namespace orvex::io
