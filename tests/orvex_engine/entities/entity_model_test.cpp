/*
 * Checks how an entity model is chosen, how entities are pulled from text and sorted into types,
 * and how model replies are cleaned and read. A fake router stands in for the language model: a
 * test queues a reply or a failure, calls extract_entities_from_text or classify_entities, then
 * inspects the result and the requests the router recorded. A reply has to be queued before the
 * call that consumes it. Unusable replies and failed calls are expected to come back as empty
 * results, not as exceptions.
 */
#include "orvex_engine/entities/entity_model.h"

#include "fakes/scripted_router.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvex::entities;
using support::json;

std::string system_of(const fakes::ScriptedRouter::GenerateCall& call) {
    return orvex::genai::system_instruction_text(*call.config->system_instruction);
}

// A stored model counts once it has a non-empty list of types; otherwise the built-in model is
// taken whole, even when the record carries prompts of its own. Once the types count, the two
// prompts fall back separately.
TEST(EntityModel, StoredModelTakesEffectOnlyWithTypes) {
    const EntityModel builtin = builtin_entity_model();
    EXPECT_EQ(builtin.types,
              (std::vector<std::string>{"People", "Organizations", "Places", "Objects", "Events"}));
    EXPECT_EQ(std::count(builtin.classification_system.begin(), builtin.classification_system.end(), '\n'),
              9);
    EXPECT_TRUE(builtin.classification_system.find("\n\nDefinitions:\n- People:") != std::string::npos);

    struct Case {
        const char* name;
        json stored;
        EntityModel expected;
    };
    const std::vector<Case> cases = {
        {"absent", json(nullptr), builtin},
        {"not a record", json::array({"People"}), builtin},
        {"empty types",
         json{{"types", json::array()}, {"classification_system", "C"}, {"extract_system", "E"}}, builtin},
        {"types not a list", json{{"types", "People"}}, builtin},
        {"empty extraction prompt",
         json{{"types", {"Ships"}}, {"classification_system", "Classify ships"}, {"extract_system", ""}},
         EntityModel{{"Ships"}, "Classify ships", EXTRACT_SYSTEM}},
        {"prompts missing", json{{"types", {"A", "B"}}},
         EntityModel{{"A", "B"}, POOPE_SYSTEM, EXTRACT_SYSTEM}},
        {"whole model", json{{"types", {"A"}}, {"classification_system", "C"}, {"extract_system", "E"}},
         EntityModel{{"A"}, "C", "E"}},
    };
    for (const auto& c : cases) EXPECT_EQ(get_entity_model(c.stored), c.expected) << c.name;
}

// The two ends are handled independently: in the case that starts with "text", the opening fence
// stays because it is not at the start, while the closing one is still removed. The language tag
// goes with its fence even when no line feed follows it.
TEST(EntityModel, ReplyCleaningRemovesOneFenceAtEachEnd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"```json\n[\"A\"]\n```", "[\"A\"]"},
        {"  ```\n[\"A\"]```  ", "[\"A\"]"},
        {"```json[\"A\"]\n```\n", "[\"A\"]"},
        {"[\"A\"]", "[\"A\"]"},
        {"text ```json\n[1]\n```", "text ```json\n[1]"},
        {"", ""},
    };
    for (const auto& [reply, cleaned] : cases) EXPECT_EQ(clean_model_reply(reply), cleaned) << reply;
}

// The framework builds a new fixture for every test, so the router starts with no recorded calls
// and index 0 is the first request of that test.
class ExtractionTest : public ::testing::Test {
  protected:
    fakes::ScriptedRouter router;
    EntityModel model = builtin_entity_model();
};

// Both functions have to return before they reach the router: whitespace counts as no text, and an
// empty name list needs no request even when a context is given.
TEST_F(ExtractionTest, BlankTextMakesNoCall) {
    EXPECT_TRUE(extract_entities_from_text(" \n\t \n", router, "m", model).empty());
    EXPECT_TRUE(classify_entities({}, router, "m", "context", model).empty());
    EXPECT_TRUE(router.generate_calls().empty());
}

TEST_F(ExtractionTest, RequestIsOneUserTextWithTheSystemPromptOnly) {
    router.push_reply("[\"Ada\"]");
    EXPECT_EQ(extract_entities_from_text("Ada met Bob.", router, "Local: llama", model),
              std::vector<std::string>{"Ada"});
    const auto calls = router.generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "Local: llama");
    const auto& contents = std::get<std::vector<orvex::genai::Content>>(calls[0].contents);
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].role, "user");
    ASSERT_EQ(contents[0].parts.size(), 1u);
    EXPECT_EQ(contents[0].parts[0].text, "Text:\nAda met Bob.");
    ASSERT_TRUE(calls[0].config);
    EXPECT_EQ(system_of(calls[0]), EXTRACT_SYSTEM);
    EXPECT_FALSE(calls[0].config->tools);
    EXPECT_FALSE(calls[0].config->safety_settings);
    EXPECT_FALSE(calls[0].config->cached_content);
}

TEST_F(ExtractionTest, OnlyTheFirst120000CharactersAreSent) {
    // Two-byte letters: the cut counts characters, not bytes.
    std::string text;
    for (int i = 0; i < 120000; ++i) text += "\xC3\xA9";
    text += "TAIL";
    extract_entities_from_text(text, router, "m", model);
    const std::string sent = router.generate_calls().at(0).prompt_text();
    // 6 is the length of "Text:\n", which does not use up the limit. The text is over 240000 bytes
    // long, so a cut at 120000 bytes would leave 60000 letters and fail here.
    EXPECT_EQ(support::text::length(sent), 6 + 120000u);
    EXPECT_EQ(sent.find("TAIL"), std::string::npos);
}

TEST_F(ExtractionTest, CustomPromptAndItsFallback) {
    EntityModel custom{{"Ships"}, "classify ships", "find ships"};
    extract_entities_from_text("text", router, "m", custom);
    // This model did not pass through get_entity_model, so the fallback has to happen again when
    // the request is made.
    custom.extract_system.clear();
    extract_entities_from_text("text", router, "m", custom);
    const auto calls = router.generate_calls();
    EXPECT_EQ(system_of(calls[0]), "find ships");
    EXPECT_EQ(system_of(calls[1]), EXTRACT_SYSTEM);
}

TEST_F(ExtractionTest, RepliesThatAreNoListGiveNothing) {
    // The brackets balance, so the text is well-formed JSON that holds nothing but nesting, 600
    // levels deep.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: a failed call
        std::vector<std::string> expected;
    };
    // Inside a list, "", null, false and 0 are skipped while the other elements are kept. The
    // server error starts with a bracket as a list does, yet it does not parse as JSON and so
    // gives nothing.
    const std::vector<Case> cases = {
        {"fenced", "```json\n[\"Ada\", \"Acme\"]\n```", {"Ada", "Acme"}},
        {"bare", "[\"Ada\", \"Acme\"]", {"Ada", "Acme"}},
        {"empty and null skipped, blanks trimmed",
         "[\"Ada\", \"\", null, \"  Bob Stone \", false, 0]",
         {"Ada", "Bob Stone"}},
        {"object", "{\"Ada\": \"People\"}", {}},
        {"not JSON", "Here are the entities: Ada", {}},
        {"local server error", "[Ollama Error] connection refused", {}},
        {"nested too deep", deep, {}},
        {"failed call", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        if (c.reply)
            router.push_reply(*c.reply);
        else
            router.push_failure("503 unavailable");
        EXPECT_EQ(extract_entities_from_text("Some text", router, "m", model), c.expected) << c.name;
    }
}

// The 500 entries hold 250 different names. Name0 to Name199 are expected once, in the order
// given; the other 50 are left out, not sent in a second request.
TEST_F(ExtractionTest, ClassificationSendsTheFirst200DistinctNames) {
    std::vector<std::string> names;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 250; ++i) names.push_back("Name" + std::to_string(i));
    }
    classify_entities(names, router, "m", "", model);
    const auto calls = router.generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string expected = "Entities to classify:";
    for (int i = 0; i < 200; ++i) expected += "\n- Name" + std::to_string(i);
    EXPECT_EQ(calls[0].prompt_text(), expected);
    EXPECT_EQ(system_of(calls[0]), POOPE_SYSTEM);
}

TEST_F(ExtractionTest, ReferenceTextIsTrimmedAndCut) {
    // A reference made of blanks counts as none, so its heading is left out as well.
    classify_entities({"Ada"}, router, "m", " \n\t ", model);
    const std::string reference(40000, 'r');
    // Trimming comes before the cut: the three leading blanks would otherwise take up places and
    // leave 31997 letters instead of 32000.
    classify_entities({"Ada"}, router, "m", "\n  " + reference + "  \n", model);
    const auto calls = router.generate_calls();
    EXPECT_EQ(calls[0].prompt_text(), "Entities to classify:\n- Ada");
    EXPECT_EQ(calls[1].prompt_text(),
              "Entities to classify:\n- Ada\n\nReference context (use to disambiguate and improve "
              "classification):\n" +
                  std::string(32000, 'r'));
}

TEST_F(ExtractionTest, ClassificationKeepsOnlyTheModelsOwnTypes) {
    struct Case {
        const char* name;
        std::string reply;
        Classification expected;
    };
    // null, false and 0 drop their own entry, but 5 or a list, even an empty one, discards the
    // whole reply, including the good entry before it. Names are trimmed before they are compared,
    // so " Ada" overwrites "Ada".
    const std::vector<Case> cases = {
        {"valid, outside, trimmed",
         "```json\n{\"Ada\": \"People\", \"Mars Inc\": \"Companies\", \" Paris \": \"  Places \"}\n```",
         {{"Ada", "People"}, {"Paris", "Places"}}},
        {"letter case counts", "{\"Ada\": \"people\", \"Bob\": \"People\"}", {{"Bob", "People"}}},
        {"null, false and 0 are empty",
         "{\"A\": null, \"B\": false, \"C\": 0, \"D\": \"Events\"}",
         {{"D", "Events"}}},
        {"a later key replaces in place",
         "{\"Ada\": \"People\", \"Bob\": \"People\", \" Ada\": \"Objects\"}",
         {{"Ada", "Objects"}, {"Bob", "People"}}},
        {"a number fails the reply", "{\"Ada\": \"People\", \"Bob\": 5}", {}},
        {"a list value fails the reply", "{\"Ada\": \"People\", \"Bob\": []}", {}},
        {"array", "[\"Ada\"]", {}},
        {"not JSON", "Ada is a person", {}},
    };
    for (const auto& c : cases) {
        router.push_reply(c.reply);
        // The request names Ada alone, yet Bob and Paris are expected back: names in the reply are
        // not checked against those asked for, while their types are checked against the model.
        EXPECT_EQ(classify_entities({"Ada"}, router, "m", "", model), c.expected) << c.name;
    }
    router.push_failure("quota");
    EXPECT_TRUE(classify_entities({"Ada"}, router, "m", "", model).empty());
}

TEST_F(ExtractionTest, CustomTypesReplaceTheBuiltInOnes) {
    const EntityModel ships{{"Ships", "Ports"}, "classify ships", ""};
    router.push_reply("{\"Endurance\": \"Ships\", \"Ada\": \"People\", \"Hull\": \"Ports\"}");
    EXPECT_EQ(classify_entities({"Endurance", "Ada", "Hull"}, router, "m", "", ships),
              (Classification{{"Endurance", "Ships"}, {"Hull", "Ports"}}));
    EXPECT_EQ(system_of(router.generate_calls().at(0)), "classify ships");

    // An empty type list stands for the built-in five.
    const EntityModel no_types{{}, "", ""};
    router.push_reply("{\"Ada\": \"People\", \"Endurance\": \"Ships\"}");
    EXPECT_EQ(classify_entities({"Ada"}, router, "m", "", no_types), (Classification{{"Ada", "People"}}));
    EXPECT_EQ(system_of(router.generate_calls().at(1)), POOPE_SYSTEM);
}

}  // namespace
