/*
 * Checks the retrieval side of the brain: cutting sources into chunks, embedding them in batches,
 * searching the index and keeping built indexes in a memo, along with the file cabinet that holds
 * the source texts. A query first finds or builds the index for its sources, then embeds the query
 * text, then joins the nearest passages into one answer. Most claims about reuse are made by
 * counting the embedding calls that reach a fake Vertex server, so a change in batching or call
 * order shows up as a different count. The cabinet tests count computed digests in the same way.
 */
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_vertex.h"

#include <faiss/IndexFlat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

using orvex::RAG_CHUNK_SEPARATOR;
using orvex::SourceList;
using support::json;

namespace {

// Carries the project and location from make_brain and the embedding model name; the route in
// count_embedding_calls answers only requests to exactly this path.
const char* PREDICT_PATH =
    "/v1beta1/projects/proj/locations/us-east1/publishers/google/models/text-embedding-004:predict";

std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A text of `pieces` retrieval chunks, chunk i made of letter 'a' + i.
std::string lettered_chunks(int pieces) {
    // Each chunk gets its own letter so that its vector can be told from the others. Letters run
    // out after 26 pieces.
    std::string out;
    for (int i = 0; i < pieces; ++i)
        out += std::string(orvex::RETRIEVAL_CHUNK_CHARS, static_cast<char>('a' + i));
    return out;
}

// The search moves on by one character after a hit, so overlapping matches count separately.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class SwarmBrainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vertex.start());
        brain = make_brain(std::make_shared<orvex::genai::FixedTokenSource>("test-token"));
    }

    // Every brain made here talks to the same fake server but starts with an empty memo. A null
    // token makes it offline.
    std::unique_ptr<orvex::SwarmBrain> make_brain(std::shared_ptr<orvex::genai::AccessTokenSource> token) {
        orvex::genai::VertexClientOptions options;
        options.project_id = "proj";
        options.location = "us-east1";
        options.credentials = std::move(token);
        options.base_url = vertex.base_url() + "/";
        return std::make_unique<orvex::SwarmBrain>(std::make_shared<orvex::genai::VertexClient>(options));
    }

    size_t predict_calls() const { return vertex.predict_requests().size(); }

    // Answers embedding calls itself, counting them; `bad_reply` (when set)
    // answers the call with that number instead of the fake's protocol reply.
    void count_embedding_calls(int bad_call = 0, fakes::Reply bad_reply = {}, int delay_ms = 0) {
        // Calls are numbered from 1, so the default bad_call of 0 never matches and all calls
        // succeed. The parameters are captured by value because the handler outlives this
        // function.
        vertex.http().route("POST", PREDICT_PATH, [=, this](const fakes::RecordedRequest& r) {
            int call = ++embedding_calls;
            if (call == bad_call) return bad_reply;
            json body = r.json();
            json predictions = json::array();
            for (const auto& instance : body["instances"]) {
                json values = json::array();
                // Uses the fake's own embedding, so tests can compare stored vectors with
                // embedding_of.
                for (float v : vertex.embedding_of(instance["content"].get<std::string>()))
                    values.push_back(v);
                predictions.push_back({{"embeddings", {{"values", values}}}});
            }
            auto reply = fakes::Reply::json(json::object({{"predictions", predictions}}));
            // Holding the reply back keeps an index build open long enough for other threads to
            // ask for the same one.
            reply.delay_ms = delay_ms;
            return reply;
        });
    }

    fakes::FakeVertex vertex;
    std::unique_ptr<orvex::SwarmBrain> brain;
    std::atomic<int> embedding_calls{0};
};

TEST(RetrievalChunking, BodyTextAndPieceSizes) {
    struct Case {
        std::string content;
        std::vector<size_t> piece_lengths;  // in code points
        std::string first_piece_starts;
    };
    // Lengths follow from a chunk size of 2000: 4001 letters give 2000 + 2000 + 1. In the table
    // case the tags, both rows, the newlines and the link line add up to 72, which shows that
    // nothing is stripped when there is no Body. An unclosed Body tag counts as none, while an
    // empty Body gives no piece at all.
    const std::vector<Case> cases = {
        {std::string(4001, 'x'), {2000, 2000, 1}, "xx"},
        {"", {}, ""},
        // Code points, not bytes: a two-byte letter counts once.
        {repeat("é", 2001), {2000, 1}, "éé"},
        {"<SourceDoc><Structure>[]</Structure><Body>inside</Body></SourceDoc>", {6}, "inside"},
        // No Body element: the whole content, tags and link lines included.
        {"<SourceTable>h1 | h2\n1 | 2</SourceTable>\n<SourcePath>/t.csv</SourcePath>", {72}, "<SourceTable>"},
        {"<Body>never closed", {18}, "<Body>"},
        {"<SourceDoc><Body></Body></SourceDoc>", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        auto pieces = orvex::cut_pieces(orvex::retrieval_text(c.content));
        std::vector<size_t> lengths;
        for (const auto& piece : pieces) lengths.push_back(support::text::length(piece));
        EXPECT_EQ(lengths, c.piece_lengths);
        if (!pieces.empty()) {
            EXPECT_EQ(pieces[0].rfind(c.first_piece_starts, 0), 0u);
        }
    }
}

TEST(RetrievalSearch, MatchesFaissExactSearch) {
    constexpr size_t count = 600, dimension = 24;
    // A fixed seed gives the same vectors on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<float> rows(count * dimension);
    for (auto& v : rows) v = normal(random);
    auto composite = orvex::make_composite_index(dimension, rows, std::vector<orvex::RetrievalChunk>(count));
    ASSERT_TRUE(composite);
    // The copy shares the index but has no stored norms, which makes the search take its other
    // path; both must give the same ranking.
    auto without_norms = *composite;
    without_norms.norms = nullptr;
    for (long long k : {1LL, 5LL, 700LL}) {
        for (int q = 0; q < 10; ++q) {
            std::vector<float> query(dimension);
            for (auto& v : query) v = normal(random);
            // With k = 700 over 600 rows FAISS would pad its result with label -1, while
            // nearest_neighbours returns just the 600 there are. The reference search is therefore
            // asked for no more than that.
            const long long wanted = std::min<long long>(k, count);
            std::vector<float> distances(static_cast<size_t>(wanted));
            std::vector<faiss::Index::idx_t> labels(static_cast<size_t>(wanted));
            composite->index->search(1, query.data(), wanted, distances.data(), labels.data());
            for (const auto* index : {&*composite, &without_norms}) {
                auto found = orvex::nearest_neighbours(*index, query, k);
                ASSERT_EQ(found.size(), labels.size());
                for (size_t i = 0; i < found.size(); ++i) {
                    EXPECT_EQ(found[i].label, labels[i]) << "k " << k << " rank " << i;
                    // The allowed error grows with the distance, since the two searches may round
                    // their sums differently. The labels must match exactly.
                    EXPECT_NEAR(found[i].distance, distances[i], 1e-3f * (1 + distances[i]));
                }
            }
        }
    }
    EXPECT_TRUE(orvex::nearest_neighbours(*composite, std::vector<float>(dimension), 0).empty());
    // A query of 3 values against an index of 24 comes back as an error text, not as an exception.
    EXPECT_EQ(orvex::nearest_passages(*composite, std::vector<float>(3), 1).rfind("[RAG Joint Error] ", 0),
              0u);
    // One chunk fewer than there are rows: labels could no longer be mapped to passages, so no
    // index is made.
    EXPECT_FALSE(orvex::make_composite_index(dimension, rows, std::vector<orvex::RetrievalChunk>(count - 1)));
}

TEST_F(SwarmBrainTest, ElevenChunksTakeThreeCallsWithProgress) {
    std::vector<std::string> progress;
    // Batches hold five chunks, so eleven go out as 5 + 5 + 1. Progress is the share of batches
    // done before each call, 0/3, 1/3 and 2/3 cut to whole percents, and so it never reports 100.
    auto built = brain->get_composite_embedding_index(
        {{"doc", lettered_chunks(11)}}, [&](const std::string& text) { progress.push_back(text); });
    ASSERT_TRUE(built);
    EXPECT_EQ(progress,
              (std::vector<std::string>{"Embedding Joint 0%", "Embedding Joint 33%", "Embedding Joint 66%"}));
    auto requests = vertex.predict_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].json()["instances"].size(), 5u);
    EXPECT_EQ(requests[2].json()["instances"].size(), 1u);
    EXPECT_EQ(built->index->ntotal, 11);
    ASSERT_EQ(built->chunks->size(), 11u);
    // Label 10 must lead to the eleventh chunk, whose letter is 'a' + 10 = 'k'.
    EXPECT_EQ((*built->chunks)[10], (orvex::RetrievalChunk{"doc", std::string(2000, 'k')}));

    // One batch: no progress at all.
    progress.clear();
    ASSERT_TRUE(brain->get_composite_embedding_index(
        {{"small", "short"}}, [&](const std::string& text) { progress.push_back(text); }));
    EXPECT_TRUE(progress.empty());
}

TEST_F(SwarmBrainTest, QueryNamesEachPassageNearestFirst) {
    SourceList sources = {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}, {"d", "delta"}};
    std::string answer = brain->query_composite_data(sources, "beta", 6);
    // The fake embeds equal texts equally, so "beta" itself is nearest; k = 6
    // over four vectors gives all four and no padding.
    EXPECT_EQ(answer.rfind("[Source: b]\nbeta" + std::string(RAG_CHUNK_SEPARATOR), 0), 0u) << answer;
    EXPECT_EQ(count_of(answer, "[Source: "), 4u);
    EXPECT_EQ(count_of(answer, RAG_CHUNK_SEPARATOR), 3u);

    EXPECT_EQ(brain->query_composite_data({{"a", "alpha"}}, "anything", 1), "[Source: a]\nalpha");
    auto requests = vertex.predict_requests();
    // The query is embedded after the index has been built, so its request is the last one.
    EXPECT_EQ(requests.back().json()["instances"][0]["content"], "anything");
}

TEST_F(SwarmBrainTest, BadBatchIsLeftOutAndChunksStayAligned) {
    struct Case {
        const char* name;
        fakes::Reply reply;
        const char* logged;
    };
    // Five vectors for five texts pass the count check, so only their length of 2 can make this
    // batch fail.
    json short_vectors = {{"predictions", json::array()}};
    for (int i = 0; i < 5; ++i)
        short_vectors["predictions"].push_back({{"embeddings", {{"values", {0.5, 0.5}}}}});
    const std::vector<Case> cases = {
        {"service error", fakes::FakeVertex::error_reply(503, "UNAVAILABLE", "backend down"),
         "503 UNAVAILABLE"},
        {"too few vectors", fakes::Reply::json(json::object({{"predictions", json::array()}})),
         "embeddings for 5 texts"},
        {"other dimension", fakes::Reply::json(short_vectors), "embedding of 2 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new brain for each case starts without a memoised index, so the three batches are
        // really sent again.
        auto hub = make_brain(std::make_shared<orvex::genai::FixedTokenSource>("test-token"));
        // Reset before the build so that call number 2 is the second batch of this case.
        embedding_calls = 0;
        count_embedding_calls(2, c.reply);
        support::LogCapture log;
        auto built = hub->get_composite_embedding_index({{"doc", lettered_chunks(11)}});
        ASSERT_TRUE(built);
        // The failed batch is neither repeated nor does it stop the one after it.
        EXPECT_EQ(embedding_calls.load(), 3);
        EXPECT_TRUE(log.contains(std::string("[SwarmBrain] Joint Embedding error: ")));
        EXPECT_TRUE(log.contains(c.logged));
        // Batches one and three: chunks a-e and k, each beside its own vector.
        ASSERT_EQ(built->chunks->size(), 6u);
        ASSERT_EQ(built->index->ntotal, 6);
        // Vectors and chunks are matched by position alone. If the chunks of the lost batch stayed
        // in the list, label 5 would name 'f' while its vector belonged to 'k'.
        for (size_t i = 0; i < built->chunks->size(); ++i) {
            std::vector<float> stored(static_cast<size_t>(built->index->d));
            built->index->reconstruct(static_cast<faiss::Index::idx_t>(i), stored.data());
            EXPECT_EQ(stored, vertex.embedding_of((*built->chunks)[i].text)) << i;
        }
        EXPECT_EQ(built->chunks->back().text, std::string(2000, 'k'));
        std::string answer =
            hub->query_composite_data({{"doc", lettered_chunks(11)}}, std::string(2000, 'k'), 1);
        EXPECT_EQ(answer, "[Source: doc]\n" + std::string(2000, 'k'));
    }
}

TEST_F(SwarmBrainTest, NothingEmbeddedFailsAndIsTriedAgain) {
    support::LogCapture log;
    // Empty sources give no chunk and make no call.
    EXPECT_EQ(brain->query_composite_data({{"a", ""}, {"b", "<SourceDoc><Body></Body></SourceDoc>"}}, "q"),
              "[RAG] Joint Index Failed");
    // Sources without any text fail before the service is asked.
    EXPECT_EQ(predict_calls(), 0u);

    auto offline = make_brain(nullptr);
    // Six chunks make two batches. Two queries with two failing batches each give the four log
    // lines counted below; a remembered failure would leave only two.
    SourceList sources = {{"doc", lettered_chunks(6)}};
    EXPECT_EQ(offline->query_composite_data(sources, "q"), "[RAG] Joint Index Failed");
    EXPECT_EQ(offline->query_composite_data(sources, "q"), "[RAG] Joint Index Failed");
    // One line per batch and query: nothing was remembered.
    size_t lines = 0;
    for (const auto& line : log.lines())
        if (line.rfind("[SwarmBrain] Joint Embedding error: ", 0) == 0 &&
            line.find("offline") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 4u);
    EXPECT_EQ(offline->memo_size(), 0u);
}

TEST_F(SwarmBrainTest, QueryEmbeddingFailureIsReported) {
    SourceList sources = {{"a", "alpha"}};
    // The index is built first, so that the failure set up next hits the embedding of the query
    // and not that of the sources.
    ASSERT_TRUE(brain->get_composite_embedding_index(sources));
    vertex.fail_next(429, "RESOURCE_EXHAUSTED", "Quota exceeded.");
    std::string answer = brain->query_composite_data(sources, "q");
    EXPECT_EQ(answer.rfind("[RAG Joint Error] 429 RESOURCE_EXHAUSTED", 0), 0u) << answer;
}

TEST_F(SwarmBrainTest, MemoIsKeyedByTheExactSources) {
    // Order of the list does not matter: one index for (a, b) and (b, a).
    brain->query_composite_data({{"a", "alpha"}, {"b", "beta"}}, "q");
    // Taken after the first query, so the build and its query embedding are already in the count.
    size_t calls = predict_calls();
    brain->query_composite_data({{"b", "beta"}, {"a", "alpha"}}, "q");
    EXPECT_EQ(predict_calls(), calls + 1);  // the query embedding only
    EXPECT_EQ(brain->memo_size(), 1u);

    // Keys that join to the same text are still different source sets.
    std::string first = brain->query_composite_data({{"x_y", "one"}, {"z", "two"}}, "one", 2);
    std::string second = brain->query_composite_data({{"x", "three"}, {"y_z", "four"}}, "three", 2);
    EXPECT_NE(first.find("[Source: x_y]\none"), std::string::npos);
    EXPECT_EQ(second, "[Source: x]\nthree" + std::string(RAG_CHUNK_SEPARATOR) + "[Source: y_z]\nfour");
    // One index for a and b, plus one for each of the two look-alike pairs.
    EXPECT_EQ(brain->memo_size(), 3u);

    // A node whose output changed between runs is embedded again, and its old
    // index is dropped.
    EXPECT_EQ(brain->query_composite_data({{"Node_3", "first output"}}, "q"),
              "[Source: Node_3]\nfirst output");
    EXPECT_EQ(brain->query_composite_data({{"Node_3", "second output"}}, "q"),
              "[Source: Node_3]\nsecond output");
    // Three from before plus one for Node_3. The changed output replaced the earlier index with
    // the same keys; otherwise this would be five.
    EXPECT_EQ(brain->memo_size(), 4u);
    calls = predict_calls();
    EXPECT_EQ(brain->query_composite_data({{"Node_3", "second output"}}, "q"),
              "[Source: Node_3]\nsecond output");
    // Only the query is embedded, so the index of the second output is the one that was kept.
    EXPECT_EQ(predict_calls(), calls + 1);
}

TEST_F(SwarmBrainTest, ConcurrentQueriesBuildOneIndex) {
    // Each call takes 100 ms, which lets all four threads arrive while the first build is still
    // running.
    count_embedding_calls(0, {}, 100);
    SourceList sources = {{"doc", lettered_chunks(7)}};  // two batches
    // Sized before the threads start and not resized, so the references they write through stay
    // valid. Each thread has its own slot and needs no lock.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (auto& answer : answers)
        threads.emplace_back(
            [&] { answer = brain->query_composite_data(sources, std::string(2000, 'c'), 1); });
    // The answers may be read only after every join.
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "[Source: doc]\n" + std::string(2000, 'c'));
    // Two batches for the one shared build and one query embedding per thread make 6. Four
    // separate builds would make 4 * 2 + 4 = 12.
    EXPECT_EQ(embedding_calls.load(), 2 + 4);
    EXPECT_EQ(brain->memo_size(), 1u);
}

TEST_F(SwarmBrainTest, OfflineHubFromSettings) {
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->embedding = "text-embedding-005";
    orvex::set_engine_settings(settings);
    auto hub = orvex::SwarmBrain::from_credentials(nullptr);
    // Cleared before the checks, so the hub must have kept the model name from its creation. This
    // fixture has no teardown that would reset the global settings.
    orvex::set_engine_settings(nullptr);
    ASSERT_TRUE(hub->cloud_client());
    EXPECT_TRUE(hub->cloud_client()->offline());
    // The project id used when there are no credentials to take one from.
    EXPECT_EQ(hub->cloud_client()->project_id(), "drevant");
    EXPECT_EQ(hub->embed_model_name, "text-embedding-005");
    EXPECT_EQ(hub->file_cabinet.size(), 0u);
    support::LogCapture log;
    EXPECT_EQ(hub->query_composite_data({{"a", "alpha"}}, "q"), "[RAG] Joint Index Failed");
    EXPECT_TRUE(log.contains("[SwarmBrain] Joint Embedding error: No Google credentials"));
}

TEST(FileCabinet, KeepsInsertionOrder) {
    orvex::FileCabinet cabinet;
    cabinet.set("a", "1");
    cabinet.set("b", "2");
    cabinet.set("c", "3");
    cabinet.set("a", "1'");  // replacing keeps the place
    EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(cabinet.erase("b"));
    cabinet.set("b", "2'");  // removed and added again: last
    EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(cabinet.get("c"), "3");
    EXPECT_EQ(cabinet.get("a"), "1'");

    EXPECT_TRUE(cabinet.rename("c", "Folder/c"));
    // Renaming onto an existing key is refused, so it cannot overwrite that entry; a missing key
    // is refused as well.
    EXPECT_FALSE(cabinet.rename("a", "b"));
    EXPECT_FALSE(cabinet.rename("missing", "x"));
    // The renamed entry keeps its place in the order, unlike one that is erased and added again.
    EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"a", "Folder/c", "b"}));
    EXPECT_EQ(cabinet.get("Folder/c"), "3");
    EXPECT_FALSE(cabinet.contains("c"));

    cabinet.replace_all({{"z", "1"}, {"y", "2"}, {"z", "3"}});
    // For a key given twice the first position and the last content win: z stays ahead of y but
    // holds "3".
    EXPECT_EQ(cabinet.snapshot(), (std::vector<std::pair<std::string, std::string>>{{"z", "3"}, {"y", "2"}}));
    EXPECT_FALSE(cabinet.contains("a"));
    // Reading in place sees the same entries in the same order.
    std::vector<std::pair<std::string, std::string>> read;
    cabinet.read_each(
        [&](const std::string& key, const std::string& content) { read.emplace_back(key, content); });
    EXPECT_EQ(read, cabinet.snapshot());
    std::string one;
    EXPECT_TRUE(cabinet.read("y", [&](const std::string& content) { one = content; }));
    EXPECT_EQ(one, "2");
    // For an unknown key the reader is not called at all, so a caller must look at the returned
    // bool before using what it captured.
    EXPECT_FALSE(cabinet.read("a", [&](const std::string&) { ADD_FAILURE() << "no such entry"; }));
}

}  // namespace

TEST(FileCabinetDigest, KeptUntilTheEntryChanges) {
    orvex::FileCabinet cabinet;
    cabinet.set("a", "alpha");
    cabinet.set("b", "beta");
    const std::string alpha = support::sha256_hex("alpha");
    EXPECT_EQ(cabinet.digest("a"), alpha);
    EXPECT_EQ(cabinet.digest("a"), alpha);
    EXPECT_EQ(cabinet.get_with_digest("a"), (std::pair<std::string, std::string>{"alpha", alpha}));
    // Three reads of "a" cost one computation, since get_with_digest uses the kept digest too.
    EXPECT_EQ(cabinet.digests_computed(), 1u);
    EXPECT_EQ(cabinet.digest("missing"), std::nullopt);

    // Each change drops the digest of what it touched, and only that.
    struct Case {
        const char* change;
        std::function<void()> apply;
        std::optional<std::string> a;  // the digest of "a" afterwards
        size_t computed;               // digests worked out after reading "a" and "b" again
    };
    // The cases run in order on one cabinet and each starts from what the last one left, so the
    // counts add up and the rows cannot be reordered. Renaming back raises the count to 4 because
    // a digest does not move along with its entry.
    const Case cases[] = {
        {"set", [&] { cabinet.set("a", "alpha two"); }, support::sha256_hex("alpha two"), 3},
        {"set of another entry", [&] { cabinet.set("c", "gamma"); }, support::sha256_hex("alpha two"), 3},
        {"rename", [&] { cabinet.rename("a", "z"); }, std::nullopt, 3},
        {"rename back", [&] { cabinet.rename("z", "a"); }, support::sha256_hex("alpha two"), 4},
        {"erase", [&] { cabinet.erase("a"); }, std::nullopt, 4},
        {"replace_all",
         [&] {
             // Both digests are dropped, even that of "b", whose text is unchanged: 4 + 2 = 6.
             cabinet.replace_all({{"a", "new"}, {"b", "beta"}});
         },
         support::sha256_hex("new"), 6},
        {"clear", [&] { cabinet.clear(); }, std::nullopt, 6},
    };
    // Brings the count to 2 before the first case, so that each later rise comes from a change.
    cabinet.digest("b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        EXPECT_EQ(cabinet.digest("a"), c.a);
        // Reading "b" again would raise the count if a change to another entry had dropped its
        // digest.
        cabinet.digest("b");
        EXPECT_EQ(cabinet.digests_computed(), c.computed);
    }
}

TEST_F(SwarmBrainTest, RetrievalChunksOfALinkedEntryLeaveTheLinkOut) {
    brain->file_cabinet.set("notes",
                            "<SourceFile name='notes'>\nalpha beta\n</SourceFile>\n"
                            "<SourcePath>/home/ann/notes.txt</SourcePath>");
    // A reference without text is looked up in the cabinet under its key.
    auto built = brain->get_source_index({{"notes", std::nullopt}});
    ASSERT_TRUE(built);
    // Without any chunks the loop below would pass without checking anything.
    ASSERT_FALSE(built->chunks->empty());
    for (const auto& chunk : *built->chunks) EXPECT_EQ(chunk.text.find("/home/ann"), std::string::npos);
}

TEST_F(SwarmBrainTest, CabinetSourcesAreHashedOncePerChange) {
    orvex::FileCabinet& cabinet = brain->file_cabinet;
    cabinet.set("a", "alpha");
    cabinet.set("b", "beta");
    // The first two references are read from the cabinet, while Node_2 brings its own text.
    const orvex::SourceRefs refs = {
        {"a", std::nullopt}, {"b", std::nullopt}, {"Node_2", std::string("gamma")}};
    // What the same query over the texts themselves answers, through the same memo.
    auto by_text = [&](const std::string& query) {
        SourceList texts;
        for (const auto& ref : refs) {
            if (ref.text) {
                texts.emplace_back(ref.key, *ref.text);
            } else if (auto content = cabinet.get(ref.key)) {
                texts.emplace_back(ref.key, *content);
            }
        }
        return brain->query_composite_data(texts, query, 3);
    };

    const std::string first = brain->query_sources(refs, "alpha", 3);
    EXPECT_NE(first.find("[Source: a]\nalpha"), std::string::npos) << first;
    const size_t digests = cabinet.digests_computed();
    // One digest each for "a" and "b"; the text of Node_2 does not come from the cabinet and is
    // not counted there.
    EXPECT_EQ(digests, 2u);
    size_t calls = predict_calls();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(brain->query_sources(refs, "alpha", 3), first);
    EXPECT_EQ(cabinet.digests_computed(), digests);  // nothing changed: nothing hashed again
    EXPECT_EQ(predict_calls(), calls + 3);           // the query embeddings only
    calls = predict_calls();
    EXPECT_EQ(by_text("alpha"), first);
    EXPECT_EQ(predict_calls(), calls + 1);  // the same memo key as the texts give
    EXPECT_EQ(brain->memo_size(), 1u);

    struct Case {
        const char* change;
        std::function<void()> apply;
        const char* query;
        const char* answer_holds;
    };
    // Each change applies to the state left by the one before. After "set" and "erase" the sources
    // are "alpha two" and "gamma", after "replace_all" there are three again, and after "clear"
    // only Node_2 is left.
    const Case cases[] = {
        {"set", [&] { cabinet.set("a", "alpha two"); }, "alpha two", "[Source: a]\nalpha two"},
        {"erase", [&] { cabinet.erase("b"); }, "beta", "[Source: Node_2]\ngamma"},
        {"replace_all",
         [&] {
             cabinet.replace_all({{"a", "delta"}, {"b", "beta"}});
         },
         "delta", "[Source: a]\ndelta"},
        {"clear", [&] { cabinet.clear(); }, "gamma", "[Source: Node_2]\ngamma"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        c.apply();
        calls = predict_calls();
        // At most three short sources are present, so k = 3 returns every passage and the expected
        // one is found whatever its rank.
        const std::string answer = brain->query_sources(refs, c.query, 3);
        EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << answer;
        EXPECT_EQ(answer.find("alpha\n"), std::string::npos) << answer;  // never the old text
        // One call is the query embedding; anything beyond it must come from building an index.
        EXPECT_GT(predict_calls(), calls + 1);                           // a new index was built
        calls = predict_calls();
        EXPECT_EQ(by_text(c.query), answer);
        // The same texts passed directly find the index that was just built, so both ways still
        // lead to one memo key after a change.
        EXPECT_EQ(predict_calls(), calls + 1);
    }
}
