/*
 * Drives WorkerAgent and _route_inference end to end against two fake HTTP servers, one in the
 * place of Ollama and one in the place of Vertex. A test queues replies on a fake, makes the call,
 * then checks both the returned result and the request the fake recorded. The model name picks the
 * route: a name starting with "Local: " goes to the address in the engine settings, other names go
 * to the cloud client held by the brain. The engine settings are process-wide, so they have to be
 * in place before a call and are cleared after each fixture test. Retry waits run on a fake clock
 * that records them.
 */
#include "orvex_engine/agents/worker_agent.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/base64.h"
#include "support/log.h"
#include "support/text.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_vertex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using orvex::genai::Content;
using orvex::genai::Part;
using support::json;

namespace {

// GoogleTest builds a new instance for each TEST_F, so recorded sleeps, the clock value and the
// fakes' request logs start afresh. What outlives an instance is the global engine settings and
// the files on disk, and TearDown deals with those two.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start. Both servers are started before their addresses are read
        // below.
        ASSERT_TRUE(ollama.start());
        ASSERT_TRUE(vertex.start());
        use_settings(ollama.base_url(), "");
        orvex::genai::VertexClientOptions options;
        options.project_id = "proj";
        options.location = "us-east1";
        options.credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
        // With this trailing slash the client has to join paths without doubling it: RetryRule
        // scripts its failures under GENERATE_PATH, which begins with a single slash.
        options.base_url = vertex.base_url() + "/";
        brain = std::make_unique<orvex::SwarmBrain>(std::make_shared<orvex::genai::VertexClient>(options));
        // The process id and the test name together keep directories apart when several test
        // processes run at once.
        dir = fs::temp_directory_path() / ("velmora-worker-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Without this reset the settings would still point at this fixture's Ollama fake after it
        // is destroyed.
        orvex::set_engine_settings(nullptr);
        fs::remove_all(dir);
    }

    // Installs a whole new settings object instead of editing the current one, so both values must
    // be passed each time. An empty persona means no global style text is put before a step's
    // instruction.
    void use_settings(const std::string& ollama_url, const std::string& persona) {
        auto settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->ollama_url = ollama_url;
        settings->style_instruction = persona;
        orvex::set_engine_settings(settings);
    }

    // A clock whose sleeps only advance time, so retry waits cost nothing.
    orvex::StepClock fake_clock() {
        // Both lambdas capture the fixture, so the clock must not outlive the test. The agents
        // that receive it are locals of the test body and are gone before the fixture is.
        return orvex::StepClock{[this] { return now; },
                                [this](double s) {
                                    slept.push_back(s);
                                    // Moving the time forward lets elapsed time include the waits:
                                    // sleeps of 2 and 4 seconds take now from 100 to 106.
                                    now += s;
                                }};
    }

    std::string write_file(const std::string& name, const std::string& bytes) {
        auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Returns a null JSON value after recording a failure, because calling back() on an empty
    // vector is undefined. EXPECT is used since the fatal ASSERT macros do not compile in a
    // function that returns a value.
    json last_generate_body() {
        auto requests = vertex.generate_requests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? json() : requests.back().json();
    }

    fakes::FakeHttpServer ollama;
    fakes::FakeVertex vertex;
    // Members are destroyed in reverse order, so the brain goes before the fakes declared above
    // it.
    std::unique_ptr<orvex::SwarmBrain> brain;
    fs::path dir;
    double now = 100.0;
    std::vector<double> slept;
};

using fakes::vertex_text_reply;

// --- model router -----------------------------------------------------------

TEST_F(EngineFixture, RoutesByTheExactLocalPrefix) {
    ollama.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "hi from mistral"}}));
    auto local = orvex::_route_inference(brain->cloud_client().get(), "Local: mistral", std::string("ping"),
                                         std::nullopt);
    ASSERT_TRUE(local.text);
    EXPECT_EQ(*local.text, "hi from mistral");
    EXPECT_FALSE(local.failed);
    auto sent = ollama.requests_to("POST", "/api/generate");
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the whole body shows that the prefix is cut from the model name, that a missing
    // config still sends an empty "system", and that streaming is off, so the answer comes as one
    // JSON object.
    EXPECT_EQ(sent[0].json(),
              (json{{"model", "mistral"}, {"prompt", "ping"}, {"system", ""}, {"stream", false}}));

    // The lower-case name is a cloud model id; as an id it is refused before any request.
    auto cloud = orvex::_route_inference(brain->cloud_client().get(), "local: mistral", std::string("ping"),
                                         std::nullopt);
    // A refused cloud call has no text and puts the reason in error. The local route differs: its
    // failures come back as marker text with failed set, as LocalRouteMarkerTexts shows.
    EXPECT_TRUE(cloud.failed);
    EXPECT_FALSE(cloud.text);
    EXPECT_FALSE(cloud.error.empty());
    EXPECT_TRUE(vertex.generate_requests().empty());
    EXPECT_EQ(ollama.requests_to("POST", "/api/generate").size(), 1u);
}

TEST_F(EngineFixture, LocalRouteFlattensTurnsAndDropsMedia) {
    ollama.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "ok"}}));
    // Roles and the image are dropped and the texts are joined with no separator: "first " +
    // "second" + "" + " third" gives "first second third". Spacing therefore has to come from the
    // parts themselves.
    std::vector<Content> turns{
        Content{"user", {Part::from_text("first "), Part::from_bytes("\x89PNG", "image/png")}},
        Content{"model", {Part::from_text("second")}},
        Content{"user", {Part::from_text(""), Part::from_text(" third")}}};
    orvex::genai::GenerateContentConfig config;
    config.system_instruction = Content{"user", {Part::from_text("be "), Part::from_text("brief")}};
    // Tools and cached content have no counterpart in the local request. The exact body comparison
    // below fails if either one leaks into it.
    config.tools = std::vector<orvex::genai::Tool>{{true}};
    config.cached_content = "projects/p/locations/l/cachedContents/1";
    // The null client shows that the local route never touches the cloud client. The model name
    // has a colon of its own, and "llama3:8b" must survive the removal of the prefix.
    orvex::_route_inference(nullptr, "Local: llama3:8b", turns, config);
    auto body = ollama.requests_to("POST", "/api/generate").at(0).json();
    EXPECT_EQ(body, (json{{"model", "llama3:8b"},
                          {"prompt", "first second third"},
                          {"system", "be brief"},
                          {"stream", false}}));
}

TEST_F(EngineFixture, LocalRouteMarkerTexts) {
    struct Case {
        fakes::Reply reply;
        std::string expected;
        bool failed;
    };
    // A 404 becomes a hint naming the model to pull, another error status is shown with its raw
    // body, and a 200 without a "response" field counts as an empty but successful answer.
    const std::vector<Case> cases = {
        {fakes::Reply::json(json{{"error", "model 'phi' not found"}}, 404),
         "[Ollama Error] Model 'phi' not found. Run 'ollama pull phi' in your terminal.", true},
        {fakes::Reply::text("{\"error\":\"boom\"}", 500), "[Ollama Error] Status 500: {\"error\":\"boom\"}",
         true},
        {fakes::Reply::json(json{{"done", true}}), "", false},
    };
    for (const auto& c : cases) {
        ollama.script("POST", "/api/generate", c.reply);
        auto reply = orvex::_route_inference(nullptr, "Local: phi", std::string("x"), std::nullopt);
        // The text must be present even when it is empty, as in the last case, so callers can tell
        // an empty answer from no answer.
        ASSERT_TRUE(reply.text);
        EXPECT_EQ(*reply.text, c.expected);
        EXPECT_EQ(reply.failed, c.failed);
    }

    // A 200 answer that is not JSON counts as a failure to reach the server.
    ollama.script("POST", "/api/generate", fakes::Reply::text("not json"));
    auto broken = orvex::_route_inference(nullptr, "Local: phi", std::string("x"), std::nullopt);
    // rfind with position 0 tests for a prefix. The text after "Details: " comes from the parser
    // and is not pinned. The same idiom is used in the tests below.
    EXPECT_EQ(broken.text->rfind(
                  "[System Error] Could not connect to Ollama at " + ollama.base_url() + ".\nDetails: ", 0),
              0u);
    EXPECT_TRUE(broken.failed);
}

TEST_F(EngineFixture, LocalAddressKeepsOneSlashAndReportsTheConfiguredForm) {
    // The configured address ends in a slash, yet the request target must be "/api/generate" and
    // not "//api/generate".
    use_settings(ollama.base_url() + "/", "");
    ollama.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "ok"}}));
    orvex::_route_inference(nullptr, "Local: a", std::string("x"), std::nullopt);
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(ollama.requests()[0].target, "/api/generate");

    // The slash is trimmed for the request only. The error message must quote the address just as
    // the user configured it, slash included.
    const std::string address = fakes::unreachable_base_url() + "/";
    use_settings(address, "");
    auto reply = orvex::_route_inference(nullptr, "Local: a", std::string("x"), std::nullopt);
    const std::string prefix = "[System Error] Could not connect to Ollama at " + address + ".\nDetails: ";
    ASSERT_EQ(reply.text->rfind(prefix, 0), 0u) << *reply.text;
    // The fixed prefix says "connect" but not "connection", so this match has to come from the
    // details after it.
    EXPECT_NE(reply.text->find("connection"), std::string::npos);
}

// --- worker step ------------------------------------------------------------

TEST_F(EngineFixture, PersonaStandsBeforeTheStepInstruction) {
    use_settings(ollama.base_url(), "Write like a poet.");
    vertex.push_generate_reply(vertex_text_reply("a"));
    vertex.push_generate_reply(vertex_text_reply("b"));
    support::LogCapture log;
    orvex::WorkerAgent with(brain.get(), "Summary", "gemini-2.5-flash", "Summarise.");
    // The last argument turns the global persona off for this agent. The two before it are the
    // search switch and the safety settings, which CachedContentCarriesOnlyCacheAndSafety fills
    // in.
    orvex::WorkerAgent without(brain.get(), "Summary", "gemini-2.5-flash", "Summarise.", false, std::nullopt,
                               false);
    with.do_work("the text");
    // The persona comes first, then a blank line, then the step's own instruction.
    EXPECT_EQ(last_generate_body()["systemInstruction"]["parts"][0]["text"],
              "Write like a poet.\n\nSummarise.");
    EXPECT_TRUE(log.contains("[WorkerAgent] Applying Global Persona to Summary"));
    // The first agent's persona line would otherwise still be in the capture and make the negative
    // check below fail.
    log.clear();
    without.do_work("the text");
    EXPECT_EQ(last_generate_body()["systemInstruction"]["parts"][0]["text"], "Summarise.");
    EXPECT_FALSE(log.contains("Applying Global Persona"));

    auto body = last_generate_body();
    EXPECT_EQ(body["contents"][0]["role"], "user");
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
              "Input Task: the text\n\nObjective: Use the provided data to finish the task.");
}

TEST_F(EngineFixture, CachedContentCarriesOnlyCacheAndSafety) {
    auto cache = brain->cloud_client()->create_cache(
        "gemini-2.5-flash", {Content{"user", {Part::from_text("sources")}}}, "sources-1", 3600);
    ASSERT_TRUE(cache) << cache.error;
    vertex.push_generate_reply(vertex_text_reply("cached"));
    json safety = {{"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"}};
    // Search is switched on here so that the missing "tools" below is due to the cache and not to
    // the agent's setup.
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "Be exact.", true, safety);
    auto result = agent.do_work("task", cache->name);
    EXPECT_EQ(result.text, "cached");
    auto body = last_generate_body();
    // Vertex does not accept a system instruction or tools beside cached content. The instruction
    // therefore moves into the prompt text under "SYSTEM INSTRUCTION: ", and search is left out
    // for this call.
    EXPECT_FALSE(body.contains("systemInstruction"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["cachedContent"], cache->name);
    EXPECT_EQ(body["safetySettings"],
              json::parse(R"([{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"}])"));
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
              "SYSTEM INSTRUCTION: Be exact.\n\nInput Task: task\n\nObjective: Use the provided data to "
              "finish the task.");

    // The same agent called without a cache name sends its search tool again, so the restriction
    // belongs to the call and leaves no state in the agent.
    vertex.push_generate_reply(vertex_text_reply("searched"));
    agent.do_work("task");
    EXPECT_EQ(last_generate_body()["tools"], json::parse(R"([{"googleSearch":{}}])"));
}

TEST(SafetySettings, MapsKnownPairsInOrder) {
    json settings = {{"HARM_CATEGORY_SEXUALLY_EXPLICIT", "BLOCK_LOW_AND_ABOVE"},
                     {"HARM_CATEGORY_CIVIC_INTEGRITY", "BLOCK_NONE"},
                     {"HARM_CATEGORY_HARASSMENT", "OFF"},
                     {"HARM_CATEGORY_DANGEROUS_CONTENT", "BLOCK_NONE"}};
    auto mapped = orvex::WorkerAgent::_map_safety_settings(settings);
    ASSERT_TRUE(mapped);
    // Two of four pairs survive. CIVIC_INTEGRITY is dropped for its category, since BLOCK_NONE is
    // accepted for DANGEROUS_CONTENT, and the HARASSMENT pair with "OFF" is dropped too. The order
    // is the one written above; alphabetical order would put DANGEROUS_CONTENT first.
    ASSERT_EQ(mapped->size(), 2u);
    EXPECT_EQ((*mapped)[0].category, "HARM_CATEGORY_SEXUALLY_EXPLICIT");
    EXPECT_EQ((*mapped)[0].threshold, "BLOCK_LOW_AND_ABOVE");
    EXPECT_EQ((*mapped)[1].category, "HARM_CATEGORY_DANGEROUS_CONTENT");
    // With nothing to map the result is no value, not an empty list.
    EXPECT_FALSE(orvex::WorkerAgent::_map_safety_settings(json::object()));
    EXPECT_FALSE(orvex::WorkerAgent::_map_safety_settings(std::nullopt));
}

TEST_F(EngineFixture, MediaOfCabinetEntriesIsLoadedOthersStayText) {
    // The length 13 is needed because the data holds a zero byte. Built from the literal alone,
    // the string would end after the first 8 bytes.
    const std::string png = write_file("chart.png", std::string("\x89PNG\r\n\x1a\n\0data", 13));
    const std::string missing = (dir / "gone.wav").string();
    // A directory with an image name exists but cannot be read as a file, which reaches the
    // "Failed to load" branch instead of "not found".
    fs::create_directories(dir / "folder.jpg");
    const std::string folder = (dir / "folder.jpg").string();
    // This file exists on disk, but no cabinet entry mentions its path, so its element must reach
    // the model as plain text and its bytes must not.
    const std::string stranger = write_file("secret.png", "not for the model");
    brain->file_cabinet.set("chart", "<SourceMedia type='image/png' path='" + png + "' />");
    brain->file_cabinet.set("gone", "<SourceMedia type=\"audio/wav\" path='" + missing + "' />");
    brain->file_cabinet.set("folder", "<SourceMedia type='image/jpeg' path='" + folder + "' />");

    const std::string foreign = "<SourceMedia type='image/png' path='" + stranger + "' />";
    // Five elements, of which three count as media: the chart, the missing sound and the folder.
    // The stranger is not in the cabinet, and the last element lacks the space before "/>", so it
    // stays text although its path is known. Either quote style works.
    const std::string task = "Look: <SourceMedia type='image/png' path=\"" + png +
                             "\" /> and <SourceMedia type=\"audio/wav\" path='" + missing +
                             "' /> and <SourceMedia type='image/jpeg' path='" + folder + "' /> " + foreign +
                             " <SourceMedia type='image/png' path='" + png + "'/>";
    vertex.push_generate_reply(vertex_text_reply("seen"));
    support::LogCapture log;
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "Describe.");
    auto result = agent.do_work(task);
    EXPECT_EQ(result.text, "seen");
    EXPECT_TRUE(log.contains("[WorkerAgent] Found 3 media assets. Loading..."));
    EXPECT_TRUE(log.contains("[WorkerAgent] Media file not found: " + missing));
    EXPECT_TRUE(log.contains("[WorkerAgent] Failed to load media " + folder + ": "));

    auto parts = last_generate_body()["contents"][0]["parts"];
    // One text part and one image. Media that failed to load adds no part, only an error note in
    // the text.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
    EXPECT_EQ(support::base64_decode(parts[1]["inlineData"]["data"].get<std::string>()),
              std::string("\x89PNG\r\n\x1a\n\0data", 13));
    const std::string text = parts[0]["text"];
    // Recognised elements are cut out and leave their surrounding spaces, hence the double blanks.
    // The error notes follow the objective sentence and give just the file name, not the
    // directory.
    EXPECT_EQ(text, "Input Task: Look:  and  and  " + foreign + " <SourceMedia type='image/png' path='" +
                        png +
                        "'/>\n\nObjective: Use the provided data to finish the task."
                        "\n[ERROR: Media file missing gone.wav]\n[ERROR: Could not load media folder.jpg]");
}

TEST_F(EngineFixture, RefusedMediaPathsAreNotRead) {
    const std::string png = write_file("chart.png", "bytes");
    const std::string element = "<SourceMedia type='image/png' path='" + png + "' />";
    brain->file_cabinet.set("chart", element);
    // A refusal outweighs the cabinet entry: the file exists and "chart" names it, yet the element
    // stays in the text and no media part is sent.
    brain->file_cabinet.set_refused_media_paths({png});
    vertex.push_generate_reply(vertex_text_reply("ok"));
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "x");
    agent.do_work(element);
    auto parts = last_generate_body()["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_NE(parts[0]["text"].get<std::string>().find(element), std::string::npos);

    // A cleared cabinet forgets its refusals.
    brain->file_cabinet.clear();
    brain->file_cabinet.set("chart", element);
    EXPECT_TRUE(brain->file_cabinet.has_media_path(png));
}

TEST_F(EngineFixture, WithoutACabinetMediaStaysText) {
    const std::string png = write_file("chart.png", "bytes");
    vertex.push_generate_reply(vertex_text_reply("ok"));
    // Built over the same client, so its requests reach the same fake, but nothing is put into its
    // cabinet. The file does exist, so the absent entry is what keeps it from being loaded.
    orvex::SwarmBrain bare(brain->cloud_client());
    orvex::WorkerAgent agent(&bare, "N", "gemini-2.5-flash", "x");
    const std::string element = "<SourceMedia type='image/png' path='" + png + "' />";
    agent.do_work(element);
    auto parts = last_generate_body()["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_NE(parts[0]["text"].get<std::string>().find(element), std::string::npos);
}

// The project and location must match the options in SetUp, or the scripted failures will not meet
// the agent's requests. The path stops just before the model name.
const char* GENERATE_PATH = "/v1beta1/projects/proj/locations/us-east1/publishers/google/models/";

TEST_F(EngineFixture, RetryRule) {
    using fakes::FakeVertex;
    const std::string too_long =
        "The input token count (1200293) exceeds the maximum number of tokens allowed (1048576).";
    // The usage flag also stands for success: it decides whether a final reply is queued, whether
    // usage is expected and whether failed must be false.
    struct Case {
        std::string label;
        std::vector<fakes::Reply> failures;
        std::string expected_prefix;
        std::vector<double> waits;
        bool usage;
    };
    // Statuses 429, 500 and 503 are retried up to three attempts in all, with waits of 2 and 4
    // seconds and none after the last. A context overflow, a 403 and a blocked prompt end after
    // one attempt, since the same request would meet the same answer.
    const std::vector<Case> cases = {
        {"two passing failures, then a reply",
         {FakeVertex::error_reply(503, "UNAVAILABLE", "try later"),
          FakeVertex::error_reply(429, "RESOURCE_EXHAUSTED", "quota of 1500 requests")},
         "answer",
         {2, 4},
         true},
        {"three passing failures",
         {FakeVertex::error_reply(503, "UNAVAILABLE", "a"), FakeVertex::error_reply(500, "INTERNAL", "b"),
          FakeVertex::error_reply(503, "UNAVAILABLE", "c")},
         "[Execution Error]: 503 UNAVAILABLE. ",
         {2, 4},
         false},
        {"context limit",
         {FakeVertex::error_reply(400, "INVALID_ARGUMENT", too_long)},
         "[Context Limit Error] The selected model 'gemini-2.5-flash' cannot handle this amount of data.\n\n"
         "-> FIX: Please switch this node to 'gemini-1.5-pro-002' (2 Million Tokens) in the settings.",
         {},
         false},
        {"other failure",
         {FakeVertex::error_reply(403, "PERMISSION_DENIED", "Vertex AI API has not been used")},
         "[Execution Error]: 403 PERMISSION_DENIED. ",
         {},
         false},
        {"blocked prompt",
         {fakes::Reply::json(json{{"promptFeedback", json{{"blockReason", "SAFETY"}}}})},
         "[Execution Error]: ",
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one fixture, so requests, sleeps and time are reset for each. Otherwise
        // the counts and waits of earlier cases would add up.
        vertex.http().clear_requests();
        // The scripted failures have to be served before the pushed reply. In the first case the
        // agent gets 503, then 429, then "answer".
        vertex.http().script("POST", GENERATE_PATH, c.failures);
        if (c.usage) vertex.push_generate_reply(vertex_text_reply("answer"));
        slept.clear();
        now = 100.0;
        support::LogCapture log;
        orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "x");
        // Must come before do_work, or the retry waits would not show up in slept.
        agent.set_clock(fake_clock());
        auto result = agent.do_work("task");
        EXPECT_EQ(result.text.rfind(c.expected_prefix, 0), 0u) << result.text;
        EXPECT_EQ(slept, c.waits);
        EXPECT_EQ(result.usage.has_value(), c.usage);
        EXPECT_EQ(result.failed, !c.usage);
        if (c.usage) {
            // Time on the fake clock moves only through sleeps, so the elapsed time is exactly 2 +
            // 4 and the real request time adds nothing.
            EXPECT_DOUBLE_EQ(result.usage->elapsed_seconds, 6.0);
        }
        if (!c.waits.empty()) {
            EXPECT_TRUE(log.contains("). Retrying in 2s... (Attempt 1/3)"));
            EXPECT_TRUE(log.contains("). Retrying in 4s... (Attempt 2/3)"));
        }
        // One request per attempt: two failures plus a reply make 3, three failures make 3, and a
        // failure that is not retried makes 1.
        EXPECT_EQ(vertex.generate_requests().size(), c.failures.size() + (c.usage ? 1 : 0));
    }
}

TEST_F(EngineFixture, TransportTimeoutIsRetried) {
    orvex::genai::VertexClientOptions options;
    options.project_id = "proj";
    options.location = "us-east1";
    options.credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
    options.base_url = vertex.base_url() + "/";
    // The fake answers after 1000 ms, so a limit of 150 ms runs out on each attempt. The limit
    // belongs to the client, which is why this test needs its own client and brain. These timeouts
    // pass in real time; only the waits between attempts are faked.
    options.generate_timeout_ms = 150;
    orvex::SwarmBrain slow(std::make_shared<orvex::genai::VertexClient>(options));
    vertex.set_delay_ms(1000);
    orvex::WorkerAgent agent(&slow, "N", "gemini-2.5-flash", "x");
    agent.set_clock(fake_clock());
    auto result = agent.do_work("task");
    EXPECT_EQ(result.text.rfind("[Execution Error]: ", 0), 0u);
    // Lower-casing keeps the check independent of how the transport spells the word.
    EXPECT_NE(support::text::lower(result.text).find("timeout"), std::string::npos) << result.text;
    EXPECT_EQ(slept, (std::vector<double>{2, 4}));
}

TEST_F(EngineFixture, LocalMarkerIsOutputWithUsageAndNeverRetried) {
    const std::string address = fakes::unreachable_base_url();
    use_settings(address, "");
    orvex::WorkerAgent agent(brain.get(), "N", "Local: mistral", "x");
    agent.set_clock(fake_clock());
    auto result = agent.do_work("task");
    EXPECT_EQ(result.text.rfind("[System Error] Could not connect to Ollama at " + address, 0), 0u);
    // The marker text is the step's output, and usage is filled in although the step failed. A
    // failed cloud call has no usage, as RetryRule checks.
    EXPECT_TRUE(result.failed);
    ASSERT_TRUE(result.usage);
    EXPECT_TRUE(result.usage->is_local);
    EXPECT_EQ(result.usage->model, "Local: mistral");
    // A refused connection on the local route is final, while a cloud timeout is tried three
    // times.
    EXPECT_TRUE(slept.empty());
}

TEST_F(EngineFixture, UsageCountsCodePoints) {
    // The framed prompt is "Input Task: " + input + the objective sentence.
    const std::string frame = "Input Task: \n\nObjective: Use the provided data to finish the task.";
    // The frame is 66 code points long, so 3935 letters are added to reach 4001. A quarter of that
    // is 1000.25, reported as 1000, which rules out rounding up. Each letter takes two bytes in
    // UTF-8, so counting bytes would give 7936 / 4 = 1984.
    std::string input;
    while (support::text::length(input) + support::text::length(frame) < 4001) input += "é";
    ollama.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "日本語"}}));
    orvex::WorkerAgent agent(brain.get(), "N", "Local: phi", "x");
    auto result = agent.do_work(input);
    ASSERT_TRUE(result.usage);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.usage->estimated_input_tokens, 1000);
    // Three code points count as 1 token. Their nine bytes would give 2.
    EXPECT_EQ(result.usage->estimated_output_tokens, 1);
    // The elapsed time is copied from the result because this agent runs on its own clock and the
    // value cannot be predicted. The comparison still pins the full set of JSON fields.
    EXPECT_EQ(result.usage->to_json(), (json{{"model", "Local: phi"},
                                             {"elapsed_seconds", result.usage->elapsed_seconds},
                                             {"estimated_input_tokens", 1000},
                                             {"estimated_output_tokens", 1},
                                             {"is_local", true}}));
}

}  // namespace
