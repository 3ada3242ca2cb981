/*
 * Checks how the process-wide settings in config:: are loaded from, and saved to, two JSON files
 * in the current data folder, user_settings.json and model_visibility.json. The tests built on the
 * fixture start from reset settings and a numbered folder of their own under one random root,
 * because the values under test are shared state that would otherwise leak from one test to the
 * next. A typical test writes a file, calls a load or save function, then compares the stored
 * values, the text on disk and the captured log lines. The root's name and the environment
 * variable are fixed while globals are initialised, and the whole tree is deleted once the test
 * program has finished its tests.
 */
#include "core/settings/config.h"
#include "core/settings/build_settings.h"
#include "core/settings/model_visibility.h"
#include "fakes/test_files.h"
#include "orvex_engine/engine_settings.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;
using testkit::read_text;
using testkit::write_text;

namespace {

// DATA_DIR() is fixed at first use, so the variable has to be set before any test
// (or anything else in this program) asks for it. Nothing is created here: a
// test listing run must leave no folder behind.
fs::path make_root() {
    // Two random draws go into the name so that test processes running at the same time do not
    // share, or delete, each other's files.
    std::random_device rd;
    fs::path root =
        fs::temp_directory_path() / ("velmora_config_test_" + std::to_string(rd()) + std::to_string(rd()));
    // The last argument makes setenv replace a value inherited from the shell; without it the
    // tests would work in whatever folder that shell had configured.
    setenv("VELMORA_DATA_DIR", (root / "default_data").string().c_str(), 1);
    return root;
}
// Initialised before main runs and before TEMP_ROOT_ENV below, since globals in one source file
// are built in order of definition.
const fs::path TEST_ROOT = make_root();

// Removes the whole tree after the last test. Cleaning up here rather than per test also covers
// folders that tests create beside their own, such as the "_moved" and "elsewhere" ones.
class TempRootEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        // The error_code overload reports failure without throwing, and a root that was never
        // created simply counts as nothing removed.
        std::error_code ec;
        fs::remove_all(TEST_ROOT, ec);
    }
};
// The pointer is only there so that the registration runs during static initialisation. GoogleTest
// takes ownership of the object and deletes it, so it must not be deleted here.
[[maybe_unused]] auto* const TEMP_ROOT_ENV = ::testing::AddGlobalTestEnvironment(new TempRootEnvironment);

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Static, so the number keeps rising across tests in this process: case0, case1 and so on.
        // A per-fixture member would restart at zero, because GoogleTest builds a new fixture for
        // each test.
        static std::atomic<int> counter{0};
        // The reset has to come before set_data_dir, because it also puts the data folder back to
        // the default and would undo the choice of the case folder.
        config::reset_for_tests();
        dir = TEST_ROOT / ("case" + std::to_string(counter++));
        ASSERT_TRUE(config::set_data_dir(dir.string()));
    }
    void TearDown() override {
        config::reset_for_tests();
        // Detaches the engine from the settings that EngineSeesLiveSettings installs, so that
        // later tests do not inherit them.
        orvex::set_engine_settings(nullptr);
    }

    fs::path settings_file() const { return dir / "user_settings.json"; }
    void write_settings(const json& value) { write_text(settings_file(), value.dump()); }

    fs::path dir;
    support::LogCapture log;
};

// A missing settings file gives false but is not an error, which is why the log must stay empty.
// The visibility file is still read in that case.
TEST_F(ConfigTest, MissingFileKeepsDefaultsButLoadsVisibility) {
    write_text(dir / "model_visibility.json",
               R"({"hidden": ["gemini-1.5-pro"], "default_local_model": "Local: llama3"})");

    EXPECT_FALSE(config::load_user_config());

    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "drevant");
    EXPECT_EQ(config::GCP_LOCATION.get(), "us-east1");
    EXPECT_EQ(config::CREDENTIALS_FILE.get(), "credentials.json");
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), VELMORA_BUILD_OLLAMA_URL);
    EXPECT_TRUE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 500);
    EXPECT_EQ(config::get_data_dir(), dir.string());
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"gemini-1.5-pro"});
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "Local: llama3");
    // Loading the visibility does not yet filter the lists; the first refresh does.
    EXPECT_EQ(config::MODEL_OPTIONS.get().size(), 4u);
    EXPECT_TRUE(log.lines().empty());
}

// The delay is converted to a whole number first and then limited to 0..5000. So 12.7 is cut to
// 12, " -7 " is trimmed, read as -7 and raised to 0, and "1_000" is read as 1000.
TEST_F(ConfigTest, LoadAppliesKeysAndConvertsDelayLikePythonInt) {
    struct Case {
        json delay;
        int expected;
    };
    // The two huge values guard the limit against overflow. 18446744073709551615 is the largest
    // unsigned 64-bit number; wrapped to a signed one it would be -1 and end up as 0 instead of
    // 5000.
    const Case cases[] = {
        {9000, 5000},    {-5, 0},
        {12.7, 12},      {"250", 250},
        {" -7 ", 0},     {true, 1},
        {"1_000", 1000}, {1e30, 5000},
        {"+4999", 4999}, {json::parse("18446744073709551615"), 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.dump());
        // No case expects 42, so a load that left the delay untouched would be noticed.
        config::TOOLTIP_DELAY_MS.set(42);
        write_settings({{"project_id", "proj"},
                        {"location", "europe-west4"},
                        {"credentials_path", "/secrets/client.json"},
                        {"ollama_url", "http://127.0.0.1:9"},
                        {"tooltip_enabled", false},
                        {"tooltip_delay_ms", c.delay}});
        EXPECT_TRUE(config::load_user_config());
        EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), c.expected);
        EXPECT_EQ(config::GCP_PROJECT_ID.get(), "proj");
        EXPECT_EQ(config::GCP_LOCATION.get(), "europe-west4");
        EXPECT_EQ(config::CREDENTIALS_FILE.get(), "/secrets/client.json");
        EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:9");
        EXPECT_FALSE(config::TOOLTIP_ENABLED.get());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, MissingTooltipKeysLoadAsDefaultsNotCurrentValues) {
    // Both values differ from the defaults, true and 500, so the checks can tell a default being
    // applied from a current value being kept.
    config::TOOLTIP_ENABLED.set(false);
    config::TOOLTIP_DELAY_MS.set(42);
    config::GCP_PROJECT_ID.set("kept");
    write_settings({{"location", "global"}});

    EXPECT_TRUE(config::load_user_config());

    EXPECT_TRUE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 500);
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "kept");  // a missing text key keeps the current value
    EXPECT_EQ(config::GCP_LOCATION.get(), "global");
}

// Pins the order inside a load: text keys first, then data_dir, then the delay, and the visibility
// file last. A bad delay stops the load at its step without undoing what came before, so the
// function returns false with the data folder already moved.
TEST_F(ConfigTest, DelayThatIsNoNumberFailsAfterEarlierKeysWereApplied) {
    const fs::path moved = TEST_ROOT / (dir.filename().string() + "_moved");
    fs::create_directories(moved);
    // Would be loaded from the moved folder if the load got that far.
    write_text(moved / "model_visibility.json", R"({"hidden": ["gemini-2.5-pro"]})");

    // A text must hold a whole number: "12.5" is refused although the JSON number 12.7 is
    // accepted, and "1__0" is refused although a single underscore between digits is allowed.
    for (const json& delay :
         {json("abc"), json(nullptr), json::array({1}), json("12.5"), json(""), json("1__0")}) {
        SCOPED_TRACE(delay.dump());
        // The previous round moved the data folder, and the settings path follows it. Without the
        // reset and the call after it, the next load would look in the moved folder rather than
        // where write_settings puts the file.
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        log.clear();
        write_settings({{"project_id", "p"},
                        {"location", "l"},
                        {"credentials_path", ""},
                        {"ollama_url", "http://127.0.0.1:1"},
                        {"data_dir", moved.string()},
                        {"tooltip_delay_ms", delay}});

        EXPECT_FALSE(config::load_user_config());

        EXPECT_EQ(config::GCP_PROJECT_ID.get(), "p");
        EXPECT_EQ(config::GCP_LOCATION.get(), "l");
        // An empty text is a value like any other and replaces the current one; only an absent key
        // leaves it alone.
        EXPECT_EQ(config::CREDENTIALS_FILE.get(), "");
        EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:1");
        EXPECT_EQ(config::get_data_dir(), moved.string());
        EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 500);
        // Still empty, which shows that the load stopped before it read the visibility file in the
        // moved folder.
        EXPECT_TRUE(config::HIDDEN_MODEL_IDS.get().empty());
        ASSERT_EQ(log.lines().size(), 1u);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The reason after the prefix differs from case to case and is printed on failure.
        EXPECT_EQ(log.lines()[0].rfind("[Config] Error loading user settings: ", 0), 0u) << log.lines()[0];
    }
}

TEST_F(ConfigTest, UnreadableFilesFailWithTheLine) {
    // The three texts are broken syntax, valid JSON that is not an object, and an empty file. The
    // empty file is logged as an error, unlike a file that is absent.
    for (const std::string& text : {std::string("{not json"), std::string("[1, 2]"), std::string("")}) {
        SCOPED_TRACE(text);
        log.clear();
        write_text(settings_file(), text);
        EXPECT_FALSE(config::load_user_config());
        EXPECT_TRUE(log.contains("[Config] Error loading user settings: "));
    }
    // A text key holding something other than a text is refused, not taken.
    log.clear();
    write_settings({{"project_id", 5}});
    EXPECT_FALSE(config::load_user_config());
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "drevant");
    EXPECT_TRUE(log.contains("[Config] Error loading user settings: "));
}

TEST_F(ConfigTest, DataDirKeyMovesPathsOnlyToAnExistingFolder) {
    const fs::path moved = TEST_ROOT / (dir.filename().string() + "_other");
    fs::create_directories(moved);
    write_text(moved / "model_visibility.json", R"({"hidden": ["gemini-2.0-flash"]})");

    // A folder that does not exist is passed over: the load still succeeds, the current folder
    // stays, and nothing is created. The file for the second load can therefore be written to the
    // same place.
    write_settings({{"data_dir", (TEST_ROOT / "does_not_exist").string()}});
    EXPECT_TRUE(config::load_user_config());
    EXPECT_EQ(config::get_data_dir(), dir.string());
    EXPECT_FALSE(fs::exists(TEST_ROOT / "does_not_exist"));

    write_settings({{"data_dir", moved.string()}});
    // The folder moves before the visibility file is read, so the hidden model comes from the new
    // folder and all the derived file paths point there.
    EXPECT_TRUE(config::load_user_config());
    EXPECT_EQ(config::get_data_dir(), moved.string());
    EXPECT_EQ(config::USER_CONFIG_FILE.get(), (moved / "user_settings.json").string());
    EXPECT_EQ(config::TOKEN_FILE.get(), (moved / "token.json").string());
    EXPECT_EQ(config::STYLE_PROFILE_FILE.get(), (moved / "style_profile.json").string());
    EXPECT_EQ(config::STATE_FILE.get(), (moved / "orvex_state.json").string());
    EXPECT_EQ(config::HISTORY_FILE.get(), (moved / "orvex_history.json").string());
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"gemini-2.0-flash"});
    // DATA_DIR() is the fixed default and does not follow the move; get_data_dir() is the one that
    // reports the current folder.
    EXPECT_EQ(config::DATA_DIR(), std::string(std::getenv("VELMORA_DATA_DIR")));
}

TEST_F(ConfigTest, SetDataDirCreatesFolderAndLeavesDefaultAlone) {
    const std::string before = config::DATA_DIR();
    const fs::path nested = dir / "a" / "b";

    // An empty path is refused and leaves the current folder in place.
    EXPECT_FALSE(config::set_data_dir(""));
    EXPECT_EQ(config::get_data_dir(), dir.string());

    // Neither "a" nor "b" exists yet, so this covers the creation of several levels in one call.
    EXPECT_TRUE(config::set_data_dir(nested.string()));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(config::get_data_dir(), nested.string());
    EXPECT_EQ(config::HISTORY_FILE.get(), (nested / "orvex_history.json").string());
    EXPECT_EQ(config::DATA_DIR(), before);
    EXPECT_TRUE(fs::is_directory(config::DATA_DIR()));

    config::reset_for_tests();
    EXPECT_EQ(config::get_data_dir(), before);
    EXPECT_EQ(config::USER_CONFIG_FILE.get(), (fs::path(before) / "user_settings.json").string());
}

TEST_F(ConfigTest, NewFileHasFixedKeyOrderIndentAndEscapes) {
    // These values differ from the ones expected in the file, to show that a new file gets the
    // fixed tooltip defaults and not what is in memory.
    config::TOOLTIP_ENABLED.set(false);
    config::TOOLTIP_DELAY_MS.set(42);

    ASSERT_TRUE(config::save_user_config("Zürich", "", ""));

    const std::string expected =
        "{\n"
        "    \"project_id\": \"Z\\u00fcrich\",\n"
        "    \"location\": \"\",\n"
        "    \"credentials_path\": \"\",\n"
        "    \"ollama_url\": \"" VELMORA_BUILD_OLLAMA_URL
        "\",\n"
        "    \"data_dir\": \"" +
        dir.string() +
        "\",\n"
        "    \"tooltip_enabled\": true,\n"
        "    \"tooltip_delay_ms\": 500\n"
        "}";
    EXPECT_EQ(read_text(settings_file()), expected);
    // Memory takes the values written, including the fixed defaults of the tooltip keys.
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "Zürich");
    EXPECT_EQ(config::GCP_LOCATION.get(), "");
    EXPECT_EQ(config::CREDENTIALS_FILE.get(), "");
    EXPECT_TRUE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 500);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, SavesMergeIntoTheFileAndKeepUnknownKeys) {
    write_text(settings_file(), R"({"custom": {"x": [1, 2]}, "project_id": "old", "tooltip_delay_ms": 77})");
    const fs::path elsewhere = TEST_ROOT / "elsewhere";

    // The optional arguments are given only in this first save. The delay of 9000 is limited to
    // 5000 before it is written, just as it is on load.
    ASSERT_TRUE(
        config::save_user_config("p1", "l1", "c1", "http://127.0.0.1:5", elsewhere.string(), false, 9000));
    // Omitted arguments keep what the file already holds, so the URL, folder and tooltip values of
    // the first save must survive this one.
    ASSERT_TRUE(config::save_user_config("p2", "l2", "c2"));

    json saved = read_json(settings_file());
    // Keys already in the file keep their place (custom, project_id, tooltip_delay_ms) and new
    // ones are added after them, which gives this unusual order.
    const json expected = {{"custom", {{"x", {1, 2}}}},      {"project_id", "p2"},
                           {"tooltip_delay_ms", 5000},       {"location", "l2"},
                           {"credentials_path", "c2"},       {"ollama_url", "http://127.0.0.1:5"},
                           {"data_dir", elsewhere.string()}, {"tooltip_enabled", false}};
    EXPECT_EQ(saved.dump(), expected.dump());  // dump() compares key order too
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:5");
    EXPECT_FALSE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 5000);
    // A saved data_dir takes effect only at the next load.
    EXPECT_EQ(config::get_data_dir(), dir.string());
    EXPECT_FALSE(fs::exists(elsewhere));

    // Round trip through a fresh store.
    config::reset_for_tests();
    // The reset returned to the default folder, so the case folder has to be chosen again for the
    // load to find the saved file. The target folder is then created because a load moves only to
    // one that exists.
    ASSERT_TRUE(config::set_data_dir(dir.string()));
    fs::create_directories(elsewhere);
    EXPECT_TRUE(config::load_user_config());
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "p2");
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 5000);
    EXPECT_FALSE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::get_data_dir(), elsewhere.string());
}

TEST_F(ConfigTest, SaveOverBrokenFileStartsFromCurrentSettingsAndKeepsTheOldFileAside) {
    // Cut off in the middle of the object, so it cannot be parsed and its "custom" entry cannot be
    // carried into the new file.
    write_text(settings_file(), "{\"custom\": 1,");
    config::GCP_LOCATION.set("asia-southeast1");

    // The location argument "l" wins over the value set in memory above, and the delay of -20 is
    // raised to 0.
    ASSERT_TRUE(config::save_user_config("p", "l", "c", std::nullopt, std::nullopt, std::nullopt, -20));

    json saved = read_json(settings_file());
    EXPECT_FALSE(saved.contains("custom"));
    EXPECT_EQ(saved["location"], "l");
    EXPECT_EQ(saved["tooltip_delay_ms"], 0);
    bool kept_aside = false;
    // The copy's name ends in a part the test does not know, so the folder is searched by prefix.
    // The copy must hold the broken text byte for byte.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("user_settings.json.corrupt-", 0) == 0) {
            kept_aside = read_text(entry.path()) == "{\"custom\": 1,";
        }
    }
    EXPECT_TRUE(kept_aside);
}

// A save updates memory only after the file has been written, so that a failure leaves the
// settings in use as they were.
TEST_F(ConfigTest, FailedSaveReportsAndLeavesMemoryUnchanged) {
    const fs::path blocked = dir / "blocked";
    ASSERT_TRUE(config::set_data_dir(blocked.string()));
    // Putting a plain file where the folder was makes any path below it impossible to open. This
    // fails even for a user who may write everywhere, which removing write permission would not.
    fs::remove_all(blocked);
    write_text(blocked, "a file where the folder was");

    EXPECT_FALSE(config::save_user_config("p", "l", "c", "http://127.0.0.1:3", std::nullopt, false, 10));

    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "drevant");
    EXPECT_EQ(config::GCP_LOCATION.get(), "us-east1");
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), VELMORA_BUILD_OLLAMA_URL);
    EXPECT_TRUE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 500);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[Config] Error saving settings: ", 0), 0u) << log.lines()[0];
    // Something must follow the prefix, so the log line carries a reason and not just the fact of
    // the failure.
    EXPECT_GT(log.lines()[0].size(), std::string("[Config] Error saving settings: ").size());
}

TEST_F(ConfigTest, SetDataDirRefusesAFile) {
    write_text(dir / "plain", "x");
    // A path taken by a plain file cannot become the data folder, and the refusal leaves the
    // current one unchanged.
    EXPECT_FALSE(config::set_data_dir((dir / "plain").string()));
    EXPECT_EQ(config::get_data_dir(), dir.string());
}

TEST_F(ConfigTest, EngineSeesLiveSettings) {
    config::install_engine_settings();
    config::GLOBAL_STYLE_INSTRUCTION.set("Write tersely.");
    config::GCP_PROJECT_ID.set("proj-a");
    config::CACHE_TTL_MINUTES.set(15);
    // The object is fetched once and kept. The URL set further down must show through it, which
    // proves that it reads the settings at each call rather than copying them when installed.
    auto engine = orvex::engine_settings();
    EXPECT_EQ(engine->global_style_instruction(), "Write tersely.");
    EXPECT_EQ(engine->gcp_project_id(), "proj-a");
    EXPECT_EQ(engine->cache_ttl_minutes(), 15);
    EXPECT_EQ(engine->embedding_model(), "text-embedding-004");
    config::OLLAMA_BASE_URL.set("http://127.0.0.1:7");
    EXPECT_EQ(engine->ollama_base_url(), "http://127.0.0.1:7");
}

// ---- Model visibility -----------------------------------------------------------

TEST_F(ConfigTest, VisibilityFileReadRules) {
    struct Case {
        const char* file;
        std::set<std::string> hidden;
        std::string google, local, improve;
    };
    // Before each case: hidden {"old"}, defaults "g0", "Local: l0", "i0".
    const Case cases[] = {
        {R"({"hidden": ["a", "b"], "default_google_model": "g1", "default_local_model": "Local: l1",
             "default_auto_improve_model": "i1"})",
         {"a", "b"},
         "g1",
         "Local: l1",
         "i1"},
        {R"({"default_google_model": "", "default_local_model": "", "default_auto_improve_model": ""})",
         {},
         "g0",
         "",
         ""},
        {R"({"hidden": ["a"], "default_local_model": null, "default_auto_improve_model": null})",
         {"a"},
         "g0",
         "Local: l0",
         "i0"},
        {"{broken", {}, "g0", "Local: l0", "i0"},
        {nullptr, {}, "g0", "Local: l0", "i0"},  // no file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        config::HIDDEN_MODEL_IDS.set({"old"});
        config::DEFAULT_GOOGLE_MODEL.set("g0");
        config::DEFAULT_LOCAL_MODEL.set("Local: l0");
        config::DEFAULT_AUTO_IMPROVE_MODEL.set("i0");
        // Removed first so that the case without a file does not read the one left by the case
        // before it.
        fs::remove(dir / "model_visibility.json");
        if (c.file) write_text(dir / "model_visibility.json", c.file);

        config::load_model_visibility();

        EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), c.hidden);
        EXPECT_EQ(config::DEFAULT_GOOGLE_MODEL.get(), c.google);
        EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), c.local);
        EXPECT_EQ(config::DEFAULT_AUTO_IMPROVE_MODEL.get(), c.improve);
    }
    // Even the broken file logs nothing here, whereas a broken user_settings.json is reported.
    EXPECT_TRUE(log.lines().empty());
}

// A file of the wrong shape is read as far as it can be and kept as it was
// before the next save (the start-up refresh) replaces it.
TEST_F(ConfigTest, VisibilityFileOfTheWrongShapeIsKeptAsideBeforeTheSave) {
    // One case for each kind of mismatch: the top level is no object, the hidden value is no list,
    // a list entry is no text, and a default is no text.
    const std::vector<std::string> files = {
        R"(["gemini-2.5-pro"])",
        R"({"hidden": "gemini-2.5-pro"})",
        R"({"hidden": ["a", 3]})",
        R"({"hidden": [], "default_local_model": 5})",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // Empties the folder so that the copies counted below can come only from this case.
        for (const auto& item : fs::directory_iterator(dir)) fs::remove_all(item.path());
        write_text(dir / "model_visibility.json", file);
        config::load_model_visibility();
        // Loading must leave the file as it is; it is set aside only when a save is about to
        // replace it.
        EXPECT_EQ(read_text(dir / "model_visibility.json"), file);

        ASSERT_TRUE(config::save_model_visibility());
        // The second save finds the well-formed file written by the first, so it must not set
        // another copy aside. That is why exactly one copy is expected.
        ASSERT_TRUE(config::save_model_visibility());
        std::vector<std::string> kept;
        for (const auto& item : fs::directory_iterator(dir)) {
            if (item.path().filename().string().starts_with("model_visibility.json.corrupt-"))
                kept.push_back(read_text(item.path()));
        }
        EXPECT_EQ(kept, std::vector<std::string>{file});
        EXPECT_TRUE(read_json(dir / "model_visibility.json").is_object());
    }
    // The part that could be read was taken.
    write_text(dir / "model_visibility.json", R"({"hidden": ["a", 3]})");
    // The number 3 is skipped and "a" is kept, so one bad entry does not cost the user the rest of
    // the list.
    config::load_model_visibility();
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"a"});

    // A file of the right shape is replaced in place.
    for (const auto& item : fs::directory_iterator(dir)) fs::remove_all(item.path());
    // A null default counts as the right shape, so this file needs no copy.
    write_text(dir / "model_visibility.json", R"({"hidden": ["a"], "default_local_model": null})");
    config::load_model_visibility();
    ASSERT_TRUE(config::save_model_visibility());
    for (const auto& item : fs::directory_iterator(dir))
        EXPECT_EQ(item.path().filename().string().find(".corrupt-"), std::string::npos);
}

TEST_F(ConfigTest, VisibilitySaveWritesIndentTwoAndFallbackCloudDefault) {
    config::HIDDEN_MODEL_IDS.set({"imagen-3", "Local: ü"});
    // An empty cloud default is replaced in the file by "gemini-2.5-flash", while an empty local
    // default is written as it is.
    config::DEFAULT_GOOGLE_MODEL.set("");

    ASSERT_TRUE(config::save_model_visibility());

    const std::string text = read_text(dir / "model_visibility.json");
    // This file is indented by two spaces, unlike the four used for user_settings.json, but
    // escapes non-ASCII characters in the same way.
    EXPECT_NE(text.find("\n  \"hidden\": [\n    \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Local: \\u00fc\""), std::string::npos) << text;
    json saved = read_json(dir / "model_visibility.json");
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hidden", "default_google_model", "default_local_model",
                                              "default_auto_improve_model"}));
    EXPECT_EQ(saved["default_google_model"], "gemini-2.5-flash");
    EXPECT_EQ(saved["default_local_model"], "");

    // Reading it back restores the same catalogue choices.
    config::HIDDEN_MODEL_IDS.set({});
    config::load_model_visibility();
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), (std::set<std::string>{"imagen-3", "Local: ü"}));
}

TEST_F(ConfigTest, VisibilitySaveFailureIsReported) {
    const fs::path blocked = dir / "blocked";
    ASSERT_TRUE(config::set_data_dir(blocked.string()));
    fs::remove_all(blocked);
    write_text(blocked, "x");
    config::HIDDEN_MODEL_IDS.set({"a"});

    // The folder has been replaced by a plain file, so the write fails; the hidden list in memory
    // must survive it.
    EXPECT_FALSE(config::save_model_visibility());

    EXPECT_TRUE(log.contains("[Config] Error saving model visibility: "));
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"a"});
}

TEST_F(ConfigTest, ApplyVisibilityAndDefaultOrder) {
    // Local and cloud models are mixed on purpose, so that filtering, which keeps the order, can
    // be told apart from the later sorting.
    config::ALL_MODEL_OPTIONS.set(
        {"Local: small", "gemini-2.5-pro", "Local: big", "gemini-2.5-flash", "imagen-3"});
    config::HIDDEN_MODEL_IDS.set({"imagen-3", "gemini-2.5-flash"});

    config::apply_model_visibility();
    EXPECT_EQ(config::MODEL_OPTIONS.get(),
              (std::vector<std::string>{"Local: small", "gemini-2.5-pro", "Local: big"}));

    // A hidden default cloud model stays first in the full list only.
    config::DEFAULT_GOOGLE_MODEL.set("gemini-2.5-flash");
    config::DEFAULT_LOCAL_MODEL.set("Local: big");
    // The order becomes default cloud model, other cloud models, default local model, other local
    // models, with the others keeping their relative order. The visible list is the same sequence
    // without the hidden names, and its first entry becomes the current model: gemini-2.5-pro
    // here, because the default gemini-2.5-flash is hidden.
    config::apply_default_model_order();
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(),
              (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3", "Local: big",
                                        "Local: small"}));
    EXPECT_EQ(config::MODEL_OPTIONS.get(),
              (std::vector<std::string>{"gemini-2.5-pro", "Local: big", "Local: small"}));
    EXPECT_EQ(config::CURRENT_GENERATIVE_MODEL.get(), "gemini-2.5-pro");

    // Everything hidden: no visible model, the current one stays.
    config::HIDDEN_MODEL_IDS.set(
        {"Local: small", "gemini-2.5-pro", "Local: big", "gemini-2.5-flash", "imagen-3"});
    // With nothing visible there is no first entry to select, so the current model is kept rather
    // than cleared.
    config::apply_default_model_order();
    EXPECT_TRUE(config::MODEL_OPTIONS.get().empty());
    EXPECT_EQ(config::CURRENT_GENERATIVE_MODEL.get(), "gemini-2.5-pro");
}

// A plain test without the fixture, since the lookup needs only a model name and no data folder. A
// name that is not known gets the default size instead of an error.
TEST(ConfigCatalogue, ContextTokensFallBackForUnknownModels) {
    EXPECT_EQ(config::max_context_tokens("gemini-2.0-flash"), 131072);
    EXPECT_EQ(config::max_context_tokens("Local: anything"), config::DEFAULT_CONTEXT_TOKENS);
}

}  // namespace
