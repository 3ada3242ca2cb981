/*
 * Checks how a model is asked for calendar code and how its reply becomes either code or an error.
 * The prompt carries the user's description between fixed blocks, a good reply loses the fences
 * around it, and a failed one keeps its error and drops its text. The last test runs the whole
 * path against a scripted router, which hands out queued replies and records the calls made.
 */
#include "core/network/calendar_code.h"

#include "fakes/scripted_router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::calendar_code_from_reply;

TEST(CalendarCode, PromptHoldsTheDescriptionBetweenItsBlocks) {
    const std::string expected =
        "You are a Python expert. Given this calendar description, write Python code that defines a function "
        "parse_label(label: str) -> float.\n"
        "The label will be segment titles or short keys like \"Orange 4\", \"Violet 2\", \"Day 100\".\n"
        "Return a numeric position (e.g. day of year 1-337, or ordinal index). The timeline will use this to "
        "order segments.\n"
        "\n"
        "Calendar description:\n"
        "Seven colour months of 48 days.\n"
        "\n"
        "Requirements:\n"
        "- Define a function named parse_label that takes one string argument (label) and returns a float.\n"
        "- Handle common formats; if parsing fails return 0.0 or a fallback.\n"
        "- Use only standard library (re, etc.). No file I/O.\n"
        "Output only the Python code, no markdown or explanation.";
    EXPECT_EQ(core::calendar_prompt("Seven colour months of 48 days."), expected);

    // The first 8,000 characters, counted as characters rather than bytes.
    const std::string long_description = std::string(7999, 'x') + "\xc3\xa9" + "TAIL";
    // 7,999 letters and the accented one make 8,000 characters but 8,001 bytes, so a cut by bytes
    // would split the last letter. "TAIL" begins just past the limit.
    const std::string prompt = core::calendar_prompt(long_description);
    EXPECT_NE(prompt.find(std::string(7999, 'x') + "\xc3\xa9\n\nRequirements:"), std::string::npos);
    EXPECT_EQ(prompt.find("TAIL"), std::string::npos);
}

TEST(CalendarCode, FencesAroundTheReplyAreRemoved) {
    struct Case {
        const char* reply;
        const char* code;
    } cases[] = {
        {"def parse_label(l):\n    return 1.0", "def parse_label(l):\n    return 1.0"},
        {"```python\ndef parse_label(l):\n    return 1.0\n```", "def parse_label(l):\n    return 1.0"},
        {"  \n```\nX = 1\n```  \n\n", "X = 1"},
        {"```py\nX = 1\n```\n", "X = 1"},
        // Fences inside the code stay.
        {"X = '```'\nY = 2", "X = '```'\nY = 2"},
        {"", ""},
    };
    // Blank space around the fences goes with them, and so does a language word such as python or
    // py. An empty reply gives empty code and is not a failure.
    for (const auto& c : cases) {
        const auto answer = calendar_code_from_reply(orvex::ModelReply{std::string(c.reply), false, {}});
        EXPECT_FALSE(answer.failed) << c.reply;
        EXPECT_EQ(answer.code, c.code) << c.reply;
    }
    // A local model's error text is an answer like any other.
    EXPECT_EQ(calendar_code_from_reply(orvex::ModelReply{std::string("[Ollama Error] down"), false, {}}).code,
              "[Ollama Error] down");
}

TEST(CalendarCode, AFailedReplyIsAnErrorEvenWithText) {
    // The failed flag decides, not the presence of text: "partial" is dropped, so half a function
    // is not taken for code. Where the error text is empty, a fixed message takes its place.
    const auto failed =
        calendar_code_from_reply(orvex::ModelReply{std::string("partial"), true, "quota exceeded"});
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.error, "quota exceeded");
    EXPECT_EQ(failed.code, "");
    EXPECT_EQ(calendar_code_from_reply(orvex::ModelReply{std::nullopt, true, ""}).error,
              "The model call failed.");
}

TEST(CalendarCode, GenerationSendsOneMessageToTheGivenModel) {
    fakes::ScriptedRouter router;
    // The router answers from its queue, so the reply has to be there before the call.
    router.push_reply("```python\ndef parse_label(l):\n    return 2.0\n```");
    const auto answer = core::generate_calendar_code(router, "gemini-x", "Day N is N.");
    EXPECT_EQ(answer.code, "def parse_label(l):\n    return 2.0");
    const auto calls = router.generate_calls();
    // Checked first, because calls[0] is read below and must exist.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "gemini-x");
    EXPECT_FALSE(calls[0].config);
    EXPECT_EQ(calls[0].prompt_text(), core::calendar_prompt("Day N is N."));
}

}  // namespace
