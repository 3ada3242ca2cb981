/*
 * Runs SpellCheckLearner on a real folder and checks which words it learns from text, what it
 * keeps in custom_words and when it writes custom_dict.json. Words reach the set by learning or by
 * loading the file, which happens on construction and in load_dict(). The tests therefore depend
 * on whether the file exists at the moment a learner is built.
 */
#include "orvex_engine/data/spell_check_learner.h"

#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace orvex {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each one starts with a folder of its own.
class SpellCheckLearnerTest : public ::testing::Test {
  protected:
    fs::path dict() const { return dir / "custom_dict.json"; }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // learner reads it.
    void write_dict(const std::string& text) const { std::ofstream(dict()) << text; }

    // Has to stay above dir, which is initialised from it and refers into it.
    testkit::TempDir tmp{"velmora-spell-"};
    const fs::path& dir = tmp.path();
};

TEST_F(SpellCheckLearnerTest, LearnsWordsThatReachTheirThreshold) {
    struct Case {
        const char* label;
        std::string text;
        int cap_threshold;
        std::vector<std::string> expected;
    };
    // Capitalised words need cap_threshold occurrences, lower-case ones three. "Word Word word
    // word" thus yields only "Word": its lower-case form is counted apart and stops at two.
    std::vector<Case> cases = {
        {"name twice, lower-case twice", "Alice met the cat. Alice and the dog.", 2, {"Alice"}},
        {"lower-case at its third occurrence", "zeta alpha zeta alpha zeta alpha", 2, {"zeta", "alpha"}},
        {"case tells words apart", "Word Word word word", 2, {"Word"}},
        {"acronyms, inner capitals and one letter never",
         "NASA NASA NASA McDonald McDonald McDonald a a a I I I",
         2,
         {}},
        {"apostrophe inside a word", "don't don't don't dogs' dogs' dogs'", 2, {"don't", "dogs"}},
        {"capital threshold 1", "Bob and Carol", 1, {"Bob", "Carol"}},
        {"non-ASCII letters end no word", "caf\u00e9 caf\u00e9 caf\u00e9", 2, {}},
    };
    for (const auto& c : cases) {
        // Without this the next learner would load the words of the case before.
        fs::remove(dict());
        SpellCheckLearner learner(dir);
        learner.cap_threshold = c.cap_threshold;
        // A leftover text shows that the call clears the error even when it learns nothing.
        std::string error = "stale";
        // The result follows the order in which words reach their threshold, so "zeta" comes
        // before "alpha"; the set compared below is sorted.
        EXPECT_EQ(learner.learn_from_text(c.text, &error), c.expected) << c.label;
        EXPECT_EQ(error, "") << c.label;
        EXPECT_EQ(learner.custom_words, std::set<std::string>(c.expected.begin(), c.expected.end()))
            << c.label;
        // The file appears only if something was learned.
        EXPECT_EQ(fs::exists(dict()), !c.expected.empty()) << c.label;
    }
}

TEST_F(SpellCheckLearnerTest, SavedDictionaryIsOneLineAndReloads) {
    SpellCheckLearner first(dir);
    first.learn_from_text("Zed Zed Amy Amy");
    auto text = support::read_file(dict().string());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('\n'), std::string::npos);
    // Compares parsed values, so spacing is free but the sorted order of the array is not.
    EXPECT_EQ(support::parse_json(*text), support::parse_json(R"(["Amy", "Zed"])"));

    SpellCheckLearner second(dir);
    EXPECT_EQ(second.custom_words, (std::set<std::string>{"Amy", "Zed"}));
}

TEST_F(SpellCheckLearnerTest, KnownWordsAreNotWrittenAgain) {
    write_dict(R"(["Alice"])");
    SpellCheckLearner learner(dir);
    // Removed after the learner has loaded it, so a file found at the end could only come from a
    // needless save.
    fs::remove(dict());
    EXPECT_TRUE(learner.learn_from_text("Alice Alice Alice").empty());
    EXPECT_FALSE(fs::exists(dict()));
}

TEST_F(SpellCheckLearnerTest, LoadKeepsOrEmptiesTheSet) {
    SpellCheckLearner learner(dir);
    EXPECT_TRUE(learner.custom_words.empty());
    learner.custom_words = {"kept"};
    learner.load_dict();  // missing file
    EXPECT_EQ(learner.custom_words, std::set<std::string>{"kept"});

    support::LogCapture capture;
    // The first text is broken JSON, the second valid JSON that is not an array. Both empty the
    // set, unlike a file that does not exist.
    for (const char* bad : {"[\"a\", ", R"({"a": 1})"}) {
        write_dict(bad);
        learner.custom_words = {"kept"};
        learner.load_dict();
        EXPECT_TRUE(learner.custom_words.empty()) << bad;
    }
}

TEST_F(SpellCheckLearnerTest, MissingFolderFailsTheSaveButKeepsTheWords) {
    support::LogCapture capture;
    // Nothing creates this folder, so saving has nowhere to write. The word is still returned and
    // kept in memory, and the failure shows in the error text, in save_dict()'s result and in the
    // log.
    SpellCheckLearner learner(dir / "absent");
    std::string error;
    EXPECT_EQ(learner.learn_from_text("Bob Bob", &error), std::vector<std::string>{"Bob"});
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(learner.custom_words.count("Bob"));
    EXPECT_FALSE(learner.save_dict());
    EXPECT_TRUE(capture.contains("Dictionary not saved"));
}

}  // namespace
}  // namespace orvex
