#pragma once

#include "core/run/execution_core.h"
#include "core/run/run_context.h"
#include "core/workspace/node_data.h"
#include "orvex_engine/agents/worker_agent.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A worker node in manager mode: its source is cut into chunks, one model step
// runs per chunk (or group of chunks), and the replies are joined into the
// node's one output.
namespace core {

// Mode labels of `batch_config` → `strategy` and of each combinatorial source,
// as the fan-out mode registry has them. A stored label is read into its mode
// by `orvex::read_fan_out_mode`, so older labels ("Rows") keep working.
struct FanOutStrategy {
    static constexpr const char* ROWS = orvex::FAN_OUT_ROWS;
    static constexpr const char* PERCENTAGE = orvex::FAN_OUT_PERCENTAGE;
    static constexpr const char* CATEGORY = orvex::FAN_OUT_CATEGORY;
    static constexpr const char* SECTIONS = orvex::FAN_OUT_SECTIONS;
    static constexpr const char* SUB_FILES = orvex::FAN_OUT_SUB_FILES;
    static constexpr const char* COMBINATORIAL = orvex::FAN_OUT_COMBINATORIAL;
    static constexpr const char* JSON_LIST = orvex::FAN_OUT_JSON_LIST;
    static constexpr const char* REPEATED = orvex::FAN_OUT_REPEATED;
    static constexpr const char* CUSTOM_DEFINED = orvex::FAN_OUT_CUSTOM_DEFINED;
    static constexpr const char* CUSTOM_REGEX = orvex::FAN_OUT_CUSTOM_REGEX;

    // What the settings panel offers for the node, and for each combinatorial source.
    static const std::vector<std::string>& node_labels();
    static const std::vector<std::string>& source_labels();
};

inline constexpr const char* NO_TASKS_GENERATED = "No tasks generated.";
// Put between the resolved prompt and a chunk's content; also heads each record's input.
inline constexpr const char* CHUNK_DATA_PREFIX = "\n\nDATA:\n";

// The chunkers live in the engine; the run's names for them.
using orvex::Chunk;
using orvex::ChunkPlan;
using orvex::get_batch_chunks;
using orvex::GROUP_SEPARATOR;
using orvex::sub_file_chunks;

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
    bool aborted = false;                     // a cancel cut a call off, or came between calls
};

// The fan-out of one worker node, on the node's thread. `base` holds what every
// chunk's step shares: the node's model, resolved prompt, safety map, persona
// switch and cache. Each chunk's SubAgentRecord ({name, input, output, and the
// call's usage when it returned one}) is
// added to the node's entry in the run's history, which stays "working"; the
// estimates go into the node's `manager_estimates`. The caller records the
// outcome (the entry already holds the records) or the cancel. A reply that
// arrives after the run was stopped still adds its record (the call was made
// and paid for) but leaves the entry's status alone, and no chunk follows it.
FanOutOutcome run_fan_out(ExecutionCore& core, RunContext& run, NodeId node_id, const std::string& title,
                          const BatchConfig& config, const ModelRequest& base);

}  // namespace core
