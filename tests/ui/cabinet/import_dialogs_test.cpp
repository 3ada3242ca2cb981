/*
 * Tests the dialogs that import local files and mbox archives, first alone and then through the
 * main window. The dialogs hand the user's choice to a callback and then delete themselves, so the
 * tests hold them in a QPointer and wait for it to turn null. The mbox dialog scans for labels on
 * a task service, and a scanner that blocks until released lets the tests look at the state
 * before, during and after the scan. The main window tests use a real core and follow files from
 * the drop, through the dialog, to the cabinet entries.
 */
#include "ui/cabinet/import_dialogs.h"
#include "ui/cabinet/file_cabinet_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "ui/kit/loading_window.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using ui_test::wait_for;

// Finds the top-level windows of one type. A window that is closing still exists for a while, so
// it is left out, or a test would count a dialog that was already dismissed. Qt promises no order
// for these windows, so callers take element 0 only after checking that there is exactly one.
template <class T>
std::vector<T*> open_windows() {
    std::vector<T*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* win = qobject_cast<T*>(w); win && !win->closing()) out.push_back(win);
    }
    return out;
}

std::vector<QString> texts_of(const std::vector<QCheckBox*>& boxes) {
    std::vector<QString> out;
    for (auto* box : boxes) out.push_back(box->text());
    return out;
}

// ---- link dialog -------------------------------------------------------------------

TEST(BatchLinkDialog, EveryPathIsImportedAndTheTicksChooseTheLinks) {
    std::vector<std::string> got_paths;
    std::set<std::string> got_linked;
    int calls = 0;
    // The dialog has no parent and deletes itself after closing. The QPointer turns null at that
    // moment, which is how the test sees that it is gone.
    QPointer<ui::BatchLinkDialog> dialog =
        new ui::BatchLinkDialog(nullptr, {"/d/one.docx", "/d/sub/two.pdf", "/d/three.csv"},
                                [&](std::vector<std::string> paths, std::set<std::string> linked) {
                                    ++calls;
                                    got_paths = paths;
                                    got_linked = linked;
                                });
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Importing 3 Files"));
    EXPECT_EQ(dialog->requested_size(), QSize(600, 500));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    bool heading = false;
    for (auto* label : dialog->findChildren<QLabel*>())
        heading = heading || label->text() == QStringLiteral("\U0001F517 Link to Source Files?");
    EXPECT_TRUE(heading);
    // The boxes show only the file name, so /d/sub/two.pdf appears as two.pdf, while the callback
    // still receives the full path.
    EXPECT_EQ(texts_of(dialog->tick_boxes()), (std::vector<QString>{"one.docx", "two.pdf", "three.csv"}));
    for (auto* box : dialog->tick_boxes()) EXPECT_TRUE(box->isChecked());

    QTest::mouseClick(dialog->select_none_button(), Qt::LeftButton);
    for (auto* box : dialog->tick_boxes()) EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(dialog->select_all_button(), Qt::LeftButton);
    // With everything ticked again, only the second box is cleared. All three paths must still be
    // imported, but just one.docx and three.csv may be linked to their source.
    dialog->tick_boxes()[1]->setChecked(false);

    QTest::mouseClick(dialog->import_button(), Qt::LeftButton);
    // The callback runs within the click itself, so it is checked without a wait. Only the
    // deletion of the dialog comes later.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got_paths, (std::vector<std::string>{"/d/one.docx", "/d/sub/two.pdf", "/d/three.csv"}));
    EXPECT_EQ(got_linked, (std::set<std::string>{"/d/one.docx", "/d/three.csv"}));
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
}

TEST(BatchLinkDialog, CancelImportsNothing) {
    int calls = 0;
    QPointer<ui::BatchLinkDialog> dialog = new ui::BatchLinkDialog(
        nullptr, {"/d/a.txt"}, [&](std::vector<std::string>, std::set<std::string>) { ++calls; });
    QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    // Waiting for the dialog to go before looking at the counter means a callback made during
    // closing would be caught too.
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
    EXPECT_EQ(calls, 0);
}

// ---- mbox dialog -------------------------------------------------------------------

// A label scanner that answers only when the test lets it.
class HeldScanner {
  public:
    // With fail set, the scan throws once it is released and the labels are not returned.
    explicit HeldScanner(std::vector<std::string> labels, bool fail = false)
        : labels(std::move(labels)), fail(fail) {}
    // The returned function keeps a pointer to this object, so the scanner has to outlive the
    // scan. It notes the path first and then blocks the thread that runs it. The wait gives up the
    // mutex, so release() and path() can take it meanwhile.
    core::LabelScanner scanner() {
        return [this](const std::string& path) {
            std::unique_lock lock(mutex);
            scanned_path = path;
            changed.wait(lock, [this] { return released; });
            if (fail) throw std::runtime_error("unreadable");
            return labels;
        };
    }
    // The flag stays set, so it does not matter whether release() comes before or after the scan
    // starts: a late scan finds the flag true and does not block.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The path is written on the scanning thread, so it is read under the same mutex. It is empty
    // until the scan has started.
    std::string path() {
        std::lock_guard lock(mutex);
        return scanned_path;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> labels;
    bool fail;
    std::string scanned_path;
};

// What the mbox dialog handed to its callback last, and how often the callback ran.
struct MboxChoice {
    int calls = 0;
    std::string path, base, sender;
    std::vector<std::string> labels;
};

class MboxDialogTest : public ::testing::Test {
  protected:
    // Opens the dialog on a fixed path that need not exist, since the injected scanner never opens
    // it. The dialog deletes itself, so callers keep the returned pointer in a QPointer.
    ui::MboxImportDialog* open(HeldScanner& scanner) {
        return new ui::MboxImportDialog(
            nullptr, "/m/all.mbox",
            [this](const std::string& path, const std::string& base, const std::vector<std::string>& labels,
                   const std::string& sender) {
                ++choice.calls;
                // The whole struct is replaced, so the counter just raised is passed back in.
                // Otherwise it would start again from zero with every call.
                choice = {choice.calls, path, base, sender, labels};
            },
            scanner.scanner(), tasks, &prompter);
    }
    // Closes the task service while the other members still exist. It is declared first and would
    // otherwise be destroyed last, after the prompter and the choice.
    void TearDown() override { tasks.close(); }

    support::TaskService tasks;
    fakes::ScriptedPrompter prompter;
    MboxChoice choice;
};

TEST_F(MboxDialogTest, ScansTheLabelsThenHandsOnTheTickedOnes) {
    HeldScanner scanner({"Inbox", "Work", "family"});
    QPointer<ui::MboxImportDialog> dialog = open(scanner);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Gmail Filter"));
    EXPECT_EQ(dialog->requested_size(), QSize(600, 650));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The base name is a fixed default and is not derived from the archive, which is called
    // all.mbox here.
    EXPECT_EQ(dialog->base_entry()->text(), QStringLiteral("gmail_export"));
    EXPECT_EQ(dialog->list_placeholder()->text(), QStringLiteral("Scanning file for labels..."));
    EXPECT_EQ(dialog->process_button()->text(), QStringLiteral("Scanning..."));
    // The scanner is still held, so this is the state during the scan: a placeholder in the list
    // and a button that cannot be pressed.
    EXPECT_FALSE(dialog->process_button()->isEnabled());

    scanner.release();
    ASSERT_TRUE(wait_for([&] { return !dialog->tick_boxes().empty(); }));
    EXPECT_EQ(scanner.path(), "/m/all.mbox");
    EXPECT_EQ(dialog->list_placeholder(), nullptr);
    EXPECT_EQ(texts_of(dialog->tick_boxes()), (std::vector<QString>{"Inbox", "Work", "family"}));
    // Labels start unticked, the opposite of the link dialog, where every file starts ticked.
    for (auto* box : dialog->tick_boxes()) EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(dialog->process_button()->text(), QStringLiteral("Process Selected"));
    EXPECT_TRUE(dialog->process_button()->isEnabled());

    // Nothing ticked: the warning, and the dialog stays.
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    ASSERT_EQ(prompter.calls_of(fakes::ScriptedPrompter::Kind::Warning).size(), 1u);
    EXPECT_EQ(prompter.calls()[0].title, "No Labels");
    EXPECT_EQ(prompter.calls()[0].message, "Select at least one.");
    EXPECT_EQ(choice.calls, 0);
    ASSERT_FALSE(dialog.isNull());

    // The third label is ticked before the first, to show that the result follows the order of the
    // list and not the order of the clicks.
    dialog->tick_boxes()[2]->setChecked(true);
    dialog->tick_boxes()[0]->setChecked(true);
    dialog->base_entry()->setText(QStringLiteral(" my mail "));
    dialog->sender_entry()->setText(QStringLiteral("Alice "));
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    EXPECT_EQ(choice.calls, 1);
    EXPECT_EQ(choice.path, "/m/all.mbox");
    EXPECT_EQ(choice.base, " my mail ");  // as typed
    EXPECT_EQ(choice.sender, "Alice ");
    EXPECT_EQ(choice.labels, (std::vector<std::string>{"Inbox", "family"}));  // list order
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
}

TEST_F(MboxDialogTest, AnArchiveWithoutLabelsIsSaidToBeOneAndImportedWhole) {
    HeldScanner scanner({});
    QPointer<ui::MboxImportDialog> dialog = open(scanner);
    scanner.release();
    // No tick boxes will appear for this archive, so the end of the scan is read from the model
    // instead.
    ASSERT_TRUE(wait_for([&] { return !dialog->model().scanning(); }));
    EXPECT_EQ(
        dialog->list_placeholder()->text(),
        QStringLiteral("No labels found.\nThis archive has no Gmail labels (no X-Gmail-Labels headers), as "
                       "mail programs other than Gmail export it. \"Import All Messages\" imports every "
                       "message as one entry, named by the base name above."));
    EXPECT_TRUE(dialog->tick_boxes().empty());
    EXPECT_EQ(dialog->process_button()->text(), QStringLiteral("Import All Messages"));
    ASSERT_TRUE(dialog->process_button()->isEnabled());
    dialog->base_entry()->setText(QStringLiteral("thunderbird"));
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    // With labels in the list, pressing the button with nothing ticked brings a warning. Here
    // there is nothing to tick, so the import goes ahead without one.
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(choice.calls, 1);
    EXPECT_EQ(choice.base, "thunderbird");
    EXPECT_TRUE(choice.labels.empty());  // every message
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
}

TEST_F(MboxDialogTest, AFailedScanSaysSoAndLeavesTheButtonDisabled) {
    // The scanner throws before it returns, so the label Inbox given here must not show up in the
    // dialog.
    HeldScanner scanner({"Inbox"}, true);
    QPointer<ui::MboxImportDialog> dialog = open(scanner);
    scanner.release();
    ASSERT_TRUE(wait_for([&] { return !dialog->model().scanning(); }));
    // The first line is the same as for an archive without labels. The second line and the
    // disabled button tell the two cases apart, so a failed read cannot turn into an import of
    // everything.
    EXPECT_EQ(dialog->list_placeholder()->text(),
              QStringLiteral("No labels found.\nThe archive could not be read."));
    EXPECT_TRUE(dialog->tick_boxes().empty());
    EXPECT_FALSE(dialog->process_button()->isEnabled());
    // Qt ignores a click on a disabled button, so the callback must not run.
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    EXPECT_EQ(choice.calls, 0);
    // No import closes this dialog, so the test does it and waits until it is deleted.
    dialog->close_animate();
    ASSERT_TRUE(wait_for([&] { return dialog.isNull(); }));
}

TEST_F(MboxDialogTest, ClosingWhileItScansDropsTheLabels) {
    HeldScanner scanner({"Inbox"});
    QPointer<ui::MboxImportDialog> dialog = open(scanner);
    // The scan is still blocked at this point, so the dialog goes away before its result exists.
    dialog->close_animate();
    ASSERT_TRUE(wait_for([&] { return dialog.isNull(); }));
    scanner.release();
    // The order is what makes the test meaningful: release() lets the scan finish, wait_all()
    // waits for it, and processEvents() delivers anything it posted to this thread, where the
    // dialog no longer exists.
    tasks.wait_all();
    QApplication::processEvents();
    EXPECT_EQ(choice.calls, 0);
    EXPECT_EQ(prompter.count(), 0u);
}

// ---- main window -------------------------------------------------------------------

class MainWindowImports : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("imports");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        // The scripted prompter takes the place of real message boxes, which would otherwise wait
        // for a user.
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        services = std::make_unique<core::AppCore>(std::move(options));
        window = std::make_unique<ui::DrevantApp>(*services);
    }
    void TearDown() override {
        // Windows a test left open are deleted first, while the main window and the core still
        // exist. Then the main window goes, and last the core it was built on.
        for (auto* w : open_windows<ui::OrvexWindow>()) delete w;
        window.reset();
        services.reset();
        config::reset_for_tests();
    }
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
};

TEST_F(MainWindowImports, ADropOfFilesAndAnArchiveOpensBothDialogsAndImportsBehindAPleaseWaitWindow) {
    const std::string a = write("alpha.txt", "first file");
    const std::string b = write("beta.txt", "second file");
    services->imports().label_scanner = [](const std::string&) { return std::vector<std::string>{"Inbox"}; };
    std::vector<std::string> imported;
    auto connection = services->imports().import_completed.connect(
        [&](const std::vector<std::string>& keys) { imported = keys; });

    // The archive sits between the two text files to show that the files are sorted by kind: it
    // gets its own dialog, and the other two share one link dialog.
    window->import_files({a, write("mail.mbox", ""), b});

    ASSERT_EQ(open_windows<ui::MboxImportDialog>().size(), 1u);
    ASSERT_EQ(open_windows<ui::BatchLinkDialog>().size(), 1u);
    ui::BatchLinkDialog* links = open_windows<ui::BatchLinkDialog>()[0];
    // Box 0 is alpha.txt. Without its tick it is still imported, but its entry carries no source
    // path, as the last checks show.
    links->tick_boxes()[0]->setChecked(false);
    QTest::mouseClick(links->import_button(), Qt::LeftButton);

    // The please-wait window comes with the import and goes once it ended.
    bool saw_wait = false;
    // The please-wait window may be short-lived, so every poll looks for it while waiting for the
    // import. Its text says 2 files because the archive is not part of this batch.
    ASSERT_TRUE(wait_for([&] {
        for (auto* w : open_windows<ui::LoadingWindow>())
            saw_wait = saw_wait || w->message_label()->text() == QStringLiteral("Importing 2 files...");
        return imported.size() == 2;
    }));
    EXPECT_TRUE(saw_wait);
    EXPECT_TRUE(wait_for([&] { return open_windows<ui::LoadingWindow>().empty(); }));
    // The keys are the file names without their extension. Only beta kept its tick, so only beta
    // knows the file it came from.
    EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(*services->cabinet().get("alpha")), std::nullopt);
    EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(*services->cabinet().get("beta")), b);
}

TEST_F(MainWindowImports, TheMailDialogsChoiceIsImportedPerLabel) {
    services->imports().label_scanner = [](const std::string&) {
        return std::vector<std::string>{"Inbox", "Work"};
    };
    // This reader puts the sender and label it was given into its text, so the entry itself shows
    // whether the dialog's choice arrived.
    services->imports().mail_reader = [](const std::string&, const std::string& label,
                                         const std::string& sender, const std::atomic<bool>&) {
        return core::MailReadResult{"From: " + sender + "\nLabels: " + label, 1};
    };
    window->import_mbox(write("mail.mbox", ""));
    ASSERT_EQ(open_windows<ui::MboxImportDialog>().size(), 1u);
    ui::MboxImportDialog* dialog = open_windows<ui::MboxImportDialog>()[0];
    ASSERT_TRUE(wait_for([&] { return dialog->tick_boxes().size() == 2; }));
    // Only the second label, Work, is ticked. The key joins the base name and the label with an
    // underscore, which gives gmail_export_Work, and no entry may appear for Inbox.
    dialog->tick_boxes()[1]->setChecked(true);
    dialog->sender_entry()->setText(QStringLiteral("bob"));
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("gmail_export_Work"); }));
    EXPECT_EQ(services->cabinet().get("gmail_export_Work"), "<Source>From: bob\nLabels: Work</Source>");
    EXPECT_FALSE(services->cabinet().contains("gmail_export_Inbox"));
    EXPECT_TRUE(wait_for([&] { return open_windows<ui::LoadingWindow>().empty(); }));
}

// Another mail program's export, read by the real label scan and reader.
TEST_F(MainWindowImports, AnArchiveWithoutLabelsIsImportedWhole) {
    const fs::path archive = dir / "exported.mbox";
    // Works on a copy in the test's own directory, so the shared corpus file is left alone.
    fs::copy_file(fs::path(VELMORA_CORPUS_DIR) / "mail/python-email-tests.mbox", archive);
    window->import_mbox(archive.string());
    ASSERT_EQ(open_windows<ui::MboxImportDialog>().size(), 1u);
    ui::MboxImportDialog* dialog = open_windows<ui::MboxImportDialog>()[0];
    // An archive without labels produces no tick boxes, so the model's state is the signal that
    // the real scan has ended.
    ASSERT_TRUE(wait_for([&] { return !dialog->model().scanning(); }));
    EXPECT_TRUE(dialog->list_placeholder()->text().startsWith(
        QStringLiteral("No labels found.\nThis archive has no Gmail labels")));
    ASSERT_EQ(dialog->process_button()->text(), QStringLiteral("Import All Messages"));
    QTest::mouseClick(dialog->process_button(), Qt::LeftButton);
    // No label was chosen, so the key is the base name alone, with no underscore and label after
    // it.
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("gmail_export"); }));
    const std::string text = *services->cabinet().get("gmail_export");
    // The Labels line is present but empty, because the message has no Gmail labels. The start of
    // the text is printed if the check fails.
    EXPECT_TRUE(text.starts_with("<Source>From: bbb@ddd.com (john x. doe)\nLabels: \nBody:\nHi,\n"))
        << text.substr(0, 200);
    EXPECT_NE(text.find("Testing email forwarding with Groupwise 1.2.2010"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return open_windows<ui::LoadingWindow>().empty(); }));
}

TEST_F(MainWindowImports, FilesDroppedOnTheCabinetWindowAreImported) {
    const std::string a = write("gamma.txt", "dropped text");
    std::vector<std::string> imported;
    auto connection = services->imports().import_completed.connect(
        [&](const std::vector<std::string>& keys) { imported = keys; });

    // The cabinet window is found through the main window's child objects, so it has to stay a
    // child of it.
    ui::FileCabinetWindow* cabinet = window->findChild<ui::FileCabinetWindow*>();
    ASSERT_NE(cabinet, nullptr);
    // take_drop() is called directly, without a Qt drag event, so whether the window accepts drops
    // at all is checked separately.
    ASSERT_TRUE(cabinet->acceptDrops());
    cabinet->take_drop({a});

    // Unlike the direct import_files() call in the test above, the dialog is waited for here, so
    // the drop may be handled after take_drop() has returned.
    ASSERT_TRUE(wait_for([&] { return open_windows<ui::BatchLinkDialog>().size() == 1; }));
    QTest::mouseClick(open_windows<ui::BatchLinkDialog>()[0]->import_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return imported.size() == 1; }));
    EXPECT_TRUE(services->cabinet().contains("gamma"));
    // The please-wait window has to be gone before the test ends, so that TearDown does not run in
    // the middle of an import.
    EXPECT_TRUE(wait_for([&] { return open_windows<ui::LoadingWindow>().empty(); }));
}

}  // namespace
