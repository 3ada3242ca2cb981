/*
 * Drives the swarm designer through its widgets, from the main window's sidebar button to the
 * nodes that end up in the graph, with a scripted router giving the model's replies. A test queues
 * a reply or a failure, clicks a button and waits for the status line, because the model call runs
 * on a background task. The checks then read the designer's boxes, the calls the router recorded,
 * and the graph, cabinet and history of the services. The fixture builds new services and a new
 * window for each test, and its teardown must free a held router before it waits for tasks.
 */
#include "ui/swarm/ui_build_swarm.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using support::json;
using ui::BuildSwarmWindow;
using ui::DrevantApp;
using ui_test::wait_for;

// CLOUD is put first and LOCAL third in the model options, so index 0 in a chooser picks the cloud
// model and index 2 the local one.
const std::string CLOUD = "gemini-2.5-flash";
const std::string LOCAL = "Local: llama3";

// A design as a model might fence it, for a cabinet holding "Report".
const char* FENCED_DESIGN = R"(Here is your workflow: ```json
{
  "description": "Read the report, then summarise it.",
  "data_sources": ["Report"],
  "workers": [
    {"title": "Section reader", "prompt": "List the sections of {{FILE:Report}}.", "cached_files": ["Report"]},
    {"title": "Summary writer", "prompt": "Summarise the sections.", "model_preference": "made-up-model"},
    {"prompt": "Check {{FILE:Appendix}}."}
  ],
  "connections": [["Report", 1], [1, 2], [2, 3], ["Appendix", 3], ["Section reader", 2]]
}
``` Let me know if you want changes.)";

// The main window over services that stay off the network, with a scripted
// model router installed in the hub.
class BuildSwarmFixture : public ::testing::Test {
  protected:
    // The data directory is set before the services are built, and the router goes in last because
    // it is installed in the brain those services own.
    void SetUp() override {
        dir = ui_test::fresh_dir("build_swarm");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        window = std::make_unique<DrevantApp>(*services);
        config::CLOUD_CREDENTIALS.set(true);  // the choosers as a signed-in user sees them
        config::MODEL_OPTIONS.set({CLOUD, "gemini-2.5-pro", LOCAL});
        config::ALL_MODEL_OPTIONS.set({CLOUD, "gemini-2.5-pro", LOCAL});
        use_router(std::make_shared<fakes::ScriptedRouter>("model", fakes::unreachable_cloud_client()));
        // The body holds three words, which the file list and the request to the model must both
        // report as "3 Words".
        services->cabinet().set("Report",
                                "<SourceDoc name='Report'>\n<Body>\nOne two three.\n</Body>\n</SourceDoc>");
        // A child entry of "Report". It counts towards the cabinet's size of 2, but must show up
        // neither in the designer's file list nor in the request.
        services->cabinet().set("Report > Page_1", "<Body>\nOne.\n</Body>");
    }
    // The order matters. A test that stops between hold() and its own release() leaves a call
    // blocked, and wait_all() would then wait on it, so the router is released first. The window
    // goes before the services because it was built on a reference to them.
    void TearDown() override {
        if (router) router->release();
        services->tasks().wait_all();
        window.reset();
        services.reset();
        config::reset_for_tests();
    }

    // The fixture keeps its own pointer so a test can go on queuing replies and reading calls
    // after the brain has the router. A second use_router() in a test therefore starts again with
    // an empty call record.
    void use_router(std::shared_ptr<fakes::ScriptedRouter> scripted) {
        router = std::move(scripted);
        services->brain().router.swap(router);
    }

    // The designer as the user opens it: the sidebar's button.
    BuildSwarmWindow& open_from_sidebar() {
        QPushButton* button = window->find_button(QStringLiteral("Build Swarm"));
        EXPECT_NE(button, nullptr);
        EXPECT_TRUE(button->isEnabled());
        // The designers are counted before and after the click to prove that the press opened
        // exactly one more; the last in the list is then taken as the new one.
        const auto before = designers();
        button->click();
        const auto after = designers();
        EXPECT_EQ(after.size(), before.size() + 1);
        BuildSwarmWindow* opened = after.back();
        // Replaces the follow-up question with the fixture's field. The field is read when the
        // designer asks, not here, so a test can change the answer between two presses of Refine.
        opened->ask_follow_up = [this](QWidget*) { return next_follow_up; };
        return *opened;
    }
    // The active windows may be of other kinds, so the cast keeps the designers alone, in the
    // order of the list.
    static std::vector<BuildSwarmWindow*> designers() {
        std::vector<BuildSwarmWindow*> out;
        for (ui::OrvexWindow* w : ui::OrvexWindow::_active_windows()) {
            if (auto* designer = dynamic_cast<BuildSwarmWindow*>(w)) out.push_back(designer);
        }
        return out;
    }
    static QString status(BuildSwarmWindow& designer) { return designer.status_line()->text(); }
    // Waits for the whole text to match, not just its start. Later checks depend on the finished
    // state, so callers wrap this in ASSERT_TRUE.
    static bool wait_for_status(BuildSwarmWindow& designer, const char* text) {
        return wait_for([&] { return status(designer) == QString::fromUtf8(text); });
    }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<DrevantApp> window;
    std::shared_ptr<fakes::ScriptedRouter> router;
    // The answer to the next follow-up question; nullopt stands for a cancelled question.
    std::optional<std::string> next_follow_up;
};

TEST_F(BuildSwarmFixture, TheSidebarOpensANewDesignerOnEveryPress) {
    BuildSwarmWindow& first = open_from_sidebar();
    BuildSwarmWindow& second = open_from_sidebar();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(first.windowTitle(), QStringLiteral("Build Swarm \u2014 Guided workflow design"));
    EXPECT_EQ(first.parentWidget(), window.get());
    EXPECT_EQ(first.use_case_box()->toPlainText().toStdString(), core::DESIGN_USE_CASE_PLACEHOLDER);
    ASSERT_EQ(first.model_choice()->count(), 3);
    EXPECT_EQ(first.model_choice()->currentText().toStdString(), CLOUD);
    // The design reference beside the test program is absent: the built-in text.
    EXPECT_EQ(first.design_doc(), core::BUILTIN_DESIGN_REFERENCE);

    // Only the root entry is listed.
    const auto labels = first.file_list()->findChildren<QLabel*>();
    // The search takes in every label inside the list, so a count of one also proves that "Report
    // > Page_1" has no row.
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("\U0001F4C4 Report\n   Structured Doc \u00B7 3 Words"));

    EXPECT_TRUE(first.warning_label()->text().isEmpty());
    // Index 2 is the local model. The warning must appear for it and go away again on the return
    // to the cloud model.
    first.model_choice()->setCurrentIndex(2);
    EXPECT_EQ(first.warning_label()->text().toStdString(), core::DESIGN_LOCAL_WARNING);
    first.model_choice()->setCurrentIndex(0);
    EXPECT_TRUE(first.warning_label()->text().isEmpty());
}

TEST_F(BuildSwarmFixture, ADesignedWorkflowIsPlacedOnTheCanvas) {
    BuildSwarmWindow& designer = open_from_sidebar();
    designer.use_case_box()->setPlainText(QStringLiteral("Summarise my report section by section."));
    // With the router held, the reply cannot arrive early, so the asking status and the empty box
    // can be checked without a race.
    router->hold();
    // This reply has prose around the fence, a model nobody offers, a worker without a title, and
    // connections given by number, by title and to an unknown source.
    router->push_reply(FENCED_DESIGN);
    designer.recommend_button()->click();
    // The call runs off the window thread: the window answers while it is held.
    EXPECT_EQ(status(designer).toStdString(), core::DESIGN_STATUS_ASKING);
    // Once the call has reached the router, pending window events are processed; the box must
    // still be empty, as no reply has been let through.
    router->wait_for_calls(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(designer.recommendation_box()->toPlainText().isEmpty());
    router->release();
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_READY));
    const QString box = designer.recommendation_box()->toPlainText();
    // The prose and the fence around the design are gone: the box holds just the JSON object, from
    // its first brace to its last.
    EXPECT_TRUE(box.startsWith(QLatin1Char('{')) && box.endsWith(QLatin1Char('}'))) << box.toStdString();

    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, CLOUD);
    const std::string request = calls[0].prompt_text();
    EXPECT_NE(request.find("  - \"Report\" (Structured Doc): 3 Words"), std::string::npos);
    EXPECT_EQ(request.find("Page_1"), std::string::npos);
    EXPECT_NE(request.find("USE CASE:\nSummarise my report section by section."), std::string::npos);

    // A worker placed beforehand takes id 1, so the design's own numbers cannot double as node
    // ids. Its data source becomes node 2 and its workers 1, 2 and 3 become nodes 3, 4 and 5.
    services->graph().add_worker("Already there", core::DEFAULT_WORKER_ICON, 0.0, 0.0);
    designer.apply_button()->click();
    EXPECT_EQ(status(designer).toStdString(), core::DESIGN_STATUS_APPLIED);

    const auto nodes = services->graph().nodes();
    // One worker from before, one data source and three designed workers make five; the data
    // source comes ahead of the designed workers.
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[1].type(), core::NODE_TYPE_DATA_SOURCE);
    EXPECT_EQ(nodes[1].title(), "Report");
    EXPECT_EQ(nodes[1].id(), 2);
    EXPECT_EQ(nodes[2].title(), "Section reader");
    // The first worker lists "Report" under cached_files, which puts its node in the deep cache
    // mode.
    EXPECT_EQ(nodes[2].data().context_mode(), core::CONTEXT_MODE_DEEP_CACHE);
    // "made-up-model" is not among the options, so the node gets the cloud model instead.
    EXPECT_EQ(nodes[3].data().model(), CLOUD);
    // The third worker has no title and is named after its position in the design.
    EXPECT_EQ(nodes[4].title(), "Step 3");
    // All on one spot (the canvas centre), one on top of the other.
    for (size_t i = 2; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].x(), nodes[1].x());
        EXPECT_EQ(nodes[i].y(), nodes[1].y());
    }
    std::vector<std::pair<core::NodeId, core::NodeId>> edges;
    for (const auto& edge : services->graph().connections()) edges.emplace_back(edge.source, edge.target);
    // Traced from the design: ["Report", 1] gives 2 to 3, [1, 2] gives 3 to 4 and [2, 3] gives 4
    // to 5. "Appendix" matches no node, so that pair adds nothing, and ["Section reader", 2] is 3
    // to 4 again, which is not added twice.
    EXPECT_EQ(edges, (std::vector<std::pair<core::NodeId, core::NodeId>>{{2, 3}, {3, 4}, {4, 5}}));
    // The connections re-checked the references: the appendix is not in the cabinet.
    EXPECT_EQ(services->graph().node(5)->status(), core::NODE_STATUS_ERROR);
    // Node 3 refers to "Report", which the cabinet holds, so its reference passes the same check.
    EXPECT_EQ(services->graph().node(3)->status(), core::NODE_STATUS_IDLE);
    // Nothing ran and the cabinet did not change.
    EXPECT_TRUE(services->history().history_snapshot().empty());
    EXPECT_EQ(services->cabinet().size(), 2u);
}

TEST_F(BuildSwarmFixture, WhatCannotBeAppliedSaysWhyInTheStatusLine) {
    BuildSwarmWindow& designer = open_from_sidebar();
    struct Case {
        const char* box;
        const char* status;  // its start
    };
    // Each row gets one stage further: an empty box, text without an object, an object broken by a
    // trailing comma, and valid JSON with a null endpoint. Only the last reaches the graph, adding
    // its one worker before the connection fails, hence one node at the end. Starts are compared
    // because the parser's own words may follow.
    const Case cases[] = {
        {"", "Cannot apply design: No design in the box."},
        {"I would suggest two workers.", "Cannot apply design: No JSON object found in the response."},
        {"{\"workers\": [{\"title\": \"A\"},]}", "Cannot apply design: Invalid JSON: "},
        {"{\"workers\": [{}], \"connections\": [[1, null]]}", "Apply failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        designer.recommendation_box()->setPlainText(QString::fromUtf8(c.box));
        designer.apply_button()->click();
        EXPECT_TRUE(status(designer).startsWith(QString::fromUtf8(c.status)))
            << status(designer).toStdString();
    }
    // The failed apply's worker stays on the canvas.
    EXPECT_EQ(services->graph().nodes().size(), 1u);
    EXPECT_EQ(prompter.count(), 0u);  // no dialogs
}

TEST_F(BuildSwarmFixture, RefineSendsTheBoxAsEditedAndTheFollowUp) {
    BuildSwarmWindow& designer = open_from_sidebar();
    // With nothing in the box, Refine stops at the status line and no call is made.
    designer.refine_button()->click();
    EXPECT_EQ(status(designer).toStdString(), core::DESIGN_STATUS_NO_DESIGN_TO_REFINE);

    // The design is typed in rather than received, so the request can only hold it if Refine reads
    // the box itself.
    designer.recommendation_box()->setPlainText(QStringLiteral("{\"workers\": [{\"title\": \"Mine\"}]}"));
    next_follow_up = std::nullopt;  // cancelled
    designer.refine_button()->click();
    EXPECT_TRUE(router->generate_calls().empty());
    next_follow_up = "add a writer";
    router->push_reply("{\"workers\": [{\"title\": \"Mine\"}, {\"title\": \"Writer\"}]}");
    designer.refine_button()->click();
    EXPECT_EQ(status(designer).toStdString(), core::DESIGN_STATUS_REFINING);
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_READY));
    EXPECT_EQ(designer.recommendation_box()->toPlainText(),
              QStringLiteral("{\"workers\": [{\"title\": \"Mine\"}, {\"title\": \"Writer\"}]}"));

    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The contents are a variant, and std::get throws if the request was not sent as a list of
    // turns.
    const auto& turns = std::get<std::vector<orvex::genai::Content>>(calls[0].contents);
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].role, "model");
    EXPECT_EQ(turns[1].role, "model");
    EXPECT_EQ(*turns[1].parts.at(0).text, "{\"workers\": [{\"title\": \"Mine\"}]}");
    EXPECT_EQ(turns[2].role, "user");
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // turn begins with this text.
    EXPECT_EQ(turns[2].parts.at(0).text->rfind("Refinement: add a writer\n\nAvailable data sources", 0), 0u);
}

TEST_F(BuildSwarmFixture, FailuresEndInTheStatusLine) {
    BuildSwarmWindow& designer = open_from_sidebar();
    // Blanks alone count as no use case.
    designer.use_case_box()->setPlainText(QStringLiteral("   "));
    designer.recommend_button()->click();
    EXPECT_EQ(status(designer).toStdString(), core::DESIGN_STATUS_NO_USE_CASE);

    designer.use_case_box()->setPlainText(QStringLiteral("Summarise"));
    // The failure's text must reach the status line unchanged behind "LLM error: ".
    router->push_failure("429 Too Many Requests. slow down");
    designer.recommend_button()->click();
    ASSERT_TRUE(wait_for_status(designer, "LLM error: 429 Too Many Requests. slow down"));
    EXPECT_TRUE(designer.recommendation_box()->toPlainText().isEmpty());

    // Prose fills the box; applying it says there is no design in it.
    router->push_reply("I cannot design that.");
    designer.recommend_button()->click();
    // A reply that holds no design still ends in the ready status, since the text is not judged
    // until it is applied.
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_READY));
    EXPECT_EQ(designer.recommendation_box()->toPlainText(), QStringLiteral("I cannot design that."));

    // No cloud client: only local models are asked.
    use_router(std::make_shared<fakes::ScriptedRouter>("local"));
    // The chooser still stands on the cloud model here, so the request ends before the router is
    // called.
    designer.recommend_button()->click();
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_OFFLINE));
    EXPECT_TRUE(router->generate_calls().empty());
    designer.model_choice()->setCurrentIndex(2);
    router->push_reply("{\"workers\": [{\"title\": \"Local step\", \"cached_files\": [\"Report\"]}]}");
    designer.recommend_button()->click();
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_READY));
    ASSERT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(router->generate_calls()[0].model, LOCAL);
    // The request for a local model carries an extra passage for this user.
    EXPECT_NE(router->generate_calls()[0].prompt_text().find("IMPORTANT for this user"), std::string::npos);
    designer.apply_button()->click();
    // "Report" is in the cabinet and the design asks to cache it, yet the node on the local model
    // ends up with no cached files.
    EXPECT_TRUE(services->graph().nodes().at(0).data().cached_files().empty());
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(BuildSwarmFixture, AReplyAfterTheWindowClosedIsDropped) {
    // QPointer turns null when Qt destroys the window, which shows that the window is really gone
    // before the reply is let through.
    QPointer<BuildSwarmWindow> designer = &open_from_sidebar();
    designer->use_case_box()->setPlainText(QStringLiteral("Summarise"));
    router->hold();
    designer->recommend_button()->click();
    router->wait_for_calls(1);
    designer->close_animate();
    ASSERT_TRUE(wait_for([&] { return designer.isNull(); }));
    router->release();
    // The task ends first, then the events it may have posted to the window thread are processed,
    // so a late reply would have its chance to act before the graph is checked.
    services->tasks().wait_all();
    QCoreApplication::processEvents();
    EXPECT_TRUE(services->graph().nodes().empty());
}

TEST_F(BuildSwarmFixture, TheDesignReferenceFileIsSentUnchanged) {
    testkit::TempDir folder("swarm_reference");
    const std::string path = (folder.path() / "DREVANT_DESIGN.md").string();
    // Binary mode keeps the bytes as written, so the text can be compared exactly.
    std::ofstream(path, std::ios::binary) << "OUR REFERENCE \u00B7 {{FILE:name}}";
    // Built directly, not from the sidebar, to pass in the reference path. The main window is its
    // parent and deletes it.
    auto* designer = new BuildSwarmWindow(window.get(), *services, window->node_editor, {}, path);
    EXPECT_EQ(designer->design_doc(), "OUR REFERENCE \u00B7 {{FILE:name}}");
    // No use case was typed; the box's initial text is enough for the request to go out.
    designer->recommend_button()->click();
    router->wait_for_calls(1);
    EXPECT_NE(router->generate_calls()[0].prompt_text().find(
                  "--- DESIGN REFERENCE ---\nOUR REFERENCE \u00B7 {{FILE:name}}\n--- END REFERENCE ---"),
              std::string::npos);
}

// ---- under a real display -------------------------------------------------------------------

// The designer with its recommendation, then the canvas with the design placed
// (as applied: every node on the centre), then the same nodes drawn apart.
TEST_F(BuildSwarmFixture, ScreenshotOfADesignedWorkflow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    BuildSwarmWindow& designer = open_from_sidebar();
    ASSERT_TRUE(wait_for([&] { return designer.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&designer));
    designer.use_case_box()->setPlainText(QStringLiteral("Summarise my report section by section."));
    router->push_reply(FENCED_DESIGN);
    designer.recommend_button()->click();
    ASSERT_TRUE(wait_for_status(designer, core::DESIGN_STATUS_READY));
    designer.raise();
    ui_test::save_screenshot(designer, "build_swarm.png");

    designer.apply_button()->click();
    window->raise();
    window->activateWindow();
    // Hidden so that it does not cover the canvas in the next picture.
    designer.hide();
    ui_test::save_screenshot(*window, "build_swarm_placed.png");

    const double spots[][2] = {{40, 220}, {330, 70}, {620, 220}, {880, 380}};
    auto& graph = services->graph();
    const auto nodes = graph.nodes();
    // Must stop the test on a mismatch: the loop below takes one entry of spots for each node, and
    // there are four.
    ASSERT_EQ(nodes.size(), 4u);
    // The world position of the view's top left corner. Adding the spots to it keeps the nodes in
    // view wherever the canvas stands.
    const auto origin = graph.screen_to_world(0, 0);
    for (size_t i = 0; i < nodes.size(); ++i)
        graph.move_node(nodes[i].id(), origin.first + spots[i][0], origin.second + spots[i][1]);
    ui_test::save_screenshot(*window, "build_swarm_workflow.png");
}

// At 1280x800 the designer fits the screen and every button can be reached.
TEST_F(BuildSwarmFixture, ButtonsReachableOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The checks below are about this exact size, so any other available area skips the test.
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    BuildSwarmWindow& designer = open_from_sidebar();
    ASSERT_TRUE(wait_for([&] { return designer.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&designer));
    QTest::qWait(150);
    // The frame geometry includes the title bar and borders, so the whole decorated window must
    // fit.
    EXPECT_TRUE(available.contains(designer.frameGeometry()))
        << designer.frameGeometry().width() << "x" << designer.frameGeometry().height();
    ui_test::expect_buttons_reachable(designer);
    ui_test::save_screenshot(designer, "build_swarm_1280x800.png");
}

}  // namespace
