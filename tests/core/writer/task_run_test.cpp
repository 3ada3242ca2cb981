/*
 * Checks how a writer task becomes a model call and how the model's reply becomes a result.
 * build_task_request combines a task name, its template and the user's texts into a message, a
 * system text, a model and a search flag; call_task_model sends that request through a router,
 * which here hands out scripted replies and records its calls. interpret_reply is also tried on
 * its own with failed replies. run_model depends on the shared config::CLOUD_CREDENTIALS setting,
 * so the test that changes it resets the configuration before it ends.
 */
#include "core/writer/task_run.h"

#include "core/settings/config.h"

#include "fakes/scripted_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace writer = core::writer;
using support::json;

TEST(TaskRequest, UserMessageSystemTextAndToolFlag) {
    // The cases keep pointers into this object and the next one, so both must live until the loop
    // below is done.
    const json builtin = writer::default_templates();
    const json no_user_tpl = json{{"system", "Be brief."}};
    struct Case {
        const char* name;
        const json* tpl;
        std::string selection, guidance, system, model;
        std::string want_message, want_system;
        bool want_tool;
    } cases[] = {
        {"Edit", &builtin["Edit"], "Some text", "  tighter  ", "  Edit it.  ", "gemini-x",
         "Some text\n\nGuidance: tighter", "Edit it.", false},
        // Empty guidance; an emptied system box is sent empty.
        {"Edit", &builtin["Edit"], "Some text", " \n ", "   ", "gemini-x",
         "Some text\n\nGuidance: No specific guidance.", "", false},
        // Without a user template: selection, a blank line, guidance.
        {"Mine", &no_user_tpl, "Body", "", "Be brief.", "gemini-x", "Body\n\nNo specific guidance.",
         "Be brief.", false},
        // The selection is filled first, so a "{{guidance}}" it holds is filled too.
        {"Edit", &builtin["Edit"], "A {{guidance}} B", "G", "s", "gemini-x", "A G B\n\nGuidance: G", "s",
         false},
        {"Research", &builtin["Research"], "Topic", "", "s", "gemini-x",
         "Topic\n\nGuidance or focus: No specific guidance.", "s", true},
        {"Fact-check", &builtin["Fact-check"], "Claim", "", "s", "gemini-x",
         "Claim\n\nGuidance: No specific guidance.", "s", true},
        // A local model never gets the search tool.
        {"Fact-check", &builtin["Fact-check"], "Claim", "", "s", "Local: llama3",
         "Claim\n\nGuidance: No specific guidance.", "s", false},
        // A stored version of a set name without its flag still searches.
        {"Research", &no_user_tpl, "Q", "", "s", "gemini-x", "Q\n\nNo specific guidance.", "s", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.model + " / " + c.selection);
        // The name and the template are passed separately because the search flag can follow from
        // the name alone: the last row asks for "Research" with a template that says nothing about
        // searching and still expects true.
        const writer::TaskRequest request =
            writer::build_task_request(c.name, c.tpl, c.selection, c.guidance, c.system, c.model);
        // In the first row "  tighter  " is trimmed before it replaces the placeholder, which
        // gives "Guidance: tighter"; the selection goes in as it is.
        EXPECT_EQ(request.user_message, c.want_message);
        EXPECT_EQ(request.system, c.want_system);
        EXPECT_EQ(request.web_search, c.want_tool);
        EXPECT_EQ(request.model, c.model);
    }
}

TEST(TaskRequest, ModelFallsBackToTheDefaultModel) {
    EXPECT_EQ(writer::run_model("chosen", {"a", "b"}), "chosen");
    // Without a choice the first entry of the list is taken, so the order of the list decides the
    // default.
    EXPECT_EQ(writer::run_model("", {"a", "b"}), "a");
    EXPECT_EQ(writer::run_model("", {}), "");
    // Without cloud credentials a cloud model cannot run: the list's local default does.
    const std::vector<std::string> mixed = {"gemini-2.5-flash", "Local: llama3", "Local: qwen"};
    // With the setting off, the search passes over entry 0 of mixed and stops at entry 1, the
    // first local one, so "Local: qwen" is not reached.
    config::CLOUD_CREDENTIALS.set(false);
    EXPECT_EQ(writer::run_model("", mixed), "Local: llama3");
    EXPECT_EQ(writer::run_model("gemini-2.5-flash", mixed), "gemini-2.5-flash") << "a choice is kept";
    config::CLOUD_CREDENTIALS.set(true);
    EXPECT_EQ(writer::run_model("", mixed), "gemini-2.5-flash");
    config::reset_for_tests();
}

// What reaches the router: one user turn with only the message, the system
// instruction, the search tool only for a web-search task, and nothing else.
TEST(TaskModelCall, SendsOneUserTurnWithTheSettingsAndTrimsTheReply) {
    // Replies are handed out in the order they were pushed: the padded text answers the Edit call,
    // "Found it." the Research call.
    fakes::ScriptedRouter router;
    router.push_reply("  Revised text.\n");
    router.push_reply("Found it.");
    const json builtin = writer::default_templates();

    const writer::TaskReply edit = writer::call_task_model(
        router, writer::build_task_request("Edit", &builtin["Edit"], "Old", "", "Sys", "gemini-x"));
    const writer::TaskReply research = writer::call_task_model(
        router, writer::build_task_request("Research", &builtin["Research"], "Q", "", "", "gemini-x"));
    EXPECT_TRUE(edit.ok);
    EXPECT_EQ(edit.text, "Revised text.");
    EXPECT_EQ(research.text, "Found it.");

    // Kept in a local variable because turns below is a reference into it.
    const auto calls = router.generate_calls();
    // The fatal form of the check ends the test here if a call is missing, before calls[0] and
    // calls[1] are indexed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].model, "gemini-x");
    // std::get throws if the contents were sent in another form than a list of turns, so this line
    // is a check too.
    const auto& turns = std::get<std::vector<orvex::genai::Content>>(calls[0].contents);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].role, "user");
    ASSERT_EQ(turns[0].parts.size(), 1u);
    EXPECT_EQ(turns[0].parts[0].text.value_or(""), "Old\n\nGuidance: No specific guidance.");
    ASSERT_TRUE(calls[0].config);
    EXPECT_EQ(std::get<std::string>(*calls[0].config->system_instruction), "Sys");
    EXPECT_FALSE(calls[0].config->tools);
    EXPECT_FALSE(calls[0].config->safety_settings);
    EXPECT_FALSE(calls[0].config->cached_content);

    // Both the config and its tool list are tested before the lines below dereference them.
    ASSERT_TRUE(calls[1].config && calls[1].config->tools);
    ASSERT_EQ(calls[1].config->tools->size(), 1u);
    EXPECT_TRUE(calls[1].config->tools->front().google_search);
    EXPECT_EQ(std::get<std::string>(*calls[1].config->system_instruction), "");
}

TEST(TaskModelCall, FailedAndEmptyRepliesAreErrors) {
    struct Case {
        orvex::ModelReply reply;
        std::string want_error;
    } cases[] = {
        {{std::nullopt, true, "403 PERMISSION_DENIED"}, "403 PERMISSION_DENIED"},
        // A local server's failure text is a failure too, not a reply.
        {{"[Ollama Error] Status 500: boom", true, ""}, "[Ollama Error] Status 500: boom"},
        {{"  \n ", false, ""}, writer::EMPTY_REPLY_ERROR},
        {{std::nullopt, false, "Blocked: SAFETY"}, "Blocked: SAFETY"},
    };
    // The rows show the order in which an error is chosen: the reply's own error text if it has
    // one, else the text of a reply marked as failed, else EMPTY_REPLY_ERROR for a reply of
    // nothing but white space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want_error);
        const writer::TaskReply got = writer::interpret_reply(c.reply);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, c.want_error);
        // The server's failure text in the second row moves to error and leaves text empty, so it
        // cannot be taken for the model's answer.
        EXPECT_EQ(got.text, "");
    }
    EXPECT_EQ(writer::run_error_text("x"), "Live Writer error: x");
}

TEST(TaskModelCall, EmptyModelFailsWithoutACall) {
    // No reply is scripted: call_task_model has to stop at the empty model before it reaches the
    // router. The null template is accepted by build_task_request on the way.
    fakes::ScriptedRouter router;
    const writer::TaskReply got =
        writer::call_task_model(router, writer::build_task_request("Edit", nullptr, "a", "", "", ""));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, writer::NO_MODEL_ERROR);
    EXPECT_TRUE(router.generate_calls().empty());
}

}  // namespace
