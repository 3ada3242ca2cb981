/*
 * Cuts source texts into timeline segments, gives each a position and a hash, and refreshes a
 * saved network when its sources change. build_time_segments cleans each source, slices it by the
 * mode and appends the pieces to one full text; offsets count code points of that text, so the
 * later steps must be given the same text. apply_segment_positions and compute_segment_hashes then
 * fill in the remaining fields. incremental_update repeats the build with the stored settings,
 * compares hashes place by place, has only the changed text extracted and classified, and rebuilds
 * the graph over the whole text.
 */
#include "orvex_engine/entities/time_segments.h"

#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/utf8_scan.h"
#include "support/civil_date.h"
#include "support/hash.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_set>

namespace orvex::entities {

namespace text = support::text;
using support::Regex;

namespace {

// Every tag ("<" up to the next ">", with something between) replaced by a blank.
std::string tags_to_blanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            const size_t close = s.find('>', i + 1);
            // "<>" is copied as it stands, and so is a "<" with no ">" after it. The blank keeps
            // the words around a tag apart: "a<b>c" becomes "a c".
            if (close != std::string_view::npos && close > i + 1) {
                out += ' ';
                i = close + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// Gives the text from the first "<Body>" to the first "</Body>" after it; a missing closing tag
// counts as no element. The view points into `s`, which must outlive it.
std::optional<std::string_view> body_element(std::string_view s) {
    const size_t open = s.find("<Body>");
    if (open == std::string_view::npos) return std::nullopt;
    const size_t from = open + 6;
    const size_t close = s.find("</Body>", from);
    if (close == std::string_view::npos) return std::nullopt;
    return s.substr(from, close - from);
}

std::optional<std::string_view> source_file_element(std::string_view s) {
    // Only the start of the tag is matched, so attributes may follow; the text begins after the
    // tag's ">".
    const size_t open = s.find("<SourceFile");
    if (open == std::string_view::npos) return std::nullopt;
    const size_t gt = s.find('>', open);
    if (gt == std::string_view::npos) return std::nullopt;
    const size_t close = s.find("</SourceFile>", gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return s.substr(gt + 1, close - gt - 1);
}

// A slice's text: its Body when it holds one, else its text without tags.
std::string section_text(std::string_view section) {
    if (auto body = body_element(section)) return text::strip(*body);
    return text::strip(tags_to_blanks(section));
}

// Compiled once, on the first call. Takes forms such as 2024-03-05, 3/5/24, 5.3.2024 and "March 5,
// 2024", and does not check that the day exists.
const Regex& timestamp_pattern() {
    static const Regex re(
        R"(\b(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}|\d{1,2}\.\d{1,2}\.\d{2,4}|)"
        R"((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.?\s+\d{1,2},?\s+\d{4})\b)",
        Regex::IGNORECASE);
    return re;
}

class SegmentWriter {
  public:
    // A segment runs up to the start of the next, its two line feeds included: a first text of 3
    // code points gets offsets 0 to 5, and the next one starts at 5. The id is the segment's place
    // in the list, which incremental_update relies on.
    void add(const std::string& source_key, std::string_view segment_text, std::string label) {
        TimeSegmentRecord seg;
        seg.id = std::to_string(segments.size());
        seg.label = std::move(label);
        seg.start_offset = static_cast<long long>(length);
        full += segment_text;
        full += "\n\n";
        length += scan::cp_count(segment_text) + 2;
        seg.end_offset = static_cast<long long>(length);
        seg.source_key = source_key;
        segments.push_back(std::move(seg));
    }
    size_t next_id() const { return segments.size(); }

    std::string full;
    size_t length = 0;  // of full, in code points
    std::vector<TimeSegmentRecord> segments;
};

// ASCII digits only; none for anything else.
std::optional<long long> whole_number(std::string_view digits) {
    // At most nine digits, so the sum below cannot overflow.
    if (!text::is_ascii_digits(digits) || digits.size() > 9) return std::nullopt;
    long long v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// Days from the time_t epoch to the local midnight that begins the date, so the value depends on
// the machine's time zone and can carry a fraction. Takes optionals so that callers can pass the
// results of whole_number directly.
std::optional<double> local_midnight_days(std::optional<long long> year, std::optional<long long> month,
                                          std::optional<long long> day) {
    if (!year || !month || !day) return std::nullopt;
    // mktime would roll 30 February over into March, so dates that do not exist are refused first.
    // The month is tested before days_in_month is asked about it.
    if (*year < 1 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 ||
        *day > static_cast<long long>(support::days_in_month(*year, static_cast<unsigned>(*month))))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*year - 1900);
    tm.tm_mon = static_cast<int>(*month - 1);
    tm.tm_mday = static_cast<int>(*day);
    // -1 leaves it to the library to find out whether daylight saving time applies on that day.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t) / 86400.0;
}

}  // namespace

// Tries the Body element, then the SourceFile element, then the whole text with its tags blanked.
// Text taken from an element keeps the tags inside it.
std::string body_from(std::string_view content) {
    const std::string own = ContentAnalyzer::without_link_lines(content);
    if (auto body = body_element(own)) return text::strip(*body);
    if (auto file = source_file_element(own)) return text::strip(*file);
    return text::strip(tags_to_blanks(own));
}

SegmentedText build_time_segments(const std::vector<std::pair<std::string, std::string>>& sources,
                                  std::string_view mode, int split_level, std::string_view pattern,
                                  std::string_view spacing_mode, const CalendarMapper& calendar_mapper) {
    SegmentWriter out;
    for (const auto& source : sources) {
        // Named references rather than a structured binding: the lambdas below
        // capture the key, which C++17 compilers refuse for a binding.
        const std::string& key = source.first;
        const std::string& raw = source.second;
        // Slicing works on this text with its markup, because section_text looks for a Body in
        // each slice. `body` serves the check for an empty source, the timestamp mode and the
        // fallback to one segment.
        const std::string content = ContentAnalyzer::without_link_lines(raw);
        const std::string body = body_from(content);
        if (body.empty()) continue;
        auto whole = [&] { out.add(key, body, text::slice(key, 0, 50)); };
        auto add_slices = [&](const SliceMap& slices) {
            if (slices.empty()) return whole();
            for (const auto& [title, section] : slices) {
                const std::string t = section_text(section);
                // A section that is blank once cleaned adds no segment, and the ids stay
                // consecutive.
                if (!t.empty()) out.add(key, t, text::slice(title, 0, 80));
            }
        };
        if (mode == "header") {
            add_slices(slice_document(content, split_level, false));
        } else if (mode == "regex" && !pattern.empty()) {
            SliceMap slices;
            // A pattern that makes the slicer throw must not end the build: with no slices,
            // add_slices takes the source whole.
            try {
                slices = slice_custom_regex(content, pattern);
            } catch (...) {
                slices = SliceMap{};
            }
            add_slices(slices);
        } else if (mode == "timestamp") {
            const auto dates = timestamp_pattern().find_all(body);
            if (dates.empty()) {
                whole();
                continue;
            }
            // Each piece ends at a date and takes that date as its label; the date itself goes
            // into no piece. "A 2024-01-01 B 2024-02-01 C" as the only source gives "A" labelled
            // 2024-01-01, "B" labelled 2024-02-01 and "C" labelled Segment_2.
            size_t from = 0;
            for (const auto& date : dates) {
                const std::string piece =
                    text::strip(std::string_view(body).substr(from, date.start() - from));
                if (!piece.empty()) out.add(key, piece, text::slice(date.group(0), 0, 30));
                from = date.end();
            }
            const std::string rest = text::strip(std::string_view(body).substr(from));
            if (!rest.empty()) out.add(key, rest, "Segment_" + std::to_string(out.next_id()));
        } else {
            whole();
        }
    }
    // Stripping drops the two line feeds after the last segment, so its end_offset lies 2 past the
    // text and its hash covers no line feeds. Once another segment follows it, its hash differs.
    SegmentedText result{text::rstrip(out.full), std::move(out.segments)};
    apply_segment_positions(result.full_text, result.segments, spacing_mode, calendar_mapper);
    compute_segment_hashes(result.full_text, result.segments);
    return result;
}

std::vector<TimeSegmentRecord>& apply_segment_positions(std::string_view full_text,
                                                        std::vector<TimeSegmentRecord>& segments,
                                                        std::string_view spacing_mode,
                                                        const CalendarMapper& calendar_mapper) {
    std::vector<size_t> words;
    if (spacing_mode == "words") {
        // Word starts before each offset, counted in one pass for rising offsets.
        words.resize(segments.size());
        size_t cp = 0, count = 0, byte = 0;
        bool prev_space = true;
        for (size_t i = 0; i < segments.size(); ++i) {
            const long long offset = segments[i].start_offset;
            if (offset <= 0) {
                words[i] = 0;
                continue;
            }
            // The scan only moves forward, so an offset below the previous one starts it again
            // from the beginning.
            if (static_cast<size_t>(offset) < cp) {
                cp = count = byte = 0;
                prev_space = true;
            }
            while (cp < static_cast<size_t>(offset) && byte < full_text.size()) {
                const size_t space = scan::space_at(full_text, byte);
                if (space) {
                    byte += space;
                    prev_space = true;
                } else {
                    // A word counts at its first code point, after a space or at the start of the
                    // text. In "ab cd\n\nef" the offset 7 has 2 words before it; an offset inside
                    // a word counts that word too.
                    if (prev_space) ++count;
                    prev_space = false;
                    ++byte;
                    // Passes over the continuation bytes, so that cp rises by one per code point
                    // and not per byte.
                    while (byte < full_text.size() &&
                           scan::is_continuation(static_cast<unsigned char>(full_text[byte])))
                        ++byte;
                }
                ++cp;
            }
            words[i] = count;
        }
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        auto& seg = segments[i];
        const double index = static_cast<double>(i);
        if (spacing_mode == "even") {
            seg.position = index;
            seg.position_type = "even";
        } else if (spacing_mode == "words") {
            seg.position = static_cast<double>(words[i]);
            seg.position_type = "words";
        } else if (spacing_mode == "datetime") {
            // A label without a readable date takes the segment's index as its position, though
            // the type still says "datetime".
            seg.position = parse_date_to_ordinal(seg.label).value_or(index);
            seg.position_type = "datetime";
        } else if (spacing_mode == "calendar" && calendar_mapper) {
            std::optional<double> value;
            try {
                value = calendar_mapper(seg.label);
            } catch (...) {
                value.reset();
            }
            // A mapper that throws, gives nothing or gives a value that is not finite leaves the
            // index as the position.
            seg.position = value && std::isfinite(*value) ? *value : index;
            seg.position_type = "calendar";
        } else {
            // Reached for an unknown mode and for "calendar" without a mapper; the type "even"
            // records that the index was used.
            seg.position = index;
            seg.position_type = "even";
        }
    }
    return segments;
}

std::vector<TimeSegmentRecord>& compute_segment_hashes(std::string_view full_text,
                                                       std::vector<TimeSegmentRecord>& segments) {
    // The hash covers only the text between the offsets, so a change of label or position alone
    // does not alter it.
    scan::CpCursor cursor(full_text);
    for (auto& seg : segments) {
        const size_t from = cursor.byte_of(static_cast<size_t>(std::max(0LL, seg.start_offset)));
        // Taking the larger offset keeps the end from falling before the start, where to - from
        // would wrap around.
        const size_t to = cursor.byte_of(static_cast<size_t>(std::max(seg.start_offset, seg.end_offset)));
        const std::string_view piece = full_text.substr(from, to - from);
        seg.content_hash = text::is_valid_utf8(piece)
                               ? support::sha256_hex(piece)
                               : support::sha256_hex(text::replace_invalid_utf8(piece));
    }
    return segments;
}

// Runs one probe segment through the "words" mode, so both follow the same word rule. Each call
// scans from the start of the text; for many offsets, pass the segments together.
size_t word_count_before_offset(std::string_view full_text, long long offset) {
    if (offset <= 0) return 0;
    std::vector<TimeSegmentRecord> probe(1);
    probe[0].start_offset = offset;
    apply_segment_positions(full_text, probe, "words");
    return static_cast<size_t>(probe[0].position);
}

// Looks for a date anywhere in the label: year-month-day, then month/day/year, then a month name.
// A match that is no real date lets the next form try; 25/12/2024 is refused for its month 25.
std::optional<double> parse_date_to_ordinal(std::string_view raw) {
    const std::string label = text::strip(raw);
    if (label.empty()) return std::nullopt;
    static const Regex ymd(R"((\d{4})-(\d{2})-(\d{2}))");
    static const Regex mdy(R"((\d{1,2})/(\d{1,2})/(\d{2,4}))");
    static const Regex named(
        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.?\s+(\d{1,2}),?\s+(\d{4}))",
        Regex::IGNORECASE);
    if (auto m = ymd.search(label)) {
        if (auto v = local_midnight_days(whole_number(m->group(1)), whole_number(m->group(2)),
                                         whole_number(m->group(3))))
            return v;
    }
    if (auto m = mdy.search(label)) {
        auto year = whole_number(m->group(3));
        // Two-digit years split at 50: 49 becomes 2049, 50 becomes 1950.
        if (year && *year < 100) *year += *year < 50 ? 2000 : 1900;
        if (auto v = local_midnight_days(year, whole_number(m->group(1)), whole_number(m->group(2))))
            return v;
    }
    if (auto m = named.search(label)) {
        static const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
        const std::string name = text::ascii_lower(m->group(1));
        long long month = 0;
        // The pattern admits just these twelve names, in either case, so after lower-casing one of
        // them matches and month is 1 to 12.
        for (int i = 0; i < 12; ++i) {
            if (name == MONTHS[i]) month = i + 1;
        }
        return local_midnight_days(whole_number(m->group(3)), month, whole_number(m->group(2)));
    }
    return std::nullopt;
}

// Gives none when there is nothing to build from, when no segment changed and when a step throws;
// the caller cannot tell these apart. The network passed in is left as it is.
std::optional<EntityNetworkRecord> incremental_update(const EntityNetworkRecord& network,
                                                      const FileCabinet& cabinet,
                                                      const ExtractClassifyStep& run_extract_classify,
                                                      const CalendarMapper& calendar_mapper) {
    try {
        const BuildMetadata& meta = network.build_metadata;
        if (meta.source_keys.empty() || !meta.time_mode || meta.time_mode->empty()) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> sources;
        for (const auto& key : meta.source_keys) {
            // A source that is gone or empty is left out, so the segments of later sources move up
            // in the list.
            auto content = cabinet.get(key);
            if (content && !content->empty()) sources.emplace_back(key, std::move(*content));
        }
        if (sources.empty()) return std::nullopt;

        // The stored settings are used again because hashes can be compared only between segments
        // cut in the same way.
        SegmentedText built =
            build_time_segments(sources, *meta.time_mode, meta.time_split_level,
                                meta.time_regex.value_or(std::string()), meta.spacing_mode, calendar_mapper);
        // These references, and the views in `texts`, point into `built`, so its segments are
        // moved out only after the graph is built.
        const auto& segments = built.segments;
        const std::string& full = built.full_text;

        // Each segment's text, cut at the end of the full text.
        std::vector<std::string_view> texts;
        texts.reserve(segments.size());
        scan::CpCursor cursor(full);
        for (const auto& seg : segments) {
            const size_t from = cursor.byte_of(static_cast<size_t>(std::max(0LL, seg.start_offset)));
            const size_t to = cursor.byte_of(static_cast<size_t>(std::max(seg.start_offset, seg.end_offset)));
            texts.push_back(std::string_view(full).substr(from, to - from));
        }

        std::vector<bool> changed(segments.size(), false);
        std::unordered_set<std::string> changed_ids;
        std::string changed_text;
        bool any = false;
        for (size_t i = 0; i < segments.size(); ++i) {
            // Compared by place, not by content: with A B C stored and A X B C built, the places
            // 1, 2 and 3 all count as changed, and only A is kept.
            changed[i] =
                i >= network.segments.size() || network.segments[i].content_hash != segments[i].content_hash;
            if (!changed[i]) continue;
            if (any) changed_text += "\n\n";
            changed_text += texts[i];
            changed_ids.insert(segments[i].id);
            any = true;
        }
        // Leaves before the extraction step, so an update without changes does not run it.
        if (!any) return std::nullopt;
        // Without the calendar's mapper a "calendar" network keeps the places
        // of its unchanged segments; the changed ones wait, evenly placed,
        // for the calendar.
        if (meta.spacing_mode == "calendar" && !calendar_mapper) {
            for (size_t i = 0; i < segments.size(); ++i) {
                // An unchanged place exists in network.segments, since places past its end count
                // as changed; the index below relies on that.
                if (changed[i]) continue;
                built.segments[i].position = network.segments[i].position;
                built.segments[i].position_type = network.segments[i].position_type;
            }
        }

        const ExtractClassifyResult fresh = run_extract_classify(changed_text);

        // Old entities whose mentions all lay in changed segments, unless the
        // name still stands in a sentence of an unchanged segment.
        std::vector<std::string> candidates;
        for (const auto& node : network.nodes) {
            // all_of holds for an empty list, so without this test a node with no segments would
            // become a candidate for removal.
            if (node.segment_ids.empty()) continue;
            const bool inside = std::all_of(node.segment_ids.begin(), node.segment_ids.end(),
                                            [&](const std::string& id) { return changed_ids.count(id) > 0; });
            if (inside) candidates.push_back(node.id);
        }
        std::unordered_set<std::string> still_named;
        if (!candidates.empty()) {
            const NameMatcher matcher(candidates);
            NameMatcher::Scan scan(matcher);
            // Ends early once each candidate has been found in unchanged text.
            for (size_t i = 0; i < segments.size() && still_named.size() < candidates.size(); ++i) {
                if (changed[i]) continue;
                for (const auto& sentence : sentences(texts[i])) {
                    for (const size_t c : scan.find(sentence)) still_named.insert(candidates[c]);
                }
            }
        }

        Classification merged = network.classification;
        std::vector<std::string> gone;
        for (const auto& name : candidates) {
            // A candidate is dropped only when neither the unchanged text nor the fresh result
            // names it.
            if (!still_named.count(name) && !fresh.classification.contains(name)) gone.push_back(name);
        }
        merged.erase_all(gone);
        // A known name keeps its place and takes the fresh type; a new one goes to the end.
        for (const auto& [name, type] : fresh.classification) merged.set(name, type);

        // Built over all segments and the uncut text, because the offsets count in that text; the
        // cut to SAVED_FULL_TEXT_LIMIT applies to the stored copy only. `merged` is still needed
        // here and is moved into the result afterwards.
        EntityGraph graph = build_entity_graph(merged, full, segments);
        EntityNetworkRecord result;
        result.name = network.name;
        result.nodes = std::move(graph.nodes);
        result.edges = std::move(graph.edges);
        result.classification = std::move(merged);
        result.full_text = text::slice(full, 0, SAVED_FULL_TEXT_LIMIT);
        result.segments = std::move(built.segments);
        result.build_metadata = network.build_metadata;
        // The record's other keys go with it; those set anew here replace theirs.
        result.extra = network.extra;
        // to_json lets a key in `extra` win over the field, so an unreadable one left here would
        // hide the new value. build_metadata is not listed because it is carried over unchanged.
        for (const char* key : {"name", "nodes", "edges", "classification", "full_text", "segments"})
            result.extra.erase(key);
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvex::entities
