#include "support/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A library that loads gives its routines and names what it lacks; one that
// does not load says why, and every lookup in it fails with that reason.
TEST(SharedLibrary, GivesRoutinesAndSaysWhatIsMissing) {
    const support::SharedLibrary libc("libc.so.6");
    ASSERT_TRUE(libc.loaded());
    EXPECT_TRUE(libc.error().empty());
    using Length = size_t (*)(const char*);
    Length length = nullptr;
    std::string error;
    libc.bind("strlen", length, error);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(error.empty());

    void* absent = &error;
    libc.bind("no_such_routine", absent, error);
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(error, "libc.so.6 has no no_such_routine");
    libc.bind("another_missing_routine", absent, error);
    EXPECT_EQ(error, "libc.so.6 has no no_such_routine") << "the first missing routine is the one reported";

    const support::SharedLibrary none("libvelmora-no-such-library.so.1");
    EXPECT_FALSE(none.loaded());
    EXPECT_EQ(none.error().rfind("cannot load libvelmora-no-such-library.so.1: ", 0), 0u) << none.error();
    EXPECT_EQ(none.symbol("strlen"), nullptr);
    EXPECT_EQ(none.missing("strlen"), none.error());
}

}  // namespace
