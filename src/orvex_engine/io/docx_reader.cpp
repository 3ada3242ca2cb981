#include "orvex_engine/io/docx_reader.h"

#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/reader_guard.h"
#include "orvex_engine/io/wordml.h"
#include "orvex_engine/io/xml_outline.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/parallel.h"
#include "support/text.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace orvex::io {
namespace {

// Zip bombs: a part that claims or turns out to be larger than this is refused.
constexpr uint64_t MAX_PART_SIZE = 256ull << 20;
constexpr OoxmlPackage::Limits PACKAGE_LIMITS{MAX_PART_SIZE};

using wordml::local_name;
using wordml::MAX_INLINE_DEPTH;
using wordml::w_prefix;
constexpr const char* DEFAULT_DOCUMENT_PART = "word/document.xml";
// A main part and a styles part both at least this large are scanned side by side.
constexpr size_t SIDE_BY_SIDE_BYTES = 64 * 1024;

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

using wordml::WNames;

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

// Invalid UTF-8 in text from `from` on replaced; plain ASCII needs no repair, and most runs are.
void repair_utf8(std::string& text, size_t from) {
    const std::string_view added = std::string_view(text).substr(from);
    if (support::text::ascii_prefix(added) < added.size())
        text.replace(from, std::string::npos, support::text::replace_invalid_utf8(added));
}

// Appends a run's text to text: tabs as "\t", line breaks as "\n".
void append_run_text(const pugi::xml_node& r, const WNames& w, std::string& text) {
    const size_t from = text.size();
    for (pugi::xml_node child : r.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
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
    // Plain ASCII needs no repair, and most runs are.
    repair_utf8(text, from);
}

DocxRun read_run(const pugi::xml_node& r, const WNames& w) {
    DocxRun run;
    append_run_text(r, w, run.text);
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
// moved-away text is not part of the paragraph. Each run's text goes on the
// paragraph's; the runs themselves are kept when asked for.
void collect_runs(const pugi::xml_node& parent, const WNames& w, int depth, bool runs,
                  DocxParagraph& paragraph) {
    if (depth > MAX_INLINE_DEPTH) return;
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
        if (w.r == name) {
            if (runs) {
                paragraph.runs.push_back(read_run(child, w));
                paragraph.text += paragraph.runs.back().text;
            } else {
                append_run_text(child, w, paragraph.text);
            }
        } else if (w.sdt == name) {
            if (const pugi::xml_node content = child.child(w.sdtContent.c_str()))
                collect_runs(content, w, depth + 1, runs, paragraph);
        } else if (w.inline_container(name)) {
            collect_runs(child, w, depth + 1, runs, paragraph);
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
    void load(const pugi::xml_node& root, std::unordered_map<std::string, std::string>* ids) {
        const WNames w(w_prefix(root).value_or("w:"));
        for (pugi::xml_node style : root.children(w.style.c_str())) add(style, w, ids);
    }

    // One w:style element; ids, when given, takes a paragraph style's name in
    // lower case to its id (the first style of a name wins).
    void add(const pugi::xml_node& style, const WNames& w,
             std::unordered_map<std::string, std::string>* ids) {
        const std::string_view type = style.attribute(w.type.c_str()).value();
        StyleInfo info;
        // A style without a type is a paragraph style.
        info.paragraph = type.empty() || type == "paragraph";
        const std::string id = style.attribute(w.styleId.c_str()).value();
        const pugi::xml_attribute name = style.child(w.name.c_str()).attribute(w.val.c_str());
        if (ids && info.paragraph && !id.empty())
            ids->emplace(support::text::lower(name ? name.value() : id), id);
        // A nameless style still has to show something; its id is what Word shows then.
        info.name = ui_style_name(support::text::replace_invalid_utf8(name ? name.value() : id));
        if (info.paragraph && on_off_default(style, w)) default_name = info.name;
        by_id.emplace(id, std::move(info));  // the first style with an id wins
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

constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata;

// Elements parsed one at a time from their bytes, into one document and
// buffer that the next one reuses: no tree of the whole part is built.
class FragmentParser {
  public:
    // The element of xml[start, end), or an empty node when it does not parse.
    pugi::xml_node element(std::string_view xml, size_t start, size_t end) {
        buffer_.assign(xml.substr(start, end - start));
        return parse();
    }
    // An element's start tag alone, its attributes read as in the whole tree.
    pugi::xml_node start_tag(std::string_view xml, const XmlOutlineElement& e) {
        buffer_.assign(xml.substr(e.start, e.content - e.start));
        if (e.content == e.end && buffer_.size() >= 2 && buffer_.compare(buffer_.size() - 2, 2, "/>") == 0)
            return parse();
        if (buffer_.empty() || buffer_.back() != '>') return {};
        buffer_.insert(buffer_.size() - 1, "/");
        return parse();
    }

    // Several elements at once, parsed from their bytes one after another:
    // the elements in order, or none when they do not parse.
    bool elements(std::string_view xml, const std::vector<const XmlOutlineElement*>& batch,
                  std::vector<pugi::xml_node>& out) {
        out.clear();
        buffer_.clear();
        for (const XmlOutlineElement* e : batch) buffer_.append(xml, e->start, e->end - e->start);
        if (!parse()) return false;
        for (pugi::xml_node node : doc_.children())
            if (node.type() == pugi::node_element) out.push_back(node);
        return out.size() == batch.size();
    }

  private:
    pugi::xml_node parse() {
        if (!doc_.load_buffer_inplace(buffer_.data(), buffer_.size(), PARSE_OPTIONS, pugi::encoding_utf8))
            return {};
        return doc_.document_element();
    }

    std::string buffer_;
    pugi::xml_document doc_;
};

// The body as the reader reads it; the paragraphs' style_name holds the
// style id until the styles are read.
struct Body {
    std::string prefix;
    std::vector<DocxParagraph> paragraphs;
    std::vector<DocxBodyLayout::Span> spans;  // when asked for
    size_t empty_body_at = std::string::npos;
};

DocxParagraph read_paragraph(const pugi::xml_node& p, const WNames& w, bool runs) {
    DocxParagraph paragraph;
    paragraph.style_name = p.child(w.pPr.c_str()).child(w.pStyle.c_str()).attribute(w.val.c_str()).value();
    collect_runs(p, w, 0, runs, paragraph);
    return paragraph;
}

// The five entities XML predefines, decoded into out; false for any other
// reference (a character reference, an entity of a document type), which the
// caller leaves to the parser.
bool append_predefined(std::string_view s, std::string& out) {
    size_t at = 0;
    while (at < s.size()) {
        const size_t amp = s.find('&', at);
        if (amp == std::string_view::npos) break;
        out.append(s, at, amp - at);
        static constexpr std::pair<std::string_view, char> ENTITIES[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [name, c] : ENTITIES) {
            if (s.compare(amp, name.size(), name) == 0) {
                out += c;
                at = amp + name.size();
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    out.append(s, at, std::string_view::npos);
    return true;
}

// A paragraph's text and style id read straight from its bytes, as
// read_paragraph reads them without runs from the paragraph's tree. The bytes
// have passed the outline's checks (tags closed in order with their names,
// attributes quoted, comments, CDATA and instructions closed, no NUL). Where
// the parser would change what it keeps (a carriage return, a reference other
// than the five predefined entities, white space in an attribute read), the
// walk gives up and the paragraph is parsed instead.
class ParagraphWalk {
  public:
    explicit ParagraphWalk(const WNames& w) : w_(w) {}

    bool read(std::string_view xml, DocxParagraph& out) {
        std::vector<Open>& stack = stack_;
        stack.clear();
        // The text grows in a buffer kept from paragraph to paragraph and is
        // copied out once, at its size.
        std::string& text = text_;
        text.clear();
        out.style_name.clear();
        bool style_seen = false;
        bool done = false;
        const size_t n = xml.size();
        size_t i = 0;
        auto close_top = [&] {
            const Open top = stack.back();
            stack.pop_back();
            if (top.frame == Frame::Run) repair_utf8(text, top.run_from);
            if (stack.empty()) done = true;
        };
        while (i < n && !done) {
            size_t lt = i < n && xml[i] == '<' ? i : xml.find('<', i);
            if (lt == std::string_view::npos) lt = n;
            if (lt > i && !stack.empty() && stack.back().frame == Frame::Text) {
                const std::string_view pcdata = xml.substr(i, lt - i);
                if (pcdata.find('\r') != std::string_view::npos || !append_predefined(pcdata, text))
                    return false;
            }
            if (lt + 1 >= n) return false;
            i = lt + 1;
            const char c = xml[i];
            if (c == '/') {
                const size_t gt = xml.find('>', i);
                if (gt == std::string_view::npos || stack.empty()) return false;
                i = gt + 1;
                close_top();
                continue;
            }
            if (c == '?' || c == '!') {
                const bool cdata = xml.compare(i, 8, "![CDATA[") == 0;
                const std::string_view end = c == '?' ? "?>" : cdata ? "]]>" : "-->";
                if (c == '!' && !cdata && xml.compare(i, 3, "!--") != 0) return false;
                const size_t from = i + (c == '?' ? 1 : cdata ? 8 : 3);
                const size_t stop = xml.find(end, from);
                if (stop == std::string_view::npos) return false;
                if (cdata && !stack.empty() && stack.back().frame == Frame::Text) {
                    const std::string_view raw = xml.substr(from, stop - from);
                    if (raw.find('\r') != std::string_view::npos) return false;
                    text.append(raw);
                }
                i = stop + end.size();
                continue;
            }
            // A start tag: what it opens depends on where it stands.
            const size_t name_from = i;
            while (i < n && xml_in_name(xml[i])) ++i;
            const std::string_view name = xml.substr(name_from, i - name_from);
            if (name.empty()) return false;
            Open open{Frame::Ignored, 0, 0, false};
            const std::string* wanted = nullptr;  // the attribute to read
            enum class Mark { None, Tab, Break, Hyphen, Style } mark = Mark::None;
            if (stack.empty()) {
                if (name != w_.p) return false;
                open = {Frame::Paragraph, 0, 0, false};
            } else {
                Open& parent = stack.back();
                switch (parent.frame) {
                    case Frame::Paragraph:
                    case Frame::Inline:
                        if (name == w_.r) {
                            open = {Frame::Run, 0, text.size(), false};
                        } else if (name == w_.sdt) {
                            open = {Frame::Sdt, parent.depth, 0, false};
                        } else if (w_.inline_container(name)) {
                            if (parent.depth + 1 <= MAX_INLINE_DEPTH)
                                open = {Frame::Inline, parent.depth + 1, 0, false};
                        } else if (parent.frame == Frame::Paragraph && name == w_.pPr && !parent.first) {
                            parent.first = true;
                            open.frame = Frame::Properties;
                        }
                        break;
                    case Frame::Sdt:
                        if (name == w_.sdtContent && !parent.first) {
                            parent.first = true;
                            if (parent.depth + 1 <= MAX_INLINE_DEPTH)
                                open = {Frame::Inline, parent.depth + 1, 0, false};
                        }
                        break;
                    case Frame::Run:
                        if (name == w_.t) {
                            open.frame = Frame::Text;
                        } else if (name == w_.tab || name == w_.ptab) {
                            mark = Mark::Tab;
                        } else if (name == w_.br) {
                            mark = Mark::Break;
                            wanted = &w_.type;
                        } else if (name == w_.cr) {
                            text += '\n';
                        } else if (name == w_.noBreakHyphen) {
                            mark = Mark::Hyphen;
                        }
                        break;
                    case Frame::Properties:
                        if (name == w_.pStyle && !style_seen) {
                            style_seen = true;
                            mark = Mark::Style;
                            wanted = &w_.val;
                        }
                        break;
                    case Frame::Text:
                    case Frame::Ignored:
                        break;
                }
            }
            // The attributes: only the first of the wanted name is read.
            std::optional<std::string_view> value;
            bool empty = false;
            for (;;) {
                while (i < n && xml_is_space(xml[i])) ++i;
                if (i >= n) return false;
                if (xml[i] == '>') {
                    ++i;
                    break;
                }
                if (xml[i] == '/') {
                    if (i + 1 >= n || xml[i + 1] != '>') return false;
                    i += 2;
                    empty = true;
                    break;
                }
                const size_t attr_from = i;
                while (i < n && xml_in_name(xml[i])) ++i;
                const std::string_view attr = xml.substr(attr_from, i - attr_from);
                while (i < n && xml_is_space(xml[i])) ++i;
                if (attr.empty() || i >= n || xml[i] != '=') return false;
                ++i;
                while (i < n && xml_is_space(xml[i])) ++i;
                if (i >= n || (xml[i] != '"' && xml[i] != '\'')) return false;
                size_t quote = i + 1;
                while (quote < n && xml[quote] != xml[i]) ++quote;
                if (quote >= n) return false;
                if (wanted && !value && attr == *wanted) value = xml.substr(i + 1, quote - i - 1);
                i = quote + 1;
            }
            if (mark != Mark::None) {
                std::string decoded;
                if (value && (value->find_first_of("\t\n\r") != std::string_view::npos ||
                              !append_predefined(*value, decoded)))
                    return false;
                switch (mark) {
                    case Mark::Tab:
                        text += '\t';
                        break;
                    case Mark::Break:
                        // Page and column breaks are layout, not text.
                        if (decoded.empty() || decoded == "textWrapping") text += '\n';
                        break;
                    case Mark::Hyphen:
                        text += '-';
                        break;
                    case Mark::Style:
                        out.style_name = std::move(decoded);
                        break;
                    case Mark::None:
                        break;
                }
            }
            stack.push_back(open);
            if (empty) close_top();
        }
        if (!done || i != n) return false;
        out.text.assign(text);
        return true;
    }

  private:
    enum class Frame : unsigned char { Paragraph, Inline, Sdt, Run, Text, Properties, Ignored };
    struct Open {
        Frame frame;
        int depth;        // collect_runs' depth of an inline container
        size_t run_from;  // where a run's text starts
        bool first;       // a content control's content, or a paragraph's properties, seen
    };

    const WNames& w_;
    std::vector<Open> stack_;
    std::string text_;
};

// Where new paragraphs go in a body without any: at its section properties,
// else before its end tag (none for a body written as an empty element).
size_t empty_body_insert(std::string_view xml, size_t sect_start, size_t body_end, const WNames& w) {
    if (sect_start != std::string::npos) return sect_start;
    if (body_end == std::string::npos) return std::string::npos;
    const std::string close = "</" + w.body + ">";
    if (body_end >= close.size() && xml.compare(body_end - close.size(), close.size(), close) == 0)
        return body_end - close.size();
    return std::string::npos;
}

// The paragraphs read without their runs, in order after those the body
// holds: each text read from its bytes, or else from the paragraph's own tree,
// some thousands of paragraphs at a time side by side. False when one does
// not parse.
bool read_texts_only(std::string_view xml, const std::vector<const XmlOutlineElement*>& paragraphs,
                     const WNames& w, Body& body) {
    constexpr size_t CHUNK = 2048;
    const size_t first = body.paragraphs.size();
    body.paragraphs.resize(first + paragraphs.size());
    body.spans.resize(first + paragraphs.size());
    std::atomic<bool> failed{false};
    const size_t chunks = (paragraphs.size() + CHUNK - 1) / CHUNK;
    support::run_shared(chunks, support::loader_threads(), [&](size_t chunk) {
        ParagraphWalk walk(w);
        FragmentParser fragments;
        const size_t end = std::min(paragraphs.size(), (chunk + 1) * CHUNK);
        for (size_t k = chunk * CHUNK; k < end && !failed; ++k) {
            const XmlOutlineElement& e = *paragraphs[k];
            DocxParagraph& paragraph = body.paragraphs[first + k];
            if (!walk.read(xml.substr(e.start, e.end - e.start), paragraph)) {
                const pugi::xml_node node = fragments.element(xml, e.start, e.end);
                if (!node) {
                    failed = true;
                    return;
                }
                paragraph = read_paragraph(node, w, false);
            }
            body.spans[first + k] = {e.start, e.end};
        }
    });
    return !failed;
}

// The body from a scan of the part, each paragraph parsed on its own; none
// when the scan cannot vouch for the part or it is no word-processing
// document (the whole tree then tells what is wrong).
std::optional<Body> scan_body(std::string_view xml, FragmentParser& fragments, bool runs) {
    if (!xml_is_plain_utf8(xml)) return std::nullopt;
    const std::optional<std::vector<XmlOutlineElement>> outline = xml_outline(xml, 2);
    if (!outline) return std::nullopt;
    const pugi::xml_node root = fragments.start_tag(xml, outline->front());
    if (!root) return std::nullopt;
    const std::optional<std::string> prefix = w_prefix(root);
    if (!prefix || std::string(root.name()) != *prefix + "document") return std::nullopt;
    const WNames w(*prefix);

    Body body;
    body.prefix = *prefix;
    const std::vector<XmlOutlineElement>& elements = *outline;
    size_t at = 1;
    while (at < elements.size() &&
           !(elements[at].depth == 1 && elements[at].parent == 0 && elements[at].name == w.body))
        ++at;
    if (at >= elements.size()) return body;
    const size_t body_index = at;
    size_t sect_start = std::string::npos;
    size_t count = 0;
    for (size_t k = at + 1; k < elements.size() && elements[k].depth == 2; ++k)
        count += elements[k].name == w.p;
    body.paragraphs.reserve(count);
    body.spans.reserve(count);
    // Paragraphs are parsed some tens of kilobytes at a time, each batch
    // into the tree of the one before.
    constexpr size_t BATCH_BYTES = 32 * 1024;
    std::vector<const XmlOutlineElement*> batch;
    std::vector<const XmlOutlineElement*> texts_only;  // paragraphs read without their runs
    std::vector<pugi::xml_node> nodes;
    size_t batch_bytes = 0;
    auto read_batch = [&] {
        if (batch.empty()) return true;
        if (!fragments.elements(xml, batch, nodes)) return false;
        for (size_t k = 0; k < nodes.size(); ++k) {
            body.paragraphs.push_back(read_paragraph(nodes[k], w, runs));
            body.spans.push_back({batch[k]->start, batch[k]->end});
        }
        batch.clear();
        batch_bytes = 0;
        return true;
    };
    for (++at; at < elements.size() && elements[at].depth == 2; ++at) {
        const XmlOutlineElement& e = elements[at];
        if (e.name == w.p) {
            if (!runs) {
                texts_only.push_back(&e);
                continue;
            }
            batch.push_back(&e);
            batch_bytes += e.end - e.start;
            if (batch_bytes >= BATCH_BYTES && !read_batch()) return std::nullopt;
        } else if (e.name == w.q("sectPr") && sect_start == std::string::npos) {
            sect_start = e.start;
        }
    }
    if (!read_batch()) return std::nullopt;
    if (!texts_only.empty() && !read_texts_only(xml, texts_only, w, body)) return std::nullopt;
    if (body.paragraphs.empty())
        body.empty_body_at = empty_body_insert(xml, sect_start, elements[body_index].end, w);
    return body;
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

// The body from the whole tree; with spans, where each paragraph stands in
// the part's bytes (false with *error when that cannot be told).
bool tree_body(const pugi::xml_document& document, std::string_view xml, const std::string& part, bool spans,
               bool runs, Body& body, std::string* error) {
    const pugi::xml_node root = document.document_element();
    const std::optional<std::string> prefix = w_prefix(root);
    if (!prefix || std::string(root.name()) != *prefix + "document") {
        support::set_error(error, part + " is not a word-processing document");
        return false;
    }
    const WNames w(*prefix);
    body.prefix = *prefix;
    auto locate = [&](const pugi::xml_node& node, size_t& start) {
        const ptrdiff_t name_at = node.offset_debug();
        const std::string_view name = node.name();
        if (name_at < 1 || static_cast<size_t>(name_at) + name.size() > xml.size() ||
            xml[name_at - 1] != '<' || xml.compare(static_cast<size_t>(name_at), name.size(), name) != 0)
            return false;
        start = static_cast<size_t>(name_at) - 1;
        return true;
    };
    // Only paragraphs directly in the body: tables and block-level content controls are not read.
    const pugi::xml_node body_node = root.child(w.body.c_str());
    for (pugi::xml_node p : body_node.children(w.p.c_str())) {
        body.paragraphs.push_back(read_paragraph(p, w, runs));
        if (!spans) continue;
        DocxBodyLayout::Span span;
        if (!locate(p, span.start) || (span.end = element_end(xml, span.start)) == std::string::npos) {
            support::set_error(error, part + ": the paragraphs' places in the part cannot be told");
            return false;
        }
        body.spans.push_back(span);
    }
    if (spans && body.paragraphs.empty()) {
        size_t sect_start = std::string::npos, body_start = 0, body_end = std::string::npos;
        const pugi::xml_node sect = body_node.child(w.q("sectPr").c_str());
        if (sect && locate(sect, body_start))
            sect_start = body_start;
        else if (body_node && locate(body_node, body_start))
            body_end = element_end(xml, body_start);
        body.empty_body_at = empty_body_insert(xml, sect_start, body_end, w);
    }
    return true;
}

// The styles from a scan of the part, each style parsed on its own; false
// when the scan cannot vouch for the part.
bool scan_styles(std::string_view xml, FragmentParser& fragments, StyleTable& styles,
                 std::unordered_map<std::string, std::string>* ids) {
    if (!xml_is_plain_utf8(xml)) return false;
    const std::optional<std::vector<XmlOutlineElement>> outline = xml_outline(xml, 1);
    if (!outline) return false;
    const pugi::xml_node root = fragments.start_tag(xml, outline->front());
    if (!root) return false;
    const WNames w(w_prefix(root).value_or("w:"));
    StyleTable table;
    std::unordered_map<std::string, std::string> found;
    for (size_t at = 1; at < outline->size() && (*outline)[at].depth == 1; ++at) {
        const XmlOutlineElement& e = (*outline)[at];
        if (e.name != w.style) continue;
        const pugi::xml_node style = fragments.element(xml, e.start, e.end);
        if (!style) return false;
        table.add(style, w, ids ? &found : nullptr);
    }
    styles = std::move(table);
    if (ids) *ids = std::move(found);
    return true;
}

bool read_archive(OoxmlPackage& package, DocxDocument& out, DocxBodyLayout* layout,
                  const DocxReadOptions& options, std::string* error) {
    bool failed = false;
    std::string main_part = find_relationship(package, "", "/officeDocument", error, failed);
    if (failed) return false;
    if (main_part.empty()) main_part = DEFAULT_DOCUMENT_PART;

    std::string xml;
    PartStatus status = read_part(package, main_part, xml, error);
    if (status == PartStatus::missing) {
        support::set_error(error, "no document part " + main_part + " in the file");
        return false;
    }
    if (status == PartStatus::failed) return false;

    // The styles part is read before the body is parsed, so that both can be
    // scanned side by side; its failures still come after the body's.
    StyleTable styles;
    std::unordered_map<std::string, std::string> style_ids;
    auto* ids = layout ? &style_ids : nullptr;
    std::string styles_error;
    std::string styles_part = find_relationship(package, main_part, "/styles", &styles_error, failed);
    std::string data;
    if (!failed) {
        if (styles_part.empty()) styles_part = part_folder(main_part) + "styles.xml";
        status = read_part(package, styles_part, data, &styles_error);
    }

    const bool by_paragraph = options.parsing == DocxParsing::ByParagraph;
    FragmentParser fragments, style_fragments;
    std::optional<Body> body;
    bool styles_scanned = false;
    auto scan_the_styles = [&] { styles_scanned = scan_styles(data, style_fragments, styles, ids); };
    const bool scan_styles_too = by_paragraph && !failed && status == PartStatus::ok;
    if (by_paragraph && scan_styles_too && xml.size() >= SIDE_BY_SIDE_BYTES &&
        data.size() >= SIDE_BY_SIDE_BYTES) {
        support::run_shared(2, 2, [&](size_t task) {
            if (task == 0)
                body = scan_body(xml, fragments, options.runs);
            else
                scan_the_styles();
        });
    } else if (by_paragraph) {
        body = scan_body(xml, fragments, options.runs);
        // The styles only once the body is known to be read.
        if (scan_styles_too && body) scan_the_styles();
    }
    const bool scanned = body.has_value();
    if (!body) {
        pugi::xml_document document;
        if (!parse_xml(xml, main_part, document, error)) return false;
        body.emplace();
        if (!tree_body(document, xml, main_part, layout != nullptr, options.runs, *body, error)) return false;
    }

    if (failed || status == PartStatus::failed) {
        support::set_error(error, styles_error);
        return false;
    }
    if (status == PartStatus::ok && !styles_scanned) {
        if (scan_styles_too && !scanned) scan_the_styles();
        if (!styles_scanned) {
            styles = StyleTable();
            if (ids) ids->clear();
            pugi::xml_document styles_doc;
            if (!parse_xml(data, styles_part, styles_doc, error)) return false;
            styles.load(styles_doc.document_element(), ids);
        }
    }

    DocxDocument result;
    result.paragraphs = std::move(body->paragraphs);
    for (DocxParagraph& paragraph : result.paragraphs)
        paragraph.style_name = styles.paragraph_style(paragraph.style_name);
    if (layout) {
        layout->part = main_part;
        layout->xml = std::move(xml);
        layout->prefix = body->prefix;
        layout->paragraphs = std::move(body->spans);
        layout->empty_body_at = body->empty_body_at;
        layout->style_ids = std::move(style_ids);
        layout->by_paragraph = scanned;
    }
    out = std::move(result);
    return true;
}

// The reading read_docx_remembered keeps.
struct Remembered {
    std::mutex lock;
    std::shared_ptr<const RememberedDocx> last;
};
Remembered& remembered() {
    static Remembered slot;
    return slot;
}

}  // namespace

bool read_docx_bytes(std::string_view data, DocxDocument& out, DocxBodyLayout* layout, std::string* error,
                     const DocxReadOptions& options) {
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
        return read_archive(*package, out, layout, options, error);
    });
}

bool read_docx_bytes(std::string_view data, DocxDocument& out, std::string* error) {
    return read_docx_bytes(data, out, nullptr, error);
}

bool read_docx(const std::string& path, DocxDocument& out, std::string* error) {
    return read_docx(path, out, error, DocxReadOptions{});
}

bool read_docx(const std::string& path, DocxDocument& out, std::string* error,
               const DocxReadOptions& options) {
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
        return read_archive(*package, out, nullptr, options, error);
    });
}

std::shared_ptr<const RememberedDocx> read_docx_remembered(const std::string& path, std::string* error,
                                                           const DocxReadOptions& options) {
    auto reading = std::make_shared<RememberedDocx>();
    reading->options = options;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    std::optional<std::string> bytes;
    if (!ec && size <= REMEMBERED_DOCX_BYTES) bytes = support::read_file(path);
    // Read from the bytes where they were had, else (or when the layout
    // cannot be told) as read_docx reads, its messages and all.
    if (bytes && bytes->size() <= REMEMBERED_DOCX_BYTES &&
        read_docx_bytes(*bytes, reading->document, &reading->layout, nullptr, options)) {
        reading->bytes = std::move(*bytes);
        std::lock_guard<std::mutex> hold(remembered().lock);
        remembered().last = reading;
        return reading;
    }
    reading->layout = {};
    if (!read_docx(path, reading->document, error, options)) return nullptr;
    return reading;
}

std::shared_ptr<const RememberedDocx> remembered_docx(std::string_view bytes,
                                                      const DocxReadOptions& options) {
    std::shared_ptr<const RememberedDocx> last;
    {
        std::lock_guard<std::mutex> hold(remembered().lock);
        last = remembered().last;
    }
    if (!last || last->options.parsing != options.parsing || last->options.runs != options.runs ||
        last->bytes != bytes)
        return nullptr;
    return last;
}

}  // namespace orvex::io
