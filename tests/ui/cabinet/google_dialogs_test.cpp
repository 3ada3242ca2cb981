/*
 * Tests the Drive and Gmail import dialogs and their AI query helper through the real main window
 * and core, with a fake Google server and a scripted model behind them. The fixture points the
 * service URLs at the fake, builds the core and then the window on it, and the tests open the
 * dialogs by clicking the cabinet window's buttons. Searches, imports and model calls finish in
 * the background, so the tests poll with wait_for before they read labels, cabinet entries or
 * recorded requests. The last test checks window layout and saves screenshots, and runs only on
 * the xcb platform.
 */
#include "ui/cabinet/google_dialogs.h"

#include "connectors/takeout_importer.h"
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/fake_google.h"
#include "fakes/scripted_prompter.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using fakes::FakeGoogle;
using ui::FileCabinetWindow;
using ui_test::wait_for;

// The fake server is constructed with this token and the credentials carry it too, so both sides
// have to use the same constant.
const std::string ACCESS = "ya29.dialog-access";
// Documents and spreadsheets can be imported as text. The form type below stands for a file that
// shows up in a search but is left out of an import.
constexpr const char* DOC = "application/vnd.google-apps.document";
constexpr const char* SHEET = "application/vnd.google-apps.spreadsheet";
constexpr const char* FORM = "application/vnd.google-apps.form";

// Builds a minimal plain text message: two header lines, the blank line that ends the headers,
// then the body.
std::string mail(const std::string& from, const std::string& body) {
    return "From: " + from + "\nContent-Type: text/plain\n\n" + body + "\n";
}

// The main window over services whose Google hosts are a fake and whose model
// step answers from a script.
class GoogleDialogsFixture : public ::testing::Test {
  protected:
    // The order matters: the fake has to be running before base_url() can be handed out, and both
    // URLs are in the environment before the core is built. A failed assertion here skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(config::set_data_dir(ui_test::fresh_dir("google_dialogs").string()));
        ASSERT_TRUE(google.start());
        setenv("VELMORA_DRIVE_URL", google.base_url().c_str(), 1);
        setenv("VELMORA_GMAIL_URL", google.base_url().c_str(), 1);
        // The dates are deliberately out of insertion order. Sorted newest first they give Survey
        // (3 March), Notes (2 March), Budget (1 March), which is the order the search test
        // expects.
        google.add_file({"d1", "Notes", DOC, "2025-03-02T00:00:00Z", "Meeting notes.", false});
        google.add_file({"s1", "Budget", SHEET, "2025-03-01T00:00:00Z", "a,b\n1,2", false});
        google.add_file({"f1", "Survey", FORM, "2025-03-03T00:00:00Z", "", false});

        auth_manager::GoogleCredentials::Fields fields;
        fields.token = ACCESS;
        // An expiry one hour ahead keeps the token valid for the whole test.
        fields.expiry = auth_manager::Clock::now() + std::chrono::hours(1);
        auto credentials = std::make_shared<auth_manager::GoogleCredentials>(fields);
        core::AppCoreOptions options;
        options.prompter = &prompter;
        // The lambda holds its own shared pointer, so the credentials outlive SetUp, and signing
        // in needs no browser or user.
        options.sign_in = [credentials] { return credentials; };
        options.discover = [] {};
        options.history_save_delay = std::chrono::milliseconds(5);
        // The model call may come from a worker thread while the test thread reads the recorded
        // requests, hence the lock around the shared vector. The reply is whatever text answer
        // holds at that moment.
        options.model_call = [this](const core::ModelRequest& request) {
            std::lock_guard lock(mutex);
            model_requests.push_back(request);
            return orvex::WorkResult{answer, orvex::UsageRecord{request.model}, false};
        };
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        ASSERT_TRUE(app->cabinet_window);
        // The tests start by clicking buttons on the cabinet window, so it has to be on screen
        // before a test body begins.
        ASSERT_TRUE(wait_for([&] { return app->cabinet_window->isVisible(); }));
    }
    // The window was built on a reference to the core, so it is destroyed first. The environment
    // and the settings are restored only after both are gone, so the next test starts clean.
    void TearDown() override {
        app.reset();
        services.reset();
        unsetenv("VELMORA_DRIVE_URL");
        unsetenv("VELMORA_GMAIL_URL");
        config::reset_for_tests();
    }
    FileCabinetWindow& cabinet_window() { return *app->cabinet_window; }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    // Checks that the button exists and is enabled before clicking, because a click on a disabled
    // button would do nothing and the test would fail later with a less clear message. A failed
    // assertion leaves press() only, not the test that called it.
    void press(QPushButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Opens the dialog the way a user does and returns a reference to the one the cabinet window
    // holds. The check is an EXPECT because gtest's ASSERT macros work only in functions returning
    // void.
    ui::GDriveImportDialog& open_drive() {
        press(cabinet_window().find_button(QStringLiteral("+ GDrive")));
        EXPECT_TRUE(cabinet_window().gdrive_window);
        return *cabinet_window().gdrive_window;
    }
    ui::GmailImportDialog& open_gmail() {
        press(cabinet_window().find_button(QStringLiteral("+ Gmail")));
        EXPECT_TRUE(cabinet_window().gmail_window);
        return *cabinet_window().gmail_window;
    }
    // Returns a copy made under the lock, so a test can inspect the requests while the model
    // callback is free to add more.
    std::vector<core::ModelRequest> requests() {
        std::lock_guard lock(mutex);
        return model_requests;
    }

    // The fake, the prompter and the recorded state are declared before the core and the window.
    // Members are destroyed in reverse order, so what the core's callbacks refer to outlives it.
    FakeGoogle google{ACCESS};
    fakes::ScriptedPrompter prompter;
    std::mutex mutex;
    std::vector<core::ModelRequest> model_requests;
    // The code fence is part of the test: the helper has to strip it, leaving mimeType =
    // 'text/plain' in the query field.
    std::string answer = "```mimeType = 'text/plain'```";
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(GoogleDialogsFixture, DriveSearchAndImportFromTheCabinet) {
    ui::GDriveImportDialog& dialog = open_drive();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Import from Google Drive"));
    EXPECT_EQ(dialog.minimumSize(), QSize(600, 500));
    EXPECT_EQ(dialog.query_entry()->text(),
              QStringLiteral("mimeType != 'application/vnd.google-apps.folder'"));
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("Ready."));

    // No search has run yet, so there is nothing to tick, and the import must answer with a hint
    // instead of starting.
    press(dialog.import_button());
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("Select at least one file to import."));

    press(dialog.search_button());
    ASSERT_TRUE(wait_for([&] { return dialog.status()->text() == QStringLiteral("Found 3 files."); }));
    QStringList labels;
    for (QCheckBox* box : dialog.tick_boxes()) {
        labels << box->text();
        EXPECT_FALSE(box->isChecked());
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Survey (application/vnd.google-apps.form)"),
                                   QStringLiteral("Notes (application/vnd.google-apps.document)"),
                                   QStringLiteral("Budget (application/vnd.google-apps.spreadsheet)")}));
    // Ticks all three, the form included. The import then reports 2 files, since the form is
    // skipped without counting as a failure of the others.
    for (QCheckBox* box : dialog.tick_boxes()) box->click();
    press(dialog.import_button());
    ASSERT_TRUE(wait_for(
        [&] { return dialog.status()->text() == QStringLiteral("Imported 2 files from Google Drive."); }));
    EXPECT_TRUE(wait_for([&] { return !dialog.please_wait; })) << "the please-wait window closes";
    EXPECT_EQ(cabinet().get("Drive: Notes"),
              "<SourceDoc name='Notes'>\nMeeting notes.\n</SourceDoc>\n<SourcePath>gdrive://d1:" +
                  std::string(DOC) + "</SourcePath>");
    EXPECT_EQ(cabinet().get("Drive: Budget"),
              "<SourceDoc name='Budget'>\na,b\n1,2\n</SourceDoc>\n<SourcePath>gdrive://s1:" +
                  std::string(SHEET) + "</SourcePath>");
    EXPECT_FALSE(cabinet().contains("Drive: Survey"));
    EXPECT_EQ(google.export_requests().size(), 2u) << "no request for the form";
    EXPECT_TRUE(
        wait_for([&] { return cabinet_window().count_label->text() == QStringLiteral("Total Files: 2"); }));

    // The imported entry is refreshed from Drive by its card's button.
    google.http().clear_requests();
    services->set_connected(true);
    QWidget* card = cabinet_window().card_list()->show_card("Drive: Notes");
    ASSERT_NE(card, nullptr);
    QPushButton* refresh = nullptr;
    // The card's refresh button is recognised by its emoji label. If no button matches, the
    // pointer stays null and press() reports it.
    for (auto* button : card->findChildren<QPushButton*>()) {
        if (button->text() == QString::fromUtf8("\U0001F504")) refresh = button;
    }
    press(refresh);
    // These checks follow the click with no wait, so the refresh has to be complete by the time
    // the click returns.
    EXPECT_EQ(google.export_requests().size(), 1u) << "one export per refresh";
    // The opening tag line is 25 characters long, so the body must start at offset 25. If a
    // refresh wrapped the old wrapper again, the body would move to offset 50 and this would fail.
    EXPECT_EQ(cabinet().get("Drive: Notes")->find("Meeting notes."),
              std::string("<SourceDoc name='Notes'>\n").size());
}

TEST_F(GoogleDialogsFixture, AnEmptySearchSaysSo) {
    ui::GDriveImportDialog& dialog = open_drive();
    // The scripted reply replaces the listing of the three files from SetUp with an empty one.
    google.http().script("GET", "/drive/v3/files",
                         fakes::Reply::json(support::json{{"files", support::json::array()}}));
    press(dialog.search_button());
    // The status line uses one text for both an empty result and an error. The line in the list
    // area checked below speaks of the empty result only.
    ASSERT_TRUE(
        wait_for([&] { return dialog.status()->text() == QStringLiteral("No files found or error."); }));
    ASSERT_NE(dialog.empty_line(), nullptr);
    EXPECT_EQ(dialog.empty_line()->text(), QStringLiteral("No files found."));
    EXPECT_TRUE(dialog.tick_boxes().empty());
}

TEST_F(GoogleDialogsFixture, TheQueryHelperWritesTheExpression) {
    ui::GDriveImportDialog& dialog = open_drive();
    press(dialog.ai_button());
    ASSERT_TRUE(dialog.query_helper);
    ui::AIQueryHelperDialog& helper = *dialog.query_helper;
    EXPECT_EQ(helper.windowTitle(), QStringLiteral("AI Query Helper"));
    EXPECT_EQ(helper.minimumSize(), QSize(400, 250));
    // Three spaces count as an empty wish: the button stays enabled, but pressing it must not
    // reach the model.
    helper.wish_box()->setPlainText(QStringLiteral("   "));
    press(helper.generate_button());
    // There is no event to wait for when nothing should happen, so this gives a wrongly started
    // request 50 ms to show up in the record.
    QTest::qWait(50);
    EXPECT_TRUE(requests().empty()) << "an empty wish starts nothing";
    EXPECT_TRUE(helper.status()->text().isEmpty());

    helper.wish_box()->setPlainText(QStringLiteral("plain text files"));
    press(helper.generate_button());
    EXPECT_TRUE(helper.status()->text() == QStringLiteral("Thinking...") || !dialog.query_helper);
    // The pointer to the helper turns null once it has closed, and by then the answer is already
    // in the query field.
    ASSERT_TRUE(wait_for([&] { return !dialog.query_helper; })) << "the helper closes after applying";
    EXPECT_EQ(dialog.query_entry()->text(), QStringLiteral("mimeType = 'text/plain'"));
    const auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].node_title, "QueryHelper");
    EXPECT_EQ(asked[0].system_instruction, "You are a helpful query generation assistant.");
    EXPECT_FALSE(asked[0].use_global_style);
    EXPECT_FALSE(asked[0].use_search);
    EXPECT_EQ(asked[0].model, cabinet_window().model_choice().toStdString());
    // The expected prompt is built with the core's own function, so rewording the instruction does
    // not break the test, while using the wrong instruction does.
    EXPECT_EQ(asked[0].prompt, core::query_helper_request(core::DRIVE_QUERY_INSTRUCTION, "plain text files"));

    // The Gmail dialog's helper speaks of Gmail.
    answer = "is:unread from:ada@example.org";
    ui::GmailImportDialog& gmail = open_gmail();
    press(gmail.ai_button());
    ASSERT_TRUE(gmail.query_helper);
    gmail.query_helper->wish_box()->setPlainText(QStringLiteral("unread mail from Ada"));
    press(gmail.query_helper->generate_button());
    ASSERT_TRUE(wait_for([&] { return !gmail.query_helper; }));
    EXPECT_EQ(gmail.query_entry()->text(), QStringLiteral("is:unread from:ada@example.org"));
    // The record now holds the Drive request and this one, so back() picks the Gmail request.
    EXPECT_EQ(requests().back().prompt,
              core::query_helper_request(core::GMAIL_QUERY_INSTRUCTION, "unread mail from Ada"));
}

TEST_F(GoogleDialogsFixture, GmailImportStoresOneEntry) {
    google.add_mail({"m1", mail("ada@example.org", "The first message body."), {"INBOX", "UNREAD"}});
    google.add_mail({"m2", mail("bob@example.org", "The second message body."), {"INBOX"}});
    google.add_mail({"m3", mail("cy@example.org", "A third one, not fetched."), {"INBOX"}});
    // The search for from:dee finds this message, yet the import at the end of the test reports no
    // emails. Its body is just "tiny", where the other bodies run to more than twenty characters.
    google.add_mail({"short", mail("dee@example.org", "tiny"), {"INBOX"}});
    google.set_search_result("from:dee", {"short"});

    ui::GmailImportDialog& dialog = open_gmail();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Import from Gmail"));
    EXPECT_EQ(dialog.minimumSize(), QSize(500, 300));
    EXPECT_EQ(dialog.query_entry()->text(), QStringLiteral("is:unread category:primary"));
    EXPECT_EQ(dialog.limit_entry()->text(), QStringLiteral("50"));
    EXPECT_EQ(dialog.name_entry()->text(), QStringLiteral("Gmail_Import"));
    EXPECT_TRUE(dialog.status()->text().isEmpty());

    // Neither a word nor a decimal fraction is accepted as a limit. The refusal comes before any
    // request is sent, as the check after the loop shows.
    for (const char* bad : {"ten", "2.5"}) {
        dialog.limit_entry()->setText(QString::fromLatin1(bad));
        press(dialog.import_button());
        EXPECT_EQ(dialog.status()->text(), QStringLiteral("Max Emails must be an integer."));
    }
    EXPECT_TRUE(google.mail_requests().empty());

    // The spaces around the number are ignored, so " 2 " is sent as maxResults=2. The blank name
    // below falls back to Gmail_Import.
    dialog.limit_entry()->setText(QStringLiteral(" 2 "));
    dialog.name_entry()->setText(QStringLiteral("  "));
    dialog.query_entry()->setText(QStringLiteral("in:inbox"));
    press(dialog.import_button());
    ASSERT_TRUE(wait_for([&] { return dialog.status()->text() == QStringLiteral("Imported 2 emails."); }));
    EXPECT_EQ(google.http().requests_to("GET", "/gmail/v1/users/me/messages")[0].param("maxResults"), "2");
    // The expected text joins the two records with an empty line between them, and a message's
    // labels with a comma and no space. The limit of 2 leaves out m3.
    const std::string records =
        connectors::EmailTextRecord{"ada@example.org", "INBOX,UNREAD", "The first message body."}.text() +
        "\n\n" + connectors::EmailTextRecord{"bob@example.org", "INBOX", "The second message body."}.text();
    // Both messages land in a single entry. Unlike a Drive entry it has no SourcePath line.
    EXPECT_EQ(cabinet().get("Gmail_Import"),
              "<SourceDoc name='Gmail_Import'>\n" + records + "\n</SourceDoc>");
    EXPECT_TRUE(wait_for([&] { return !dialog.please_wait; }));
    EXPECT_TRUE(
        wait_for([&] { return cabinet_window().count_label->text() == QStringLiteral("Total Files: 1"); }));

    dialog.query_entry()->setText(QStringLiteral("from:dee"));
    press(dialog.import_button());
    ASSERT_TRUE(wait_for([&] {
        return dialog.status()->text() ==
               QStringLiteral("No emails found matching the query, or an error occurred.");
    }));
    // An import that yields nothing leaves the earlier entry in place and adds none.
    EXPECT_EQ(cabinet().size(), 1u);
}

// ---- under a real display ---------------------------------------------------------------

void expect_reachable(QWidget& window) {
    // The available geometry leaves out desktop panels, and the frame geometry includes the title
    // bar and borders, so the whole decorated window has to fit.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(window.frameGeometry())) << window.windowTitle().toStdString();
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // findChildren also returns buttons of dialogs that are children of this window, such as
        // an open query helper. Those belong to another top-level window and are skipped.
        if (button->window() != &window) continue;
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        // A button cut off by its parent or covered by a sibling has a visible region smaller than
        // its own rectangle, even though isVisible() is true.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
}

TEST_F(GoogleDialogsFixture, ScreenshotsOnASmallScreen) {
    // Other platforms, such as offscreen, give no real screen and window frames to measure, so the
    // test is skipped there.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    ui::GDriveImportDialog& drive = open_drive();
    press(drive.search_button());
    ASSERT_TRUE(wait_for([&] { return drive.status()->text() == QStringLiteral("Found 3 files."); }));
    drive.tick_boxes()[1]->click();
    drive.raise();
    // Gives the raised window time to be placed and painted before it is measured and captured.
    // The same pause follows for the other two windows.
    QTest::qWait(200);
    expect_reachable(drive);
    ui_test::save_screenshot(drive, "google_drive_import.png");

    press(drive.ai_button());
    ASSERT_TRUE(drive.query_helper);
    drive.query_helper->wish_box()->setPlainText(QStringLiteral("spreadsheets changed this month"));
    drive.query_helper->raise();
    QTest::qWait(200);
    expect_reachable(*drive.query_helper);
    ui_test::save_screenshot(*drive.query_helper, "ai_query_helper.png");

    ui::GmailImportDialog& gmail = open_gmail();
    gmail.raise();
    QTest::qWait(200);
    expect_reachable(gmail);
    ui_test::save_screenshot(gmail, "gmail_import.png");
}

}  // namespace
