/*
 * Builds what a job monitor shows for runs and their nodes: button labels and colours, node order,
 * output and audit texts, style spans, and a row check on consolidated batch output. The row check
 * runs in steps: output_view writes the marker and counts the sub-agents, extract_cleaned_data
 * cuts the data lines out after that marker, and validate_rows compares the two counts. Results
 * are returned as new values, and the only state kept between calls is two lists of regexes, built
 * on first use.
 */
#include "core/job_monitor.h"

#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace core::monitor {

namespace {

// A sub-agent field as text: a string as it is, another value as JSON, none empty.
std::optional<std::string> field(const support::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return support::dump_json(*it);
}

// An empty string counts as missing here, unlike with value_or, which would keep it.
std::string text_or(const std::optional<std::string>& value, const char* fallback) {
    return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

std::string run_button_text(const RunRecord& run) {
    return run.timestamp + "\nID: " + run.run_id + " [" + run.status + "]";
}

// Selection wins over status, and a status not listed falls through to the last grey.
const char* run_colour(const std::string& status, bool selected) {
    if (selected) return SELECTED_COLOUR;
    if (status == RUN_COMPLETED) return "#004400";
    if (status == RUN_RUNNING) return "#444400";
    if (status == RUN_CANCELLED) return "#440000";
    return "#444";
}

std::string node_button_text(const RunNodeEntry& entry) {
    return entry.title + "\n" + support::text::upper(entry.status);
}

const char* node_colour(const std::string& status, bool selected) {
    if (selected) return SELECTED_COLOUR;
    if (status == NODE_WORKING) return "#666600";
    if (status == NODE_DONE) return "#005500";
    if (status == NODE_ERROR) return "#550000";
    if (status == NODE_CANCELLED) return "#444";
    if (status == NODE_WAITING) return "#885500";
    if (status == NODE_PENDING) return "#333333";
    return "#222";
}

// Returns indexes into run.nodes and leaves the record untouched, so they hold only while that
// list is unchanged.
std::vector<size_t> node_order(const RunRecord& run) {
    std::vector<size_t> order(run.nodes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Start times are compared as text. A node without one gets "z", which sorts after text that
    // begins with a digit, so nodes not yet started come last.
    auto key = [&](size_t i) -> std::string_view {
        const std::string& start = run.nodes[i].second.start_time;
        return start.empty() ? std::string_view("z") : std::string_view(start);
    };
    // The stable sort keeps nodes with equal keys, including those without a start time, in their
    // recorded order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

// The Title, Start and End labels are also line starts that extract_cleaned_data drops, so a
// change here needs the same change there.
std::string view_header(const RunNodeEntry& entry) {
    return "Title: " + entry.title + "\nStart: " + entry.start_time +
           "\nEnd: " + entry.end_time.value_or("") + "\n" + std::string(40, '-') + "\n\n";
}

OutputView output_view(const RunNodeEntry& entry) {
    OutputView view;
    const SubAgentList& agents = entry.sub_agents;
    // Only a size estimate for reserve. The fixed text around one agent takes 45 bytes, which
    // leaves 19 of the 64 for its name; a longer name merely costs a reallocation.
    size_t size = entry.output.size() + 64;
    for (const auto& record : agents.records()) {
        if (auto out = field(*record, "output")) size += out->size() + 64;
    }
    view.content.reserve(size);
    for (size_t i = 0; i < agents.size(); ++i) {
        view.content += ">>> AGENT: " + field(agents[i], "name").value_or("") + "\n" +
                        field(agents[i], "output").value_or("") + "\n\n" + std::string(30, '.') + "\n";
    }
    if (!agents.empty()) view.content += std::string("\n") + CONSOLIDATED_MARKER + "\n";
    view.content += entry.output;
    view.expected_rows = agents.size();
    // Searches the finished text, so a marker inside the node's own output counts even when there
    // are no sub-agents.
    view.consolidated = view.content.find(CONSOLIDATED_MARKER) != std::string::npos;
    return view;
}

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
            // A missing input and an empty one both show as N/A, while a missing name above is
            // left blank.
            segments.push_back({text_or(field(agents[i], "input"), "N/A") + "\n\n", Style::Plain});
        }
    }
    return segments;
}

// Collects matches as byte offsets, orders them by style, then converts them to code points. Each
// returned span holds a start and a length, not an end.
std::vector<Span> style_spans(const std::string& text) {
    struct Pattern {
        support::Regex regex;
        Style style;
    };
    // The lookarounds in the italic pattern keep the double stars of **a** from opening an italic
    // span, and reject a star followed by a space, as in "2 * 3 * 4".
    static const std::vector<Pattern> patterns = {
        {support::Regex(R"(\*\*(.*?)\*\*)"), Style::Bold},
        {support::Regex(R"((?<!\*)\*(?=[^\s*])(.+?)(?<=[^\s*])\*(?!\*))"), Style::Italic},
        {support::Regex(R"(^# .*$)", support::Regex::MULTILINE), Style::H1},
        {support::Regex(R"(^## .*$)", support::Regex::MULTILINE), Style::H2},
        {support::Regex(R"(`[^`\n]*?`)"), Style::Code},
    };
    struct ByteSpan {
        size_t start;
        size_t end;
        Style style;
    };
    std::vector<ByteSpan> found;
    for (const Pattern& pattern : patterns) {
        // Each distinct text is searched once, however often it matched.
        std::unordered_set<std::string_view> seen;
        for (const auto& m : pattern.regex.find_all(text)) {
            // An empty match must not reach the search below, which advances by the match length
            // and would never move on.
            if (m.end() == m.start()) continue;
            const std::string_view matched(text.data() + m.start(), m.end() - m.start());
            if (!seen.insert(matched).second) continue;
            // Marks every non-overlapping occurrence of the matched text, also where the pattern
            // itself would not match: a heading "# A" is marked again inside "see # A".
            for (size_t at = text.find(matched); at != std::string::npos;
                 at = text.find(matched, at + matched.size())) {
                found.push_back({at, at + matched.size(), pattern.style});
            }
        }
    }
    // The numeric order of the Style enum sets the order of the result, so rearranging its values
    // changes what callers receive.
    std::stable_sort(found.begin(), found.end(), [](const ByteSpan& a, const ByteSpan& b) {
        return static_cast<int>(a.style) < static_cast<int>(b.style);
    });
    // Byte offsets to code points, walking the text once over the sorted offsets.
    std::vector<size_t> offsets;
    offsets.reserve(found.size() * 2);
    for (const ByteSpan& span : found) {
        offsets.push_back(span.start);
        offsets.push_back(span.end);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::vector<size_t> points(offsets.size());
    size_t byte = 0;
    size_t cp = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        // UTF-8 continuation bytes do not add to the count. In "é *a*" the italic part is bytes 3
        // to 6, which become points 2 and 5, giving start 2 and length 3. The offsets must be
        // sorted, as the walk never goes back.
        for (; byte < offsets[i]; ++byte) {
            if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80) ++cp;
        }
        points[i] = cp;
    }
    // Each offset asked for is in the list, so lower_bound lands exactly on it.
    auto to_cp = [&](size_t b) {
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

// Returns the stripped data lines between the first marker and the second, or the end of the text.
// No marker and no remaining lines both give an empty list, which validate_rows reports as
// NoOutput.
std::vector<std::string> extract_cleaned_data(const std::string& text) {
    const std::string marker = CONSOLIDATED_MARKER;
    const size_t first = text.find(marker);
    if (first == std::string::npos) return {};
    const size_t begin = first + marker.size();
    const size_t second = text.find(marker, begin);
    const std::string_view section = std::string_view(text).substr(
        begin, second == std::string::npos ? std::string::npos : second - begin);
    // Tested against stripped lines, so indentation does not hide a separator. A row of dots needs
    // at least four to be dropped; "..." stays as data.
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
    // The last line needs no newline: its end becomes the section size, and the next start lies
    // beyond it, which ends the loop.
    while (at <= section.size()) {
        size_t end = section.find('\n', at);
        if (end == std::string_view::npos) end = section.size();
        std::string line = support::text::strip(section.substr(at, end - at));
        at = end + 1;
        if (line.empty()) continue;
        const bool separator = std::any_of(dropped.begin(), dropped.end(), [&](const support::Regex& r) {
            return r.match(line).has_value();
        });
        if (!separator) kept.push_back(std::move(line));
    }
    return kept;
}

// The order of the checks matters: without expected rows the result is NoBatch whatever was
// cleaned, and the empty case must return before back() is used below.
RowCheck validate_rows(size_t expected, const std::vector<std::string>& cleaned) {
    RowCheck check;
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
    // With 3 rows expected and 5 found this is cleaned[3], the first surplus line. With too few
    // rows it is the last line.
    check.problem_line = cleaned.size() > expected ? cleaned[expected] : cleaned.back();
    return check;
}

std::optional<long long> parse_retention_days(const std::string& text) {
    std::string value = support::text::strip(text);
    // At most one sign is removed, so "+-0" fails the digit test, as does "-5", whose minus is
    // left in place.
    if (!value.empty() && value[0] == '+')
        value.erase(0, 1);
    else if (value.size() > 1 && value[0] == '-' && value.find_first_not_of('0', 1) == std::string::npos)
        value.erase(0, 1);  // "-0" is 0
    if (value.empty() || !support::text::is_ascii_digits(value)) return std::nullopt;
    long long days = 0;
    for (char c : value) {
        // Tests before multiplying, so days never overflows. For a 64-bit maximum ending in 807,
        // the same leading digits followed by 8 are refused.
        if (days > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
        days = days * 10 + (c - '0');
    }
    return days;
}

}  // namespace core::monitor

namespace core::monitor {

// Short fields come first, so a changed title, status or time settles the answer before the long
// texts are compared.
bool same_entry(const RunNodeEntry& a, const RunNodeEntry& b) {
    return a.title == b.title && a.status == b.status && a.start_time == b.start_time &&
           a.end_time == b.end_time && a.input_prompt == b.input_prompt && a.output == b.output &&
           a.sub_agents.records() == b.sub_agents.records();
}

}  // namespace core::monitor
