/*
 * Checks what the network window does apart from drawing: it writes a digest of the graph, gathers
 * source texts, builds and refreshes a network through a language model, and saves the result. A
 * scripted router stands in for the model and hands out its queued answers in order, so a test
 * queues the answer to the extraction before the answer to the classification. Builds and
 * refreshes return their result as a value, and saves go through a store in a temporary folder.
 * The fixtures are set up again for each test, so no test depends on another.
 */
#include "core/network/entity_digest.h"
#include "core/network/network_build.h"
#include "core/network/network_session.h"

#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace entities = orvex::entities;
namespace fs = std::filesystem;
using support::json;

// Copies the id into both fields, so a test that wants a label different from the id has to set it
// afterwards.
entities::EntityNodeRecord node(std::string id, std::string type, std::vector<std::string> mentions = {}) {
    entities::EntityNodeRecord out;
    out.id = id;
    out.label = id;
    out.type = std::move(type);
    out.mentions = std::move(mentions);
    return out;
}

// An empty weight stands for an edge without one, which is different from a weight of 0 in the
// record.
entities::EntityEdgeRecord edge(std::string source, std::string target, std::optional<long long> weight) {
    entities::EntityEdgeRecord out;
    out.source = std::move(source);
    out.target = std::move(target);
    out.weight = weight;
    return out;
}

// ---- the digest ------------------------------------------------------------------------

TEST(EntityDigest, TwoNodesAndAnEdgeWithoutMentionsGiveTenLines) {
    // The heading for mentions is written even when there are none, and the text ends without a
    // line break. With a blank line before each section that makes ten lines.
    const std::string digest = core::_build_llm_digest_text(
        {node("Alice", "People"), node("Lisbon", "Places")}, {edge("Alice", "Lisbon", 2)});
    EXPECT_EQ(digest,
              "# Entity graph (POOPE)\n\n## Entities\n- Alice (People)\n- Lisbon (Places)\n\n"
              "## Relationships (co-occurrence)\n- Alice -- Lisbon (weight: 2)\n\n## Sample mentions");
}

TEST(EntityDigest, LinesOfNamesTypesWeightsAndMentions) {
    const std::string long_mention(230, 'm');
    entities::EntityNodeRecord unnamed = node("", "Objects", {"a lamp"});
    // The helper made the label empty along with the id, so it is set here to show that the digest
    // falls back on the label.
    unnamed.label = "Lamp";
    const std::string digest = core::_build_llm_digest_text(
        {node("Bob", ""), node("Carol", "People", {"one", "two", "three", "four", "five"}),
         node("Dora", "People", {long_mention}), unnamed},
        {edge("Bob", "Carol", std::nullopt)});
    const std::vector<std::string> expected_lines = {
        "- Bob ()",                                         // a node without a type
        "- Bob -- Carol (weight: 0)",                       // an edge without a weight
        "- Carol: \"one\"",                                 // the first two mentions of five
        "- Carol: \"two\"",                                 //
        "- Dora: \"" + std::string(200, 'm') + "\u2026\"",  // a mention cut at 200
        "- Lamp (Objects)",                                 // the label of a node without an id
        "- Lamp: \"a lamp\"",
    };
    // The line break added to both sides lets the digest's last line match and makes a line fail
    // that goes on after the expected text.
    for (const std::string& line : expected_lines)
        EXPECT_NE((digest + "\n").find(line + "\n"), std::string::npos) << line;
    // Only the first two mentions of a node are quoted, so the third must not turn up anywhere.
    EXPECT_EQ(digest.find("three"), std::string::npos);
    EXPECT_FALSE(digest.ends_with("\n"));
    // Without nodes there is no digest at all, not even headings, although an edge is given.
    EXPECT_EQ(core::_build_llm_digest_text({}, {edge("a", "b", 1)}), "");
}

TEST(EntityDigest, CabinetEntryWritesApostrophesAndIsKnownAsADigest) {
    const std::string digest = core::_build_llm_digest_text({node("Alice", "People")}, {});
    const std::string entry = core::digest_entry("Ann's graph", digest);
    // The name sits in an attribute with single quotes, so an apostrophe left as it is would end
    // the attribute early.
    EXPECT_EQ(entry, "<SourceDoc name='Ann&#39;s graph'>\n" + digest + "\n</SourceDoc>");
    EXPECT_TRUE(core::is_digest_entry(entry));
    // Each text breaks one condition: another tag around the digest heading, a body that does not
    // start with that heading, and a further element after the closing tag.
    for (const char* other :
         {"<Body>\n# Entity graph (POOPE)\n</Body>", "<SourceDoc name='notes'>\nDear Ann,\n</SourceDoc>",
          "<SourceDoc name='notes'>\n# Entity graph (POOPE)\n</SourceDoc>\n<SourcePath>/x</SourcePath>"})
        EXPECT_FALSE(core::is_digest_entry(other)) << other;
}

// ---- texts and names ---------------------------------------------------------------------

TEST(NetworkTexts, NamesTypesAndLabels) {
    // The ellipsis is added to 24 kept characters, so a cut label is 25 long while one of exactly
    // 24 is left whole.
    EXPECT_EQ(core::network_button_label(std::string(30, 'n')), std::string(24, 'n') + "\u2026");
    EXPECT_EQ(core::network_button_label(std::string(24, 'n')), std::string(24, 'n'));
    EXPECT_EQ(core::network_button_label(""), "Unnamed");
    // Commas and line breaks both separate names. Blanks are trimmed, empty pieces are dropped and
    // the typed order is kept.
    EXPECT_EQ(core::parse_type_names("  Ships, Ports\n\n Crews ,\n"),
              (std::vector<std::string>{"Ships", "Ports", "Crews"}));
    EXPECT_TRUE(core::parse_type_names(" , \n ").empty());
    // Shows the part after " > " only. Here the ellipsis counts towards the limit: 60 characters
    // become 51 and an ellipsis, while 52 fit as they are.
    EXPECT_EQ(core::picker_label("Letters > " + std::string(60, 'x')), std::string(51, 'x') + "\u2026");
    EXPECT_EQ(core::picker_label("Letters > " + std::string(52, 'x')), std::string(52, 'x'));
    // The number at the start is read and the remark behind it ignored; a text without a number
    // gives level 1.
    EXPECT_EQ(core::header_level_of("-1 (all)"), -1);
    EXPECT_EQ(core::header_level_of("2"), 2);
    EXPECT_EQ(core::header_level_of("two"), 1);
    EXPECT_EQ(core::built_info(0, 0), "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.");
}

TEST(NetworkTexts, ModelPatternsCompileUnderTheWrapperOrAreRefused) {
    std::string error;
    // Blanks and the line break around the pattern are removed before it is tried, as an answer
    // from a model may carry them.
    EXPECT_EQ(core::usable_pattern("  ^## (.+)$ \n", &error), "^## (.+)$");
    // An empty pattern is a valid result that holds an empty text. A refused pattern gives no
    // value, so callers have to tell the two apart.
    EXPECT_EQ(core::usable_pattern("", &error), "");
    EXPECT_FALSE(core::usable_pattern("(unclosed", &error));
    // A refusal comes with its reason in the error text.
    EXPECT_FALSE(error.empty());
}

// ---- the build's sources and text ----------------------------------------------------------

class NetworkBuildSources : public ::testing::Test {
  protected:
    orvex::FileCabinet cabinet;
    // The first two keys are set against the alphabet, so that the cabinet's own order and the
    // sorted order differ and a test can tell which one was used.
    void SetUp() override {
        cabinet.set("b_first", "<Body>\nBeta text.\n</Body>");
        cabinet.set("a_second", "<SourceFile name='a'>\nAlpha text.\n</SourceFile>");
        // This entry and the empty one have no markup around them and therefore must not be
        // offered as sources.
        cabinet.set("plain", "no markup at all");
        cabinet.set("empty", "");
        std::string ten;
        // Ten lines are exactly as many as the header cut removes; the "twelve" entry adds two
        // that have to survive it.
        for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
        cabinet.set("ten", "<Body>\n" + ten + "</Body>");
        cabinet.set("twelve", "<Body>\n" + ten + "line 11\nline 12\n</Body>");
    }
};

TEST_F(NetworkBuildSources, CandidatesAreMarkedEntriesSortedByKey) {
    // Sorted by key here, unlike the joined text, which follows the order in which the entries
    // were set.
    EXPECT_EQ(core::candidate_sources(cabinet),
              (std::vector<std::string>{"a_second", "b_first", "ten", "twelve"}));
}

TEST_F(NetworkBuildSources, TickedSourcesJoinInTheCabinetsOrder) {
    const auto keys = core::in_cabinet_order(cabinet, {"a_second", "b_first"});
    // The ticked keys come in as a, b and go out as b, a, because b_first was set first.
    EXPECT_EQ(keys, (std::vector<std::string>{"b_first", "a_second"}));
    // The surrounding tags are removed and each source, the first one too, is preceded by a blank
    // line's two line breaks.
    EXPECT_EQ(core::joined_source_text(cabinet, keys, {}), "\n\nBeta text.\n\nAlpha text.");
}

TEST_F(NetworkBuildSources, IgnoreHeadersDropsTenLines) {
    // The last list names the sources that lose their first ten lines. Nothing is left of "ten",
    // but its two leading line breaks stay, which makes four before the next text.
    EXPECT_EQ(core::joined_source_text(cabinet, {"ten", "b_first"}, {"ten"}), "\n\n\n\nBeta text.");
    EXPECT_EQ(core::joined_source_text(cabinet, {"twelve"}, {"twelve"}), "\n\nline 11\nline 12");
    // A time definition cuts the sources as they are.
    const auto sources = core::segment_sources(cabinet, {"ten", "empty", "missing"});
    // The empty entry and the key that is not in the cabinet are skipped without an error. The
    // assertion guards the access to the first source below.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].first, "ten");
}

// ---- the build's worker ------------------------------------------------------------------

TEST(NetworkBuildRun, ExclusionsLeaveTheGraphButNotTheClassification) {
    fakes::ScriptedRouter router;
    // The first answer lists the names and the second gives each a type; swapped, neither could be
    // read.
    router.push_reply("[\"Alice\", \"Bob\", \"Lisbon\", \"Zed\"]");
    router.push_reply(R"({"Alice": "People", "Bob": "People", "Lisbon": "Places", "Zed": "People"})");
    core::BuildJob job;
    job.text = "Alice met Bob in Lisbon today. Zed met Alice in Lisbon too.";
    // Excludes one node by name and, on the next line, another by type, so that both ways are seen
    // in one build.
    job.exclude_entities = {"Zed"};
    job.exclude_types = {"Places"};
    job.model = "typed-model";
    job.entity_model = entities::builtin_entity_model();
    size_t heard = 0;
    const core::BuildResult result = core::run_build(job, router, [&](size_t names) { heard = names; });

    // The callback is told how many names the extraction found, before exclusions take any away.
    EXPECT_EQ(heard, 4u);
    // All four names keep their type here. The exclusions apply when the graph is made, so the
    // classification still holds the types of the names left out.
    EXPECT_EQ(result.classification.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& n : result.graph.nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Alice", "Bob"}));
    // Alice and Bob share the first sentence. The edges to the two excluded nodes are gone
    // together with those nodes.
    ASSERT_EQ(result.graph.edges.size(), 1u);
    EXPECT_EQ(result.graph.edges[0].source, "Alice");
    EXPECT_EQ(result.graph.edges[0].target, "Bob");
    // The model typed by the user has to reach each call, not just the first.
    for (const auto& call : router.generate_calls()) EXPECT_EQ(call.model, "typed-model");
}

TEST(NetworkBuildRun, AFailingModelGivesAnEmptyBuild) {
    fakes::ScriptedRouter router;
    router.push_failure("unknown model 'nope'");
    core::BuildJob job;
    job.text = "Alice met Bob in Lisbon today.";
    job.model = "nope";
    job.entity_model = entities::builtin_entity_model();
    // A failed call does not throw out of the build; the result comes back empty. No callback is
    // passed, as it is optional.
    const core::BuildResult result = core::run_build(job, router);
    EXPECT_TRUE(result.graph.nodes.empty());
    EXPECT_TRUE(result.classification.empty());
}

// Answers that came back but could not be read, and calls that failed, are
// counted per call for the info line, which names the first failure's reason
// on one line; a readable answer naming nobody is no failure.
TEST(NetworkBuildRun, UnreadableAnswersAndFailedCallsAreCountedForTheInfoLine) {
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // "!" followed by the error fails the call
        // Both counts are given as extraction first, then classification.
        core::CallCounts unread;
        core::CallCounts failed;
        // Null where only the counts are checked and the info line is not compared.
        const char* info;
    };
    const Case cases[] = {
        {"garbage extraction",
         {"I cannot help with that."},
         {1, 0},
         {0, 0},
         "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model answers that could not be read: "
         "1 extraction, 0 classification."},
        {"an object instead of a list", {R"({"Alice": 1})"}, {1, 0}, {0, 0}, nullptr},
        {"garbage classification",
         {R"(["Alice", "Bob"])", "Sure! Alice is a person."},
         {0, 1},
         {0, 0},
         "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model answers that could not be read: "
         "0 extraction, 1 classification."},
        {"a list value in the classification",
         {R"(["Alice"])", R"({"Alice": ["People"]})"},
         {0, 1},
         {0, 0},
         nullptr},
        {"a failed extraction",
         {"![Ollama Error] Status 500: boom"},
         {0, 0},
         {1, 0},
         "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: 1 extraction, "
         "0 classification (first error: [Ollama Error] Status 500: boom)."},
        {"a failed classification, its reason on one line",
         {R"(["Alice", "Bob"])",
          "![System Error] Could not connect to Ollama at http://127.0.0.1:9.\n"
          "Details: Connection refused"},
         {0, 0},
         {0, 1},
         "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: 0 extraction, "
         "1 classification (first error: [System Error] Could not connect to Ollama at "
         "http://127.0.0.1:9. Details: Connection refused)."},
        {"readable answers naming nobody",
         {"[]"},
         {0, 0},
         {0, 0},
         "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom."},
    };
    for (const Case& c : cases) {
        fakes::ScriptedRouter router;
        for (const std::string& reply : c.replies) {
            // A leading "!" marks a scripted failure; the mark is taken off so that the router
            // reports just the error text.
            if (reply.rfind("!", 0) == 0) {
                router.push_failure(reply.substr(1));
            } else {
                router.push_reply(reply);
            }
        }
        core::BuildJob job;
        job.text = "Alice met Bob in Lisbon today.";
        job.model = "m";
        job.entity_model = entities::builtin_entity_model();
        const core::BuildResult result = core::run_build(job, router);
        // True even where the extraction was readable: names that got no type do not become nodes.
        EXPECT_TRUE(result.graph.nodes.empty()) << c.what;
        EXPECT_EQ(result.issues.unread.extraction, c.unread.extraction) << c.what;
        EXPECT_EQ(result.issues.unread.classification, c.unread.classification) << c.what;
        EXPECT_EQ(result.issues.failed.extraction, c.failed.extraction) << c.what;
        EXPECT_EQ(result.issues.failed.classification, c.failed.classification) << c.what;
        if (c.info) {
            // The node and edge counts are passed as 0 because the line above has shown that the
            // graph has no nodes.
            EXPECT_EQ(core::build_done_info(0, 0, result.issues), c.info) << c.what;
        }
    }

    // Both at once, the failure first; a long reason is cut.
    core::BuildCallIssues both;
    // The fields are unread, failed and the reason; the flag is true for an extraction and false
    // for a classification. The three calls add up to one failure of each kind and one unread
    // classification.
    both.count({false, true, std::string(300, 'x')}, true);
    both.count({true, false, ""}, false);
    // Counted, but its text must not replace the first reason.
    both.count({false, true, "a later error"}, false);
    // The reason of 300 characters is cut so that it has SHOWN_ERROR_LIMIT characters with the
    // ellipsis included.
    EXPECT_EQ(core::build_done_info(0, 0, both),
              "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: 1 extraction, "
              "1 classification (first error: " +
                  std::string(core::SHOWN_ERROR_LIMIT - 1, 'x') +
                  "\u2026).  Model answers that could not be read: 0 extraction, 1 classification.");
}

// ---- the window's refresh ------------------------------------------------------------------

constexpr const char* OLD_NOTES =
    "<Body>\n2024-01-01 Alice met Bob in town.\n2024-02-01 Carol arrived here.\n</Body>";
// Differs from the old notes only in the line of the second date, so a cut by timestamp leaves the
// first segment unchanged.
constexpr const char* NEW_NOTES =
    "<Body>\n2024-01-01 Alice met Bob in town.\n2024-02-01 Carol met Zed and Dora.\n</Body>";

// Makes the record that an earlier build of the old notes would have saved, without calling a
// model: the types are written by hand and the graph is computed from them. The cabinet is left to
// the test, which decides whether the notes have changed.
core::RefreshJob refresh_job(std::optional<std::string> time_mode) {
    core::NetworkContent content;
    const auto cut = entities::build_time_segments({{"notes", OLD_NOTES}}, "timestamp");
    content.classification = {{"Alice", "People"}, {"Bob", "People"}, {"Carol", "People"}};
    auto graph = entities::build_entity_graph(content.classification, cut.full_text, cut.segments);
    content.nodes = graph.nodes;
    content.edges = graph.edges;
    content.full_text = cut.full_text;
    content.segments = cut.segments;
    core::BuildSettings settings;
    // Names the cabinet entry whose present text is compared with the saved one.
    settings.file_keys = {"notes"};
    // Without a value the record has no time definition, and a refresh then has no segments to
    // compare.
    settings.time_mode = std::move(time_mode);
    core::RefreshJob job;
    job.record = core::network_record("Letters", content, settings);
    job.exclude_entities = {"Zed"};
    job.exclude_types = {"Places"};
    job.model = "Local: llama3";
    job.entity_model = entities::builtin_entity_model();
    return job;
}

TEST(NetworkWindowRefresh, OnlyTheChangedSegmentGoesToTheModelAndExclusionsStayAway) {
    orvex::FileCabinet cabinet;
    cabinet.set("notes", NEW_NOTES);
    fakes::ScriptedRouter router;
    router.push_reply("[\"Carol\", \"Zed\", \"Dora\"]");
    // Zed is left out by name and Dora by type, as the job excludes "Places".
    router.push_reply(R"({"Carol": "People", "Zed": "People", "Dora": "Places"})");
    const core::RefreshResult result = core::run_window_refresh(refresh_job("timestamp"), cabinet, router);
    ASSERT_TRUE(result.record);
    const auto calls = router.generate_calls();
    // One extraction and one classification, both for the changed segment. An unchanged segment
    // sent along would show up in the prompt checked below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].prompt_text().find("Carol met Zed"), std::string::npos);
    EXPECT_EQ(calls[0].prompt_text().find("Alice met Bob"), std::string::npos);
    // Alice is in neither answer, so this type can only come from the saved record.
    EXPECT_TRUE(result.record->classification.contains("Alice"));
    // A refresh keeps excluded names out of the classification as well, whereas a first build
    // leaves them in it.
    EXPECT_FALSE(result.record->classification.contains("Zed"));
    EXPECT_FALSE(result.record->classification.contains("Dora"));
    for (const auto& n : result.record->nodes) EXPECT_NE(n.id, "Zed");
}

TEST(NetworkWindowRefresh, NothingToDoWithoutTimeDefinitionOrChange) {
    orvex::FileCabinet cabinet;
    cabinet.set("notes", OLD_NOTES);
    fakes::ScriptedRouter router;
    // No record in the result means there is nothing to replace. Here the text equals the saved
    // one.
    EXPECT_FALSE(core::run_window_refresh(refresh_job("timestamp"), cabinet, router).record);
    cabinet.set("notes", NEW_NOTES);
    // Now the text has changed, but without a time definition the refresh still does nothing.
    EXPECT_FALSE(core::run_window_refresh(refresh_job(std::nullopt), cabinet, router).record);
    // No answers were queued, and neither refresh may have asked for one.
    EXPECT_TRUE(router.generate_calls().empty());
}

// ---- saves ---------------------------------------------------------------------------------

class NetworkSaves : public ::testing::Test {
  protected:
    testkit::TempDir dir{"velmora_network_saves_"};
    // Declared after the folder because its path is taken from it; members are set up in the order
    // of their declaration.
    core::EntityNetworkStore store{(dir.path() / core::ENTITY_NETWORKS_FILE).string()};

    json record(const std::string& name, const std::string& text) {
        core::NetworkContent content;
        content.nodes = {node("Alice", "People")};
        content.full_text = text;
        core::BuildSettings settings;
        // An empty pattern, so that a test can check how it is written to the saved record.
        settings.time_regex = "";
        return entities::to_json(core::network_record(name, content, settings));
    }
    // The names in stored order, which shows where a save put its record.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const json& r : core::listed_networks(store)) out.push_back(core::stored_name(r));
        return out;
    }
};

TEST_F(NetworkSaves, ASaveReplacesItsNameAtTheEndAndADeleteRemovesIt) {
    std::string error;
    ASSERT_TRUE(core::store_network(store, record("A", "one"), "A", {"Zed"}, &error));
    ASSERT_TRUE(core::store_network(store, record("B", "two"), "B", {"Zed"}, &error));
    // Saving under a name already in use removes the old record and adds the new one at the end,
    // so the order changes from A, B to B, A.
    ASSERT_TRUE(core::store_network(store, record("A", "three"), "A", {"Zed"}, &error));
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(core::find_network(store, "A")->at("full_text"), "three");
    // The empty pattern is saved as null, not as an empty text.
    EXPECT_TRUE(core::find_network(store, "A")->at("build_metadata").at("time_regex").is_null());
    // Each save also writes the list of excluded names passed with it.
    EXPECT_EQ(store._load_exclude_list(), (std::vector<std::string>{"Zed"}));
    ASSERT_TRUE(core::remove_network(store, "A", {"Zed"}, &error));
    EXPECT_EQ(names(), (std::vector<std::string>{"B"}));
}

TEST_F(NetworkSaves, TheSavedTextIsCutToFiftyThousandCharacters) {
    core::NetworkContent content;
    // These are 50001 characters but 50003 bytes. The limit counts characters, so one é stays
    // whole; a cut at 50000 bytes would split it.
    content.full_text = std::string(49999, 'x') + "\u00e9\u00e9";
    EXPECT_EQ(support::text::length(core::network_record("A", content, {}).full_text), 50000u);
}

TEST_F(NetworkSaves, AFailedWriteIsReported) {
    // A store whose folder is a file: no write can succeed, whoever runs the test.
    std::ofstream(dir.path() / "blocked") << "x";
    // The path runs through the plain file made above, so the folder it needs cannot exist.
    core::EntityNetworkStore blocked((dir.path() / "blocked" / core::ENTITY_NETWORKS_FILE).string());
    std::string error;
    EXPECT_FALSE(core::store_network(blocked, record("A", "one"), "A", {}, &error));
    EXPECT_FALSE(error.empty());
    // Removing reports the failure as well, instead of passing because the name is not there.
    EXPECT_FALSE(core::remove_network(blocked, "A", {}, &error));
    // Reading from such a store gives an empty list and no error.
    EXPECT_TRUE(core::listed_networks(blocked).empty());
}

TEST_F(NetworkSaves, CustomCalendarIsOfferedOnlyWithCode) {
    // Asks the store again on each call, so that the checks below see the calendars saved between
    // them.
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& choice : core::spacing_choices(store)) out.push_back(choice.label);
        return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Evenly spaced", "Number of words", "Date-time"}));
    // Code made of blanks is saved without complaint but does not count as code, so the fourth
    // choice stays away.
    ASSERT_TRUE(store._save_custom_calendar("moons", "  "));
    EXPECT_EQ(labels().size(), 3u);
    ASSERT_TRUE(store._save_custom_calendar("moons", "def parse_label(s):\n    return 1\n"));
    // The custom calendar is added behind the three fixed choices.
    EXPECT_EQ(labels().back(), "Custom calendar");
}

}  // namespace
