/*
 * Checks how cabinet keys split into levels at " > " and when one key lies below another. One test
 * runs a table of keys through the parent, title, root and level functions and joins a key back
 * together; the other tries true and false ancestor pairs.
 */
#include "orvex_engine/cabinet/cabinet_keys.h"

#include <gtest/gtest.h>

namespace {

struct KeyCase {
    const char* key;
    const char* parent;
    const char* title;
    const char* root;
};

TEST(CabinetKeys, LevelsOfAKey) {
    const KeyCase cases[] = {
        {"Report", "", "Report", "Report"},
        {"Data > people", "Data", "people", "Data"},
        {"Data > Sales > North", "Data > Sales", "North", "Data"},
        {"a>b", "", "a>b", "a>b"},  // only " > " separates levels
        {" > x", "", "x", ""},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(orvex::key_parent(c.key), c.parent) << c.key;
        EXPECT_EQ(orvex::key_title(c.key), c.title) << c.key;
        EXPECT_EQ(orvex::key_root(c.key), c.root) << c.key;
        // " > x" is named apart because its parent is empty, as for a key without levels, although
        // it does contain a separator.
        EXPECT_EQ(orvex::key_has_levels(c.key), std::string(c.parent) != "" || std::string(c.key) == " > x")
            << c.key;
    }
    EXPECT_EQ(orvex::child_key("Data", "people"), "Data > people");
}

TEST(CabinetKeys, BelowMeansTheAncestorAndASeparatorFirst) {
    EXPECT_TRUE(orvex::key_is_below("Data > people", "Data"));
    EXPECT_TRUE(orvex::key_is_below("Data > Sales > North", "Data"));
    EXPECT_TRUE(orvex::key_is_below("Data > Sales > North", "Data > Sales"));
    EXPECT_FALSE(orvex::key_is_below("Data", "Data"));
    // "Database" starts with "Data", so a bare prefix comparison would wrongly accept this pair.
    EXPECT_FALSE(orvex::key_is_below("Database > x", "Data"));
    EXPECT_FALSE(orvex::key_is_below("Data >x", "Data"));
    EXPECT_FALSE(orvex::key_is_below("Other > Data > x", "Data"));
}

}  // namespace
