#include "ui/writer/live_writer_window.h"

#include "core/settings/config.h"
#include "core/writer/live_writer.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/task_templates.h"
#include "fakes/scripted_prompter.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_dialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui_test::wait_for;

const std::string NOTES = "<SourceFile name='notes'>\nFirst line\nSecond line\n</SourceFile>";
const std::string REPORT = "<SourceDoc name='report'>\n<Body>\nReport body\n</Body>\n</SourceDoc>";
const std::string PDF_DOC =
    "<SourceDoc name='scan'>\n<Body>\nscanned\n</Body>\n</SourceDoc>\n"
    "<SourcePath>/docs/scan.PDF</SourcePath>";

std::string linked_entry(const fs::path& file, const std::string& text) {
    return "<SourceFile name='linked'>\n" + text + "\n</SourceFile>\n<SourcePath>" + file.string() +
           "</SourcePath>";
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

support::json read_json(const fs::path& path) {
    auto text = support::read_file(path.string());
    if (!text) return nullptr;
    return support::parse_json(*text).value_or(nullptr);
}

// The main window over services that stay off the network, with the default
// data folder (where the writer's own files live) fresh for each test.
class LiveWriterFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("live_writer");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        for (const char* name :
             {core::writer::LIVE_WRITER_SETTINGS_FILE, core::writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(default_file(name));
    }
    void TearDown() override {
        app.reset();
        services.reset();
        for (const char* name :
             {core::writer::LIVE_WRITER_SETTINGS_FILE, core::writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(default_file(name));
        config::reset_for_tests();
    }

    static fs::path default_file(const char* name) { return fs::path(config::DATA_DIR()) / name; }

    ui::DrevantApp& open_app() {
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        return *app;
    }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    LiveWriterWindow* writer(const std::string& key) {
        for (const auto& [k, w] : app->_live_writer_windows)
            if (k == key && w) return w.data();
        return nullptr;
    }
    size_t open_writers() {
        size_t n = 0;
        for (const auto& [k, w] : app->_live_writer_windows) n += w ? 1 : 0;
        return n;
    }
    // Presses the sidebar's "✏️ Live Writer".
    void press_sidebar() {
        QPushButton* sidebar = app->find_button(QStringLiteral("\u270F\uFE0F Live Writer"));
        ASSERT_NE(sidebar, nullptr);
        ASSERT_TRUE(sidebar->isEnabled());
        QTest::mouseClick(sidebar, Qt::LeftButton);
    }
    // Opens the key from the sidebar (the only entry, or through the picker).
    LiveWriterWindow& open_writer(const std::string& key) {
        app->open_live_writer(key);
        LiveWriterWindow* window = writer(key);
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(wait_for([&] { return window->isVisible(); }));
        return *window;
    }
    // Clicks the card's "✏️ Live" in the File Cabinet window.
    LiveWriterWindow* open_from_card(const std::string& key) {
        ui::FileCabinetWindow& cabinet_window = *app->cabinet_window;
        QWidget* card = nullptr;
        EXPECT_TRUE(wait_for([&] { return (card = cabinet_window.card_list()->show_card(key)) != nullptr; }));
        if (!card) return nullptr;
        QPushButton* button = nullptr;
        for (auto* b : card->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("\u270F\uFE0F Live")) button = b;
        EXPECT_TRUE(button && button->isEnabled());
        if (!button || !button->isEnabled()) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(wait_for([&] { return writer(key) != nullptr; }));
        return writer(key);
    }
    void type(LiveWriterWindow& w, const QString& text) {
        w.activateWindow();
        w.txt->setFocus();
        QTest::keyClicks(w.txt, text);
    }
    void wheel(LiveWriterWindow& w, int delta, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QWidget* viewport = w.txt->viewport();
        const QPointF at(10, 10);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    }
    std::vector<ScriptedPrompter::Call> boxes(ScriptedPrompter::Kind kind) { return prompter.calls_of(kind); }
    support::json stored_settings() {
        return read_json(default_file(core::writer::LIVE_WRITER_SETTINGS_FILE));
    }

    fs::path dir;
    ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- opening ------------------------------------------------------------------------------

TEST_F(LiveWriterFixture, SidebarOpensTheOnlyDocumentAtOnceOrPicksAmongSeveral) {
    open_app();
    press_sidebar();
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].title, "Live Writer");
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].message,
              "No editable documents in the File Cabinet. Import a PDF, DOCX, or text file first.");

    cabinet().set("Projects > notes", NOTES);
    cabinet().set("scan", PDF_DOC);  // never offered
    press_sidebar();
    LiveWriterWindow* only = writer("Projects > notes");
    ASSERT_NE(only, nullptr) << "one document opens without the picker";
    EXPECT_FALSE(app->live_writer_picker);
    EXPECT_EQ(only->windowTitle(), QStringLiteral("Live Writer \u2014 Projects > notes"));
    EXPECT_EQ(only->minimumSize(), QSize(950, 700));
    EXPECT_EQ(only->txt->toPlainText(), QStringLiteral("First line\nSecond line"));
    EXPECT_EQ(only->status_lbl->text().toStdString(), core::writer::STATUS_HINT);
    EXPECT_FALSE(only->modified());

    cabinet().set("report", REPORT);
    cabinet().set(
        "Archive > a very long title that goes on and on well past the sixty characters a button shows",
        NOTES);
    press_sidebar();
    ASSERT_TRUE(app->live_writer_picker);
    auto* picker = qobject_cast<ui::LiveWriterPicker*>(app->live_writer_picker.data());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Live Writer \u2014 Pick file"));
    QStringList labels;
    for (QPushButton* b : picker->findChildren<QPushButton*>()) labels << b->text();
    EXPECT_EQ(
        labels,
        (QStringList{QStringLiteral("a very long title that goes on and on well past the sixty ch\u2026"),
                     QStringLiteral("notes"), QStringLiteral("report"), QStringLiteral("Cancel")}))
        << "sorted by key, by the last level, no PDF";
    QTest::mouseClick(picker->find_button(QStringLiteral("report")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return writer("report") != nullptr; }));
    EXPECT_EQ(writer("report")->txt->toPlainText(), QStringLiteral("Report body"));
    EXPECT_EQ(open_writers(), 2u);
}

TEST_F(LiveWriterFixture, SecondOpeningRaisesTheOpenWindowWithoutReloadingIt) {
    open_app();
    const fs::path source = dir / "linked.txt";
    write_text(source, "refreshed once");
    cabinet().set("linked", linked_entry(source, "as imported"));
    LiveWriterWindow& first = open_writer("linked");
    EXPECT_EQ(first.txt->toPlainText(), QStringLiteral("refreshed once"))
        << "re-read before the window is built";

    write_text(source, "refreshed twice");
    app->open_live_writer("linked");
    EXPECT_EQ(open_writers(), 1u);
    EXPECT_EQ(writer("linked"), &first);
    EXPECT_NE(cabinet().get("linked").value_or("").find("refreshed twice"), std::string::npos)
        << "the refresh ran";
    EXPECT_EQ(first.txt->toPlainText(), QStringLiteral("refreshed once")) << "the open window keeps its text";
}

TEST_F(LiveWriterFixture, CardOpensTheWriterAndAPdfSourcedDocumentIsRefused) {
    open_app();
    cabinet().set("notes", NOTES);
    cabinet().set("media", "<SourceMedia name='clip' type='audio'></SourceMedia>");
    LiveWriterWindow* window = open_from_card("notes");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->file_key(), "notes");
    EXPECT_EQ(window->txt->toPlainText(), QStringLiteral("First line\nSecond line"));

    LiveWriterWindow* media = open_from_card("media");
    ASSERT_NE(media, nullptr) << "a media entry counts as a text document";
    EXPECT_EQ(media->txt->toPlainText(), QString());

    cabinet().set("scan", PDF_DOC);  // no card button for it; the opener refuses on its own
    app->open_live_writer("scan");
    EXPECT_EQ(writer("scan"), nullptr);
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(
        boxes(ScriptedPrompter::Kind::Info)[0].message,
        "Live Writer editing is currently disabled for PDF sources.\n\nTip: Convert the PDF to DOCX or a "
        "text file and re-import it if you want to use Live Writer.");
}

// ---- editing and closing ----------------------------------------------------------------------

TEST_F(LiveWriterFixture, TypingMarksTheTextModifiedAndQtsOwnUndoDoesNotRun) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    type(w, QString());
    QTest::keyClick(w.txt, Qt::Key_Down);
    QTest::keyClick(w.txt, Qt::Key_End);
    EXPECT_FALSE(w.modified()) << "moving the cursor changes nothing";

    w.tag_add(ui::TAG_RECENT_EDIT, 0, 5);
    ASSERT_EQ(w.tag_ranges(ui::TAG_RECENT_EDIT).size(), 1u);
    QTest::keyClicks(w.txt, QStringLiteral("!"));
    EXPECT_TRUE(w.modified());
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line!"));
    EXPECT_TRUE(w.tag_ranges(ui::TAG_RECENT_EDIT).empty()) << "a key release that changed the text clears it";

    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line!"));
    EXPECT_FALSE(w.txt->document()->isUndoAvailable());
}

TEST_F(LiveWriterFixture, ClosingAnUnchangedWriterAsksNothing) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    w.close();
    EXPECT_TRUE(wait_for([&] { return writer("notes") == nullptr; }));
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(LiveWriterFixture, ClosingWithUnsavedTextAsksDiscardOrCancel) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    type(w, QStringLiteral("draft "));
    ASSERT_TRUE(w.modified());

    prompter.answer(false);  // Cancel
    w.close();
    auto asked = boxes(ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].opt_out.confirm_label, "Discard");
    EXPECT_EQ(asked[0].opt_out.cancel_label, "Cancel");
    EXPECT_EQ(asked[0].opt_out.opt_out_label, "") << "no box to tick";
    EXPECT_EQ(asked[0].message, "'notes' has unsaved changes. Discard them?");
    QTest::qWait(100);
    ASSERT_EQ(writer("notes"), &w) << "Cancel keeps the window and its text";
    EXPECT_FALSE(w.closing());
    EXPECT_TRUE(w.txt->toPlainText().startsWith(QStringLiteral("draft ")));

    prompter.answer(true);  // Discard
    w.close();
    EXPECT_TRUE(wait_for([&] { return writer("notes") == nullptr; }));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 2u);
}

TEST_F(LiveWriterFixture, QuittingWithAnUnsavedWriterAsksFirst) {
    ui::DrevantApp& main = open_app();
    cabinet().set("notes", NOTES);
    cabinet().set("report", REPORT);
    open_writer("report");  // unchanged: not named
    LiveWriterWindow& w = open_writer("notes");
    type(w, QStringLiteral("draft "));

    prompter.answer(false);
    main.close();
    auto asked = boxes(ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "'notes' has unsaved changes. Discard them?");
    EXPECT_EQ(writer("notes"), &w) << "Cancel keeps the program open";

    prompter.answer(true);
    bool closed = false;
    QObject::connect(&main, &ui::DrevantApp::closed, [&closed] { closed = true; });
    main.close();
    EXPECT_TRUE(closed);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 2u);
}

}  // namespace

namespace {

// ---- on the screen ------------------------------------------------------------------------------

// At 1280x800 the writer, the picker and both dialogs are whole on the screen,
// every button in sight; the pictures go to build/screenshots.
TEST_F(LiveWriterFixture, ScreenshotsOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    open_app();
    cabinet().set("Drafts > chapter one",
                  "<SourceFile name='chapter one'>\n# Chapter one\n\nIt was a **bright** "
                  "cold day in April \U0001F600, and the clocks were striking thirteen.\n"
                  "</SourceFile>");
    cabinet().set("Drafts > chapter two", NOTES);
    cabinet().set("report", REPORT);

    press_sidebar();
    ASSERT_TRUE(app->live_writer_picker);
    QWidget& picker = *app->live_writer_picker;
    ASSERT_TRUE(wait_for([&] { return picker.isVisible(); }));
    EXPECT_TRUE(available.contains(picker.frameGeometry()));
    ui_test::expect_buttons_reachable(picker);
    ui_test::save_screenshot(picker, "live_writer_picker.png");
    QTest::mouseClick(static_cast<ui::LiveWriterPicker&>(picker).find_button(QStringLiteral("chapter one")),
                      Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return writer("Drafts > chapter one") != nullptr; }));
    LiveWriterWindow& w = *writer("Drafts > chapter one");
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    w.tag_add(ui::TAG_RECENT_EDIT, 16, 40);
    w.raise();
    EXPECT_TRUE(available.contains(w.frameGeometry()));
    ui_test::expect_buttons_reachable(w);
    ui_test::save_screenshot(w, "live_writer.png");

    w._open_appearance_dialog();
    QWidget* appearance = w.last_dialog.data();
    ASSERT_NE(appearance, nullptr);
    ASSERT_TRUE(wait_for([&] { return appearance->isVisible(); }));
    EXPECT_TRUE(available.contains(appearance->frameGeometry()));
    EXPECT_TRUE(w.frameGeometry().intersects(appearance->frameGeometry())) << "opens over the writer";
    ui_test::expect_buttons_reachable(*appearance);
    ui_test::save_screenshot(*appearance, "live_writer_appearance.png");
    static_cast<ui::OrvexWindow*>(appearance)->close_animate();

    w._show_edit_agents_dialog();
    QWidget* agents = w.last_dialog.data();
    ASSERT_NE(agents, nullptr);
    ASSERT_TRUE(wait_for([&] { return agents->isVisible(); }));
    EXPECT_TRUE(available.contains(agents->frameGeometry()));
    ui_test::expect_buttons_reachable(*agents);
    ui_test::save_screenshot(*agents, "live_writer_edit_agents.png");
}

}  // namespace
