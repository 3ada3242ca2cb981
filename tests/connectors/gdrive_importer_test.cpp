/*
 * Runs the Drive importer's search and download calls against a local fake of Google's service and
 * checks both what the calls return and which requests arrive. The fixture starts the fake, `add`
 * fills it with files, and `api` builds the connection settings, so a test can spoil one of them
 * (the token, the address, the sign-in) and leave the rest. The fake records requests over a whole
 * test, so a test that counts them case by case clears the record first. Failures are read from
 * the returned status and text and from the captured log.
 */
#include "connectors/gdrive_importer.h"

#include "fakes/fake_google.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using connectors::DownloadStatus;
using fakes::FakeGoogle;

const std::string TOKEN = "drive-token-7f3a";
constexpr const char* DOC = "application/vnd.google-apps.document";
constexpr const char* SHEET = "application/vnd.google-apps.spreadsheet";
constexpr const char* SLIDES = "application/vnd.google-apps.presentation";
constexpr const char* FORM = "application/vnd.google-apps.form";
constexpr const char* FOLDER = "application/vnd.google-apps.folder";

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(google.start()); }

    // The token is captured by value because `sign_in` runs later, when this function's parameter
    // is gone. The address is read from the fake here, so call this after SetUp has started it.
    connectors::GoogleApi api(std::string token = TOKEN) const {
        connectors::GoogleApi out;
        out.sign_in = [token] { return std::make_shared<orvex::genai::FixedTokenSource>(token); };
        out.base_url = google.base_url();
        return out;
    }
    // Content comes before the time in these parameters, while the fake's record takes the time
    // first. Both are strings, so a mix-up of the two would still compile.
    void add(std::string id, std::string name, std::string mime, std::string content = "",
             std::string modified = "2025-01-01T00:00:00.000Z", bool trashed = false) {
        google.add_file({std::move(id), std::move(name), std::move(mime), std::move(modified),
                         std::move(content), trashed});
    }

    // Knows the one token that `api` sends by default; any other, such as "stale" below, is
    // answered with 401.
    FakeGoogle google{TOKEN};
};

TEST_F(DriveTest, SearchAsksForOnePageOfTheNewestFilesOutsideTheTrash) {
    // 52 files are two more than a page of 50 holds, so the size of the result shows that the
    // search stops at one page.
    for (int i = 0; i < 52; ++i) {
        char stamp[32];
        // The days repeat after 28: files 0 and 28 both fall on 2025-02-01. The index added behind
        // the Z keeps their stamps apart, as in 000Z0 and 000Z28.
        std::snprintf(stamp, sizeof stamp, "2025-02-%02dT10:00:00.000Z", 1 + i % 28);
        add("f" + std::to_string(i), "file " + std::to_string(i), "text/plain", "",
            stamp + std::to_string(i));
    }
    // The folder and the trashed file are dated 2030, later than the others, so they would head
    // the page if the query let them through.
    add("dir", "A folder", FOLDER, "", "2030-01-01T00:00:00.000Z");
    add("bin", "Thrown away", "text/plain", "", "2030-01-01T00:00:00.000Z", true);

    const std::vector<connectors::DriveFile> files = connectors::search_files(api());
    ASSERT_EQ(files.size(), 50u);
    for (size_t i = 1; i < files.size(); ++i) EXPECT_GE(files[i - 1].modified_time, files[i].modified_time);
    for (const auto& file : files) {
        EXPECT_NE(file.id, "dir");
        EXPECT_NE(file.id, "bin");
        EXPECT_EQ(file.mime_type, "text/plain");
        EXPECT_TRUE(file.name.has_value());
    }
    const auto requests = google.list_requests();
    ASSERT_EQ(requests.size(), 1u) << "only the first page is read";
    EXPECT_EQ(requests[0].param("q"),
              "(mimeType != 'application/vnd.google-apps.folder') and trashed = false");
    EXPECT_EQ(requests[0].param("pageSize"), "50");
    EXPECT_EQ(requests[0].param("fields"), "nextPageToken, files(id, name, mimeType, modifiedTime)");
    EXPECT_EQ(requests[0].param("orderBy"), "modifiedTime desc");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + TOKEN);
}

TEST_F(DriveTest, SearchExpressionsArriveIntact) {
    struct Case {
        std::string query;
        std::string sent;
    };
    // A query goes in parentheses, so an `or` inside it cannot slip past the trash condition.
    // Characters such as & and # would cut the parameter short if they were sent unescaped. An
    // empty or blank query leaves the trash condition alone, whereas a call without a query sends
    // the folder condition tested above.
    const Case cases[] = {
        {"name contains 'R&D + Q#1?'", "(name contains 'R&D + Q#1?') and trashed = false"},
        {"", "trashed = false"},
        {"  ", "trashed = false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        google.http().clear_requests();
        connectors::search_files(api(), c.query, 7);
        const auto requests = google.list_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].param("q"), c.sent);
        EXPECT_EQ(requests[0].param("pageSize"), "7");
    }
}

TEST_F(DriveTest, DownloadsExportGoogleTypesAndFetchOthersAsStored) {
    add("doc", "Notes", DOC, "Plain words.");
    add("sheet", "Budget", SHEET, "a,b\n1,2\n");
    add("slides", "Talk", SLIDES, "Slide one");
    // The bytes \xff\xfe are not UTF-8 and are dropped. The blanks on both sides of them stay, so
    // the expected text has two blanks in a row, and the valid é is kept.
    add("txt", "raw.txt", "text/plain", "ok \xff\xfe bytes \xc3\xa9");
    // A file may itself begin like an error text. Its status is still ok, so a caller has to go by
    // the status and not by the words.
    add("err", "error.txt", "text/plain", "Error: this is what the file says");
    struct Case {
        const char* id;
        const char* mime;
        std::string text;
        std::string export_as;  // "" : a media download
    };
    const Case cases[] = {
        {"doc", DOC, "Plain words.", "text/plain"},
        {"sheet", SHEET, "a,b\n1,2\n", "text/csv"},
        {"slides", SLIDES, "Slide one", "text/plain"},
        {"txt", "text/plain", "ok  bytes \xc3\xa9", ""},
        {"err", "text/plain", "Error: this is what the file says", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        google.http().clear_requests();
        const connectors::DriveDownload got = connectors::download_file(api(), c.id, c.mime);
        EXPECT_EQ(got.status, DownloadStatus::ok);
        EXPECT_TRUE(got.ok());
        EXPECT_EQ(got.text, c.text);
        // The two ways of fetching exclude each other: one request of the expected kind, none of
        // the other.
        if (c.export_as.empty()) {
            EXPECT_EQ(google.download_requests().size(), 1u);
            EXPECT_TRUE(google.export_requests().empty());
        } else {
            const auto exports = google.export_requests();
            ASSERT_EQ(exports.size(), 1u);
            EXPECT_EQ(exports[0].param("mimeType"), c.export_as);
            EXPECT_TRUE(google.download_requests().empty());
        }
    }
}

TEST_F(DriveTest, DownloadFailuresCarryAStatusAndTheirTexts) {
    add("form", "Survey", FORM);
    support::LogCapture log;
    const auto form = connectors::download_file(api(), "form", FORM);
    EXPECT_EQ(form.status, DownloadStatus::unsupported);
    EXPECT_EQ(form.text, "[GDrive] Unsupported Google Workspace format: application/vnd.google-apps.form");
    // Checked before the next download, since the count runs on through the test.
    EXPECT_EQ(google.http().request_count(), 0u) << "no request for a type that cannot be exported";

    const auto missing = connectors::download_file(api(), "gone", "text/plain");
    EXPECT_EQ(missing.status, DownloadStatus::failed);
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test; the
    // rest of the text comes from the reply.
    EXPECT_EQ(missing.text.rfind("Error downloading: 404 Not Found. ", 0), 0u) << missing.text;
    EXPECT_NE(missing.text.find("File not found: gone."), std::string::npos);
    EXPECT_TRUE(log.contains("[GDrive] An error occurred downloading file gone: 404 Not Found. "));

    // A refused connection has no HTTP status to report, so its text begins with "Error reading
    // content" where a 404 gives "Error downloading". The status is `failed` for both.
    connectors::GoogleApi offline = api();
    offline.base_url = fakes::unreachable_base_url();
    const auto unreachable = connectors::download_file(offline, "doc", DOC);
    EXPECT_EQ(unreachable.status, DownloadStatus::failed);
    EXPECT_EQ(unreachable.text.rfind("Error reading content: ", 0), 0u) << unreachable.text;
    EXPECT_NE(unreachable.text.find("connection"), std::string::npos);
    EXPECT_TRUE(log.contains("[GDrive] Failed to decode doc: "));
}

// A slash, question mark or hash in an id would otherwise be read as a path step, the start of the
// query or a fragment, and another address would be asked.
TEST_F(DriveTest, FileIdsArePercentEncodedInTheAddress) {
    add("a/b?c#d", "odd.txt", "text/plain", "odd content");
    const auto got = connectors::download_file(api(), "a/b?c#d", "text/plain");
    EXPECT_EQ(got.text, "odd content");
    const auto requests = google.download_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/drive/v3/files/a%2Fb%3Fc%23d?alt=media");
}

TEST_F(DriveTest, WithoutSignInNothingIsAsked) {
    add("doc", "Notes", DOC, "Plain words.");
    connectors::GoogleApi none;
    // Two ways of being signed out: here `sign_in` is an empty function, which would throw if it
    // were called; in the copy below it can be called but returns a null source. Both must end
    // before a request is sent.
    none.base_url = google.base_url();
    connectors::GoogleApi signed_out = none;
    signed_out.sign_in = [] { return std::shared_ptr<orvex::genai::AccessTokenSource>(); };
    for (const auto& which : {none, signed_out}) {
        EXPECT_TRUE(connectors::search_files(which).empty());
        const auto got = connectors::download_file(which, "doc", DOC);
        EXPECT_EQ(got.status, DownloadStatus::no_service);
        EXPECT_TRUE(got.text.empty());
    }
    EXPECT_EQ(google.http().request_count(), 0u);
}

TEST_F(DriveTest, ErrorsNeverCarryTheToken) {
    // A server (or proxy) that repeats the credentials in its error reply.
    google.http().script(
        "GET", "/drive/v3/files",
        std::vector<fakes::Reply>{fakes::Reply::text("denied for Authorization: Bearer " + TOKEN, 500),
                                  fakes::Reply::text("denied for Authorization: Bearer " + TOKEN, 500)});
    support::LogCapture log;
    EXPECT_TRUE(connectors::search_files(api()).empty());
    const auto got = connectors::download_file(api(), "x", "text/plain");
    EXPECT_EQ(got.status, DownloadStatus::failed);
    EXPECT_EQ(got.text.find(TOKEN), std::string::npos) << got.text;
    EXPECT_TRUE(log.contains("[GDrive] An error occurred: 500 Internal Server Error. "));
    // The log spans the search and the download, so each line of both is searched for the token,
    // not just the returned text.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

TEST_F(DriveTest, AWrongTokenIsAnApiError) {
    support::LogCapture log;
    EXPECT_TRUE(connectors::search_files(api("stale")).empty());
    EXPECT_TRUE(log.contains("[GDrive] An error occurred: 401 Unauthorized. "));
}

// A list nested far past any real reply is refused like any unreadable one.
TEST_F(DriveTest, AListNestedTooDeeplyIsAnUnreadableReply) {
    // Each bracket opened is closed again, so the reply is well-formed JSON and only its depth can
    // be the reason for the refusal. A parser that recursed without a limit could run out of stack
    // here.
    const size_t depth = 100000;
    google.http().script(
        "GET", "/drive/v3/files",
        fakes::Reply::text("{\"files\": " + std::string(depth, '[') + std::string(depth, ']') + "}", 200,
                           "application/json"));
    support::LogCapture log;
    EXPECT_TRUE(connectors::search_files(api()).empty());
    EXPECT_TRUE(log.contains("[GDrive] An error occurred: ")) << "the refusal is logged";
}

}  // namespace
