#pragma once

#include "orvex_engine/agents/genai_types.h"
#include "orvex_engine/agents/worker_host.h"
#include "support/json_io.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// One model step's usage, stored as the `usage` object of a run entry.
struct UsageRecord {
    std::string model;
    double elapsed_seconds = 0;
    long long estimated_input_tokens = 1;
    long long estimated_output_tokens = 1;
    bool is_local = false;

    support::json to_json() const;
    static std::optional<UsageRecord> from_json(const support::json& value);
};

// A quarter of the code point count, at least 1.
long long estimate_tokens(const std::string& text);

struct WorkResult {
    std::string text;                  // reply, or a marker text
    std::optional<UsageRecord> usage;  // none when the step failed
    bool failed = false;               // set for marker texts of every kind
};

// Time source and sleeper of the retry waits; tests swap in a fake clock.
struct StepClock {
    std::function<double()> now;        // seconds, monotonic
    std::function<void(double)> sleep;  // seconds
    static StepClock real();
};

// One model step of a workflow node: persona, prompt frame, media, cache,
// search tool, safety settings, retries.
class WorkerAgent {
  public:
    // `brain` is the engine hub (any WorkerHost); null: offline, no media.
    WorkerAgent(const WorkerHost* brain, std::string name, std::string model_name, std::string prompt,
                bool use_search = false, std::optional<support::json> safety_settings = std::nullopt,
                bool use_global_style = true);

    WorkResult do_work(const std::string& task_input,
                       const std::optional<std::string>& cached_content_name = std::nullopt) const;

    static std::optional<std::vector<genai::SafetySetting>> _map_safety_settings(
        const std::optional<support::json>& settings_dict);

    void set_clock(StepClock clock) { this->clock = std::move(clock); }

    const WorkerHost* brain;
    std::string name;
    std::string model_name;
    std::string system_instruction;
    bool use_search;
    std::optional<support::json> safety_settings;
    bool use_global_style;
    std::vector<genai::Tool> tools;

  private:
    StepClock clock;
};

}  // namespace orvex
