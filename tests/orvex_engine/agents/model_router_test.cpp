/*
 * Checks that agent steps, retrieval and context caches reach the model through a holder whose
 * router can be replaced while calls are running. The brain starts on scripted router A, a test
 * swaps in another through brain->router, and reply prefixes, recorded calls or the caches on each
 * fake service show which router served. Where a swap must fall inside a call, hold,
 * wait_for_calls and release fix the order of events, so nothing depends on thread timing. The
 * tests without the fixture cover a holder with no router, the local server address and the choice
 * of a default model.
 */
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/agents/model_router_holder.h"
#include "orvex_engine/agents/worker_agent.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/log.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_vertex.h"
#include "fakes/scripted_router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using fakes::ScriptedRouter;
using support::json;

namespace {

// What the agent makes of the bare task text "task". The scripted router echoes its prompt behind
// its own name, so "A: " plus this string proves both the router and the framing.
const std::string FRAMED_TASK = "Input Task: task\n\nObjective: Use the provided data to finish the task.";

class RouterSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->cache_ttl = 5;
        orvex::set_engine_settings(settings);
        brain = std::make_unique<orvex::SwarmBrain>(first);
    }
    // The settings are installed through a free function and would outlive the fixture, so they
    // are cleared before another test runs.
    void TearDown() override { orvex::set_engine_settings(nullptr); }

    // Builds a cloud client that talks to the given fake. The token has to be the one the fake
    // accepts, and the base URL ends in a slash that the client must cope with.
    std::shared_ptr<orvex::genai::VertexClient> client_of(const fakes::FakeVertex& vertex) {
        orvex::genai::VertexClientOptions options;
        options.project_id = "proj";
        options.location = "us-east1";
        options.credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
        options.base_url = vertex.base_url() + "/";
        return std::make_shared<orvex::genai::VertexClient>(options);
    }

    // The fixture owns a share of each router. A test that wants to see a router destroyed must
    // reset its member here as well as swap it out of the brain.
    std::shared_ptr<ScriptedRouter> first = std::make_shared<ScriptedRouter>("A");
    std::shared_ptr<ScriptedRouter> second = std::make_shared<ScriptedRouter>("B");
    std::unique_ptr<orvex::SwarmBrain> brain;
};

TEST_F(RouterSwapTest, StepInFlightEndsOnItsRouterAndTheNextStepTakesTheNewOne) {
    // Watches the lifetime of router A without adding an owner.
    std::weak_ptr<ScriptedRouter> watch = first;
    // Stays usable after first.reset() only because the held call still owns the router.
    ScriptedRouter* old_router = first.get();
    // The hold must be in place before the step starts, or the step could finish before the swap.
    old_router->hold();
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "Be brief.");
    auto in_flight = std::async(std::launch::async, [&] { return agent.do_work("task"); });
    // Without this wait the swap could come before the step has picked its router, and the step
    // would then answer from B.
    old_router->wait_for_calls(1);

    brain->router.swap(second);
    first.reset();  // only the call in flight keeps the old router now
    // Holder and fixture have both let go by now, so a living router means that the running call
    // took its own share.
    EXPECT_FALSE(watch.expired());

    // The new router answers while the old call is still held.
    auto next = agent.do_work("task");
    EXPECT_EQ(next.text, "B: " + FRAMED_TASK);
    ASSERT_EQ(second->generate_calls().size(), 1u);

    old_router->release();
    // Waiting for the step to end has to come before the expiry check below, as the step owns the
    // last share until then.
    auto ended = in_flight.get();
    EXPECT_EQ(ended.text, "A: " + FRAMED_TASK);
    ASSERT_TRUE(ended.usage);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(second->generate_calls().size(), 1u);
}

// Swaps between the first and second attempt of one step. The first attempt is held until B is
// installed, so a retry that asked the holder again would land on B.
TEST_F(RouterSwapTest, RetriesOfAStepStayOnTheRouterItStartedWith) {
    // Queued outcomes are used in order: attempt one gets the 503, attempt two gets the text.
    first->push_failure("503 UNAVAILABLE. try later");
    first->push_reply("second attempt");
    first->hold();
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "x");
    // Time stands at 0.0 and the second function does nothing, so a pause between attempts costs
    // no test time.
    agent.set_clock(orvex::StepClock{[] { return 0.0; }, [](double) {}});
    auto in_flight = std::async(std::launch::async, [&] { return agent.do_work("task"); });
    first->wait_for_calls(1);
    brain->router.swap(second);
    first->release();
    EXPECT_EQ(in_flight.get().text, "second attempt");
    EXPECT_EQ(first->generate_calls().size(), 2u);
    EXPECT_TRUE(second->generate_calls().empty());
}

TEST_F(RouterSwapTest, StepSendsItsWholeRequestThroughTheRouter) {
    json safety = {{"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"}};
    // The flag after the instruction turns on search, which shows up below as a google_search
    // tool.
    orvex::WorkerAgent agent(brain.get(), "N", "gemini-2.5-flash", "Be exact.", true, safety);
    agent.do_work("task");
    agent.do_work("task", std::string("cachedContents/7"));
    auto calls = first->generate_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].model, "gemini-2.5-flash");
    ASSERT_TRUE(calls[0].config);
    EXPECT_EQ(orvex::genai::system_instruction_text(*calls[0].config->system_instruction), "Be exact.");
    ASSERT_TRUE(calls[0].config->tools);
    EXPECT_TRUE(calls[0].config->tools->at(0).google_search);
    ASSERT_TRUE(calls[0].config->safety_settings);
    EXPECT_EQ(calls[0].config->safety_settings->at(0).threshold, "BLOCK_ONLY_HIGH");
    EXPECT_EQ(calls[1].config->cached_content, "cachedContents/7");
    EXPECT_FALSE(calls[1].config->tools);
    // With a cache the tools are left out and the instruction moves to the head of the prompt, so
    // the model still receives it.
    EXPECT_EQ(calls[1].prompt_text(), "SYSTEM INSTRUCTION: Be exact.\n\n" + FRAMED_TASK);
}

TEST_F(RouterSwapTest, RetrievalEmbedsOnTheCurrentRouter) {
    EXPECT_EQ(brain->query_composite_data({{"a", "alpha"}}, "q"), "[Source: a]\nalpha");
    // One source and one question take two embed calls, and the source texts go first.
    ASSERT_EQ(first->embed_calls().size(), 2u);
    EXPECT_EQ(first->embed_calls()[0].model, "text-embedding-004");
    EXPECT_EQ(first->embed_calls()[0].texts, std::vector<std::string>{"alpha"});

    brain->router.swap(second);
    second->push_embedding_failure("503 UNAVAILABLE. down");
    support::LogCapture log;
    EXPECT_EQ(brain->query_composite_data({{"b", "beta"}}, "q"), "[RAG] Joint Index Failed");
    EXPECT_TRUE(log.contains("[SwarmBrain] Joint Embedding error: 503 UNAVAILABLE. down"));
    EXPECT_EQ(first->embed_calls().size(), 2u);
    // Once embedding the source has failed, no second call is made for the question: B has one
    // call where A had two.
    EXPECT_EQ(second->embed_calls().size(), 1u);
}

TEST_F(RouterSwapTest, CachesFollowTheCloudClientOfTheCurrentRouter) {
    fakes::FakeVertex east, west;
    ASSERT_TRUE(east.start());
    ASSERT_TRUE(west.start());
    brain->file_cabinet.set("report", "text");

    // A router without a cloud client has no caches.
    support::LogCapture log;
    EXPECT_FALSE(brain->create_deep_cache({"report"}, "gemini-2.5-flash"));
    EXPECT_TRUE(log.contains("[Cache Creation Error] No cloud model client (offline mode)."));
    EXPECT_TRUE(brain->list_caches().empty());

    brain->router.swap(std::make_shared<ScriptedRouter>("east", client_of(east)));
    auto on_east = brain->create_deep_cache({"report"}, "gemini-2.5-flash");
    ASSERT_TRUE(on_east);
    // The returned name is the one the service holds, so the cache was really made on the east
    // fake.
    EXPECT_EQ(east.cache_names(), std::vector<std::string>{*on_east});
    EXPECT_TRUE(brain->is_cache_valid(*on_east));

    // A cache made on the east client cannot be used through the west one: a new one is made there.
    brain->router.swap(std::make_shared<ScriptedRouter>("west", client_of(west)));
    // Same document and model as before the swap. Returning the east name again would hand the
    // caller a cache that the west service does not know.
    auto on_west = brain->create_deep_cache({"report"}, "gemini-2.5-flash");
    ASSERT_TRUE(on_west);
    EXPECT_EQ(west.cache_names(), std::vector<std::string>{*on_west});
    ASSERT_EQ(brain->list_caches().size(), 1u);
    EXPECT_EQ(brain->list_caches()[0].name, *on_west);
    EXPECT_TRUE(brain->delete_cache(*on_west));
    EXPECT_TRUE(west.cache_names().empty());
    // Deleting through the west client leaves the east cache in place.
    EXPECT_EQ(east.cache_names().size(), 1u);
}

// A holder built without a router must still answer: calls fail with an error value and no cloud
// client is offered.
TEST(ModelRouterHolder, NullRouterIsTheOfflineRealRouter) {
    orvex::ModelRouterHolder holder;
    EXPECT_FALSE(holder.cloud_client());
    auto reply = holder.generate("gemini-2.5-flash", std::string("x"), std::nullopt);
    EXPECT_TRUE(reply.failed);
    EXPECT_FALSE(reply.text);
    auto embedded = holder.embed("text-embedding-004", {"x"});
    EXPECT_FALSE(embedded);
    EXPECT_EQ(embedded.error, orvex::NO_CLOUD_CLIENT_ERROR);

    auto scripted = std::make_shared<ScriptedRouter>("S");
    // swap returns the router it replaces. The result is not null even here, so the empty holder
    // already had a real router inside.
    EXPECT_TRUE(holder.swap(scripted));
    EXPECT_EQ(holder.current(), scripted);
    // Swapping in null puts a default router back, so current() can be used without a null check.
    EXPECT_EQ(holder.swap(nullptr), scripted);
    EXPECT_TRUE(holder.current());
    EXPECT_TRUE(scripted->generate_calls().empty());
}

TEST(DefaultModelRouter, ReadsTheLocalServerAddressAtEachCall) {
    fakes::FakeHttpServer one, two;
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());
    one.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "from one"}}));
    two.script("POST", "/api/generate", fakes::Reply::json(json{{"response", "from two"}}));
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = one.base_url();
    orvex::set_engine_settings(settings);
    orvex::DefaultModelRouter router;
    EXPECT_EQ(router.generate("Local: phi", std::string("x"), std::nullopt).text, "from one");
    // A new settings object is installed while the router stays the same. An address remembered at
    // construction or at the first call would send the second request to server one.
    auto moved = std::make_shared<orvex::StaticEngineSettings>();
    moved->ollama_url = two.base_url();
    orvex::set_engine_settings(moved);
    EXPECT_EQ(router.generate("Local: phi", std::string("x"), std::nullopt).text, "from two");
    orvex::set_engine_settings(nullptr);
    EXPECT_EQ(one.requests_to("POST", "/api/generate").size(), 1u);
    EXPECT_EQ(two.requests_to("POST", "/api/generate").size(), 1u);
}

// The first option wins when credentials exist. Without them the first "Local: " entry wins, so
// {"gemini-a", "Local: x", "Local: y"} gives "Local: x". With no local entry the first option is
// still returned, and an empty list gives an empty string.
TEST(DefaultModelChoice, FirstOptionOrWithoutCloudCredentialsTheFirstLocalOne) {
    struct Case {
        std::vector<std::string> options;
        bool credentials;
        std::string expected;
    };
    const Case cases[] = {
        {{"gemini-a", "Local: x", "Local: y"}, true, "gemini-a"},
        {{"gemini-a", "Local: x", "Local: y"}, false, "Local: x"},
        {{"gemini-a", "gemini-b"}, false, "gemini-a"},  // nothing local: the first still
        {{"Local: y", "gemini-a"}, true, "Local: y"},
        {{}, false, ""},
        {{}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + (c.credentials ? " signed in" : " offline"));
        EXPECT_EQ(orvex::default_model(c.options, c.credentials), c.expected);
    }
}

}  // namespace
