#include "orvex_engine/data/table_text.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "support/big_buffer.h"
#include "support/error.h"

#include <unordered_map>

namespace orvex::table_text {

// A lone empty field would make an empty line, which readers skip as blank; the
// quoted empty field keeps the row (a one-column table with a missing cell).
void append_field(std::string& out, std::string_view s, bool quote, bool only_field) {
    if (quote)
        append_quoted(out, s);
    else if (s.empty() && only_field)
        out.append("\"\"");
    else
        out.append(s);
}

// ---------------------------------------------------------------- header names

// Empty names become "Unnamed: {index}"; repeats get ".1", ".2", ... without
// colliding with a name given elsewhere in the header; given names are served
// before generated ones.
std::vector<std::string> unique_names(std::vector<std::string> names) {
    std::vector<size_t> order, unnamed;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            names[i] = "Unnamed: " + std::to_string(i);
            unnamed.push_back(i);
        } else {
            order.push_back(i);
        }
    }
    order.insert(order.end(), unnamed.begin(), unnamed.end());
    std::unordered_map<std::string, size_t> present;  // names currently in the header
    for (const auto& n : names) ++present[n];
    std::unordered_map<std::string, size_t> counts;
    for (size_t i : order) {
        std::string col = names[i];
        const std::string old_col = col;
        size_t cur = counts[col];
        if (cur > 0) {
            while (cur > 0) {
                counts[old_col] = cur + 1;
                col = old_col + "." + std::to_string(cur);
                auto it = present.find(col);
                if (it != present.end() && it->second > 0)
                    ++cur;
                else
                    cur = counts[col];
            }
            if (--present[names[i]] == 0) present.erase(names[i]);
            ++present[col];
            names[i] = col;
        }
        counts[col] = cur + 1;
    }
    return names;
}

// ---------------------------------------------------------------- header and tags

bool valid_separator(char sep, std::string* error) {
    if (sep == '"' || sep == '\n' || sep == '\r') return support::fail(error, "Invalid separator");
    return true;
}

std::string_view drop_bom(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

std::string unterminated(const Scanner& sc) {
    return "EOF inside string starting at line " + std::to_string(sc.record_line());
}

std::string too_many_fields(size_t ncols, const Scanner& sc, size_t fields) {
    return "Expected " + std::to_string(ncols) + " fields in line " + std::to_string(sc.record_line()) +
           ", saw " + std::to_string(fields);
}

// The column names from the first record.
bool read_header(Scanner& sc, std::vector<std::string>& names, std::string* error) {
    if (!sc.begin_record()) return support::fail(error, "No columns to parse from file");
    std::vector<std::string> raw;
    Field f;
    bool last = false;
    do {
        if (!sc.read_field(f, last)) return support::fail(error, unterminated(sc));
        raw.emplace_back(f.text);
    } while (!last);
    names = unique_names(std::move(raw));
    return true;
}

void append_header(std::string& out, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.push_back('|');
        append_field(out, names[i], needs_quotes(names[i]), names.size() == 1);
    }
    out.push_back('\n');
}

void append_open_tag(std::string& out, std::string_view name) {
    out.append("<SourceTable name='");
    out.append(markup::escape_attribute(name));
    out.append("'>\n");
}

void prefer_huge_pages(std::string& buffer) {
    support::prefer_huge_pages(buffer.data(), buffer.capacity());
}

}  // namespace orvex::table_text
