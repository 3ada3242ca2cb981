/*
 * Drives the writer windows, their picker and their dialogs through a real main window, with
 * simulated mouse and key events, and checks the widgets, the cabinet's entries and the JSON files
 * on disk. The fixture owns the services and the main window built on them; a test calls
 * open_app() first, fills the cabinet, then opens a writer by sidebar, card or direct call. A
 * scripted prompter stands in for message boxes, so its answers are queued before the action that
 * asks. Window changes that may come late are polled with wait_for.
 */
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
#include "ui/writer/writer_window_support.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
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
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui_test::wait_for;

// The wrapper tags and the line feeds next to them are not part of the editable text: a writer
// opened on this entry shows "First line", a line feed and "Second line".
const std::string NOTES = "<SourceFile name='notes'>\nFirst line\nSecond line\n</SourceFile>";
const std::string REPORT = "<SourceDoc name='report'>\n<Body>\nReport body\n</Body>\n</SourceDoc>";
// The source path ends in upper-case .PDF, so the tests that use this entry also show that the PDF
// check does not depend on the case of the extension.
const std::string PDF_DOC =
    "<SourceDoc name='scan'>\n<Body>\nscanned\n</Body>\n</SourceDoc>\n"
    "<SourcePath>/docs/scan.PDF</SourcePath>";

// Builds an entry whose source path names a real file. The stored text can differ from the file's,
// which lets a test tell whether the writer showed the cabinet's copy or re-read the disk.
std::string linked_entry(const fs::path& file, const std::string& text) {
    return "<SourceFile name='linked'>\n" + text + "\n</SourceFile>\n<SourcePath>" + file.string() +
           "</SourcePath>";
}

// Binary mode keeps line feeds as they are on every platform. The stream is a temporary, so the
// file is flushed and closed before the function returns and can be read at once.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives a null JSON value both for a file that cannot be read and for one that does not parse, so
// a caller that must tell a real result from a failure checks is_object() first.
support::json read_json(const fs::path& path) {
    auto text = support::read_file(path.string());
    if (!text) return nullptr;
    return support::parse_json(*text).value_or(nullptr);
}

// The main window over services that stay off the network, with the default
// data folder (where the writer's own files live) fresh for each test.
class LiveWriterFixture : public ::testing::Test {
  protected:
    // Leftover settings or templates would change the defaults the tests count on, such as font
    // size 12 or fifteen agents. fs::remove returns false for a file that is not there, so a clean
    // folder is no error.
    void SetUp() override {
        dir = ui_test::fresh_dir("live_writer");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        for (const char* name :
             {core::writer::LIVE_WRITER_SETTINGS_FILE, core::writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(default_file(name));
    }
    // The main window refers to the services, so it goes first. The files are removed after both,
    // which also catches what is written while they shut down. The config reset comes last because
    // default_file() still asks it for the folder. fs::remove deletes an empty directory too, so
    // the one made in place of the templates file goes as well if its test stops early.
    void TearDown() override {
        app.reset();
        services.reset();
        for (const char* name :
             {core::writer::LIVE_WRITER_SETTINGS_FILE, core::writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(default_file(name));
        config::reset_for_tests();
    }

    static fs::path default_file(const char* name) { return fs::path(config::DATA_DIR()) / name; }

    // The services get a pointer to the fixture's prompter, and the window a reference to the
    // services. Assigning services destroys an earlier AppCore at once, so a test that starts the
    // program a second time must first reset app and then services.
    ui::DrevantApp& open_app() {
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        return *app;
    }
    // Valid only between open_app() and the reset of services, since it dereferences the pointer
    // without a check.
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    LiveWriterWindow* writer(const std::string& key) { return ui_test::open_writer_of(*app, key); }
    // Counts the entries whose window pointer is set; a key may stay in the map with a null
    // window, so the map's size would not do.
    size_t open_writers() {
        size_t n = 0;
        for (const auto& [k, w] : app->_live_writer_windows) n += w ? 1 : 0;
        return n;
    }
    // Presses the sidebar's "✏️ Live Writer".
    void press_sidebar() {
        // A failed ASSERT returns from this helper alone; the calling test runs on and fails at
        // its next check.
        QPushButton* sidebar = app->find_button(QStringLiteral("\u270F\uFE0F Live Writer"));
        ASSERT_NE(sidebar, nullptr);
        ASSERT_TRUE(sidebar->isEnabled());
        QTest::mouseClick(sidebar, Qt::LeftButton);
    }
    // Opens the key from the sidebar (the only entry, or through the picker).
    LiveWriterWindow& open_writer(const std::string& key) { return ui_test::open_writer(*app, key); }
    // Clicks the card's "✏️ Live" in the File Cabinet window.
    LiveWriterWindow* open_from_card(const std::string& key) {
        return ui_test::open_writer_from_card(*app, key);
    }
    // Types at the current cursor position, which is the start of the text in a newly opened
    // writer: "draft " ends up before the first line. An empty string types nothing and just gives
    // the text area the focus.
    void type(LiveWriterWindow& w, const QString& text) {
        w.activateWindow();
        w.txt->setFocus();
        QTest::keyClicks(w.txt, text);
    }
    // Sends one wheel event to the viewport, where a Qt scroll area receives its wheel input. A
    // delta of 120 is one notch of a common mouse wheel, positive when turned away from the user.
    // Ctrl is held unless the caller passes other modifiers.
    void wheel(LiveWriterWindow& w, int delta, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QWidget* viewport = w.txt->viewport();
        const QPointF at(10, 10);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    }
    std::vector<ScriptedPrompter::Call> boxes(ScriptedPrompter::Kind kind) { return prompter.calls_of(kind); }
    // Reads the file anew at each call, so a check sees what has been saved by then and not what
    // the window holds in memory.
    support::json stored_settings() {
        return read_json(default_file(core::writer::LIVE_WRITER_SETTINGS_FILE));
    }

    fs::path dir;
    // Declared before services and app because members are destroyed in reverse order: the
    // prompter then outlives the services that keep a pointer to it, even when TearDown has not
    // reset them.
    ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- opening ------------------------------------------------------------------------------

TEST_F(LiveWriterFixture, SidebarOpensTheOnlyDocumentAtOnceOrPicksAmongSeveral) {
    open_app();
    // With an empty cabinet the button is still enabled, and pressing it explains what to import
    // first.
    press_sidebar();
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].title, "Live Writer");
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].message,
              "No editable documents in the File Cabinet. Import a PDF, DOCX, or text file first.");

    cabinet().set("Projects > notes", NOTES);
    cabinet().set("scan", PDF_DOC);  // never offered
    // Two entries are stored but just one can be edited, so the choice is made on the editable
    // ones and the picker is skipped.
    press_sidebar();
    LiveWriterWindow* only = writer("Projects > notes");
    ASSERT_NE(only, nullptr) << "one document opens without the picker";
    EXPECT_FALSE(app->live_writer_picker);
    EXPECT_EQ(only->windowTitle(), QStringLiteral("Live Writer \u2014 Projects > notes"));
    EXPECT_EQ(only->minimumSize(), QSize(950, 700));
    EXPECT_EQ(only->txt->toPlainText(), QStringLiteral("First line\nSecond line"));
    EXPECT_EQ(only->status_lbl->text().toStdString(), core::writer::STATUS_HINT);
    EXPECT_FALSE(only->modified());

    // With two more documents there is a real choice. The long title is cut to its first 60
    // characters, ending in "sixty ch", plus an ellipsis. It is added last but must be listed
    // first, which shows that the order is not that of insertion.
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
    // Collects the buttons in the order findChildren returns them, so the comparison below covers
    // their number and order, and the Cancel button too.
    for (QPushButton* b : picker->findChildren<QPushButton*>()) labels << b->text();
    EXPECT_EQ(
        labels,
        (QStringList{QStringLiteral("a very long title that goes on and on well past the sixty ch\u2026"),
                     QStringLiteral("notes"), QStringLiteral("report"), QStringLiteral("Cancel")}))
        << "sorted by key, by the last level, no PDF";
    QTest::mouseClick(picker->find_button(QStringLiteral("report")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return writer("report") != nullptr; }));
    EXPECT_EQ(writer("report")->txt->toPlainText(), QStringLiteral("Report body"));
    // The writer for the notes is still open from the earlier press; choosing another document
    // adds a window and does not replace it.
    EXPECT_EQ(open_writers(), 2u);
}

// An entry linked to a file is refreshed from disk at each opening, but a window that is already
// open must keep its text, or a second click would throw away what the user had typed. The file,
// the stored entry and the window hold different texts at the key moments, so each check shows
// which one was used.
TEST_F(LiveWriterFixture, SecondOpeningRaisesTheOpenWindowWithoutReloadingIt) {
    open_app();
    const fs::path source = dir / "linked.txt";
    write_text(source, "refreshed once");
    cabinet().set("linked", linked_entry(source, "as imported"));
    LiveWriterWindow& first = open_writer("linked");
    EXPECT_EQ(first.txt->toPlainText(), QStringLiteral("refreshed once"))
        << "re-read before the window is built";

    write_text(source, "refreshed twice");
    // Calls the opener directly, as the window exists already. The cabinet's entry takes the new
    // text while the count, the address and the text of the window stay the same.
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

    // The media element has no content, so the writer opens with an empty text instead of being
    // refused.
    LiveWriterWindow* media = open_from_card("media");
    ASSERT_NE(media, nullptr) << "a media entry counts as a text document";
    EXPECT_EQ(media->txt->toPlainText(), QString());

    cabinet().set("scan", PDF_DOC);  // no card button for it; the opener refuses on its own
    app->open_live_writer("scan");
    EXPECT_EQ(writer("scan"), nullptr);
    // Exactly one box in the whole test: opening the notes and the media entry raised none.
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(
        boxes(ScriptedPrompter::Kind::Info)[0].message,
        "Live Writer editing is currently disabled for PDF sources.\n\nTip: Convert the PDF to DOCX or a "
        "text file and re-import it if you want to use Live Writer.");
}

// Geometry is shared by the writers and not kept per document: it is saved from the window on the
// notes and then applied to one on the report. The program is closed and built again in between,
// so the values must travel through the state file.
TEST_F(LiveWriterFixture, WritersOpenWhereTheLastSavedOneStood) {
    {
        open_app();
        cabinet().set("notes", NOTES);
        cabinet().set("report", REPORT);
        LiveWriterWindow& first = open_writer("notes");
        // Both sizes lie above the 950x700 minimum, so Qt does not enlarge them. They differ from
        // one another, so the stored string shows which window was saved.
        first.resize(990, 710);
        first.move(60, 40);
        open_writer("report").resize(1000, 760);
        // Closing the main window writes the state file, which is therefore read before the
        // objects are destroyed. The geometry string is width x height, then the x and y position:
        // 990x710+60+40.
        app->close();
        const support::json state = read_json(config::STATE_FILE.get());
        EXPECT_EQ(state["windows"]["live_writer"]["geometry"], "990x710+60+40") << "the first open writer";
        // The window goes before the services it refers to. The reference to the first writer is
        // invalid from here on, and the enclosing block ends its scope.
        app.reset();
        services.reset();
    }
    open_app();
    cabinet().set("report", REPORT);
    LiveWriterWindow& again = open_writer("report");
    EXPECT_EQ(again.size(), QSize(990, 710));
    EXPECT_EQ(again.pos(), QPoint(60, 40));
}

// ---- editing and closing ----------------------------------------------------------------------

TEST_F(LiveWriterFixture, TypingMarksTheTextModifiedAndQtsOwnUndoDoesNotRun) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    // Types nothing; it is called to give the text area the focus.
    type(w, QString());
    QTest::keyClick(w.txt, Qt::Key_Down);
    QTest::keyClick(w.txt, Qt::Key_End);
    EXPECT_FALSE(w.modified()) << "moving the cursor changes nothing";

    // Covers positions 0 to 5, the word "First", far from where the next key types. The tag must
    // vanish because the text changed, not because its own range was touched.
    w.editor().tag_add(ui::TAG_RECENT_EDIT, 0, 5);
    ASSERT_EQ(w.editor().tag_ranges(ui::TAG_RECENT_EDIT).size(), 1u);
    QTest::keyClicks(w.txt, QStringLiteral("!"));
    EXPECT_TRUE(w.modified());
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line!"));
    EXPECT_TRUE(w.editor().tag_ranges(ui::TAG_RECENT_EDIT).empty())
        << "a key release that changed the text clears it";

    // The keys are sent to the text area itself, so an undo stack kept by Qt's document would take
    // the exclamation mark out again. The unchanged text and isUndoAvailable() both show that no
    // such stack is in use.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line!"));
    EXPECT_FALSE(w.txt->document()->isUndoAvailable());
}

// The counterpart of the test below: with no unsaved text, close() must go through without a
// question, so no answer is queued.
TEST_F(LiveWriterFixture, ClosingAnUnchangedWriterAsksNothing) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    w.close();
    EXPECT_TRUE(wait_for([&] { return writer("notes") == nullptr; }));
    EXPECT_EQ(prompter.count(), 0u);
}

// One refused and one confirmed close of the same window. A refusal must leave it fully usable:
// same object, same text and no closing state that would block the second attempt.
TEST_F(LiveWriterFixture, ClosingWithUnsavedTextAsksDiscardOrCancel) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    type(w, QStringLiteral("draft "));
    ASSERT_TRUE(w.modified());

    // Queued before close(), because the question is asked and answered while that call runs.
    prompter.answer(false);  // Cancel
    w.close();
    auto asked = boxes(ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].opt_out.confirm_label, "Discard");
    EXPECT_EQ(asked[0].opt_out.cancel_label, "Cancel");
    EXPECT_EQ(asked[0].opt_out.opt_out_label, "") << "no box to tick";
    EXPECT_EQ(asked[0].message, "'notes' has unsaved changes. Discard them?");
    // Lets the event loop run for a moment, so that a close carried out later, against the answer,
    // would show in the next check.
    QTest::qWait(100);
    ASSERT_EQ(writer("notes"), &w) << "Cancel keeps the window and its text";
    EXPECT_FALSE(w.closing());
    EXPECT_TRUE(w.txt->toPlainText().startsWith(QStringLiteral("draft ")));

    prompter.answer(true);  // Discard
    w.close();
    EXPECT_TRUE(wait_for([&] { return writer("notes") == nullptr; }));
    // The prompter keeps its record for the whole test, so the second question brings the total to
    // two.
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 2u);
}

// Quitting must ask about unsaved writers before anything closes. Two writers are open but the
// question names just the changed one, and a refusal keeps both the program and that writer.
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
    // The connection is made before close(), as the signal comes during that call; the flag is
    // checked right after it, without waiting.
    bool closed = false;
    QObject::connect(&main, &ui::DrevantApp::closed, [&closed] { closed = true; });
    main.close();
    EXPECT_TRUE(closed);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 2u);
}

}  // namespace

// ---- the text area ------------------------------------------------------------------------------

TEST_F(LiveWriterFixture, PositionsSelectionsAndTagsOnNonBmpText) {
    open_app();
    cabinet().set("emoji", "<SourceFile name='emoji'>\n\U0001F600 one\ntwo \U00010348 three\n</SourceFile>");
    LiveWriterWindow& w = open_writer("emoji");
    // Qt counts 😀 as two units; "line.col" counts it as one character.
    EXPECT_EQ(w.index_at(3), (core::writer::TextIndex{1, 2}));
    EXPECT_EQ(w.qt_position({2, 5}), 6 + 1 + 6) << "line 2 starts after 6 units and a break; 𐍈 takes two";
    EXPECT_EQ(w.index_at(w.qt_position({2, 6})), (core::writer::TextIndex{2, 6}));

    QTextCursor cursor = w.txt->textCursor();
    // Selects units 3 to 13. Qt separates the blocks of a selection with U+2029, which has to be
    // turned into a line feed before the text is used outside the editor.
    cursor.setPosition(w.qt_position({1, 2}));
    cursor.setPosition(w.qt_position({2, 5}), QTextCursor::KeepAnchor);
    w.txt->setTextCursor(cursor);
    EXPECT_EQ(w.editor().selection(), "one\ntwo \U00010348") << "the paragraph separator is a line feed";
    EXPECT_EQ(w.editor().last_insert_index(), "2.5") << "the end of the selection";

    // A tag follows the text it covers when text is typed before it.
    w.editor().tag_add(ui::TAG_CRITIQUE_HIGHLIGHT, core::writer::TextIndex{2, 0},
                       core::writer::TextIndex{2, 3});
    cursor.setPosition(0);
    w.txt->setTextCursor(cursor);
    w.txt->setFocus();
    QTest::keyClicks(w.txt, QStringLiteral("ab"));
    const auto ranges = w.editor().tag_ranges(ui::TAG_CRITIQUE_HIGHLIGHT);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(w.index_at(ranges[0].first), (core::writer::TextIndex{2, 0}));
    EXPECT_EQ(w.txt->toPlainText().mid(ranges[0].first, ranges[0].second - ranges[0].first),
              QStringLiteral("two"));
    // Tags are drawn as extra selections of the text area, so one tagged range gives one of them,
    // and removing the tag must leave none.
    EXPECT_EQ(w.txt->extraSelections().size(), 1);

    // Text typed at a tag's end stays outside it; text typed inside it is covered.
    const auto tagged = [&] {
        // Asks for the ranges afresh, since typing moves them. A tag that was lost or split yields
        // an empty string, which fails the comparison instead of reading a wrong range.
        const auto now = w.editor().tag_ranges(ui::TAG_CRITIQUE_HIGHLIGHT);
        return now.size() == 1 ? w.txt->toPlainText().mid(now[0].first, now[0].second - now[0].first)
                               : QString();
    };
    // Position 12 is the tag's end; the two letters typed there must not widen it.
    cursor.setPosition(ranges[0].second);
    w.txt->setTextCursor(cursor);
    QTest::keyClicks(w.txt, QStringLiteral("XY"));
    EXPECT_EQ(tagged(), QStringLiteral("two"));
    // The start saved in ranges is still right, as the last letters were typed behind it. Position
    // 10 is between "t" and "w", so the dash falls inside and the range grows from 9 to 12 to 9 to
    // 13.
    cursor.setPosition(ranges[0].first + 1);
    w.txt->setTextCursor(cursor);
    QTest::keyClicks(w.txt, QStringLiteral("-"));
    EXPECT_EQ(tagged(), QStringLiteral("t-wo"));
    w.editor().tag_remove(ui::TAG_CRITIQUE_HIGHLIGHT);
    EXPECT_TRUE(w.txt->extraSelections().isEmpty());
}

// The size moves by one point per notch and stops at 8 and 36. The settings file is checked as
// well as the widget, because a zoom step is saved without any further action by the user.
TEST_F(LiveWriterFixture, CtrlWheelZoomsWithinItsLimitsAndSavesEachStep) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    EXPECT_EQ(w.txt->font().pointSize(), 12);
    wheel(w, 120);
    EXPECT_EQ(w.txt->font().pointSize(), 13);
    EXPECT_EQ(stored_settings()["font_size"], 13);
    wheel(w, -120, Qt::NoModifier);
    EXPECT_EQ(w.txt->font().pointSize(), 13) << "without Ctrl the wheel scrolls";
    // Forty notches are more than either way needs: 23 lead from 13 to 36, and 28 from 36 down to
    // 8. The surplus ones must have no effect.
    for (int i = 0; i < 40; ++i) wheel(w, 120);
    EXPECT_EQ(w.txt->font().pointSize(), 36);
    for (int i = 0; i < 40; ++i) wheel(w, -120);
    EXPECT_EQ(w.txt->font().pointSize(), 8);
    EXPECT_EQ(stored_settings()["font_size"], 8);
    // QFont::family() returns the name that was asked for, so this holds on a machine without that
    // font too.
    EXPECT_EQ(w.txt->font().family(), QStringLiteral("Consolas"));
}

// The settings file is written before the program starts, so these values can only come from disk.
// The structure mode is the exception: it follows the document, and this one has no structure, so
// the stored true is not taken over.
TEST_F(LiveWriterFixture, WrapToggleAndStoredSettingsApplyAtOpening) {
    support::json stored = support::json::object();
    stored["word_wrap"] = false;
    stored["font_size"] = 15;
    stored["bg_color"] = "#102030";
    stored["structure_mode"] = true;
    ASSERT_TRUE(
        support::save_json_file(default_file(core::writer::LIVE_WRITER_SETTINGS_FILE).string(), stored, 2));
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    EXPECT_EQ(w.txt->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(ui_test::wrap_button(w)->text(), QStringLiteral("Wrap: Off"));
    EXPECT_EQ(w.txt->font().pointSize(), 15);
    EXPECT_EQ(w.txt->palette().color(QPalette::Base), QColor(QStringLiteral("#102030")));
    EXPECT_FALSE(w.structure().flag()) << "set from the document at every opening";

    QTest::mouseClick(ui_test::wrap_button(w), Qt::LeftButton);
    EXPECT_EQ(w.txt->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(ui_test::wrap_button(w)->text(), QStringLiteral("Wrap: On"));
    EXPECT_EQ(stored_settings()["word_wrap"], true);
    // Toggling the wrap saves the other settings along with it, so the structure mode found at
    // opening replaces the true that was in the file.
    EXPECT_EQ(stored_settings()["structure_mode"], false);
}

// Apply works as a whole: one bad value must leave the font, the window and the settings file
// untouched, even though the other fields are valid. Once that value is corrected, the same dialog
// applies everything still standing in its fields.
TEST_F(LiveWriterFixture, AppearanceDialogAppliesAllValuesOrNone) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F3A8 Appearance\u2026")),
                      Qt::LeftButton);
    auto* dialog = qobject_cast<ui::AppearanceDialog*>(w.last_dialog.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Live Writer \u2014 Appearance"));
    EXPECT_EQ(dialog->size_entry->text(), QStringLiteral("12"));
    EXPECT_EQ(dialog->cursor_colour->text(), QStringLiteral("#FFD700"));

    // The swatch at index 2 previews the background field. Its style is kept to show that an
    // unreadable colour leaves the preview alone and a valid one changes it.
    const QString swatch_before = dialog->swatches[2]->styleSheet();
    dialog->background->setText(QStringLiteral("not a colour"));
    EXPECT_EQ(dialog->swatches[2]->styleSheet(), swatch_before) << "an unknown colour leaves the swatch";
    // A size and a font that would be accepted on their own are entered beside the bad colour, so
    // the checks after the click can tell a full refusal from a partial one.
    dialog->size_entry->setText(QStringLiteral("100"));
    dialog->font_choice->setCurrentText(QStringLiteral("Georgia"));
    QTest::mouseClick(ui::find_button(*dialog, QStringLiteral("Apply & close")), Qt::LeftButton);
    EXPECT_TRUE(w.status_lbl->text().startsWith(QStringLiteral("Error applying appearance: ")));
    EXPECT_FALSE(dialog->closing()) << "the dialog stays open";
    EXPECT_EQ(w.txt->font().pointSize(), 12);
    EXPECT_FALSE(fs::exists(default_file(core::writer::LIVE_WRITER_SETTINGS_FILE))) << "nothing saved";

    // The blanks around the colour are dropped before use: the file holds "#203040" without them.
    dialog->background->setText(QStringLiteral(" #203040 "));
    EXPECT_NE(dialog->swatches[2]->styleSheet(), swatch_before);
    dialog->wrap_box->setChecked(false);
    QTest::mouseClick(ui::find_button(*dialog, QStringLiteral("Apply & close")), Qt::LeftButton);
    // The dialog closes itself now; it is not touched again.
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("Appearance settings applied and saved."));
    EXPECT_EQ(w.txt->font().pointSize(), 100) << "not held to the zoom range";
    EXPECT_EQ(w.txt->font().family(), QStringLiteral("Georgia"));
    EXPECT_EQ(w.txt->palette().color(QPalette::Base), QColor(QStringLiteral("#203040")));
    EXPECT_EQ(ui_test::wrap_button(w)->text(), QStringLiteral("Wrap: Off"));
    EXPECT_EQ(stored_settings()["bg_color"], "#203040");
    // The zoom limits the result and not the starting point: one notch down from 100 would give
    // 99, which is cut to 36.
    wheel(w, -120);
    EXPECT_EQ(w.txt->font().pointSize(), 36);
}

TEST_F(LiveWriterFixture, ContextMenuListsTheTasksAndOpensEditAgents) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    // The caller owns the menu this returns; the unique_ptr keeps it alive for the later
    // comparison with the one shown on screen and for triggering its last action.
    std::unique_ptr<QMenu> menu(w.build_context_menu());
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QStringList expected;
    // Held in a named variable because items() only refers to the map; a temporary would be
    // destroyed before the loop reads it.
    const core::writer::TaskMap built_in = core::writer::default_templates();
    for (const auto& [name, tpl] : built_in.items()) expected << QString::fromStdString(name);
    expected << QStringLiteral("-") << QStringLiteral("Use canvas node (template)\u2026")
             << QStringLiteral("-") << QStringLiteral("Edit agents (system prompts)\u2026");
    EXPECT_EQ(entries, expected) << "no structure: no level entry";
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    }

    // A right click on the text builds it and shows it at the pointer.
    QContextMenuEvent right_click(QContextMenuEvent::Mouse, QPoint(20, 20),
                                  w.txt->viewport()->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(w.txt->viewport(), &right_click);
    QMenu* shown = nullptr;
    ASSERT_TRUE(wait_for(
        [&] { return (shown = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
    EXPECT_EQ(shown->actions().size(), menu->actions().size());
    // Closed before going on, as an open popup takes the mouse and key input of the application.
    shown->close();

    // The last entry is the one for editing agents, as the list compared above shows.
    menu->actions().back()->trigger();
    auto* dialog = qobject_cast<ui::EditAgentsDialog*>(w.last_dialog.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Live Writer \u2014 Edit agents"));
    EXPECT_EQ(dialog->agent_choice->count(), 15);
    EXPECT_EQ(dialog->agent_choice->currentText(), QStringLiteral("Develop"));
    // Text in the boxes belongs to the agent on show and is dropped when another is chosen, unless
    // it was saved first. Coming back must bring the stored prompt again.
    dialog->system_box->setPlainText(QStringLiteral("typed and lost"));
    dialog->agent_choice->setCurrentText(QStringLiteral("Tone"));
    EXPECT_TRUE(dialog->system_box->toPlainText().startsWith(QStringLiteral("Rewrite the selected text")));
    EXPECT_EQ(dialog->user_box->toPlainText(),
              QStringLiteral("{{selection}}\n\nDesired tone or guidance: {{guidance}}"));
    dialog->agent_choice->setCurrentText(QStringLiteral("Develop"));
    EXPECT_TRUE(dialog->system_box->toPlainText().startsWith(QStringLiteral("Develop the selected")))
        << "not kept";

    dialog->agent_choice->setCurrentText(QStringLiteral("Critic"));
    // Leading and trailing blanks are trimmed on saving, while those between words stay.
    dialog->system_box->setPlainText(QStringLiteral("  Be brief.  "));
    QTest::mouseClick(ui::find_button(*dialog, QStringLiteral("Save as global default")), Qt::LeftButton);
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("Defaults for 'Critic' saved globally."));
    const support::json stored = read_json(default_file(core::writer::LIVE_WRITER_TEMPLATES_FILE));
    ASSERT_TRUE(stored.is_object());
    // Saving one agent writes all fifteen. The edited one keeps its fields that have no box here,
    // such as feedback_only, and the open writer's own map takes the change too.
    EXPECT_EQ(stored.size(), 15u) << "the whole map";
    EXPECT_EQ(stored["Critic"]["system"], "Be brief.");
    EXPECT_EQ(stored["Critic"]["feedback_only"], true);
    EXPECT_EQ(w.templates()["Critic"]["system"], "Be brief.");

    // A writer opened later starts from the file; a failed write is said so.
    fs::remove(default_file(core::writer::LIVE_WRITER_TEMPLATES_FILE));
    // A directory with the file's name makes the write fail on any platform, without touching
    // permissions. The dialog stayed open after the first save, so the same button can be pressed
    // again.
    fs::create_directory(default_file(core::writer::LIVE_WRITER_TEMPLATES_FILE));
    QTest::mouseClick(ui::find_button(*dialog, QStringLiteral("Save as global default")), Qt::LeftButton);
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("Could not write templates file."));
    fs::remove(default_file(core::writer::LIVE_WRITER_TEMPLATES_FILE));
}

// The templates file holds a single task of the user's own. It must be added to the fifteen
// built-in ones and not replace them, and a document with a structure must get the extra submenu
// that plain text lacks.
TEST_F(LiveWriterFixture, AStructuredDocumentOffersTheLevelsAndAnEmptyTaskMapNoAgentsDialog) {
    ASSERT_TRUE(support::save_json_file(default_file(core::writer::LIVE_WRITER_TEMPLATES_FILE).string(),
                                        support::json::parse(R"({"Mine": {"system": "s"}})"), 2));
    open_app();
    // The structure has one entry, a title over offsets 0 to 5, which is the whole body "Hello".
    // That is enough to switch the structure flag on at opening.
    cabinet().set("doc",
                  "<SourceDoc name='doc'>\n<Body>\nHello\n</Body>\n<DocStructure>[{\"id\": \"p_0\", "
                  "\"style_name\": \"Title\", \"level\": 0, \"text\": \"Hello\", \"start_offset\": 0, "
                  "\"end_offset\": 5}]</DocStructure>\n</SourceDoc>");
    LiveWriterWindow& w = open_writer("doc");
    EXPECT_TRUE(w.structure().flag());
    std::unique_ptr<QMenu> menu(w.build_context_menu());
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // Sixteen tasks take indexes 0 to 15. The separator, the canvas entry and another separator
    // follow at 16 to 18, so the level submenu stands at 19. The assertion also guards the fixed
    // indexes used below.
    ASSERT_EQ(entries.size(), 16 + 3 + 2 + 1);
    EXPECT_EQ(entries[15], QStringLiteral("Mine")) << "added tasks follow the built-in ones";
    EXPECT_EQ(entries[19], QStringLiteral("Assign Structure Level"));
    QStringList levels;
    for (QAction* action : menu->actions()[19]->menu()->actions()) levels << action->text();
    EXPECT_EQ(levels, (QStringList{"Title / Subtitle", "Header 1", "Header 2", "Header 3", "Header 4",
                                   "Header 5", "Normal Text"}));

    // templates() gives access to the window's own map, so it can be emptied here without going
    // through a file. The menu entry must still be there and then explain itself in the status
    // line, with no dialog made.
    w.templates() = core::writer::TaskMap::object();
    ASSERT_TRUE(ui_test::pick_menu_entry(w, QStringLiteral("Edit agents (system prompts)\u2026")));
    EXPECT_EQ(w.status_lbl->text(), QStringLiteral("No Live Writer agents defined."));
    EXPECT_EQ(w.last_dialog.data(), nullptr);
}

// The first half checks the layout with the panes' real actions; the second replaces those actions
// with counters, to show that a button and its key run the same one. The order matters, because
// after the replacement the buttons no longer move any pane.
TEST_F(LiveWriterFixture, PaneSlotsAndTheActionsTheyWaitFor) {
    open_app();
    cabinet().set("notes", NOTES);
    LiveWriterWindow& w = open_writer("notes");
    ASSERT_NE(ui_test::writer_slot(w, "left_slot"), nullptr);
    EXPECT_EQ(w.comments_slot(), ui_test::writer_slot(w, "left_slot"));
    EXPECT_EQ(w.research_slot(), ui_test::writer_slot(w, "right_slot"));
    // A plain text file with both panes hidden: the text takes the window's width.
    const int full = w.width() - 16;  // the column's margins
    EXPECT_FALSE(ui_test::writer_slot(w, "left_slot")->isVisible());
    EXPECT_FALSE(ui_test::writer_slot(w, "right_slot")->isVisible());
    EXPECT_TRUE(wait_for([&] { return w.txt->width() == full; })) << w.txt->width() << " of " << full;
    // A shown pane's slot is 300 pixels wide beside the text; hidden again, it takes nothing.
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F4AC Comments")), Qt::LeftButton);
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F52C Research")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] {
        return ui_test::writer_slot(w, "left_slot")->isVisible() &&
               ui_test::writer_slot(w, "right_slot")->isVisible();
    }));
    // Each visible pane costs the text its 300 pixels and 4 more, 608 for both. In a window of the
    // minimum width, 950, full would be 934 and the text would keep 326.
    EXPECT_TRUE(wait_for([&] { return w.txt->width() == full - 2 * (300 + 4); })) << w.txt->width();
    EXPECT_EQ(ui_test::writer_slot(w, "left_slot")->width(), 300);
    EXPECT_EQ(ui_test::writer_slot(w, "right_slot")->width(), 300);
    EXPECT_LT(ui_test::writer_slot(w, "left_slot")->geometry().right(), w.txt->geometry().left());
    EXPECT_GT(ui_test::writer_slot(w, "right_slot")->geometry().left(), w.txt->geometry().right());
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F504 Swap panes")), Qt::LeftButton);
    EXPECT_TRUE(ui_test::writer_slot(w, "left_slot")->isVisible() &&
                ui_test::writer_slot(w, "right_slot")->isVisible())
        << "both panes moved across";
    // With both slots visible before and after, the swap itself cannot be seen there. Hiding one
    // pane at a time shows which slot it now sits in.
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F4AC Comments")), Qt::LeftButton);
    EXPECT_FALSE(ui_test::writer_slot(w, "right_slot")->isVisible())
        << "Comments is on the right after the swap";
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F52C Research")), Qt::LeftButton);
    EXPECT_FALSE(ui_test::writer_slot(w, "left_slot")->isVisible());
    EXPECT_TRUE(wait_for([&] { return w.txt->width() == full; })) << w.txt->width();
    // Swaps back with both panes hidden, so the panes return to the sides they had at opening.
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F504 Swap panes")), Qt::LeftButton);

    using Action = LiveWriterWindow::Action;
    struct Case {
        Action action;
        const char* label;
    };
    const Case cases[] = {
        {Action::Comments, "\U0001F4AC Comments"},
        {Action::Research, "\U0001F52C Research"},
        {Action::SwapPanes, "\U0001F504 Swap panes"},
        {Action::EditHistory, "\U0001F4DC Edit history"},
        {Action::ExportHistory, "\U0001F4E4 Export history\u2026"},
        {Action::ExportCopy, "\U0001F4BE Export copy\u2026"},
        {Action::Overwrite, "\u2699\uFE0F Overwrite (backup)"},
        {Action::EditsPane, "\u270F\uFE0F Edits pane"},
        {Action::Undo, "\u21A9 Undo"},
        {Action::Redo, "\u21AA Redo"},
        {Action::HighlightEntities, "\U0001F50D Highlight entities\u2026"},
    };
    // A missing key reads as 0, so an action that never ran fails its count check instead of
    // ending the test.
    std::map<Action, int> ran;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QPushButton* button = ui_test::writer_button(w, QString::fromUtf8(c.label));
        // The button found by its label and the one registered for the action must be the same
        // object; otherwise the counter would be attached to one and the click sent to another.
        ASSERT_EQ(button, w.action_button(c.action));
        EXPECT_TRUE(button->isEnabled()) << "the panes gave it its work when the writer opened";
        // Replaces the real work, so clicking the export and overwrite buttons below does nothing
        // but count.
        w.set_action(c.action, [&ran, c] { ++ran[c.action]; });
        EXPECT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    w.activateWindow();
    w.txt->setFocus();
    // Qt delivers shortcuts to the active window only, so the key presses must wait until this one
    // is active.
    ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == &w; }));
    QTest::keyClick(w.txt, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(w.txt, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(w.txt, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ran[Action::Comments], 2) << "button and key, once each";
    EXPECT_EQ(ran[Action::Research], 2);
    EXPECT_EQ(ran[Action::EditsPane], 2);
    // Has been clicked but has no key among the three pressed, so it stays at one; Ctrl+Shift+E
    // reached the edits pane alone.
    EXPECT_EQ(ran[Action::ExportCopy], 1);
    // The main window gives the Mass Editor its wizard.
    QPushButton* mass_editor = ui_test::writer_button(w, QString::fromUtf8("\U0001F4CB Mass Editor"));
    ASSERT_NE(mass_editor, nullptr);
    EXPECT_TRUE(mass_editor->isEnabled());
    EXPECT_FALSE(w.modified()) << "the keys changed no text";
}

namespace {

// ---- on the screen ------------------------------------------------------------------------------

// At 1280x800 the writer, the picker and both dialogs are whole on the screen,
// every button in sight; the pictures go to build/screenshots.
TEST_F(LiveWriterFixture, ScreenshotsOnASmallScreen) {
    // Skipping comes before anything is built; TearDown copes with that, as resetting an empty
    // pointer does nothing.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    // The check is for the exact area left to windows, so a desktop panel that takes some of it
    // leads to a skip as well.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    open_app();
    cabinet().set("Drafts > chapter one",
                  "<SourceFile name='chapter one'>\n# Chapter one\n\nIt was a **bright** "
                  "cold day in April \U0001F600, and the clocks were striking thirteen.\n"
                  "</SourceFile>");
    // More than one editable document is needed, or the sidebar would open the writer at once and
    // there would be no picker to photograph.
    cabinet().set("Drafts > chapter two", NOTES);
    cabinet().set("report", REPORT);

    press_sidebar();
    ASSERT_TRUE(app->live_writer_picker);
    QWidget& picker = *app->live_writer_picker;
    ASSERT_TRUE(wait_for([&] { return picker.isVisible(); }));
    // frameGeometry() includes the title bar and borders, so the window must fit with its
    // decoration and not just with its contents.
    EXPECT_TRUE(available.contains(picker.frameGeometry()));
    ui_test::expect_buttons_reachable(picker);
    ui_test::save_screenshot(picker, "live_writer_picker.png");
    // The picker is not used after this click, since choosing a file may close it.
    QTest::mouseClick(static_cast<ui::LiveWriterPicker&>(picker).find_button(QStringLiteral("chapter one")),
                      Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return writer("Drafts > chapter one") != nullptr; }));
    LiveWriterWindow& w = *writer("Drafts > chapter one");
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    // Puts a highlight into the picture. The heading and the two line feeds take the first 15
    // units of the stored text, so 16 to 40 lies within the sentence below it.
    w.editor().tag_add(ui::TAG_RECENT_EDIT, 16, 40);
    w.raise();
    EXPECT_TRUE(available.contains(w.frameGeometry()));
    ui_test::expect_buttons_reachable(w);
    ui_test::save_screenshot(w, "live_writer.png");

    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\U0001F3A8 Appearance\u2026")),
                      Qt::LeftButton);
    QWidget* appearance = w.last_dialog.data();
    ASSERT_NE(appearance, nullptr);
    ASSERT_TRUE(wait_for([&] { return appearance->isVisible(); }));
    EXPECT_TRUE(available.contains(appearance->frameGeometry()));
    EXPECT_TRUE(w.frameGeometry().intersects(appearance->frameGeometry())) << "opens over the writer";
    ui_test::expect_buttons_reachable(*appearance);
    ui_test::save_screenshot(*appearance, "live_writer_appearance.png");
    // Dismissed before the next dialog opens, so that it does not cover the agents dialog in the
    // last picture. From here on last_dialog is read again and the old pointer is not used.
    static_cast<ui::OrvexWindow*>(appearance)->close_animate();

    ASSERT_TRUE(ui_test::pick_menu_entry(w, QStringLiteral("Edit agents (system prompts)\u2026")));
    QWidget* agents = w.last_dialog.data();
    ASSERT_NE(agents, nullptr);
    ASSERT_TRUE(wait_for([&] { return agents->isVisible(); }));
    EXPECT_TRUE(available.contains(agents->frameGeometry()));
    ui_test::expect_buttons_reachable(*agents);
    ui_test::save_screenshot(*agents, "live_writer_edit_agents.png");
}

}  // namespace
