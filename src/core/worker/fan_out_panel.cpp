/*
 * Holds the logic behind a fan-out settings panel: which fields a strategy shows, which targets
 * can be chosen, and how many agents a split would start. What a strategy needs is looked up in
 * the engine's row for it, so the functions here seldom name a strategy themselves. An estimate
 * runs from raw_estimate through source_count, which consults the EstimateCache, to
 * count_in_content, and estimate_text words the result. Separately, header_candidates proposes
 * line starts found in an entry, and pattern_for_candidate turns a chosen one into a regex.
 */
#include "core/worker/fan_out_panel.h"

#include "core/workspace/graph_model.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace core {

namespace text = support::text;

namespace {

// The four line-start patterns the detection counts, in the order tried.
const char* const LINE_PATTERNS[] = {R"(^\d+\.)", R"(^\d+\))", R"(^[A-Z]\.)", R"(^[IVX]+\.)"};

}  // namespace

StrategyUi strategy_ui(std::string_view s) {
    const orvex::FanOutModeRow& row = orvex::fan_out_row_of(s);
    StrategyUi ui{row.value_label, std::nullopt, row.skip_header_box, row.pattern_box};
    // The first character is read directly, so the row must hold a valid C string; an empty one
    // means that the strategy fixes no value.
    if (*row.fixed_value != '\0') ui.fixed_value = row.fixed_value;
    return ui;
}

bool shows_two_sources(std::string_view strategy) {
    return orvex::fan_out_row_of(strategy).two_sources;
}

bool targets_upstream_nodes(std::string_view strategy) {
    return orvex::fan_out_row_of(strategy).upstream_target;
}

// Strategies are compared by the mode they are read as, not by spelling, while targets must match
// exactly.
bool same_split(std::string_view strategy, const std::string& target, std::string_view other_strategy,
                const std::string& other_target) {
    return target == other_target &&
           orvex::read_fan_out_mode(strategy) == orvex::read_fan_out_mode(other_strategy);
}

bool skip_header_start(const FanOutSource& stored, std::string_view strategy, const std::string& target,
                       bool table_entry) {
    // The stored choice holds only while strategy and target still describe the same split. After
    // a change of either, the box starts ticked only for a table entry under a strategy that has
    // the box.
    if (same_split(strategy, target, stored.strategy, stored.target)) return stored.skip_header;
    return orvex::fan_out_row_of(strategy).skip_header_box && table_entry;
}

std::vector<std::string> plain_file_targets(std::string_view prompt,
                                            const std::function<bool(const std::string&)>& has_key) {
    // The set drops repeated mentions and sorts the keys: a prompt naming b, a, b gives a, b, as
    // far as has_key accepts them.
    std::set<std::string> keys;
    for (const auto& m : orvex::prompt_tags::file().find_all(prompt)) {
        std::string key = m.group(1);
        if (has_key(key)) keys.insert(std::move(key));
    }
    return {keys.begin(), keys.end()};
}

std::vector<std::string> json_targets(NodeId worker, const std::map<NodeId, std::string>& titles,
                                      const std::vector<ConnectionRecord>& connections) {
    std::vector<std::string> options;
    for (const ConnectionRecord& edge : connections) {
        if (edge.target != worker) continue;
        auto node = titles.find(edge.source);
        // A connection whose source has no title entry offers no target. The others keep the order
        // of the connections, in the form "Node 4: Draft".
        if (node == titles.end()) continue;
        options.push_back("Node " + std::to_string(edge.source) + ": " + node->second);
    }
    return options;
}

std::string valid_target(const std::string& target, const std::vector<std::string>& options) {
    if (options.empty()) return "";
    if (target.empty()) return options.front();
    // A target that is no longer offered gives an empty text, not the first option, so a lost
    // choice is not silently swapped for another. Only a target that was never set falls back to
    // the first.
    if (std::find(options.begin(), options.end(), target) == options.end()) return "";
    return target;
}

long long group_size_of(std::string_view field) {
    // Unreadable text, 0 and negative numbers all give 1.
    return std::max(orvex::parse_whole_number(field).value_or(1), 1LL);
}

long long grouping_factor_of(std::string_view field) {
    // Unlike group_size_of, this sets no lower bound: a typed 0 or negative number comes back as
    // it is, and only unreadable text becomes 1.
    return orvex::parse_whole_number(field).value_or(1);
}

std::string saved_threshold(std::string_view field) {
    std::string value = text::strip(field);
    return value.empty() ? std::string("30") : value;
}

long long count_in_content(std::string_view content, const SourceCount& source,
                           const std::function<long long()>& sub_files) {
    using Count = orvex::FanOutCount;
    const Count what = orvex::fan_out_row_of(source.strategy).count;
    // Modes that need no shared number return from the switch; the three that break out are
    // finished below it.
    switch (what) {
        case Count::ColumnValues:
            return static_cast<long long>(
                orvex::TableProcessor::get_unique_values(content, text::strip(source.value)).size());
        case Count::PatternSlices:
            // The pattern goes in untrimmed, since blanks can be part of a regex, whereas the
            // column name above is trimmed.
            return static_cast<long long>(orvex::slice_custom_regex(content, source.value).size());
        case Count::TypedCount:
            return orvex::parse_whole_number(source.value).value_or(0);
        case Count::SubFiles:
            return sub_files ? sub_files() : 0;
        case Count::Nothing:
            return 0;
        case Count::RowBatches:
        case Count::PercentParts:
        case Count::OutlineItems:
            break;
    }
    if (what == Count::RowBatches)
        return static_cast<long long>(orvex::row_chunk_count(content, source.value, source.skip_header));
    // The number is a percentage for PercentParts and an outline level for OutlineItems. Holding
    // it to at least 1 keeps the division below from dividing by zero.
    const long long n = std::max(orvex::parse_whole_number(source.value).value_or(1), 1LL);
    // Whole-number division: 25 gives 4 and 30 gives 3.
    if (what == Count::PercentParts) return 100 / n;
    long long items = 0;
    for (const auto& entry : orvex::ContentAnalyzer::get_structure(content)) items += entry.level == n;
    // Content without an item at the wanted level still counts as one piece.
    return std::max(items, 1LL);
}

// The key joins the content's digest with the whole source setting, so a count is reused only when
// both match. The value is copied out while the lock is held.
std::optional<long long> EstimateCache::find(const std::string& digest, const SourceCount& source) const {
    std::lock_guard lock(mutex);
    auto it = counts.find({digest, source});
    if (it == counts.end()) return std::nullopt;
    return it->second;
}

void EstimateCache::put(const std::string& digest, const SourceCount& source, long long count) {
    std::lock_guard lock(mutex);
    // Every value typed makes an entry; a window's life rarely sees this many, and starting over is cheap.
    if (counts.size() >= MAX_ENTRIES) counts.clear();
    // An existing entry is overwritten. As the clearing comes first, the map does not grow past
    // MAX_ENTRIES.
    counts[{digest, source}] = count;
}

size_t EstimateCache::size() const {
    std::lock_guard lock(mutex);
    return counts.size();
}

long long source_count(const orvex::FileCabinet& cabinet, const SourceCount& source, EstimateCache* cache) {
    const orvex::FanOutCount what = orvex::fan_out_row_of(source.strategy).count;
    // Answered before the target is checked, because a typed number needs no file to count.
    if (what == orvex::FanOutCount::TypedCount) return orvex::parse_whole_number(source.value).value_or(0);
    if (source.target.empty() || !cabinet.contains(source.target)) return 0;
    auto sub_files = [&] {
        long long n = 0;
        for (const std::string& key : cabinet.keys()) n += orvex::key_is_below(key, source.target);
        return n;
    };
    // Neither the keys below the target nor its text changes the count of the other modes.
    if (what == orvex::FanOutCount::SubFiles) return sub_files();
    // Sub-file counts have already returned, so they are never cached: keys can come and go below
    // a target whose own text stays the same. Without a cache or a digest, the count is taken
    // afresh and not stored.
    std::optional<std::string> digest = cache ? cabinet.digest(source.target) : std::nullopt;
    if (digest) {
        if (auto known = cache->find(*digest, source)) return *known;
    }
    const std::optional<std::string> content = cabinet.get(source.target);
    if (!content) return 0;
    long long count = 0;
    try {
        count = count_in_content(*content, source, sub_files);
    } catch (const std::exception&) {
        // Content or a value that makes the counting throw is shown as nothing to count. The 0 is
        // cached like any other result, so the same input is not tried again while its entry
        // lasts.
        count = 0;
    }
    if (digest) cache->put(*digest, source, count);
    return count;
}

long long raw_estimate(const orvex::FileCabinet& cabinet, const EstimateRequest& request,
                       EstimateCache* cache) {
    if (request.combinatorial) {
        // Each item of one source is paired with each of the other: 4 and 3 give 12, and an empty
        // source makes the whole estimate 0.
        return source_count(cabinet, request.a, cache) * source_count(cabinet, request.b, cache);
    }
    return source_count(cabinet, request.main, cache);
}

std::string estimate_text(long long raw, long long group) {
    if (raw <= 0) return ESTIMATE_NONE_TEXT;
    // Callers may pass 0 or less, as grouping_factor_of can return it; the division below needs at
    // least 1.
    group = std::max(group, 1LL);
    // Rounds up, because a partly filled group still takes an agent: raw 10 in groups of 3 is (10
    // + 2) / 3 = 4.
    return "Est. Agents: " + std::to_string((raw + group - 1) / group) + " (Raw: " + std::to_string(raw) +
           ")";
}

std::string runtime_text(double seconds) {
    if (seconds < 0 || std::isnan(seconds)) return NO_RUNTIME;
    char buffer[64];
    if (seconds < 60) {
        std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
        return buffer;
    }
    const long long minutes = static_cast<long long>(seconds / 60);
    // Fractions of a second are cut off, not rounded: 125.9 gives "2m 5s" and 120.4 gives "2m".
    // There is no hour unit, so 3600 gives "60m".
    const long long rest = static_cast<long long>(std::fmod(seconds, 60.0));
    if (rest == 0) return std::to_string(minutes) + "m";
    return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
}

std::string runtime_hint(const ManagerEstimates& estimates) {
    // Both figures are needed; if either is missing, neither is shown.
    if (!estimates.avg_runtime_per_agent_sec || !estimates.total_runtime_sec) {
        return std::string("Per agent: ") + NO_RUNTIME + " | Total: " + NO_RUNTIME;
    }
    return "Per agent: " + runtime_text(*estimates.avg_runtime_per_agent_sec) +
           " | Total: " + runtime_text(*estimates.total_runtime_sec);
}

std::string regex_sample(std::string_view entry) {
    const auto body = orvex::markup::element_text(entry, "<Body>", "</Body>");
    // Without a Body element the sample is cut from the entry as it stands, markup included,
    // whereas header_candidates removes the tags first.
    return text::slice(body ? *body : entry, 0, REGEX_SAMPLE_CHARS);
}

std::vector<HeaderCandidate> header_candidates(std::string_view entry) {
    const auto body = orvex::markup::element_text(entry, "<Body>", "</Body>");
    const std::string source = body ? std::string(*body) : orvex::markup::remove_tags(entry);
    static const support::Regex symbol_run(R"(^[^\w\s]+)");
    static const support::Regex hash_word(R"(^#\w+)");
    // Compiled once, on the first call, and in the order of LINE_PATTERNS, since the loop below
    // uses one index for both.
    static const std::vector<support::Regex> patterns = [] {
        std::vector<support::Regex> compiled;
        for (const char* p : LINE_PATTERNS) compiled.emplace_back(p);
        return compiled;
    }();

    std::vector<HeaderCandidate> found;
    // Maps a candidate to its position in found, so that found itself keeps the order of first
    // appearance.
    std::map<std::string, size_t> index;
    auto count = [&](std::string candidate) {
        // The map takes a copy here, which leaves the text free to be moved into found on the next
        // line. For a known candidate the offered position is ignored.
        auto [it, added] = index.emplace(candidate, found.size());
        if (added) found.push_back({std::move(candidate), 0});
        ++found[it->second].count;
    };
    for (const std::string& raw : text::splitlines(source)) {
        const std::string line = text::strip(raw);
        if (line.empty()) continue;
        // One line can count for several candidates: "#tag" adds to "#" here and to "#tag" at the
        // end of the loop.
        if (auto m = symbol_run.match(line)) count(m->group(0));
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (patterns[i].match(line)) {
                count(LINE_PATTERNS[i]);
                // Only the first matching pattern counts, so the order decides: "I. Intro" goes to
                // the single-letter pattern, and "II. Method" to the Roman one.
                break;
            }
        }
        if (auto m = hash_word.match(line)) count(m->group(0));
    }
    // The stable sort leaves equal counts in order of first appearance. It must come before the
    // cut below, which would otherwise drop frequent candidates that appear late.
    std::stable_sort(found.begin(), found.end(),
                     [](const HeaderCandidate& a, const HeaderCandidate& b) { return a.count > b.count; });
    if (found.size() > MAX_HEADER_CANDIDATES) found.resize(MAX_HEADER_CANDIDATES);
    return found;
}

std::string candidate_label(const HeaderCandidate& candidate) {
    return candidate.text + "  (Count: " + std::to_string(candidate.count) + ")";
}

std::string pattern_for_candidate(const std::string& candidate) {
    for (const char* p : LINE_PATTERNS) {
        if (candidate == p) return candidate;
    }
    if (!candidate.empty() && candidate[0] == '^') return candidate;
    // Literal text is escaped so that a run such as "**" matches those characters instead of
    // acting as regex operators.
    return support::Regex::escape(candidate);
}

}  // namespace core
