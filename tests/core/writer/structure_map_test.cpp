#include "core/writer/structure_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::writer::OffsetMap;
using orvex::DocStructureNode;

DocStructureNode node(const std::string& id, int level, const std::string& text, long long start,
                      long long end) {
    DocStructureNode n;
    n.id = id;
    n.level = level;
    n.style_name = level < 0 ? "Normal" : "Heading " + std::to_string(level);
    n.text = text;
    n.start_offset = start;
    n.end_offset = end;
    return n;
}

TEST(StructureOffsetMap, MapsBothWaysThroughTheFirstDecidingOperation) {
    struct Case {
        const char* opened;
        const char* current;
        long long offset;
        bool to_current;  // else to the opened body
        bool is_end;
        long long expected;
    };
    const Case cases[] = {
        // Same texts: every offset maps to itself.
        {"Hello world", "Hello world", 4, true, false, 4},
        {"Hello world", "Hello world", 40, false, false, 40},
        // Text put in before a place moves it; a place inside the new text goes
        // back to where it was put in.
        {"Hello world", "Hello big world", 6, true, false, 10},
        {"Hello world", "Hello big world", 11, true, true, 15},
        {"Hello world", "Hello big world", 8, false, false, 6},
        {"Hello world", "Hello big world", 12, false, false, 8},
        // A place inside deleted text maps to where the deletion is.
        {"Hello big world", "Hello world", 8, true, false, 6},
        {"Hello big world", "Hello world", 12, true, false, 8},
        {"Hello big world", "Hello world", 6, false, false, 10},
        // Inside a replacement: the proportional place, whole part.
        {"abcXYZdef", "abc12def", 4, true, false, 3},
        {"abcXYZdef", "abc12def", 5, true, false, 4},
        {"abcXYZdef", "abc12def", 4, false, false, 4},
        // The end of the text; an insertion into an empty body.
        {"abc", "abcXY", 3, true, true, 3},
        {"", "XY", 0, true, true, 2},
        {"", "XY", 0, true, false, 0},
        // Outside both texts nothing decides: the other text's length.
        {"Hello world", "Hello big world", 99, true, false, 15},
        {"Hello world", "Hello big world", -1, false, false, 11},
        // Characters, not bytes.
        {"\u00e9t\u00e9 ici", "\u00e9t\u00e9 l\u00e0 ici", 4, true, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opened) + " -> " + c.current + " @" + std::to_string(c.offset));
        const OffsetMap map(c.opened, c.current);
        EXPECT_EQ(c.to_current ? map.to_current(c.offset, c.is_end) : map.to_opened(c.offset), c.expected);
    }
}

// Title [0,5), a body paragraph [6,16), a heading [17,23) of "Title\nIntro para\nSecond".
const std::vector<DocStructureNode> NODES{node("p0", 0, "Title", 0, 5), node("p1", -1, "Intro para", 6, 16),
                                          node("p2", 1, "Second", 17, 23)};

TEST(StructureAnchors, OverlappedNodesOrTheNearestOne) {
    struct Case {
        const char* what;
        long long s, e;
        std::vector<std::string> ids;
        std::vector<std::pair<long long, long long>> local;
    };
    const Case cases[] = {
        {"across two paragraphs", 2, 8, {"p0", "p1"}, {{2, 5}, {0, 2}}},
        {"inside one", 8, 12, {"p1"}, {{2, 6}}},
        {"over all three", 0, 23, {"p0", "p1", "p2"}, {{0, 5}, {0, 10}, {0, 6}}},
        {"typed after the last paragraph: held to its length", 24, 26, {"p2"}, {{6, 6}}},
        {"the line break between two: the nearer end", 5, 6, {"p0"}, {{5, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto anchors = core::writer::structural_anchors(NODES, c.s, c.e);
        ASSERT_TRUE(anchors.anchor_node_ids && anchors.local_offsets);
        EXPECT_EQ(*anchors.anchor_node_ids, c.ids);
        EXPECT_EQ(*anchors.local_offsets, c.local);
    }
    // A tie between two nodes goes to the earlier.
    const std::vector<DocStructureNode> gap{node("a", -1, "aaaa", 0, 4), node("b", -1, "bbbb", 6, 10)};
    const auto tie = core::writer::structural_anchors(gap, 5, 5);
    EXPECT_EQ(*tie.anchor_node_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(*tie.local_offsets, (std::vector<std::pair<long long, long long>>{{4, 4}}));
    // Without nodes: none for both.
    const auto none = core::writer::structural_anchors({}, 0, 3);
    EXPECT_FALSE(none.anchor_node_ids);
    EXPECT_FALSE(none.local_offsets);
}

TEST(StructureLevels, AssignmentGivesLevelStyleAndStatusText) {
    struct Case {
        int level;
        std::vector<size_t> places;
        const char* style;
        int stored_level;
        const char* status;
    };
    const Case cases[] = {
        {2, {0, 1, 2}, "Heading 2", 2, "Assigned Header 2 to 3 structural node(s)."},
        {0, {1}, "Title", 0, "Assigned Title to 1 structural node(s)."},
        {5, {2}, "Heading 5", 5, "Assigned Header 5 to 1 structural node(s)."},
        {-1, {0, 2}, "Normal", -1, "Assigned Normal Text to 2 structural node(s)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto nodes = NODES;
        EXPECT_EQ(core::writer::assign_structure_level(nodes, c.places, c.level), c.status);
        for (size_t i = 0; i < nodes.size(); ++i) {
            const bool changed = std::find(c.places.begin(), c.places.end(), i) != c.places.end();
            EXPECT_EQ(nodes[i].style_name, changed ? c.style : NODES[i].style_name) << i;
            EXPECT_EQ(nodes[i].level, changed ? c.stored_level : NODES[i].level) << i;
        }
    }
    EXPECT_EQ(core::writer::structure_tag(3), "struct_heading_3");
    EXPECT_EQ(core::writer::structure_tag(-1), "struct_normal");
    EXPECT_EQ(core::writer::structure_tags().size(), 7u);
}

TEST(StructureOutline, HeadingsOnlyCutIndentedAndColoured) {
    const std::string long_text(90, 'x');
    const std::vector<DocStructureNode> nodes{
        node("t", 0, "  Report  ", 0, 10), node("b", -1, "Body text", 11, 20), node("h", 2, "   ", 21, 24),
        node("l", 3, long_text, 25, 115),  node("x", 7, "Deep", 116, 120),
    };
    const auto lines = core::writer::outline_lines(nodes);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].node, 0u);
    EXPECT_EQ(lines[0].label, "Report");
    EXPECT_EQ(lines[0].indent, 0);
    EXPECT_STREQ(lines[0].colour, "#FF5555");
    EXPECT_EQ(lines[1].node, 3u);
    EXPECT_EQ(lines[1].label, std::string(80, 'x') + "\u2026");
    EXPECT_EQ(lines[1].indent, 45);
    EXPECT_STREQ(lines[1].colour, "#55FF55");
    EXPECT_EQ(lines[2].indent, 105);
    EXPECT_STREQ(lines[2].colour, "#FFFFFF");  // above 5: white
}

}  // namespace
