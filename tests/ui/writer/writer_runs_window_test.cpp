/*
 * Drives the live writer window through its own menus, dialogs, buttons and keys and checks what a
 * task run does to the text, the records, the cards in the edits pane and the files on disk. The
 * usual path is select, run dialog, router call off the window thread, reply delivered to the held
 * span, record stored, card shown. A scripted router can hold its replies so that a test acts
 * while a run is under way; one test puts the real router in front of a fake Ollama instead. The
 * fixture shares one set of services among all windows a test opens, so edits can be followed
 * across closing and reopening. Tests that start a run wait until it is idle before they read
 * results, while the replace helper edits at once and needs no wait.
 */
#include "core/settings/config.h"
#include "core/writer/edits_pane_model.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/task_run.h"
#include "core/writer/writer_history.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/json_io.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/edits_pane.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/task_run_dialog.h"
#include "ui/writer/writer_window_support.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
namespace writer = core::writer;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui_test::wait_for;

// The cabinet entry the writer opens. The stored history is looked up by the same key, so
// stored_edits and the window speak of one document.
const std::string KEY = "Projects > notes";
const std::string NOTES =
    "<SourceFile name='notes'>\nFirst line\nSecond line with words\nThird LINE here\n</SourceFile>";
// NOTES as the editor shows it: without the SourceFile tags and the line breaks next to them.
// Offsets used below count in this string: the first line fills 0 to 9, the second starts at 11
// and the third at 34.
const QString BODY = QStringLiteral("First line\nSecond line with words\nThird LINE here");
// The system prompt the Edit task is expected to have by default. It is compared with the dialog's
// box, with the scripted call and with the request the fake Ollama receives, so a change of the
// default template has to be made here too.
const std::string EDIT_SYSTEM = "Edit the selected text. Output only the edited text.";

// The main window over services that stay off the network, with a scripted
// router in the hub (or the real one in front of a fake Ollama); the writer's
// files live in the default data folder, fresh for each test.
class WriterRunsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("writer_runs");
        // The data folder has to be set before the writer's files are removed, since default_file
        // builds its paths from config::DATA_DIR().
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        remove_writer_files();
        // The cloud model comes first and the local one second, so a test can tell "the first of
        // the list" from "the local default" when no cloud credentials are there.
        config::MODEL_OPTIONS.set({"gemini-x", "Local: llama3"});
    }
    void TearDown() override {
        // A test may end, or fail, while the router still holds a call. Releasing it first lets
        // that call finish; otherwise wait_all on the next line would wait for a task that cannot
        // end.
        router->release();
        // The services are null when the test ended before open_writer was called.
        if (services) services->tasks().wait_all();
        // The app was built over a reference to the services, so it has to go before them.
        app.reset();
        services.reset();
        orvex::set_engine_settings(nullptr);
        remove_writer_files();
        // Comes last, because remove_writer_files still needs the data folder this test set.
        config::reset_for_tests();
    }
    static void remove_writer_files() {
        for (const char* name : {writer::WRITER_HISTORY_FILE, writer::LIVE_WRITER_SETTINGS_FILE,
                                 writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(default_file(name));
    }
    static fs::path default_file(const std::string& name) { return fs::path(config::DATA_DIR()) / name; }

    // scripted: the hub's router is `router`; otherwise the real router, with
    // local models at the fake Ollama.
    LiveWriterWindow& open_writer(bool scripted = true) {
        // Built on the first call only. A second open_writer after a window was closed reuses the
        // same app and services, which is what lets the reopening tests see the unchanged cabinet
        // entry together with the edits stored meanwhile.
        if (!app) {
            services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
            app = std::make_unique<ui::DrevantApp>(*services);
            // The entry has to be in the cabinet before the window below is opened on its key.
            services->cabinet().set(KEY, NOTES);
            if (scripted) services->hub()->router.swap(router);
        }
        LiveWriterWindow& window = ui_test::open_writer(*app, KEY);
        window.activateWindow();
        return window;
    }
    // Null once the window is gone; tests that close the writer wait for that and must not touch
    // their old reference afterwards.
    LiveWriterWindow* writer() { return ui_test::open_writer_of(*app, KEY); }

    // Selects the first occurrence of what (plus extra characters after it).
    static void select(LiveWriterWindow& w, const QString& what, int extra = 0) {
        // Offsets are those of the plain text. With "Second line with words" and extra 1, at is 11
        // and the selection runs from 11 to 34, which takes in the line break at 33. A failed
        // assertion here leaves only this helper, not the calling test, which then goes on with
        // the old selection.
        const int at = w.txt->toPlainText().indexOf(what);
        ASSERT_GE(at, 0) << what.toStdString();
        QTextCursor cursor(w.txt->document());
        cursor.setPosition(at);
        cursor.setPosition(at + what.size() + extra, QTextCursor::KeepAnchor);
        w.txt->setTextCursor(cursor);
    }
    // The task's entry of the context menu, then the run dialog.
    static ui::TaskRunDialog* open_run_dialog(LiveWriterWindow& w, const char* task) {
        // The menu is owned here and lives until the function returns, so the entry found in it is
        // still valid when it is triggered. Only entries directly in the menu are looked at, not
        // those of submenus.
        std::unique_ptr<QMenu> menu(w.build_context_menu());
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QString::fromUtf8(task)) entry = action;
        // EXPECT with an early return stands in for ASSERT, because gtest's ASSERT macros can be
        // used only in functions returning void. Callers get null on failure and have to check it.
        EXPECT_NE(entry, nullptr) << task;
        if (!entry) return nullptr;
        EXPECT_TRUE(entry->isEnabled());
        entry->trigger();
        // The cast gives null both when no dialog was opened and when the last one is of another
        // kind.
        auto* dialog = qobject_cast<ui::TaskRunDialog*>(w.last_dialog.data());
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            EXPECT_TRUE(wait_for([&] { return dialog->isVisible(); }));
        }
        return dialog;
    }
    // Runs the task on the selection with the guidance; returns once the run started.
    static void run(LiveWriterWindow& w, const char* task, const QString& guidance = {}) {
        ui::TaskRunDialog* dialog = open_run_dialog(w, task);
        ASSERT_NE(dialog, nullptr);
        dialog->guidance_box->setPlainText(guidance);
        // Taken before the click, since the dialog is deleted once the run has started and the
        // plain pointer then dangles. The QPointer turns null at that deletion, so the wait below
        // covers the dialog's whole life and not just its hiding. Until then the window-modal
        // dialog would keep clicks and keys from the writer.
        QPointer<ui::TaskRunDialog> gone(dialog);
        QTest::mouseClick(dialog->run_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return gone.isNull(); }));  // the writer takes input again
    }
    static void wait_idle(LiveWriterWindow& w) {
        // A run counts as under way until its reply has been dealt with in the window, not just
        // until the router has answered. That makes this a stronger wait than tasks().wait_all(),
        // which may return while the delivery is still to come.
        ASSERT_TRUE(
            wait_for([&] { return ui_test::writer_part<ui::WriterTaskRuns>(w).runs_under_way() == 0; }));
    }

    // An edit made the way a canvas branch run makes it: through the pending span.
    static void replace(LiveWriterWindow& w, const QString& what, const QString& with) {
        // Works on the first occurrence of what, without a dialog or a router call. The pending
        // span is set from the selection's offsets and used up by the replacement, so
        // has_pending_edit() is false afterwards. The edit is recorded as "Edit" and gets its card
        // before this returns.
        select(w, what);
        const QTextCursor cursor = w.txt->textCursor();
        ui_test::writer_part<ui::WriterTaskRuns>(w).set_pending_edit(
            cursor.selectionStart(), cursor.selectionEnd(), what.toStdString(), "Edit");
        ui_test::writer_part<ui::WriterTaskRuns>(w).replace_selection_with(with.toStdString());
    }
    static std::vector<QWidget*> cards(LiveWriterWindow& w) {
        std::vector<QWidget*> out;
        // The pane may not have been built yet; that counts as no cards.
        if (!w.edits().pane() || !w.edits().pane()->cards_widget()) return out;
        // The order is that of the list on screen, newest edit first, while pane()->card(i) goes
        // by the index of the record. With three edits, cards(w)[0] is card(2).
        for (auto* c : w.edits().pane()->cards_widget()->findChildren<QWidget*>(QStringLiteral("edit_card")))
            out.push_back(c);
        return out;
    }
    static QToolButton* button_in(QWidget* root, const char* label) {
        if (!root) return nullptr;
        // Looks at tool buttons only, which the cards use. The pane's own Next, Clear and Hide are
        // push buttons and are searched for separately. Tests read a null result as "the card does
        // not offer this action".
        for (auto* b : root->findChildren<QToolButton*>())
            if (b->text() == QString::fromUtf8(label)) return b;
        return nullptr;
    }
    static void enter(QWidget* widget) {
        // The event is sent straight to the widget, so a hover starts and ends exactly where the
        // test says, wherever the real mouse pointer is.
        QEnterEvent event(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &event);
    }
    static void leave(QWidget* widget) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(widget, &event);
    }
    static QStringList tagged(LiveWriterWindow& w, const char* tag) {
        QStringList out;
        const QString whole = w.txt->toPlainText();
        // Ranges are half open, from the first character to the one after the last, hence the
        // length to - from.
        for (auto [from, to] : w.editor().tag_ranges(tag)) out << whole.mid(from, to - from);
        return out;
    }
    // What the card says of its edit; empty for an open one.
    static std::string state_line(LiveWriterWindow& w, size_t index) {
        auto* label = w.edits().pane()->card(index)->findChild<QLabel*>(QStringLiteral("edit_state"));
        // A card without the label and one with an empty label read the same here. The pane must
        // exist already, as it is not checked.
        return label ? label->text().toStdString() : std::string();
    }
    std::vector<writer::EditRecord> stored_edits() {
        // Read from disk at every call, so it shows what has been saved, independently of the
        // window's records in memory.
        return writer::load_document_history(writer::writer_history_path(), KEY).edits;
    }

    fs::path dir;
    // The services hold a pointer to this prompter, so it is declared before them: members are
    // destroyed in reverse order, and it outlives both services and app.
    ScriptedPrompter prompter;
    // Made with the fixture and not in open_writer, so it is there for TearDown even if no window
    // was opened, and replies can be queued at any point of a test.
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>();
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(WriterRunsFixture, TaskRunReplacesTheSelectionAndRecordsTheEdit) {
    LiveWriterWindow& w = open_writer();
    // The blanks and the line break around the reply are there to be trimmed; the record and the
    // document below hold the bare sentence.
    router->push_reply("  Second, shorter.\n");
    select(w, QStringLiteral("Second line with words"), 1);  // with its line break

    ui::TaskRunDialog* dialog = open_run_dialog(w, "Edit");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit \u2014 Live Writer"));
    EXPECT_EQ(dialog->requested_size(), QSize(620, 520));
    EXPECT_EQ(dialog->system_box->toPlainText().toStdString(), EDIT_SYSTEM);
    EXPECT_FALSE(dialog->save_default->isChecked());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->parentWidget() == &w && dialog->windowType() == Qt::Dialog)
        << "a dialog of the writer";
    dialog->guidance_box->setPlainText(QStringLiteral("  make it shorter "));
    QPointer<ui::TaskRunDialog> gone(dialog);
    QTest::mouseClick(dialog->run_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return gone.isNull(); }));
    wait_idle(w);

    // The selected text gives way to the trimmed reply; its line break stays.
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond, shorter.\nThird LINE here"));
    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "Local: llama3") << "without cloud credentials the list's local default";
    // The prompt holds the selection without its line break, an empty line, then the guidance with
    // its outer blanks trimmed.
    EXPECT_EQ(calls[0].prompt_text(), "Second line with words\n\nGuidance: make it shorter");
    EXPECT_EQ(std::get<std::string>(*calls[0].config->system_instruction), EDIT_SYSTEM);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "the call runs off the window thread";

    const auto& edits = w.records().edits();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].before, "Second line with words");
    EXPECT_EQ(edits[0].after, "Second, shorter.");
    EXPECT_EQ(edits[0].action, "Edit");
    EXPECT_EQ(edits[0].start_index, "2.0");
    EXPECT_EQ(edits[0].end_index, "2.16");
    EXPECT_FALSE(edits[0].anchor_node_ids);
    EXPECT_TRUE(writer::edit_is_open(edits[0]));
    // The run itself saves the edit; the document is still unsaved, as modified() shows below.
    ASSERT_EQ(stored_edits().size(), 1u);
    EXPECT_EQ(stored_edits()[0].after, "Second, shorter.");

    EXPECT_TRUE(w.modified());
    EXPECT_FALSE(ui_test::writer_part<ui::WriterTaskRuns>(w).running());
    // The highlight covers the reply alone, not the line break that was selected with the old
    // text.
    EXPECT_EQ(tagged(w, ui::TAG_RECENT_EDIT), QStringList{QStringLiteral("Second, shorter.")});
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::RUN_DONE_TEXT);
    EXPECT_TRUE(w.edits_pane_visible());
    EXPECT_EQ(cards(w).size(), 1u);
}

// A garbage reply (terminal escapes, NULs, bells, CR LF, a broken byte) puts
// only what a text area can show into the document and its edit record.
TEST_F(WriterRunsFixture, ControlCharactersOfAReplyNeverReachTheDocument) {
    LiveWriterWindow& w = open_writer();
    // The length is given because the string holds a NUL, at which a plain literal would end; it
    // has to match the literal's bytes if either is changed.
    router->push_reply(std::string("\x1b[1mSecond\x1b[0m,\x00 sh\x07orter\r\nstill\x7f\xc2\x85 \xff.", 38));
    select(w, QStringLiteral("Second line with words"));
    run(w, "Edit");
    wait_idle(w);
    // Only the control characters themselves go: the escape byte is dropped but its "[1m" stays as
    // ordinary text. CR LF becomes one line break, and the byte that is no valid UTF-8 becomes
    // U+FFFD.
    EXPECT_EQ(w.txt->toPlainText(),
              QStringLiteral("First line\n[1mSecond[0m, shorter\nstill \uFFFD.\nThird LINE here"));
    ASSERT_EQ(w.records().edits().size(), 1u);
    EXPECT_EQ(w.records().edits()[0].after, "[1mSecond[0m, shorter\nstill \uFFFD.");
}

// The card's boxes wrap a long paragraph and grow to show it, and the words the
// edit changed are marked, so that a change at a paragraph's end is in sight.
TEST_F(WriterRunsFixture, EditBoxesWrapAndMarkTheChangedWords) {
    LiveWriterWindow& w = open_writer();
    std::string long_text = "Second line with words";
    for (int i = 0; i < 60; ++i) long_text += " word" + std::to_string(i);
    // The reply opens with the very words that open the selection, then adds sixty more and "2015"
    // at the end. So there is an unchanged stretch to compare with a changed one far down the
    // wrapped paragraph.
    router->push_reply(long_text + " ending in 2015");
    select(w, QStringLiteral("Second line with words\nThird LINE here"));
    run(w, "Edit");
    wait_idle(w);
    ASSERT_EQ(cards(w).size(), 1u);
    auto* after = cards(w)[0]->findChild<QPlainTextEdit*>(QStringLiteral("edit_after"));
    auto* before = cards(w)[0]->findChild<QPlainTextEdit*>(QStringLiteral("edit_before"));
    ASSERT_TRUE(after && before);
    // The height settles only after the boxes have been laid out at their final width, hence the
    // wait. The after text has no line break, so any height beyond one line comes from wrapping.
    ASSERT_TRUE(wait_for([&] { return after->height() > 30; })) << "wrapped lines make the box taller";
    EXPECT_EQ(after->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_GT(before->height(), 30) << "two lines";
    // A scroll range of 0 means that all lines fit in the box.
    EXPECT_EQ(before->verticalScrollBar()->maximum(), 0) << "a line the box can hold is never cut";
    const auto underlined = [](QPlainTextEdit* box, int at) {
        QTextCursor cursor(box->document());
        // QTextCursor::charFormat() reports the character before the cursor, so the cursor goes
        // one past the character asked about.
        cursor.setPosition(at + 1);
        return cursor.charFormat().fontUnderline();
    };
    const int changed_at = after->toPlainText().indexOf(QStringLiteral("2015"));
    EXPECT_TRUE(underlined(after, changed_at));
    EXPECT_FALSE(underlined(after, 0)) << "the words both sides hold are not marked";
    EXPECT_FALSE(underlined(before, 0));
}

// White space selected at either end of the text (a triple-clicked paragraph
// holds its line break, a drag may take the blank before or after a word)
// stays in the document around the reply, and Reject gives back the text as it was.
TEST_F(WriterRunsFixture, WhiteSpaceAtTheSelectionsEndsStaysOutsideTheEditAndRejectRestoresIt) {
    LiveWriterWindow& w = open_writer();
    // The point in the viewport where the text cursor would stand before the given character;
    // clicks and drags sent there land on that offset.
    auto point_at = [&](int position) {
        QTextCursor at(w.txt->document());
        at.setPosition(position);
        return w.txt->cursorRect(at).center();
    };
    // Selects from one character to another by dragging the mouse.
    auto drag = [&](int from, int to) {
        QTest::mousePress(w.txt->viewport(), Qt::LeftButton, {}, point_at(from));
        // Built by hand so that the event carries the left button as held: a text edit extends its
        // selection on a move only while that button is down.
        QMouseEvent move(QEvent::MouseMove, QPointF(point_at(to)),
                         w.txt->viewport()->mapToGlobal(QPointF(point_at(to))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(w.txt->viewport(), &move);
        QTest::mouseRelease(w.txt->viewport(), Qt::LeftButton, {}, point_at(to));
    };
    // One way of selecting with the mouse, the selection it must give, and the text after the run.
    // The choose functions refer to the locals above and run inside the loop, after the previous
    // case has put the text back.
    struct Case {
        const char* what;
        std::function<void()> choose;
        QString selected;  // as Qt holds it, U+2029 for a line break
        const char* reply;
        QString after;
    };
    const QString second = QStringLiteral("Second line with words");
    // The offsets are 11 for the line and 23 for "with". Dragging from 23 to 28 takes "with " and
    // from 22 to 27 takes " with", so the blank is once at the end and once at the start of the
    // selection.
    const int at_second = BODY.indexOf(second);
    const int at_with = BODY.indexOf(QStringLiteral("with"));
    const Case cases[] = {
        {"a triple-clicked paragraph",
         [&] {
             // Qt takes a press that follows a double click at the same spot as a triple click and
             // selects the whole paragraph; the two calls must stay together and use the same
             // point.
             QTest::mouseDClick(w.txt->viewport(), Qt::LeftButton, {}, point_at(at_second + 3));
             QTest::mouseClick(w.txt->viewport(), Qt::LeftButton, {}, point_at(at_second + 3));
         },
         second + QChar(0x2029), "Second [EDITED]",
         QStringLiteral("First line\nSecond [EDITED]\nThird LINE here")},
        {"a drag ending after a blank", [&] { drag(at_with, at_with + 5); }, QStringLiteral("with "), "using",
         QStringLiteral("First line\nSecond line using words\nThird LINE here")},
        {"a drag starting on a blank", [&] { drag(at_with - 1, at_with + 4); }, QStringLiteral(" with"),
         "and", QStringLiteral("First line\nSecond line and words\nThird LINE here")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same text, as the Reject at the end of the one before has
        // restored it. If that failed, the later offsets would be wrong, so the test stops here.
        ASSERT_EQ(w.txt->toPlainText(), BODY);
        c.choose();
        ASSERT_EQ(w.txt->textCursor().selectedText(), c.selected);
        router->push_reply(c.reply);
        run(w, "Edit");
        wait_idle(w);
        EXPECT_EQ(w.txt->toPlainText(), c.after);
        // The tagged range is the reply alone; the blank or line break kept around it is not part
        // of the edit and so is not removed by Reject.
        EXPECT_EQ(tagged(w, ui::TAG_RECENT_EDIT), QStringList{QString::fromUtf8(c.reply)});

        // Records pile up over the cases, so the edit just made is the last one and not card 0.
        QTest::mouseClick(button_in(w.edits().pane()->card(w.records().edits().size() - 1), "Reject"),
                          Qt::LeftButton);
        EXPECT_EQ(w.txt->toPlainText(), BODY);
        EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_REVERTED_TEXT);
    }

    // A stored before text the editor cannot hold as it is (a carriage return
    // becomes a line break): rejected, but not said to be reverted.
    writer::EditRecord stored;
    // The after text is the document's first line, 1.0 to 1.10, so Reject finds it. What the
    // editor then holds is "First", a line break and "line", which differs from the stored before
    // text; hence the other status.
    stored.before = "First\rline";
    stored.after = "First line";
    stored.start_index = "1.0";
    stored.end_index = "1.10";
    w.records().edits().push_back(stored);
    // The record was put straight into the list, past the code that makes edits, so the pane has
    // to be told to build a card for it.
    w._refresh_edits_pane();
    QTest::mouseClick(button_in(w.edits().pane()->card(w.records().edits().size() - 1), "Reject"),
                      Qt::LeftButton);
    EXPECT_TRUE(w.records().edits().back().rejected);
    EXPECT_TRUE(w.txt->toPlainText().startsWith(QStringLiteral("First\nline\n")));
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_NOT_REVERTED_TEXT);
}

TEST_F(WriterRunsFixture, NoSelectionAndCancelStartNothing) {
    LiveWriterWindow& w = open_writer();
    // Moving the cursor without keeping the anchor clears any selection.
    w.txt->moveCursor(QTextCursor::Start);
    ASSERT_TRUE(w.run_task);
    // Called directly, past the context menu, to reach the handling of an empty selection: it sets
    // a status and makes no call.
    w.run_task("Edit");
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::NO_SELECTION_TEXT);

    select(w, QStringLiteral("First line"));
    ui::TaskRunDialog* dialog = open_run_dialog(w, "Edit");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->cancel_button, Qt::LeftButton);
    // Cancel must also delete the dialog; only then is it certain that no run can still start from
    // it.
    ASSERT_TRUE(wait_for([&] { return w.last_dialog.isNull(); }));
    EXPECT_TRUE(router->generate_calls().empty());
    EXPECT_EQ(w.txt->toPlainText(), BODY);
}

TEST_F(WriterRunsFixture, SavedSystemPromptBecomesTheTaskDefault) {
    LiveWriterWindow& w = open_writer();
    select(w, QStringLiteral("First line"));
    ui::TaskRunDialog* dialog = open_run_dialog(w, "Edit");
    ASSERT_NE(dialog, nullptr);
    // The outer blanks are trimmed both in the instruction sent with the call and in the stored
    // template.
    dialog->system_box->setPlainText(QStringLiteral("  Rewrite as a haiku.  "));
    dialog->save_default->setChecked(true);
    QTest::mouseClick(dialog->run_button, Qt::LeftButton);
    wait_idle(w);

    EXPECT_EQ(std::get<std::string>(*router->generate_calls().at(0).config->system_instruction),
              "Rewrite as a haiku.");
    const support::json stored =
        writer::load_templates(default_file(writer::LIVE_WRITER_TEMPLATES_FILE).string());
    // The stored file holds the full set of tasks with one system prompt replaced: the task's user
    // template is unchanged and the number of tasks equals that of the defaults.
    EXPECT_EQ(stored["Edit"]["system"], "Rewrite as a haiku.");
    EXPECT_EQ(stored["Edit"]["user_tpl"], writer::default_templates()["Edit"]["user_tpl"]);
    EXPECT_EQ(stored.size(), writer::default_templates().size());
}

TEST_F(WriterRunsFixture, CommentAndResearchTasksFileTheirReplies) {
    LiveWriterWindow& w = open_writer();
    struct Case {
        const char* task;
        const char* model;
        // Running totals after the case, not what the case adds. Critique brings the comments to 1
        // and they stay there; Research and Fact-check each add one research note, giving 1 and
        // then 2.
        size_t comments, research;
        bool tool;
        const char* research_title;  // the pane's heading, its newest result on top
    } cases[] = {
        {"Critique", "gemini-x", 1, 0, false, nullptr},
        {"Research", "gemini-x", 1, 1, true, "\U0001F52C Research (web)"},
        // A local model searches nothing, and the reply is still research.
        {"Fact-check", "Local: llama3", 1, 2, false, "\U0001F52C Research"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        w.model_var->setCurrentText(QString::fromUtf8(c.model));
        // The same text can be selected in every round because none of these tasks changes the
        // document.
        select(w, QStringLiteral("Third LINE here"));
        run(w, c.task);
        wait_idle(w);
        EXPECT_EQ(w.txt->toPlainText(), BODY);
        EXPECT_EQ(w.records().notes(writer::NoteKind::Comment).size(), c.comments);
        EXPECT_EQ(w.records().notes(writer::NoteKind::Research).size(), c.research);
        const auto call = router->generate_calls().back();
        EXPECT_EQ(call.model, c.model);
        // Tools are set in the call only where the task searches the web and the model is a cloud
        // one. Fact-check on the local model carries none, and its note is stored with web_search
        // false.
        EXPECT_EQ(call.config->tools.has_value(), c.tool);
        if (!c.research_title) continue;
        ui::NotePane* pane = ui_test::writer_part<ui::WriterRecordPanes>(w).pane(writer::NoteKind::Research);
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(pane->isVisible());
        EXPECT_EQ(pane->title()->text().toStdString(), c.research_title);
        EXPECT_EQ(w.records().notes(writer::NoteKind::Research).back().web_search, c.tool);
    }
    const auto& research = w.records().notes(writer::NoteKind::Research);
    EXPECT_EQ(research.back().action, "Fact-check");
    EXPECT_EQ(research.back().snippet, "Third LINE here");
    EXPECT_EQ(research.back().start_index, "3.0");
    EXPECT_EQ(research.back().end_index, "3.15");
    EXPECT_TRUE(w.records().edits().empty());
}

// Stored tasks of names of their own go by their flags; both flags file the
// reply as research.
TEST_F(WriterRunsFixture, StoredTasksFileTheirRepliesByTheirFlags) {
    writer::TaskMap stored = writer::TaskMap::object();
    stored["Margin note"] = {{"system", "Note."}, {"feedback_only", true}};
    stored["Look around"] = {{"system", "Look."}, {"feedback_only", true}, {"web_search_default", true}};
    // The flag is a string here, not the JSON value true, so the task counts as an ordinary edit
    // and its reply replaces the selection.
    stored["Plain"] = {{"system", "Rewrite."}, {"feedback_only", "yes"}};
    bool damaged = false;
    // Saved before the window opens, so that its context menu already offers these tasks.
    ASSERT_TRUE(
        writer::save_templates(default_file(writer::LIVE_WRITER_TEMPLATES_FILE).string(), stored, damaged));
    LiveWriterWindow& w = open_writer();
    w.model_var->setCurrentText(QStringLiteral("gemini-x"));
    struct Case {
        const char* task;
        // Totals after the case, as the window and its records are kept over all three. The
        // editing task has to come last: it replaces the words the other two select.
        size_t comments, research;
        const char* text;  // the document after the run
    } cases[] = {
        {"Margin note", 1, 0, "Third LINE here"},
        {"Look around", 1, 1, "Third LINE here"},
        {"Plain", 1, 1, "new words"},  // a flag that is not true is no flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        router->push_reply("new words");
        select(w, QStringLiteral("Third LINE here"));
        run(w, c.task);
        wait_idle(w);
        EXPECT_TRUE(w.txt->toPlainText().endsWith(QString::fromUtf8(c.text)));
        EXPECT_EQ(w.records().notes(writer::NoteKind::Comment).size(), c.comments);
        EXPECT_EQ(w.records().notes(writer::NoteKind::Research).size(), c.research);
    }
    EXPECT_EQ(w.records().notes(writer::NoteKind::Research).back().action, "Look around");
    // Only "Plain" made an edit; the two flagged tasks filed notes and left the text alone.
    EXPECT_EQ(w.records().edits().size(), 1u);
}

TEST_F(WriterRunsFixture, FailedOrEmptyRepliesChangeNothing) {
    LiveWriterWindow& w = open_writer();
    // A known starting point, so that the check at the end shows the runs did not mark the
    // document as changed.
    w.set_modified(false);
    struct Case {
        bool fail;
        const char* reply;
        const char* status;
    } cases[] = {
        {true, "quota exceeded", "Live Writer error: quota exceeded"},
        {false, "  \n ", "Live Writer error: The model returned no text."},
    };
    // Both kinds of task are tried, one that would replace the text and one that would file a
    // comment, since each could leave something behind in its own place.
    for (const char* task : {"Edit", "Critique"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(task) + " " + c.status);
            c.fail ? router->push_failure(c.reply) : router->push_reply(c.reply);
            select(w, QStringLiteral("First line"));
            run(w, task);
            wait_idle(w);
            EXPECT_EQ(w.status_lbl->text().toStdString(), c.status);
            EXPECT_EQ(w.txt->toPlainText(), BODY);
        }
    }
    EXPECT_TRUE(w.records().edits().empty());
    EXPECT_TRUE(w.records().notes(writer::NoteKind::Comment).empty());
    EXPECT_FALSE(w.modified());
    EXPECT_FALSE(w.edits_pane_visible());
    // With nothing recorded the history file is not even created; an empty one would fail here.
    EXPECT_FALSE(fs::exists(default_file(writer::WRITER_HISTORY_FILE)));
}

// Two runs under way at once: each reply goes to its own span, which moved
// with the text typed above it; a span whose text was changed keeps its reply
// as a comment.
TEST_F(WriterRunsFixture, EachReplyGoesToItsOwnHeldSpan) {
    LiveWriterWindow& w = open_writer();
    // With the router held, both calls stay open while the document is edited below them.
    router->hold();
    select(w, QStringLiteral("Third LINE here"));
    run(w, "Edit");
    select(w, QStringLiteral("Second line"));
    run(w, "Proofread");
    // Both calls have reached the router before the text is touched, so their prompts hold the
    // words as they were selected.
    router->wait_for_calls(2);
    EXPECT_EQ(ui_test::writer_part<ui::WriterTaskRuns>(w).runs_under_way(), 2u);
    EXPECT_TRUE(ui_test::writer_part<ui::WriterTaskRuns>(w).running());

    w.txt->setFocus();
    // "Second line" is still selected from the last run; without this move the typed words would
    // replace it.
    w.txt->moveCursor(QTextCursor::Start);
    QTest::keyClicks(w.txt, QStringLiteral("Top "));
    QTextCursor inside(w.txt->document());
    // The X lands inside the second span and makes it "Second Xline", so that span no longer holds
    // the text that was sent. The third line's span is only pushed along: from 34 by four
    // characters for "Top " and one for the X, to 39.
    inside.setPosition(w.txt->toPlainText().indexOf(QStringLiteral("line with")));
    w.txt->setTextCursor(inside);
    QTest::keyClicks(w.txt, QStringLiteral("X"));
    router->release();
    wait_idle(w);

    // With no reply queued the scripted router answers "scripted: " and the prompt it was given,
    // which shows which call's reply landed where. An empty guidance box reads "No specific
    // guidance." in the prompt.
    EXPECT_EQ(w.txt->toPlainText(),
              QStringLiteral("Top First line\nSecond Xline with words\n"
                             "scripted: Third LINE here\n\nGuidance: No specific guidance."));
    ASSERT_EQ(w.records().edits().size(), 1u);
    EXPECT_EQ(w.records().edits()[0].start_index, "3.0");
    const auto& comments = w.records().notes(writer::NoteKind::Comment);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0].action, "Proofread");
    // The comment keeps the words that were sent, not what the span holds by now.
    EXPECT_EQ(comments[0].snippet, "Second line");
    EXPECT_EQ(comments[0].text, "scripted: Second line\n\nGuidance: No specific guidance.");
    EXPECT_FALSE(ui_test::writer_part<ui::WriterTaskRuns>(w).running());

    router->hold();
    select(w, QStringLiteral("Top First"));
    run(w, "Edit");
    // Calls are counted from the start of the test, so the third is the one just started.
    router->wait_for_calls(3);
    QTest::keyClick(w.txt, Qt::Key_Backspace);  // the selection is gone
    router->release();
    wait_idle(w);
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::span_changed_text("Edit"));
    // A span whose text was deleted is treated like one that was changed: the reply becomes the
    // second comment and the number of edits stays at one.
    EXPECT_EQ(w.records().notes(writer::NoteKind::Comment).size(), 2u);
    EXPECT_EQ(w.records().edits().size(), 1u);
}

TEST_F(WriterRunsFixture, ClosedWriterDropsTheReply) {
    LiveWriterWindow& w = open_writer();
    router->hold();
    select(w, QStringLiteral("First line"));
    run(w, "Edit");
    // The call has to be in the router before the window closes, so that its reply really comes
    // back to a writer that is gone.
    router->wait_for_calls(1);
    w.close_animate();
    ASSERT_TRUE(wait_for([&] { return writer() == nullptr; }));
    // Released only after the window is gone; the other way round, the reply could still have been
    // delivered in time.
    router->release();
    services->tasks().wait_all();
    QTest::qWait(50);  // the reply's delivery, had it been queued
    EXPECT_TRUE(stored_edits().empty());
    EXPECT_FALSE(fs::exists(default_file(writer::WRITER_HISTORY_FILE)));
}

TEST_F(WriterRunsFixture, LocalServerRepliesEndToEnd) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    // The engine settings have to point at the fake server before the real router makes its first
    // call; TearDown takes them away again.
    orvex::set_engine_settings(settings);
    LiveWriterWindow& w = open_writer(false);
    // Without cloud credentials the model box starts on the list's local
    // default, not on the cloud model listed first.
    EXPECT_EQ(w.model_var->currentText(), QStringLiteral("Local: llama3"));

    ollama.push_reply(" Opening line. ");
    select(w, QStringLiteral("First line"));
    run(w, "Edit", QStringLiteral("warmer"));
    wait_idle(w);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Opening line.\nSecond line with words\nThird LINE here"));
    ASSERT_EQ(ollama.generate_requests().size(), 1u);
    const support::json sent = ollama.generate_requests()[0].json();
    // The "Local: " in front of the name belongs to the list and is not sent to the server.
    EXPECT_EQ(sent["model"], "llama3");
    // The search runs over dumped JSON, where a line break is written as a backslash and n, hence
    // the doubled backslashes.
    EXPECT_NE(sent.dump().find("First line\\n\\nGuidance: warmer"), std::string::npos) << sent.dump();
    EXPECT_NE(sent.dump().find(EDIT_SYSTEM), std::string::npos) << sent.dump();

    // Each case arranges one kind of failure just before its run. The order matters: the 500 case
    // has to bring llama3 back, which the 404 case took from the server, and the last one leaves
    // the settings pointing away from the fake server.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* status_start;
    } cases[] = {
        {"404", [&] { ollama.set_models({"other"}); },
         "Live Writer error: [Ollama Error] Model 'llama3' not found"},
        {"500",
         [&] {
             ollama.set_models({"llama3"});
             ollama.http().script("POST", "/api/generate", fakes::Reply::text("boom", 500));
         },
         "Live Writer error: [Ollama Error] Status 500"},
        {"closed port",
         [&] {
             auto closed = std::make_shared<orvex::StaticEngineSettings>();
             closed->ollama_url = "http://127.0.0.1:9";
             orvex::set_engine_settings(closed);
         },
         "Live Writer error: [System Error] Could not connect to Ollama at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        select(w, QStringLiteral("Third LINE here"));
        run(w, "Edit");
        wait_idle(w);
        // Only the start is compared; what follows it in the message is left open.
        EXPECT_TRUE(w.status_lbl->text().startsWith(QString::fromUtf8(c.status_start)))
            << w.status_lbl->text().toStdString();
        EXPECT_EQ(w.txt->toPlainText(),
                  QStringLiteral("Opening line.\nSecond line with words\nThird LINE here"));
        // The one edit is that of the successful run above.
        EXPECT_EQ(w.records().edits().size(), 1u);
    }
}

TEST_F(WriterRunsFixture, RejectPutsTheBeforeTextBackWhereTheEditNowIs) {
    LiveWriterWindow& w = open_writer();
    // The edits are made out of document order on purpose for the indices: record 0 is the first
    // line, record 1 the third and record 2 the second. The cards below are addressed by these
    // record numbers.
    replace(w, QStringLiteral("First line"), QStringLiteral("Opening"));
    replace(w, QStringLiteral("Third LINE here"), QStringLiteral("Closing"));
    replace(w, QStringLiteral("Second line with words"), QStringLiteral("Middle"));
    EXPECT_FALSE(ui_test::writer_part<ui::WriterTaskRuns>(w).has_pending_edit());
    ASSERT_EQ(cards(w).size(), 3u);

    // Right after the edit: the span still holds it.
    QTest::mouseClick(button_in(w.edits().pane()->card(0), "Reject"), Qt::LeftButton);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nMiddle\nClosing"));
    EXPECT_TRUE(w.records().edits()[0].rejected);
    EXPECT_EQ(button_in(w.edits().pane()->card(0), "Reject"), nullptr);
    EXPECT_EQ(button_in(w.edits().pane()->card(0), "Accept"), nullptr);
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_REVERTED_TEXT);
    EXPECT_TRUE(stored_edits()[0].rejected);

    // Text typed above moved the edit: it is found and reverted there.
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::Start);
    // The typed line itself begins with "Closing", the after text of record 1. A revert that took
    // the first match from the top would change this line; the expected text shows that the edit's
    // own place was used.
    QTest::keyClicks(w.txt, QStringLiteral("Closing words"));
    QTest::keyClick(w.txt, Qt::Key_Return);
    QTest::mouseClick(button_in(w.edits().pane()->card(1), "Reject"), Qt::LeftButton);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Closing words\nFirst line\nMiddle\nThird LINE here"));

    // The edited words were changed: a warning, and the record stays open.
    QTextCursor in_middle(w.txt->document());
    // Three characters into "Middle", so the exclamation mark makes it "Mid!dle" and the after
    // text of record 2 no longer occurs in the document.
    in_middle.setPosition(w.txt->toPlainText().indexOf(QStringLiteral("Middle")) + 3);
    w.txt->setTextCursor(in_middle);
    QTest::keyClicks(w.txt, QStringLiteral("!"));
    QTest::mouseClick(button_in(w.edits().pane()->card(2), "Reject"), Qt::LeftButton);
    const auto warnings = prompter.calls_of(ScriptedPrompter::Kind::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, "Reject");
    EXPECT_EQ(warnings[0].message, writer::REJECT_NOT_FOUND_TEXT);
    // A Reject that could not be carried out leaves the record undecided, and the card still
    // offers the button.
    EXPECT_TRUE(writer::edit_is_open(w.records().edits()[2]));
    EXPECT_NE(button_in(w.edits().pane()->card(2), "Reject"), nullptr);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Closing words\nFirst line\nMid!dle\nThird LINE here"));

    // Nor is the changed text accepted: the card says its text is not in the document.
    QTest::mouseClick(button_in(w.edits().pane()->card(2), "Accept"), Qt::LeftButton);
    EXPECT_FALSE(w.records().edits()[2].accepted);
    // The failed Accept also refreshes the card: the button is withdrawn, and the record is left
    // as not accepted.
    EXPECT_EQ(button_in(w.edits().pane()->card(2), "Accept"), nullptr);
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_MISSING_TEXT);

    // An edit whose text is there is accepted.
    replace(w, QStringLiteral("Mid!dle"), QStringLiteral("Centre"));
    QTest::mouseClick(button_in(w.edits().pane()->card(3), "Accept"), Qt::LeftButton);
    EXPECT_TRUE(w.records().edits()[3].accepted);
    EXPECT_EQ(button_in(w.edits().pane()->card(3), "Accept"), nullptr);
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_ACCEPTED_TEXT);
}

// A card says what became of its edit, and offers Accept and Reject only
// while the edit is open and its text is in the document.
TEST_F(WriterRunsFixture, CardsSayWhatBecameOfTheirEditsAndActOnlyOnTextThatIsThere) {
    const std::string accepted = writer::edit_state_text(writer::EditCardState::Accepted);
    const std::string rejected = writer::edit_state_text(writer::EditCardState::Rejected);
    {
        LiveWriterWindow& w = open_writer();
        replace(w, QStringLiteral("First line"), QStringLiteral("Opening"));
        replace(w, QStringLiteral("Second line with words"), QStringLiteral("Middle"));
        replace(w, QStringLiteral("Third LINE here"), QStringLiteral("Closing"));
        QTest::mouseClick(button_in(w.edits().pane()->card(0), "Reject"), Qt::LeftButton);
        QTest::mouseClick(button_in(w.edits().pane()->card(1), "Accept"), Qt::LeftButton);
        EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nMiddle\nClosing"));

        EXPECT_EQ(state_line(w, 0), rejected);
        // The struck-out box is the side that is no longer in the document: the after text for a
        // rejected edit, the before text for an accepted one.
        EXPECT_TRUE(w.edits().pane()->after_box(0)->font().strikeOut()) << "its after text is gone";
        EXPECT_FALSE(w.edits().pane()->before_box(0)->font().strikeOut());
        EXPECT_EQ(state_line(w, 1), accepted);
        EXPECT_TRUE(w.edits().pane()->before_box(1)->font().strikeOut());
        EXPECT_FALSE(w.edits().pane()->after_box(1)->font().strikeOut());
        EXPECT_EQ(state_line(w, 2), "") << "open";
        EXPECT_NE(button_in(w.edits().pane()->card(2), "Accept"), nullptr);
        w.close_animate();  // the text is discarded, the edits are kept
        ASSERT_TRUE(wait_for([&] { return writer() == nullptr; }));
    }

    // Opened again: the document is the entry as stored, without the open edit's text.
    LiveWriterWindow& w = open_writer();
    ASSERT_EQ(w.txt->toPlainText(), BODY);
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("\u270F\uFE0F Edits pane")), Qt::LeftButton);
    ASSERT_TRUE(w.edits_pane_visible());
    EXPECT_EQ(state_line(w, 0), rejected);
    EXPECT_EQ(state_line(w, 1), writer::EDIT_ACCEPTED_GONE_TEXT) << "its text went with the discarded text";
    // The open edit has lost its text too, so there is nothing to accept or reject, and both
    // buttons are missing below.
    EXPECT_EQ(state_line(w, 2), writer::EDIT_MISSING_TEXT);
    EXPECT_EQ(button_in(w.edits().pane()->card(2), "Accept"), nullptr);
    EXPECT_EQ(button_in(w.edits().pane()->card(2), "Reject"), nullptr);

    // An open card whose text is deleted while it is listed accepts nothing.
    replace(w, QStringLiteral("First line"), QStringLiteral("Start"));
    // Fetched while the text is still there, so that the click further down hits a button that was
    // offered before the deletion.
    QToolButton* accept = button_in(w.edits().pane()->card(3), "Accept");
    ASSERT_NE(accept, nullptr);
    select(w, QStringLiteral("Start"));
    w.txt->setFocus();
    QTest::keyClick(w.txt, Qt::Key_Backspace);
    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_FALSE(w.records().edits()[3].accepted);
    EXPECT_EQ(w.status_lbl->text().toStdString(), writer::EDIT_MISSING_TEXT);
    EXPECT_EQ(state_line(w, 3), writer::EDIT_MISSING_TEXT);
}

// Undo and redo change what a card says as a reopening on that text would.
TEST_F(WriterRunsFixture, CardsFollowUndoAndRedoAsTheyFollowAReopening) {
    const std::string accepted = writer::edit_state_text(writer::EditCardState::Accepted);
    const std::string rejected = writer::edit_state_text(writer::EditCardState::Rejected);
    LiveWriterWindow& w = open_writer();
    replace(w, QStringLiteral("First line"), QStringLiteral("Opening"));
    QTest::mouseClick(button_in(w.edits().pane()->card(0), "Accept"), Qt::LeftButton);
    ASSERT_EQ(state_line(w, 0), accepted);

    w.txt->setFocus();
    // One undo takes back the whole replacement. The decision to accept is not undone with it: the
    // card still speaks of an accepted edit, but says that its text is gone.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(w.txt->toPlainText(), BODY);
    EXPECT_EQ(state_line(w, 0), writer::EDIT_ACCEPTED_GONE_TEXT);
    EXPECT_FALSE(w.edits().pane()->before_box(0)->font().strikeOut()) << "the before text is back";
    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    ASSERT_EQ(w.txt->toPlainText(), QStringLiteral("Opening\nSecond line with words\nThird LINE here"));
    EXPECT_EQ(state_line(w, 0), accepted);

    // A reject undone: the after text is back, and the card says so.
    replace(w, QStringLiteral("Third LINE here"), QStringLiteral("Closing"));
    QTest::mouseClick(button_in(w.edits().pane()->card(1), "Reject"), Qt::LeftButton);
    ASSERT_EQ(state_line(w, 1), rejected);
    w.txt->setFocus();
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(w.txt->toPlainText().endsWith(QStringLiteral("Closing")));
    EXPECT_EQ(state_line(w, 1), writer::EDIT_REJECTED_BACK_TEXT);
    EXPECT_EQ(state_line(w, 0), accepted);

    // Undone back to the stored text, then reopened: the cards say what they said after the undo.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(w.txt->toPlainText(), BODY);
    // Copied out of the labels, because the window they belong to is closed next.
    const std::string shown_0 = state_line(w, 0);
    const std::string shown_1 = state_line(w, 1);
    EXPECT_EQ(shown_0, writer::EDIT_ACCEPTED_GONE_TEXT);
    w.close_animate();
    ASSERT_TRUE(wait_for([&] { return writer() == nullptr; }));
    LiveWriterWindow& again = open_writer();
    ASSERT_EQ(again.txt->toPlainText(), BODY);
    QTest::mouseClick(ui_test::writer_button(again, QStringLiteral("\u270F\uFE0F Edits pane")),
                      Qt::LeftButton);
    ASSERT_TRUE(again.edits_pane_visible());
    EXPECT_EQ(state_line(again, 0), shown_0);
    EXPECT_EQ(state_line(again, 1), shown_1);
}

TEST_F(WriterRunsFixture, HoverPreviewsShowTheOutcomeAndRestoreTheTextExactly) {
    LiveWriterWindow& w = open_writer();
    replace(w, QStringLiteral("First line"), QStringLiteral("Opening"));
    // The highlighted passage runs from inside "Opening" into the second line, across the end of
    // the edit. Swapping the edited words for a preview disturbs exactly this range, so it shows
    // whether the highlights are put back as well as the text.
    w._add_critique_feedback("Critique", "Opening\nSecond", "1.3", "2.3", "Too flat.");
    w.set_modified(false);
    const QString text = w.txt->toPlainText();
    const auto critique = w.editor().tag_ranges(ui::TAG_CRITIQUE_HIGHLIGHT);
    ASSERT_EQ(critique.size(), 1u);

    QToolButton* reject = button_in(w.edits().pane()->card(0), "Reject");
    // The preview really changes the document, so the text is read-only while it lasts; typing
    // into it would be lost or mixed up when the old text is put back.
    enter(reject);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line with words\nThird LINE here"));
    EXPECT_EQ(tagged(w, ui::TAG_EDIT_ADD_PREVIEW), QStringList{QStringLiteral("First line")});
    EXPECT_TRUE(w.txt->isReadOnly());
    EXPECT_TRUE(w.edits().pane()->after_box(0)->font().strikeOut());
    EXPECT_FALSE(w.edits().pane()->before_box(0)->font().strikeOut());
    leave(reject);
    EXPECT_EQ(w.txt->toPlainText(), text);
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_CRITIQUE_HIGHLIGHT), critique);
    EXPECT_TRUE(w.editor().tag_ranges(ui::TAG_EDIT_ADD_PREVIEW).empty());
    EXPECT_FALSE(w.txt->isReadOnly());
    // Neither showing the preview nor taking it back counts as a change by the user.
    EXPECT_FALSE(w.modified());
    EXPECT_FALSE(w.edits().pane()->after_box(0)->font().strikeOut());

    QToolButton* accept = button_in(w.edits().pane()->card(0), "Accept");
    // Accepting would leave the text as it is, so this preview only marks the edit and strikes out
    // its before box.
    enter(accept);
    EXPECT_EQ(w.txt->toPlainText(), text);
    EXPECT_EQ(tagged(w, ui::TAG_EDIT_ADD_PREVIEW), QStringList{QStringLiteral("Opening")});
    EXPECT_TRUE(w.edits().pane()->before_box(0)->font().strikeOut());
    leave(accept);
    EXPECT_TRUE(w.editor().tag_ranges(ui::TAG_EDIT_ADD_PREVIEW).empty());
    EXPECT_FALSE(w.edits().pane()->before_box(0)->font().strikeOut());

    // A reply that arrives during a preview waits for its end.
    router->hold();
    select(w, QStringLiteral("Third LINE here"));
    run(w, "Edit");
    router->wait_for_calls(1);
    enter(reject);
    router->release();
    // The router's part is over after this, yet the run still counts as under way below, because
    // its reply is waiting for the preview to end. wait_idle would time out here.
    services->tasks().wait_all();
    QTest::qWait(50);
    EXPECT_EQ(ui_test::writer_part<ui::WriterTaskRuns>(w).runs_under_way(), 1u);
    EXPECT_TRUE(w.txt->toPlainText().startsWith(QStringLiteral("First line\n")));
    // Ending the preview restores the text first and then lets the reply in; the expected text has
    // "Opening" back and the reply in the third line.
    leave(reject);
    wait_idle(w);
    EXPECT_EQ(w.txt->toPlainText(),
              QStringLiteral("Opening\nSecond line with words\n"
                             "scripted: Third LINE here\n\nGuidance: No specific guidance."));

    // Clicking Reject while its own preview shows: the preview ends, the reject succeeds.
    reject = button_in(w.edits().pane()->card(0), "Reject");
    enter(reject);
    // No leave event comes before the click, as with a real mouse. The click itself has to end the
    // preview, or Reject would look for "Opening" in a text that currently shows "First line".
    QTest::mouseClick(reject, Qt::LeftButton);
    EXPECT_EQ(w.txt->toPlainText(),
              QStringLiteral("First line\nSecond line with words\n"
                             "scripted: Third LINE here\n\nGuidance: No specific guidance."));
    EXPECT_TRUE(w.records().edits()[0].rejected);
    EXPECT_FALSE(w.txt->isReadOnly());
}

TEST_F(WriterRunsFixture, NextCardClicksDeleteAndClear) {
    LiveWriterWindow& w = open_writer();
    replace(w, QStringLiteral("First line"), QStringLiteral("One"));
    replace(w, QStringLiteral("Second line with words"), QStringLiteral("Two"));
    replace(w, QStringLiteral("Third LINE here"), QStringLiteral("Three"));
    const QString text = w.txt->toPlainText();
    QPushButton* next = w.edits().pane()->findChild<QPushButton*>();
    for (auto* b : w.edits().pane()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Next")) next = b;
    QStringList shown;
    // Four clicks for three edits: Next goes from the oldest to the newest and then starts over,
    // so the first edit comes up twice.
    for (int i = 0; i < 4; ++i) {
        QTest::mouseClick(next, Qt::LeftButton);
        shown << tagged(w, ui::TAG_RECENT_EDIT).join(QString());
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three"),
                                  QStringLiteral("One")}));

    // Newest first: the top card is the third edit. A click on its frame shows it.
    const std::vector<QWidget*> listed = cards(w);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], w.edits().pane()->card(2));
    // The point two pixels from the corner lies on the card's frame, outside its text boxes and
    // buttons, so the card itself gets the click.
    QTest::mouseClick(w.edits().pane()->card(1), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(tagged(w, ui::TAG_RECENT_EDIT), QStringList{QStringLiteral("Two")});
    QTest::mouseDClick(w.edits().pane()->card(2), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(tagged(w, ui::TAG_RECENT_EDIT), QStringList{QStringLiteral("Three")});

    // A record without positions (its text in the document): only Accept, and its card shows nothing.
    writer::EditRecord loose;
    loose.before = "";
    loose.after = "Two";
    w.records().edits().push_back(loose);
    w._refresh_edits_pane();
    EXPECT_EQ(button_in(w.edits().pane()->card(3), "Reject"), nullptr);
    EXPECT_NE(button_in(w.edits().pane()->card(3), "Accept"), nullptr);
    EXPECT_EQ(w.edits().pane()->before_box(3)->toPlainText(), QStringLiteral("(empty)"));
    QTest::mouseClick(w.edits().pane()->card(3), Qt::LeftButton, {}, QPoint(2, 2));
    // The highlight is still that of the double click above: clicking a card without positions
    // leaves it where it was.
    EXPECT_EQ(tagged(w, ui::TAG_RECENT_EDIT), QStringList{QStringLiteral("Three")});

    // Deleting a card removes the record, in memory and on disk, and leaves the text alone. The
    // later records move down by one, so "Two" is now at index 0.
    QTest::mouseClick(button_in(w.edits().pane()->card(0), "\u2715"), Qt::LeftButton);
    ASSERT_EQ(w.records().edits().size(), 3u);
    EXPECT_EQ(w.records().edits()[0].after, "Two");
    EXPECT_EQ(stored_edits().size(), 3u);
    EXPECT_EQ(w.txt->toPlainText(), text);

    QPushButton* clear = nullptr;
    for (auto* b : w.edits().pane()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Clear")) clear = b;
    // The answer is set before the click because Clear asks through the scripted prompter. A no
    // keeps all three edits, a yes removes them; both questions are counted below.
    prompter.answer(false);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(w.records().edits().size(), 3u);
    prompter.answer(true);
    QTest::mouseClick(clear, Qt::LeftButton);
    const auto questions = prompter.calls_of(ScriptedPrompter::Kind::Question);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1].title, writer::CLEAR_EDITS_TITLE);
    EXPECT_EQ(questions[1].message, writer::CLEAR_EDITS_QUESTION);
    EXPECT_TRUE(w.records().edits().empty());
    EXPECT_TRUE(stored_edits().empty());
    EXPECT_TRUE(cards(w).empty());
    EXPECT_EQ(w.txt->toPlainText(), text);
}

TEST_F(WriterRunsFixture, PaneToggleKeyAndResizeBar) {
    LiveWriterWindow& w = open_writer();
    QPushButton* toggle = ui_test::writer_button(w, QStringLiteral("\u270F\uFE0F Edits pane"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(ui_test::writer_slot(w, "bottom_slot")->isVisible());
    w.txt->setFocus();
    QTest::keyClick(w.txt, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(w.edits_pane_visible());
    EXPECT_TRUE(w.edits().pane()->isVisible());
    // Waited for, as the pane takes its starting height of 260 only once it has been laid out.
    EXPECT_TRUE(wait_for([&] { return w.edits().pane()->height() == 260; }));
    EXPECT_EQ(w.txt->toPlainText(), BODY) << "the key types nothing";

    QWidget* bar = w.edits().pane()->drag_bar();
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(5, 3));
    // The press was at y 3, so moving to -37 is 40 pixels up. The pane grows by as much, from 260
    // to 300.
    QTest::mouseMove(bar, QPoint(5, -37));  // 40 up
    EXPECT_EQ(w.edits().pane()->height(), 300);
    // Far more than the pane could shrink: the height stops at its lower limit of 140.
    QTest::mouseMove(bar, QPoint(5, 600));  // far down
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(5, 600));
    EXPECT_EQ(w.edits().pane()->height(), 140);
    // A fresh settings object that loads from disk, so the check covers the saving of the height
    // and not just the pane's current size.
    core::writer::LiveWriterSettings saved;
    saved.load();
    EXPECT_EQ(saved.edits_pane_height(), 140);

    QPushButton* hide = nullptr;
    for (auto* b : w.edits().pane()->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Hide")) hide = b;
    QTest::mouseClick(hide, Qt::LeftButton);
    EXPECT_FALSE(w.edits_pane_visible());
    EXPECT_FALSE(ui_test::writer_slot(w, "bottom_slot")->isVisible());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(w.edits().pane()->isVisible());
}

TEST_F(WriterRunsFixture, HundredAndFirstEditDropsTheOldest) {
    LiveWriterWindow& w = open_writer();
    // Put straight into the list, which is quicker than 99 real edits and skips the limit on their
    // number. They are called "Edit 0" to "Edit 98".
    for (int i = 0; i < 99; ++i) {
        writer::EditRecord earlier;
        earlier.action = "Edit " + std::to_string(i);
        w.records().edits().push_back(earlier);
    }
    // Two real edits: the first fills the list to 100 and drops nothing, the second would make
    // 101, so "Edit 0" goes and "Edit 1" is now the oldest.
    for (int i = 99; i <= 100; ++i) {
        select(w, QStringLiteral("First"));
        const QTextCursor cursor = w.txt->textCursor();
        // The word is replaced by itself, so the next round finds "First" again. The span is
        // handed over directly here, instead of being set as the pending edit the way replace
        // does.
        ui_test::writer_part<ui::WriterTaskRuns>(w).replace_selection_with(
            "First",
            ui_test::writer_part<ui::WriterTaskRuns>(w).hold_span(
                cursor.selectionStart(), cursor.selectionEnd(), "First", "Edit " + std::to_string(i)));
    }
    ASSERT_EQ(w.records().edits().size(), 100u);
    EXPECT_EQ(w.records().edits().front().action, "Edit 1");
    EXPECT_EQ(w.records().edits().back().action, "Edit 100");
    EXPECT_EQ(stored_edits().size(), 100u);
    EXPECT_EQ(cards(w).size(), 100u);
}

TEST_F(WriterRunsFixture, ScreenshotsOnASmallScreen) {
    LiveWriterWindow& w = open_writer();
    replace(w, QStringLiteral("First line"), QStringLiteral("An opening line that sets the scene."));
    replace(w, QStringLiteral("Third LINE here"), QStringLiteral("A closing line\nover two lines."));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The window reaches its final place and size only after it is shown; measuring buttons before
    // that could give wrong results.
    ASSERT_TRUE(wait_for([&] { return screen.contains(w.frameGeometry()); }));
    ui_test::expect_buttons_reachable(w);
    // The newest card, at the top of the list, shows its buttons whole.
    for (QToolButton* button : w.edits().pane()->card(1)->findChildren<QToolButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        // The visible region equals the whole button only if neither the scroll area nor another
        // widget cuts off part of it.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
    QToolButton* reject = button_in(w.edits().pane()->card(1), "Reject");
    ASSERT_NE(reject, nullptr);
    // Hovering first puts the Reject preview into the picture; it is ended again before the text
    // is selected for the next dialog.
    enter(reject);
    ui_test::save_screenshot(w, "live_writer_edits_preview_1280x800.png");
    leave(reject);

    select(w, QStringLiteral("Second line"));
    ui::TaskRunDialog* dialog = open_run_dialog(w, "Tone");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(wait_for([&] { return screen.contains(dialog->frameGeometry()); }));
    EXPECT_TRUE(w.frameGeometry().intersects(dialog->frameGeometry())) << "opens over the writer";
    ui_test::expect_buttons_reachable(*dialog);
    ui_test::save_screenshot(*dialog, "live_writer_run_dialog_1280x800.png");
    // Cancelled, so that no run is left over for TearDown to wait for.
    QTest::mouseClick(dialog->cancel_button, Qt::LeftButton);
}

}  // namespace
