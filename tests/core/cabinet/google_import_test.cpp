/*
 * Checks how Gmail and Drive content becomes cabinet entries and how Drive-linked entries are
 * refreshed later. The first tests call text and import functions directly, with a lambda in place
 * of the download. The fixture then runs the real services against a fake Google server on
 * loopback: a refresh reads the link stored in the entry, renews the expired token, downloads the
 * text and rewrites the entry. Failures must leave the entry as it was and explain themselves in
 * the log without showing the token.
 */
#include "core/cabinet/google_import.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/fake_google.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using connectors::DownloadStatus;
using connectors::DriveDownload;
using connectors::DriveFile;

constexpr const char* DOC = "application/vnd.google-apps.document";
constexpr const char* FORM = "application/vnd.google-apps.form";
// The fake server is built with this token, and tests look for it both in the request header and
// in the log.
const std::string ACCESS = "ya29.fresh-access";

// The name attribute stands in single quotes, so an apostrophe in a file name would end it early.
// It is written as &apos; and turned back on reading, which makes "Bob's plan" survive the round
// trip.
TEST(GoogleImportTexts, NameAttributesRoundTripTheirQuote) {
    EXPECT_EQ(orvex::markup::escape_attribute("Bob's 'plan'"), "Bob&apos;s &apos;plan&apos;");
    const std::string entry = core::drive_entry_content("Bob's plan", "text", "id1", DOC);
    EXPECT_EQ(entry,
              "<SourceDoc name='Bob&apos;s plan'>\ntext\n</SourceDoc>\n"
              "<SourcePath>gdrive://id1:application/vnd.google-apps.document</SourcePath>");
    EXPECT_EQ(core::source_doc_name(entry), "Bob's plan");
    // This reader accepts SourceDoc elements alone; another element gives no value even though it
    // has a name.
    EXPECT_EQ(core::source_doc_name("<SourceFile name='x'>"), std::nullopt);
    // The mail import's save name is escaped the same way.
    const std::string mail = core::gmail_entry_content("Bob's 'inbox'", "From: a");
    EXPECT_EQ(mail, "<SourceDoc name='Bob&apos;s &apos;inbox&apos;'>\nFrom: a\n</SourceDoc>");
    EXPECT_EQ(core::source_doc_name(mail), "Bob's 'inbox'");
    EXPECT_EQ(core::element_name_attribute("<SourceTable name='Q1&apos;s'>\n", "SourceTable"), "Q1's");
}

TEST(GoogleImportTexts, DialogFieldsAndAnswers) {
    struct Limit {
        const char* text;
        std::optional<int> value;
    };
    // Blanks around the number are allowed, but the rest must be one whole number: "2.5" and "3 0"
    // are refused instead of being read as 2 or 3.
    for (const Limit& c : {Limit{" 20 ", 20}, Limit{"50", 50}, Limit{"ten", std::nullopt},
                           Limit{"2.5", std::nullopt}, Limit{"", std::nullopt}, Limit{"3 0", std::nullopt}}) {
        EXPECT_EQ(core::parse_email_limit(c.text), c.value) << c.text;
    }
    // A name made of blanks alone counts as empty and gets the default.
    EXPECT_EQ(core::gmail_save_name("   "), "Gmail_Import");
    EXPECT_EQ(core::gmail_save_name(" Mine "), "Mine");
    // A model may wrap its answer in backticks although the request forbids it, so they are
    // stripped together with the outer blanks.
    EXPECT_EQ(core::clean_query_answer("  ```is:unread from:ada```\n"), "is:unread from:ada");
    EXPECT_EQ(core::query_helper_request("Do it.", "mail from Ada"),
              "Do it.\n\nUser Request: mail from Ada\n\nONLY reply with the final query string, nothing "
              "else. No markdown backticks, no explanations.");
    EXPECT_EQ(core::drive_file_label(DriveFile{"1", std::nullopt, "text/plain", ""}), "Unknown (text/plain)");
    EXPECT_EQ(core::drive_file_label(DriveFile{"1", "a.txt", "text/plain", ""}), "a.txt (text/plain)");
}

// Keys are numbered within one import run: the second "Notes" becomes "Drive: Notes (2)". A key
// left by an earlier run is overwritten instead, as happens to "Drive: Old".
TEST(GoogleImportTexts, DriveImportNumbersNamesakesAndSkipsFailures) {
    orvex::FileCabinet cabinet;
    cabinet.set("Drive: Old", "earlier import");
    const std::vector<DriveFile> records = {
        {"a", "Notes", DOC, ""},           {"b", "Notes", "text/plain", ""},  {"c", "Survey", FORM, ""},
        {"d", "Errata", "text/plain", ""}, {"e", "Broken", "text/plain", ""}, {"f", "Old", "text/plain", ""},
    };
    std::vector<std::string> asked;
    // The status alone decides whether a file is imported. File d is ok although its text starts
    // with "Error", so it is stored; c and e carry a message in place of text and are skipped.
    auto download = [&](const std::string& id, const std::string& mime) -> DriveDownload {
        asked.push_back(id);
        if (id == "c")
            return {DownloadStatus::unsupported, "[GDrive] Unsupported Google Workspace format: " + mime};
        if (id == "d") return {DownloadStatus::ok, "Error: the file's own first word"};
        if (id == "e") return {DownloadStatus::failed, "Error downloading: 500"};
        return {DownloadStatus::ok, "text of " + id};
    };
    const auto keys =
        core::import_drive_files(cabinet, records, {"a", "b", "c", "d", "e", "f", "zz"}, download);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Drive: Notes", "Drive: Notes (2)", "Drive: Errata", "Drive: Old"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}))
        << "an id without a record is skipped";
    // The number goes into the key alone; the name inside the entry stays "Notes".
    EXPECT_EQ(
        cabinet.get("Drive: Notes (2)"),
        "<SourceDoc name='Notes'>\ntext of b\n</SourceDoc>\n<SourcePath>gdrive://b:text/plain</SourcePath>");
    EXPECT_FALSE(cabinet.contains("Drive: Survey"));
    EXPECT_FALSE(cabinet.contains("Drive: Broken"));
    EXPECT_EQ(cabinet.get("Drive: Old"), core::drive_entry_content("Old", "text of f", "f", "text/plain"))
        << "an existing key is overwritten";

    // The same file again overwrites its entry.
    const auto again = core::import_drive_files(cabinet, records, {"a"}, download);
    EXPECT_EQ(again, std::vector<std::string>{"Drive: Notes"});
    // Four entries are left: Notes, Notes (2), Errata and Old.
    EXPECT_EQ(cabinet.size(), 4u);
}

// Ticks belong to one result list. File "a" is in the second list too, yet its earlier tick must
// not carry over.
TEST(GoogleImportTexts, SearchStateForgetsTicksOnANewSearch) {
    core::DriveSearchState state;
    state.set_results(
        {{"a", "A", "text/plain", ""}, {"b", "B", "text/plain", ""}, {"c", "C", "text/plain", ""}});
    state.set_ticked("c", true);
    state.set_ticked("a", true);
    state.set_ticked("b", true);
    state.set_ticked("b", false);
    EXPECT_EQ(state.ticked_ids(), (std::vector<std::string>{"a", "c"})) << "in list order";
    state.set_results({{"a", "A", "text/plain", ""}});
    EXPECT_TRUE(state.ticked_ids().empty());
}

// The refresh of Drive-linked entries through the services, against Google's
// token endpoint and Drive on loopback, with a stored token that has expired.
class DriveRefreshTest : public ::testing::Test {
  protected:
    // The data directory and the Drive address are set before the AppCore is built, so the
    // services start out with the test's values. The process id in the directory name keeps
    // parallel test processes apart.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velmora-drive-refresh-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        config::set_data_dir(dir.string());
        ASSERT_TRUE(google.start());
        setenv("VELMORA_DRIVE_URL", google.base_url().c_str(), 1);
        auth_manager::GoogleCredentials::Fields fields;
        fields.token = "ya29.expired-access";
        fields.refresh_token = "refresh-1";
        fields.token_uri = google.token_uri();
        fields.client_id = "client";
        fields.client_secret = "secret";
        // An expiry one hour in the past makes the stored token unusable, so a Drive request has
        // to fetch a new one first.
        fields.expiry = auth_manager::Clock::now() - std::chrono::hours(1);
        credentials = std::make_shared<auth_manager::GoogleCredentials>(fields);

        core::AppCoreOptions options;
        // Reads signed_in on each call, so a test can sign the user out after the services have
        // started.
        options.sign_in = [this] { return signed_in ? credentials : nullptr; };
        options.discover_at_start = false;
        options.history_save_delay = std::chrono::milliseconds(5);
        services = std::make_unique<core::AppCore>(std::move(options));
        services->build_services();
        services->start();
        services->set_connected(true);
        // Counts the requests to the tool windows to re-read their sources; a failed refresh must
        // not add to it.
        syncs = services->imports().sync_windows.connect([this] { ++synced; });
    }
    // The connection is cut and the services are destroyed before the environment and the settings
    // are reset, so no running service sees them change.
    void TearDown() override {
        syncs.disconnect();
        services.reset();
        unsetenv("VELMORA_DRIVE_URL");
        config::reset_for_tests();
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    bool refresh(const std::string& key) { return services->execution().refresh(key); }

    fs::path dir;
    fakes::FakeGoogle google{ACCESS};
    std::shared_ptr<auth_manager::GoogleCredentials> credentials;
    bool signed_in = true;
    std::unique_ptr<core::AppCore> services;
    support::Connection syncs;
    int synced = 0;
};

TEST_F(DriveRefreshTest, ADriveEntryIsExportedOnceAndKeepsItsNameLinkAndFlag) {
    // The id holds a slash and the text starts with "Error". The id must be escaped in the request
    // path, and the text must be stored as content and not taken for a failure.
    google.add_file(
        {"doc/1", "Bob's notes", DOC, "2025-01-01T00:00:00Z", "Error is the first word here.", false});
    const std::string link = "\n<SourcePath>gdrive://doc/1:" + std::string(DOC) + "</SourcePath>";
    cabinet().set("Drive: Bob's notes", "<SourceDoc name='Bob&apos;s notes'>\nold\n</SourceDoc>" + link +
                                            "\n<AutoRefresh>True</AutoRefresh>");
    support::LogCapture log;
    ASSERT_TRUE(refresh("Drive: Bob's notes"));
    EXPECT_EQ(cabinet().get("Drive: Bob's notes"),
              "<SourceDoc name='Bob&apos;s notes'>\nError is the first word here.\n</SourceDoc>" + link +
                  "\n<AutoRefresh>True</AutoRefresh>");
    EXPECT_TRUE(log.lines().empty());
    const auto exports = google.export_requests();
    ASSERT_EQ(exports.size(), 1u);
    // rfind with position 0 tests for a prefix. The slash in "doc/1" arrives as %2F, since a bare
    // slash would add a level to the path.
    EXPECT_EQ(exports[0].target.rfind("/drive/v3/files/doc%2F1/export?", 0), 0u) << exports[0].target;
    EXPECT_EQ(exports[0].header("Authorization"), "Bearer " + ACCESS) << "the expired token was refreshed";
    // One token request and one export show that a refresh does not repeat its work.
    EXPECT_EQ(google.token_requests().size(), 1u);
    EXPECT_EQ(synced, 1) << "the tool windows re-read their sources";

    // Without a name of its own the entry becomes a "Google Drive Document".
    cabinet().set("bare", "<Body>\nx\n</Body>" + link);
    ASSERT_TRUE(refresh("bare"));
    EXPECT_EQ(cabinet().get("bare")->rfind("<SourceDoc name='Google Drive Document'>\n", 0), 0u);
}

TEST_F(DriveRefreshTest, FailedDownloadsLeaveTheEntryAndSayWhy) {
    google.add_file({"form1", "Survey", FORM, "", "", false});
    // Each row gives the link, the state of the session, the expected log lines and the number of
    // Drive requests. The first three rows expect none, as the refresh has to stop before it
    // contacts Drive.
    struct Case {
        const char* name;
        std::string link;
        bool signed_in;
        bool online;
        // Expected beginnings of the log lines, in order; what follows them is not compared.
        std::vector<std::string> lines;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"form",
         std::string("gdrive://form1:") + FORM,
         true,
         true,
         {"[Refresh] Failed to download from GDrive: [GDrive] Unsupported Google Workspace format: " +
          std::string(FORM)},
         0},
        {"not signed in",
         "gdrive://x:text/plain",
         false,
         true,
         {"[Refresh] Failed to download from GDrive: "},
         0},
        {"offline",
         "gdrive://x:text/plain",
         true,
         false,
         {"[Refresh] Skipped k: No internet connection for Google Drive refresh."},
         0},
        {"missing file",
         "gdrive://gone:text/plain",
         true,
         true,
         {"[GDrive] An error occurred downloading file gone: 404 Not Found. ",
          "[Refresh] Failed to download from GDrive: Error downloading: 404 Not Found. "},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the rows, so its records are cleared for the request count to
        // cover one row.
        google.http().clear_requests();
        signed_in = c.signed_in;
        services->set_connected(c.online);
        const std::string entry =
            "<SourceDoc name='k'>\nold\n</SourceDoc>\n<SourcePath>" + c.link + "</SourcePath>";
        cabinet().set("k", entry);
        support::LogCapture log;
        EXPECT_FALSE(refresh("k"));
        EXPECT_EQ(cabinet().get("k"), entry);
        const auto lines = log.lines();
        // An ASSERT, because the loop below uses one index for both lists.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        size_t drive_requests = google.export_requests().size() + google.download_requests().size();
        EXPECT_EQ(drive_requests, c.requests);
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(ACCESS), std::string::npos);
            // Matches the client secret set in SetUp, which must stay out of the log like the
            // token.
            EXPECT_EQ(line.find("secret"), std::string::npos);
        }
    }
    // Checked once after the last row: no failure in the table may have told the windows to
    // re-read.
    EXPECT_EQ(synced, 0);
}

TEST_F(DriveRefreshTest, TheTokenNeverReachesTheConsole) {
    // The scripted reply echoes the token in its error body, and the refresh logs such bodies.
    // Both log lines could repeat it, so the token has to be replaced by "[redacted]" before they
    // are written.
    google.http().script(
        "GET", "/drive/v3/files",
        fakes::Reply::text("{\"error\": \"bad header Authorization: Bearer " + ACCESS + "\"}", 403));
    cabinet().set("k",
                  "<SourceDoc name='k'>\nold\n</SourceDoc>\n<SourcePath>gdrive://x:text/plain</SourcePath>");
    support::LogCapture log;
    EXPECT_FALSE(refresh("k"));
    ASSERT_EQ(log.lines().size(), 2u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(ACCESS), std::string::npos) << line;
    EXPECT_TRUE(log.contains("[redacted]"));
}

}  // namespace
