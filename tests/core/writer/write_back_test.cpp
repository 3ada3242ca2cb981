/*
 * Checks how an edited text is written back into the file it came from. text_to_write restores
 * characters that the text area shows differently, the mapping functions assign lines to the
 * document's paragraphs, overwrite_target decides whether a source can be written, and
 * overwrite_with_backup makes the backup and then writes the file. The tests on disk load a file,
 * build a target from its entry, overwrite it and read back the file, the backup and often the
 * folder. Later tests kill overwrites or make writes fail; these faults are process-wide settings,
 * so each test that sets them clears them again. The tests that act as other users need root.
 */
#include "core/writer/write_back.h"

#include "core/writer/writer_export.h"
#include "core/writer/writer_text.h"
#include "fakes/docx_changes.h"
#include "fakes/other_user.h"
#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/fs.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace writer = core::writer;
using testkit::read_text;
using testkit::TempDir;
using writer::MappedParagraph;

namespace {

using Lines = std::vector<std::string>;

// A paragraph refers to a style by its id, such as "Heading2", while the tests look at the style's
// name: "heading 2" here is read back as "Heading 2". Normal is marked as the default and so
// applies to paragraphs without a style.
const char* const STYLES_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/></w:style>
  <w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>
  <w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>
</w:styles>)";

// A paragraph: (style id or "", text); "" text gives an empty paragraph.
std::string docx(const std::vector<std::pair<std::string, std::string>>& paragraphs, bool styles = true) {
    std::string body;
    // Style ids and texts go into the XML unescaped, so callers must pass text without "&" or "<".
    for (const auto& [style, text] : paragraphs) {
        body += "<w:p>";
        if (!style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
        // A filled paragraph has a formatted run with the text and a second, empty run. The bold
        // Arial formatting gives the tests something to find again after a save; w:sz counts half
        // points, so 24 is 12 point.
        if (!text.empty())
            body += "<w:r><w:rPr><w:rFonts w:ascii=\"Arial\"/><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t>" +
                    text + "</w:t></w:r><w:r><w:t xml:space=\"preserve\"></w:t></w:r>";
        body += "</w:p>";
    }
    testkit::ZipBuilder zip;
    zip.add("word/document.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
            "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                body + "</w:body></w:document>");
    // Leaving the styles part out gives a document whose style ids have no definition, which the
    // test of structure levels needs.
    if (styles) zip.add("word/styles.xml", STYLES_XML);
    return zip.build();
}

// A file that cannot be read is recorded as a failure but does not end the test, and the document
// is returned as far as it was filled. Callers check the number of paragraphs before they index
// them.
orvex::io::DocxDocument read_docx(const std::string& path) {
    orvex::io::DocxDocument doc;
    std::string error;
    EXPECT_TRUE(orvex::io::read_docx(path, doc, &error)) << error;
    return doc;
}

// Empty paragraphs are kept as empty strings, so a position in the list is the paragraph's index
// in the document.
Lines texts(const orvex::io::DocxDocument& doc) {
    Lines out;
    for (const auto& p : doc.paragraphs) out.push_back(p.text);
    return out;
}

// The entry the loader makes of the file, linked to it.
std::string loaded_entry(const std::string& path) {
    // overwrite_target takes the file's path from the SourcePath element, so it is appended to
    // what the loader returned.
    const orvex::ContentMap map = orvex::UniversalLoader::parse_file(path);
    EXPECT_EQ(map.size(), 1u);
    // The check above does not end the function, so an empty map has to be handled before front()
    // is called.
    return map.empty() ? "" : map.front().second + "\n<SourcePath>" + path + "</SourcePath>";
}

struct stat stat_of(const std::string& path) {
    // Zeroed first, because the result of stat is not checked: a missing file gives zeros and not
    // leftover memory. Links are followed.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// The names in dir, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator has no fixed order; sorting lets the tests compare the whole list
    // exactly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// ---- the text written ----------------------------------------------------------------------

// The text area gives no-break spaces back as blanks and starts new lines at
// separators; what the user did not change is written as the document has it.
TEST(WriteBackText, CharactersTheEditLeftComeBackAsTheDocumentHoldsThem) {
    struct Case {
        const char* what;
        const char* opened;
        const char* shown;  // the text area's text after the edit
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no-break spaces in an untouched and in the edited line", "6.1.1.\u00A0Syntax\n10\u00A0km of road.",
         "6.1.1. Syntax\n10 km of road and rail.", "6.1.1.\u00A0Syntax\n10\u00A0km of road and rail."},
        {"separators and line ends the text area starts lines at", "a\u2028b\u2029c\r\nd\re\uFDD0f",
         "a\nb\nc\nd\ne\nf and g", "a\u2028b\u2029c\r\nd\re\uFDD0f and g"},
        {"characters the text area keeps", "name\tvalue hy\u00ADphen zero\u200Bwidth",
         "name\tvalue hy\u00ADphen zero\u200Bwidth!", "name\tvalue hy\u00ADphen zero\u200Bwidth!"},
        {"typed text stays as typed", "10\u00A0km", "10 km, 5 km", "10\u00A0km, 5 km"},
        {"a line deleted between others", "one\u00A0a\ntwo\u00A0b\nthree\u00A0c", "one a\nthree c",
         "one\u00A0a\nthree\u00A0c"},
        {"nothing changed", "x\u00A0y", "x y", "x\u00A0y"},
        {"blanks typed at the ends are trimmed", "x\u00A0y", "  x y \n\n", "x\u00A0y"},
        {"everything replaced", "a\u00A0b", "new text", "new text"},
        {"two words retyped around a no-break space", "one\u00A0two three", "six seven three",
         "six seven three"},
        {"all deleted", "a\u00A0b", "", ""},
    };
    // In the row with "10 km, 5 km" the first blank stands where the document has its no-break
    // space and becomes one again, while the blank inside the typed ", 5 km" stays a plain blank.
    // Where both words around a no-break space were retyped, nothing is left to restore it from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writer::text_to_write(c.opened, c.shown), c.expected);
    }
    // One pass over the characters that are shown differently: U+00A0 becomes a blank, while
    // U+2028, U+2029, a lone CR and U+FDD1 each start a new line. CR LF starts one line and not
    // two; the tab and the soft hyphen pass through.
    EXPECT_EQ(writer::shown_text("a\u00A0b\u2028c\u2029d\r\ne\rf\uFDD1g\th\u00ADi"),
              "a b\nc\nd\ne\nf\ng\th\u00ADi");
}

// ---- fitting lines to the paragraph count ------------------------------------------------

TEST(WriteBackMapping, NormalizeFillsTheFilledParagraphsOnly) {
    struct Case {
        const char* what;
        Lines lines;
        Lines originals;
        Lines expected;
    };
    // With at least as many lines as filled places, whole lines are shared out and the earlier
    // places take the surplus: five lines into two places give three and two. With fewer lines
    // than places, the lines are cut at sentence ends and each piece ends with a full stop, so
    // "One. Two. Three" fills three places and its last piece becomes "Three.".
    const std::vector<Case> cases = {
        {"five lines into two", {"A", "B", "C", "D", "E"}, {"x", "y"}, {"A B C", "D E"}},
        {"sentences spread", {"One. Two. Three"}, {"a", "b", "c"}, {"One.", "Two.", "Three."}},
        {"too few segments", {"Title", "Body text"}, {"a", "b", "c"}, {"Title.", "Body text.", ""}},
        {"empty positions stay empty", {"A", "B"}, {"x", "", " ", "y"}, {"A", "", "", "B"}},
        {"a blank line is one empty segment",
         {"One", "", "Two"},
         {"a", "b", "c", "d"},
         {"One.", "", "Two.", ""}},
        {"more segments than places", {"A. B. C. D"}, {"a", "b"}, {"A. B.", "C. D."}},
        {"no filled paragraph", {"A"}, {"", ""}, {"", ""}},
    };
    // The originals only show which places are filled; their words do not appear in the result. An
    // original of a single blank counts as empty, as the row with four originals shows.
    for (const Case& c : cases)
        EXPECT_EQ(writer::normalize_to_paragraph_count(c.lines, c.originals.size(), c.originals), c.expected)
            << c.what;
}

// ---- the structure-aware mapping ------------------------------------------------------------

TEST(WriteBackMapping, LinesFollowTheirParagraphsAndNoneIsLost) {
    // An entry without an index stands for text that found no existing paragraph and needs a new
    // one.
    const std::optional<size_t> none;
    struct Case {
        const char* what;
        Lines paragraphs;
        // One level for each paragraph: -1 is body text, 0 the title, 1 and above a heading. The
        // level matters when there are more lines than paragraphs, because a title or heading
        // takes one line and passes the rest on to body text.
        std::vector<int> levels;
        Lines lines;
        // Several lines for one paragraph are joined by a line break. Every existing paragraph is
        // listed, also one that stays or becomes empty: deleting "B" gives {1, ""} and does not
        // drop the entry, so the indexes still match the document.
        std::vector<MappedParagraph> expected;
    };
    // In the first row the last paragraph is stored as "  Body two " and still gets the line "Body
    // two": blanks at a paragraph's ends do not keep a line from finding it.
    const std::vector<Case> cases = {
        {"unchanged, empty paragraphs stay empty",
         {"Title", "", "Body one", "  Body two "},
         {0, -1, -1, -1},
         {"Title", "Body one", "Body two"},
         {{0, "Title"}, {1, ""}, {2, "Body one"}, {3, "Body two"}}},
        {"a change right after an empty paragraph stays in its own paragraph",
         {"Intro", "", "Old words", "End"},
         {-1, -1, -1, -1},
         {"Intro", "New words", "End"},
         {{0, "Intro"}, {1, ""}, {2, "New words"}, {3, "End"}}},
        {"extra lines of a replace go to its last body paragraph",
         {"Head", "Body"},
         {1, -1},
         {"Head 2", "Body 2", "More"},
         {{0, "Head 2"}, {1, "Body 2\nMore"}}},
        {"a line typed between a heading and its body goes ahead of the body",
         {"Heading", "Body text"},
         {1, -1},
         {"Heading", "New line", "Body text"},
         {{0, "Heading"}, {1, "New line\nBody text"}}},
        {"a heading keeps its first line, the rest heads the next body paragraph",
         {"Heading", "Body"},
         {1, -1},
         {"Heading new", "Spilled", "Body"},
         {{0, "Heading new"}, {1, "Spilled\nBody"}}},
        {"spill-over without body text after it goes to the one before",
         {"Body", "Heading"},
         {-1, 2},
         {"Body", "Heading x", "Spilled"},
         {{0, "Body\nSpilled"}, {1, "Heading x"}}},
        {"spill-over with no body text anywhere gets a paragraph of its own",
         {"Title", "Heading"},
         {0, 1},
         {"Title", "Heading", "Lost before"},
         {{0, "Title"}, {1, "Heading"}, {none, "Lost before"}}},
        {"a document without paragraphs still takes the text",
         {},
         {},
         {"Only", "text"},
         {{none, "Only\ntext"}}},
        {"empty paragraphs between changed lines take none of them",
         {"A", "", "B", "", "", "C", "D"},
         {-1, -1, -1, -1, -1, -1, -1},
         {"a", "b", "C", "d"},
         {{0, "a"}, {1, ""}, {2, "b"}, {3, ""}, {4, ""}, {5, "C"}, {6, "d"}}},
        {"a line that stays in several places, beside an empty paragraph, goes as the matcher pairs it",
         {"X", "", "X", "X"},
         {-1, -1, -1, -1},
         {"X", "X", "X"},
         {{0, ""}, {1, ""}, {2, "X"}, {3, "X\nX"}}},
        {"deleted lines empty their paragraphs",
         {"A", "B", "C"},
         {-1, -1, -1},
         {"A", "C"},
         {{0, "A"}, {1, ""}, {2, "C"}}},
        {"a paragraph with a line break keeps its lines when the next one changes",
         {"A", "Line one\nLine two", "B", "C"},
         {-1, -1, -1, -1},
         {"A", "Line one", "Line two", "B changed", "C"},
         {{0, "A"}, {1, "Line one\nLine two"}, {2, "B changed"}, {3, "C"}}},
        {"an edit in one of two paragraphs with line breaks stays in it",
         {"a\nb", "c\nd"},
         {-1, -1},
         {"a", "b", "c", "d edited"},
         {{0, "a\nb"}, {1, "c\nd edited"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(writer::map_lines_to_paragraphs(c.paragraphs, c.lines, c.levels), c.expected) << c.what;
}

// Lines in place are paired without the matcher only where the matcher pairs
// them so: every answer of the short way is the matcher's own.
TEST(WriteBackMapping, LinesInPlaceGiveTheMatchersOpcodes) {
    // The number makes every line of such a list different, so a row contains only the repetitions
    // it adds itself.
    auto numbered = [](size_t n, const std::string& word) {
        Lines out;
        for (size_t k = 0; k < n; ++k) out.push_back(word + " " + std::to_string(k));
        return out;
    };
    // Takes the list by value, so the caller's list stays as it was; each position must lie inside
    // the list.
    auto with = [](Lines lines, const std::vector<std::pair<size_t, std::string>>& changes) {
        for (const auto& [at, line] : changes) lines[at] = line;
        return lines;
    };
    // 300 lines where "x" (5 times, more than 300 / 100 + 1) stands in place
    // between changed lines: the matcher leaves it inside one replace.
    Lines popular = numbered(300, "line");
    for (size_t at : {151, 153, 155, 157, 159}) popular[at] = "x";
    Lines popular_edited = popular;
    // Positions 150 to 160 now alternate between a new line and an "x" that is equal in both
    // lists. Pairing by position would report each "x" as equal, but the matcher does not start a
    // match at a popular line, so the short way must give no answer here.
    for (size_t at : {150, 152, 154, 156, 158, 160}) popular_edited[at] = "new " + std::to_string(at);
    Lines every_hundredth = numbered(500, "line");
    for (size_t at = 1; at < every_hundredth.size(); at += 100) every_hundredth[at] += " changed";
    struct Case {
        const char* what;
        Lines a, b;
        bool short_way;  // whether the lines alone tell the opcodes
    };
    // The rows with false have texts that moved, or lists of different length. In {"A", "B", "C"}
    // against {"A", "C", "C"} the last line is equal in place, but a matcher that takes the
    // earliest of equally long matches pairs the old "C" with the new one at index 1. Pairing by
    // position would then give other operations.
    const std::vector<Case> cases = {
        {"one line in each hundred changed", numbered(500, "line"), every_hundredth, true},
        {"no lines", {}, {}, true},
        {"the same lines, all alike", Lines(300, "x"), Lines(300, "x"), true},
        {"changed lines next to each other", {"A", "B", "C", "D"}, {"A", "b", "c", "D"}, true},
        {"the first and the last line changed", {"A", "B", "C"}, {"a", "B", "c"}, true},
        {"one new text in two places", {"A", "B", "C", "D"}, {"A", "Z", "C", "Z"}, true},
        {"a line repeated too few times to be popular",
         with(numbered(300, "line"), {{10, "r"}, {20, "r"}, {30, "r"}, {40, "r"}}),
         with(numbered(300, "line"), {{10, "r"}, {20, "r"}, {30, "r"}, {40, "r"}, {25, "new"}}), true},
        {"a popular line between changed lines", popular, popular_edited, false},
        {"a new line that stays in place elsewhere", {"A", "B", "C"}, {"A", "C", "C"}, false},
        {"two lines swapped", {"A", "B", "C", "D"}, {"A", "C", "B", "D"}, false},
        {"an old line that took another's place", {"A", "B", "C"}, {"B", "X", "C"}, false},
        {"a line more", {"A", "B"}, {"A", "B", "C"}, false},
        {"a line fewer", {"A", "B", "C"}, {"A", "C"}, false},
    };
    for (const Case& c : cases) {
        // The views point into the case's own strings, which outlive both calls.
        const std::vector<std::string_view> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
        const std::optional<std::vector<orvex::EditOp>> ops = writer::aligned_line_opcodes(a, b);
        // No value means that the lines in place do not settle the answer; it is no error.
        // Checking both directions also catches a short way that gives up where it should answer.
        EXPECT_EQ(ops.has_value(), c.short_way) << c.what;
        if (ops) {
            EXPECT_EQ(*ops, orvex::SequenceMatcher(c.a, c.b).opcodes()) << c.what;
        }
    }
    // Every pair of lists of up to four lines over three texts.
    const std::vector<std::string> words = {"a", "b", "c"};
    // Starts with the empty list and grows to 1 + 3 + 9 + 27 + 81 = 121 lists.
    std::vector<Lines> lists = {{}};
    for (size_t from = 0, size = 1; size <= 4; ++size) {
        // The lists from from to to are those of the previous length. The end is taken before the
        // loop because the loop itself appends to lists.
        const size_t to = lists.size();
        for (size_t k = from; k < to; ++k)
            for (const std::string& w : words) {
                // Copied before anything is appended, since push_back can move the elements of
                // lists in memory.
                Lines longer = lists[k];
                longer.push_back(w);
                lists.push_back(std::move(longer));
            }
        from = to;
    }
    for (const Lines& a : lists) {
        for (const Lines& b : lists) {
            // Lists of different length are covered by the two rows with a line more and a line
            // fewer. The equal lengths alone leave 1 + 9 + 81 + 729 + 6561 = 7381 pairs.
            if (a.size() != b.size()) continue;
            const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
            const std::optional<std::vector<orvex::EditOp>> ops = writer::aligned_line_opcodes(va, vb);
            // Which pairs get an answer is left open here; an answer that is given has to be the
            // matcher's.
            if (ops) {
                ASSERT_EQ(*ops, orvex::SequenceMatcher(a, b).opcodes())
                    << support::text::join(a, " ") << " / " << support::text::join(b, " ");
            }
        }
    }
}

// Long documents with edits here and there, as a user makes them: the
// anchored opcodes are the matcher's over the whole lists, so the lines go to
// the paragraphs they went to before.
TEST(WriteBackMapping, AnchoredOpcodesAreTheMatchersWhereEditsLieApart) {
    // Headings, short body lines, blank lines (pictures) and a line repeated
    // often enough to be popular to the matcher.
    auto document = [](size_t n) {
        Lines lines;
        for (size_t i = 0; i < n; ++i) {
            if (i % 50 == 0)
                lines.push_back("Section " + std::to_string(i / 50));
            else if (i % 97 == 5)
                lines.emplace_back();
            else if (i % 31 == 7)
                lines.emplace_back("See the table below.");
            else
                lines.push_back("Paragraph " + std::to_string(i) + " opens here.");
        }
        return lines;
    };
    // Mixed is no edit of its own: the loop below turns it into one of the first three before the
    // switch.
    enum class Edit { Change, Insert, Delete, Split, Blank, Mixed };
    struct Case {
        const char* what;
        size_t lines;
        size_t every;
        Edit edit;
    };
    const Case cases[] = {
        {"every 40th line changed", 5000, 40, Edit::Change},
        {"a line typed after every 77th", 3000, 77, Edit::Insert},
        {"every 60th line deleted", 3000, 60, Edit::Delete},
        {"every 45th line split in two", 3000, 45, Edit::Split},
        {"every 90th line emptied", 2000, 90, Edit::Blank},
        {"changes, insertions and deletions by turns", 4000, 33, Edit::Mixed},
        {"a short document, one change", 12, 5, Edit::Change},
    };
    for (const Case& c : cases) {
        const Lines a = document(c.lines);
        Lines b;
        for (size_t i = 0; i < a.size(); ++i) {
            const bool edited = i % c.every == 3;
            Edit edit = c.edit;
            if (edit == Edit::Mixed)
                edit = std::array{Edit::Change, Edit::Insert, Edit::Delete}[(i / c.every) % 3];
            if (!edited) {
                b.push_back(a[i]);
                continue;
            }
            switch (edit) {
                case Edit::Change:
                    b.push_back(a[i] + " Changed.");
                    break;
                case Edit::Insert:
                    b.push_back(a[i]);
                    b.push_back("A new line " + std::to_string(i) + ".");
                    break;
                case Edit::Delete:
                    // Nothing is appended, so the line is missing from b.
                    break;
                case Edit::Split:
                    // The lines are plain ASCII, so cutting at half the bytes splits no character.
                    // An empty line would give two empty ones.
                    b.push_back(a[i].substr(0, a[i].size() / 2));
                    b.push_back(a[i].substr(a[i].size() / 2));
                    break;
                case Edit::Blank:
                    b.emplace_back();
                    break;
                // Not reached, because Mixed was replaced above; the label makes the switch name
                // every kind.
                case Edit::Mixed:
                    break;
            }
        }
        const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
        // Unlike aligned_line_opcodes this function returns a list for any input, so there is no
        // case in which the comparison is skipped.
        EXPECT_EQ(writer::anchored_line_opcodes(va, vb), orvex::SequenceMatcher(a, b).opcodes()) << c.what;
    }
    // Nothing in common, and nothing at all on one side.
    const Lines words = {"a", "b", "a", "c"}, others = {"x", "y"}, none;
    // Without a common line there is nothing to anchor on: the three pairs amount to one
    // replacement, one deletion and one insertion of everything.
    for (const auto& [a, b] : {std::pair{words, others}, std::pair{words, none}, std::pair{none, words}}) {
        const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
        EXPECT_EQ(writer::anchored_line_opcodes(va, vb), orvex::SequenceMatcher(a, b).opcodes());
    }
}

TEST(WriteBackMapping, LevelsAndStylesComeFromTheNodeIds) {
    std::vector<orvex::DocStructureNode> nodes(4);
    // The number after "p_" is the paragraph's index in the whole document, empty paragraphs
    // included. An id without a number and one whose number is too large for an integer are both
    // skipped without an error.
    nodes[0] = {"p_0", "Title", 0, "T", 0, 1};
    nodes[1] = {"p_3", "Heading 2", 2, "H", 2, 3};
    nodes[2] = {"p_x", "Heading 1", 1, "?", 0, 0};
    nodes[3] = {"p_99999999999999999999999", "Heading 1", 1, "?", 0, 0};
    // Of five paragraphs only 0 and 3 have a usable node; the others get -1, the level of body
    // text. The style map leaves such paragraphs out.
    EXPECT_EQ(writer::paragraph_levels(nodes, 5), (std::vector<int>{0, -1, -1, 2, -1}));
    EXPECT_EQ(writer::paragraph_styles(nodes),
              (std::map<size_t, std::string>{{0, "Title"}, {3, "Heading 2"}}));
}

// ---- what can be overwritten ------------------------------------------------------------------

TEST(WriteBackTarget, OnlyLocalTextAndWordProcessorSourcesAreWritten) {
    TempDir dir("write_back_target");
    const std::string text = dir.write("notes.txt", "plain\r\ntext");
    const std::string markdown = dir.write("read me.md", "# t");
    const std::string document = dir.write("paper.docx", docx({{"", "x"}}));
    const std::string legacy = dir.write("old.doc", "binary");
    const std::string pdf = dir.write("scan.pdf", "%PDF-1.4");
    const std::string csv = dir.write("table.csv", "a,b\n1,2");
    const std::string sheet = dir.write("book.xlsx", "PK");
    const std::string image = dir.write("photo.png", "png");
    // The byte E9 alone is not valid UTF-8. Such a file could not be written back with its
    // characters unchanged, so it is refused although its name ends in .txt.
    const std::string latin1 = dir.write("latin.txt", "caf\xe9");
    // The length is given because a string built from the literal alone would end at the zero
    // byte.
    const std::string nul = dir.write("nul.txt", std::string("a\0b", 3));
    // Built by hand and not by loaded_entry, since some rows name a path that cannot be loaded as
    // a file.
    auto entry = [](const std::string& path) {
        return "<SourceFile name='x'>\nt\n</SourceFile>\n<SourcePath>" + path + "</SourcePath>";
    };
    struct Case {
        std::string content;
        bool modified;
        std::optional<std::string> stop;
        writer::SourceKind kind;
    };
    // Three groups of answers: an unmodified text stops before anything else matters, a source
    // that is no file on this disk (no path, a cloud address, a missing file, a folder) gives
    // NO_SOURCE_TEXT, and an existing file of a kind or content that cannot be written back gives
    // REFUSED_SOURCE_TEXT.
    const std::vector<Case> cases = {
        {entry(text), false, writer::NO_CHANGES_TEXT, writer::SourceKind::Refused},
        {"<SourceFile name='x'>\nt\n</SourceFile>", true, writer::NO_SOURCE_TEXT,
         writer::SourceKind::Refused},
        {entry("gdrive://abc123"), true, writer::NO_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry((dir.path() / "gone.txt").string()), true, writer::NO_SOURCE_TEXT,
         writer::SourceKind::Refused},
        {entry(dir.path().string()), true, writer::NO_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(text), true, std::nullopt, writer::SourceKind::Text},
        {entry(markdown), true, std::nullopt, writer::SourceKind::Text},
        {entry(document), true, std::nullopt, writer::SourceKind::Docx},
        {entry(legacy), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(pdf), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(csv), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(sheet), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(image), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(latin1), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
        {entry(nul), true, writer::REFUSED_SOURCE_TEXT, writer::SourceKind::Refused},
    };
    for (const Case& c : cases) {
        const writer::OverwriteTarget target = writer::overwrite_target(c.content, c.modified);
        EXPECT_EQ(target.stop, c.stop) << c.content;
        // The kind is compared only for sources that may be written; beside a stop text the kind
        // in the table is not checked.
        if (!c.stop) {
            EXPECT_EQ(target.kind, c.kind) << c.content;
        }
        // A refused source is never written, and no backup is made; nothing failed.
        if (c.stop) {
            // Called in spite of the stop text: the function has to respect it by itself. Neither
            // saved nor failed is set, which lets a caller tell a refusal from an error.
            const writer::OverwriteResult result = writer::overwrite_with_backup(target, "new", nullptr);
            EXPECT_FALSE(result.saved);
            EXPECT_FALSE(result.failed);
        }
    }
    EXPECT_FALSE(fs::exists(latin1 + writer::BACKUP_SUFFIX));
    EXPECT_FALSE(fs::exists(legacy + writer::BACKUP_SUFFIX));
    EXPECT_EQ(read_text(latin1), "caf\xe9");
}

// ---- the plain overwrite ------------------------------------------------------------------------

TEST(WriteBackPlain, BackupFirstThenTheTextWithTheFileLineEnds) {
    TempDir dir("write_back_plain");
    const std::string path = dir.write("notes.txt", "old one\r\nold two\r\n");
    // Thirty hours back, so that a backup stamped with the current time would not pass the
    // comparison of times below.
    const auto old_time = fs::last_write_time(path) - std::chrono::hours(30);
    fs::last_write_time(path, old_time);
    const std::string content = loaded_entry(path);
    // The loader's text has LF line ends and no final line break, so the CR LF of the file must be
    // found again from the file when it is written.
    EXPECT_EQ(writer::writer_body_from_content(content), "old one\nold two") << "no path or flag in the body";

    const writer::OverwriteTarget target = writer::overwrite_target(content, true);
    ASSERT_FALSE(target.stop);
    // The null structure is what a plain text has; for a word-processor document it selects the
    // simpler spreading of the text.
    writer::OverwriteResult result = writer::overwrite_with_backup(target, "new one\nnew two", nullptr);
    ASSERT_TRUE(result.saved) << result.status;
    const std::string backup = path + writer::BACKUP_SUFFIX;
    EXPECT_EQ(result.status, "Saved with backup at: " + backup);
    // The old file ended with a line break and the new one does not: only the kind of line end is
    // taken over from the file.
    EXPECT_EQ(read_text(path), "new one\r\nnew two") << "CR LF kept";
    EXPECT_EQ(read_text(backup), "old one\r\nold two\r\n");
    EXPECT_EQ(fs::last_write_time(backup), old_time) << "the backup keeps the file's time";

    result = writer::overwrite_with_backup(target, "third", nullptr);
    ASSERT_TRUE(result.saved);
    // There is a single backup, so it goes back one overwrite only; the very first text is gone
    // after the second one.
    EXPECT_EQ(read_text(backup), "new one\r\nnew two") << "replaced at every overwrite";
    // The old bytes contain both kinds of line end with LF first, and the new text keeps its LF.
    EXPECT_EQ(writer::plain_text_for("a\nb", "x\ny\r\n"), "a\nb");
}

TEST(WriteBackPlain, ALinkKeepsPointingAtItsReplacedTargetWithItsMode) {
    TempDir dir("write_back_link");
    const std::string real = dir.write("real.txt", "before");
    // An unusual mode, so that a new file created with default permissions would be noticed.
    ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
    const fs::path link = dir.path() / "link.txt";
    fs::create_symlink(real, link);
    const writer::OverwriteTarget target = writer::overwrite_target(
        "<SourceFile name='l'>\nbefore\n</SourceFile>\n<SourcePath>" + link.string() + "</SourcePath>", true);
    const writer::OverwriteResult result = writer::overwrite_with_backup(target, "after", nullptr);
    ASSERT_TRUE(result.saved) << result.status;
    // A replacement made at the link's own path would have turned the link into a regular file and
    // left real.txt with the old text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "after");
    // The backup is named after the path in the entry, so it lies beside the link and not under
    // the target's name.
    EXPECT_EQ(read_text(link.string() + writer::BACKUP_SUFFIX), "before");
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(WriteBackPlain, FailuresSayWhichStepFailedAndLeaveTheSource) {
    TempDir dir("write_back_fail");
    const std::string path = dir.write("notes.txt", "kept");
    const writer::OverwriteTarget target = writer::overwrite_target(
        "<SourceFile name='n'>\nkept\n</SourceFile>\n<SourcePath>" + path + "</SourcePath>", true);
    // A folder where the backup goes: the backup fails and nothing is written.
    fs::create_directory(path + writer::BACKUP_SUFFIX);
    writer::OverwriteResult result = writer::overwrite_with_backup(target, "new", nullptr);
    EXPECT_FALSE(result.saved);
    EXPECT_TRUE(result.failed);
    // rfind with position 0 tests whether the status starts with this text; the rest is the
    // system's own reason and may vary.
    EXPECT_EQ(result.status.rfind("Backup failed: ", 0), 0u) << result.status;
    EXPECT_EQ(read_text(path), "kept");
    // Makes room for the broken document's part of the test to start from a folder without
    // leftovers.
    fs::remove(path + writer::BACKUP_SUFFIX);

    // A word-processor source that is no document: the backup is made, the write fails.
    const std::string broken = dir.write("broken.docx", "not a zip");
    // The target is accepted by the kind of its name; that the content is no archive shows only
    // when the document is saved. By then the backup exists.
    const writer::OverwriteTarget docx_target = writer::overwrite_target(
        "<SourceDoc name='b'>\n<Body>\nx\n</Body>\n</SourceDoc>\n<SourcePath>" + broken + "</SourcePath>",
        true);
    result = writer::overwrite_with_backup(docx_target, "new", nullptr);
    EXPECT_FALSE(result.saved);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.status.rfind("Save failed: ", 0), 0u) << result.status;
    // The save fails before a byte of the source is changed, even though the content was unusable
    // from the start.
    EXPECT_EQ(read_text(broken), "not a zip");
    EXPECT_EQ(read_text(broken + writer::BACKUP_SUFFIX), "not a zip");
}

// A file the user may not write is not touched, and no backup is made: as
// root a file marked read-only, as another user also a file of someone else's
// in a folder the user may write.
TEST(WriteBackPlain, AReadOnlySourceIsRefusedBeforeTheBackup) {
    if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* what;
        bool docx;
        // The owner is used for the group as well. In the last row the file belongs to root with
        // mode 0644, so the other user can read it but not write it.
        uid_t owner;
        unsigned mode;
        bool as_nobody;
    };
    const Case cases[] = {
        {"root, a file marked read-only", false, 0, 0444, false},
        {"root, a word-processor document marked read-only", true, 0, 0444, false},
        {"a user, an own file marked read-only", false, testkit::NOBODY, 0444, true},
        {"a user, another user's file", false, 0, 0644, true},
    };
    // The system lets root write a file of mode 0444, so in the root rows the refusal has to come
    // from looking at the mode and not from a failed open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("write_back_read_only");
        // Anyone may create and rename files in the folder, so replacing the file would work. The
        // refusal must therefore come from the file's own permissions.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string old_bytes = c.docx ? docx({{"", "old text"}}) : "old text";
        const std::string path = dir.write(c.docx ? "doc.docx" : "doc.txt", old_bytes);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // The entry is loaded as root in all rows; only the overwrite itself runs as the other
        // user.
        const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
        ASSERT_FALSE(target.stop);
        // The whole check is folded into one bool so that the same function can run directly or
        // through as_user. The status is printed because the bool alone would not say what went
        // wrong.
        auto overwrite = [&] {
            const writer::OverwriteResult result = writer::overwrite_with_backup(target, "new text", nullptr);
            const bool refused = !result.saved && result.status == "Save failed: " + path + " is read-only";
            if (!refused) std::fprintf(stderr, "status: %s\n", result.status.c_str());
            return refused;
        };
        EXPECT_TRUE(c.as_nobody ? testkit::as_user(testkit::NOBODY, overwrite) : overwrite());
        EXPECT_EQ(read_text(path), old_bytes);
        EXPECT_EQ(stat_of(path).st_mode & 07777, c.mode);
        // The folder must hold the source alone, which rules out a backup as well as a temporary
        // left behind by the refused attempt.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{fs::path(path).filename().string()})
            << "no backup, no temporary";
    }
}

// The source keeps its owner, group, permissions, extended attributes and its
// other names (hard links), and so does the backup as far as the user may
// give them: replaced where that keeps them, else written in place.
TEST(WriteBackPlain, TheSourceKeepsOwnerGroupModeAttributesAndOtherNames) {
    if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* what;
        bool docx;
        bool second_name;
        unsigned mode;
        bool as_nobody;
    };
    const Case cases[] = {
        {"root, another user's file", false, false, 0640, false},
        {"root, another user's document", true, false, 0640, false},
        {"root, a file with a second name", false, true, 0640, false},
        {"root, a document with a second name", true, true, 0640, false},
        {"a user, another user's file that all may write", false, false, 0666, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("write_back_owner");
        // The ordinary user must be able to create the backup in this folder; the source itself
        // belongs to somebody else.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string old_bytes = c.docx ? docx({{"", "old text"}}) : "old text";
        const std::string path = dir.write(c.docx ? "doc.docx" : "doc.txt", old_bytes);
        const std::string other = (dir.path() / (c.docx ? "other.docx" : "other.txt")).string();
        // Owner and group are different numbers and neither is root's, so a file left with the
        // writer's owner, or with the two exchanged, fails the checks below.
        ASSERT_EQ(::chown(path.c_str(), 12345, 12346), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // The length 4 leaves out the terminating zero. The "user." prefix is the namespace that
        // Linux opens to ordinary users, so no special right is needed to read it back.
        ASSERT_EQ(::setxattr(path.c_str(), "user.test", "kept", 4, 0), 0);
        // Replacing the file by a new one would leave this second name with the old text, so such
        // a file has to be written in place.
        if (c.second_name) fs::create_hard_link(path, other);
        const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
        ASSERT_FALSE(target.stop);
        auto overwrite = [&] {
            const writer::OverwriteResult result = writer::overwrite_with_backup(target, "new text", nullptr);
            if (!result.saved) std::fprintf(stderr, "status: %s\n", result.status.c_str());
            return result.saved;
        };
        ASSERT_TRUE(c.as_nobody ? testkit::as_user(testkit::NOBODY, overwrite) : overwrite());
        auto text_of = [&](const std::string& file) {
            // A document is compared by its paragraphs, since its bytes are a newly built archive;
            // a text is compared as one string.
            return c.docx ? texts(read_docx(file)) : Lines{read_text(file)};
        };
        EXPECT_EQ(text_of(path), Lines{"new text"});
        if (c.second_name) {
            EXPECT_EQ(text_of(other), Lines{"new text"});
        }
        const struct stat st = stat_of(path);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 12346u);
        // In the last row a file created with mode 0666 would usually lose bits to the umask, so
        // the mode has to be kept or set on purpose.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        char value[16];
        EXPECT_EQ(::getxattr(path.c_str(), "user.test", value, sizeof value), 4);
        EXPECT_EQ(std::string(value, 4), "kept");

        const std::string backup = path + writer::BACKUP_SUFFIX;
        // The backup is compared byte for byte for documents too, because it is a copy and not a
        // document saved again.
        EXPECT_EQ(read_text(backup), old_bytes);
        const struct stat backup_st = stat_of(backup);
        // Only root can give a file to another owner, so a backup made by the ordinary user stays
        // that user's own.
        const uid_t backup_owner = c.as_nobody ? testkit::NOBODY : 12345;
        EXPECT_EQ(backup_st.st_uid, backup_owner) << "a user cannot give a file away";
        EXPECT_EQ(backup_st.st_gid, c.as_nobody ? testkit::NOBODY : 12346);
        EXPECT_EQ(backup_st.st_mode & 07777, c.mode);
    }
}

// ---- the word-processor overwrite -------------------------------------------------------------

TEST(WriteBackDocx, OneWordChangedInATenParagraphDocumentKeepsCountFormattingAndEmptyParagraphs) {
    TempDir dir("write_back_docx");
    std::vector<std::pair<std::string, std::string>> paragraphs;
    for (int i = 0; i < 10; ++i)
        paragraphs.emplace_back("", i == 3 || i == 7 ? "" : "Paragraph number " + std::to_string(i));
    // Paragraph 5 follows a non-empty one; paragraph 8 follows an empty one.
    const std::string path = dir.write("ten.docx", docx(paragraphs));
    const std::string content = loaded_entry(path);
    const std::vector<orvex::DocStructureNode> structure = orvex::ContentAnalyzer::get_doc_structure(content);
    // The structure lists filled paragraphs only: ten less the empty ones at 3 and 7. Its
    // positions are therefore not paragraph indexes, which is why each node has the index in its
    // id.
    ASSERT_EQ(structure.size(), 8u);

    struct Case {
        const char* what;
        size_t changed;
    };
    for (const Case& c : {Case{"after a non-empty paragraph", 5}, Case{"after an empty paragraph", 8}}) {
        SCOPED_TRACE(c.what);
        // Puts the original document back, because the round before has overwritten it; content
        // and structure still describe this version.
        dir.write("ten.docx", docx(paragraphs));
        std::string body = writer::writer_body_from_content(content);
        // The numbers run from 0 to 9, so the searched text occurs in one paragraph only.
        body = support::text::replace_all(body, "number " + std::to_string(c.changed),
                                          "numero " + std::to_string(c.changed));
        const writer::OverwriteResult result =
            writer::overwrite_with_backup(writer::overwrite_target(content, true), body, &structure);
        ASSERT_TRUE(result.saved) << result.status;
        EXPECT_EQ(result.status, "Saved DOCX with backup at: " + path + writer::BACKUP_SUFFIX);
        const orvex::io::DocxDocument after = read_docx(path);
        // Ends the test on a wrong count before the loop indexes ten paragraphs.
        ASSERT_EQ(after.paragraphs.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            std::string expected = paragraphs[i].second;
            if (i == c.changed) expected = "Paragraph numero " + std::to_string(i);
            EXPECT_EQ(after.paragraphs[i].text, expected) << i;
            // An empty paragraph was built without runs, so it has no formatting to compare.
            if (expected.empty()) continue;
            ASSERT_FALSE(after.paragraphs[i].runs.empty());
            // The first run is the one that docx() made bold and Arial. A save that put the new
            // text into a fresh run would lose both.
            EXPECT_TRUE(after.paragraphs[i].runs[0].bold) << i;
            EXPECT_EQ(after.paragraphs[i].runs[0].font_name, "Arial") << i;
        }
    }
}

namespace {

// A document of the corpus the office suite made, copied, its body edited as
// the text area gives it back and overwritten as the window overwrites it:
// what changed against the original, and the document as it reads after.
struct SuiteEdit {
    testkit::DocxChanges changes;
    orvex::io::DocxDocument after;
};
// The edit function changes the shown text in place. A failed check in here does not stop the
// caller, so callers test changes.readable before they rely on the result.
SuiteEdit edit_suite_document(
    const std::string& name,
    const std::function<void(std::string& shown, const std::vector<orvex::DocStructureNode>&)>& edit) {
    const std::optional<std::string> original =
        support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/" + name);
    EXPECT_TRUE(original);
    // The document is copied because the overwrite changes it and puts a backup beside it; the
    // corpus stays as it is.
    TempDir dir("write_back_suite");
    const std::string path = dir.write(name, original.value_or(""));
    const std::string content = loaded_entry(path);
    const std::vector<orvex::DocStructureNode> structure = orvex::ContentAnalyzer::get_doc_structure(content);
    const std::string opened = writer::writer_body_from_content(content);
    // Two versions of the text are needed: the edit is made on the shown one, and text_to_write
    // compares it with the opened one to bring back the characters that were shown differently.
    std::string shown = writer::shown_text(opened);
    edit(shown, structure);
    const writer::OverwriteResult result = writer::overwrite_with_backup(
        writer::overwrite_target(content, true), writer::text_to_write(opened, shown), &structure);
    EXPECT_TRUE(result.saved) << result.status;
    // Both files are read before the temporary folder goes out of scope, as the returned value is
    // built before the local objects are destroyed.
    return {testkit::docx_changes(original.value_or(""), read_text(path)), read_docx(path)};
}

}  // namespace

// A chapter the office suite converted from a web page (no-break spaces,
// links, bookmarks, a bold run, a tab, a soft hyphen, breaks and separators
// inside paragraphs, a footnote, an image), one line edited as the text area
// gives it back: only that paragraph's XML changes, it keeps the characters
// the edit did not touch, and every other part stays byte for byte.
TEST(WriteBackDocx, AnOfficeSuiteDocumentEditedInOneLineHasOnlyThatParagraphRewritten) {
    struct Case {
        const char* line;  // as the text area shows it
        const char* edited;
        size_t paragraph;
        const char* expected;  // the paragraph's text as the document holds it after the save
    };
    // In the third row the paragraph has a U+2028 in its middle, which the text area shows as the
    // start of a line. The edited line is thus only the paragraph's second half, and the expected
    // text must have the first half and the separator again.
    const std::vector<Case> cases = {
        {"The line to edit ends here.", "The line to edit ends here, and more.", 11,
         "The line to edit ends here, and more."},
        {"Bold start then plain words, and 10 km of road.", "Bold start then plain words, and 10 km of rail.",
         6, "Bold start then plain words, and 10\u00A0km of rail."},
        {"separator kept.", "separator still kept.", 10,
         "Zero\u200Bwidth join and a line\u2028separator still kept."},
        {"second line of the same paragraph", "second line of the paragraph", 5,
         "First line of an address\nsecond line of the paragraph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edited);
        const SuiteEdit done =
            edit_suite_document("syntax-chapter.docx", [&](std::string& shown, const auto&) {
                const size_t at = shown.find(c.line);
                // A fatal check inside the lambda leaves only the lambda. The text then stays
                // unedited and the comparison of rewritten paragraphs fails as well.
                ASSERT_NE(at, std::string::npos);
                shown.replace(at, std::string_view(c.line).size(), c.edited);
            });
        ASSERT_TRUE(done.changes.readable);
        // Compared with a list of one, so a second rewritten paragraph fails the test as much as a
        // missing one.
        EXPECT_EQ(done.changes.rewritten, std::vector<size_t>{c.paragraph});
        EXPECT_FALSE(done.changes.between);
        EXPECT_EQ(done.changes.parts, std::vector<std::string>{});
        EXPECT_EQ(done.after.paragraphs[c.paragraph].text, c.expected);
    }
}

// Words added at the end of any one paragraph of the suite's documents (the
// chapter above; review notes with a comment, a tracked insertion, fields, a
// table and an end note) rewrite that paragraph alone.
TEST(WriteBackDocx, EachParagraphOfOfficeSuiteDocumentsEditedAloneIsTheOnlyOneRewritten) {
    for (const char* name : {"syntax-chapter.docx", "review-notes.docx"}) {
        const std::optional<std::string> original =
            support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/" + name);
        ASSERT_TRUE(original);
        // The corpus files themselves are only read here, to learn the paragraphs; each edit below
        // works on its own copy.
        const std::vector<orvex::DocStructureNode> nodes = orvex::ContentAnalyzer::get_doc_structure(
            loaded_entry(std::string(VELMORA_CORPUS_DIR) + "/docx/" + name));
        ASSERT_GE(nodes.size(), 6u);
        for (const orvex::DocStructureNode& node : nodes) {
            SCOPED_TRACE(std::string(name) + " " + node.id);
            const SuiteEdit done = edit_suite_document(name, [&](std::string& shown, const auto&) {
                // The node's offsets count characters and not bytes, so the text is turned into
                // one unit per character before the insertion. The offset belongs to the loaded
                // text, but the insertion is made in the shown one. That fits as long as
                // shown_text swaps character for character; a CR LF pair, shown as one line break,
                // would shift everything after it.
                std::u32string points = support::text::to_u32(shown);
                points.insert(static_cast<size_t>(node.end_offset), U" and two words");
                shown = support::text::from_u32(points);
            });
            ASSERT_TRUE(done.changes.readable);
            // Skips the "p_" of the node's id; the rest is the paragraph's index in the whole
            // document.
            const size_t paragraph = std::stoul(node.id.substr(2));
            EXPECT_EQ(done.changes.rewritten, std::vector<size_t>{paragraph});
            EXPECT_FALSE(done.changes.between);
            EXPECT_EQ(done.changes.parts, std::vector<std::string>{});
            // Blanks at the paragraph's ends are left out of the comparison, which is about the
            // words and their place.
            EXPECT_EQ(support::text::strip(done.after.paragraphs[paragraph].text),
                      node.text + " and two words");
        }
    }
}

TEST(WriteBackDocx, WithoutStructureTheTextIsSpreadOverTheFilledParagraphs) {
    TempDir dir("write_back_flat");
    const std::string path =
        dir.write("flat.docx", docx({{"", "First one"}, {"", ""}, {"", "Second one"}, {"", "Third one"}}));
    const std::string content = loaded_entry(path);
    // Two lines for three filled paragraphs are too few, so they are cut at sentence ends into
    // "First one.", "Second one." and "Third.". The empty paragraph at index 1 is passed over.
    const writer::OverwriteResult result = writer::overwrite_with_backup(
        writer::overwrite_target(content, true), "First one. Second one\nThird", nullptr);
    ASSERT_TRUE(result.saved) << result.status;
    EXPECT_EQ(texts(read_docx(path)), (Lines{"First one.", "", "Second one.", "Third."}));
}

TEST(WriteBackDocx, StructureLevelsBecomeStylesWhereTheDocumentDefinesThem) {
    // The second round has no styles part: the heading style cannot be found there, but the text
    // must still be saved.
    for (bool defined : {true, false}) {
        SCOPED_TRACE(defined ? "styles defined" : "no styles part");
        TempDir dir("write_back_styles");
        const std::string path =
            dir.write("styled.docx",
                      docx({{"Title", "The title"}, {"", "Becomes a heading"}, {"", "Body stays"}}, defined));
        const std::string content = loaded_entry(path);
        std::vector<orvex::DocStructureNode> structure = orvex::ContentAnalyzer::get_doc_structure(content);
        // Three nodes are needed before node 1 is changed below.
        ASSERT_EQ(structure.size(), 3u);
        structure[1].level = 2;  // "Header 2" in the editor
        structure[1].style_name = "Heading 2";
        // The fourth line has no paragraph of its own and joins the last body paragraph after a
        // line break, so the document keeps three paragraphs.
        const std::string body = "The title\nBecomes a heading\nBody stays\nA new line";
        const writer::OverwriteResult result =
            writer::overwrite_with_backup(writer::overwrite_target(content, true), body, &structure);
        ASSERT_TRUE(result.saved) << result.status;
        const orvex::io::DocxDocument after = read_docx(path);
        EXPECT_EQ(texts(after), (Lines{"The title", "Becomes a heading", "Body stays\nA new line"}));
        // Without a definition the paragraph is left at Normal and does not refer to a style that
        // does not exist.
        EXPECT_EQ(after.paragraphs[1].style_name, defined ? "Heading 2" : "Normal");
        if (defined) {
            // Loads the saved file again, to show that the level set in the structure is now in
            // the document itself and not just in the list passed in.
            const std::vector<orvex::DocStructureNode> reread =
                orvex::ContentAnalyzer::get_doc_structure(loaded_entry(path));
            ASSERT_EQ(reread.size(), 3u);
            EXPECT_EQ(reread[1].level, 2);
        }
    }
}

// ---- kills, planted links and a full disk -------------------------------------------------------

namespace {

// The names in dir that are temporaries of a save (".NAME.tmp-…").
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Only files with a name are seen here. A temporary that the system creates without one
        // has no entry in the folder and vanishes with its process.
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// The faults of the user-file writes for the scope.
struct WritesFaults {
    // The setting is one for the whole process and the destructor restores the defaults, not an
    // earlier setting, so two of these must not be nested.
    explicit WritesFaults(const support::UserFileFaults& faults) {
        support::set_user_file_faults_for_tests(faults);
    }
    // Runs also when a fatal check leaves the test early, so later tests start without faults.
    ~WritesFaults() { support::set_user_file_faults_for_tests({}); }
};

}  // namespace

// A run of overwrites is killed at random points, again and again: after each
// kill the document is the old or the new version, the backup a whole earlier
// version, and at most the one temporary of the step that was cut off is
// beside them, which the next overwrite removes.
TEST(WriteBackKills, KilledOverwritesLeaveTheDocumentOldOrNewAWholeBackupAndNoTemporary) {
    struct Case {
        const char* what;
        bool docx;
        bool named_temporaries;
        bool in_place;  // the document has a second name: it is written in place
        int kills;
    };
    const Case cases[] = {{"text", false, false, false, 50},
                          {"word processor", true, false, false, 50},
                          {"text, named temporaries", false, true, false, 10},
                          {"word processor, named temporaries", true, true, false, 10},
                          {"text, in place", false, false, true, 50},
                          {"word processor, in place", true, false, true, 20}};
    // Seeded anew in each run, so the kills fall at other points every time; a failure is
    // identified by its trace and not by a seed.
    std::mt19937 random(std::random_device{}());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round of the loop. Where unnamed files are switched off, the save has to
        // use a temporary with a name, which a kill can leave in the folder.
        WritesFaults faults({.no_unnamed_files = c.named_temporaries});
        TempDir dir("write_back_kills");
        // Three versions of many lines (paragraphs): the original, A and B.
        std::vector<Lines> versions(3);
        for (size_t v = 0; v < versions.size(); ++v)
            for (int i = 0; i < (c.docx ? 600 : 4000); ++i)
                versions[v].push_back("Line " + std::to_string(i) + " of version " + "OAB"[v]);
        auto joined = [](const Lines& lines) {
            std::string s;
            // No line break follows the last line, so splitting the file at line breaks in
            // version_of gives the same list again.
            for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
            return s;
        };
        std::string path;
        if (c.docx) {
            std::vector<std::pair<std::string, std::string>> paragraphs;
            for (const auto& l : versions[0]) paragraphs.emplace_back("", l);
            path = dir.write("doc.docx", docx(paragraphs));
        } else {
            path = dir.write("doc.txt", joined(versions[0]));
        }
        const std::string second_name = (dir.path() / "second name").string();
        // With a second name the document cannot be replaced by a new file without parting the two
        // names, so this selects the write in place.
        if (c.in_place) fs::create_hard_link(path, second_name);
        const std::string backup = path + writer::BACKUP_SUFFIX;
        const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
        ASSERT_FALSE(target.stop);
        // The version a whole file holds, or -1.
        auto version_of = [&](const std::string& file) -> int {
            Lines lines;
            if (c.docx) {
                orvex::io::DocxDocument doc;
                // A document cut off in the middle cannot be read at all; that counts as no
                // version and is not a failure at this point.
                if (!orvex::io::read_docx(file, doc, nullptr)) return -1;
                lines = texts(doc);
            } else {
                lines = support::text::split(read_text(file), "\n");
            }
            // The whole list must be equal, so a mixture of two versions matches none and gives
            // -1.
            for (size_t v = 0; v < versions.size(); ++v)
                if (lines == versions[v]) return static_cast<int>(v);
            return -1;
        };

        // Starts the kills from a known state: the document at version A and the backup at the
        // original.
        ASSERT_TRUE(writer::overwrite_with_backup(target, joined(versions[1]), nullptr).saved);
        ASSERT_EQ(version_of(path), 1);
        ASSERT_EQ(version_of(backup), 0);
        // The kills fall anywhere in about one overwrite after the child starts.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(writer::overwrite_with_backup(target, joined(versions[2]), nullptr).saved);
        const auto one =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        // The range reaches a quarter past the measured time, and to 500 microseconds at least: an
        // overwrite of 4000 microseconds gives 0 to 5000. Some kills therefore come before the
        // child has done anything, and some in its second overwrite.
        std::uniform_int_distribution<long> delay(0, std::max<long>(one.count() * 5 / 4, 500));
        for (int kill = 0; kill < c.kills; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            // Written in place, every other kill falls at a chosen byte of the
            // document's write, and the backup must then hold the text from
            // before it (or keep the one it had when that text was cut off).
            const bool at_byte = c.in_place && kill % 2 == 1;
            // Read before the fork, because the checks after the kill compare with the state that
            // the child started from.
            const int document_before = version_of(path), backup_before = version_of(backup);
            const bool cut_off_before = support::in_place_write_cut_off(path);
            // Picks the version that the document does not hold. A document that is cut off, with
            // version -1, gets version A.
            const int next_version = document_before == 1 ? 2 : 1;
            const std::string next = joined(versions[next_version]);
            if (at_byte) {
                // From 1 to one less than the size, so that the stop is meant to fall inside the
                // document and not at its start or end.
                std::uniform_int_distribution<size_t> byte(1, fs::file_size(path) - 1);
                // Set before the fork, as the child inherits a copy of the parent's memory and
                // with it this setting.
                support::set_user_file_faults_for_tests({.stop_in_place_after = byte(random)});
            }
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child should stop itself in the middle of the write and not get to the exit.
                // If it does, the parent sees an exit and no stop, and the check there fails.
                // _exit skips the exit handlers and buffers copied from the parent.
                if (at_byte) ::_exit(writer::overwrite_with_backup(target, next, nullptr).saved ? 4 : 3);
                // Writes versions A and B by turns until the parent kills it, so any delay finds
                // an overwrite going on.
                for (size_t n = 0;; ++n)
                    if (!writer::overwrite_with_backup(target, joined(versions[n % 2 ? 2 : 1]), nullptr)
                             .saved)
                        ::_exit(3);
            }
            int status = 0;
            if (at_byte) {
                // Clears the parent's own copy of the setting; the child keeps its one. The rows
                // written in place have no other fault set, so nothing else is lost.
                support::set_user_file_faults_for_tests({});
                // WUNTRACED makes waitpid return for a child that has stopped, not only for one
                // that has ended.
                ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
                ASSERT_TRUE(WIFSTOPPED(status)) << "the write in place stops at its byte";
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            }
            ::kill(child, SIGKILL);
            // Collects the killed child, so nothing writes to the folder any more when the checks
            // begin.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A child that ended by itself had a failing overwrite and exits with 3; it was then
            // not ended by the signal.
            ASSERT_TRUE(WIFSIGNALED(status)) << "the overwrite failed in the child";
            const int document = version_of(path), backed_up = version_of(backup);
            EXPECT_NE(backed_up, -1) << "the backup is whole";
            // symlink_status looks at the name itself, so a link at the backup's place would not
            // pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup)));
            EXPECT_LE(temporaries_in(dir.path()).size(), 1u);
            // A document that is replaced as a whole has no state in between; the rest of the
            // checks concerns writes in place only.
            if (!c.in_place) {
                EXPECT_NE(document, -1) << "the document is whole";
                continue;
            }
            if (at_byte) {
                // (A write over a file cut off earlier may already have made it whole.)
                if (document != next_version) {
                    EXPECT_TRUE(support::in_place_write_cut_off(path));
                }
                // A file that was already cut off must not become the backup, so the one from
                // before is kept. Otherwise the backup holds the text the document had just before
                // this write.
                EXPECT_EQ(backed_up, cut_off_before ? backup_before : document_before);
            }
            if (document != -1) continue;
            // Cut off in place: marked so, and the backup holds the text the
            // write had not reached yet (the versions' lines are alike in length).
            EXPECT_TRUE(support::in_place_write_cut_off(path));
            // The last bytes of an archive do not show a version, so only the plain text is
            // checked this way.
            if (!c.docx) {
                const std::string text = read_text(path);
                // The end of the file is what the write had not reached. If the last letter is A,
                // find gives 1, and the backup must hold version 1 for the overwritten start to be
                // recoverable.
                EXPECT_EQ(backed_up, static_cast<int>(std::string_view("OAB").find(text.back())));
            }
        }

        // One undisturbed overwrite has to clear up whatever the kills left: a cut-off document,
        // its marker and a temporary.
        const writer::OverwriteResult last =
            writer::overwrite_with_backup(target, joined(versions[2]), nullptr);
        ASSERT_TRUE(last.saved) << last.status;
        EXPECT_EQ(version_of(path), 2);
        EXPECT_NE(version_of(backup), -1);
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
        EXPECT_FALSE(support::in_place_write_cut_off(path));
        if (c.in_place) {
            // Compares the files themselves and not their texts: both paths must still lead to the
            // same one.
            EXPECT_TRUE(fs::equivalent(path, second_name)) << "still one file";
        }
    }
}

// After a write in place was cut off the backup is kept, not replaced by the
// incomplete file, and the next overwrite builds on it: the line ends of a
// text, the paragraphs of a document.
TEST(WriteBackKills, AnOverwriteAfterAWriteInPlaceWasCutOffKeepsTheBackupAndBuildsOnIt) {
    for (bool docx_source : {false, true}) {
        SCOPED_TRACE(docx_source ? "word processor" : "text");
        TempDir dir("write_back_cut_off");
        const std::string earlier =
            docx_source ? docx({{"Title", "Old"}, {"", "old text"}}) : "old\r\ntext\r\n";
        const std::string path = dir.write(docx_source ? "doc.docx" : "doc.txt", earlier);
        // Made while the file is still whole, because loaded_entry has to read it; the file is
        // damaged afterwards.
        const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
        ASSERT_FALSE(target.stop);
        // As a kill half-way through a write in place leaves it: the backup
        // whole, the marker, the file's start new and its rest old.
        const std::string backup =
            dir.write(fs::path(path).filename().string() + writer::BACKUP_SUFFIX, earlier);
        // Only the marker's presence is needed, so it is written empty. Its name comes from
        // support, which keeps the test free of the naming rule.
        dir.write(fs::path(support::in_place_marker(path)).filename().string(), "");
        // For the text this gives "new\nte" followed by "xt\r\n", so the first line end in the
        // damaged file is LF. For the document it destroys the start of the archive, which can
        // then no longer be read.
        dir.write(fs::path(path).filename().string(), "new\nte" + earlier.substr(7));

        const writer::OverwriteResult result =
            writer::overwrite_with_backup(target, "New\nnew text", nullptr);
        ASSERT_TRUE(result.saved) << result.status;
        // A fresh backup at this point would have copied the damaged file over the last whole
        // text.
        EXPECT_EQ(read_text(backup), earlier);
        if (docx_source)
            EXPECT_EQ(texts(read_docx(path)), (Lines{"New", "new text"}));
        else
            EXPECT_EQ(read_text(path), "New\r\nnew text");
        // The marker has to go after a complete write, or the next overwrite would keep an
        // outdated backup.
        EXPECT_FALSE(support::in_place_write_cut_off(path));
        // Only the document and its backup remain, so neither the marker nor a temporary is left.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{fs::path(path).filename().string(),
                                                                  fs::path(backup).filename().string()}));
    }
}

// A write in place that fails half-way says so and where the earlier text is;
// the next overwrite completes it and keeps that backup.
TEST(WriteBackKills, AWriteInPlaceThatFailsHalfWaySaysWhereTheEarlierTextIs) {
    TempDir dir("write_back_in_place_fails");
    const std::string path = dir.write("notes.txt", "old");
    // The second name forces the write in place; a file that is replaced as a whole would keep its
    // old text on a failure.
    fs::create_hard_link(path, dir.path() / "second name");
    const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
    const std::string backup = path + writer::BACKUP_SUFFIX;
    // Longer than the 20 bytes after which the write fails, while the backup of "old" needs only
    // three.
    const std::string text(200, 'n');
    {
        // The backup's three bytes pass, the document's write fails after twenty.
        WritesFaults faults({.write_error = EIO, .write_error_after = 20});
        const writer::OverwriteResult result = writer::overwrite_with_backup(target, text, nullptr);
        EXPECT_FALSE(result.saved);
        // The whole message is compared, because the user has to learn from it both that the file
        // is damaged and where the earlier text can be found.
        EXPECT_EQ(result.status, "Save failed: cannot write " + path +
                                     ": write failed: " + std::strerror(EIO) +
                                     "; the file is incomplete; its earlier text is in " + backup);
    }
    EXPECT_EQ(read_text(backup), "old");
    // The faults ended with the scope above. The file now holds part of the new text and is marked
    // as cut off, so this overwrite must not make a backup of it.
    const writer::OverwriteResult result = writer::overwrite_with_backup(target, text, nullptr);
    ASSERT_TRUE(result.saved) << result.status;
    // Read through the other name, which shows that the completed write still went into the same
    // file.
    EXPECT_EQ(read_text(dir.path() / "second name"), text);
    // The backup still holds the text from before the failed attempt, though two overwrites have
    // run since.
    EXPECT_EQ(read_text(backup), "old");
    EXPECT_FALSE(support::in_place_write_cut_off(path));
}

// A link planted at the backup's name is replaced by the backup; the file it
// pointed at is left as it was.
TEST(WriteBackKills, ALinkPlantedAtTheBackupsNameIsReplacedNotFollowed) {
    for (bool docx_source : {false, true}) {
        SCOPED_TRACE(docx_source ? "word processor" : "text");
        TempDir dir("write_back_planted");
        const std::string unrelated = dir.write("unrelated.txt", "someone else's file");
        const std::string old_bytes = docx_source ? docx({{"", "old text"}}) : "old text";
        const std::string path = dir.write(docx_source ? "doc.docx" : "doc.txt", old_bytes);
        const std::string backup = path + writer::BACKUP_SUFFIX;
        // Opening the backup's path for writing would follow this link and change the unrelated
        // file.
        fs::create_symlink(unrelated, backup);

        const writer::OverwriteResult result = writer::overwrite_with_backup(
            writer::overwrite_target(loaded_entry(path), true), "new text", nullptr);
        ASSERT_TRUE(result.saved) << result.status;
        EXPECT_EQ(read_text(unrelated), "someone else's file");
        // The link itself must be gone; a check that follows links would also accept one that
        // points at a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup)));
        // The bytes are those of the source before the overwrite, so the replaced link does not
        // cost the backup its content.
        EXPECT_EQ(read_text(backup), old_bytes);
        if (docx_source)
            EXPECT_EQ(texts(read_docx(path)), Lines{"new text"});
        else
            EXPECT_EQ(read_text(path), "new text");
    }
}

// A disk that fills during the backup is named, and the document, the earlier
// backup and the folder stay as they were.
TEST(WriteBackKills, AFullDiskDuringTheBackupSaysTheDiskIsFull) {
    TempDir dir("write_back_full");
    const std::string path = dir.write("notes.txt", "the document's text");
    const std::string backup =
        dir.write("notes.txt" + std::string(writer::BACKUP_SUFFIX), "an earlier backup");
    const writer::OverwriteTarget target = writer::overwrite_target(loaded_entry(path), true);
    // A used-up quota is a different error from a full disk, but it must be reported in the same
    // words.
    for (const int err : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(err);
        // Four bytes pass and the fifth does not, so the failure falls in the middle of the
        // backup's 19 bytes.
        WritesFaults faults({.write_error = err, .write_error_after = 4});
        const writer::OverwriteResult result = writer::overwrite_with_backup(target, "new", nullptr);
        EXPECT_FALSE(result.saved);
        // Only the start of the status is compared, so the message may go on after naming the full
        // disk.
        EXPECT_EQ(result.status.rfind(
                      "Backup failed: cannot write " + backup + ": write failed: the disk is full", 0),
                  0u)
            << result.status;
        EXPECT_EQ(read_text(path), "the document's text");
        // A backup written straight over the earlier one would have left four bytes of the new
        // text here. Since nothing changed, the second error is tried from the same state as the
        // first.
        EXPECT_EQ(read_text(backup), "an earlier backup");
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    }
}
