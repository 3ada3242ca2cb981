/*
 * Follows a writing persona from its sources into the config: sample texts picked from the
 * cabinet, a profile learned from them through orvex::StyleArchitect with scripted replies, and
 * values typed by hand. A persona is a name and an instruction held in global config values, and a
 * manual one is also written to style_profile.json. Results that bring no profile leave the active
 * persona alone, while a failed file write does not.
 */
#include "core/preferences/persona.h"

#include "core/settings/config.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/agents/style_architect.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/engine_settings.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;

class PersonaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(root.path().string()));
        // Lets engine code read the persona from the config. The registration is shared by the
        // whole process, so TearDown takes it out again before the config is reset.
        config::install_engine_settings();
    }
    void TearDown() override {
        orvex::set_engine_settings(nullptr);
        config::reset_for_tests();
    }

    testkit::TempDir root{"velmora_persona_"};
};

TEST_F(PersonaTest, SamplesAreTheTickedEntriesInCabinetOrder) {
    orvex::FileCabinet cabinet;
    cabinet.set("b", "second");
    cabinet.set("a", "first");
    cabinet.set("c", "third");
    // The ticks are given as c, then b, yet the texts come out in the order of the cabinet. A key
    // the cabinet lacks is passed over without an error.
    EXPECT_EQ(core::style_sample_texts(cabinet, {"c", "b", "gone"}),
              (std::vector<std::string>{"second", "third"}));
}

TEST_F(PersonaTest, LearnedProfileSetsNameAndInstruction) {
    struct Case {
        std::optional<json> profile;
        bool error;
        std::string name;
        std::string instruction;
        std::string text;
    };
    // A profile without a tone is named Custom; one without an instruction clears the old
    // instruction instead of keeping it. No profile and an empty object are both errors, and both
    // leave name and instruction as they were.
    const Case cases[] = {
        {json{{"tone", "Warm"}, {"instruction_for_ai", "Write warmly."}}, false, "Active: Warm",
         "Write warmly.", "Global Persona updated to:\nWarm"},
        {json{{"instruction_for_ai", "Be brief."}}, false, "Active: Custom", "Be brief.",
         "Global Persona updated to:\nCustom"},
        {json{{"tone", "Dry"}}, false, "Active: Dry", "", "Global Persona updated to:\nDry"},
        {std::nullopt, true, "Before", "Keep me.", "Failed to analyze style."},
        {json::object(), true, "Before", "Keep me.", "Failed to analyze style."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.name);
        // Set again in each round, since the rounds share the global values and the error cases
        // compare against them.
        config::GLOBAL_STYLE_NAME.set("Before");
        config::GLOBAL_STYLE_INSTRUCTION.set("Keep me.");
        const core::PersonaMessage message = core::apply_learned_style(c.profile);
        EXPECT_EQ(message.error, c.error);
        EXPECT_EQ(message.title, c.error ? "Error" : "Style Learned");
        EXPECT_EQ(message.text, c.text);
        EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), c.name);
        EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), c.instruction);
    }
}

// The profiler's reply becomes the persona; a reply without JSON leaves it alone.
TEST_F(PersonaTest, AnalysisThroughTheProfiler) {
    auto router = std::make_shared<fakes::ScriptedRouter>();
    // The reply wraps its JSON in a code fence, which the profiler has to see through. Replies are
    // used in the order they are pushed, so the second call gets the text without JSON.
    router->push_reply(
        "```json\n{\"tone\": \"Formal\", \"instruction_for_ai\": \"Use formal English.\"}\n```");
    router->push_reply("no json here");
    orvex::StyleArchitect profiler(router);
    EXPECT_FALSE(core::apply_learned_style(profiler.decompose_style({"Dear Sir,", "Kind regards"})).error);
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Active: Formal");
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Use formal English.");
    // Shows that the samples themselves reach the prompt.
    EXPECT_NE(router->generate_calls().at(0).prompt_text().find("Dear Sir,"), std::string::npos);

    support::LogCapture log;
    EXPECT_TRUE(core::apply_learned_style(profiler.decompose_style({"x"})).error);
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Active: Formal");
    EXPECT_TRUE(log.contains("[Style] Analysis failed: "));
}

// A blank name is replaced by "Custom Persona", but a blank instruction stays empty.
TEST_F(PersonaTest, ManualValuesAreTrimmedWithADefaultName) {
    EXPECT_EQ(core::manual_persona_values("  ", " Be kind. \n"),
              (core::PersonaValues{"Custom Persona", "Be kind."}));
    EXPECT_EQ(core::manual_persona_values(" Poet ", "\n"), (core::PersonaValues{"Poet", ""}));
}

TEST_F(PersonaTest, ManualSaveWritesTheProfileFile) {
    ASSERT_TRUE(core::save_manual_persona("Poet", "Rhyme."));
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Poet");
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Rhyme.");
    const fs::path file = root.path() / "style_profile.json";
    EXPECT_EQ(read_json(file), (json{{"tone", "Poet"}, {"instruction_for_ai", "Rhyme."}}));
    // Fixes the exact text of the file: two blanks of indentation, the tone first and no line
    // break at the end.
    EXPECT_EQ(testkit::read_text(file), "{\n  \"tone\": \"Poet\",\n  \"instruction_for_ai\": \"Rhyme.\"\n}");

    // A write that fails prints its line; the persona is active all the same.
    fs::remove(file);
    // A folder under the file's name makes the write fail.
    fs::create_directories(file);
    support::LogCapture log;
    EXPECT_FALSE(core::save_manual_persona("Clerk", "Be exact."));
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Clerk");
    // Read through the engine's settings, so the new instruction has to reach the engine without
    // installing them again.
    EXPECT_EQ(orvex::engine_settings()->global_style_instruction(), "Be exact.");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Error saving manual style: ", 0), 0u) << log.lines()[0];
}

}  // namespace
