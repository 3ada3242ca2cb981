#include "orvex_engine/io/workbook_reader.h"

#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/reader_guard.h"

#include "support/civil_date.h"
#include "support/error.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <new>
#include <unordered_map>

// Layout choices (pandas leaves these to the engine it picks; ours follow the
// used range, as the calamine engine does):
// - a sheet's rows run from its first row holding a value to its last one, so
//   the header is the first non-empty row; blank rows in between stay as empty
//   rows (all missing), trailing blank rows and cells go;
// - columns start at the first column that holds a value anywhere in the sheet;
// - a cell whose text is empty counts as missing, as pandas reads it.
// Chart sheets are listed as sheets without rows, so the sheet list matches
// what the xls reader reports for the same workbook.

namespace orvex::io {
namespace {

// Far beyond any writer's grid (Excel: 16384); the cell budget bounds the layout.
constexpr uint32_t MAX_COLUMN = 1u << 20;
constexpr unsigned XML_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single;

std::string_view local_name(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Elements are matched by local name: some writers put every element under a prefix.
bool named(const pugi::xml_node& node, std::string_view local) {
    return node.type() == pugi::node_element && local_name(node.name()) == local;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node c : parent.children()) {
        if (named(c, local)) return c;
    }
    return {};
}

std::string_view attribute(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == local) return a.value();
    }
    return {};
}

bool has_attribute(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == local) return true;
    }
    return false;
}

// The relationship id of a <sheet>: r:id, whatever prefix the writer bound.
std::string_view relationship_id(const pugi::xml_node& node) {
    for (pugi::xml_attribute a : node.attributes()) {
        const char* name = a.name();
        if (std::strchr(name, ':') && local_name(name) == "id") return a.value();
    }
    return {};
}

void append_text(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
}

std::string text_of(const pugi::xml_node& node) {
    std::string out;
    append_text(node, out);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Excel writes characters XML cannot carry (CR, control codes) as _xHHHH_.
std::string unescape_ooxml(std::string s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            uint32_t cp = 0;
            bool ok = true;
            for (size_t k = 2; k < 6; ++k) {
                int h = hex_value(s[i + k]);
                if (h < 0) {
                    ok = false;
                    break;
                }
                cp = cp * 16 + static_cast<uint32_t>(h);
            }
            if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(out, cp);
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// <si> or <is>: plain <t>, or rich-text runs <r><t>; phonetic runs (<rPh>) are not text.
std::string string_item(const pugi::xml_node& item) {
    std::string out;
    for (pugi::xml_node c : item.children()) {
        if (named(c, "t")) {
            append_text(c, out);
        } else if (named(c, "r")) {
            for (pugi::xml_node rc : c.children()) {
                if (named(rc, "t")) append_text(rc, out);
            }
        }
    }
    return unescape_ooxml(std::move(out));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<double> parse_double(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    s = trim(s);
    T v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool parse_xml_flag(std::string_view v) {
    v = trim(v);
    return v == "1" || v == "true" || v == "TRUE" || v == "True";
}

// "C5" → column 3 (1-based); the row part is checked for form only, rows come from <row r>.
std::optional<uint32_t> column_of_reference(std::string_view ref) {
    uint32_t col = 0;
    size_t i = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
        if (col > MAX_COLUMN) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    }
    return col;
}

RawCell text_cell(std::string text) {
    if (text.empty()) return RawCell::missing();
    return RawCell::of_text(std::move(text));
}

// t="d" cells hold ISO 8601 ("2021-01-01T10:30:00Z"); they get the same text form as serial dates.
std::string iso_date_text(std::string_view v) {
    v = trim(v);
    auto digits = [&](size_t pos, size_t n) {
        if (pos + n > v.size()) return false;
        for (size_t k = pos; k < pos + n; ++k) {
            if (v[k] < '0' || v[k] > '9') return false;
        }
        return true;
    };
    if (!(digits(0, 4) && v.size() >= 10 && v[4] == '-' && digits(5, 2) && v[7] == '-' && digits(8, 2)))
        return std::string(v);
    std::string out(v.substr(0, 10));
    std::string time = "00:00:00";
    std::string fraction;
    if (v.size() > 10) {
        if (!((v[10] == 'T' || v[10] == ' ') && digits(11, 2) && v.size() >= 16 && v[13] == ':' &&
              digits(14, 2)))
            return std::string(v);
        time = std::string(v.substr(11, 5)) + ":00";
        size_t pos = 16;
        if (pos < v.size() && v[pos] == ':') {
            if (!digits(pos + 1, 2)) return std::string(v);
            time.replace(6, 2, v.substr(pos + 1, 2));
            pos += 3;
            if (pos < v.size() && v[pos] == '.') {
                ++pos;
                while (pos < v.size() && v[pos] >= '0' && v[pos] <= '9') {
                    if (fraction.size() < 6) fraction += v[pos];
                    ++pos;
                }
                if (fraction.find_first_not_of('0') == std::string::npos) {
                    fraction.clear();
                } else {
                    fraction.resize(6, '0');
                }
            }
        }
    }
    out += ' ';
    out += time;
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

// The workbook's parts, with this reader's wording of the package's errors.
class ZipPackage {
  public:
    explicit ZipPackage(OoxmlPackage& package) : package(package) {}

    bool has(const std::string& name) const { return package.has(name); }

    bool read(const std::string& name, std::string& out, std::string* error) {
        const OoxmlPackage::PartResult result = package.read(name, out);
        switch (result.status) {
            case OoxmlPackage::PartStatus::Ok:
                return true;
            case OoxmlPackage::PartStatus::Missing:
                return support::fail(error, "missing part " + name);
            case OoxmlPackage::PartStatus::OpenFailed:
                return support::fail(error, "cannot open " + name + ": " + result.detail);
            case OoxmlPackage::PartStatus::ReadFailed:
                return support::fail(error, "cannot read " + name + ": " + result.detail);
            case OoxmlPackage::PartStatus::PartTooLarge:
                return support::fail(error, "part " + name + " decompresses to more than " +
                                                std::to_string(package.limits().max_part_bytes) + " bytes");
            case OoxmlPackage::PartStatus::TotalTooLarge:
                break;
        }
        return support::fail(error, "the workbook decompresses to more than " +
                                        std::to_string(package.limits().max_total_bytes) + " bytes");
    }

  private:
    OoxmlPackage& package;
};

// An XML part, parsed in place: the document points into buffer.
struct XmlPart {
    std::string buffer;
    pugi::xml_document doc;
};

bool parse_part(const std::string& name, XmlPart& part, std::string* error) {
    pugi::xml_parse_result result = part.doc.load_buffer_inplace(part.buffer.data(), part.buffer.size(),
                                                                 XML_OPTIONS, pugi::encoding_auto);
    if (!result) {
        return support::fail(error, "malformed XML in " + name + ": " + result.description() + " at offset " +
                                        std::to_string(result.offset));
    }
    return true;
}

bool load_part(ZipPackage& package, const std::string& name, XmlPart& part, std::string* error) {
    return package.read(name, part.buffer, error) && parse_part(name, part, error);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Relationship {
    std::string type;
    std::string target;  // resolved part name
};

// Missing or unreadable relationship parts leave the map empty: callers fall back to the usual names.
std::unordered_map<std::string, Relationship> read_relationships(ZipPackage& package,
                                                                 const std::string& part) {
    std::unordered_map<std::string, Relationship> rels;
    const std::string rels_name = relationships_part(part);
    if (!package.has(rels_name)) return rels;
    XmlPart xml;
    if (!load_part(package, rels_name, xml, nullptr)) return rels;
    for (pugi::xml_node rel : xml.doc.document_element().children()) {
        if (!named(rel, "Relationship")) continue;
        if (attribute(rel, "TargetMode") == "External") continue;
        rels[std::string(attribute(rel, "Id"))] = {std::string(attribute(rel, "Type")),
                                                   resolve_target(part, attribute(rel, "Target"))};
    }
    return rels;
}

std::string find_by_type(const std::unordered_map<std::string, Relationship>& rels, std::string_view type) {
    for (const auto& [id, rel] : rels) {
        if (ends_with(rel.type, type)) return rel.target;
    }
    return {};
}

detail::SerialForm builtin_form(uint32_t id) {
    using detail::SerialForm;
    if (id == 46) return SerialForm::Elapsed;  // [h]:mm:ss
    if ((id >= 14 && id <= 22) || id == 45 || id == 47) return SerialForm::DateTime;
    // East Asian built-ins: dates and times in every locale that defines them.
    if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return SerialForm::DateTime;
    return SerialForm::Number;
}

struct WorkbookContext {
    bool date1904 = false;
    std::vector<std::string> shared_strings;
    std::vector<detail::SerialForm> xf_forms;  // per cellXfs index
};

bool read_shared_strings(ZipPackage& package, const std::string& name, WorkbookContext& ctx,
                         std::string* error) {
    XmlPart xml;
    if (!load_part(package, name, xml, error)) return false;
    for (pugi::xml_node si : xml.doc.document_element().children()) {
        if (named(si, "si")) ctx.shared_strings.push_back(string_item(si));
    }
    return true;
}

bool read_styles(ZipPackage& package, const std::string& name, WorkbookContext& ctx, std::string* error) {
    XmlPart xml;
    if (!load_part(package, name, xml, error)) return false;
    pugi::xml_node root = xml.doc.document_element();
    std::map<uint32_t, detail::SerialForm> custom;
    for (pugi::xml_node fmt : child(root, "numFmts").children()) {
        if (!named(fmt, "numFmt")) continue;
        auto id = parse_unsigned<uint32_t>(attribute(fmt, "numFmtId"));
        if (id) custom[*id] = detail::classify_format_code(attribute(fmt, "formatCode"));
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
        if (!named(xf, "xf")) continue;
        uint32_t id = parse_unsigned<uint32_t>(attribute(xf, "numFmtId")).value_or(0);
        auto it = custom.find(id);
        ctx.xf_forms.push_back(it != custom.end() ? it->second : builtin_form(id));
    }
    return true;
}

// What a cell's value depends on, however its XML was read.
struct CellParts {
    std::string_view type;   // t
    std::string_view style;  // s
    bool has_inline = false;
    std::string inline_text;  // the first <is>, unescaped
    bool has_value = false;
    std::string value;  // the first <v>
};

RawCell convert_cell(CellParts& c, const WorkbookContext& ctx) {
    const std::string_view type = c.type;
    if (type == "inlineStr" && c.has_inline) return text_cell(std::move(c.inline_text));
    if (!c.has_value) return RawCell::missing();
    std::string& v = c.value;
    if (type == "s") {
        auto index = parse_unsigned<size_t>(v);
        if (!index || *index >= ctx.shared_strings.size()) return RawCell::missing();
        return text_cell(ctx.shared_strings[*index]);
    }
    if (type == "str" || type == "inlineStr") return text_cell(unescape_ooxml(std::move(v)));
    if (type == "e") return text_cell(std::move(v));
    if (type == "d") return text_cell(iso_date_text(v));
    if (type == "b") {
        std::string_view b = trim(v);
        if (b == "1" || b == "true" || b == "TRUE") return RawCell::of_bool(true);
        if (b == "0" || b == "false" || b == "FALSE") return RawCell::of_bool(false);
        return text_cell(std::move(v));
    }
    auto number = parse_double(v);
    if (!number) return text_cell(std::move(v));
    auto style = parse_unsigned<size_t>(c.style);
    if (style && *style < ctx.xf_forms.size() && ctx.xf_forms[*style] != detail::SerialForm::Number) {
        if (auto text = detail::serial_to_text(*number, ctx.date1904, ctx.xf_forms[*style]))
            return RawCell::of_text(std::move(*text));
    }
    return RawCell::of_number(*number);
}

RawCell convert_cell(const pugi::xml_node& c, const WorkbookContext& ctx) {
    CellParts parts;
    parts.type = attribute(c, "t");
    parts.style = attribute(c, "s");
    if (parts.type == "inlineStr") {
        if (pugi::xml_node is = child(c, "is")) {
            parts.has_inline = true;
            parts.inline_text = string_item(is);
        }
    }
    if (pugi::xml_node v_node = child(c, "v")) {
        parts.has_value = true;
        parts.value = text_of(v_node);
    }
    return convert_cell(parts, ctx);
}

bool read_sheet_cells(const pugi::xml_document& doc, const WorkbookContext& ctx, size_t max_cells,
                      detail::SheetGrid& grid, std::string* error) {
    // Chart sheets and dialog sheets have no sheetData: a sheet without rows.
    pugi::xml_node data = child(doc.document_element(), "sheetData");
    uint32_t row_no = 0;
    for (pugi::xml_node row : data.children()) {
        if (!named(row, "row")) continue;
        if (has_attribute(row, "r")) {
            auto r = parse_unsigned<uint32_t>(attribute(row, "r"));
            if (!r || *r == 0) {
                support::set_error(error, "bad row number '" + std::string(attribute(row, "r")) + "'");
                return false;
            }
            row_no = *r;
        } else {
            if (row_no == UINT32_MAX) {
                support::set_error(error, "too many rows");
                return false;
            }
            ++row_no;
        }
        uint32_t col_no = 0;
        for (pugi::xml_node c : row.children()) {
            if (!named(c, "c")) continue;
            if (has_attribute(c, "r")) {
                auto col = column_of_reference(attribute(c, "r"));
                if (!col) {
                    support::set_error(error, "bad cell reference '" + std::string(attribute(c, "r")) + "'");
                    return false;
                }
                col_no = *col;
            } else if (++col_no > MAX_COLUMN) {
                support::set_error(error, "too many columns");
                return false;
            }
            RawCell cell = convert_cell(c, ctx);
            if (cell.kind == RawCell::Kind::Missing) continue;
            if (grid.size() >= max_cells) {
                support::set_error(error, "more than " + std::to_string(max_cells) + " cells");
                return false;
            }
            grid.add(row_no - 1, col_no - 1, std::move(cell));
        }
    }
    return true;
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The five predefined entities and character references to a Unicode scalar
// value, appended to out; false on any other use of '&'.
bool decode_xml_text(std::string_view raw, std::string& out) {
    size_t i = 0;
    while (i < raw.size()) {
        const size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            return true;
        }
        out.append(raw.substr(i, amp - i));
        const size_t semi = raw.find(';', amp);
        if (semi == std::string_view::npos) return false;
        const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            uint32_t cp = 0;
            for (char c : digits) {
                const int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (d < 0) return false;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                if (cp > 0x10FFFF) return false;
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            if (cp < 0x10000) {
                append_utf8(out, cp);
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            return false;
        }
        i = semi + 1;
    }
    return true;
}

// Whether an XML declaration's pseudo-attributes leave the part in UTF-8.
bool declares_utf8(std::string_view decl) {
    const size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return true;
    size_t i = at + 8;
    while (i < decl.size() && is_xml_space(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return false;
    ++i;
    while (i < decl.size() && is_xml_space(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return false;
    const size_t end = decl.find(decl[i], i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view name = decl.substr(i + 1, end - i - 1);
    return name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
           (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8';
}

// Reads a sheet part straight from its text, without a document tree: the tree
// of a large sheet takes many times the part's own size. It takes the plain
// UTF-8 XML that spreadsheet programs write. On anything else (another
// encoding, a byte order mark other than UTF-8's, CDATA, comments, processing
// instructions, carriage returns, entities beyond the predefined ones, damage)
// and on any error in the cells it gives up; the caller then reads the part
// through the tree, which gives the same cells or the same error as before.
// What it reads follows the tree walk exactly: the first sheetData under the
// root, its row children, their c children, a cell's first v and first is.
class SheetStream {
  public:
    SheetStream(std::string_view xml, const WorkbookContext& ctx, size_t max_cells, detail::SheetGrid& grid)
        : xml(xml), ctx(ctx), max_cells(max_cells), grid(grid) {}

    // False when the part is not taken (see above); the grid then holds a part of the cells.
    bool run() {
        if (std::memchr(xml.data(), '\0', xml.size())) return false;
        size_t p = 0;
        if (xml.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
        if (xml.substr(p, 5) == "<?xml" && p + 5 < xml.size() && is_xml_space(xml[p + 5])) {
            const size_t end = xml.find("?>", p);
            if (end == std::string_view::npos || !declares_utf8(xml.substr(p + 5, end - p - 5))) return false;
            p = end + 2;
        }
        bool root_seen = false;
        while (p < xml.size()) {
            if (xml[p] != '<') {
                if (!text(p)) return false;
                continue;
            }
            if (p + 1 >= xml.size()) return false;
            const char next = xml[p + 1];
            if (next == '/') {
                if (!end_tag(p)) return false;
            } else if (next == '!' || next == '?') {
                return false;
            } else {
                if (stack.empty() && root_seen) return false;
                root_seen = true;
                if (!start_tag(p)) return false;
            }
        }
        return root_seen && stack.empty();
    }

  private:
    enum class Role : uint8_t { Root, SheetData, Row, Cell, Value, Inline, InlineText, Run, RunText, Other };
    struct Open {
        std::string_view name;
        Role role;
        bool has_children;
    };
    struct Attribute {
        std::string_view name;
        std::string_view raw;
    };

    static bool collects_text(Role role) {
        return role == Role::Value || role == Role::InlineText || role == Role::RunText;
    }

    std::string_view scan_name(size_t& p) const {
        const size_t start = p;
        if (p >= xml.size() || !is_name_start(xml[p])) return {};
        ++p;
        while (p < xml.size() && is_name_char(xml[p])) ++p;
        return xml.substr(start, p - start);
    }

    void skip_space(size_t& p) const {
        while (p < xml.size() && is_xml_space(xml[p])) ++p;
    }

    // The first attribute with this local name, decoded into out; false when it is there but undecodable.
    bool find_attribute(std::string_view local, bool& present, std::string& out) const {
        present = false;
        out.clear();
        for (const Attribute& a : attributes) {
            const size_t colon = a.name.rfind(':');
            if ((colon == std::string_view::npos ? a.name : a.name.substr(colon + 1)) != local) continue;
            present = true;
            // The tree parser turns white space in values into blanks.
            return a.raw.find_first_of("\t\n\r") == std::string_view::npos && decode_xml_text(a.raw, out);
        }
        return true;
    }

    bool text(size_t& p) {
        size_t lt = xml.find('<', p);
        if (lt == std::string_view::npos) lt = xml.size();
        const std::string_view raw = xml.substr(p, lt - p);
        p = lt;
        bool blank = true;
        for (char c : raw) {
            if (!is_xml_space(c)) {
                blank = false;
                break;
            }
        }
        if (stack.empty()) return blank;
        Open& top = stack.back();
        if (!collects_text(top.role)) return true;
        // The tree parser turns line ends into line feeds.
        if (raw.find('\r') != std::string_view::npos) return false;
        // A blank run counts only as an element's sole content, as the tree parser keeps it.
        if (blank && (top.has_children || lt + 1 >= xml.size() || xml[lt + 1] != '/')) return true;
        return decode_xml_text(raw, top.role == Role::Value ? cell.value : cell.inline_text);
    }

    bool end_tag(size_t& p) {
        size_t q = p + 2;
        const std::string_view name = scan_name(q);
        if (name.empty() || stack.empty() || name != stack.back().name) return false;
        skip_space(q);
        if (q >= xml.size() || xml[q] != '>') return false;
        p = q + 1;
        return close();
    }

    bool start_tag(size_t& p) {
        size_t q = p + 1;
        const std::string_view name = scan_name(q);
        if (name.empty()) return false;
        attributes.clear();
        bool self_closing = false;
        for (;;) {
            const size_t before = q;
            skip_space(q);
            if (q >= xml.size()) return false;
            if (xml[q] == '>') {
                ++q;
                break;
            }
            if (xml[q] == '/') {
                if (q + 1 >= xml.size() || xml[q + 1] != '>') return false;
                q += 2;
                self_closing = true;
                break;
            }
            if (q == before) return false;
            const std::string_view attr = scan_name(q);
            if (attr.empty()) return false;
            skip_space(q);
            if (q >= xml.size() || xml[q] != '=') return false;
            ++q;
            skip_space(q);
            if (q >= xml.size() || (xml[q] != '"' && xml[q] != '\'')) return false;
            const size_t end = xml.find(xml[q], q + 1);
            if (end == std::string_view::npos) return false;
            const std::string_view raw = xml.substr(q + 1, end - q - 1);
            if (raw.find('<') != std::string_view::npos) return false;
            attributes.push_back({attr, raw});
            q = end + 1;
        }
        p = q;
        if (!open(name)) return false;
        return !self_closing || close();
    }

    Role role_of(std::string_view name) {
        const size_t colon = name.rfind(':');
        const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        if (stack.empty()) return Role::Root;
        Open& parent = stack.back();
        parent.has_children = true;
        switch (parent.role) {
            case Role::Root:
                if (local == "sheetData" && !sheet_data_seen) {
                    sheet_data_seen = true;
                    return Role::SheetData;
                }
                return Role::Other;
            case Role::SheetData:
                return local == "row" ? Role::Row : Role::Other;
            case Role::Row:
                return local == "c" ? Role::Cell : Role::Other;
            case Role::Cell:
                if (local == "is" && !cell.has_inline) {
                    cell.has_inline = true;
                    return Role::Inline;
                }
                if (local == "v" && !cell.has_value) {
                    cell.has_value = true;
                    return Role::Value;
                }
                return Role::Other;
            case Role::Inline:
                if (local == "t") return Role::InlineText;
                return local == "r" ? Role::Run : Role::Other;
            case Role::Run:
                return local == "t" ? Role::RunText : Role::Other;
            default:
                return Role::Other;
        }
    }

    bool open(std::string_view name) {
        const Role role = role_of(name);
        stack.push_back({name, role, false});
        bool present = false;
        if (role == Role::Row) {
            if (!find_attribute("r", present, scratch)) return false;
            if (present) {
                auto r = parse_unsigned<uint32_t>(scratch);
                if (!r || *r == 0) return false;
                row_no = *r;
            } else {
                if (row_no == UINT32_MAX) return false;
                ++row_no;
            }
            col_no = 0;
        } else if (role == Role::Cell) {
            if (!find_attribute("r", present, scratch)) return false;
            if (present) {
                auto col = column_of_reference(scratch);
                if (!col) return false;
                col_no = *col;
            } else if (++col_no > MAX_COLUMN) {
                return false;
            }
            if (!find_attribute("t", present, type) || !find_attribute("s", present, style)) return false;
            cell.has_inline = cell.has_value = false;
            cell.inline_text.clear();
            cell.value.clear();
        }
        return true;
    }

    bool close() {
        const Role role = stack.back().role;
        stack.pop_back();
        if (role == Role::Inline) {
            cell.inline_text = unescape_ooxml(std::move(cell.inline_text));
        } else if (role == Role::Cell) {
            cell.type = type;
            cell.style = style;
            RawCell value = convert_cell(cell, ctx);
            if (value.kind == RawCell::Kind::Missing) return true;
            if (grid.size() >= max_cells) return false;
            grid.add(row_no - 1, col_no - 1, std::move(value));
        }
        return true;
    }

    std::string_view xml;
    const WorkbookContext& ctx;
    size_t max_cells;
    detail::SheetGrid& grid;
    std::vector<Open> stack;
    std::vector<Attribute> attributes;
    bool sheet_data_seen = false;
    uint32_t row_no = 0;
    uint32_t col_no = 0;
    CellParts cell;
    std::string type, style, scratch;
};

// The sheet's cells into grid: straight from the text where it can, else through the tree.
bool read_sheet(ZipPackage& package, const std::string& part, const WorkbookContext& ctx, size_t max_cells,
                bool tree_only, detail::SheetGrid& grid, std::string* error) {
    XmlPart xml;
    if (!package.read(part, xml.buffer, error)) return false;
    if (!tree_only && SheetStream(xml.buffer, ctx, max_cells, grid).run()) return true;
    grid = detail::SheetGrid();
    return parse_part(part, xml, error) && read_sheet_cells(xml.doc, ctx, max_cells, grid, error);
}

bool read_package(OoxmlPackage& archive, std::vector<Sheet>& out, std::string* error,
                  const WorkbookLimits& limits, bool tree_only = false) {
    ZipPackage package(archive);
    if (archive.entry_count() == 0) {
        support::set_error(error, "not an xlsx file: the zip archive is empty");
        return false;
    }

    std::string workbook_part;
    {
        auto root_rels = read_relationships(package, "");
        std::string target = find_by_type(root_rels, "/officeDocument");
        if (!target.empty() && package.has(target)) workbook_part = target;
    }
    if (workbook_part.empty()) {
        if (!package.has("xl/workbook.xml")) {
            support::set_error(error, "no workbook part in the archive: not an Excel workbook");
            return false;
        }
        workbook_part = "xl/workbook.xml";
    }
    const std::string base_dir = part_folder(workbook_part);
    auto rels = read_relationships(package, workbook_part);

    XmlPart workbook;
    if (!load_part(package, workbook_part, workbook, error)) return false;
    pugi::xml_node wb_root = workbook.doc.document_element();

    WorkbookContext ctx;
    ctx.date1904 = parse_xml_flag(attribute(child(wb_root, "workbookPr"), "date1904"));

    std::string strings_part = find_by_type(rels, "/sharedStrings");
    if (strings_part.empty() && package.has(base_dir + "sharedStrings.xml"))
        strings_part = base_dir + "sharedStrings.xml";
    if (!strings_part.empty() && package.has(strings_part) &&
        !read_shared_strings(package, strings_part, ctx, error))
        return false;

    std::string styles_part = find_by_type(rels, "/styles");
    if (styles_part.empty() && package.has(base_dir + "styles.xml")) styles_part = base_dir + "styles.xml";
    if (!styles_part.empty() && package.has(styles_part) && !read_styles(package, styles_part, ctx, error))
        return false;

    size_t workbook_budget = limits.max_workbook_cells;
    for (pugi::xml_node sheet_node : child(wb_root, "sheets").children()) {
        if (!named(sheet_node, "sheet")) continue;
        Sheet sheet;
        sheet.name = std::string(attribute(sheet_node, "name"));
        auto fail = [&](const std::string& why) {
            support::set_error(error, "sheet '" + sheet.name + "': " + why);
            return false;
        };
        auto rel = rels.find(std::string(relationship_id(sheet_node)));
        if (rel == rels.end()) return fail("no part for the sheet in the workbook's relationships");
        std::string why;
        detail::SheetGrid grid;
        if (!read_sheet(package, rel->second.target, ctx, limits.max_sheet_cells, tree_only, grid, &why))
            return fail(why);
        if (!grid.build(sheet.rows, limits.max_sheet_cells, &workbook_budget, &why)) return fail(why);
        out.push_back(std::move(sheet));
    }
    return true;
}

OoxmlPackage::Limits package_limits(const WorkbookLimits& limits) {
    return {limits.max_entry_bytes, limits.max_total_bytes};
}

bool starts_with_cfb_signature(const std::string& path) {
    static const unsigned char CFB[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head)) return false;
    return std::memcmp(head, CFB, sizeof CFB) == 0;
}

template <typename Body>
bool guarded(std::vector<Sheet>& out, std::string* error, Body body) {
    out.clear();
    std::string why;
    bool ok = false;
    ok = guard_reader(&why, [&] { return body(&why); });
    if (!ok) {
        out.clear();
        support::set_error(error, why.empty() ? "unreadable workbook" : why);
    }
    return ok;
}

bool read_bytes(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                const WorkbookLimits& limits, bool tree_only) {
    return guarded(out, error, [&](std::string* why) {
        OoxmlPackage::OpenError open_error;
        auto archive = OoxmlPackage::open_bytes(bytes, package_limits(limits),
                                                OoxmlPackage::Lookup::CaseFallback, &open_error);
        if (!archive) {
            *why = open_error.step == OoxmlPackage::OpenError::Step::Source
                       ? open_error.detail
                       : "not a readable xlsx (zip) file: " + open_error.detail;
            return false;
        }
        return read_package(*archive, out, why, limits, tree_only);
    });
}

}  // namespace

bool read_xlsx_bytes(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                     const WorkbookLimits& limits) {
    return read_bytes(bytes, out, error, limits, false);
}

bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error,
               const WorkbookLimits& limits) {
    // A legacy workbook saved under the new extension is read for what it is.
    if (starts_with_cfb_signature(path)) return read_xls(path, out, error);
    return guarded(out, error, [&](std::string* why) {
        OoxmlPackage::OpenError open_error;
        auto archive = OoxmlPackage::open_file(path, package_limits(limits),
                                               OoxmlPackage::Lookup::CaseFallback, &open_error);
        if (!archive) {
            *why = "not a readable xlsx (zip) file: " + open_error.detail;
            return false;
        }
        return read_package(*archive, out, why, limits);
    });
}

bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error) {
    return read_xlsx(path, out, error, WorkbookLimits{});
}

namespace detail {

bool read_xlsx_bytes_through_tree(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                                  const WorkbookLimits& limits) {
    return read_bytes(bytes, out, error, limits, true);
}

namespace {

std::string clock_text(int64_t hours, int64_t ms_in_hour) {
    char buf[64];
    int minutes = static_cast<int>(ms_in_hour / 60000);
    int seconds = static_cast<int>(ms_in_hour / 1000 % 60);
    int millis = static_cast<int>(ms_in_hour % 1000);
    if (millis) {
        std::snprintf(buf, sizeof buf, "%02lld:%02d:%02d.%03d000", static_cast<long long>(hours), minutes,
                      seconds, millis);
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02d:%02d", static_cast<long long>(hours), minutes, seconds);
    }
    return buf;
}

}  // namespace

std::optional<std::string> serial_to_text(double serial, bool date1904, SerialForm form) {
    constexpr int64_t MS_PER_DAY = 86'400'000;
    constexpr double MAX_DAYS = 3'000'000;  // past 9999-12-31 in either date system
    if (form == SerialForm::Number || !std::isfinite(serial) || serial < 0 || serial > MAX_DAYS)
        return std::nullopt;
    // Milliseconds, as Excel itself keeps them; finer digits are float noise.
    if (form == SerialForm::Elapsed) {
        int64_t ms = std::llround(serial * static_cast<double>(MS_PER_DAY));
        return clock_text(ms / 3'600'000, ms % 3'600'000);
    }
    double whole = std::floor(serial);
    int64_t days = static_cast<int64_t>(whole);
    int64_t ms = std::llround((serial - whole) * static_cast<double>(MS_PER_DAY));
    if (ms >= MS_PER_DAY) {
        ++days;
        ms -= MS_PER_DAY;
    }
    // A value below one day is a time of day, whatever the format says (as openpyxl reads it).
    if (days == 0) return clock_text(ms / 3'600'000, ms % 3'600'000);
    int64_t epoch;
    if (date1904) {
        epoch = support::days_from_civil(1904, 1, 1);
    } else {
        // The 1900 system counts a 29 February 1900 that never was: serials before it are one day off.
        epoch = support::days_from_civil(1899, 12, 30);
        if (days < 60) ++days;
    }
    const support::CivilDate date = support::civil_from_days(epoch + days);
    if (date.year > 9999) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u ", date.year, date.month, date.day);
    return std::string(buf) + clock_text(ms / 3'600'000, ms % 3'600'000);
}

SerialForm classify_format_code(std::string_view code) {
    bool date = false, time = false, month_or_minute = false, elapsed = false;
    for (size_t i = 0; i < code.size(); ++i) {
        char ch = code[i];
        if (ch == ';') break;  // the first section is the one positive numbers use
        if (ch == '"') {
            size_t end = code.find('"', i + 1);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (ch == '\\' || ch == '_' || ch == '*') {  // escaped char, padding, fill
            ++i;
            continue;
        }
        if (ch == '[') {
            size_t end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            std::string_view inner = code.substr(i + 1, end - i - 1);
            // [h], [mm], [ss]: elapsed time; other brackets are colours, locales, conditions.
            if (!inner.empty()) {
                char first = static_cast<char>(std::tolower(static_cast<unsigned char>(inner[0])));
                bool same = (first == 'h' || first == 'm' || first == 's') &&
                            std::all_of(inner.begin(), inner.end(), [&](char c) {
                                return std::tolower(static_cast<unsigned char>(c)) == first;
                            });
                if (same) elapsed = true;
            }
            i = end;
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(ch))) {
            case 'd':
            case 'y':
                date = true;
                break;
            case 'h':
            case 's':
                time = true;
                break;
            case 'm':
                month_or_minute = true;
                break;
            default:
                break;
        }
    }
    if (elapsed && !date) return SerialForm::Elapsed;
    if (date || time || month_or_minute) return SerialForm::DateTime;
    return SerialForm::Number;
}

void SheetGrid::add(uint32_t row, uint32_t col, RawCell cell) {
    cells.push_back({row, col, std::move(cell)});
}

bool SheetGrid::build(std::vector<std::vector<RawCell>>& rows, size_t max_cells, size_t* workbook_budget,
                      std::string* error) {
    rows.clear();
    if (cells.empty()) return true;
    auto before = [](const Entry& a, const Entry& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    };
    // Writers list cells in order; the merge sort would take a copy of them all for nothing.
    if (!std::is_sorted(cells.begin(), cells.end(), before))
        std::stable_sort(cells.begin(), cells.end(), before);
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].col == cells[i].col)
            continue;
        if (kept != i) cells[kept] = std::move(cells[i]);
        ++kept;
    }
    cells.resize(kept);

    const uint32_t first_row = cells.front().row;
    const uint32_t last_row = cells.back().row;
    uint32_t first_col = UINT32_MAX;
    for (const Entry& e : cells) first_col = std::min(first_col, e.col);

    // Blank rows count as one cell each, so a lone far-away row cannot blow up the layout.
    uint64_t laid_out = static_cast<uint64_t>(last_row - first_row) + 1;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 == cells.size() || cells[i + 1].row != cells[i].row)
            laid_out += static_cast<uint64_t>(cells[i].col - first_col);
    }
    if (laid_out > max_cells) {
        support::set_error(error, "more than " + std::to_string(max_cells) + " cells");
        return false;
    }
    if (workbook_budget) {
        if (laid_out > *workbook_budget) {
            support::set_error(error, "the workbook holds too many cells");
            return false;
        }
        *workbook_budget -= static_cast<size_t>(laid_out);
    }

    rows.assign(static_cast<size_t>(last_row - first_row) + 1, {});
    size_t i = 0;
    while (i < cells.size()) {
        size_t end = i;
        while (end < cells.size() && cells[end].row == cells[i].row) ++end;
        auto& row = rows[cells[i].row - first_row];
        row.resize(static_cast<size_t>(cells[end - 1].col - first_col) + 1);
        for (size_t k = i; k < end; ++k) row[cells[k].col - first_col] = std::move(cells[k].cell);
        i = end;
    }
    cells.clear();
    cells.shrink_to_fit();
    return true;
}

}  // namespace detail

}  // namespace orvex::io
