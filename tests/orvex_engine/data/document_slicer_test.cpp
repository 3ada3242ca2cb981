/*
 * Exercises three ways of cutting an entry into titled slices: at the pages an outline names, at
 * headings searched for in the body, and at matches of a caller's pattern. doc() builds the entry,
 * the slicer returns an ordered SliceMap, and unwrap() checks the wrapper of each slice before
 * handing back bare title and text pairs. slice_document tries the pages first, then the heading
 * search, then equal parts; slice_document_regex does the heading search alone. In these cases a
 * slicer with nothing to cut answers with an empty map.
 */
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/data/content_analyzer.h"

#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvex {
namespace {

using Slices = std::vector<std::pair<std::string, std::string>>;

// The line feeds beside the Body tags belong to the wrapper, which is why the expected slices do
// not carry them.
std::string doc(const std::string& structure_json, const std::string& body) {
    return "<SourceDoc name='Doc'>\n<Structure>" + structure_json + "</Structure>\n<Body>\n" + body +
           "\n</Body>\n</SourceDoc>";
}

// Body with pages 0..count-1, each holding the text "p{n}".
std::string paged_body(int count) {
    std::string body;
    // For a count of 2 this gives "[PAGE 0]\np0\n[PAGE 1]\np1\n", so an expected slice shows by
    // its p-numbers which pages it took.
    for (int i = 0; i < count; ++i) body += "[PAGE " + std::to_string(i) + "]\np" + std::to_string(i) + "\n";
    return body;
}

// Titles with their slice texts, each slice checked for the text file form.
Slices unwrap(const SliceMap& map) {
    // A vector and not a map, so that comparing the result also compares the order of the slices.
    Slices out;
    for (const auto& [title, content] : map) {
        const std::string head = "<SourceFile name='" + title + "'>\n";
        const std::string tail = "\n</SourceFile>";
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(content.rfind(head, 0), 0u) << content;
        // Head and tail must not overlap, or the length of the middle part taken below would drop
        // under zero. EXPECT is used because the ASSERT macros do not compile in a function that
        // returns a value.
        EXPECT_GE(content.size(), head.size() + tail.size());
        EXPECT_EQ(content.substr(content.size() - tail.size()), tail) << content;
        out.emplace_back(title, content.substr(head.size(), content.size() - head.size() - tail.size()));
    }
    return out;
}

TEST(SliceMapOrder, RepeatedTitleReplacesInPlace) {
    SliceMap map;
    map.set_slice("A", "one");
    map.set_slice("B", "two");
    map.set_slice("A", "three");
    // A keeps its first place although it was written last; only its text changes. The heading
    // search relies on the same rule when an outline repeats a title.
    EXPECT_EQ(unwrap(map), (Slices{{"A", "three"}, {"B", "two"}}));
    // The map stores the wrapped text, not the bare one it was given, and find returns a pointer
    // that is null for an unknown title.
    EXPECT_EQ(*map.find("B"), "<SourceFile name='B'>\ntwo\n</SourceFile>");
    EXPECT_EQ(map.find("C"), nullptr);
}

TEST(DocumentSlicing, NothingToCutGivesEmptyMap) {
    const std::string level1 = R"([{"level": 1, "text": "A"}])";
    struct Case {
        const char* label;
        std::string content;
        int split_level;
    };
    // Each entry lacks one thing a cut needs: an outline, a Body, a heading at the asked level, or
    // text. The result must be an empty map, not a single slice with the whole content.
    std::vector<Case> cases = {
        {"text file", "<SourceFile name='a.txt'>\nA\ntext\n</SourceFile>", 1},
        {"plain document without body", "<SourceDoc name='mail'>\nA\ntext\n</SourceDoc>", 1},
        {"no heading at the level", doc(level1, "A\ntext"), 2},
        {"no structure", doc("[]", "A\ntext"), -1},
        {"empty body", doc(level1, ""), 1},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(slice_document(c.content, c.split_level).empty()) << c.label;
        EXPECT_TRUE(slice_document_regex(c.content, c.split_level).empty()) << c.label;
    }
}

TEST(DocumentSlicing, PagePathFollowsTheOutline) {
    struct Case {
        const char* label;
        std::string structure;
        int pages;
        int split_level;
        bool recursive;
        Slices expected;
    };
    // A slice starts after the marker of its own page and keeps the markers inside it. In the
    // first case A starts on page 0 and B on page 2, so A gets "p0\n[PAGE 1]\np1", and C, the
    // last, runs to the end. Level 0 titles are cut although level 1 is asked for. In the flat
    // case A stops at A.1 on page 1, so pages 1 and 2 land in no slice; the recursive one runs on
    // to B on page 3.
    std::vector<Case> cases = {
        {"titles promoted to level 1",
         R"([{"level": 0, "text": "A", "page": 0}, {"level": 0, "text": "B", "page": 2},
             {"level": 0, "text": "C", "page": 5}])",
         7,
         1,
         false,
         {{"A", "p0\n[PAGE 1]\np1"}, {"B", "p2\n[PAGE 3]\np3\n[PAGE 4]\np4"}, {"C", "p5\n[PAGE 6]\np6"}}},
        {"flat: ends at the next heading of any level",
         R"([{"level": 1, "text": "A", "page": 0}, {"level": 2, "text": "A.1", "page": 1},
             {"level": 1, "text": "B", "page": 3}])",
         4,
         1,
         false,
         {{"A", "p0"}, {"B", "p3"}}},
        {"recursive: runs over deeper headings",
         R"([{"level": 1, "text": "A", "page": 0}, {"level": 2, "text": "A.1", "page": 1},
             {"level": 1, "text": "B", "page": 3}])",
         4,
         1,
         true,
         {{"A", "p0\n[PAGE 1]\np1\n[PAGE 2]\np2"}, {"B", "p3"}}},
        {"same page: both start there, empty title numbered",
         R"([{"level": 1, "text": " A ", "page": 1}, {"level": 1, "text": "", "page": 1},
             {"level": 1, "text": "C", "page": 2}, {"level": 1, "text": "none", "page": null}])",
         3,
         -1,
         false,
         {{"A", "p1"}, {"Section 2", "p1"}, {"C", "p2"}}},
    };
    for (const auto& c : cases) {
        // In the same-page case, A and the untitled heading both start on page 1 and end at C on
        // page 2, so both hold p1. The number in "Section 2" is the heading's position, the blanks
        // around " A " are trimmed, and the heading with a null page gives no slice.
        SliceMap map = slice_document(doc(c.structure, paged_body(c.pages)), c.split_level, c.recursive);
        EXPECT_EQ(unwrap(map), c.expected) << c.label;
    }
}

TEST(DocumentSlicing, HeadingSearchPath) {
    struct Case {
        const char* label;
        std::string structure;
        std::string body;
        int split_level;
        bool recursive;
        Slices expected;
    };
    // Here a slice begins with its heading line, unlike on the page path, and text before the
    // first heading found goes to "Preamble". Words are matched whole, in any case and with any
    // punctuation between them, so "Main Results" finds "Main --  results!". A heading that is not
    // found sets no border: Introduction runs on to Main Results.
    std::vector<Case> cases = {
        {"preamble, unfound heading skipped, words matched loosely",
         R"([{"level": 1, "text": "Introduction"}, {"level": 1, "text": "Missing Heading"},
             {"level": 1, "text": "Main Results"}])",
         "Front matter.\nINTRODUCTION\nintro text\nMain --  results!\nresult text",
         1,
         false,
         {{"Preamble", "Front matter."},
          {"Introduction", "INTRODUCTION\nintro text"},
          {"Main Results", "Main --  results!\nresult text"}}},
        {"word boundaries: Art is not inside Start",
         R"([{"level": 1, "text": "Art"}])",
         "Start here.\nArt of it",
         1,
         false,
         {{"Preamble", "Start here."}, {"Art", "Art of it"}}},
        {"flat level 1 stops at level 2",
         R"([{"level": 1, "text": "Part A"}, {"level": 2, "text": "Detail"}, {"level": 1, "text": "Part B"}])",
         "Part A\na\nDetail\nd\nPart B\nb",
         1,
         false,
         {{"Part A", "Part A\na"}, {"Part B", "Part B\nb"}}},
        {"recursive level 1 keeps its level 2",
         R"([{"level": 1, "text": "Part A"}, {"level": 2, "text": "Detail"}, {"level": 1, "text": "Part B"}])",
         "Part A\na\nDetail\nd\nPart B\nb",
         1,
         true,
         {{"Part A", "Part A\na\nDetail\nd"}, {"Part B", "Part B\nb"}}},
        {"same title twice keeps the first place, later text",
         R"([{"level": 1, "text": "Notes"}, {"level": 1, "text": "Other"}, {"level": 1, "text": "Notes"}])",
         "Notes\nfirst\nOther\nmid\nNotes\nlast",
         1,
         false,
         {{"Notes", "Notes\nlast"}, {"Other", "Other\nmid"}}},
        {"word-processor titles cut as level 1",
         R"([{"level": 0, "text": "Title One"}, {"level": 0, "text": "Title Two"}])",
         "Title One\nx\nTitle Two\ny",
         1,
         false,
         {{"Title One", "Title One\nx"}, {"Title Two", "Title Two\ny"}}},
        {"heading without words found literally",
         R"([{"level": 1, "text": "* * *"}])",
         "intro\n* * *\nrest",
         1,
         false,
         {{"Preamble", "intro"}, {"* * *", "* * *\nrest"}}},
    };
    for (const auto& c : cases) {
        const std::string content = doc(c.structure, c.body);
        // The repeated Notes heading is searched for after the earlier one, so its second slice,
        // "Notes\nlast", replaces the text of the first and keeps its place before Other.
        EXPECT_EQ(unwrap(slice_document_regex(content, c.split_level, c.recursive)), c.expected) << c.label;
        // Without page numbers slice_document takes the same path.
        EXPECT_EQ(unwrap(slice_document(content, c.split_level, c.recursive)), c.expected) << c.label;
    }
}

TEST(DocumentSlicing, PagesWithoutMarkersFallBackToHeadingSearch) {
    // The outline names pages, but the body has no [PAGE n] line to cut at, so the slices start
    // with their heading lines as in the search path.
    const std::string content =
        doc(R"([{"level": 1, "text": "A", "page": 0}, {"level": 1, "text": "B", "page": 1}])",
            "A\nfirst\nB\nsecond");
    EXPECT_EQ(unwrap(slice_document(content)), (Slices{{"A", "A\nfirst"}, {"B", "B\nsecond"}}));
}

TEST(DocumentSlicing, UnfoundHeadingsGiveEqualParts) {
    // None of these headings occurs in the bodies below, and the empty one takes its position as
    // its title.
    const std::string three =
        R"([{"level": 1, "text": "xx"}, {"level": 1, "text": ""}, {"level": 1, "text": "zz"}])";
    struct Case {
        const char* label;
        std::string structure;
        std::string body;
        Slices expected;
    };
    // The part length is the count divided by the number of headings, rounded down, and the last
    // part takes the remainder: 10 / 3 = 3 gives 3, 3 and 4 characters. Counting bytes would split
    // the two-byte letters of the second case. Two characters for three headings give parts of
    // one, and the third heading gets none. "ab    cd" has 8, so its parts are "ab", two blanks,
    // and "  cd", which is trimmed.
    std::vector<Case> cases = {
        {"10 characters in 3 parts",
         three,
         "abcdefghij",
         {{"xx", "abc"}, {"Section 2", "def"}, {"zz", "ghij"}}},
        {"parts count code points",
         three,
         "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4abcd",
         {{"xx", "\u00e4\u00e4\u00e4"}, {"Section 2", "\u00e4\u00e4\u00e4"}, {"zz", "abcd"}}},
        {"more headings than characters", three, "ab", {{"xx", "a"}, {"Section 2", "b"}}},
        {"blank part skipped", three, "ab    cd", {{"xx", "ab"}, {"zz", "cd"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unwrap(slice_document(doc(c.structure, c.body))), c.expected) << c.label;
        // Equal parts come from slice_document alone; the search by itself reports that it found
        // nothing.
        EXPECT_TRUE(slice_document_regex(doc(c.structure, c.body)).empty()) << c.label;
    }
}

TEST(CustomPatternSlicing, CutsAtMatchesWithCleanTitles) {
    // The line has 68 characters, so the title keeps "Chapter " and 42 of the x, while the slice
    // text keeps the whole line.
    const std::string long_line = "Chapter " + std::string(60, 'x');
    struct Case {
        const char* label;
        std::string content;
        std::string pattern;
        Slices expected;
    };
    // ^ and $ match at each line, not just at the ends of the body. The title is made from the
    // match alone, without the colon, exclamation mark and brackets but with the hyphen; the text
    // runs from the match to the next one. A title with nothing left becomes Chunk_ and its
    // number. In the linked file the match is just "A1", so that is the title of "A1 x".
    std::vector<Case> cases = {
        {"chapter lines, text before the first dropped",
         doc("[]", "Intro\nChapter 1: The Start!\nalpha\nChapter 2 - (End)\nbeta"),
         "^Chapter.*$",
         {{"Chapter 1 The Start", "Chapter 1: The Start!\nalpha"},
          {"Chapter 2 - End", "Chapter 2 - (End)\nbeta"}}},
        {"title cut to 50 characters",
         doc("[]", long_line + "\nbody"),
         "^Chapter.*$",
         {{long_line.substr(0, 50), long_line + "\nbody"}}},
        {"line feeds become blanks", doc("[]", "A\nB\nrest"), "A\\nB", {{"A B", "A\nB\nrest"}}},
        {"punctuation-only titles numbered",
         doc("[]", "***\nx\n***\ny"),
         "^\\*\\*\\*$",
         {{"Chunk_1", "***\nx"}, {"Chunk_2", "***\ny"}}},
        {"linked text file drops its link lines",
         "<SourceFile name='n.txt'>\nA1 x\nA2 y\n</SourceFile>\n<SourcePath>/tmp/n.txt</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "^A\\d",
         {{"A1", "A1 x"}, {"A2", "A2 y"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unwrap(slice_custom_regex(c.content, c.pattern)), c.expected) << c.label;
    }
}

TEST(CustomPatternSlicing, BadPatternsGiveEmptyMap) {
    const std::string content = doc("[]", "Chapter 1\ntext");
    support::LogCapture capture;
    // An unclosed group does not compile, and the next pattern compiles but matches nothing; a
    // caller gets the same empty map for both.
    EXPECT_TRUE(slice_custom_regex(content, "(Chapter").empty());
    EXPECT_TRUE(slice_custom_regex(content, "^Section").empty());

    // Drops whatever the calls above logged, so that the count of one line belongs to the runaway
    // pattern alone.
    capture.clear();
    // The nested repeats can divide 46 letters in 2^45 ways, and the b before the end makes each
    // of them fail at $, so a backtracking matcher reaches its limit long before it has tried them
    // all.
    const std::string runaway_body = doc("[]", std::string(46, 'a') + "b");
    EXPECT_TRUE(slice_custom_regex(runaway_body, "(a+)+$").empty());
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("match limit"));

    // Matches before the limit do not make a slice that swallows the rest.
    capture.clear();
    // "Chapter 1" matches through the first alternative, then the search meets the run of a and
    // hits the limit. The whole result is dropped, and the log again gets one line.
    const std::string partly = doc("[]", "Chapter 1\ntext\n" + std::string(46, 'a') + "b");
    EXPECT_TRUE(slice_custom_regex(partly, "^Chapter.*$|(a+)+$").empty());
    EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
}  // namespace orvex
