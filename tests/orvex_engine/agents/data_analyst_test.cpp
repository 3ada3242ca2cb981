/*
 * Checks the helpers that ask a language model for names, headers, regexes, value mappings and
 * scales, and the profiler that turns writing samples into a stored style profile. Most tests
 * queue a reply or failure on a scripted router, call one operation, then compare its result, the
 * prompt the router recorded and the captured log lines. Two tests go through the real router to
 * fake local and cloud servers instead. Engine settings and the log sink are process-wide, so the
 * fixture installs its own before a test and withdraws them afterwards. A scripted reply must be
 * queued before the call that consumes it, since an unscripted call is answered with an echo of
 * the prompt.
 */
#include "orvex_engine/agents/data_analyst.h"

#include "fakes/fake_ollama.h"
#include "fakes/fake_vertex.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/agents/style_architect.h"
#include "orvex_engine/agents/vertex_client.h"
#include "orvex_engine/engine_settings.h"
#include "support/log.h"
#include "support/python_repr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

using orvex::DataAnalyst;
using orvex::StyleArchitect;
using support::json;
using testkit::read_text;
using testkit::TempDir;

// Gives each test a new router, settings object, temporary folder and log. Tests change the
// settings through the shared pointer after installation, and code that reads the installed
// settings later sees the change.
class AnalystTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router = std::make_shared<fakes::ScriptedRouter>();
        settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->models = {"gemini-a", "gemini-b"};
        settings->generative_model = "gemini-current";
        // The profile path lies inside the temporary folder, so what the profiler writes
        // disappears with the fixture.
        settings->style_profile = (dir.path() / "style_profile.json").string();
        orvex::set_engine_settings(settings);
        // The sink captures this fixture, so the earlier sink has to return before the fixture is
        // destroyed; TearDown does that. Otherwise a later log line would be appended to a dead
        // vector.
        previous_sink = support::set_log_sink([this](const std::string& line) { log.push_back(line); });
    }
    void TearDown() override {
        support::set_log_sink(previous_sink);
        orvex::set_engine_settings(nullptr);
    }
    // Needs at least one earlier generate call, because back() on an empty vector is undefined.
    // The calls come as a copy, and the prompt is returned by value, so nothing refers to the
    // temporary.
    std::string last_prompt() const { return router->generate_calls().back().prompt_text(); }

    TempDir dir{"analyst"};
    std::shared_ptr<fakes::ScriptedRouter> router;
    std::shared_ptr<orvex::StaticEngineSettings> settings;
    support::LogSink previous_sink;
    std::vector<std::string> log;
};

// A missing or empty name falls back to the settings' model list, while a given name is kept as it
// stands. Even \"gemini-b\" is kept at a point where it is not in the list and there are no
// credentials.
TEST_F(AnalystTest, ModelNameDefaultsToFirstVisibleModelOrEmpty) {
    EXPECT_EQ(DataAnalyst(router).model_name(), "gemini-a");
    EXPECT_EQ(DataAnalyst(router, "").model_name(), "gemini-a");
    EXPECT_EQ(DataAnalyst(router, "Local: llama").model_name(), "Local: llama");
    // Without credentials the cloud model is passed over: the list starts with \"gemini-a\", yet
    // the default becomes \"Local: mistral\".
    settings->models = {"gemini-a", "Local: mistral"};
    settings->credentials = false;
    EXPECT_EQ(DataAnalyst(router).model_name(), "Local: mistral");
    EXPECT_EQ(DataAnalyst(router, "gemini-b").model_name(), "gemini-b");
    settings->models.clear();
    DataAnalyst empty(router);
    EXPECT_EQ(empty.model_name(), "");
    // The failure has to be queued, as the scripted router would otherwise answer with its label
    // and the prompt, and the fallback pattern \".*\" would not be reached.
    router->push_failure("unknown model ''");
    EXPECT_EQ(empty.suggest_regex("text", "chapters"), ".*");
    EXPECT_EQ(router->generate_calls().back().model, "");
    EXPECT_FALSE(router->generate_calls().back().config.has_value());
}

// Outer white space and backticks go and inner spaces become underscores. A failed call still
// yields a usable name, built from \"error_\" and the failure's description.
TEST_F(AnalystTest, SuggestNameCleansReplyAndReportsFailure) {
    DataAnalyst analyst(router);
    router->push_reply("  Sales Report 2024 \n");
    EXPECT_EQ(analyst.suggest_name("a\nb"), "Sales_Report_2024");
    router->push_reply("`my_name`");
    EXPECT_EQ(analyst.suggest_name("a"), "my_name");
    router->push_failure("quota");
    EXPECT_EQ(analyst.suggest_name("a"), "error_quota");
}

TEST_F(AnalystTest, RawSampleTakesHeadMiddleAndTail) {
    std::string text;
    for (int i = 0; i < 25; ++i) text += "line" + std::to_string(i) + "\n";
    const std::string sample = DataAnalyst::entry_sample(text);
    // Joins the half-open range from..to with newlines between lines and none at the end, as the
    // sample's sections are joined.
    auto lines = [](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += (i > from ? "\n" : "") + ("line" + std::to_string(i));
        return out;
    };
    EXPECT_EQ(sample, "TYPE: RAW\n--- HEAD ---\n" + lines(0, 10) + "\n\n--- MIDDLE ---\n" + lines(12, 22) +
                          "\n\n--- TAIL ---\n" + lines(15, 25));
    // Two lines fit wholly in the head; the other two sections keep their headings but stay blank,
    // so the short text is not repeated.
    EXPECT_EQ(DataAnalyst::entry_sample("one\ntwo"),
              "TYPE: RAW\n--- HEAD ---\none\ntwo\n\n--- MIDDLE ---\n\n\n--- TAIL ---\n");
    DataAnalyst analyst(router);
    analyst.suggest_name("one\ntwo");
    EXPECT_EQ(last_prompt(), "Analyze sample. Suggest short snake_case filename. Return ONLY name.\nData:\n" +
                                 DataAnalyst::entry_sample("one\ntwo"));
}

TEST_F(AnalystTest, StructuredSampleTakesTitleOutlineAndIntro) {
    // Two nodes have level 0, and the later one, \"Report\", becomes the title. Levels 1 and 2
    // enter the outline with two dashes per level, and level 3 is dropped. The body's line break
    // becomes a space, and the dots follow even when the text is shorter than the limit.
    const std::string doc =
        "<SourceDoc name='Doc'>\n<Structure>[{\"level\": 0, \"text\": \"Old\"}, {\"level\": 1, \"text\": "
        "\"Intro\"}, {\"level\": 0, \"text\": \"Report\"}, {\"level\": 2, \"text\": \"Detail\"}, "
        "{\"level\": 3, \"text\": \"Deep\"}]</Structure>\n<Body>first\nsecond</Body>\n</SourceDoc>";
    EXPECT_EQ(DataAnalyst::entry_sample(doc),
              "TYPE: DOCX/Structured\nTITLE: Report\nOUTLINE:\n-- Intro\n---- Detail\n\nINTRO (First 500 "
              "words):\nfirst second...");
}

// Empty text is answered without calling the model at all. Otherwise the failure description is
// both put into the returned text and stored through the optional error pointer.
TEST_F(AnalystTest, SuggestHeadersSendsFirstFifteenLinesAndSkipsEmptyEntries) {
    DataAnalyst analyst(router);
    EXPECT_EQ(analyst.suggest_headers(""), "Error: Empty");
    EXPECT_TRUE(router->generate_calls().empty());
    std::string text;
    for (int i = 0; i < 20; ++i) text += "r" + std::to_string(i) + "\n";
    router->push_reply("```a|b```");
    EXPECT_EQ(analyst.suggest_headers(text), "a|b");
    std::string expected = "Infer headers (pipe-separated). Return ONLY header line.\nData:\n";
    // Of the 20 lines, r0 to r14 are sent, joined without a final newline; comparing the whole
    // prompt also proves that r15 is absent.
    for (int i = 0; i < 15; ++i) expected += (i ? "\n" : "") + ("r" + std::to_string(i));
    EXPECT_EQ(last_prompt(), expected);
    router->push_failure("down");
    std::string error;
    EXPECT_EQ(analyst.suggest_headers(text, &error), "Error: down");
    EXPECT_EQ(error, "down");
    // Prose for a table whose first line has columns is no header line.
    router->push_reply("The headers are probably name and amount.");
    // The string still holds \"down\" from the call before, so it is emptied to show that the next
    // value comes from this call.
    error.clear();
    analyst.suggest_headers("<SourceTable name='t'>\nx|1\ny|2\n\n</SourceTable>", &error);
    EXPECT_EQ(error, orvex::NOT_A_HEADER_LINE);
    router->push_reply("name|amount");
    error.clear();
    EXPECT_EQ(analyst.suggest_headers("<SourceTable name='t'>\nx|1\n\n</SourceTable>", &error),
              "name|amount");
    EXPECT_EQ(error, "");
}

// The prompt is compared whole, including its indentation and the blank-looking lines of eight
// spaces, so a change of layout in the template shows up here. In the reply, the fences and the
// label are removed but the colon after the label remains.
TEST_F(AnalystTest, ImprovePromptIsIndentedAndCleaned) {
    DataAnalyst analyst(router);
    router->push_reply(" ```system_instruction: Be precise.``` ");
    EXPECT_EQ(analyst.improve_prompt("summarise", "3 files"), ": Be precise.");
    EXPECT_EQ(last_prompt(),
              "\n        ACT AS AN EXPERT PROMPT ENGINEER.\n"
              "        Rewrite user's intent into professional System Instruction.\n        \n"
              "        AVAILABLE DATA: 3 files\n        \n        USER INTENT: summarise\n        \n"
              "        Output ONLY the System Instruction.\n        ");
}

TEST_F(AnalystTest, LocalMarkerReplyIsAFailure) {
    DataAnalyst analyst(router, "Local: missing");
    orvex::ModelReply marker{"[Ollama Error] Model 'missing' not found.", true, {}};
    // Returns one fixed reply to every generate call. It is needed because the scripted router's
    // failures carry no text, whereas this reply is marked failed, has its message in the text and
    // leaves the error description empty.
    struct MarkerRouter : orvex::ModelRouter {
        orvex::ModelReply reply;
        orvex::ModelReply generate(const std::string&, const orvex::genai::Contents&,
                                   const std::optional<orvex::genai::GenerateContentConfig>&) const override {
            return reply;
        }
        orvex::genai::Result<std::vector<orvex::genai::Embedding>> embed(
            const std::string&, const std::vector<std::string>&) const override {
            return orvex::genai::Result<std::vector<orvex::genai::Embedding>>::failure("none");
        }
    };
    auto local = std::make_shared<MarkerRouter>();
    local->reply = marker;
    DataAnalyst failing(local, "Local: missing");
    EXPECT_EQ(failing.suggest_regex("x", "y"), ".*");
    // With an empty error description, the message is taken from the reply's text; the failed flag
    // keeps that text from being used as a header line.
    EXPECT_EQ(failing.suggest_headers("a"), "Error: [Ollama Error] Model 'missing' not found.");
    EXPECT_EQ(failing.batch_process_text_values({"a"}, "g"), std::vector<json>{"a"});
}

TEST_F(AnalystTest, OrdinalScalePromptWritesStatsLikePython) {
    // The map iterates by key, so \"max\" comes before \"min\", yet the expected prompt starts
    // with min, max, mean. The prompt builder must impose its own order. Whole numbers keep a
    // decimal part, 1.0 and not 1, as Python prints floats.
    const std::map<std::string, double> stats{{"min", 1.0}, {"max", 9.0}, {"mean", 5.0}, {"median", 5.0},
                                              {"std", 2.5}, {"p25", 3.0}, {"p75", 7.0}};
    const std::string prompt = DataAnalyst::ordinal_scale_prompt("Score", stats, "");
    EXPECT_NE(
        prompt.find("\n        Statistics: {'min': 1.0, 'max': 9.0, 'mean': 5.0, 'median': 5.0, 'std': 2.5, "
                    "'p25': 3.0, 'p75': 7.0}\n"),
        std::string::npos);
    // Empty guidance leaves out the whole section, heading included, rather than an empty one.
    EXPECT_EQ(prompt.find("USER GUIDANCE"), std::string::npos);
    const std::string guided = DataAnalyst::ordinal_scale_prompt("Score", stats, "school grades");
    EXPECT_NE(guided.find("'Score'.\n        \n\nUSER GUIDANCE / CONTEXT: school grades\nUse this to "
                          "determine the labels and cut-off points.\n\n        Example: If column is "),
              std::string::npos);
    EXPECT_NE(guided.find("\n        {\n            \"bins\": [\"-inf\", val1, val2, ..., \"inf\"],\n"),
              std::string::npos);
    EXPECT_TRUE(guided.ends_with("Return ONLY JSON.\n        "));
}

TEST_F(AnalystTest, OrdinalScaleRepliesParse) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* reply;
        std::vector<double> bins;
        std::vector<std::string> labels;
    };
    // The first reply has bare -inf and inf, which strict JSON does not allow. The second is
    // fenced, stands between sentences and quotes its numbers, so \"5\" must become 5. The third
    // has \"inf\" inside labels, which must survive whatever is done to the bare infinities.
    const Case cases[] = {
        {R"({"bins": [-inf, 3, 7, inf], "labels": ["Low", "Mid", "High"]})",
         {-inf, 3, 7, inf},
         {"Low", "Mid", "High"}},
        {"Here it is:\n```json\n{\"bins\": [\"-inf\", \"5\", \"Infinity\"], \"labels\": [\"a\", "
         "\"b\"]}\n```\nDone.",
         {-inf, 5, inf},
         {"a", "b"}},
        {R"({"bins": [-inf, 0.5, inf], "labels": ["Low influence", "inf-ish"]})",
         {-inf, 0.5, inf},
         {"Low influence", "inf-ish"}},
    };
    for (const auto& c : cases) {
        auto scale = DataAnalyst::parse_ordinal_scale(c.reply);
        ASSERT_TRUE(scale) << c.reply;
        std::vector<double> bins;
        // Reading each bin as a double requires real numbers in the parsed scale; a bin left as a
        // string would throw here.
        for (const auto& b : (*scale)["bins"]) bins.push_back(b.get<double>());
        EXPECT_EQ(bins, c.bins) << c.reply;
        EXPECT_EQ((*scale)["labels"].get<std::vector<std::string>>(), c.labels) << c.reply;
    }
    // In order: an object without bins, a bin that is not a number, text without JSON, and a list
    // where an object is needed.
    for (const char* bad : {R"({"labels": ["a"]})", R"({"bins": ["x", 1]})", "no json", R"([1, 2])"})
        EXPECT_FALSE(DataAnalyst::parse_ordinal_scale(bad)) << bad;

    DataAnalyst analyst(router);
    // A key the scale does not need, here \"note\", is passed through to the caller.
    router->push_reply(R"({"bins": [-inf, inf], "labels": ["All"], "note": "x"})");
    auto scale = analyst.generate_ordinal_scale("c", {{"min", 1.0}});
    ASSERT_TRUE(scale);
    EXPECT_EQ((*scale)["note"], "x");
    router->push_failure("boom");
    EXPECT_FALSE(analyst.generate_ordinal_scale("c", {}));
    EXPECT_EQ(log.back(), "Scale Gen Error: boom");
}

// An empty list returns at once without a model call. For the rest, the prompt states the item
// count twice and writes the values as ASCII-only JSON, so the accented letter appears as an
// escape.
TEST_F(AnalystTest, BatchPromptAndReplies) {
    DataAnalyst analyst(router);
    EXPECT_TRUE(analyst.batch_process_text_values({}, "g").empty());
    EXPECT_TRUE(router->generate_calls().empty());

    const std::vector<std::string> values{"a", "b", "caf\xc3\xa9"};
    router->push_reply(R"(["A", "B", "C"])");
    EXPECT_EQ(analyst.batch_process_text_values(values, "upper"), (std::vector<json>{"A", "B", "C"}));
    EXPECT_EQ(
        last_prompt(),
        "\n        TASK: Standardize or classify the following list of 3 text values.\n        \n"
        "        GUIDANCE: upper\n        \n        INPUT VALUES:\n        [\"a\", \"b\", \"caf\\u00e9\"]\n"
        "        \n        REQUIREMENTS:\n        1. Process every single item.\n"
        "        2. Return a STRICT JSON LIST of strings.\n"
        "        3. The list must have exactly 3 items, matching the order of input.\n"
        "        4. If a value cannot be processed, return it as is or as \"Unknown\".\n        \n"
        "        Output ONLY the JSON list.\n        ");

    // One reply to the same three values. A null line means the log is not checked for that case,
    // not that it must be empty.
    struct Case {
        const char* reply;
        std::vector<json> expected;
        const char* line;
        std::string error;  // why the values came back unmapped
    };
    const std::vector<json> input(values.begin(), values.end());
    // A wrong count is repaired, not failed: two answers are padded with \"Error\" to three, four
    // are cut to three, and the error stays empty. A reply that is no list gives the input back
    // with an error. Items that are not strings, such as 2 and null, are kept as they came.
    const Case cases[] = {
        {R"(["x", "y"])", {"x", "y", "Error"}, "Batch mismatch: Input 3, Output 2. Truncating/Padding.", ""},
        {R"(["1", "2", "3", "4"])",
         {"1", "2", "3"},
         "Batch mismatch: Input 3, Output 4. Truncating/Padding.",
         ""},
        {R"({"a": 1})", input, nullptr, orvex::NOT_A_JSON_LIST},
        {"Sure! Here:\n```json\n[\"p\", 2, null]\n```\nHope that helps.", {"p", 2, nullptr}, nullptr, ""},
        {"no list here", input, "Text Batch Error: Could not parse JSON response", orvex::NOT_A_JSON_LIST},
    };
    for (const auto& c : cases) {
        // Emptied for every case, so the last line checked below cannot be left over from the case
        // before.
        log.clear();
        router->push_reply(c.reply);
        std::string error;
        EXPECT_EQ(analyst.batch_process_text_values(values, "g", &error), c.expected) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
        if (c.line) {
            ASSERT_FALSE(log.empty()) << c.reply;
            EXPECT_EQ(log.back(), c.line);
        }
    }
    router->push_failure("timeout");
    std::string error;
    EXPECT_EQ(analyst.batch_process_text_values(values, "g", &error), input);
    EXPECT_EQ(log.back(), "Text Batch Error: timeout");
    EXPECT_EQ(error, "timeout");
}

TEST_F(AnalystTest, RegexPromptQuotesSampleAndIntent) {
    DataAnalyst analyst(router);
    router->push_reply(" `^Chapter \\d+` ");
    // The sample is cut to its first 3000 characters. Finding 3000 in a row between the expected
    // line breaks, and no run of 3001, fixes the limit from both sides.
    EXPECT_EQ(analyst.suggest_regex(std::string(4000, 'x'), "chapters"), "^Chapter \\d+");
    const std::string prompt = last_prompt();
    EXPECT_NE(prompt.find("        SAMPLE TEXT:\n        " + std::string(3000, 'x') + "\n        \n"),
              std::string::npos);
    EXPECT_EQ(prompt.find(std::string(3001, 'x')), std::string::npos);
    EXPECT_NE(prompt.find("        USER INTENT: Identify the headers/separators based on: \"chapters\"\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("Return ONLY the raw regex string (e.g., ^Chapter \\d+). Do not use markdown code "
                          "blocks or quotes.\n        "),
              std::string::npos);
    router->push_failure("x");
    EXPECT_EQ(analyst.suggest_regex("s", "i"), ".*");
}

// Through the real router: a fenced reply from the local server parses, and a
// model the server lacks fails the operation instead of becoming its result.
TEST_F(AnalystTest, LocalServerRepliesThroughTheRealRouter) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    settings->ollama_url = ollama.base_url();
    ollama.set_models({"llama3"});
    // No router is passed, so the analyst has to find its own way to the server named in the
    // settings; the request the fake records proves that it did.
    DataAnalyst analyst(nullptr, "Local: llama3");
    ollama.push_reply("Here:\n```json\n[\"A\", \"B\"]\n```");
    EXPECT_EQ(analyst.batch_process_text_values({"a", "b"}, "upper"), (std::vector<json>{"A", "B"}));
    const auto requests = ollama.generate_requests();
    // Asserted, not merely expected, because the next line indexes the first request and would
    // read past the end of an empty list.
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    // The \"Local: \" prefix selects the local server and is removed before the name is sent.
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_EQ(body["prompt"], DataAnalyst::batch_prompt({"a", "b"}, "upper"));

    analyst.set_model_name("Local: absent");
    EXPECT_EQ(analyst.suggest_regex("text", "chapters"), ".*");
    EXPECT_EQ(analyst.suggest_headers("a|b"),
              "Error: [Ollama Error] Model 'absent' not found. Run 'ollama pull absent' in your terminal.");
}

// Here the router is built by hand around a client that points at the fake server, with a fixed
// token in place of a sign-in. The reply surrounds its list with prose and a fence, as the local
// one does, so both routes end in the same parsing.
TEST_F(AnalystTest, CloudRepliesThroughTheRealRouter) {
    fakes::FakeVertex vertex;
    ASSERT_TRUE(vertex.start());
    vertex.set_models({"gemini-a"});
    orvex::genai::VertexClientOptions options;
    options.project_id = "proj";
    options.location = "us-east1";
    options.credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
    options.base_url = vertex.base_url() + "/";
    auto cloud =
        std::make_shared<orvex::DefaultModelRouter>(std::make_shared<orvex::genai::VertexClient>(options));
    DataAnalyst analyst(cloud, "gemini-a");

    vertex.push_generate_reply(fakes::vertex_text_reply("Sure.\n```json\n[\"A\", \"B\"]\n```"));
    EXPECT_EQ(analyst.batch_process_text_values({"a", "b"}, "upper"), (std::vector<json>{"A", "B"}));
    const auto requests = vertex.generate_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].path.find("gemini-a:generateContent"), std::string::npos) << requests[0].path;
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], DataAnalyst::batch_prompt({"a", "b"}, "upper"));

    // A failed cloud call is the operation's failure: the values come back as they were.
    vertex.fail_next(429, "RESOURCE_EXHAUSTED", "quota");
    EXPECT_EQ(analyst.batch_process_text_values({"x"}, "upper"), (std::vector<json>{"x"}));
}

// Python's quoting rules: single quotes by default, double quotes when the text has a single quote
// but no double one, and single quotes with an escape when it has both. The dictionary keeps the
// order given, min before max, and writes infinity as inf.
TEST(PythonRepr, TextsListsAndDicts) {
    EXPECT_EQ(support::python_str_repr("it's"), "\"it's\"");
    EXPECT_EQ(support::python_str_repr("a\nb'\""), "'a\\nb\\'\"'");
    EXPECT_EQ(support::python_list_repr({"Average", "x"}), "['Average', 'x']");
    EXPECT_EQ(support::python_dict_repr({{"min", 1.0}, {"max", std::numeric_limits<double>::infinity()}}),
              "{'min': 1.0, 'max': inf}");
}

// ---- writing-style profiler ----

TEST_F(AnalystTest, StyleProfilerKeepsFirstTwentySamplesAndWritesTheFile) {
    // The model name is fixed when the profiler is created, so the change of settings on the next
    // line does not reach it. It starts from the settings' generative model, not from the first
    // entry of the model list.
    StyleArchitect architect(router);
    settings->generative_model = "later-model";
    EXPECT_EQ(architect.model_name(), "gemini-current");
    std::vector<std::string> samples;
    for (int i = 0; i < 25; ++i) samples.push_back("sample" + std::to_string(i));
    router->push_reply(
        "```json\n{\"tone\": \"Warm \u00e9\", \"instruction_for_ai\": \"Write warmly.\"}\n```");
    auto profile = architect.decompose_style(samples);
    ASSERT_TRUE(profile);
    EXPECT_EQ(*profile, json::parse(R"({"tone": "Warm \u00e9", "instruction_for_ai": "Write warmly."})"));
    EXPECT_EQ(router->generate_calls().back().model, "gemini-current");
    const std::string prompt = last_prompt();
    // Samples 0 to 19 are sent; sample20 is the first one left out.
    EXPECT_NE(prompt.find("sample19"), std::string::npos);
    EXPECT_EQ(prompt.find("sample20"), std::string::npos);
    std::string joined;
    for (int i = 0; i < 20; ++i) joined += (i ? "\n\n--- SAMPLE ---\n\n" : "") + samples[i];
    EXPECT_EQ(
        prompt,
        "\n        Analyze these writing samples. Extract the specific 'Voice Architecture'.\n        \n"
        "        Return ONLY a JSON object with keys: \n"
        "        'tone', 'sentence_structure', 'vocabulary', 'instruction_for_ai'.\n        \n"
        "        'instruction_for_ai' should be a prompt telling another AI how to write exactly like this "
        "person.\n\n        SAMPLES:\n        " +
            joined + "\n        ");
    // The stored file has a two-space indent, the reply's key order, non-ASCII letters as escapes
    // and no final newline.
    EXPECT_EQ(read_text(dir.path() / "style_profile.json"),
              "{\n  \"tone\": \"Warm \\u00e9\",\n  \"instruction_for_ai\": \"Write warmly.\"\n}");
    EXPECT_EQ(architect.current_profile(), profile);
}

TEST_F(AnalystTest, WithoutAProfileFileTheProfileStaysInMemory) {
    settings->style_profile.clear();
    const auto before = std::filesystem::current_path();
    // The working folder is moved to the empty temporary folder, so a file written by relative
    // path would land where the last check looks.
    std::filesystem::current_path(dir.path());
    StyleArchitect architect(router);
    router->push_reply(R"({"tone": "Dry"})");
    const auto profile = architect.decompose_style({"s"});
    // Restored before the assertions, because a failed ASSERT leaves the test at once and the
    // whole process would stay in a folder that is about to be removed.
    std::filesystem::current_path(before);
    ASSERT_TRUE(profile);
    EXPECT_EQ(architect.current_profile(), profile);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
        << "a profile file was written into the working folder";
}

TEST_F(AnalystTest, StyleProfilerFailuresLeaveTheFile) {
    const std::string path = (dir.path() / "style_profile.json").string();
    dir.write("style_profile.json", "{\"tone\": \"old\"}");
    StyleArchitect architect(router);
    // The profiler is stricter than the batch mapping: a valid object after a few words of prose
    // is refused, as are a list and plain text.
    for (const char* reply : {"Here you go: {\"tone\": \"x\"}", "[\"tone\"]", "not json"}) {
        log.clear();
        router->push_reply(reply);
        EXPECT_FALSE(architect.decompose_style({"s"})) << reply;
        EXPECT_TRUE(log.back().starts_with("[Style] Analysis failed: ")) << reply;
    }
    router->push_failure("offline");
    EXPECT_FALSE(architect.decompose_style({"s"}));
    // The log was last emptied before the third reply, so its first line is the start message of
    // that run and its last line belongs to the failed call.
    EXPECT_EQ(log.front(), "[Style] Analyzing 1 samples...");
    EXPECT_EQ(log.back(), "[Style] Analysis failed: offline");
    EXPECT_EQ(read_text(path), "{\"tone\": \"old\"}");
    // A profile file existed before the profiler was created, yet there is no current profile: the
    // file was not taken up and the failed runs set none.
    EXPECT_FALSE(architect.current_profile());
}

}  // namespace
