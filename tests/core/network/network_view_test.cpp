/*
 * Checks the functions that turn the network view's state into what is seen: which nodes and edges
 * the filters leave, where circles and labels go, and how wheel, keys and time menus become
 * numbers and texts. Small builders make the records, and a sample graph serves the filter tests,
 * whose results are compared as node ids in drawing order. Many tests are tables of cases, with
 * the failing row named in the message. The tests share no state: each builds its own records, and
 * the filter table starts from a new sample graph for each row.
 */
#include "core/network/network_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <string>
#include <vector>

namespace {

using core::LabelAnchor;
using orvex::entities::EntityEdgeRecord;
using orvex::entities::EntityNodeRecord;
using orvex::entities::TimeSegmentRecord;

// Uses the id as the label too and leaves x and y alone, so a test that needs a placed node sets
// them itself.
EntityNodeRecord node(std::string id, std::string type, std::vector<std::string> segments = {}) {
    EntityNodeRecord record;
    record.id = std::move(id);
    // Copied from record.id because the parameter was moved from one line earlier and its content
    // can no longer be relied on.
    record.label = record.id;
    record.type = std::move(type);
    record.segment_ids = std::move(segments);
    return record;
}

// Sets the two ends only; the filter and hop tests need no weight.
EntityEdgeRecord edge(std::string source, std::string target) {
    EntityEdgeRecord record;
    record.source = std::move(source);
    record.target = std::move(target);
    return record;
}

TimeSegmentRecord segment(std::string id, std::string label, double position) {
    TimeSegmentRecord record;
    record.id = std::move(id);
    record.label = std::move(label);
    record.position = position;
    return record;
}

// compute_visibility gives indexes into _nodes. The ids are collected in the order of those
// indexes, so a comparison with the result checks the order as well as the membership.
std::vector<std::string> drawn_ids(const core::NetworkViewState& state) {
    std::vector<std::string> out;
    for (const size_t i : core::compute_visibility(state).drawn_nodes) out.push_back(state._nodes[i].id);
    return out;
}

// The match is a plain substring search without regard to case. "Anton" has a, n and n in that
// order but not side by side, so a matcher that allowed gaps would wrongly accept it.
TEST(NetworkViewFilters, FuzzyMatchIgnoresCaseAnywhereInTheName) {
    EXPECT_TRUE(core::_fuzzy_match("Joanna", "ann"));
    EXPECT_TRUE(core::_fuzzy_match("ANNA", "ann"));
    // The Ä is a capital on both sides, so only R and N differ in case here; the two-byte letter
    // has to come through the folding undamaged.
    EXPECT_TRUE(core::_fuzzy_match("Zoë Ärnström", "ÄRN"));
    // An empty pattern matches, which is why a name filter left blank hides no node.
    EXPECT_TRUE(core::_fuzzy_match("anything", ""));
    EXPECT_FALSE(core::_fuzzy_match("Anton", "ann"));
}

TEST(NetworkViewFilters, NodesWithinHopsFollowEdgesBothWays) {
    // a - b - c - d, and e alone; edges given in both orientations.
    const std::vector<EntityEdgeRecord> edges{edge("a", "b"), edge("c", "b"), edge("c", "d")};
    using Set = std::unordered_set<std::string>;
    // Hop one goes from a to b, and hop two crosses the edge c-b against its direction to reach c.
    // Node d would take a third hop.
    EXPECT_EQ(core::_nodes_within_hops("a", edges, 2), (Set{"a", "b", "c"}));
    EXPECT_EQ(core::_nodes_within_hops("d", edges, 1), (Set{"d", "c"}));
    // A limit larger than the graph is harmless: the result is everything connected to b, and e
    // stays out.
    EXPECT_EQ(core::_nodes_within_hops("b", edges, 5), (Set{"a", "b", "c", "d"}));
    EXPECT_EQ(core::_nodes_within_hops("a", edges, 0), (Set{"a"}));
    // A negative limit acts like 0 and leaves just the starting node.
    EXPECT_EQ(core::_nodes_within_hops("a", edges, -3), (Set{"a"}));
    // No edge names e, yet the start belongs to its own result.
    EXPECT_EQ(core::_nodes_within_hops("e", edges, 2), (Set{"e"}));
}

// A small network: Anna (Person, 3 edges), Joanna (Person, 1), Acme (Organization, 2),
// Paris (Place, 2) and Rome, a node whose type has no check box and no segments.
core::NetworkViewState sample_state() {
    core::NetworkViewState state;
    // The segment ids are what a time range is tested against. Acme has two, so a range that
    // covers either s1 or s2 keeps it.
    state._nodes = {node("ANNA", "Person", {"s0"}), node("Joanna", "Person", {"s1"}),
                    node("Acme", "Organization", {"s1", "s2"}), node("Paris", "Place", {"s2"}),
                    node("Rome", "Planet")};
    // Rome is in no edge, so its degree is 0 and a minimum of 1 or more hides it.
    state._edges = {edge("ANNA", "Joanna"), edge("ANNA", "Acme"), edge("ANNA", "Paris"),
                    edge("Acme", "Paris")};
    state._segments = {segment("s0", "1990", 0), segment("s1", "1991", 1), segment("s2", "1992", 2)};
    return state;
}

// Each row changes one fresh state and lists the ids that must remain, in the order of the
// sample's nodes.
TEST(NetworkViewFilters, VisibilityOfNodesByEveryFilter) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they work
        // on the state passed in.
        void (*set)(core::NetworkViewState&);
        std::vector<std::string> drawn;
    };
    // Two rows worth tracing: the range 1..1 keeps Joanna (s1) and Acme (s1 and s2), and the range
    // 2..40 is cut to 2..2, which keeps Acme and Paris. A minimum of 5 empties the view because
    // the highest degree is 3.
    const std::vector<Case> cases{
        {"no filter", [](core::NetworkViewState&) {}, {"ANNA", "Joanna", "Acme", "Paris", "Rome"}},
        {"an empty type set is no filter",
         [](core::NetworkViewState& s) { s._filter_types.clear(); },
         {"ANNA", "Joanna", "Acme", "Paris", "Rome"}},
        {"a used type filter hides a type without a box",
         [](core::NetworkViewState& s) {
             // Naming all three types that have a box is not the same as an empty set: the filter
             // is then in use, and Rome's type "Planet" is not in it.
             s._filter_types = {"Person", "Organization", "Place"};
         },
         {"ANNA", "Joanna", "Acme", "Paris"}},
        {"one type", [](core::NetworkViewState& s) { s._filter_types = {"Person"}; }, {"ANNA", "Joanna"}},
        {"min connections 0 hides none",
         [](core::NetworkViewState& s) { s._min_connections = 0; },
         {"ANNA", "Joanna", "Acme", "Paris", "Rome"}},
        {"min connections 2",
         [](core::NetworkViewState& s) { s._min_connections = 2; },
         {"ANNA", "Acme", "Paris"}},
        {"min connections 5 hides all below five",
         [](core::NetworkViewState& s) { s._min_connections = 5; },
         {}},
        {"name matches anywhere ignoring case",
         [](core::NetworkViewState& s) { s._filter_name = "ann"; },
         {"ANNA", "Joanna"}},
        {"focus within two hops",
         [](core::NetworkViewState& s) { s._focus_node_id = "Joanna"; },
         {"ANNA", "Joanna", "Acme", "Paris"}},
        {"focus within one hop",
         [](core::NetworkViewState& s) {
             s._focus_node_id = "Joanna";
             // One hop from Joanna reaches ANNA and stops. The row before keeps the state's
             // default limit, with which Acme and Paris are reached through ANNA.
             s._hop_limit = 1;
         },
         {"ANNA", "Joanna"}},
        {"a deleted focus node leaves nothing",
         [](core::NetworkViewState& s) { s._focus_node_id = "Gone"; },
         {}},
        {"a range hides nodes without segment ids",
         [](core::NetworkViewState& s) { s._time_range = std::make_pair(0, 2); },
         {"ANNA", "Joanna", "Acme", "Paris"}},
        {"a one-segment range",
         [](core::NetworkViewState& s) { s._time_range = std::make_pair(1, 1); },
         {"Joanna", "Acme"}},
        {"an end beyond the last segment counts as the last",
         [](core::NetworkViewState& s) { s._time_range = std::make_pair(2, 40); },
         {"Acme", "Paris"}},
        {"filters combine",
         [](core::NetworkViewState& s) {
             // A node has to pass both filters. The types leave ANNA, Joanna and Paris, and the
             // minimum of 2 then drops Joanna with one edge. Paris stays although its edge to Acme
             // is not drawn, so the degree counts edges to hidden nodes too.
             s._filter_types = {"Person", "Place"};
             s._min_connections = 2;
         },
         {"ANNA", "Paris"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that a filter set by one row cannot affect the next.
        core::NetworkViewState state = sample_state();
        c.set(state);
        EXPECT_EQ(drawn_ids(state), c.drawn);
    }
}

// Visibility::edges holds one flag per entry of _edges, in the same order, so the expected five
// flags stand for the four sample edges and the one added here.
TEST(NetworkViewFilters, AnEdgeIsDrawnOnlyWithBothEnds) {
    core::NetworkViewState state = sample_state();
    state._edges.push_back(edge("ANNA", "Nobody"));  // an end that is no node
    state._filter_types = {"Person", "Organization"};
    const core::Visibility shown = core::compute_visibility(state);
    // ANNA-Joanna and ANNA-Acme; the edges to Paris and to the missing node are hidden.
    EXPECT_EQ(shown.edges, (std::vector<char>{1, 1, 0, 0, 0}));
    // The edge to a missing end still counts for ANNA's degree.
    state._filter_types.clear();
    // ANNA has three sample edges, so the threshold of 4 is met only when the edge to the missing
    // node is counted.
    state._min_connections = 4;
    EXPECT_EQ(drawn_ids(state), (std::vector<std::string>{"ANNA"}));
}

TEST(NetworkViewFilters, MenuAndBoxTexts) {
    // Text that is not a number gives 0, as does "2x" with its trailing letter, while the menu's
    // own "5+" is understood. Larger numbers are held at 5, so "9" gives 5.
    const std::vector<std::pair<std::string, int>> min_conn{{"0", 0}, {"3", 3},  {"5+", 5}, {"", 0},
                                                            {"x", 0}, {"2x", 0}, {"9", 5}};
    for (const auto& [text, value] : min_conn) EXPECT_EQ(core::parse_min_connections(text), value) << text;
    // The filter boxes name their types whole; only a very long name is cut.
    EXPECT_EQ(core::type_box_label("Person"), "Person");
    EXPECT_EQ(core::type_box_label("Organizations"), "Organizations");
    EXPECT_EQ(core::type_box_label("Dog"), "Dog");
    // The cut counts characters, not bytes: 29 characters become the first 24 and an ellipsis,
    // although each Ä takes two bytes.
    EXPECT_EQ(core::type_box_label("Ärger und Ärger und Ärger und"), "Ärger und Ärger und Ärge…");
    // The totals are left out when nothing is hidden; the next check shows the "of" form once some
    // nodes and edges are.
    EXPECT_EQ(core::shown_counts_text(10, 10, 12, 12), "Nodes: 10  Edges: 12");
    EXPECT_EQ(core::shown_counts_text(4, 10, 0, 12), "Nodes: 4 of 10  Edges: 0 of 12");
    EXPECT_EQ(core::drill_level_for("Detail"), core::DRILL_DETAIL);
    EXPECT_EQ(core::drill_level_for("Summary"), core::DRILL_SUMMARY);
    // The level is compared with its exact spelling, and a text that does not match falls back to
    // the summary.
    EXPECT_EQ(core::drill_level_for("detail"), core::DRILL_SUMMARY);
}

// The nodes' drawings (circle and label at the node's angle) as placed.
std::vector<std::array<double, 4>> drawings(const std::vector<EntityNodeRecord>& nodes,
                                            const std::vector<core::LabelSize>& labels) {
    // One box per node as left, top, right and bottom, enclosing the circle and its label
    // together. The sizes are those at zoom 1, the scale in which the fit is checked.
    std::vector<std::array<double, 4>> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The index in the list serves as the label's place in the sequence of angles, which holds
        // here because no node is filtered out.
        const double angle = core::label_angle(i);
        // Both coordinates are optional, so the caller has to pass nodes that have been placed.
        const core::ScreenPoint centre{*nodes[i].x, *nodes[i].y};
        const core::ScreenPoint at = core::label_point(centre, core::NODE_RADIUS, angle);
        // Starts at the point where the label is held. The lines below turn that into the label's
        // upper left corner: a label of 110 by 15 held at its left side keeps x and moves up by
        // 7.5.
        double x = at.x, y = at.y;
        const LabelAnchor anchor = core::label_anchor(angle);
        // Held at the middle of its top or bottom side, the label reaches half its width to either
        // side.
        if (anchor == LabelAnchor::top || anchor == LabelAnchor::bottom) x -= labels[i].width / 2;
        if (anchor == LabelAnchor::right) x -= labels[i].width;
        if (anchor == LabelAnchor::left || anchor == LabelAnchor::right) y -= labels[i].height / 2;
        // A label held at its bottom lies wholly above the point; one held at its top needs no
        // change in y.
        if (anchor == LabelAnchor::bottom) y -= labels[i].height;
        const double r = core::NODE_RADIUS;
        // The smallest box around both shapes. Checking this one box is stricter than checking
        // circle and label apart, since it also claims the empty corners between them.
        out.push_back({std::min(centre.x - r, x), std::min(centre.y - r, y),
                       std::max(centre.x + r, x + labels[i].width),
                       std::max(centre.y + r, y + labels[i].height)});
    }
    return out;
}

// Starts from piles of nodes on the same spots, the hardest input for the fit, and asks for three
// things: boxes within the canvas, no two overlapping, and the same result for the same input.
TEST(NetworkDrawingFit, EveryDrawingWholeOnTheCanvasAndNoneOverAnother) {
    struct Case {
        const char* name;
        double width, height;
        std::vector<std::pair<double, double>> places;  // as a layout left them
    } cases[] = {
        // Piled on the layout's edges and corners, as a strong repulsion leaves ten nodes.
        {"corners, 1920",
         1900,
         900,
         {{20, 20},
          {20, 20},
          {1880, 20},
          {1880, 20},
          {20, 880},
          {20, 880},
          {1880, 880},
          {960, 20},
          {960, 880},
          {1880, 450}}},
        {"corners, 1280",
         1100,
         640,
         {{20, 20},
          {20, 20},
          {1080, 20},
          {1080, 20},
          {20, 620},
          {20, 620},
          {1080, 620},
          {550, 20},
          {550, 620},
          {1080, 320}}},
        {"one place", 800, 500, std::vector<std::pair<double, double>>(8, {400, 250})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntityNodeRecord> nodes;
        std::vector<core::LabelSize> labels;
        for (size_t i = 0; i < c.places.size(); ++i) {
            EntityNodeRecord node;
            node.id = "Entity number " + std::to_string(i);
            node.x = c.places[i].first;
            node.y = c.places[i].second;
            nodes.push_back(node);
            // The sizes run parallel to the nodes: entry i belongs to node i, in this test as in
            // drawings().
            labels.push_back({110, 15});
        }
        // Copied before the first fit, because fit_drawing moves the nodes in place and the second
        // run needs the untouched positions.
        std::vector<EntityNodeRecord> again = nodes;
        core::fit_drawing(nodes, labels, c.width, c.height);
        const auto boxes = drawings(nodes, labels);
        for (size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_GE(boxes[i][0], 0) << i;
            EXPECT_GE(boxes[i][1], 0) << i;
            EXPECT_LE(boxes[i][2], c.width) << i;
            EXPECT_LE(boxes[i][3], c.height) << i;
            for (size_t j = i + 1; j < boxes.size(); ++j) {
                // Two boxes are apart when one ends where the other begins, or earlier, on at
                // least one axis. Boxes that just touch pass.
                const bool apart = boxes[i][2] <= boxes[j][0] || boxes[j][2] <= boxes[i][0] ||
                                   boxes[i][3] <= boxes[j][1] || boxes[j][3] <= boxes[i][1];
                EXPECT_TRUE(apart) << i << " and " << j;
            }
        }
        core::fit_drawing(again, labels, c.width, c.height);
        for (size_t i = 0; i < nodes.size(); ++i) {
            // Compared exactly and not within a tolerance: two runs from equal input must take the
            // same steps, so a redraw cannot shift a node.
            EXPECT_EQ(*nodes[i].x, *again[i].x);
            EXPECT_EQ(*nodes[i].y, *again[i].y);
        }
    }
    // No room: every drawing stays on the canvas as far as it can, nothing breaks.
    std::vector<EntityNodeRecord> crowded(3);
    for (auto& node : crowded) node.x = node.y = 10;
    // The list of label sizes is empty while there are three nodes, so the fit must not rely on
    // finding a size for each node.
    core::fit_drawing(crowded, {}, 20, 20);
    for (const auto& node : crowded) {
        // Checks the centres only, since whole drawings cannot be asked for on a canvas of 20 by
        // 20.
        EXPECT_TRUE(*node.x >= 0 && *node.x <= 20) << *node.x;
        EXPECT_TRUE(*node.y >= 0 && *node.y <= 20) << *node.y;
    }
    std::vector<EntityNodeRecord> none;
    // An empty network is valid input and has to return without touching a node.
    core::fit_drawing(none, {}, 800, 500);
}

TEST(NetworkViewMaths, ZoomStopsAtItsBounds) {
    double zoom = 1.0;
    // A step multiplies by 1.15. Nine steps give about 3.52, still below the upper bound; the
    // tenth would give about 4.05 and is held at 4.
    for (int i = 0; i < 9; ++i) zoom = core::zoom_after_wheel(zoom, 120);
    EXPECT_LT(zoom, 4.0);
    zoom = core::zoom_after_wheel(zoom, 120);
    EXPECT_DOUBLE_EQ(zoom, 4.0);  // the tenth step up
    zoom = 1.0;
    // Eleven steps down leave about 0.215; the twelfth would give about 0.187 and is held at 0.2.
    for (int i = 0; i < 11; ++i) zoom = core::zoom_after_wheel(zoom, -120);
    EXPECT_GT(zoom, 0.2);
    zoom = core::zoom_after_wheel(zoom, -120);
    EXPECT_DOUBLE_EQ(zoom, 0.2);  // the twelfth step down
    // A delta of 0 is not ignored: it counts as a step down.
    EXPECT_DOUBLE_EQ(core::zoom_after_wheel(1.0, 0), 1.0 / 1.15);
    // Without a second argument the delta passes through unchanged. With a delta of 0, a second
    // argument of 1 or -1 stands for one step of 120 up or down.
    EXPECT_DOUBLE_EQ(core::wheel_delta(-240, std::nullopt), -240);
    EXPECT_DOUBLE_EQ(core::wheel_delta(0, 1), 120);
    EXPECT_DOUBLE_EQ(core::wheel_delta(0, -1), -120);
}

TEST(NetworkViewMaths, PanKeysSeedSpreadAndSize) {
    struct Case {
        const char* key;
        bool handled;
        double x, y;
    };
    // The offsets move the drawing and not the viewer: "w" pushes it down by 30, which shows what
    // lies above. The capital "D" works like the small letter.
    for (const Case& c : std::vector<Case>{{"w", true, 0, 30},
                                           {"s", true, 0, -30},
                                           {"a", true, 30, 0},
                                           {"D", true, -30, 0},
                                           {"q", false, 0, 0}}) {
        double x = 0, y = 0;
        // A key that is not handled returns false and leaves both offsets as they were, so the
        // caller can pass it on.
        EXPECT_EQ(core::pan_for_key(c.key, x, y), c.handled) << c.key;
        EXPECT_EQ(x, c.x) << c.key;
        EXPECT_EQ(y, c.y) << c.key;
    }
    EXPECT_EQ(core::next_layout_seed(42), 43);
    // The seed starts again at 0 after 999.
    EXPECT_EQ(core::next_layout_seed(999), 0);
    EXPECT_DOUBLE_EQ(core::spread_after(1.0), 1.3);
    // The spread is capped at 3.0, so the last step can be smaller than the others.
    EXPECT_DOUBLE_EQ(core::spread_after(2.9), 3.0);
    EXPECT_EQ(core::layout_size(0, 0), std::make_pair(800.0, 500.0));
    // Width and height fall back on their own: a missing height becomes 500 while the known width
    // of 640 is kept.
    EXPECT_EQ(core::layout_size(640, 0), std::make_pair(640.0, 500.0));
    EXPECT_EQ(core::layout_size(1000, 300), std::make_pair(1000.0, 300.0));
}

TEST(NetworkViewMaths, ScreenPositionScalesAboutTheTopLeftCorner) {
    core::NetworkViewState state;
    EntityNodeRecord placed = node("a", "Person");
    placed.x = 100;
    placed.y = 50;
    state._zoom = 2;
    state._pan_x = 10;
    state._pan_y = -5;
    const core::ScreenPoint at = core::screen_position(placed, state);
    // Zoom comes first and pan is added unscaled: 100 * 2 + 10 = 210 and 50 * 2 - 5 = 95. Scaling
    // the pan as well would give 220 for x.
    EXPECT_DOUBLE_EQ(at.x, 210);
    EXPECT_DOUBLE_EQ(at.y, 95);
    EXPECT_DOUBLE_EQ(core::node_radius(2), 28);
    // A missing weight and a weight of 0 are drawn as 1, so no edge vanishes, and the width stops
    // at 3 however large the weight.
    const std::vector<std::pair<std::optional<long long>, double>> widths{
        {std::nullopt, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 3}};
    for (const auto& [weight, width] : widths) EXPECT_EQ(core::edge_width(weight), width);
}

TEST(NetworkViewMaths, LabelsOfTheFirstDrawnNodesCircleTheirNodes) {
    struct Case {
        size_t k;
        // Angles are in degrees from straight down, turning towards the right, and grow by 137.5
        // per node modulo 360: the fourth node gets 412.5 - 360 = 52.5.
        double angle;
        // Names the side of the label that touches the point, so a label below its node is held at
        // its top and grows away from the circle.
        LabelAnchor anchor;
        int across, down;  // sign of the offset from the centre
    };
    const std::vector<Case> cases{
        {0, 0, LabelAnchor::top, 0, 1},          // below
        {1, 137.5, LabelAnchor::bottom, 1, -1},  // upper right
        {2, 275, LabelAnchor::right, -1, 1},     // left (a little down)
        {3, 52.5, LabelAnchor::left, 1, 1},      // lower right
        {4, 190, LabelAnchor::bottom, -1, -1},
    };
    // The tolerance treats rounding left over from sine and cosine as 0; without it the first row
    // could report a sideways offset.
    auto sign = [](double v) { return v > 1e-9 ? 1 : (v < -1e-9 ? -1 : 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        EXPECT_NEAR(core::label_angle(c.k), c.angle, 1e-9);
        EXPECT_EQ(core::label_anchor(c.angle), c.anchor);
        const core::ScreenPoint p = core::label_point({100, 100}, 14, c.angle);
        EXPECT_EQ(sign(p.x - 100), c.across);
        EXPECT_EQ(sign(p.y - 100), c.down);
        // The distance is the same at each angle: 28 for a radius of 14.
        EXPECT_NEAR(std::hypot(p.x - 100, p.y - 100), 28, 1e-9);
    }
    // Each range starts at its lower bound.
    const std::vector<std::pair<double, LabelAnchor>> bounds{
        {44.9, LabelAnchor::top},  {45, LabelAnchor::left}, {135, LabelAnchor::bottom},
        {225, LabelAnchor::right}, {315, LabelAnchor::top}, {359.9, LabelAnchor::top}};
    // The top range is the one that wraps through 0: it runs from 315 to 360 and on from 0 to just
    // under 45.
    for (const auto& [angle, anchor] : bounds) EXPECT_EQ(core::label_anchor(angle), anchor) << angle;
}

TEST(NetworkViewMaths, ASpanIsMovedTheLeastThatKeepsItInItsRoom) {
    struct Case {
        double start, length, low, high, expected;
    };
    // The low end wins when both limits cannot be kept. A span of 300 in a room of 200 would have
    // to start at -100 to end inside, so it starts at 0 and runs over the high end.
    const Case cases[] = {
        {50, 30, 0, 200, 50},     // inside: where it was
        {-12, 30, 0, 200, 0},     // out at the low end
        {185, 30, 0, 200, 170},   // out at the high end
        {170, 30, 0, 200, 170},   // touching the high end
        {-5, 300, 0, 200, 0},     // longer than the room: from its low end
        {40, 200, 0, 200, 0},     // exactly as long as the room
        {-40, 10, -30, 70, -30},  // a room that does not start at 0
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(core::start_within(c.start, c.length, c.low, c.high), c.expected)
            << c.start << " + " << c.length << " in " << c.low << ".." << c.high;
}

TEST(NetworkViewMaths, LabelTextAndFont) {
    EntityNodeRecord long_name = node("International Business Machines", "Organization");
    // The name keeps 18 characters and the ellipsis comes on top of them. The type added at the
    // detail level is not part of the cut.
    EXPECT_EQ(core::label_text(long_name, core::DRILL_SUMMARY), "International Busi…");
    EXPECT_EQ(core::label_text(long_name, core::DRILL_DETAIL), "International Busi… (Organization)");
    EXPECT_EQ(core::label_text(node("Åsa Öberg", "Person"), core::DRILL_DETAIL), "Åsa Öberg (Person)");
    // Exactly at the limit of 18, so nothing is cut and no ellipsis is added.
    EXPECT_EQ(core::label_text(node("Exactly18Character", "Person"), core::DRILL_SUMMARY),
              "Exactly18Character");
    EXPECT_EQ(core::label_point_size(1.0), 9);
    // The size is 9 times the zoom, rounded, but not below 7: 4.5 becomes 7 here, and 10.35
    // becomes 10 in the next check.
    EXPECT_EQ(core::label_point_size(0.5), 7);
    EXPECT_EQ(core::label_point_size(1.15), 10);
    EXPECT_EQ(core::label_point_size(4.0), 36);
}

TEST(NetworkViewMaths, ColourTypesAreTheLegendThenOtherTypesSorted) {
    const std::vector<EntityNodeRecord> nodes{node("a", "Zeta"), node("b", "Person"), node("c", "Alpha"),
                                              node("d", "Zeta")};
    // The legend keeps its own order and its unused "Place". Types found only on nodes follow in
    // alphabetical order, and "Zeta" is listed once although two nodes have it.
    EXPECT_EQ(core::colour_types({"Person", "Place"}, nodes),
              (std::vector<std::string>{"Person", "Place", "Alpha", "Zeta"}));
}

TEST(NetworkViewStrip, MarksSpreadOverTheStrip) {
    const std::vector<TimeSegmentRecord> segments{segment("a", " 1990 ", 10), segment("b", "", 15),
                                                  segment("c", "The year nineteen ninety-two", 20)};
    // A margin of 12 at both ends leaves 400 of the 424. Position 15 lies halfway between 10 and
    // 20, so its dot is at 12 + 200 = 212.
    const auto marks = core::strip_marks(segments, 424);
    // Stops the test here if the count is wrong, since the checks below index into the marks.
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_DOUBLE_EQ(marks[0].x, 12);
    EXPECT_DOUBLE_EQ(marks[1].x, 212);
    EXPECT_DOUBLE_EQ(marks[2].x, 412);
    EXPECT_EQ(marks[0].label, "1990");
    // A segment without a label is named after its index, counted from 0.
    EXPECT_EQ(marks[1].label, "Seg_1");
    EXPECT_EQ(marks[2].label, "The year ninet…");

    // All at one place: the span counts as 1, so every dot sits at the margin.
    const auto same = core::strip_marks({segment("a", "x", 3), segment("b", "y", 3)}, 400);
    EXPECT_DOUBLE_EQ(same[0].x, 12);
    EXPECT_DOUBLE_EQ(same[1].x, 12);
    // A strip narrower than its margins keeps the dots at the left margin.
    const auto narrow = core::strip_marks(segments, 10);
    for (const auto& mark : narrow) EXPECT_DOUBLE_EQ(mark.x, 12);
    EXPECT_TRUE(core::strip_marks({}, 400).empty());
    // A strip without a width is taken as 400 wide.
    EXPECT_DOUBLE_EQ(core::strip_width(0), 400);
    EXPECT_DOUBLE_EQ(core::strip_width(900), 900);
}

TEST(NetworkViewStrip, HoverAndLeaveTexts) {
    const std::vector<TimeSegmentRecord> segments{segment("a", "  Chapter One ", 0), segment("b", "   ", 1),
                                                  segment("c", std::string(250, 'x'), 2)};
    // Surrounding blanks are trimmed before the text is judged, so the label of three blanks
    // counts as empty and gets "Segment 1", a longer form than the mark's "Seg_1".
    EXPECT_EQ(core::strip_hover_text(segments, 0), "Chapter One");
    EXPECT_EQ(core::strip_hover_text(segments, 1), "Segment 1");
    // A label of 250 characters is cut to 200, with the ellipsis on top.
    EXPECT_EQ(core::strip_hover_text(segments, 2), std::string(200, 'x') + "…");
    EXPECT_EQ(core::strip_leave_text(5, 4),
              "Nodes: 5  Edges: 4  WASD/drag pan, wheel zoom. Click timeline to filter.");
}

TEST(NetworkViewRangeMenus, OptionsAndParsing) {
    const std::vector<TimeSegmentRecord> segments{segment("a", "January", 0), segment("b", "", 1),
                                                  segment("c", std::string(40, 'y'), 2)};
    // The first option stands for no limit. The others carry the segment's index before the colon,
    // and their label is cut at 35 characters without an ellipsis.
    EXPECT_EQ(core::range_menu(segments, core::RANGE_START),
              (std::vector<std::string>{"Start", "0: January", "1: Seg_1", "2: " + std::string(35, 'y')}));
    // Without segments the menu still offers its first option.
    EXPECT_EQ(core::range_menu({}, core::RANGE_END), (std::vector<std::string>{"End"}));

    struct Case {
        size_t count;
        const char* start;
        const char* end;
        std::optional<std::pair<int, int>> range;
    };
    // The number before the colon decides, and the text behind it is not compared: "2: yyy" is no
    // real option of the menu and still means segment 2. Indexes 7 and 9 are both held at 2, the
    // last of three segments.
    const std::vector<Case> cases{
        {3, "0: January", "2: yyy", std::make_pair(0, 2)},
        {3, "2: yyy", "0: January", std::make_pair(0, 2)},  // smaller first
        {3, "1: Seg_1", "End", std::nullopt},               // only a start filters nothing
        {3, "Start", "1: Seg_1", std::nullopt},
        {0, "0: January", "0: January", std::nullopt},    // no segments
        {3, "7: gone", "9: gone", std::make_pair(2, 2)},  // held within the segments
        {3, "x: what", "1: Seg_1", std::nullopt},         // does not parse
        {3, "", "1: Seg_1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        EXPECT_EQ(core::parse_time_range(c.count, c.start, c.end), c.range);
    }
    // The way back from a range to the two menu texts: no range shows the first option of each
    // menu.
    EXPECT_EQ(core::range_menu_texts(segments, std::nullopt),
              std::make_pair(std::string("Start"), std::string("End")));
    EXPECT_EQ(core::range_menu_texts(segments, std::make_pair(1, 2)),
              std::make_pair(std::string("1: Seg_1"), "2: " + std::string(35, 'y')));
    // A menu's option parses back to its own index.
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string option = core::range_option(segments[i], i);
        // The same option at both ends gives a range of one segment. This also covers the blank
        // label and the one that is cut, because the index is what gets read.
        EXPECT_EQ(core::parse_time_range(segments.size(), option, option), std::make_pair(int(i), int(i)));
    }
}

}  // namespace
