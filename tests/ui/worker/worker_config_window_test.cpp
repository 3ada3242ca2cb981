/*
 * Drives the worker configuration window as a user would, over application services kept off the
 * network, and checks both what it shows and what it stores in the graph. A typical test fills the
 * cabinet, adds a worker with JSON data, opens the window with a double-click, works its widgets
 * and reads the node back through data_of(). Test runs reach the fixture's model_call, which
 * records each request and answers with the node's title, while Auto-Improve and pattern
 * suggestions go to a scripted router. Much of the work ends in the event loop, so results are
 * awaited before they are checked.
 */
#include "ui/worker/ui_worker_config.h"

#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/json_io.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/worker/cache_manager_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
using support::json;
using ui::WorkerConfigWindow;
using ui_test::wait_for;

// Builds a cabinet table with the header name|age and data_lines rows below it: p0|0, p1|1 and so
// on. The header is not part of the count, so table_entry(6) has seven lines and gives 6 one-row
// chunks when the header is skipped, 7 when it is sent. Many estimates below depend on that
// difference.
std::string table_entry(int data_lines) {
    std::string t = "<SourceTable name='t'>\nname|age\n";
    for (int i = 0; i < data_lines; ++i) t += "p" + std::to_string(i) + "|" + std::to_string(i) + "\n";
    return t + "</SourceTable>";
}

// The main window over services that stay off the network; model steps answer
// at once, Auto-Improve and the pattern suggestion through a scripted router.
// The model choosers start as for a signed-in user.
class WorkerWindowFixture : public ::testing::Test {
  protected:
    // The data folder and the model list are set before the services and the window are built on
    // them; the signed-in state and the scripted router are put in once both exist.
    void SetUp() override {
        dir = ui_test::fresh_dir("worker_window");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        // The tests choose from these names. The first is what a worker without a stored model is
        // saved with, and the "Local: " entry is the one that turns the cache buttons off.
        config::MODEL_OPTIONS.set({"gemini-2.5-pro", "gemini-2.5-flash", "Local: llama3"});
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        options.history_save_delay = std::chrono::milliseconds(5);
        // Answers each model step at once with its node title, so a test can tell from the output
        // which node or sub-agent was asked. Steps may run off the test thread, so the request
        // list is guarded by the mutex, and the lock is released before the answer is built.
        options.model_call = [this](const core::ModelRequest& request) {
            {
                std::lock_guard lock(requests_mutex);
                requests.push_back(request);
            }
            return orvex::WorkResult{"out(" + request.node_title + ")", orvex::UsageRecord{request.model},
                                     false};
        };
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        config::CLOUD_CREDENTIALS.set(true);  // the choosers as a signed-in user sees them
        services->set_connected(true);
        router = std::make_shared<fakes::ScriptedRouter>();
        // Only the brain's router is exchanged: its requests appear in generate_calls() and take
        // their answers from the replies a test pushes.
        services->brain().router.swap(router);
    }
    // The window was built over the services, so it goes before them. The dictionary and the
    // config are set through global calls and would otherwise carry one test's choices into the
    // next.
    void TearDown() override {
        app.reset();
        services.reset();
        core::SpellChecker::set_dictionary("");
        config::reset_for_tests();
    }

    core::GraphModel& graph() { return services->graph(); }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }

    // Adds the worker straight to the graph and returns its id. Tests with several nodes place
    // them well apart, because open() double-clicks a point on the card and must not hit a
    // neighbour.
    core::NodeId worker(const std::string& title, const json& data = json::object(), double x = 100,
                        double y = 100) {
        return graph().add_worker(title, core::DEFAULT_WORKER_ICON, x, y, core::NodeData(data)).id();
    }
    // Opens the window as the user does: a double-click on the worker's card.
    WorkerConfigWindow& open(core::NodeId id) {
        // Pending events are handled first, so that the canvas has caught up with nodes just added
        // to the graph when the click comes.
        QCoreApplication::processEvents();
        const auto record = graph().node(id);
        // The click goes 40 units right of and below the node's position, inside its card. The
        // point is converted from world to screen coordinates, so it holds at whatever zoom and
        // scroll the canvas has.
        const auto [sx, sy] = graph().world_to_screen(record->x() + 40, record->y() + 40);
        QTest::mouseDClick(app->node_editor->viewport(), Qt::LeftButton, {},
                           QPoint(static_cast<int>(sx), static_cast<int>(sy)));
        // These are EXPECT checks because gtest's ASSERT macros return without a value, which a
        // method returning a reference does not allow.
        EXPECT_TRUE(app->open_config_windows.count(id));
        WorkerConfigWindow* window = app->open_config_windows[id];
        EXPECT_NE(window, nullptr);
        // Part of the window is filled in after it has been created. Waiting here lets the tests
        // read rows and fields as soon as they have the window.
        EXPECT_TRUE(wait_for([&] { return window->deferred_init_done(); }));
        return *window;
    }
    // Returns a copy of what the graph holds at the time of the call, so it shows saved values and
    // not edits that are still only in the widgets.
    core::NodeData data_of(core::NodeId id) { return graph().node(id)->data(); }
    // The key is the cabinet key for a file, or "Node:" and the id for a connected node. Returns
    // null when the list has no such row, as for a file in a closed folder. A mode other than
    // "inject" and "rag" gives the cache button.
    QPushButton* row_button(WorkerConfigWindow& window, const std::string& key, const std::string& mode) {
        const auto& rows = window.row_widgets();
        auto it = rows.find(key);
        if (it == rows.end()) return nullptr;
        return mode == "inject" ? it->second.btn_inj
               : mode == "rag"  ? it->second.btn_rag
                                : it->second.btn_cache;
    }
    // The colour is read from a property of the button, so tests can compare it without taking a
    // style sheet apart.
    QString colour(QPushButton* button) { return button->property(ui::BUTTON_COLOUR_PROPERTY).toString(); }
    QString prompt(WorkerConfigWindow& window) { return window.prompt_editor->toPlainText(); }
    // The label follows an edit with a delay, so the exact text is awaited, and a timeout prints
    // what the label said last. It returns as soon as the text matches, so the expected text
    // should differ from the one shown before the edit.
    void wait_estimate(WorkerConfigWindow& window, const QString& text) {
        EXPECT_TRUE(wait_for([&] { return window.estimate_label->text() == text; }))
            << window.estimate_label->text().toStdString();
    }

    // Copies the list under the lock, so a caller can go through it without holding up steps that
    // still add to it.
    std::vector<core::ModelRequest> model_requests() {
        std::lock_guard lock(requests_mutex);
        return requests;
    }

    // Members are destroyed from the last to the first: the window, the services, then the router,
    // the prompter and the request list. Keep this order, because the callbacks given to the
    // services use the members above them.
    fs::path dir;
    std::mutex requests_mutex;
    std::vector<core::ModelRequest> requests;  // the model steps run, in order
    fakes::ScriptedPrompter prompter;
    std::shared_ptr<fakes::ScriptedRouter> router;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- opening and closing ------------------------------------------------------------------

TEST_F(WorkerWindowFixture, DoubleClickOpensOneWindowPerWorkerAndNoneForOtherNodes) {
    const core::NodeId id = worker("Analyst", {{"model", "gemini-2.5-flash"}});
    WorkerConfigWindow& window = open(id);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Configure: Analyst"));
    EXPECT_EQ(window.minimumSize().width(), ui::WORKER_CONFIG_MIN_WIDTH);
    EXPECT_EQ(window.name_entry->text(), QStringLiteral("Analyst"));
    EXPECT_EQ(window.model_menu->currentText(), QStringLiteral("gemini-2.5-flash"));
    EXPECT_EQ(window.tabs->tabText(0), QStringLiteral("Instruction"));
    EXPECT_EQ(window.tabs->tabText(1), QStringLiteral("Safety Settings"));
    EXPECT_EQ(window.tabs->tabText(2), QStringLiteral("Test Output"));
    EXPECT_TRUE(window.safety_default->isChecked());
    // The category lists exist from the start but stay disabled while the default safety settings
    // are chosen.
    EXPECT_FALSE(window.safety_menus.at("HARM_CATEGORY_HARASSMENT")->isEnabled());
    EXPECT_FALSE(window.undo_button->isEnabled());
    // "⚙" opens the project's context-cache manager.
    ASSERT_TRUE(window.cache_manager_button->isEnabled());
    QTest::mouseClick(window.cache_manager_button, Qt::LeftButton);
    // The manager is a window of its own and not part of this one, so it is looked for by type
    // among the open windows.
    EXPECT_TRUE(wait_for([] {
        for (ui::OrvexWindow* open_window : ui::OrvexWindow::_active_windows()) {
            if (qobject_cast<ui::CacheManagerWindow*>(open_window)) return true;
        }
        return false;
    }));

    EXPECT_EQ(&open(id), &window) << "a second double-click shows the same window";
    EXPECT_EQ(app->open_config_windows.size(), 1u);

    // A review step has no configuration window. It is moved to 500,300 so that the click at
    // 540,340, again 40 units in, lands on its card and not on the worker's at 100,100.
    const core::NodeId review = services->add_review_step().id();
    graph().move_node(review, 500, 300);
    QCoreApplication::processEvents();
    const auto [sx, sy] = graph().world_to_screen(540, 340);
    QTest::mouseDClick(app->node_editor->viewport(), Qt::LeftButton, {}, QPoint(int(sx), int(sy)));
    EXPECT_EQ(app->open_config_windows.count(review), 0u);
}

// Opening and saving must not change the prompt. The text holds what an editor widget could alter:
// a wrapped tag, trailing blank lines, accented letters and an emoji that takes two UTF-16 units.
// Three rounds also catch a change that builds up with each save.
TEST_F(WorkerWindowFixture, SaveWithoutEditsLeavesThePromptAsItWas) {
    cabinet().set("report", "<SourceFile>r</SourceFile>");
    const std::string text =
        "Read\n<cv>\n{{FILE:report}}\n</cv>\n\u00e9t\u00e9 \U0001F600 {{RAG:NODE:4}}\n\n";
    const core::NodeId id = worker("Analyst", {{"prompt", text}, {"custom_key", "kept"}});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        WorkerConfigWindow& window = open(id);
        window.save_button->click();
        EXPECT_TRUE(wait_for([&] { return app->open_config_windows.empty(); }));
        EXPECT_EQ(data_of(id).prompt(), text);
    }
    const core::NodeData data = data_of(id);
    // A key the window does not know survives the save. Fields the node did not have are written
    // with the values the window showed for them: the first listed model, the Standard context
    // mode, null safety settings and the row strategy.
    EXPECT_EQ(data.to_json().at("custom_key"), "kept");
    EXPECT_EQ(data.model(), "gemini-2.5-pro");
    EXPECT_EQ(data.context_mode(), "Standard");
    EXPECT_TRUE(data.to_json().at("safety_settings").is_null());
    EXPECT_EQ(data.to_json().at("batch_config").at("strategy"), "Rows (Table)");
    EXPECT_TRUE(graph().node(id)->config_geometry().has_value());
}

TEST_F(WorkerWindowFixture, CloseWithoutSavingKeepsOnlyThePlace) {
    const core::NodeId id = worker("Analyst", {{"prompt", "old"}});
    WorkerConfigWindow& window = open(id);
    window.name_entry->setText(QStringLiteral("Renamed"));
    window.prompt_editor->setPlainText(QStringLiteral("new"));
    window.close();  // the window manager's button
    EXPECT_TRUE(wait_for([&] { return app->open_config_windows.empty(); }));
    EXPECT_EQ(graph().node(id)->title(), "Analyst");
    EXPECT_EQ(data_of(id).prompt(), "old");
    // The edits to title and prompt are dropped, but the window's position and size are still
    // written to the node. The check for a value is an ASSERT because the next line dereferences
    // it.
    const auto geometry = graph().node(id)->config_geometry();
    ASSERT_TRUE(geometry.has_value());
    EXPECT_TRUE(ui::parse_geometry(*geometry).has_value()) << *geometry;
}

TEST_F(WorkerWindowFixture, UnlistedModelIsShownUntilADiscoveryDropsIt) {
    const core::NodeId id =
        worker("Analyst", {{"model", "retired"}, {"frame_instruction_for_model", "gone"}});
    WorkerConfigWindow& window = open(id);
    // The stored model stays selected although the list does not have it, so merely opening the
    // window does not give the worker another model. The frame chooser treats its unlisted model
    // differently and falls back to Off.
    EXPECT_EQ(window.model_menu->currentText(), QStringLiteral("retired"));
    EXPECT_EQ(window.frame_menu->currentText(), QStringLiteral("Off"));
    // The new list alone is not enough: propagate_model_update() announces it to open windows. The
    // window then drops "retired" and selects the first entry, and a count of 2 shows that the old
    // name was not kept as an extra one.
    config::MODEL_OPTIONS.set({"gemini-2.5-flash", "Local: llama3"});
    model_discovery::propagate_model_update();
    EXPECT_TRUE(
        wait_for([&] { return window.model_menu->currentText() == QStringLiteral("gemini-2.5-flash"); }));
    EXPECT_EQ(window.model_menu->count(), 2);
    EXPECT_EQ(window.auto_improve_menu->currentText(), QStringLiteral("gemini-2.5-flash"));
}

// ---- data sources and tags ---------------------------------------------------------------

// 💉, 📑 and 🧠 are shown whole: each row button is as large as its label needs.
// The "Model:" hover help goes when the chooser's drop-down opens, at a click
// elsewhere in the window and when the focus moves.
TEST_F(WorkerWindowFixture, ModelHoverHelpClosesWhenItsDropDownOpensOnAClickAndOnAFocusChange) {
    // Without a delay the help opens as soon as the event loop gets to it, so the cases need no
    // real hovering time.
    config::TOOLTIP_DELAY_MS.set(0);
    WorkerConfigWindow& window = open(worker("Analyst"));
    // Qt gives a widget the keyboard focus only in the active window, and the last case depends on
    // a real focus change.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QComboBox* chooser = window.model_menu;
    auto* help = chooser->findChild<ui::HoverHelp*>();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(help->text().startsWith(QStringLiteral("AI model used for this worker.")));
    // Sends the enter event straight to the chooser, so the position of the real mouse pointer
    // plays no part.
    auto hover = [&] {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), chooser->mapToGlobal(QPointF(5, 5)));
        QCoreApplication::sendEvent(chooser, &enter);
    };
    // One action that must close the help; the text names the case when a check fails.
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"the drop-down opens", [&] { QTest::keyClick(chooser, Qt::Key_F4); }},
        {"a click elsewhere",
         [&] { QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(4, window.height() - 4)); }},
        {"the focus moves",
         [&] {
             // The target is whichever of the two fields does not have the focus, since setting it
             // on the field that already has it would change nothing. The casts give both branches
             // the same pointer type.
             QWidget* other = QApplication::focusWidget() == window.name_entry
                                  ? static_cast<QWidget*>(window.prompt_editor)
                                  : static_cast<QWidget*>(window.name_entry);
             other->setFocus(Qt::TabFocusReason);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hover();
        ASSERT_TRUE(wait_for([&] { return help->help_window() != nullptr; }));
        // help_window() must be null right after the action, while the widget itself may be
        // deleted a little later. The guarded pointer lets the test follow that second step.
        QPointer<QWidget> shown = help->help_window();
        c.act();
        EXPECT_EQ(help->help_window(), nullptr);
        EXPECT_TRUE(wait_for([&] { return shown.isNull(); }));
        // The first case leaves the drop-down open, and an open popup would take the input meant
        // for the next case. Without an open popup the call does nothing.
        chooser->hidePopup();
    }
}

TEST_F(WorkerWindowFixture, RowButtonsShowTheirWholeEmoji) {
    cabinet().set("Sales Q3", table_entry(3));
    WorkerConfigWindow& window = open(worker("Analyst"));
    // The layout has given the buttons their real sizes once the window is exposed. A button
    // smaller than its size hint would cut off its label.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const char* mode : {"inject", "rag", "cache"}) {
        SCOPED_TRACE(mode);
        QPushButton* button = row_button(window, "Sales Q3", mode);
        ASSERT_NE(button, nullptr);
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->width();
        EXPECT_GE(button->height(), button->sizeHint().height()) << button->height();
    }
}

TEST_F(WorkerWindowFixture, RowButtonsPutInAndTakeOutWholeBlocks) {
    cabinet().set("cv", "<SourceFile>cv</SourceFile>");
    const core::NodeId source = worker("Reader", json::object(), 100, 100);
    const core::NodeId untitled = worker("", json::object(), 100, 400);
    const core::NodeId id = worker("Analyst", {{"prompt", "Go"}}, 500, 100);
    // The connections are what put the two nodes in the Analyst's source list, under "Node:" and
    // their ids.
    graph().add_connection(source, id, core::PORT_RIGHT);
    graph().add_connection(untitled, id, core::PORT_RIGHT);
    WorkerConfigWindow& window = open(id);
    ASSERT_NE(row_button(window, "cv", "inject"), nullptr);
    ASSERT_NE(row_button(window, "Node:" + std::to_string(source), "inject"), nullptr);
    // A node without a title is labelled with its id instead.
    EXPECT_EQ(window.row_widgets().at("Node:" + std::to_string(untitled)).full_label,
              QString::fromUtf8("\U0001F517 Node ") + QString::number(untitled));

    // The hyphen and the exclamation mark are dropped, so the blocks below are wrapped in mytag.
    window.custom_tag_entry->setText(QStringLiteral("my-tag!"));
    // Blocks go in at the cursor, so it is put behind "Go" to make the expected text certain.
    QTextCursor end = window.prompt_editor->textCursor();
    end.movePosition(QTextCursor::End);
    window.prompt_editor->setTextCursor(end);
    row_button(window, "cv", "inject")->click();
    EXPECT_EQ(prompt(window), QStringLiteral("Go\n<mytag>\n{{FILE:cv}}\n</mytag>\n"));
    EXPECT_EQ(colour(row_button(window, "cv", "inject")), QStringLiteral("#00AA00"));
    EXPECT_EQ(window.marked("source_block"),
              std::vector<QString>{QStringLiteral("<mytag>\n{{FILE:cv}}\n</mytag>")});

    // Switching: the old block goes, the new placeholder, without a wrapper, goes in at the cursor.
    row_button(window, "cv", "rag")->click();
    // Taking out the wrapped block leaves "Go" and the two newlines that stood around it, with the
    // cursor behind them. The new placeholder brings a newline before and after itself, which
    // makes three newlines in front of it and one behind.
    EXPECT_EQ(prompt(window), QStringLiteral("Go\n\n\n{{RAG:FILE:cv}}\n"));
    EXPECT_EQ(colour(row_button(window, "cv", "rag")), QStringLiteral("#0088AA"));
    EXPECT_EQ(colour(row_button(window, "cv", "inject")), QStringLiteral("#333"));

    // Caching is a mark and not a placeholder: the tag leaves the prompt, only the newlines stay,
    // and the key moves to cached_files().
    row_button(window, "cv", "cache")->click();
    EXPECT_EQ(prompt(window), QStringLiteral("Go\n\n\n\n"));
    EXPECT_TRUE(window.cached_files().count("cv"));
    EXPECT_EQ(colour(row_button(window, "cv", "cache")), QStringLiteral("#AA8800"));

    // A local model keeps the marks, but the cache buttons go dark and off.
    window.model_menu->setCurrentText(QStringLiteral("Local: llama3"));
    EXPECT_TRUE(
        window.legend_label->text().endsWith(QStringLiteral("(Deep Cache disabled for Local models)")));
    EXPECT_FALSE(row_button(window, "cv", "cache")->isEnabled());
    EXPECT_EQ(colour(row_button(window, "cv", "cache")), QStringLiteral("#222222"));
    EXPECT_TRUE(window.cached_files().count("cv"));

    // The tag name typed earlier is used for nodes too. A second click on the same button takes
    // the whole block out again, so no trace of NODE is left.
    row_button(window, "Node:" + std::to_string(source), "inject")->click();
    EXPECT_TRUE(prompt(window).contains(QStringLiteral("<mytag>\n{{NODE:%1}}\n</mytag>").arg(source)));
    row_button(window, "Node:" + std::to_string(source), "inject")->click();
    EXPECT_FALSE(prompt(window).contains(QStringLiteral("NODE")));

    // Choosing a local model does not undo the caching: the marked file and the Deep Cache mode
    // are saved along with it.
    window.save_button->click();
    const core::NodeData data = data_of(id);
    EXPECT_EQ(data.cached_files(), std::vector<std::string>{"cv"});
    EXPECT_EQ(data.context_mode(), "Deep Cache");
    EXPECT_EQ(data.model(), "Local: llama3");
}

TEST_F(WorkerWindowFixture, FoldersOpenAndTheFilterNarrowsTheList) {
    // The " > " in a key makes folders, so two of these entries belong to Reports and Misc stands
    // alone.
    for (const char* key : {"Reports > Q1", "Reports > Q2 > North", "Misc"})
        cabinet().set(key, "<SourceFile>x</SourceFile>");
    const core::NodeId id = worker("Analyst", {{"prompt", "{{FILE:Reports > Q1}}"}});
    WorkerConfigWindow& window = open(id);
    // With the folder closed there are two rows, Reports and Misc; the files inside have no rows
    // yet.
    EXPECT_EQ(window.row_widgets().size(), 2u);
    ASSERT_NE(window.row_widgets().at("Reports").folder_button, nullptr);
    EXPECT_TRUE(window.row_widgets().at("Reports").frame->styleSheet().contains(QStringLiteral("#FFA500")));
    // Opening the folder adds its two files and makes four rows. The deeper entry is listed by its
    // full key, without a row for Q2 in between.
    window.row_widgets().at("Reports").folder_button->click();
    EXPECT_EQ(window.row_widgets().size(), 4u);
    EXPECT_TRUE(window.row_widgets().count("Reports > Q2 > North"));
    EXPECT_EQ(colour(row_button(window, "Reports > Q1", "inject")), QStringLiteral("#00AA00"));
    // The filter ignores case: "q" finds Q1 and Q2 > North. Together with their folder that makes
    // three rows, and Misc is left out.
    window.filter_entry->setText(QStringLiteral("q"));
    EXPECT_EQ(window.row_widgets().size(), 3u);
    EXPECT_FALSE(window.row_widgets().count("Misc"));

    // A new cabinet entry reaches the open list.
    window.filter_entry->clear();
    cabinet().set("Fresh import", "<SourceFile>y</SourceFile>");
    // The list is not refilled within set() for certain, so the test lets the event loop run until
    // the new row is there.
    EXPECT_TRUE(wait_for([&] { return window.row_widgets().count("Fresh import") > 0; }));
}

TEST_F(WorkerWindowFixture, TestRunWithoutARunCallbackOnlySaysItIsNotAvailable) {
    const core::NodeId id = worker("Analyst", {{"prompt", "x"}});
    // Built directly with empty hooks and not through open(), so this window has no callback that
    // could start a run.
    auto* window = new WorkerConfigWindow(app.get(), *services, id, ui::WorkerConfigHooks{});
    window->name_entry->setText(QStringLiteral("Changed"));
    window->run_test();
    const auto infos = prompter.calls_of(fakes::ScriptedPrompter::Kind::Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "Test Run");
    EXPECT_EQ(infos[0].message, "Test run is not available in this context.");
    // The missing callback is noticed before anything is saved: the new title stays in the window
    // and the node keeps its old one.
    EXPECT_EQ(graph().node(id)->title(), "Analyst");
    window->close_animate();
}

TEST_F(WorkerWindowFixture, TypedMissingKeyTurnsRedAndBackspaceTakesAWrappedBlock) {
    cabinet().set("here", "<SourceFile>x</SourceFile>");
    const core::NodeId id = worker("Analyst", {{"prompt", "Use <t>{{FILE:here}}</t>"}});
    WorkerConfigWindow& window = open(id);
    // The key "here" is in the cabinet, so opening the window marks nothing as missing.
    EXPECT_TRUE(window.marked("missing_file").empty());
    window.prompt_editor->setFocus();
    // The cursor goes to the end so that the typed text follows the wrapped block, which the last
    // Backspace then has to take out.
    QTextCursor end = window.prompt_editor->textCursor();
    end.movePosition(QTextCursor::End);
    window.prompt_editor->setTextCursor(end);
    // Sent as single key presses, so the text goes through the editor's own key handling. The mark
    // follows a little later and is awaited.
    QTest::keyClicks(window.prompt_editor, QStringLiteral(" {{FILE:nope}}"));
    ASSERT_TRUE(wait_for([&] { return !window.marked("missing_file").empty(); }));
    EXPECT_EQ(window.marked("missing_file"), std::vector<QString>{QStringLiteral("{{FILE:nope}}")});

    // The cursor stands right behind the placeholder, so one Backspace takes it out whole and
    // leaves the space typed before it.
    QTest::keyClick(window.prompt_editor, Qt::Key_Backspace);
    EXPECT_EQ(prompt(window), QStringLiteral("Use <t>{{FILE:here}}</t> "));
    QTest::keyClick(window.prompt_editor, Qt::Key_Backspace);  // an ordinary character
    EXPECT_EQ(prompt(window), QStringLiteral("Use <t>{{FILE:here}}</t>"));
    QTest::keyClick(window.prompt_editor, Qt::Key_Backspace);  // right after the wrapped block
    EXPECT_EQ(prompt(window), QStringLiteral("Use "));
}

// ---- Auto-Improve and spell check -------------------------------------------------------------

TEST_F(WorkerWindowFixture, AutoImproveMovesTheBlocksBelowTheRewriteAndUndoBringsTheTextBack) {
    const core::NodeId id = worker("Analyst", {{"prompt", "<cv>{{FILE:a}}</cv> ok"}});
    WorkerConfigWindow& window = open(id);
    // Outside the cv block only "ok" is left, which is too little to rewrite, so the window says
    // so and sends nothing.
    window.improve_button->click();
    EXPECT_EQ(window.status_line->text().toStdString(), core::IMPROVE_NEEDS_TEXT);
    EXPECT_TRUE(router->generate_calls().empty());

    const QString original = QStringLiteral("Summarise <cv>{{FILE:a}}</cv> briefly {{NODE:3}}");
    window.prompt_editor->setPlainText(original);
    window.frame_menu->setCurrentText(QStringLiteral("Local: llama3"));
    // The code fence around the reply must not reach the prompt; the expected text below has none.
    router->push_reply("```Write a brief summary.```");
    window.improve_button->click();
    EXPECT_EQ(window.improve_button->text(), QStringLiteral("Thinking..."));
    // The old text is kept when the request starts and not when the reply arrives, so Undo is
    // available while the model is still thinking.
    EXPECT_TRUE(window.undo_button->isEnabled());
    ASSERT_TRUE(wait_for([&] { return window.improve_button->isEnabled(); }));
    // The blocks were taken out before the request and come back below the rewrite, after an empty
    // line and each on a line of its own, so the model cannot change or lose them.
    EXPECT_EQ(prompt(window), QStringLiteral("Write a brief summary.\n\n<cv>{{FILE:a}}</cv>\n{{NODE:3}}"));
    ASSERT_EQ(router->generate_calls().size(), 1u);
    const std::string sent = router->generate_calls()[0].prompt_text();
    // The cv block stood between two spaces, and both stay when it is taken out, hence the double
    // space in the text sent. The frame model chosen above is named in the instruction, while the
    // request itself goes to the Auto-Improve model.
    EXPECT_NE(sent.find("Frame the prompt for a Local: llama3 parameter model config.\n\nSummarise  briefly"),
              std::string::npos);
    EXPECT_EQ(sent.find("{{FILE:a}}"), std::string::npos);
    EXPECT_EQ(router->generate_calls()[0].model, window.auto_improve_menu->currentText().toStdString());

    window.undo_button->click();
    EXPECT_EQ(prompt(window), original);
    EXPECT_FALSE(window.undo_button->isEnabled());
}

TEST_F(WorkerWindowFixture, SpellCheckCountsEveryOccurrenceAndKnowsLearnedWords) {
    if (!core::SpellChecker::available()) GTEST_SKIP() << "hunspell with en_US is not installed";
    // The words taught by the cabinet's "Add to Spellcheck" (the default data
    // folder), whatever the working folder; one there is not read.
    const fs::path work = ui_test::fresh_dir("spell_cwd");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    fs::create_directories("orvex_data");
    // If this list in the working folder were read, "tehx" would count as known and would not be
    // marked.
    ASSERT_TRUE(support::save_json_file("orvex_data/custom_dict.json", json::array({"tehx"}), -1));
    const fs::path taught = fs::path(config::DATA_DIR()) / orvex::SpellCheckLearner::DICT_FILE_NAME;
    ASSERT_TRUE(support::save_json_file(taught.string(), json::array({"Velmorax"}), -1));
    const core::NodeId id =
        worker("Analyst", {{"prompt", "Teh report by Velmorax: teh cat, tehx. https://x"}});
    WorkerConfigWindow& window = open(id);
    window.spell_button->click();
    // The check is done when click() returns, so the working folder is put back and the taught
    // list removed before the results are looked at.
    fs::current_path(before);
    fs::remove(taught);
    // Teh once, teh twice and tehx once make four. The second teh is the beginning of tehx, since
    // each occurrence of a misspelled word is marked even inside a longer one. Velmorax was
    // taught, and the web address is left alone.
    EXPECT_EQ(window.status_line->text(), QStringLiteral("Highlighted 4 potential misspellings."));
    EXPECT_EQ(window.marked("misspelled"),
              (std::vector<QString>{QStringLiteral("Teh"), QStringLiteral("teh"), QStringLiteral("teh"),
                                    QStringLiteral("tehx")}));
    window.prompt_editor->setPlainText(QStringLiteral("A clean sentence."));
    window.spell_button->click();
    EXPECT_EQ(window.status_line->text(), QStringLiteral("No misspellings found in this prompt."));
}

TEST_F(WorkerWindowFixture, SpellCheckWithoutTheDictionaryOnlySaysSo) {
    // The path lies in the test's own fresh folder, where no dictionary exists, so loading fails
    // whether or not hunspell's files are installed on the machine.
    core::SpellChecker::set_dictionary((dir / "none" / "xx_XX").string());
    const core::NodeId id = worker("Analyst", {{"prompt", "Teh"}});
    WorkerConfigWindow& window = open(id);
    window.spell_button->click();
    EXPECT_EQ(window.status_line->text().toStdString(), core::SPELL_MISSING);
    EXPECT_TRUE(window.marked("misspelled").empty());
}

// ---- test run ---------------------------------------------------------------------------------

TEST_F(WorkerWindowFixture, TestRunShowsTheEntryOfTheRunItStarted) {
    const core::NodeId id =
        worker("Analyst", {{"prompt", "Say hi"}, {"batch_config", {{"strategy", "Rows"}}}});
    WorkerConfigWindow& window = open(id);
    // None of these edits is saved by hand. The test run itself stores the title and the agent
    // limit, but not the changed fan-out mode, which the checks below show.
    window.name_entry->setText(QStringLiteral("Tester"));
    window.fan_out_mode->setCurrentText(QStringLiteral("Percentage Split"));
    window.max_agents_entry->setText(QStringLiteral("3"));
    window.test_button->click();
    EXPECT_EQ(window.test_status->text(), QStringLiteral("Running test..."));
    EXPECT_TRUE(window.test_output->toPlainText().startsWith(
        QStringLiteral("[Test] Starting test run for node %1 (Tester)...").arg(id)));
    // Only the beginning of the status is awaited, so a run that ends in another state fails at
    // the exact comparison below, with its status printed, and not by running out of time.
    ASSERT_TRUE(wait_for([&] { return window.test_status->text().startsWith(QStringLiteral("Last test")); }))
        << window.test_status->text().toStdString();
    EXPECT_EQ(window.test_status->text(), QStringLiteral("Last test status: DONE"));
    EXPECT_TRUE(
        window.test_output->toPlainText().startsWith(QStringLiteral("[Test Result] Status: DONE | Start: ")));
    // The answer carries the title the model step was given, so "Tester" shows that the new name
    // was stored before the run began.
    EXPECT_TRUE(window.test_output->toPlainText().endsWith(QStringLiteral("\n\nout(Tester)\n")));
    // Tab 2 is Test Output; the window goes there by itself when a test is run.
    EXPECT_EQ(window.tabs->currentIndex(), 2);
    const core::NodeData data = data_of(id);
    EXPECT_EQ(data.max_agents_for_test(), 3);
    EXPECT_EQ(data.to_json().at("batch_config").at("strategy"), "Rows") << "the test runs the saved fan-out";
    EXPECT_EQ(graph().node(id)->title(), "Tester");
    window.clear_button->click();
    EXPECT_TRUE(window.test_output->toPlainText().isEmpty());
}

// The hover help of "Test Agents Max:" holds: a Test Run of a fan-out node runs
// at most that many sub-agents of the saved fan-out.
TEST_F(WorkerWindowFixture, TestRunRunsAtMostTestAgentsMaxSubAgents) {
    // Six rows with the header skipped and one row a chunk would make six sub-agents. The limit of
    // 2 set below cuts that down.
    cabinet().set("table", table_entry(6));
    const core::NodeId id = worker("Analyst", {{"prompt", "Summarise"},
                                               {"batch_config",
                                                {{"enabled", true},
                                                 {"strategy", "Rows (Table)"},
                                                 {"threshold", "1"},
                                                 {"target_source", "table"},
                                                 {"skip_header", true}}}});
    WorkerConfigWindow& window = open(id);
    window.max_agents_entry->setText(QStringLiteral("2"));
    window.test_button->click();
    ASSERT_TRUE(wait_for([&] { return window.test_status->text().startsWith(QStringLiteral("Last test")); }))
        << window.test_status->text().toStdString();
    EXPECT_EQ(window.test_status->text(), QStringLiteral("Last test status: DONE"));
    const QString output = window.test_output->toPlainText();
    // Each sub-agent's part of the joined output begins with this heading, so the number of
    // headings is the number that ran.
    EXPECT_EQ(output.count(QStringLiteral("--- Batch ")), 2) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("out(Analyst_1)"))) << output.toStdString();
}

TEST_F(WorkerWindowFixture, TestRunReadsItsOwnRunWhenAnotherBecameCurrent) {
    const core::NodeId id = worker("Analyst", {{"prompt", "Say hi"}});
    WorkerConfigWindow& window = open(id);
    // The callback is copied before the hook is replaced, because the wrapper would otherwise end
    // up calling itself.
    auto run_node = window.hooks_for_tests().run_node_callback;
    window.hooks_for_tests().run_node_callback = [this, run_node](core::NodeId node,
                                                                  const std::string& label) {
        auto run_id = run_node(node, label);
        // Starting this run before the id is returned means that the window can never see its own
        // run as the current one. It has to look up the entry by the returned id, or it would find
        // none for this node.
        services->scheduler()->start_run("Manual");  // a run started meanwhile is now the current one
        return run_id;
    };
    window.test_button->click();
    ASSERT_TRUE(wait_for([&] { return window.test_status->text().startsWith(QStringLiteral("Last test")); }))
        << window.test_status->text().toStdString();
    EXPECT_TRUE(window.test_output->toPlainText().endsWith(QStringLiteral("\n\nout(Analyst)\n")));
}

TEST_F(WorkerWindowFixture, TestRunOfANodeWithoutItsInputsShowsPending) {
    const core::NodeId upstream = worker("Upstream", json::object(), 100, 100);
    const core::NodeId id = worker("Analyst", {{"prompt", "{{NODE:1}}"}}, 500, 100);
    graph().add_connection(upstream, id, core::PORT_RIGHT);
    WorkerConfigWindow& window = open(id);
    window.test_button->click();
    ASSERT_TRUE(wait_for([&] { return window.test_status->text().startsWith(QStringLiteral("Last test")); }));
    // The upstream worker has not run and the node cannot start without its output, so its entry
    // stays PENDING and both times are empty.
    EXPECT_EQ(window.test_output->toPlainText(),
              QStringLiteral("[Test Result] Status: PENDING | Start:  | End: \n"));
}

TEST_F(WorkerWindowFixture, DeclinedRunFinishesWithoutAnEntry) {
    services->set_connected(false);  // the offline question, answered no
    const core::NodeId id = worker("Analyst", {{"prompt", "x"}});
    WorkerConfigWindow& window = open(id);
    // A declined run leaves no entry to report on. The window has to end its wait with this
    // message, or the status would stay at "Running test...".
    window.test_button->click();
    EXPECT_TRUE(wait_for(
        [&] { return window.test_status->text() == QStringLiteral("Test finished (no node entry)."); }));
}

// ---- fan-out panel ----------------------------------------------------------------------------

TEST_F(WorkerWindowFixture, FanOutPanelOffersPromptTargetsAndEstimates) {
    cabinet().set("table", table_entry(100));
    cabinet().set("other", table_entry(4));
    const core::NodeId id = worker("Analyst", {{"prompt", "{{FILE:table}} {{RAG:FILE:other}} {{FILE:gone}}"},
                                               {"batch_config", {{"enabled", true}, {"threshold", "10"}}}});
    WorkerConfigWindow& window = open(id);
    EXPECT_TRUE(window.manager_body->isVisible() || !window.isVisible());
    // Only table can be split: "other" appears as a RAG tag and not as a FILE tag, and "gone" is
    // not in the cabinet. As the single choice it is also selected without a click.
    EXPECT_EQ(window.std_block().target_list->count(), 1);
    EXPECT_EQ(window.std_block().target, "table");
    EXPECT_EQ(window.std_block().value_label->text(), QStringLiteral("Rows:"));
    // 100 rows in chunks of 10 make 10 agents. The table has 101 lines with its header, which
    // would make 11 if the header were counted.
    wait_estimate(window, QStringLiteral("Est. Agents: 10 (Raw: 10)"));

    // Groups put several chunks on one agent: 10 chunks in threes are 3, 3, 3 and 1, so 4 agents,
    // while the raw number stays 10.
    window.group_size_entry->clear();
    QTest::keyClicks(window.group_size_entry, QStringLiteral("3"));
    wait_estimate(window, QStringLiteral("Est. Agents: 4 (Raw: 10)"));

    // The list is produced by another node during the run, so there is no chunk size to enter and
    // nothing to count yet.
    window.fan_out_mode->setCurrentText(QStringLiteral("JSON List (Dynamic)"));
    EXPECT_EQ(window.std_block().value->text(), QStringLiteral("N/A"));
    EXPECT_FALSE(window.std_block().value->isEnabled());
    wait_estimate(window, QStringLiteral("Est. Agents: 0"));
    window.fan_out_mode->setCurrentText(QStringLiteral("Rows (Table)"));
    // Going back to rows does not bring the 10 back. The field keeps "N/A", which is the text that
    // is no number in the next step.
    EXPECT_EQ(window.std_block().value->text(), QStringLiteral("N/A"));
    window.group_size_entry->setText(QStringLiteral("1"));
    // setText() does not emit textEdited, the signal for typing, so it is sent by hand. The 100
    // rows are then cut into 30, 30, 30 and 10.
    Q_EMIT window.group_size_entry->textEdited(QStringLiteral("1"));
    // A value that is no number cuts 30 rows a chunk, as the run cuts them.
    wait_estimate(window, QStringLiteral("Est. Agents: 4 (Raw: 4)"));

    // Without the FILE tag the target goes at the next synchronisation.
    window.prompt_editor->setPlainText(QStringLiteral("nothing"));
    // Called directly, so the test does not depend on when the window would synchronise by itself.
    window.sync_text_to_kb();
    EXPECT_EQ(window.std_block().target_list->count(), 0);
    EXPECT_EQ(window.std_block().target, "");

    window.fan_out_mode->setCurrentText(QStringLiteral("Repeated (Creative)"));
    window.std_block().value->setText(QStringLiteral("5"));
    // Again a value set by code and not typed, so the estimate is asked for directly. Repeats need
    // no target: five of them in groups of one are five agents, although the target list is empty
    // by now.
    window.calculate_est_agents();
    wait_estimate(window, QStringLiteral("Est. Agents: 5 (Raw: 5)"));

    window.save_button->click();
    // The threshold is stored as text and the grouping factor as a number. The settings for two
    // combined sources are stored as well, with the section strategy for b, although this mode
    // does not use them.
    const json bc = data_of(id).to_json().at("batch_config");
    EXPECT_EQ(bc.at("strategy"), "Repeated (Creative)");
    EXPECT_EQ(bc.at("threshold"), "5");
    EXPECT_EQ(bc.at("grouping_factor"), 1);
    EXPECT_EQ(bc.at("combo_config").at("b").at("strategy"), "Sections (DocX)");
}

// A worker fanned out over a cabinet table, one row an agent: the new row
// split starts with "Skip Header?" on, the estimate counts the rows the run
// will send, and EXECUTE PLAN makes exactly as many calls, none for the header.
TEST_F(WorkerWindowFixture, ANewRowSplitOverATableSkipsItsHeaderAndRunsWhatItEstimates) {
    std::string sales = "<SourceTable name='sales'>\nitem|price|qty|city\n";
    // The rows start with item1 to item6 and the header with item|price, so the beginning of a
    // chunk shows that it is table text and the full header text can still be told apart from a
    // row.
    for (int i = 1; i <= 6; ++i) sales += "item" + std::to_string(i) + "|" + std::to_string(i) + "|1|Porto\n";
    cabinet().set("sales", sales + "</SourceTable>");
    const core::NodeId id = worker("Analyst", {{"prompt", "Check {{FILE:sales}}"}});
    WorkerConfigWindow& window = open(id);
    // The node has no stored fan-out, so switching it on here makes a new split. That is what
    // turns "Skip Header?" on; a stored split keeps its own setting.
    window.manager_switch->click();
    ASSERT_TRUE(window.manager_switch->isChecked());
    ASSERT_EQ(window.std_block().target, "sales");
    EXPECT_TRUE(window.std_block().skip_header->isChecked()) << "a new row split over a table entry";
    QLineEdit* rows = window.std_block().value;
    // The old value is selected first so that typing replaces it and does not add to it.
    rows->selectAll();
    QTest::keyClicks(rows, QStringLiteral("1"));
    wait_estimate(window, QStringLiteral("Est. Agents: 6 (Raw: 6)"));
    // The box decides what the estimate counts, as it decides what the run sends.
    window.std_block().skip_header->click();
    wait_estimate(window, QStringLiteral("Est. Agents: 7 (Raw: 7)"));
    window.std_block().skip_header->click();
    wait_estimate(window, QStringLiteral("Est. Agents: 6 (Raw: 6)"));
    window.save_button->click();
    EXPECT_EQ(data_of(id).to_json().at("batch_config").at("skip_header"), true);

    prompter.set_default_answer(true);  // the plan's warning
    QTest::mouseClick(app->find_button(QStringLiteral("\u25B6 EXECUTE PLAN")), Qt::LeftButton);
    // The requests are read after the runs have ended, so the number compared with the estimate is
    // final.
    services->scheduler()->wait_for_runs();
    const auto sent = model_requests();
    ASSERT_EQ(sent.size(), 6u);
    for (const core::ModelRequest& request : sent) {
        // The last prefix is the one in front of this agent's own rows, so the search goes
        // backwards and an earlier mention in the prompt cannot be taken for it.
        const size_t data = request.prompt.rfind(core::CHUNK_DATA_PREFIX);
        ASSERT_NE(data, std::string::npos) << request.prompt;
        const std::string chunk = request.prompt.substr(data + std::string(core::CHUNK_DATA_PREFIX).size());
        // rfind with position 0 looks only at the very beginning, so this checks that the chunk
        // starts with "item".
        EXPECT_EQ(chunk.rfind("item", 0), 0u) << chunk;
        EXPECT_EQ(chunk.find("item|price"), std::string::npos) << "the header went to an agent";
    }
}

// A stored row split keeps its stored "Skip Header?", one stored without the
// key included (it reads as off, as the run always read it), and its
// estimate counts what it sends; another target makes it a new split.
TEST_F(WorkerWindowFixture, AStoredRowSplitKeepsItsSkipHeader) {
    cabinet().set("table", table_entry(6));
    cabinet().set("other", table_entry(2));
    // An empty stored value stands for a project whose split lacks the key, which must show the
    // same as a stored false.
    struct Case {
        const char* what;
        std::optional<bool> stored;
        bool shown;
        const char* estimate;
    };
    // The table has 6 rows and a header. One row a chunk makes 6 agents when the header is skipped
    // and 7 when it is sent as a row.
    const Case cases[] = {
        {"stored on", true, true, "Est. Agents: 6 (Raw: 6)"},
        {"stored off", false, false, "Est. Agents: 7 (Raw: 7)"},
        {"stored without the key", std::nullopt, false, "Est. Agents: 7 (Raw: 7)"},
    };
    // Each worker goes 400 units to the right of the one before, at x 100, 500 and 900, so the
    // cards do not overlap and open() hits the new one.
    double x = -300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json batch = {
            {"enabled", true}, {"strategy", "Rows (Table)"}, {"threshold", "1"}, {"target_source", "table"}};
        // Without a stored value the key is left out altogether and not written as null.
        if (c.stored) batch["skip_header"] = *c.stored;
        x += 400;
        const core::NodeId id =
            worker("Analyst", {{"prompt", "{{FILE:table}} {{FILE:other}}"}, {"batch_config", batch}}, x, 100);
        WorkerConfigWindow& window = open(id);
        ui::SourceBlockUi& block = window.std_block();
        ASSERT_EQ(block.target, "table");
        EXPECT_EQ(block.skip_header->isChecked(), c.shown);
        wait_estimate(window, QString::fromLatin1(c.estimate));

        // Another table: a new split, which starts on.
        const int other = block.target_list->findText(QStringLiteral("other"));
        ASSERT_GE(other, 0);
        // setCurrentIndex() does not emit activated, which QComboBox sends for a choice made by
        // the user, so the test sends it to have the change taken as one.
        block.target_list->setCurrentIndex(other);
        Q_EMIT block.target_list->activated(other);
        EXPECT_TRUE(block.skip_header->isChecked());
        // The other table has two rows and a header, so 2 also shows that the header is no longer
        // counted; with it there would be 3.
        wait_estimate(window, QStringLiteral("Est. Agents: 2 (Raw: 2)"));
    }
}

TEST_F(WorkerWindowFixture, JsonModeListsIncomingNodesWithTheirTitles) {
    const core::NodeId a = worker("Lister", json::object(), 100, 100);
    const core::NodeId b = worker("Second", json::object(), 100, 400);
    const core::NodeId id = worker(
        "Analyst", {{"batch_config", {{"enabled", true}, {"strategy", "JSON List (Dynamic)"}}}}, 500, 100);
    // The later node is connected first on purpose: the list follows the order of the connections,
    // so Second comes before Lister although its id is newer.
    graph().add_connection(b, id, core::PORT_RIGHT);
    graph().add_connection(a, id, core::PORT_RIGHT);
    WorkerConfigWindow& window = open(id);
    ASSERT_EQ(window.std_block().target_list->count(), 2);
    EXPECT_EQ(window.std_block().target_list->itemText(0), QStringLiteral("Node %1: Second").arg(b));
    EXPECT_EQ(window.std_block().target_list->itemText(1), QStringLiteral("Node %1: Lister").arg(a));
    // Two nodes to choose from do not change the estimate, because the length of their lists is
    // not known before a run.
    wait_estimate(window, QStringLiteral("Est. Agents: 0"));
}

TEST_F(WorkerWindowFixture, CombinatorialMultipliesBothSources) {
    // Source a has four rows with its header skipped.
    cabinet().set("small", table_entry(4));
    // Source b has three headings of level 1, so the pairs are 4 times 3, which is 12. With the
    // header counted there would be 15.
    cabinet().set("doc",
                  "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": \"A\"}, {\"level\": 1, "
                  "\"text\": \"B\"}, {\"level\": 1, \"text\": \"C\"}]</Structure>\n<Body>A\nB\nC</Body>\n"
                  "</SourceDoc>");
    const core::NodeId id = worker(
        "Analyst", {{"prompt", "{{FILE:small}} {{FILE:doc}}"},
                    {"batch_config",
                     {{"enabled", true},
                      {"strategy", "Combinatorial (Tuple)"},
                      {"combo_config",
                       {{"a", {{"target", "small"}, {"skip_header", true}}}, {"b", {{"target", "doc"}}}}}}}});
    WorkerConfigWindow& window = open(id);
    // The single-source row makes way for the two source blocks. isHidden() tells whether the
    // widget itself was hidden, whatever the state of its parents.
    EXPECT_TRUE(window.std_block().row->isHidden());
    EXPECT_FALSE(window.combo_area->isHidden());
    // No strategy is stored for b, so it gets the section split.
    EXPECT_EQ(window.combo_block('b').strategy_list->currentText(), QStringLiteral("Sections (DocX)"));
    wait_estimate(window, QStringLiteral("Est. Agents: 12 (Raw: 12)"));
}

// A label stored by an older project shows the boxes of the mode it is cut by, and estimates as it.
TEST_F(WorkerWindowFixture, OlderModeLabelShowsAndEstimatesAsItRuns) {
    cabinet().set("doc",
                  "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": \"A\"}, {\"level\": 1, "
                  "\"text\": \"B\"}, {\"level\": 1, \"text\": \"C\"}]</Structure>\n<Body>A\nB\nC</Body>\n"
                  "</SourceDoc>");
    // With its header the table has 21 lines, cut by 10 into 10, 10 and 1, which is three chunks.
    // Skipping the header would leave 20 lines and only two chunks, so the estimate shows that it
    // is sent.
    cabinet().set("table", table_entry(20));
    // The label of the value field and the presence of the header box show which mode the window
    // took the stored label for.
    struct Case {
        const char* label;
        const char* target;
        const char* threshold;
        const char* value_label;
        bool skip_header;
        const char* estimate;
    };
    // "DocX" alone is cut into rows; stored without "skip_header", its table's
    // header is sent as a row, as the run always sent it.
    const Case cases[] = {
        {"Sections", "doc", "1", "Level:", false, "Est. Agents: 3 (Raw: 3)"},
        {"DocX", "table", "10", "Rows:", true, "Est. Agents: 3 (Raw: 3)"},
    };
    double x = -300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Moves each worker clear of the last one, so the double-click in open() finds the right
        // card.
        x += 400;
        const core::NodeId id = worker("Analyst",
                                       {{"prompt", std::string("{{FILE:") + c.target + "}}"},
                                        {"batch_config",
                                         {{"enabled", true},
                                          {"strategy", c.label},
                                          {"threshold", c.threshold},
                                          {"target_source", c.target}}}},
                                       x, 100);
        WorkerConfigWindow& window = open(id);
        // The old label stays selected as it was stored; only the boxes around it and the count
        // follow the mode it stands for.
        EXPECT_EQ(window.fan_out_mode->currentText(), QString::fromLatin1(c.label));
        EXPECT_EQ(window.std_block().value_label->text(), QString::fromLatin1(c.value_label));
        EXPECT_EQ(!window.std_block().skip_header->isHidden(), c.skip_header);
        wait_estimate(window, QString::fromLatin1(c.estimate));
    }
}

TEST_F(WorkerWindowFixture, DetectAndSuggestFillThePatternField) {
    // Three lines begin with a number and a dot and two with a pair of asterisks, which gives the
    // detection two patterns to offer.
    cabinet().set("notes", "<SourceDoc>\n<Body>1. One\n2. Two\n3. Three\n** a\n** b</Body></SourceDoc>");
    const core::NodeId id = worker(
        "Analyst", {{"prompt", "Go"}, {"batch_config", {{"enabled", true}, {"strategy", "Custom Defined"}}}});
    WorkerConfigWindow& window = open(id);
    ui::SourceBlockUi& block = window.std_block();
    EXPECT_FALSE(block.detect_button->isHidden());
    // Without a target there is nothing to search, so the click adds a hint to the end of the
    // prompt and leaves the text before it alone.
    block.detect_button->click();
    EXPECT_TRUE(prompt(window).endsWith(QString::fromLatin1(core::HEADER_NO_TARGET)));
    EXPECT_TRUE(prompt(window).startsWith(QStringLiteral("Go")));

    window.prompt_editor->setPlainText(QStringLiteral("{{FILE:notes}}"));
    // The new FILE tag becomes the target only when the text is synchronised, so this is done
    // before the second click on Detect.
    window.sync_text_to_kb();
    ASSERT_EQ(block.target, "notes");
    block.detect_button->click();
    ASSERT_TRUE(window.patterns_window);
    // The patterns are offered as buttons, in a window of their own. The numbered lines come first
    // with a count of 3, the asterisks second.
    std::vector<QPushButton*> choices;
    for (QPushButton* b : window.patterns_window->findChildren<QPushButton*>()) choices.push_back(b);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0]->text(), QStringLiteral("^\\d+\\.  (Count: 3)"));
    choices[1]->click();
    // Only the pattern reaches the field, with its asterisks escaped and without the count shown
    // on the button.
    EXPECT_EQ(block.value->text(), QStringLiteral("\\*\\*"));
    // Works out the label with the core's own count for the same target and pattern, in groups of
    // one. The check is therefore that window and core agree, not that a fixed number comes out.
    auto expected = [&](const std::string& pattern) {
        return QString::fromStdString(
            core::estimate_text(core::source_count(cabinet(), {"Custom Defined", "notes", pattern}), 1));
    };
    wait_estimate(window, expected("\\*\\*"));

    // Answers this one question only. A dialog with another title or label gets no answer, so a
    // changed wording makes the wait below fail.
    window.hooks_for_tests().ask_text = [](const std::string& title, const std::string& label) {
        return title == "AI Regex" && label == "Describe the header format:"
                   ? std::optional<std::string>("numbers")
                   : std::nullopt;
    };
    // The reply comes in backticks, which must be taken off before the pattern goes into the
    // field.
    router->push_reply("`^\\d+\\.`");
    block.regex_button->click();
    ASSERT_TRUE(wait_for([&] { return block.value->text() == QStringLiteral("^\\d+\\."); }));
    wait_estimate(window, expected("^\\d+\\."));
    ASSERT_EQ(router->generate_calls().size(), 1u);
    // The description typed by the user is put into the request in quotes.
    EXPECT_NE(router->generate_calls()[0].prompt_text().find("\"numbers\""), std::string::npos);
}

TEST_F(WorkerWindowFixture, RuntimeHintAndSafetyComeFromTheNode) {
    const core::NodeId id =
        worker("Analyst",
               {{"manager_estimates", {{"avg_runtime_per_agent_sec", 4.25}, {"total_runtime_sec", 125.0}}},
                {"safety_settings", {{"HARM_CATEGORY_HATE_SPEECH", "BLOCK_ONLY_HIGH"}}}});
    WorkerConfigWindow& window = open(id);
    // 4.25 lies exactly halfway between two values with one decimal and comes out as the even 4.2.
    // The 125 seconds are split into 2 minutes and 5 seconds.
    EXPECT_EQ(window.runtime_hint->text(), QStringLiteral("Per agent: 4.2s | Total: 2m 5s"));
    // One stored category is enough to choose the custom settings and enable the lists. A category
    // that was not stored, like harassment here, shows BLOCK_NONE.
    EXPECT_TRUE(window.safety_custom->isChecked());
    EXPECT_TRUE(window.safety_menus.at("HARM_CATEGORY_HARASSMENT")->isEnabled());
    EXPECT_EQ(window.safety_menus.at("HARM_CATEGORY_HATE_SPEECH")->currentText(),
              QStringLiteral("BLOCK_ONLY_HIGH"));
    EXPECT_EQ(window.safety_menus.at("HARM_CATEGORY_HARASSMENT")->currentText(),
              QStringLiteral("BLOCK_NONE"));
    // Going back to the default disables the lists without clearing them. Saving then stores no
    // settings at all, not the values the lists still show.
    window.safety_default->setChecked(true);
    EXPECT_FALSE(window.safety_menus.at("HARM_CATEGORY_HARASSMENT")->isEnabled());
    window.save_button->click();
    EXPECT_FALSE(data_of(id).safety_settings().has_value());
}

TEST_F(WorkerWindowFixture, ProjectReloadClosesTheWindows) {
    const core::NodeId id = worker("Analyst");
    open(id);
    // The check follows without a wait, because the windows must have left the map by the time
    // emit() returns and the project's nodes are replaced.
    services->workspace_state().reloading.emit();
    EXPECT_TRUE(app->open_config_windows.empty());
}

// ---- screenshot ------------------------------------------------------------------------------

void fill_for_picture(orvex::FileCabinet& cabinet) {
    // A table, a folder with two files and one very long name give the source list different kinds
    // of rows to lay out.
    cabinet.set("Sales Q3", table_entry(40));
    cabinet.set("Reports > Annual 2025", "<SourceFile>x</SourceFile>");
    cabinet.set("Reports > Board minutes March", "<SourceFile>x</SourceFile>");
    cabinet.set("Interview transcripts of the customer research round", "<SourceFile>x</SourceFile>");
}

TEST_F(WorkerWindowFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the xcb platform";
    ui::apply_dark_theme(*qApp);
    fill_for_picture(cabinet());
    const core::NodeId source = worker("Market researcher", json::object(), 100, 100);
    // The prompt has a wrapped file, a RAG placeholder and a file the cabinet lacks, and another
    // file is marked as cached, so the picture shows these marks side by side.
    const core::NodeId id = worker(
        "Quarterly analyst",
        {{"prompt",
          "Summarise the quarter for the board. Highlight revenue trends and risks.\n\n<sales>\n"
          "{{FILE:Sales Q3}}\n</sales>\n\n{{RAG:FILE:Reports > Annual 2025}}\n{{FILE:Missing report}}\n"},
         {"cached_files", {"Interview transcripts of the customer research round"}},
         {"batch_config", {{"enabled", true}, {"threshold", "10"}, {"grouping_factor", 2}}},
         {"manager_estimates", {{"avg_runtime_per_agent_sec", 3.4}, {"total_runtime_sec", 68.0}}}},
        500, 100);
    graph().add_connection(source, id, core::PORT_RIGHT);
    WorkerConfigWindow& window = open(id);
    window.row_widgets().at("Reports").folder_button->click();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // 40 rows without the header make 4 chunks of 10, and groups of two make 2 agents. Waiting for
    // the text keeps an unfinished estimate out of the picture.
    wait_estimate(window, QStringLiteral("Est. Agents: 2 (Raw: 4)"));
    ui_test::save_screenshot(window, "worker_config.png");

    // The custom settings are chosen first so that the safety lists are enabled in the picture.
    window.safety_custom->setChecked(true);
    window.tabs->setCurrentIndex(1);
    ui_test::save_screenshot(window, "worker_config_safety.png");
    // No tab is selected for the last picture, since a test run brings up the Test Output tab by
    // itself.
    window.test_button->click();
    ASSERT_TRUE(wait_for([&] { return window.test_status->text().startsWith(QStringLiteral("Last test")); }));
    ui_test::save_screenshot(window, "worker_config_test_output.png");
}

// At 1280x800 the window fits the screen and every button is in sight.
TEST_F(WorkerWindowFixture, ButtonsReachableOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the xcb platform";
    // The available area leaves out panels and docks. The test needs exactly this size, because a
    // larger screen would hide a window that is too big.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    fill_for_picture(cabinet());
    // The Custom Defined mode adds the buttons for detecting and suggesting patterns, so there is
    // more to fit in than with a row split.
    const core::NodeId id =
        worker("Analyst", {{"prompt", "{{FILE:Sales Q3}}"},
                           {"batch_config", {{"enabled", true}, {"strategy", "Custom Defined"}}}});
    WorkerConfigWindow& window = open(id);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Gives the layout time to settle after the window appears, as positions are measured from
    // here on.
    QTest::qWait(200);
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    ui_test::expect_whole_on_screen(window);
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // findChildren() also returns buttons of windows that belong to this one, and buttons
        // hidden in the present mode; neither kind has to be in sight.
        if (button->window() != &window || !button->isVisibleTo(&window)) continue;
        if (window.source_scroll->widget()->isAncestorOf(button)) continue;  // the list scrolls
        if (!button->isVisible()) continue;                                  // on another tab
        SCOPED_TRACE(button->text().toStdString());
        // A button's own rectangle starts at 0,0, so its corner is mapped to window coordinates
        // before it is compared with the window.
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(in_window));
        // Lying inside the window is not enough, because a parent in between can still cut the
        // button off. The region is complete only when nothing does.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
    ui_test::save_screenshot(window, "worker_config_1280x800.png");
}

}  // namespace
