/*
 * Saves and refreshes general settings against temporary folders and compares the returned
 * message, the live config, the files written and the order of side effects. A form is filled from
 * the config in force, changed field by field and handed to core::save_general_settings or
 * core::refresh_region along with a set of hooks. The fixture's hooks append their names to one
 * vector, so a test can read the sequence of steps from it. The config is shared by the whole
 * process, so the fixture resets it before and after a test. A save also writes into the default
 * data folder, outside the temporary root, and that file has to be removed separately.
 */
#include "core/preferences/general_settings.h"

#include "core/online/startup.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "fakes/test_files.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;
using testkit::read_text;
using Kind = core::SettingsMessage::Kind;

// Compared in full, line break included, after a save that keeps the data folder as it was, so the
// restart hint is part of the success text without a move too.
const char* const SAVED_TEXT =
    "Settings updated.\nYou may need to restart the app for data directory changes to fully apply.";

class GeneralSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset puts the data folder back to the default one, so it has to come before
        // set_data_dir; the other way round it would undo the switch to the temporary folder.
        config::reset_for_tests();
        active = root.path() / "active";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to save
        // settings while some other folder is in force.
        ASSERT_TRUE(config::set_data_dir(active.string()));
        // Reads the flag through this on each call, so a test can make the state write fail by
        // changing state_saves_work after SetUp. The error string is left untouched.
        hooks.save_state = [this](std::string*) {
            calls.push_back("save_state");
            return state_saves_work;
        };
        hooks.on_save = [this] { calls.push_back("on_save"); };
        hooks.on_refresh_models = [this] { calls.push_back("refresh"); };
    }
    void TearDown() override {
        // Start-up's settings file lives in the default folder, shared by the whole program.
        std::error_code ec;
        // The error_code overload keeps a filesystem error from escaping TearDown as an exception.
        // Removing a file that was not written is no error, so tests that stop before the save
        // need no special case.
        fs::remove(default_settings(), ec);
        config::reset_for_tests();
    }

    // DATA_DIR() is the default folder and does not follow set_data_dir, whereas get_data_dir()
    // gives the folder in force.
    static fs::path default_settings() { return fs::path(config::DATA_DIR()) / "user_settings.json"; }

    // Starts from the values in force, so a test changes just the fields it is about. The address
    // gets a known value that the save and reload tests look for in the file and in the config.
    core::GeneralSettingsForm form() const {
        core::GeneralSettingsForm values = core::current_general_settings();
        values.ollama_url = "http://127.0.0.1:11500";
        return values;
    }

    testkit::TempDir root{"velmora_general_settings_"};
    fs::path active;
    core::GeneralSettingsHooks hooks;
    std::vector<std::string> calls;
    bool state_saves_work = true;
    // Captures log lines from before SetUp until the fixture is destroyed, so the line of a failed
    // write can be looked up after the save.
    support::LogCapture log;
};

// The form holds text throughout: a stored false becomes "Off" and 1200 becomes "1200". An empty
// stored region is shown as us-central1.
TEST_F(GeneralSettingsTest, FieldsStartFromTheStoreAndAnUnknownRegionGoesFirst) {
    config::GCP_PROJECT_ID.set("proj");
    config::GCP_LOCATION.set("");
    config::TOOLTIP_ENABLED.set(false);
    config::TOOLTIP_DELAY_MS.set(1200);
    const core::GeneralSettingsForm values = core::current_general_settings();
    EXPECT_EQ(values.project_id, "proj");
    EXPECT_EQ(values.region, "us-central1");
    EXPECT_EQ(values.data_dir, active.string());
    EXPECT_EQ(values.tooltips, "Off");
    EXPECT_EQ(values.delay, "1200");

    // A listed region returns the stored list unchanged, without a second entry for it. An
    // unlisted one is put in front, so the result is one entry longer.
    const std::vector<std::string> known = core::region_choices("europe-west1");
    EXPECT_EQ(known, config::VERTEX_REGIONS.get());
    const std::vector<std::string> typed = core::region_choices("mars-north1");
    ASSERT_EQ(typed.size(), known.size() + 1);
    EXPECT_EQ(typed.front(), "mars-north1");
}

// Whole numbers are held to the range 0 to 5000, so 9000 gives 5000 and -3 gives 0. Text that is
// no whole number gives 500; 12.5 belongs there and is not cut to 12. Blanks around a number are
// ignored and an underscore between digits is accepted, so 1_000 is read as 1000.
TEST_F(GeneralSettingsTest, DelayAndTooltipFieldsAreReadAsTheDialogSays) {
    const std::pair<const char*, int> delays[] = {{"9000", 5000},  {"-3", 0},      {"abc", 500},
                                                  {"", 500},       {" 250 ", 250}, {"0", 0},
                                                  {"1_000", 1000}, {"12.5", 500},  {"5000", 5000}};
    for (const auto& [entry, expected] : delays) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(core::tooltip_delay_from_text(entry), expected);
    }
    // Case and surrounding blanks do not matter.
    EXPECT_TRUE(core::tooltips_on(" ON "));
    EXPECT_TRUE(core::tooltips_on("on"));
    EXPECT_FALSE(core::tooltips_on("Off"));
}

// Three blanks count as empty, so the address is trimmed before it is checked. The check comes
// ahead of the state hook and of every field: the form's project id is not applied, and the config
// keeps the value it has after a reset.
TEST_F(GeneralSettingsTest, EmptyServerAddressChangesNothing) {
    core::GeneralSettingsForm values = form();
    values.ollama_url = "   ";
    values.project_id = "other";
    const core::SettingsMessage message = core::save_general_settings(values, hooks);
    EXPECT_EQ(message, (core::SettingsMessage{Kind::Error, "Error", "Ollama URL cannot be empty.", false}));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "drevant");
    EXPECT_FALSE(fs::exists(active / "user_settings.json"));
}

// The state is written before anything changes, the settings land in the
// active folder and in the one start-up reads, and only then is the rebuild called.
TEST_F(GeneralSettingsTest, SaveRecordsTheFieldsThenRebuilds) {
    core::GeneralSettingsForm values = form();
    // These inputs each take a conversion: the project id loses its blanks, the unlisted region is
    // kept as typed, "Off" becomes false and 9000 is cut to 5000.
    values.project_id = "  my-proj ";
    values.region = "mars-north1";
    values.tooltips = "Off";
    values.delay = "9000";
    const core::SettingsMessage message = core::save_general_settings(values, hooks);
    EXPECT_EQ(message, (core::SettingsMessage{Kind::Info, "Saved", SAVED_TEXT, true}));
    // The exact list also shows that a save does not call the model refresh hook.
    EXPECT_EQ(calls, (std::vector<std::string>{"save_state", "on_save"}));

    const json saved = read_json(active / "user_settings.json");
    EXPECT_EQ(saved["project_id"], "my-proj");
    EXPECT_EQ(saved["location"], "mars-north1");
    EXPECT_EQ(saved["ollama_url"], "http://127.0.0.1:11500");
    EXPECT_EQ(saved["data_dir"], active.string());
    EXPECT_EQ(saved["tooltip_enabled"], false);
    EXPECT_EQ(saved["tooltip_delay_ms"], 5000);
    // Both files hold the same values, data_dir included, which is how a start that reads the
    // default folder learns of the active one.
    EXPECT_EQ(read_json(default_settings()), saved);
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 5000);
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:11500");
    EXPECT_EQ(core::region_choices(config::GCP_LOCATION.get()).front(), "mars-north1");
}

TEST_F(GeneralSettingsTest, FailedSettingsWriteShowsAnErrorNotSaved) {
    fs::create_directories(active / "user_settings.json");  // no file can replace a folder
    const core::SettingsMessage message = core::save_general_settings(form(), hooks);
    EXPECT_EQ(message.kind, Kind::Error);
    EXPECT_EQ(message.title, "Error");
    // With a start position of 0, rfind can match at the very beginning alone, so this is a prefix
    // check. What follows the line break depends on the system, so the next check asks just that
    // something is there.
    EXPECT_EQ(message.text.rfind("Failed to save settings:\n", 0), 0u) << message.text;
    EXPECT_GT(message.text.size(), std::string("Failed to save settings:\n").size());
    EXPECT_FALSE(message.close_dialog);
    // The changes are in force for this run all the same.
    EXPECT_EQ(calls, (std::vector<std::string>{"save_state", "on_save"}));
    EXPECT_TRUE(log.contains("[Config] Error saving settings: "));
}

// The reload after a save reads the state file back, so changes it does not hold would be lost.
TEST_F(GeneralSettingsTest, FailedStateWriteStopsTheSave) {
    state_saves_work = false;
    core::GeneralSettingsForm values = form();
    // This folder does not exist yet, so its absence at the end shows that the save stopped before
    // the move had begun.
    values.data_dir = (root.path() / "elsewhere").string();
    const core::SettingsMessage message = core::save_general_settings(values, hooks);
    EXPECT_EQ(message.kind, Kind::Error);
    EXPECT_EQ(message.text.rfind("Failed to save the workspace:\n", 0), 0u) << message.text;
    // The rebuild hook is missing from the list: it is not reached once the state write has
    // failed.
    EXPECT_EQ(calls, (std::vector<std::string>{"save_state"}));
    EXPECT_EQ(config::get_data_dir(), active.string());
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
}

TEST_F(GeneralSettingsTest, FolderThatCannotBeMadeStopsTheSave) {
    // A plain file cannot have children, so making plain/data fails for any user, with no need to
    // alter permissions.
    testkit::write_text(root.path() / "plain", "a file");
    core::GeneralSettingsForm values = form();
    values.project_id = "changed";
    values.data_dir = (root.path() / "plain" / "data").string();
    const core::SettingsMessage message = core::save_general_settings(values, hooks);
    EXPECT_EQ(message.kind, Kind::Error);
    EXPECT_EQ(message.text.rfind("Failed to update data directory:\n", 0), 0u) << message.text;
    // The state was written before the folder was tried, but the rebuild is not called. The
    // project id is set ahead of the folder step, which is why it stays changed in the config
    // while no settings file appears.
    EXPECT_EQ(calls, (std::vector<std::string>{"save_state"}));
    EXPECT_EQ(config::get_data_dir(), active.string());
    EXPECT_FALSE(fs::exists(active / "user_settings.json"));
    // In force for this run, unsaved.
    EXPECT_EQ(config::GCP_PROJECT_ID.get(), "changed");
}

// A move copies the data files the new folder lacks, keeping their times; the
// next start reads the default folder's settings file and lands in the new folder.
TEST_F(GeneralSettingsTest, MoveCopiesMissingFilesAndTheNextStartUsesTheNewFolder) {
    // Two days back is far enough from the time of the copy that an equal time on the target can
    // have come from the source file alone.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    std::vector<std::string> names;
    // The names come from the list the copy itself works by, so a name added there is covered here
    // without a change.
    for (const char* name : core::DATA_FOLDER_FILES) {
        names.push_back(name);
        testkit::write_text(active / name, std::string("old ") + name);
        fs::last_write_time(active / name, old_time);
    }
    testkit::write_text(active / "notes.txt", "not a data file");
    const fs::path target = root.path() / "moved" / "data";
    fs::create_directories(target);
    // Already in the target, so the copy has to leave this file alone instead of overwriting it.
    testkit::write_text(target / "token.json", "the new folder's own token");
    // Replaces the fixture's hook and writes fresh state in the middle of the save. The copy has
    // to come after the hook: if it ran first, the target would hold "old orvex_state.json" and
    // the later check on its contents would fail.
    hooks.save_state = [this](std::string*) {
        testkit::write_text(active / "orvex_state.json", "state at the save");
        fs::last_write_time(active / "orvex_state.json",
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        return true;
    };

    core::GeneralSettingsForm values = form();
    values.data_dir = target.string();
    EXPECT_EQ(core::save_general_settings(values, hooks).title, "Saved");

    EXPECT_EQ(config::get_data_dir(), target.string());
    // The path of the state file follows the data folder, so later state writes go to the new
    // place.
    EXPECT_EQ(config::STATE_FILE.get(), (target / "orvex_state.json").string());
    EXPECT_EQ(read_text(target / "token.json"), "the new folder's own token");
    EXPECT_EQ(read_text(target / "orvex_state.json"), "state at the save");
    EXPECT_FALSE(fs::exists(target / "notes.txt"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // These three do not carry the old contents after the move: the token was in the target
        // already, the settings file is rewritten by the save, and the state comes from the hook.
        if (name == "token.json" || name == "user_settings.json" || name == "orvex_state.json") continue;
        EXPECT_EQ(read_text(target / name), "old " + name);
        EXPECT_EQ(fs::last_write_time(target / name), old_time);
    }
    // The moved settings file took the save's values; the old folder's copy is as it was.
    EXPECT_EQ(read_json(target / "user_settings.json")["data_dir"], target.string());
    EXPECT_EQ(read_text(active / "user_settings.json"), "old user_settings.json");
    EXPECT_EQ(read_json(default_settings())["data_dir"], target.string());

    // Stands in for a new start. Checking for the default folder first shows that the switch below
    // comes from load_user_config and is not left over from the save.
    config::reset_for_tests();
    ASSERT_EQ(config::get_data_dir(), config::DATA_DIR());
    EXPECT_TRUE(config::load_user_config());
    EXPECT_EQ(config::get_data_dir(), target.string());
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:11500");
}

TEST_F(GeneralSettingsTest, SameFolderSpelledOtherwiseCopiesNothing) {
    testkit::write_text(active / "orvex_history.json", "[]");
    core::GeneralSettingsForm values = form();
    // Gives the active path with "/./" at its end: different text, same folder. The save
    // recognises it, and both the config and the file keep the plain spelling.
    values.data_dir = (active / "." / "").string();
    EXPECT_EQ(core::save_general_settings(values, hooks).title, "Saved");
    EXPECT_EQ(config::get_data_dir(), active.string());
    EXPECT_EQ(read_json(active / "user_settings.json")["data_dir"], active.string());
}

// Gives the permission bits alone; the mask drops the file type and the set-id and sticky bits. If
// stat fails, the check reports it and the result is 0, as the struct starts zeroed.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST_F(GeneralSettingsTest, CopiedTokenStaysOwnerOnlyAndOtherFilesKeepTheirMode) {
    const fs::path target = root.path() / "target";
    fs::create_directories(target);
    struct Case {
        const char* name;
        mode_t source_mode;
        mode_t expected_mode;
    };
    const Case cases[] = {
        {"token.json", 0600, 0600}, {"style_profile.json", 0640, 0640}, {"orvex_history.json", 0644, 0644}};
    for (const Case& c : cases) {
        testkit::write_text(active / c.name, "{}");
        // chmod is not narrowed by the umask, so the source has exactly the mode from the table
        // wherever the test runs.
        ASSERT_EQ(::chmod((active / c.name).c_str(), c.source_mode), 0);
    }
    const std::vector<std::string> copied = core::copy_missing_data_files(active, target);
    // The result names the files that were copied, and the comparison covers their order as well.
    EXPECT_EQ(copied, (std::vector<std::string>{"token.json", "style_profile.json", "orvex_history.json"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mode_of(target / c.name), c.expected_mode);
    }

    // A token the user left readable to others is not spread further.
    const fs::path second = root.path() / "second";
    fs::create_directories(second);
    ASSERT_EQ(::chmod((active / "token.json").c_str(), 0644), 0);
    core::copy_missing_data_files(active, second);
    EXPECT_EQ(mode_of(second / "token.json"), 0600u);
}

TEST_F(GeneralSettingsTest, RegionRefreshRecordsTheRegionAndFetchesModels) {
    config::GCP_PROJECT_ID.set("kept-project");
    core::GeneralSettingsForm values = form();
    values.project_id = "";
    // The region is trimmed before it is recorded. The blank project id does not erase the stored
    // one, and the address typed in the form is not taken over, so the file gets the address from
    // the config.
    values.region = " europe-west4 ";
    values.ollama_url = "http://not-recorded:1";
    const core::SettingsMessage message = core::refresh_region(values, hooks);
    EXPECT_EQ(message,
              (core::SettingsMessage{Kind::Info, "Refresh",
                                     "Region updated. Fetching models for this region\u2026 Check the "
                                     "model dropdown after it finishes.",
                                     false}));
    // A refresh calls neither the state hook nor the rebuild hook.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh"}));
    EXPECT_EQ(config::GCP_LOCATION.get(), "europe-west4");
    const json saved = read_json(active / "user_settings.json");
    EXPECT_EQ(saved["project_id"], "kept-project");
    EXPECT_EQ(saved["location"], "europe-west4");
    EXPECT_EQ(saved["ollama_url"], config::OLLAMA_BASE_URL.get());
    EXPECT_NE(config::OLLAMA_BASE_URL.get(), "http://not-recorded:1");

    // A folder in place of the settings file makes the write fail, and the refresh then reports an
    // error.
    fs::remove(active / "user_settings.json");
    fs::create_directories(active / "user_settings.json");
    EXPECT_EQ(core::refresh_region(values, hooks).kind, Kind::Error);
}

}  // namespace

namespace {

// Another instance on the new folder: nothing is copied there and the folder stays.
TEST_F(GeneralSettingsTest, FolderHeldByAnotherInstanceIsNotTaken) {
    testkit::write_text(active / "orvex_history.json", "[]");
    const fs::path target = root.path() / "busy";
    std::vector<std::string> claimed;
    // The fixture sets no claim hook, and the moves in the other tests work without one. This one
    // notes the folder it is asked about and refuses it.
    hooks.claim_folder = [&](const std::string& folder) {
        claimed.push_back(folder);
        return false;
    };
    core::GeneralSettingsForm values = form();
    values.data_dir = target.string();
    const core::SettingsMessage message = core::save_general_settings(values, hooks);
    EXPECT_EQ(message.kind, Kind::Error);
    EXPECT_EQ(message.text,
              "Failed to update data directory:\n" + core::startup::already_running_message(target.string()));
    // Asked once, with the path of the new folder and not of the current one. The state hook has
    // run by then, so a refusal comes after the state write but before the folder changes.
    EXPECT_EQ(claimed, std::vector<std::string>{target.string()});
    EXPECT_EQ(config::get_data_dir(), active.string());
    EXPECT_FALSE(fs::exists(target / "orvex_history.json"));
    EXPECT_EQ(calls, (std::vector<std::string>{"save_state"}));

    // The folder it already is needs no claim.
    values.data_dir = active.string();
    // The hook still refuses whatever it is asked, so the success and the unchanged count both
    // show that it was not called.
    EXPECT_EQ(core::save_general_settings(values, hooks).title, "Saved");
    EXPECT_EQ(claimed.size(), 1u);
}

}  // namespace
