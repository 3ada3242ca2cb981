/*
 * Drives the start-up code against real files in a temporary tree, from claiming the data folder
 * through choosing the first window to crash reset and first-run setup. The fixture points the
 * global configuration at a private data folder, so the settings and token paths resolve there,
 * while the default folder stays a second place that clean-up and reset must also handle. Tests
 * put files in place, call one start-up function, then check its result, the files left behind and
 * the captured log. Because the configuration is shared by the process, it is reset after each
 * test, and inside loops that start more than once.
 */
#include "core/online/startup.h"

#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;
using testkit::write_text;
namespace startup = core::startup;

namespace {

// Each test gets a working folder and an active data folder of its own; the
// default data folder (shared by the whole program) is cleaned after each test.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = root / "work";
        data = root / "data";
        fs::create_directories(work);
        ASSERT_TRUE(config::set_data_dir(data.string()));
    }
    // The error_code overloads keep a failed removal from throwing out of the teardown. Only these
    // two names are cleared, so a test that leaves anything else in the default folder has to
    // remove it itself.
    void TearDown() override {
        config::reset_for_tests();
        std::error_code ec;
        fs::remove(default_dir() / "user_settings.json", ec);
        fs::remove(default_dir() / "token.json", ec);
    }
    static fs::path default_dir() { return config::DATA_DIR(); }
    // Asks the configuration on each call, so the path follows whichever data folder is active at
    // that moment.
    fs::path settings_file() const { return config::USER_CONFIG_FILE.get(); }
    fs::path token_file() const { return config::TOKEN_FILE.get(); }

    // Must stay declared before root, which binds to this object's path when the members are
    // initialised in order.
    testkit::TempDir tmp{"velmora_startup_test_"};
    const fs::path& root = tmp.path();
    fs::path work, data;
};

// ---- One instance per data folder --------------------------------------------------

TEST_F(StartupTest, DataFolderHeldByAnotherInstanceIsLeftUntouched) {
    fs::create_directories(data);
    write_text(data / "user_settings.json", R"({"project_id": "p"})");
    write_text(data / "orvex_history.json", "[]");
    // Pairs each name with its content, so a rewritten file shows up as well as an added or
    // missing one. Sorting is needed because directory iteration has no fixed order.
    auto listing = [&] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::directory_iterator(data))
            files.emplace_back(entry.path().filename().string(), testkit::read_text(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    };
    // Declared outside the inner block so that the claim made after the other lock is gone lives
    // on to the final checks.
    std::vector<support::InstanceLock> mine;
    {
        // The other instance, holding the folder as a running program does.
        support::InstanceLock other(data.string());
        ASSERT_TRUE(other.held());
        // Taken after the other lock is held, so whatever taking that lock leaves in the folder is
        // already part of the baseline.
        const auto before = listing();
        support::LogCapture log;
        EXPECT_FALSE(startup::claim_data_folder(data.string(), mine));
        EXPECT_TRUE(mine.empty());
        EXPECT_TRUE(log.contains("Velmora is already running with this data folder: " + data.string()));
        EXPECT_EQ(listing(), before);
    }
    // Once it has ended the folder is this instance's, claimed once however often asked.
    EXPECT_TRUE(startup::claim_data_folder(data.string(), mine));
    // The trailing dot spells the same folder differently. The claim has to recognise it and
    // succeed without adding a second lock, hence the size of 1 below.
    EXPECT_TRUE(startup::claim_data_folder((data / ".").string(), mine));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(mine[0].held());
    // A further attempt from this same process finds the folder busy, which shows that the stored
    // lock is really in force.
    EXPECT_EQ(support::InstanceLock(data.string()).state(), support::InstanceLock::State::Busy);
}

// ---- Migration and the first window ---------------------------------------------

TEST_F(StartupTest, LegacyCredentialsBecomeSettingsAndOpenTheMainWindow) {
    // The project id in this file must not reach the settings: the saved values come from the
    // migration itself, and only the file's bare name is recorded as the credentials path.
    write_text(work / "credentials.json", R"({"installed": {"project_id": "ignored"}})");
    support::LogCapture log;

    EXPECT_EQ(startup::prepare_start(work), startup::StartTarget::MainWindow);

    const json saved = read_json(settings_file());
    EXPECT_EQ(saved.value("project_id", ""), "drevant");
    EXPECT_EQ(saved.value("location", ""), "us-east1");
    EXPECT_EQ(saved.value("credentials_path", ""), "credentials.json");
    EXPECT_TRUE(log.contains("[System] Detected legacy setup. Migrating to new config format..."));
    EXPECT_TRUE(log.contains("[System] Configuration loaded. Project: drevant"));
}

TEST_F(StartupTest, MigrationLeavesAnExistingSettingsFileAlone) {
    write_text(work / "credentials.json", "{}");
    write_text(settings_file(),
               R"({"project_id": "mine", "location": "europe-west1", "credentials_path": "x.json"})");
    support::LogCapture log;

    // Calling the migration directly shows it declines when settings exist. The full start then
    // has to open the main window from those settings, although credentials.json is still in the
    // working folder.
    EXPECT_FALSE(startup::migrate_legacy_setup(work));
    EXPECT_EQ(startup::prepare_start(work), startup::StartTarget::MainWindow);
    EXPECT_EQ(read_json(settings_file()).value("project_id", ""), "mine");
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "mine");
    EXPECT_FALSE(log.contains("Detected legacy setup"));
    EXPECT_TRUE(log.contains("[System] Configuration loaded. Project: mine"));
}

TEST_F(StartupTest, WithoutReadableSettingsTheWizardRuns) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no file
        bool credentials_dir;  // a folder named credentials.json is no client-secrets file
    };
    const Case cases[] = {
        {"no settings file", nullptr, false},
        {"settings file is not JSON", "{not json", false},
        {"settings file holds a list", "[1, 2]", false},
        {"folder named credentials.json", nullptr, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous round left. The credentials entry may be a folder, so it needs
        // remove_all.
        fs::remove(settings_file());
        fs::remove_all(work / "credentials.json");
        if (c.settings) write_text(settings_file(), c.settings);
        if (c.credentials_dir) fs::create_directories(work / "credentials.json");
        support::LogCapture log;

        EXPECT_EQ(startup::prepare_start(work), startup::StartTarget::Wizard) << c.name;
        EXPECT_TRUE(log.contains("[System] No configuration found. Launching Setup Wizard...")) << c.name;
        EXPECT_FALSE(log.contains("Detected legacy setup")) << c.name;
        // Drops the state this round's start left in the configuration. The data folder must then
        // be set again, or settings_file() would no longer point into the temporary tree in the
        // next round.
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(data.string()));
    }
}

// ---- Leftovers of cut-short saves ---------------------------------------------------

TEST_F(StartupTest, LeftoversOfKilledSavesAreRemovedAtStart) {
    // Partial saves are named with a leading dot, the final file name, then ".tmp-" and twelve hex
    // digits.
    const fs::path active_fresh = data / ".orvex_history.json.tmp-0123456789ab";
    const fs::path shared_fresh = default_dir() / ".user_settings.json.tmp-0123456789ab";
    const fs::path shared_old = default_dir() / ".live_writer.json.tmp-ba9876543210";
    write_text(data / "orvex_history.json", "[]");
    for (const auto& f : {active_fresh, shared_fresh, shared_old}) write_text(f, "partial");
    // Backdated by two hours so that it counts as abandoned, while shared_fresh keeps its current
    // time and must survive.
    fs::last_write_time(shared_old, fs::file_time_type::clock::now() - std::chrono::hours(2));

    startup::remove_unfinished_saves();

    // In the active folder age does not matter: even a partial file written a moment ago goes.
    EXPECT_FALSE(fs::exists(active_fresh));
    EXPECT_FALSE(fs::exists(shared_old));
    // The default folder is not this instance's alone: a recent one may be a save under way.
    EXPECT_TRUE(fs::exists(shared_fresh));
    EXPECT_EQ(testkit::read_text(data / "orvex_history.json"), "[]");
    std::error_code ec;
    // The teardown does not know this name, so it would otherwise stay in the shared default
    // folder for later tests.
    fs::remove(shared_fresh, ec);
}

// ---- Crash handling ---------------------------------------------------------------

TEST_F(StartupTest, CrashQuestionNamesTheError) {
    fakes::ScriptedPrompter prompter;
    // The reply is queued first, because handle_crash asks its question before it returns.
    prompter.answer(false);
    support::LogCapture log;

    startup::handle_crash("boom", prompter);

    // Fatal on purpose: the checks below index the first call and need it to exist.
    ASSERT_EQ(prompter.calls().size(), 1u);
    EXPECT_EQ(prompter.calls()[0].kind, fakes::ScriptedPrompter::Kind::Question);
    EXPECT_EQ(prompter.calls()[0].title, "Crash");
    EXPECT_EQ(prompter.calls()[0].message, "Error: boom\n\nReset configuration and run setup again?");
    EXPECT_TRUE(log.contains("[Critical Error] Application crashed: boom"));
}

TEST_F(StartupTest, CrashResetClearsActiveAndDefaultFoldersOnlyOnYes) {
    const fs::path files[] = {settings_file(), token_file(), default_dir() / "user_settings.json",
                              default_dir() / "token.json"};
    // If both folders were the same, the list would hold duplicates and could not show that each
    // folder is cleared.
    ASSERT_NE(files[0], files[2]) << "the active folder must differ from the default one here";
    // Refusal runs first and must leave all four files. The second round writes them again,
    // agrees, and expects all four gone.
    for (bool yes : {false, true}) {
        for (const auto& f : files) write_text(f, "{}");
        fakes::ScriptedPrompter prompter;
        prompter.answer(yes);
        support::LogCapture log;

        startup::handle_crash("bad window", prompter);

        for (const auto& f : files) EXPECT_EQ(fs::exists(f), !yes) << f << (yes ? " after yes" : " after no");
        EXPECT_EQ(log.contains("[System] Configuration reset. Restart application."), yes);
    }
    // After the reset the next start runs the wizard again.
    EXPECT_EQ(startup::prepare_start(work), startup::StartTarget::Wizard);
}

// Files that are already absent count as deleted, so a reset on a fresh folder still reports
// success.
TEST_F(StartupTest, CrashResetWithNothingToDeleteSucceeds) {
    EXPECT_TRUE(startup::reset_configuration());
}

TEST_F(StartupTest, CrashResetReportsAFileItCouldNotDelete) {
    // A non-empty folder in place of the settings file cannot be removed.
    fs::create_directories(settings_file() / "inner");
    write_text(token_file(), "{}");
    support::LogCapture log;

    // The settings file cannot be removed, yet the token still has to go: one failure makes the
    // result false but does not stop the other deletion.
    EXPECT_FALSE(startup::reset_configuration());
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_TRUE(log.contains("Could not delete"));
    EXPECT_FALSE(log.contains("Configuration reset. Restart application."));
}

// ---- First-run setup ------------------------------------------------------------

TEST_F(StartupTest, CandidatesSkipTheProgramsOwnFiles) {
    // Of these ten names only client_secret.json and second.json qualify. The others are dropped
    // for being the program's own files, for "token" inside the name, for an extension other than
    // lower-case .json, or for a leading dot.
    for (const char* name :
         {"client_secret.json", "token.json", "orvex_state.json", "style_profile.json", "user_settings.json",
          "my_token_backup.json", "notes.txt", "other.JSON", ".hidden.json", "second.json"}) {
        write_text(work / name, "{}");
    }
    fs::create_directories(work / "folder.json");

    auto names = startup::credential_candidates(work);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"client_secret.json", "second.json"}));
    // A folder that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(startup::credential_candidates(root / "missing").empty());
}

// The lookup order is "installed", then "web", then the top level. An empty id or a section that
// is not an object passes on to the next place, and unusable content or a missing file ends as an
// empty string.
TEST_F(StartupTest, ProjectIdFromClientSecrets) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* expected;
    };
    const Case cases[] = {
        {"installed first",
         R"({"project_id": "top", "web": {"project_id": "w"}, "installed": {"project_id": "i"}})", "i"},
        {"web before top level", R"({"project_id": "top", "web": {"project_id": "w"}})", "w"},
        {"top level", R"({"project_id": "top"})", "top"},
        {"empty installed id falls through", R"({"installed": {"project_id": ""}, "project_id": "top"})",
         "top"},
        {"no id", R"({"installed": {"client_id": "c"}})", ""},
        {"non-text id", R"({"project_id": 7})", ""},
        {"installed not an object", R"({"installed": "x", "project_id": "top"})", "top"},
        {"not JSON", "{oops", ""},
        {"a list", "[]", ""},
        {"missing file", nullptr, ""},
    };
    for (const auto& c : cases) {
        const fs::path path = work / "secrets.json";
        // Without this the missing-file case would read the secrets written by the round before
        // it.
        fs::remove(path);
        if (c.content) write_text(path, c.content);
        EXPECT_EQ(startup::project_id_from_client_secrets(path), c.expected) << c.name;
    }
}

TEST_F(StartupTest, OfflineSetupWritesEmptyCloudSettings) {
    ASSERT_TRUE(startup::save_offline_setup());
    const json saved = read_json(settings_file());
    // The fallback "x" tells a stored empty string from a missing key, which would yield "x" and
    // fail.
    EXPECT_EQ(saved.value("project_id", "x"), "");
    EXPECT_EQ(saved.value("location", "x"), "");
    EXPECT_EQ(saved.value("credentials_path", "x"), "");
    // Empty cloud values still load as a valid configuration, so offline setup counts as
    // configured.
    EXPECT_TRUE(config::load_user_config());
    EXPECT_EQ(config::CREDENTIALS_FILE.get(), "");
}

TEST_F(StartupTest, CloudSetupValidatesSavesAndDropsTheOldToken) {
    using Outcome = startup::CloudSetupOutcome;
    write_text(token_file(), R"({"token": "old"})");

    // Values made only of blanks count as empty. These three rejected calls must neither write
    // settings nor touch the old token.
    EXPECT_EQ(startup::save_cloud_setup("  ", "p", "r"), Outcome::NoCredentials);
    EXPECT_EQ(startup::save_cloud_setup("c.json", "p", " \t"), Outcome::MissingDetails);
    EXPECT_EQ(startup::save_cloud_setup("c.json", "", "r"), Outcome::MissingDetails);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(fs::exists(token_file()));

    // Surrounding blanks and the newline are trimmed before saving, so " proj-1 " is stored as
    // "proj-1". Only this successful save removes the token.
    EXPECT_EQ(startup::save_cloud_setup(" /x/c.json ", " proj-1 ", " europe-west4\n"), Outcome::Saved);
    const json saved = read_json(settings_file());
    EXPECT_EQ(saved.value("project_id", ""), "proj-1");
    EXPECT_EQ(saved.value("location", ""), "europe-west4");
    EXPECT_EQ(saved.value("credentials_path", ""), "/x/c.json");
    EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(StartupTest, CloudSetupKeepsTheTokenWhenTheSaveFails) {
    write_text(token_file(), R"({"token": "old"})");
    fs::create_directories(settings_file() / "inner");  // cannot be replaced by a file

    // The token may be dropped only once the new settings are written; deleting it first would
    // lose it here while the old setup stays in place.
    EXPECT_EQ(startup::save_cloud_setup("c.json", "p", "r"), startup::CloudSetupOutcome::SaveFailed);
    EXPECT_TRUE(fs::exists(token_file()));
}

}  // namespace
