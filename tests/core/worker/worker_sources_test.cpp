/*
 * Checks how source keys turn into list rows, how a prompt decides the state of a source, and how
 * placeholders are inserted, found and cut out again. A test builds plain input, calls a core
 * function and compares the result. List results are first turned into short text lines, so a
 * failure shows the whole list at once. Block positions count code points, and the ranges from
 * find_source_blocks feed tag_removals, whose cuts are then applied to the same text.
 */
#include "core/worker/worker_sources.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::SourceListItem;

// What a list shows, one line per item: headings in brackets, rows as
// "<icon> <label> [key]" with their folder marks.
std::vector<std::string> lines_of(const std::vector<SourceListItem>& items) {
    std::vector<std::string> lines;
    for (const SourceListItem& item : items) {
        if (item.kind == SourceListItem::Kind::Heading) {
            lines.push_back("[" + item.text + "]");
            continue;
        }
        std::string line = item.full_label() + " [" + item.key + "]";
        // The open flag is read for folders only, so a plain row carries neither mark.
        if (item.folder) line += item.open ? " open" : " closed";
        if (item.used_child) line += " used";
        lines.push_back(line);
    }
    return lines;
}

TEST(WorkerSourceListTest, FilterShowsTheRootOfMatchingChildrenAndOpenRootsListThemFlat) {
    core::SourceListInput input;
    input.cabinet_keys = {"Reports > Q1", "Reports > Q2 > North", "Misc"};
    // Matching ignores case and looks at the path below the root: "q" finds "Q1" and also "North"
    // through its parent "Q2", while "Misc" drops out. A closed root still shows, or the user
    // would not learn that something below it matched.
    input.filter = "q";
    EXPECT_EQ(lines_of(core::build_source_list(input)),
              (std::vector<std::string>{"[File Cabinet]", "\U0001F4C2 Reports [Reports] closed"}));

    input.expanded = {"Reports"};
    EXPECT_EQ(lines_of(core::build_source_list(input)),
              (std::vector<std::string>{"[File Cabinet]", "\U0001F4C2 Reports [Reports] open",
                                        "\u2514 Q1 [Reports > Q1]", "\u2514 North [Reports > Q2 > North]"}));
}

TEST(WorkerSourceListTest, IncomingNodesComeFirstAndRootsSortByCharacterCodes) {
    core::SourceListInput input;
    // A node without a name is shown by its id, as "Node 7". Incoming nodes keep the order given
    // here, so 7 stays before 3.
    input.incoming = {{7, ""}, {3, "Summariser"}};
    // "Alpha" and "alpha" are two roots because keys are case-sensitive. Upper case has the lower
    // character codes, which gives Alpha, alpha, beta. Only "alpha" has a child, so only it
    // becomes a folder, and the prompt's use of "alpha > x" marks that closed folder as used.
    input.cabinet_keys = {"beta", "Alpha", "alpha > x"};
    input.prompt = "{{FILE:alpha > x}}";
    EXPECT_EQ(lines_of(core::build_source_list(input)),
              (std::vector<std::string>{"[Incoming Nodes]", "\U0001F517 Node 7 [Node:7]",
                                        "\U0001F517 Summariser [Node:3]", "[File Cabinet]",
                                        "\U0001F4C4 Alpha [Alpha]", "\U0001F4C2 alpha [alpha] closed used",
                                        "\U0001F4C4 beta [beta]"}));
    // The unnamed node 7 does not match and drops out. With no cabinet keys left, the "[File
    // Cabinet]" heading goes too.
    input.filter = "SUMM";
    input.cabinet_keys.clear();
    EXPECT_EQ(lines_of(core::build_source_list(input)),
              (std::vector<std::string>{"[Incoming Nodes]", "\U0001F517 Summariser [Node:3]"}));
}

TEST(WorkerSourceListTest, CachedChildMarksItsRoot) {
    core::SourceListInput input;
    input.cabinet_keys = {"Docs > a", "Docs > b"};
    input.cached = {"Docs > b"};
    const auto items = core::build_source_list(input);
    // The two items are the heading and the closed root, so index 1 below is the "Docs" row; its
    // children are not listed.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[1].used_child);
}

TEST(WorkerSourceStateTest, StateComesFromWholePlaceholdersThenTheCacheSet) {
    struct Case {
        std::string prompt;
        std::string key;
        std::string type;
        std::string state;
    };
    // "A" and "Node:4" are cached, yet the cases that name them in the prompt expect inject or
    // rag: a placeholder beats the cache. The set decides only when the prompt has no whole
    // placeholder for the key, and a source found in neither place has the empty state.
    const std::set<std::string> cached = {"A", "Node:4"};
    const Case cases[] = {
        {"x {{FILE:A}} y", "A", "FILE", "inject"},     {"{{RAG:FILE:A}}", "A", "FILE", "rag"},
        {"{{FILE:A > B}}", "A", "FILE", "cache"},  // not found inside a longer key
        {"{{FILE:A > B}}", "A > B", "FILE", "inject"}, {"{{RAG:FILE:B}}", "B", "FILE", "rag"},
        {"{{NODE:4}}", "Node:4", "NODE", "inject"},    {"{{RAG:NODE:5}}", "Node:5", "NODE", "rag"},
        {"{{{FILE:C}}}", "C", "FILE", "inject"},       {"{{FILE:C}", "C", "FILE", ""},
        {"{{FILE:a}b}}", "a}b", "FILE", "inject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt + " / " + c.key);
        EXPECT_EQ(core::item_state(core::PromptIndex(c.prompt), c.key, c.type, cached), c.state);
    }
}

TEST(WorkerSourceStateTest, RagNodeRowIsRagWhenOnlyTheRetrievalFormIsThere) {
    // "{{RAG:NODE:4}}" does not contain "{{NODE:4}}" ("RAG:" stands between), so it reads rag.
    EXPECT_EQ(core::item_state(core::PromptIndex("{{RAG:NODE:4}}"), "Node:4", "NODE", {}), "rag");
}

TEST(WorkerSourceTagTest, InsertionWrapsOnlyInjectedSourcesInTheCleanedCustomTag) {
    // The tag text is trimmed before it is used for both the opening and the closing tag; the
    // space inside it stays.
    EXPECT_EQ(core::insertion_text("cv", "FILE", "inject", " resume data "),
              "\n<resume data>\n{{FILE:cv}}\n</resume data>\n");
    EXPECT_EQ(core::insertion_text("cv", "FILE", "rag", "resume data"), "\n{{RAG:FILE:cv}}\n");
    // The row key "Node:12" loses its prefix and is written as the placeholder "{{NODE:12}}".
    EXPECT_EQ(core::insertion_text("Node:12", "NODE", "inject", ""), "\n{{NODE:12}}\n");
    EXPECT_EQ(core::insertion_text("Node:12", "NODE", "rag", ""), "\n{{RAG:NODE:12}}\n");
    EXPECT_EQ(core::clean_custom_tag("my-tag!"), "mytag");
    // Outer spaces and the accented letter are dropped, while the underscore and the digit stay.
    EXPECT_EQ(core::clean_custom_tag("  caf\u00e9_1 "), "caf_1");
}

TEST(WorkerSourceLabelTest, LabelsAreCutToTheRowWidth) {
    const std::string forty(40, 'x');
    // The result has 22 characters, because the three dots count towards the width: 19 letters and
    // 3 dots.
    EXPECT_EQ(core::truncate_label_for_width(forty, core::label_width_for_row(300)),
              std::string(19, 'x') + "...");
    EXPECT_EQ(core::truncate_label_for_width("short", 200), "short");
    EXPECT_EQ(core::truncate_label_for_width("abcdef", 0), "");
    EXPECT_EQ(core::truncate_label_for_width("abcdef", 7), "...");  // at least 3 characters fit
    EXPECT_EQ(core::label_width_for_row(100), 20);
    // Code points, not bytes: ten emoji fit a width of ten characters.
    const std::string emoji = "\U0001F4C4\U0001F4C4\U0001F4C4\U0001F4C4\U0001F4C4";
    EXPECT_EQ(core::truncate_label_for_width(emoji, 35), emoji);
    // Seven code points do not fit a width of 42, which holds six, so three emoji remain beside
    // the three dots. Counted as bytes, the cut could fall inside an emoji.
    EXPECT_EQ(core::truncate_label_for_width(emoji + "ab", 42), "\U0001F4C4\U0001F4C4\U0001F4C4...");
}

// ---- source blocks ----------------------------------------------------------------

std::vector<std::string> block_texts(const std::string& text) {
    return core::source_block_texts(text);
}

TEST(WorkerSourceBlockTest, BlocksTakeTheirWrapperTagsAndWhitespace) {
    struct Case {
        std::string text;
        std::vector<std::string> blocks;
    };
    // One wrapper tag is enough, before or after the placeholder, and the whitespace between them
    // belongs to the block; no-break and em spaces count as whitespace. An empty key, an unknown
    // kind or a brace inside the key gives no block, and "<>" is not a tag.
    const Case cases[] = {
        {"a {{FILE:k}} b", {"{{FILE:k}}"}},
        {"<cv>\n{{FILE:k}}\n</cv> after", {"<cv>\n{{FILE:k}}\n</cv>"}},
        {"<cv> {{RAG:NODE:3}}", {"<cv> {{RAG:NODE:3}}"}},
        {"{{NODE:1}}{{NODE:2}}", {"{{NODE:1}}", "{{NODE:2}}"}},
        {"<x> text {{FILE:k}}", {"{{FILE:k}}"}},  // the tag must stand right before the placeholder
        {"{{FILE:}} {{OTHER:x}} {{FILE:a}b}}", {}},
        {"<> {{FILE:k}} </>", {"{{FILE:k}}"}},
        {"<<a> {{FILE:k}}", {"<<a> {{FILE:k}}"}},  // a tag runs to its first ">"
        {"{{FILE:a\n b}}", {"{{FILE:a\n b}}"}},
        {"<a>\u00a0{{FILE:\u00e9t\u00e9}}\u2003</a>", {"<a>\u00a0{{FILE:\u00e9t\u00e9}}\u2003</a>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(block_texts(c.text), c.blocks);
    }
}

TEST(WorkerSourceBlockTest, PositionsAreCodePointsAndMissingKeysAreMarked) {
    const std::string text = "\u00e9\u00e9 {{FILE:gone}} <t>{{FILE:here}}</t> {{NODE:9}}";
    const auto blocks = core::find_source_blocks(text, [](const std::string& key) { return key == "here"; });
    ASSERT_EQ(blocks.size(), 3u);
    // Two accented letters and a space come first, so the block starts at 3, where a byte count
    // would say 5. "{{FILE:gone}}" is 13 characters long, which puts the exclusive end at 16.
    EXPECT_EQ(blocks[0].start, 3u);
    EXPECT_EQ(blocks[0].end, 16u);
    EXPECT_TRUE(blocks[0].missing);
    EXPECT_EQ(blocks[1].file_key, "here");
    EXPECT_FALSE(blocks[1].missing);
    EXPECT_FALSE(blocks[2].missing);  // node placeholders are never missing
    EXPECT_EQ(support::text::slice(text, blocks[1].start, blocks[1].end - blocks[1].start),
              "<t>{{FILE:here}}</t>");
}

TEST(WorkerSourceBlockTest, ScanOfHostileTextStaysLinear) {
    // Openings that never close: a scanner that searched on from each one would be quadratic.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "< \t{{FILE:x}";
    EXPECT_TRUE(core::find_source_blocks(text).empty());
    // A single brace closes only the last opening. The "<" before it never meets a ">", so it is
    // no tag and the block starts at the placeholder itself.
    text += "}";
    const auto blocks = core::find_source_blocks(text);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].start, support::text::length(text) - 10);  // "{{FILE:x}}" at the end
    EXPECT_EQ(blocks[0].end, support::text::length(text));
}

TEST(WorkerSourceBlockTest, AutoImproveSplitsBlocksFromTheInstruction) {
    // Only the blocks go. The spaces on both sides of them stay, which leaves the double space and
    // the one at the end.
    EXPECT_EQ(core::without_source_blocks("Summarise <d>{{FILE:a}}</d> briefly {{NODE:2}}"),
              "Summarise  briefly ");
}

TEST(WorkerSourceDeleteTest, BackspaceAndDeleteTakeTheWholeBlock) {
    const std::vector<core::TextRange> blocks = {{5, 15}, {20, 30}};
    struct Case {
        size_t pos;
        bool backspace;
        // No value means that no block is taken and the key acts on the text as usual.
        std::optional<core::TextRange> block;
    };
    const Case cases[] = {
        {5, false, core::TextRange{5, 15}},   // Delete right before a block
        {10, false, core::TextRange{5, 15}},  // inside
        {15, false, std::nullopt},            // Delete right after its end deletes as usual
        {15, true, core::TextRange{5, 15}},   // Backspace right after its end
        {5, true, core::TextRange{5, 15}},    // Backspace right before its start
        {4, true, std::nullopt},
        {17, true, std::nullopt},
        {20, true, core::TextRange{20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + (c.backspace ? " backspace" : " delete"));
        EXPECT_EQ(core::block_to_delete(blocks, c.pos, c.backspace), c.block);
    }
    // Touching blocks: the first range that contains the position wins.
    EXPECT_EQ(core::block_to_delete({{0, 5}, {5, 9}}, 5, false), (core::TextRange{0, 5}));
}

// Applies the cuts one after another without shifting the later ones, so they have to come from
// the end of the text towards its start. A cut near the start made first would move the text under
// the remaining ranges.
std::string after_cuts(std::string text, const std::vector<core::TextRange>& cuts) {
    for (const core::TextRange& cut : cuts) {
        text = support::text::slice(text, 0, cut.start) + support::text::slice(text, cut.end);
    }
    return text;
}

TEST(WorkerSourceDeleteTest, RemovingASourceTakesItsMarkedBlocksWithTheirTags) {
    const std::string text = "Go\n<cv>\n{{FILE:k}}\n</cv>\nthen {{RAG:FILE:k}} and {{FILE:k}}.";
    std::vector<core::TextRange> blocks;
    for (const auto& b : core::find_source_blocks(text)) blocks.push_back({b.start, b.end});
    // The plain and the retrieval placeholder of "k" both go. Only the marked ranges passed in
    // make the "<cv>" tags go with them.
    EXPECT_EQ(after_cuts(text, core::tag_removals(text, "k", "FILE", blocks)), "Go\n\nthen  and .");
    // Unmarked placeholders (typed since the last re-scan) go alone.
    EXPECT_EQ(after_cuts(text, core::tag_removals(text, "k", "FILE", {})), "Go\n<cv>\n\n</cv>\nthen  and .");
    EXPECT_TRUE(core::tag_removals("{{FILE:other}}", "k", "FILE", {}).empty());
}

}  // namespace
