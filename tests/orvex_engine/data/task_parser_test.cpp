/*
 * Runs reply texts through TaskParser::extract_json_list and checks that the result is an array
 * even where no list can be taken, in which case it is empty. Results are compared as dumped text,
 * so the blank after a comma is part of the expectation: [1,2] would not equal [1, 2].
 */
#include "orvex_engine/data/task_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

TEST(TaskParserJsonList, FindsTheListInReplies) {
    struct Case {
        const char* label;
        std::string reply;
        std::string expected;  // JSON of the result
    };
    // An object yields a list when just one of its values is a list; the row with a and b has two
    // and gives [].
    std::vector<Case> cases = {
        {"fenced block", "Here you go:\n```json\n[\"a\", \"b\"]\n```\nDone.", R"(["a", "b"])"},
        {"bare fence", "```\n[1, 2]\n```", "[1, 2]"},
        {"prose around a list of objects", "Sure! [{\"x\": 1}, {\"y\": [2]}] hope it helps",
         R"([{"x": 1}, {"y": [2]}])"},
        {"object with one list value", R"({"items": [1, 2, 3], "count": 3})", "[1, 2, 3]"},
        {"object with two list values", R"({"a": [1], "b": [2]})", "[]"},
        {"span that is not JSON", "[not json]", "[]"},
        {"unclosed bracket", "[1, 2", "[]"},
        {"object without a list", R"({"a": 1})", "[]"},
        {"no brackets at all", "nothing to see", "[]"},
        {"closing before opening", "] and [", "[]"},
        {"empty reply", "", "[]"},
    };
    for (const auto& c : cases) {
        support::json result = TaskParser::extract_json_list(c.reply);
        EXPECT_TRUE(result.is_array()) << c.label;
        EXPECT_EQ(support::dump_json(result), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace orvex
