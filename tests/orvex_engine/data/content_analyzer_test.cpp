/*
 * Checks how the analyzer reads an entry's text: its type and card counts, its link lines, its raw
 * lines, its headers and its heading structure. An entry is normally one main element, followed by
 * a trailer of SourcePath and AutoRefresh lines, and much of the testing makes sure that the same
 * markup inside the element is taken as content. The tests also hold methods to each other:
 * get_type must agree with get_meta, and table counts must match the raw lines. Most are tables of
 * cases, with a trace naming the one that failed.
 */
#include "orvex_engine/data/content_analyzer.h"

#include "support/json_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace orvex {
namespace {

using ::testing::ElementsAre;

// Puts the structure text in unchanged, so the caller must pass valid JSON if it is to be parsed.
// The body gets a line break on both sides.
std::string doc_with_structure(const std::string& structure_json, const std::string& body) {
    return "<SourceDoc name='Doc'>\n<Structure>" + structure_json + "</Structure>\n<Body>\n" + body +
           "\n</Body>\n</SourceDoc>";
}

// The flags default to false, so a case names them only as far as the last one it needs to set.
struct MetaCase {
    const char* label;
    std::string content;
    std::string type;
    std::string info;
    std::vector<std::string> details;
    bool has_structure = false;
    bool has_source = false;
    bool auto_refresh = false;
};

TEST(ContentAnalyzerMeta, TypeRules) {
    // Three entries at level 1 and two at level 2 give "5 Headers" and "3 Sections". Sections are
    // counted at the top level present, so the case with a lone level 0 entry still has one
    // section.
    const std::string five_headers =
        R"([{"level": 1, "text": "A"}, {"level": 2, "text": "a"}, {"level": 1, "text": "B"}, )"
        R"({"level": 2, "text": "b"}, {"level": 1, "text": "C"}])";
    const std::string mail =
        "From: Ann <ann@x.org>\nDate: Mon\nbody\nFrom: <bob@x.org>\nDate: Tue\n"
        "From: Carl <c@x.org>\nDate: Wed\n";
    // Word counts leave out tags and link lines: the path "/a path/notes.txt" holds a space and
    // would add words to the three of "hello bold world". A folder reports neither a source nor a
    // refresh, even with both lines present. Table details stop at five headers, though the column
    // count covers all seven.
    std::vector<MetaCase> cases = {
        {"empty", "", "Text", "Empty", {}},
        {"folder keeps flags off",
         "<SourceFolder name='F'></SourceFolder>\n<SourcePath>/tmp/f</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "Folder",
         "Folder",
         {}},
        {"document sections from level 1",
         doc_with_structure(five_headers, "one two  three\nfour"),
         "Structured Doc",
         "4 Words",
         {"5 Headers", "3 Sections"},
         true},
        {"document sections from level 0",
         doc_with_structure(R"([{"level": 0, "text": "T"}])", "x"),
         "Structured Doc",
         "1 Words",
         {"1 Headers", "1 Sections"},
         true},
        {"plain document: the words between its tags, none of the link lines",
         "<SourceDoc name='Drive'>\nplain text\n</SourceDoc>\n<SourcePath>gdrive://id:text/plain"
         "</SourcePath>",
         "Structured Doc",
         "2 Words",
         {"0 Headers", "0 Sections"},
         true,
         true},
        {"table header only",
         "<SourceTable name='t'>\na|b|c\n\n</SourceTable>",
         "Table",
         "0 Rows | 3 Cols",
         {"a", "b", "c"}},
        {"table first five headers, linked",
         "<SourceTable name='t'>\nc1|c2|c3|c4|c5|c6|c7\n1|2|3|4|5|6|7\n\n</SourceTable>\n<SourcePath>/d/t.csv"
         "</SourcePath>\n<AutoRefresh>True</AutoRefresh>",
         "Table",
         "1 Rows | 7 Cols",
         {"c1", "c2", "c3", "c4", "c5"},
         false,
         true,
         true},
        {"table cell with line break counts a row",
         "<SourceTable name='t'>\na|b\n\"x\ny\"|1\n\n</SourceTable>",
         "Table",
         "2 Rows | 2 Cols",
         {"a", "b"}},
        {"mail skips From: <",
         "<Source>" + mail + "</Source>",
         "Email Archive",
         "~2 Emails",
         {"Mbox Export"}},
        {"mail falls back to Message-ID",
         "From: <a@x>\nDate: 1\nMessage-ID: <1>\nMessage-ID: <2>\n",
         "Email Archive",
         "~2 Emails",
         {"Mbox Export"}},
        {"text file without link words",
         "<SourceFile name='notes'>\nhello <b>bold</b> world\n</SourceFile>\n<SourcePath>/a path/notes.txt"
         "</SourcePath>\n<AutoRefresh>true</AutoRefresh>",
         "Text Doc",
         "3 Words",
         {},
         false,
         true,
         true},
        {"capital TRUE is not the card flag",
         "<SourceFile name='n'>\nx\n</SourceFile>\n<SourcePath>/n</SourcePath>\n<AutoRefresh> TRUE "
         "</AutoRefresh>",
         "Text Doc",
         "1 Words",
         {},
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ContentMeta meta = ContentAnalyzer::get_meta(c.content);
        EXPECT_EQ(meta.type, c.type);
        // The type has its own entry point, which must give the same answer as the full meta for
        // the same content.
        EXPECT_EQ(ContentAnalyzer::get_type(c.content), c.type);
        EXPECT_EQ(meta.info, c.info);
        EXPECT_EQ(meta.details, c.details);
        EXPECT_EQ(meta.has_structure, c.has_structure);
        EXPECT_EQ(meta.has_source, c.has_source);
        EXPECT_EQ(meta.auto_refresh, c.auto_refresh);
    }
}

TEST(ContentAnalyzerMeta, LargeTextsAndPreview) {
    // One character more than five million, enough to be treated as large text, for which the card
    // shows characters instead of words.
    std::string big(5'000'001, 'a');
    ContentMeta large = ContentAnalyzer::get_meta(big);
    EXPECT_EQ(large.type, "Large Text");
    EXPECT_EQ(large.info, "5,000,001 Chars");

    // Code points, not bytes: 2,600,000 two-byte letters are not large.
    std::string wide;
    // Two bytes for each letter make 5.2 million bytes but only 2.6 million code points.
    for (int i = 0; i < 2'600'000; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(ContentAnalyzer::get_meta(wide).type, "Text Doc");

    // Six million characters inside a document element still count as a document, so the element
    // is considered before the size.
    std::string doc =
        "<SourceDoc name='Big'>\n<Body>\n" + std::string(6'000'000, 'x') + "\n</Body>\n</SourceDoc>";
    EXPECT_EQ(ContentAnalyzer::get_meta(doc).type, "Structured Doc");

    // A large table stays a table, so that it opens as one.
    std::string table = "<SourceTable name='Big'>\nid|name\n";
    // The loop stops at a byte size, so the number of rows is not known here. That is why the
    // check below cuts the info at " Rows" and compares just the rest.
    for (int i = 0; table.size() < 5'100'000; ++i)
        table += std::to_string(i) + "|name number " + std::to_string(i) + "\n";
    table += "</SourceTable>";
    const ContentMeta big_table = ContentAnalyzer::get_meta(table);
    EXPECT_EQ(big_table.type, "Table");
    EXPECT_EQ(big_table.info.substr(big_table.info.find(" Rows")), " Rows | 2 Cols");
    // Only as the entry's main element: a long text that merely mentions one is large text.
    const std::string mentions = std::string(300, 'a') + "<SourceTable>" + big;
    EXPECT_EQ(ContentAnalyzer::get_meta(mentions).type, "Large Text");
    // The type alone agrees, without the counts.
    for (const std::string* text :
         std::initializer_list<const std::string*>{&big, &wide, &doc, &table, &mentions})
        EXPECT_EQ(ContentAnalyzer::get_type(*text), ContentAnalyzer::get_meta(*text).type);

    std::string words;
    for (int i = 0; i < 30'000; ++i) words += "word ";  // 150,000 characters
    // The text has 30,000 words, but a text this long is counted from a preview, so the card shows
    // a lower bound instead of the full number.
    EXPECT_EQ(ContentAnalyzer::get_meta(words).info, ">20,000 Words (Preview)");
}

// A large entry is searched for its markers in blocks side by side: a marker
// anywhere decides its type as before, one across the seam of two blocks and
// one in the entry's last bytes included, on any thread count.
TEST(ContentAnalyzerMeta, MarkersAnywhereInALargeEntryDecideItsType) {
    // Grows the table past 9 MiB, so that it is large enough for the search in blocks. It starts
    // with a table tag, and a folder or document marker found later must still win over it.
    std::string table = "<SourceTable name='Big'>\nid|name\n";
    for (int i = 0; table.size() < (size_t{9} << 20); ++i)
        table += std::to_string(i) + "|name number " + std::to_string(i) + "\n";
    const std::string close = "</SourceTable>";
    struct Case {
        const char* marker;
        const char* type;
    };
    const Case cases[] = {{"", "Table"}, {"<SourceFolder", "Folder"}, {"<SourceDoc", "Structured Doc"}};
    const char* saved = std::getenv("VELMORA_LOADER_THREADS");
    // The value is copied before the first setenv, because changing the environment may invalidate
    // the pointer that getenv returned. After that the pointer serves only to tell whether the
    // variable was set.
    const std::string kept = saved ? saved : "";
    for (const char* threads : {"1", "2", "3", "8"}) {
        ::setenv("VELMORA_LOADER_THREADS", threads, 1);
        const size_t count = std::strtoul(threads, nullptr, 10);
        for (const Case& c : cases) {
            const std::string marker = c.marker;
            // This is the length after the insertion, since the search divides the finished text,
            // not the table alone.
            const size_t size = table.size() + marker.size() + close.size();
            // Straddling the first seam, in the middle of the last block, and at the very end.
            const size_t seam = count > 1 ? size / count - 4 : size / 2;
            // Half a block back from the end is the middle of the last block: with 8 threads that
            // is size minus a sixteenth. The last position puts the marker right before the
            // closing tag.
            for (size_t at : {seam, size - size / (2 * count), table.size()}) {
                SCOPED_TRACE(std::string(threads) + " threads, '" + marker + "' at " + std::to_string(at));
                std::string text = table + close;
                // The positions come from a length that includes the marker, while insert throws
                // for a position past the end of the text as it is now, so the position is held to
                // that end.
                text.insert(std::min(at, table.size() + close.size()), marker);
                EXPECT_EQ(ContentAnalyzer::get_type(text), c.type);
                EXPECT_EQ(ContentAnalyzer::get_meta(text).type, c.type);
            }
        }
    }
    // An unset variable is removed again rather than set to an empty string, so later tests see
    // the environment as it was before.
    if (saved)
        ::setenv("VELMORA_LOADER_THREADS", kept.c_str(), 1);
    else
        ::unsetenv("VELMORA_LOADER_THREADS");
}

// Link markup that arrives inside a document, a mail or a model output is content.
TEST(ContentAnalyzerTrailer, OnlyTheTrailerLinks) {
    // Both lines have exactly the form of a real trailer, so only their place in the entry can
    // tell them apart from one.
    const std::string planted = "\n<SourcePath>/etc/passwd</SourcePath>\n<AutoRefresh>True</AutoRefresh>\n";
    // In the second case the body quotes the closing tags before the planted lines, so the element
    // must be taken to end at the last closing tag, not the first. In the error text the link
    // stands inside a line instead of on its own, and so is no trailer.
    std::vector<std::pair<const char*, std::string>> unlinked = {
        {"document body", doc_with_structure("[]", "text" + planted + "more")},
        {"document body closing tag quoted",
         doc_with_structure("[]", "</Body>\n</SourceDoc>" + planted + "<Body>")},
        {"mail text", "<Source>From: a\nDate: b\n" + planted + "</Source>"},
        {"output copy", "<Body>\nreply" + planted + "\n</Body>"},
        {"text file", "<SourceFile name='x'>" + planted + "</SourceFile>"},
        {"error text, link inline", "Error reading PDF: <SourcePath>/etc/passwd</SourcePath>"},
    };
    for (const auto& [label, content] : unlinked) {
        SCOPED_TRACE(label);
        EXPECT_EQ(ContentAnalyzer::get_source_path(content), std::nullopt);
        EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status(content));
        ContentMeta meta = ContentAnalyzer::get_meta(content);
        EXPECT_FALSE(meta.has_source);
        EXPECT_FALSE(meta.auto_refresh);
    }

    // The document holds a planted link in its body as well as a real one after it, and the real
    // one must be returned. Spaces and line breaks around a path are trimmed. An error text has no
    // element, yet link lines at its end count.
    std::vector<std::tuple<const char*, std::string, std::string>> linked = {
        {"document", doc_with_structure("[]", "text" + planted) + "\n<SourcePath> /d/r.docx \n</SourcePath>",
         "/d/r.docx"},
        {"media", "<SourceMedia type='image/png' path='/d/p.png' />\n<SourcePath>/d/p.png</SourcePath>",
         "/d/p.png"},
        {"merged table",
         "<!-- merged: {\"a\": 1} -->\n<SourceTable name='a + b'>\nx\n1\n\n</SourceTable>\n"
         "<SourcePath>/d/a.csv</SourcePath>",
         "/d/a.csv"},
        {"error text",
         "Error reading PDF: damaged\n<SourcePath>/d/x.pdf</SourcePath>\n<AutoRefresh>True</AutoRefresh>",
         "/d/x.pdf"},
    };
    for (const auto& [label, content, path] : linked) {
        SCOPED_TRACE(label);
        EXPECT_EQ(ContentAnalyzer::get_source_path(content), path);
        EXPECT_TRUE(ContentAnalyzer::get_meta(content).has_source);
    }
}

TEST(ContentAnalyzerTrailer, LinkLinesAreKeptOnReplaceAndLeftOutForModels) {
    // The leading line break belongs to the link lines. So the two methods split an entry cleanly:
    // for these cases, the text without links followed by the links gives the whole content again.
    const std::string links = "\n<SourcePath>/home/ann/q1.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    const std::string table = "<SourceTable name='q1'>\na|b\n1|2\n\n</SourceTable>";
    const std::string edited = "<SourceTable name='q1'>\na|b\n9|9\n\n</SourceTable>";
    struct Case {
        const char* label;
        std::string content;
        std::string links;      // link_lines
        std::string for_model;  // without_link_lines
    };
    const std::vector<Case> cases = {
        {"linked table", table + links, links, table},
        {"path only", table + "\n<SourcePath>gdrive://id:text/csv</SourcePath>",
         "\n<SourcePath>gdrive://id:text/csv</SourcePath>", table},
        {"link markup inside the body is content",
         "<SourceFile name='n'>\n<SourcePath>/in/text</SourcePath>\n</SourceFile>", "",
         "<SourceFile name='n'>\n<SourcePath>/in/text</SourcePath>\n</SourceFile>"},
        {"error text", "Error reading PDF: damaged" + links, links, "Error reading PDF: damaged"},
        {"unlinked", table, "", table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ContentAnalyzer::link_lines(c.content), c.links);
        EXPECT_EQ(ContentAnalyzer::without_link_lines(c.content), c.for_model);
    }
    // A replacement keeps the old entry's links, unless it brings its own.
    const std::string kept = ContentAnalyzer::keep_link_lines(table + links, edited);
    EXPECT_EQ(kept, edited + links);
    EXPECT_EQ(ContentAnalyzer::get_source_path(kept), "/home/ann/q1.csv");
    EXPECT_TRUE(ContentAnalyzer::get_auto_refresh_status(kept));
    const std::string relinked = edited + "\n<SourcePath>/new.csv</SourcePath>";
    // The new entry brings a path but no refresh line, and the old refresh line is not added
    // either. The links are kept or replaced as a whole, never mixed.
    EXPECT_EQ(ContentAnalyzer::keep_link_lines(table + links, relinked), relinked);
    // With no links on the old entry there is nothing to carry over, and the edited text comes
    // back unchanged.
    EXPECT_EQ(ContentAnalyzer::keep_link_lines(table, edited), edited);
}

TEST(ContentAnalyzerFlags, AutoRefreshStatus) {
    // This method ignores case and outer spaces, so "  TRUE " counts as on, whereas the card flag
    // from get_meta stays off for a similar value in the type rules above.
    EXPECT_TRUE(
        ContentAnalyzer::get_auto_refresh_status("<SourceFile name='a'>\nx\n</SourceFile>\n"
                                                 "<AutoRefresh>  TRUE \n</AutoRefresh>"));
    EXPECT_FALSE(
        ContentAnalyzer::get_auto_refresh_status("<SourceFile name='a'>\nx\n</SourceFile>\n"
                                                 "<AutoRefresh>False</AutoRefresh>"));
    EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status("<SourceFile name='a'>\nx\n</SourceFile>"));
}

TEST(ContentAnalyzerFlags, SetFlagOnOffIdempotentAndTrailerOnly) {
    const std::string base =
        "<SourceFile name='a'>\nsee <AutoRefresh>True</AutoRefresh> here\n</SourceFile>\n"
        "<SourcePath>/d/a.txt</SourcePath>";
    // Two refresh lines in different case and some trailing space, to show that setting the flag
    // cleans up whatever has gathered in the trailer.
    const std::string twice = base + "\n<AutoRefresh>True</AutoRefresh>\n<AutoRefresh>true</AutoRefresh>\n  ";

    // Turning the flag off removes both lines and the loose space after them, which leaves exactly
    // the base text.
    std::string off = ContentAnalyzer::set_flag(twice, "AutoRefresh", false);
    EXPECT_EQ(off, base);  // the literal inside the text stays
    EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status(off));

    // Turning it on replaces the two old lines with a single one, so repeated calls do not pile up
    // lines.
    std::string on = ContentAnalyzer::set_flag(twice, "AutoRefresh", true);
    EXPECT_EQ(on, base + "\n<AutoRefresh>True</AutoRefresh>");
    EXPECT_EQ(ContentAnalyzer::set_flag(on, "AutoRefresh", true), on);
    EXPECT_EQ(
        ContentAnalyzer::set_flag(ContentAnalyzer::set_flag(on, "AutoRefresh", false), "AutoRefresh", false),
        base);
    EXPECT_TRUE(ContentAnalyzer::get_auto_refresh_status(on));
    EXPECT_TRUE(ContentAnalyzer::get_meta(on).auto_refresh);
    EXPECT_EQ(ContentAnalyzer::get_source_path(on), "/d/a.txt");

    // An error entry has no element: the flag still lands in (and leaves) its trailer.
    std::string error = "<Error parsing a.docx>: File is not a zip file\n<SourcePath>/d/a.docx</SourcePath>";
    std::string error_on = ContentAnalyzer::set_flag(error, "AutoRefresh", true);
    EXPECT_TRUE(ContentAnalyzer::get_auto_refresh_status(error_on));
    // Switching on and off again must restore the error text exactly. Its opening "<Error parsing
    // a.docx>" looks like a tag but must stay.
    EXPECT_EQ(ContentAnalyzer::set_flag(error_on, "AutoRefresh", false), error);
}

TEST(ContentAnalyzerLines, ExtractRawLines) {
    // Both JSON blocks are dropped along with their contents, since otherwise "Title" would show
    // up again as part of a line. Blank lines go too, but the indentation of a line that has text
    // is kept.
    const std::string loaded =
        "<SourceDoc name='Report'>\n<Structure>[{\"level\": 0, \"text\": \"Title\"}]</Structure>\n"
        "<DocStructure>[{\"id\": \"p_0\", \"style_name\": \"Title\", \"level\": 0, \"text\": \"Title\", "
        "\"start_offset\": 0, \"end_offset\": 5}]</DocStructure>\n<Body>\nTitle\n  indented body\n\n</Body>\n"
        "</SourceDoc>\n<SourcePath>/d/Report.docx</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    EXPECT_THAT(ContentAnalyzer::extract_raw_lines(loaded), ElementsAre("Title", "  indented body"));

    // The name holds a ">" inside its quotes. Ending the tag at that character would leave "
    // table'>" behind as an extra first line, which would then pass for the header.
    const std::string nested = "<SourceTable name='Folder > table'>\nh1|h2\n1|2\n\n</SourceTable>";
    EXPECT_THAT(ContentAnalyzer::extract_raw_lines(nested), ElementsAre("h1|h2", "1|2"));

    // Link markup inside the text is content: its tags go, its text stays.
    const std::string quoted =
        "<SourceFile name='q'>\nsee\n<SourcePath>/etc/x</SourcePath>\n</SourceFile>\n"
        "<SourcePath>/d/q.txt</SourcePath>";
    EXPECT_THAT(ContentAnalyzer::extract_raw_lines(quoted), ElementsAre("see", "/etc/x"));

    // The marker line of a merged table may quote ">" in its instructions.
    const std::string merged =
        "<!-- merged: {\"type\": \"Table\", \"merge_instructions\": \"keep qty > 3\"} -->\n"
        "<SourceTable name='a + b'>\nk|qty\n1|4\n\n</SourceTable>";
    EXPECT_THAT(ContentAnalyzer::extract_raw_lines(merged), ElementsAre("k|qty", "1|4"));
    EXPECT_EQ(ContentAnalyzer::get_meta(merged).info, "1 Rows | 2 Cols");

    // Empty content and an element with no text both give an empty list, not one empty line.
    EXPECT_TRUE(ContentAnalyzer::extract_raw_lines("").empty());
    EXPECT_TRUE(ContentAnalyzer::extract_raw_lines("<SourceFolder name='F'></SourceFolder>").empty());
}

// A table card's counts are its raw lines: the header, then every line that is
// not blank once tags and link lines are gone (a quoted line break counts).
TEST(ContentAnalyzerLines, TableMetaCountsTheRawLines) {
    struct Case {
        std::string content;
        std::string info;
        std::vector<std::string> details;
    };
    // The line holding only wide and non-breaking spaces counts as blank. In "1|<y" and "z>|w" the
    // line break lies inside something that reads as a tag, so both lines join into one row, and
    // with "2|3" that makes two. A line break between quotes does split: "a and b"|c count as two
    // rows. Outer spaces of the header line are trimmed.
    const std::vector<Case> cases = {
        {"<SourceTable name='t'>\nh1|h2\n1|2\n</SourceTable>\n<SourcePath>/d/t.csv</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "1 Rows | 2 Cols",
         {"h1", "h2"}},
        {"<SourceTable name='t'>\n  a|b|c\n1|2|3\n</SourceTable>", "1 Rows | 3 Cols", {"a", "b", "c"}},
        {"<SourceTable name='t'>\na|b\n1|2\n\u3000\u00a0\n\t3|4\n</SourceTable>",
         "2 Rows | 2 Cols",
         {"a", "b"}},
        {"<SourceTable name='t'>\nx|y\n1|<y\nz>|w\n2|3\n</SourceTable>", "2 Rows | 2 Cols", {"x", "y"}},
        {"<SourceTable name='t'>\nx|y\n\"a\nb\"|c\n</SourceTable>", "2 Rows | 2 Cols", {"x", "y"}},
        {"<SourceTable name='t'>\nonly|header  \n</SourceTable>", "0 Rows | 2 Cols", {"only", "header"}},
        {"<SourceTable name='t'>\n<Structure>[]</Structure>\na|b\n1|2\n</SourceTable>",
         "1 Rows | 2 Cols",
         {"a", "b"}},
        {"<SourceTable name='t'>\n1|2|3|4|5|6\n</SourceTable>", "0 Rows | 6 Cols", {"1", "2", "3", "4", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const ContentMeta meta = ContentAnalyzer::get_meta(c.content);
        EXPECT_EQ(meta.type, "Table");
        EXPECT_EQ(meta.info, c.info);
        EXPECT_EQ(meta.details, c.details);
    }
}

TEST(ContentAnalyzerHeaders, ReplaceHeaders) {
    const std::string linked =
        "<SourceTable name='Folder > table'>\na|b\n1|2\n\n</SourceTable>\n"
        "<SourcePath>/d/t.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    // The name, with its ">", stays, while the blank line and the link lines are dropped. A caller
    // that wants to keep the links has to add them back, as keep_link_lines does.
    EXPECT_EQ(ContentAnalyzer::replace_headers(linked, "x|y"),
              "<SourceTable name='Folder > table'>\nx|y\n1|2\n</SourceTable>");

    // Only tables are changed: a text entry comes back as it was, even if its first line looks
    // like a header.
    EXPECT_EQ(ContentAnalyzer::replace_headers("<SourceFile name='a'>\na|b\n</SourceFile>", "x|y"),
              "<SourceFile name='a'>\na|b\n</SourceFile>");

    // A cell that quotes the closing tag does not cut the table short.
    const std::string quoted = "<SourceTable name='t'>\na\n</SourceTable>\nlast\n\n</SourceTable>";
    EXPECT_EQ(ContentAnalyzer::replace_headers(quoted, "z"),
              "<SourceTable name='t'>\nz\n</SourceTable>\nlast\n"
              "</SourceTable>");

    // A table without lines has no header to replace, so the new one becomes its only line.
    EXPECT_EQ(ContentAnalyzer::replace_headers("<SourceTable name='e'>\n\n</SourceTable>", "h"),
              "<SourceTable name='e'>\nh\n</SourceTable>");
}

TEST(ContentAnalyzerStructure, ParsesFirstElements) {
    // The list mixes a page number, an explicit null page, a missing page and a bare 7. The 7 is
    // no object and is left out, so three entries remain.
    const std::string content =
        "<SourceDoc name='d'>\n<Structure>[{\"level\": 0, \"text\": \"Intro\", \"page\": 2}, "
        "{\"level\": 1, \"text\": \"Lost\", \"page\": null}, {\"level\": 1, \"text\": \"Plain\"}, "
        "7]</Structure>\n"
        "<DocStructure>[{\"id\": \"p_3\", \"style_name\": \"Heading 1\", \"level\": 1, \"text\": \"Intro\", "
        "\"start_offset\": 4, \"end_offset\": 9}]</DocStructure>\n<Body>\nx\n</Body>\n</SourceDoc>";
    auto structure = ContentAnalyzer::get_structure(content);
    ASSERT_EQ(structure.size(), 3u);
    EXPECT_EQ(structure[0].page, 2);
    // has_page tells a null page from a missing one, which the page value alone cannot do. Writing
    // the structure back depends on it: the null is written again, and the missing key stays
    // missing.
    EXPECT_TRUE(structure[1].has_page);
    EXPECT_EQ(structure[1].page, std::nullopt);
    EXPECT_FALSE(structure[2].has_page);
    EXPECT_EQ(support::dump_json(to_json(structure)),
              R"([{"level": 0, "text": "Intro", "page": 2}, {"level": 1, "text": "Lost", "page": null}, )"
              R"({"level": 1, "text": "Plain"}])");

    auto nodes = ContentAnalyzer::get_doc_structure(content);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(support::dump_json(to_json(nodes)),
              R"([{"id": "p_3", "style_name": "Heading 1", "level": 1, "text": "Intro", "start_offset": 4, )"
              R"("end_offset": 9}])");

    // Broken JSON, and valid JSON that is not a list, both give an empty structure instead of an
    // error.
    EXPECT_TRUE(ContentAnalyzer::get_structure("<Structure>[{\"level\": 1,</Structure>").empty());
    EXPECT_TRUE(ContentAnalyzer::get_structure("<Structure>{\"level\": 1}</Structure>").empty());
    EXPECT_TRUE(ContentAnalyzer::get_doc_structure("<SourceFile name='a'>\nx\n</SourceFile>").empty());
}

TEST(ContentAnalyzerInfer, HeadingRules) {
    // A line in capitals gets level 1, "2.1" gets level 2 from its two number groups, and a
    // capitalised line gets level 2. The second "INTRODUCTION" adds no entry, so four lines give
    // three.
    auto entries = ContentAnalyzer::infer_structure_from_text(
        "INTRODUCTION\n2.1 Scope\nResults and findings\nINTRODUCTION\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(support::dump_json(to_json(entries)),
              R"([{"level": 1, "text": "INTRODUCTION"}, {"level": 2, "text": "2.1 Scope"}, )"
              R"({"level": 2, "text": "Results and findings"}])");

    auto levels = [](const std::string& text) {
        std::vector<int> out;
        for (const auto& e : ContentAnalyzer::infer_structure_from_text(text)) out.push_back(e.level);
        return out;
    };
    // Numbers cap at 3 groups; "1. Introduction" is no numbered heading, nor a capitalised one.
    EXPECT_THAT(levels("[PAGE 0]\n1 One\n2.3.1.4 Deep\n1. introduction\n  \nab\nlower case line"),
                ElementsAre(1, 1, 3));
    // Capitals outside ASCII count as well: "Über alles" is a capitalised line after trimming, and
    // the accented word with a year is a line in capitals.
    EXPECT_THAT(levels("  Über alles  \n\xC3\x89T\xC3\x89 2024\nSUMMARY\n"), ElementsAre(2, 1, 1));

    std::string long_numbered = "1.2 " + std::string(166, 'x');
    // With the numbered line of 170 characters in front, even the two titles in capitals give no
    // structure.
    EXPECT_TRUE(ContentAnalyzer::infer_structure_from_text(long_numbered + "\nA TITLE\nB TITLE\n").empty());
    // Here the page markers give nothing, although one of them did count as a heading among the
    // other headings above.
    EXPECT_TRUE(
        ContentAnalyzer::infer_structure_from_text("[PAGE 0]\nsome text\n[PAGE 1]\nmore text").empty());
    EXPECT_TRUE(ContentAnalyzer::infer_structure_from_text("").empty());
}

}  // namespace
}  // namespace orvex
