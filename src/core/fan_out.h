#pragma once

#include "core/execution_core.h"
#include "core/node_data.h"
#include "core/run_context.h"
#include "orvex_engine/agents/worker_agent.h"
#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {
class FileCabinet;
}

// A worker node in manager mode: its source is cut into chunks, one model step
// runs per chunk (or group of chunks), and the replies are joined into the
// node's one output.
namespace core {

// Mode labels of `batch_config` → `strategy` and of each combinatorial source.
// A run recognises a mode by the words its label contains, so older labels
// ("Rows") keep working.
struct FanOutStrategy {
    static constexpr const char* ROWS = "Rows (Table)";
    static constexpr const char* PERCENTAGE = "Percentage Split";
    static constexpr const char* CATEGORY = "Category (Table Column)";
    static constexpr const char* SECTIONS = "Sections (DocX)";
    static constexpr const char* SUB_FILES = "Sub-files (PDF)";
    static constexpr const char* COMBINATORIAL = "Combinatorial (Tuple)";
    static constexpr const char* JSON_LIST = "JSON List (Dynamic)";
    static constexpr const char* REPEATED = "Repeated (Creative)";
    static constexpr const char* CUSTOM_DEFINED = "Custom Defined";
    static constexpr const char* CUSTOM_REGEX = "Custom Regex";

    // What the settings panel offers for the node, and for each combinatorial source.
    static const std::vector<std::string>& node_labels();
    static const std::vector<std::string>& source_labels();
};

inline constexpr const char* NO_TASKS_GENERATED = "No tasks generated.";
// Put between the resolved prompt and a chunk's content; also heads each record's input.
inline constexpr const char* CHUNK_DATA_PREFIX = "\n\nDATA:\n";
inline constexpr const char* GROUP_SEPARATOR = "\n\n--- ITEM SEPARATOR ---\n\n";

struct Chunk {
    std::string name;
    std::string content;
    bool operator==(const Chunk&) const = default;
};

// `_get_batch_chunks`: the chunks of one content text (a cabinet entry or a node
// output) for a mode label, in order. Never throws.
std::vector<Chunk> get_batch_chunks(std::string_view content_str, std::string_view strategy,
                                    std::string_view threshold_val, bool skip_header);

// Every entry filed under key (its key begins with key + " > "), in cabinet
// order, named by the part of its key after the last " > ".
std::vector<Chunk> sub_file_chunks(const orvex::FileCabinet& cabinet, const std::string& key);

// The chunks of one node, made one at a time when they are run: a pair of the
// combinatorial mode, or a group, is built only when its turn comes, so the
// run never holds every pair at once.
class ChunkPlan {
  public:
    ChunkPlan() = default;
    explicit ChunkPlan(std::vector<Chunk> chunks) : items(std::move(chunks)) {}
    // Every pair of a chunk of A and a chunk of B, A's order outside; none when
    // either side has no chunks.
    static ChunkPlan pairs(std::vector<Chunk> a, std::string a_key, std::vector<Chunk> b, std::string b_key);

    // Runs of `factor` consecutive chunks become one; a factor below 2 groups nothing.
    void group(long long factor);

    size_t size() const;
    bool empty() const { return size() == 0; }
    // Chunk i (i < size()). Each index is taken once: a plain chunk hands its
    // content over.
    Chunk take(size_t i);

    // Lines of the row-mode source table, header excluded; 0 when unknown.
    long long row_count = 0;

  private:
    size_t base_size() const;
    Chunk take_base(size_t j);

    std::vector<Chunk> items;  // side A of pairs
    std::vector<Chunk> b_items;
    bool paired = false;
    std::string a_key;
    std::string b_key;
    size_t group_size = 1;
};

// The chunks of a fan-out node from its settings: combinatorial pairs, a JSON
// list in an upstream node's result, or the target cabinet entry. Empty when a
// source is missing, empty or does not fit the mode. Not grouped yet.
ChunkPlan gather_chunks(const BatchConfig& config, const orvex::FileCabinet& cabinet,
                        const RuntimeResults& results);

// Token estimate of a text: a quarter of its code points, at least 1; 0 when empty.
long long fan_out_tokens(std::string_view text);

struct FanOutOutcome {
    std::string output;                       // the joined blocks, or "No tasks generated."
    std::optional<orvex::UsageRecord> usage;  // the last recorded call's
    size_t records = 0;                       // SubAgentRecords written to the entry
    bool aborted = false;                     // the program's close cut a call off
};

// The fan-out of one worker node, on the node's thread. `base` holds what every
// chunk's step shares: the node's model, resolved prompt, safety map, persona
// switch and cache. Each chunk's SubAgentRecord ({name, input, output}) is
// added to the node's entry in the run's history, which stays "working"; the
// estimates go into the node's `manager_estimates`. The caller records the
// outcome (the entry already holds the records) or the cancel. A reply that
// arrives after the run was stopped still adds its record (the call was made
// and paid for) but leaves the entry's status alone, and no chunk follows it.
FanOutOutcome run_fan_out(ExecutionCore& core, RunContext& run, NodeId node_id, const std::string& title,
                          const BatchConfig& config, const ModelRequest& base);

}  // namespace core
