/*
 * Drives the mass editor wizard of a writer window from end to end with real clicks on its
 * widgets, while model calls are answered by a scripted router or a local HTTP fake. A typical
 * test files a document, opens its writer, presses the writer's Mass Editor button, picks a table
 * or hand-made tasks, and starts the run from step 4. It then compares the run log, the writer's
 * text, its edit and note records and the stored setup. The fixture owns the services, the
 * application and the router. Replies are queued ahead of the run and used up in call order, so
 * their order must follow that of the tasks that reach the model. Some tests at the end skip the
 * wizard and hand a batch of edits straight to the apply step, to check undo, tags and paragraph
 * anchors.
 */
#include "ui/mass_editor/mass_editor_wizard.h"

#include "core/mass_editor/mass_editor_run.h"
#include "core/settings/config.h"
#include "core/writer/undo_snapshots.h"
#include "core/writer/writer_files.h"
#include "core/writer/writer_history.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/text.h"
#include "ui/kit/theme.h"
#include "ui/mass_editor/guidance_fields_dialog.h"
#include "ui/mass_editor/mass_editor_apply.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/writer_window_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTextCursor>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
namespace mass = core::mass_editor;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui::MassEditorWizard;
using ui_test::wait_for;

// The cabinet key the document is filed under. It is also the name in the wizard's title and the
// top-level key of the stored setup, so the tests that read the state file look it up by this
// constant.
const std::string DOC_KEY = "Report";
const std::string DOC =
    "<SourceFile name='report'>\n"
    "The harbour opened in spring and the first ships came late.\n"
    "Trade grew slowly because the roads were poor and the tolls high.\n"
    "By autumn the town had doubled its market days.\n"
    "</SourceFile>";

// The labels shown now (a widget added to a shown window shows at the next turn of the event loop).
std::string labels_of(const QWidget& root) {
    // Lets pending show and layout events run first, because a widget added just before would
    // still count as hidden and its text would be left out.
    QCoreApplication::processEvents();
    std::string out;
    for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root)) out += label->text().toStdString() + "\n";
    return out;
}

// Gives null when there is no such button, which a test uses to check that nothing is offered
// before a setup is stored. Most callers pass the result straight to a click, so a changed label
// shows up as a failing click and not as a failing lookup.
QPushButton* button(const QWidget& root, const QString& label) {
    return ui::find_button(root, label, true);
}

// A click on the radio button's mark (its middle may lie past its text).
void choose(QRadioButton* radio) {
    // Six pixels from the left edge and half way down lands on the round mark whatever the length
    // of the label or the width the layout gave the button.
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
}

// Every button shown is whole inside the window; one in the task list's
// scrolling region is whole inside that region or reachable by scrolling it.
void expect_shown_buttons_reachable(QWidget& window) {
    QCoreApplication::processEvents();
    for (QPushButton* shown : window.findChildren<QPushButton*>()) {
        // findChildren also goes into dialogs and other top-level windows owned by this one. Their
        // buttons have a different window() and another coordinate origin, so they are left out,
        // as are buttons hidden inside the window.
        if (shown->window() != &window || !shown->isVisibleTo(&window)) continue;
        SCOPED_TRACE(shown->text().toStdString());
        const QRect in_window(shown->mapTo(&window, QPoint(0, 0)), shown->size());
        bool scrolled = false;
        // Any scroll area among the ancestors counts, however deep the button is nested, since a
        // button below the visible part can then be scrolled to.
        for (QWidget* up = shown->parentWidget(); up; up = up->parentWidget())
            if (qobject_cast<QScrollArea*>(up)) scrolled = true;
        // Outside a scroll area two things must hold: the button's rectangle lies within the
        // window, and no parent in between cuts it. The second needs visibleRegion(), because a
        // button can be inside the window's bounds and still be clipped by a container that is too
        // small.
        if (!scrolled) {
            EXPECT_TRUE(window.rect().contains(in_window));
            EXPECT_EQ(shown->visibleRegion(), QRegion(shown->rect())) << "clipped";
        } else {
            // Inside a scroll area the position says nothing, as it changes with scrolling. What
            // remains to check is that the button is no wider than the window, or it could not be
            // seen whole at once.
            EXPECT_LE(shown->width(), window.width());
        }
    }
}

// Gives each test a new data directory, offline services, an application and a router that answers
// from a script. The step helpers press the wizard's own buttons, so a test goes through the same
// checks as a user would. The ASSERT lines in the void helpers end the helper alone; the test that
// called it goes on.
class MassEditorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("mass_editor");
        // A failed assertion leaves SetUp at this point, with the services, the application and
        // the router still null. TearDown runs all the same, which is why it tests the router
        // before using it.
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        fs::remove(state_path());
        fs::remove(history_path());
        // Set before the application is built. Tests that choose no model rely on the first entry:
        // the table run expects its calls to go to "model-a", while index 1 in a model box picks
        // "model-b".
        config::MODEL_OPTIONS.set({"model-a", "model-b"});
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        router = std::make_shared<fakes::ScriptedRouter>();
        // The fixture's own pointer goes on referring to the scripted router after this call. The
        // tests need that to queue replies, hold calls back and read the prompts that were sent.
        services->brain().router.swap(router);
        services->cabinet().set(DOC_KEY, DOC);
    }
    void TearDown() override {
        // A test that stopped early may have left a call held. It is let go before the services
        // are destroyed, so that no worker is still waiting for an answer at that point.
        if (router) router->release();
        // One test installs settings whose address belongs to an HTTP fake that lived in the test
        // body and is gone by now. Clearing them keeps that address from reaching the next test.
        orvex::set_engine_settings(nullptr);
        // The application was built on a reference to the services, so it has to go first. The
        // members are declared in the matching order, which gives the same sequence if they are
        // destroyed without TearDown.
        app.reset();
        services.reset();
        fs::remove(state_path());
        fs::remove(history_path());
        config::reset_for_tests();
    }
    static fs::path state_path() { return mass::MassEditorState::default_path(); }
    static fs::path history_path() {
        return core::writer::writer_file_path(core::writer::WRITER_HISTORY_FILE);
    }

    LiveWriterWindow& open_writer() { return ui_test::open_writer(*app, DOC_KEY); }
    // Presses the writer's "📋 Mass Editor".
    MassEditorWizard* open_wizard(LiveWriterWindow& w) {
        QPushButton* press = w.action_button(LiveWriterWindow::Action::MassEditor);
        EXPECT_TRUE(press && press->isEnabled());
        // The googletest ASSERT macros need a function returning void, so this one records the
        // failure with EXPECT and leaves by hand.
        if (!press) return nullptr;
        QTest::mouseClick(press, Qt::LeftButton);
        MassEditorWizard* wizard = nullptr;
        EXPECT_TRUE(wait_for([&] {
            // Looks among the writer's direct children on each poll, because the wizard may be
            // created or shown some turns of the event loop after the click.
            wizard = w.findChild<MassEditorWizard*>(QString(), Qt::FindDirectChildrenOnly);
            return wizard && wizard->isVisible();
        }));
        return wizard;
    }
    // The same button moves between steps and starts the run: on step 4, while it reads "Run",
    // this call begins the model calls. A click on a disabled button has no effect, so tests also
    // use these two helpers to show that a step cannot be left.
    void next(MassEditorWizard& wizard) { QTest::mouseClick(wizard.btn_next, Qt::LeftButton); }
    void back(MassEditorWizard& wizard) { QTest::mouseClick(wizard.btn_back, Qt::LeftButton); }
    // Step 2 with the manual source chosen.
    void to_manual(MassEditorWizard& wizard) {
        // Expects the wizard on step 1, since one press has to arrive at step 2.
        next(wizard);
        ASSERT_EQ(wizard.step(), 2);
        QTest::mouseClick(wizard.source_step().radio_manual, Qt::LeftButton);
        ASSERT_TRUE(wizard.source_step().radio_manual->isChecked());
    }
    // Pastes the JSON through the fields dialog, pressing its "Paste" once it shows.
    void paste(MassEditorWizard& wizard, const std::string& text,
               const std::function<void(ui::GuidanceFieldsDialog&)>& in_dialog = {}) {
        // The wizard reads the system clipboard, so the text has to be there before the button is
        // pressed. It also stays there afterwards.
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        bool seen = false;
        // The fields dialog is modal and runs its own event loop inside the click below, so the
        // click does not return until the dialog closes. The timer is therefore started first; it
        // fires inside that loop, finds the dialog and presses its button. With the two swapped
        // the test would hang.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<ui::GuidanceFieldsDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            seen = true;
            // Runs before "Paste" is pressed, while the dialog is open, so a caller can check the
            // preselected anchor or change which fields go into the task text.
            if (in_dialog) in_dialog(*dialog);
            QTest::mouseClick(button(*dialog, QStringLiteral("Paste")), Qt::LeftButton);
        });
        QTest::mouseClick(button(wizard, QStringLiteral("Paste from clipboard")), Qt::LeftButton);
        EXPECT_TRUE(seen) << "the fields dialog did not open";
    }
    void run_and_wait(MassEditorWizard& wizard) {
        // Both checks matter after an earlier run: the button then reads "Next: Review", and
        // pressing it would go on to step 5 instead of running. A caller that wants a second run
        // goes back and forward again first, which brings "Run" back.
        ASSERT_EQ(wizard.step(), 4);
        ASSERT_EQ(wizard.btn_next->text(), QStringLiteral("Run"));
        next(wizard);
        // The wait lets the event loop turn, which the results of the model calls need in order to
        // reach the wizard and the writer. The assertions that follow in a test may then read the
        // text and the log directly.
        ASSERT_TRUE(wait_for([&] { return !wizard.run_under_way(); }));
        EXPECT_EQ(wizard.btn_next->text(), QStringLiteral("Next: Review"));
        // The longer label is shown whole, not cut to the button's first width.
        EXPECT_TRUE(wait_for([&] { return wizard.btn_next->width() >= wizard.btn_next->sizeHint().width(); }))
            << wizard.btn_next->width() << " < " << wizard.btn_next->sizeHint().width();
    }

    fs::path dir;
    // Declared ahead of the services because they are given its address, so it must be destroyed
    // after them.
    ScriptedPrompter prompter;
    std::shared_ptr<fakes::ScriptedRouter> router;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(MassEditorFixture, StepsNavigationAndWarnings) {
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    // The title is built from the document's cabinet key, with an em dash before it.
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Mass Editor \u2014 Report"));
    EXPECT_EQ(wizard->step_lbl->text(), QStringLiteral("Step 1 of 5"));
    EXPECT_FALSE(wizard->btn_back->isEnabled());
    EXPECT_NE(labels_of(*wizard).find("Document: Report"), std::string::npos);
    EXPECT_EQ(open_wizard(w), wizard) << "one wizard per writer";

    next(*wizard);
    EXPECT_EQ(wizard->step_lbl->text(), QStringLiteral("Step 2 of 5"));
    EXPECT_TRUE(wizard->btn_back->isEnabled());
    EXPECT_TRUE(wizard->source_step().radio_table->isChecked()) << "no stored setup: the table source";
    EXPECT_EQ(button(*wizard, QStringLiteral("Reopen last setup")), nullptr);
    EXPECT_NE(labels_of(*wizard).find("No table datasources in File Cabinet."), std::string::npos);
    // No table is filed yet, so Next must stay on step 2 and give one warning through the prompter
    // instead of moving on with no source.
    next(*wizard);
    EXPECT_EQ(wizard->step(), 2);
    ASSERT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Warning).size(), 1u);
    EXPECT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Warning)[0].message, "Select a table.");

    choose(wizard->source_step().radio_manual);
    // The options are "model-a" and "model-b", so index 1 is the second. The choice differs from
    // the default on purpose: after the trip to step 4 and back, "model-b" can be there only if
    // the selection was kept.
    wizard->task_list().global_model->setCurrentIndex(1);
    next(*wizard);
    EXPECT_EQ(wizard->step(), 4) << "the manual source skips the mapping";
    EXPECT_EQ(wizard->btn_next->text(), QStringLiteral("Run"));
    EXPECT_EQ(wizard->run_step().log_area->toPlainText(),
              QStringLiteral("Agent log will show progress when you run."));
    back(*wizard);
    EXPECT_EQ(wizard->step(), 2);
    EXPECT_EQ(wizard->task_list().global_model->currentText(), QStringLiteral("model-b"))
        << "keeps the model chosen";

    // The table source goes through step 3, and back from 4 returns there.
    services->cabinet().set("Tasks", testkit::entry("guidance|context_quote\nShorter|first ships came late"));
    // The table was filed while step 2 was already open, so the step is left and entered again to
    // pick it up. No radio button is clicked after that: reaching step 3 shows that step 2 is back
    // on the table source, because the manual source would have gone straight to step 4.
    back(*wizard);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 2);
    next(*wizard);
    EXPECT_EQ(wizard->step(), 3);
    // The first box takes the guidance column and the second the task type. This table has a
    // column called "guidance", which is preselected, and none that suits the task type, so that
    // box stays on "(default)".
    EXPECT_EQ(wizard->mapping_step().mapping_boxes.size(), 5u);
    EXPECT_EQ(wizard->mapping_step().mapping_boxes[0]->currentText(), QStringLiteral("guidance"));
    EXPECT_EQ(wizard->mapping_step().mapping_boxes[1]->currentText(), QStringLiteral("(default)"));
    next(*wizard);
    EXPECT_EQ(wizard->step(), 4);
    back(*wizard);
    EXPECT_EQ(wizard->step(), 3);
}

TEST_F(MassEditorFixture, TableRunFilesNotesAndAppliesEditsWithRecords) {
    // The five rows cover different cases. Row 1 is anchored by context_quote and row 2 by quote,
    // as its context_quote is empty. Row 3 has no instruction and is dropped before counting, so
    // the log says 4 tasks and the last row is "Task 4". Row 4 asks for research. Row 5 has an
    // instruction but no passage in either column, so it is skipped.
    services->cabinet().set("Tasks", testkit::entry("instruction|kind|context_quote|quote\n"
                                                    "Make it vivid|Edit|the first ships came late|\n"
                                                    "Check the tone|Tone||roads were poor\n"
                                                    "||ignored|\n"
                                                    "Find sources|Research|doubled its market days|\n"
                                                    "No anchor|Edit||\n"));
    // Three replies for four tasks: the last has no anchor and makes no call. The replies go to
    // rows 1, 2 and 4 of the table in that order, becoming the edit, the comment and the research
    // note.
    router->push_reply("the first ships arrived, battered, in June");
    router->push_reply("The tone is flat.");
    router->push_reply("Two archives confirm it.");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    next(*wizard);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 3);
    // The column is called "kind", which the mapping does not take for the task type by itself, so
    // it is set by hand. The stored setup is later expected to hold this choice under "task_type".
    wizard->mapping_step().mapping_boxes[1]->setCurrentText(QStringLiteral("kind"));
    next(*wizard);
    run_and_wait(*wizard);

    const auto& log = wizard->agent_log_lines();
    const std::vector<std::string> expected_start = {
        "Task 1/4: Edit \u2192 Edit, 1 call.",
        "Task 1 done.",
        "Task 2/4: Tone \u2192 Comment, 1 call.",
        "Task 2 done.",
        "Task 3/4: Research \u2192 Research, 1 call.",
        "Task 3 done.",
        "Task 4: No document anchor; skipping.",
        "Applied: 3 of 4 tasks (1 edit, 1 comment, 1 research result).",
        "Skipped: 1 (1 without a document anchor).",
        "Run ended: 1 of 4 tasks not applied."};
    // Compares the whole log, so an extra line, a missing one or a changed order fails. The totals
    // agree with the lines above them: 1 edit, 1 comment and 1 research result make 3 applied, and
    // 1 skipped makes 4.
    EXPECT_EQ(log, expected_start);
    ASSERT_EQ(router->generate_calls().size(), 3u);
    EXPECT_NE(router->generate_calls()[0].prompt_text().find("the first ships came late"), std::string::npos);
    EXPECT_EQ(router->generate_calls()[0].model, "model-a");

    EXPECT_NE(w.text().find("the first ships arrived, battered, in June."), std::string::npos) << w.text();
    EXPECT_TRUE(w.modified());
    const auto& edits = w.records().records().edits;
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].before, "the first ships came late");
    EXPECT_EQ(edits[0].action, "Edit");
    // The record covers the new text, not the old passage. The old one starts at column 33 and is
    // 25 characters long, which would end at 58; the reply has 42 characters, and 33 + 42 = 75.
    EXPECT_EQ(edits[0].start_index, "1.33");
    EXPECT_EQ(edits[0].end_index, "1.75");
    ASSERT_EQ(w.records().notes(core::writer::NoteKind::Comment).size(), 1u);
    EXPECT_EQ(w.records().notes(core::writer::NoteKind::Comment)[0].text, "The tone is flat.");
    EXPECT_EQ(w.records().notes(core::writer::NoteKind::Comment)[0].start_index, "2.30");
    ASSERT_EQ(w.records().notes(core::writer::NoteKind::Research).size(), 1u);

    next(*wizard);
    ASSERT_EQ(wizard->step(), 5);
    const std::string page = labels_of(*wizard);
    EXPECT_NE(
        page.find("Edit-type changes: 1. Review and Accept/Reject in the Edits pane (below the document).  "
                  "Critiques: 1. Research: 1 (Comments / Research panes)."),
        std::string::npos)
        << page;
    EXPECT_NE(button(*wizard, QStringLiteral("Open Comments pane")), nullptr);

    // The setup is read back from the file on disk, so this checks what was written and not what
    // the wizard holds in memory. A table run stores the table's key and the mapping, but no list
    // of manual tasks.
    const auto stored = support::parse_json(*support::read_file(state_path().string()));
    ASSERT_TRUE(stored);
    const auto& setup = (*stored)[DOC_KEY];
    EXPECT_EQ(setup["table_datasource_key"], "Tasks");
    EXPECT_EQ(setup["use_table"], true);
    EXPECT_EQ(setup["column_mapping"]["task_type"], "kind");
    EXPECT_FALSE(setup.contains("manual_tasks"));
}

TEST_F(MassEditorFixture, PastedTasksRunAndFailedRepliesAreSkipped) {
    // Replies are handed out in call order: task 1 gets the failure and task 2 the text. Task 3
    // has no passage to work on and makes no call, so nothing is queued for it.
    router->push_failure("quota exceeded");
    router->push_reply("Trade grew fast");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    // A bad paste changes nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("```json\n[{\"a\": 1}]"));
    // Pressed directly and not through paste(), because text that does not parse raises an error
    // prompt and opens no fields dialog for the helper to find.
    QTest::mouseClick(button(*wizard, QStringLiteral("Paste from clipboard")), Qt::LeftButton);
    ASSERT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Error).size(), 1u);
    // rfind with position 0 tests for a prefix: it gives 0 if the message starts with the text.
    // The rest of the message comes from the parser and is left open.
    EXPECT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Error)[0].message.rfind("Invalid JSON: ", 0), 0u);
    // The one row is the blank one the manual list starts with. It must survive the failed paste,
    // and the good paste below then replaces it, so 3 pasted tasks give 3 rows and not 4.
    EXPECT_EQ(wizard->task_list()._manual_task_widgets.size(), 1u);

    paste(*wizard,
          R"([{"id": 1, "context_quote": "the first ships came late", "suggestion": "Say when"},
              {"id": 2, "context_quote": "Trade grew slowly", "suggestion": "Say how"},
              {"id": 3, "suggestion": "No place given"}])",
          [](ui::GuidanceFieldsDialog& dialog) {
              EXPECT_EQ(dialog.anchor_box()->currentText(), QStringLiteral("context_quote"));
              // Leaves "suggestion" as the single ticked field, so the task text becomes
              // "Suggestion: Say when", without the id or the quote. The quote still reaches the
              // task as its anchor, as the stored anchor_quote shows later.
              for (const auto& line : dialog.lines()) line.include->setChecked(line.name == "suggestion");
          });
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 3u) << "the blank first row is replaced";
    EXPECT_EQ(wizard->task_list()._manual_task_widgets[0].guidance->toPlainText(),
              QStringLiteral("Suggestion: Say when"));
    EXPECT_EQ(wizard->status_lbl->text(), QStringLiteral("Added 3 task(s) from clipboard."));
    // This is the task that gets the successful reply. On the Edit pane the reply replaces the
    // passage, which the checks on the text and on the one edit record depend on.
    wizard->task_list()._manual_task_widgets[1].pane->setCurrentText(QStringLiteral("Edit"));
    next(*wizard);
    run_and_wait(*wizard);

    const auto& log = wizard->agent_log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Error on task 1: quota exceeded"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Task 3: No document anchor; skipping."), log.end());
    EXPECT_EQ(w.records().records().edits.size(), 1u) << "the failed reply is neither applied nor filed";
    EXPECT_NE(w.text().find("Trade grew fast because"), std::string::npos);
    EXPECT_NE(w.text().find("the first ships came late"), std::string::npos);

    // The setup keeps the manual list; the next wizard of this document offers it back.
    const auto stored = support::parse_json(*support::read_file(state_path().string()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[DOC_KEY]["manual_tasks"].size(), 3u);
    EXPECT_EQ((*stored)[DOC_KEY]["manual_tasks"][0]["anchor_quote"], "the first ships came late");
    back(*wizard);
    ASSERT_EQ(wizard->step(), 2);
    EXPECT_TRUE(wizard->source_step().radio_manual->isChecked());
    QPushButton* reopen = button(*wizard, QStringLiteral("Reopen last setup"));
    ASSERT_NE(reopen, nullptr);
    // The first button in a row's frame removes the row. Two rows are left, so the count of 3
    // after "Reopen last setup" can come only from the stored list; without this click the check
    // would pass even if the button did nothing.
    QTest::mouseClick(wizard->task_list()._manual_task_widgets[0].frame->findChild<QPushButton*>(),
                      Qt::LeftButton);
    QTest::mouseClick(reopen, Qt::LeftButton);
    EXPECT_EQ(wizard->task_list()._manual_task_widgets.size(), 3u);
    EXPECT_EQ(wizard->status_lbl->text(),
              QStringLiteral("Last setup restored. Click Next to continue or change selection."));
}

TEST_F(MassEditorFixture, AiHelperWritesToItsOwnRowAndKeepsTheTextOnError) {
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    // The one row is still empty, so the helper must stop with a hint before any model call. No
    // reply has been queued at this point.
    QTest::mouseClick(button(*wizard, QStringLiteral("\u2728 AI helper")), Qt::LeftButton);
    ASSERT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Info)[0].message,
              "Enter some task text first, then click AI helper.");

    wizard->task_list()._manual_task_widgets[0].guidance->setPlainText(QStringLiteral("first"));
    QTest::mouseClick(button(*wizard, QStringLiteral("+ Add task")), Qt::LeftButton);
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 2u);
    wizard->task_list()._manual_task_widgets[1].guidance->setPlainText(QStringLiteral("make shorter"));
    // With the router held, the call stays open while the rows change below. The queued answer has
    // spaces and backticks around it, which must be gone from the text that arrives in the row.
    router->hold();
    router->push_reply("  `Shorten the passage by half.`  ");
    // In a row's frame, button 0 removes the row and button 1 is the AI helper. Adding a button
    // ahead of them or reordering them breaks these lookups.
    QTest::mouseClick(wizard->task_list()._manual_task_widgets[1].frame->findChildren<QPushButton*>()[1],
                      Qt::LeftButton);
    EXPECT_EQ(wizard->status_lbl->text(), QStringLiteral("Refining task with AI..."));
    // Waits until the call has reached the router. Otherwise the first row might be removed before
    // the request was made, and the test would not cover a change during the call.
    router->wait_for_calls(1);
    // The first row removed and a new one added while the call runs: the
    // answer goes to the row it was asked for, now the first.
    QTest::mouseClick(wizard->task_list()._manual_task_widgets[0].frame->findChildren<QPushButton*>()[0],
                      Qt::LeftButton);
    QTest::mouseClick(button(*wizard, QStringLiteral("+ Add task")), Qt::LeftButton);
    router->release();
    ASSERT_TRUE(wait_for([&] { return wizard->status_lbl->text().isEmpty(); }));
    // There are two rows again, but shifted: the old second row is now at index 0 and a blank one
    // at index 1. An answer delivered by index would land in the blank row.
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 2u);
    EXPECT_EQ(wizard->task_list()._manual_task_widgets[0].guidance->toPlainText(),
              QStringLiteral("Shorten the passage by half."));
    // Reads the tasks as a run would receive them, so the refined text is in the task data as well
    // as in the text box.
    EXPECT_EQ(wizard->task_list().manual_tasks()[0].guidance, "Shorten the passage by half.");
    EXPECT_EQ(wizard->task_list()._manual_task_widgets[1].guidance->toPlainText(), QString());

    wizard->task_list()._manual_task_widgets[1].guidance->setPlainText(QStringLiteral("keep me"));
    router->release();
    router->push_failure("model offline");
    QTest::mouseClick(wizard->task_list()._manual_task_widgets[1].frame->findChildren<QPushButton*>()[1],
                      Qt::LeftButton);
    ASSERT_TRUE(
        wait_for([&] { return wizard->status_lbl->text().startsWith(QStringLiteral("AI helper error: ")); }));
    EXPECT_EQ(wizard->task_list()._manual_task_widgets[1].guidance->toPlainText(), QStringLiteral("keep me"));

    // The model list is emptied while step 2 is shown, so the test goes back and forward again for
    // the step to take it up. With no model to ask, the error must be in the status line as soon
    // as the click returns, which is why nothing is waited for here.
    config::MODEL_OPTIONS.set({});
    back(*wizard);
    next(*wizard);
    wizard->task_list()._manual_task_widgets[0].guidance->setPlainText(QStringLiteral("anything"));
    QTest::mouseClick(wizard->task_list()._manual_task_widgets[0].frame->findChildren<QPushButton*>()[1],
                      Qt::LeftButton);
    EXPECT_TRUE(wizard->status_lbl->text().startsWith(QStringLiteral("AI helper error: no model")))
        << "says so";
}

TEST_F(MassEditorFixture, ALargeTablePagesAndRunsEveryRow) {
    std::string table = "guidance|context_quote\n";
    // The anchor cell is blank in all 1234 rows, so the run skips them one by one and needs no
    // replies. At 100 rows a page that makes 12 full pages and one of 34, hence "page 1 of 13".
    for (int i = 0; i < 1234; ++i) table += "Task " + std::to_string(i) + "|\n";
    services->cabinet().set("Big", testkit::entry(table));
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    next(*wizard);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 3);
    EXPECT_NE(labels_of(*wizard).find("Table has 1234 rows. Showing rows 1-100 (page 1 of 13)."),
              std::string::npos);
    QPushButton* page_next = nullptr;
    // The pager's button is looked for by its exact text inside the step's region, which keeps it
    // apart from the wizard's own Next button.
    for (auto* b : wizard->region->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Next")) page_next = b;
    ASSERT_NE(page_next, nullptr);
    QTest::mouseClick(page_next, Qt::LeftButton);
    EXPECT_NE(labels_of(*wizard).find("Showing rows 101-200 (page 2 of 13)."), std::string::npos);
    EXPECT_EQ(labels_of(*wizard).find("rows 1-100"), std::string::npos) << "shown once";
    next(*wizard);
    run_and_wait(*wizard);
    const auto& log = wizard->agent_log_lines();
    // A skipped task writes one line and no others come before them, so line index 1233 belongs to
    // task 1234. A row lost at a page boundary would shift this line.
    EXPECT_EQ(log[1233], "Task 1234: No document anchor; skipping.");
}

QColor bar_colour(const MassEditorWizard& wizard) {
    // The progress bar's state is read from its palette: Highlight is the colour given to the
    // filled part.
    return wizard.run_step().progress->palette().color(QPalette::Highlight);
}
QColor role(const char* name) {
    return QColor(QString::fromLatin1(name));
}
std::vector<std::string> last_lines(const std::vector<std::string>& log, size_t n) {
    // Asking for more lines than the log has gives the whole log, as the count is capped first;
    // without the cap the iterator would start before the beginning.
    return {log.end() - static_cast<long>(std::min(n, log.size())), log.end()};
}

// Without cloud credentials every model box starts on the list's default
// local model, and a task left on "(Global)" runs on it.
TEST_F(MassEditorFixture, LocalModeStartsTheModelBoxesOnTheLocalDefault) {
    config::CLOUD_CREDENTIALS.set(false);
    // The cloud models stand first on purpose. Taking simply the first entry would give
    // "gemini-2.5-flash", so "Local: llama3" in the boxes shows that the first local entry was
    // looked for.
    config::MODEL_OPTIONS.set({"gemini-2.5-flash", "gemini-2.5-pro", "Local: llama3", "Local: qwen"});
    services->cabinet().set("Tasks", testkit::entry("guidance|context_quote\nShorter|first ships came late"));
    router->push_reply("first ships came in June");
    router->push_reply("Trade grew fast");
    LiveWriterWindow& w = open_writer();
    EXPECT_EQ(w.model_var->currentText(), QStringLiteral("Local: llama3")) << "the writer's model box";
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    EXPECT_EQ(wizard->task_list().global_model->currentText(), QStringLiteral("Local: llama3"));
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 1u);
    EXPECT_EQ(wizard->task_list()._manual_task_widgets[0].model->currentText(), QStringLiteral("(Global)"));
    // Moves the manual list's model off the default so the two sources can be told apart later:
    // the table run uses the mapping step's own box, still on "Local: llama3", and the manual run
    // uses this one.
    wizard->task_list().global_model->setCurrentText(QStringLiteral("Local: qwen"));
    next(*wizard);
    ASSERT_EQ(wizard->step(), 4);
    back(*wizard);
    ASSERT_EQ(wizard->step(), 2);
    EXPECT_EQ(wizard->task_list().global_model->currentText(), QStringLiteral("Local: qwen"))
        << "shown again, kept";

    choose(wizard->source_step().radio_table);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 3);
    EXPECT_EQ(wizard->mapping_step().default_model->currentText(), QStringLiteral("Local: llama3"));
    next(*wizard);
    run_and_wait(*wizard);
    ASSERT_EQ(router->generate_calls().size(), 1u);
    // The table run must not take the "Local: qwen" chosen for the manual source.
    EXPECT_EQ(router->generate_calls()[0].model, "Local: llama3");

    // A pasted task on "(Global)" runs on the model kept in "Global Model:".
    back(*wizard);
    // Two steps back, since the table source returns from step 4 to the mapping and from there to
    // step 2.
    back(*wizard);
    ASSERT_EQ(wizard->step(), 2);
    choose(wizard->source_step().radio_manual);
    // A single JSON object is accepted as well as an array. The quoted sentence was not touched by
    // the table run before, so its anchor is still in the text.
    paste(*wizard, R"({"guidance": "g", "context_quote": "Trade grew slowly"})");
    next(*wizard);
    run_and_wait(*wizard);
    ASSERT_EQ(router->generate_calls().size(), 2u);
    EXPECT_EQ(router->generate_calls()[1].model, "Local: qwen");
}

// Each manual row's three boxes carry their names.
TEST_F(MassEditorFixture, ManualRowBoxesAreLabelled) {
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 1u);
    const auto& row = wizard->task_list()._manual_task_widgets[0];
    const std::pair<const char*, QComboBox*> expected[] = {
        {"Pane:", row.pane}, {"Model:", row.model}, {"Task type:", row.task_type}};
    for (const auto& [text, box] : expected) {
        SCOPED_TRACE(text);
        QLabel* found = nullptr;
        for (QLabel* label : row.frame->findChildren<QLabel*>())
            if (label->text() == QString::fromUtf8(text)) found = label;
        ASSERT_NE(found, nullptr);
        // The buddy ties the label to its box for keyboard and accessibility use. Comparing the
        // pointer makes sure that it is the right one of the three boxes.
        EXPECT_EQ(found->buddy(), box);
        EXPECT_TRUE(found->isVisibleTo(wizard));
        // Each name stands just before its box.
        EXPECT_TRUE(wait_for([&] {
            // QRect::right() is the last column inside the rectangle, so a box directly touching
            // its label gives a gap of 1. The check allows 1 to 19 pixels. It is polled because
            // the layout may not have placed the new row yet.
            const int gap = box->geometry().left() - found->geometry().right();
            return gap > 0 && gap < 20;
        })) << found->geometry().right()
            << " / " << box->geometry().left();
    }
}

// Tasks typed by hand are said to be skipped before the run; a run in which
// nothing was applied says so in its last lines, its bar and its review page.
TEST_F(MassEditorFixture, ARunThatAppliedNothingSaysWhatWasSkippedAndWhatFailed) {
    // One failure for each of the three tasks with a passage. The two typed by hand have no anchor
    // and make no call.
    for (int i = 0; i < 3; ++i) router->push_failure("model offline");
    LiveWriterWindow& w = open_writer();
    const std::string before = w.text();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    QTest::keyClicks(wizard->task_list()._manual_task_widgets[0].guidance,
                     QStringLiteral("Tighten the prose"));
    QTest::mouseClick(button(*wizard, QStringLiteral("+ Add task")), Qt::LeftButton);
    QTest::keyClicks(wizard->task_list()._manual_task_widgets[1].guidance, QStringLiteral("Name the roads"));
    // Both rows already hold typed text, so the paste adds to them: 2 + 3 = 5. A blank first row
    // would have been replaced instead.
    paste(*wizard, R"([{"guidance": "a", "context_quote": "the first ships came late"},
                      {"guidance": "b", "context_quote": "roads were poor"},
                      {"guidance": "c", "context_quote": "doubled its market days"}])");
    ASSERT_EQ(wizard->task_list()._manual_task_widgets.size(), 5u);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 4);
    EXPECT_NE(labels_of(*wizard).find("2 of 5 tasks have no document anchor and will be skipped: tasks typed "
                                      "by hand have none."),
              std::string::npos)
        << labels_of(*wizard);
    run_and_wait(*wizard);

    const auto& log = wizard->agent_log_lines();
    for (const char* claim : {"All tasks completed.", "Run complete."})
        EXPECT_EQ(std::find(log.begin(), log.end(), claim), log.end()) << claim;
    // The three counts account for every task: 0 applied, 2 skipped and 3 failed make 5. The last
    // line must say that nothing was applied, and the loop above makes sure no line claims
    // success.
    EXPECT_EQ(last_lines(log, 4),
              (std::vector<std::string>{"Applied: 0 of 5 tasks.", "Skipped: 2 (2 without a document anchor).",
                                        "Failed: 3 model calls.", "Run ended: nothing applied."}));
    // Nothing applied gives the error colour, whereas a run that applied part of its tasks is
    // expected to show the warning colour, as in the tests below.
    EXPECT_EQ(bar_colour(*wizard), role(ui::colours::ERROR_TEXT));
    EXPECT_EQ(w.text(), before);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 5);
    EXPECT_NE(labels_of(*wizard).find(
                  "Last run: 0 of 5 tasks applied; 2 skipped (2 without a document anchor); 3 failed."),
              std::string::npos)
        << labels_of(*wizard);
}

// A table run whose anchors are mostly not in the document: step 3 names the
// anchor column, and the end counts the rows not found.
TEST_F(MassEditorFixture, ATableRunWithAnchorsNotFoundCountsThem) {
    // The "notes" column is filled in all rows but is not an anchor; "quote" must be recognised by
    // itself. One of its four passages is in the document.
    services->cabinet().set("Tasks", testkit::entry("guidance|notes|quote\n"
                                                    "Shorter|x|the first ships came late\n"
                                                    "Longer|y|no such words here\n"
                                                    "Warmer|z|nothing like it\n"
                                                    "Colder|w|also missing\n"));
    // A single reply is enough: the three rows whose passage is not found are counted as skipped,
    // not as failed calls.
    router->push_reply("the first ships came in June");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    next(*wizard);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 3);
    EXPECT_NE(
        labels_of(*wizard).find("Anchor column: quote (the passage of the document each task works on)."),
        std::string::npos)
        << labels_of(*wizard);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 4);
    // Step 4 warns about rows with an empty anchor. That a filled-in passage is missing from the
    // document comes out in the run, so no warning is due here even though three rows will be
    // skipped.
    EXPECT_EQ(labels_of(*wizard).find("will be skipped"), std::string::npos) << "every row has an anchor";
    run_and_wait(*wizard);
    EXPECT_EQ(last_lines(wizard->agent_log_lines(), 3),
              (std::vector<std::string>{"Applied: 1 of 4 tasks (1 edit).", "Skipped: 3 (3 anchor not found).",
                                        "Run ended: 3 of 4 tasks not applied."}));
    EXPECT_EQ(bar_colour(*wizard), role(ui::colours::WARNING_TEXT));
    next(*wizard);
    EXPECT_NE(labels_of(*wizard).find("Last run: 1 of 4 tasks applied; 3 skipped (3 anchor not found)."),
              std::string::npos)
        << labels_of(*wizard);
    EXPECT_NE(labels_of(*wizard).find("Edit-type changes: 1."), std::string::npos);
}

// Local models through the Ollama fake: a reply, a server error and a closed port.
TEST_F(MassEditorFixture, LocalModelRepliesAndFailures) {
    // Puts the real router back in place of the scripted one, so that the calls go over HTTP to
    // the fake server.
    services->brain().router.swap(std::make_shared<orvex::DefaultModelRouter>());
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    // The test keeps its own pointer to the settings it installs, so that it can change the
    // address in place further down without installing them again.
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    orvex::set_engine_settings(settings);
    config::MODEL_OPTIONS.set({"Local: llama3"});
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    paste(*wizard, R"([{"guidance": "Change", "context_quote": "the first ships came late"},
                      {"guidance": "Again", "context_quote": "roads were poor"}])");
    next(*wizard);
    // The answers are given in request order: the first task gets a valid reply and the second a
    // 500. A failure on the second call must not undo the edit from the first.
    ollama.http().script("POST", "/api/generate",
                         std::vector<fakes::Reply>{
                             fakes::Reply::json({{"response", "the first boats came early"}, {"done", true}}),
                             fakes::Reply::text("boom", 500)});
    run_and_wait(*wizard);
    const auto& log = wizard->agent_log_lines();
    EXPECT_NE(w.text().find("the first boats came early"), std::string::npos)
        << w.text() << support::text::join(log, "\n");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.rfind("Error on task 2: ", 0) == 0; }),
              log.end());
    EXPECT_EQ(w.records().records().edits.size(), 1u);
    EXPECT_EQ(last_lines(log, 3),
              (std::vector<std::string>{"Applied: 1 of 2 tasks (1 edit).", "Failed: 1 model call.",
                                        "Run ended: 1 of 2 tasks not applied."}));
    EXPECT_EQ(bar_colour(*wizard), role(ui::colours::WARNING_TEXT));

    // A closed port: the call fails (task 1's passage has been rewritten by now), nothing changes.
    std::string closed;
    {
        // Starts a server just to obtain an address with a free port. The block ends before the
        // address is used, so the server is gone and a connection to it is refused.
        fakes::FakeOllama gone;
        ASSERT_TRUE(gone.start());
        closed = gone.base_url();
    }
    settings->ollama_url = closed;
    const std::string before = w.text();
    // After a finished run the button reads "Next: Review". Leaving step 4 and coming back makes
    // it "Run" again, which run_and_wait requires.
    back(*wizard);
    next(*wizard);
    run_and_wait(*wizard);
    EXPECT_EQ(w.text(), before);
    EXPECT_EQ(w.records().records().edits.size(), 1u);
    const auto& again = wizard->agent_log_lines();
    EXPECT_NE(std::find_if(again.begin(), again.end(),
                           [](const std::string& l) {
                               return l.rfind("Error on task 2: [System Error] Could not connect", 0) == 0;
                           }),
              again.end())
        << support::text::join(again, "\n");
    // Same two tasks, other outcome: task 1's passage became "the first boats came early" and is
    // no longer found, so it is skipped, and task 2 fails to connect. With nothing applied this
    // time, the bar turns from the warning colour to the error colour.
    EXPECT_EQ(last_lines(again, 4),
              (std::vector<std::string>{"Applied: 0 of 2 tasks.", "Skipped: 1 (1 anchor not found).",
                                        "Failed: 1 model call.", "Run ended: nothing applied."}));
    EXPECT_EQ(bar_colour(*wizard), role(ui::colours::ERROR_TEXT));
}

// Results of a run whose wizard was closed still reach the writer.
TEST_F(MassEditorFixture, ClosingTheWizardKeepsTheRunGoing) {
    router->hold();
    router->push_reply("Trade boomed");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    paste(*wizard, R"({"guidance": "g", "context_quote": "Trade grew slowly"})");
    next(*wizard);
    // The first press goes from step 2 to step 4 and this one starts the run. run_and_wait cannot
    // be used, as the held router would keep the run from ending.
    next(*wizard);
    router->wait_for_calls(1);
    // QPointer turns null when the wizard is deleted, so the wait below makes sure it is really
    // gone, not just hidden, before the answer is let through.
    QPointer<MassEditorWizard> watched(wizard);
    wizard->close_animate();
    ASSERT_TRUE(wait_for([&] { return watched.isNull(); }));
    router->release();
    ASSERT_TRUE(wait_for([&] { return w.records().records().edits.size() == 1; }));
    EXPECT_NE(w.text().find("Trade boomed because"), std::string::npos);
}

// While a run goes on its step stays: Back and Run are off, Stop ends it.
// The step keeps the run's log when it shows again, and a second run over
// the text the first one left applies none of its tasks again.
TEST_F(MassEditorFixture, ARunKeepsItsStepStopSkipsWhatWasNotStartedAndNothingIsAppliedTwice) {
    router->hold();
    // The reply contains its own anchor, "in spring". After the first run the passage is therefore
    // still found in the text, and without a check for work already done the second run would give
    // "in spring [EDITED] [EDITED]".
    router->push_reply("in spring [EDITED]");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    paste(*wizard, R"([{"guidance": "g", "context_quote": "in spring"},
                      {"guidance": "c", "context_quote": "roads were poor"},
                      {"guidance": "d", "context_quote": "market days"}])");
    next(*wizard);
    ASSERT_EQ(wizard->step(), 4);
    next(*wizard);  // Run
    // Stop is to be pressed with one call under way and two tasks not started, so the test waits
    // for that first call.
    router->wait_for_calls(1);
    ASSERT_TRUE(wizard->run_under_way());
    EXPECT_FALSE(wizard->btn_back->isEnabled());
    EXPECT_FALSE(wizard->btn_next->isEnabled());
    back(*wizard);
    EXPECT_EQ(wizard->step(), 4) << "Back does not hide a run under way";

    QPushButton* stop = button(*wizard, QStringLiteral("Stop"));
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(stop->isEnabled());
    // Stopping does not discard the open call: once it is released its reply is applied, which
    // gives 1 applied and 2 not started. The call count of 1 confirms that the other two were not
    // sent.
    QTest::mouseClick(stop, Qt::LeftButton);
    router->release();
    ASSERT_TRUE(wait_for([&] { return !wizard->run_under_way(); }));
    EXPECT_EQ(router->generate_calls().size(), 1u) << "the tasks not started never call the model";
    const QString log = wizard->run_step().log_area->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("Applied: 1 of 3 tasks (1 edit)."))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Skipped: 2 (2 not started: the run was stopped).")))
        << log.toStdString();
    EXPECT_NE(w.text().find("in spring [EDITED] and"), std::string::npos);
    EXPECT_TRUE(wizard->btn_back->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    // Back, then Next: step 4 shows the last run's log.
    back(*wizard);
    ASSERT_EQ(wizard->step(), 2);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 4);
    EXPECT_EQ(wizard->run_step().log_area->toPlainText(), log);
    EXPECT_EQ(wizard->btn_next->text(), QStringLiteral("Run"));

    // Run again over the text the first run left: its first task is not applied again.
    router->push_reply("the roads were paved");
    router->push_reply("market weeks");
    next(*wizard);
    ASSERT_TRUE(wait_for([&] { return !wizard->run_under_way(); }));
    // The count covers both runs: 1 call from the first and 2 from the second, as task 1 is
    // skipped before it would ask the model.
    EXPECT_EQ(router->generate_calls().size(), 3u);
    const std::string text = w.text();
    EXPECT_NE(text.find("in spring [EDITED] and"), std::string::npos) << text;
    EXPECT_EQ(text.find("[EDITED] [EDITED]"), std::string::npos) << text;
    const QString second = wizard->run_step().log_area->toPlainText();
    EXPECT_TRUE(second.contains(QStringLiteral("Task 1: Already applied to this text; skipping.")))
        << second.toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("Skipped: 1 (1 already applied to this text).")))
        << second.toStdString();
}

// A writer closed during a run drops the run's results.
TEST_F(MassEditorFixture, AClosedWriterDropsTheResults) {
    router->hold();
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    paste(*wizard, R"([{"guidance": "g", "context_quote": "Trade grew slowly"},
                      {"guidance": "c", "context_quote": "roads were poor"}])");
    // One task makes an edit and the other a comment, so both kinds of result arrive after the
    // writer has been closed.
    wizard->task_list()._manual_task_widgets[1].pane->setCurrentText(QStringLiteral("Comment"));
    next(*wizard);
    next(*wizard);
    router->wait_for_calls(1);
    QPointer<LiveWriterWindow> watched(&w);
    w.close_animate();
    ASSERT_TRUE(wait_for([&] { return watched.isNull(); }));
    router->release();
    // wait_all lets the worker finish, and the event loop then delivers whatever it posted to the
    // interface. Both are needed before it can be said that the results were dropped.
    services->tasks().wait_all();
    QCoreApplication::processEvents();
    // Closing the writer does not stop the run: the second task still calls the model, and only
    // its result has nowhere to go.
    EXPECT_EQ(router->generate_calls().size(), 2u);
    const auto history = support::read_file(history_path().string());
    // No history file at all is fine too. The check fails only when the file was read and contains
    // the passage, so the message may dereference it.
    EXPECT_TRUE(!history || history->find("Trade grew slowly") == std::string::npos) << *history;
}

// The program's close ends a run at its next task, and nothing is applied.
TEST_F(MassEditorFixture, TheProgramsCloseEndsARunAtItsNextTask) {
    router->hold();
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    to_manual(*wizard);
    paste(*wizard, R"([{"guidance": "g", "context_quote": "Trade grew slowly"},
                      {"guidance": "c", "context_quote": "roads were poor"}])");
    next(*wizard);
    // Taken just before the run, to be compared with the text after the cancelled one.
    const std::string before = w.text();
    next(*wizard);
    router->wait_for_calls(1);
    // Cancelled while the first call is held. When that call returns, the run must end before the
    // second task, so one call is counted.
    services->tasks().cancel_all();
    router->release();
    services->tasks().wait_all();
    // An edit would be applied from the event loop, so the loop gets 50 ms to run; a wrongly
    // posted result would then show in the checks below.
    QTest::qWait(50);
    EXPECT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(w.text(), before);
    EXPECT_TRUE(w.records().records().edits.empty());
}

// Each applied edit is one undo step: undo walks back through the text as it
// stood before each edit, redo forward again, replies with line breaks Qt
// rewrites ("\r\n") and a no-break space included.
TEST_F(MassEditorFixture, AppliedEditsUndoAndRedoOneStepEach) {
    LiveWriterWindow& w = open_writer();
    const std::string opened = w.text();
    // Turns the byte position from find() into the offset a pending edit carries. It is worked out
    // on the text as opened, before any edit of the batch is made.
    auto at = [&](const std::string& passage) {
        return support::text::cp_offset(opened, opened.find(passage));
    };
    // The offsets run from the end of the text to the start, so an edit does not move the ones
    // still to come. The fourth and fifth share offset 0 and have to be applied in the order
    // given. The last passage does not occur in the text and must be left out with one log line.
    const std::vector<mass::PendingEdit> batch = {
        {at("doubled"), "doubled its market days", "tripled its\r\nmarket days", "Edit"},
        {at("roads"), "roads were poor", "roads\u00a0were bad", "Edit"},
        {at("first ships"), "first ships", "first \U0001F6A2 ships", "Edit"},
        {0, "The harbour", "Preface\r\nThe harbour", "Edit"},
        // Found after the one above, on the line it put in front.
        {0, "The harbour opened", "The port opened", "Edit"},
        {10, "no such passage", "x", "Edit"},
    };
    // Takes the text by value and returns the changed copy, so a stage can be built from the one
    // before. A passage that is not found makes std::string::replace throw, so a wrong stage
    // cannot slip through.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // Six texts for five edits: stage 0 is the text as opened and stage k the text after k edits.
    // They are written as the writer gives them back, with "\n" for "\r\n" and a plain space for
    // the no-break space.
    std::vector<std::string> stages = {opened};
    stages.push_back(replaced(stages.back(), "doubled its market days", "tripled its\nmarket days"));
    stages.push_back(replaced(stages.back(), "roads were poor", "roads were bad"));
    stages.push_back(replaced(stages.back(), "first ships", "first \U0001F6A2 ships"));
    stages.push_back(replaced(stages.back(), "The harbour", "Preface\nThe harbour"));
    stages.push_back(replaced(stages.back(), "The harbour opened", "The port opened"));

    const size_t steps_before = w.undo_history().undo_stack().size();
    std::vector<std::string> log;
    EXPECT_EQ(ui::apply_pending_edits(w, batch, [&](const std::string& line) { log.push_back(line); }), 5u);
    EXPECT_EQ(log.size(), 1u);
    ASSERT_EQ(w.text(), stages.back());
    EXPECT_EQ(w.undo_history().undo_stack().size(), steps_before + 5);
    const auto& edits = w.records().records().edits;
    ASSERT_EQ(edits.size(), 5u);
    // Columns count characters, not UTF-16 units or bytes. The passage starts at 37, and the new
    // text is 5 + 1 + 1 + 1 + 5 = 13 characters with the ship as one, so it ends at 50.
    EXPECT_EQ(edits[2].start_index, "1.37");
    EXPECT_EQ(edits[2].end_index, "1.50");
    EXPECT_EQ(edits[4].start_index, "2.0");
    EXPECT_EQ(edits[4].end_index, "2.15");

    // The snapshots hold each text as the writer's text() gives it, as its own
    // _push_undo takes them.
    core::writer::UndoHistory steps = w.undo_history();
    std::string current = w.text();
    // The test compares before it decrements, so with six stages k takes the values 4, 3, 2, 1 and
    // 0: one undo for each applied edit, the last giving the text as opened.
    for (size_t k = stages.size() - 1; k-- > 0;) {
        const auto step = steps.undo(current, core::writer::TextIndex{});
        ASSERT_TRUE(step);
        EXPECT_EQ(*step->text, core::writer::without_trailing_line_breaks(stages[k])) << "stage " << k;
        current = *step->text;
    }

    for (size_t k = stages.size() - 1; k-- > 0;) {
        // The same walk through the editor's shortcut, which checks that the text widget follows
        // the snapshots. The redo loop then goes from stage 1 up to 5.
        QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
        ASSERT_EQ(w.text(), core::writer::without_trailing_line_breaks(stages[k])) << "undo to stage " << k;
    }
    for (size_t k = 1; k < stages.size(); ++k) {
        QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
        ASSERT_EQ(w.text(), core::writer::without_trailing_line_breaks(stages[k])) << "redo to stage " << k;
    }
}

// The edits of one apply are made in one edit block: the tags drawn in the
// text between and after them stay on their text.
TEST_F(MassEditorFixture, TagsBetweenAppliedEditsStayOnTheirText) {
    LiveWriterWindow& w = open_writer();
    const std::string opened = w.text();
    auto at = [&](const std::string& passage) {
        return support::text::cp_offset(opened, opened.find(passage));
    };
    auto span_of = [&](const std::string& passage) {
        // Looks the passage up in the text as it is now, so calling it again after the edits gives
        // the place the tag should have moved to. The end uses the byte length, which equals the
        // number of Qt characters because the passages are plain ASCII.
        const int start = w.txt->toPlainText().indexOf(QString::fromStdString(passage));
        return std::pair<int, int>{start, start + static_cast<int>(passage.size())};
    };
    w.editor().tag_add("entity_Location", span_of("roads").first, span_of("roads").second);
    w.editor().tag_add("entity_Organization", span_of("town").first, span_of("town").second);
    // "roads" lies between the first two edits and "town" between the last two. The first edit
    // adds 4 characters and the second removes 5, so "roads" moves from 90 to 94 and "town" from
    // 140 to 139. Tags that ignored either edit would be off their words.
    const std::vector<mass::PendingEdit> batch = {
        {at("first ships"), "first ships", "first big ships", "Edit"},
        {at("tolls high"), "tolls high", "tolls", "Edit"},
        {at("market days"), "market days", "fair days", "Edit"},
    };
    EXPECT_EQ(ui::apply_pending_edits(w, batch, {}), 3u);
    ASSERT_NE(w.text().find("first big ships"), std::string::npos);
    using Ranges = std::vector<std::pair<int, int>>;
    EXPECT_EQ(w.editor().tag_ranges("entity_Location"), Ranges{span_of("roads")});
    EXPECT_EQ(w.editor().tag_ranges("entity_Organization"), Ranges{span_of("town")});
}

// A word-processor entry, typed in before the apply: each applied edit's
// record is anchored in the paragraphs as opened, through "\r\n" (one line
// break in the text), a no-break space and a character of two UTF-16 units;
// the writer's own look-ups afterwards map the same way.
TEST_F(MassEditorFixture, AppliedEditsOfAWordDocumentAreAnchoredInItsParagraphs) {
    const std::vector<std::string> lines = {"Harbour Report",
                                            "The harbour opened in spring and the first ships came late.",
                                            "Trade grew slowly because the roads were poor."};
    std::string body;
    support::json nodes = support::json::array();
    // Builds the body and the outline side by side, so each node's offsets match its line. The end
    // offset leaves out the line break that is added afterwards. The offsets are byte counts,
    // equal to characters here because the lines are ASCII.
    for (size_t n = 0; n < lines.size(); ++n) {
        const auto start = static_cast<long long>(body.size());
        nodes.push_back({{"id", "p" + std::to_string(n)},
                         {"level", n == 0 ? 0 : -1},
                         {"text", lines[n]},
                         {"start_offset", start},
                         {"end_offset", start + static_cast<long long>(lines[n].size())}});
        body += lines[n] + "\n";
    }
    services->cabinet().set(DOC_KEY, "<SourceDoc name='report'>\n<Body>\n" + body +
                                         "</Body>\n<DocStructure>" + nodes.dump() +
                                         "</DocStructure>\n</SourceDoc>");
    LiveWriterWindow& w = open_writer();
    // Without a recognised paragraph structure the records would have no node ids to compare, so
    // the test stops here.
    ASSERT_TRUE(w.structure().flag());
    QTextCursor cursor = w.txt->textCursor();
    // The seven typed characters go in front of the first paragraph. They shift all the text after
    // them, yet the expected offsets below still refer to the paragraphs as opened.
    cursor.setPosition(0);
    w.txt->setTextCursor(cursor);
    QTest::keyClicks(w.txt, QStringLiteral("Draft. "));
    const std::string typed = w.text();
    auto at = [&](const std::string& passage) {
        return support::text::cp_offset(typed, typed.find(passage));
    };
    // Given in text order here, yet the records are expected from the last passage to the first:
    // the apply step orders the edits itself and does not rely on the caller for it.
    const std::vector<mass::PendingEdit> batch = {
        {at("The harbour"), "The harbour opened", "The port\r\nopened", "Edit"},
        {at("first ships"), "first ships", "first \U0001F6A2 ships", "Edit"},
        {at("roads"), "roads were poor", "roads\u00a0were bad", "Edit"},
    };
    ASSERT_EQ(ui::apply_pending_edits(w, batch, {}), 3u);
    ASSERT_EQ(w.text(),
              "Draft. Harbour Report\nThe port\nopened in spring and the first \U0001F6A2 ships came "
              "late.\nTrade grew slowly because the roads were bad.");

    using Local = std::vector<std::pair<long long, long long>>;
    // One expected record: the replacement text as it came, the paragraph it belongs to, and the
    // range inside that paragraph as opened.
    struct Expected {
        const char* after;
        const char* node;
        Local local;
    };
    // The ranges are measured in the original paragraphs. "roads were poor" starts at 30 and has
    // 15 characters, so it gives 30 to 45 although the new text has 14. "first ships" gives 37 to
    // 48, its old 11 characters, although the ship makes the new text longer. "The harbour opened"
    // ends at 18, and the one extra unit takes in the space after it, giving 19.
    const Expected expected[] = {
        // In the order applied, the last in the text first.
        {"roads\u00a0were bad", "p2", {{30, 45}}},
        {"first \U0001F6A2 ships", "p1", {{37, 48}}},
        // The span runs on by the two units of "\r\n", one past the new text.
        {"The port\r\nopened", "p1", {{0, 19}}},
    };
    const auto& edits = w.records().records().edits;
    ASSERT_EQ(edits.size(), std::size(expected));
    for (size_t k = 0; k < edits.size(); ++k) {
        SCOPED_TRACE(expected[k].after);
        EXPECT_EQ(edits[k].after, expected[k].after);
        // Both fields are optional, so they are tested before being dereferenced below.
        ASSERT_TRUE(edits[k].anchor_node_ids && edits[k].local_offsets);
        EXPECT_EQ(*edits[k].anchor_node_ids, std::vector<std::string>{expected[k].node});
        EXPECT_EQ(*edits[k].local_offsets, expected[k].local);
    }
    // Looks up a passage that no edit touched. In front of it lie the typed words, an added line
    // break and the ship, but in the paragraph as opened it still starts at 49, and its 9
    // characters end at 58.
    const int late = w.txt->toPlainText().indexOf(QStringLiteral("came late"));
    const auto anchors = w.structure().anchors(late, late + 9);
    ASSERT_TRUE(anchors.anchor_node_ids && anchors.local_offsets);
    EXPECT_EQ(*anchors.anchor_node_ids, std::vector<std::string>{"p1"});
    EXPECT_EQ(*anchors.local_offsets, (Local{{49, 58}}));
}

TEST_F(MassEditorFixture, ScreenshotsOnASmallScreen) {
    // The checks on window frames and screen edges need a real window system, so under another
    // platform plugin the test leaves here as skipped, before any window is opened.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (QGuiApplication::primaryScreen()->size() != QSize(1280, 800))
        GTEST_SKIP() << "needs a 1280x800 screen";
    services->cabinet().set("Tasks", testkit::entry("guidance|task_type|context_quote\n"
                                                    "Tighten|Edit|the first ships came late\n"
                                                    "Critique it|Critique|roads were poor\n"));
    router->push_reply("the first ships came in June");
    router->push_reply("The sentence is flat.");
    LiveWriterWindow& w = open_writer();
    MassEditorWizard* wizard = open_wizard(w);
    ASSERT_NE(wizard, nullptr);
    auto shot = [&](const char* name) {
        // The window may still be growing or moving after a step change, so the picture waits
        // until its whole frame, title bar included, is inside the usable part of the screen.
        ASSERT_TRUE(wait_for([&] { return screen.contains(wizard->frameGeometry()); }));
        ui_test::expect_whole_on_screen(*wizard);
        EXPECT_TRUE(w.frameGeometry().intersects(wizard->frameGeometry())) << "opens over the writer";
        expect_shown_buttons_reachable(*wizard);
        ui_test::save_screenshot(*wizard, name);
    };
    shot("mass_editor_step1_1280x800.png");
    next(*wizard);
    shot("mass_editor_step2_table_1280x800.png");
    choose(wizard->source_step().radio_manual);
    QGuiApplication::clipboard()->setText(QStringLiteral(
        R"([{"id": 1, "category": "style", "context_quote": "roads were poor", "analysis": "vague", "suggestion": "Name the roads"}])"));
    // Written out here instead of using paste(), so that a picture can be taken while the dialog
    // is open. As in the helper, the timer must be started before the click that opens the modal
    // dialog.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<ui::GuidanceFieldsDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // Gives the dialog time to be laid out and painted before it is captured.
        QTest::qWait(200);
        ui_test::save_screenshot(*dialog, "mass_editor_fields_dialog_1280x800.png");
        QTest::mouseClick(button(*dialog, QStringLiteral("Paste")), Qt::LeftButton);
    });
    QTest::mouseClick(button(*wizard, QStringLiteral("Paste from clipboard")), Qt::LeftButton);
    // Adds a second row under the pasted one, so the picture and the button check cover a list
    // with more than one task.
    wizard->task_list()._add_manual_task();
    shot("mass_editor_step2_manual_1280x800.png");
    // Goes back to the table source for the remaining steps, as the manual source would skip step
    // 3 and its picture.
    choose(wizard->source_step().radio_table);
    next(*wizard);
    ASSERT_EQ(wizard->step(), 3);
    wizard->mapping_step().mapping_boxes[1]->setCurrentText(QStringLiteral("task_type"));
    shot("mass_editor_step3_1280x800.png");
    next(*wizard);
    shot("mass_editor_step4_1280x800.png");
    run_and_wait(*wizard);
    shot("mass_editor_step4_done_1280x800.png");
    next(*wizard);
    shot("mass_editor_step5_1280x800.png");
}

}  // namespace
