/*
 * Checks how a refresh brings saved entity networks in line with the changed text of a source
 * entry. The tests write records built from the old text into a store in a temporary folder, put
 * the new text in a cabinet, and queue the model's answers on a scripted router. They then run the
 * refresh and compare what the store holds and which prompts were sent. Answers have to be queued
 * before the refresh runs, extraction first and classification second. Where something must happen
 * in the middle of a refresh, it runs on a worker thread while the router holds the model call.
 */
#include "core/network/network_refresh.h"

#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/time_segments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace entities = orvex::entities;
using core::EntityNetworkStore;
using support::json;

// The two texts differ only after the second date, so the first dated segment is the unchanged
// one. The path line is there so that a test can look for it in the prompts.
constexpr const char* OLD_NOTES =
    "<SourceFile name='notes.txt'>\n2024-01-01 Alice met Bob.\n"
    "2024-02-01 Carol and Zed arrived.\n</SourceFile>\n<SourcePath>/tmp/notes.txt</SourcePath>";
constexpr const char* NEW_NOTES =
    "<SourceFile name='notes.txt'>\n2024-01-01 Alice met Bob.\n"
    "2024-02-01 Carol met Dora and Eve.\n</SourceFile>\n<SourcePath>/tmp/notes.txt</SourcePath>";

// A network saved from OLD_NOTES on a timeline of its dates.
json saved_network(const std::string& name, std::vector<std::string> source_keys,
                   std::optional<std::string> time_mode = "timestamp") {
    entities::EntityNetworkRecord record;
    record.name = name;
    // The cut is by timestamp whatever time_mode says. A record saved with no time mode therefore
    // has the same segments as the others and differs in its metadata alone.
    const auto cut = entities::build_time_segments({{"notes", OLD_NOTES}}, "timestamp");
    record.classification = {{"Alice", "People"}, {"Bob", "People"}, {"Carol", "People"}, {"Zed", "People"}};
    auto graph = entities::build_entity_graph(record.classification, cut.full_text, cut.segments);
    record.nodes = std::move(graph.nodes);
    record.edges = std::move(graph.edges);
    record.full_text = cut.full_text;
    record.segments = cut.segments;
    record.build_metadata.source_keys = std::move(source_keys);
    record.build_metadata.time_mode = std::move(time_mode);
    return entities::to_json(record);
}

class NetworkRefreshTest : public ::testing::Test {
  protected:
    // Members are built in the order declared and destroyed in reverse: the store's path comes
    // from dir, so dir has to stay above it.
    testkit::TempDir dir{"velmora_network_refresh_"};
    EntityNetworkStore store{(dir.path() / core::ENTITY_NETWORKS_FILE).string()};
    orvex::FileCabinet cabinet;
    fakes::ScriptedRouter router;

    void SetUp() override {
        cabinet.set("notes", NEW_NOTES);
        cabinet.set("reference", "<Body>Carol is a town.</Body>");
    }
    // Extraction and classification answers for the changed text.
    void script_answers() {
        // One pair of replies serves the refresh of one network, so a test that refreshes two
        // calls this twice. Carol was saved under People and comes back under Places, which shows
        // whether the new answer replaces the saved one.
        router.push_reply("[\"Carol\", \"Dora\", \"Eve\"]");
        router.push_reply("```json\n{\"Carol\": \"Places\", \"Dora\": \"People\", \"Eve\": \"People\"}\n```");
    }
    // Runs the refresh on the calling thread and returns the names of the networks it wrote. The
    // request points at the fixture's cabinet and router, so a thread calling this must be joined
    // before the test ends.
    std::vector<std::string> refresh(const std::string& key, std::function<bool()> cancelled = {}) {
        core::NetworkRefreshRequest request;
        request.key = key;
        request.cabinet = &cabinet;
        request.router = &router;
        request.model = "Local: llama3";
        request.cancelled = std::move(cancelled);
        return core::refresh_networks_for_source(store, request);
    }
    json stored(size_t index) { return store._load_saved_networks().at(index); }
};

TEST(NetworkUsesSource, TheEntryOrAKeyBelowIt) {
    struct Case {
        std::vector<std::string> keys;
        bool uses;
    };
    // A key counts when it equals the entry or goes on with " > " after it, and one such key among
    // others is enough. "notes2" merely shares the first letters, and "notes >Part_1" lacks the
    // space after the sign.
    const std::vector<Case> cases = {
        {{"notes"}, true},   {{"other", "notes > Part_1"}, true}, {{"notes > Part_1 > Detail"}, true},
        {{"notes2"}, false}, {{"notes >Part_1"}, false},          {{"note"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        entities::BuildMetadata metadata;
        metadata.source_keys = c.keys;
        EXPECT_EQ(core::network_uses_source(metadata, "notes"), c.uses) << testing::PrintToString(c.keys);
    }
}

// Only the networks built from the entry change, each in its place; what the
// record holds beyond the program's own keys stays.
TEST_F(NetworkRefreshTest, UpdatesTheNetworksBuiltFromTheEntry) {
    json from_notes = saved_network("From notes", {"notes"});
    from_notes["user_note"] = "kept";
    const json from_child = saved_network("From a section", {"notes > Part_1"});
    const json other = saved_network("Other", {"elsewhere"});
    const json no_timeline = saved_network("No timeline", {"notes"}, std::nullopt);
    // The 42 stands for a list item that is not a record; it has to survive at its index. Eve goes
    // on the exclude list, and "reference" names the cabinet entry whose text the classification
    // prompt must carry.
    ASSERT_TRUE(
        store._save_networks_list({other, from_notes, 42, no_timeline, from_child}, {{"Eve"}}, "reference"));
    script_answers();

    // Three of the saved networks have keys under "notes", but just one has both a timeline and a
    // source that the cabinet still holds.
    EXPECT_EQ(refresh("notes"), std::vector<std::string>{"From notes"});
    const auto networks = store._load_saved_networks();
    ASSERT_EQ(networks.size(), 5u);
    EXPECT_EQ(networks[0], other);
    EXPECT_EQ(networks[2], 42);
    EXPECT_EQ(networks[3], no_timeline) << "a network without a timeline never changes here";
    EXPECT_EQ(networks[4], from_child) << "its source is no longer in the cabinet";

    const json& updated = networks[1];
    EXPECT_EQ(updated["name"], "From notes");
    EXPECT_EQ(updated["user_note"], "kept");
    EXPECT_EQ(updated["build_metadata"], from_notes["build_metadata"]);
    // Alice and Bob come from the unchanged first segment and keep their saved types. The replies
    // add Carol, Dora and Eve for the second one.
    EXPECT_EQ(updated["classification"],
              json({{"Alice", "People"}, {"Bob", "People"}, {"Carol", "Places"}, {"Dora", "People"}}))
        << "Eve is on the exclude list, Zed was only in the changed segment";
    for (const json& node : updated["nodes"]) {
        EXPECT_FALSE(node.contains("x")) << "the window lays the nodes out";
        EXPECT_FALSE(node.contains("y"));
    }

    const auto calls = router.generate_calls();
    // One extraction and one classification for the single refreshed network; the networks left
    // alone cost no call.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.model, "Local: llama3");
    EXPECT_NE(calls[0].prompt_text().find("Carol met Dora"), std::string::npos) << calls[0].prompt_text();
    EXPECT_EQ(calls[0].prompt_text().find("Alice met Bob"), std::string::npos) << "only the changed segment";
    EXPECT_EQ(calls[0].prompt_text().find("/tmp/notes.txt"), std::string::npos) << "no path reaches a model";
    EXPECT_NE(calls[1].prompt_text().find("Carol is a town."), std::string::npos) << "the RAG entry's text";
}

// The refresh runs no calendar code: a "calendar" network keeps the places
// its calendar gave the unchanged segments, and marks the changed one as not
// placed by the calendar (evenly, at its index) for the window to place.
TEST_F(NetworkRefreshTest, ACalendarNetworkKeepsThePlacesOfItsUnchangedSegments) {
    json network = saved_network("Calendar", {"notes"});
    for (json& segment : network["segments"]) {
        // Puts the places far from the segment indexes 0 and 1, so that a kept place cannot be
        // mistaken for a newly computed one. The first segment, at 0, becomes 700.5 - 0 * 100 =
        // 700.5, the value expected after the refresh.
        segment["position"] = 700.5 - segment["position"].get<double>() * 100;
        segment["position_type"] = "calendar";
    }
    network["build_metadata"]["spacing_mode"] = "calendar";
    ASSERT_EQ(network["segments"].size(), 2u);
    ASSERT_TRUE(store._save_networks_list({network}, {}, ""));
    script_answers();

    EXPECT_EQ(refresh("notes"), std::vector<std::string>{"Calendar"});
    const json updated = stored(0);
    EXPECT_EQ(updated["build_metadata"]["spacing_mode"], "calendar");
    ASSERT_EQ(updated["segments"].size(), 2u);
    EXPECT_EQ(updated["segments"][0]["content_hash"], network["segments"][0]["content_hash"]);
    EXPECT_EQ(updated["segments"][0]["position"], 700.5);
    EXPECT_EQ(updated["segments"][0]["position_type"], "calendar");
    EXPECT_NE(updated["segments"][1]["content_hash"], network["segments"][1]["content_hash"]);
    EXPECT_EQ(updated["segments"][1]["position"], 1.0);
    EXPECT_EQ(updated["segments"][1]["position_type"], "even");
}

TEST_F(NetworkRefreshTest, NothingToDoWritesNothing) {
    struct Case {
        const char* what;
        std::vector<json> networks;
        std::string key;
    };
    // The same text that saved_network cuts, so the comparison finds no changed segment although
    // the network does use the entry.
    cabinet.set("unchanged", OLD_NOTES);
    json unchanged = saved_network("Unchanged", {"unchanged"});
    const std::vector<Case> cases = {
        {"no networks", {}, "notes"},
        {"no network uses the entry", {saved_network("Other", {"elsewhere"})}, "notes"},
        {"no source keys", {saved_network("Empty", {})}, "notes"},
        {"the source did not change", {unchanged}, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store._save_networks_list(c.networks));
        int notices = 0;
        // Connected after the save that sets up the case, so a notice from that save is not
        // counted.
        auto connection = store.changed.connect([&](const std::vector<std::string>&) { ++notices; });
        EXPECT_TRUE(refresh(c.key).empty());
        EXPECT_EQ(notices, 0);
        // The router is shared by the cases and no replies are queued: a call made in one case
        // would also show in those after it.
        EXPECT_TRUE(router.generate_calls().empty());
    }
}

// The store is let go during the model calls; a network saved again or
// deleted meanwhile keeps what the store holds, the others are written back.
TEST_F(NetworkRefreshTest, ChangesMadeDuringTheModelCallsWin) {
    // meanwhile runs on the test's thread while the worker is held in its first model call;
    // written lists the names the refresh should then report, and check looks at what the other
    // change left behind.
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        std::vector<std::string> written;
        std::function<void()> check;
    };
    const json first = saved_network("First", {"notes"});
    const json second = saved_network("Second", {"notes"});
    json second_saved_again = second;
    second_saved_again["full_text"] = "edited in the window";
    const std::vector<Case> cases = {
        {"a settings save",
         [&] {
             // This touches the store but neither network record, so it must not keep the refresh
             // from writing both.
             ASSERT_TRUE(store._save_type_colors({{"People", "#000000"}}));
         },
         {"First", "Second"},
         [&] { EXPECT_EQ(store._load_type_colors().at("People"), "#000000"); }},
        {"the second deleted",
         [&] { ASSERT_TRUE(store._save_networks_list({first})); },
         {"First"},
         [&] { EXPECT_EQ(store._load_saved_networks().size(), 1u); }},
        {"the second saved again",
         [&] {
             ASSERT_TRUE(store._save_networks_list({first, second_saved_again}));
         },
         {"First"},
         [&] { EXPECT_EQ(stored(1), second_saved_again); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store._save_networks_list({first, second}));
        for (int i = 0; i < 2; ++i) script_answers();
        // Calls add up over the cases, so the wait below is for one more than were made before
        // this one. Holding the router before the thread starts makes sure the worker cannot run
        // past its first call.
        const size_t calls_before = router.generate_calls().size();
        router.hold();
        std::vector<std::string> written;
        std::thread worker([&] { written = refresh("notes"); });
        router.wait_for_calls(calls_before + 1);
        ASSERT_TRUE(core::entity_store_lock().try_lock()) << "the lock is let go during the model call";
        // Given back at once, as the worker needs the lock again to write its results.
        core::entity_store_lock().unlock();
        c.meanwhile();
        router.release();
        // The worker fills written, so it is read only after the join.
        worker.join();
        EXPECT_EQ(written, c.written);
        EXPECT_NE(stored(0), first) << "the first network is refreshed";
        c.check();
    }
}

TEST_F(NetworkRefreshTest, CancelledRefreshWritesNothing) {
    ASSERT_TRUE(store._save_networks_list({saved_network("First", {"notes"})}));
    const json before = store._load_entity_networks_data();
    script_answers();
    // Set on this thread and read on the worker, hence atomic.
    std::atomic<bool> cancel{false};
    router.hold();
    // Starts out non-empty, so an empty list afterwards proves that the refresh returned and
    // reported nothing.
    std::vector<std::string> written{"not run"};
    std::thread worker([&] { written = refresh("notes", [&] { return cancel.load(); }); });
    router.wait_for_calls(1);
    // Set before the release, so the request is already cancelled when the held call gets its
    // answer.
    cancel = true;
    router.release();
    worker.join();
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(store._load_entity_networks_data(), before);
}

}  // namespace
