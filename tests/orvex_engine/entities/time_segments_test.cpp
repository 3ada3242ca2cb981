/*
 * Checks the path from stored entries to a time-ordered entity network and its later update.
 * build_time_segments strips the markup from each source, cuts the text by dates, a pattern or
 * headings, and joins the pieces into one full text in which segments are located by character
 * offsets. Positions on the time axis then come from the index, the word count or a date. The
 * update tests build a network from a file cabinet, change the cabinet and expect just the changed
 * segments to reach the extraction step. The last test covers reading and writing the record as
 * JSON.
 */
#include "orvex_engine/entities/time_segments.h"

#include "orvex_engine/entities/entity_graph.h"
#include "support/hash.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvex::entities;
using Sources = std::vector<std::pair<std::string, std::string>>;

// Local time five hours behind UTC, without daylight saving, for every test here.
class FixedZone : public ::testing::Test {
  protected:
    // The old value is copied before setenv, because the pointer from getenv may not stay valid
    // once the environment changes. tzset makes the C library read TZ again; without it the local
    // time functions that do not read TZ themselves could keep the former zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "XST5", 1);
        tzset();
    }
    // TZ belongs to the whole process, so tests that run later would inherit the fixed zone if it
    // were not put back.
    void TearDown() override {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Holds no value when TZ was not set at all, which differs from an empty TZ: the first is
    // restored with unsetenv, the second with setenv.
    std::optional<std::string> saved;
};

std::string body(const std::string& text) {
    return "<Body>\n" + text + "\n</Body>";
}

// The structure is a JSON list of headings with level and text, and header mode looks for cuts
// with its help. The same heading texts therefore have to appear in the body as well.
std::string doc(const std::string& structure_json, const std::string& text) {
    return "<SourceDoc name='Doc'>\n<Structure>" + structure_json + "</Structure>\n<Body>\n" + text +
           "\n</Body>\n</SourceDoc>";
}

std::vector<std::string> labels(const SegmentedText& s) {
    std::vector<std::string> out;
    for (const auto& seg : s.segments) out.push_back(seg.label);
    return out;
}

std::string text_of(const SegmentedText& s, size_t i) {
    return support::text::slice(s.full_text, s.segments[i].start_offset,
                                s.segments[i].end_offset - s.segments[i].start_offset);
}

TEST(EntryBody, PlainTextOfAnEntry) {
    const std::string link = "\n<SourcePath>/home/u/notes.txt</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // The source path and refresh flag are dropped when they follow the entry's element, but the
    // same markup inside a body is the user's text and stays. Tags in other content turn into
    // blanks rather than vanish, which keeps "x", "y" and "z" apart.
    const std::vector<Case> cases = {
        {"body element", "<SourceDoc name='d'>\n<Body>\n  the body  \n</Body>\n</SourceDoc>" + link,
         "the body"},
        {"text file", "<SourceFile name='n'>\n file text \n</SourceFile>" + link, "file text"},
        {"table with link and flag", "<SourceTable name='t'>\na | b\n1 | 2\n</SourceTable>" + link,
         "a | b\n1 | 2"},
        {"tags become blanks", "<Source>x<b>y</b>z</Source>", "x y z"},
        {"link markup inside a body is content", body("see <SourcePath>p</SourcePath>"),
         "see <SourcePath>p</SourcePath>"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(body_from(c.content), c.expected) << c.name;
}

TEST(TimeSegments, TimestampModeCutsAtDates) {
    const auto s = build_time_segments(
        {{"Diary", body("Before all. 2024-03-05 First day text. March 7, 2024 Second day. "
                        "And the rest.")}},
        "timestamp");
    // A label is the date that ends a segment, not the one that opens it: "Before all." is
    // labelled 2024-03-05 and "First day text." is labelled March 7, 2024. The text after the last
    // date has no date to close it, so it is named by its index, Segment_2.
    EXPECT_EQ(labels(s), (std::vector<std::string>{"2024-03-05", "March 7, 2024", "Segment_2"}));
    EXPECT_EQ(text_of(s, 0), "Before all.\n\n");
    EXPECT_EQ(text_of(s, 1), "First day text.\n\n");
    // The dates themselves are cut out of the text. Two line feeds join the segments and belong to
    // the one before them, while the last segment has none.
    EXPECT_EQ(s.full_text, "Before all.\n\nFirst day text.\n\nSecond day. And the rest.");

    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> expected;
    };
    // A source without dates stays whole and takes its key as the label. One that consists of a
    // date alone leaves no text on either side, so it yields no segment at all.
    const std::vector<Case> cases = {
        {"only a date", body("12/31/1999"), {}},
        {"no date", body("Nothing dated here."), {"Diary"}},
        {"dates as written",
         body("a 1.2.2020 b 3/4/21 c jan. 5 2020 d"),
         {"1.2.2020", "3/4/21", "jan. 5 2020", "Segment_3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(labels(build_time_segments({{"Diary", c.content}}, "timestamp")), c.expected) << c.name;
}

TEST(TimeSegments, PatternAndHeadingModes) {
    const Sources two = {{"first", body("One. X1 a. X2 b.")}, {"second", body("Two.")}};
    // An empty pattern, one that does not compile and one with nested repeats share one outcome:
    // the sources stay whole under their keys, and no exception gets out.
    for (const std::string pattern : {"", "(unclosed", "(a+)+$"}) {
        EXPECT_EQ(labels(build_time_segments(two, "regex", 1, pattern)),
                  (std::vector<std::string>{"first", "second"}))
            << pattern;
    }
    const auto cut = build_time_segments(two, "regex", 1, "^X\\d|X\\d");
    // Two matches give the first source two segments, without the numbered closing one that date
    // cuts add. The second source has no match and keeps its key.
    EXPECT_EQ(labels(cut), (std::vector<std::string>{"X1", "X2", "second"}));
    // Ids run on over the sources.
    EXPECT_EQ(cut.segments[2].id, "2");
    EXPECT_EQ(cut.segments[2].source_key, "second");

    const std::string long_key(70, 'k');
    // Without headings the source stays whole, and its key is cut to 50 characters for the label.
    // Labels taken from a heading have a longer limit of 80, as the next case shows.
    EXPECT_EQ(labels(build_time_segments({{long_key, body("No headings at all.")}}, "header")),
              std::vector<std::string>{std::string(50, 'k')});
    const std::string title(100, 'T');
    const auto headed = build_time_segments(
        {{"doc", doc("[{\"level\": 1, \"text\": \"" + title + "\"}, {\"level\": 1, \"text\": \"Next\"}]",
                     title + "\nfirst part\nNext\nsecond part")}},
        "header");
    ASSERT_EQ(headed.segments.size(), 2u);
    EXPECT_EQ(headed.segments[0].label, std::string(80, 'T'));
    EXPECT_EQ(headed.segments[1].label, "Next");

    // No sources: no text and no segments.
    const auto none = build_time_segments({}, "timestamp");
    EXPECT_TRUE(none.full_text.empty());
    EXPECT_TRUE(none.segments.empty());
    // Any other mode takes each source whole; an empty source gives nothing.
    EXPECT_EQ(labels(build_time_segments({{"a", body("x")}, {"b", body("  ")}, {"c", "y"}}, "")),
              (std::vector<std::string>{"a", "c"}));
}

TEST(TimeSegments, OffsetsAndHashes) {
    const auto s = build_time_segments({{"a", body("Ünï one")}, {"b", body("two")}}, "none");
    ASSERT_EQ(s.segments.size(), 2u);
    // "Ünï one" has 7 characters, and the two line feeds make 9. Counted in UTF-8 bytes the end
    // would be 11, so this pins the unit that other code must use when it slices the full text.
    EXPECT_EQ(s.segments[0].start_offset, 0);
    EXPECT_EQ(s.segments[0].end_offset, 9);  // characters, with the two line feeds
    EXPECT_EQ(s.segments[1].start_offset, 9);
    EXPECT_EQ(s.segments[1].end_offset, 14);  // two past the end of the trimmed text
    EXPECT_EQ(support::text::length(s.full_text), 12u);
    // The hash covers the joining line feeds, which the last segment lacks. A segment that stops
    // being the last one therefore gets a new hash although its words are the same.
    EXPECT_EQ(s.segments[0].content_hash, support::sha256_hex("Ünï one\n\n"));
    EXPECT_EQ(s.segments[1].content_hash, support::sha256_hex("two"));
}

TEST_F(FixedZone, DatesAreLocalMidnights) {
    // Positions are days since 1970-01-01 UTC with a fraction. 2024-03-05 is day 19787, and local
    // midnight comes five hours later in UTC, giving 19787 + 5/24, about 19787.208.
    const double march5 = (19787 * 86400.0 + 5 * 3600.0) / 86400.0;  // 2024-03-05 00:00 at UTC-5
    struct Case {
        const char* label;
        std::optional<double> expected;
    };
    // Slashed dates are read month first, and the date may sit inside other words. The dotted form
    // gives no value although timestamp mode cuts at it. February 30 is rejected, not carried over
    // into March.
    const std::vector<Case> cases = {
        {"2024-03-05", march5},
        {" Entry of 3/5/2024 ", march5},
        {"Mar. 5, 2024", march5},
        {"march 5 2024", march5},
        {"2024-13-05 or 3/5/2024", march5},  // an impossible first form moves on
        {"5.3.2024", std::nullopt},
        {"2024-13-05", std::nullopt},
        {"Feb 30, 2024", std::nullopt},
        {"", std::nullopt},
        {"1/1/49", (28855 * 86400.0 + 5 * 3600.0) / 86400.0},  // 2049-01-01
        {"1/1/1970", 5.0 / 24},
    };
    for (const auto& c : cases) {
        auto v = parse_date_to_ordinal(c.label);
        ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.label;
        if (v) {
            EXPECT_DOUBLE_EQ(*v, *c.expected) << c.label;
        }
    }
    // Two-digit years split between 49 and 50: 49 was 2049 above, while 50 is 1950. Dates before
    // 1970 come out negative, here 7305 days before the epoch plus the five hours.
    EXPECT_DOUBLE_EQ(*parse_date_to_ordinal("1/1/50"), (-7305 * 86400.0 + 5 * 3600.0) / 86400.0);
}

TEST_F(FixedZone, SegmentPositionsBySpacing) {
    const Sources sources = {
        {"a", body("First part words.")}, {"b", body("Second two.")}, {"c", body("Third.")}};
    // The mapper defaults to an empty function, which stands for a caller that supplies none.
    auto positions = [&](const char* spacing, const CalendarMapper& mapper = {}) {
        auto s = build_time_segments(sources, "", 1, "", spacing, mapper);
        std::vector<std::pair<double, std::string>> out;
        for (const auto& seg : s.segments) out.emplace_back(seg.position, seg.position_type);
        return out;
    };
    using P = std::vector<std::pair<double, std::string>>;
    EXPECT_EQ(positions("even"), (P{{0, "even"}, {1, "even"}, {2, "even"}}));
    // A segment's position is the number of words before it: the first source has 3 words and the
    // second has 2, so the positions are 0, 3 and 5.
    EXPECT_EQ(positions("words"), (P{{0, "words"}, {3, "words"}, {5, "words"}}));
    // Calendar spacing without a mapper falls back to even spacing and says so in the position
    // type, as an unknown spacing name does.
    EXPECT_EQ(positions("calendar"), (P{{0, "even"}, {1, "even"}, {2, "even"}}));
    EXPECT_EQ(positions("something"), (P{{0, "even"}, {1, "even"}, {2, "even"}}));
    // One label maps to a number, one to NaN and one throws. The last two take their index as
    // position, yet the type stays "calendar", because the fallback is made for a single segment
    // and not for the whole list.
    const CalendarMapper mapper = [](const std::string& label) -> std::optional<double> {
        if (label == "a") return 10.5;
        if (label == "b") return std::numeric_limits<double>::quiet_NaN();
        throw std::runtime_error("no date");
    };
    EXPECT_EQ(positions("calendar", mapper), (P{{10.5, "calendar"}, {1, "calendar"}, {2, "calendar"}}));
    const CalendarMapper infinite = [](const std::string&) -> std::optional<double> {
        return std::numeric_limits<double>::infinity();
    };
    EXPECT_EQ(positions("calendar", infinite), (P{{0, "calendar"}, {1, "calendar"}, {2, "calendar"}}));

    // The same date in three forms, and two labels without a readable date.
    std::vector<TimeSegmentRecord> segs(5);
    const char* dated[] = {"2024-03-05", "March 5, 2024", "3/5/2024", "5.3.2024", "2024-13-05"};
    for (size_t i = 0; i < segs.size(); ++i) segs[i].label = dated[i];
    // An empty full text is enough here because datetime spacing reads the labels. The two
    // unreadable ones take their indexes, 3 and 4, as positions.
    apply_segment_positions("", segs, "datetime");
    EXPECT_EQ(segs[0].position, segs[1].position);
    EXPECT_EQ(segs[0].position, segs[2].position);
    EXPECT_EQ(segs[3].position, 3);
    EXPECT_EQ(segs[4].position, 4);
    EXPECT_EQ(segs[4].position_type, "datetime");
}

// Offsets outside the text are accepted: zero and below count no words, and one beyond the end
// counts all four.
TEST(TimeSegments, WordCountBeforeOffset) {
    const std::string text = "one  two\tthree\n four";
    EXPECT_EQ(word_count_before_offset(text, 0), 0u);
    EXPECT_EQ(word_count_before_offset(text, -3), 0u);
    EXPECT_EQ(word_count_before_offset(text, 1), 1u);  // a word cut at the offset counts
    EXPECT_EQ(word_count_before_offset(text, 5), 1u);
    EXPECT_EQ(word_count_before_offset(text, 6), 2u);
    EXPECT_EQ(word_count_before_offset(text, 1000), 4u);
}

// A network built from the cabinet the way a build does it, for the update.
class UpdateTest : public ::testing::Test {
  protected:
    // The "Diary" entry has to be in the cabinet before this is called, since the result of get is
    // dereferenced unchecked. The metadata names the same source and time mode that are used here,
    // because the update has to cut the new text in the same way for the segments to be
    // comparable.
    EntityNetworkRecord built(const Classification& classification) {
        BuildMetadata meta;
        meta.source_keys = {"Diary"};
        meta.time_mode = "timestamp";
        std::vector<std::pair<std::string, std::string>> sources = {{"Diary", *cabinet.get("Diary")}};
        auto s = build_time_segments(sources, "timestamp");
        auto graph = build_entity_graph(classification, s.full_text, s.segments);
        EntityNetworkRecord net;
        net.name = "Net";
        net.nodes = graph.nodes;
        net.edges = graph.edges;
        net.classification = classification;
        net.full_text = s.full_text;
        net.segments = s.segments;
        net.build_metadata = meta;
        net.extra["note"] = "kept";
        return net;
    }
    // Returns a step that records the text it receives in seen and gives a fixed answer. It holds
    // a pointer to the fixture, so it must not be used after the test ends.
    ExtractClassifyStep step(Classification answer) {
        return [this, answer](const std::string& text) {
            seen.push_back(text);
            return ExtractClassifyResult{{}, answer};
        };
    }
    orvex::FileCabinet cabinet;
    std::vector<std::string> seen;
};

TEST_F(UpdateTest, NothingToUpdate) {
    cabinet.set("Diary", body("Ada was here today. 2024-01-01 Bob came by later."));
    const auto net = built({{"Ada", "People"}});
    EXPECT_FALSE(incremental_update(net, cabinet, step({})));  // nothing changed

    // The text changes before this check, so the empty result comes from the missing time mode and
    // not from unchanged segments.
    auto no_time = net;
    no_time.build_metadata.time_mode.reset();
    cabinet.set("Diary", body("Changed text entirely here."));
    EXPECT_FALSE(incremental_update(no_time, cabinet, step({})));
    auto no_sources = net;
    no_sources.build_metadata.source_keys.clear();
    EXPECT_FALSE(incremental_update(no_sources, cabinet, step({})));
    auto missing = net;
    missing.build_metadata.source_keys = {"Gone"};
    EXPECT_FALSE(incremental_update(missing, cabinet, step({})));
    cabinet.set("Empty", "");
    missing.build_metadata.source_keys = {"Empty"};
    EXPECT_FALSE(incremental_update(missing, cabinet, step({})));
    // The five calls above have to give up before the step runs, since a step would normally mean
    // a model request.
    EXPECT_TRUE(seen.empty());

    // A failing step fails the update.
    const ExtractClassifyStep failing = [](const std::string&) -> ExtractClassifyResult {
        throw std::runtime_error("model down");
    };
    // The Diary text still differs from the network's, so the step is reached and its exception
    // has to turn into an empty result.
    EXPECT_FALSE(incremental_update(net, cabinet, failing));
}

TEST_F(UpdateTest, OnlyChangedSegmentsGoToTheStepAndTheResultsMerge) {
    cabinet.set("Diary", body("Ada met Carl in Rome. 2024-01-01 Bob stayed in Rome all week. 2024-02-01 "
                              "Dora wrote a letter home."));
    const auto net = built({{"Ada", "People"},
                            {"Carl", "People"},
                            {"Rome", "Places"},
                            {"Bob", "People"},
                            {"Dora", "People"},
                            {"Old", "Objects"}});
    // The first segment changes: Carl is gone, Ada stays, Rome is still in the
    // unchanged second segment.
    cabinet.set("Diary", body("Ada met Eve in Lyon. 2024-01-01 Bob stayed in Rome all week. 2024-02-01 "
                              "Dora wrote a letter home."));
    auto result = incremental_update(net, cabinet,
                                     step({{"Ada", "Organizations"}, {"Eve", "People"}, {"Lyon", "Places"}}));
    ASSERT_TRUE(result);
    // The new first segment is one character shorter, so the second starts at 22 instead of 23. It
    // still counts as unchanged, because its hash depends on its text and not on its offsets.
    EXPECT_EQ(seen, std::vector<std::string>{"Ada met Eve in Lyon.\n\n"});
    // Ada takes the new type from the step, and Carl goes because no text names him any more. Old
    // stays although no segment ever named it: dropping is limited to entities that a changed
    // segment used to name.
    EXPECT_EQ(result->classification, (Classification{{"Ada", "Organizations"},
                                                      {"Rome", "Places"},
                                                      {"Bob", "People"},
                                                      {"Dora", "People"},
                                                      {"Old", "Objects"},
                                                      {"Eve", "People"},
                                                      {"Lyon", "Places"}}));
    EXPECT_EQ(result->nodes.size(), result->classification.size());
    EXPECT_FALSE(result->nodes[0].x);
    EXPECT_EQ(result->name, "Net");
    EXPECT_EQ(result->build_metadata, net.build_metadata);
    EXPECT_EQ(result->extra["note"], "kept");
    EXPECT_EQ(result->segments.size(), 3u);
    EXPECT_NE(result->segments[0].content_hash, net.segments[0].content_hash);
    EXPECT_EQ(result->segments[1].content_hash, net.segments[1].content_hash);
    // The record handed in is unchanged.
    EXPECT_TRUE(net.classification.contains("Carl"));
}

TEST_F(UpdateTest, AnEntityStillNamedInAnUnchangedSegmentStays) {
    // Three sentences in the first segment name Ada, so her segment ids name
    // only that one; the unchanged second segment names her a fourth time.
    cabinet.set("Diary",
                body("Ada came first. Ada came second. Ada came third. 2024-01-01 Later Ada left town."));
    const auto net = built({{"Ada", "People"}});
    ASSERT_EQ(net.nodes[0].segment_ids, std::vector<std::string>{"0"});
    cabinet.set("Diary", body("Nobody came at all. 2024-01-01 Later Ada left town."));
    // The step returns nothing, so Ada can survive only through the text of the second segment.
    // Relying on her stored segment ids, which hold just "0", would drop her.
    const auto result = incremental_update(net, cabinet, step({}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->classification, (Classification{{"Ada", "People"}}));
    EXPECT_EQ(result->nodes[0].segment_ids, std::vector<std::string>{"1"});
}

TEST_F(UpdateTest, AppendedSegmentAndLongText) {
    const std::string big(60000, 'w');
    cabinet.set("Diary", body("Ada opened the file. 2024-01-01 " + big));
    const auto net = built({{"Ada", "People"}});
    cabinet.set("Diary", body("Ada opened the file. 2024-01-01 " + big + " 2024-02-01 A new closing entry."));
    const auto result = incremental_update(net, cabinet, step({}));
    ASSERT_TRUE(result);
    // The segment before the new one now carries two line feeds: it changed too.
    ASSERT_EQ(result->segments.size(), 3u);
    ASSERT_EQ(seen.size(), 1u);
    // Each changed segment's text keeps its own two line feeds; two more join them.
    EXPECT_TRUE(seen[0] == big + "\n\n\n\nA new closing entry.") << seen[0].size();
    EXPECT_EQ(support::text::length(result->full_text), SAVED_FULL_TEXT_LIMIT);
    // Offsets refer to the uncut text even though the saved text is shortened: 20 characters and
    // two line feeds, then 60000 and two more, put this segment at 60024. Code that slices the
    // saved text has to allow for offsets beyond its end.
    EXPECT_GT(result->segments[2].start_offset, 60000);
    EXPECT_EQ(result->classification, (Classification{{"Ada", "People"}}));
}

TEST(NetworkRecords, JsonKeepsWhatItCannotRead) {
    const auto stored = support::parse_json(R"({
      "name": "Net", "future_key": {"a": 1},
      "nodes": [{"id": "Ada", "label": "Ada", "type": "People", "mentions": ["m"], "x": 1.5, "y": "bad",
                 "color": "#fff"}],
      "edges": [{"source": "Ada", "target": "Bob", "weight": 2}, {"source": "A", "target": "B"}],
      "classification": {"Ada": "People", "Bob": "People"},
      "segments": [{"id": "0", "label": "L", "start_offset": 0, "end_offset": 5, "source_key": "k",
                    "position": 1.25, "position_type": "datetime", "content_hash": "h", "extra": true}],
      "build_metadata": {"source_keys": ["k"], "time_mode": "timestamp", "time_split_level": 2,
                         "time_regex": null, "spacing_mode": "datetime", "other": 3}
    })");
    ASSERT_TRUE(stored);
    // A field of the wrong type, such as the text in "y", leaves the typed member empty, but its
    // original value is kept and written back. Unknown fields survive in the same way at the top
    // level and inside nodes, segments and metadata, so saving a record does not lose data this
    // code cannot interpret.
    const auto net = network_from_json(*stored);
    EXPECT_EQ(net.nodes[0].x, 1.5);
    EXPECT_FALSE(net.nodes[0].y);
    EXPECT_FALSE(net.edges[1].weight);
    EXPECT_EQ(net.build_metadata.time_split_level, 2);
    EXPECT_EQ(net.full_text, "");
    const auto written = to_json(net);
    EXPECT_EQ(written["nodes"][0]["y"], "bad");
    EXPECT_EQ(written["nodes"][0]["color"], "#fff");
    // An absent weight stays absent and is not written as null or as a default.
    EXPECT_FALSE(written["edges"][1].contains("weight"));
    EXPECT_EQ(written["future_key"], (*stored)["future_key"]);
    EXPECT_EQ(written["segments"][0], (*stored)["segments"][0]);
    EXPECT_EQ(written["build_metadata"], (*stored)["build_metadata"]);
    EXPECT_EQ(network_from_json(written), net);

    // A classification that holds a value other than text is kept as read.
    const auto odd = support::parse_json(R"({"name": "N", "classification": {"Ada": 3}})");
    const auto odd_net = network_from_json(*odd);
    EXPECT_TRUE(odd_net.classification.empty());
    EXPECT_EQ(to_json(odd_net)["classification"], (*odd)["classification"]);

    // Missing fields read as their defaults.
    const auto bare = network_from_json(support::json::object());
    EXPECT_EQ(bare.name, "");
    EXPECT_TRUE(bare.build_metadata.source_keys.empty());
    EXPECT_FALSE(bare.build_metadata.time_mode);
    EXPECT_EQ(bare.build_metadata.spacing_mode, "even");
    EXPECT_EQ(bare.build_metadata.time_split_level, 1);
}

}  // namespace
