/*
 * Drives the real main window with mouse clicks and checks what the run history, the workspace
 * state and the scripted prompter hold afterwards. The review tests start a three-step plan whose
 * middle step blocks the run until its window is approved, stopped, closed, or dropped because the
 * run was cancelled or the workspace reloaded. Their order matters: open() builds the services,
 * start_plan() starts the run, and wait_for_runs() lets it end before its final entries are read.
 * The remaining tests cover the safety dialog, the cost estimate and a screenshot on a real
 * display.
 */
#include "core/base/safety_settings.h"
#include "core/run/node_executor.h"
#include "support/json_io.h"
#include "ui/kit/theme.h"
#include "ui/monitor_fixture.h"
#include "ui/preferences/global_safety_dialog.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>

#include <fstream>

namespace {

using fakes::ScriptedPrompter;
using support::json;
using ui_test::MonitorFixture;
using ui_test::wait_for;

class ReviewWindowFixture : public MonitorFixture {
  protected:
    // Starts the plan and waits for its review window.
    ui::ReviewWindow* start_plan() {
        // Adds three new nodes on each call and points first, review and after at them, so the ids
        // used by later checks belong to the latest plan.
        plan_with_review();
        // A plan that did not start yields an empty id, which the next line reports. The window
        // wait then ends with null, so callers assert on the pointer before using it.
        run_id = services->run_plan().value_or("");
        EXPECT_FALSE(run_id.empty());
        return wait_for_review();
    }
    std::string entry_output(long long id) {
        auto run = run_record(run_id);
        const core::RunNodeEntry* e = run ? entry(*run, id) : nullptr;
        return e ? e->output : "<none>";
    }
    std::string entry_status(long long id) {
        auto run = run_record(run_id);
        const core::RunNodeEntry* e = run ? entry(*run, id) : nullptr;
        return e ? e->status : "<none>";
    }
    // Set by start_plan() and read by the two entry helpers; a second start overwrites it, and the
    // helpers then look at the new run.
    std::string run_id;
};

// The run thread waits on the window; the approved, edited text flows on.
TEST_F(ReviewWindowFixture, ApprovingAnEditedTextLetsTheRunGoOn) {
    open();
    ui::ReviewWindow* window = start_plan();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Review: Review"));
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->heading->text(), QString::fromUtf8("\u23F8 EXECUTION PAUSED"));
    // Shown with its "&", not as a shortcut mark.
    EXPECT_EQ(window->approve_button->text(), QString::fromUtf8("\u2705 Approve && Continue"));
    EXPECT_EQ(window->stop_button->text(), QString::fromUtf8("\U0001F6D1 Stop Run"));
    // The header carries the id of the node feeding the review, and the body is the fixture's
    // model reply built from that node's title. With id 1 the text is "--- INPUT FROM NODE 1 ---"
    // and then "out(Drafter)".
    EXPECT_EQ(window->text_area->toPlainText(),
              QStringLiteral("--- INPUT FROM NODE %1 ---\nout(Drafter)").arg(first));
    EXPECT_EQ(entry_status(review), "waiting");
    EXPECT_EQ(services->graph().node(review)->status(), "waiting");

    // The padding is deliberate: the leading spaces and trailing newlines must be gone from the
    // stored output, leaving "Checked draft".
    window->text_area->setPlainText(QStringLiteral("  Checked draft\n\n"));
    QTest::mouseClick(window->approve_button, Qt::LeftButton);
    // The click only hands over the decision, and the rest of the plan runs on the run thread.
    // Reading the entries before it ends could still find the publisher unfinished.
    services->scheduler()->wait_for_runs();
    EXPECT_EQ(entry_output(review), "Checked draft");
    EXPECT_EQ(entry_status(review), "done");
    EXPECT_EQ(entry_status(after), "done");
    EXPECT_EQ(services->runtime_results().get(review), "Checked draft");
    EXPECT_EQ(run_record(run_id)->status, "completed");
    EXPECT_TRUE(wait_for([] { return review_windows().empty(); }));
}

TEST_F(ReviewWindowFixture, StopButtonStopsTheRun) {
    open();
    ui::ReviewWindow* window = start_plan();
    ASSERT_NE(window, nullptr);
    QTest::mouseClick(window->stop_button, Qt::LeftButton);
    services->scheduler()->wait_for_runs();
    EXPECT_EQ(entry_status(review), "cancelled");
    EXPECT_EQ(entry_output(review), core::REVIEW_STOPPED);
    // The step behind the review must not have started, so it keeps its initial status and is not
    // marked cancelled.
    EXPECT_EQ(entry_status(after), "pending");
    // Needs no polling, because a window with a decision is left out of the list even while the
    // widget still exists.
    EXPECT_TRUE(review_windows().empty());
}

// Closing by the frame asks; no keeps the window and the run waiting, yes stops.
TEST_F(ReviewWindowFixture, ClosingByTheFrameAsksFirst) {
    open();
    ui::ReviewWindow* window = start_plan();
    ASSERT_NE(window, nullptr);
    // The window is destroyed later in this test. The guard turns null at that moment, where the
    // raw pointer would dangle.
    QPointer<ui::ReviewWindow> guard(window);
    // The frame the user clicks belongs to a window on screen: it fades in a moment after it is made.
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    // Overrides the fixture's default answer, which is yes.
    prompter.answer(false);
    window->close();
    // Nothing is expected to happen, so there is no condition to poll for. The pause runs the
    // event loop long enough for an unwanted close to show up.
    QTest::qWait(50);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(entry_status(review), "waiting");
    auto asked = prompter.calls_of(ScriptedPrompter::Kind::Question);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().title, "Stop Execution?");
    EXPECT_EQ(asked.back().message, "Closing this window will stop the workflow. Continue?");

    prompter.answer(true);
    window->close();
    services->scheduler()->wait_for_runs();
    EXPECT_EQ(entry_output(review), core::REVIEW_STOPPED);
    EXPECT_TRUE(wait_for([&] { return guard.isNull(); }));
}

// STOP RUN in the monitor and a reload both close the window; a run that has
// ended takes no decision.
TEST_F(ReviewWindowFixture, AWindowWhoseRunWasCancelledClosesItself) {
    open();
    ui::ReviewWindow* window = start_plan();
    ASSERT_NE(window, nullptr);
    QPointer<ui::ReviewWindow> guard(window);
    ASSERT_TRUE(wait_for([&] { return monitor().isVisible(); }));
    // Refreshed by hand so that the stop button reflects the waiting run now; a click on a
    // disabled button would do nothing.
    monitor().auto_refresh();
    ASSERT_TRUE(monitor().stop_button->isEnabled());
    QTest::mouseClick(monitor().stop_button, Qt::LeftButton);
    services->scheduler()->wait_for_runs();
    EXPECT_TRUE(wait_for([&] { return guard.isNull(); }));
    EXPECT_EQ(entry_output(review), core::REVIEW_STOPPED);
    EXPECT_EQ(run_record(run_id)->status, "cancelled");

    // A reload (project load, New Project) lets a waiting run go as well.
    ui::ReviewWindow* second = start_plan();
    // The second start added three more nodes, so review and run_id now refer to the new plan and
    // its run.
    ASSERT_NE(second, nullptr);
    QPointer<ui::ReviewWindow> second_guard(second);
    services->workspace_state().reload_workspace();
    services->scheduler()->wait_for_runs();
    EXPECT_TRUE(wait_for([&] { return second_guard.isNull(); }));
}

TEST_F(ReviewWindowFixture, SafetyDialogReplacesTheProjectMap) {
    open();
    // Sets one category of four, so the dialog has to fill in the other three itself; they show
    // BLOCK_NONE below.
    services->workspace_state().set_global_safety_settings(
        json{{"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"}});
    QPushButton* opener = app->find_button(QString::fromUtf8("\U0001F6E1\uFE0F Safety"));
    ASSERT_NE(opener, nullptr);
    QTest::mouseClick(opener, Qt::LeftButton);
    QPointer<ui::GlobalSafetyDialog> dialog = app->safety_dialog;
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Global Safety Settings"));
    EXPECT_EQ(dialog->minimumSize(), QSize(500, 350));
    // Fatal on failure, because the boxes are indexed up to 3 further down.
    ASSERT_EQ(dialog->boxes.size(), 4u);
    std::vector<QString> shown;
    for (QComboBox* box : dialog->boxes) shown.push_back(box->currentText());
    EXPECT_EQ(shown, (std::vector<QString>{"BLOCK_NONE", "BLOCK_ONLY_HIGH", "BLOCK_NONE", "BLOCK_NONE"}));
    QStringList offered;
    for (int i = 0; i < dialog->boxes[0]->count(); ++i) offered << dialog->boxes[0]->itemText(i);
    EXPECT_EQ(offered, (QStringList{"BLOCK_NONE", "BLOCK_LOW_AND_ABOVE", "BLOCK_MEDIUM_AND_ABOVE",
                                    "BLOCK_ONLY_HIGH"}));

    // Pressing the button again raises the same dialog.
    QTest::mouseClick(opener, Qt::LeftButton);
    EXPECT_EQ(app->safety_dialog, dialog);

    dialog->boxes[0]->setCurrentText(QStringLiteral("BLOCK_LOW_AND_ABOVE"));
    // This text is not among the four offered values. A combo box takes such text only when it is
    // editable, so this also proves that free input is possible.
    dialog->boxes[3]->setCurrentText(QStringLiteral("whatever I typed"));
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    const json expected = {{"HARM_CATEGORY_HARASSMENT", "BLOCK_LOW_AND_ABOVE"},
                           {"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"},
                           {"HARM_CATEGORY_SEXUALLY_EXPLICIT", "BLOCK_NONE"},
                           {"HARM_CATEGORY_DANGEROUS_CONTENT", "whatever I typed"}};
    // Box 1 was not touched and keeps BLOCK_ONLY_HIGH. The map held one key before the save and
    // holds four after it.
    EXPECT_EQ(services->workspace_state().global_safety_settings(), expected);
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));

    // Saved with the workspace state; the worker step gets the map.
    ASSERT_TRUE(services->save_state());
    json state;
    std::ifstream(dir / "orvex_state.json") >> state;
    EXPECT_EQ(state["global_safety"], expected);
    EXPECT_EQ(services->execution().safety_defaults(), expected);
}

TEST_F(ReviewWindowFixture, ClosingTheSafetyDialogByItsFrameChangesNothing) {
    open();
    app->open_global_safety();
    QPointer<ui::GlobalSafetyDialog> dialog = app->safety_dialog;
    ASSERT_TRUE(dialog);
    // The change stays in the box: without a save the workspace must still hold the defaults.
    dialog->boxes[1]->setCurrentText(QStringLiteral("BLOCK_ONLY_HIGH"));
    dialog->close();
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
    EXPECT_EQ(services->workspace_state().global_safety_settings(), core::default_safety_settings());
}

TEST_F(ReviewWindowFixture, EstimateCostSumsTheRecordedUsage) {
    open();
    QPushButton* button = app->find_button(QStringLiteral("Estimate Cost"));
    ASSERT_NE(button, nullptr);
    const std::string run = history().start_new_run("Test");
    history().register_nodes({core::NodeRef{1, "W"}}, run);
    orvex::UsageRecord usage{"gemini-2.5-flash"};
    usage.elapsed_seconds = 2.0;
    usage.estimated_input_tokens = 40;
    usage.estimated_output_tokens = 10;
    // One finished call with 40 tokens in, 10 out and 2.0 seconds. The average in the expected
    // message is therefore 2.0 / 1 = 2.00 s per call.
    history().update_node_output(1, "ok", core::NODE_DONE, json(), usage, run);
    // The canvas is still empty here, so this click must report missing workers although usage is
    // already recorded. The click after add_worker gets the estimate.
    QTest::mouseClick(button, Qt::LeftButton);
    services->graph().add_worker("W", core::DEFAULT_WORKER_ICON);
    QTest::mouseClick(button, Qt::LeftButton);
    auto infos = prompter.calls_of(ScriptedPrompter::Kind::Info);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].title, "Estimate Cost");
    EXPECT_EQ(infos[0].message, "No workers on the canvas.");
    EXPECT_EQ(infos[1].message,
              "Estimated usage from recent runs:\n\n"
              "- gemini-2.5-flash: 1 call(s), ~40 in tokens, ~10 out tokens, ~2.0s total (~2.00s/call)");
}

// ---- under a real display ---------------------------------------------------------------

TEST_F(ReviewWindowFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    open();
    // The steps of start_plan() are spelled out here because the rename has to come between
    // building the plan and running it.
    plan_with_review();
    services->graph().update_node(first, [](core::NodeRecord& node) { node.set_title("Quarterly summary"); });
    run_id = services->run_plan().value_or("");
    ui::ReviewWindow* window = wait_for_review();
    ASSERT_NE(window, nullptr);
    window->text_area->setPlainText(
        QStringLiteral("--- INPUT FROM NODE 1 ---\nRevenue rose 12% in the third quarter, led by the\n"
                       "northern region. Costs held steady.\n\n--- INPUT FROM NODE 2 ---\n"
                       "Risks: supplier delays in October."));
    window->raise();
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    // The available area leaves out panels and docks, and the frame geometry includes the title
    // bar, so the whole decorated window must fit.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()));
    ui_test::save_screenshot(*window, "review_window.png");
    // Ends the wait of the run thread, so the fixture is not torn down with a run still paused.
    QTest::mouseClick(window->approve_button, Qt::LeftButton);
    services->scheduler()->wait_for_runs();
}

}  // namespace
