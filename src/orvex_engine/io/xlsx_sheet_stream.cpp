/*
 * Reads the cells of a sheet part in one forward pass over its XML text and adds them to a grid.
 * The loop in run hands each tag or stretch of text to a handler that moves the position past it.
 * A start tag gets a role from its parent's role and sets the current row or column, text collects
 * in the current cell, and the cell's end tag converts and stores it. The stack of open elements
 * ties these steps together. A false result from any step ends the pass, and the grid may then
 * hold only some of the cells, so the caller has to discard it.
 */
#include "orvex_engine/io/xlsx_cells.h"

#include <cstring>

namespace orvex::io::xlsx {
namespace {

bool is_xml_space(char c) {
    // Just the four characters XML counts as white space; isspace would also accept vertical tabs
    // and form feeds.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative. All of
    // them are accepted, so names with multi-byte UTF-8 characters pass without being decoded.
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
        // On failure out may already hold the text before the bad reference, so the caller must
        // not use it.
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
            // Only a lower-case x marks a hexadecimal reference. For #x41 the digits are 41 and cp
            // becomes 4 * 16 + 1 = 65, the letter A.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            uint32_t cp = 0;
            for (char c : digits) {
                const int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (d < 0) return false;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                // Checked after each digit, not once at the end: cp is at most 0x10FFFF before the
                // next multiplication, so a long run of digits cannot overflow 32 bits.
                if (cp > 0x10FFFF) return false;
            }
            // Zero and the surrogate range are not characters that a reference may name.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            if (cp < 0x10000) {
                append_utf8(out, cp);
            } else {
                // Four-byte UTF-8 form for code points beyond 0xFFFF. For 0x1F600 the four lines
                // give F0, 9F, 98 and 80.
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            return false;
        }
        // Decoded characters are not scanned again, so an escaped ampersand followed by lt; stays
        // as that text and does not become a less-than sign.
        i = semi + 1;
    }
    return true;
}

// Whether an XML declaration's pseudo-attributes leave the part in UTF-8.
bool declares_utf8(std::string_view decl) {
    const size_t at = decl.find("encoding");
    // XML without a stated encoding is UTF-8, given that no byte order mark says otherwise.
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
    // Setting bit 0x20 folds ASCII capitals to small letters: U is 0x55 and becomes 0x75, u. The
    // spelling without a hyphen is refused here, which merely sends the part to the tree reader.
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
        // Besides damage, this turns away UTF-16 text, where plain ASCII characters carry a zero
        // byte.
        if (std::memchr(xml.data(), '\0', xml.size())) return false;
        size_t p = 0;
        if (xml.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
        // The white space after xml matters: a processing instruction such as xml-stylesheet
        // begins with the same five characters and is refused in the loop below.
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
                // An empty stack after the root was seen means that a second root element is
                // starting.
                if (stack.empty() && root_seen) return false;
                root_seen = true;
                if (!start_tag(p)) return false;
            }
        }
        // Reaching the end is not enough: there must have been a root, and no element may still be
        // open.
        return root_seen && stack.empty();
    }

  private:
    // What an element means, judged by its name and its parent's role. A t is InlineText under
    // Inline, RunText under Run and Other elsewhere. Children of Other are Other too, so whole
    // foreign subtrees pass without touching the cell.
    enum class Role : uint8_t { Root, SheetData, Row, Cell, Value, Inline, InlineText, Run, RunText, Other };
    struct Open {
        // The name as written, prefix included, because the end tag has to repeat it exactly.
        std::string_view name;
        Role role;
        // Set by role_of when a child starts; text uses it to tell a sole blank run from one
        // beside child elements.
        bool has_children;
    };
    // Views into the sheet's text, with references still undecoded. The list describes the latest
    // start tag only.
    struct Attribute {
        std::string_view name;
        std::string_view raw;
    };

    static bool collects_text(Role role) {
        return role == Role::Value || role == Role::InlineText || role == Role::RunText;
    }

    // Returns an empty view and leaves p alone when no name starts there.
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
        // Absence is not a failure: the result is then true with present false and out empty.
        // Callers need both answers, since a missing r has a default while an undecodable one ends
        // the pass.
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
        // Outside the root element only white space is allowed.
        if (stack.empty()) return blank;
        Open& top = stack.back();
        if (!collects_text(top.role)) return true;
        // The tree parser turns line ends into line feeds.
        if (raw.find('\r') != std::string_view::npos) return false;
        // A blank run counts only as an element's sole content, as the tree parser keeps it.
        if (blank && (top.has_children || lt + 1 >= xml.size() || xml[lt + 1] != '/')) return true;
        // Decoding appends, so the t elements of several runs join in inline_text in document
        // order.
        return decode_xml_text(raw, top.role == Role::Value ? cell.value : cell.inline_text);
    }

    bool end_tag(size_t& p) {
        size_t q = p + 2;
        const std::string_view name = scan_name(q);
        if (name.empty() || stack.empty() || name != stack.back().name) return false;
        skip_space(q);
        if (q >= xml.size() || xml[q] != '>') return false;
        // Move past the tag before close, whose result decides whether the pass goes on.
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
            // No white space was skipped, so this attribute follows the tag name or the previous
            // value directly, which XML forbids.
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
            // A raw less-than sign is not allowed in an attribute value.
            if (raw.find('<') != std::string_view::npos) return false;
            attributes.push_back({attr, raw});
            q = end + 1;
        }
        p = q;
        if (!open(name)) return false;
        // An empty element gets no end tag, so it is closed at once. Otherwise it would stay on
        // the stack and become the parent of what follows.
        return !self_closing || close();
    }

    // Has to run before the new element is pushed, as it takes the top of the stack for the
    // parent. It also changes state: it marks the parent as having children and records the first
    // sheetData, is and v.
    Role role_of(std::string_view name) {
        const size_t colon = name.rfind(':');
        const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        if (stack.empty()) return Role::Root;
        Open& parent = stack.back();
        parent.has_children = true;
        switch (parent.role) {
            case Role::Root:
                // A later sheetData gets the role Other, so its rows are not read.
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
        // Pushed for each role, including Other, so that every end tag finds its partner.
        stack.push_back({name, role, false});
        bool present = false;
        if (role == Role::Row) {
            if (!find_attribute("r", present, scratch)) return false;
            if (present) {
                auto r = parse_unsigned<uint32_t>(scratch);
                // Row numbers count from 1. A zero would wrap when close subtracts 1.
                if (!r || *r == 0) return false;
                row_no = *r;
            } else {
                if (row_no == UINT32_MAX) return false;
                // A row without a number follows the previous one: after row 5 comes 6, and the
                // first row of a sheet is 1.
                ++row_no;
            }
            col_no = 0;
        } else if (role == Role::Cell) {
            if (!find_attribute("r", present, scratch)) return false;
            if (present) {
                auto col = column_of_reference(scratch);
                if (!col) return false;
                // Only the column is taken from the reference; the row stays that of the enclosing
                // row element. After C5 the column is 3, and a next cell without a reference gets
                // 4.
                col_no = *col;
            } else if (++col_no > MAX_COLUMN) {
                return false;
            }
            if (!find_attribute("t", present, type) || !find_attribute("s", present, style)) return false;
            // The same CellParts serves all cells in turn, so the previous cell's text and flags
            // have to go.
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
            // Done once when the whole is element ends, on the joined text of its runs and not on
            // each piece.
            cell.inline_text = unescape_ooxml(std::move(cell.inline_text));
        } else if (role == Role::Cell) {
            cell.type = type;
            cell.style = style;
            RawCell value = convert_cell(cell, ctx);
            if (value.kind == RawCell::Kind::Missing) return true;
            // Missing values were dropped above and do not count. The test precedes the add, so
            // this pass does not take the grid beyond max_cells.
            if (grid.size() >= max_cells) return false;
            // The sheet counts from 1 and the grid from 0: cell B3 has row 3 and column 2 and is
            // added at 2, 1.
            grid.add(row_no - 1, col_no - 1, std::move(value));
        }
        return true;
    }

    // Not owned: the stack and the attribute list hold views into this text, so it must stay
    // unchanged during the run.
    std::string_view xml;
    const WorkbookContext& ctx;
    size_t max_cells;
    detail::SheetGrid& grid;
    std::vector<Open> stack;
    std::vector<Attribute> attributes;
    bool sheet_data_seen = false;
    // Number of the latest row, counted from 1; 0 means that no row has started.
    uint32_t row_no = 0;
    uint32_t col_no = 0;
    CellParts cell;
    // Kept as members so their storage is reused from cell to cell. The type and style of a cell
    // wait here from its start tag until close.
    std::string type, style, scratch;
};

}  // namespace

bool read_sheet_text(std::string_view xml, const WorkbookContext& ctx, size_t max_cells,
                     detail::SheetGrid& grid) {
    // The state is not reset between runs, so each part gets a new SheetStream.
    return SheetStream(xml, ctx, max_cells, grid).run();
}

}  // namespace orvex::io::xlsx
