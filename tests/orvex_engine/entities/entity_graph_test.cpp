/*
 * Checks how text and classified names become a graph, and how that graph is laid out. Sentence
 * splitting comes first, since mentions, edge weights and segment ids all rest on which sentence
 * holds which names. Name search is compared with std::string::find, and sentence offsets with a
 * plain search. The layout tests build nodes and edges directly and compare positions between runs
 * or with a slow pair-by-pair computation. Random inputs come from std::mt19937 with fixed seeds
 * and are reduced with %, so a failure recurs from run to run.
 */
#include "orvex_engine/entities/entity_graph.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvex::entities;

TEST(Sentences, SplitAtMarksBeforeBlanksAndDropShortPieces) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"white-space runs become one blank",
         "The  first\tsentence\n\nruns on.  And a second one!",
         {"The first sentence runs on", "And a second one!"}},
        {"abbreviation splits; short piece dropped",
         "Dr. Watson arrived late. He was tired? Yes",
         {"Watson arrived late", "He was tired"}},
        {"marks not followed by a blank stay",
         "Version 2.5 shipped!Then 3.0 followed.",
         {"Version 2.5 shipped!Then 3.0 followed."}},
        {"exactly 10 characters is no sentence", "abcdefghij. abcdefghijk. ", {"abcdefghijk"}},
        {"nothing", "", {}},
    };
    // A piece loses its closing mark when a blank follows, while a mark at the very end of the
    // text stays, as in "And a second one!". The length counts without the removed mark:
    // "abcdefghij" has 10 characters and is dropped, "abcdefghijk" has 11 and is kept.
    for (const auto& c : cases) EXPECT_EQ(sentences(c.text), c.expected) << c.name;
}

TEST(Sentences, OffsetsFollowTheTextAndNeverRunBackwards) {
    const std::string text = "Ünïcode names appear here. Short. The second sentence is here.";
    const auto found = sentences_with_offsets(text);
    // "Short" yields no sentence but still takes up room. The first sentence ends at 25, its mark
    // and blank lead to 27, and "Short. " adds seven, so the next one starts at 34.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].start, 0u);
    EXPECT_EQ(found[0].end, 25u);  // characters, not bytes
    EXPECT_EQ(found[1].text, "The second sentence is here.");
    EXPECT_EQ(found[1].start, 34u);
    EXPECT_EQ(found[1].end, 34u + 28u);

    // A sentence over a line break is not found as such: it starts at the
    // running position and the next one is searched from its end.
    const auto wrapped = sentences_with_offsets("A sentence that\nwraps a line. Another sentence follows.");
    // The line break turns into one blank, so the piece still counts 28 characters. Its mark and a
    // blank follow, and the second sentence is found at 30.
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped[0].start, 0u);
    EXPECT_EQ(wrapped[0].end, 28u);
    EXPECT_EQ(wrapped[1].start, 30u);
}

// Offsets as the plain search in code points gives them, over texts where
// sentences run over line breaks, blanks double and sentences repeat later.
TEST(Sentences, OffsetsAreThoseOfThePlainSearch) {
    const std::vector<std::string> words = {"Ada", "met", "Bob", "Ünïon", "x", "in", "Rome"};
    // Repeated entries weight the draw: three of the eight gaps are a single blank. The no-break
    // space and the accented letters take two bytes each in UTF-8, so an offset counted in bytes
    // would soon differ from one counted in characters.
    const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\n", " \n", "\t", "\u00a0"};
    // The last entry has no mark, so the words drawn next run on in the same sentence.
    const std::vector<std::string> ends = {". ", ".\n", "! ", "? ", " "};
    // A wrapped sentence found on one line far on, and the sentences after it
    // then searched from there; one that overlaps itself; the wrapped text
    // alone at the end.
    std::vector<std::string> texts = {
        "Ada met Bob\nin Rome. Bob met Ada there. Then they left. Ada met Bob in Rome. Bob met Ada there. "
        "End "
        "of the tale.",
        "Ada met\nBob in Rome. Ada met Bob in Rome. Ada met Bob in Rome. Ada met\nBob in Rome.",
        "aaaaaaaaaaaa\naaaaaaaaaa. aaaaaaaaaaaa aaaaaaaaaaaaaaaaaaaa aaaaaaaaaa. x",
        "Short one. A sentence over\na line break",
    };
    std::mt19937 rng(9);
    for (int round = 0; round < 60; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < count; ++i) {
            const int len = 2 + static_cast<int>(rng() % 8);
            for (int w = 0; w < len; ++w) {
                text += words[rng() % words.size()];
                text += w + 1 < len ? gaps[rng() % gaps.size()] : ends[rng() % ends.size()];
            }
            // A sentence written again on one line, later on.
            if (rng() % 4 == 0 && !sentences(text).empty()) text += sentences(text).back() + ". ";
        }
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        const std::u32string original = support::text::to_u32(text);
        size_t pos = 0;
        std::vector<std::pair<size_t, size_t>> expected;
        for (const auto& piece : sentences(text)) {
            const std::u32string p = support::text::to_u32(piece);
            // A piece that is not found starts at pos and still moves it on by its length, so pos
            // can pass the end of the text. In "Short one. A sentence over\na line break" the
            // first piece has 9 characters and is dropped; the second is not found with its blank,
            // so it gets 0 to 28 although it stands at 11.
            const size_t found = pos <= original.size() ? original.find(p, pos) : std::u32string::npos;
            const size_t start = found == std::u32string::npos ? pos : found;
            expected.emplace_back(start, start + p.size());
            // A hit may lie beyond the sentence's own place. In the second fixed text the first
            // sentence is wrapped, so it is found at 21, where the next one stands, and the second
            // sentence is then searched from 40.
            pos = start + p.size();
        }
        std::vector<std::pair<size_t, size_t>> got;
        for (const auto& sentence : sentences_with_offsets(text))
            got.emplace_back(sentence.start, sentence.end);
        EXPECT_EQ(got, expected) << text;
    }
}

// Every name found exactly when std::string::find finds it, over small
// alphabets where names nest and overlap, with an empty and a two-byte name.
TEST(NameMatcherTest, FindsExactlyWhatTheSubstringTestFinds) {
    std::mt19937 rng(7);
    const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\xC3\xA9"};
    auto random_text = [&](size_t max_len) {
        std::string s;
        const size_t len = rng() % (max_len + 1);
        for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        // The set refuses duplicates, so drawing goes on until there are twelve distinct names and
        // an index stands for one name. An empty name is expected in every text, the empty text
        // included, because std::string::find returns 0 for it.
        std::set<std::string> unique;
        while (unique.size() < 12) unique.insert(random_text(4));
        std::vector<std::string> names(unique.begin(), unique.end());
        const NameMatcher matcher(names);
        // One Scan serves all 20 texts of a round, so hits left over from one text would show up
        // in the next.
        NameMatcher::Scan scan(matcher);
        for (int t = 0; t < 20; ++t) {
            const std::string text = random_text(30);
            std::set<size_t> expected;
            for (size_t i = 0; i < names.size(); ++i) {
                if (text.find(names[i]) != std::string::npos) expected.insert(i);
            }
            const auto& found = scan.find(text);
            // Turning the result into a set would hide a name reported twice, hence the separate
            // check of the size. The last check compares the results in order too, between the
            // reused Scan and the matcher's own find.
            EXPECT_EQ(std::set<size_t>(found.begin(), found.end()), expected) << text;
            EXPECT_EQ(found.size(), expected.size()) << "each name once: " << text;
            EXPECT_EQ(matcher.find(text), found);
        }
    }
}

TEST(EntityGraph, EmptyInputs) {
    EXPECT_TRUE(build_entity_graph({}, "Ada met Bob in Paris today.").nodes.empty());
    // No sentence longer than 10 characters: nodes without mentions, no edges.
    const auto graph = build_entity_graph({{"Ada", "People"}, {"Bob", "People"}}, "Ada, Bob. Ok.");
    ASSERT_EQ(graph.nodes.size(), 2u);
    EXPECT_TRUE(graph.nodes[0].mentions.empty());
    EXPECT_TRUE(graph.edges.empty());
    // Building the graph leaves coordinates unset; force_directed_layout fills them in.
    EXPECT_FALSE(graph.nodes[0].x);
}

TEST(EntityGraph, NodesEdgesAndWeights) {
    const Classification cls = {{"Paris", "Places"}, {"Bob", "People"}, {"Ada", "People"}, {"Zed", "People"}};
    const auto graph = build_entity_graph(cls,
                                          "Bob and Ada walked through Paris. Later Ada phoned Bob again. "
                                          "Nobody else was named here.");
    ASSERT_EQ(graph.nodes.size(), 4u);
    // Nodes keep the order of the classification, which is not alphabetical here, so index 2 is
    // Ada and index 3 is Zed.
    EXPECT_EQ(graph.nodes[0].id, "Paris");
    EXPECT_EQ(graph.nodes[0].label, "Paris");
    EXPECT_EQ(graph.nodes[0].type, "Places");
    EXPECT_TRUE(graph.nodes[3].mentions.empty());  // Zed: a node all the same
    EXPECT_TRUE(graph.nodes[3].segment_ids.empty());
    EXPECT_EQ(graph.nodes[2].mentions,
              (std::vector<std::string>{"Bob and Ada walked through Paris", "Later Ada phoned Bob again"}));

    std::vector<std::tuple<std::string, std::string, long long>> edges;
    // A pair is stored once, with the lesser name as source, although Paris and Bob come before
    // Ada in the classification. Ada and Bob share two sentences, which gives weight 2; Paris
    // shares one with each. Sorting leaves the order of the graph's own edges open.
    for (const auto& e : graph.edges) edges.emplace_back(e.source, e.target, *e.weight);
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, (std::vector<std::tuple<std::string, std::string, long long>>{
                         {"Ada", "Bob", 2}, {"Ada", "Paris", 1}, {"Bob", "Paris", 1}}));
}

TEST(EntityGraph, NamesAreFoundInsideLongerWordsAndNames) {
    const auto graph = build_entity_graph({{"John Smith", "People"}, {"John", "People"}, {"art", "Objects"}},
                                          "John Smith painted a portrait. The party was large.");
    // The first sentence holds both John Smith and John, since one stands inside the other, and
    // that makes the edge. "portrait" does not contain "art", so no third name joins them.
    ASSERT_EQ(graph.edges.size(), 1u);
    EXPECT_EQ(graph.edges[0].source, "John");
    EXPECT_EQ(graph.edges[0].target, "John Smith");
    // "art" stands inside "party", with no regard to word boundaries.
    EXPECT_EQ(graph.nodes[2].mentions, std::vector<std::string>{"The party was large."});
}

TEST(EntityGraph, SnippetsAreCutAt120Characters) {
    const std::string exact = "Ada " + std::string(116, 'x');
    const std::string longer = "Ada " + std::string(120, 'y') + "zzzzzz";  // 130 characters
    const auto graph = build_entity_graph({{"Ada", "People"}}, exact + ". " + longer + ".");
    ASSERT_EQ(graph.nodes[0].mentions.size(), 2u);
    EXPECT_EQ(graph.nodes[0].mentions[0], exact);
    // The second sentence ends the text and keeps its mark, so 131 characters are cut to 120 and
    // the ellipsis makes 121. The first has exactly 120 without its mark and is left whole.
    EXPECT_EQ(support::text::length(graph.nodes[0].mentions[1]), 121u);
    EXPECT_EQ(graph.nodes[0].mentions[1], longer.substr(0, 120) + "\u2026");
}

TEST(EntityGraph, SegmentIdsComeFromTheFirstThreeMentionsOnly) {
    // Four sentences naming Ada, one per segment; the fourth segment is not
    // reached. Bob's sentence ends exactly where segment "b" starts.
    const std::string s1 = "Ada wrote the first line.", s2 = "Ada wrote the second one.",
                      s3 = "Ada wrote the third line.", s4 = "Ada wrote the last line.";
    const std::string text = s1 + " " + s2 + " " + s3 + " " + s4;
    auto seg = [](std::string id, long long from, long long to) {
        TimeSegmentRecord s;
        s.id = std::move(id);
        s.start_offset = from;
        s.end_offset = to;
        return s;
    };
    // The first three sentences have 25 characters each with their mark, and the blank makes 26,
    // so each segment begins where a sentence begins.
    const long long a = 0, b = 26, c = 52, d = 78;
    const std::vector<TimeSegmentRecord> segments = {seg("0", a, b), seg("1", b, c), seg("2", c, d),
                                                     seg("3", d, 200)};
    auto graph = build_entity_graph({{"Ada", "People"}}, text, segments);
    // All four sentences name Ada, but the node keeps three mentions, so segment "3" gets no
    // chance to appear.
    EXPECT_EQ(graph.nodes[0].mentions.size(), 3u);
    EXPECT_EQ(graph.nodes[0].segment_ids, (std::vector<std::string>{"0", "1", "2"}));

    // The first sentence spans [0, 24): a segment from 24 on does not get it.
    graph = build_entity_graph({{"first", "Objects"}}, text, {seg("x", 0, 1), seg("y", 24, 30)});
    // Ends are exclusive: "x" covers character 0 alone and that is overlap enough, while "y"
    // starts at 24, where the mark stands that is no longer part of the sentence.
    EXPECT_EQ(graph.nodes[0].segment_ids, (std::vector<std::string>{"x"}));
    // Without segments there are no ids.
    graph = build_entity_graph({{"Ada", "People"}}, text);
    EXPECT_TRUE(graph.nodes[0].segment_ids.empty());
}

// A text of several megabytes is taken in stretches on several threads; the
// graph is the one the whole text gives in one stretch (as it is taken when
// sentence offsets are needed).
TEST(EntityGraph, LongTextGivesTheGraphOfOneStretch) {
    const std::vector<std::string> words = {"Ada", "Bob", "Cy", "river", "Ünïon", "met", "a", "Bobby", "d"};
    const std::vector<std::string> ends = {". ", ".\n\n", "! ", "?\u00a0 ", ".  \t", ", ", ".", "."};
    std::mt19937 rng(3);
    std::string text;
    // The limit is 2.5 MiB, or 2,621,440 bytes. If the size from which a text is divided were
    // raised above this, both calls below would take one stretch and the comparison would show
    // nothing.
    while (text.size() < (5u << 20) / 2) {
        const int len = 1 + static_cast<int>(rng() % 12);
        for (int w = 0; w < len; ++w) text += words[rng() % words.size()] + " ";
        // Every sentence ends in "Cy" and a mark: "Cy." (or "!", "?") is a name only where a
        // mark stays in its sentence.
        text += "Cy" + ends[rng() % ends.size()];
    }
    // Some names overlap or cross words: Bob also stands in Bobby, and "a m" runs from the word
    // "a" into "met", so a cut between those two words would lose a mention.
    const Classification cls = {{"Bob", "People"},   {"Ada", "People"},  {"Ünïon", "Organizations"},
                                {"Bobby", "People"}, {"Cy", "Places"},   {"a m", "Objects"},
                                {"Cy.", "Objects"},  {"Cy!", "Objects"}, {"Cy?", "Objects"}};
    std::vector<TimeSegmentRecord> whole(1);
    whole[0].id = "0";
    // The end lies far beyond the text, so this one segment covers every sentence.
    whole[0].end_offset = 1LL << 40;
    const auto parallel = build_entity_graph(cls, text);
    const auto single = build_entity_graph(cls, text, whole);
    ASSERT_EQ(parallel.nodes.size(), single.nodes.size());
    // Segment ids are not compared, since only the second call was given a segment. The edges must
    // agree in their order as well, and the last check keeps two graphs without edges from passing
    // as equal.
    for (size_t i = 0; i < parallel.nodes.size(); ++i)
        EXPECT_EQ(parallel.nodes[i].mentions, single.nodes[i].mentions);
    EXPECT_EQ(parallel.edges, single.edges);
    EXPECT_FALSE(parallel.edges.empty());
}

std::vector<EntityNodeRecord> nodes_named(size_t n) {
    std::vector<EntityNodeRecord> nodes(n);
    // edge() and the index function in direct_layout rely on this form of id: one letter, then the
    // node's place in the vector.
    for (size_t i = 0; i < n; ++i) nodes[i].id = nodes[i].label = "n" + std::to_string(i);
    return nodes;
}

// The ends are plain numbers and need not belong to a node: edge(2, 99) names n99, which a graph
// of five nodes does not hold.
EntityEdgeRecord edge(size_t a, size_t b, std::optional<long long> weight = 1) {
    EntityEdgeRecord e;
    e.source = "n" + std::to_string(a);
    e.target = "n" + std::to_string(b);
    e.weight = weight;
    return e;
}

std::vector<std::pair<double, double>> positions(const std::vector<EntityNodeRecord>& nodes) {
    std::vector<std::pair<double, double>> out;
    // An unset coordinate shows as -1, which cannot be mistaken for the result of a pass, since a
    // pass clamps to 20 or more.
    for (const auto& n : nodes) out.emplace_back(n.x.value_or(-1), n.y.value_or(-1));
    return out;
}

TEST(Layout, EmptyAndSingleNodeAndNarrowArea) {
    std::vector<EntityNodeRecord> none;
    force_directed_layout(none, {});
    EXPECT_TRUE(none.empty());

    auto one = nodes_named(1);
    force_directed_layout(one, {});
    ASSERT_TRUE(one[0].x && one[0].y);
    // One node feels no force: it stays at its start, clamped into the margin.
    auto again = nodes_named(1);
    force_directed_layout(again, {}, LayoutOptions{800, 600, 0});  // no passes: the start position itself
    auto clamp = [](double v, double size) { return std::max(20.0, std::min(size - 20, v)); };
    // The first call took the default options, so this also pins the default area to 800 by 600.
    EXPECT_DOUBLE_EQ(*one[0].x, clamp(*again[0].x, 800));
    EXPECT_DOUBLE_EQ(*one[0].y, clamp(*again[0].y, 600));

    auto narrow = nodes_named(6);
    force_directed_layout(narrow, {edge(0, 1)}, LayoutOptions{30, 600});
    // The upper bound is 30 - 20 = 10, which is less than the lower bound of 20. The lower one
    // must win, as it does in the clamp function above, so all six nodes line up at 20.
    for (const auto& n : narrow) EXPECT_EQ(*n.x, 20.0);
}

TEST(Layout, StaysInsideTheMargins) {
    auto nodes = nodes_named(40);
    std::vector<EntityEdgeRecord> edges;
    for (size_t i = 1; i < nodes.size(); ++i) edges.push_back(edge(i - 1, i));
    force_directed_layout(nodes, edges, LayoutOptions{300, 200, 100, 3, 2.5});
    for (const auto& n : nodes) {
        EXPECT_GE(*n.x, 20.0);
        EXPECT_LE(*n.x, 280.0);
        EXPECT_GE(*n.y, 20.0);
        EXPECT_LE(*n.y, 180.0);
    }
}

TEST(Layout, WeightsAreCappedAtThreeAndForeignEdgesIgnored) {
    // Positions are compared exactly, so equal results mean that two edge lists had the same
    // effect. The unequal pair, with weights 2 and 3, shows that a weight still counts up to the
    // cap; without it, a layout that ignored weights would pass.
    auto run = [](std::vector<EntityEdgeRecord> edges) {
        auto nodes = nodes_named(5);
        force_directed_layout(nodes, edges);
        return positions(nodes);
    };
    EXPECT_EQ(run({edge(0, 1, 7), edge(2, 3)}), run({edge(0, 1, 3), edge(2, 3)}));
    EXPECT_NE(run({edge(0, 1, 2), edge(2, 3)}), run({edge(0, 1, 3), edge(2, 3)}));
    EXPECT_EQ(run({edge(0, 1, std::nullopt)}), run({edge(0, 1, 1)}));
    EXPECT_EQ(run({edge(0, 1), edge(2, 99)}), run({edge(0, 1)}));
}

TEST(Layout, SameSeedSamePositionsWhateverTheThreadCount) {
    auto nodes = nodes_named(700);
    std::vector<EntityEdgeRecord> edges;
    std::mt19937 rng(1);
    // The order in which the three arguments are drawn is left to the compiler, so the edges may
    // differ between compilers. They are built once and shared by all runs here, which is why runs
    // are compared with each other and not with written-down positions.
    for (int i = 0; i < 2000; ++i) edges.push_back(edge(rng() % 700, rng() % 700, 1 + rng() % 5));
    std::vector<std::vector<std::pair<double, double>>> results;
    for (size_t threads : {1, 2, 3, 8, 0}) {
        auto copy = nodes;
        LayoutOptions options;
        options.threads = threads;
        options.seed = 11;
        force_directed_layout(copy, edges, options);
        results.push_back(positions(copy));
    }
    // The comparison is exact, and floating-point sums depend on their order. Work shared among
    // threads must therefore be added up in an order that does not change with their number.
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << "run " << i;

    auto other = nodes;
    LayoutOptions options;
    options.seed = 12;
    force_directed_layout(other, edges, options);
    EXPECT_NE(positions(other), results[0]);
}

std::vector<EntityEdgeRecord> random_edges(size_t n, size_t count, unsigned seed) {
    std::vector<EntityEdgeRecord> edges;
    std::mt19937 rng(seed);
    // Both ends may be the same node and a pair may come up more than once. Weights run from 1 to
    // 5, so some exceed the cap of 3.
    for (size_t i = 0; i < count; ++i) edges.push_back(edge(rng() % n, rng() % n, 1 + rng() % 5));
    return edges;
}

// The forces summed pair by pair as the layout defines them, from the layout's
// own start positions (those of no passes).
std::vector<std::pair<double, double>> direct_layout(size_t n, const std::vector<EntityEdgeRecord>& edges,
                                                     LayoutOptions options) {
    // The options are a copy, so setting the passes to zero here does not reach the caller. The
    // seed and the area stay as given, and the start positions are therefore those of the layout
    // under test.
    const int passes = options.iterations;
    options.iterations = 0;
    auto start = nodes_named(n);
    force_directed_layout(start, edges, options);
    auto at = positions(start);
    // k is the side of the square each node would get if the area were shared out evenly. For 150
    // nodes on 800 by 600, k2 is 480000 / 150 = 3200 and k about 56.6.
    const double k = std::sqrt(options.width * options.height / static_cast<double>(n)), k2 = k * k;
    auto index = [](const std::string& id) { return std::stoul(id.substr(1)); };
    for (int it = 0; it < passes; ++it) {
        std::vector<std::pair<double, double>> push(n);
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                const double dx = at[i].first - at[j].first, dy = at[i].second - at[j].second;
                // The push has length k2 / distance, because dx and dy already carry the distance
                // once: at distance 10 and k2 = 3200 it is 320. The floor avoids a division by
                // zero for nodes in one place and for j == i, where dx and dy are 0 and add
                // nothing.
                const double s = k2 / std::max(dx * dx + dy * dy, 1e-4);
                push[i].first += dx * s;
                push[i].second += dy * s;
            }
        }
        for (const auto& e : edges) {
            const size_t a = index(e.source), b = index(e.target);
            const double dx = at[b].first - at[a].first, dy = at[b].second - at[a].second;
            const double dist = std::max(std::hypot(dx, dy), 0.01);
            // The pull grows with the square of the distance. At distance 10, weight 5 and k = 50,
            // f is 10 * 3 / 50 = 0.6 and the pull has length 6. Both ends get it with opposite
            // signs, and an edge from a node to itself adds nothing.
            const double f = dist * std::min<double>(*e.weight, 3) / k;
            push[a].first += dx * f;
            push[a].second += dy * f;
            push[b].first -= dx * f;
            push[b].second -= dy * f;
        }
        // The largest step shrinks from pass to pass: with three passes t is 1.0, 0.7 and 0.4. The
        // cast keeps the division from being done in whole numbers.
        const double t = 1.0 - static_cast<double>(it) / passes * 0.9;
        // Positions change only now, after all forces of the pass are summed. Moving a node
        // earlier would let later pairs see a mixture of old and new positions.
        for (size_t i = 0; i < n; ++i) {
            const double len = std::max(std::hypot(push[i].first, push[i].second), 0.01);
            // The force gives the direction, and its length counts only up to t * k. A node
            // without any force has len 0.01 but a zero push, so it stays where it is.
            const double step = std::min(len, t * k);
            // std::clamp needs a lower bound that does not exceed the upper one, so this
            // computation holds for areas at least 40 wide and high.
            at[i].first = std::clamp(at[i].first + push[i].first / len * step, 20.0, options.width - 20);
            at[i].second = std::clamp(at[i].second + push[i].second / len * step, 20.0, options.height - 20);
        }
    }
    return at;
}

TEST(Layout, EachPassMovesByTheSumOverAllPairs) {
    // Sizes around the vector width and the tiles the pairs are taken in.
    for (size_t n : {2, 7, 9, 64, 150, 700}) {
        const auto edges = random_edges(n, n * 2, static_cast<unsigned>(n));
        // One pass checks the forces with the full step; three passes also bring in the shrinking
        // step and the moved positions.
        for (int passes : {1, 3}) {
            for (size_t threads : {1, 4}) {
                LayoutOptions options;
                options.iterations = passes;
                options.threads = threads;
                auto nodes = nodes_named(n);
                force_directed_layout(nodes, edges, options);
                const auto got = positions(nodes), want = direct_layout(n, edges, options);
                for (size_t i = 0; i < n; ++i) {
                    // A tolerance is needed here because the direct computation may add the same
                    // forces in another order and round differently.
                    ASSERT_NEAR(got[i].first, want[i].first, 1e-6) << n << " nodes, node " << i;
                    ASSERT_NEAR(got[i].second, want[i].second, 1e-6) << n << " nodes, node " << i;
                }
            }
        }
    }
}

TEST(Layout, EveryKernelGivesThePlainKernelsPositions) {
    const auto kernels = available_layout_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), LayoutKernel::plain);
    const bool avx2 = std::find(kernels.begin(), kernels.end(), LayoutKernel::avx2) != kernels.end();
    // Automatic choice prefers AVX2 wherever it is available, even if another kernel stands first
    // in the list; otherwise it takes the first.
    EXPECT_EQ(layout_kernel_for(LayoutKernel::automatic), avx2 ? LayoutKernel::avx2 : kernels.front());
    // 700 nodes: the last tile and the last vector of a row are partly filled.
    const auto nodes = nodes_named(700);
    const auto edges = random_edges(700, 2000, 3);
    auto layout = [&](LayoutKernel kernel, size_t threads) {
        auto copy = nodes;
        LayoutOptions options;
        options.kernel = kernel;
        options.threads = threads;
        force_directed_layout(copy, edges, options);
        return positions(copy);
    };
    // The plain kernel on one thread is the reference. The others must match it exactly, so a
    // kernel may not group or round its sums in a way that changes a result.
    const auto plain = layout(LayoutKernel::plain, 1);
    // AVX-512 on a processor without it runs the widest kernel it has; its
    // emulation in AVX2 checks its eight lanes there.
    for (auto kernel : {LayoutKernel::automatic, LayoutKernel::avx512, LayoutKernel::avx2,
                        LayoutKernel::plain, LayoutKernel::avx512_emulated}) {
        for (size_t threads : {1, 3, 8}) {
            // The message names the kernel that layout_kernel_for resolves the request to, which
            // can differ from the one asked for.
            EXPECT_EQ(layout(kernel, threads), plain)
                << layout_kernel_name(layout_kernel_for(kernel)) << ", " << threads << " threads";
        }
    }
}

}  // namespace
