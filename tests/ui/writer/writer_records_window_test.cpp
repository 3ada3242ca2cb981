#include "core/settings/config.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/writer_export.h"
#include "core/writer/writer_history.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "support/json_io.h"
#include "ui/kit/qt_text.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/note_detail_window.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/writer_diff_window.h"
#include "ui/writer/writer_window_support.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QSlider>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using core::writer::NoteKind;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui_test::wait_for;

const std::string NOTES =
    "<SourceFile name='notes'>\nFirst line\nSecond line with words\nThird LINE here\n</SourceFile>";

// The main window over services that stay off the network; the writer's files
// live in the default data folder, which all tests of this program share, so
// each test starts and ends without them.
class WriterRecordsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("writer_records");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        remove_writer_files();
    }
    void TearDown() override {
        app.reset();
        services.reset();
        remove_writer_files();
        config::reset_for_tests();
    }
    static void remove_writer_files() {
        for (const char* name : {core::writer::WRITER_HISTORY_FILE, core::writer::LIVE_WRITER_SETTINGS_FILE,
                                 "live_writer_templates.json", "live_writer_export_Projects___notes.txt"})
            fs::remove(default_file(name));
    }
    static fs::path default_file(const std::string& name) { return fs::path(config::DATA_DIR()) / name; }

    LiveWriterWindow& open_writer(const std::string& key = "Projects > notes") {
        if (!app) {
            services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
            app = std::make_unique<ui::DrevantApp>(*services);
            services->cabinet().set("Projects > notes", NOTES);
        }
        QPushButton* sidebar = app->find_button(QStringLiteral("\u270F\uFE0F Live Writer"));
        EXPECT_NE(sidebar, nullptr);
        QTest::mouseClick(sidebar, Qt::LeftButton);
        LiveWriterWindow* window = writer(key);
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(wait_for([&] { return window->isVisible(); }));
        return *window;
    }
    LiveWriterWindow* writer(const std::string& key) { return ui_test::open_writer_of(*app, key); }
    static void click(LiveWriterWindow& w, const char* label) {
        QPushButton* button = ui_test::writer_button(w, QString::fromUtf8(label));
        ASSERT_NE(button, nullptr) << label;
        ASSERT_TRUE(button->isEnabled()) << label;
        w.activateWindow();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static std::vector<QWidget*> cards(LiveWriterWindow& w, NoteKind kind, const char* name = "note_card") {
        std::vector<QWidget*> out;
        ui::NotePane* pane = ui_test::writer_part<ui::WriterRecordPanes>(w).pane(kind);
        if (!pane || !pane->cards_widget()) return out;
        for (auto* c : pane->cards_widget()->findChildren<QWidget*>(QString::fromLatin1(name)))
            out.push_back(c);
        return out;
    }
    static QAbstractButton* button_in(QWidget* root, const QString& label) {
        for (auto* b : root->findChildren<QAbstractButton*>())
            if (b->text() == label) return b;
        return nullptr;
    }
    // The tagged text of a tag's ranges.
    static QStringList tagged(LiveWriterWindow& w, const char* tag) {
        QStringList out;
        const QString whole = w.txt->toPlainText();
        for (auto [from, to] : w.editor().tag_ranges(tag)) out << whole.mid(from, to - from);
        return out;
    }
    template <class T>
    static T* newest_window() {
        T* found = nullptr;
        for (ui::OrvexWindow* window : ui::OrvexWindow::_active_windows())
            if (auto* t = qobject_cast<T*>(window); t && !t->closing()) found = t;
        return found;
    }

    fs::path dir;
    ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(WriterRecordsFixture, FiledResultsShowInTheirPanesHighlightedAndComeBackAtTheNextOpening) {
    LiveWriterWindow& w = open_writer();
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Comment), nullptr)
        << "hidden at the first opening";

    w._add_critique_feedback("Critique", "Second line", "2.0", "2.11", "Say more.");
    ASSERT_TRUE(ui_test::writer_part<ui::WriterRecordPanes>(w).pane_visible(NoteKind::Comment));
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Comment)->parentWidget(),
              w.comments_slot());
    EXPECT_EQ(tagged(w, ui::TAG_CRITIQUE_HIGHLIGHT), QStringList{"Second line"});
    // A research result whose positions do not read is not highlighted when filed, but
    // "Show in document" finds its snippet whatever the case.
    w._add_research_result("", "third line", "bad", "also bad", "It is the third.");
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Research)->parentWidget(),
              w.research_slot());
    EXPECT_TRUE(tagged(w, ui::TAG_RESEARCH_HIGHLIGHT).isEmpty());
    auto research = cards(w, NoteKind::Research);
    ASSERT_EQ(research.size(), 1u);
    QTest::mouseClick(button_in(research[0], QStringLiteral("Show in document")), Qt::LeftButton);
    EXPECT_EQ(tagged(w, ui::TAG_RESEARCH_HIGHLIGHT), QStringList{"Third LINE"});
    EXPECT_EQ(tagged(w, ui::TAG_CRITIQUE_HIGHLIGHT), QStringList{"Second line"}) << "both at once";
    EXPECT_EQ(w.txt->textCursor().position(), w.txt->toPlainText().indexOf(QStringLiteral("Third")));
    // Filing does not save the visibility.
    EXPECT_FALSE(w.settings().flag("critique_pane_visible"));

    // Archive the comment with its card's button.
    w._add_critique_feedback("Tone", "First", "1.0", "1.5", "Flat.");
    auto comments = cards(w, NoteKind::Comment);
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_TRUE(comments[0]->findChildren<QLabel*>().first()->text() == QStringLiteral("Tone"))
        << "newest on top";
    EXPECT_EQ(tagged(w, ui::TAG_CRITIQUE_HIGHLIGHT), QStringList{"First"}) << "the highlight moves";
    QTest::mouseClick(button_in(comments[1], QStringLiteral("📥")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return cards(w, NoteKind::Comment).size() == 1; }));
    EXPECT_EQ(
        ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Comment)->archive_toggle()->text(),
        QStringLiteral("Show (1)"));

    // "View full" opens the detail window over the writer.
    QTest::mouseClick(button_in(cards(w, NoteKind::Research)[0], QStringLiteral("View full")),
                      Qt::LeftButton);
    auto* detail = newest_window<ui::NoteDetailWindow>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->windowTitle(), QStringLiteral("Research — Research"));
    EXPECT_EQ(detail->parentWidget(), &w);
    EXPECT_EQ(detail->text_box()->toPlainText(), QStringLiteral("It is the third."));
    detail->zoom_slider()->setValue(18);
    EXPECT_DOUBLE_EQ(w.settings().detail_zoom(), 1.6);

    // Ctrl+Shift+C hides the comments pane and saves that; the toolbar swaps.
    w.activateWindow();
    QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(ui_test::writer_part<ui::WriterRecordPanes>(w).pane_visible(NoteKind::Comment));
    EXPECT_EQ(w.settings().map()["critique_pane_visible"], false);
    click(w, "🔄 Swap panes");
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("Research left, Comments right."));
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Research)->parentWidget(),
              ui_test::writer_slot(w, "left_slot"));
    click(w, "💬 Comments");
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(w).pane(NoteKind::Comment)->parentWidget(),
              ui_test::writer_slot(w, "right_slot"));
    EXPECT_EQ(w.settings().map()["critique_pane_visible"], true);

    // The next opening reads the records back; the other document's history is apart.
    const auto file = testkit::read_json(default_file(core::writer::WRITER_HISTORY_FILE));
    EXPECT_EQ(testkit::keys_of(file), std::vector<std::string>{"Projects > notes"});
    w.close_animate();
    ASSERT_TRUE(wait_for([&] { return writer("Projects > notes") == nullptr; }));
    LiveWriterWindow& again = open_writer();
    EXPECT_EQ(again.records().records().critiques.size(), 1u);
    EXPECT_EQ(again.records().records().critique_archive.size(), 1u);
    EXPECT_EQ(again.records().records().research.at(0).text, "It is the third.");
    EXPECT_EQ(cards(again, NoteKind::Comment).size(), 1u) << "shown as saved";
    EXPECT_EQ(ui_test::writer_part<ui::WriterRecordPanes>(again).pane(NoteKind::Comment)->parentWidget(),
              ui_test::writer_slot(again, "right_slot"));
}

TEST_F(WriterRecordsFixture, EditHistoryShowsTheChangesAgainstTheOpenedText) {
    LiveWriterWindow& w = open_writer();
    click(w, "📜 Edit history");
    auto* unchanged = newest_window<ui::WriterDiffWindow>();
    ASSERT_NE(unchanged, nullptr);
    EXPECT_EQ(unchanged->windowTitle(), QStringLiteral("Live Writer — Edit history (diff)"));
    EXPECT_EQ(unchanged->text_area()->toPlainText(),
              QStringLiteral("No changes (current text matches original)."));
    unchanged->close_animate();

    w.activateWindow();
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClick(w.txt, Qt::Key_Return);
    QTest::keyClicks(w.txt, QStringLiteral("Fourth"));
    click(w, "📜 Edit history");
    auto* diff = newest_window<ui::WriterDiffWindow>();
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(
        diff->text_area()->toPlainText(),
        QStringLiteral("--- original\n+++ current\n@@ -1,3 +1,4 @@\n First line\n Second line with words\n"
                       " Third LINE here\n+Fourth"));
    const QTextBlock added = diff->text_area()->document()->lastBlock();
    const QTextBlock context = added.previous();
    EXPECT_EQ(added.begin().fragment().charFormat().background().color(), QColor(QStringLiteral("#0f3d17")));
    EXPECT_EQ(context.begin().fragment().charFormat().background().style(), Qt::NoBrush);
    EXPECT_EQ(diff->text_area()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(diff->text_area()->textCursor().position(), 0) << "the view starts at the top";
}

TEST_F(WriterRecordsFixture, ExportsWriteTheHistoryAndACopy) {
    LiveWriterWindow& w = open_writer();
    w._add_critique_feedback("Tone", "First", "1.0", "1.5", "Café “flat”.");
    ui_test::writer_part<ui::WriterRecordPanes>(w).archive_comment(0);
    w._add_research_result("Facts", "", {}, {}, "🙂 true");

    std::vector<std::string> proposed;
    const fs::path chosen = dir / "my export.json";
    fs::path chosen_copy;
    std::string asked_title = "Export history";
    ui_test::writer_part<ui::WriterExports>(w).ask_path =
        [&](const std::string& title, const std::string& path) -> std::optional<std::string> {
        EXPECT_EQ(title, asked_title);
        proposed.push_back(path);
        if (proposed.size() == 1) return std::nullopt;
        return chosen_copy.empty() ? chosen.string() : chosen_copy.string();
    };
    const QString before = w.status_lbl->text();
    click(w, "📤 Export history…");
    EXPECT_EQ(w.status_lbl->text(), before) << "cancelling ends it silently";
    click(w, "📤 Export history…");
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0], default_file("live_writer_history_Projects___notes.json").string());
    EXPECT_EQ(w.status_lbl->text().toStdString(), "History exported to: " + chosen.string());
    const std::string raw = testkit::read_text(chosen);
    EXPECT_NE(raw.find("🙂 true"), std::string::npos);
    const auto exported = *support::parse_json(raw);
    EXPECT_EQ(testkit::keys_of(exported),
              (std::vector<std::string>{"file_key", "exported_at", "edits", "critiques", "research"}));
    EXPECT_EQ(exported["file_key"], "Projects > notes");
    EXPECT_EQ(exported["critiques"].size(), 0u) << "the archive is not exported";

    w.activateWindow();
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.txt, QStringLiteral("  "));
    QTest::keyClick(w.txt, Qt::Key_Return);
    QTest::keyClick(w.txt, Qt::Key_Return);
    // The copy goes where the user says, the data folder proposed; a cancel writes nothing.
    asked_title = "Export copy";
    proposed.clear();
    const fs::path copy = dir / "elsewhere" / "copy.txt";
    fs::create_directories(copy.parent_path());
    const QString before_copy = w.status_lbl->text();
    click(w, "💾 Export copy…");
    EXPECT_EQ(w.status_lbl->text(), before_copy) << "cancelling ends it silently";
    EXPECT_FALSE(fs::exists(default_file("live_writer_export_Projects___notes.txt")));
    chosen_copy = copy;
    click(w, "💾 Export copy…");
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0], default_file("live_writer_export_Projects___notes.txt").string());
    EXPECT_EQ(w.status_lbl->text().toStdString(), "Exported copy to: " + copy.string());
    EXPECT_EQ(testkit::read_text(copy), "First line\nSecond line with words\nThird LINE here");
}

TEST_F(WriterRecordsFixture, ADamagedHistoryIsLeftAloneAndTheStatusLineSaysSoOnce) {
    testkit::write_text(default_file(core::writer::WRITER_HISTORY_FILE), "{\"Projects > notes\": [");
    LiveWriterWindow& w = open_writer();
    EXPECT_TRUE(w.records().records().critiques.empty());
    w._add_critique_feedback("Tone", "First", "1.0", "1.5", "Flat.");
    EXPECT_EQ(cards(w, NoteKind::Comment).size(), 1u) << "the pane still works";
    EXPECT_TRUE(w.status_lbl->text().startsWith(QStringLiteral("History is not being saved")))
        << w.status_lbl->text().toStdString();
    w._set_status("something else");
    w._add_research_result("Facts", "", {}, {}, "x");
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("something else")) << "said once";
    EXPECT_EQ(testkit::read_text(default_file(core::writer::WRITER_HISTORY_FILE)),
              "{\"Projects > notes\": [");
}

TEST_F(WriterRecordsFixture, ScreenshotsOnASmallScreen) {
    LiveWriterWindow& w = open_writer();
    w._add_critique_feedback("Critique", "Second line with words", "2.0", "2.22",
                             "The sentence runs on; split it and name who does what.");
    w._add_critique_feedback("Tone", "First line", "1.0", "1.10", "Flat opening.");
    ui_test::writer_part<ui::WriterRecordPanes>(w).archive_comment(0);
    w._add_research_result("Fact-check", "Third LINE here", "3.0", "3.15",
                           "Confirmed by two sources; the figure dates from 2024.");
    w.activateWindow();
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClick(w.txt, Qt::Key_Return);
    QTest::keyClicks(w.txt, QStringLiteral("A new closing line."));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(wait_for([&] { return screen.contains(w.frameGeometry()); }));
    ui_test::expect_buttons_reachable(w);
    // The cards' own buttons too, which are tool buttons.
    for (QToolButton* button : w.findChildren<QToolButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
    ui_test::save_screenshot(w, "live_writer_panes_1280x800.png");

    click(w, "📜 Edit history");
    auto* diff = newest_window<ui::WriterDiffWindow>();
    ASSERT_NE(diff, nullptr);
    ASSERT_TRUE(wait_for([&] { return diff->isVisible() && screen.contains(diff->frameGeometry()); }));
    ui_test::save_screenshot(*diff, "live_writer_diff_1280x800.png");
    diff->close_animate();

    QTest::mouseClick(button_in(cards(w, NoteKind::Comment)[0], QStringLiteral("View full")), Qt::LeftButton);
    auto* detail = newest_window<ui::NoteDetailWindow>();
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(wait_for([&] { return detail->isVisible() && screen.contains(detail->frameGeometry()); }));
    EXPECT_TRUE(w.frameGeometry().intersects(detail->frameGeometry())) << "opens over the writer";
    ui_test::save_screenshot(*detail, "live_writer_detail_1280x800.png");
}

}  // namespace
