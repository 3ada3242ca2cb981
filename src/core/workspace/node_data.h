#pragma once

#include "support/json_io.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// The settings map of one worker node (the `data` of its NodeRecord). Every key is
// optional and each reader supplies its own default; keys this code does not know
// stay in the map, in their place, and are saved unchanged. Writers replace whole
// values, so a reader holding the graph lock never sees a half-written map.
namespace core {

inline constexpr const char* CONTEXT_MODE_DEEP_CACHE = "Deep Cache";
inline constexpr const char* CONTEXT_MODE_STANDARD = "Standard";
// A source-list item naming a node's output: "Node:" followed by its id.
inline constexpr const char* NODE_SOURCE_PREFIX = "Node:";

// Loose truth value of a stored flag: null, false, 0, "", [] and {} are false, all else true.
bool is_truthy(const support::json& value);

// One source of the Combinatorial fan-out (`combo_config` → `a` / `b`). The
// member defaults are what a run assumes for a missing key.
struct FanOutSource {
    std::string target;  // file_key; empty: no chunks from this source
    std::string strategy = "Rows (Table)";
    std::string threshold = "1";  // as typed, not trimmed
    bool skip_header = false;
};

// The fan-out settings (`batch_config`). Member defaults are a run's defaults.
struct BatchConfig {
    bool enabled = false;
    std::string strategy = "Rows";
    // Text as the settings panel stores it ("30", "N/A", "Auto"...); a number
    // stored by the project migration reads as its decimal text.
    std::string threshold = "30";
    std::string target_source;  // empty: no chunks
    bool skip_header = false;
    bool creative_mode = false;
    long long grouping_factor = 1;  // below 2 groups nothing
    FanOutSource combo_a;
    FanOutSource combo_b;

    // What the fan-out settings panel shows on its first opening for a node.
    static BatchConfig panel_defaults();
};

// Figures of the last fan-out (`manager_estimates`); an unset member is absent.
struct ManagerEstimates {
    std::optional<long long> expected_output_tokens;
    std::optional<long long> suggested_rows_per_agent;
    std::optional<double> avg_runtime_per_agent_sec;
    std::optional<double> total_runtime_sec;
    std::optional<long long> last_run_num_agents;
    std::optional<long long> max_agents_for_test;
};

class NodeData {
  public:
    NodeData();
    // A value that is not an object gives an empty map.
    explicit NodeData(support::json map);

    const support::json& to_json() const { return map; }
    // Direct access for keys without a typed accessor; keep it an object.
    support::json& raw() { return map; }
    bool empty() const { return map.empty(); }
    bool contains(const std::string& key) const { return map.contains(key); }

    // ---- readers (absent or mistyped keys give the default) ----------------

    // As stored; "" when absent, which the scheduler and queue count as cloud.
    std::string model() const;
    // As stored; when absent the first entry of MODEL_OPTIONS ("" for an empty
    // list): the executor's and the settings window's reading.
    std::string model_or_first_option() const;
    bool uses_local_model() const;  // model() begins with "Local: "
    std::string prompt() const;
    bool web_search() const;
    bool ignore_global_style() const;
    bool flexible_inputs() const;
    std::vector<std::string> cached_files() const;
    std::vector<std::string> knowledge_base() const;
    std::vector<std::string> knowledge_base_backup() const;
    std::string context_mode() const;  // "Standard" when absent
    std::string manual_cache_id() const;
    // None for null, absent, not a map or an empty map: the project-wide settings apply.
    std::optional<support::json> safety_settings() const;
    std::string auto_improve_model() const;           // "" when absent
    std::string frame_instruction_for_model() const;  // "" means Off
    BatchConfig batch_config() const;
    // The same with other defaults for missing keys (the settings panel's: BatchConfig::panel_defaults()).
    BatchConfig batch_config(const BatchConfig& defaults) const;
    bool fans_out() const;  // batch_config → enabled
    ManagerEstimates manager_estimates() const;
    long long max_agents_for_test() const;  // at least 1; 1 when absent
    std::string role() const;               // "Worker" when absent

    // The cache marks the settings window opens with: cached_files, or, when that
    // is empty and the mode is "Deep Cache", knowledge_base_backup.
    std::vector<std::string> cache_marks_on_open() const;

    // ---- writers (each replaces one whole value, key kept in place) --------

    void set_model(const std::string& value);
    void set_prompt(const std::string& value);
    void set_web_search(bool value);
    void set_ignore_global_style(bool value);
    void set_flexible_inputs(bool value);
    void set_cached_files(const std::vector<std::string>& value);
    void set_knowledge_base(const std::vector<std::string>& value);
    void set_knowledge_base_backup(const std::vector<std::string>& value);
    void set_context_mode(const std::string& value);
    void set_manual_cache_id(const std::string& value);
    void set_safety_settings(const std::optional<support::json>& value);  // none → null
    void set_auto_improve_model(const std::string& value);
    void set_frame_instruction_for_model(const std::string& value);
    // Writes every fan-out key, combo_config included; keys of the stored map
    // that BatchConfig does not know are kept.
    void set_batch_config(const BatchConfig& value);
    // Overwrites the figures that are set and keeps the others.
    void merge_manager_estimates(const ManagerEstimates& figures);

    // ---- rules between keys ------------------------------------------------

    // Sets cached_files (each item once, first occurrence kept) and derives
    // knowledge_base, knowledge_base_backup and context_mode from it and the
    // current prompt, as the settings window's save and test do. Set the prompt first.
    void apply_cache_rules(const std::vector<std::string>& cached);

    // The cached items, then every FILE/RAG:FILE key of the prompt and Node:n for
    // every NODE/RAG:NODE tag whose id is digits only; each item once.
    static std::vector<std::string> knowledge_base_for(const std::string& prompt,
                                                       const std::vector<std::string>& cached);
    static std::string context_mode_for(const std::vector<std::string>& cached);

    // Replaces old keys by new ones in the three source lists, in the FILE and
    // RAG:FILE tags of the prompt and in the fan-out's sources (target_source and
    // both combination sources). True when anything changed.
    bool rename_keys(const std::map<std::string, std::string>& old_to_new);

    // Fills what a project of another program version may lack: model (the
    // given model), prompt, web_search, batch_config (off, "Rows", 50) and
    // assigned_files, each only where missing.
    void fill_migration_defaults(const std::string& model);

    bool operator==(const NodeData& other) const { return map == other.map; }

  private:
    support::json map;
};

}  // namespace core
