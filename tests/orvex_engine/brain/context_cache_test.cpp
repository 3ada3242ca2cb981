/*
 * Checks how context caches are created on Vertex AI, reused, checked, listed and deleted, with a
 * fake HTTP server in place of the cloud. Each test calls the manager or the brain, then compares
 * the returned name with the request bodies the fake recorded and with the captured log. Time is a
 * plain field that the manager reads through a lambda, so a test ages an entry by adding to it.
 * The second fixture builds on the first and sends the brain through the same client, so its
 * requests land on the same fake.
 */
#include "orvex_engine/brain/cache_manager.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/hash.h"
#include "support/log.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_vertex.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using orvex::SourceList;
using support::json;

namespace {

// Must agree with the project and location set in make_client, or create_bodies finds no request.
const char* CACHES_PATH = "/v1beta1/projects/proj/locations/us-east1/cachedContents";
const char* FLASH = "gemini-2.5-flash";

class ContextCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vertex.start());
        client = make_client(std::make_shared<orvex::genai::FixedTokenSource>("test-token"));
        manager = std::make_unique<orvex::CacheManager>(client, [this] { return now; });
    }
    // Engine settings are global to the process; without this reset the lifetime set by
    // DeepCacheTest would leak into later tests.
    void TearDown() override { orvex::set_engine_settings(nullptr); }

    // A null token source gives a client without credentials, which FailuresGiveNothing uses to
    // make each operation fail.
    std::shared_ptr<orvex::genai::VertexClient> make_client(
        std::shared_ptr<orvex::genai::AccessTokenSource> token) {
        orvex::genai::VertexClientOptions options;
        options.project_id = "proj";
        options.location = "us-east1";
        options.credentials = std::move(token);
        options.base_url = vertex.base_url() + "/";
        return std::make_shared<orvex::genai::VertexClient>(options);
    }

    std::vector<json> create_bodies() {
        std::vector<json> out;
        for (const auto& request : vertex.http().requests_to("POST", CACHES_PATH))
            out.push_back(request.json());
        return out;
    }

    fakes::FakeVertex vertex;
    std::shared_ptr<orvex::genai::VertexClient> client;
    // The manager's lambda reads this field through the fixture. The manager is declared after it
    // and so destroyed first.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    std::unique_ptr<orvex::CacheManager> manager;
};

TEST_F(ContextCacheTest, CreatesTheCacheAsSpecified) {
    support::LogCapture log;
    // The sources are given out of key order on purpose, so that the hash and the text can be seen
    // to order them differently.
    auto name = manager->get_or_create_cache({{"b", "B-text"}, {"a", "A-text"}}, FLASH, 60);
    ASSERT_TRUE(name);
    EXPECT_EQ(vertex.cache_names(), std::vector<std::string>{*name});
    EXPECT_TRUE(log.contains("[Cache] Creating new Context Cache for 2 files..."));

    auto bodies = create_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json& body = bodies[0];
    // The hash runs over the contents in key order; the text keeps the given order.
    std::string hash = support::md5_hex("A-textB-text");
    EXPECT_EQ(orvex::CacheManager::content_hash({{"b", "B-text"}, {"a", "A-text"}}), hash);
    EXPECT_EQ(body["displayName"], "Drevant_" + hash.substr(0, 8));
    // The lifetime is passed in minutes and sent in seconds: 60 * 60 = 3600.
    EXPECT_EQ(body["ttl"], "3600s");
    EXPECT_EQ(body["model"], "projects/proj/locations/us-east1/publishers/google/models/gemini-2.5-flash");
    ASSERT_EQ(body["contents"].size(), 1u);
    EXPECT_EQ(body["contents"][0]["role"], "user");
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
              "\n\n--- FILE: b ---\nB-text\n\n--- FILE: a ---\nA-text");
}

TEST_F(ContextCacheTest, ReusesByContentAndModel) {
    auto name = manager->get_or_create_cache({{"a", "one"}, {"b", "two"}}, FLASH);
    ASSERT_TRUE(name);
    support::LogCapture log;
    // Another order, and other keys with the same contents, share the cache.
    EXPECT_EQ(manager->get_or_create_cache({{"b", "two"}, {"a", "one"}}, FLASH), name);
    // Only the contents are hashed: in key order both x, y and a, b join to "onetwo".
    EXPECT_EQ(manager->get_or_create_cache({{"x", "one"}, {"y", "two"}}, FLASH), name);
    EXPECT_TRUE(log.contains("[Cache] Using existing local ref: " + *name));
    EXPECT_EQ(create_bodies().size(), 1u);

    // A cache is bound to its model: another model gets its own.
    auto pro = manager->get_or_create_cache({{"a", "one"}, {"b", "two"}}, "gemini-2.5-pro");
    ASSERT_TRUE(pro);
    EXPECT_NE(pro, name);
    EXPECT_EQ(create_bodies().size(), 2u);
    // The entry for the second model sits beside the first one and does not replace it.
    EXPECT_EQ(manager->get_or_create_cache({{"a", "one"}, {"b", "two"}}, FLASH), name);
}

TEST_F(ContextCacheTest, MemoEntryLastsItsLifetime) {
    SourceList sources = {{"a", "text"}};
    auto first = manager->get_or_create_cache(sources, FLASH, 60);
    now += 59min;
    // A hit must not renew the entry. The next step brings its age to 59 + 2 = 61 minutes, past
    // the 60 allowed; had this call restarted the lifetime, the age would be only 2.
    EXPECT_EQ(manager->get_or_create_cache(sources, FLASH, 60), first);
    now += 2min;
    auto second = manager->get_or_create_cache(sources, FLASH, 60);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(create_bodies().size(), 2u);
    // The expired entry is replaced under its key, not kept next to the new one.
    EXPECT_EQ(manager->memo_size(), 1u);
}

TEST_F(ContextCacheTest, DeleteAndValidity) {
    SourceList sources = {{"a", "text"}};
    auto name = manager->get_or_create_cache(sources, FLASH);
    ASSERT_TRUE(name);
    EXPECT_TRUE(manager->check_cache_validity(*name));
    EXPECT_TRUE(manager->delete_cache(*name));
    EXPECT_TRUE(vertex.cache_names().empty());
    EXPECT_FALSE(manager->check_cache_validity(*name));
    // By now the memo must have let go of the deleted name, or this call would hand out a cache
    // the server no longer has.
    auto again = manager->get_or_create_cache(sources, FLASH);
    ASSERT_TRUE(again);
    EXPECT_NE(again, name);

    support::LogCapture log;
    // The first name is already gone from the server, so a second delete returns false and logs
    // the 404 instead of throwing.
    EXPECT_FALSE(manager->delete_cache(*name));
    EXPECT_TRUE(log.contains("[Cache Delete Error] 404 NOT_FOUND"));
}

TEST_F(ContextCacheTest, ExpiredOnServerIsNotHandedOutAfterAFailedCheck) {
    SourceList sources = {{"a", "text"}};
    auto name = manager->get_or_create_cache(sources, FLASH);
    ASSERT_TRUE(name);
    // Only the server side expires here. The test clock stands still, so the memo entry still
    // looks fresh until the check below fails.
    vertex.expire_cache(*name);
    EXPECT_FALSE(manager->check_cache_validity(*name));
    auto fresh = manager->get_or_create_cache(sources, FLASH);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, name);

    // A check that fails for another reason keeps the memo entry.
    vertex.fail_next(503, "UNAVAILABLE", "try later");
    // False therefore does not prove that the cache is gone: a 503 gives the same result, but the
    // name is still handed out afterwards.
    EXPECT_FALSE(manager->check_cache_validity(*fresh));
    EXPECT_EQ(manager->get_or_create_cache(sources, FLASH), fresh);
}

TEST_F(ContextCacheTest, ListsRemoteCaches) {
    auto name = manager->get_or_create_cache({{"a", "text"}}, FLASH);
    ASSERT_TRUE(name);
    auto listed = manager->list_remote_caches();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, *name);
    // rfind with position 0 tests for a prefix, since it can match only at the start.
    EXPECT_EQ(listed[0].display_name.rfind("Drevant_", 0), 0u);
    EXPECT_FALSE(listed[0].expire_time.empty());

    support::LogCapture log;
    vertex.fail_next(500, "INTERNAL", "boom");
    // A failed listing looks the same to the caller as having no caches; only the log tells them
    // apart.
    EXPECT_TRUE(manager->list_remote_caches().empty());
    EXPECT_TRUE(log.contains("[Cache List Error] 500 INTERNAL"));
}

TEST_F(ContextCacheTest, FailuresGiveNothing) {
    support::LogCapture log;
    vertex.fail_next(400, "INVALID_ARGUMENT", "The cached content is of 12 tokens. The minimum is 2048.");
    EXPECT_FALSE(manager->get_or_create_cache({{"a", "tiny"}}, FLASH));
    EXPECT_TRUE(log.contains("[Cache Creation Error] 400 INVALID_ARGUMENT"));
    // A failed creation leaves nothing in the memo, so the next call with the same sources would
    // ask the server again.
    EXPECT_EQ(manager->memo_size(), 0u);

    orvex::CacheManager offline(make_client(nullptr));
    log.clear();
    EXPECT_FALSE(offline.get_or_create_cache({{"a", "tiny"}}, FLASH));
    EXPECT_TRUE(log.contains("[Cache Creation Error] No Google credentials"));
    EXPECT_FALSE(offline.check_cache_validity("projects/proj/locations/us-east1/cachedContents/1"));
    EXPECT_TRUE(offline.list_remote_caches().empty());
    EXPECT_TRUE(log.contains("[Cache List Error] "));
    EXPECT_FALSE(offline.delete_cache("projects/proj/locations/us-east1/cachedContents/1"));
    EXPECT_TRUE(log.contains("[Cache Delete Error] "));
}

class DeepCacheTest : public ContextCacheTest {
  protected:
    // The settings are in place before the brain is built. Their lifetime of 5 minutes shows up
    // later as "300s", as these tests pass none themselves.
    void SetUp() override {
        ContextCacheTest::SetUp();
        auto settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->cache_ttl = 5;
        orvex::set_engine_settings(settings);
        brain = std::make_unique<orvex::SwarmBrain>(client);
    }
    std::unique_ptr<orvex::SwarmBrain> brain;
};

TEST_F(DeepCacheTest, ResolvesCabinetKeysAndNodeResults) {
    brain->file_cabinet.set("report.docx", "<SourceDoc><Body>report</Body></SourceDoc>");
    brain->file_cabinet.set("Node:5", "a cabinet entry named like a node");
    orvex::NodeResults results = {{7, "output of seven"}};
    support::LogCapture log;
    // Of six keys three resolve: report.docx and Node:5 from the cabinet, Node:7 from the results.
    // Node:9 is well formed but has no result and is skipped silently, Node:x has no readable
    // number and is logged, and "missing" is dropped. The text keeps the order of the request.
    auto name = brain->create_deep_cache({"report.docx", "Node:7", "Node:9", "Node:x", "Node:5", "missing"},
                                         FLASH, &results);
    ASSERT_TRUE(name);
    EXPECT_TRUE(log.contains("[Deep Cache] Failed to resolve node reference: Node:x"));
    EXPECT_FALSE(log.contains("Node:9"));
    EXPECT_TRUE(log.contains("[Cache] Creating new Context Cache for 3 files..."));
    auto bodies = create_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["ttl"], "300s");
    EXPECT_EQ(bodies[0]["contents"][0]["parts"][0]["text"],
              "\n\n--- FILE: report.docx ---\n<SourceDoc><Body>report</Body></SourceDoc>"
              "\n\n--- FILE: Node:7 ---\noutput of seven"
              "\n\n--- FILE: Node:5 ---\na cabinet entry named like a node");

    EXPECT_TRUE(brain->is_cache_valid(*name));
    ASSERT_EQ(brain->list_caches().size(), 1u);
    EXPECT_TRUE(brain->delete_cache(*name));
    EXPECT_TRUE(brain->list_caches().empty());
}

TEST_F(DeepCacheTest, LinkLinesStayOutOfTheCachedText) {
    brain->file_cabinet.set("q1.csv",
                            "<SourceTable name='q1'>\na\n1\n\n</SourceTable>\n"
                            "<SourcePath>/home/ann/q1.csv</SourcePath>");
    // The SourcePath line and the newline before it are cut, so the local path is not sent to the
    // service.
    ASSERT_TRUE(brain->create_deep_cache({"q1.csv"}, FLASH));
    auto bodies = create_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["contents"][0]["parts"][0]["text"],
              "\n\n--- FILE: q1.csv ---\n<SourceTable name='q1'>\na\n1\n\n</SourceTable>");
}

TEST_F(DeepCacheTest, NothingToCache) {
    orvex::NodeResults results = {{7, "output"}};
    orvex::NodeResults empty;
    support::LogCapture log;
    EXPECT_FALSE(brain->create_deep_cache({"missing", "Node:8"}, FLASH, &results));
    // Without node results a bad node key is not even read.
    EXPECT_FALSE(brain->create_deep_cache({"Node:x"}, FLASH, &empty));
    // A null results pointer is treated like an empty map.
    EXPECT_FALSE(brain->create_deep_cache({"Node:7"}, FLASH, nullptr));
    EXPECT_FALSE(log.contains("Failed to resolve"));

    brain->file_cabinet.set("a", "text");
    // The entry "a" would resolve, so it is the model name alone that stops this call.
    EXPECT_FALSE(brain->create_deep_cache({"a"}, "Local: llama3", &results));
    EXPECT_TRUE(log.contains("[Deep Cache] Not supported for local models."));
    // Holds for the whole test: with nothing to cache, or with a local model, no request goes out.
    EXPECT_EQ(vertex.http().request_count(), 0u);
}

}  // namespace
