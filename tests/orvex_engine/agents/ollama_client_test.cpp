/*
 * Exercises the local model client over real HTTP against a fake server that is started anew for
 * each test. Two kinds of failure are kept apart: an HTTP error status is still a completed
 * exchange with its status and body, while a refused connection or an unreadable 200 clears
 * transport_ok and fills error. Model listing has one failure form, an empty optional, which
 * differs from an empty list. Replies scripted on the fake are used up one per request, after
 * which its normal behaviour returns.
 */
#include "orvex_engine/agents/ollama_client.h"

#include "fakes/fake_ollama.h"
#include "support/http.h"

#include <gtest/gtest.h>

namespace ollama = orvex::ollama;
using fakes::FakeOllama;
using fakes::Reply;
using support::json;

namespace {

class OllamaClientTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(fake.start()); }
    FakeOllama fake;
};

TEST_F(OllamaClientTest, GenerateSendsOneNonStreamedRequest) {
    // Both trailing slashes must go: the target checked below is exactly "/api/generate".
    auto reply =
        ollama::generate(fake.base_url() + "//", "llama3:latest", "Why is the sky blue?", "Be brief.");
    ASSERT_TRUE(reply.transport_ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.response, "echo: Why is the sky blue?");

    auto requests = fake.generate_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/generate");
    EXPECT_NE(requests[0].header("Content-Type").find("application/json"), std::string::npos);
    // The whole body is compared, so an extra field fails as well. "stream" must be sent as false
    // because leaving it out means a streamed reply.
    EXPECT_EQ(requests[0].json(), json::parse(R"({"model":"llama3:latest","prompt":"Why is the sky blue?",
                                                 "system":"Be brief.","stream":false})"));
}

TEST_F(OllamaClientTest, GenerateStatusesAndBodies) {
    // Only this model exists on the fake, so asking for "mistral" gives the 404.
    fake.set_models({"llama3:latest"});
    auto missing = ollama::generate(fake.base_url(), "mistral", "hi", "");
    EXPECT_TRUE(missing.transport_ok);
    EXPECT_EQ(missing.status, 404);
    // The body is kept unparsed, which leaves the server's own message to the caller.
    EXPECT_EQ(missing.body, R"({"error": "model 'mistral' not found"})");

    fake.http().script("POST", "/api/generate",
                       Reply::json({{"error", "llama runner process has terminated"}}, 500));
    auto broken = ollama::generate(fake.base_url(), "llama3:latest", "hi", "");
    EXPECT_TRUE(broken.transport_ok);
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("llama runner"), std::string::npos);

    // Valid JSON without a "response" field is a successful but empty answer, not an error.
    fake.http().script("POST", "/api/generate", Reply::json({{"model", "llama3:latest"}, {"done", true}}));
    auto no_response = ollama::generate(fake.base_url(), "llama3:latest", "hi", "");
    EXPECT_TRUE(no_response.transport_ok);
    EXPECT_EQ(no_response.status, 200);
    EXPECT_EQ(no_response.response, "");

    // A 200 that is not JSON counts with the transport failures.
    fake.http().script("POST", "/api/generate", Reply::text("<html>proxy</html>", 200, "text/html"));
    auto garbled = ollama::generate(fake.base_url(), "llama3:latest", "hi", "");
    EXPECT_FALSE(garbled.transport_ok);
    EXPECT_FALSE(garbled.error.empty());

    auto down = ollama::generate(fakes::unreachable_base_url(), "llama3:latest", "hi", "");
    EXPECT_FALSE(down.transport_ok);
    EXPECT_NE(down.error.find("connection"), std::string::npos) << down.error;
}

// Seven entries give four models. A non-empty "name" is used first, then "model"; entries with
// neither, and the plain string, are dropped without failing the list or changing the order of the
// rest.
TEST_F(OllamaClientTest, TagsGiveNamedModelsInServerOrder) {
    fake.set_tags(json::parse(R"([
        {"name": "llama3:latest", "model": "llama3:latest", "size": 3825819519,
         "details": {"parameter_size": "8.0B", "families": null}},
        {"name": "old-server:7b", "size": 4.5e9, "details": {"parameter_size": "7B"}},
        {"name": "", "model": "from-model-field", "details": {}},
        {"model": "", "size": 1},
        {"size": 2, "details": {"parameter_size": "1B"}},
        "not an object",
        {"name": "bare"}
    ])"));
    auto models = ollama::list_models(fake.base_url() + "/");
    ASSERT_TRUE(models.has_value());
    ASSERT_EQ(models->size(), 4u);
    EXPECT_EQ((*models)[0].name, "llama3:latest");
    EXPECT_EQ((*models)[0].parameter_size, "8.0B");
    // Larger than a signed 32-bit integer can hold (2147483647), so sizes need 64 bits.
    EXPECT_EQ((*models)[0].size, 3825819519LL);
    EXPECT_EQ((*models)[1].name, "old-server:7b");
    // The size arrives as the floating-point number 4.5e9 and must still become a whole byte
    // count.
    EXPECT_EQ((*models)[1].size, 4500000000LL);
    EXPECT_EQ((*models)[2].name, "from-model-field");
    EXPECT_EQ((*models)[2].parameter_size, "");
    EXPECT_EQ((*models)[3].name, "bare");
    // Missing "size" and "details" fall back to defaults and do not cost the model its place.
    EXPECT_EQ((*models)[3].size, 0);
    EXPECT_EQ(fake.http().requests().back().path, "/api/tags");
}

TEST_F(OllamaClientTest, NoModelListWithoutAUsableReply) {
    fake.http().script("GET", "/api/tags", Reply::json({{"error", "busy"}}, 503));
    EXPECT_FALSE(ollama::list_models(fake.base_url()).has_value());
    fake.http().script("GET", "/api/tags", Reply::text("not json"));
    EXPECT_FALSE(ollama::list_models(fake.base_url()).has_value());
    // A null "models" value counts as no usable reply. Treating it as an empty list would tell the
    // caller that the server has no models.
    fake.http().script("GET", "/api/tags", Reply::json({{"models", nullptr}}));
    EXPECT_FALSE(ollama::list_models(fake.base_url()).has_value());
    EXPECT_FALSE(ollama::list_models(fakes::unreachable_base_url()).has_value());

    auto empty = ollama::list_models(fake.base_url());  // the real, empty list
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// A hostile server nests its replies far deeper than any real one: an error, not a crash.
TEST_F(OllamaClientTest, RepliesNestedTooDeepAreErrors) {
    // 100000 opening and as many closing brackets form valid JSON, so only a depth limit can
    // reject it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    fake.http().script(
        "POST", "/api/generate",
        Reply::text(R"({"response": "ok", "context": )" + deep + "}", 200, "application/json"));
    auto reply = ollama::generate(fake.base_url(), "llama3:latest", "hi", "");
    EXPECT_FALSE(reply.transport_ok);
    // The "ok" stands ahead of the deep part in the reply, yet nothing is salvaged from a document
    // that fails to parse.
    EXPECT_EQ(reply.response, "");
    EXPECT_NE(reply.error.find("nested deeper"), std::string::npos) << reply.error;

    fake.http().script(
        "GET", "/api/tags",
        Reply::text(R"({"models": [{"name": "m", "details": )" + deep + "}]}", 200, "application/json"));
    EXPECT_FALSE(ollama::list_models(fake.base_url()).has_value());
}

TEST_F(OllamaClientTest, AnyHttpAnswerMeansAlive) {
    EXPECT_TRUE(ollama::is_alive(fake.base_url()));
    EXPECT_EQ(fake.http().requests().back().path, "/");
    fake.http().script("GET", "/", Reply::text("Internal Server Error", 500));
    // Even a 500 proves that something is listening, so the status plays no part in the answer.
    EXPECT_TRUE(ollama::is_alive(fake.base_url()));
    EXPECT_FALSE(ollama::is_alive(fakes::unreachable_base_url()));
}

TEST_F(OllamaClientTest, FakeStreamsWhenStreamIsNotFalse) {
    // Guards the fake itself: a client that forgot "stream": false would see NDJSON.
    support::http::Request request;
    request.method = "POST";
    request.url = fake.base_url() + "/api/generate";
    request.body = R"({"model":"m","prompt":"p"})";
    request.total_timeout_ms = 5000;
    auto response = support::http::perform(request);
    EXPECT_EQ(response.header("Content-Type"), "application/x-ndjson");
    // NDJSON is one object per line, which does not parse as a single document.
    EXPECT_FALSE(support::parse_json(response.body).has_value());
}

}  // namespace
