// The workspace state file follows the user's work while the program runs:
// what a crash finds on disk is the workspace of a moment ago, not that of
// the last clean quit.
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/import_dialogs.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::json;
using ui_test::wait_for;

QPushButton* button_in(QWidget* parent, const QString& text) {
    if (!parent) return nullptr;
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisible()) return button;
    return nullptr;
}

// The cabinet's entries as the state file on disk holds them now.
json files_on_disk() {
    auto text = support::read_file(config::STATE_FILE.get());
    auto parsed = text ? support::parse_json(*text) : std::nullopt;
    if (!parsed || !parsed->is_object() || !(*parsed)["files"].is_object()) return json::object();
    return (*parsed)["files"];
}

TEST(WorkspaceAutosave, AnImportReachesTheStateFileBeforeAnyQuitAndTheQuitWritesOnce) {
    const fs::path dir = ui_test::fresh_dir("autosave");
    ASSERT_TRUE(config::set_data_dir(dir.string()));
    // Two entries from an earlier session.
    testkit::write_text(config::STATE_FILE.get(),
                        support::dump_json(json{{"files", {{"old 1", "first"}, {"old 2", "second"}}}}, 2));
    const fs::path note = dir / "harbour note.txt";
    testkit::write_text(note, "The harbour opened in spring.\n");

    fakes::ScriptedPrompter prompter;
    prompter.set_default_answer(true);
    auto services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
    auto app = std::make_unique<ui::DrevantApp>(*services);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ASSERT_TRUE(wait_for([&] { return app->cabinet_window && app->cabinet_window->isVisible(); }));
    ASSERT_EQ(services->cabinet().size(), 2u);

    // "+ Import File", the note typed into the file dialog, "Import Selected".
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
        if (!name) return;
        name->setText(QString::fromStdString(note.string()));
        QTest::keyClick(name, Qt::Key_Return);
    });
    answer.start(20);
    QPushButton* import_file = button_in(app->cabinet_window, QStringLiteral("+ Import File"));
    ASSERT_NE(import_file, nullptr);
    QTest::mouseClick(import_file, Qt::LeftButton);
    ui::BatchLinkDialog* link = nullptr;
    ASSERT_TRUE(wait_for([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<ui::BatchLinkDialog*>(w); found && found->isVisible())
                link = found;
        return link != nullptr;
    }));
    answer.stop();
    QPushButton* import_selected = button_in(link, QStringLiteral("Import Selected"));
    ASSERT_NE(import_selected, nullptr);
    QTest::mouseClick(import_selected, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return services->cabinet().size() == 3; }));
    std::string key;
    for (const std::string& k : services->cabinet().keys())
        if (k != "old 1" && k != "old 2") key = k;

    // A crash now finds the note in the file: it was written without a quit or a save.
    EXPECT_TRUE(wait_for([&] { return files_on_disk().contains(key); })) << key;
    EXPECT_TRUE(files_on_disk().contains("old 1"));

    // The quit writes the final state, and nothing is written after it.
    const size_t before_quit = services->workspace_state().state_writes();
    app->close();
    ASSERT_TRUE(wait_for([&] { return !app->isVisible(); }));
    const size_t at_quit = services->workspace_state().state_writes();
    EXPECT_GT(at_quit, before_quit);
    services->cabinet().set("after the quit", "text");
    QTest::qWait(1500);  // longer than the autosave's delay
    EXPECT_EQ(services->workspace_state().state_writes(), at_quit);
    EXPECT_TRUE(files_on_disk().contains(key));
    EXPECT_FALSE(files_on_disk().contains("after the quit"));
    app.reset();
    services.reset();
    config::reset_for_tests();
}

}  // namespace
