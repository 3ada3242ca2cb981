/*
 * Drives a workflow design from the model's raw reply to nodes on a graph: the reply is cleaned,
 * parsed into JSON, then placed as data sources, workers and connections. Further tests cover the
 * session that builds the conversation for the model, the model call through a scripted router,
 * and the texts drawn from the file cabinet and the design reference. The fixture's tests share a
 * graph, a record of its actions and the global config, which is put back after each test.
 * Expected ids depend on placement order, sources before workers, so tests that apply several
 * designs reload an empty state before each one.
 */
#include "core/swarm/swarm_design.h"

#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "support/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using core::AppliedDesign;
using core::DesignTurn;
using support::json;

// Stands first in both model lists set by the fixture, which makes it the fallback the tests
// expect whenever a worker's or the user's choice can't be used.
const std::string CLOUD = "gemini-2.5-flash";
const std::string LOCAL = "Local: llama3";

// A graph with a surface of 800 x 600 (centre 400, 300) whose actions are kept.
class SwarmDesignTest : public ::testing::Test {
  protected:
    // The visible list is the shorter one: "gemini-1.5-pro" is only in the full list, so tests can
    // tell a hidden model from an unknown one. The callback keeps only each action's name, which
    // is enough to count the re-checks.
    void SetUp() override {
        config::CLOUD_CREDENTIALS.set(true);
        config::MODEL_OPTIONS.set({CLOUD, "gemini-2.5-pro", LOCAL});
        config::ALL_MODEL_OPTIONS.set({CLOUD, "gemini-2.5-pro", "gemini-1.5-pro", LOCAL});
        graph.set_surface_size(800, 600);
        graph.set_action_callback(
            [this](const core::GraphAction& action) { actions.push_back(action.name); });
    }
    // The config outlives the fixture, and one test empties the visible models, so without this
    // reset a later test would start from changed lists.
    void TearDown() override { config::reset_for_tests(); }

    // Parses and applies in one go, with `local` passed on as the apply's local flag. It uses
    // EXPECT and an early return because ASSERT can't be used in a function that returns a value;
    // text that doesn't parse fails the test and leaves the graph untouched.
    AppliedDesign place(const std::string& text, bool local = false) {
        const core::ParsedDesign parsed = core::parse_design(text);
        EXPECT_TRUE(parsed.design) << parsed.reason;
        if (!parsed.design) return {};
        return core::apply_design(graph, *parsed.design, local);
    }
    // Returns (source, target) pairs in the order the graph lists them, so comparisons also check
    // the order of creation. On the way it checks that each edge leaves by the right port and
    // isn't marked as a loop, even where two workers point at each other.
    std::vector<std::pair<core::NodeId, core::NodeId>> edges() const {
        std::vector<std::pair<core::NodeId, core::NodeId>> out;
        for (const auto& edge : graph.connections()) {
            EXPECT_EQ(edge.port_loc, core::PORT_RIGHT);
            EXPECT_FALSE(edge.is_loop);
            out.emplace_back(edge.source, edge.target);
        }
        return out;
    }

    core::GraphModel graph;
    std::vector<std::string> actions;
};

// ---- the model's reply -----------------------------------------------------------------

TEST(SwarmDesignReply, FencesAndProseAroundTheDesignAreRemoved) {
    struct Case {
        const char* reply;
        const char* expected;  // null: the reply is refused
    };
    // Text without braces passes through unchanged, and an empty fence gives an empty text that
    // still counts as accepted. Only the last case is refused: it opens a brace that is never
    // closed.
    const Case cases[] = {
        {"  {\"workers\": []}  ", "{\"workers\": []}"},
        {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
        // Prose before the fence on its first line, and after the closing fence on the last.
        {"Here is the design: ```json\n{\"a\": 1}\n``` hope it helps", "{\"a\": 1}"},
        // A fence below a first line of prose stays for the brace cut.
        {"Sure!\n```json\n{\"a\": {\"b\": 2}}\n```\nEnjoy.", "{\"a\": {\"b\": 2}}"},
        {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},
        {"A plain answer without any design.", "A plain answer without any design."},
        {"```json```", ""},
        {"Sure\n```json\n{\"a\": 1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string error;
        const auto cleaned = core::clean_design_reply(c.reply, &error);
        if (!c.expected) {
            // A refusal has to come with a reason, since the caller shows it to the user.
            EXPECT_FALSE(cleaned);
            EXPECT_FALSE(error.empty());
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(cleaned) << error;
            EXPECT_EQ(*cleaned, c.expected);
        }
    }
}

TEST(SwarmDesignReply, TheBoxParsesTheSpanBetweenTheOuterBraces) {
    struct Case {
        const char* box;
        const char* reason;  // "" when it parses; else the reason's start
    };
    // "} before {" holds both braces but in the wrong order, so there is no span to cut out.
    // "{\"workers\": [}" does give a span, which then fails in the JSON parser.
    const Case cases[] = {
        {"  \n ", "No design in the box."},
        {"No design today.", "No JSON object found in the response."},
        {"} before {", "No JSON object found in the response."},
        {"{\"workers\": [}", "Invalid JSON: "},
        {"Design: {\"data_sources\": [\"a\"]} done", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        const core::ParsedDesign parsed = core::parse_design(c.box);
        if (std::string(c.reason).empty()) {
            ASSERT_TRUE(parsed.design) << parsed.reason;
            EXPECT_EQ((*parsed.design)["data_sources"], json::array({"a"}));
        } else {
            EXPECT_FALSE(parsed.design);
            // rfind from position 0 matches only at the start, so the parser's own wording after
            // "Invalid JSON: " isn't pinned down.
            EXPECT_EQ(parsed.reason.rfind(c.reason, 0), 0u) << parsed.reason;
        }
    }
}

// ---- placement ---------------------------------------------------------------------------

TEST_F(SwarmDesignTest, DataSourcesThenWorkersAtTheViewCentreWithTheirEdges) {
    // Strings in a connection name data sources and numbers count workers from 1. With two sources
    // placed first, worker n becomes node n + 2: ["Report", 1] gives {1, 3}, [1, 2] gives {3, 4},
    // and ["Notes", 3] gives {2, 5}. A third element in a connection is ignored.
    const AppliedDesign applied = place(R"({
        "description": "Summarise the report",
        "data_sources": ["Report", "Notes"],
        "workers": [
            {"title": "Reader", "prompt": "Read {{FILE:Report}}", "model_preference": "gemini-2.5-pro"},
            {"title": "Writer", "prompt": "Write it up", "cached_files": ["Report", 7]},
            {"prompt": "Check"}
        ],
        "connections": [["Report", 1], [1, 2], [2, 3, "ignored"], ["Notes", 3]]
    })");
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.data_source_ids, (std::vector<core::NodeId>{1, 2}));
    EXPECT_EQ(applied.worker_ids, (std::vector<core::NodeId>{3, 4, 5}));
    EXPECT_EQ(edges(), (std::vector<std::pair<core::NodeId, core::NodeId>>{{1, 3}, {3, 4}, {4, 5}, {2, 5}}));

    // The nodes come in order of creation, so index 0 is node 1 and index 2 is the first worker.
    const auto nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), 5u);
    for (const core::NodeRecord& node : nodes) {
        SCOPED_TRACE(node.title());
        // Every node lands on the world point under the surface's centre.
        EXPECT_EQ(node.x(), 400.0);
        EXPECT_EQ(node.y(), 300.0);
        EXPECT_EQ(node.status(), core::NODE_STATUS_IDLE);
    }
    EXPECT_EQ(nodes[0].type(), core::NODE_TYPE_DATA_SOURCE);
    EXPECT_EQ(nodes[0].icon(), core::DATA_SOURCE_ICON);
    EXPECT_EQ(nodes[0].title(), "Report");
    EXPECT_TRUE(nodes[0].data().empty());
    EXPECT_EQ(nodes[2].type(), core::NODE_TYPE_WORKER);
    EXPECT_EQ(nodes[2].icon(), core::DEFAULT_WORKER_ICON);
    // A file named in the prompt doesn't count as cached: without `cached_files` the list is empty
    // and the mode is Standard.
    EXPECT_EQ(nodes[2].data().to_json(), (json{{"model", "gemini-2.5-pro"},
                                               {"prompt", "Read {{FILE:Report}}"},
                                               {"cached_files", json::array()},
                                               {"context_mode", "Standard"}}));
    // The 7 is dropped from `cached_files` because it isn't text. The one name left is enough to
    // switch the mode to Deep Cache, and the missing preference gives the first visible model.
    EXPECT_EQ(nodes[3].data().to_json(), (json{{"model", CLOUD},
                                               {"prompt", "Write it up"},
                                               {"cached_files", json::array({"Report"})},
                                               {"context_mode", "Deep Cache"}}));
    // The third worker has no title.
    EXPECT_EQ(nodes[4].title(), "Step 3");
    // One re-check of the references per edge.
    EXPECT_EQ(actions, std::vector<std::string>(4, core::ACTION_GRAPH_CHANGED));
}

TEST_F(SwarmDesignTest, ConnectionsThatNameNothingAreDropped) {
    struct Case {
        const char* connections;
        std::vector<std::pair<core::NodeId, core::NodeId>> expected;
    };
    // Data source "1" is node 1, "Report" node 2; workers 1 and 2 are nodes 3 and 4.
    const Case cases[] = {
        {R"([["1", 2]])", {{1, 4}}},
        {R"([["Missing", 1], [1, 9], [0, 1], [-1, 2], [2, "Reader"]])", {}},
        {R"([[1.9, 2.2], ["Report"], [], "x", {"from": 1}])", {{3, 4}}},
        {R"([[2, 1], [1, 2]])", {{4, 3}, {3, 4}}},
        {R"({"from": 1, "to": 2})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connections);
        // Loading an empty state restarts the numbering at 1, which the expected pairs rely on.
        // The record is cleared after the load, so only actions raised by the apply are counted.
        graph.load_state(json::object());
        actions.clear();
        const AppliedDesign applied =
            place(std::string(R"({"data_sources": ["1", "Report"], "workers": [{"title": "Reader"}, {}],
                                  "connections": )") +
                  c.connections + "}");
        // Dropped connections don't make the apply fail.
        ASSERT_TRUE(applied.ok) << applied.error;
        EXPECT_EQ(edges(), c.expected);
        // One action per edge made; a dropped connection raises none.
        EXPECT_EQ(actions.size(), c.expected.size());
    }
}

TEST_F(SwarmDesignTest, AnEndThatIsNeitherNameNorNumberStopsTheApplyAndKeepsWhatWasPlaced) {
    // Unlike an unknown name or number, an end of another JSON type is an error. Node 1 is the
    // source and nodes 2 and 3 the workers: ["A", 1] has already made edge {1, 2} when the bad end
    // stops the apply, so the valid [1, 2] after it is never reached. There is no rollback.
    for (const char* end : {"null", "true", "[1]", "{}"}) {
        SCOPED_TRACE(end);
        graph.load_state(json::object());
        const AppliedDesign applied = place(
            std::string(R"({"data_sources": ["A"], "workers": [{}, {}], "connections": [["A", 1], [1, )") +
            end + "], [1, 2]]}");
        EXPECT_FALSE(applied.ok);
        EXPECT_FALSE(applied.error.empty());
        EXPECT_EQ(graph.nodes().size(), 3u);
        EXPECT_EQ(edges(), (std::vector<std::pair<core::NodeId, core::NodeId>>{{1, 2}}));
    }
    // The same holds among workers: the first is placed, then the entry that isn't an object stops
    // the apply, leaving one node.
    graph.load_state(json::object());
    const AppliedDesign applied = place(R"({"workers": [{}, "not a worker"]})");
    EXPECT_FALSE(applied.ok);
    EXPECT_EQ(graph.nodes().size(), 1u);
}

TEST_F(SwarmDesignTest, ModelsOutsideTheCatalogueFallBackToTheFirstVisibleModel) {
    struct Case {
        const char* preference;  // JSON text; null: the key is absent
        std::string expected;
    };
    // A preference is checked against the full list, while the fallback comes from the visible
    // one. The "Local: " prefix alone isn't enough; the name must be listed. A value that isn't
    // text is treated like an unknown name.
    const Case cases[] = {
        {nullptr, CLOUD},
        {R"("")", CLOUD},
        {R"("gemini-9-imaginary")", CLOUD},
        {R"("Local: not-pulled")", CLOUD},
        {R"(42)", CLOUD},
        {R"("gemini-1.5-pro")", "gemini-1.5-pro"},  // known, though hidden
        {R"("Local: llama3")", LOCAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preference ? c.preference : "absent");
        graph.load_state(json::object());
        // The worker is built as JSON text so that a missing key and an empty string are separate
        // cases.
        std::string worker = "{}";
        if (c.preference) worker = std::string(R"({"model_preference": )") + c.preference + "}";
        ASSERT_TRUE(place(R"({"workers": [)" + worker + "]}").ok);
        EXPECT_EQ(graph.nodes().at(0).data().model(), c.expected);
    }
    // With no visible model there is nothing to fall back to: the worker is still placed, with an
    // empty model name, and the apply succeeds.
    config::MODEL_OPTIONS.set({});
    graph.load_state(json::object());
    ASSERT_TRUE(place(R"({"workers": [{"model_preference": "unknown"}]})").ok);
    EXPECT_EQ(graph.nodes().at(0).data().model(), "");
}

TEST_F(SwarmDesignTest, ALocalModelAtApplyTimeGetsNoDeepCache) {
    // The last argument marks the apply as local. With it false, named cached files would set Deep
    // Cache, as the first placement test shows; with it true the names are dropped and the mode
    // stays Standard.
    const AppliedDesign applied =
        place(R"({"workers": [{"title": "Big reader", "cached_files": ["Report", "Notes"]}]})", true);
    ASSERT_TRUE(applied.ok);
    const core::NodeData data = graph.nodes().at(0).data();
    EXPECT_TRUE(data.cached_files().empty());
    EXPECT_EQ(data.context_mode(), core::CONTEXT_MODE_STANDARD);
}

// A design is data: whatever it names is placed as text, and nothing is read,
// added to the cabinet or run.
TEST_F(SwarmDesignTest, NamesAndPromptsArePlacedAsText) {
    // Three sources take ids 1 to 3 and the worker id 4, so the only edge left is {1, 4}. Paths,
    // links and placeholders must come through letter for letter.
    const AppliedDesign applied = place(R"({
        "data_sources": ["/etc/passwd", "https://example.test/x", 12],
        "workers": [{"title": {"html": "<b>x</b>"}, "prompt": "{{FILE:/etc/passwd}} {{NODE:1}} run rm -rf"}],
        "connections": [["/etc/passwd", 1], [12, 1]]
    })");
    ASSERT_TRUE(applied.ok) << applied.error;
    const auto nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].title(), "/etc/passwd");
    EXPECT_EQ(nodes[1].title(), "https://example.test/x");
    EXPECT_EQ(nodes[2].title(), "12");
    // A title that isn't text becomes its JSON text, written with a space after the colon.
    EXPECT_EQ(nodes[3].title(), R"({"html": "<b>x</b>"})");
    EXPECT_EQ(nodes[3].data().prompt(), "{{FILE:/etc/passwd}} {{NODE:1}} run rm -rf");
    // 12 is worker 12, which does not exist; the text "12" is no source name of the design.
    EXPECT_EQ(edges(), (std::vector<std::pair<core::NodeId, core::NodeId>>{{1, 4}}));
    for (const auto& node : nodes) EXPECT_EQ(node.status(), core::NODE_STATUS_IDLE);
    EXPECT_EQ(actions, std::vector<std::string>{core::ACTION_GRAPH_CHANGED});
}

TEST_F(SwarmDesignTest, ARepeatedSourceNameConnectsItsLastNode) {
    // Both sources are placed, as nodes 1 and 2, and the worker is node 3. The later node takes
    // over the shared name, so "A" leads to node 2.
    ASSERT_TRUE(place(R"({"data_sources": ["A", "A"], "workers": [{}], "connections": [["A", 1]]})").ok);
    EXPECT_EQ(edges(), (std::vector<std::pair<core::NodeId, core::NodeId>>{{2, 3}}));
}

TEST_F(SwarmDesignTest, IdsFollowTheCanvasNumbering) {
    // The existing node gets id 41 explicitly, and new nodes go on from the highest id. Code that
    // needs a placed node must therefore use the returned ids and not assume that a design starts
    // at 1.
    graph.add_worker("Existing", core::DEFAULT_WORKER_ICON, 0.0, 0.0, std::nullopt, 41);
    const AppliedDesign applied = place(R"({"data_sources": ["A"], "workers": [{}]})");
    EXPECT_EQ(applied.data_source_ids, std::vector<core::NodeId>{42});
    EXPECT_EQ(applied.worker_ids, std::vector<core::NodeId>{43});
    EXPECT_TRUE(actions.empty());  // no connections: no re-check
}

// ---- the session -------------------------------------------------------------------------

TEST_F(SwarmDesignTest, ARecommendationStartsANewConversation) {
    core::SwarmDesignSession session("REFERENCE TEXT");
    // A use case of only whitespace asks nothing: there is a status for the window but no call to
    // send.
    auto step = session.get_recommendation("  \n", CLOUD, "ctx");
    EXPECT_EQ(step.status, core::DESIGN_STATUS_NO_USE_CASE);
    EXPECT_FALSE(step.call);

    // The spaces around the use case are trimmed before it goes into the request, as the expected
    // text below shows.
    step = session.get_recommendation("  Summarise my PDF  ", CLOUD, "CONTEXT");
    EXPECT_EQ(step.status, core::DESIGN_STATUS_ASKING);
    ASSERT_TRUE(step.call);
    EXPECT_EQ(step.call->model, CLOUD);
    ASSERT_EQ(session.conversation().size(), 1u);
    const DesignTurn& turn = session.conversation()[0];
    EXPECT_EQ(turn.role, "user");
    // The turn is compared with the whole request for a cloud model (last argument false); the
    // checks after it pin down the parts that matter, so a change to the builder can't slip
    // through on both sides at once.
    EXPECT_EQ(turn.content,
              core::recommendation_request("REFERENCE TEXT", "CONTEXT", "Summarise my PDF", false));
    EXPECT_EQ(turn.content.rfind("You are helping design a Velmora workflow (learn-by-doing).", 0), 0u);
    EXPECT_NE(turn.content.find("--- DESIGN REFERENCE ---\nREFERENCE TEXT\n--- END REFERENCE ---"),
              std::string::npos);
    EXPECT_NE(turn.content.find("--- USER'S AVAILABLE DATA SOURCES ---\nCONTEXT\n--- END DATA SOURCES ---"),
              std::string::npos);
    EXPECT_NE(turn.content.find("\n\nUSE CASE:\nSummarise my PDF"), std::string::npos);
    // The extra note is for local models only.
    EXPECT_EQ(turn.content.find("IMPORTANT"), std::string::npos);

    // Adds an assistant turn, so the conversation holds two. One turn after the next
    // recommendation proves that the old ones were thrown away. The status pointer may be null.
    ASSERT_TRUE(session.begin_refine("{}", nullptr));
    step = session.get_recommendation("Again", LOCAL, "CONTEXT");
    ASSERT_EQ(session.conversation().size(), 1u);
    EXPECT_EQ(step.call->model, LOCAL);
    EXPECT_NE(session.conversation()[0].content.find(
                  "REFERENCE TEXT\n\nIMPORTANT for this user: They have selected a Local (Ollama) model."),
              std::string::npos);
    // No choice: the first visible model.
    EXPECT_EQ(session.get_recommendation("x", "", "c").call->model, CLOUD);
}

TEST_F(SwarmDesignTest, RefiningSendsTheBoxAsItStandsEachTime) {
    core::SwarmDesignSession session("REFERENCE");
    std::string status;
    // A blank box is refused before anything is added to the conversation.
    EXPECT_FALSE(session.begin_refine(" \n ", &status));
    EXPECT_EQ(status, core::DESIGN_STATUS_NO_DESIGN_TO_REFINE);
    EXPECT_TRUE(session.conversation().empty());

    // A pasted design, a cancelled follow-up, then an answered one.
    ASSERT_TRUE(session.begin_refine("  {\"workers\": []}  ", &status));
    // An empty follow-up cancels: no call is made, but the assistant turn added by begin_refine
    // stays in the conversation.
    EXPECT_FALSE(session.finish_refine("", CLOUD, "CTX").call);
    ASSERT_TRUE(session.begin_refine("{\"workers\": []}", &status));
    const auto step = session.finish_refine("add a review step", LOCAL, "CTX");
    EXPECT_EQ(step.status, core::DESIGN_STATUS_REFINING);
    ASSERT_TRUE(step.call);
    // The box is recorded again by each begin_refine, so the cancelled attempt and the answered
    // one leave two equal assistant turns, the first with its outer spaces trimmed. The user turn
    // follows with the follow-up and the current list of sources.
    const std::vector<DesignTurn> expected = {
        {"assistant", "{\"workers\": []}"},
        {"assistant", "{\"workers\": []}"},
        {"user",
         "Refinement: add a review step\n\nAvailable data sources (use exact names):\nCTX\n\nReply with "
         "ONLY the updated JSON object. Remember: no Deep Cache for local models; keep it simple."}};
    EXPECT_EQ(step.call->conversation, expected);
    // The reference text travels only in a recommendation's first turn; a conversation begun from
    // a pasted design doesn't carry it.
    for (const DesignTurn& turn : expected) EXPECT_EQ(turn.content.find("REFERENCE"), std::string::npos);
}

TEST_F(SwarmDesignTest, ApplyReportsEachStatusInTurn) {
    core::SwarmDesignSession session("ref");
    std::vector<std::string> statuses;
    // Keeps each status in the order it is reported, across the three applies.
    auto record = [&](const std::string& text) { statuses.push_back(text); };
    // Text that doesn't parse reports once and never reaches the applying status. The two applies
    // after it report twice each, which makes 1 + 2 + 2 = 5.
    EXPECT_FALSE(session.apply(graph, "no json", false, record));
    EXPECT_FALSE(session.apply(graph, R"({"workers": [{}], "connections": [[1, null]]})", false, record));
    EXPECT_TRUE(session.apply(graph, R"({"workers": [{}]})", false, record));
    ASSERT_EQ(statuses.size(), 5u);
    EXPECT_EQ(statuses[0], "Cannot apply design: No JSON object found in the response.");
    EXPECT_EQ(statuses[1], core::DESIGN_STATUS_APPLYING);
    EXPECT_EQ(statuses[2].rfind("Apply failed: ", 0), 0u);
    EXPECT_EQ(statuses[3], core::DESIGN_STATUS_APPLYING);
    EXPECT_EQ(statuses[4], core::DESIGN_STATUS_APPLIED);
    // The building state must not outlast an apply.
    EXPECT_FALSE(session.building());
    // The failed apply's worker stays.
    EXPECT_EQ(graph.nodes().size(), 2u);
}

// ---- the model call ------------------------------------------------------------------------

TEST_F(SwarmDesignTest, TheCallSendsTheTurnsAndCleansTheReply) {
    // The second argument gives the router a cloud client, which lets cloud models be asked;
    // replies still come from the script. The test keeps its own pointer to the router that the
    // hub uses, to queue replies and read back the calls.
    auto router = std::make_shared<fakes::ScriptedRouter>("model", fakes::unreachable_cloud_client());
    orvex::SwarmBrain hub{std::shared_ptr<const orvex::ModelRouter>(router)};
    const core::DesignCall call{CLOUD, {{"user", "design it"}, {"assistant", "{}"}, {"user", "more"}}};

    router->push_reply("Here: ```json\n{\"workers\": []}\n```");
    core::DesignReply reply = core::call_design_model(hub, call);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "{\"workers\": []}");
    EXPECT_EQ(reply.status, core::DESIGN_STATUS_READY);
    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, CLOUD);
    // The call is sent without any generation config.
    EXPECT_FALSE(calls[0].config);
    const auto& contents = std::get<std::vector<orvex::genai::Content>>(calls[0].contents);
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0].role, "user");
    // The conversation's "assistant" role has to be sent as "model", the name the Gemini API uses
    // for its own turns.
    EXPECT_EQ(contents[1].role, "model");
    EXPECT_EQ(contents[2].role, "user");
    EXPECT_EQ(*contents[1].parts.at(0).text, "{}");

    // A failing call comes back as a reply with a status that carries the error text; nothing is
    // thrown to the caller.
    router->push_failure("503 Service Unavailable. busy");
    reply = core::call_design_model(hub, call);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status, "LLM error: 503 Service Unavailable. busy");

    // Here the call itself succeeds, but the reply is cut off after its opening brace, so the
    // cleaning refuses it. The window sees this as the same kind of LLM error.
    router->push_reply("Sure\n```json\n{\"broken\": ");
    reply = core::call_design_model(hub, call);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status.rfind("LLM error: ", 0), 0u);
}

TEST_F(SwarmDesignTest, WithoutACloudClientOnlyLocalModelsAreAsked) {
    // Without the second argument the router has no cloud client.
    auto router = std::make_shared<fakes::ScriptedRouter>("local");
    orvex::SwarmBrain hub{std::shared_ptr<const orvex::ModelRouter>(router)};
    core::DesignReply reply = core::call_design_model(hub, {CLOUD, {{"user", "x"}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status, core::DESIGN_STATUS_OFFLINE);
    // The offline status is decided before the router is asked.
    EXPECT_TRUE(router->generate_calls().empty());

    // A local server's marker text fills the box like a design.
    router->push_reply("[Ollama Error: connection refused]");
    // The marker has no braces, so it passes the cleaning like any plain answer and counts as ok.
    // Only applying it would report that there is no JSON object.
    reply = core::call_design_model(hub, {LOCAL, {{"user", "x"}}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "[Ollama Error: connection refused]");
}

// ---- the cabinet as the model and the window see it ---------------------------------------

TEST(SwarmDesignCabinet, RootEntriesInKeyOrder) {
    // A null cabinet and an empty one give the model the same sentence.
    EXPECT_EQ(core::build_datasource_context(nullptr),
              "File Cabinet is empty. The user has no data sources yet.");
    orvex::FileCabinet cabinet;
    EXPECT_EQ(core::build_datasource_context(&cabinet),
              "File Cabinet is empty. The user has no data sources yet.");
    // An empty cabinet yields one placeholder entry, whereas a cabinet with only sub-files,
    // further down, yields an empty list.
    EXPECT_EQ(core::design_file_labels(&cabinet), std::vector<std::string>{core::DESIGN_EMPTY_FILE_LIST});

    // A key with " > " in it is a sub-file and isn't listed as a root entry.
    cabinet.set("Report > Page_1", "<Body>\nOne.\n</Body>");
    EXPECT_EQ(core::build_datasource_context(&cabinet),
              "Available data sources (use these exact names in data_sources and {{FILE:name}}):\n"
              "  (No root-level files; user may have only sub-files.)");
    EXPECT_TRUE(core::design_file_labels(&cabinet).empty());

    // Added out of order on purpose: the output follows the keys, with capitals before small
    // letters, so "A quarterly..." and "Empty" come before "zeta". Empty content has no known kind
    // and shows as "?" with a dash.
    cabinet.set("zeta", "<SourceFolder name='zeta'/>");
    cabinet.set("Empty", "");
    cabinet.set("A quarterly report with a rather long file name.pdf", "<SourceFolder/>");
    EXPECT_EQ(core::build_datasource_context(&cabinet),
              "Available data sources (use these exact names in data_sources and {{FILE:name}}):\n"
              "  - \"A quarterly report with a rather long file name.pdf\" (Folder): Folder\n"
              "  - \"Empty\" (?): \u2014\n"
              "  - \"zeta\" (Folder): Folder");
    // The window's labels shorten a long name to its first 36 characters and an ellipsis, while
    // the context above keeps it whole, because the model must repeat names exactly.
    const std::vector<std::string> labels = core::design_file_labels(&cabinet);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], "\U0001F4C4 A quarterly report with a rather lon\u2026\n   Folder \u00B7 Folder");
    EXPECT_EQ(labels[1], "\U0001F4C4 Empty\n   ? \u00B7 \u2014");
}

TEST(SwarmDesignReference, TheFileStandsInUnchangedOrTheBuiltInTextDoes) {
    testkit::TempDir dir("swarm_doc");
    const std::string path = (dir.path() / "DREVANT_DESIGN.md").string();
    // The file doesn't exist yet, so the built-in text is used.
    EXPECT_EQ(core::load_design_doc(path), core::BUILTIN_DESIGN_REFERENCE);
    // Binary mode stops the platform from altering the line endings, so the comparison covers
    // "\r\n" as well as the non-ASCII letter. The temporary stream closes at the end of the
    // statement, before the file is loaded.
    std::ofstream(path, std::ios::binary) << "# Ref\n\u00FCber {{FILE:x}}\r\n";
    EXPECT_EQ(core::load_design_doc(path), "# Ref\n\u00FCber {{FILE:x}}\r\n");
    // 22 is the length of "docs/DREVANT_DESIGN.md", so only the end of the path is checked, not
    // the folder it starts from.
    EXPECT_EQ(core::design_doc_path().substr(core::design_doc_path().size() - 22), "docs/DREVANT_DESIGN.md");
}

// The program's own reference names every node kind, placeholder and fan-out mode it has.
TEST(SwarmDesignReference, TheShippedReferenceNamesWhatTheProgramHas) {
    const auto doc = support::read_file(std::string(VELMORA_TEST_DATA_DIR) + "/../../docs/DREVANT_DESIGN.md");
    ASSERT_TRUE(doc);
    // The fan-out labels come from the program, so a mode added there fails this test until the
    // reference names it. The names below are a fixed list and must be extended by hand.
    std::vector<std::string> names = core::FanOutStrategy::node_labels();
    for (const char* name :
         {"{{FILE:name}}", "{{NODE:id}}", "{{RAG:FILE:name}}", "{{RAG:NODE:id}}", "Data Source", "Worker",
          "Review", "Deep Cache", "Standard", "\"data_sources\"", "\"workers\"", "\"connections\"",
          "\"model_preference\"", "\"cached_files\"", "Local: "})
        names.push_back(name);
    for (const std::string& name : names) EXPECT_NE(doc->find(name), std::string::npos) << name;
}

// The reference's table of fan-out modes lists exactly the modes a node is offered, in their order,
// each with its registry help.
TEST(SwarmDesignReference, TheModeTableListsExactlyTheRegistrysNodeModes) {
    const auto doc = support::read_file(std::string(VELMORA_TEST_DATA_DIR) + "/../../docs/DREVANT_DESIGN.md");
    ASSERT_TRUE(doc);
    // The header must match to the letter. Its final newline is part of the search, so the first
    // row starts right after it.
    const std::string head = "| mode | chunks |\n|---|---|\n";
    const size_t from = doc->find(head);
    ASSERT_NE(from, std::string::npos);
    std::vector<std::pair<std::string, std::string>> table;
    size_t pos = from + head.size();
    // The table ends at the first line that doesn't begin with a bar.
    while (pos < doc->size() && (*doc)[pos] == '|') {
        // A last line without a newline makes find return npos; min turns that into the end of the
        // text, and `pos` then moves past it and ends the loop.
        const size_t eol = std::min(doc->find('\n', pos), doc->size());
        const std::string line = doc->substr(pos, eol - pos);
        const size_t bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos) << line;
        // Keeps the unsigned subtraction in the next line from wrapping round when a row is cut
        // short.
        ASSERT_GE(line.size(), bar + 5) << line;
        // Strips the outer "| " and " |". For "| A | b |", of size 9, `bar` is 3: the label is
        // substr(2, 1) = "A" and the help is substr(6, 1) = "b".
        table.emplace_back(line.substr(2, bar - 2), line.substr(bar + 3, line.size() - bar - 5));
        pos = eol + 1;
    }
    std::vector<std::pair<std::string, std::string>> modes;
    // Modes not offered to nodes are left out. Comparing the two lists as vectors makes order,
    // wording and count all matter.
    for (const orvex::FanOutModeRow& row : orvex::fan_out_modes()) {
        if (row.for_node) modes.emplace_back(row.label, row.help);
    }
    EXPECT_EQ(table, modes);
}

}  // namespace
