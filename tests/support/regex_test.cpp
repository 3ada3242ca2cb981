/*
 * Holds Regex to the behaviour of Python's re for syntax, flags, matching, substitution, splitting
 * and escaping, then checks compile errors, copies, threads and the match limits. Subjects are
 * UTF-8 and positions are byte offsets, while matching steps by whole code points. Reaching a
 * limit looks like no match to the caller and shows only as a log line, so those tests listen with
 * a LogCapture. The limits are shared by all Regex objects, so a test that lowers them must raise
 * them again.
 */
#include "support/regex.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log.h"

using support::Regex;
using Strings = std::vector<std::string>;

namespace {

// Collects one group from each match; group 0 is the whole match, and a group that took no part
// gives "".
Strings groups_of(const std::vector<Regex::Match>& matches, size_t g = 0) {
    Strings out;
    for (const auto& m : matches) out.push_back(m.group(g));
    return out;
}

TEST(RegexSyntax, NamedGroupsAndBackreferences) {
    const Regex re(R"((?P<year>\d{4})-(?P<month>\d\d)(?:-(?P<day>\d\d))?)");
    const std::string subject = "due 2024-05, no day";
    const auto m = re.search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(), "2024-05");
    EXPECT_EQ(m->group("year"), "2024");
    EXPECT_EQ(m->group("month"), "05");
    EXPECT_EQ(m->group("day"), "");  // did not take part
    // group() returns "" for a group that took no part and for an unknown name or number alike;
    // matched() tells that the group was not used.
    EXPECT_FALSE(m->matched(3));
    EXPECT_EQ(m->group("nope"), "");
    EXPECT_EQ(m->group(9), "");
    EXPECT_EQ(m->start(), 4u);
    EXPECT_EQ(re.group_count(), 3u);
    // Indexed by group number, so entry 0, the whole match, has no name.
    EXPECT_EQ(m->group_names, (Strings{"", "year", "month", "day"}));

    // The backreference asks for the same quote that opened the text, so the apostrophe in "it's"
    // does not end the match.
    const Regex quoted(R"((?P<q>['"]).*?(?P=q))");
    EXPECT_EQ(quoted.search(R"(say "it's" now)")->group(), R"("it's")");
}

TEST(RegexSyntax, LookaroundAndPythonSpellings) {
    struct Case {
        std::string pattern, subject, expected;  // expected "" = no match
    };
    // In "-5 and 6" the 5 is rejected for the minus before it. With x{,2}y on "xxxy" the try at
    // offset 0 meets a third x where y is needed, so the match starts at offset 1. A ] straight
    // after the opening [ is an ordinary member of the class.
    const Case cases[] = {
        {R"((?<=€)\d+)", "cost 7 or €42", "42"},
        {R"((?<!-)\b\d+)", "-5 and 6", "6"},
        {R"(\w+(?= 世界))", "héllo 世界", "héllo"},
        {R"(\u00e9+)", "caf\u00e9\u00e9", "\u00e9\u00e9"},
        {R"(\U0001F44B)", "hi \U0001F44B", "\U0001F44B"},
        {R"(x{,2}y)", "xxxy", "xxy"},  // Python's {,n}
        {R"([]a]+)", "b]a]", "]a]"},
        {R"(\d+)", "٣٤ 5", "٣٤"},  // Unicode digits, as Python's str patterns
        // \s is Python's str.isspace(): with U+001C..U+001F, without U+180E.
        {R"(\s+)", "a\x1c\u3000\u0085b", "\x1c\u3000\u0085"},
        {R"(\S+)", " \u180e\u00e9 ", "\u180e\u00e9"},
        {R"([\s,]+)", "a,\x1f b", ",\x1f "},
        {R"([^\s]+)", "\x1d\u180e\x1d", "\u180e"},
    };
    for (const Case& c : cases) {
        const auto m = Regex(c.pattern).search(c.subject);
        // A failed match and an empty one both give "" here, so the rows all expect some text.
        EXPECT_EQ(m ? m->group() : "", c.expected) << c.pattern;
    }
    // Python's \Z is the very end; '$' may also match before a final newline.
    EXPECT_FALSE(Regex(R"(a\Z)").test("a\n"));
    EXPECT_TRUE(Regex(R"(a\Z)").test("a"));
    EXPECT_TRUE(Regex("a$").test("a\n"));
}

TEST(RegexFlags, IgnoreCaseMultilineDotall) {
    EXPECT_TRUE(Regex("\u00e9cole", Regex::IGNORECASE).test("\u00c9COLE"));
    EXPECT_FALSE(Regex("\u00e9cole").test("\u00c9COLE"));
    EXPECT_TRUE(Regex("\u043f\u0440\u0438\u0432\u0435\u0442", Regex::IGNORECASE)
                    .test("\u041f\u0420\u0418\u0412\u0415\u0422"));
    // All three sigmas fold together.
    EXPECT_EQ(Regex("\u03c3", Regex::IGNORECASE).findall("\u03a3\u03c2\u03c3").size(), 3u);

    const std::string lines = "one\ntwo\nthree";
    EXPECT_EQ(Regex(R"(^\w+$)", Regex::MULTILINE).findall(lines), (Strings{"one", "two", "three"}));
    // Without MULTILINE, ^ holds only at offset 0 and $ only at the end, and \w+ cannot cross the
    // newlines between them.
    EXPECT_TRUE(Regex(R"(^\w+$)").findall(lines).empty());

    EXPECT_FALSE(Regex("a.b").test("a\nb"));
    EXPECT_TRUE(Regex("a.b", Regex::DOTALL).test("a\nb"));
    // Needs all three flags: b starts the second line, the dot has to match a newline, and c ends
    // a line within the text.
    EXPECT_TRUE(Regex("^B.C$", Regex::IGNORECASE | Regex::MULTILINE | Regex::DOTALL).test("a\nb\nc\nd"));
    EXPECT_TRUE(Regex("(?i)ABC").test("abc"));
}

TEST(RegexMatching, AnchoringForms) {
    const Regex digits(R"(\d+)");
    EXPECT_FALSE(digits.match("ab12"));
    // match is anchored at the offset it is given, not at the start of the subject.
    EXPECT_EQ(digits.match("ab12", 2)->group(), "12");
    EXPECT_FALSE(digits.fullmatch("12a"));
    EXPECT_TRUE(digits.fullmatch("12"));
    // fullmatch backtracks into the alternative that reaches the end.
    EXPECT_EQ(Regex("a|ab").fullmatch("ab")->group(), "ab");
    EXPECT_FALSE(Regex("^b").search("ab", 1));  // '^' is the real start, as in Python
    // A start beyond the end of the subject is no match rather than an error.
    EXPECT_FALSE(digits.search("12", 5));
}

TEST(RegexMatching, LongSubjectsStayWithinTheLimits) {
    // Each repetition of an alternation leaves a backtracking point; anchored forms
    // must run as far as search does.
    const std::string long_text(100'000, 'a');
    const Regex alternation("(?:a|b)*");
    support::LogCapture capture;
    EXPECT_EQ(alternation.search(long_text)->end(), long_text.size());
    EXPECT_EQ(alternation.match(long_text)->end(), long_text.size());
    EXPECT_TRUE(alternation.fullmatch(long_text));
    EXPECT_EQ(Regex(R"((?:\w|-)+)").findall(long_text + "-x y").size(), 2u);
    // Reaching a limit would have logged a line, so silence shows that none of the calls above
    // came that far.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RegexMatching, EmptyMatchesAdvanceByCodePoint) {
    const std::string s = "\u00e9\u4e16\U0001F44B";
    const auto matches = Regex("").find_all(s);
    ASSERT_EQ(matches.size(), 4u);
    // The three characters take 2, 3 and 4 bytes, which puts the empty matches at 0, 2, 5 and, at
    // the very end, 9.
    const size_t starts[] = {0, 2, 5, 9};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(matches[k].start(), starts[k]);

    // An empty match is allowed right after a non-empty one: x is replaced at offset 2 and the
    // empty place before d at offset 3, hence the two dashes in a row.
    EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
    EXPECT_EQ(Regex("x*").sub("\u00e9\u4e16", "-"), "-\u00e9-\u4e16-");
    EXPECT_EQ(groups_of(Regex(R"(\w*)").find_all("ab cd")), (Strings{"ab", "", "cd", ""}));
    // After the empty match at offset 0, the same offset is tried again for a non-empty one, which
    // finds the a.
    EXPECT_EQ(Regex("|a").findall("a"), (Strings{"", "a", ""}));
    // Invalid bytes in the subject neither fail nor match anything.
    EXPECT_EQ(Regex("b")
                  .search("a\xff\xfe"
                          "b")
                  ->start(),
              3u);
    EXPECT_EQ(Regex(".").findall("a\xff"
                                 "b"),
              (Strings{"a", "b"}));
}

TEST(RegexMatching, FindallReturnsFirstGroup) {
    EXPECT_EQ(Regex(R"(\d+)").findall("a1 b22"), (Strings{"1", "22"}));
    // With several groups only the first is returned; without groups it is the whole match.
    EXPECT_EQ(Regex(R"((\w)=(\d))").findall("a=1 b=2"), (Strings{"a", "b"}));
    EXPECT_EQ(Regex(R"((x)?y)").findall("y xy"), (Strings{"", "x"}));
}

TEST(RegexSub, TemplatesLikePython) {
    const Regex mail(R"((?P<user>\w+)@(?P<host>\w+))");
    struct Case {
        std::string replacement, expected;
    };
    // The last row gives its length of 5 because the expected text starts with a null byte, at
    // which a plain C string would end. In that row \101 is octal for A.
    const Case cases[] = {
        {R"(\2 at \1)", "home at me; x"},
        {R"(\g<host>/\g<1>)", "home/me; x"},
        {R"([\g<0>])", "[me@home]; x"},
        {R"(\\\n\t)", "\\\n\t; x"},
        {R"(\q\&)", "\\q\\&; x"},          // unknown escapes stay literal
        {R"(\9\g<zz>)", "\\9\\g<zz>; x"},  // references to missing groups stay literal
        {R"(\0\101)", std::string("\0A; x", 5)},
    };
    for (const Case& c : cases) EXPECT_EQ(mail.sub("me@home; x", c.replacement), c.expected) << c.replacement;

    EXPECT_EQ(Regex("(a)|b").sub("ab", R"([\1])"), "[a][]");
    // The last argument limits the number of replacements: three of the four o's change.
    EXPECT_EQ(Regex("o").sub("foo boo", "0", 3), "f00 b0o");
    EXPECT_EQ(Regex(R"(\d+)").sub_fn("a1b22", [](const Regex::Match& m) { return "<" + m.group() + ">"; }),
              "a<1>b<22>");
}

TEST(RegexSplit, KeepsGroupsLikePython) {
    struct Case {
        std::string pattern, subject;
        int maxsplit;
        Strings expected;
    };
    // A maxsplit of 0 means no limit. Each separator adds all its groups to the result, with ""
    // for one that took no part, so (,)|(;) adds two entries per separator. x* splits "axbc" at
    // the empty place before a, at x, and at the empty places after x, after b and at the end,
    // which gives the empty pieces.
    const Case cases[] = {
        {R"((,)\s*)", "a, b,c", 0, {"a", ",", "b", ",", "c"}},
        {R"((,)|(;))", "a,b;c", 0, {"a", ",", "", "b", "", ";", "c"}},
        {",", "a,b,c", 1, {"a", "b,c"}},
        {"x*", "axbc", 0, {"", "a", "", "b", "c", ""}},
        {R"(\b)", "a b", 0, {"", "a", " ", "b", ""}},
        {"\u3001", "\u4e00\u3001\u4e8c", 0, {"\u4e00", "\u4e8c"}},
        {",", "", 0, {""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Regex(c.pattern).split(c.subject, c.maxsplit), c.expected) << c.pattern;
}

TEST(RegexLimits, RunawayPatternIsNoMatchAndLogsOnce) {
    // The final b keeps $ from matching after the a's, so the nested repetition tries every way to
    // divide the run, and their number doubles with each further a.
    const std::string subject = std::string(46, 'a') + "b";
    const Regex runaway("(a+)+$");
    support::LogCapture capture;
    EXPECT_FALSE(runaway.search(subject));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "[Regex] Pattern '(a+)+$' hit its match limit; treated as no match");

    capture.clear();
    // When the limit is hit, sub gives the subject back unchanged.
    EXPECT_EQ(runaway.sub(subject, "x"), subject);
    EXPECT_TRUE(runaway.find_all(subject).empty());
    EXPECT_FALSE(runaway.fullmatch(subject));
    EXPECT_EQ(capture.lines().size(), 3u);  // one line per call, not per position
}

TEST(RegexLimits, LoggedPatternIsCutAtSixtyCodePoints) {
    const std::string pattern = "(?:\u00e9|" + std::string(70, 'z') + ")*(a+)+$";
    support::LogCapture capture;
    EXPECT_FALSE(Regex(pattern).search(std::string(46, 'a') + "b"));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("'(?:\u00e9|" + std::string(55, 'z') + "' hit"));
}

TEST(RegexLimits, SetLimitsAppliesToLaterMatches) {
    const std::string subject = std::string(12, 'a') + "b";
    const Regex nested("(a+)+$");  // fine under the defaults at this length
    EXPECT_FALSE(nested.search(subject));
    support::LogCapture capture;
    EXPECT_TRUE(capture.lines().empty());

    // The new limits reach a Regex compiled before the call: nested now gives up on the 12 a's and
    // logs the one line expected below.
    Regex::set_limits(50, 10);
    EXPECT_FALSE(nested.search(subject));
    // Raised again at once, as the low limits would also hold for other tests run in the same
    // process.
    Regex::set_limits(1'000'000, 10'000);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(Regex("a+").test(subject));
}

TEST(RegexCompile, InvalidPatternIsReported) {
    std::string error;
    EXPECT_FALSE(Regex::compile("(unclosed", Regex::NONE, &error));
    EXPECT_NE(error.find("at offset"), std::string::npos) << error;
    EXPECT_FALSE(Regex::compile("a{2,1}"));
    // The constructor throws where compile returns nothing; compile also works without an error
    // string.
    EXPECT_THROW(Regex("[z-a]"), std::invalid_argument);

    auto ok = Regex::compile("(?P<w>\\w+)", Regex::IGNORECASE, &error);
    ASSERT_TRUE(ok);
    // pattern() returns the text as it was passed in, with Python's (?P<w>...) spelling.
    EXPECT_EQ(ok->pattern(), "(?P<w>\\w+)");
}

TEST(RegexCompile, CopiesShareCompiledCode) {
    std::optional<Regex> original = Regex(R"(\d)");
    Regex copy = *original;
    Regex moved = std::move(*original);
    // The source has been moved from and is now destroyed, so neither the copy nor the moved
    // object may depend on it.
    original.reset();
    EXPECT_EQ(copy.findall("1a2"), (Strings{"1", "2"}));
    EXPECT_EQ(moved.findall("3"), (Strings{"3"}));
    copy = moved;
    EXPECT_EQ(copy.pattern(), R"(\d)");
}

TEST(RegexCompile, OneRegexMatchesOnManyThreads) {
    // One const object serves all threads without a lock. Mismatches are counted in an atomic and
    // asserted once after the join.
    const Regex word(R"(\b(\w)\w*)");
    const std::string subject = "alpha beta gamma \u00e9t\u00e9 \u4e16\u754c";
    const Strings expected = {"a", "b", "g", "\u00e9", "\u4e16"};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 300; ++k)
                if (word.findall(subject) != expected || !word.fullmatch("\u00e9t\u00e9")) ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RegexEscape, LikePythonReEscape) {
    EXPECT_EQ(Regex::escape("a.b \u00e9! #-_"), "a\\.b\\ \u00e9!\\ \\#\\-_");
    const std::string awkward = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f \u00e9\u4e16 x{,2} \\Z \\u0041";
    EXPECT_TRUE(Regex(Regex::escape(awkward)).fullmatch(awkward));
}

}  // namespace
