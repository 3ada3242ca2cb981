/*
 * Holds skim_json_value to two other functions: parse_json settles which texts may be taken,
 * append_json settles which bytes count as the dump form. A fixed table gives exact answers for
 * known texts, two tests look at the member list filled through the optional last argument, and
 * the last test feeds in random writer output and damaged copies of it. The table and the random
 * test both pass their texts through expect_agrees, which finds a wrong acceptance without being
 * told the right answer.
 */
#include "support/json_skim.h"

#include "support/json_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using support::json;

// What the skim says about a text must agree with parse_json and the writer:
// taken only when parse_json takes it, and in the dump form only when the
// writer gives back the same bytes.
void expect_agrees(const std::string& text, int indent, int depth) {
    // The check is one-sided: a refusal ends it at once, so a skim that refused everything would
    // pass here. Callers therefore assert separately that texts which must be taken are taken.
    support::SkimmedValue skimmed;
    const bool taken = support::skim_json_value(text, 0, indent, depth, skimmed);
    if (!taken) return;
    // The skim stops at the end of the first value, so only that prefix is compared. A changed
    // byte can close a container early, and what follows it would make the parse refuse the whole
    // text.
    const std::string value = text.substr(0, skimmed.end);
    auto parsed = support::parse_json(value);
    // A failed ASSERT leaves only this helper, so the caller goes on with its next text; it also
    // guards the dereference of parsed below.
    ASSERT_TRUE(parsed) << "the skim took what the parse refuses: " << value;
    std::string dumped;
    support::append_json(dumped, *parsed, indent, depth);
    // The skim may miss the dump form (a long integer), never claim it wrongly.
    if (skimmed.in_dump_form) {
        EXPECT_EQ(dumped, value);
    }
}

TEST(JsonSkim, TakesWhatTheParseTakesAndKnowsTheDumpForm) {
    struct Case {
        const char* what;
        std::string text;
        bool taken;
        // Compared only when taken is true; in the refused rows it is a filler.
        bool in_dump_form;
    };
    // Every row is skimmed with indent 2 at depth 0, so an object on one line is valid JSON but
    // not the dump form. The long integer row pins the miss that expect_agrees permits: taken, yet
    // not claimed as the dump form. The row with many members has nine different keys and then "c"
    // again as the tenth, so a repeat must be noticed in a longer object too.
    const std::vector<Case> cases = {
        {"dump form", "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {}\n}", true, true},
        {"empty containers", "[\n  [],\n  {}\n]", true, true},
        {"one line", "{\"a\": [1, 2]}", true, false},
        {"indent of four", "{\n    \"a\": 1\n}", true, false},
        {"blank inside empty", "[ ]", true, false},
        {"escapes the writer writes", "\"\\\"\\\\\\n\\t\\u0001\\u007f\\u00fc\\ud83d\\ude00\"", true, true},
        {"escaped slash", "\"a\\/b\"", true, false},
        {"upper-case hex", "\"\\u00FC\"", true, false},
        {"escaped printable", "\"\\u0041\"", true, false},
        {"short form as \\u", "\"\\u000a\"", true, false},
        {"raw non-ASCII", "\"Z\xc3\xbcrich\"", true, false},
        {"raw DEL", "\"a\x7f\"", true, false},
        {"integers", "[\n  0,\n  -12,\n  123456789012345678\n]", true, true},
        {"minus zero", "-0", true, false},
        {"long integer", "12345678901234567890", true, false},
        {"real too large", "[1e999]", false, false},
        {"real forms", "[\n  1.0,\n  0.1,\n  1e+20,\n  -2.5e-07\n]", true, true},
        {"real not as written", "[\n  1e2,\n  1.50\n]", true, false},
        {"member twice", "{\n  \"a\": 1,\n  \"a\": 2\n}", true, false},
        {"many members, one twice",
         "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1,\n  \"d\": 1,\n  \"e\": 1,\n  \"f\": 1,\n  \"g\": 1,\n"
         "  \"h\": 1,\n  \"i\": 1,\n  \"c\": 1\n}",
         true, false},
        {"literals", "[\n  true,\n  false,\n  null\n]", true, true},
        // Refused: the parse refuses these, or takes them only in its Python form.
        {"lone high surrogate", "\"\\ud800x\"", false, false},
        {"lone low surrogate", "\"\\udc00\"", false, false},
        {"control in a string", std::string("\"a\nb\""), false, false},
        {"invalid UTF-8", "\"\xc3(\"", false, false},
        {"overlong UTF-8", "\"\xc0\xaf\"", false, false},
        {"encoded surrogate", "\"\xed\xa0\x80\"", false, false},
        {"leading zero", "[01]", false, false},
        {"bare point", "[1.]", false, false},
        {"trailing comma", "[1,]", false, false},
        {"unknown escape", "\"\\x41\"", false, false},
        {"cut off", "{\"a\": [1, 2", false, false},
        {"NaN", "[NaN]", false, false},
        {"missing colon", "{\"a\" 1}", false, false},
        {"key no text", "{1: 2}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::SkimmedValue skimmed;
        EXPECT_EQ(support::skim_json_value(c.text, 0, 2, 0, skimmed), c.taken);
        if (c.taken) {
            EXPECT_EQ(skimmed.in_dump_form, c.in_dump_form);
        }
        expect_agrees(c.text, 2, 0);
    }
}

TEST(JsonSkim, ListsAnObjectsMembersAndStopsAtItsEnd) {
    const std::string text = "{\"name\": \"Court\", \"nodes\": [1, {\"name\": 2}]} , 7";
    support::SkimmedValue skimmed;
    std::vector<support::SkimmedMember> members;
    // With a member vector passed in, the outermost object's members are listed. The layout plays
    // no part here: in_dump_form is not looked at.
    ASSERT_TRUE(support::skim_json_value(text, 0, -1, 0, skimmed, &members));
    // Text after the value is no error for the skim; end tells the caller where to go on.
    EXPECT_EQ(text.substr(skimmed.end), " , 7");
    ASSERT_EQ(members.size(), 2u) << "the inner object's member is not listed";
    // Keys and values are the raw JSON text, quotes and escapes included, so a key has to be
    // compared in its quoted form.
    EXPECT_EQ(members[0].key, "\"name\"");
    EXPECT_EQ(members[0].value, "\"Court\"");
    EXPECT_EQ(members[1].value, "[1, {\"name\": 2}]");
}

// A listed member's list holds objects only, or its object strings only;
// deeper values and the order of the elements do not count.
TEST(JsonSkim, TellsWhetherAListedMembersElementsAreAllOfOneKind) {
    // "objects" stays uniform although one of its objects holds [7], because only direct elements
    // count. A 7 before an object, or a string after one, breaks the rule whichever comes first.
    // Empty lists, plain text and null have no element that could break it, so they count as
    // uniform.
    const std::string text =
        "{\"objects\": [{\"a\": [7]}, {}], \"empty\": [], \"number first\": [7, {\"b\": {}}], "
        "\"object last\": [{\"c\": 1}, \"x\"], \"strings\": {\"a\": \"x\", \"b\": \"\"}, "
        "\"number among strings\": {\"a\": 1, \"b\": {\"c\": \"x\"}}, \"text\": \"t\", \"none\": null}";
    support::SkimmedValue skimmed;
    std::vector<support::SkimmedMember> members;
    ASSERT_TRUE(support::skim_json_value(text, 0, -1, 0, skimmed, &members));
    std::map<std::string, bool> uniform;
    for (const auto& member : members) uniform[std::string(member.key)] = member.uniform;
    // Comparing the whole map also fails when a member is missing or an extra one is listed.
    EXPECT_EQ(uniform, (std::map<std::string, bool>{{"\"objects\"", true},
                                                    {"\"empty\"", true},
                                                    {"\"number first\"", false},
                                                    {"\"object last\"", false},
                                                    {"\"strings\"", true},
                                                    {"\"number among strings\"", false},
                                                    {"\"text\"", true},
                                                    {"\"none\"", true}}));
}

// Whatever the writer writes is in the dump form at its depth, and one byte
// changed anywhere never makes the skim take what the parse refuses.
TEST(JsonSkim, WriterOutputAndItsMutations) {
    // The fixed seed repeats the same draws on each run, so a failing round can be reproduced.
    // Adding or removing one draw shifts all values after it.
    std::mt19937 rng(7);
    const std::vector<std::string> texts = {"plain", "Zoë 東京 😀", "tab\there", "quote \" back \\", "\x7f",
                                            ""};
    std::function<json(int)> make = [&](int level) -> json {
        // Cases 4 to 6 build containers and are reachable only up to level 3. From level 4 on the
        // draw is limited to the four scalar cases, which ends the recursion after at most four
        // nested containers.
        switch (level > 3 ? rng() % 4 : rng() % 7) {
            case 0:
                return texts[rng() % texts.size()];
            case 1:
                return static_cast<int>(rng() % 2000) - 1000;
            case 2:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            case 3:
                return rng() % 2 ? json(nullptr) : json(rng() % 2 == 0);
            case 4:
            case 5: {
                json object = json::object();
                // Between zero and three members, so empty containers turn up as well.
                for (unsigned i = 0, n = rng() % 4; i < n; ++i)
                    object["k" + std::to_string(i)] = make(level + 1);
                return object;
            }
            default: {
                json list = json::array();
                for (unsigned i = 0, n = rng() % 4; i < n; ++i) list.push_back(make(level + 1));
                return list;
            }
        }
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const json value = make(0);
        // The writer and the skim must get the same depth, since it sets the indentation of the
        // inner lines and of the closing bracket.
        const int depth = static_cast<int>(rng() % 3);
        std::string text;
        support::append_json(text, value, 2, depth);
        support::SkimmedValue skimmed;
        ASSERT_TRUE(support::skim_json_value(text, 0, 2, depth, skimmed)) << text;
        EXPECT_TRUE(skimmed.in_dump_form) << text;
        std::string changed = text;
        // Bytes likely to do harm: structure, quotes, the backslash, blanks, parts of numbers and
        // escapes, and 0x80, which is not valid UTF-8 on its own.
        const std::string_view bytes = "{}[]\",:\\ \n0a-.eu\x80";
        // The modulo needs a text that is not empty, which holds because even an empty string is
        // written as two quotes. The drawn byte may equal the old one; the text is then unchanged
        // and must still agree.
        changed[rng() % changed.size()] = bytes[rng() % bytes.size()];
        expect_agrees(changed, 2, depth);
    }
}

}  // namespace
