#include "core/writer/structure_map.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Forty paragraphs of made-up prose: a few common words among words made of
// syllables (rarely the same twice), a name and a number in each, and now and
// then a character of two, three or four bytes; one structure node each.
struct Prose {
    std::u32string text;
    std::vector<DocStructureNode> nodes;
};

Prose generated_prose() {
    static const char* const common[] = {"the", "and", "of", "to", "in", "was"};
    static const char* const syllables[] = {"ka",  "lo",  "mi",     "ten", "ras", "vo", "ul",       "dre",
                                            "pan", "sel", "\u00e9", "or",  "bi",  "nu", "\u00f8st", "fa"};
    static const char* const names[] = {"Berit", "Jonas",  "Clara", "Hugo",
                                        "Ines",  "Dmitri", "Wanda", "Oskar"};
    static const char* const marks[] = {"", "", "", " \u20ac", " \U0001F642", ""};
    Prose prose;
    unsigned seed = 11;
    const auto next = [&seed](unsigned range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    for (int n = 0; n < 40; ++n) {
        std::string line =
            names[n % std::size(names)] + std::string(" wrote ") + std::to_string(100 + 7 * n) + ":";
        const int count = 8 + n % 5;
        for (int w = 0; w < count; ++w) {
            line += ' ';
            if (next(3) == 0) {
                line += common[next(std::size(common))];
                continue;
            }
            const unsigned parts = 2 + next(2);
            for (unsigned k = 0; k < parts; ++k) line += syllables[next(std::size(syllables))];
            line += marks[next(std::size(marks))];
        }
        line += '.';
        const std::u32string points = support::text::to_u32(line);
        const auto start = static_cast<long long>(prose.text.size());
        prose.nodes.push_back(node("p" + std::to_string(n), n % 10 == 0 ? 1 : -1, line, start,
                                   start + static_cast<long long>(points.size())));
        prose.text += points + U'\n';
    }
    return prose;
}

std::string anchors_text(const core::writer::StructuralAnchors& anchors) {
    if (!anchors.anchor_node_ids || !anchors.local_offsets) return "none";
    std::string out;
    for (size_t k = 0; k < anchors.anchor_node_ids->size(); ++k)
        out += (*anchors.anchor_node_ids)[k] + "(" + std::to_string((*anchors.local_offsets)[k].first) + "," +
               std::to_string((*anchors.local_offsets)[k].second) + ") ";
    return out;
}

// One edit of the current text: the first occurrence of `before` becomes
// `after` (an empty `before`: `after` is put at the end); with `whole_line`,
// the removed text runs on through the end of its line.
struct TextEdit {
    const char* before;
    const char* after;
    bool whole_line = false;
};

// The spans of current text that edits wrote, kept in step with later edits.
using Spans = std::vector<std::pair<long long, long long>>;

void move_spans(Spans& spans, long long at, long long removed, long long inserted) {
    for (auto& [from, to] : spans) {
        if (from >= at + removed)
            from += inserted - removed;
        else if (from > at)
            from = at;
        if (to >= at + removed)
            to += inserted - removed;
        else if (to > at)
            to = at + inserted;
    }
    spans.emplace_back(at, at + inserted);
}

bool inside(const Spans& spans, long long offset) {
    return std::any_of(spans.begin(), spans.end(),
                       [offset](const auto& span) { return offset > span.first && offset < span.second; });
}

// Edits followed on a map give the anchors a fresh comparison of the texts
// gives: for each edit's new text right after it and again after the last
// edit. Every other offset maps both ways as through the fresh comparison;
// inside an edit's own text the followed map holds one change where the
// comparison may pair single characters.
TEST(StructureOffsetMap, FollowedEditsAnchorAsAFreshComparison) {
    struct Case {
        const char* what;
        std::vector<TextEdit> edits;
    };
    const Case cases[] = {
        {"one word replaced", {{"Dmitri wrote 135:", "Dmitri noted 135:"}}},
        {"a passage replaced by a longer one", {{"Hugo wrote 121:", "On the third day a letter came:"}}},
        {"several edits from the end towards the start",
         {{"Oskar wrote 261:", "Oskar said 261:"},
          {"Clara wrote 226:", "Clara (again) 226:"},
          {"Jonas wrote 163:", "Jonas wrote 163, briefly:"},
          {"Berit wrote 100:", "Berit 100:"}}},
        {"several edits from the start towards the end",
         {{"Clara wrote 114:", "Clara drafted 114:"},
          {"Ines wrote 128:", "Ines wrote, twice, 128:"},
          {"Wanda wrote 254:", "Wanda 254:"}}},
        {"at the very start", {{"Berit wrote 100:", "Preface. Berit wrote 100:"}}},
        {"the first word replaced", {{"Berit wrote 100:", "Astrid wrote 100:"}}},
        {"put in at the very end", {{"", "Closing words."}}},
        {"the last paragraph's end replaced", {{"Oskar wrote 373:", "Oskar closed it", true}}},
        {"next to an earlier edit, just before it",
         {{"Ines wrote 184:", "Ines signed 184:"}, {"Ines signed", "Ines cosigned"}}},
        {"next to an earlier edit, right after its new text",
         {{"Jonas wrote 107:", "Jonas replied 107:"}, {"replied 107:", "replied-to 107:"}}},
        {"inside an earlier edit's new text",
         {{"Hugo wrote 177:", "Hugo quickly answered 177:"}, {"quickly answered", "quietly answered"}}},
        {"put in only",
         {{"Ines wrote 296:", "Ines wrote 296 (yes):"}, {"Wanda wrote 198:", "Wanda also wrote 198:"}}},
        {"taken out only", {{"Dmitri wrote 191:", "Dmitri 191:"}, {"Berit wrote 156:", "Berit wrote:"}}},
        {"a whole paragraph taken out", {{"Hugo wrote 233:", "", true}, {"Clara wrote 226:", "", true}}},
        {"characters of several bytes",
         {{"Wanda wrote 142:", "Wanda \u00e9crit \U0001F642 142:"},
          {"Ines wrote 240:", "Ines skrev \u00f8st 240:"}}},
        {"put in and taken out again: the texts are the same",
         {{"Oskar wrote 149:", "Oskar wrote 149 (ok):"}, {"Oskar wrote 149 (ok):", "Oskar wrote 149:"}}},
    };
    const Prose prose = generated_prose();
    const std::string opened = support::text::from_u32(prose.text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::u32string current = prose.text;
        OffsetMap followed(opened, opened);
        Spans spans;
        for (const TextEdit& edit : c.edits) {
            std::u32string before = support::text::to_u32(edit.before);
            const std::u32string after = support::text::to_u32(edit.after);
            const size_t at = before.empty() ? current.size() : current.find(before);
            ASSERT_NE(at, std::u32string::npos) << edit.before;
            if (edit.whole_line) before = current.substr(at, current.find(U'\n', at) + 1 - at);
            current.replace(at, before.size(), after);
            followed.follow(static_cast<long long>(at), before, after);
            move_spans(spans, static_cast<long long>(at), static_cast<long long>(before.size()),
                       static_cast<long long>(after.size()));
            // The anchors of the new text and of the part of it that differs
            // from the old one.
            size_t head = 0;
            while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
            size_t tail = 0;
            while (tail < before.size() - head && tail < after.size() - head &&
                   before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
                ++tail;
            const OffsetMap fresh(opened, support::text::from_u32(current));
            const auto s = static_cast<long long>(at);
            const auto e = static_cast<long long>(at + after.size());
            for (const auto& [from, to] : {std::pair(s, e), std::pair(s + static_cast<long long>(head),
                                                                      e - static_cast<long long>(tail))})
                EXPECT_EQ(anchors_text(core::writer::structural_anchors(prose.nodes, followed, from, to)),
                          anchors_text(core::writer::structural_anchors(prose.nodes, fresh, from, to)))
                    << edit.after << " " << from << ".." << to;
        }
        const OffsetMap fresh(opened, support::text::from_u32(current));
        EXPECT_EQ(followed.identical(), fresh.identical());
        ASSERT_EQ(followed.current_length(), static_cast<long long>(current.size()));
        ASSERT_EQ(followed.opened_length(), static_cast<long long>(prose.text.size()));
        for (const auto& [from, to] : spans)
            EXPECT_EQ(anchors_text(core::writer::structural_anchors(prose.nodes, followed, from, to)),
                      anchors_text(core::writer::structural_anchors(prose.nodes, fresh, from, to)))
                << from << ".." << to;
        Spans opened_spans;
        for (const auto& [from, to] : spans)
            opened_spans.emplace_back(followed.to_opened(from), followed.to_opened(to));
        int differing = 0;
        for (long long offset = 0; offset <= followed.current_length(); ++offset)
            if (!inside(spans, offset) && followed.to_opened(offset) != fresh.to_opened(offset) &&
                ++differing <= 3)
                ADD_FAILURE() << "current " << offset << ": " << followed.to_opened(offset) << " against "
                              << fresh.to_opened(offset);
        for (long long offset = 0; offset <= followed.opened_length(); ++offset)
            for (const bool is_end : {false, true})
                if (!inside(opened_spans, offset) &&
                    followed.to_current(offset, is_end) != fresh.to_current(offset, is_end) &&
                    ++differing <= 3)
                    ADD_FAILURE() << "opened " << offset << (is_end ? " end: " : ": ")
                                  << followed.to_current(offset, is_end) << " against "
                                  << fresh.to_current(offset, is_end);
        EXPECT_EQ(differing, 0);
    }
}

// Where the comparison pairs repeated text otherwise, a followed map keeps
// the edits as they were made: "two " put in before "two" is the new text,
// not the "two" after it.
TEST(StructureOffsetMap, FollowedMapKeepsWhereARepeatedTextWasPutIn) {
    struct Case {
        const char* what;
        const char* opened;
        long long start, removed;
        const char* inserted;
        long long current, opened_place;   // current -> opened
        long long from, to_start, to_end;  // opened -> current, as a start and as an end
    };
    const Case cases[] = {
        // The comparison: "one two" kept, " two" put in at its end.
        {"a copy put in before its original", "one two", 4, 0, "two ", 8, 4, 4, 8, 8},
        {"a copy put in after the word before", "one two", 3, 0, " two", 5, 3, 5, 9, 9},
        // The comparison: "one two" kept, " two" taken out at its end.
        {"a copy taken out before its original", "one two two", 4, 4, "", 5, 9, 5, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OffsetMap map(c.opened, c.opened);
        map.follow(c.start, c.removed, static_cast<long long>(support::text::length(c.inserted)));
        EXPECT_FALSE(map.identical());
        EXPECT_EQ(map.to_opened(c.current), c.opened_place);
        EXPECT_EQ(map.to_current(c.from, false), c.to_start);
        EXPECT_EQ(map.to_current(c.from, true), c.to_end);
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
        {2,
         {0, 1, 2},
         "Heading 2",
         2,
         "Assigned Header 2 to 3 structural node(s): \"Title\" \u2026 \"Second\""},
        {0, {1}, "Title", 0, "Assigned Title to 1 structural node(s): \"Intro para\""},
        {5, {2}, "Heading 5", 5, "Assigned Header 5 to 1 structural node(s): \"Second\""},
        {-1,
         {0, 2},
         "Normal",
         -1,
         "Assigned Normal Text to 2 structural node(s): \"Title\" \u2026 \"Second\""},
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
    // The paragraph's name: trimmed, cut to 40 characters; a blank one is said to be empty.
    EXPECT_EQ(core::writer::paragraph_name("  Harbour report  "), "\"Harbour report\"");
    EXPECT_EQ(core::writer::paragraph_name(std::string(45, 'x')), "\"" + std::string(40, 'x') + "\u2026\"");
    EXPECT_EQ(core::writer::paragraph_name(" \n"), "(empty paragraph)");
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
