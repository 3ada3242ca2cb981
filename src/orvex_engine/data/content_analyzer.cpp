/*
 * Reads facts out of tagged entry texts: type, summary, raw lines, heading structures and link
 * settings. Much of it depends on trailer_start, which splits an entry into its content and the
 * link elements behind it, so that link elements quoted inside the content are not taken for the
 * entry's own. entry_type scans for markers and fixes the order in which types win; get_type and
 * get_meta share it. Raw lines come from one in-place routine that strips structures, links and
 * tags in a fixed order. Document structures are written in one exact JSON layout, which a fast
 * reader takes back before the general parser is tried.
 */
#include "orvex_engine/data/content_analyzer.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "support/big_buffer.h"
#include "support/json_escape.h"
#include "support/parallel.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace orvex {

namespace {

using markup::element_text;
using markup::find_element;
using markup::remove_elements;
using markup::remove_tags;

namespace text = support::text;

constexpr std::string_view SOURCE_PATH_OPEN = "<SourcePath>";
constexpr std::string_view SOURCE_PATH_CLOSE = "</SourcePath>";
constexpr std::string_view AUTO_REFRESH_OPEN = "<AutoRefresh>";
constexpr std::string_view AUTO_REFRESH_CLOSE = "</AutoRefresh>";
// Limits named CHARS count code points, not bytes; where a byte length is compared with one of
// them, it serves only as a cheap upper bound.
constexpr size_t LARGE_TEXT_CHARS = 5'000'000;
constexpr size_t PREVIEW_CHARS = 100'000;
constexpr size_t MAX_HEADING_CHARS = 160;
constexpr size_t MAX_CAPS_HEADING_CHARS = 80;

struct MainElement {
    std::string_view open;   // tag start, as written at the start of a line
    bool exact;              // open is the whole tag ("<Source>", "<Body>")
    std::string_view close;  // "" for the self-closing media element
};

constexpr std::array<MainElement, 7> MAIN_ELEMENTS = {{
    {"<SourceTable", false, "</SourceTable>"},
    {"<SourceDoc", false, "</SourceDoc>"},
    {"<SourceFile", false, "</SourceFile>"},
    {"<SourceMedia", false, ""},
    {"<SourceFolder", false, "</SourceFolder>"},
    {"<Source>", true, "</Source>"},
    {"<Body>", true, "</Body>"},
}};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts_with_at(std::string_view s, size_t pos, std::string_view part) {
    // The position is checked first because substr throws for a start beyond the end.
    return pos <= s.size() && s.substr(pos, part.size()) == part;
}

// A main element's opening tag at pos, or nullptr.
const MainElement* main_element_at(std::string_view s, size_t pos) {
    for (const auto& element : MAIN_ELEMENTS) {
        if (!starts_with_at(s, pos, element.open)) continue;
        // An exact entry includes its closing bracket, so nothing after it needs checking. The
        // others are prefixes and need a delimiter next, otherwise a longer tag name that begins
        // the same way would count as a main element.
        if (element.exact) return &element;
        size_t after = pos + element.open.size();
        if (after >= s.size()) return nullptr;
        char c = s[after];
        if (c == ' ' || c == '\t' || c == '>' || c == '/' || c == '\n' || c == '\r') return &element;
    }
    return nullptr;
}

std::string remove_link_elements(std::string_view s) {
    return remove_elements(remove_elements(s, SOURCE_PATH_OPEN, SOURCE_PATH_CLOSE), AUTO_REFRESH_OPEN,
                           AUTO_REFRESH_CLOSE);
}

// The text outside table opening lines and line-level merge markers: table
// opening tags reach to the end of their line (a table name may hold ">"), and
// so does the marker line of a merged table, whose JSON (merge instructions) may.
std::vector<markup::Span> outside_table_open_lines(std::string_view s) {
    constexpr std::string_view OPEN = "<SourceTable";
    constexpr std::string_view MERGED = "<!-- merged:";
    std::vector<markup::Span> spans;
    // A merge marker counts only at the very start of the text or right after a line break; one
    // quoted inside a cell is passed over.
    auto next_marker = [&](size_t from) {
        size_t at = s.find(MERGED, from);
        while (at != std::string_view::npos && at != 0 && s[at - 1] != '\n') at = s.find(MERGED, at + 1);
        return at;
    };
    size_t pos = 0;
    size_t m = next_marker(0);  // the next line-level marker
    while (pos < s.size()) {
        size_t o = s.find(OPEN, pos);
        // Refreshed only once it lies behind pos, so the text is not searched again for each table
        // tag.
        if (m != std::string_view::npos && m < pos) m = next_marker(pos);
        // npos is the largest size_t, so this picks the nearer of the two and also works when
        // either is absent.
        if (m < o) o = m;
        if (o == std::string_view::npos) break;
        if (o > pos) spans.emplace_back(pos, o);
        const size_t eol = s.find('\n', o);
        // The line break itself stays in the kept text, so the lines before and after the removed
        // one do not run together.
        pos = eol == std::string_view::npos ? s.size() : eol;
    }
    if (pos < s.size()) spans.emplace_back(pos, s.size());
    return spans;
}

// Hands each line of extract_raw_lines to line, worked in place on entry (see
// raw_lines_in_place); the views stay valid while entry is not changed.
template <class Line>
void each_raw_line_in_place(std::string& entry, const Line& line) {
    const size_t split = ContentAnalyzer::trailer_start(entry);
    // The trailer is cleaned into a string of its own before resize cuts it off the entry.
    const std::string trailer = remove_link_elements(std::string_view(entry).substr(split));
    entry.resize(split);
    for (const auto& [open, close] :
         {std::pair<std::string_view, std::string_view>{"<Structure>", "</Structure>"},
          {"<DocStructure>", "</DocStructure>"}}) {
        // remove_elements builds a new string, so the search first spares a large entry without
        // such an element that copy.
        if (entry.find(open) != std::string::npos) entry = remove_elements(entry, open, close);
    }
    entry += trailer;
    // Has to run before the general tag removal: a table name holding a closing bracket would end
    // the tag early there, and the rest of the name would be left as if it were a line of the
    // table.
    markup::keep_spans(entry, outside_table_open_lines(entry));
    markup::keep_spans(entry, markup::outside_tags(entry));

    const std::string_view body = text::strip_view(entry);
    size_t pos = 0;
    // The comparison includes equality so that the last line, which has no line break, is handled;
    // its eol is body.size(), and pos then moves past the end and stops the loop. An empty body
    // gives one empty line, which is not handed on.
    while (pos <= body.size()) {
        size_t eol = body.find('\n', pos);
        if (eol == std::string_view::npos) eol = body.size();
        const std::string_view one = body.substr(pos, eol - pos);
        // A line that starts with a printable ASCII byte is no blank line.
        const bool printable = !one.empty() && one[0] > ' ' && one[0] < '\x7F';
        if (printable || !text::strip_view(one).empty()) line(one);
        pos = eol + 1;
    }
}

// A copy of a whole entry to work on in place: a large one in huge pages,
// which it fills far faster than it would fault in small ones.
std::string working_copy(std::string_view content) {
    std::string copy;
    support::fill_string(copy, content.size(), [content](char* data, size_t n) {
        std::memcpy(data, content.data(), n);
        return n;
    });
    return copy;
}

// Words separated by Unicode white space, without materialising them.
size_t count_words(std::string_view s) {
    size_t words = 0;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool space = false;
        size_t len = 1;
        if (c < 0x80) {
            space = text::is_space(c);
        } else if (c >= 0xC0 && c < 0xF8) {
            // need is the number of continuation bytes after the lead byte, and the mask keeps the
            // lead's payload: five bits for one, four for two, three for three. For the bytes C2
            // A0, 2 shifted by six plus 20 hex gives U+00A0.
            size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            char32_t value = c & (0x3F >> need);
            // The whole sequence must lie inside the text; one cut off at the end is treated like
            // invalid bytes.
            bool ok = i + need < s.size();
            for (size_t k = 1; ok && k <= need; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                value = (value << 6) | (cc & 0x3F);
            }
            // Invalid bytes count as word characters, one byte at a time.
            if (ok) {
                space = text::is_space(value);
                len = need + 1;
            }
        }
        if (space) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
        i += len;
    }
    return words;
}

// Matches do not overlap. The part must not be empty, or the search would stay at one place
// without end.
size_t count_occurrences(std::string_view s, std::string_view part) {
    size_t count = 0;
    for (size_t pos = s.find(part); pos != std::string_view::npos; pos = s.find(part, pos + part.size()))
        ++count;
    return count;
}

// No value stands alike for a missing element, text that does not parse and JSON that is not an
// array, so callers need only one test.
std::optional<support::json> parse_element_json(std::string_view content, std::string_view open,
                                                std::string_view close) {
    auto span = find_element(content, open, close);
    if (!span) return std::nullopt;
    auto parsed = support::parse_json(content.substr(span->first, span->second - span->first));
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return parsed;
}

std::optional<long long> whole_number(const support::json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    return std::nullopt;
}

// A missing or null field gives an empty text; a value that is not a string gives its JSON text,
// so the number 5 becomes "5".
std::string text_field(const support::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return support::dump_json(*it);
}

// Guesses a heading level from the look of one stripped line, or -1 for no heading. The numbered
// test comes first, so "2.1 SCOPE" is level 2 by its number and not level 1 by its capitals.
int classify_heading(const std::string& line) {
    static const support::Regex NUMBERED(R"(^(\d+(?:\.\d+)*)\s+.+)");
    if (auto m = NUMBERED.match(line)) {
        std::string number = m->group(1);
        int groups = static_cast<int>(count_occurrences(number, ".")) + 1;
        return groups > 3 ? 3 : groups;
    }
    size_t length = text::length(line);
    // Text without letters also equals its upper case, so the loop below asks for at least one
    // ASCII capital; a line such as "----" is no heading.
    if (length <= MAX_CAPS_HEADING_CHARS && text::upper(line) == line) {
        for (char c : line) {
            if (c >= 'A' && c <= 'Z') return 1;
        }
    }
    if (length >= 3 && length <= MAX_CAPS_HEADING_CHARS) {
        std::string first = text::slice(line, 0, 1);
        // The second comparison excludes digits, signs and scripts without case, whose upper and
        // lower forms are the same.
        if (text::upper(first) == first && text::lower(first) != first) return 2;
    }
    return -1;
}

}  // namespace

// ---- JSON helpers ----

support::json to_json(const ContentMeta& meta) {
    support::json j = support::json::object();
    j["type"] = meta.type;
    j["info"] = meta.info;
    j["details"] = meta.details;
    j["has_structure"] = meta.has_structure;
    j["has_source"] = meta.has_source;
    j["auto_refresh"] = meta.auto_refresh;
    return j;
}

support::json to_json(const StructureEntry& entry) {
    support::json j = support::json::object();
    j["level"] = entry.level;
    j["text"] = entry.text;
    // An absent page and an unknown page stay distinct: the key is left out for the first and
    // written as null for the second. structure_entry_from_json restores both.
    if (entry.has_page) j["page"] = entry.page ? support::json(*entry.page) : support::json(nullptr);
    return j;
}

support::json to_json(const DocStructureNode& node) {
    support::json j = support::json::object();
    j["id"] = node.id;
    j["style_name"] = node.style_name;
    j["level"] = node.level;
    j["text"] = node.text;
    j["start_offset"] = node.start_offset;
    j["end_offset"] = node.end_offset;
    return j;
}

namespace {

// A reader of the one layout doc_structure_json writes. Its strings and
// numbers decode as the JSON parser decodes them; any other layout, and
// anything the parser refuses (a raw control or non-ASCII byte, a lone
// surrogate, a leading zero), stops it.
class WrittenStructure {
  public:
    explicit WrittenStructure(std::string_view text) : s(text) {}

    // Gives nothing at the first difference from the expected layout, and get_doc_structure then
    // uses the general parser. An empty result vector therefore means a genuine empty array, not a
    // failure.
    std::optional<std::vector<DocStructureNode>> read() {
        std::vector<DocStructureNode> nodes;
        if (!take("[")) return std::nullopt;
        if (take("]")) return at == s.size() ? std::optional(std::move(nodes)) : std::nullopt;
        for (;;) {
            DocStructureNode node;
            long long level = 0;
            // The chain follows the exact key order and spacing of doc_structure_json, and take
            // moves on only when its literal matches. A change to either side needs the same
            // change to the other, or this reader will refuse the text.
            if (!(take("{\"id\": ") && string(node.id) && take(", \"style_name\": ") &&
                  string(node.style_name) && take(", \"level\": ") && integer(level) &&
                  take(", \"text\": ") && string(node.text) && take(", \"start_offset\": ") &&
                  integer(node.start_offset) && take(", \"end_offset\": ") && integer(node.end_offset) &&
                  take("}")))
                return std::nullopt;
            // Keeps the cast to int in range; a level outside these bounds is left to the general
            // parser.
            if (level < -1000000 || level > 1000000) return std::nullopt;
            node.level = static_cast<int>(level);
            nodes.push_back(std::move(node));
            if (take("]")) break;
            if (!take(", ")) return std::nullopt;
        }
        // Anything after the closing bracket, even a blank, is another layout.
        if (at != s.size()) return std::nullopt;
        return nodes;
    }

  private:
    bool take(std::string_view literal) {
        // at never exceeds s.size(), which compare requires; near the end it compares the shorter
        // rest, which then differs from the literal.
        if (s.compare(at, literal.size(), literal) != 0) return false;
        at += literal.size();
        return true;
    }
    bool integer(long long& out) {
        const size_t from = at;
        if (at < s.size() && s[at] == '-') ++at;
        const size_t digits = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        // At most 15 digits surely fit a long long. Longer numbers are not judged here but left to
        // the parser.
        if (at == digits || at - digits > 15) return false;
        if (s[digits] == '0' && at - digits > 1) return false;  // JSON has no leading zeros
        return std::from_chars(s.data() + from, s.data() + at, out).ec == std::errc();
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Reads the four hex digits of a Unicode escape as one UTF-16 unit, with the first digit the
    // most significant.
    bool unit(unsigned& out) {
        if (at + 4 > s.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s[at++]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    // Decodes one quoted string: copies plain stretches whole and handles an escape between them.
    // On failure, out may hold a partial text, which does no harm because read drops the node.
    bool string(std::string& out) {
        if (!take("\"")) return false;
        for (;;) {
            // One pass to the closing quote or an escape, refusing a raw
            // control or non-ASCII byte (a DEL is taken as it is).
            size_t stop = at;
            for (;;) {
                stop += support::json_text::plain_prefix(s.substr(stop));
                if (stop < s.size() && s[stop] == '\x7f') {
                    ++stop;
                    continue;
                }
                break;
            }
            // The scan stops at a quote or a backslash in a well-formed string; the end of the
            // text or another byte means this reader gives up.
            if (stop == s.size() || (s[stop] != '"' && s[stop] != '\\')) return false;
            out.append(s.substr(at, stop - at));
            at = stop + 1;
            if (s[stop] == '"') return true;
            if (at >= s.size()) return false;
            const char e = s[at++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!unit(cp)) return false;
                    // A low surrogate can only follow a high one, so one met here stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (!take("\\u") || !unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Joins a surrogate pair into one code point: D83D and DE00 give 10000 +
                        // F400 + 200 = 1F600, all in hex.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return false;
            }
        }
    }

    std::string_view s;
    size_t at = 0;
};

}  // namespace

// Writes the nodes in the layout that WrittenStructure reads, down to the blanks after colons and
// commas. Other valid JSON would still load, but only through the slower general parser.
std::string doc_structure_json(const std::vector<DocStructureNode>& nodes) {
    // Room for the usual text: keys, numbers and separators take under 128
    // bytes a node, and the strings grow only when they need escapes.
    size_t size = 2;
    for (const DocStructureNode& node : nodes)
        size += 128 + node.id.size() + node.style_name.size() + node.text.size();
    std::string out;
    out.reserve(size);
    // The one layout dump_json gives these nodes, written straight out: the
    // stream's bookkeeping costs more than the text for thousands of them.
    auto string = [&out](std::string_view text) {
        // Printable ASCII without a quote or a backslash needs no escape; the
        // writer escapes the rest, into a string of its own.
        if (support::json_text::plain_prefix(text) == text.size()) {
            out += '"';
            out += text;
            out += '"';
            return;
        }
        std::string escaped;
        support::append_json_string(escaped, text);
        out += escaped;
    };
    auto number = [&out](long long value) {
        // The longest long long, with its sign, takes 20 characters, so to_chars cannot run out of
        // room and its error code is not checked.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    };
    out += '[';
    for (size_t i = 0; i < nodes.size(); ++i) {
        const DocStructureNode& node = nodes[i];
        out += i == 0 ? "{\"id\": " : ", {\"id\": ";
        string(node.id);
        out += ", \"style_name\": ";
        string(node.style_name);
        out += ", \"level\": ";
        number(node.level);
        out += ", \"text\": ";
        string(node.text);
        out += ", \"start_offset\": ";
        number(node.start_offset);
        out += ", \"end_offset\": ";
        number(node.end_offset);
        out += '}';
    }
    out += ']';
    return out;
}

support::json to_json(const std::vector<StructureEntry>& entries) {
    support::json j = support::json::array();
    for (const auto& e : entries) j.push_back(to_json(e));
    return j;
}

support::json to_json(const std::vector<DocStructureNode>& nodes) {
    support::json j = support::json::array();
    for (const auto& n : nodes) j.push_back(to_json(n));
    return j;
}

// An entry needs a whole-number level, and without one it is refused; a missing text only leaves
// the field empty.
std::optional<StructureEntry> structure_entry_from_json(const support::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto level = value.find("level");
    if (level == value.end()) return std::nullopt;
    auto number = whole_number(*level);
    if (!number) return std::nullopt;
    StructureEntry entry;
    entry.level = static_cast<int>(*number);
    entry.text = text_field(value, "text");
    auto page = value.find("page");
    if (page != value.end()) {
        entry.has_page = true;
        // A page that is present but not a whole number, such as null, keeps has_page set and the
        // page itself empty.
        if (auto p = whole_number(*page)) entry.page = static_cast<int>(*p);
    }
    return entry;
}

// More lenient than structure_entry_from_json: only a value that is no object is refused. A level
// that is missing or not whole keeps the node's default, and such offsets end up as the default or
// 0.
std::optional<DocStructureNode> doc_structure_node_from_json(const support::json& value) {
    if (!value.is_object()) return std::nullopt;
    DocStructureNode node;
    node.id = text_field(value, "id");
    node.style_name = text_field(value, "style_name");
    if (auto it = value.find("level"); it != value.end()) {
        if (auto n = whole_number(*it)) node.level = static_cast<int>(*n);
    }
    node.text = text_field(value, "text");
    if (auto it = value.find("start_offset"); it != value.end())
        node.start_offset = whole_number(*it).value_or(0);
    if (auto it = value.find("end_offset"); it != value.end())
        node.end_offset = whole_number(*it).value_or(0);
    return node;
}

// ---- ContentAnalyzer ----

size_t ContentAnalyzer::trailer_start(std::string_view content) {
    for (size_t line = 0; line < content.size();) {
        size_t pos = line;
        while (pos < content.size() && (content[pos] == ' ' || content[pos] == '\t')) ++pos;
        if (const MainElement* element = main_element_at(content, pos)) {
            if (element->close.empty()) {
                // The media element closes itself, so the trailer begins right after the first
                // closing mark behind it. If that mark is missing, the end of the line stands in
                // for it.
                size_t end = content.find("/>", pos);
                if (end != std::string_view::npos) return end + 2;
                size_t eol = content.find('\n', pos);
                return eol == std::string_view::npos ? content.size() : eol;
            }
            // The last closing tag is taken, so content that quotes its own closing tag is not cut
            // there. If there is none behind the opening tag, the element is unfinished and the
            // whole text counts as content.
            size_t close = content.rfind(element->close);
            if (close == std::string_view::npos || close < pos + element->open.size()) return content.size();
            return close + element->close.size();
        }
        size_t eol = content.find('\n', line);
        if (eol == std::string_view::npos) break;
        line = eol + 1;
    }

    // No main element (an error text): only link elements that end the text, each
    // on a line of its own, form the trailer.
    size_t end = content.size();
    // Each round peels one link element off the end, of either kind and in either order, until
    // none fits. end is always the start of what has been peeled so far.
    bool found = false;
    for (;;) {
        size_t p = end;
        while (p > 0 && is_ascii_space(content[p - 1])) --p;
        bool matched = false;
        for (auto [open, close] : {std::pair{SOURCE_PATH_OPEN, SOURCE_PATH_CLOSE},
                                   std::pair{AUTO_REFRESH_OPEN, AUTO_REFRESH_CLOSE}}) {
            if (p < close.size() || content.substr(p - close.size(), close.size()) != close) continue;
            size_t close_at = p - close.size();
            // The nearest opening tag before the closing one is the match. The check after it
            // refuses an opening tag that would overlap the closing one.
            size_t open_at = content.rfind(open, close_at);
            if (open_at == std::string_view::npos || open_at + open.size() > close_at) continue;
            size_t line_start = open_at;
            while (line_start > 0 && (content[line_start - 1] == ' ' || content[line_start - 1] == '\t'))
                --line_start;
            // Other text in front of the element on its line means that it is quoted in a
            // sentence, and then it is not part of the trailer.
            if (line_start != 0 && content[line_start - 1] != '\n') continue;
            end = line_start;
            matched = true;
            break;
        }
        if (!matched) break;
        found = true;
    }
    // Without a link element, white space at the end stays with the content. With one, the white
    // space before it goes to the trailer: "oops", a line break and a link element give 4.
    if (!found) return content.size();
    while (end > 0 && is_ascii_space(content[end - 1])) --end;
    return end;
}

// Collects the link elements of the trailer in the order they stand, each with a line break in
// front, so the result can be appended directly to another text. Other trailer text is left out,
// and no links give an empty string.
std::string ContentAnalyzer::link_lines(std::string_view content) {
    const std::string_view trailer = content.substr(trailer_start(content));
    std::string out;
    size_t pos = 0;
    for (;;) {
        std::optional<std::pair<size_t, size_t>> first;
        std::string_view open, close;
        for (auto [o, c] : {std::pair{SOURCE_PATH_OPEN, SOURCE_PATH_CLOSE},
                            std::pair{AUTO_REFRESH_OPEN, AUTO_REFRESH_CLOSE}}) {
            auto span = find_element(trailer, o, c, pos);
            // Both kinds are searched from pos and the earlier one is taken, which keeps the
            // original order when they are mixed.
            if (span && (!first || span->first < first->first)) {
                first = span;
                open = o;
                close = c;
            }
        }
        if (!first) break;
        out += '\n';
        out.append(open);
        out.append(trailer.substr(first->first, first->second - first->first));
        out.append(close);
        pos = first->second + close.size();
    }
    return out;
}

// Link lines in the new text win as a whole; the previous ones are not merged with them, even when
// the new text has only one of the two kinds.
std::string ContentAnalyzer::keep_link_lines(std::string_view previous, std::string_view new_content) {
    std::string out(new_content);
    if (!link_lines(new_content).empty()) return out;
    out += link_lines(previous);
    return out;
}

std::string ContentAnalyzer::without_link_lines(std::string_view content) {
    const size_t split = trailer_start(content);
    const std::string_view trailer = content.substr(split);
    // The common case without links returns the text unchanged, white space at its end included.
    if (trailer.find(SOURCE_PATH_OPEN) == std::string_view::npos &&
        trailer.find(AUTO_REFRESH_OPEN) == std::string_view::npos)
        return std::string(content);
    // Trailer text that is not a link element survives, together with the line breaks around it;
    // only a remainder that is entirely blank is dropped.
    std::string rest = remove_link_elements(trailer);
    std::string out(content.substr(0, split));
    // The line breaks in front of the link lines go with them.
    if (!text::strip(rest).empty()) out += rest;
    return out;
}

namespace {

// The markers anywhere in an entry that decide its type.
struct SourceMarkers {
    bool folder = false, doc = false, table = false;
};

constexpr std::string_view SOURCE_MARK = "<Source";
// The longest marker read after SOURCE_MARK ("Folder").
constexpr size_t MARK_TAIL = 6;

// The markers that start in [from, to), in one pass over the bytes (a marker
// starting there may end past `to`).
SourceMarkers markers_in(std::string_view content, size_t from, size_t to) {
    SourceMarkers found;
    // The block is widened by 7 + 6 - 1 = 12 bytes, so a marker of 13 bytes that starts on the
    // last byte before to is still read whole. A marker seen by two neighbouring blocks does no
    // harm, because the results are only flags.
    const std::string_view part =
        content.substr(from, std::min(content.size(), to + SOURCE_MARK.size() + MARK_TAIL - 1) - from);
    for (size_t at = part.find(SOURCE_MARK); at != std::string_view::npos;
         at = part.find(SOURCE_MARK, at + 1)) {
        const std::string_view rest = part.substr(at + SOURCE_MARK.size());
        if (rest.starts_with("Folder")) {
            found.folder = true;  // decides the type whatever else there is
            // doc and table may be incomplete after this break, so users must test folder first,
            // as entry_type does.
            break;
        }
        found.doc |= rest.starts_with("Doc");
        found.table |= rest.starts_with("Table");
    }
    return found;
}

// Entries this large are searched in blocks side by side: a table of a
// million rows is typed at every open, and the search reads all of it.
constexpr size_t PARALLEL_MARKER_BYTES = size_t{8} << 20;

SourceMarkers source_markers(std::string_view content) {
    const size_t threads =
        content.size() < PARALLEL_MARKER_BYTES ? 1 : std::max<size_t>(1, support::loader_threads());
    if (threads == 1) return markers_in(content, 0, content.size());
    std::vector<SourceMarkers> blocks(threads);
    support::run_parallel(threads, [&](size_t i) {
        // The bounds meet without gaps: 10 bytes in 3 blocks give 0 to 3, 3 to 6 and 6 to 10. Each
        // block writes only its own slot, so no lock is needed.
        blocks[i] = markers_in(content, content.size() * i / threads, content.size() * (i + 1) / threads);
    });
    SourceMarkers found;
    for (const SourceMarkers& block : blocks) {
        found.folder |= block.folder;
        found.doc |= block.doc;
        found.table |= block.table;
    }
    return found;
}

// The type of a non-empty entry, decided from its markers alone; `chars` gets
// the code point count when the large-text check needed it, else 0.
std::string_view entry_type(std::string_view content, size_t& chars) {
    // The order of the tests is the rule: folder, large text, document, table, mail, plain text.
    // Moving one changes the type of entries that carry several markers.
    chars = 0;
    const SourceMarkers markers = source_markers(content);
    if (markers.folder) return "Folder";
    // Byte length bounds the code point count from above, so most texts skip
    // the count; a table, a document or mail never counts as large text.
    if (content.size() > LARGE_TEXT_CHARS) {
        const std::string head200 = text::slice(content, 0, 200);
        const std::string head5000 = text::slice(content, 0, 5000);
        if (!text::contains(head200, "<SourceDoc") && !text::contains(head200, "<SourceTable") &&
            !text::contains(head5000, "From: ")) {
            chars = text::length(content);
            if (chars > LARGE_TEXT_CHARS) return "Large Text";
        }
    }
    if (markers.doc) return "Structured Doc";
    if (markers.table) return "Table";
    // Both mail header names have to occur somewhere; one alone is common in ordinary text.
    if (text::contains(content, "From: ") && text::contains(content, "Date: ")) return "Email Archive";
    return "Text Doc";
}

}  // namespace

std::string ContentAnalyzer::get_type(std::string_view content) {
    size_t chars = 0;
    // An empty text has no markers to judge, so it gets the type a default ContentMeta carries,
    // the same as get_meta returns for it.
    return content.empty() ? ContentMeta{}.type : std::string(entry_type(content, chars));
}

// Fills the summary shown for an entry, one branch for each type. Folders return before the link
// flags are read, so theirs keep their defaults.
ContentMeta ContentAnalyzer::get_meta(std::string_view content) {
    ContentMeta meta;
    if (content.empty()) return meta;
    size_t chars = 0;
    const std::string_view type = entry_type(content, chars);
    if (type == "Folder") {
        meta.type = "Folder";
        meta.info = "Folder";
        return meta;
    }

    std::string_view trailer = content.substr(trailer_start(content));
    meta.has_source = find_element(trailer, SOURCE_PATH_OPEN, SOURCE_PATH_CLOSE).has_value();
    // Only these two spellings count here, without blanks inside the element.
    // get_auto_refresh_status is more lenient: it strips the value and ignores case.
    meta.auto_refresh = text::contains(trailer, "<AutoRefresh>True</AutoRefresh>") ||
                        text::contains(trailer, "<AutoRefresh>true</AutoRefresh>");

    if (type == "Large Text") {
        meta.type = "Large Text";
        // chars is set whenever the type is this one, because entry_type had to count to decide
        // it; for other types it may be 0.
        meta.info = text::with_commas(chars) + " Chars";
        return meta;
    }

    if (type == "Structured Doc") {
        meta.type = "Structured Doc";
        meta.has_structure = true;
        size_t words = 0;
        if (auto body = find_element(content, "<Body>", "</Body>")) {
            words = count_words(content.substr(body->first, body->second - body->first));
        } else {
            // A document of plain text only (a digest, a linked text file):
            // its words are those of the text between the tags.
            words = count_words(remove_tags(content.substr(0, trailer_start(content))));
        }
        meta.info = text::with_commas(words) + " Words";
        auto structure = get_structure(content);
        size_t level1 = 0, level0 = 0;
        for (const auto& e : structure) {
            if (e.level == 1) ++level1;
            if (e.level == 0) ++level0;
        }
        // Level 1 headings are the sections; when there are none, the level 0 entries are counted
        // in their place.
        size_t sections = level1 > 0 ? level1 : level0;
        meta.details = {std::to_string(structure.size()) + " Headers",
                        std::to_string(sections) + " Sections"};
        return meta;
    }

    if (type == "Table") {
        meta.type = "Table";
        // Counted in place on one copy: a large table's cards and pickers ask
        // on the window thread.
        std::string lines_text = working_copy(content);
        size_t lines = 0;
        std::vector<std::string> headers;
        each_raw_line_in_place(lines_text, [&](std::string_view line) {
            // The first raw line is the header, and only it is split. A header of two names
            // followed by two lines gives "2 Rows | 2 Cols".
            if (lines++ == 0) headers = text::split(line, "|");
        });
        // Without any line, lines - 1 would wrap round to a huge number.
        const size_t rows = lines == 0 ? 0 : lines - 1;
        meta.info = std::to_string(rows) + " Rows | " + std::to_string(headers.size()) + " Cols";
        for (size_t i = 0; i < headers.size() && i < 5; ++i) meta.details.push_back(headers[i]);
        return meta;
    }

    if (type == "Email Archive") {
        meta.type = "Email Archive";
        // Lines with an address directly after the name are taken off the count: 5 hits of which 2
        // are followed by an angle bracket give 3. The subtraction is signed, and a result below 1
        // falls back to counting message ids.
        long long count = static_cast<long long>(count_occurrences(content, "From: ")) -
                          static_cast<long long>(count_occurrences(content, "From: <"));
        if (count < 1) count = static_cast<long long>(count_occurrences(content, "Message-ID:"));
        meta.info = "~" + std::to_string(count) + " Emails";
        meta.details = {"Mbox Export"};
        return meta;
    }

    meta.type = "Text Doc";
    size_t split = trailer_start(content);
    std::string cleaned;
    // Cuts the content at a code point boundary. If the limit falls inside the content, the
    // trailer lies beyond the preview and is not added; otherwise its text without links follows.
    size_t main_limit = text::byte_offset(content.substr(0, split), PREVIEW_CHARS);
    cleaned.append(content.substr(0, main_limit));
    if (main_limit == split) cleaned.append(remove_link_elements(content.substr(split)));
    // Content and trailer together may exceed the limit again, so the joined text is cut once
    // more.
    std::string preview = text::slice(cleaned, 0, PREVIEW_CHARS);
    size_t words = count_words(remove_tags(preview));
    // The byte length is compared first, which spares short texts the count. The whole entry is
    // measured, tags and links included, not the cleaned preview.
    bool longer = content.size() > PREVIEW_CHARS && text::length(content) > PREVIEW_CHARS;
    meta.info =
        longer ? ">" + text::with_commas(words) + " Words (Preview)" : text::with_commas(words) + " Words";
    return meta;
}

// Works on a copy and returns independent strings, so the caller's text stays as it was;
// raw_lines_in_place gives the same lines without copying them.
std::vector<std::string> ContentAnalyzer::extract_raw_lines(std::string_view content) {
    std::string entry = working_copy(content);
    std::vector<std::string> lines;
    each_raw_line_in_place(entry, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

// Rewrites text down to its visible content and returns views into it. The caller must keep the
// string alive and unchanged while it uses the lines, and cannot read the original entry from it
// afterwards.
std::vector<std::string_view> ContentAnalyzer::raw_lines_in_place(std::string& text) {
    std::vector<std::string_view> lines;
    each_raw_line_in_place(text, [&lines](std::string_view line) { lines.push_back(line); });
    return lines;
}

std::vector<StructureEntry> ContentAnalyzer::get_structure(std::string_view content) {
    std::vector<StructureEntry> entries;
    auto parsed = parse_element_json(content, "<Structure>", "</Structure>");
    if (!parsed) return entries;
    for (const auto& item : *parsed) {
        // An item that does not convert is skipped and the rest is kept, so the result may be
        // shorter than the array.
        if (auto e = structure_entry_from_json(item)) entries.push_back(std::move(*e));
    }
    return entries;
}

std::vector<DocStructureNode> ContentAnalyzer::get_doc_structure(std::string_view content) {
    // Text in the loader's own layout is read directly (its strings and
    // numbers decode as any JSON parser decodes them); anything else goes
    // through the JSON parser.
    if (const auto span = find_element(content, "<DocStructure>", "</DocStructure>")) {
        const std::string_view json = content.substr(span->first, span->second - span->first);
        // The fast reader takes all nodes or none, so the fallback below starts afresh and never
        // mixes the two results.
        if (std::optional<std::vector<DocStructureNode>> written = WrittenStructure(json).read())
            return std::move(*written);
    }
    std::vector<DocStructureNode> nodes;
    auto parsed = parse_element_json(content, "<DocStructure>", "</DocStructure>");
    if (!parsed) return nodes;
    for (const auto& item : *parsed) {
        if (auto n = doc_structure_node_from_json(item)) nodes.push_back(std::move(*n));
    }
    return nodes;
}

std::optional<std::string> ContentAnalyzer::get_source_path(std::string_view content) {
    // Searching only the trailer keeps a path element quoted in the content from being taken for
    // the entry's own.
    std::string_view trailer = content.substr(trailer_start(content));
    auto span = find_element(trailer, SOURCE_PATH_OPEN, SOURCE_PATH_CLOSE);
    if (!span) return std::nullopt;
    return text::strip(trailer.substr(span->first, span->second - span->first));
}

bool ContentAnalyzer::get_auto_refresh_status(std::string_view content) {
    std::string_view trailer = content.substr(trailer_start(content));
    auto span = find_element(trailer, AUTO_REFRESH_OPEN, AUTO_REFRESH_CLOSE);
    if (!span) return false;
    return text::lower(text::strip(trailer.substr(span->first, span->second - span->first))) == "true";
}

// Rewrites one flag in the trailer. The old element is removed first, so repeated calls do not
// pile up copies, and false is expressed by leaving the element out. The content before the
// trailer is not searched, so the same tag quoted there remains.
std::string ContentAnalyzer::set_flag(std::string_view content, std::string_view tag, bool value) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t split = trailer_start(content);
    std::string result(content.substr(0, split));
    result += remove_elements(content.substr(split), open, close);
    // White space at both ends of the whole text goes, so the new element lands on the line
    // directly after the last text.
    result = text::strip(result);
    if (value) result += "\n" + open + "True" + close;
    return result;
}

// Puts a new first line into the first table found. Without a complete table element the text
// comes back unchanged. Otherwise the result is the table element alone: text before its opening
// tag or after its closing tag is not in it, link lines included, so a caller that needs those has
// to add them again, for example with keep_link_lines.
std::string ContentAnalyzer::replace_headers(std::string_view content, std::string_view new_header_str) {
    constexpr std::string_view OPEN = "<SourceTable";
    constexpr std::string_view CLOSE = "</SourceTable>";
    size_t open_at = content.find(OPEN);
    if (open_at == std::string_view::npos) return std::string(content);
    // The last closing tag, so that a cell quoting the closing tag does not cut the table.
    size_t close_at = content.rfind(CLOSE);
    if (close_at == std::string_view::npos || close_at < open_at + OPEN.size()) return std::string(content);

    size_t tag_end = content.find('\n', open_at);
    // The opening tag normally reaches to the end of its line, which lets a table name hold a
    // closing bracket. For a table written on one line, the first closing bracket ends the tag
    // instead.
    if (tag_end == std::string_view::npos || tag_end > close_at) {
        size_t gt = content.find('>', open_at);
        if (gt == std::string_view::npos || gt >= close_at) return std::string(content);
        tag_end = gt + 1;
    }
    std::string_view tag = content.substr(open_at, tag_end - open_at);
    std::string inner = text::strip(content.substr(tag_end, close_at - tag_end));
    std::vector<std::string> lines = text::split(inner, "\n");
    // Relies on split giving at least one part, even for an empty table; the new header then
    // becomes its only line.
    lines[0] = std::string(new_header_str);

    std::string out(tag);
    out += "\n";
    out += text::join(lines, "\n");
    out += "\n";
    out += CLOSE;
    return out;
}

// Builds a heading list for text that carries no structure of its own, by judging each line with
// classify_heading. Lines over 160 characters are passed over as running text.
std::vector<StructureEntry> ContentAnalyzer::infer_structure_from_text(std::string_view full_text) {
    std::vector<StructureEntry> entries;
    if (full_text.empty()) return entries;
    std::set<std::pair<int, std::string>> seen;
    for (const auto& raw : text::splitlines(full_text)) {
        std::string line = text::strip(raw);
        if (line.empty() || text::length(line) > MAX_HEADING_CHARS) continue;
        int level = classify_heading(line);
        if (level < 0) continue;
        // The same text at the same level is kept only once, at its first place, so a title
        // repeated on each page gives one entry.
        if (!seen.insert({level, line}).second) continue;
        StructureEntry entry;
        entry.level = level;
        entry.text = std::move(line);
        entries.push_back(std::move(entry));
    }
    // One or two hits are too weak a sign of real headings, so fewer than three count as no
    // structure.
    if (entries.size() < 3) entries.clear();
    return entries;
}

}  // namespace orvex
