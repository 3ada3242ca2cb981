/*
 * Checks SequenceMatcher and unified_diff against Python's difflib in two ways. Hand-picked inputs
 * are turned into short texts of blocks and edit operations and compared with written-down
 * results, covering ties, popular elements, characters above U+FFFF, whole lines and hunks. Then
 * 300 seeded pairs go into a JSON file, a Python process writes difflib's answers to a second
 * file, and both sides are compared field by field. The JSON writer, the script and the function
 * that gives the local answers share one set of keys, so they have to change together.
 */
#include "orvex_engine/data/sequence_matcher.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fakes/test_files.h"
#include "support/json_io.h"
#include "support/text.h"

// Declared at global scope because POSIX leaves this declaration to the program; inside the
// namespace below it would name a different variable. It hands the test's environment on to the
// Python child.
extern char** environ;

namespace orvex {
namespace {

using support::json;

// Writes each block as start in a, start in b and size, with the closing block of size 0 included:
// "abc" against itself reads "0 0 3; 3 3 0", so a lost end marker shows as a difference too.
std::string blocks_text(const SequenceMatcher& m) {
    std::string out;
    for (const MatchBlock& b : m.matching_blocks()) {
        if (!out.empty()) out += "; ";
        out += std::to_string(b.a) + " " + std::to_string(b.b) + " " + std::to_string(b.size);
    }
    return out;
}

// Each operation is its tag, its half-open range in a, then its range in b. "insert 0 0 0 3" has
// an empty range in a and takes b's elements 0 to 2.
std::string ops_text(const std::vector<EditOp>& ops) {
    std::string out;
    for (const EditOp& op : ops) {
        if (!out.empty()) out += "; ";
        out += std::string(edit_tag_name(op.tag)) + " " + std::to_string(op.i1) + " " +
               std::to_string(op.i2) + " " + std::to_string(op.j1) + " " + std::to_string(op.j2);
    }
    return out;
}

// n distinct characters that occur nowhere else in the cases (from U+0100 on).
std::string distinct(size_t n, size_t from = 0) {
    std::string s;
    // Consecutive code points are n different elements. The largest n used here, 196, ends at
    // U+01C3, far below the surrogates; each takes two bytes in UTF-8, so the lengths around 200
    // hold in characters, not in bytes.
    for (size_t k = 0; k < n; ++k) support::text::append_utf8(s, static_cast<char32_t>(0x100 + from + k));
    return s;
}

// Expected values are difflib.SequenceMatcher(None, a, b)'s blocks, opcodes and ratio.
struct CharCase {
    // Becomes part of the test's name, so it has to be unique in the list and made of letters,
    // digits and underscores.
    const char* name;
    std::string a;
    std::string b;
    const char* blocks;
    const char* ops;
    // Twice the matched elements over the elements of both sides: InsertedWord gives 2 * (6 + 23)
    // / (29 + 38) = 58 / 67. Two empty sides give 1.
    double ratio;
};

// GoogleTest finds this through the parameter's namespace and prints the name for a failing case
// instead of the bytes of the struct.
void PrintTo(const CharCase& c, std::ostream* os) {
    *os << c.name;
}

class CharMatcher : public testing::TestWithParam<CharCase> {};

TEST_P(CharMatcher, BlocksOpcodesAndRatio) {
    const CharCase& c = GetParam();
    const SequenceMatcher m = SequenceMatcher::of_text(c.a, c.b);
    EXPECT_EQ(blocks_text(m), c.blocks);
    EXPECT_EQ(ops_text(m.opcodes()), c.ops);
    // Exact equality of doubles, not nearness: the literals have enough digits to read back as the
    // same double, so even a different rounding of the division fails here.
    EXPECT_EQ(m.ratio(), c.ratio);
}

// For the popular-element cases, the distinct() count plus the tail's length is what matters: 196
// + 4, 195 + 5 and 192 + 8 put b at 200 elements, 195 + 4 and 191 + 8 at 199. Changing a count by
// one moves the case across the limit and changes its blocks.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharMatcher,
    testing::Values(
        CharCase{"BothEmpty", "", "", "0 0 0", "", 1.0},
        CharCase{"FirstEmpty", "", "abc", "0 3 0", "insert 0 0 0 3", 0.0},
        CharCase{"SecondEmpty", "abc", "", "3 0 0", "delete 0 3 0 0", 0.0},
        CharCase{"AllEqual", "abc", "abc", "0 0 3; 3 3 0", "equal 0 3 0 3", 1.0},
        CharCase{"NoCommonElement", "abc", "xyz", "3 3 0", "replace 0 3 0 3", 0.0},
        // Of equal blocks the earliest in a wins, then the earliest in b.
        CharCase{"TieEarliestInA", "ab", "ba", "0 1 1; 2 2 0",
                 "insert 0 0 0 1; equal 0 1 1 2; delete 1 2 2 2", 0.5},
        CharCase{"TieOfLongerBlocks", "abxcd", "cdxab", "0 3 2; 5 5 0",
                 "insert 0 0 0 3; equal 0 2 3 5; delete 2 5 5 5", 0.4},
        CharCase{"TieEarliestInB", "x", "xax", "0 0 1; 1 3 0", "equal 0 1 0 1; insert 1 1 1 3", 0.5},
        CharCase{"SeveralBlocks", "abcd", "acbd", "0 0 1; 1 2 1; 3 3 1; 4 4 0",
                 "equal 0 1 0 1; insert 1 1 1 2; equal 1 2 2 3; delete 2 3 3 3; equal 3 4 3 4", 0.75},
        CharCase{"InsertedWord", "private Thread currentThread;", "private volatile Thread currentThread;",
                 "0 0 6; 6 15 23; 29 38 0", "equal 0 6 0 6; insert 6 6 6 15; equal 6 29 15 38",
                 0.8656716417910447},
        // "a" occurs 4 times in 200 elements: more than 200 / 100 + 1, so it is
        // popular and anchors nothing; b does not begin like a, so nothing matches.
        CharCase{"PopularAt200", "aaaa", distinct(196) + "aaaa", "4 200 0", "replace 0 4 0 200", 0.0},
        // One element fewer: nothing is popular.
        CharCase{"NoneAt199", "aaaa", distinct(195) + "aaaa", "0 195 4; 4 199 0",
                 "insert 0 0 0 195; equal 0 4 195 199", 0.03940886699507389},
        // The run "q" is extended over the popular "a"s behind it.
        CharCase{"PopularTakenByExtension", "qaaaa", distinct(195) + "qaaaa", "0 195 5; 5 200 0",
                 "insert 0 0 0 195; equal 0 5 195 200", 0.04878048780487805},
        // "aXaYaa" is the longer common block, but its popular-free runs are one
        // element long: the run "MN" wins.
        CharCase{"LongerBlockOfShortRunsLoses", "aXaYaaMN", distinct(192) + "MNaXaYaa", "6 192 2; 8 200 0",
                 "replace 0 6 0 192; equal 6 8 192 194; insert 8 8 194 200", 0.019230769230769232},
        CharCase{"SameWithoutPopular", "aXaYaaMN", distinct(191) + "MNaXaYaa", "0 193 6; 8 199 0",
                 "insert 0 0 0 193; equal 0 6 193 199; delete 6 8 199 199", 0.057971014492753624},
        // A character above U+FFFF is one element, not two halves or four bytes.
        CharCase{"NonBmpIsOneElement", "\U0001F600x", "\U0001F600y", "0 0 1; 2 2 0",
                 "equal 0 1 0 1; replace 1 2 1 2", 0.5},
        CharCase{"NonBmpInABlock", "ab\U0001F600cd", "\U0001F600cdab", "2 0 3; 5 5 0",
                 "delete 0 2 0 0; equal 2 5 0 3; insert 5 5 3 5", 0.6}),
    [](const testing::TestParamInfo<CharCase>& info) { return std::string(info.param.name); });

TEST(SequenceMatcher, LongestMatchOverRanges) {
    struct RangeCase {
        size_t alo, ahi, blo, bhi;
        MatchBlock expected;
    };
    const SequenceMatcher m(U"abcabc", U"abc");
    for (const RangeCase& c : std::vector<RangeCase>{{0, 6, 0, 3, {0, 0, 3}},
                                                     {3, 6, 0, 3, {3, 0, 3}},
                                                     {1, 6, 0, 3, {3, 0, 3}},
                                                     {0, 6, 1, 3, {1, 1, 2}},
                                                     {4, 6, 2, 3, {5, 2, 1}},
                                                     {2, 2, 0, 3, {2, 0, 0}},
                                                     {0, 100, 0, 100, {0, 0, 3}}}) {
        // The bounds are half-open. The range 1 to 6 of a starts past the first "abc", so the one
        // at 3 wins; an empty range gives size 0 at the range's own starts (2, 0); ends of 100 are
        // cut to the lengths 6 and 3.
        EXPECT_EQ(m.find_longest_match(c.alo, c.ahi, c.blo, c.bhi), c.expected)
            << c.alo << " " << c.ahi << " " << c.blo << " " << c.bhi;
    }
    // Only popular elements in the ranges: the match is their common beginning.
    const SequenceMatcher popular = SequenceMatcher::of_text("aaaa", distinct(196) + "aaaa");
    // b's four "a"s start at 196. With nothing left to anchor a run, the match starts at the two
    // range starts and grows while the elements are equal: four from a's 0, three from a's 1.
    EXPECT_EQ(popular.find_longest_match(0, 4, 196, 200), (MatchBlock{0, 196, 4}));
    EXPECT_EQ(popular.find_longest_match(1, 4, 196, 200), (MatchBlock{1, 196, 3}));
    // Here b's range starts with a distinct character, so there is no common beginning, although
    // the same "a"s lie further on in the range.
    EXPECT_EQ(popular.find_longest_match(0, 4, 0, 200), (MatchBlock{0, 0, 0}));
    // Repeated queries on one matcher do not see each other's runs.
    EXPECT_EQ(m.find_longest_match(), (MatchBlock{0, 0, 3}));
    EXPECT_EQ(m.find_longest_match(3, 6, 0, 3), (MatchBlock{3, 0, 3}));
}

TEST(SequenceMatcher, LinesAreWholeElements) {
    // "two" without its end is another line; of the one-line blocks the
    // earliest in a ("two\n" at 1, matching b's last line) is taken first.
    const std::vector<std::string> a = {"one\n", "two\n", "three\n", "two\n"};
    const std::vector<std::string> b = {"one\n", "two", "three\n", "four\n", "two\n"};
    const SequenceMatcher m(a, b);
    EXPECT_EQ(ops_text(m.opcodes()), "equal 0 1 0 1; insert 1 1 1 4; equal 1 2 4 5; delete 2 4 5 5");
    // Two of the lines match ("one" and one "two"), so the ratio is 2 * 2 over 4 + 5 lines.
    EXPECT_EQ(m.ratio(), 4.0 / 9.0);
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    // The views borrow from a and b, which stay alive and unchanged through the comparison.
    // Building from views must give the same operations as building from strings.
    EXPECT_EQ(SequenceMatcher(va, vb).opcodes(), m.opcodes());
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep = "") {
    return support::text::join(lines, sep);
}

// Expected texts are difflib.unified_diff's output for the same arguments.
TEST(UnifiedDiff, HeadersRangesAndLineEnds) {
    using Lines = std::vector<std::string>;
    struct DiffCase {
        const char* name;
        Lines a, b;
        UnifiedDiffOptions options;
        std::string expected;
    };
    // In a hunk header a range is the first line counted from 1, then the length. An empty range
    // names the line before it, so a diff from nothing starts with -0,0. Equal inputs give no text
    // at all, not even the two file headers.
    const std::vector<DiffCase> cases = {
        {"equal lists", {"x\n", "y"}, {"x\n", "y"}, {}, ""},
        {"both empty", {}, {}, {}, ""},
        {"one line changed",
         {"one\n", "two\n", "three\n"},
         {"one\n", "2\n", "three\n"},
         {.from_name = "a.txt", .to_name = "b.txt"},
         "--- a.txt\n+++ b.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n"},
        // Lines are written as they are: one without its end runs into the next.
        {"last lines without newline",
         {"x\n", "y"},
         {"x\n", "z"},
         {},
         "--- \n+++ \n@@ -1,2 +1,2 @@\n x\n-y+z"},
        {"newline added at the end",
         {"x\n", "y"},
         {"x\n", "y\n"},
         {},
         "--- \n+++ \n@@ -1,2 +1,2 @@\n x\n-y+y\n"},
        {"missing newline marked",
         {"x\n", "y"},
         {"x\n", "z"},
         {.mark_missing_newline = true},
         "--- \n+++ \n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n\\ No newline at end of "
         "file\n"},
        {"from nothing, with dates",
         {},
         {"p\n", "q\n"},
         {.from_name = "old", .to_name = "new", .from_date = "2024-01-01", .to_date = "2024-01-02"},
         "--- old\t2024-01-01\n+++ new\t2024-01-02\n@@ -0,0 +1,2 @@\n+p\n+q\n"},
    };
    for (const DiffCase& c : cases) {
        // Joined without a separator, so each line break in the expected text has to come from the
        // diff's own lines.
        EXPECT_EQ(joined(unified_diff(c.a, c.b, c.options)), c.expected) << c.name;
    }
}

TEST(UnifiedDiff, ContextDecidesTheHunks) {
    std::vector<std::string> a, b;
    for (int k = 1; k <= 20; ++k) a.push_back(std::to_string(k));
    b = a;
    // Erase before replace: once "5" is gone, "15" has moved from index 14 to 13, which the next
    // line relies on.
    b.erase(b.begin() + 4);  // line 5
    b[13] = "fifteen";       // line 15
    // An empty line end keeps breaks out of the header lines; the inputs have none either, so "|"
    // alone marks where one diff line ends.
    UnifiedDiffOptions options{.from_name = "original", .to_name = "current", .line_end = ""};
    struct ContextCase {
        size_t context;
        const char* expected;
    };
    // Nine equal lines, 6 to 14, lie between the two changes. Contexts 0 and 2 leave two hunks,
    // while 5 joins them because 9 is not more than 2 * 5. With context 0 the deletion's side in b
    // is empty and reads +4,0, and a range of one line drops its length.
    for (const ContextCase& c :
         std::vector<ContextCase>{{2,
                                   "--- original|+++ current|@@ -3,5 +3,4 @@| 3| 4|-5| 6| 7|@@ -13,5 +12,5 "
                                   "@@| 13| 14|-15|+fifteen| 16| 17"},
                                  {0, "--- original|+++ current|@@ -5 +4,0 @@|-5|@@ -15 +14 @@|-15|+fifteen"},
                                  {5,
                                   "--- original|+++ current|@@ -1,20 +1,19 @@| 1| 2| 3| 4|-5| 6| 7| 8| 9| "
                                   "10| 11| 12| 13| 14|-15|+fifteen| "
                                   "16| 17| 18| 19| 20"}}) {
        options.context = c.context;
        EXPECT_EQ(joined(unified_diff(a, b, options), "|"), c.expected) << c.context;
    }
    options.context = 3;
    // With context 3 the nine equal lines exceed 2 * 3, so the groups stay apart. Comparing a
    // sequence with itself gives no group, which is why equal texts have an empty diff.
    EXPECT_EQ(SequenceMatcher(a, b).grouped_opcodes(3).size(), 2u);
    EXPECT_TRUE(SequenceMatcher(a, a).grouped_opcodes(3).empty());
}

// ---- Against Python's difflib -------------------------------------------------

constexpr const char* PYTHON = "/usr/bin/python3";

// Reads the cases, writes per case difflib's blocks, opcodes, ratio, one longest
// match over ranges and, for lines, the unified diff.
constexpr const char* DIFFLIB_SCRIPT = R"(
import sys, json, difflib
cases = json.load(open(sys.argv[1], encoding='utf-8'))
out = []
for c in cases:
    a, b = c['a'], c['b']
    m = difflib.SequenceMatcher(None, a, b)
    r = {'blocks': [list(x) for x in m.get_matching_blocks()],
         'ops': [list(x) for x in m.get_opcodes()],
         'ratio': m.ratio(),
         'longest': list(m.find_longest_match(*c['range']))}
    if c['lines']:
        r['diff'] = list(difflib.unified_diff(a, b, c['from'], c['to'], c['from_date'], c['to_date'],
                                              n=c['n'], lineterm=c['term']))
    out.append(r)
json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'))
)";

// Runs the script to its end and returns true only for a normal exit with code 0. An exception in
// Python gives a non-zero code and a signal fails the WIFEXITED test, so after true the output
// file has been written in full.
bool run_python(const std::string& in, const std::string& out) {
    // With -c Python puts "-c" in sys.argv[0], so the two paths arrive as sys.argv[1] and
    // sys.argv[2], as the script reads them.
    std::vector<std::string> args = {PYTHON, "-c", DIFFLIB_SCRIPT, in, out};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not be changed or destroyed before
    // the spawn call returns. The list has to end with a null pointer.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number directly, so anything but 0 means that no child needs
    // waiting for.
    if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Generated {
    // Selects which pair is filled: la and lb together with options when true, a and b when false.
    bool lines = false;
    std::u32string a, b;              // characters
    std::vector<std::string> la, lb;  // lines
    UnifiedDiffOptions options;
    // Half-open ranges for the longest-match query, kept within the lengths of the chosen pair.
    size_t alo = 0, ahi = 0, blo = 0, bhi = 0;
};

// b is a copy of a with random edits, or (now and then) a sequence of its own,
// so that both near and far pairs occur; lengths cross the 200 of the junk rule.
template <class Seq, class Pick>
Seq edited(std::mt19937& rng, const Seq& a, Pick pick) {
    // One pair in eight gets an unrelated b of 0 to 259 elements; the others start from a copy of
    // a.
    if (rng() % 8 == 0) {
        Seq b;
        for (size_t k = rng() % 260; k > 0; --k) b.push_back(pick());
        return b;
    }
    Seq b = a;
    for (size_t edits = rng() % 12; edits > 0; --edits) {
        // The position may equal b's size, which lets an insertion append. Erasing and replacing
        // check for that value and then do nothing, which also covers an empty b.
        const size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
        switch (rng() % 3) {
            case 0:
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), pick());
                break;
            case 1:
                if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            default:
                if (at < b.size()) b[at] = pick();
                break;
        }
    }
    return b;
}

// Builds the same 300 pairs on each run. The alphabets, the pool and the order of the draws all
// feed the result, so adding a draw changes what follows it within a pair.
std::vector<Generated> generated_pairs() {
    std::vector<Generated> pairs;
    // Small alphabet: many ties, and popular elements past 200.
    const std::u32string small = U"ab c";
    // Large alphabet: ASCII, accented, Greek, CJK and characters above U+FFFF.
    std::u32string large;
    for (char32_t c = U'!'; c <= U'~'; ++c) large += c;
    large += U"éèàüßΩλж日本語中文";
    for (char32_t c = 0x1F600; c < 0x1F640; ++c) large += c;
    const std::vector<std::string> pool = {"alpha\n", "beta\n",        "gamma\n", "\n",          "delta",
                                           "}\n",     "  return x;\n", "zeta\n",  "Ünïcödé 😀\n", "eta\n"};
    // A generator per pair, seeded with its number: pair k in a failure message comes from seed k
    // + 1 and can be rebuilt alone.
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        Generated g;
        // 0 takes the small alphabet, 1 the large one, 2 lines, which makes a hundred pairs of
        // each.
        const unsigned kind = seed % 3;
        // About one in five has 0 to 11 elements, the rest 150 to 279, on both sides of the
        // popularity limit.
        const size_t length = rng() % 5 == 0 ? rng() % 12 : 150 + rng() % 130;
        if (kind < 2) {
            const std::u32string& alphabet = kind == 0 ? small : large;
            // Holds the generator by reference, so edited() continues the same stream of numbers
            // that filled a.
            auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
            for (size_t k = 0; k < length; ++k) g.a.push_back(pick());
            g.b = edited(rng, g.a, pick);
        } else {
            g.lines = true;
            auto pick = [&] {
                // Now and then a line of its own, so that not every line repeats.
                if (rng() % 4 == 0) return "line " + std::to_string(rng() % 1000) + "\n";
                return pool[rng() % pool.size()];
            };
            for (size_t k = 0; k < length; ++k) g.la.push_back(pick());
            g.lb = edited(rng, g.la, pick);
            // The last line without its end sometimes.
            if (!g.lb.empty() && rng() % 3 == 0 && g.lb.back().ends_with('\n')) g.lb.back().pop_back();
            g.options.context = rng() % 5;
            g.options.from_name = rng() % 2 ? "original" : "";
            g.options.to_name = rng() % 2 ? "current" : "b.txt";
            g.options.from_date = rng() % 4 == 0 ? "2024-05-01 10:00:00" : "";
            g.options.line_end = rng() % 2 ? "\n" : "";
        }
        const size_t na = g.lines ? g.la.size() : g.a.size(), nb = g.lines ? g.lb.size() : g.b.size();
        // The guards avoid a remainder by zero for an empty sequence. Otherwise the start is a
        // valid index and the end lies between it and the length: with 10 elements and start 7,
        // the end is 7 to 10.
        g.alo = na ? rng() % na : 0;
        g.ahi = g.alo + (na - g.alo ? rng() % (na - g.alo + 1) : 0);
        g.blo = nb ? rng() % nb : 0;
        g.bhi = g.blo + (nb - g.blo ? rng() % (nb - g.blo + 1) : 0);
        pairs.push_back(std::move(g));
    }
    return pairs;
}

// The keys are those the script reads. Lines travel as an array of strings and characters as one
// string, so Python compares whole lines in one case and single code points in the other.
// mark_missing_newline is left out because difflib has no such option; the generator does not set
// it.
json as_json(const Generated& g) {
    json c = json::object();
    c["lines"] = g.lines;
    if (g.lines) {
        c["a"] = g.la;
        c["b"] = g.lb;
        c["from"] = g.options.from_name;
        c["to"] = g.options.to_name;
        c["from_date"] = g.options.from_date;
        c["to_date"] = g.options.to_date;
        c["n"] = g.options.context;
        c["term"] = g.options.line_end;
    } else {
        c["a"] = support::text::from_u32(g.a);
        c["b"] = support::text::from_u32(g.b);
    }
    // The script unpacks this array into find_longest_match's arguments, so the order alo, ahi,
    // blo, bhi matters.
    c["range"] = json::array({g.alo, g.ahi, g.blo, g.bhi});
    return c;
}

// Gives the local answers in the shape the script writes, so that plain JSON equality can compare
// them. "diff" is present only for lines, on both sides.
json ours(const Generated& g) {
    const SequenceMatcher m = g.lines ? SequenceMatcher(g.la, g.lb) : SequenceMatcher(g.a, g.b);
    json r = json::object();
    r["blocks"] = json::array();
    for (const MatchBlock& b : m.matching_blocks()) r["blocks"].push_back(json::array({b.a, b.b, b.size}));
    r["ops"] = json::array();
    for (const EditOp& op : m.opcodes())
        r["ops"].push_back(json::array({std::string(edit_tag_name(op.tag)), op.i1, op.i2, op.j1, op.j2}));
    r["ratio"] = m.ratio();
    const MatchBlock longest = m.find_longest_match(g.alo, g.ahi, g.blo, g.bhi);
    r["longest"] = json::array({longest.a, longest.b, longest.size});
    if (g.lines) r["diff"] = unified_diff(g.la, g.lb, g.options);
    return r;
}

TEST(SequenceMatcher, AgreesWithDifflibOnGeneratedPairs) {
    if (access(PYTHON, X_OK) != 0) GTEST_SKIP() << PYTHON << " is not installed";
    const std::vector<Generated> pairs = generated_pairs();
    json cases = json::array();
    for (const Generated& g : pairs) cases.push_back(as_json(g));
    testkit::TempDir dir("velmora-matcher-");
    const std::string in = dir.write("cases.json", support::dump_json(cases));
    const std::string out = (dir.path() / "difflib.json").string();
    ASSERT_TRUE(run_python(in, out)) << "difflib did not run";
    const json expected = testkit::read_json(out);
    ASSERT_TRUE(expected.is_array());
    // Checked before the loop, which pairs answers with inputs by index alone.
    ASSERT_EQ(expected.size(), pairs.size());
    int failures = 0;
    // Stops after five failing pairs, as one broken rule would otherwise fill the output with the
    // same finding.
    for (size_t k = 0; k < pairs.size() && failures < 5; ++k) {
        const json got = ours(pairs[k]);
        for (const char* field : {"blocks", "ops", "ratio", "longest", "diff"}) {
            // Character pairs have no "diff"; the local answer lacks it in the same cases.
            if (!expected[k].contains(field)) continue;
            // Ratios are compared exactly as well: Python writes a float with enough digits to
            // read back as the same double.
            if (got[field] != expected[k][field]) {
                ++failures;
                ADD_FAILURE() << "pair " << k << (pairs[k].lines ? " (lines) " : " (characters) ") << field
                              << ":\n ours    " << support::dump_json(got[field]).substr(0, 600)
                              << "\n difflib " << support::dump_json(expected[k][field]).substr(0, 600)
                              << "\n case " << support::dump_json(cases[k]).substr(0, 600);
                // One report per pair: wrong blocks would usually make the operations, ratio and
                // diff differ too.
                break;
            }
        }
    }
}

}  // namespace
}  // namespace orvex
