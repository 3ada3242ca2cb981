/*
 * Tests the worker settings window's logic: the model choosers, the prompt improver, the spell
 * check, saving a form to a node, and the texts of a test run. Choosers take a stored value, the
 * defaults and the list of models, and their defaults also depend on CLOUD_CREDENTIALS, a global
 * flag that tests set first and reset afterwards. The save tests fill a WorkerForm, write it to a
 * NodeRecord and read the node back, comparing a full save with the narrower write for a test run.
 * The dictionary path of the spell checker is shared state as well.
 */
#include "core/worker/worker_config.h"

#include "core/run/execution_core.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "fakes/test_files.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using support::json;

// The order matters: the first entry is the expected default when signed in, and the local model
// stands last so that the offline tests must pass over both cloud models. The "Local: " prefix is
// what marks a model as local.
const std::vector<std::string> MODELS = {"gemini-2.5-pro", "gemini-2.5-flash", "Local: llama3"};

// The choosers as a signed-in user meets them: the defaults are the cloud models first listed.
class WorkerConfigChooserTest : public ::testing::Test {
  protected:
    // Pins the flag, so results do not depend on whether the machine running the tests has
    // credentials.
    void SetUp() override { config::CLOUD_CREDENTIALS.set(true); }
    // The flag is global and would otherwise carry over into tests that run later.
    void TearDown() override { config::CLOUD_CREDENTIALS.reset(); }
};
using WorkerConfigImproveTest = WorkerConfigChooserTest;

TEST_F(WorkerConfigChooserTest, ModelChooserKeepsAnUnlistedModelUntilTheNextDiscovery) {
    core::NodeData data;
    EXPECT_EQ(core::initial_model(data, MODELS), "gemini-2.5-pro");
    EXPECT_EQ(core::initial_model(data, {}), "");
    data.set_model("retired-model");
    // On opening, a stored model stays even if the list lacks it. After a list update the same
    // name gives way to the first model, as the next line shows.
    EXPECT_EQ(core::initial_model(data, MODELS), "retired-model");
    EXPECT_EQ(core::model_after_update("retired-model", MODELS), "gemini-2.5-pro");
    EXPECT_EQ(core::model_after_update("Local: llama3", MODELS), "Local: llama3");
    EXPECT_EQ(core::model_after_update("x", {}), "");
}

TEST_F(WorkerConfigChooserTest, AutoImproveAndFrameStartFromTheNodeThenTheDefaults) {
    struct Case {
        std::string node, default_auto, default_google;
        std::vector<std::string> options;
        std::string expected;
    };
    // The columns are tried from left to right: the node's choice, the user's default, the cloud
    // default, then the first model listed. An unlisted choice is replaced only when there are
    // models to choose from; with an empty list it stays, so a list not yet loaded does not wipe
    // it.
    const Case cases[] = {
        {"gemini-2.5-flash", "x", "y", MODELS, "gemini-2.5-flash"},
        {"", "Local: llama3", "y", MODELS, "Local: llama3"},
        {"", "", "gemini-2.5-flash", MODELS, "gemini-2.5-flash"},
        {"", "", "", MODELS, "gemini-2.5-pro"},
        {"", "", "", {}, ""},
        {"unlisted", "", "", MODELS, "gemini-2.5-pro"},
        {"unlisted", "", "", {}, "unlisted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node + "|" + c.default_auto + "|" + c.default_google);
        EXPECT_EQ(core::initial_auto_improve_model(c.node, c.default_auto, c.default_google, c.options),
                  c.expected);
    }
    // With no models known, the current value is the one choice, so the box can still show it.
    EXPECT_EQ(core::auto_improve_choices("only", {}), std::vector<std::string>{"only"});
    EXPECT_EQ(core::auto_improve_after_update("gone", MODELS), "gemini-2.5-pro");
    // Differs from model_after_update, which returns an empty string for an empty list; here the
    // old value is kept.
    EXPECT_EQ(core::auto_improve_after_update("gone", {}), "gone");

    // Off is the frame's fallback, not the first model, so framing never starts unless a listed
    // model was chosen.
    EXPECT_EQ(core::initial_frame("", MODELS), "Off");
    EXPECT_EQ(core::initial_frame("gone", MODELS), "Off");
    EXPECT_EQ(core::initial_frame("Local: llama3", MODELS), "Local: llama3");
    EXPECT_EQ(core::frame_choices({"a"}), (std::vector<std::string>{"Off", "a"}));
    EXPECT_EQ(core::frame_after_update("gone", MODELS), "Off");
    EXPECT_EQ(core::frame_after_update("gone", {}), "gone");

    EXPECT_EQ(core::legend_for("gemini-2.5-pro"), "\U0001F489 Inj  \U0001F4D1 RAG  \U0001F9E0 Cache");
    EXPECT_EQ(core::legend_for("Local: llama3"),
              "\U0001F489 Inj  \U0001F4D1 RAG  \U0001F9E0 Cache (Deep Cache disabled for Local models)");
}

// Offline (no cloud credentials) every chooser without a choice starts on the
// first local model; a stored choice stays, cloud or not.
TEST(WorkerConfigOfflineChooserTest, DefaultsAreTheFirstLocalModelAndStoredChoicesStay) {
    const std::vector<std::string> two_local = {"gemini-2.5-pro", "Local: mistral", "Local: llama3"};
    const std::vector<std::string> cloud_only = {"gemini-2.5-pro", "gemini-2.5-flash"};
    // A plain TEST has no fixture to set the flag, so it is set here and reset in the last line.
    config::CLOUD_CREDENTIALS.set(false);
    core::NodeData fresh;
    EXPECT_EQ(core::initial_model(fresh, MODELS), "Local: llama3");
    // Among several local models the order of the list decides, not the alphabet: mistral stands
    // before llama3.
    EXPECT_EQ(core::initial_model(fresh, two_local), "Local: mistral");
    EXPECT_EQ(core::initial_model(fresh, cloud_only), "gemini-2.5-pro");  // nothing local to start on
    core::NodeData stored;
    stored.set_model("gemini-2.5-flash");
    EXPECT_EQ(core::initial_model(stored, MODELS), "gemini-2.5-flash");
    // Offline, a model that has vanished is replaced by a local one, but a cloud model still in
    // the list is left alone, as the next line checks.
    EXPECT_EQ(core::model_after_update("retired-model", MODELS), "Local: llama3");
    EXPECT_EQ(core::model_after_update("gemini-2.5-flash", MODELS), "gemini-2.5-flash");

    struct Case {
        std::string node, default_auto, default_google;
        std::string expected;
    };
    // Offline, only the built-in cloud default is passed over. A cloud model set on the node or as
    // the user's own default is a deliberate choice and stays, even though it cannot run now.
    const Case cases[] = {
        {"", "", "gemini-2.5-flash", "Local: llama3"},  // the cloud default cannot run offline
        {"", "", "", "Local: llama3"},
        {"unlisted", "", "", "Local: llama3"},
        {"gemini-2.5-pro", "", "gemini-2.5-flash", "gemini-2.5-pro"},
        {"", "gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.5-flash"},  // the user's own default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node + "|" + c.default_auto + "|" + c.default_google);
        EXPECT_EQ(core::initial_auto_improve_model(c.node, c.default_auto, c.default_google, MODELS),
                  c.expected);
    }
    EXPECT_EQ(core::auto_improve_after_update("gone", MODELS), "Local: llama3");
    // No model is given, so the request has to find its own default, and it must follow the same
    // offline rule as the choosers.
    const auto request = core::improve_request("Summarise this well", "", "Off", MODELS);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->model, "Local: llama3");
    config::CLOUD_CREDENTIALS.reset();
}

TEST_F(WorkerConfigImproveTest, BlocksStayOutOfTheRequestAndFollowTheResult) {
    EXPECT_FALSE(core::improve_request("   ", "", "Off", MODELS));
    // Once the block and the tag are taken out, only "ok" is left, which is too short to be worth
    // sending. An empty result tells the caller not to start a request.
    EXPECT_FALSE(core::improve_request("<cv>{{FILE:a}}</cv> ok {{NODE:3}}", "", "Off", MODELS));  // "ok"

    const auto request = core::improve_request("Summarise this <cv>\n{{FILE:a}}\n</cv> and {{RAG:NODE:3}}\n",
                                               " ", "Off", MODELS);
    ASSERT_TRUE(request);
    // Only the ends are trimmed. The two spaces inside are those that stood on either side of the
    // removed cv block.
    EXPECT_EQ(request->instruction, "Summarise this  and");
    // With the frame off, the text sent equals the instruction.
    EXPECT_EQ(request->sent, "Summarise this  and");
    EXPECT_EQ(request->model, "gemini-2.5-pro");
    // Blocks keep their order in the prompt. The FILE tag inside cv travels with its block and is
    // not listed a second time.
    EXPECT_EQ(request->blocks, (std::vector<std::string>{"<cv>\n{{FILE:a}}\n</cv>", "{{RAG:NODE:3}}"}));
    // The blocks return unchanged after a blank line, one below the other, so the model's rewrite
    // cannot damage a tag. They end up behind the new text, not at their old places.
    EXPECT_EQ(core::improved_prompt("Better.", request->blocks),
              "Better.\n\n<cv>\n{{FILE:a}}\n</cv>\n{{RAG:NODE:3}}");

    const auto framed = core::improve_request("Do it well", "Local: llama3", " Local: llama3 ", MODELS);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->model, "Local: llama3");
    // The frame's name is trimmed before it goes into the sentence. The frame line is added to the
    // sent text, ahead of the instruction.
    EXPECT_EQ(framed->sent, "Frame the prompt for a Local: llama3 parameter model config.\n\nDo it well");
    EXPECT_EQ(core::improve_failure("boom"), "Error: boom");
}

// The apostrophe splits cat's into cat and s. A word touching a digit or underscore is dropped
// whole, so x2 does not leave an x, and the words beginning with http are skipped. The second Teh
// is not repeated.
TEST(WorkerConfigSpellTest, WordsAreLettersOnlyAndOccurrencesAreCountedInLongerWordsToo) {
    EXPECT_EQ(core::spell_check_words("Teh cat's 42 x2 http https_x httpx caf\u00e9 Teh"),
              (std::vector<std::string>{"Teh", "cat", "s", "caf\u00e9"}));
    // Ranges exclude their end and count characters: é takes two bytes in UTF-8 but one position,
    // so the first teh starts at 2. The hit inside tehx counts as well.
    EXPECT_EQ(core::occurrences_of("\u00e9 teh tehx teh", "teh"),
              (std::vector<core::TextRange>{{2, 5}, {6, 9}, {11, 14}}));
    EXPECT_EQ(core::spell_status(0), "No misspellings found in this prompt.");
    EXPECT_EQ(core::spell_status(3), "Highlighted 3 potential misspellings.");
}

TEST(WorkerConfigSpellTest, HunspellKnowsEnglishAndTheLearnedWords) {
    if (!core::SpellChecker::available()) GTEST_SKIP() << "hunspell with en_US is not installed";
    core::SpellChecker checker;
    ASSERT_TRUE(checker.loaded());
    const std::vector<std::string> words = {"The", "quick", "recieve", "Velmorax"};
    // Unknown words come back in the order given, with a name flagged just like a misspelling
    // until it is learned.
    EXPECT_EQ(checker.unknown(words), (std::vector<std::string>{"recieve", "Velmorax"}));
    checker.add_words({"Velmorax"});
    EXPECT_EQ(checker.unknown(words), (std::vector<std::string>{"recieve"}));
}

TEST(WorkerConfigSpellTest, MissingDictionaryMakesTheCheckUnavailable) {
    testkit::TempDir dir("spell");
    // The path is a static setting shared by checkers made later, so it is set again at the end of
    // the test.
    core::SpellChecker::set_dictionary((dir.path() / "xx_XX").string());
    EXPECT_FALSE(core::SpellChecker::available());
    core::SpellChecker checker;
    EXPECT_FALSE(checker.loaded());
    // Without a dictionary no word is reported. The opposite would underline the whole prompt.
    EXPECT_TRUE(checker.unknown({"anything"}).empty());
    core::SpellChecker::set_dictionary("");
}

// Several fields hold awkward input on purpose: spaces around the model and cache id, a line end
// after the prompt, a grouping factor of 0 and an agent limit that is no number. The save tests
// rely on these, so tidying them would empty the checks.
core::WorkerForm sample_form() {
    core::WorkerForm form;
    form.title = "Analyst";
    form.model = "gemini-2.5-flash";
    form.web_search = true;
    form.prompt = "Read {{RAG:NODE:7}} and {{FILE:Report}}\n";
    form.auto_improve_model = " gemini-2.5-pro ";
    form.frame = "Off";
    form.cached = {"Notes"};
    form.manual_cache_id = " cache/1 ";
    form.batch = core::BatchConfig::panel_defaults();
    form.batch.grouping_factor = 0;
    form.max_agents_for_test = "x";
    return form;
}

TEST(WorkerConfigSaveTest, SaveWritesEveryKeyButTheEstimates) {
    // The key custom and the estimates are not part of the form. They are here to show that a save
    // merges into the node's data and does not replace it.
    core::NodeRecord node(
        json{{"id", 3},
             {"title", "Old"},
             {"data", {{"custom", 1}, {"manager_estimates", {{"total_runtime_sec", 2.0}}}}}});
    core::WorkerForm form = sample_form();
    core::write_saved_settings(node, form);
    const core::NodeData data = node.data();
    EXPECT_EQ(node.title(), "Analyst");
    EXPECT_EQ(data.prompt(), "Read {{RAG:NODE:7}} and {{FILE:Report}}\n");  // its own line end kept
    EXPECT_EQ(data.auto_improve_model(), "gemini-2.5-pro");
    // The window's word Off is stored as an empty string, the value initial_frame turns back into
    // Off.
    EXPECT_EQ(data.frame_instruction_for_model(), "");
    EXPECT_EQ(data.manual_cache_id(), "cache/1");
    EXPECT_EQ(data.context_mode(), "Deep Cache");
    // The list joins the form's cached entry Notes with the sources tagged in the prompt:
    // FILE:Report gives Report, and RAG:NODE:7 gives Node:7. Comparing as sets leaves the order
    // open.
    const auto kb = data.knowledge_base();
    EXPECT_EQ(std::set<std::string>(kb.begin(), kb.end()),
              (std::set<std::string>{"Notes", "Report", "Node:7"}));
    // Without custom safety the key is written as null and not left out, which clears settings an
    // earlier save may have stored.
    EXPECT_TRUE(data.to_json().at("safety_settings").is_null());
    // The 0 survives the save and is not raised to 1.
    EXPECT_EQ(data.to_json().at("batch_config").at("grouping_factor"), 0);
    EXPECT_EQ(data.to_json().at("custom"), 1);
    EXPECT_EQ(data.to_json().at("manager_estimates"), (json{{"total_runtime_sec", 2.0}}));

    // Saves a second time to the same node, so the null written before must now be replaced by the
    // settings.
    form.custom_safety = true;
    form.safety = core::default_safety_settings();
    core::write_saved_settings(node, form);
    EXPECT_EQ(node.data().safety_settings(), std::optional<json>(core::default_safety_settings()));
}

TEST(WorkerConfigSaveTest, TestRunWritesItsKeysOnlyAndTheAgentLimit) {
    core::NodeRecord node(
        json{{"id", 3}, {"data", {{"batch_config", {{"enabled", true}}}, {"auto_improve_model", "keep"}}}});
    core::WorkerForm form = sample_form();
    // The form now disagrees with the node's stored batch settings, so the check below would
    // notice if a test run wrote them.
    form.batch.enabled = false;
    core::write_test_settings(node, form);
    // The named object keeps the data alive for as long as the reference below may point into it.
    const core::NodeData copy = node.data();
    const json& data = copy.to_json();
    EXPECT_EQ(data.at("batch_config"), (json{{"enabled", true}}));
    EXPECT_EQ(data.at("auto_improve_model"), "keep");
    // A key the node did not have must not appear either, not even with an empty value.
    EXPECT_FALSE(data.contains("frame_instruction_for_model"));
    // The limit x is no number and becomes 1, the smallest run. It is stored among the estimates,
    // the part a full save leaves alone.
    EXPECT_EQ(data.at("manager_estimates").at("max_agents_for_test"), 1);
    EXPECT_EQ(data.at("model"), "gemini-2.5-flash");
    EXPECT_EQ(node.title(), "Analyst");
    form.max_agents_for_test = "4";
    core::write_test_settings(node, form);
    EXPECT_EQ(node.data().max_agents_for_test(), 4);
}

TEST(WorkerConfigTestRunTest, ResultTextsShowTheEntry) {
    EXPECT_EQ(core::test_start_line(12, "Analyst"), "[Test] Starting test run for node 12 (Analyst)...");
    core::RunNodeEntry entry = core::RunNodeEntry::registered("Analyst");
    // Times not yet known leave their places empty, and without output no blank line follows. The
    // status is shown in capitals, so done becomes DONE below.
    EXPECT_EQ(core::test_result_text(entry), "[Test Result] Status: PENDING | Start:  | End: ");
    entry.status = "done";
    entry.start_time = "10:00:01";
    entry.end_time = "10:00:05";
    entry.output = "Result";
    EXPECT_EQ(core::test_result_text(entry),
              "[Test Result] Status: DONE | Start: 10:00:01 | End: 10:00:05\n\nResult");
    EXPECT_EQ(core::test_status_line(entry), "Last test status: DONE");

    // Missing settings and a missing category both read as BLOCK_NONE, so a partly filled object
    // needs no completing before it is shown.
    EXPECT_EQ(core::safety_value(std::nullopt, "HARM_CATEGORY_HARASSMENT"), "BLOCK_NONE");
    EXPECT_EQ(
        core::safety_value(json{{"HARM_CATEGORY_HARASSMENT", "BLOCK_ONLY_HIGH"}}, "HARM_CATEGORY_HARASSMENT"),
        "BLOCK_ONLY_HIGH");
    EXPECT_EQ(core::safety_value(json{{"HARM_CATEGORY_HARASSMENT", "BLOCK_ONLY_HIGH"}},
                                 "HARM_CATEGORY_HATE_SPEECH"),
              "BLOCK_NONE");
}

}  // namespace
