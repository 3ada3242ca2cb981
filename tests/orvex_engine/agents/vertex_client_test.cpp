/*
 * Runs the cloud model client against a fake service and checks both sides of an exchange: the
 * request the fake recorded and the result the caller gets. Calls return a result that is either a
 * value or an error text, and bad statuses, lost connections, missing tokens and refused names all
 * end in that text. The fixture starts a new fake for each test and builds clients from options(),
 * of which a test changes one field to provoke a case. Request building and reply parsing are also
 * tested directly, with no server. Scripted replies, limits and recorded requests build up inside
 * a test, so the order of its steps matters.
 */
#include "orvex_engine/agents/vertex_client.h"

#include "fakes/fake_vertex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace orvex::genai;
using fakes::FakeVertex;
using fakes::Reply;
using support::json;

namespace {

// Contains the project and location set in options(), so the two must change together.
const char* GENERATE_PATH =
    "/v1beta1/projects/my-proj/locations/us-central1/publishers/google/models/"
    "gemini-2.5-flash:generateContent";

class VertexClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.start()); }

    // Valid settings for the running fake. Each call returns a fresh copy, so a test can spoil one
    // field without touching the others. It reads the fake's address and therefore belongs after
    // SetUp.
    VertexClientOptions options() const {
        VertexClientOptions o;
        o.project_id = "my-proj";
        o.location = "us-central1";
        o.credentials = std::make_shared<FixedTokenSource>("test-token");
        o.base_url = fake.base_url();
        return o;
    }
    // Makes a new client on each call, so tests that make several calls in a row mostly keep one
    // in a local variable.
    VertexClient client() const { return VertexClient(options()); }

    // Gives null JSON when nothing was sent, so a comparison fails cleanly instead of reading the
    // back of an empty vector.
    json last_generate_body() const {
        auto requests = fake.generate_requests();
        return requests.empty() ? json() : requests.back().json();
    }

    FakeVertex fake;
};

TEST_F(VertexClientTest, SingleTextGoesAsOneUserTurnToTheModelPath) {
    auto reply = client().generate_content("gemini-2.5-flash", std::string("Hello there"), std::nullopt);
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply->text, "echo: Hello there");
    EXPECT_EQ(reply->finish_reason, "STOP");
    EXPECT_GT(reply->usage.total_token_count, 0);

    auto requests = fake.generate_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, GENERATE_PATH);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-token");
    EXPECT_NE(requests[0].header("Content-Type").find("application/json"), std::string::npos);
    // A plain string becomes one turn with the user role, and without a configuration no other key
    // appears in the body.
    EXPECT_EQ(requests[0].json(),
              json::parse(R"({"contents":[{"role":"user","parts":[{"text":"Hello there"}]}]})"));
}

TEST_F(VertexClientTest, ConfigurationShapesTheRequestBody) {
    GenerateContentConfig config;
    config.system_instruction = std::string("Be brief.");
    // The flag in Tool switches search on and becomes {"googleSearch": {}} in the body.
    config.tools = std::vector<Tool>{Tool{true}};
    config.safety_settings = std::vector<SafetySetting>{{"HARM_CATEGORY_HARASSMENT", "BLOCK_NONE"},
                                                        {"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"}};
    // The bytes FB FF encode to "+/8=" in standard base64. The URL-safe alphabet would give
    // "-_8=", so this pair of bytes tells the two apart.
    std::vector<Content> turns{
        {"user", {Part::from_text("Look:"), Part::from_bytes(std::string("\xfb\xff", 2), "image/png")}},
        {"model", {Part::from_text("I see.")}},
        {"user", {Part::from_text("And?")}}};

    auto reply = client().generate_content("gemini-2.5-flash", turns, config);
    ASSERT_TRUE(reply.ok()) << reply.error;  // the fake accepts the form
    // The fake echoes the text of the last turn, which shows that the turns arrived in order.
    EXPECT_EQ(reply->text, "echo: And?");
    EXPECT_EQ(last_generate_body(), json::parse(R"({
        "contents": [
            {"role": "user", "parts": [{"text": "Look:"}, {"inlineData": {"mimeType": "image/png", "data": "+/8="}}]},
            {"role": "model", "parts": [{"text": "I see."}]},
            {"role": "user", "parts": [{"text": "And?"}]}],
        "systemInstruction": {"role": "user", "parts": [{"text": "Be brief."}]},
        "tools": [{"googleSearch": {}}],
        "safetySettings": [
            {"category": "HARM_CATEGORY_HARASSMENT", "threshold": "BLOCK_NONE"},
            {"category": "HARM_CATEGORY_HATE_SPEECH", "threshold": "BLOCK_ONLY_HIGH"}]})"));
}

TEST(VertexRequestBody, OptionalPartsAreLeftOutWhenEmpty) {
    GenerateContentConfig config;
    config.system_instruction =
        Content{"model", {Part::from_text("Part one. "), Part::from_text("Part two.")}};
    // A tool with search off has nothing to send. The key is left out altogether, not sent as a
    // list with an empty tool.
    config.tools = std::vector<Tool>{Tool{false}};
    config.safety_settings = std::vector<SafetySetting>{};
    json body = VertexClient::generate_request_body("publishers/google/models/m", std::string("q"), config);
    // A Content instruction keeps its parts but always goes with the user role.
    EXPECT_EQ(body["systemInstruction"],
              json::parse(R"({"role":"user","parts":[{"text":"Part one. "},{"text":"Part two."}]})"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("safetySettings"));

    // An empty instruction counts as none, so no blank systemInstruction is sent.
    config.system_instruction = std::string();
    EXPECT_FALSE(
        VertexClient::generate_request_body("m", std::string("q"), config).contains("systemInstruction"));
    // Text parts are joined with nothing between them and the image part is skipped: "a", image,
    // "b" gives "ab".
    EXPECT_EQ(system_instruction_text(Content{
                  "user", {Part::from_text("a"), Part::from_bytes("x", "image/png"), Part::from_text("b")}}),
              "ab");
}

// A request that names a cache may not also carry a system instruction or tools. The configuration
// sets all of them, and the client has to leave out the conflicting ones by itself.
TEST_F(VertexClientTest, CachedContentDropsSystemInstructionAndTools) {
    auto vertex = client();
    auto cache = vertex.create_cache(
        "gemini-2.5-flash", {Content{"user", {Part::from_text("all the sources")}}}, "sources-ab12", 3600);
    ASSERT_TRUE(cache.ok()) << cache.error;

    GenerateContentConfig config;
    config.system_instruction = std::string("Be brief.");
    config.tools = std::vector<Tool>{Tool{true}};
    config.safety_settings = std::vector<SafetySetting>{{"HARM_CATEGORY_HARASSMENT", "BLOCK_NONE"}};
    config.cached_content = cache->name;
    auto reply = vertex.generate_content("gemini-2.5-flash", std::string("Summarise"), config);
    ASSERT_TRUE(reply.ok()) << reply.error;  // the service refuses the mix, so its absence matters

    json body = last_generate_body();
    EXPECT_EQ(body["cachedContent"], cache->name);
    EXPECT_FALSE(body.contains("systemInstruction"));
    EXPECT_FALSE(body.contains("tools"));
    // Safety settings do not conflict with a cache and must survive, or the caller's thresholds
    // would be lost without notice.
    EXPECT_TRUE(body.contains("safetySettings"));
    EXPECT_GT(reply->usage.cached_content_token_count, 0);
}

// Reads reply bodies without a server. The text is absent when no usable text part exists and an
// empty string when the model sent an empty one; callers can tell the two apart.
TEST(VertexReplyText, FollowsTheClientLibraryRules) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> text;
        const char* finish;
        const char* block;
    };
    // Parts marked as thoughts are skipped and the others joined, so "thinking...", "Hel", "lo"
    // gives "Hello". Values of the wrong type count as missing: a finishReason of 7 gives an empty
    // string, and a body that is an array gives an empty reply and no exception.
    const Case cases[] = {
        {"parts joined, thoughts skipped",
         R"({"candidates":[{"content":{"role":"model","parts":[{"text":"thinking...","thought":true},{"text":"Hel"},{"text":"lo"}]},"finishReason":"STOP"}]})",
         "Hello", "STOP", ""},
        {"only thoughts", R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true}]}}]})",
         std::nullopt, "", ""},
        {"blocked prompt",
         R"({"promptFeedback":{"blockReason":"SAFETY","blockReasonMessage":"no"},"usageMetadata":{"promptTokenCount":5}})",
         std::nullopt, "", "SAFETY"},
        {"blocked answer", R"({"candidates":[{"finishReason":"SAFETY","safetyRatings":[]}]})", std::nullopt,
         "SAFETY", ""},
        {"empty candidates", R"({"candidates":[]})", std::nullopt, "", ""},
        {"no text part",
         R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":""}}]}}]})",
         std::nullopt, "", ""},
        {"empty text part", R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", std::string(), "", ""},
        {"odd types", R"({"candidates":[{"content":{"parts":"x"},"finishReason":7}],"usageMetadata":[]})",
         std::nullopt, "", ""},
        {"not an object", R"([1,2])", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_generate_response(json::parse(c.body));
        EXPECT_EQ(parsed.text, c.text) << c.name;
        EXPECT_EQ(parsed.finish_reason, c.finish) << c.name;
        EXPECT_EQ(parsed.block_reason, c.block) << c.name;
    }
    // The total comes as the string "1650", the form in which Google's JSON writes 64-bit
    // integers. It is not 1200 + 300, so the test also shows that the total is read and not
    // computed.
    auto usage =
        parse_generate_response(json::parse(
                                    R"({"usageMetadata":{"promptTokenCount":1200,"candidatesTokenCount":300,
        "totalTokenCount":"1650","cachedContentTokenCount":1000}})"))
            .usage;
    EXPECT_EQ(usage.prompt_token_count, 1200);
    EXPECT_EQ(usage.candidates_token_count, 300);
    EXPECT_EQ(usage.total_token_count, 1650);
    EXPECT_EQ(usage.cached_content_token_count, 1000);
}

TEST_F(VertexClientTest, ThoughtPartsFromTheServiceAreNotText) {
    // Pushed replies are served in order: the first call gets the answer with a thought part, the
    // second gets the blocked prompt.
    fake.push_generate_reply(json::parse(
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true},{"text":"answer"}]},"finishReason":"STOP"}]})"));
    fake.push_generate_reply(json::parse(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})"));
    auto vertex = client();
    auto first = vertex.generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first->text, "answer");
    auto blocked = vertex.generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    ASSERT_TRUE(blocked.ok()) << blocked.error;  // a blocked prompt is a reply without text, not a failure
    EXPECT_FALSE(blocked->text.has_value());
    EXPECT_EQ(blocked->block_reason, "PROHIBITED_CONTENT");
}

TEST_F(VertexClientTest, HttpErrorsReadCodeStatusAndBody) {
    // Ten tokens at most, so the prompt of 200 characters is turned down by the fake while the
    // later "q" fits.
    fake.set_max_input_tokens(10);
    auto vertex = client();
    auto too_big = vertex.generate_content("gemini-2.5-flash", std::string(200, 'x'), std::nullopt);
    ASSERT_FALSE(too_big.ok());
    // rfind with position 0 compares only the start of the string. Errors read as code, status, a
    // full stop and then the body, here "400 INVALID_ARGUMENT. {".
    EXPECT_EQ(too_big.error.rfind("400 INVALID_ARGUMENT. {", 0), 0u) << too_big.error;
    EXPECT_NE(too_big.error.find("token count"), std::string::npos);
    EXPECT_NE(too_big.error.find("exceeds"), std::string::npos);

    // Without an envelope the reason phrase stands in for the status.
    fake.http().script("POST", "/v1beta1/", Reply::text("upstream broke", 502));
    auto gateway = vertex.generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    EXPECT_EQ(gateway.error, "502 Bad Gateway. upstream broke");

    // Fails just the next request, so the calls after it get their own errors.
    fake.fail_next(503, "UNAVAILABLE", "The service is currently unavailable.");
    auto unavailable = vertex.list_models();
    EXPECT_EQ(unavailable.error.rfind("503 UNAVAILABLE. {\"error\"", 0), 0u) << unavailable.error;

    auto unknown_model = vertex.generate_content("gemini-0.1-retired", std::string("q"), std::nullopt);
    EXPECT_EQ(unknown_model.error.rfind("404 NOT_FOUND. ", 0), 0u) << unknown_model.error;

    // The fake now expects another token, so the client's unchanged one is rejected with 401.
    fake.set_token("a-newer-token");
    auto unauthenticated = vertex.embed_content("text-embedding-004", {"a"});
    EXPECT_EQ(unauthenticated.error.rfind("401 UNAUTHENTICATED. ", 0), 0u) << unauthenticated.error;
    // Error texts may reach logs or the screen, so the token must not appear in them.
    EXPECT_EQ(unauthenticated.error.find("test-token"), std::string::npos);
}

TEST_F(VertexClientTest, ReplyNestedTooDeepIsAFailure) {
    // Balanced brackets make this valid JSON, so it is the depth and not the syntax that gets the
    // reply refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    fake.http().script(
        "POST", GENERATE_PATH,
        Reply::text(R"({"candidates": [{"content": {"role": "model", "parts": [{"text": "ok"}]},
                                       "finishReason": "STOP"}], "extra": )" +
                        deep + "}",
                    200, "application/json"));
    auto reply = client().generate_content("gemini-2.5-flash", std::string("Hi"), std::nullopt);
    // The candidate in front of the deep part is complete, but the reply is rejected as a whole
    // and its "ok" is not returned.
    EXPECT_FALSE(reply.ok());
    EXPECT_NE(reply.error.find("Unreadable reply"), std::string::npos) << reply.error;
}

TEST_F(VertexClientTest, TransportFailuresSayConnectionOrTimeout) {
    auto closed = options();
    // Nothing answers at this address, so the call fails before there is any HTTP status. The word
    // "connection" in the error separates this case from the timeout below.
    closed.base_url = fakes::unreachable_base_url();
    auto refused = VertexClient(closed).generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    EXPECT_NE(refused.error.find("connection"), std::string::npos) << refused.error;

    fake.set_delay_ms(3000);
    auto slow = options();
    // The fake waits 3000 ms and the client gives up after 200 ms, a gap wide enough to hold on a
    // slow machine.
    slow.generate_timeout_ms = 200;
    auto timed_out = VertexClient(slow).generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    EXPECT_NE(timed_out.error.find("timeout"), std::string::npos) << timed_out.error;
}

// A token source that has credentials but cannot get a token from them, unlike the null source,
// which means offline. It writes its reason through the pointer unchecked, so the caller must pass
// a valid string.
class FailingTokens : public AccessTokenSource {
  public:
    std::optional<std::string> access_token(std::string* error) override {
        *error = "Google sign-in expired: Token has been expired or revoked.";
        return std::nullopt;
    }
};

TEST_F(VertexClientTest, WithoutATokenNothingIsSent) {
    auto offline_options = options();
    // No token source at all puts the client offline. Each call below must then fail by itself,
    // without the caller having to ask offline() first.
    offline_options.credentials = nullptr;
    VertexClient offline(offline_options);
    EXPECT_TRUE(offline.offline());
    EXPECT_NE(
        offline.generate_content("gemini-2.5-flash", std::string("q"), std::nullopt).error.find("offline"),
        std::string::npos);
    EXPECT_FALSE(offline.embed_content("text-embedding-004", {"a"}).ok());
    EXPECT_FALSE(offline.create_cache("gemini-2.5-flash", {}, "x", 60).ok());
    EXPECT_FALSE(offline.list_caches().ok());
    EXPECT_FALSE(offline.list_models().ok());
    EXPECT_FALSE(offline.delete_cache("projects/p/locations/l/cachedContents/1").ok());

    auto failing_options = options();
    failing_options.credentials = std::make_shared<FailingTokens>();
    auto failed = VertexClient(failing_options).list_models();
    // The reason given by the token source reaches the caller unchanged, so the user learns that
    // signing in again is needed.
    EXPECT_EQ(failed.error, "Google sign-in expired: Token has been expired or revoked.");

    // Counts over the whole test: neither the offline client nor the one with the failing source
    // contacted the server.
    EXPECT_EQ(fake.http().request_count(), 0u);
}

// Project, location, model and cache names become parts of the URL, where "..", "?", "#" or a
// stray "/" would change which resource is addressed. Such values are refused locally, and the
// request count at the end proves that nothing went out.
TEST_F(VertexClientTest, UnsafePathPartsAreRefusedBeforeAnyRequest) {
    // Upper case is refused along with the path tricks, so a location has to be given in lower
    // case.
    for (const char* location : {"us-east1/../x", "US-EAST1", "", "us east1", "us-east1?x=1"}) {
        auto o = options();
        o.location = location;
        EXPECT_FALSE(
            VertexClient(o).generate_content("gemini-2.5-flash", std::string("q"), std::nullopt).ok())
            << location;
        EXPECT_FALSE(VertexClient(o).list_models().ok()) << location;
    }
    for (const char* project : {"", "my proj", "a/b", "../x", "p?x"}) {
        auto o = options();
        o.project_id = project;
        EXPECT_FALSE(VertexClient(o).list_caches().ok()) << project;
    }
    // Project and location are valid from here on, so a refusal can only come from the model or
    // cache name.
    auto vertex = client();
    // The percent sign is refused too, since "x%2Fy" could turn into "x/y" when decoded. A bare
    // "publishers/google/models/" fails because no model follows the prefix.
    for (const char* model : {"gemini/../x", "..", "a?b", "gemini 2", "", "models/x#y",
                              "publishers/google/models/", "projects/p/models/../etc", "x%2Fy"}) {
        EXPECT_FALSE(VertexClient::model_path(model)) << model;
        EXPECT_FALSE(vertex.generate_content(model, std::string("q"), std::nullopt).ok()) << model;
        EXPECT_FALSE(vertex.embed_content(model, {"a"}).ok()) << model;
    }
    // Only the full form with project, location and one final id is accepted. The short
    // "cachedContents/1" is refused, as are an empty id, another collection and a further segment.
    for (const char* name :
         {"projects/p/locations/l/cachedContents/../../x", "cachedContents/1",
          "projects/p/locations/l/cachedContents/1?x=y", "projects/p/locations/l/cachedContents/",
          "projects/p/locations/l/other/1", "projects/p/locations/l/cachedContents/1/extra"}) {
        EXPECT_FALSE(vertex.get_cache(name).ok()) << name;
        EXPECT_FALSE(vertex.delete_cache(name).ok()) << name;
    }
    EXPECT_EQ(fake.http().request_count(), 0u);
}

TEST_F(VertexClientTest, FullModelNamesAndDomainScopedProjectsAreAccepted) {
    EXPECT_EQ(VertexClient::model_path("gemini-2.5-flash"), "publishers/google/models/gemini-2.5-flash");
    // The project and location inside a full name are dropped. The request uses those of the
    // client, so one model gives one path however it was written.
    EXPECT_EQ(VertexClient::model_path("projects/p/locations/l/publishers/google/models/gemini-2.5-flash"),
              "publishers/google/models/gemini-2.5-flash");
    auto vertex = client();
    EXPECT_TRUE(
        vertex.generate_content("publishers/google/models/gemini-2.5-flash", std::string("q"), std::nullopt)
            .ok());
    EXPECT_EQ(fake.generate_requests().back().path, GENERATE_PATH);

    auto o = options();
    // Older Google projects can have a domain and a colon in their id, so the colon has to be
    // allowed and escaped.
    o.project_id = "example.com:my-proj";
    auto reply = VertexClient(o).generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    ASSERT_TRUE(reply.ok()) << reply.error;
    // Checks the target, where the escape is still visible as "%3A".
    EXPECT_EQ(
        fake.generate_requests().back().target.rfind("/v1beta1/projects/example.com%3Amy-proj/locations/", 0),
        0u);
}

TEST_F(VertexClientTest, CacheLifecycle) {
    // Two caches to a page, so listing the three made below takes a second request.
    fake.set_cache_page_size(2);
    auto vertex = client();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto cache =
            vertex.create_cache("gemini-2.5-flash", {Content{"user", {Part::from_text("source text")}}},
                                "sources-" + std::to_string(i), 3600);
        ASSERT_TRUE(cache.ok()) << cache.error;
        // The service assigns the id, so the name is kept from the reply while the caller's own
        // label travels as display_name.
        EXPECT_EQ(cache->name.rfind("projects/my-proj/locations/us-central1/cachedContents/", 0), 0u);
        EXPECT_EQ(cache->display_name, "sources-" + std::to_string(i));
        EXPECT_FALSE(cache->expire_time.empty());
        names.push_back(cache->name);
    }
    auto create =
        fake.http().requests_to("POST", "/v1beta1/projects/my-proj/locations/us-central1/cachedContents");
    ASSERT_EQ(create.size(), 3u);
    // The 3600 seconds go out as the string "3600s", and the short model name is expanded to its
    // full path under the project.
    EXPECT_EQ(create[0].json(), json::parse(R"({
        "model": "projects/my-proj/locations/us-central1/publishers/google/models/gemini-2.5-flash",
        "displayName": "sources-0",
        "contents": [{"role": "user", "parts": [{"text": "source text"}]}],
        "ttl": "3600s"})"));

    auto got = vertex.get_cache(names[1]);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got->model, "projects/my-proj/locations/us-central1/publishers/google/models/gemini-2.5-flash");

    // Forgets the create and get requests, so the count of 2 below covers the listing alone.
    fake.http().clear_requests();
    auto listed = vertex.list_caches();
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(listed->size(), 3u);  // two pages
    EXPECT_EQ((*listed)[2].name, names[2]);
    EXPECT_EQ(fake.http().request_count(), 2u);

    ASSERT_TRUE(vertex.delete_cache(names[0]).ok());
    EXPECT_EQ(vertex.get_cache(names[0]).error.rfind("404 NOT_FOUND. ", 0), 0u);
    // Deleting a cache that is already gone reports the 404 and is not turned into success.
    EXPECT_EQ(vertex.delete_cache(names[0]).error.rfind("404 NOT_FOUND. ", 0), 0u);
    fake.expire_cache(names[1]);
    fake.expire_cache(names[2]);
    // With one cache deleted and two expired, the list is empty but the call still succeeds.
    auto none = vertex.list_caches();
    ASSERT_TRUE(none.ok()) << none.error;
    EXPECT_TRUE(none->empty());
}

TEST_F(VertexClientTest, ModelListFollowsEveryPage) {
    fake.set_models({"m-1", "m-2", "m-3", "m-4", "m-5"});
    // The client asks for 100 models a page, but the server gives two. Five models then take three
    // requests (2 + 2 + 1), so the client has to follow the page token and not judge by the number
    // of entries.
    fake.set_model_page_size(2);
    auto models = client().list_models();
    ASSERT_TRUE(models.ok()) << models.error;
    std::vector<std::string> names;
    for (const auto& m : *models) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"publishers/google/models/m-1", "publishers/google/models/m-2",
                                               "publishers/google/models/m-3", "publishers/google/models/m-4",
                                               "publishers/google/models/m-5"}));
    auto requests = fake.http().requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "/v1beta1/publishers/google/models");
        EXPECT_EQ(r.param("pageSize"), "100");
        // The model list path names no project, so the header tells the service which project the
        // call is counted against.
        EXPECT_EQ(r.header("x-goog-user-project"), "my-proj");
    }
    // The first request must carry no page token, and the second repeats the one the first reply
    // gave.
    EXPECT_FALSE(requests[0].has_param("pageToken"));
    EXPECT_EQ(requests[1].param("pageToken"), "2");
}

TEST_F(VertexClientTest, EndlessPagingEnds) {
    // The server's handler threads take turns with the requests.
    std::atomic<int> served{0};
    // Each page hands out a new token (t1, t2, ...), so looking for a repeated token never stops
    // the loop; only a limit on the number of pages does.
    fake.http().route("GET", "/v1beta1/publishers/google/models", [&](const fakes::RecordedRequest&) {
        const int page = ++served;
        return Reply::json({{"publisherModels", json::array({{{"name", "publishers/google/models/m"}}})},
                            {"nextPageToken", "t" + std::to_string(page)}});
    });
    auto endless = client().list_models();
    // Running into the limit is an error. A list cut short must not pass for a complete one.
    EXPECT_FALSE(endless.ok());
    EXPECT_LE(fake.http().request_count(), 100u);

    fake.http().clear_requests();
    // Here the token never changes. The first reply gives "same", the second request sends it and
    // gets "same" back, and the client should stop there, long before the page limit.
    fake.http().route("GET", "/v1beta1/publishers/google/models", [](const fakes::RecordedRequest&) {
        return Reply::json({{"publisherModels", json::array()}, {"nextPageToken", "same"}});
    });
    EXPECT_FALSE(client().list_models().ok());
    EXPECT_LE(fake.http().request_count(), 3u);
}

TEST_F(VertexClientTest, EmbeddingsComeBackInInputOrder) {
    fake.set_embedding_dimension(16);
    const std::vector<std::string> texts{"first text", "second", "third and last"};
    auto embeddings = client().embed_content("text-embedding-004", texts);
    ASSERT_TRUE(embeddings.ok()) << embeddings.error;
    ASSERT_EQ(embeddings->size(), 3u);
    // The fake computes a vector from the text alone, so comparing by index shows that each result
    // belongs to its own input.
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ((*embeddings)[i].values, fake.embedding_of(texts[i])) << i;
    // If the vectors were all alike, the loop above would pass in any order.
    EXPECT_NE((*embeddings)[0].values, (*embeddings)[1].values);

    auto predict = fake.predict_requests();
    // The three texts travel in one request, not one each.
    ASSERT_EQ(predict.size(), 1u);
    EXPECT_EQ(predict[0].path,
              "/v1beta1/projects/my-proj/locations/us-central1/publishers/google/models/"
              "text-embedding-004:predict");
    EXPECT_EQ(
        predict[0].json(),
        json::parse(
            R"({"instances":[{"content":"first text"},{"content":"second"},{"content":"third and last"}]})"));

    // No texts is a valid input and gives an empty list, not an error.
    auto none = client().embed_content("text-embedding-004", {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // A reply that does not match the texts one to one is a failure, not a shifted result.
    fake.http().script("POST", "/v1beta1/",
                       Reply::json({{"predictions", json::array({{{"embeddings", {{"values", {1.0}}}}}})}}));
    // Two texts but one prediction: returning it would leave the caller guessing which text it
    // belongs to.
    EXPECT_FALSE(client().embed_content("text-embedding-004", {"a", "b"}).ok());
}

TEST_F(VertexClientTest, EnvironmentAddressReplacesTheRegionalHost) {
    auto o = options();
    // With no base URL in the options the client looks at the environment variable before it would
    // use the regional host.
    o.base_url.clear();
    ::setenv("VELMORA_VERTEX_URL", (fake.base_url() + "/").c_str(), 1);
    auto reply = VertexClient(o).generate_content("gemini-2.5-flash", std::string("q"), std::nullopt);
    ::unsetenv("VELMORA_VERTEX_URL");
    // The variable is already removed at this point. ASSERT leaves the test on failure, so a
    // removal placed after it could be skipped and the address would leak into later tests.
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(fake.generate_requests().size(), 1u);
}

}  // namespace
