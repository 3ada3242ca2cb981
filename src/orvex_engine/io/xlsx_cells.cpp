/*
 * Turns the XML of an xlsx worksheet into typed cells in a grid. read_sheet_cells walks the rows
 * and cells in document order and works out their positions; each cell is reduced to CellParts,
 * from which convert_cell picks a value by type, text and style. Numbers whose style has a date or
 * time form pass through serial_to_text, and the two format functions at the end sort number
 * formats into those forms. The functions keep no state of their own: shared strings, style forms
 * and the date system come in through WorkbookContext, which has to be filled before cells are
 * converted.
 */
#include "orvex_engine/io/xlsx_cells.h"

#include "support/civil_date.h"
#include "support/error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvex::io {
namespace xlsx {

// "x:row" gives "row", and a name without a colon comes back whole. The view points into the name
// passed in, so it lives no longer than that.
std::string_view local_name(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Elements are matched by local name: some writers put every element under a prefix.
bool named(const pugi::xml_node& node, std::string_view local) {
    // The type test is needed because processing instructions have names too.
    return node.type() == pugi::node_element && local_name(node.name()) == local;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node c : parent.children()) {
        if (named(c, local)) return c;
    }
    // An empty node tests false and has no children, so callers can loop over the result without
    // checking it first.
    return {};
}

std::string_view attribute(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == local) return a.value();
    }
    return {};
}

// Needed beside attribute(), which gives an empty view both for an absent attribute and for an
// empty one. read_sheet_cells treats these differently: without r a row is numbered by position,
// with an empty r it is an error.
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
        // The colon is required so that a plain id attribute on the same element is not mistaken
        // for the relationship id.
        if (std::strchr(name, ':') && local_name(name) == "id") return a.value();
    }
    return {};
}

// Text can be split over several nodes, for example around a CDATA section, so the direct pieces
// are joined. Nested elements are not entered.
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

// U+20AC takes the last branch and becomes E2 82 AC. There is no four-byte form and no surrogate
// check, so the caller has to keep both kinds of value out.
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
        // The index test reaches as far as the closing underscore. In "a_x000D_b" the match starts
        // at 1, the digits give 13, and the result is "a", a carriage return, "b".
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
            // Surrogate halves have no valid UTF-8 form, so "_xD83D_" stays in the text as
            // written.
            if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(out, cp);
                // Together with the loop's ++i this steps past the closing underscore, which
                // therefore cannot open another escape: "_x005F_x000D_" becomes the literal text
                // "_x000D_".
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
    // Unescaping comes after the runs are joined, so an escape divided between two runs is still
    // recognised.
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
    // std::from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text has to be used up, so "12abc" is no number. from_chars also reads "inf" and
    // "nan", which the last test turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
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
        // Letters are digits from 1 to 26 with no zero: "AB" is 1 * 26 + 2 = 28. Checking the
        // limit after each letter also keeps col from overflowing on a long run of letters.
        col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
        if (col > MAX_COLUMN) return std::nullopt;
    }
    // At least one letter is required, while the digits may be absent: "C" passes, "5" does not.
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
    // Checks the length before reading, so it can be asked about positions past the end of v.
    auto digits = [&](size_t pos, size_t n) {
        if (pos + n > v.size()) return false;
        for (size_t k = pos; k < pos + n; ++k) {
            if (v[k] < '0' || v[k] > '9') return false;
        }
        return true;
    };
    // Text of another shape is returned trimmed but otherwise unchanged. Only the shape is tested,
    // not the ranges of month, day or hour.
    if (!(digits(0, 4) && v.size() >= 10 && v[4] == '-' && digits(5, 2) && v[7] == '-' && digits(8, 2)))
        return std::string(v);
    std::string out(v.substr(0, 10));
    std::string time = "00:00:00";
    std::string fraction;
    if (v.size() > 10) {
        if (!((v[10] == 'T' || v[10] == ' ') && digits(11, 2) && v.size() >= 16 && v[13] == ':' &&
              digits(14, 2)))
            return std::string(v);
        // Seconds are optional in the input: "10:30" becomes "10:30:00", and the two zeros are
        // replaced below if seconds follow.
        time = std::string(v.substr(11, 5)) + ":00";
        size_t pos = 16;
        if (pos < v.size() && v[pos] == ':') {
            if (!digits(pos + 1, 2)) return std::string(v);
            time.replace(6, 2, v.substr(pos + 1, 2));
            pos += 3;
            if (pos < v.size() && v[pos] == '.') {
                ++pos;
                while (pos < v.size() && v[pos] >= '0' && v[pos] <= '9') {
                    // Digits after the sixth are cut off, not rounded. ".25" is padded to
                    // "250000", and a fraction of zeros is dropped, so whole seconds have one text
                    // form. What follows the fraction, such as "Z", is not copied.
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

// Moves strings out of c, so the parts are good for one call only. The inline text is tried before
// the has_value test because such a cell normally has no <v>; an inlineStr cell without <is> falls
// back to its <v> further down.
RawCell convert_cell(CellParts& c, const WorkbookContext& ctx) {
    const std::string_view type = c.type;
    if (type == "inlineStr" && c.has_inline) return text_cell(std::move(c.inline_text));
    if (!c.has_value) return RawCell::missing();
    std::string& v = c.value;
    if (type == "s") {
        auto index = parse_unsigned<size_t>(v);
        // A bad or out-of-range index makes the cell missing and does not fail the sheet. The
        // string is copied, since other cells may refer to the same entry.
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
        // Text that is neither form of a boolean is kept as it stands, so the content is not lost.
        return text_cell(std::move(v));
    }
    // Cells with no type or an unknown one end up here with the numeric ones; what does not parse
    // as a number stays text.
    auto number = parse_double(v);
    if (!number) return text_cell(std::move(v));
    auto style = parse_unsigned<size_t>(c.style);
    // With a DateTime style, 44197 becomes "2021-01-01 00:00:00" in the 1900 system. If the style
    // is absent or out of range, or serial_to_text declines the value, the plain number is
    // returned.
    if (style && *style < ctx.xf_forms.size() && ctx.xf_forms[*style] != detail::SerialForm::Number) {
        if (auto text = detail::serial_to_text(*number, ctx.date1904, ctx.xf_forms[*style]))
            return RawCell::of_text(std::move(*text));
    }
    return RawCell::of_number(*number);
}

// Type and style are views into the document, which must stay alive during the call; the text
// parts are owned copies.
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
    // The last row number used, counted from 1, with 0 meaning none yet. A row without r follows
    // on from it: after r="5" comes 6.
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
            // One more step would wrap to 0, and row_no - 1 below would then wrap as well.
            if (row_no == UINT32_MAX) {
                support::set_error(error, "too many rows");
                return false;
            }
            ++row_no;
        }
        uint32_t col_no = 0;
        for (pugi::xml_node c : row.children()) {
            if (!named(c, "c")) continue;
            // An explicit reference resets the count and later cells go on from there: after "C5"
            // a cell without r lands in column 4. Both paths leave col_no between 1 and
            // MAX_COLUMN.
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
            // Skipped only after col_no has moved on, so an empty cell still holds its place for
            // the next one, yet takes nothing from the cell limit.
            if (cell.kind == RawCell::Kind::Missing) continue;
            if (grid.size() >= max_cells) {
                support::set_error(error, "more than " + std::to_string(max_cells) + " cells");
                return false;
            }
            // The grid counts from 0, the XML from 1.
            grid.add(row_no - 1, col_no - 1, std::move(cell));
        }
    }
    return true;
}

}  // namespace xlsx

namespace detail {

namespace {

// Hours are not wrapped at 24, as elapsed times need. 1,815,250 ms within the hour gives 30
// minutes, 15 seconds and 250 ms, printed as ".250000" to match the six digits of iso_date_text.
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
    // nullopt tells convert_cell to keep the plain number. The bounds also keep the conversions to
    // int64_t below within range.
    if (form == SerialForm::Number || !std::isfinite(serial) || serial < 0 || serial > MAX_DAYS)
        return std::nullopt;
    // Milliseconds, as Excel itself keeps them; finer digits are float noise.
    if (form == SerialForm::Elapsed) {
        // Days are folded into the hours: 1.5 is 129,600,000 ms and gives "36:00:00".
        int64_t ms = std::llround(serial * static_cast<double>(MS_PER_DAY));
        return clock_text(ms / 3'600'000, ms % 3'600'000);
    }
    double whole = std::floor(serial);
    int64_t days = static_cast<int64_t>(whole);
    int64_t ms = std::llround((serial - whole) * static_cast<double>(MS_PER_DAY));
    // Rounding can fill the day: the fraction of 44197.9999999999 rounds to 86,400,000 ms. Without
    // the carry this would print as hour 24 and not as midnight of day 44198.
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
        // Serial 1 is moved to 2 and gives 1900-01-01; 59 gives 28 February. Serial 60, the day
        // that never was, is not moved and gives 28 February too; from 61, 1 March, the epoch fits
        // as it is.
        if (days < 60) ++days;
    }
    const support::CivilDate date = support::civil_from_days(epoch + days);
    // Keeps the year to four digits, since MAX_DAYS is a rough bound that lets some later dates
    // through.
    if (date.year > 9999) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u ", date.year, date.month, date.day);
    return std::string(buf) + clock_text(ms / 3'600'000, ms % 3'600'000);
}

SerialForm builtin_format_form(uint32_t id) {
    if (id == 46) return SerialForm::Elapsed;  // [h]:mm:ss
    if ((id >= 14 && id <= 22) || id == 45 || id == 47) return SerialForm::DateTime;
    // East Asian built-ins: dates and times in every locale that defines them.
    if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return SerialForm::DateTime;
    return SerialForm::Number;
}

// Looks for date and time letters that stand outside literals, so 0 "days" is a number format in
// spite of its d, y and s. An unclosed quote or bracket ends the scan, and what was found before
// it still counts.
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
            // Steps over the character that follows, so the d in "\d" is not taken for a day.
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
                // The bracket must hold one letter repeated: [hh] counts as elapsed, while [Red]
                // and [$-409] do not.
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
            // Month or minute depends on the neighbouring codes, but both lead to DateTime, so it
            // need not be settled.
            case 'm':
                month_or_minute = true;
                break;
            default:
                break;
        }
    }
    // In "[h]:mm" the m is set as well, so elapsed has to be tested first. A day or year code
    // overrides it: "d [h]:mm" is DateTime.
    if (elapsed && !date) return SerialForm::Elapsed;
    if (date || time || month_or_minute) return SerialForm::DateTime;
    return SerialForm::Number;
}

}  // namespace detail

}  // namespace orvex::io
