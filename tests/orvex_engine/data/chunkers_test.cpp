/*
 * Checks how an entry's content is cut into named chunks, with the strategy label choosing the cut
 * and the threshold text read differently by each strategy: a batch size, a percentage, a column
 * name, a heading level or a pattern. Several tests compare the chunks with results built through
 * the content analyzer and the table processor, so those must change in step with the chunker.
 * Sub-file chunks come from a cabinet rather than from the content alone, so they are tested
 * through source_chunks.
 */
#include "orvex_engine/data/chunkers.h"

#include "fakes/chunk_samples.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "support/log.h"
#include "support/text.h"

#include <gmock/gmock.h>

namespace {

using namespace chunk_samples;
using support::json;
using ::testing::ElementsAreArray;

// The header counts as a line of the first batch: 94 rows make 95 lines, cut into 30, 30, 30 and
// 5. Skipping the header leaves 94 lines, so the last batch shrinks to 4 and the first one starts
// at r1.
TEST(FanOutChunker, RowBatches) {
    struct Case {
        const char* label;
        size_t rows;
        const char* strategy;
        const char* threshold;
        bool skip_header;
        std::vector<size_t> sizes;
        const char* first_line;
    };
    const std::vector<Case> cases = {
        {"95 lines, header in batch 0", 94, "Rows (Table)", "30", false, {30, 30, 30, 5}, "h"},
        {"95 lines, header skipped", 94, "Rows (Table)", "30", true, {30, 30, 30, 4}, "r1"},
        {"repeated mode cuts rows", 24, "Repeated (Creative)", "10", false, {10, 10, 5}, "h"},
        {"old label, non-number threshold gives 30", 64, "Rows", "lots", false, {30, 30, 5}, "h"},
        {"threshold below 1 gives 1", 2, "Rows (Table)", "0", false, {1, 1, 1}, "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto chunks =
            orvex::get_batch_chunks(table(numbered_lines(c.rows)), c.strategy, c.threshold, c.skip_header);
        EXPECT_EQ(line_counts(chunks), c.sizes);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizes.size(); ++i) names.push_back("Batch " + std::to_string(i));
        EXPECT_EQ(names_of(chunks), names);
        // Stops the case here when nothing was cut, because the next line reads the first chunk.
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(support::text::split(chunks[0].content, "\n")[0], c.first_line);
        // The header is never repeated in later batches.
        for (size_t i = 1; i < chunks.size(); ++i)
            EXPECT_THAT(chunks[i].content, ::testing::Not(::testing::HasSubstr("h\n")));
    }
}

// Row batches read the lines of an entry exactly as extract_raw_lines does.
TEST(FanOutChunker, RowLinesAreTheRawLines) {
    const std::vector<std::string> contents = {
        "<SourceTable name='a > b'>\nh|x\n1|<b>bold</b>\n\n  "
        "\n2|y\n\n</SourceTable>\n<SourcePath>/tmp/x.csv</SourcePath>\n"
        "<AutoRefresh>True</AutoRefresh>",
        "<!-- merged: {\"a\": 1} -->\n<SourceTable name='m'>\nh\nv\n</SourceTable>",
        "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": "
        "\"T\"}]</Structure>\n<DocStructure>[]</DocStructure>\n"
        "<Body>\n  lead\ntext <i>x</i>\n</Body>\n</SourceDoc>",
        "<SourceFile name='f'>\n<SourcePath>inside</SourcePath>\nline\n</SourceFile>",
        "\u3000 first\n\u2003\nlast \u00a0\n",
        "a <tag\nspanning> b\nc < d\n",
        "h\r\nr1\r\n\r\n",
        "\xff\xfe line\nend\xe3\x80",
        "   \n\t ",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        std::vector<std::string> lines;
        // A batch size of 1 with the header kept puts one line in each chunk, so the chunk
        // contents in order can be compared directly with the list of raw lines.
        for (const auto& c : orvex::get_batch_chunks(content, "Rows", "1", false)) lines.push_back(c.content);
        EXPECT_EQ(lines, orvex::ContentAnalyzer::extract_raw_lines(content));
    }
}

TEST(FanOutChunker, ChunksOfALinkedEntryLeaveTheLinkOut) {
    orvex::FileCabinet cabinet;
    const std::string link = "\n<SourcePath>/home/ann/r.txt</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    cabinet.set("r", "<SourceFile name='r'>\none\ntwo\nthree\nfour\n</SourceFile>" + link);
    // A key below "r" gives the sub-file strategy something to return. It carries the same link
    // lines, which must be dropped from its chunk as well.
    cabinet.set("r > Part", "<SourceFile name='Part'>\npart text\n</SourceFile>" + link);
    for (const char* strategy : {"Percentage Split", "Sub-files (PDF)"}) {
        SCOPED_TRACE(strategy);
        const auto chunks = orvex::source_chunks(cabinet, "r", strategy, "50", false);
        // Without this check an empty result would pass, since the loop below would have nothing
        // to look at.
        ASSERT_FALSE(chunks.empty());
        for (const auto& chunk : chunks)
            EXPECT_EQ(chunk.content.find("/home/ann"), std::string::npos) << chunk.content;
    }
}

// The percentage is the size of one part, so 30% needs four parts to cover the whole. Values are
// held between 1 and 100: "0" cuts 100 lines into 100 parts, and "150" leaves the text in one
// piece.
TEST(FanOutChunker, PercentageParts) {
    auto lines_text = [](size_t n) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i));
        return support::text::join(lines, "\n");
    };
    struct Case {
        const char* label;
        std::string content;
        const char* threshold;
        size_t parts;
        std::string first_name;
        std::string last_name;
        std::string first_content;
    };
    const std::vector<Case> cases = {
        {"30% gives 4 parts", lines_text(100), "30", 4, "Part 1 (30%)", "Part 4 (30%)", ""},
        {"0% is taken as 1%", lines_text(100), "0", 100, "Part 1 (1%)", "Part 100 (1%)", "line 0"},
        {"150% is taken as 100%", lines_text(7), "150", 1, "Part 1 (100%)", "Part 1 (100%)", lines_text(7)},
        {"uneven lines, empty parts left out", lines_text(10), "30", 4, "Part 1 (30%)", "Part 4 (30%)",
         "line 0\nline 1\nline 2"},
        {"fewer lines than parts splits words", "<b>one</b> two three\nfour five", "25", 3, "Part 1 (25%)",
         "Part 3 (25%)", "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto chunks = orvex::get_batch_chunks(c.content, "Percentage Split", c.threshold, false);
        ASSERT_EQ(chunks.size(), c.parts);
        EXPECT_EQ(chunks.front().name, c.first_name);
        EXPECT_EQ(chunks.back().name, c.last_name);
        // An empty first_content means that the case does not check the text of the first part.
        if (!c.first_content.empty()) {
            EXPECT_EQ(chunks.front().content, c.first_content);
        }
    }
    // Two lines cannot fill four parts of 25%, so the five words are shared out, two to a part:
    // "one two", "three four", "five". A fourth part would be empty and is not made. The tags
    // around "one" are gone before the split.
    const auto words =
        orvex::get_batch_chunks("<b>one</b> two three\nfour five", "Percentage Split", "25", false);
    EXPECT_EQ(words[1].content, "three four");
    EXPECT_EQ(words[2].content, "five");

    // The capture has to exist before the call to see its message. A threshold that is no number
    // gives no chunks here, while row batches fall back to 30.
    support::LogCapture log;
    EXPECT_TRUE(orvex::get_batch_chunks(lines_text(5), "Percentage Split", "half", false).empty());
    EXPECT_TRUE(log.contains("Pct Split Error: "));
}

// Grouping the rows in one pass gives exactly the subsets of filtering once per value.
TEST(FanOutChunker, CategoriesMatchFilteringPerValue) {
    // The rows hold a repeated city, an empty city and flag, and 0.0 beside -0.0, which are equal
    // as numbers but written differently. Grouping must treat such values just as the per-value
    // filter does.
    const std::string content = table({"city|n|r|flag", "Oslo|5|0.0|True", "Bergen|10|-0.0|False",
                                       "Oslo|9|1.5|True", "|5|2.0|", "Alta|10|1.5|False"});
    for (const std::string threshold : {" city ", "n", "r", "flag"}) {
        SCOPED_TRACE(threshold);
        // The column is looked up without the outer spaces, but the chunk name keeps the threshold
        // as given, hence " city : Oslo".
        const std::string column = support::text::strip(threshold);
        std::vector<orvex::Chunk> expected;
        for (const auto& v : orvex::TableProcessor::get_unique_values(content, column)) {
            const std::string shown = orvex::value_text(v);
            auto subset =
                orvex::TableProcessor::create_subset_filter(content, "Subset_" + shown, column, {v});
            ASSERT_TRUE(subset);
            expected.push_back(orvex::Chunk{threshold + ": " + shown, *subset});
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(orvex::get_batch_chunks(content, "Category (Table Column)", threshold, false), expected);
    }
    // The chunks come as Alta, Bergen, Oslo, not in row order, and the row with an empty city gets
    // no chunk. The shorter label "Category" works like the long one.
    EXPECT_THAT(names_of(orvex::get_batch_chunks(content, "Category", " city ", false)),
                ElementsAreArray({" city : Alta", " city : Bergen", " city : Oslo"}));
    EXPECT_TRUE(orvex::get_batch_chunks(content, "Category (Table Column)", "country", false).empty());
}

TEST(FanOutChunker, SectionsPatternsListsAndEmptySources) {
    const std::string doc =
        "<SourceDoc name='Doc'>\n<Structure>"
        R"([{"level": 1, "text": "Intro"}, {"level": 2, "text": "Detail"}, {"level": 1, "text": "End"}])"
        "</Structure>\n<Body>\nIntro\nhello\nDetail\nmore\nEnd\nbye\n</Body>\n</SourceDoc>";
    const std::string chapters =
        "<SourceFile name='b'>\nChapter 1: Start!\ntext a\nChapter 2\ntext b\n</SourceFile>";
    struct Case {
        const char* label;
        std::string content;
        const char* strategy;
        const char* threshold;
        std::vector<std::string> names;
    };
    // At level 2 the text before the first level 2 heading becomes "Preamble", and the level 1
    // heading "End" starts no chunk. Names taken from a pattern match lose their punctuation, so
    // "Chapter 1: Start!" becomes "Chapter 1 Start". A broken pattern or empty content gives an
    // empty list.
    const std::vector<Case> cases = {
        {"sections at a non-number level use level 1", doc, "Sections (DocX)", "Auto", {"Intro", "End"}},
        {"sections at level 2", doc, "Sections (DocX)", "2", {"Preamble", "Detail"}},
        {"custom defined pattern",
         chapters,
         "Custom Defined",
         "^Chapter.*$",
         {"Chapter 1 Start", "Chapter 2"}},
        {"custom regex pattern", chapters, "Custom Regex", "^Chapter 2", {"Chapter 2"}},
        {"invalid pattern", chapters, "Custom Defined", "(", {}},
        {"sub-files are not cut from the content", chapters, "Sub-files (PDF)", "Auto", {}},
        {"empty content", "", "Rows (Table)", "30", {}},
        {"empty content, list mode", "", "JSON List (Dynamic)", "N/A", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(names_of(orvex::get_batch_chunks(c.content, c.strategy, c.threshold, false)), c.names);
    }

    // Items are written as the standard JSON writer would: \u escapes, ", " and ": ".
    const auto items =
        orvex::get_batch_chunks("Here:\n```json\n[{\"city\":\"Zürich\",\"n\":[1,2]}, 3, \"x\"]\n```",
                                "JSON List (Dynamic)", "N/A", false);
    EXPECT_EQ(items, (std::vector<orvex::Chunk>{{"Item_0", R"({"city": "Z\u00fcrich", "n": [1, 2]})"},
                                                {"Item_1", "3"},
                                                {"Item_2", R"("x")"}}));
}

}  // namespace
