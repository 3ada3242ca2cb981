#pragma once

#include "core/workspace/node_data.h"
#include "orvex_engine/node_id.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvex {
class FileCabinet;
}

// The fan-out settings panel of the worker settings window without widgets:
// how a source block adapts to a strategy, the target lists, the estimate of
// sub-agents, the runtime hint, the split-pattern sample and the detection of
// recurring line starts.
namespace core {

struct ConnectionRecord;
using orvex::NodeId;

inline constexpr const char* ESTIMATE_START_TEXT = "Est. Agents: -";
inline constexpr const char* ESTIMATE_NONE_TEXT = "Est. Agents: 0";
inline constexpr const char* NO_RUNTIME = "\u2014";  // em dash
inline constexpr const char* HEADER_NO_TARGET =
    "\n\n[Header detection] Please select a target file first in the batch manager.\n";
inline constexpr const char* HEADER_NONE_FOUND =
    "\n\n[Header detection] No obvious structured headers found.\n";
inline constexpr size_t REGEX_SAMPLE_CHARS = 3000;
inline constexpr size_t MAX_HEADER_CANDIDATES = 30;

// How a source block looks for a strategy (`_update_source_ui_state`), as
// the fan-out mode registry's row for the label has it.
struct StrategyUi {
    std::string value_label;
    std::optional<std::string> fixed_value;  // the field takes this text and is disabled
    bool skip_header = false;                // "Skip Header?" shown
    bool pattern_buttons = false;            // "✨ Regex" and "🔍 Detect" shown
};
StrategyUi strategy_ui(std::string_view strategy);
// The node's mode takes two sources (blocks A and B instead of the main block).
bool shows_two_sources(std::string_view strategy);
// The node's mode takes an upstream node's result as its target.
bool targets_upstream_nodes(std::string_view strategy);

// Cabinet keys named by the prompt's plain {{FILE:name}} tags, present in the
// cabinet, each once, sorted.
std::vector<std::string> plain_file_targets(std::string_view prompt,
                                            const std::function<bool(const std::string&)>& has_key);
// "Node <id>: <title>" for each edge into the worker, in edge order, whose source is on the canvas.
std::vector<std::string> json_targets(NodeId worker, const std::map<NodeId, std::string>& titles,
                                      const std::vector<ConnectionRecord>& connections);
// `_set_valid_target`: cleared without options or when not among them (so it takes the first
// option at the next refresh); an empty one takes the first.
std::string valid_target(const std::string& target, const std::vector<std::string>& options);

// The Group Size field as a whole number, at least 1 (1 when it is not one), for the estimate.
long long group_size_of(std::string_view field);
// The same as the save stores it: the whole number as typed (0 stays 0), 1 when it is not one.
long long grouping_factor_of(std::string_view field);
// The main block's value as the save stores it: trimmed, "30" when empty.
std::string saved_threshold(std::string_view field);

struct SourceCount {
    std::string strategy;
    std::string target;
    std::string value;
    bool skip_header = false;  // the block's "Skip Header?"
    bool operator<(const SourceCount& o) const {
        return std::tie(strategy, target, value, skip_header) <
               std::tie(o.strategy, o.target, o.value, o.skip_header);
    }
};

// "Skip Header?" of a source block whose split (its mode, and its target) has
// just changed. The split the panel opened with keeps its stored value,
// whatever it is (a configuration stored without the key reads as off, as the
// run reads it); a new row split starts with the header skipped over a table
// entry and kept over any other; a new split of a mode that shows no box
// starts off, so that no hidden box drops a line (Repeated cuts rows too).
bool skip_header_start(const FanOutSource& stored, std::string_view strategy, const std::string& target,
                       bool table_entry);
// Whether two splits are the same: the same mode and target.
bool same_split(std::string_view strategy, const std::string& target, std::string_view other_strategy,
                const std::string& other_target);

// `get_count` of one source over the entry's content; sub_files gives the
// number of cabinet keys below the target (the PDF strategy). Row splits
// count the chunks the run cuts: the header left out only with skip_header.
long long count_in_content(std::string_view content, const SourceCount& source,
                           const std::function<long long()>& sub_files);

// Counts kept per content (the cabinet's digest of the target) and request, so
// that a second ask for an unchanged entry reads nothing. Thread-safe.
class EstimateCache {
  public:
    std::optional<long long> find(const std::string& digest, const SourceCount& source) const;
    void put(const std::string& digest, const SourceCount& source, long long count);
    size_t size() const;

    static constexpr size_t MAX_ENTRIES = 1024;

  private:
    mutable std::mutex mutex;
    std::map<std::pair<std::string, SourceCount>, long long> counts;
};

// `get_count` against the cabinet: Repeated needs no target; a target that is
// not a cabinet key counts 0. With a cache, counts of unchanged content are reused.
long long source_count(const orvex::FileCabinet& cabinet, const SourceCount& source,
                       EstimateCache* cache = nullptr);

struct EstimateRequest {
    bool combinatorial = false;
    SourceCount main;  // strategy: the Fan-Out Mode
    SourceCount a;
    SourceCount b;
    std::string group_size;  // the field as typed
};
// The raw count: count(a) × count(b) for the combinatorial mode, else count(main).
long long raw_estimate(const orvex::FileCabinet& cabinet, const EstimateRequest& request,
                       EstimateCache* cache = nullptr);
// "Est. Agents: <ceil(raw / group)> (Raw: <raw>)", or "Est. Agents: 0".
std::string estimate_text(long long raw, long long group);

// A time in seconds as the hint writes it: "—" below 0, "12.3s" below a
// minute, else "2m 5s" or "2m".
std::string runtime_text(double seconds);
// "Per agent: <average> | Total: <total>" from the last fan-out's figures.
std::string runtime_hint(const ManagerEstimates& estimates);

// The sample the split-pattern suggestion sends: the first Body element's
// inside (or the whole entry), its first 3000 characters.
std::string regex_sample(std::string_view entry);

struct HeaderCandidate {
    std::string text;
    long long count = 0;
    bool operator==(const HeaderCandidate&) const = default;
};
// The 30 most frequent line starts of the entry, most frequent first, ties in the order first seen.
std::vector<HeaderCandidate> header_candidates(std::string_view entry);
// "<candidate>  (Count: <count>)"
std::string candidate_label(const HeaderCandidate& candidate);
// What choosing a candidate puts into the value field: one of the four line
// patterns or a text starting with "^" as it is, anything else escaped.
std::string pattern_for_candidate(const std::string& candidate);

}  // namespace core
