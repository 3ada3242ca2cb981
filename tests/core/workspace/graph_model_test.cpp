/*
 * Exercises GraphModel, which holds the nodes, the edges, the view, the selection and a clipboard
 * record. The model reports in two ways: named actions go to one callback, and change notices go
 * to listeners of its changed signal. The fixture records both, so a test usually sets up a graph,
 * clears the records, makes one call and then checks the lists together with what was reported.
 * Saved state is compared as JSON text, which makes key order and number form part of the
 * contract. The last test drives one model from several threads.
 */
#include "core/workspace/graph_model.h"

#include "support/json_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using core::ConnectionRecord;
using core::GraphAction;
using core::GraphChange;
using core::GraphModel;
using core::NodeData;
using core::NodeRecord;
using support::json;

namespace {

// A text that does not parse fails the test but still returns a null value. ASSERT_TRUE cannot be
// used here because it returns without a value, which only a void function allows.
json parse(const std::string& text) {
    auto parsed = support::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json();
}

// Records what the model reports to the main window and to the view.
class GraphModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.set_action_callback([this](const GraphAction& a) { actions.push_back(a); });
        subscription = model.changed.connect([this](const GraphChange& c) { changes.push_back(c); });
    }
    // Without a uid the model chooses the id; with one, that id is used as given. The id is
    // returned so that a test can name the node later.
    long long add(double x = 0, double y = 0, std::optional<long long> uid = std::nullopt) {
        return model.add_worker("W", core::DEFAULT_WORKER_ICON, x, y, std::nullopt, uid).id();
    }
    std::vector<std::string> action_names() const {
        std::vector<std::string> names;
        for (const auto& a : actions) names.push_back(a.name);
        return names;
    }
    // Called after the setup steps, so the checks that follow see only the reports of the call
    // under test.
    void clear_reports() {
        actions.clear();
        changes.clear();
    }

    GraphModel model;
    std::vector<GraphAction> actions;
    std::vector<GraphChange> changes;
    // Declared last and therefore destroyed first, before the vector its listener writes to and
    // before the model.
    support::Connection subscription;
};

TEST_F(GraphModelTest, NewNodeRecordShapeAndPlacement) {
    NodeRecord r = model.add_worker("New Hire", core::DEFAULT_WORKER_ICON, 10.0, 20.5);
    EXPECT_EQ(
        support::dump_json(r.to_json()),
        R"({"id": 1, "x": 10.0, "y": 20.5, "title": "New Hire", "icon": "\ud83d\udc68\u200d\ud83d\udcbb", )"
        R"("type": "worker", "data": {}, "status": "idle"})");
    EXPECT_TRUE(actions.empty()) << "adding sends no action";
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, GraphChange::Kind::Redraw);

    // Without a position: the world point under the surface centre becomes the corner.
    model.set_surface_size(800, 600);
    model.set_view({100, 50, 2.0});
    NodeRecord centred = model.add_worker("Review", core::REVIEW_ICON, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, core::NODE_TYPE_REVIEW);
    // The centre of the 800 by 600 surface is (400, 300). Taking off the view offset and dividing
    // by the scale gives (400 - 100) / 2 = 150 and (300 - 50) / 2 = 125.
    EXPECT_DOUBLE_EQ(centred.x(), 150.0);
    EXPECT_DOUBLE_EQ(centred.y(), 125.0);
    EXPECT_EQ(centred.type(), "review");

    NodeData data;
    data.set_prompt("p");
    NodeRecord with_data = model.add_worker("D", "i", 0.0, 0.0, data, 40);
    EXPECT_EQ(with_data.id(), 40);
    EXPECT_EQ(with_data.data(), data);
}

// The next id is worked out from the records present, not from a counter that only grows: with 1,
// 2 and 5 in use it is 6. An id remembered after its node was deleted may therefore come to name a
// different node.
TEST_F(GraphModelTest, IdsAreOneMoreThanTheHighestInUse) {
    EXPECT_EQ(add(), 1);
    add(0, 0, 2);
    add(0, 0, 5);
    EXPECT_EQ(add(), 6);
    model.set_selected(6);
    ASSERT_TRUE(model.delete_selected());
    EXPECT_EQ(add(), 6) << "the freed highest id is given out again";
    model.set_selected(2);
    model.delete_selected();
    EXPECT_EQ(add(), 7) << "lower gaps are never filled";

    // A record without an id counts as 0.
    ASSERT_TRUE(model.load_state(parse(R"({"nodes": [{"title": "no id"}]})")));
    EXPECT_EQ(add(), 1);
}

TEST_F(GraphModelTest, CopyAndPasteMakeFreshRecords) {
    add(0, 0, 1);
    add(0, 0, 2);
    NodeData data;
    data.set_prompt("summarise");
    model.add_worker("Analyst", "A", 100.0, 200.0, data, 3);
    // Progress, window geometry, status and the custom key are set only to show that a paste
    // leaves them behind: the copies below have status "idle" and none of the other three.
    model.update_node(3, [](NodeRecord& r) {
        r.set_progress("2/5");
        r.set_config_geometry("1200x800+140+90");
        r.set_status("done");
        r.raw()["custom"] = "kept on the original only";
    });
    model.set_selected(3);
    ASSERT_TRUE(model.copy_node());
    // Later changes to the original do not reach the copy.
    model.move_node(3, 500, 500);
    model.update_node(3, [](NodeRecord& r) { r.edit_data([](NodeData& d) { d.set_prompt("changed"); }); });
    clear_reports();

    // Both pastes land at (130, 230), which is the copied position plus 30 on each axis. The
    // offset is taken from the clipboard record, so repeated pastes do not wander further.
    auto first = model.paste_node();
    auto second = model.paste_node();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), 4);
    EXPECT_EQ(second->id(), 5);
    for (const auto& copy : {*first, *second}) {
        EXPECT_EQ(support::dump_json(copy.to_json()),
                  R"({"id": )" + std::to_string(copy.id()) +
                      R"(, "x": 130.0, "y": 230.0, "title": "Analyst", "icon": "A", "type": "worker", )"
                      R"("data": {"prompt": "summarise"}, "status": "idle"})");
    }
    EXPECT_TRUE(actions.empty()) << "pasting sends no action";
    EXPECT_EQ(model.selected_node_id(), 3) << "the selection stays on the original";

    // A whole-numbered position stays whole; missing keys take the paste defaults.
    ASSERT_TRUE(model.load_state(parse(R"({"nodes": [{"id": 9, "x": 10, "data": {"k": 1}}]})")));
    model.set_selected(9);
    // Duplicating also fills the clipboard, which is why node 9 is found there afterwards. The
    // whole number 10 becomes 40, while the missing y starts from a floating-point zero and
    // becomes 30.0.
    auto dup = model.duplicate_selected();
    ASSERT_TRUE(dup);
    EXPECT_EQ(support::dump_json(dup->to_json()),
              R"({"id": 10, "x": 40, "y": 30.0, "title": "Copy", "icon": "\ud83d\udccb", "type": "worker", )"
              R"("data": {"k": 1}, "status": "idle"})");
    ASSERT_TRUE(model.clipboard());
    EXPECT_EQ(model.clipboard()->id(), 9);

    model.set_selected(std::nullopt);
    EXPECT_FALSE(model.copy_node());
    EXPECT_EQ(model.clipboard()->id(), 9) << "copy without a selection keeps the clipboard";
    GraphModel empty;
    EXPECT_FALSE(empty.paste_node());
}

TEST_F(GraphModelTest, DeleteRemovesTheNodeWithItsEdges) {
    for (int i = 0; i < 3; ++i) add();
    model.add_connection(1, 2, core::PORT_RIGHT);
    model.add_connection(2, 3, core::PORT_TOP);
    model.add_connection(1, 3, core::PORT_BOTTOM);
    clear_reports();

    EXPECT_FALSE(model.delete_selected());
    EXPECT_TRUE(actions.empty()) << "nothing selected: no action";
    EXPECT_EQ(model.nodes().size(), 3u);

    model.set_selected(2);
    EXPECT_TRUE(model.delete_selected());
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});
    // The fields are source, target, port and loop flag. Only the edge from 1 to 3 does not touch
    // node 2, so it alone is left.
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{1, 3, "bottom", false}}));
    EXPECT_FALSE(model.node(2));
    EXPECT_FALSE(model.selected_node_id());
}

TEST_F(GraphModelTest, DeleteNodesRemovesManyNodesAndTheirEdgesAtOnce) {
    constexpr long long NODES = 2000;
    json nodes = json::array();
    for (long long id = 1; id <= NODES; ++id) nodes.push_back({{"id", id}, {"title", "W"}});
    // A chain, 1000 long jumps and one edge from a node that is not on the canvas.
    std::vector<ConnectionRecord> edges;
    for (long long id = 1; id < NODES; ++id) edges.push_back({id, id + 1, core::PORT_RIGHT, false});
    // The remainder keeps the targets within 1 to 2000: id 1 points to 8, id 1000 to 1001. That
    // last pair is also in the chain, and both edges are expected to survive, so loading does not
    // merge equal pairs as add_connection does.
    for (long long id = 1; id <= 1000; ++id)
        edges.push_back({id, (id * 7) % NODES + 1, core::PORT_TOP, true});
    edges.push_back({9999, 2, core::PORT_RIGHT, false});
    json connections = json::array();
    for (const auto& e : edges) connections.push_back(e.to_json());
    ASSERT_TRUE(model.load_state(json{{"nodes", nodes}, {"connections", connections}}));

    // Every third node, with an id given twice and one that no node has.
    std::vector<long long> doomed{4, 4, 12345};
    for (long long id = 3; id <= NODES; id += 3) doomed.push_back(id);
    // The upper limit matters for the edge from 9999: that number is divisible by 3, but it is not
    // among the ids to delete, so its edge must stay.
    auto is_doomed = [&](long long id) { return id == 4 || (id % 3 == 0 && id <= NODES); };
    // Node 6 is one of those removed, so the selection must be empty afterwards.
    model.set_selected(6);
    clear_reports();

    // There are 666 multiples of 3 up to 2000, and node 4 makes 667. The second 4 and the unknown
    // 12345 add nothing, because nodes removed are counted, not ids asked for.
    EXPECT_EQ(model.delete_nodes(doomed), static_cast<size_t>(NODES / 3 + 1));
    std::vector<ConnectionRecord> kept;
    for (const auto& e : edges) {
        if (!is_doomed(e.source) && !is_doomed(e.target)) kept.push_back(e);
    }
    EXPECT_EQ(model.connections(), kept);
    std::vector<long long> left;
    for (const auto& n : model.nodes()) left.push_back(n.id());
    std::vector<long long> expected_left;
    for (long long id = 1; id <= NODES; ++id) {
        if (!is_doomed(id)) expected_left.push_back(id);
    }
    EXPECT_EQ(left, expected_left);
    EXPECT_FALSE(model.selected_node_id());
    // The whole batch gives one redraw and one action, however many nodes go.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, GraphChange::Kind::Redraw);
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});

    // Nothing to remove: no report, and a selection elsewhere stays.
    model.set_selected(1);
    clear_reports();
    // Node 3 went with the first batch and 12345 never existed, so the call finds nothing.
    EXPECT_EQ(model.delete_nodes({3, 12345}), 0u);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(model.selected_node_id(), 1);
    EXPECT_EQ(model.delete_nodes({2}), 1u);
    EXPECT_EQ(model.selected_node_id(), 1);
}

// A second edge from 1 to 2 replaces the first, and its port "right" wins over "top". The edge
// from 2 to 1 is a different pair and stays beside it. The replacement also sends graph_changed,
// which makes three actions for two edges.
TEST_F(GraphModelTest, AddConnectionKeepsOneEdgePerOrderedPair) {
    add();
    add();
    model.add_connection(1, 2, core::PORT_TOP);
    model.add_connection(1, 2, core::PORT_RIGHT);
    model.add_connection(2, 1, core::PORT_RIGHT, true);
    EXPECT_EQ(model.connections(),
              (std::vector<ConnectionRecord>{{1, 2, "right", false}, {2, 1, "right", true}}));
    EXPECT_EQ(action_names(), (std::vector<std::string>{"graph_changed", "graph_changed", "graph_changed"}));

    EXPECT_TRUE(model.remove_connection_at(0));
    EXPECT_FALSE(model.remove_connection_at(5));
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{2, 1, "right", true}}));
    // Three adds and one removal make four actions; the index outside the list returned false and
    // sent none.
    EXPECT_EQ(actions.size(), 4u);
}

TEST_F(GraphModelTest, LoopTest) {
    // No nodes are added here: edges may name ids that have no record, and the loop check follows
    // the edges alone.
    model.add_connection(1, 2, "right");
    model.add_connection(2, 3, "right");
    model.add_connection(3, 2, "right", true);  // an existing cycle must not make the walk spin
    struct Case {
        long long out_id, in_id;
        bool loop;
    };
    // A link closes a loop when its output node can be reached from its input node. For 3 to 1 the
    // walk goes 1, 2, 3 and arrives, so it is a loop. For 1 to 3 it goes 3, 2 and back to 3
    // without meeting 1, so it is not. A node linked to itself counts as a loop at once.
    const Case cases[] = {{3, 1, true},  {1, 3, false}, {2, 2, true},
                          {1, 2, false}, {4, 1, false}, {3, 2, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(model.would_create_loop(c.out_id, c.in_id), c.loop) << c.out_id << "->" << c.in_id;
    }
}

TEST_F(GraphModelTest, DroppedLinkAsksBeforeClosingACycle) {
    model.add_connection(1, 2, "right");
    clear_reports();
    model.drop_link(2, 1, "top");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].name, "connection_creates_loop");
    ASSERT_TRUE(actions[0].link);
    // The action carries the whole proposed edge, so the receiver can add it later without asking
    // the model again. The loop flag is still false at this point.
    EXPECT_EQ(*actions[0].link, (ConnectionRecord{2, 1, "top", false}));
    EXPECT_EQ(model.connections().size(), 1u) << "nothing added before the user agrees";

    model.drop_link(1, 3, "bottom");
    EXPECT_EQ(model.connections().back(), (ConnectionRecord{1, 3, "bottom", false}));
    // A link from a node to itself is dropped silently, although would_create_loop calls it a
    // loop: no question is asked and no edge is stored.
    model.drop_link(3, 3, "right");
    EXPECT_EQ(action_names(), (std::vector<std::string>{"connection_creates_loop", "graph_changed"}));
}

TEST_F(GraphModelTest, StatusChangesAndBadges) {
    NodeData fan;
    core::BatchConfig bc;
    // An enabled batch config is what makes node 1 a fan-out node. Node 2 has none, so its badge
    // shows the bare count.
    bc.enabled = true;
    fan.set_batch_config(bc);
    model.add_worker("Manager", "m", 0.0, 0.0, fan, 1);
    model.add_worker("Plain", "p", 0.0, 0.0, std::nullopt, 2);

    using Kind = GraphChange::Kind;
    struct Step {
        long long id;
        const char* status;
        std::optional<std::string> progress;
        Kind kind;
        const char* badge;  // for Badge changes
        std::optional<std::string> stored;
    };
    // The steps build on each other, since each one starts from the status and text left by the
    // one before. A badge change needs an unchanged status and a new text; the other steps redraw.
    // The "AGENTS: " prefix goes to counts such as "3/10" on the working fan-out node, not to free
    // text such as "Embedding 40%".
    const Step steps[] = {
        {1, "working", "1/10", Kind::Redraw, "", "1/10"},  // idle -> working redraws
        {1, "working", "3/10", Kind::Badge, "AGENTS: 3/10", "3/10"},
        {1, "working", "GENERATING...", Kind::Badge, "GENERATING...", "GENERATING..."},
        {1, "working", "Embedding 40%", Kind::Badge, "Embedding 40%", "Embedding 40%"},
        {1, "working", "Embedding 40%", Kind::Redraw, "", "Embedding 40%"},  // same text
        {1, "working", std::nullopt, Kind::Redraw, "", "Embedding 40%"},     // no text: kept
        {2, "working", "4/9", Kind::Redraw, "", "4/9"},
        {2, "working", "5/9", Kind::Badge, "5/9", "5/9"},  // not a fan-out node: no prefix
        {2, "caching", "CACHING...", Kind::Redraw, "", "CACHING..."},
        {2, "caching", "7/9", Kind::Badge, "7/9", "7/9"},  // caching: never a prefix
        {1, "cancelled", std::nullopt, Kind::Redraw, "", std::nullopt},
        {1, "working", std::nullopt, Kind::Redraw, "", std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.status) + " " + s.progress.value_or("<none>"));
        // Cleared for every step, so the size check below proves that one call sends exactly one
        // change.
        changes.clear();
        model.set_status(s.id, s.status, s.progress);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].kind, s.kind);
        if (s.kind == Kind::Badge) {
            EXPECT_EQ(changes[0].node_id, s.id);
            EXPECT_EQ(changes[0].badge_text, s.badge);
        }
        auto n = model.node(s.id);
        EXPECT_EQ(n->status(), s.status);
        EXPECT_EQ(n->progress(), s.stored);
    }
    // A cancel without a text leaves the progress as null, not absent.
    EXPECT_TRUE(model.node(1)->to_json().at("progress").is_null());

    const auto before = model.get_state();
    changes.clear();
    // No node has id 99, so the call must leave the state as it is and report nothing.
    model.set_status(99, "done", "x");
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(model.get_state(), before);
    EXPECT_TRUE(actions.empty()) << "status changes send no action";
}

TEST_F(GraphModelTest, StateSaveFormIsExact) {
    model.add_worker("A", "a", 1.0, 2.0, std::nullopt, 1);
    model.add_worker("B", "b", 3.5, 4.0, std::nullopt, 2);
    model.add_connection(1, 2, core::PORT_TOP);
    model.add_connection(2, 1, core::PORT_RIGHT, true);
    // An edge is saved as an array of source, target, port and loop flag, in that order. An
    // untouched view has whole zeros for its offset but 1.0 for its scale, and the text comparison
    // would notice a change of either form.
    EXPECT_EQ(support::dump_json(model.get_state()),
              R"({"nodes": [{"id": 1, "x": 1.0, "y": 2.0, "title": "A", "icon": "a", "type": "worker", )"
              R"("data": {}, "status": "idle"}, {"id": 2, "x": 3.5, "y": 4.0, "title": "B", "icon": "b", )"
              R"("type": "worker", "data": {}, "status": "idle"}], "connections": [[1, 2, "top", false], )"
              R"([2, 1, "right", true]], "view": {"x": 0, "y": 0, "scale": 1.0}})");
}

TEST_F(GraphModelTest, LoadStateAcceptsOlderFormsAndKeepsUnknownKeys) {
    add();
    // Selection and clipboard are filled before loading, to show further down that load_state
    // leaves both alone.
    model.set_selected(1);
    model.copy_node();
    clear_reports();

    const std::string nodes_text =
        R"([{"id": 1, "x": 5, "y": 6, "title": "T", "zz": {"b": 1, "a": 2}, "status": "done"}, )"
        R"({"id": 2, "type": "data_source", "data": {"unknown": true}}])";
    ASSERT_TRUE(model.load_state(
        parse(R"({"nodes": )" + nodes_text +
              R"(, "connections": [[1, 2], [2, 3, "top"], [3, 4, "bottom", 1], )"
              R"([4, 5, "top", 0, "extra"]], "view": {"x": 300, "y": -40, "scale": 2.5}})")));
    // Missing "data", "type" and "status" are added behind the keys already there, while a missing
    // position or title is not filled in. Unknown keys keep their place and inner order. A short
    // edge gets "right" and false, the numbers 1 and 0 become true and false, and a fifth entry is
    // dropped.
    EXPECT_EQ(
        support::dump_json(model.get_state()),
        R"({"nodes": [{"id": 1, "x": 5, "y": 6, "title": "T", "zz": {"b": 1, "a": 2}, "status": "done", )"
        R"("data": {}, "type": "worker"}, {"id": 2, "type": "data_source", "data": {"unknown": true}, )"
        R"("status": "idle"}], "connections": [[1, 2, "right", false], [2, 3, "top", false], )"
        R"([3, 4, "bottom", true], [4, 5, "top", false]], "view": {"x": 300, "y": -40, "scale": 2.5}})");
    EXPECT_EQ(model.view(), (core::GraphView{300, -40, 2.5}));
    EXPECT_TRUE(actions.empty()) << "the caller re-checks references itself";
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(model.selected_node_id(), 1) << "selection stays";
    EXPECT_TRUE(model.clipboard()) << "clipboard stays";

    // An empty map is a valid state: nodes and edges are emptied and the view returns to its
    // defaults.
    ASSERT_TRUE(model.load_state(json::object()));
    EXPECT_EQ(support::dump_json(model.get_state()),
              R"({"nodes": [], "connections": [], "view": {"x": 0, "y": 0, "scale": 1.0}})");
}

TEST_F(GraphModelTest, MalformedStateReportsFailure) {
    struct Case {
        const char* state;
        size_t nodes;
        size_t edges;
    };
    const Case cases[] = {
        // The edges read before the malformed one stand.
        {R"({"nodes": [{"id": 1}], "connections": [[1, 2], [5], [2, 3]]})", 1, 1},
        {R"({"nodes": [{"id": 1}], "connections": [[1, 2], "1-2"]})", 1, 1},
        {R"({"nodes": [{"id": 1}], "connections": [["a", 2]]})", 1, 0},
        // Entries that are not maps are dropped, the others kept.
        {R"({"nodes": [{"id": 1}, 7, {"id": 2}], "connections": [[1, 2]]})", 2, 1},
        {R"({"nodes": {"id": 1}})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        std::string error;
        // A false return does not mean that nothing changed. The readable part of the state has
        // already replaced the old graph, so a caller has to look at the error and not assume the
        // earlier content is still there.
        EXPECT_FALSE(model.load_state(parse(c.state), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(model.nodes().size(), c.nodes);
        EXPECT_EQ(model.connections().size(), c.edges);
    }
    // The last case left no nodes, so this one node shows whether the refused array touched the
    // list.
    add(0, 0, 8);
    EXPECT_FALSE(model.load_state(json::array()));
    EXPECT_EQ(model.nodes().size(), 1u) << "a state that is no map changes nothing";
    // A scale that would break the screen/world conversion falls back to 1.0.
    ASSERT_TRUE(model.load_state(parse(R"({"view": {"scale": 0}})")));
    EXPECT_EQ(model.view().scale, 1.0);
}

TEST_F(GraphModelTest, KeyRenamesReachTitlesAndData) {
    // The title of a data source node is its source key, so a rename has to change it. Node 2 has
    // the same title but is a worker and must keep it.
    model.add_worker("Old", core::DATA_SOURCE_ICON, 0.0, 0.0, std::nullopt, 1, core::NODE_TYPE_DATA_SOURCE);
    model.add_worker("Old", "w", 0.0, 0.0, std::nullopt, 2);  // a worker's title is not a key
    model.update_node(2, [](NodeRecord& r) {
        r.edit_data([](NodeData& d) {
            d.set_prompt("{{RAG:FILE:Old}}");
            d.set_cached_files({"Old"});
        });
    });
    // Takes the "data" key away so that the rename meets a record without it; the saved form is
    // expected to hold an object there again.
    model.update_node(1, [](NodeRecord& r) { r.raw().erase("data"); });
    clear_reports();

    model.rename_source_keys({{"Old", "Dir > Old"}});
    EXPECT_EQ(model.node(1)->title(), "Dir > Old");
    EXPECT_EQ(model.node(2)->title(), "Old");
    // The key is replaced inside the placeholder and the retrieval form around it stays.
    EXPECT_EQ(model.node(2)->data().prompt(), "{{RAG:FILE:Dir > Old}}");
    EXPECT_EQ(model.node(2)->data().cached_files(), std::vector<std::string>{"Dir > Old"});
    EXPECT_TRUE(model.node(1)->to_json().at("data").is_object());
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(changes.empty()) << "renames do not redraw";
}

// The view skips matching its items again while the lists revision stands:
// every change of a node or an edge has to move it, a view or selection change must not.
TEST_F(GraphModelTest, ListsRevisionFollowsTheListsOnly) {
    struct Step {
        const char* what;
        std::function<void()> change;
        // Whether the step is expected to move the lists revision; the general revision must grow
        // in either case.
        bool lists;
    };
    const long long a = add(0, 0);
    const long long b = add(300, 0);
    // The order matters: "edge removed" takes out the edge added just before it, and "delete"
    // removes node a, which "paste" left selected. A rename that matches no key and a reload of
    // the same state still count as list changes, so the revision may move without a visible
    // difference.
    const Step steps[] = {
        {"view",
         [&] {
             model.set_view({10, 20, 0.7});
         },
         false},
        {"selection", [&] { model.set_selected(a); }, false},
        {"no selection", [&] { model.set_selected(std::nullopt); }, false},
        {"add", [&] { add(600, 0); }, true},
        {"move", [&] { model.move_node(a, 5, 5); }, true},
        {"status", [&] { model.set_status(a, "working", "1/2"); }, true},
        {"progress", [&] { model.set_status(a, "working", "2/2"); }, true},
        {"edge", [&] { model.add_connection(a, b, "right"); }, true},
        {"edge removed", [&] { model.remove_connection_at(0); }, true},
        {"update", [&] { model.update_node(b, [](NodeRecord& r) { r.set_title("B"); }); }, true},
        {"rename",
         [&] {
             model.rename_source_keys({{"x", "y"}});
         },
         true},
        {"paste",
         [&] {
             model.set_selected(a);
             model.copy_node();
             model.paste_node();
         },
         true},
        {"delete", [&] { model.delete_selected(); }, true},
        {"load", [&] { model.load_state(model.get_state()); }, true},
    };
    for (const Step& step : steps) {
        const auto before = model.lists_revision();
        const auto all_before = model.revision();
        step.change();
        EXPECT_EQ(model.lists_revision() != before, step.lists) << step.what;
        EXPECT_GT(model.revision(), all_before) << step.what;
    }
}

// Runs report progress from their own threads while the window thread copies
// the graph; listeners run unlocked, so one may read the model again.
TEST(GraphModelConcurrency, StatusUpdatesFromThreadsWhileAReaderCopies) {
    GraphModel model;
    constexpr int NODES = 4;
    constexpr int UPDATES = 2000;
    for (int i = 0; i < NODES; ++i) model.add_worker("W", "w", 0.0, 0.0);

    std::atomic<long long> callbacks{0};
    // The listener runs on whichever thread made the change, so several may be in it at once and
    // the counter has to be atomic.
    auto subscription = model.changed.connect([&](const GraphChange& change) {
        if (change.kind == GraphChange::Kind::Badge) {
            auto n = model.node(change.node_id);  // would deadlock if the lock were held
            ASSERT_TRUE(n);
        }
        callbacks.fetch_add(1);
    });

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            auto snap = model.snapshot();
            // A failed ASSERT leaves only this lambda, which ends the reader while the writers go
            // on.
            ASSERT_EQ(snap.nodes.size(), static_cast<size_t>(NODES));
            for (const auto& n : snap.nodes) {
                // A record is never seen half-written: a working node always has its text.
                if (n.status() == "working") {
                    ASSERT_TRUE(n.progress());
                }
            }
            (void)model.get_state();
        }
    });
    std::vector<std::thread> writers;
    for (int id = 1; id <= NODES; ++id) {
        // A writer touches only its own node, which makes the final values certain whatever the
        // order of the threads. The id is captured by value because the loop variable moves on.
        writers.emplace_back([&model, id] {
            for (int i = 1; i <= UPDATES; ++i) {
                model.set_status(id, "working", std::to_string(i) + "/" + std::to_string(UPDATES));
                model.update_node(id, [i](NodeRecord& r) {
                    r.edit_data([i](NodeData& d) { d.set_manual_cache_id("cache-" + std::to_string(i)); });
                });
            }
            model.set_status(id, "done");
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers have finished, so the reader is told to stop no earlier than
    // that. Joining it next keeps the checks below free of other threads.
    done = true;
    reader.join();

    // Each node gets 2000 progress updates and one "done", so four nodes make 4 * 2001 = 8004
    // calls. The exact count also shows that update_node does not notify the listeners.
    EXPECT_EQ(callbacks.load(), NODES * (UPDATES + 1));
    for (int id = 1; id <= NODES; ++id) {
        auto n = model.node(id);
        EXPECT_EQ(n->status(), "done");
        // "done" came without a text, so the last one, "2000/2000", is kept; of the statuses tried
        // here, only "cancelled" clears it.
        EXPECT_EQ(n->progress(), std::to_string(UPDATES) + "/" + std::to_string(UPDATES));
        EXPECT_EQ(n->data().manual_cache_id(), "cache-" + std::to_string(UPDATES));
    }
}

}  // namespace
