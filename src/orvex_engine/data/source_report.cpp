/*
 * Builds a plain-text report on a piece of content as a list of lines. generate_deep_report asks
 * ContentAnalyzer for the content's type and info, writes the heading, and passes the same vector
 * to one of four section functions, which append to it in reading order; the lines are joined only
 * at the end. An exception therefore loses nothing already appended. The mail and text sections
 * count through Tally, whose keys are views, so the text they were cut from has to outlive the
 * tally.
 */
#include "orvex_engine/data/source_report.h"

#include "orvex_engine/cabinet/markup_text.h"

#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "support/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <unordered_map>
#include <vector>

namespace orvex {
namespace {

namespace text = support::text;

// Parentheses matter here: with braces the two values would be taken as a list of two characters,
// not as a count and a fill.
const std::string RULE_40(40, '=');
const std::string RULE_30(30, '-');
constexpr size_t TOP_CATEGORIES = 5;
constexpr size_t MAX_CATEGORIES_FOR_TOP = 20;
constexpr size_t TOP_SENDERS = 10;
constexpr size_t TOP_WORDS = 30;
constexpr size_t WORD_COLUMN_WIDTH = 30;

// Python's f"{value:.{decimals}f}": "nan", "inf" and "-inf" for the values printf spells otherwise.
std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // snprintf returns the length it needed, not what it wrote, so the text must fit for n to be a
    // valid length. The largest finite double has 309 digits before the point; with a sign, the
    // point and the 2 decimals asked for at most, that is 313 characters.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// A word character as Python's \w sees it: letters and digits of any script, and "_".
bool is_word_char(utf8proc_int32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    // Combining marks are in none of these categories, so an accent stored as its own code point
    // ends a run.
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Calls fn with every maximal run of word characters.
template <class Fn>
void for_each_word_run(std::string_view s, Fn&& fn) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    // run is the start of the open run, npos while there is none. In "ab, c" the comma at 2 closes
    // the run from 0, and the run from 4 is still open when the loop ends.
    size_t i = 0, run = std::string_view::npos;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t len;
        if (p[i] < 0x80) {
            cp = p[i];
            len = 1;
        } else {
            len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
            // Stepping a single byte keeps the loop moving and lets decoding resume at the next
            // possible start.
            if (len <= 0) {  // an invalid byte is no word character
                cp = -1;
                len = 1;
            }
        }
        const bool word = cp >= 0 && is_word_char(cp);
        if (word && run == std::string_view::npos) run = i;
        if (!word && run != std::string_view::npos) {
            fn(s.substr(run, i - run));
            run = std::string_view::npos;
        }
        i += static_cast<size_t>(len);
    }
    // No character follows to close a run that reaches the end of the text.
    if (run != std::string_view::npos) fn(s.substr(run));
}

// Counts in order of first appearance.
struct Tally {
    std::vector<std::pair<std::string_view, size_t>> items;
    // Maps a key to its place in items; a place stays right when items grows and moves its
    // elements, where a pointer would not.
    std::unordered_map<std::string_view, size_t> index;

    void add(std::string_view key) {
        // items.size() is read before the append, so a new key is given exactly the place its
        // entry is about to take.
        auto [it, fresh] = index.try_emplace(key, items.size());
        if (fresh)
            items.emplace_back(key, 1);
        else
            ++items[it->second].second;
    }
    // The most frequent first; equal counts keep their order of first appearance.
    std::vector<std::pair<std::string_view, size_t>> most_common(size_t n) const {
        // Sorts a copy, as reordering items itself would break the places held in index.
        auto sorted = items;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        if (sorted.size() > n) sorted.resize(n);
        return sorted;
    }
};

// The rest of the line after every `marker` that has a line break after it,
// taken without overlap as a search for marker(.*)\n takes them.
std::vector<std::string_view> line_values(std::string_view s, std::string_view marker) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(marker, pos);
        if (at == std::string_view::npos) break;
        size_t from = at + marker.size();
        size_t eol = s.find('\n', from);
        // Without a line break after this marker no later one can have it either, so the search
        // ends. "From: a\nFrom: b" yields only "a".
        if (eol == std::string_view::npos) break;
        out.push_back(s.substr(from, eol - from));
        // Going on behind the line break makes a second marker in the same line part of the first
        // one's value: "From: x From: y\n" yields the single value "x From: y".
        pos = eol + 1;
    }
    return out;
}

void table_section(std::string_view content, std::vector<std::string>& lines) {
    const Table t = TableProcessor::_content_to_df(content);
    // Leaving here also guarantees that rows is not zero in the division for the missing share
    // below.
    if (t.row_count() == 0) {
        lines.push_back("Error: Could not parse table data.");
        return;
    }
    const size_t rows = t.row_count();
    lines.push_back("Dimensions: " + std::to_string(rows) + " Rows x " + std::to_string(t.column_count()) +
                    " Columns");
    lines.push_back("Memory Usage: " + fixed(static_cast<double>(t.memory_usage()) / 1024, 2) + " KB");
    lines.push_back(RULE_30);
    for (size_t c = 0; c < t.column_count(); ++c) {
        const CellColumn& col = t.cells(c);
        const ColumnType type = t.types[c];
        lines.push_back("COLUMN: '" + t.columns[c] + "'");
        size_t missing = 0;
        for (size_t r = 0; r < rows; ++r) missing += col.is_missing(r);
        // 3 missing cells in 8 rows give 37.5.
        const double share = static_cast<double>(missing) / static_cast<double>(rows) * 100;
        lines.push_back("  - Missing: " + std::to_string(missing) + " (" + fixed(share, 1) + "%)");
        if (type == ColumnType::Integer || type == ColumnType::Real) {
            lines.push_back("  - Type: Numeric");
            auto stats = column_stats(col, type);
            const double nan = std::numeric_limits<double>::quiet_NaN();
            // A figure that column_stats did not supply becomes NaN, so the column still gets all
            // its lines.
            auto figure = [&](const char* key) { return stats.count(key) ? stats.at(key) : nan; };
            lines.push_back("  - Min/Max: " + format_real(figure("min")) + " / " +
                            format_real(figure("max")));
            lines.push_back("  - Mean: " + fixed(figure("mean"), 2));
            lines.push_back("  - StdDev: " + fixed(figure("std"), 2));
        } else {
            lines.push_back("  - Type: Categorical/Text");
            Tally tally;
            for (size_t r = 0; r < rows; ++r)
                if (!col.is_missing(r)) tally.add(col.text(r));
            lines.push_back("  - Unique Values: " + std::to_string(tally.items.size()));
            // From 20 distinct values on, only their number is reported.
            if (tally.items.size() < MAX_CATEGORIES_FOR_TOP) {
                lines.push_back("  - Top 5:");
                for (const auto& [value, count] : tally.most_common(TOP_CATEGORIES))
                    lines.push_back("    * " + std::string(value) + ": " + std::to_string(count));
            }
        }
        lines.push_back("");
    }
}

void document_section(std::string_view content, std::vector<std::string>& lines) {
    lines.push_back("DOCUMENT STRUCTURE TREE:");
    lines.push_back(RULE_30);
    const auto structure = ContentAnalyzer::get_structure(content);
    if (structure.empty()) lines.push_back("No structural headers found.");
    for (const auto& item : structure) {
        std::string line;
        // Two spaces a level: an item of level 2 gets four spaces and the branch sign, one of
        // level 0 the square without indent.
        for (int i = 0; i < item.level; ++i) line += "  ";
        line += item.level > 0 ? "├──" : "■";
        line += " " + item.text;
        lines.push_back(std::move(line));
    }
    // Stays 0 unless an opening tag spelled exactly so is followed by a closing one; only the
    // first such pair is counted.
    size_t words = 0;
    constexpr std::string_view OPEN = "<Body>", CLOSE = "</Body>";
    size_t open = content.find(OPEN);
    if (open != std::string_view::npos) {
        size_t from = open + OPEN.size();
        size_t close = content.find(CLOSE, from);
        if (close != std::string_view::npos)
            for_each_word_run(content.substr(from, close - from), [&](std::string_view) { ++words; });
    }
    lines.push_back("");
    lines.push_back("Total Word Count: " + std::to_string(words));
}

void mail_section(std::string_view content, std::vector<std::string>& lines) {
    lines.push_back("EMAIL METADATA ANALYSIS");
    lines.push_back(RULE_30);
    const auto senders = line_values(content, "From: ");
    Tally tally;
    for (auto s : senders) tally.add(s);
    // The number of messages is the number of "From: " values found, repeated senders included.
    lines.push_back("Total Messages: " + std::to_string(senders.size()));
    lines.push_back("");
    lines.push_back("TOP SENDERS:");
    for (const auto& [sender, count] : tally.most_common(TOP_SENDERS))
        lines.push_back("  [" + std::to_string(count) + "] " + std::string(sender));
    const size_t dates = line_values(content, "Date: ").size();
    if (dates > 0) {
        lines.push_back("");
        lines.push_back("Timeframe: Found " + std::to_string(dates) +
                        " timestamps (parsing skipped for brevity).");
    }
}

void text_section(std::string_view content, std::vector<std::string>& lines) {
    lines.push_back("TEXT FREQUENCY ANALYSIS");
    lines.push_back(RULE_30);
    // clean must be declared before tally and stay unchanged, since the keys are views into it.
    // Lowercasing first makes "The" and "the" one word and lets the test below look at a-z alone.
    const std::string clean = text::lower(markup::remove_tags(content));
    // A word is a whole run of word characters made of three or more letters a-z.
    Tally tally;
    size_t total = 0;
    for_each_word_run(clean, [&](std::string_view run) {
        // The return drops the whole run, not just a character: "abc1" counts for nothing, while
        // "don't" is two runs, of which "don" counts and "t" is too short.
        if (run.size() < 3) return;
        for (char ch : run)
            if (ch < 'a' || ch > 'z') return;
        ++total;
        tally.add(run);
    });
    lines.push_back("Total Words (3+ chars): " + std::to_string(total));
    lines.push_back("");
    lines.push_back("TOP 30 FREQUENT WORDS:");
    const auto top = tally.most_common(TOP_WORDS);
    // The list runs down the left column, then down the right. With 5 words half is 3: rows pair 0
    // with 3 and 1 with 4, and word 2 stands alone. An empty list gives no rows.
    const size_t half = (top.size() + 1) / 2;
    for (size_t i = 0; i < half; ++i) {
        std::string left = std::string(top[i].first) + ": " + std::to_string(top[i].second);
        if (i + half >= top.size()) {
            lines.push_back(std::move(left));
            continue;
        }
        // Pads but never cuts, so a longer entry pushes its separator to the right.
        if (left.size() < WORD_COLUMN_WIDTH) left.append(WORD_COLUMN_WIDTH - left.size(), ' ');
        lines.push_back(left + " | " + std::string(top[i + half].first) + ": " +
                        std::to_string(top[i + half].second));
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Breaks go between lines only, so the report ends in one only if its last line is empty,
        // as after a table's columns.
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace

std::string generate_deep_report(std::string_view content) {
    std::vector<std::string> lines;
    try {
        const ContentMeta meta = ContentAnalyzer::get_meta(content);
        lines.push_back(RULE_40);
        lines.push_back(" ORVEX REPORT: " + text::upper(meta.type));
        lines.push_back(RULE_40);
        lines.push_back("Raw Info: " + meta.info);
        lines.push_back("");
        // The type is matched by its exact text; any other value falls through to the word
        // frequencies.
        if (meta.type == "Table")
            table_section(content, lines);
        else if (meta.type == "Structured Doc")
            document_section(content, lines);
        else if (meta.type == "Email Archive")
            mail_section(content, lines);
        else
            text_section(content, lines);
    } catch (const std::exception& e) {
        // What was gathered before the failure stays above the message; if get_meta itself throws,
        // the report is just this empty line and the error.
        lines.push_back("");
        lines.push_back(std::string("Error generating report: ") + e.what());
    }
    return join_lines(lines);
}

std::string ContentAnalyzer::generate_deep_report(std::string_view content) {
    // The orvex:: is needed: unqualified, the name would find this member first and call itself
    // without end.
    return orvex::generate_deep_report(content);
}

}  // namespace orvex
