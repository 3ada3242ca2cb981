/*
 * Turns run records into what a job monitor shows: button texts, colours, node order, the output
 * and audit views and the styled spans of a text. output_view puts the sub-agent blocks before a
 * marker line and the entry's own output; compare_for_view tells whether a shown view only gained
 * blocks, which agent_blocks can then write alone and TextStyler::style_insert can style.
 * extract_cleaned_data reads the lines after the marker back out of such a text, and validate_rows
 * compares their number with the expected rows. TextStyler remembers the matched texts in seen, so
 * style_insert builds on the calls before it.
 */
#include "core/monitor/job_monitor.h"

#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace core::monitor {

namespace {

// A sub-agent field as text: a string as it is, another value as JSON, none empty.
std::optional<std::string> field(const support::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    // A missing key and a JSON null both give none, so each caller chooses its own fallback.
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return support::dump_json(*it);
}

// An empty string takes the fallback too, which value_or alone would not do.
std::string text_or(const std::optional<std::string>& value, const char* fallback) {
    return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

size_t error_count(const RunRecord& run) {
    return static_cast<size_t>(std::count_if(run.nodes.begin(), run.nodes.end(), [](const auto& node) {
        return node.second.status == NODE_ERROR;
    }));
}

std::string run_button_text(const RunRecord& run) {
    std::string text = run.timestamp + "\nID: " + run.run_id + " [" + run.status + "]";
    if (const size_t errors = error_count(run)) text += " \u26A0 " + std::to_string(errors) + " error(s)";
    return text;
}

// The error colour replaces only the completed one: a running or cancelled run keeps its status
// colour even with failed nodes, and selection wins over both.
const char* run_colour(const RunRecord& run, bool selected) {
    if (!selected && run.status == RUN_COMPLETED && error_count(run) > 0) return RUN_WITH_ERRORS_COLOUR;
    return run_colour(run.status, selected);
}

const char* run_colour(const std::string& status, bool selected) {
    if (selected) return SELECTED_COLOUR;
    if (status == RUN_COMPLETED) return colours::RUN_COMPLETED;
    if (status == RUN_RUNNING) return colours::RUN_RUNNING;
    if (status == RUN_CANCELLED) return colours::RUN_CANCELLED;
    return colours::RUN_OTHER;
}

std::string node_button_text(const RunNodeEntry& entry) {
    return entry.title + "\n" + support::text::upper(entry.status);
}

const char* node_colour(const std::string& status, bool selected) {
    if (selected) return SELECTED_COLOUR;
    if (status == NODE_WORKING) return colours::NODE_WORKING;
    if (status == NODE_DONE) return colours::NODE_DONE;
    if (status == NODE_ERROR) return colours::NODE_FAILED;
    if (status == NODE_CANCELLED) return colours::NODE_CANCELLED;
    if (status == NODE_WAITING) return colours::NODE_WAITING;
    if (status == NODE_PENDING) return colours::NODE_PENDING;
    return colours::NODE_OTHER;
}

// Sorts indices, so run.nodes stays as it is and the result can index it. Start times are compared
// as text, which is time order only while they share a format that sorts that way. Equal starts
// keep the run's order.
std::vector<size_t> node_order(const RunRecord& run) {
    std::vector<size_t> order(run.nodes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](size_t i) -> std::string_view {
        const std::string& start = run.nodes[i].second.start_time;
        // "z" sorts after the digits, so nodes that have not started come last: starts "",
        // "10:05", "09:30" give the order 2, 1, 0.
        return start.empty() ? std::string_view("z") : std::string_view(start);
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

std::string view_header(const RunNodeEntry& entry) {
    return "Title: " + entry.title + "\nStart: " + entry.start_time +
           "\nEnd: " + entry.end_time.value_or("") + "\n" + std::string(40, '-') + "\n\n";
}

// With 3 agents already shown out of 5, from = 3 gives just the last two blocks. Each block
// depends on its own record alone, so appending them to the earlier blocks equals building all
// five at once. A from at or past the end gives an empty text.
std::string agent_blocks(const RunNodeEntry& entry, size_t from) {
    const SubAgentList& agents = entry.sub_agents;
    std::string text;
    for (size_t i = from; i < agents.size(); ++i) {
        text += ">>> AGENT: " + field(agents[i], "name").value_or("") + "\n" +
                field(agents[i], "output").value_or("") + "\n\n" + std::string(30, '.') + "\n";
    }
    return text;
}

OutputView output_view(const RunNodeEntry& entry) {
    OutputView view;
    const SubAgentList& agents = entry.sub_agents;
    view.content = agent_blocks(entry);
    if (!agents.empty()) view.content += std::string("\n") + CONSOLIDATED_MARKER + "\n";
    view.content += entry.output;
    view.expected_rows = agents.size();
    // Searched in the finished content, so an output that itself contains the marker counts as
    // consolidated even without sub-agents.
    view.consolidated = view.content.find(CONSOLIDATED_MARKER) != std::string::npos;
    return view;
}

// Compares only what the views are built from. The status is in neither view, so a change of
// status alone is Same; the prompt appears only in the audit view and is compared only for it.
ViewChange compare_for_view(const RunNodeEntry& shown, const RunNodeEntry& now, bool audit) {
    if (shown.title != now.title || shown.start_time != now.start_time || shown.end_time != now.end_time ||
        shown.output != now.output || (audit && shown.input_prompt != now.input_prompt)) {
        return ViewChange::Other;
    }
    const auto& before = shown.sub_agents.records();
    const auto& after = now.sub_agents.records();
    if (before == after) return ViewChange::Same;
    // Chunks added after the first keep the consolidated section where it is.
    if (!audit && !before.empty() && after.size() > before.size() &&
        std::equal(before.begin(), before.end(), after.begin())) {
        // The shown records are a prefix of the new ones: with 2 shown and 3 now, agent_blocks
        // from 2 gives the text to insert before the marker. The first agent does not get here,
        // because it brings the marker line with it.
        return ViewChange::AgentsAdded;
    }
    return ViewChange::Other;
}

// Styles are given by position, so asterisks or hashes inside a prompt or an agent's input have no
// effect here. The segments carry their own line breaks and are meant to be joined as they are.
std::vector<Segment> audit_view(const RunNodeEntry& entry) {
    std::vector<Segment> segments;
    segments.push_back({"=== SYSTEM PROMPT / TEMPLATE ===\n", Style::H1});
    segments.push_back(
        {entry.input_prompt.empty() ? std::string("N/A") : entry.input_prompt, Style::InputHighlight});
    segments.push_back({"\n\n", Style::InputHighlight});
    const SubAgentList& agents = entry.sub_agents;
    if (!agents.empty()) {
        segments.push_back(
            {"=== BATCH EXECUTIONS (" + std::to_string(agents.size()) + ") ===\n\n", Style::H1});
        for (size_t i = 0; i < agents.size(); ++i) {
            segments.push_back({"--- AGENT: " + field(agents[i], "name").value_or("") + " ---\n", Style::H2});
            segments.push_back({"SPECIFIC INPUT DATA:\n", Style::Bold});
            segments.push_back({text_or(field(agents[i], "input"), "N/A") + "\n\n", Style::Plain});
        }
    }
    return segments;
}

namespace {

struct StylePattern {
    support::Regex regex;
    Style style;
};

// A pattern's index here is also its index in TextStyler's seen. The lookarounds keep the italic
// pattern off "**a**" and off spaced asterisks as in "2 * 3 * 4"; the H1 pattern needs a space
// after its single hash, so it passes over "## " lines.
const std::vector<StylePattern>& style_patterns() {
    static const std::vector<StylePattern> patterns = {
        {support::Regex(R"(\*\*(.*?)\*\*)"), Style::Bold},
        {support::Regex(R"((?<!\*)\*(?=[^\s*])(.+?)(?<=[^\s*])\*(?!\*))"), Style::Italic},
        {support::Regex(R"(^# .*$)", support::Regex::MULTILINE), Style::H1},
        {support::Regex(R"(^## .*$)", support::Regex::MULTILINE), Style::H2},
        {support::Regex(R"(`[^`\n]*?`)"), Style::Code},
    };
    return patterns;
}

// Offsets in bytes with the end exclusive; to_spans turns them into a start and a length in code
// points.
struct ByteSpan {
    size_t start;
    size_t end;
    Style style;
};

// Every place of needle in text[from, to), each search going on after the last place found.
void occurrences(const std::string& text, std::string_view needle, size_t from, size_t to, Style style,
                 std::vector<ByteSpan>& out) {
    // The needle must not be empty, or the search would never move on; both callers' matches are
    // filtered for that. Cutting the view at to leaves out a place that starts inside the range
    // but ends beyond it.
    const std::string_view range = std::string_view(text).substr(from, to - from);
    for (size_t at = range.find(needle); at != std::string_view::npos;
         at = range.find(needle, at + needle.size()))
        out.push_back({from + at, from + at + needle.size(), style});
}

// Sorted by priority, offsets in code points (one walk over the text).
std::vector<Span> to_spans(const std::string& text, std::vector<ByteSpan>& found) {
    // The numeric order of Style is the priority, so reordering that enum changes the order of the
    // spans.
    std::stable_sort(found.begin(), found.end(), [](const ByteSpan& a, const ByteSpan& b) {
        return static_cast<int>(a.style) < static_cast<int>(b.style);
    });
    std::vector<size_t> offsets;
    offsets.reserve(found.size() * 2);
    for (const ByteSpan& span : found) {
        offsets.push_back(span.start);
        offsets.push_back(span.end);
    }
    // Sorted and without duplicates, the offsets can be converted in one forward pass, however the
    // spans overlap.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::vector<size_t> points(offsets.size());
    size_t byte = 0;
    size_t cp = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        for (; byte < offsets[i]; ++byte) {
            // UTF-8 continuation bytes have the form 10xxxxxx, so only the other bytes start a
            // code point. In "é*a*" the first asterisk is at byte 2 but at code point 1.
            if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80) ++cp;
        }
        points[i] = cp;
    }
    auto to_cp = [&](size_t b) {
        // Each offset asked for was put in the list above, so lower_bound lands exactly on it.
        return points[std::lower_bound(offsets.begin(), offsets.end(), b) - offsets.begin()];
    };
    std::vector<Span> spans;
    spans.reserve(found.size());
    for (const ByteSpan& span : found) {
        const size_t start = to_cp(span.start);
        spans.push_back({start, to_cp(span.end) - start, span.style});
    }
    return spans;
}

}  // namespace

// Works in two steps: the patterns yield the distinct matched texts, then each place of those
// texts is styled, even where the pattern itself would not match. In "*a* **a**" the italic text
// "*a*" is therefore also marked inside the bold one. seen starts over here, so the styler can go
// on to another text.
std::vector<Span> TextStyler::style(const std::string& text) {
    const auto& patterns = style_patterns();
    seen.assign(patterns.size(), {});
    for (size_t k = 0; k < patterns.size(); ++k) {
        for (const auto& m : patterns[k].regex.find_all(text)) {
            if (m.end() > m.start()) seen[k].insert(text.substr(m.start(), m.end() - m.start()));
        }
    }
    // Each distinct text is looked for once, all of them in one walk: by its
    // first two bytes (every matched text has at least two) and its length.
    // Per text, a place counts only after the end of the last one, as one
    // search after another would find them.
    struct Wanted {
        size_t pattern;
        size_t length;
    };
    std::unordered_map<uint16_t, std::vector<Wanted>> by_lead;
    struct Place {
        size_t pattern;
        size_t last_end = 0;
    };
    std::unordered_map<std::string_view, Place> places;  // per distinct text
    for (size_t k = 0; k < patterns.size(); ++k) {
        for (const std::string& t : seen[k]) {
            if (t.size() < 2) continue;
            // The first byte goes into the high half, so "**" becomes 0x2A2A. The casts to
            // unsigned char keep bytes from 0x80 up from being widened as negative numbers.
            auto& list = by_lead[static_cast<uint16_t>(static_cast<unsigned char>(t[0]) << 8 |
                                                       static_cast<unsigned char>(t[1]))];
            // Texts with the same lead, pattern and length share one entry, since the lookup in
            // places tells them apart.
            if (std::none_of(list.begin(), list.end(),
                             [&](const Wanted& w) { return w.pattern == k && w.length == t.size(); }))
                list.push_back({k, t.size()});
            // The key is a view of the string held in seen, so seen must not change until the walk
            // is over.
            places.emplace(std::string_view(t), Place{k});
        }
    }
    std::vector<ByteSpan> found;
    // p + 1 < size keeps both lead bytes inside the text and, unlike size - 1, does not wrap round
    // for an empty text.
    for (size_t p = 0; p + 1 < text.size(); ++p) {
        auto it = by_lead.find(static_cast<uint16_t>(static_cast<unsigned char>(text[p]) << 8 |
                                                     static_cast<unsigned char>(text[p + 1])));
        if (it == by_lead.end()) continue;
        for (const Wanted& w : it->second) {
            if (p + w.length > text.size()) continue;
            auto place = places.find(std::string_view(text.data() + p, w.length));
            // With "`a`" matched in "`a`a`", the place at 0 sets last_end to 3, so the overlapping
            // one at 2 is passed over.
            if (place == places.end() || place->second.pattern != w.pattern || p < place->second.last_end)
                continue;
            place->second.last_end = p + w.length;
            found.push_back({p, p + w.length, patterns[w.pattern].style});
        }
    }
    return to_spans(text, found);
}

// text is the whole text after the insertion; at and length give the new part in bytes, and at
// must not lie past the end. The result holds only the spans to add, not those of earlier calls.
// The patterns see the new part alone, so a match must lie wholly within it, and a heading can
// match at its first byte; a part that starts on a new line suits this.
std::vector<Span> TextStyler::style_insert(const std::string& text, size_t at, size_t length) {
    const auto& patterns = style_patterns();
    if (seen.size() != patterns.size()) seen.assign(patterns.size(), {});
    const std::string_view block = std::string_view(text).substr(at, length);
    std::vector<ByteSpan> found;
    for (size_t k = 0; k < patterns.size(); ++k) {
        // New texts wait here until the loop over seen[k] is done; put into seen at once, they
        // would be marked twice in the new part.
        std::vector<std::string> fresh;
        for (const auto& m : patterns[k].regex.find_all(block)) {
            if (m.end() == m.start()) continue;
            std::string matched(block.substr(m.start(), m.end() - m.start()));
            if (seen[k].count(matched) || std::find(fresh.begin(), fresh.end(), matched) != fresh.end())
                continue;
            fresh.push_back(std::move(matched));
        }
        // The texts matched before now also occur in the new part; the new
        // ones occur in the old parts too.
        for (const std::string& known : seen[k])
            occurrences(text, known, at, at + length, patterns[k].style, found);
        for (std::string& matched : fresh) {
            occurrences(text, matched, 0, text.size(), patterns[k].style, found);
            seen[k].insert(std::move(matched));
        }
    }
    return to_spans(text, found);
}

std::vector<Span> style_spans(const std::string& text) {
    return TextStyler().style(text);
}

// Returns the rows between the first marker and the next one, or the end of the text. A section of
// "--- Batch 1 ---", "red", an empty line and "blue" gives "red" and "blue". Without a marker the
// result is empty, which validate_rows reports as NoOutput when rows were expected.
std::vector<std::string> extract_cleaned_data(const std::string& text) {
    const std::string marker = CONSOLIDATED_MARKER;
    const size_t first = text.find(marker);
    if (first == std::string::npos) return {};
    const size_t begin = first + marker.size();
    const size_t second = text.find(marker, begin);
    const std::string_view section = std::string_view(text).substr(
        begin, second == std::string::npos ? std::string::npos : second - begin);
    static const std::vector<support::Regex> dropped = [] {
        std::vector<support::Regex> list;
        for (const char* pattern :
             {R"(^--- Batch \d+ ---)", R"(^--- Part \d+ \(.*%\) ---)", R"(^--- .*? : .*? ---)",
              R"(^--- SOURCE [AB] \(.*?\) ---)", R"(^--- ITEM SEPARATOR ---)", R"(^--- .*? ---)",
              R"(^>>> AGENT)", R"(^\.\.\.\.+)", R"(^Title:)", R"(^Start:)", R"(^End:)"}) {
            list.emplace_back(pattern);
        }
        return list;
    }();
    std::vector<std::string> kept;
    size_t at = 0;
    while (at <= section.size()) {
        size_t end = section.find('\n', at);
        if (end == std::string_view::npos) end = section.size();
        // Stripped before the tests, so an indented separator is still recognised and a line of
        // spaces counts as empty.
        std::string line = support::text::strip(section.substr(at, end - at));
        // After the last line this passes size() and ends the loop: for "a\nb" at goes 0, 2, 4.
        at = end + 1;
        if (line.empty()) continue;
        const bool separator = std::any_of(dropped.begin(), dropped.end(), [&](const support::Regex& r) {
            return r.match(line).has_value();
        });
        if (!separator) kept.push_back(std::move(line));
    }
    return kept;
}

RowCheck validate_rows(size_t expected, const std::vector<std::string>& cleaned) {
    RowCheck check;
    // Tested first, so a node without sub-agents gets NoBatch whether or not it has output.
    if (expected == 0) {
        check.kind = RowCheck::Kind::NoBatch;
        check.message = "No batch inputs detected for this node.";
        return check;
    }
    if (cleaned.empty()) {
        check.kind = RowCheck::Kind::NoOutput;
        check.message = "No consolidated output section found to validate.";
        return check;
    }
    const std::string counts = "Input rows: " + std::to_string(expected) +
                               "\nCleaned output rows: " + std::to_string(cleaned.size());
    if (cleaned.size() == expected) {
        check.kind = RowCheck::Kind::Match;
        check.message = "\u2705 Row counts match.\n\n" + counts;
        return check;
    }
    check.kind = RowCheck::Kind::Mismatch;
    check.message = "Row counts do NOT match.\n\n" + counts +
                    "\n\nJumped to a likely problem area where an extra or split line may exist.";
    // With 3 rows expected and 5 found, cleaned[3] is the first surplus line; with too few, the
    // last line is taken, which exists because an empty list has returned above.
    check.problem_line = cleaned.size() > expected ? cleaned[expected] : cleaned.back();
    return check;
}

// Takes a whole number from 0 up, with spaces around it and one leading plus allowed. "+7" gives 7
// and "-00" gives 0; "-5", "+", "1.5" and an empty text give none.
std::optional<long long> parse_retention_days(const std::string& text) {
    std::string value = support::text::strip(text);
    if (!value.empty() && value[0] == '+')
        value.erase(0, 1);
    else if (value.size() > 1 && value[0] == '-' && value.find_first_not_of('0', 1) == std::string::npos)
        value.erase(0, 1);  // "-0" is 0
    if (value.empty() || !support::text::is_ascii_digits(value)) return std::nullopt;
    long long days = 0;
    for (char c : value) {
        // Tested before the multiplication, because signed overflow is undefined. At
        // 922337203685477580 a next digit of 7 still fits and gives the largest long long, while
        // an 8 returns none.
        if (days > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
        days = days * 10 + (c - '0');
    }
    return days;
}

}  // namespace core::monitor

namespace core::monitor {

// Stricter than compare_for_view: the status counts, and so does the prompt in every case. The
// usage is not compared, so entries that differ only there are the same.
bool same_entry(const RunNodeEntry& a, const RunNodeEntry& b) {
    return a.title == b.title && a.status == b.status && a.start_time == b.start_time &&
           a.end_time == b.end_time && a.input_prompt == b.input_prompt && a.output == b.output &&
           a.sub_agents.records() == b.sub_agents.records();
}

}  // namespace core::monitor
