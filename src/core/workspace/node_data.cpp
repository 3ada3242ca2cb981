/*
 * Gives typed access to the settings of one workflow node, which stay stored as a single JSON
 * object. Getters go through tolerant helpers, so a missing key or a value of the wrong type reads
 * as a default and does not fail. Setters write single keys and leave the others alone, which lets
 * unknown keys survive an edit. On top of these, the cache rules derive the source lists and the
 * context mode from the prompt and the cached files, so the prompt has to be stored before they
 * run. Key renames then have to reach the same source keys in the lists, the fan-out settings and
 * the prompt tags. There is no locking here; the state is the JSON object itself.
 */
#include "core/workspace/node_data.h"

#include "core/settings/config.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace core {

using support::json;

namespace {

// Accepts a string only when the whole of it is a number: "12" and "-3" parse, while "", "12 ",
// "+5" and "1.5" give none. A value too large for long long also gives none, because from_chars
// then reports an error.
std::optional<long long> parse_whole(const std::string& s) {
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Reads a count that may have been saved as an integer, a float or text: 3, 3.0 and "3" all give
// 3. Booleans, null, lists and maps give none, and the caller picks the fallback.
std::optional<long long> whole_number(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The size bound comes before the cast because converting a double outside the range of
        // long long is undefined; 9.0e18 lies just under that type's maximum of about 9.22e18. 2.5
        // fails the trunc test and is refused, not rounded.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) return parse_whole(v.get<std::string>());
    return std::nullopt;
}

// A value of another type counts as missing, so a null or a number under the key gives the
// fallback.
std::string text_at(const json& map, const char* key, const std::string& fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The fallback applies only when the key is absent. A key that is present is judged by is_truthy,
// so a stored null reads as false even where the fallback is true.
bool flag_at(const json& map, const char* key, bool fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    return is_truthy(*it);
}

// Items that are not strings are skipped one by one, so ["a", 5, "b"] reads as "a", "b"; a value
// that is not a list reads as empty.
std::vector<std::string> texts_at(const json& map, const char* key) {
    std::vector<std::string> out;
    auto it = map.find(key);
    if (it == map.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Threshold values are text, but the project migration stores a number.
std::string threshold_at(const json& map, const char* key, const std::string& fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // A stored number is turned into its JSON text, so the 50 written by fill_migration_defaults
    // reads as "50".
    if (it->is_number()) return support::dump_json(*it);
    return fallback;
}

// Returns a reference so that nested maps can be read without copying. The shared static empty
// object gives that reference something lasting to point to when the key is missing or holds
// another type.
const json& object_at(const json& map, const char* key) {
    static const json empty = json::object();
    auto it = map.find(key);
    if (it == map.end() || !it->is_object()) return empty;
    return *it;
}

// The writing counterpart of object_at: it creates the nested map when missing and replaces a
// value of another type, so the caller can assign keys into the result at once.
json& object_slot(json& map, const char* key) {
    json& slot = map[key];
    if (!slot.is_object()) slot = json::object();
    return slot;
}

json text_array(const std::vector<std::string>& items) {
    // Starting from an explicit array makes an empty list save as [] and not as null.
    json out = json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The first occurrence keeps its place: "b", "a", "b" becomes "b", "a". The set only remembers
// what was seen; it does not sort the result.
std::vector<std::string> unique_in_order(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items) {
        if (seen.insert(item).second) out.push_back(item);
    }
    return out;
}

// Each field falls back separately, so a source map holding only "target" takes the other three
// values from defaults.
FanOutSource read_source(const json& map, const FanOutSource& defaults) {
    FanOutSource s;
    s.target = text_at(map, "target", defaults.target);
    s.strategy = text_at(map, "strategy", defaults.strategy);
    s.threshold = threshold_at(map, "threshold", defaults.threshold);
    s.skip_header = flag_at(map, "skip_header", defaults.skip_header);
    return s;
}

// Assigns just these four keys; anything else already in the map stays.
void write_source(json& map, const FanOutSource& s) {
    map["target"] = s.target;
    map["strategy"] = s.strategy;
    map["threshold"] = s.threshold;
    map["skip_header"] = s.skip_header;
}

}  // namespace

// Truth goes by emptiness and zero, not by meaning: 0, "", [], {} and null are false, while the
// texts "0" and "false" are true because they are not empty.
bool is_truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<long long>() != 0;
        case json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::binary:
            return !value.get_binary().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
    }
    return false;
}

// Meant to be passed to batch_config as its defaults: with it, a node without a stored strategy
// reads as rows, and its second combo source as sections. Stored values still win.
BatchConfig BatchConfig::panel_defaults() {
    BatchConfig c;
    c.strategy = orvex::FAN_OUT_ROWS;
    c.combo_b.strategy = orvex::FAN_OUT_SECTIONS;
    return c;
}

NodeData::NodeData() : map(json::object()) {}

// Keeps the rule that map is an object, which the key lookups and setters rely on. A null, as
// NodeRecord::edit_data passes for a node without data, becomes an empty object.
NodeData::NodeData(json value) : map(value.is_object() ? std::move(value) : json::object()) {}

std::string NodeData::model() const {
    return text_at(map, "model", "");
}

// Only a missing or non-string model falls back to the configured default; a stored empty string
// is returned as it is. model() gives "" in both cases.
std::string NodeData::model_or_first_option() const {
    auto it = map.find("model");
    if (it != map.end() && it->is_string()) return it->get<std::string>();
    return config::default_model();
}

bool NodeData::uses_local_model() const {
    return orvex::is_local_model(model());
}

std::string NodeData::prompt() const {
    return text_at(map, "prompt", "");
}
bool NodeData::web_search() const {
    return flag_at(map, "web_search", false);
}
bool NodeData::ignore_global_style() const {
    return flag_at(map, "ignore_global_style", false);
}
bool NodeData::flexible_inputs() const {
    return flag_at(map, "flexible_inputs", false);
}
std::vector<std::string> NodeData::cached_files() const {
    return texts_at(map, "cached_files");
}
std::vector<std::string> NodeData::knowledge_base() const {
    return texts_at(map, "knowledge_base");
}
std::vector<std::string> NodeData::knowledge_base_backup() const {
    return texts_at(map, "knowledge_base_backup");
}
std::string NodeData::context_mode() const {
    return text_at(map, "context_mode", CONTEXT_MODE_STANDARD);
}
std::string NodeData::manual_cache_id() const {
    return text_at(map, "manual_cache_id", "");
}

// An empty object reads as none, just like null or a missing key, so callers need only one test
// for "no settings".
std::optional<json> NodeData::safety_settings() const {
    auto it = map.find("safety_settings");
    if (it == map.end() || !it->is_object() || it->empty()) return std::nullopt;
    return *it;
}

std::string NodeData::auto_improve_model() const {
    return text_at(map, "auto_improve_model", "");
}
std::string NodeData::frame_instruction_for_model() const {
    return text_at(map, "frame_instruction_for_model", "");
}

BatchConfig NodeData::batch_config() const {
    return batch_config(BatchConfig());
}

// Missing levels need no special case: object_at hands an empty map down, and every field then
// takes its default.
BatchConfig NodeData::batch_config(const BatchConfig& defaults) const {
    const json& bc = object_at(map, "batch_config");
    BatchConfig c;
    c.enabled = flag_at(bc, "enabled", defaults.enabled);
    c.strategy = text_at(bc, "strategy", defaults.strategy);
    c.threshold = threshold_at(bc, "threshold", defaults.threshold);
    c.target_source = text_at(bc, "target_source", defaults.target_source);
    c.skip_header = flag_at(bc, "skip_header", defaults.skip_header);
    c.creative_mode = flag_at(bc, "creative_mode", defaults.creative_mode);
    c.grouping_factor = defaults.grouping_factor;
    if (auto it = bc.find("grouping_factor"); it != bc.end()) {
        // "5" and 5.0 both give 5, while 2.5 or "many" gives the default factor.
        c.grouping_factor = whole_number(*it).value_or(defaults.grouping_factor);
    }
    const json& combo = object_at(bc, "combo_config");
    c.combo_a = read_source(object_at(combo, "a"), defaults.combo_a);
    c.combo_b = read_source(object_at(combo, "b"), defaults.combo_b);
    return c;
}

bool NodeData::fans_out() const {
    return flag_at(object_at(map, "batch_config"), "enabled", false);
}

// Figures stay optional, so a reader can tell "never estimated" from a stored 0.
ManagerEstimates NodeData::manager_estimates() const {
    const json& me = object_at(map, "manager_estimates");
    ManagerEstimates e;
    auto whole = [&](const char* key) -> std::optional<long long> {
        auto it = me.find(key);
        return it == me.end() ? std::nullopt : whole_number(*it);
    };
    // Stricter than the whole-number reader above: a time saved as text, such as "12", is dropped,
    // whereas a count saved that way is parsed.
    auto real = [&](const char* key) -> std::optional<double> {
        auto it = me.find(key);
        if (it == me.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    e.expected_output_tokens = whole("expected_output_tokens");
    e.suggested_rows_per_agent = whole("suggested_rows_per_agent");
    e.avg_runtime_per_agent_sec = real("avg_runtime_per_agent_sec");
    e.total_runtime_sec = real("total_runtime_sec");
    e.last_run_num_agents = whole("last_run_num_agents");
    e.max_agents_for_test = whole("max_agents_for_test");
    return e;
}

// At least 1 in every case: a missing figure, 0 and -3 all give 1, and 7 stays 7.
long long NodeData::max_agents_for_test() const {
    return std::max<long long>(1, manager_estimates().max_agents_for_test.value_or(1));
}

std::string NodeData::role() const {
    return text_at(map, "role", "Worker");
}

// The backup list stands in only when no cached files are stored although the mode is deep cache;
// in standard mode an empty list stays empty.
std::vector<std::string> NodeData::cache_marks_on_open() const {
    auto cached = cached_files();
    if (cached.empty() && context_mode() == CONTEXT_MODE_DEEP_CACHE) return knowledge_base_backup();
    return cached;
}

void NodeData::set_model(const std::string& value) {
    map["model"] = value;
}
void NodeData::set_prompt(const std::string& value) {
    map["prompt"] = value;
}
void NodeData::set_web_search(bool value) {
    map["web_search"] = value;
}
void NodeData::set_ignore_global_style(bool value) {
    map["ignore_global_style"] = value;
}
void NodeData::set_flexible_inputs(bool value) {
    map["flexible_inputs"] = value;
}
void NodeData::set_cached_files(const std::vector<std::string>& value) {
    map["cached_files"] = text_array(value);
}
void NodeData::set_knowledge_base(const std::vector<std::string>& value) {
    map["knowledge_base"] = text_array(value);
}
void NodeData::set_knowledge_base_backup(const std::vector<std::string>& value) {
    map["knowledge_base_backup"] = text_array(value);
}
void NodeData::set_context_mode(const std::string& value) {
    map["context_mode"] = value;
}
void NodeData::set_manual_cache_id(const std::string& value) {
    map["manual_cache_id"] = value;
}
// None is stored as an explicit null and the key is kept; safety_settings() reads that back as
// none.
void NodeData::set_safety_settings(const std::optional<json>& value) {
    map["safety_settings"] = value ? *value : json(nullptr);
}
void NodeData::set_auto_improve_model(const std::string& value) {
    map["auto_improve_model"] = value;
}
void NodeData::set_frame_instruction_for_model(const std::string& value) {
    map["frame_instruction_for_model"] = value;
}

// Starts from a copy of the stored map, so keys that BatchConfig does not know are kept, in the
// combo maps too.
void NodeData::set_batch_config(const BatchConfig& value) {
    // Built aside and swapped in, so the stored map is replaced as one value.
    json bc = object_at(map, "batch_config");
    bc["enabled"] = value.enabled;
    bc["strategy"] = value.strategy;
    bc["threshold"] = value.threshold;
    bc["target_source"] = value.target_source;
    bc["skip_header"] = value.skip_header;
    bc["creative_mode"] = value.creative_mode;
    bc["grouping_factor"] = value.grouping_factor;
    json& combo = object_slot(bc, "combo_config");
    write_source(object_slot(combo, "a"), value.combo_a);
    write_source(object_slot(combo, "b"), value.combo_b);
    map["batch_config"] = std::move(bc);
}

// Only the figures that are set get written. Passing just last_run_num_agents = 4 updates that one
// and leaves earlier estimates standing, so a figure cannot be cleared through here.
void NodeData::merge_manager_estimates(const ManagerEstimates& figures) {
    json me = object_at(map, "manager_estimates");
    if (figures.expected_output_tokens) me["expected_output_tokens"] = *figures.expected_output_tokens;
    if (figures.suggested_rows_per_agent) me["suggested_rows_per_agent"] = *figures.suggested_rows_per_agent;
    if (figures.avg_runtime_per_agent_sec)
        me["avg_runtime_per_agent_sec"] = *figures.avg_runtime_per_agent_sec;
    if (figures.total_runtime_sec) me["total_runtime_sec"] = *figures.total_runtime_sec;
    if (figures.last_run_num_agents) me["last_run_num_agents"] = *figures.last_run_num_agents;
    if (figures.max_agents_for_test) me["max_agents_for_test"] = *figures.max_agents_for_test;
    map["manager_estimates"] = std::move(me);
}

// Cached files come first, then the prompt's sources in the order of their tags, without repeats.
// With "a" cached and a prompt that names file "b", file "a" and node 7, the result is "a", "b"
// and NODE_SOURCE_PREFIX followed by 7.
std::vector<std::string> NodeData::knowledge_base_for(const std::string& prompt,
                                                      const std::vector<std::string>& cached) {
    std::vector<std::string> items = cached;
    for (const auto& m : orvex::prompt_tags::any_source().find_all(prompt)) {
        std::string id = m.group(2);
        if (m.group(1) == "FILE") {
            items.push_back(std::move(id));
        } else if (support::text::is_ascii_digits(id)) {
            // The prefix marks the entry as a node, since files and nodes share one list. A tag
            // whose id is not made of digits adds nothing.
            items.push_back(NODE_SOURCE_PREFIX + id);
        }
    }
    return unique_in_order(items);
}

std::string NodeData::context_mode_for(const std::vector<std::string>& cached) {
    return cached.empty() ? CONTEXT_MODE_STANDARD : CONTEXT_MODE_DEEP_CACHE;
}

// Reads the prompt already stored, so call set_prompt first when both change. With "a", "a" cached
// and a prompt naming file "b", cached_files and the backup become "a", knowledge_base becomes
// "a", "b", and the mode becomes deep cache. An empty list also empties the backup and sets the
// standard mode.
void NodeData::apply_cache_rules(const std::vector<std::string>& cached) {
    auto unique = unique_in_order(cached);
    set_cached_files(unique);
    set_knowledge_base(knowledge_base_for(prompt(), unique));
    set_knowledge_base_backup(unique);
    set_context_mode(context_mode_for(unique));
}

// Each stored key is looked up once, against the old names, so renames do not chain: swapping "a"
// and "b" in one call works. True only when some stored value really differs afterwards, which
// tells the caller whether there is anything to save.
bool NodeData::rename_keys(const std::map<std::string, std::string>& old_to_new) {
    if (old_to_new.empty()) return false;
    bool changed = false;
    for (const char* key : {"cached_files", "knowledge_base", "knowledge_base_backup"}) {
        auto it = map.find(key);
        if (it == map.end() || !it->is_array()) continue;
        // Works on the raw JSON rather than through texts_at, so items that are not strings keep
        // their place in the list.
        json list = *it;
        bool list_changed = false;
        for (auto& item : list) {
            if (!item.is_string()) continue;
            auto found = old_to_new.find(item.get<std::string>());
            if (found != old_to_new.end() && found->second != found->first) {
                item = found->second;
                list_changed = true;
            }
        }
        if (list_changed) {
            *it = std::move(list);
            changed = true;
        }
    }
    // A fan-out names its sources by key too; a stale one would fan out over nothing.
    auto rename_text = [&](json& holder, const char* key) {
        // The combo sides are passed in without a type test, so it is made here before find is
        // used.
        if (!holder.is_object()) return;
        auto it = holder.find(key);
        if (it == holder.end() || !it->is_string()) return;
        auto found = old_to_new.find(it->get<std::string>());
        if (found == old_to_new.end() || found->second == found->first) return;
        *it = found->second;
        changed = true;
    };
    if (auto bc = map.find("batch_config"); bc != map.end() && bc->is_object()) {
        rename_text(*bc, "target_source");
        if (auto combo = bc->find("combo_config"); combo != bc->end() && combo->is_object()) {
            for (const char* side : {"a", "b"}) {
                if (auto source = combo->find(side); source != combo->end()) rename_text(*source, "target");
            }
        }
    }
    auto p = map.find("prompt");
    if (p != map.end() && p->is_string()) {
        const std::string& old_prompt = p->get_ref<const std::string&>();
        const auto& file_tags = orvex::prompt_tags::any_file();
        // Here group 1 is whatever stands before "FILE:" inside the braces, unlike in any_source,
        // where it is the kind of tag. It is put back unchanged, so only the key differs: with an
        // empty group 1, "a" renamed to "b" gives {{FILE:b}}. Tags with other keys are returned
        // whole.
        std::string new_prompt = file_tags.sub_fn(old_prompt, [&](const support::Regex::Match& m) {
            auto found = old_to_new.find(m.group(2));
            if (found == old_to_new.end()) return m.group(0);
            return "{{" + m.group(1) + "FILE:" + found->second + "}}";
        });
        // old_prompt refers to the text stored in the map, so the comparison has to come before
        // the new text is moved over it.
        if (new_prompt != old_prompt) {
            *p = std::move(new_prompt);
            changed = true;
        }
    }
    return changed;
}

// Fills only keys that are absent; a present null, or a batch_config lacking some of its own keys,
// is left as it is, and the readers' defaults cover it. Running it again changes nothing.
void NodeData::fill_migration_defaults(const std::string& model) {
    if (!map.contains("model")) map["model"] = model;
    if (!map.contains("prompt")) map["prompt"] = "";
    if (!map.contains("web_search")) map["web_search"] = false;
    if (!map.contains("batch_config")) {
        map["batch_config"] = json{{"enabled", false}, {"strategy", "Rows"}, {"threshold", 50}};
    }
    if (!map.contains("assigned_files")) map["assigned_files"] = json::array();
}

}  // namespace core
