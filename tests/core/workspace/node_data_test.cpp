/*
 * Checks that a node's JSON map can be read with defaults, edited and migrated while keys it does
 * not know stay in place. The tests build a NodeData from literal JSON or from nothing, call
 * readers and setters, then compare single values or the whole dumped text, where key order counts
 * too. The model fallback also depends on shared config options, so the fixture resets config
 * after each test. In the cache tests, prompt tags and marked items together give the knowledge
 * base, while the marks decide the backup and the context mode.
 */
#include "core/workspace/node_data.h"

#include "core/settings/config.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <set>

using core::BatchConfig;
using core::NodeData;
using support::json;

namespace {

// A failed parse is recorded with the offending text but does not stop the test; the caller goes
// on with a null value, which later checks then see as a map without keys.
json parse(const std::string& text) {
    auto parsed = support::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json();
}

// Comparing as sets leaves the order of the items open, but it also hides duplicates, so a test
// that cares about those has to check the size as well.
std::set<std::string> as_set(const std::vector<std::string>& items) {
    return {items.begin(), items.end()};
}

class NodeDataTest : public ::testing::Test {
  protected:
    // Config values are shared by the whole process; without the reset, a model list set in one
    // test would change the fallback model in the next.
    void TearDown() override { config::reset_for_tests(); }
};

TEST_F(NodeDataTest, EmptyMapReadsEveryDefault) {
    // One cloud and one local entry, cloud first, so that switching the credentials flag alone
    // moves the fallback from the first entry to the second.
    config::MODEL_OPTIONS.set({"gemini-2.5-pro", "Local: llama3"});
    config::CLOUD_CREDENTIALS.set(true);
    const NodeData d;
    EXPECT_EQ(d.model(), "");  // the scheduler's reading: counts as cloud
    EXPECT_FALSE(d.uses_local_model());
    EXPECT_EQ(d.model_or_first_option(), "gemini-2.5-pro");
    config::CLOUD_CREDENTIALS.set(false);  // offline, a run takes the first local model
    EXPECT_EQ(d.model_or_first_option(), "Local: llama3");
    EXPECT_EQ(d.prompt(), "");
    EXPECT_FALSE(d.web_search());
    EXPECT_FALSE(d.ignore_global_style());
    EXPECT_FALSE(d.flexible_inputs());
    EXPECT_TRUE(d.cached_files().empty());
    EXPECT_TRUE(d.knowledge_base().empty());
    EXPECT_TRUE(d.knowledge_base_backup().empty());
    EXPECT_EQ(d.context_mode(), "Standard");
    EXPECT_EQ(d.manual_cache_id(), "");
    EXPECT_FALSE(d.safety_settings());
    EXPECT_EQ(d.auto_improve_model(), "");
    EXPECT_EQ(d.frame_instruction_for_model(), "");
    EXPECT_FALSE(d.fans_out());
    EXPECT_EQ(d.max_agents_for_test(), 1);
    EXPECT_EQ(d.role(), "Worker");
    EXPECT_FALSE(d.manager_estimates().expected_output_tokens);

    const BatchConfig bc = d.batch_config();
    EXPECT_FALSE(bc.enabled);
    EXPECT_EQ(bc.strategy, "Rows");
    // The threshold is text even though it looks like a number, because stored values such as
    // "N/A" have to pass through it.
    EXPECT_EQ(bc.threshold, "30");
    EXPECT_EQ(bc.target_source, "");
    EXPECT_FALSE(bc.skip_header);
    EXPECT_EQ(bc.grouping_factor, 1);
    EXPECT_EQ(bc.combo_a.strategy, "Rows (Table)");
    EXPECT_EQ(bc.combo_b.strategy, "Rows (Table)");
    EXPECT_EQ(bc.combo_b.threshold, "1");
    EXPECT_TRUE(d.empty()) << "reading must not add keys";

    // With no options to fall back on, the result is an empty name, not an error.
    config::MODEL_OPTIONS.set({});
    EXPECT_EQ(d.model_or_first_option(), "");
    // A stored model, even an empty one, is what the executor takes.
    EXPECT_EQ(NodeData(parse(R"({"model": ""})")).model_or_first_option(), "");
    EXPECT_TRUE(NodeData(parse(R"({"model": "Local: qwen"})")).uses_local_model());
}

TEST_F(NodeDataTest, StoredValuesWithOddTypes) {
    // Each row holds one stored map and the four readings expected from it; a column the row does
    // not touch shows the default, "30" for the threshold and 1 for the grouping.
    struct Case {
        const char* json_text;
        bool web_search;
        bool has_safety;
        const char* threshold;
        long long grouping;
    };
    // Values are converted where that works and replaced by the default where it does not. A
    // grouping factor of "4" reads as 4 and "abc" falls back to 1, but a stored 0 stays 0, so
    // callers cannot count on at least 1. Safety settings count as present just for the object
    // that has an entry: null, an empty object and a string all read as absent.
    const Case cases[] = {
        {R"({"safety_settings": null})", false, false, "30", 1},
        {R"({"safety_settings": {}})", false, false, "30", 1},
        {R"({"safety_settings": "BLOCK_NONE"})", false, false, "30", 1},
        {R"({"safety_settings": {"HARM_CATEGORY_HARASSMENT": "BLOCK_ONLY_HIGH"}})", false, true, "30", 1},
        // The project migration writes the threshold as a number.
        {R"({"batch_config": {"enabled": false, "strategy": "Rows", "threshold": 50}})", false, false, "50",
         1},
        {R"({"batch_config": {"threshold": "N/A", "grouping_factor": 0}})", false, false, "N/A", 0},
        {R"({"batch_config": {"grouping_factor": "abc"}})", false, false, "30", 1},
        {R"({"batch_config": {"grouping_factor": "4"}})", false, false, "30", 4},
        {R"({"web_search": 1})", true, false, "30", 1},
        {R"({"web_search": ""})", false, false, "30", 1},
        {R"({"web_search": null})", false, false, "30", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        const NodeData d(parse(c.json_text));
        EXPECT_EQ(d.web_search(), c.web_search);
        EXPECT_EQ(d.safety_settings().has_value(), c.has_safety);
        EXPECT_EQ(d.batch_config().threshold, c.threshold);
        EXPECT_EQ(d.batch_config().grouping_factor, c.grouping);
    }
    EXPECT_TRUE(NodeData(parse("[1, 2]")).empty()) << "a non-map value gives an empty map";
}

TEST_F(NodeDataTest, KnowledgeBaseFromPromptAndCachedItems) {
    struct Case {
        const char* prompt;
        std::vector<std::string> cached;
        std::set<std::string> expected;
    };
    // In the first row the cached "Notes" is joined by "Report" from the FILE tag and by "Node:7"
    // from the RAG:NODE tag: file tags give the bare key, node tags give the id behind a "Node:"
    // prefix.
    const Case cases[] = {
        {"Use {{RAG:NODE:7}} with {{FILE:Report}}.", {"Notes"}, {"Notes", "Report", "Node:7"}},
        {"{{RAG:FILE:Inbox > Mail 1}} and {{NODE:12}}", {}, {"Inbox > Mail 1", "Node:12"}},
        // Node ids must be digits only; anything else adds nothing.
        {"{{NODE:abc}} {{NODE: 7}} {{RAG:NODE:-3}} {{NODE:}}", {}, {}},
        // A tag never spans a line; the key ends at the first "}}".
        {"{{FILE:a\nb}} {{FILE:x}}}}", {}, {"x"}},
        {"{{file:lower}} {{ FILE:spaced}} {RAG:FILE:single}", {}, {}},
        {"{{FILE:A}} {{RAG:FILE:A}}", {"A", "Node:3"}, {"A", "Node:3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        const auto items = NodeData::knowledge_base_for(c.prompt, c.cached);
        EXPECT_EQ(as_set(items), c.expected);
        // The set above would swallow repeats. In the last row "A" comes from the cached list and
        // from two tags, yet the list must hold just two items.
        EXPECT_EQ(items.size(), c.expected.size()) << "each item once";
    }
}

TEST_F(NodeDataTest, CacheRulesDeriveTheDependentKeys) {
    NodeData d;
    // The prompt has to be in place before the cache rules run, since they read its tags to build
    // the knowledge base.
    d.set_prompt("{{FILE:Report}} {{NODE:4}}");
    d.apply_cache_rules({"Notes", "Notes", "Node:2"});
    // The repeated "Notes" is dropped and the first occurrences keep their order, so this list is
    // compared as a vector.
    EXPECT_EQ(d.cached_files(), (std::vector<std::string>{"Notes", "Node:2"}));
    EXPECT_EQ(d.knowledge_base_backup(), d.cached_files());
    EXPECT_EQ(as_set(d.knowledge_base()), (std::set<std::string>{"Notes", "Node:2", "Report", "Node:4"}));
    EXPECT_EQ(d.context_mode(), "Deep Cache");

    // Without marks the mode goes back to "Standard", and the knowledge base shrinks to what the
    // prompt still names.
    d.apply_cache_rules({});
    EXPECT_EQ(d.context_mode(), "Standard");
    EXPECT_EQ(as_set(d.knowledge_base()), (std::set<std::string>{"Report", "Node:4"}));

    // Opening the window on a cache mode without cached items falls back to the backup.
    NodeData old(
        parse(R"({"cached_files": [], "context_mode": "Deep Cache", "knowledge_base_backup": ["X"]})"));
    EXPECT_EQ(old.cache_marks_on_open(), std::vector<std::string>{"X"});
    // The backup counts only while a cache mode is set; in "Standard" the same stored list must
    // not bring marks back.
    old.set_context_mode("Standard");
    EXPECT_TRUE(old.cache_marks_on_open().empty());
}

TEST_F(NodeDataTest, UnknownKeysAndKeyOrderSurviveEdits) {
    // The keys are out of alphabetical order on purpose, "zeta" before "alpha" and "b" before "a",
    // so a map that sorts its keys would fail the text comparison below.
    const std::string text =
        R"({"zeta": 1, "prompt": "old", "batch_config": {"custom": [1, 2], "enabled": true}, )"
        R"("safety_settings": null, "manager_estimates": {"max_agents_for_test": 4, "note": "x"}, "alpha": {"b": 2, "a": 1}})";
    NodeData d(parse(text));
    d.set_prompt("new");
    BatchConfig bc = d.batch_config();
    EXPECT_TRUE(bc.enabled);
    bc.strategy = "Sections (DocX)";
    d.set_batch_config(bc);
    // The figures leave the agent count unset; the merge must then keep the stored 4 instead of
    // clearing it.
    core::ManagerEstimates figures;
    figures.expected_output_tokens = 120;
    figures.avg_runtime_per_agent_sec = 1.5;
    d.merge_manager_estimates(figures);

    // Existing keys stay where they were, including the unknown "custom" and "note", and newly
    // written ones are appended behind them within their own object.
    EXPECT_EQ(
        support::dump_json(d.to_json()),
        R"({"zeta": 1, "prompt": "new", "batch_config": {"custom": [1, 2], "enabled": true, )"
        R"j("strategy": "Sections (DocX)", "threshold": "30", "target_source": "", "skip_header": false, )j"
        R"("creative_mode": false, "grouping_factor": 1, "combo_config": {"a": {"target": "", )"
        R"j("strategy": "Rows (Table)", "threshold": "1", "skip_header": false}, "b": {"target": "", )j"
        R"j("strategy": "Rows (Table)", "threshold": "1", "skip_header": false}}}, "safety_settings": null, )j"
        R"("manager_estimates": {"max_agents_for_test": 4, "note": "x", "expected_output_tokens": 120, )"
        R"("avg_runtime_per_agent_sec": 1.5}, "alpha": {"b": 2, "a": 1}})");
    EXPECT_EQ(d.max_agents_for_test(), 4);
}

TEST_F(NodeDataTest, SettingsWindowDefaultsAndSafetyNull) {
    // The panel starts from other values than a missing config reads as: "Rows (Table)" here
    // against "Rows" there, and "Sections (DocX)" against "Rows (Table)" for the second combo
    // part.
    const BatchConfig panel = BatchConfig::panel_defaults();
    EXPECT_EQ(panel.strategy, "Rows (Table)");
    EXPECT_EQ(panel.threshold, "30");
    EXPECT_EQ(panel.combo_a.strategy, "Rows (Table)");
    EXPECT_EQ(panel.combo_b.strategy, "Sections (DocX)");

    NodeData d;
    // Clearing the settings stores an explicit null; the key is not removed, and it still reads as
    // having no settings.
    d.set_safety_settings(std::nullopt);
    d.set_web_search(true);
    EXPECT_EQ(support::dump_json(d.to_json()), R"({"safety_settings": null, "web_search": true})");
    d.set_safety_settings(json{{"HARM_CATEGORY_HATE_SPEECH", "BLOCK_LOW_AND_ABOVE"}});
    ASSERT_TRUE(d.safety_settings());
    EXPECT_EQ((*d.safety_settings())["HARM_CATEGORY_HATE_SPEECH"], "BLOCK_LOW_AND_ABOVE");
}

TEST_F(NodeDataTest, KeyRenamesRewriteListsAndFileTags) {
    // "Old" also appears in a RAG:NODE tag and in an unknown key, two places a rename of file keys
    // must leave alone.
    NodeData d(parse(
        R"({"prompt": "A {{FILE:Old}} B {{RAG:FILE:Old}} C {{FILE:Other}} {{NODE:1}} {{RAG:NODE:Old}}",)"
        R"( "cached_files": ["Old", "Node:1"], "knowledge_base": ["Old", "Other"], "extra": ["Old"]})"));
    EXPECT_TRUE(d.rename_keys({{"Old", "Folder > Old"}}));
    EXPECT_EQ(
        d.prompt(),
        "A {{FILE:Folder > Old}} B {{RAG:FILE:Folder > Old}} C {{FILE:Other}} {{NODE:1}} {{RAG:NODE:Old}}");
    EXPECT_EQ(d.cached_files(), (std::vector<std::string>{"Folder > Old", "Node:1"}));
    EXPECT_EQ(d.knowledge_base(), (std::vector<std::string>{"Folder > Old", "Other"}));
    EXPECT_FALSE(d.contains("knowledge_base_backup")) << "an absent list is not created";
    EXPECT_EQ(d.to_json().at("extra"), json::array({"Old"})) << "unknown keys are not rewritten";
    // The return value tells whether anything changed, so a rename that matches nothing gives
    // false.
    EXPECT_FALSE(d.rename_keys({{"Missing", "X"}}));
}

TEST_F(NodeDataTest, MigrationFillsOnlyMissingKeys) {
    NodeData fresh;
    fresh.fill_migration_defaults("gemini-2.5-flash");
    // The migration writes the threshold as the number 50, which differs from the read default
    // "30" and comes back as the text "50".
    EXPECT_EQ(
        support::dump_json(fresh.to_json()),
        R"({"model": "gemini-2.5-flash", "prompt": "", "web_search": false, )"
        R"("batch_config": {"enabled": false, "strategy": "Rows", "threshold": 50}, "assigned_files": []})");
    EXPECT_EQ(fresh.batch_config().threshold, "50");

    // The partial batch_config stays as it is: filling works on the top-level keys and does not
    // complete an object that is already there.
    NodeData kept(parse(R"({"web_search": true, "model": "Local: x", "batch_config": {"enabled": true}})"));
    kept.fill_migration_defaults("gemini-2.5-flash");
    EXPECT_EQ(support::dump_json(kept.to_json()),
              R"({"web_search": true, "model": "Local: x", "batch_config": {"enabled": true}, )"
              R"("prompt": "", "assigned_files": []})");
}

}  // namespace
