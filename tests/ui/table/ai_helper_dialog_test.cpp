/*
 * Exercises the pandas script helper and the AI merge dialog over a small cabinet of tables,
 * clicking their buttons as a user would. The scripted router supplies the generated code, the
 * script runner executes it on a background task, and callbacks into the fixture collect the
 * applied tables, the merged keys and the status messages. Most tests therefore click, wait until
 * the dialog is no longer busy, and then compare its lines, the recorded calls and the resulting
 * table text. The helper also keeps its last model and its snippets in files in the data
 * directory, which the fixture removes before and after each test.
 */
#include "ui/table/ai_helper_dialog.h"

#include "core/settings/config.h"
#include "core/table/table_scripts.h"
#include "fakes/built_script_runner.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/table_processor.h"
#include "support/text.h"
#include "ui/kit/theme.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using ui::AIHelperDialog;
using ui::AiMergeDialog;
using ui_test::wait_for;

// Order 3 has no amount. A filter on amount drops it, doubling turns 5.5 and 7.0 into 11.0 and
// 14.0, and a left join with the customers keeps it with the amount still empty.
const char* ORDERS = "order_id|customer_id|amount\n1|10|5.5\n2|11|7.0\n3|10|\n";
const char* CUSTOMERS = "customer_id|customer_name\n10|Ann\n11|Bo\n";

// The dialogs hold pointers and callbacks into this fixture, so none may outlive it. Each is
// tracked by a QPointer, which turns null when a dialog deletes itself, and the destructor deletes
// those that remain.
class ScriptDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        config::CLOUD_CREDENTIALS.set(true);  // the choosers as a signed-in user sees them
        config::MODEL_OPTIONS.set({"gemini-a", "gemini-b", "Local: llama"});
        brain =
            std::make_shared<orvex::SwarmBrain>(std::static_pointer_cast<const orvex::ModelRouter>(router));
        brain->file_cabinet.set("orders", testkit::entry(ORDERS, "orders"));
        brain->file_cabinet.set("customers", testkit::entry(CUSTOMERS, "customers"));
        // An entry that is not a table: it counts towards the cabinet's size of three but is no
        // partner for a merge.
        brain->file_cabinet.set("notes", "<Body>not a table</Body>");
        // Answers yes whenever no answer is queued, so a machine where bubblewrap cannot work does
        // not hold up the tests.
        without_bubblewrap.set_default_answer(true);
        // A model saved by an earlier test would decide which one the helper selects, so the files
        // are removed here as well as in the teardown.
        clean();
    }
    // The tasks are closed before the files are removed and the model options are reset.
    void TearDown() override {
        tasks.close();
        clean();
        config::MODEL_OPTIONS.reset();
        config::CLOUD_CREDENTIALS.reset();
    }
    void clean() {
        // With an error code, remove() reports trouble there instead of throwing; a file that was
        // never written is no trouble at all.
        std::error_code ec;
        fs::remove(settings_file(), ec);
        fs::remove(snippets_file(), ec);
    }
    static fs::path settings_file() { return fs::path(config::DATA_DIR()) / core::AI_HELPER_SETTINGS_FILE; }
    static fs::path snippets_file() { return fs::path(config::DATA_DIR()) / core::AI_HELPER_SNIPPETS_FILE; }

    // Parses the entry again on each call, so the result follows the cabinet; a missing key is
    // parsed as empty text.
    orvex::Table entry_table(const std::string& key) {
        return orvex::TableProcessor::_content_to_df(brain->file_cabinet.get(key).value_or(""));
    }

    // The AI helper as the Live Table opens it over a cabinet entry.
    AIHelperDialog* open_helper(const std::string& key, std::optional<std::string> model = std::nullopt) {
        // Every table the helper applies is copied into the applied list, so its size counts the
        // successful runs.
        auto* dialog = new AIHelperDialog(
            nullptr, entry_table(key), [this](const orvex::Table& t) { applied.push_back(t); }, brain,
            std::move(model), key, tasks);
        // Closing the dialog now also deletes it, after which its QPointer is null and the
        // destructor has nothing left to delete.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Where bubblewrap cannot work, the runs go ahead without it.
        dialog->set_prompter(&without_bubblewrap);
        dialogs.push_back(dialog);
        return dialog;
    }
    // Replaces the whole script, clicks Run and waits for the end. A failed ASSERT leaves only
    // this helper, not the calling test, so callers still check what was applied. A script turned
    // down before it starts returns at once, as the dialog is then not busy.
    void run(AIHelperDialog* dialog, const std::string& code) {
        dialog->script_box()->setPlainText(QString::fromStdString(code));
        QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    }

    // By default the merge has a model. Passing nullopt gives the dialog no model to work with.
    ui::AiMergeContext merge_context(const std::string& key, std::optional<std::string> model = "gemini-b") {
        ui::AiMergeContext context;
        context.file_key = key;
        // Reads the cabinet when the dialog asks for the table, not when the context is made; the
        // key is copied, since the caller's string may be gone by then.
        context.current_table = [this, key] { return entry_table(key); };
        context.brain = brain;
        context.analyst_model = [model] { return model; };
        context.tasks = &tasks;
        // Keeps the error flag with the text, so a test can tell a refusal from a success message.
        context.set_status = [this](const std::string& text, bool error) {
            statuses.emplace_back(text, error);
        };
        context.on_merged = [this](const std::string& key) { merged_keys.push_back(key); };
        // Where bubblewrap cannot work, the merge code runs without it.
        context.prompter = &without_bubblewrap;
        return context;
    }

    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>("fake");
    std::shared_ptr<orvex::SwarmBrain> brain;
    support::TaskService tasks;
    std::vector<orvex::Table> applied;
    std::vector<std::pair<std::string, bool>> statuses;
    std::vector<std::string> merged_keys;
    // Holds the dialogs that may still be open at the end of a test. A merge dialog gets in only
    // if the test adds it.
    std::vector<QPointer<QWidget>> dialogs;
    fakes::ScriptedPrompter without_bubblewrap;

    // Runs before the members are destroyed, so a dialog that is still open can reach the tasks,
    // the brain and the prompter while it is deleted. Deleting a null pointer does nothing, which
    // covers the dialogs that are already gone.
    ~ScriptDialogs() override {
        for (auto& d : dialogs) delete d.data();
    }
};

// ---- AI helper ---------------------------------------------------------------------

TEST_F(ScriptDialogs, HelperOpensWithTheExamplesAndTheRightModel) {
    // No model has been saved yet, so the one passed in is selected.
    auto* dialog = open_helper("orders", "gemini-b");
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("AI Helper — Pandas Code"));
    EXPECT_EQ(dialog->requested_size(), QSize(720, 560));
    EXPECT_EQ(dialog->script_box()->toPlainText().toStdString(), core::AI_HELPER_EXAMPLES);
    EXPECT_EQ(dialog->model_box()->currentText(), QStringLiteral("gemini-b"));
    EXPECT_EQ(dialog->model_box()->count(), 3);

    // A saved model wins over the one passed in.
    core::_save_ai_helper_last_model("Local: llama");
    EXPECT_EQ(open_helper("orders", "gemini-b")->model_box()->currentText(), QStringLiteral("Local: llama"));
    // Neither the saved nor the requested model is among the options, so the first option is
    // selected.
    core::_save_ai_helper_last_model("hidden-model");
    EXPECT_EQ(open_helper("orders", "hidden-model")->model_box()->currentText(), QStringLiteral("gemini-a"));
}

TEST_F(ScriptDialogs, AScriptRunnerWaitsAheadWhileTheHelperIsOpen) {
    // Leaves the test where the sanitizers rule out script runs.
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    auto* dialog = open_helper("orders");
    int waiting = 0;
    // The number tells one waiting runner from another, and 0 means that none waits. It is stored
    // so that the runner after the first run can be told apart from it.
    ASSERT_TRUE(wait_for([&] { return (waiting = orvex::scripts::runner_waiting_ahead()) != 0; }));
    run(dialog, "df['amount'] = df['amount'] * 2");  // takes it; the next one waits
    ASSERT_EQ(applied.size(), 1u) << dialog->error_line()->text().toStdString();
    // A number that is neither 0 nor the first one proves that another runner was started to
    // replace the one the script used.
    EXPECT_TRUE(wait_for([&] {
        const int next = orvex::scripts::runner_waiting_ahead();
        return next != 0 && next != waiting;
    }));
    dialog->close();
    // Closing the helper must also end the runner that was waiting.
    EXPECT_TRUE(wait_for([] { return orvex::scripts::runner_waiting_ahead() == 0; }));
}

TEST_F(ScriptDialogs, ChoosingAModelAndClosingTheWindowRememberIt) {
    auto* dialog = open_helper("orders");
    dialog->model_box()->setCurrentIndex(1);
    // QComboBox sends activated only for a choice made by the user, so the test sends it after
    // setting the index.
    Q_EMIT dialog->model_box()->activated(1);
    EXPECT_EQ(core::_load_ai_helper_last_model(), "gemini-b");
    // This change goes without the signal, so the model can only have been saved by the closing of
    // the window.
    dialog->model_box()->setCurrentIndex(2);
    dialog->close();
    EXPECT_EQ(core::_load_ai_helper_last_model(), "Local: llama");
}

TEST_F(ScriptDialogs, GenerateSendsTheDefaultInstructionOverTheExamplesAndFillsTheBox) {
    auto* dialog = open_helper("orders");
    // The added line does not reach the prompt: with the examples still in the box, the default
    // instruction is sent in its place.
    dialog->script_box()->appendPlainText("drop the empty amounts");
    // Only the code inside the fence may reach the box, without the greeting or the fence lines.
    router->push_reply("Sure:\n```python\ndf = df.dropna()\n```\n");
    QTest::mouseClick(dialog->generate_button(), Qt::LeftButton);
    // These two checks come right after the click, while the call is under way: the model cannot
    // be changed until it ends.
    EXPECT_EQ(dialog->error_line()->text(), QStringLiteral("Generating code..."));
    EXPECT_FALSE(dialog->model_box()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->script_box()->toPlainText(), QStringLiteral("df = df.dropna()"));
    EXPECT_TRUE(dialog->error_line()->text().isEmpty());
    EXPECT_TRUE(dialog->model_box()->isEnabled());
    ASSERT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(router->generate_calls()[0].model, "gemini-a");
    EXPECT_EQ(router->generate_calls()[0].prompt_text(),
              core::ai_helper_prompt("Rename columns or filter rows as appropriate."));
    // The model was never chosen by hand; generating with it is enough to have it remembered.
    EXPECT_EQ(core::_load_ai_helper_last_model(), "gemini-a");
    EXPECT_TRUE(applied.empty()) << "generating never runs the code";
}

TEST_F(ScriptDialogs, GenerateShowsFailuresAndEmptyAnswers) {
    auto* dialog = open_helper("orders");
    // With the examples replaced, the user's own text is what goes into the prompt.
    dialog->script_box()->setPlainText("rename amount to total");
    router->push_failure("503 Service Unavailable. busy");
    QTest::mouseClick(dialog->generate_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->error_line()->text(), QStringLiteral("503 Service Unavailable. busy"));
    EXPECT_EQ(router->generate_calls()[0].prompt_text(), core::ai_helper_prompt("rename amount to total"));
    // A reply of blanks alone counts as no code.
    router->push_reply("   ");
    QTest::mouseClick(dialog->generate_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->error_line()->text(), QStringLiteral("No code returned."));
    // Neither the failure nor the empty answer overwrites the instruction, so the user can try
    // again with it.
    EXPECT_EQ(dialog->script_box()->toPlainText(), QStringLiteral("rename amount to total"));
    EXPECT_TRUE(dialog->model_box()->isEnabled());

    // No brain, so there is no client to ask. This dialog is built without delete-on-close and is
    // added to the list to be deleted with the fixture.
    auto* offline =
        new AIHelperDialog(nullptr, entry_table("orders"), {}, nullptr, std::nullopt, "orders", tasks);
    dialogs.push_back(offline);
    QTest::mouseClick(offline->generate_button(), Qt::LeftButton);
    // The refusal appears straight from the click, with no task to wait for.
    EXPECT_EQ(offline->error_line()->text(), QStringLiteral("No AI client available for Generate code."));
}

TEST_F(ScriptDialogs, RunningOnlyTheExamplesAppliesAnUnchangedTable) {
    auto* dialog = open_helper("orders");
    EXPECT_EQ(dialog->cancel_button()->text(), QStringLiteral("Cancel"));
    // Run with the box untouched: the examples as they stand change nothing, but the run still
    // counts as applied.
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    ASSERT_EQ(applied.size(), 1u);
    // Writing the table back gives the original text, the empty amount in order 3 included.
    EXPECT_EQ(orvex::write_table_text(applied[0]), ORDERS);
    EXPECT_EQ(dialog->result_line()->text(),
              QStringLiteral("Applied. Rows affected per column:\n  order_id: 0 rows changed\n"
                             "  customer_id: 0 rows changed\n  amount: 0 rows changed"));
    EXPECT_EQ(dialog->cancel_button()->text(), QStringLiteral("Close"))
        << "the run is applied: nothing to cancel";
    // The applied script is saved under the table's key, without blanks at either end.
    const auto snippets = testkit::read_json(snippets_file());
    ASSERT_EQ(snippets["orders"].size(), 1u);
    EXPECT_EQ(snippets["orders"][0]["code"], support::text::strip(core::AI_HELPER_EXAMPLES));
}

TEST_F(ScriptDialogs, EachRunContinuesFromTheLastResult) {
    auto* dialog = open_helper("orders");
    // Drops order 3, the only row without an amount, and leaves two rows.
    run(dialog, "df = df[df['amount'].notna()]");
    ASSERT_EQ(applied.size(), 1u) << dialog->error_line()->text().toStdString();
    run(dialog, "df['amount'] = df['amount'] * 2");
    ASSERT_EQ(applied.size(), 2u) << dialog->error_line()->text().toStdString();
    // 5.5 and 7.0 are doubled, and order 3 is still missing. Had the second run begun again from
    // the opened table, it would be back.
    EXPECT_EQ(orvex::write_table_text(applied[1]), "order_id|customer_id|amount\n1|10|11.0\n2|11|14.0\n");
    // The counts compare a run with the table it started from: the second run changed two amounts
    // and nothing else.
    EXPECT_EQ(dialog->result_line()->text(),
              QStringLiteral("Applied. Rows affected per column:\n  order_id: 0 rows changed\n"
                             "  customer_id: 0 rows changed\n  amount: 2 rows changed"));
    EXPECT_EQ(testkit::read_json(snippets_file())["orders"].size(), 2u);
}

TEST_F(ScriptDialogs, RefusedAndFailingScriptsChangeNothing) {
    auto* dialog = open_helper("orders");
    // The cases run from a box with nothing but comment signs, through results that are no
    // DataFrame and calls refused before the run, to an error raised by the script itself.
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {" #\n##\n", "Enter Python code (or use Generate code from a plain-language instruction)."},
        {"df = df['amount']", "'df' must be a pandas DataFrame."},
        {"df = None", "Code must assign result to 'df'."},
        {"df = pd.read_csv('/etc/passwd')",
         "The script was refused. Line 1: 'read_csv' reads or writes files"},
        {"t = open('/etc/passwd').read()", "The script was refused. Line 1: 'open' is not allowed"},
        {"df['x'] = df['nope']", "Line 1: KeyError: 'nope'"},
    };
    // One dialog serves all the cases, so each error must replace the one before it. Only starts
    // are compared, since a message may go on.
    for (const auto& c : cases) {
        run(dialog, c.code);
        EXPECT_TRUE(dialog->error_line()->text().startsWith(QString::fromUtf8(c.error)))
            << c.code << ": " << dialog->error_line()->text().toStdString();
        EXPECT_TRUE(dialog->result_line()->text().isEmpty());
    }
    EXPECT_TRUE(applied.empty());
    // Only applied scripts are saved, so after failures alone the snippets file does not even
    // exist.
    EXPECT_FALSE(fs::exists(snippets_file()));
}

// The script runs in the runner on a background task; an endless loop ends at
// the time limit with a message, and the table stays as it was.
TEST_F(ScriptDialogs, EndlessLoopEndsAtTheTimeLimitWithAMessage) {
    auto* dialog = open_helper("orders");
    // A short limit, so that the endless loop costs the test about two seconds.
    dialog->set_limits({.wall_seconds = 2});
    dialog->script_box()->setPlainText("while True:\n    df = df\n");
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    // Checked straight after the click: the script is still running, and the line names the limit
    // set above.
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->run_button()->isEnabled());
    EXPECT_EQ(dialog->result_line()->text(), QStringLiteral("Running script... (time limit: 2 s)"));
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->error_line()->text(),
              QStringLiteral("The script did not finish within 2 seconds and was stopped."));
    EXPECT_TRUE(dialog->result_line()->text().isEmpty());
    EXPECT_TRUE(applied.empty());
    // The dialog's own table is compared too, as the next run would start from it.
    EXPECT_EQ(orvex::write_table_text(dialog->table().table), ORDERS);
    EXPECT_TRUE(dialog->run_button()->isEnabled());
}

// Exception texts and column names that read as a tag stay text in the lines.
TEST_F(ScriptDialogs, OutsideTextInTheHelperLinesIsPlainText) {
    auto* dialog = open_helper("orders");
    const std::string tag = ui_test::OUTSIDE_TAG;
    // Sends the tag through the error line, as the text of an exception.
    run(dialog, "raise ValueError('" + tag + "')");
    EXPECT_TRUE(dialog->error_line()->text().contains(QStringLiteral("<img"))) << "shown as it is";
    ui_test::expect_outside_text_plain(*dialog);
    // Sends the tag through the result line, as the name of a new column in the list of changed
    // rows.
    run(dialog, "df['" + tag + "'] = 1");
    EXPECT_TRUE(dialog->result_line()->text().contains(QStringLiteral("<img")));
    ui_test::expect_outside_text_plain(*dialog);
}

// Without bubblewrap the helper says so before a run, and the user chooses.
TEST_F(ScriptDialogs, WithoutBubblewrapTheUserChoosesBeforeTheRun) {
    // Points the runner at a bubblewrap program that does not exist. The destructor takes the
    // setting back even if an ASSERT ends the test early, so later tests are not affected.
    struct NoBubblewrap {
        NoBubblewrap() { setenv(orvex::scripts::BUBBLEWRAP_ENV, "/nonexistent/bwrap", 1); }
        ~NoBubblewrap() { unsetenv(orvex::scripts::BUBBLEWRAP_ENV); }
    } no_bubblewrap;
    fakes::ScriptedPrompter prompter;
    auto* dialog = open_helper("orders");
    // Takes the place of the fixture's prompter, which would say yes and leave the question
    // unseen.
    dialog->set_prompter(&prompter);
    // The first run is declined: the question is put once, the line says that the script was not
    // run, and no table is applied.
    prompter.answer(false);
    run(dialog, "df['amount'] = df['amount'] * 2");
    ASSERT_TRUE(wait_for([&] { return !prompter.calls().empty() && !dialog->busy(); }));
    ASSERT_EQ(prompter.calls().size(), 1u);
    EXPECT_EQ(prompter.calls()[0].title, core::AI_HELPER_TITLE);
    EXPECT_EQ(prompter.calls()[0].message, core::AI_HELPER_NO_BUBBLEWRAP);
    EXPECT_EQ(dialog->error_line()->text().toStdString(), core::AI_HELPER_NOT_RUN);
    EXPECT_TRUE(applied.empty());

    // A refusal is not remembered, so the second run asks again. The yes is remembered, so the
    // third run starts without a question and the total stays at two.
    prompter.answer(true);
    run(dialog, "df['amount'] = df['amount'] * 2");
    ASSERT_TRUE(wait_for([&] { return applied.size() == 1; })) << dialog->error_line()->text().toStdString();
    run(dialog, "df['amount'] = df['amount'] * 2");
    ASSERT_TRUE(wait_for([&] { return applied.size() == 2; }));
    EXPECT_EQ(prompter.calls().size(), 2u) << "asked once per dialog";
}

// While a script runs, Run is off, the line says how long the run may take,
// and Stop ends the runner at once, the table unchanged; in both confinements
// (without bubblewrap, a Stop while the program checks for it ends the run too).
TEST_F(ScriptDialogs, StopEndsTheRunningScript) {
    for (const auto confinement : testkit::BOTH_CONFINEMENTS) {
        SCOPED_TRACE(testkit::confinement_name(confinement));
        // Holds the confinement for this round only; it ends with the loop body, before the next
        // round sets its own.
        testkit::ConfinementScope confined(confinement);
        // Both rounds share one fixture, so the table applied in the first round would otherwise
        // be counted in the second.
        applied.clear();
        auto* dialog = open_helper("orders");
        EXPECT_FALSE(dialog->stop_button()->isEnabled()) << "offered only while a script runs";
        // A limit far beyond the test's own waiting, so a run that ends soon can only have been
        // ended by Stop.
        dialog->set_limits({.wall_seconds = 300});
        dialog->script_box()->setPlainText("while True:\n    df = df\n");
        QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
        EXPECT_TRUE(dialog->busy());
        EXPECT_FALSE(dialog->run_button()->isEnabled());
        EXPECT_FALSE(dialog->generate_button()->isEnabled());
        EXPECT_EQ(dialog->result_line()->text(), QStringLiteral("Running script... (time limit: 300 s)"));
        ASSERT_TRUE(dialog->stop_button()->isEnabled());

        QTest::mouseClick(dialog->stop_button(), Qt::LeftButton);
        // Long before the time limit: the runner was ended.
        ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
        EXPECT_EQ(dialog->error_line()->text(), QStringLiteral("The script was stopped."));
        EXPECT_TRUE(dialog->result_line()->text().isEmpty());
        EXPECT_TRUE(applied.empty());
        // The loop never finished, so the table must still have the text it was opened with.
        EXPECT_EQ(orvex::write_table_text(dialog->table().table), ORDERS);
        EXPECT_TRUE(dialog->run_button()->isEnabled());
        EXPECT_FALSE(dialog->stop_button()->isEnabled());

        // A stop must not carry over: the same dialog takes another script and applies it.
        run(dialog, "df = df.head(1)");
        EXPECT_EQ(applied.size(), 1u) << "the next Run works";
        dialog->close();
    }
}

// ---- AI merge ------------------------------------------------------------------------

TEST_F(ScriptDialogs, MergeWithoutAnotherTableOnlySaysSo) {
    // Leaves only "notes" beside the orders, and that is not a table.
    brain->file_cabinet.erase("customers");
    // No dialog is made; the reason goes to the status callback, marked as an error.
    EXPECT_EQ(ui::_open_ai_merge(nullptr, merge_context("orders")), nullptr);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0],
              std::make_pair(std::string("No other table datasources available to merge."), true));
}

TEST_F(ScriptDialogs, MergeRunsTheConfirmedCodeIntoANewEntry) {
    // With the plain name and the one numbered 2 both taken, the merged table must get "orders +
    // customers (3)" and leave these entries alone.
    brain->file_cabinet.set("orders + customers", "taken");
    brain->file_cabinet.set("orders + customers (2)", "taken");
    AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
    ASSERT_NE(dialog, nullptr);
    // Follows the dialog until it deletes itself after the merge. It is not added to the fixture's
    // list, because this test expects it to be gone at the end.
    QPointer<AiMergeDialog> alive(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("AI Merge Datasets"));
    EXPECT_EQ(dialog->other_box()->currentText(), QStringLiteral("customers"));
    EXPECT_EQ(dialog->instruction_box()->toPlainText().toStdString(), core::AI_MERGE_EXAMPLE);
    // The blanks around the instruction must be trimmed before it goes into the prompt and into
    // the merged entry's header.
    dialog->instruction_box()->setPlainText("  join on customer_id ");
    // The line before the "# CODE" marker must not be shown for confirmation or run, so "x = 1" is
    // left out of the code view below.
    router->push_reply(
        "```python\nx = 1\n# CODE\nmerged = pd.merge(df_left, df_right, on='customer_id', "
        "how='left')\n```");
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    EXPECT_EQ(dialog->status_line()->text(), QStringLiteral("Merging tables with AI..."));
    // isVisibleTo() asks whether the panel would show once its dialog is shown, so the check does
    // not depend on the dialog itself being on a screen.
    ASSERT_TRUE(wait_for([&] { return dialog->confirmation()->isVisibleTo(dialog); }));
    EXPECT_EQ(dialog->code_view()->toPlainText(),
              QStringLiteral("merged = pd.merge(df_left, df_right, on='customer_id', how='left')"));
    ASSERT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(router->generate_calls()[0].model, "gemini-b");
    EXPECT_EQ(router->generate_calls()[0].prompt_text(),
              core::merge_prompt(entry_table("orders"), entry_table("customers"), "join on customer_id"));
    EXPECT_FALSE(brain->file_cabinet.contains("orders + customers (3)"))
        << "nothing runs before confirmation";

    // Only this click runs the code. The result arrives later from a task, so the test waits for
    // the merged key.
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !merged_keys.empty(); }))
        << dialog->status_line()->text().toStdString();
    const std::string key = "orders + customers (3)";
    EXPECT_EQ(merged_keys, std::vector<std::string>{key});
    // The header records both source tables and the trimmed instruction. The left join keeps all
    // three orders: order 3 gets its customer's name, Ann, while its amount stays empty.
    EXPECT_EQ(
        brain->file_cabinet.get(key),
        "<!-- merged:{\"type\": \"Table\", \"source_tables\": [\"orders\", \"customers\"], "
        "\"merge_instructions\": \"join on customer_id\"} -->\n<SourceTable name='orders + customers (3)'>\n"
        "order_id|customer_id|amount|customer_name\n1|10|5.5|Ann\n2|11|7.0|Bo\n3|10||Ann\n\n</SourceTable>");
    EXPECT_EQ(statuses.back(), std::make_pair("Merged into new table: " + key, false));
    EXPECT_TRUE(wait_for([&] { return alive.isNull(); })) << "the dialog closes after a merge";
}

TEST_F(ScriptDialogs, OutsideTextInTheMergeStatusIsPlainText) {
    AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
    dialogs.push_back(dialog);
    // The code raises an exception with the tag in its text, so the tag can only reach the status
    // line after the confirmed run has failed.
    router->push_reply(std::string("# CODE\nraise ValueError('") + ui_test::OUTSIDE_TAG + "')");
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return dialog->confirmation()->isVisibleTo(dialog); }));
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    // The line is waited for separately, as the test does not rely on the text being there the
    // moment the dialog stops being busy.
    ASSERT_TRUE(wait_for([&] { return dialog->status_line()->text().contains(QStringLiteral("<img")); }))
        << dialog->status_line()->text().toStdString();
    ui_test::expect_outside_text_plain(*dialog);
}

TEST_F(ScriptDialogs, DecliningTheCodeWritesNothingAndKeepsTheDialog) {
    AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
    dialogs.push_back(dialog);
    router->push_reply("# CODE\nmerged = pd.concat([df_left, df_right])");
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return dialog->confirmation()->isVisibleTo(dialog); }));
    // Declining goes back to the instruction view with Run enabled, and the cabinet keeps its
    // three entries.
    QTest::mouseClick(dialog->decline_button(), Qt::LeftButton);
    EXPECT_FALSE(dialog->confirmation()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->instruction_box()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->run_button()->isEnabled());
    EXPECT_EQ(brain->file_cabinet.size(), 3u);
    EXPECT_TRUE(merged_keys.empty());
}

TEST_F(ScriptDialogs, MergeRefusalsAndFailures) {
    {
        AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
        dialogs.push_back(dialog);
        // Types a name that is no entry of the cabinet; it is refused before the model is asked.
        dialog->other_box()->setEditText("nowhere");
        QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
        EXPECT_EQ(dialog->status_line()->text(), QStringLiteral("Please select a valid second table."));
        EXPECT_TRUE(router->generate_calls().empty());
    }
    {
        // No model is given, so the merge stops with a message straight from the click.
        AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders", std::nullopt));
        dialogs.push_back(dialog);
        QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
        EXPECT_EQ(dialog->status_line()->text(), QStringLiteral("AI client is not configured for merge."));
    }
    // The first answer has nothing behind the marker and can fail without a confirmation. The
    // others show code and fail once it is confirmed: a column instead of a table, no variable
    // named merged, and a refused import.
    struct Case {
        std::string answer;
        std::string status;
    } cases[] = {
        {"# CODE\n", "Merge failed: Model did not return merge code."},
        {"# CODE\nmerged = df_left['amount']", "Merge failed: Result of merge is not a pandas DataFrame."},
        {"# CODE\nx = df_left", "Merge failed: Merge code did not assign to variable 'merged'."},
        {"# CODE\nimport os\nmerged = df_left", "Merge failed: The script was refused. Line 1: imports"},
    };
    for (const auto& c : cases) {
        AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
        dialogs.push_back(dialog);
        router->push_reply(c.answer);
        QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
        // Waits for either outcome, the confirmation or an early failure, because the cases differ
        // in how far they get.
        ASSERT_TRUE(wait_for([&] {
            return dialog->confirmation()->isVisibleTo(dialog) ||
                   dialog->status_line()->text().startsWith("Merge failed");
        }));
        if (dialog->confirmation()->isVisibleTo(dialog))
            QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
        // Both conditions are needed: the text alone could appear while the dialog is still busy,
        // and Run is checked right after.
        ASSERT_TRUE(wait_for([&] {
            return !dialog->busy() && dialog->status_line()->text().startsWith("Merge failed");
        })) << c.answer;
        EXPECT_TRUE(dialog->status_line()->text().startsWith(QString::fromStdString(c.status)))
            << dialog->status_line()->text().toStdString();
        EXPECT_TRUE(dialog->run_button()->isEnabled()) << "a failed merge can run again";
    }
    // None of the failed merges left an entry behind.
    EXPECT_EQ(brain->file_cabinet.size(), 3u);
    // A header without rows still lets the dialog open, but the merge then ends with the message
    // about an empty table. No reply is queued for it.
    brain->file_cabinet.set("customers", testkit::entry("customer_id", "customers"));
    AiMergeDialog* dialog = ui::_open_ai_merge(nullptr, merge_context("orders"));
    dialogs.push_back(dialog);
    QTest::mouseClick(dialog->run_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->status_line()->text(),
              QStringLiteral("Merge failed: One of the tables is empty or invalid."));
}

// ---- under a real display ---------------------------------------------------------------

using ui_test::save_screenshot;

// Checks that the framed window fits the screen's available area and that each visible button lies
// wholly inside the window. Both are needed, since a button inside a window that runs off the
// screen could still not be clicked.
void expect_buttons_reachable(QWidget& window) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(window.frameGeometry()));
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // Hidden buttons, such as those of a panel that is not showing, have no place to check.
        if (!button->isVisibleTo(&window)) continue;
        SCOPED_TRACE(button->text().toStdString());
        // A button's position is relative to its own parent, so its corner is mapped to the
        // window's coordinates before the comparison.
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(in_window));
    }
}

TEST_F(ScriptDialogs, Screenshots) {
    // The pictures need windows on a display, so other platforms skip the test.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    auto* helper = open_helper("orders");
    ASSERT_TRUE(wait_for([&] { return helper->isVisible(); }));
    // Two steps in one script: order 3 is dropped first, then the remaining amounts are rounded,
    // so the picture shows a finished run.
    run(helper, "df = df[df['amount'].notna()]\ndf['amount'] = df['amount'].round()");
    expect_buttons_reachable(*helper);
    save_screenshot(*helper, "ai_helper.png");

    AiMergeDialog* merge = ui::_open_ai_merge(nullptr, merge_context("orders"));
    dialogs.push_back(merge);
    ASSERT_TRUE(wait_for([&] { return merge->isVisible(); }));
    router->push_reply("# CODE\nmerged = pd.merge(df_left, df_right, on='customer_id', how='left')");
    QTest::mouseClick(merge->run_button(), Qt::LeftButton);
    // Here the dialog really is on the screen, so plain visibility can be checked; the picture is
    // then taken with the code waiting for confirmation.
    ASSERT_TRUE(wait_for([&] { return merge->confirmation()->isVisible(); }));
    expect_buttons_reachable(*merge);
    save_screenshot(*merge, "ai_merge.png");
}

}  // namespace
