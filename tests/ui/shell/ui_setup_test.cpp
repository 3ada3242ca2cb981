/*
 * Drives the setup wizard through its visible buttons and checks the page contents and what is
 * left on disk. The fixture gives it two fresh folders: one becomes the config data folder, where
 * the settings and token files live, the other is the work folder whose JSON files the cloud page
 * offers as credentials. Candidate files therefore have to be written before that page is built.
 * Finished setups are counted through the completion callback and opened links are collected in a
 * list, so no browser starts. The wizard may destroy itself, so a guarded pointer tells whether it
 * still exists.
 */
#include "ui/shell/ui_setup.h"

#include "core/settings/config.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "ui/ui_test_support.h"

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;
using testkit::write_text;
using ui::SetupWizard;
using ui_test::wait_for;

namespace {

// The search starts at the wizard's content on each call, because going back or forward builds a
// page anew and a button kept from an earlier page would be stale. The text must match in full,
// icon included; null means no such button.
QPushButton* button(SetupWizard& wizard, const QString& text) {
    for (auto* b : wizard.content->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Returns false instead of failing, so that the caller's ASSERT_TRUE reports the line of the
// missing button. QPushButton::click() does nothing on a disabled button, yet this still returns
// true; the checks that follow have to show the effect.
bool click(SetupWizard& wizard, const QString& text) {
    auto* b = button(wizard, text);
    if (!b) return false;
    b->click();
    return true;
}

QStringList radio_texts(SetupWizard& wizard) {
    QStringList out;
    for (auto* r : wizard.content->findChildren<QRadioButton*>()) out << r->text();
    return out;
}

class SetupWizardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work = ui_test::fresh_dir("wizard_work");
        data = ui_test::fresh_dir("wizard_data");
        // Comes before the wizard is made, so that the settings it reads and writes are those of
        // this test's own folder.
        ASSERT_TRUE(config::set_data_dir(data.string()));
        wizard = new SetupWizard([this] { ++completions; }, work);
        // The wizard is destroyed when it finishes or is closed, which leaves the plain pointer
        // dangling. The QPointer turns null at that moment, so tests ask it and not the plain one.
        guard = wizard;
        wizard->set_url_opener([this](const QUrl& url) { opened.push_back(url); });
        wizard->show();
    }
    void TearDown() override {
        // Deletes a wizard that is still open; after a finished or closed one the pointer is null
        // and delete does nothing. It goes before the config reset, while the paths still point to
        // the test folder.
        delete guard.data();
        config::reset_for_tests();
    }
    fs::path settings_file() const { return config::USER_CONFIG_FILE.get(); }
    fs::path token_file() const { return config::TOKEN_FILE.get(); }
    // Two clicks lead there: the cloud choice, then past the page on local models. A failed ASSERT
    // leaves only this helper, not the calling test. The project field being set is the sign that
    // the cloud page was built.
    void go_to_cloud_page() {
        ASSERT_TRUE(click(*wizard, QStringLiteral("☁️ Google Cloud (Vertex AI)")));
        ASSERT_TRUE(click(*wizard, QStringLiteral("Skip / Next")));
        ASSERT_TRUE(wizard->ent_project);
    }

    fs::path work, data;
    SetupWizard* wizard = nullptr;
    QPointer<SetupWizard> guard;
    int completions = 0;
    std::vector<QUrl> opened;
};

TEST_F(SetupWizardTest, WindowAndFirstPage) {
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Velmora Setup"));
    EXPECT_EQ(wizard->size(), QSize(600, 550));
    // Minimum and maximum equal to the size mean the user cannot resize the window.
    EXPECT_EQ(wizard->minimumSize(), QSize(600, 550));
    EXPECT_EQ(wizard->maximumSize(), QSize(600, 550));
    EXPECT_EQ(wizard->header->height(), 80);
    EXPECT_TRUE(wizard->status_lbl->text().isEmpty());
    EXPECT_TRUE(button(*wizard, QStringLiteral("☁️ Google Cloud (Vertex AI)")));
    EXPECT_TRUE(button(*wizard, QStringLiteral("🏠 Local / Offline Only")));
}

TEST_F(SetupWizardTest, LocalModeWritesEmptyCloudSettingsAndCompletes) {
    ASSERT_TRUE(click(*wizard, QStringLiteral("🏠 Local / Offline Only")));
    EXPECT_EQ(wizard->_wizard_mode, QStringLiteral("local"));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Download Ollama")));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), QStringLiteral("https://ollama.com/download"));
    // Back and forth keeps working: page 1 is built again from scratch.
    ASSERT_TRUE(click(*wizard, QStringLiteral("< Back")));
    ASSERT_TRUE(click(*wizard, QStringLiteral("🏠 Local / Offline Only")));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Skip / Next")));

    // The callback has run by the time the click returns, so the count can be read at once. The
    // window itself goes later, which is why its end is waited for below.
    EXPECT_EQ(completions, 1);
    const json saved = read_json(settings_file());
    // The default "x" tells a missing key from a saved empty one: without the key the value would
    // be "x" and the check would fail.
    EXPECT_EQ(saved.value("project_id", "x"), "");
    EXPECT_EQ(saved.value("location", "x"), "");
    EXPECT_EQ(saved.value("credentials_path", "x"), "");
    EXPECT_TRUE(wait_for([&] { return guard.isNull(); })) << "finish destroys the window";
}

QString page_text(SetupWizard& wizard) {
    QString all;
    // The line break after each label keeps a searched phrase from matching across two
    // neighbouring labels.
    for (auto* l : wizard.content->findChildren<QLabel*>()) all += l->text() + QLatin1Char('\n');
    return all;
}

TEST_F(SetupWizardTest, LocalPageShowsTheServerAddressAndSavesWhatWasTyped) {
    ASSERT_TRUE(click(*wizard, QStringLiteral("🏠 Local / Offline Only")));
    ASSERT_TRUE(wizard->ent_ollama_url);
    EXPECT_EQ(wizard->ent_ollama_url->text(), QString::fromStdString(config::OLLAMA_BASE_URL.get()));
    EXPECT_FALSE(page_text(*wizard).contains(QStringLiteral("use only Google Cloud")))
        << "local mode was chosen: no offer to use only the cloud";
    // The blanks around the text are deliberate: they survive the way back and forth unchanged and
    // are cut only when the value is saved.
    wizard->ent_ollama_url->setText(QStringLiteral("  http://10.0.0.5:11434  "));
    // Going back and forth keeps the typed address.
    ASSERT_TRUE(click(*wizard, QStringLiteral("< Back")));
    ASSERT_TRUE(click(*wizard, QStringLiteral("🏠 Local / Offline Only")));
    EXPECT_EQ(wizard->ent_ollama_url->text(), QStringLiteral("  http://10.0.0.5:11434  "));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Skip / Next")));
    EXPECT_EQ(read_json(settings_file()).value("ollama_url", ""), "http://10.0.0.5:11434");
}

TEST_F(SetupWizardTest, CloudPathKeepsTheOfferToSkipLocalModels) {
    ASSERT_TRUE(click(*wizard, QStringLiteral("☁️ Google Cloud (Vertex AI)")));
    EXPECT_TRUE(page_text(*wizard).contains(QStringLiteral("You can skip and use only Google Cloud.")));
}

TEST_F(SetupWizardTest, DetectedSecretsFileIsPreselectedAndSaved) {
    write_text(work / "client_secret.json", R"({"installed": {"project_id": "proj-a"}})");
    write_text(work / "token.json", "{}");
    write_text(work / "orvex_state.json", "{}");
    // This one lies in the config data folder, unlike the token.json above in the work folder. It
    // stands for an earlier sign-in and has to be gone after the finish.
    write_text(token_file(), R"({"token": "old"})");
    go_to_cloud_page();

    // Of the three JSON files in the work folder only the secrets file is offered; token.json and
    // orvex_state.json are left out.
    EXPECT_EQ(radio_texts(*wizard), QStringList{QStringLiteral("client_secret.json")});
    EXPECT_EQ(wizard->selected_cred, QStringLiteral("client_secret.json"));
    EXPECT_EQ(wizard->ent_project->text(), QStringLiteral("proj-a"));
    EXPECT_EQ(wizard->ent_location->text(), QStringLiteral("us-central1"));
    EXPECT_EQ(wizard->lbl_manual_path->text(), QStringLiteral("Selected: None"));

    // Blanks alone count as empty. The refused finish must have no side effect: no callback and no
    // settings file.
    wizard->ent_location->setText(QStringLiteral("  "));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Finish Setup >")));
    EXPECT_EQ(wizard->status_lbl->text(), QStringLiteral("Project ID and Location are required."));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(fs::exists(settings_file()));

    wizard->ent_location->setText(QStringLiteral(" europe-west1 "));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Finish Setup >")));
    EXPECT_EQ(completions, 1);
    const json saved = read_json(settings_file());
    EXPECT_EQ(saved.value("project_id", ""), "proj-a");
    EXPECT_EQ(saved.value("location", ""), "europe-west1");
    // A file from the work folder is saved by its bare name; one browsed from elsewhere is saved
    // with its full path.
    EXPECT_EQ(saved.value("credentials_path", ""), "client_secret.json");
    EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(SetupWizardTest, ChoosingAnotherCandidateReplacesTypedProjectOnlyWhenItHasOne) {
    write_text(work / "a.json", R"({"web": {"project_id": "from-web"}})");
    write_text(work / "b.json", R"({"client_id": "none"})");
    go_to_cloud_page();
    auto radios = wizard->content->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    auto find = [&](const char* name) {
        for (auto* r : radios)
            if (r->text() == QLatin1String(name)) return r;
        // The cast gives both returns the same type, which a lambda without a declared return type
        // requires.
        return static_cast<QRadioButton*>(nullptr);
    };
    wizard->ent_project->setText(QStringLiteral("typed"));
    // b.json goes first: it has no project, so the typed text stays. It also makes sure a.json is
    // unchecked when its turn comes, so that the second click really changes the choice.
    find("b.json")->click();
    EXPECT_EQ(wizard->ent_project->text(), QStringLiteral("typed"));
    find("a.json")->click();
    EXPECT_EQ(wizard->ent_project->text(), QStringLiteral("from-web"));
}

TEST_F(SetupWizardTest, BrowsedSecretsFileIsSavedWithItsFullPath) {
    const fs::path elsewhere = ui_test::fresh_dir("wizard_elsewhere") / "my secrets.json";
    write_text(elsewhere, R"({"project_id": "top-level"})");
    go_to_cloud_page();
    EXPECT_TRUE(radio_texts(*wizard).isEmpty());
    bool found_none_label = false;
    for (auto* l : wizard->content->findChildren<QLabel*>())
        found_none_label =
            found_none_label || l->text() == QStringLiteral("No credential files found in root folder.");
    EXPECT_TRUE(found_none_label);

    ASSERT_TRUE(click(*wizard, QStringLiteral("Finish Setup >")));
    EXPECT_EQ(wizard->status_lbl->text(), QStringLiteral("Please select a Credentials JSON file."));

    // An empty string is what the chooser returns for a cancelled dialog, and it must leave the
    // selection as it was, here empty.
    wizard->set_file_chooser([] { return QString(); });  // cancelled dialog
    ASSERT_TRUE(click(*wizard, QStringLiteral("📂 Browse for JSON...")));
    EXPECT_TRUE(wizard->selected_cred.isEmpty());

    wizard->set_file_chooser([&] { return QString::fromStdString(elsewhere.string()); });
    ASSERT_TRUE(click(*wizard, QStringLiteral("📂 Browse for JSON...")));
    EXPECT_EQ(wizard->lbl_manual_path->text(), QStringLiteral("Selected: my secrets.json"));
    // The project is found here at the top level of the file; the other tests have it under
    // "installed" or "web".
    EXPECT_EQ(wizard->ent_project->text(), QStringLiteral("top-level"));

    ASSERT_TRUE(click(*wizard, QStringLiteral("Finish Setup >")));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(read_json(settings_file()).value("credentials_path", ""), elsewhere.string());
}

TEST_F(SetupWizardTest, BrowsingClearsTheRadioSelectionAndBackStartsAfresh) {
    write_text(work / "a.json", R"({"installed": {"project_id": "pa"}})");
    const fs::path other = ui_test::fresh_dir("wizard_other") / "o.json";
    write_text(other, "{}");
    go_to_cloud_page();
    wizard->set_file_chooser([&] { return QString::fromStdString(other.string()); });
    ASSERT_TRUE(click(*wizard, QStringLiteral("📂 Browse for JSON...")));
    // Exclusive radio buttons normally keep one of them checked, so clearing them takes more than
    // choosing another file.
    for (auto* r : wizard->content->findChildren<QRadioButton*>()) EXPECT_FALSE(r->isChecked());
    EXPECT_EQ(wizard->selected_cred, QString::fromStdString(other.string()));

    ASSERT_TRUE(click(*wizard, QStringLiteral("< Back")));
    EXPECT_EQ(wizard->_wizard_mode, QStringLiteral("gcp"));
    ASSERT_TRUE(click(*wizard, QStringLiteral("Skip / Next")));
    // The rebuilt page preselects the candidate from the work folder again and the browsed path is
    // forgotten, while the cloud mode is kept.
    EXPECT_EQ(wizard->selected_cred, QStringLiteral("a.json"));
}

TEST_F(SetupWizardTest, ClosingTheWindowWritesNothing) {
    ASSERT_TRUE(click(*wizard, QStringLiteral("🏠 Local / Offline Only")));
    wizard->close();
    // Waits for the window to be gone before counting, so that a completion fired during the
    // closing would be noticed too.
    EXPECT_TRUE(wait_for([&] { return guard.isNull(); }));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(SetupWizardGuide, GuideAddressIsAFileUrl) {
    const QUrl url = SetupWizard::config_guide_url(QStringLiteral("/opt/velmora/CONFIG_GUIDE.md"));
    // Three slashes: two end the scheme with an empty host, the third begins the absolute path.
    EXPECT_EQ(url.toString(), QStringLiteral("file:///opt/velmora/CONFIG_GUIDE.md"));
    EXPECT_TRUE(url.isLocalFile());
}

}  // namespace
