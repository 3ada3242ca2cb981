/*
 * Runs the Gmail importer against a local fake mailbox: a search yields message ids, each message
 * is fetched by its id, and the kept ones are joined into one text of records. Tests add mail or
 * fix a search's result, run the import, then compare the text, the count, the log and the
 * requests that reached the fake. A message that the service refuses is skipped, while a reply
 * that cannot be read ends the import with an error and no text.
 */
#include "connectors/gmail_importer.h"

#include "connectors/takeout_importer.h"
#include "fakes/fake_google.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using fakes::FakeGoogle;

const std::string TOKEN = "gmail-token-91c2";

// `headers` must end with a line break, as the content type follows it directly and the empty line
// after that closes the header block.
std::string message(const std::string& headers, const std::string& body) {
    return headers + "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n";
}

// Builds the expected text with the importer's own record type, so these tests check the fields
// and not the layout around them.
std::string record(const std::string& sender, const std::string& labels, const std::string& body) {
    return connectors::EmailTextRecord{sender, labels, body}.text();
}

class GmailTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(google.start()); }

    connectors::GoogleApi api() const {
        connectors::GoogleApi out;
        out.sign_in = [] { return std::make_shared<orvex::genai::FixedTokenSource>(TOKEN); };
        out.base_url = google.base_url();
        return out;
    }
    // Counts message fetches by their `format` parameter, which keeps the search itself out: five
    // messages give 5, not 6.
    size_t fetches() const {
        size_t n = 0;
        for (const auto& r : google.mail_requests()) n += r.has_param("format");
        return n;
    }

    FakeGoogle google{TOKEN};
};

TEST_F(GmailTest, MessagesBecomeRecordsOfSenderLabelIdsAndBody) {
    google.add_mail({"m1",
                     message("From: Ada <ada@example.org>\nSubject: Hi\n", "  First line  \n\nSecond line"),
                     {"INBOX", "UNREAD", "CATEGORY_PERSONAL"}});
    google.add_mail({"m2", message("Subject: anonymous\n", "No sender on this one."), {"Label_12"}});
    google.add_mail(
        {"m3", message("from: =?UTF-8?B?w4lsaXNl?= <e@example.org>\n", "Encoded sender kept."), {}});
    // The body is 9 characters once trimmed and is dropped, though it is 13 with its blanks: the
    // length is measured after trimming. The next message has 11 and is kept.
    google.add_mail({"m4", message("From: short@example.org\n", "  ten chars  "), {"INBOX"}});
    google.add_mail({"m5", message("From: eleven@example.org\n", "eleven char"), {"INBOX"}});

    support::LogCapture log;
    const connectors::GmailImportResult got = connectors::import_gmail_filtered(api(), "is:unread", 50);
    EXPECT_TRUE(got.error.empty());
    EXPECT_EQ(got.count, 4);
    // The sender keeps its case and its encoded words as sent, a missing one becomes "Unknown
    // Sender", and a message without labels has an empty label field. Label ids are joined by
    // commas without blanks.
    EXPECT_EQ(got.text,
              record("Ada <ada@example.org>", "INBOX,UNREAD,CATEGORY_PERSONAL", "First line\nSecond line") +
                  "\n\n" + record("Unknown Sender", "Label_12", "No sender on this one.") + "\n\n" +
                  record("=?UTF-8?B?w4lsaXNl?= <e@example.org>", "", "Encoded sender kept.") + "\n\n" +
                  record("eleven@example.org", "INBOX", "eleven char"));
    // The first line counts the messages found, the second those kept: 5 and 4, as the short one
    // is fetched before it can be judged.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"  [Gmail Importer] Fetching details for 5 messages...",
                                        "  [Gmail Importer] Finished. Fetched and parsed 4 emails."}));
    const auto search = google.http().requests_to("GET", "/gmail/v1/users/me/messages")[0];
    EXPECT_EQ(search.param("q"), "is:unread");
    EXPECT_EQ(search.param("maxResults"), "50");
    EXPECT_EQ(search.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(fetches(), 5u);
}

TEST_F(GmailTest, TheLimitBoundsTheFetchesAndProgressIsPrinted) {
    for (int i = 0; i < 25; ++i) {
        google.add_mail(
            {"id" + std::to_string(i), message("From: x@example.org\n", "A body long enough."), {}});
    }
    support::LogCapture log;
    // 25 messages match but only 3 may be fetched, too few for a progress line, which comes at 10
    // and 20.
    EXPECT_EQ(connectors::import_gmail_filtered(api(), "", 3).count, 3);
    EXPECT_EQ(fetches(), 3u);
    EXPECT_FALSE(log.contains("...fetched"));

    // Both records are cleared so that the first run cannot satisfy the checks of the second.
    google.http().clear_requests();
    log.clear();
    EXPECT_EQ(connectors::import_gmail_filtered(api(), "", 25).count, 25);
    EXPECT_TRUE(log.contains("  ...fetched 10..."));
    EXPECT_TRUE(log.contains("  ...fetched 20..."));
    EXPECT_FALSE(log.contains("  ...fetched 0..."));
}

TEST_F(GmailTest, NothingFoundFetchesNothing) {
    google.add_mail({"m1", message("From: x@example.org\n", "A body long enough."), {}});
    // The mailbox does hold a message, so the zero fetches below come from the empty search result
    // and not from an empty mailbox.
    google.set_search_result("from:nobody", {});
    support::LogCapture log;
    const auto got = connectors::import_gmail_filtered(api(), "from:nobody");
    EXPECT_EQ(got.count, 0);
    EXPECT_TRUE(got.text.empty());
    EXPECT_EQ(fetches(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(GmailTest, ApiErrorsSkipAMessageAndUnreadableRepliesEndTheImport) {
    google.add_mail({"ok", message("From: x@example.org\n", "A body long enough."), {}});
    // The second id belongs to no message and is answered with 404, which costs the import that
    // one message. Its slash also shows the encoding: it must arrive as missing%2Fid.
    google.set_search_result("q", {"ok", "missing/id"});
    support::LogCapture log;
    const auto got = connectors::import_gmail_filtered(api(), "q");
    EXPECT_EQ(got.count, 1);
    EXPECT_TRUE(log.contains("[Gmail] An error occurred fetching missing/id: 404 Not Found. "));
    bool encoded = false;
    for (const auto& r : google.mail_requests())
        encoded |= r.target.find("/messages/missing%2Fid?") != std::string::npos;
    EXPECT_TRUE(encoded) << "message ids are percent-encoded";

    // This reply is valid JSON with status 200 but holds no message content. Unlike the 404 it is
    // not skipped: the count is 0, the text is empty and `error` is set.
    google.http().script("GET", "/gmail/v1/users/me/messages/ok", fakes::Reply::json({{"id", "ok"}}));
    google.set_search_result("q2", {"ok"});
    const auto broken = connectors::import_gmail_filtered(api(), "q2");
    EXPECT_EQ(broken.count, 0);
    EXPECT_TRUE(broken.text.empty());
    EXPECT_FALSE(broken.error.empty());
}

TEST_F(GmailTest, ErrorsNeverCarryTheToken) {
    google.http().script("GET", "/gmail/v1/users/me/messages",
                         fakes::Reply::text("echo: Bearer " + TOKEN, 403));
    support::LogCapture log;
    EXPECT_TRUE(connectors::search_messages(api(), "x").empty());
    EXPECT_TRUE(log.contains("[Gmail] An error occurred: 403 Forbidden. "));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

TEST_F(GmailTest, WithoutSignInNothingIsAsked) {
    connectors::GoogleApi none;
    none.base_url = google.base_url();
    EXPECT_TRUE(connectors::search_messages(none, "").empty());
    EXPECT_TRUE(connectors::get_message_content(none, "m1").empty());
    EXPECT_EQ(connectors::import_gmail_filtered(none, "").count, 0);
    EXPECT_EQ(google.http().request_count(), 0u);
}

// Lists and messages nested far past any real reply are refused like any unreadable one.
TEST_F(GmailTest, RepliesNestedTooDeeplyAreUnreadable) {
    const size_t depth = 100000;
    // The brackets balance, so depth alone makes the replies unreadable. The search reports that
    // in the log, the fetch of one message through its `error` argument.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    google.http().script("GET", "/gmail/v1/users/me/messages",
                         fakes::Reply::text("{\"messages\": " + deep + "}", 200, "application/json"));
    support::LogCapture log;
    EXPECT_TRUE(connectors::search_messages(api(), "q", 10).empty());
    EXPECT_TRUE(log.contains("[Gmail] An error occurred: "));

    google.http().script("GET", "/gmail/v1/users/me/messages/m1",
                         fakes::Reply::text("{\"labelIds\": " + deep + "}", 200, "application/json"));
    std::string error;
    EXPECT_TRUE(connectors::get_message_content(api(), "m1", &error).empty());
    EXPECT_FALSE(error.empty());
}

}  // namespace
