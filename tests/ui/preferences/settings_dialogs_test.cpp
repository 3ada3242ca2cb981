// The general settings, model list and persona windows, each opened the way
// the user reaches it: from the main window's sidebar.
#include "core/online/model_discovery.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/agents/style_architect.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/theme.h"
#include "ui/preferences/general_settings_dialog.h"
#include "ui/preferences/model_list_dialog.h"
#include "ui/preferences/persona_dialogs.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using support::json;
using testkit::read_json;
using ui::DrevantApp;
using ui_test::wait_for;
using Kind = fakes::ScriptedPrompter::Kind;

// Tests the settings, model list and persona windows against a real AppCore and main window, with
// the prompter, sign-in and model discovery replaced by test doubles. A test first puts its config
// values and files in place, then calls open(), which builds the core and the main window from
// them. click() and settings() press buttons of that main window, and next_call() waits for the
// message box that follows. Results are read back from the widgets, the config values and the JSON
// files in the data folder. Some tests tear everything down and call open() again to play a
// restart.
class SettingsWindowsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("settings_windows");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
    }
    void TearDown() override {
        // The window is built on a reference to the core, so it goes first.
        window.reset();
        services.reset();
        // The error_code overload keeps remove from throwing when there is no file. One test
        // leaves an empty directory under this name, which remove deletes as well.
        std::error_code ec;
        fs::remove(fs::path(config::DATA_DIR()) / "user_settings.json", ec);
        config::reset_for_tests();
    }

    // Kept apart from SetUp so that a test can set config values and write files before the core
    // reads them, and can start a second time in the same data folder.
    DrevantApp& open() {
        core::AppCoreOptions options;
        options.prompter = &prompter;
        // Counts the sign-ins and gives back no client. One call belongs to the start, so a test
        // that saves the settings expects two.
        options.sign_in = [this] {
            ++sign_ins;
            return nullptr;
        };
        options.discover = [this] { ++discoveries; };
        // A short delay, so that a test need not wait long for the run history to reach the disk.
        options.history_save_delay = std::chrono::milliseconds(5);
        services = std::make_unique<core::AppCore>(std::move(options));
        window = std::make_unique<DrevantApp>(*services);
        // The windows hear a catalogue change through the main window.
        models_heard = window->models_changed.connect([this] { ++propagated; });
        return *window;
    }

    // Finds the button by its label and clicks it in code, which needs no exposed window. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void click(const QString& label) {
        QPushButton* button = window->find_button(label);
        ASSERT_NE(button, nullptr) << label.toStdString();
        ASSERT_TRUE(button->isEnabled()) << label.toStdString();
        button->click();
    }

    // The last box shown, once there is one more than `before`.
    fakes::ScriptedPrompter::Call next_call(size_t before) {
        EXPECT_TRUE(wait_for([&] { return prompter.calls().size() > before; }));
        const auto calls = prompter.calls();
        return calls.size() > before ? calls.back() : fakes::ScriptedPrompter::Call{Kind::Info, "<none>", ""};
    }

    ui::GeneralSettingsDialog& settings() {
        click(QStringLiteral("\u2699 Settings"));
        EXPECT_TRUE(window->settings_dialog);
        return *window->settings_dialog;
    }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    // Atomic, so that the counts hold up whichever thread the core runs its callbacks on.
    std::atomic<int> sign_ins{0};
    std::atomic<int> discoveries{0};
    std::atomic<int> propagated{0};
    support::Connection models_heard;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<DrevantApp> window;
};

// ---- general settings ----------------------------------------------------------------

TEST_F(SettingsWindowsFixture, SettingsButtonOpensTheDialogWithTheStoreValues) {
    // All four values differ from one another and are set before open(), so each field shows
    // whether it was filled from its own setting.
    config::GCP_PROJECT_ID.set("proj-a");
    config::GCP_LOCATION.set("mars-north1");
    config::TOOLTIP_ENABLED.set(false);
    config::TOOLTIP_DELAY_MS.set(250);
    open();
    ui::GeneralSettingsDialog& dialog = settings();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("General Settings"));
    EXPECT_EQ(dialog.requested_size(), QSize(600, 650));
    EXPECT_EQ(dialog.project_entry()->text(), QStringLiteral("proj-a"));
    EXPECT_EQ(dialog.project_entry()->placeholderText(), QStringLiteral("e.g. my-project"));
    EXPECT_EQ(dialog.region_box()->currentText(), QStringLiteral("mars-north1"));
    // The stored region must be the first entry of the list as well as the chosen one.
    EXPECT_EQ(dialog.region_box()->itemText(0), QStringLiteral("mars-north1"));
    EXPECT_EQ(dialog.ollama_entry()->text(), QString::fromStdString(config::OLLAMA_BASE_URL.get()));
    EXPECT_EQ(dialog.data_dir_entry()->text(), QString::fromStdString(dir.string()));
    EXPECT_EQ(dialog.tooltips_box()->currentText(), QStringLiteral("Off"));
    EXPECT_EQ(dialog.delay_entry()->text(), QStringLiteral("250"));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(wait_for([&] { return dialog.isVisible(); }));

    // A second press raises the open dialog.
    click(QStringLiteral("\u2699 Settings"));
    EXPECT_EQ(window->settings_dialog.data(), &dialog);

    // The folder chooser is a replaceable function, so the test can answer it without a native
    // dialog. The choice lands in the entry field.
    dialog.choose_folder = [] { return QStringLiteral("/chosen/folder"); };
    dialog.browse_button()->click();
    EXPECT_EQ(dialog.data_dir_entry()->text(), QStringLiteral("/chosen/folder"));
}

// The two wrapped notes show every line of their text.
TEST_F(SettingsWindowsFixture, WrappedNotesShowAllTheirLines) {
    open();
    window->show();
    ui::GeneralSettingsDialog& dialog = settings();
    ASSERT_TRUE(wait_for([&] { return dialog.isVisible(); }));
    // Label sizes are only meaningful after the layout has run, so pending events are handled
    // before measuring.
    QCoreApplication::processEvents();
    int wrapped = 0;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->wordWrap()) continue;
        SCOPED_TRACE(label->text().toStdString());
        ++wrapped;
        // Whole-number division gives the lines the text takes at its present width: a needed
        // height of 34 with a spacing of 17 gives 2. A note that fits on one line would make the
        // height check below pass without testing anything.
        const int lines_needed = label->heightForWidth(label->width()) / label->fontMetrics().lineSpacing();
        EXPECT_GE(lines_needed, 2) << "the note wraps at its width";
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->width() << " wide";
    }
    // Guards against a loop that found no wrapped label and so checked nothing.
    EXPECT_EQ(wrapped, 2);
}

// A save writes the settings, signs in again, puts a new hub in place and reads
// the workspace back; nothing added since the start is lost.
TEST_F(SettingsWindowsFixture, SaveRebuildsTheServicesAndKeepsTheWorkspace) {
    open();
    services->cabinet().set("notes", "<SourceFile>text</SourceFile>");
    const long long worker = services->hire_worker().id();
    const auto old_hub = services->hub();
    ui::GeneralSettingsDialog& dialog = settings();
    // The dialog is destroyed after a successful save. The QPointer turns null then, while the
    // plain reference must not be used any more.
    QPointer<ui::GeneralSettingsDialog> watch(&dialog);
    // The spaces around the address must be trimmed, and the delay of 9000 below must come out as
    // 5000, both in the config value and in the file.
    dialog.ollama_entry()->setText(QStringLiteral("  http://127.0.0.1:11999 "));
    dialog.delay_entry()->setText(QStringLiteral("9000"));
    dialog.tooltips_box()->setCurrentText(QStringLiteral("Off"));
    const size_t before = prompter.calls().size();
    dialog.save_button()->click();

    const auto box = next_call(before);
    EXPECT_EQ(box.kind, Kind::Info);
    EXPECT_EQ(box.title, "Saved");
    EXPECT_TRUE(wait_for([&] { return !watch; }));
    // The sign-in and discovery counts are read only after background work has finished. Each is
    // then 2: one from the start and one from the save.
    services->wait_for_background();
    EXPECT_EQ(sign_ins.load(), 2);
    EXPECT_EQ(discoveries.load(), 2);
    EXPECT_NE(services->hub(), old_hub);
    // The brain in use after the save must work on the very cabinet that the core hands out, not
    // on a copy; hence the comparison of addresses.
    EXPECT_EQ(&services->brain().file_cabinet, &services->cabinet());
    EXPECT_TRUE(services->cabinet().contains("notes"));
    EXPECT_TRUE(services->graph().node(worker));
    EXPECT_EQ(config::OLLAMA_BASE_URL.get(), "http://127.0.0.1:11999");
    EXPECT_FALSE(config::TOOLTIP_ENABLED.get());
    EXPECT_EQ(config::TOOLTIP_DELAY_MS.get(), 5000);
    const json saved = read_json(dir / "user_settings.json");
    EXPECT_EQ(saved["ollama_url"], "http://127.0.0.1:11999");
    EXPECT_EQ(saved["tooltip_delay_ms"], 5000);
}

TEST_F(SettingsWindowsFixture, EmptyAddressAndFailedWriteKeepTheDialogOpen) {
    open();
    ui::GeneralSettingsDialog& dialog = settings();
    QPointer<ui::GeneralSettingsDialog> watch(&dialog);
    // An address of spaces alone counts as empty. The save stops there, before the sign-in, so the
    // count stays at the 1 from the start.
    dialog.ollama_entry()->setText(QStringLiteral("  "));
    size_t before = prompter.calls().size();
    dialog.save_button()->click();
    auto box = next_call(before);
    EXPECT_EQ(box.kind, Kind::Error);
    EXPECT_EQ(box.message, "Ollama URL cannot be empty.");
    EXPECT_EQ(sign_ins.load(), 1);

    // A directory under the file's own name makes the write fail on any platform, without changing
    // permissions.
    fs::create_directories(dir / "user_settings.json");  // the settings write fails
    dialog.ollama_entry()->setText(QStringLiteral("http://127.0.0.1:11998"));
    before = prompter.calls().size();
    dialog.save_button()->click();
    box = next_call(before);
    EXPECT_EQ(box.kind, Kind::Error);
    EXPECT_EQ(box.title, "Error");
    // rfind with position 0 is a test for a prefix. What follows the first line is the reason for
    // the failure, which the test leaves open.
    EXPECT_EQ(box.message.rfind("Failed to save settings:\n", 0), 0u) << box.message;
    // Gives a wrongly closing dialog, or a late "Saved" box, time to show itself before the
    // checks.
    QTest::qWait(100);
    EXPECT_TRUE(watch);
    for (const auto& call : prompter.calls()) EXPECT_NE(call.title, "Saved");
}

// A move to a new folder takes the workspace, the hidden models and the run
// history along, and the next start opens in the new folder.
TEST_F(SettingsWindowsFixture, DataFolderMoveTakesTheWorkspaceAlong) {
    open();
    services->cabinet().set("notes", "<SourceFile>text</SourceFile>");
    const long long worker = services->hire_worker().id();
    config::HIDDEN_MODEL_IDS.set({"gemini-1.5-pro"});
    ASSERT_TRUE(config::save_model_visibility());
    // The "data" subfolder is named here but not created, so the move has to make it.
    const fs::path target = ui_test::fresh_dir("settings_windows_moved") / "data";

    ui::GeneralSettingsDialog& dialog = settings();
    dialog.data_dir_entry()->setText(QString::fromStdString(target.string()));
    const size_t before = prompter.calls().size();
    dialog.save_button()->click();
    EXPECT_EQ(next_call(before).title, "Saved");

    EXPECT_EQ(config::get_data_dir(), target.string());
    EXPECT_TRUE(services->cabinet().contains("notes"));
    EXPECT_TRUE(services->graph().node(worker));
    EXPECT_EQ(read_json(target / "model_visibility.json")["hidden"], json::array({"gemini-1.5-pro"}));
    EXPECT_TRUE(fs::exists(target / "orvex_history.json"));
    // The settings file under DATA_DIR() must name the new folder; the restart below finds its way
    // there through the settings it loads.
    EXPECT_EQ(read_json(fs::path(config::DATA_DIR()) / "user_settings.json")["data_dir"], target.string());

    window->close();
    window.reset();
    services.reset();
    // Plays a new start: the values in memory are dropped, so the folder and the hidden models
    // seen after load_user_config() can only have come from disk.
    config::reset_for_tests();
    ASSERT_TRUE(config::load_user_config());
    EXPECT_EQ(config::get_data_dir(), target.string());
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"gemini-1.5-pro"});
    open();
    EXPECT_TRUE(services->cabinet().contains("notes"));
}

// A folder with a workspace of its own: that workspace is loaded, and the one
// left behind stays in the old folder as it was at the save.
TEST_F(SettingsWindowsFixture, MoveToAFolderWithItsOwnWorkspaceLoadsIt) {
    const fs::path target = ui_test::fresh_dir("settings_windows_theirs");
    // Written before the core starts. The target then holds a state file with one cabinet entry,
    // "theirs", and a token file whose text must survive the move.
    testkit::write_text(target / "orvex_state.json",
                        json{{"files", {{"theirs", "<SourceFile>x</SourceFile>"}}}}.dump());
    testkit::write_text(target / "token.json", "their token");
    open();
    services->cabinet().set("notes", "<SourceFile>text</SourceFile>");

    ui::GeneralSettingsDialog& dialog = settings();
    dialog.data_dir_entry()->setText(QString::fromStdString(target.string()));
    const size_t before = prompter.calls().size();
    dialog.save_button()->click();
    EXPECT_EQ(next_call(before).title, "Saved");
    EXPECT_TRUE(services->cabinet().contains("theirs"));
    EXPECT_FALSE(services->cabinet().contains("notes"));
    EXPECT_EQ(testkit::read_text(target / "token.json"), "their token");
    // "notes" was only added after the start, so finding it in the old folder's state file shows
    // that the workspace was written there before the other one was loaded.
    EXPECT_TRUE(read_json(dir / "orvex_state.json").dump().find("notes") != std::string::npos);
}

// ---- model list ----------------------------------------------------------------------

TEST_F(SettingsWindowsFixture, ModelListTogglesModelsAndTellsTheWindows) {
    config::ALL_MODEL_OPTIONS.set({"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3"});
    config::HIDDEN_MODEL_IDS.set({"gemini-2.5-pro"});
    // Works out MODEL_OPTIONS from the full list less the hidden models, as the windows will see
    // it.
    config::apply_model_visibility();
    open();
    ui::GeneralSettingsDialog& dialog = settings();
    dialog.model_list_button()->click();
    ui::ModelListDialog* list = dialog.model_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->windowTitle(), QStringLiteral("Model list \u2014 show/hide and defaults"));
    EXPECT_EQ(list->requested_size(), QSize(520, 560));
    EXPECT_EQ(list->parentWidget(), &dialog);
    QTreeWidget* tree = list->model_tree();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("Google"));
    EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("Local"));
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
    EXPECT_EQ(list->local_box()->currentText(), QStringLiteral("(no local models)"));
    // Three models less the hidden one leave two to choose as the default. The hidden model still
    // has its row in the tree, with an empty box.
    EXPECT_EQ(list->google_box()->count(), 2);

    // Opening changes no file.
    EXPECT_FALSE(fs::exists(dir / "model_visibility.json"));

    QTreeWidgetItem* pro = list->row_of(QStringLiteral("gemini-2.5-pro"));
    ASSERT_NE(pro, nullptr);
    EXPECT_EQ(pro->text(1), QStringLiteral("\u2610"));
    // Group rows have no model behind them, so toggling them must change nothing; the missing file
    // proves that no save took place.
    list->toggle_row(tree->topLevelItem(0));            // "Google"
    list->toggle_row(tree->topLevelItem(0)->child(0));  // "Text"
    EXPECT_FALSE(fs::exists(dir / "model_visibility.json"));
    // The signal is emitted directly, which spares the test from working out where the row is on
    // the screen.
    Q_EMIT tree->itemDoubleClicked(pro, 0);
    EXPECT_EQ(pro->text(1), QStringLiteral("\u2611"));
    // The model shown again returns to its place from the full list, between the other two, and
    // not to the end.
    EXPECT_EQ(config::MODEL_OPTIONS.get(),
              (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3"}));
    EXPECT_EQ(read_json(dir / "model_visibility.json")["hidden"], json::array());
    ASSERT_TRUE(wait_for([&] { return propagated.load() == 1; }));

    // A new default cloud model goes to the front of the lists.
    list->google_box()->setCurrentText(QStringLiteral("imagen-3"));
    // QComboBox emits activated only for a choice by the user. setCurrentText alone would not
    // reach a handler for that signal, so the test emits it.
    Q_EMIT list->google_box()->activated(list->google_box()->currentIndex());
    EXPECT_EQ(config::MODEL_OPTIONS.get().front(), "imagen-3");
    EXPECT_EQ(read_json(dir / "model_visibility.json")["default_google_model"], "imagen-3");
    // The count runs on from the toggle above: one change for the toggle, one for the new default.
    ASSERT_TRUE(wait_for([&] { return propagated.load() == 2; }));

    QPointer<ui::ModelListDialog> watch(list);
    list->close_button()->click();
    EXPECT_TRUE(wait_for([&] { return !watch; }));
}

// ---- persona -------------------------------------------------------------------------

TEST_F(SettingsWindowsFixture, AnalyzeWithAnEmptyCabinetSaysSo) {
    open();
    click(QStringLiteral("Analyze"));
    // Read without waiting: the box has to be raised within the click itself.
    const auto calls = prompter.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title, "No Files");
    EXPECT_EQ(calls[0].message, "File Cabinet is empty.");
    EXPECT_FALSE(window->style_picker);
}

TEST_F(SettingsWindowsFixture, AnalyzeLearnsThePersonaFromTickedSamples) {
    open();
    services->cabinet().set("letter", "Dear Sir, I remain your servant.");
    services->cabinet().set("memo", "Quarterly figures attached.");
    auto router = std::make_shared<fakes::ScriptedRouter>();
    // The router holds its replies back until release(), which keeps the loading window open long
    // enough to be examined. The two replies are queued in the order of the two Analyze runs
    // below.
    router->hold();
    router->push_reply(R"({"tone": "Formal", "sentence_structure": "long", "vocabulary": "rich"})");
    router->push_reply("not json");
    services->set_style_architect(std::make_shared<orvex::StyleArchitect>(router));

    click(QStringLiteral("Analyze"));
    ASSERT_TRUE(window->style_picker);
    ui::StyleSamplePicker& picker = *window->style_picker;
    EXPECT_EQ(picker.windowTitle(), QStringLiteral("Select Style Samples"));
    EXPECT_EQ(picker.requested_size(), QSize(400, 500));
    ASSERT_EQ(picker.tick_boxes().size(), 2u);
    EXPECT_EQ(picker.tick_boxes()[0]->text(), QStringLiteral("letter"));
    EXPECT_FALSE(picker.tick_boxes()[0]->isChecked());

    QPointer<ui::StyleSamplePicker> watch(&picker);
    picker.analyze_button()->click();  // nothing ticked: stays
    // Time for a wrong close to take effect; without it the check would pass before the picker
    // could go.
    QTest::qWait(50);
    ASSERT_TRUE(watch);
    picker.tick_boxes()[0]->setChecked(true);
    picker.analyze_button()->click();
    // The request has reached the router but is still unanswered. Erasing the cabinet entry now
    // shows that the prompt holds the text as it was at the press.
    router->wait_for_calls(1);
    // The text was taken at the press.
    services->cabinet().erase("letter");
    EXPECT_TRUE(wait_for([&] { return !watch; }));
    QPointer<ui::LoadingWindow> loading;
    // The test looks for the loading window among the active windows, by type, and keeps it in a
    // QPointer to see it go later.
    for (auto* win : ui::OrvexWindow::_active_windows()) {
        if (auto* lw = qobject_cast<ui::LoadingWindow*>(win)) loading = lw;
    }
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->message_label()->text(), QStringLiteral("Analyzing Style Architecture..."));
    // Counted before the release, since the reply may raise its box at once.
    const size_t before = prompter.calls().size();
    router->release();
    const auto box = next_call(before);
    EXPECT_EQ(box.title, "Style Learned");
    EXPECT_EQ(box.message, "Global Persona updated to:\nFormal");
    EXPECT_NE(router->generate_calls()[0].prompt_text().find("Dear Sir"), std::string::npos);
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Active: Formal"));
    // Green although the profile gave no instruction.
    EXPECT_TRUE(window->style_lbl->styleSheet().contains(QStringLiteral("#00FF00")));
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "");
    EXPECT_TRUE(wait_for([&] { return !loading; }));

    // A reply without JSON: an error, the persona as it was.
    click(QStringLiteral("Analyze"));
    ASSERT_TRUE(window->style_picker);
    // "letter" was erased above, so the first box is now "memo". The router is no longer held, and
    // the queued "not json" answers this run.
    window->style_picker->tick_boxes()[0]->setChecked(true);
    const size_t again = prompter.calls().size();
    window->style_picker->analyze_button()->click();
    const auto failed = next_call(again);
    EXPECT_EQ(failed.kind, Kind::Error);
    EXPECT_EQ(failed.message, "Failed to analyze style.");
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Active: Formal"));
}

TEST_F(SettingsWindowsFixture, EditSavesAndResetsThePersona) {
    open();
    click(QStringLiteral("Edit"));
    ASSERT_TRUE(window->style_dialog);
    ui::ManualStyleDialog* dialog = window->style_dialog;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit Global Persona"));
    EXPECT_EQ(dialog->requested_size(), QSize(600, 500));
    EXPECT_EQ(dialog->name_entry()->text(), QStringLiteral("Default (Neutral)"));
    EXPECT_EQ(dialog->instruction_area()->toPlainText(), QString());

    // A blank name with an instruction is saved as "Custom Persona", and the instruction loses its
    // leading spaces and its final newline.
    dialog->name_entry()->setText(QStringLiteral("  "));
    dialog->instruction_area()->setPlainText(QStringLiteral("  Write in short sentences.\n"));
    QPointer<ui::ManualStyleDialog> watch(dialog);
    dialog->save_button()->click();
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Custom Persona"));
    EXPECT_TRUE(window->style_lbl->styleSheet().contains(QStringLiteral("#00FF00")));
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Write in short sentences.");
    EXPECT_EQ(read_json(dir / "style_profile.json"),
              (json{{"tone", "Custom Persona"}, {"instruction_for_ai", "Write in short sentences."}}));
    EXPECT_TRUE(wait_for([&] { return !watch; }));

    // A name without an instruction: grey.
    click(QStringLiteral("Edit"));
    window->style_dialog->name_entry()->setText(QStringLiteral("Quiet"));
    window->style_dialog->instruction_area()->setPlainText(QString());
    window->style_dialog->save_button()->click();
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Quiet"));
    EXPECT_TRUE(window->style_lbl->styleSheet().contains(QStringLiteral("gray")));
    // The old editor must be gone before Edit is pressed again, so that the next part works on a
    // newly opened one.
    ASSERT_TRUE(wait_for([&] { return !window->style_dialog; }));

    // Reset: no keeps the dialog, yes restores the default.
    config::GLOBAL_STYLE_INSTRUCTION.set("Something.");
    click(QStringLiteral("Edit"));
    watch = window->style_dialog;
    // The answer is set before the click, because the question is asked and answered while the
    // click is handled.
    prompter.answer(false);
    watch->clear_button()->click();
    QTest::qWait(50);
    ASSERT_TRUE(watch);
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Something.");
    prompter.answer(true);
    watch->clear_button()->click();
    const auto calls = prompter.calls();
    EXPECT_EQ(calls.back().title, "Reset");
    EXPECT_EQ(calls.back().message, "Clear global style settings?");
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Default (Neutral)"));
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "");
    EXPECT_EQ(read_json(dir / "style_profile.json"),
              (json{{"tone", "Default (Neutral)"}, {"instruction_for_ai", ""}}));
    EXPECT_TRUE(wait_for([&] { return !watch; }));
}

// The active persona at start comes from the workspace state, not from the profile file.
TEST_F(SettingsWindowsFixture, PersonaComesBackFromTheStateFile) {
    open();
    click(QStringLiteral("Edit"));
    window->style_dialog->name_entry()->setText(QStringLiteral("Terse"));
    window->style_dialog->instruction_area()->setPlainText(QStringLiteral("Write tersely."));
    window->style_dialog->save_button()->click();
    window->close();
    window.reset();
    services.reset();
    // The two files now disagree: the state file was left with "Terse", the profile file says
    // "Other". The config values are reset as well, so the name shown after open() tells which
    // file was read.
    testkit::write_text(dir / "style_profile.json", R"({"tone": "Other", "instruction_for_ai": "Other."})");
    config::GLOBAL_STYLE_NAME.reset();
    config::GLOBAL_STYLE_INSTRUCTION.reset();

    open();
    EXPECT_EQ(window->style_lbl->text(), QStringLiteral("Terse"));
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Write tersely.");
}

// ---- pictures ------------------------------------------------------------------------

using ui_test::save_screenshot;

// Each window on a 1280x800 screen: inside the screen, every button whole and
// reachable (the settings' sections scroll).
void expect_reachable(QWidget& window) {
    const QRect available = window.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << window.frameGeometry().x() << "," << window.frameGeometry().y() << " " << window.width() << "x"
        << window.height();
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // findChildren also goes into child windows, such as the model list under the settings
        // dialog. Their buttons belong to another window and are skipped.
        if (button->window() != &window) continue;
        SCOPED_TRACE(button->text().toStdString());
        // Goes up through all the parents, so that a button inside nested scroll areas is brought
        // into view in each of them.
        for (QWidget* up = button->parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(button);
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(button->isVisible());
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(in_window));
        // Lying inside the window is not enough: a scroll area or another parent may still cut the
        // button off. Only a visible region equal to its whole rectangle rules that out.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
}

TEST_F(SettingsWindowsFixture, Screenshots) {
    // Window frames and screen geometry are checked here, so the test runs only on the platform
    // and screen size it was laid out for, and is skipped elsewhere.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    if (QGuiApplication::primaryScreen()->availableGeometry().size() != QSize(1280, 800))
        GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    config::ALL_MODEL_OPTIONS.set({"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "imagen-3",
                                   "Local: llama3:8b", "Local: phi3"});
    config::HIDDEN_MODEL_IDS.set({"gemini-2.0-flash"});
    config::apply_model_visibility();
    open();
    window->show();
    services->cabinet().set("Letters > letter to the board", "Dear members,");
    services->cabinet().set("quarterly_report", "Figures.");
    services->cabinet().set("memo", "Attached.");

    ui::GeneralSettingsDialog& dialog = settings();
    // Waits for the end of the fade-in too; a picture taken earlier would show a half-transparent
    // window.
    ASSERT_TRUE(wait_for([&] { return dialog.isVisible() && dialog.fade_opacity() >= 1.0; }));
    expect_reachable(dialog);
    // The reachability check has scrolled the sections down, so they go back to the top for the
    // picture.
    dialog.sections()->ensureVisible(0, 0);
    save_screenshot(dialog, "general_settings.png");

    dialog.model_list_button()->click();
    ui::ModelListDialog* list = dialog.model_list();
    ASSERT_TRUE(wait_for([&] { return list->isVisible() && list->fade_opacity() >= 1.0; }));
    expect_reachable(*list);
    save_screenshot(*list, "model_list.png");
    list->close_animate();
    dialog.close_animate();

    click(QStringLiteral("Analyze"));
    ui::StyleSamplePicker* picker = window->style_picker;
    ASSERT_TRUE(wait_for([&] { return picker->isVisible() && picker->fade_opacity() >= 1.0; }));
    picker->tick_boxes()[1]->setChecked(true);
    expect_reachable(*picker);
    save_screenshot(*picker, "style_sample_picker.png");
    picker->close_animate();

    // Set directly, without going through a save: the editor takes its fields from these values
    // when it opens.
    config::GLOBAL_STYLE_NAME.set("Board voice");
    config::GLOBAL_STYLE_INSTRUCTION.set("Write in short, plain sentences.\nAddress the board directly.");
    click(QStringLiteral("Edit"));
    ui::ManualStyleDialog* editor = window->style_dialog;
    ASSERT_TRUE(wait_for([&] { return editor->isVisible() && editor->fade_opacity() >= 1.0; }));
    expect_reachable(*editor);
    save_screenshot(*editor, "manual_style_dialog.png");
}

}  // namespace
