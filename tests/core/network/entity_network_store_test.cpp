/*
 * Exercises the entity network store against real files in a temporary folder, along with two
 * helpers, one that picks type colours and one that takes the plain text out of an entry. Most
 * tests follow one path: write or save a file, act through a store object, then compare the bytes
 * on disk with one dump of the expected tree at an indent of two. Because the text is compared and
 * not just the parsed data, a save that copies unchanged parts must still lay them out as a whole
 * dump would. The tests also cover caching, the lock that store objects share, change notices, and
 * records the store cannot read, which must survive saves unchanged. The large fixtures repeat the
 * small cases on a file of more than a megabyte.
 */
#include "core/network/entity_network_store.h"
#include "core/network/network_session.h"

#include "fakes/store_lock_holder.h"
#include "fakes/test_files.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core::EntityNetworkStore;
using support::json;
using testkit::read_json;
using testkit::read_text;

// GoogleTest builds a new fixture for each test, so a test starts with an empty folder, no store
// file and a store that has read nothing.
class EntityStoreTest : public ::testing::Test {
  protected:
    // Must stay the first member: path is built from it and store from path, and members are
    // initialised in the order of their declaration. Destruction runs the other way, so the store
    // goes before the folder object does.
    testkit::TempDir dir{"velmora_entity_store_"};
    std::string path = (dir.path() / core::ENTITY_NETWORKS_FILE).string();
    EntityNetworkStore store{path};

    // Finds the files that a save set aside. Calling rfind with position 0 can match only at the
    // start of the name, so this is a prefix test and whatever follows the dash is left open.
    std::vector<fs::path> corrupt_copies() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("entity_networks.json.corrupt-", 0) == 0)
                out.push_back(entry.path());
        return out;
    }
};

// Builds a record that readable_network accepts, with the members the store models present and
// mostly empty. The text lets a test make two records of one name that still compare as different.
// The source key "notes" is what the refresh tests select by.
json network(const std::string& name, const std::string& text = "") {
    return json{{"name", name},
                {"nodes", json::array()},
                {"edges", json::array()},
                {"classification", json::object()},
                {"full_text", text},
                {"segments", json::array()},
                {"build_metadata", json{{"source_keys", json::array({"notes"})}}}};
}

TEST_F(EntityStoreTest, MissingFileReadsAsDefaultsAndFirstSaveWritesThemBesideItsKey) {
    // The reads come first and the existence check after them, so a read that created the file as
    // a side effect would fail here.
    EXPECT_EQ(store._load_entity_networks_data(), json({{"networks", json::array()},
                                                        {"exclude_entities", json::array()},
                                                        {"rag_source_key", ""},
                                                        {"type_colors", json::object()}}));
    EXPECT_TRUE(store._load_saved_networks().empty());
    EXPECT_EQ(store._load_rag_source_key(), "");
    EXPECT_FALSE(store._load_custom_calendar());
    EXPECT_EQ(store.get_entity_model(), orvex::entities::builtin_entity_model());
    EXPECT_FALSE(fs::exists(path)) << "reads never create the file";

    // The two arguments left out show up below as an empty label_extract_regex and a false
    // use_llm_extract: the record is written in full, not just with the members that were given.
    ASSERT_TRUE(store._save_custom_calendar("Regnal years", "def f(x): pass"));
    const json expected = {{"networks", json::array()},
                           {"exclude_entities", json::array()},
                           {"rag_source_key", ""},
                           {"type_colors", json::object()},
                           {"custom_calendar",
                            {{"description", "Regnal years"},
                             {"generated_code", "def f(x): pass"},
                             {"label_extract_regex", ""},
                             {"use_llm_extract", false}}}};
    // Compares text, not trees, so the indent, the order of the keys and the escapes are part of
    // what a save has to keep.
    EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
}

// Each save changes its own key and leaves every other one as the file held it.
TEST_F(EntityStoreTest, EverySaveChangesOnlyItsOwnKey) {
    // Each key holds something other than its default, so a save that reset a neighbouring key to
    // the default would show. The calendar has a description alone, so the calendar case also
    // proves that the record is replaced as a whole and not merged.
    const json start = {{"networks", json::array({network("Court")})},
                        {"exclude_entities", json::array({"the King"})},
                        {"rag_source_key", "ref"},
                        {"type_colors", {{"People", "#112233"}}},
                        {"custom_calendar", {{"description", "d"}}},
                        {"entity_model", {{"types", json::array({"A"})}}}};
    struct Case {
        const char* what;
        std::function<bool()> save;
        const char* key;
        json value;
    };
    // The key and value say what the one changed member must become. The rag key case saves an
    // empty text over "ref": empty is a value to be stored, not a request to leave the key alone
    // or to remove it.
    const std::vector<Case> cases = {
        {"networks", [&] { return store._save_networks_list({network("Fleet")}); }, "networks",
         json::array({network("Fleet")})},
        {"rag key", [&] { return store._save_rag_source_key(""); }, "rag_source_key", ""},
        {"exclude list",
         [&] {
             return store._save_exclude_list({"a", "b"});
         },
         "exclude_entities", json::array({"a", "b"})},
        {"type colours",
         [&] {
             return store._save_type_colors({{"Places", "#00FF00"}});
         },
         "type_colors", json{{"Places", "#00FF00"}}},
        {"calendar", [&] { return store._save_custom_calendar("c", "code", "^\\d+", true); },
         "custom_calendar",
         json{{"description", "c"},
              {"generated_code", "code"},
              {"label_extract_regex", "^\\d+"},
              {"use_llm_extract", true}}},
        {"entity model",
         [&] {
             return store._save_entity_model({"X", "Y"}, "", "extract");
         },
         "entity_model",
         json{{"types", {"X", "Y"}}, {"classification_system", ""}, {"extract_system", "extract"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the full starting file back before each case, so no case sees what an earlier one
        // saved. The same store object is used throughout, so it also has to notice that the file
        // under it was replaced.
        testkit::write_text(path, support::dump_json(start, 2));
        ASSERT_TRUE(c.save());
        json expected = start;
        expected[c.key] = c.value;
        EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
    }
}

TEST_F(EntityStoreTest, ReadsGiveBackWhatWasSaved) {
    // One call writes three keys here: the networks, the exclude list and the rag source key. The
    // last two are optional, and other tests leave them out.
    ASSERT_TRUE(
        store._save_networks_list({network("Zürich talks", "Ærø — 東京")}, {{"Ødegaard"}}, "src > a"));
    ASSERT_TRUE(store._save_type_colors({{"People", "#010203"}}));
    ASSERT_TRUE(store._save_entity_model({"Ships"}, "", "find ships"));
    // Looks at the raw text, because a parsed comparison would treat a raw letter and its escape
    // as the same string.
    const std::string text = read_text(path);
    EXPECT_NE(text.find("\"Z\\u00fcrich talks\""), std::string::npos) << "non-ASCII as \\u escapes";
    EXPECT_EQ(text.find("ü"), std::string::npos);

    // A second store object has to parse the file, so these checks cover what reached the disk and
    // not what the saving object remembers.
    EntityNetworkStore fresh(path);  // no cache of this file yet
    ASSERT_EQ(fresh._load_saved_networks(), std::vector<json>{network("Zürich talks", "Ærø — 東京")});
    EXPECT_EQ(fresh._load_exclude_list(), std::vector<std::string>{"Ødegaard"});
    EXPECT_EQ(fresh._load_rag_source_key(), "src > a");
    EXPECT_EQ(fresh._load_type_colors(), (std::map<std::string, std::string>{{"People", "#010203"}}));
    const auto model = fresh.get_entity_model();
    EXPECT_EQ(model.types, std::vector<std::string>{"Ships"});
    EXPECT_EQ(model.classification_system, orvex::entities::POOPE_SYSTEM)
        << "an empty prompt is the built-in one";
    EXPECT_EQ(model.extract_system, "find ships");
}

TEST_F(EntityStoreTest, StoredEntityModelCountsOnlyWithTypes) {
    // A stored model counts as a whole or not at all. The first two cases carry an extract_system
    // of "x", which must not be mixed into the built-in model when the types are empty or absent,
    // and one type that is no text rejects the whole list.
    const std::vector<std::pair<const char*, json>> ignored = {
        {"empty types", {{"types", json::array()}, {"extract_system", "x"}}},
        {"no types", {{"extract_system", "x"}}},
        {"types not a list", {{"types", "People"}}},
        {"a type that is no text", {{"types", {"People", 3}}}},
        {"not a record", json::array({"People"})},
    };
    // A file that does not parse gives the built-in model too, and the same store then has to pick
    // up the well-formed files written in the loop.
    testkit::write_text(path, "{not json");
    EXPECT_EQ(store.get_entity_model(), orvex::entities::builtin_entity_model());
    for (const auto& [what, model] : ignored) {
        SCOPED_TRACE(what);
        testkit::write_text(path, support::dump_json(json{{"entity_model", model}}));
        EXPECT_EQ(store.get_entity_model(), orvex::entities::builtin_entity_model());
    }
}

// While another thread holds the store (a save under way), the names of the
// "Load network" list, the type colours and the entity model come from what
// the store last read or wrote, without waiting for it; a save's own list
// is the one read after it.
TEST_F(EntityStoreTest, TheListAndTheLooksReadWhileTheStoreIsHeldAreTheLastOnesRead) {
    // The null last argument takes the place of the error text that other tests pass, so a save
    // can be made without asking for the reason of a failure.
    ASSERT_TRUE(core::store_network(store, network("A"), "A", {}, nullptr));
    ASSERT_TRUE(core::store_network(store, network("B"), "B", {}, nullptr));
    ASSERT_TRUE(store._save_type_colors({{"People", "#112233"}}));
    ASSERT_TRUE(store._save_entity_model({"People", "Ships"}, "sort them", "find them"));
    // The delete comes last among the changes, so the names kept for later must follow it: a list
    // remembered from before would still hold "A".
    ASSERT_TRUE(core::remove_network(store, "A", {}, nullptr));
    // These reads run before the lock is taken, and their results are what the reads under the
    // lock are compared with.
    const std::vector<std::string> names = store._load_network_names();
    ASSERT_EQ(names, std::vector<std::string>{"B"});
    const auto colours = store._load_type_colors();
    const orvex::entities::EntityModel model = store.get_entity_model();
    ASSERT_EQ(model.types, (std::vector<std::string>{"People", "Ships"}));
    // From here on the store is held elsewhere. Anything that needed the lock would have to wait
    // for it to be let go.
    testkit::StoreLockHolder busy;
    EXPECT_EQ(store._load_network_names(), names);
    EXPECT_EQ(store._load_type_colors(), colours);
    EXPECT_EQ(store.get_entity_model(), model);
    // Checked after the three reads: the holder still having the lock at this point is the proof
    // that none of them waited for it.
    EXPECT_TRUE(busy.holding()) << "a read waited for the store";
}

// A file written by another program after this store read it is read again.
TEST_F(EntityStoreTest, AFileChangedOutsideIsReadAgain) {
    ASSERT_TRUE(store._save_rag_source_key("first"));
    EXPECT_EQ(store._load_rag_source_key(), "first");
    // The new value differs from the first in length as well as in content, so the file changes in
    // size even if both writes fall within one tick of the file clock.
    testkit::write_text(path, support::dump_json(json{{"rag_source_key", "second, longer"}}, 2));
    EXPECT_EQ(store._load_rag_source_key(), "second, longer");
}

// A store that does not parse or holds no object reads as the defaults, stays
// where it is until a save, and is then moved aside, never written over.
TEST_F(EntityStoreTest, UnreadableStoreIsMovedAsideBeforeTheFirstWrite) {
    // The damage sits at different depths: at the top level, inside a list of networks, inside one
    // network, and after a complete object. Where a whole network "A" comes before the damage it
    // is not rescued; the file as a whole reads as the defaults. In the bracket case a brace
    // stands where the list of nodes needs its closing bracket.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"not JSON", "{\"networks\": [ {\"name\": \"cut off"},
        {"a list", "[{\"name\": \"Court\"}]"},
        {"a text", "\"networks\""},
        {"empty", ""},
        {"a network cut off after a whole one",
         "{\n  \"networks\": [\n    {\n      \"name\": \"A\"\n    },\n    {\n      \"name\": \"B\",\n"
         "      \"nodes\": ["},
        {"a bracket that does not close its list deep in a network",
         "{\"networks\": [{\"name\": \"A\"}, {\"name\": \"B\", \"nodes\": [{\"id\": 1}}]}], "
         "\"rag_source_key\": \"\"}"},
        {"a stray byte in a network's text", "{\"networks\": [{\"name\": \"A\xff\"}]}"},
        {"text after the object", "{\"networks\": []} {}"},
    };
    // Every save moves it aside: a setting's, the window's save of a network and its delete.
    const std::vector<std::tuple<const char*, std::function<bool()>, json>> saves = {
        {"a setting", [&] { return store._save_exclude_list({"Bob"}); }, json::array()},
        {"the window's save", [&] { return core::store_network(store, network("A"), "A", {"Bob"}, nullptr); },
         json::array({network("A")})},
        {"a delete", [&] { return core::remove_network(store, "A", {"Bob"}, nullptr); }, json::array()},
    };
    // Eight damaged files times three ways of saving make 24 rounds on the same store object,
    // which has to find the new damage although its own last save left a good file.
    for (const auto& [what, bytes] : bad) {
        for (const auto& [save_what, save, networks] : saves) {
            SCOPED_TRACE(std::string(what) + ", " + save_what);
            // Copies of earlier rounds are removed first, so the count of one below speaks for
            // this round alone.
            for (const auto& copy : corrupt_copies()) fs::remove(copy);
            testkit::write_text(path, bytes);
            // The reads run before the save on purpose. They must give the defaults without moving
            // or changing the file, since only a save may set it aside.
            EXPECT_TRUE(store._load_saved_networks().empty());
            EXPECT_EQ(store._load_exclude_list(), std::vector<std::string>{});
            EXPECT_EQ(read_text(path), bytes) << "reads leave it alone";

            // Starts capturing after the reads, so the line that names the copy has to come from
            // the save.
            support::LogCapture log;
            ASSERT_TRUE(save());
            const auto copies = corrupt_copies();
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(read_text(copies[0]), bytes);
            EXPECT_TRUE(log.contains(copies[0].string())) << "a console line names the copy";
            // The new file is built from the defaults plus what this save brought, with nothing
            // taken over from the damaged one. The delete of "A" succeeds although there is no
            // such network to remove, and still writes its exclude list.
            EXPECT_EQ(read_json(path), json({{"networks", networks},
                                             {"exclude_entities", json::array({"Bob"})},
                                             {"rag_source_key", ""},
                                             {"type_colors", json::object()}}));
        }
    }
}

// Members and records the program does not model, or cannot read, are written
// back as they were read by every save.
TEST_F(EntityStoreTest, WhatTheProgramCannotReadIsWrittenBackAsRead) {
    json court = network("Court");
    court["layout_hint"] = {{"zoom", 2.5}};
    // Seven records, of which the ones at places 0 and 4 are readable. The others fail in
    // different ways: a number, a text, nodes that are no list, a node that is no object, and a
    // classification whose value is no text. The unknown member future_setting and the layout_hint
    // inside Court stand for data the program does not model.
    const json stored = {
        {"networks", json::array({court,
                                  42,
                                  {{"name", "Odd"}, {"nodes", {{"a", 1}}}},
                                  "text",
                                  network("Fleet"),
                                  {{"name", "Odd node"}, {"nodes", {7}}},
                                  {{"name", "Odd type"}, {"classification", {{"Bob", 1}}}}})},
        {"exclude_entities", json::array()},
        {"rag_source_key", ""},
        {"type_colors", json::object()},
        {"future_setting", {{"deep", json::array({1, "two", nullptr})}}},
    };
    testkit::write_text(path, support::dump_json(stored, 2));

    // A save of a setting does not touch the networks, so the text must match to the byte,
    // unreadable records included.
    ASSERT_TRUE(store._save_rag_source_key("ref"));
    json expected = stored;
    expected["rag_source_key"] = "ref";
    EXPECT_EQ(read_text(path), support::dump_json(expected, 2));

    // The window saves what it read less one readable network and plus another;
    // the records it cannot read keep their places.
    std::vector<json> readable;
    // The list loaded from the store contains the unreadable records too, which is why the filter
    // asks readable_network before it looks up the name: a record such as 42 has no members to
    // look up.
    for (const json& record : store._load_saved_networks())
        if (core::readable_network(record) && record["name"] != "Fleet") readable.push_back(record);
    ASSERT_EQ(readable, std::vector<json>{court});
    readable.push_back(network("Harbour"));
    ASSERT_TRUE(store._save_networks_list(readable));
    // The readable records saved fill the places that readable ones had, in order. Court and
    // Harbour go to places 0 and 4, so Harbour lands where Fleet was, and the five unreadable
    // records stay where they were although the caller did not pass them.
    expected["networks"] = json::array({court,
                                        42,
                                        {{"name", "Odd"}, {"nodes", {{"a", 1}}}},
                                        "text",
                                        network("Harbour"),
                                        {{"name", "Odd node"}, {"nodes", {7}}},
                                        {{"name", "Odd type"}, {"classification", {{"Bob", 1}}}}});
    EXPECT_EQ(read_json(path), expected);
}

// A file another program wrote, in its own layout, is written back as one
// dump of what it holds; the networks in the store's layout keep their bytes.
// The same store then reads and changes the networks as the file held them.
TEST_F(EntityStoreTest, ASaveWritesWhatAWholeDumpOfTheFileWrites) {
    json court = network("Court", "Zürich — 東京 😀 \"quoted\"\ttab");
    court["nodes"] = json::array({{{"id", "Zoë"}, {"x", 0.1}, {"y", -2.5e-7}, {"n", 123456789012}}});
    court["layout_hint"] = {{"zoom", 2.5}, {"empty", json::object()}, {"none", json::array()}};
    // The two numbers passed below are an indent of two and a depth of two, because a network sits
    // inside the list inside the top object. The text begins at the brace without leading blanks;
    // the last case adds those four itself.
    std::string court_text;  // as the store lays out a network
    support::append_json(court_text, court, 2, 2);
    struct Case {
        const char* what;
        std::string file;
    };
    // Each file is valid for the parser but differs in something that a copy of its bytes would
    // carry over: the indent, raw letters and optional escapes, the spelling of numbers, or a
    // repeated member. Only a network already in the store's layout may be copied as it is; the
    // rest has to be laid out again.
    const std::vector<Case> cases = {
        {"the store's layout",
         support::dump_json(json{{"networks", json::array({court, network("Fleet"), 42})},
                                 {"rag_source_key", ""},
                                 {"future", {{"deep", json::array({1, "two"})}}}},
                            2)},
        {"indent of four",
         "{\n    \"networks\": [\n        {\n            \"name\": \"Fleet\"\n        }\n    ]\n}"},
        {"one line, raw UTF-8 and other escapes",
         "{\"networks\":[{\"name\":\"Z\xc3\xbcrich\",\"full_text\":\"a\\/b \\u00FC \\u0041\"}],\"x\":1}"},
        {"numbers written otherwise",
         "{\"networks\": [{\"name\": \"N\", \"v\": [1E2, 1.50, -0, 12345678901234567890]}]}"},
        {"a member given twice",
         "{\"networks\": [{\"name\": \"First\", \"nodes\": [], \"name\": \"Second\"}]}"},
        {"Python's Infinity", "{\"networks\": [{\"name\": \"R\", \"edges\": [{\"weight\": Infinity}]}]}"},
        {"networks that are no list", "{\"networks\": {\"a\": 1}, \"rag_source_key\": \"x\"}"},
        {"the networks in the store's layout among others",
         "{\"rag_source_key\": \"\", \"networks\": [\n    " + court_text + ",\n    {\"name\":\"Odd\"}\n  ]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::write_text(path, c.file);
        // The expected tree comes from the same parser the program uses, so the test does not
        // decide for itself what a repeated member or Infinity turns into. It demands only that
        // the save agrees with a whole parse and dump.
        json expected = *support::parse_json(c.file);
        EntityNetworkStore fresh(path);
        // Saves a setting that has nothing to do with the networks, so whatever happens to their
        // text comes from rewriting the file and not from editing them.
        ASSERT_TRUE(fresh._save_type_colors({{"People", "#010203"}}));
        if (!expected.contains("networks")) expected["networks"] = json::array();
        if (!expected.contains("exclude_entities")) expected["exclude_entities"] = json::array();
        if (!expected.contains("rag_source_key")) expected["rag_source_key"] = "";
        expected["type_colors"] = {{"People", "#010203"}};
        const std::string written = read_text(path);
        EXPECT_EQ(written, support::dump_json(expected, 2));
        // Holds for the two cases that begin with Court in the store's own layout. Its text must
        // appear in the result unbroken, numbers and escapes included.
        if (expected["networks"].is_array() && expected["networks"].size() > 0 &&
            expected["networks"][0] == court) {
            EXPECT_NE(written.find(court_text), std::string::npos);
        }

        // The same store object is asked after its own save, so what it keeps in memory must agree
        // with what it just wrote, both as loaded data and as seen through inspect.
        EXPECT_EQ(fresh._load_entity_networks_data(), expected);
        fresh.inspect([&](const json& data) { EXPECT_EQ(data["networks"], expected["networks"]); });
        // The case whose networks are an object ends here, since there is no list to append to.
        if (!expected["networks"].is_array()) continue;
        // Returning true from the callback asks for the change to be written. The networks must be
        // present as real trees here, even if the save before handled them as text.
        ASSERT_TRUE(fresh.update([](json& data) {
            data["networks"].push_back(network("Added"));
            return true;
        }));
        expected["networks"].push_back(network("Added"));
        EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
        // Read through a new object, so the result comes from the disk and not from the cache of
        // the one that wrote it.
        EXPECT_EQ(EntityNetworkStore(path)._load_saved_networks(),
                  std::vector<json>(expected["networks"].begin(), expected["networks"].end()));
    }
}

// Records of every kind the window's save, its delete and the refresh meet:
// readable ones (two of one name, one without a name, one with members the
// program does not model) among records the program cannot read.
const char* const MIXED_NETWORKS = R"([
  {"name": "Court", "nodes": [{"id": "Zoë"}], "edges": [], "classification": {"Zoë": "People"},
   "full_text": "Zürich", "segments": [], "build_metadata": {"source_keys": ["notes"]}, "layout_hint": {"zoom": 2.5}},
  42,
  {"name": "Odd", "nodes": {"a": 1}},
  "text",
  {"name": "Fleet", "nodes": [{"id": "A"}, {}], "build_metadata": {"source_keys": ["notes", "other"]}},
  {"name": "Odd node", "nodes": [{"id": "A"}, 7]},
  {"name": "Odd type", "classification": {"Bob": "People", "Eve": 1}},
  {"name": 5},
  {"name": "Fleet", "segments": [{}], "classification": {"A": "People"}, "build_metadata": null},
  {"name": "Unknown keys", "extra": {"deep": [1, "two", null]}, "build_metadata": {"source_keys": ["other"]}},
  {"nodes": [], "name": null}
])";

// The window's save and delete of a network, on a store in the store's
// layout, in another layout, and after its networks were read as trees:
// the readable records of the name go, the saved one comes last, and the
// records the program cannot read keep their places, each once.
TEST_F(EntityStoreTest, WindowSaveAndDeleteKeepWhatTheProgramCannotReadInPlace) {
    // By place in the list, the readable records are 0 Court, 4 and 8 Fleet, 9 Unknown keys and 10
    // without a name. Places 1, 2, 3, 5, 6 and 7 cannot be read. The numbers in the cases below
    // refer to these places.
    const json stored = *support::parse_json(MIXED_NETWORKS);
    const json fleet = network("Fleet", "saved again");
    // Builds an expected list out of the stored records by their places and, for a save, puts the
    // new network at the end.
    const auto pick = [&](std::initializer_list<int> places, const json* last) {
        json list = json::array();
        for (int place : places) list.push_back(stored[static_cast<size_t>(place)]);
        if (last) list.push_back(*last);
        return list;
    };
    struct Case {
        const char* what;
        int indent;
        bool trees_first;
        bool save;  // else the delete
        json networks;
    };
    // Traced for the save: the readable places are 0, 4, 8, 9 and 10. Dropping both Fleets leaves
    // 0, 9 and 10, and the saved one comes last. These four fill the readable places in order, so
    // record 9 moves up to place 4 while 5, 6 and 7 stay put, and record 10 and the new Fleet
    // follow. The delete gives the same list without the last entry.
    const Case cases[] = {
        {"save, the store's layout", 2, false, true, pick({0, 1, 2, 3, 9, 5, 6, 7, 10}, &fleet)},
        {"save, indent of four", 4, false, true, pick({0, 1, 2, 3, 9, 5, 6, 7, 10}, &fleet)},
        {"save after a read of the trees", 2, true, true, pick({0, 1, 2, 3, 9, 5, 6, 7, 10}, &fleet)},
        {"delete, the store's layout", 2, false, false, pick({0, 1, 2, 3, 9, 5, 6, 7, 10}, nullptr)},
        {"delete, indent of four", 4, false, false, pick({0, 1, 2, 3, 9, 5, 6, 7, 10}, nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json file = {{"networks", stored}, {"future", {{"kept", true}}}};
        testkit::write_text(path, support::dump_json(file, c.indent));
        EntityNetworkStore fresh(path);
        // Collects the names of each notice, so that the number of notices and the content of the
        // second can both be checked at the end.
        std::vector<std::vector<std::string>> notices;
        auto connection =
            fresh.changed.connect([&](const std::vector<std::string>& names) { notices.push_back(names); });
        // Reading the networks as trees first puts the store in another state before the save. The
        // size also shows that unreadable records are part of what this load returns.
        if (c.trees_first) {
            ASSERT_EQ(fresh._load_saved_networks().size(), stored.size());
        }
        std::string error;
        // The text "ignored" differs from the name inside the record, yet the expected list has
        // lost both Fleets: the record's own name decides what is replaced.
        ASSERT_TRUE(c.save ? core::store_network(fresh, fleet, "ignored", {"Zed"}, &error)
                           : core::remove_network(fresh, "Fleet", {"Zed"}, &error))
            << error;
        // The file began without three of the default keys. The save supplies them and keeps the
        // unknown member "future" as it was.
        json expected = file;
        expected["networks"] = c.networks;
        expected["exclude_entities"] = json::array({"Zed"});
        expected["rag_source_key"] = "";
        expected["type_colors"] = json::object();
        EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
        // The next save in the same store: one more network, named alone in its notice.
        ASSERT_TRUE(core::store_network(fresh, network("Harbour"), "Harbour", {"Zed"}, &error)) << error;
        expected["networks"].push_back(network("Harbour"));
        EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
        EXPECT_EQ(EntityNetworkStore(path)._load_entity_networks_data(), expected);
        EXPECT_EQ(fresh._load_entity_networks_data(), expected);
        // One notice per save. The second names Harbour alone, so the comparison starts from what
        // the first save wrote and not from the file as first read.
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1], std::vector<std::string>{"Harbour"});
    }
}

// The refresh reads the readable networks whose build metadata it takes and
// writes back those still as it read them, in both layouts and after a read
// of the trees.
TEST_F(EntityStoreTest, RefreshReplacesOnlyNetworksStillAsRead) {
    const json stored = *support::parse_json(MIXED_NETWORKS);
    // Three runs: the store's own indent, a foreign indent of four, and the own indent again after
    // the networks were loaded as trees.
    for (const auto& [indent, trees_first] : {std::pair(2, false), std::pair(4, false), std::pair(2, true)}) {
        SCOPED_TRACE(std::to_string(indent) + (trees_first ? ", trees first" : ""));
        const json file = {{"networks", stored}, {"exclude_entities", json::array({"Eve"})}};
        testkit::write_text(path, support::dump_json(file, indent));
        EntityNetworkStore fresh(path);
        if (trees_first) {
            ASSERT_EQ(fresh._load_saved_networks().size(), stored.size());
        }
        json exclude;
        // The first callback chooses by the build metadata alone, and the second is handed the
        // rest of the data in the same call, so the exclude list belongs to the same state of the
        // file as the networks. Court and the first Fleet pass; Unknown keys lists "other" first,
        // and the second Fleet has null metadata.
        const std::vector<json> using_notes = fresh._load_networks_where(
            [](const json& metadata) {
                return metadata.contains("source_keys") && metadata["source_keys"][0] == "notes";
            },
            [&](const json& data) { exclude = data["exclude_entities"]; });
        EXPECT_EQ(using_notes, (std::vector<json>{stored[0], stored[4]}));
        EXPECT_EQ(exclude, json::array({"Eve"}));

        // Simulates a network that changed between the refresh's read and its write: the version
        // claimed as read for Court is one the file does not hold.
        json court_changed = stored[0], fleet_refreshed = stored[4], unnamed = stored[10];
        court_changed["full_text"] = "changed in the window meanwhile";
        fleet_refreshed["full_text"] = "refreshed";
        unnamed["full_text"] = "refreshed too";
        // Each entry gives a name, the record as it was read and its replacement. Court is skipped
        // because the file holds something else. Of the two Fleets the one equal to stored[4] is
        // meant, so the name alone does not decide. A record without a name is addressed by the
        // empty text.
        const std::vector<std::string> written =
            fresh._replace_unchanged_networks({{"Court", court_changed, court_changed},
                                               {"Fleet", stored[4], fleet_refreshed},
                                               {"", stored[10], unnamed}});
        EXPECT_EQ(written, (std::vector<std::string>{"Fleet", ""}));
        json expected = file;
        // A refreshed network keeps its place, unlike one saved by the window, which goes to the
        // end.
        expected["networks"][4] = fleet_refreshed;
        expected["networks"][10] = unnamed;
        expected["rag_source_key"] = "";
        expected["type_colors"] = json::object();
        EXPECT_EQ(read_text(path), support::dump_json(expected, 2));
        EXPECT_EQ(fresh._load_entity_networks_data(), expected);
        // Nothing still as read: nothing written.
        const std::string before = read_text(path);
        // The Fleet at place 4 is now the refreshed one and the second Fleet is a different
        // record, so nothing equals stored[4] any more and the result is empty.
        EXPECT_TRUE(fresh._replace_unchanged_networks({{"Fleet", stored[4], stored[4]}}).empty());
        EXPECT_EQ(read_text(path), before);
    }
}

// A store of a megabyte and more: each network's text is skimmed on a thread
// of its own, and what the window's save, its delete and the refresh need to
// know of a network comes from that skim. The same records go, stay and are
// picked as in a small store. The objects come first: those are the networks
// skimmed side by side.
json large_mixed_networks() {
    // Reordered with the objects first, the places become 0 Court, 1 Odd, 2 and 6 Fleet, 3 Odd
    // node, 4 Odd type, 5 the numeric name, 7 Unknown keys, 8 the one without a name, 9 and 10 the
    // two added here, and 11 and 12 the number and the text.
    const json mixed = *support::parse_json(MIXED_NETWORKS);
    json stored = json::array();
    json others = json::array();
    for (const json& record : mixed) (record.is_object() ? stored : others).push_back(record);
    // Unreadable for a list element or a type that is not the first one.
    stored.push_back(json{{"name", "Odd first node"}, {"nodes", json::array({7, {{"id", "B"}}})}});
    stored.push_back(json{{"name", "Odd first type"}, {"classification", {{"Eve", 1}, {"Bob", "People"}}}});
    for (const json& record : others) stored.push_back(record);
    // The loop adds 18 bytes at a time until it passes 120000, which takes 6667 rounds. In the
    // file the umlaut takes six bytes and each quote two, so every round is 24 bytes and each
    // object gains about 160 kB. The eleven objects come to roughly 1.76 MB. The quotes and
    // escapes also make sure that a scan for the end of a string has to handle them.
    std::string padding;
    while (padding.size() < 120000) padding += "Zürich \"harbour\" ";
    for (json& record : stored)
        if (record.is_object()) record["padding"] = padding;
    return stored;
}

TEST_F(EntityStoreTest, LargeStoreSavesKeepWhatTheProgramCannotReadInPlace) {
    const json stored = large_mixed_networks();
    const json fleet = network("Fleet", "saved again");
    const auto pick = [&](std::initializer_list<int> places) {  // -1: the saved network
        json list = json::array();
        for (int place : places) list.push_back(place < 0 ? fleet : stored[static_cast<size_t>(place)]);
        return list;
    };
    const json file = {{"networks", stored}, {"exclude_entities", json::array({"Eve"})}, {"future", 1}};
    const std::string text = support::dump_json(file, 2);
    // Guards the purpose of the test: were the padding cut down below a megabyte, the cases would
    // pass without touching the path for large files.
    ASSERT_GT(text.size(), size_t{1} << 20);
    json expected = file;
    expected["rag_source_key"] = "";
    expected["type_colors"] = json::object();
    // The file is written anew and a new store object made for each run, so the save and the
    // delete start from the same state with nothing cached.
    for (bool save : {true, false}) {
        SCOPED_TRACE(save ? "the window's save" : "a delete");
        testkit::write_text(path, text);
        EntityNetworkStore fresh(path);
        std::string error;
        ASSERT_TRUE(save ? core::store_network(fresh, fleet, "ignored", {"Zed"}, &error)
                         : core::remove_network(fresh, "Fleet", {"Zed"}, &error))
            << error;
        json after = expected;
        // The readable places are 0, 2, 6, 7 and 8. Without the two Fleets, records 0, 7 and 8
        // remain, and they move into places 0, 2 and 6. The saved Fleet takes place 7, and the
        // unreadable records that follow close up behind it. That makes twelve records after the
        // save and eleven after the delete, from thirteen.
        after["networks"] = save ? pick({0, 1, 7, 3, 4, 5, 8, -1, 9, 10, 11, 12})
                                 : pick({0, 1, 7, 3, 4, 5, 8, 9, 10, 11, 12});
        after["exclude_entities"] = json::array({"Zed"});
        EXPECT_EQ(read_text(path), support::dump_json(after, 2));
    }
    // Two saves that leave the networks alone: one changes a key already in the file, the other
    // adds one that was not there. The large list must come through both unchanged to the byte.
    for (bool calendar : {false, true}) {
        SCOPED_TRACE(calendar ? "the custom calendar" : "a setting");
        testkit::write_text(path, text);
        EntityNetworkStore fresh(path);
        ASSERT_TRUE(calendar ? fresh._save_custom_calendar("moons", "code")
                             : fresh._save_exclude_list({"Zed"}));
        json after = expected;
        if (calendar) {
            after["custom_calendar"] = {{"description", "moons"},
                                        {"generated_code", "code"},
                                        {"label_extract_regex", ""},
                                        {"use_llm_extract", false}};
        } else {
            after["exclude_entities"] = json::array({"Zed"});
        }
        EXPECT_EQ(read_text(path), support::dump_json(after, 2));
    }
    {
        SCOPED_TRACE("the refresh");
        testkit::write_text(path, text);
        EntityNetworkStore fresh(path);
        const std::vector<json> using_notes = fresh._load_networks_where(
            [](const json& metadata) {
                return metadata.contains("source_keys") && metadata["source_keys"][0] == "notes";
            },
            nullptr);
        // Places 0 and 2 here are Court and the first Fleet, the same two records the small store
        // gives at places 0 and 4.
        ASSERT_EQ(using_notes, (std::vector<json>{stored[0], stored[2]}));
        json refreshed = stored[2];
        refreshed["full_text"] = "refreshed";
        EXPECT_EQ(fresh._replace_unchanged_networks({{"Fleet", stored[2], refreshed}}),
                  std::vector<std::string>{"Fleet"});
        json after = expected;
        after["networks"][2] = refreshed;
        EXPECT_EQ(read_text(path), support::dump_json(after, 2));
    }
}

// The "Load network" list's names and the network of a row, read from the
// networks' texts, are what a whole read of the file gives: in both layouts,
// after a read of the trees, on a large store, after the window's save and
// delete in the same store, and after another program wrote the file.
TEST_F(EntityStoreTest, ListedNamesAndARowsNetworkAreThoseOfAWholeRead) {
    // The reference for the list: reads the records through listed_networks and takes each name
    // from its record, so that names and records share the same places.
    const auto listing = [](EntityNetworkStore& from) {
        std::vector<std::string> names;
        std::vector<json> records = core::listed_networks(from);
        for (const json& record : records) names.push_back(core::stored_name(record));
        return std::pair(names, records);
    };
    struct Case {
        const char* what;
        json networks;
        int indent;
        bool trees_first;
    };
    const Case cases[] = {
        {"the store's layout", *support::parse_json(MIXED_NETWORKS), 2, false},
        {"indent of four", *support::parse_json(MIXED_NETWORKS), 4, false},
        {"after a read of the trees", *support::parse_json(MIXED_NETWORKS), 2, true},
        {"a large store", large_mixed_networks(), 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::write_text(path, support::dump_json(json{{"networks", c.networks}}, c.indent));
        EntityNetworkStore fresh(path);
        if (c.trees_first) {
            ASSERT_FALSE(fresh._load_saved_networks().empty());
        }
        // A separate object does the whole read, so that fresh is not brought into that state
        // before its own names are asked for.
        EntityNetworkStore whole(path);
        const auto [names, records] = listing(whole);
        EXPECT_EQ(fresh._load_network_names(), names);
        // Each row's own network, also the second of two of one name.
        for (size_t place = 0; place < names.size(); ++place)
            EXPECT_EQ(fresh._load_network_named(names[place], place), records[place]) << place;
        // A place is a hint that counts if the record there has the name asked for. There are five
        // listed names, so place 5 is past the end, and place 0 below belongs to Court; both fall
        // back to the first Fleet, which is listed at place 1.
        EXPECT_EQ(fresh._load_network_named("Fleet", names.size()), records[1]) << "the first of the name";
        EXPECT_EQ(fresh._load_network_named("Fleet", 0), records[1]) << "a place of another name";
        // Odd is in the file but cannot be read, and Harbour is not there yet. Both give no
        // network, so a caller cannot tell the two apart from this result.
        EXPECT_FALSE(fresh._load_network_named("Odd"));
        EXPECT_FALSE(fresh._load_network_named("Harbour"));

        std::string error;
        // Three changes in a row on the same object: one adds, one removes both Fleets, and one
        // replaces Court and so moves it to the end.
        ASSERT_TRUE(core::store_network(fresh, network("Harbour"), "Harbour", {}, &error)) << error;
        ASSERT_TRUE(core::remove_network(fresh, "Fleet", {}, &error)) << error;
        ASSERT_TRUE(core::store_network(fresh, network("Court", "again"), "Court", {}, &error)) << error;
        EntityNetworkStore from_disk(path);
        EXPECT_EQ(fresh._load_network_names(), listing(from_disk).first);
        // Starts as Court, Fleet, Fleet, Unknown keys and one without a name. Harbour is added
        // last, the Fleets go, and Court is taken out and put back at the end, which leaves it at
        // place 3.
        EXPECT_EQ(fresh._load_network_names(),
                  (std::vector<std::string>{"Unknown keys", "", "Harbour", "Court"}));
        EXPECT_EQ(fresh._load_network_named("Court", 3), network("Court", "again"));

        // Another program's file in its place: the next listing reads it.
        testkit::write_text(path, json{{"networks", json::array({network("Other"), 7})}}.dump());
        // The new file is on one line and also holds a 7, which cannot be read and so does not
        // appear among the names.
        EXPECT_EQ(fresh._load_network_names(), std::vector<std::string>{"Other"});
        EXPECT_EQ(fresh._load_network_named("Other", 0), network("Other"));
    }
}

// Damage anywhere in a large store is found by its skim as by a whole parse:
// the file reads as the defaults and is moved aside by the next save.
TEST_F(EntityStoreTest, LargeUnreadableStoreIsMovedAside) {
    // Damages a well-formed dump in one spot each time. The spots lie in or just after the network
    // called Odd node, in the midst of the file, so that the networks around it are whole.
    const std::string good = support::dump_json(json{{"networks", large_mixed_networks()}}, 2);
    const size_t middle = good.find("\"name\": \"Odd node\"");
    ASSERT_NE(middle, std::string::npos);
    // Searches for the escaped form because the dump writes letters beyond ASCII as escapes.
    // Starting from middle finds the padding of this same network.
    const size_t padding = good.find("Z\\u00fcrich", middle);
    ASSERT_NE(padding, std::string::npos);
    // Finds the end of this network: a closing brace at a depth of four blanks, a comma and the
    // next opening brace. The deeper braces inside a network have more blanks before them and do
    // not match.
    const size_t between = good.find("\n    },\n    {", middle);
    // The line break, four blanks and the brace are six characters, so between + 6 is the comma.
    // The fourth case leaves that one character out by going on at + 7, and the fifth puts a
    // second brace in front of it. The broken escape has a G where a hexadecimal digit is due.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"a control byte in a network's text", good.substr(0, padding) + "\x01" + good.substr(padding)},
        {"a broken escape", good.substr(0, padding) + "\\u12G4" + good.substr(padding)},
        {"cut off in a network", good.substr(0, padding)},
        {"no comma between two networks", good.substr(0, between + 6) + good.substr(between + 7)},
        {"a brace more after a network", good.substr(0, between + 6) + "}" + good.substr(between + 6)},
    };
    for (const auto& [what, bytes] : bad) {
        SCOPED_TRACE(what);
        for (const auto& copy : corrupt_copies()) fs::remove(copy);
        testkit::write_text(path, bytes);
        // The read uses an object of its own, so the save below comes from a store that has not
        // looked at the file before and has to find the damage by itself.
        EXPECT_TRUE(EntityNetworkStore(path)._load_saved_networks().empty());
        EntityNetworkStore fresh(path);
        ASSERT_TRUE(fresh._save_exclude_list({"Bob"}));
        const auto copies = corrupt_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_text(copies[0]), bytes);
        EXPECT_EQ(read_json(path), json({{"networks", json::array()},
                                         {"exclude_entities", json::array({"Bob"})},
                                         {"rag_source_key", ""},
                                         {"type_colors", json::object()}}));
    }
}

// A save refers to the file it replaces until that is renamed over, then lets
// it go on a thread of its own: no descriptor stays open.
TEST_F(EntityStoreTest, SavesLeaveNoDescriptorOpen) {
    // Listing the folder takes a descriptor of its own, which is counted in both measurements and
    // so cancels out.
    const auto open_descriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const size_t before = open_descriptors();
    // Ten rounds of two saves each, so a descriptor kept by every save would add up to a clear
    // difference.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store._save_exclude_list({std::to_string(i)}));
        ASSERT_TRUE(core::store_network(store, network("N" + std::to_string(i)), "", {}, nullptr));
    }
    // The old file is closed on another thread, so the count may lag behind the last save. Checks
    // up to 500 times with 10 ms between, about five seconds, and ends as soon as the count is
    // back.
    for (int wait = 0; wait < 500 && open_descriptors() != before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_descriptors(), before);
    // Each round used a network name of its own, so none replaced another and ten must remain.
    EXPECT_EQ(read_json(path)["networks"].size(), 10u);
}

TEST_F(EntityStoreTest, NetworksThatAreNoListAreNeverReplaced) {
    // The networks are an object keyed by name here, which parses well but is not a shape the
    // store can use. That is different from a damaged file: nothing is moved aside.
    const json stored = {{"networks", {{"Court", network("Court")}}}};
    testkit::write_text(path, support::dump_json(stored, 2));
    const std::string before = read_text(path);
    EXPECT_TRUE(store._load_saved_networks().empty());
    std::string error;
    // Saving a list would destroy data the store cannot read, so the save fails with a reason and
    // the file keeps its bytes.
    EXPECT_FALSE(store._save_networks_list({network("Fleet")}, std::nullopt, std::nullopt, &error));
    EXPECT_NE(error.find("not replaced"), std::string::npos) << error;
    EXPECT_EQ(read_text(path), before);
    // Other settings can still be saved, and the networks object goes back into the file as it
    // was.
    ASSERT_TRUE(store._save_type_colors({{"People", "#000000"}}));
    EXPECT_EQ(read_json(path)["networks"], stored["networks"]);
}

TEST_F(EntityStoreTest, FailedWriteIsReportedAndChangesNothing) {
    // A plain file under the name that the first case uses as a folder. Its content is checked at
    // the end, so a store that cleared the way for itself would be caught.
    const std::string blocked = (dir.path() / "a_file").string();
    testkit::write_text(blocked, "x");
    struct Case {
        const char* what;
        std::string path;
    };
    // Two ways to make the write impossible without changing permissions: a path below a plain
    // file, and a path that is itself an existing folder.
    for (const Case& c : {Case{"folder that is a file", blocked + "/entity_networks.json"},
                          Case{"folder in the file's place", dir.path().string()}}) {
        SCOPED_TRACE(c.what);
        EntityNetworkStore failing(c.path);
        int notices = 0;
        auto connection = failing.changed.connect([&](const std::vector<std::string>&) { ++notices; });
        std::string error;
        EXPECT_FALSE(failing._save_networks_list({network("Court")}, std::nullopt, std::nullopt, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(notices, 0) << "no change notice for a write that failed";
        // The network that could not be written must not stay behind in memory either, so a read
        // after the failure still gives nothing.
        EXPECT_TRUE(failing._load_saved_networks().empty());
    }
    EXPECT_EQ(read_text(blocked), "x");
}

// Saves in a row copy the text of the networks they leave as they were: the
// file is still what one whole dump of its content writes.
TEST_F(EntityStoreTest, SavesInARowWriteWhatAWholeDumpWrites) {
    json edited = network("B", "edited");
    edited["nodes"].push_back({{"id", "Zoë"}, {"label", "Zoë"}, {"type", "People"}});
    // Each step pairs a save with the networks expected after it. In turn they create the file,
    // change just a setting, edit one network and append another, drop some and reverse the order,
    // and empty the list. The steps build on each other, so their order matters.
    const std::vector<std::pair<std::function<bool()>, json>> steps = {
        {[&] {
             return store._save_networks_list({network("A"), network("B"), network("C")});
         },
         json::array({network("A"), network("B"), network("C")})},
        {[&] { return store._save_exclude_list({"x"}); },
         json::array({network("A"), network("B"), network("C")})},
        {[&] {
             return store._save_networks_list({network("A"), edited, network("C"), network("D")});
         },
         json::array({network("A"), edited, network("C"), network("D")})},
        {[&] {
             return store._save_networks_list({network("D"), network("A")});
         },
         json::array({network("D"), network("A")})},
        {[&] { return store._save_networks_list({}); }, json::array()},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(steps[i].first());
        const json file = read_json(path);
        EXPECT_EQ(file["networks"], steps[i].second);
        // Dumps the file's own parsed content and compares it with its text. Together with the
        // check of the networks above, this covers both the content and the layout.
        EXPECT_EQ(read_text(path), support::dump_json(file, 2));
    }
}

// The window's saves, a refresh and a delete in a row on a store that read
// the file: networks laid out by one save are written as they stand by the
// next ones, also once the texts left behind are dropped.
TEST_F(EntityStoreTest, WindowSavesInARowOnTheReadFileWriteWhatAWholeDumpWrites) {
    // A tree kept beside the store. Each step changes it by hand in the way the save should, and
    // check then compares its dump with the file.
    json file = {{"networks", json::array({network("A"), network("B"), network("C")})},
                 {"exclude_entities", json::array()},
                 {"rag_source_key", ""},
                 {"type_colors", json::object()}};
    testkit::write_text(path, support::dump_json(file, 2));
    EntityNetworkStore fresh(path);
    const std::vector<std::string> exclude = {"x"};
    // Set before the first save because store_network writes the exclude list along with the
    // network, so the file has it from the first round on.
    file["exclude_entities"] = exclude;
    auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(read_text(path), support::dump_json(file, 2));
    };
    // Texts of 300 kB saved again and again outweigh the networks kept by far.
    for (int round = 0; round < 8; ++round) {
        // Each round gives B another 300000 letters, so eight rounds write about 2.4 MB of text of
        // which just the last 300 kB are still in use. The letter at the end is not ASCII, so the
        // text also needs escaping.
        const json b = network("B", std::string(300000, static_cast<char>('a' + round)) + "é");
        ASSERT_TRUE(core::store_network(fresh, b, "B", exclude, nullptr));
        // Mirrors what the window's save does: the old B goes and the new one is appended. After
        // the first round the order is A, C, B.
        json& list = file["networks"];
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].is_object() && list[i]["name"] == "B") list.erase(i);
        list.push_back(b);
        check("save " + std::to_string(round));
    }
    // The condition accepts any metadata, and the empty second argument asks for no look at the
    // rest of the data. B is at place 2 after the rounds above.
    const std::vector<json> read = fresh._load_networks_where([](const json&) { return true; }, {});
    ASSERT_EQ(read.size(), 3u);
    json refreshed = read[2];
    refreshed["full_text"] = "refreshed";
    // Replaces a network whose text was laid out by this same store, so the comparison with the
    // record as read has to work on saved texts too, not just on those from the first file.
    ASSERT_EQ(fresh._replace_unchanged_networks({{"B", read[2], refreshed}}),
              (std::vector<std::string>{"B"}));
    file["networks"][2] = refreshed;
    check("refresh");
    ASSERT_TRUE(core::remove_network(fresh, "A", exclude, nullptr));
    // A is still first, since neither the saves of B nor the refresh moved it.
    file["networks"].erase(0);
    check("delete");
    ASSERT_TRUE(core::store_network(fresh, network("D", "new"), "D", exclude, nullptr));
    file["networks"].push_back(network("D", "new"));
    check("save of a new one");
    // Compares the memory of the store that made the saves with a new read of the disk; both must
    // agree with the tree kept by hand.
    EXPECT_EQ(fresh._load_entity_networks_data(), file);
    EXPECT_EQ(EntityNetworkStore(path)._load_entity_networks_data(), file);
}

TEST_F(EntityStoreTest, ChangeNoticeNamesTheNetworksWritten) {
    // Done before the listener is connected, so this save is not counted among the notices below.
    ASSERT_TRUE(store._save_networks_list({network("Same"), network("Changed"), network("Removed")}));
    std::vector<std::vector<std::string>> notices;
    auto connection = store.changed.connect([&](const std::vector<std::string>& names) {
        // Sent after the lock is let go: another thread could take it now.
        bool unlocked = false;
        // The attempt is made on another thread because the question is whether someone else could
        // take the lock. Asking from the thread that runs the listener would not answer that if
        // this thread still held it.
        std::thread([&] {
            unlocked = core::entity_store_lock().try_lock();
            if (unlocked) core::entity_store_lock().unlock();
        }).join();
        EXPECT_TRUE(unlocked);
        notices.push_back(names);
    });

    // Compared with the first save, Same is unchanged, Changed has new text, Added is new and
    // Removed is missing. The notice therefore names three networks, the removed one included, and
    // leaves out Same.
    ASSERT_TRUE(
        store._save_networks_list({network("Same"), network("Changed", "new text"), network("Added")}));
    ASSERT_TRUE(store._save_exclude_list({"x"}));
    {
        // Holds the store across the read and both saves, so no other writer can come between. The
        // notices are put off and joined into one when the hold ends with this block.
        EntityNetworkStore::Hold hold(store);
        auto networks = store._load_saved_networks();
        networks.push_back(network("Held"));
        ASSERT_TRUE(store._save_networks_list(networks));
        ASSERT_TRUE(store._save_rag_source_key("k"));
        EXPECT_EQ(notices.size(), 2u) << "nothing while the hold lasts";
    }
    ASSERT_EQ(notices.size(), 3u);
    // A file written by another program: the next save names every network it held or holds.
    testkit::write_text(path, support::dump_json(json{{"networks", json::array({network("Outside")})}}, 2));
    ASSERT_TRUE(store._save_exclude_list({"y"}));
    ASSERT_EQ(notices.size(), 4u);
    // The networks from the earlier saves are not named, although the other program's file dropped
    // them: the names come from that file and from what this save wrote.
    EXPECT_EQ(notices[3], std::vector<std::string>{"Outside"});
    // The expected names are in alphabetical order and not in the order of the list that was
    // saved.
    EXPECT_EQ(notices[0], (std::vector<std::string>{"Added", "Changed", "Removed"}));
    EXPECT_EQ(notices[1], std::vector<std::string>{}) << "a settings save names no network";
    EXPECT_EQ(notices[2], std::vector<std::string>{"Held"});
}

// Threads that each read the list, add their own network and write it back,
// and others that add to the exclude list the same way, lose nothing.
TEST_F(EntityStoreTest, ManyThreadsReadModifyWriteLoseNoKey) {
    // Eight threads of twelve steps make 96 names, half of them saved as networks and half as
    // excluded names.
    constexpr int THREADS = 8;
    constexpr int EACH = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Half go through a store object of their own on the same file.
            EntityNetworkStore own(path);
            // The threads with odd numbers use their own object and the even ones share the
            // fixture's, so the lock has to work between objects on one file as well as within
            // one.
            EntityNetworkStore& use = t % 2 ? own : store;
            for (int i = 0; i < EACH; ++i) {
                // The thread number and the step make the name unique, so a lost write shows as a
                // missing name and cannot be hidden by an equal one.
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                if (i % 2) {
                    // The hold must cover the load and the save together. Without it, another
                    // thread could save in between, and its network would be overwritten by a list
                    // read before.
                    EntityNetworkStore::Hold hold(use);
                    auto networks = use._load_saved_networks();
                    networks.push_back(network(name));
                    if (!use._save_networks_list(networks)) ++failures;
                } else {
                    // The same read, change and write in one call: the callback works on the
                    // current data, so no hold of its own is needed.
                    const bool ok = use.update([&](json& data) {
                        data["exclude_entities"].push_back(name);
                        return true;
                    });
                    // Failures are counted and checked after the threads have been joined, which
                    // keeps the worker threads free of assertions.
                    if (!ok) ++failures;
                }
                (void)use._load_type_colors();  // readers beside the writers
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const json data = read_json(path);
    std::set<std::string> names;
    for (const json& record : data["networks"]) names.insert(record["name"].get<std::string>());
    for (const json& name : data["exclude_entities"]) names.insert(name.get<std::string>());
    // The set finds a name that was lost. The sum of both lists in the next check finds one that
    // was written twice, which the set would hide.
    EXPECT_EQ(names.size(), static_cast<size_t>(THREADS * EACH));
    EXPECT_EQ(data["networks"].size() + data["exclude_entities"].size(), static_cast<size_t>(THREADS * EACH));
}

TEST(EntityTypeColors, ChosenColourElsePaletteByPlace) {
    std::vector<std::string> types;
    // Eleven types, one more than it takes to go through the palette, so the last one shows where
    // it starts again.
    for (int i = 0; i < 11; ++i) types.push_back("T" + std::to_string(i));
    // The palette goes by the place of the type in the list. T10 is at place 10, and with ten
    // colours 10 modulo 10 is 0, the colour of T0. T1 has a chosen colour, and T2 has an entry
    // that is empty and counts as none.
    const auto colors = core::_get_effective_type_colors(types, {{"T1", "#ABCDEF"}, {"T2", ""}});
    EXPECT_EQ(colors.at("T0"), "#4A90D9");
    EXPECT_EQ(colors.at("T1"), "#ABCDEF");
    EXPECT_EQ(colors.at("T2"), "#50C878") << "an empty colour falls back to the palette";
    EXPECT_EQ(colors.at("T9"), "#FF4500");
    EXPECT_EQ(colors.at("T10"), "#4A90D9") << "the eleventh type starts the palette again";
}

TEST(EntityBodyFromContent, PlainTextOfAnEntry) {
    // A Body element wins over the element around it, the first one if there are two, and its
    // content is kept as it is apart from the blanks at both ends. Without a Body the tags become
    // blanks, so "one<b>two</b>" gives "one two", and the SourcePath and AutoRefresh lines are
    // left out. The last case has both a Body and link markup: inside the Body the markup is
    // ordinary text and stays.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"empty", "", ""},
        {"first Body", "<SourceDoc name='d'>\n<Body>\n  first  \n</Body><Body>second</Body>\n</SourceDoc>",
         "first"},
        {"SourceFile with its link lines",
         "<SourceFile name='n.txt'>\n notes \n</SourceFile>\n<SourcePath>/home/u/n.txt</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "notes"},
        {"tags as blanks, link lines left out",
         "<SourceTable name='t'>a|b\n1|2</SourceTable>\n<SourcePath>gdrive://abc:text/csv</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "a|b\n1|2"},
        {"tags inside the element", "<Source>one<b>two</b></Source>", "one two"},
        {"link markup inside the body is content", "<Body>see <SourcePath>x</SourcePath></Body>",
         "see <SourcePath>x</SourcePath>"},
    };
    for (const auto& [what, content, expected] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(core::_body_from_content(content), expected);
    }
}

}  // namespace
