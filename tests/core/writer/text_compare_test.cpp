/*
 * Checks text_edit_ops, which lists the operations that turn one text into another, against
 * orvex::SequenceMatcher run over the same two texts. Ordinary edits must give exactly the
 * matcher's operations, while a changed run over the limit given as third argument becomes a
 * single Replace. Both results go through ops_text first, so a failed check prints two readable
 * lists of operations.
 */
#include "core/writer/text_compare.h"

#include "orvex_engine/data/sequence_matcher.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::writer::text_edit_ops;
using orvex::EditOp;
using orvex::EditTag;

// Each operation becomes its tag name and four offsets: i1 to i2 in the old text, j1 to j2 in the
// new one, with the end not included. No operations give an empty string.
std::string ops_text(const std::vector<EditOp>& ops) {
    std::string out;
    for (const EditOp& op : ops)
        out += std::string(orvex::edit_tag_name(op.tag)) + "(" + std::to_string(op.i1) + "," +
               std::to_string(op.i2) + "," + std::to_string(op.j1) + "," + std::to_string(op.j2) + ") ";
    return out;
}

// Ordinary edits give the character comparison's own operations, so every
// offset maps as before, whether the edit stays inside a line or puts in,
// takes out or splits lines.
TEST(TextEditOps, SameOperationsAsTheCharacterComparison) {
    // 61 characters, well under the 200 from which the comparison starts to treat frequent
    // characters as popular; long_text covers that side.
    const std::string para = "First line of text.\nSecond line, a little longer.\nThird one.\n";
    struct Case {
        const char* what;
        std::string a, b;
    };
    // Each line has 55 characters, so the text has 495. A character is popular above 495 / 100 + 1
    // = 5 uses, and the letters that stand in each of the nine lines pass that, while a line's own
    // digit does not.
    std::string long_text;
    for (int k = 0; k < 9; ++k)
        long_text += "Nine lines of sample text, each a little different: " + std::to_string(k) + ".\n";
    const Case cases[] = {
        {"equal texts", para, para},
        {"both empty", "", ""},
        {"from nothing", "", "Some text\nand more"},
        {"to nothing", para, ""},
        {"a word put in at the start", para, "Very " + para},
        {"characters changed in the first line", para,
         "First lime of text.\nSecond line, a little longer.\nThird one.\n"},
        {"a word put in mid-line", para,
         "First line of text.\nSecond line, now a little longer.\nThird one.\n"},
        {"characters taken out mid-line", para, "First line of text.\nSecond line, a longer.\nThird one.\n"},
        {"a change at the very end", para,
         "First line of text.\nSecond line, a little longer.\nThird two.\n"},
        {"text put in at the end without a line end", para, para + "Fourth"},
        {"the last line end taken out", para, para.substr(0, para.size() - 1)},
        {"a line put in", para,
         "First line of text.\nA new line here.\nSecond line, a little longer.\nThird one.\n"},
        {"a line taken out", para, "First line of text.\nThird one.\n"},
        {"a line split in two", para, "First line of text.\nSecond line,\na little longer.\nThird one.\n"},
        {"two lines joined", para, "First line of text. Second line, a little longer.\nThird one.\n"},
        {"edits in several lines", para, "First line of the text.\nSecond line, longer.\nThird one!\n"},
        {"a line replaced by two others", para,
         "First line of text.\nSomething else.\nAnd another thing.\nThird one.\n"},
        {"line ends CR LF, a word changed", "Alpha beta\r\ngamma delta\r\nepsilon\r\n",
         "Alpha beta\r\ngamma DELTA\r\nepsilon\r\n"},
        {"line ends CR LF, a line put in", "Alpha beta\r\ngamma delta\r\nepsilon\r\n",
         "Alpha beta\r\nnew line\r\ngamma delta\r\nepsilon\r\n"},
        {"line ends CR LF made LF", "Alpha beta\r\ngamma delta\r\n", "Alpha beta\ngamma delta\n"},
        {"characters of several bytes", "\u00e9t\u00e9 ici\nna\u00efve \u20ac 5\nfin \U0001F642\n",
         "\u00e9t\u00e9 l\u00e0 ici\nna\u00efve \u20ac 5\nfin \U0001F600 ok\n"},
        {"a line of several-byte characters put in", "\u00e9t\u00e9\nfin\n",
         "\u00e9t\u00e9\n\u00fc\u00df \u4e2d\u6587\nfin\n"},
        {"an invalid byte",
         "abc\xff"
         "def\nxyz\n",
         "abc\xff"
         "dXf\nxyz\n"},
        {"one line, no line end", "Hello world", "Hello big world"},
        // Over 200 characters: spaces and common letters are popular to the comparison.
        {"a word changed among popular characters", long_text,
         "Nine lines of sample text, each a little different: 0.\nNine lines of sample text, each a little "
         "different: 1.\nNine lines of sample text, each somewhat different: 2.\n" +
             long_text.substr(long_text.find("Nine lines of sample text, each a little different: 3."))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected side is computed by the matcher and not written out, so a new row needs
        // only its two texts.
        EXPECT_EQ(ops_text(text_edit_ops(c.a, c.b)),
                  ops_text(orvex::SequenceMatcher::of_text(c.a, c.b).opcodes()));
    }
}

// A run of changed lines too long to compare character by character is one
// replacement between what its two sides begin and end with.
TEST(TextEditOps, ALongChangedRunIsOneReplacement) {
    // The two texts differ in "def" against "XYZ" at 8 to 11 and in "lmn" against "LMN" at 17 to
    // 20; "ghij k" between them is the same in both.
    const std::string a = "same\nabcdefghij klmno\nend\n";
    const std::string b = "same\nabcXYZghij kLMNo\nend\n";
    // With a limit of 10 the equal "ghij k" is not looked for. The changed line is only trimmed at
    // its ends: "same\nabc" gives Equal 0 to 8, "o\nend\n" gives Equal 20 to 26, and the 12
    // characters between them form one Replace.
    EXPECT_EQ(ops_text(text_edit_ops(a, b, 10)), ops_text({{EditTag::Equal, 0, 8, 0, 8},
                                                           {EditTag::Replace, 8, 20, 8, 20},
                                                           {EditTag::Equal, 20, 26, 20, 26}}));
    // Under the limit the same run is compared character by character.
    EXPECT_EQ(ops_text(text_edit_ops(a, b, 100)), ops_text(orvex::SequenceMatcher::of_text(a, b).opcodes()));
}

}  // namespace
