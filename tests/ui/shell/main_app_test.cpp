/*
 * Drives the program's main window over a service core running in the test process and checks what
 * a user would see: start-up, sidebar, canvas actions, run warnings, dialogs, pictures and the
 * update check. A shared fixture points the configuration at a fresh directory, builds the core
 * and then the window on top of it, and puts fakes in place of model discovery and the model step
 * unless a test switches them off. The switches and the saved state files have to be set before
 * open(), because the core and window are built there. Work that finishes on other threads is
 * awaited first, and then widgets, graph, history or recorded questions are compared.
 */
#include "ui/shell/main_app.h"

#include "core/online/model_discovery.h"
#include "core/settings/config.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "support/json_io.h"
#include "support/log.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/execution_warning_dialog.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/theme.h"
#include "ui/kit/window_placement.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/preferences/general_settings_dialog.h"
#include "ui/preferences/persona_dialogs.h"
#include "ui/shell/collapsible_console.h"
#include "ui/ui_test_support.h"
#include "ui/worker/ui_worker_config.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using support::json;
using ui::DrevantApp;
using ui_test::wait_for;

// A file that cannot be opened reads as an empty string, so callers see a failed comparison or
// parse rather than an error from here.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed ASSERT in this helper leaves only the helper. The calling test is marked as failed but
// carries on with its next line.
void write_json(const std::string& path, const json& value) {
    std::string error;
    ASSERT_TRUE(support::save_json_file(path, value, 2, &error)) << error;
}

// Takes off whole 86400-second days and prints local time, so a daylight-saving change can shift
// the hour. The tests put a 30-day-old run against limits of 3, 7, 10, 45 and 60 days, where an
// hour makes no difference.
std::string days_ago(int days) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Reads the colour from the property the button carries instead of parsing its style sheet. The
// result is the text as it was set, so "#333" and "#333333" compare as different; a button without
// the property gives an empty string.
QString colour_of(const QPushButton* button) {
    return button->property(ui::BUTTON_COLOUR_PROPERTY).toString();
}

// A main window over services that stay off the network: no sign-in, a
// counted fake discovery, a model step that answers at once, scripted questions.
class MainWindowFixture : public ::testing::Test {
  protected:
    // The data directory is set here, ahead of open(), so that tests can place state and history
    // files in it for the core to load.
    void SetUp() override {
        dir = ui_test::fresh_dir("main_app");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
    }
    // The window was built over a reference to the core, so it has to go first. The configuration
    // is reset last, once neither of them is left.
    void TearDown() override {
        window.reset();
        services.reset();
        config::reset_for_tests();
    }

    // Builds the core and then the window over it, with the scripted prompter unless the caller
    // passes its own. A test that opens a second time resets the window and then the services
    // beforehand; otherwise assigning the new core would destroy the old one while the old window
    // still refers to it.
    DrevantApp& open(core::Prompter* questions = nullptr) {
        core::AppCoreOptions options;
        options.prompter = questions ? questions : &prompter;
        options.sign_in = [] { return nullptr; };
        // With real_discovery set the option is left untouched, and the core falls back on its own
        // discovery.
        if (!real_discovery) options.discover = [this] { ++discoveries; };
        options.history_save_delay = std::chrono::milliseconds(5);
        options.connectivity = connectivity;
        if (!real_model_step) {
            // Notes the thread it was called on and answers from the node title alone, so a node
            // titled "W" yields "out(W)". That makes the result predictable whatever the prompt or
            // model says.
            options.model_call = [this](const core::ModelRequest& request) {
                model_thread = std::this_thread::get_id();
                return orvex::WorkResult{"out(" + request.node_title + ")", orvex::UsageRecord{request.model},
                                         false};
            };
        }
        services = std::make_unique<core::AppCore>(std::move(options));
        window = std::make_unique<DrevantApp>(*services);
        return *window;
    }
    // A missing value becomes -1, which matches none of the expected day counts, so the comparison
    // fails cleanly.
    long long retention() { return services->workspace_state().log_retention_days().value_or(-1); }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    // Atomic because a discovery may be counted off the test's thread while the test reads the
    // total.
    std::atomic<int> discoveries{0};
    // A plain value without a lock: read it after waiting for the background work, not while a
    // model step may be running.
    std::thread::id model_thread;
    std::optional<core::ConnectivityOptions> connectivity;  // none: no monitor
    bool real_model_step = false;                           // the worker step against a server
    bool real_discovery = false;                            // the model discovery against a server
    // Declared after the prompter and before the window. Members are destroyed in reverse order,
    // so even without TearDown the window would go before the core, and the core before the
    // prompter it was given.
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<DrevantApp> window;
};

// ---- construction ----------------------------------------------------------------------

TEST_F(MainWindowFixture, StatusLightsShowTheProbeResults) {
    fakes::FakeHttpServer cloud;  // the cloud probe only opens a connection
    ASSERT_TRUE(cloud.start());
    core::ConnectivityOptions probes;
    probes.cloud = {"127.0.0.1", cloud.port(), std::chrono::seconds(2)};
    probes.use_cloud_fallback = false;
    // An address that cannot be reached gives the local probe a definite failure, whether or not a
    // model server happens to run on the machine.
    probes.local_base_url = [] { return fakes::unreachable_base_url(); };
    probes.first_check_delay = std::chrono::milliseconds(1);
    connectivity = probes;
    DrevantApp& app = open();
    // Read before the test waits on anything, so the starting texts are still expected even though
    // the first check is due after one millisecond.
    EXPECT_EQ(app.cloud_text->text(), QStringLiteral("Google: Checking..."));
    EXPECT_EQ(app.local_text->text(), QStringLiteral("Ollama: Checking..."));
    ASSERT_TRUE(wait_for([&] { return app.cloud_text->text() == QStringLiteral("Google: Online"); }));
    // Checked without a further wait: both lights have to be up to date by the time the cloud text
    // has changed.
    EXPECT_EQ(app.local_text->text(), QStringLiteral("Ollama: Offline"));
    EXPECT_TRUE(app.cloud_indicator->styleSheet().contains(QStringLiteral("#00FF00")));
    EXPECT_TRUE(app.local_indicator->styleSheet().contains(QStringLiteral("red")));
    EXPECT_TRUE(services->is_connected());
}

// A discovery ends on its own thread; the cabinet's model list and the windows
// with a model choice hear of it on the window thread.
TEST_F(MainWindowFixture, ADiscoveryReachesTheModelListsOnTheWindowThread) {
    DrevantApp& app = open();
    ASSERT_TRUE(app.cabinet_window);
    // A plain int is enough because the callback is expected on this same thread, which the
    // comparison of heard_on below confirms.
    int heard = 0;
    std::thread::id heard_on;
    // Declared after the variables its callback captures, so it leaves scope before they do.
    support::Connection listening = app.models_changed.connect([&] {
        ++heard;
        heard_on = std::this_thread::get_id();
    });
    config::MODEL_OPTIONS.set({"Local: phi3", "Local: llama3"});
    // Joining shows only that the announcing thread has finished. The notice still has to cross to
    // the window thread, hence the wait on the next line.
    std::thread([] { model_discovery::propagate_model_update(); }).join();
    ASSERT_TRUE(wait_for([&] { return heard == 1; }));
    EXPECT_EQ(heard_on, std::this_thread::get_id());
    // The cabinet's list has to match the two options just set, with nothing left over from the
    // earlier list. Its choice then falls on the first of them, phi3.
    EXPECT_EQ(app.cabinet_window->model_var->count(), 2);
    EXPECT_EQ(app.cabinet_window->model_choice(), QStringLiteral("Local: phi3"));
}

TEST_F(MainWindowFixture, FirstStartHasTheWorkspaceDefaults) {
    DrevantApp& app = open();
    EXPECT_EQ(app.windowTitle(), QStringLiteral("Velmora"));
    EXPECT_EQ(app.size(), QSize(1400, 900));
    EXPECT_EQ(app.minimumSize(), QSize(1000, 700));
    EXPECT_EQ(app.style_lbl->text(), QStringLiteral("Default (Neutral)"));
    // No state file exists in the fresh directory, so this is the built-in default of seven days.
    EXPECT_EQ(retention(), 7);
    EXPECT_TRUE(services->running());
    EXPECT_NE(services->scheduler(), nullptr);
    // The discovery of the start may still be running in the background; without this wait the
    // count could be read as 0.
    services->wait_for_background();
    EXPECT_EQ(discoveries.load(), 1);
    EXPECT_FALSE(app.console_visible());
    // This test sets no connectivity options, so no probe result arrives and the starting texts
    // remain.
    EXPECT_EQ(app.cloud_text->text(), QStringLiteral("Google: Checking..."));
    EXPECT_EQ(app.local_text->text(), QStringLiteral("Ollama: Checking..."));
}

TEST_F(MainWindowFixture, SavedStateIsAppliedBeforeThePruning) {
    // One finished run, 30 days old, is the probe for pruning: whether it survives the start shows
    // which retention was in force at that moment.
    write_json(config::HISTORY_FILE.get(), json::array({json{{"run_id", "old00001"},
                                                             {"timestamp", days_ago(30)},
                                                             {"type", "Manual"},
                                                             {"status", "completed"},
                                                             {"nodes", json::object()}}}));
    struct Case {
        json retention;  // null: key missing
        long long expected_retention;
        bool old_run_kept;
    };
    // The 60-day case proves the order. If pruning ran with the default of 7 before the saved
    // value was applied, the 30-day-old run would be lost although 60 days should keep it. Zero
    // keeps old runs too, 3 drops the run, and a missing key falls back to 7, which also drops it.
    const Case cases[] = {{json(0), 0, true}, {json(60), 60, true}, {json(3), 3, false}, {json(), 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retention.dump());
        json state = {{"global_style", {{"instruction", "Write tersely."}, {"name", "Terse"}}},
                      {"geometry", "1200x800+30+40"}};
        if (!c.retention.is_null()) state["log_retention_days"] = c.retention;
        write_json(config::STATE_FILE.get(), state);
        // Keeps the file's text as it was before the start, since pruning may rewrite the file
        // while the window is open.
        const std::string history_before = read_text(config::HISTORY_FILE.get());

        DrevantApp& app = open();
        EXPECT_EQ(retention(), c.expected_retention);
        EXPECT_EQ(app.size(), QSize(1200, 800));
        EXPECT_EQ(app.style_lbl->text(), QStringLiteral("Terse"));
        EXPECT_TRUE(app.style_lbl->styleSheet().contains(QStringLiteral("#00FF00")));
        // A kept run leaves one entry and a pruned one leaves none, because the file held nothing
        // else.
        EXPECT_EQ(services->history().history_snapshot().size(), c.old_run_kept ? 1u : 0u);

        // The next case starts from the same history again.
        window.reset();
        services.reset();
        // Written back only after window and core are gone, so a late history save cannot
        // overwrite it. The temporary stream closes at the end of the statement, which puts the
        // text on disk before the next start reads it.
        std::ofstream(config::HISTORY_FILE.get()) << history_before;
    }
}

TEST_F(MainWindowFixture, ConsoleTakesOutputOnceBuiltAndGivesItBackOnClose) {
    DrevantApp& app = open();
    // Standard output and the log go to the console by different calls. The printed line is sent
    // first, so once the logged line has shown up the printed one has to be there as well, and one
    // wait covers both.
    std::cout << "printed line" << std::endl;
    support::log_line("[Test] logged line");
    ASSERT_TRUE(wait_for([&] {
        return app.console->text_area()->toPlainText().contains(QStringLiteral("[Test] logged line"));
    }));
    EXPECT_TRUE(app.console->text_area()->toPlainText().contains(QStringLiteral("printed line")));

    // Puts a single node into the graph so that the state saved on close has something to compare.
    services->hire_worker();
    app.close();
    EXPECT_FALSE(services->running());
    {
        // The capture lives in its own block and ends before standard output is tested below. It
        // shows that log lines can reach another receiver again after the window has closed.
        support::LogCapture capture;
        support::log_line("[Test] after close");
        EXPECT_TRUE(capture.contains("after close"));
    }
    std::cout << "to the process" << std::endl;
    // Gives a queued append the chance to reach the text area. Without it the check for the
    // missing text could pass merely because nothing had been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(app.console->text_area()->toPlainText().contains(QStringLiteral("to the process")));

    // This file is the product of close(); the test wrote none itself.
    const json state = json::parse(read_text(config::STATE_FILE.get()));
    ASSERT_EQ(state["nodes"].size(), 1u);
    EXPECT_EQ(state["nodes"][0]["title"], "New Hire");
    EXPECT_EQ(state["log_retention_days"], 7);
    // Compares the size and the first plus sign only, because the position depends on the window
    // system.
    EXPECT_TRUE(state["geometry"].get<std::string>().starts_with("1400x900+"));
    EXPECT_TRUE(fs::exists(config::HISTORY_FILE.get()));
}

TEST_F(MainWindowFixture, ConsoleButtonFlagsUnseenOutputUntilToggled) {
    DrevantApp& app = open();
    QPushButton* button = app.btn_console;
    EXPECT_EQ(button->text(), QStringLiteral("Show Console"));
    EXPECT_EQ(colour_of(button), QStringLiteral("#333"));

    // Output that arrives while the console is hidden changes both the button's text and its
    // colour. The wait is needed because the text reaches the window through the event loop.
    std::cout << "while hidden" << std::endl;
    ASSERT_TRUE(wait_for([&] { return button->text() == QStringLiteral("! Console Log"); }));
    EXPECT_EQ(colour_of(button), QStringLiteral("#AA5500"));

    button->click();
    EXPECT_TRUE(app.console_visible());
    EXPECT_EQ(button->text(), QStringLiteral("Hide Console"));
    EXPECT_EQ(colour_of(button), QStringLiteral("#333"));
    // Showing the console places it in the central grid, and the position is read back from the
    // layout: second row, first column, two columns wide. The number of rows it spans is read but
    // not compared.
    auto* grid = qobject_cast<QGridLayout*>(app.centralWidget()->layout());
    ASSERT_NE(grid, nullptr);
    const int index = grid->indexOf(app.console);
    ASSERT_GE(index, 0);
    int row = -1, column = -1, rows = 0, columns = 0;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    EXPECT_EQ(std::make_tuple(row, column, columns), std::make_tuple(1, 0, 2));

    std::cout << "while shown" << std::endl;
    ASSERT_TRUE(wait_for(
        [&] { return app.console->text_area()->toPlainText().contains(QStringLiteral("while shown")); }));
    // Output that the user can already see must not raise the flag, so the button keeps its "Hide
    // Console" text.
    EXPECT_EQ(button->text(), QStringLiteral("Hide Console"));

    button->click();
    EXPECT_FALSE(app.console_visible());
    EXPECT_EQ(button->text(), QStringLiteral("Show Console"));
    // indexOf gives -1 for a widget that is not in the layout, so hiding has to take the console
    // out of the grid and not merely make it invisible.
    EXPECT_LT(grid->indexOf(app.console), 0);
}

// ---- sidebar -----------------------------------------------------------------------------

void collect_texts(QLayout* layout, QStringList& out) {
    // Goes through the items in layout order and appends to one shared list, so the result reads
    // from top to bottom with nested rows in place. Spacers and other kinds of widget match no
    // branch and add nothing.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* inner = item->layout()) {
            collect_texts(inner, out);
        } else if (auto* scroll = qobject_cast<QScrollArea*>(item->widget())) {
            // A scroll area keeps its content in a widget of its own, which the outer layout does
            // not list, so the walk continues in that widget's layout.
            collect_texts(scroll->widget()->layout(), out);
        } else if (auto* label = qobject_cast<QLabel*>(item->widget())) {
            out << label->text();
        } else if (auto* button = qobject_cast<QPushButton*>(item->widget())) {
            out << button->text();
        }
    }
}

TEST_F(MainWindowFixture, SidebarHoldsEveryItemInOrder) {
    DrevantApp& app = open();
    EXPECT_EQ(app.sidebar->width(), 220);
    QStringList texts;
    collect_texts(app.sidebar->layout(), texts);
    // The whole sequence is compared, so a label or button added to the sidebar, removed or moved
    // needs the same change here. The list ends with the plan button; the update and console
    // buttons are not part of the sidebar's layout.
    const QStringList expected = {
        QStringLiteral("VELMORA"),
        QStringLiteral("\U0001F4C1 PROJECT"),
        QStringLiteral("New"),
        QStringLiteral("Save"),
        QStringLiteral("Load"),
        QStringLiteral("\U0001F6E1\uFE0F Safety"),
        QStringLiteral("\u2699 Settings"),
        QStringLiteral("\U0001F3AD VOICE / PERSONA"),
        QStringLiteral("Default (Neutral)"),
        QStringLiteral("Analyze"),
        QStringLiteral("Edit"),
        QStringLiteral("\U0001F5C4\uFE0F DATA CENTER"),
        QStringLiteral("Open File Cabinet"),
        QStringLiteral("\u270F\uFE0F Live Writer"),
        QStringLiteral("\U0001F4CA Live Table"),
        QStringLiteral("Entity Network"),
        QStringLiteral("\U0001F4E1 OBSERVATORY"),
        QStringLiteral("Job Monitor / History"),
        QStringLiteral("Estimate Cost"),
        QStringLiteral("\U0001F465 STAFFING"),
        QStringLiteral("Hire Worker"),
        QStringLiteral("Build Swarm"),
        QStringLiteral("Add Review Step"),
        QStringLiteral("\U0001F504 Refresh Models"),
        QStringLiteral("\u25B6 EXECUTE PLAN"),
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(MainWindowFixture, ButtonsHaveTheirColoursAndOnlyBuiltOpenersWork) {
    DrevantApp& app = open();
    // The colour is compared as text, so the table has to use the same spelling as the button,
    // "#333" in some rows and "#333333" in others. Buttons are looked up by their full label,
    // emoji included.
    struct Case {
        QString label;
        QString colour;
        bool enabled;
    };
    const Case cases[] = {
        {QStringLiteral("New"), QStringLiteral("#333"), true},
        {QStringLiteral("Save"), QStringLiteral("#333"), true},
        {QStringLiteral("Load"), QStringLiteral("#333"), true},
        {QStringLiteral("\U0001F6E1\uFE0F Safety"), QStringLiteral("#333"), true},
        {QStringLiteral("\u2699 Settings"), QStringLiteral("#333"), true},
        {QStringLiteral("Analyze"), QStringLiteral("#554400"), true},
        {QStringLiteral("Edit"), QStringLiteral("#333"), true},
        {QStringLiteral("Open File Cabinet"), QStringLiteral("#444"), true},
        {QStringLiteral("\u270F\uFE0F Live Writer"), QStringLiteral("#550055"), true},
        {QStringLiteral("\U0001F4CA Live Table"), QStringLiteral("#335522"), true},
        {QStringLiteral("Entity Network"), QStringLiteral("#004466"), true},
        {QStringLiteral("Job Monitor / History"), QStringLiteral("#004444"), true},
        {QStringLiteral("Estimate Cost"), QStringLiteral("#333333"), true},
        {QStringLiteral("Hire Worker"), QStringLiteral("#333"), true},
        {QStringLiteral("Build Swarm"), QStringLiteral("#224466"), true},
        {QStringLiteral("Add Review Step"), QStringLiteral("#AA5500"), true},
        {QStringLiteral("\U0001F504 Refresh Models"), QStringLiteral("#333333"), true},
        {QStringLiteral("\u25B6 EXECUTE PLAN"), QStringLiteral("#8B0000"), true},
        {QStringLiteral("Check for updates"), QStringLiteral("#333"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        QPushButton* button = app.find_button(c.label);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(colour_of(button), c.colour);
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
}

TEST_F(MainWindowFixture, SavingUnderANameWithoutTheExtensionAsksBeforeReplacing) {
    // Uses the real dialogs in place of scripted answers, since both the file dialog's handling of
    // the typed name and the question that follows are under test.
    ui::QtPrompter questions;
    DrevantApp& app = open(&questions);
    questions.set_parent(&app);
    app.show();
    const fs::path existing = dir / "plan.vtq";
    // A known text stands in for the user's file; as long as it reads back unchanged, nothing has
    // been written over it.
    std::ofstream(existing) << "keep me";
    auto on_disk = [&] {
        std::ifstream in(existing);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Refusing comes first because it leaves the text in place for the second round. The other
    // order would have destroyed it already.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "keep");
        int asked = 0;
        QTimer answer;
        // Clicking Save blocks inside the event loops of the modal dialogs, so the answers have to
        // come from a timer that keeps firing there. Each tick looks at whichever dialog is on
        // top: the file dialog first, then the question, then the notice that the file was saved.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* files = qobject_cast<QFileDialog*>(modal)) {
                auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                // If the name field is not found, this tick does nothing and the next one tries
                // again.
                if (!name) return;
                // Types "plan" without the extension. No file of that name exists, only plan.vtq,
                // so the dialog alone has no reason to ask; the question has to come after the
                // extension was added.
                name->setText(QString::fromStdString((dir / "plan").string()));
                QTest::keyClick(name, Qt::Key_Return);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // This notice is a message box too, so it is recognised by its text and left out
                // of the count. It may appear only in the round that replaces the file.
                if (box->text().startsWith(QStringLiteral("Workflow saved to:"))) {
                    EXPECT_TRUE(replace) << "a kept file is not saved";
                    box->button(QMessageBox::Ok)->click();
                    return;
                }
                ++asked;
                EXPECT_TRUE(box->text().startsWith(QStringLiteral("plan.vtq already exists.")))
                    << box->text().toStdString();
                EXPECT_EQ(box->parentWidget(), &app);
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No)) << "Enter keeps the file";
                box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            }
        });
        answer.start(20);
        // Returns once the dialogs have closed, so the timer can be stopped straight after it.
        app.find_button(QStringLiteral("Save"))->click();
        answer.stop();
        // Exactly one question per round: a second would mean that the file dialog had asked as
        // well, or that the save had started over after No.
        EXPECT_EQ(asked, 1) << "the typed name's file with the extension exists";
        if (replace) {
            EXPECT_NE(on_disk(), "keep me");
        } else {
            EXPECT_EQ(on_disk(), "keep me");
        }
    }
    // Takes the window back out of the prompter while both still exist.
    questions.set_parent(nullptr);
}

// The plan button at the foot of the sidebar, whole and unclipped.
void expect_fully_in_sight(QWidget& window, QPushButton* button) {
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
    EXPECT_TRUE(window.rect().contains(in_window)) << in_window.y() << "+" << in_window.height();
    // The rectangle test alone would accept a button that lies within the window's bounds but is
    // scrolled out of its parent's view. The visible region leaves out what ancestors clip, so it
    // equals the full rectangle only when nothing is cut off.
    EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped by a scrolled parent";
}

TEST_F(MainWindowFixture, PlanButtonStaysInSightAtTheSmallestSize) {
    DrevantApp& app = open();
    app.resize(app.minimumSize());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QPushButton* execute = app.find_button(QStringLiteral("\u25B6 EXECUTE PLAN"));
    // Runs with the console hidden and then shown, because the console takes height away from the
    // row above it and so from the sidebar.
    for (bool console : {false, true}) {
        SCOPED_TRACE(console);
        if (console != app.console_visible()) app.toggle_console();
        // Lets the layout settle after the toggle; positions read before that would still be the
        // old ones.
        QCoreApplication::processEvents();
        expect_fully_in_sight(app, execute);
        // The items above it scroll; their last one can be reached.
        auto* scroll = app.sidebar->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        QPushButton* refresh = app.find_button(QStringLiteral("\U0001F504 Refresh Models"));
        scroll->ensureWidgetVisible(refresh);
        QCoreApplication::processEvents();
        EXPECT_EQ(refresh->visibleRegion(), QRegion(refresh->rect()));
    }
}

TEST(MainWindowGeometry, FitsScreensSmallerThanTheWindow) {
    struct Case {
        QSize available;
        QSize size;
        QSize minimum;
    };
    // Width and height are each cut to the screen on their own: at 1600x870 the width stays 1400
    // and only the height drops to 870. On 900x600 even the minimum of 1000x700 is too large, so
    // the minimum shrinks along with the size.
    const Case cases[] = {
        {{1920, 1040}, {1400, 900}, {1000, 700}}, {{1280, 800}, {1280, 800}, {1000, 700}},
        {{1366, 738}, {1366, 738}, {1000, 700}},  {{1600, 870}, {1400, 870}, {1000, 700}},
        {{900, 600}, {900, 600}, {900, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available.width());
        const ui::FittedSize fitted = ui::fit_to_screen({1400, 900}, {1000, 700}, c.available);
        EXPECT_EQ(fitted.size, c.size);
        EXPECT_EQ(fitted.minimum, c.minimum);
    }
    // A fitted window is moved only as far as it must to lie on the screen.
    const QRect screen(0, 24, 1280, 776);
    // The window is exactly as large as the screen area, so just one position fits, the area's top
    // left corner at (0, 24).
    EXPECT_EQ(ui::keep_inside({100, 100}, {1280, 776}, screen), QPoint(0, 24));
    EXPECT_EQ(ui::keep_inside({10, 30}, {800, 600}, screen), QPoint(10, 30));
    // On the right, 900 + 800 = 1700 passes the edge at 1280, so x becomes 1280 - 800 = 480. At
    // the bottom, 500 + 600 = 1100 passes 24 + 776 = 800, so y becomes 800 - 600 = 200.
    EXPECT_EQ(ui::keep_inside({900, 500}, {800, 600}, screen), QPoint(480, 200));
}

// Keys reach the canvas the way a person's do: through the window, after a
// click on a sidebar button and then on the canvas.
TEST_F(MainWindowFixture, CanvasKeysWorkInTheMainWindow) {
    DrevantApp& app = open();
    // The cabinet and monitor windows show themselves at the start; the person
    // then turns to the main window.
    ASSERT_TRUE(wait_for([&] { return app.cabinet_window && app.cabinet_window->isVisible(); }));
    ASSERT_TRUE(wait_for([&] { return app.monitor_window && app.monitor_window->isVisible(); }));
    app.show();
    app.activateWindow();
    // Key events go to the focused widget of the active window, so the test cannot go on until the
    // main window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    QWindow* window = app.windowHandle();
    // Sends the click to the native window at the widget's position instead of to the widget
    // itself. Qt then finds the target and moves the focus as it would for a real mouse, which is
    // what this test depends on.
    auto click = [&](QWidget* widget, QPoint at) {
        QTest::mouseClick(window, Qt::LeftButton, {}, widget->mapTo(&app, at));
    };

    QPushButton* hire = app.find_button(QStringLiteral("Hire Worker"));
    click(hire, hire->rect().center());
    auto& graph = services->graph();
    ASSERT_EQ(graph.nodes().size(), 1u);
    const long long hired = graph.nodes()[0].id();
    // Placed at a known position so that the click below can aim at it; the hired worker stays as
    // a second node that the keys must leave alone.
    const long long analyst = graph.add_worker("Analyst", core::DEFAULT_WORKER_ICON, 100.0, 100.0).id();
    QCoreApplication::processEvents();

    // The point (150, 150) lies 50 units in from the corner of the node at (100, 100). The canvas
    // may be panned or zoomed, so it is converted to screen coordinates before the click.
    const auto [sx, sy] = graph.world_to_screen(150.0, 150.0);
    click(app.node_editor->viewport(), QPoint(static_cast<int>(sx), static_cast<int>(sy)));
    EXPECT_EQ(graph.selected_node_id(), analyst);
    // The sidebar button was clicked just before, so the canvas has to take the focus on its own
    // click. Otherwise the copy, paste and delete keys below would go elsewhere.
    EXPECT_EQ(QApplication::focusWidget(), app.node_editor)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none")
        << " in "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->window()->windowTitle().toStdString()
                                        : std::string());

    QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
    auto nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), 3u);
    // Nodes are listed in the order they were added, so the pasted copy is the third and carries
    // the title of the selected one.
    EXPECT_EQ(nodes[2].title(), "Analyst");

    // Pasting leaves the original selected, so Delete removes the analyst by its old id while the
    // copy stays. With the hired worker that makes two nodes.
    QTest::keyClick(window, Qt::Key_Delete);
    EXPECT_FALSE(graph.node(analyst).has_value());
    EXPECT_TRUE(graph.node(hired).has_value());
    EXPECT_EQ(graph.nodes().size(), 2u);
}

// Offline (no sign-in) the model choosers start on the first local model the
// local server lists: a worker hired from the main window, its Auto-Improve
// model and the cabinet's Agent Model. A model the user picked stays.
TEST_F(MainWindowFixture, OfflineTheModelChoosersStartOnTheFirstLocalModel) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    ollama.set_models({"llama3", "mistral"});
    // Both the server address and the switch have to be in place before open(), since the first
    // discovery belongs to the start.
    config::OLLAMA_BASE_URL.set(ollama.base_url());
    real_discovery = true;
    DrevantApp& app = open();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ASSERT_TRUE(app.cabinet_window);
    ui::FileCabinetWindow& cabinet = *app.cabinet_window;
    // Waits for the second model the server lists; once it is there, the discovery's result has
    // reached the cabinet. findText gives -1 while the entry is missing.
    ASSERT_TRUE(wait_for([&] { return cabinet.model_var->findText(QStringLiteral("Local: mistral")) >= 0; }));
    ASSERT_EQ(config::MODEL_OPTIONS.get().front(), "gemini-2.5-flash");  // the cloud models come first
    EXPECT_EQ(cabinet.model_choice(), QStringLiteral("Local: llama3"));

    QTest::mouseClick(app.find_button(QStringLiteral("Hire Worker")), Qt::LeftButton);
    auto& graph = services->graph();
    ASSERT_EQ(graph.nodes().size(), 1u);
    const auto hired = graph.nodes()[0];
    QCoreApplication::processEvents();
    // Aims 40 units inside the node's corner, converted from canvas to screen coordinates, so that
    // the double click lands on the node.
    const auto [sx, sy] = graph.world_to_screen(hired.x() + 40, hired.y() + 40);
    QTest::mouseDClick(app.node_editor->viewport(), Qt::LeftButton, {},
                       QPoint(static_cast<int>(sx), static_cast<int>(sy)));
    // Tested with count first because operator[] on the next line would insert an empty entry for
    // an unknown id.
    ASSERT_TRUE(app.open_config_windows.count(hired.id()));
    ui::WorkerConfigWindow* worker = app.open_config_windows[hired.id()];
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->model_menu->currentText(), QStringLiteral("Local: llama3"));
    EXPECT_EQ(worker->auto_improve_menu->currentText(), QStringLiteral("Local: llama3"));

    // The user's own pick of the Agent Model outlives the next discovery.
    QTest::keyClick(cabinet.model_var, Qt::Key_Down);
    // One press of Down moves from llama3 to the entry after it. The assert makes sure the pick
    // really changed, or the check after the next announcement would prove nothing.
    ASSERT_EQ(cabinet.model_choice(), QStringLiteral("Local: mistral"));
    int heard = 0;
    support::Connection listening = app.models_changed.connect([&] { ++heard; });
    // Announces the model list again with both models still in it. Going back to the default would
    // give llama3, so seeing mistral afterwards shows that the user's pick was kept.
    std::thread([] { model_discovery::propagate_model_update(); }).join();
    ASSERT_TRUE(wait_for([&] { return heard == 1; }));
    EXPECT_EQ(cabinet.model_choice(), QStringLiteral("Local: mistral"));
}

TEST_F(MainWindowFixture, HireWorkerTwicePutsTwoNodesOnOneSpot) {
    DrevantApp& app = open();
    app.find_button(QStringLiteral("Hire Worker"))->click();
    app.find_button(QStringLiteral("Hire Worker"))->click();
    app.find_button(QStringLiteral("Add Review Step"))->click();
    const auto nodes = services->graph().nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].id(), nodes[0].id() + 1);
    // Hiring does not shift the second node away from the first: they lie on top of each other and
    // differ by id, the second being one higher.
    EXPECT_EQ(std::make_pair(nodes[0].x(), nodes[0].y()), std::make_pair(nodes[1].x(), nodes[1].y()));
    EXPECT_EQ(nodes[0].title(), "New Hire");
    EXPECT_EQ(nodes[0].icon(), "\U0001F468\u200D\U0001F4BB");
    EXPECT_EQ(nodes[0].type(), core::NODE_TYPE_WORKER);
    EXPECT_EQ(nodes[2].title(), "Review");
    EXPECT_EQ(nodes[2].icon(), "\u23F8");
    EXPECT_EQ(nodes[2].type(), core::NODE_TYPE_REVIEW);
}

TEST_F(MainWindowFixture, EveryRefreshPressStartsADiscovery) {
    DrevantApp& app = open();
    QPushButton* refresh = app.find_button(QStringLiteral("\U0001F504 Refresh Models"));
    refresh->click();
    refresh->click();
    services->wait_for_background();
    // Two quick presses must not be merged into one discovery, and neither may be swallowed by the
    // one from the start.
    EXPECT_EQ(discoveries.load(), 3);  // the start's and two presses
}

// ---- canvas actions ----------------------------------------------------------------------

TEST_F(MainWindowFixture, LoopQuestionAddsALoopEdgeOnlyOnYes) {
    // The graph gets an edge from A to B, and the action then carries the opposite link from B to
    // A, which would close the circle. The action only proposes the link; the handler asks and
    // adds the edge itself.
    open();
    auto& graph = services->graph();
    const long long a = graph.add_worker("A").id();
    const long long b = graph.add_worker("B").id();
    graph.add_connection(a, b, core::PORT_RIGHT);
    // No comes first because it leaves the graph as it was, so the round with Yes starts from the
    // same single edge.
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        // The prompter keeps its calls across rounds, so each round compares against the count it
        // started with.
        const size_t asked = prompter.count();
        prompter.answer(yes);
        window->handle_canvas_action({core::ACTION_CONNECTION_CREATES_LOOP, std::nullopt,
                                      core::ConnectionRecord{b, a, core::PORT_TOP, false}});
        ASSERT_EQ(prompter.count(), asked + 1);
        const auto call = prompter.calls().back();
        EXPECT_EQ(call.title, "Loop in branch");
        EXPECT_EQ(
            call.message,
            "This connection creates a loop (output from a later node links back to an earlier node).\n\n"
            "If you continue, this edge will be marked as a loop and shown with a dashed orange line.\n\n"
            "Agree to create the loop anyway?");
        const auto edges = graph.connections();
        if (yes) {
            ASSERT_EQ(edges.size(), 2u);
            // The proposed link has its loop mark set to false; the edge that ends up in the graph
            // has it set to true.
            EXPECT_EQ(edges[1], (core::ConnectionRecord{b, a, core::PORT_TOP, true}));
        } else {
            EXPECT_EQ(edges.size(), 1u);
        }
    }
    // Without its link the action asks nothing.
    const size_t asked = prompter.count();
    // An action without its link or node and an action of an unknown name have to pass without a
    // question. The wait afterwards gives background work time to finish before the count is
    // compared.
    window->handle_canvas_action({core::ACTION_CONNECTION_CREATES_LOOP, std::nullopt, std::nullopt});
    window->handle_canvas_action({core::ACTION_RUN_NODE, std::nullopt, std::nullopt});
    window->handle_canvas_action({"unknown_action", a, std::nullopt});
    services->wait_for_background();
    EXPECT_EQ(prompter.count(), asked);
}

// ---- plan warning --------------------------------------------------------------------

// Runs started so far: the earlier ones and the current one.
size_t run_count(core::AppCore& services) {
    // Runs go on in the background, so the total is taken only after they have ended.
    services.scheduler()->wait_for_runs();
    // Held across both reads. Otherwise a run could move from current to finished between them and
    // be counted twice or not at all.
    auto lock = services.history().lock();
    // The snapshot and the current run are added together: with three earlier runs and one current
    // run the total is four.
    return services.history().history_snapshot().size() + (services.history().current_run() ? 1 : 0);
}

TEST_F(MainWindowFixture, PlanWarningCanBeSilencedUntilTheProgramEnds) {
    DrevantApp& app = open();
    // This fixture starts no connectivity monitor here, so the connected state is set by hand.
    services->set_connected(true);
    QPushButton* execute = app.find_button(QStringLiteral("\u25B6 EXECUTE PLAN"));
    ASSERT_NE(execute, nullptr);
    const size_t runs_before = run_count(*services);

    prompter.answer(false, true);  // Cancel, even with the box ticked
    prompter.answer(true, false);  // confirmed, box not ticked
    prompter.answer(true, true);   // confirmed and silenced
    // Press 0 is cancelled and starts nothing, although its box is ticked. Presses 1 and 2 are
    // confirmed. Presses 3 and 4 start runs without a question, because press 2 confirmed and
    // silenced it.
    const size_t expected_runs[] = {0, 1, 2, 3, 4};
    for (size_t press = 0; press < 5; ++press) {
        QTest::mouseClick(execute, Qt::LeftButton);
        EXPECT_EQ(run_count(*services), runs_before + expected_runs[press]) << "press " << press;
    }
    const auto asked = prompter.calls_of(fakes::ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 3u) << "the warning stays away after it was silenced";
    const core::OptOutQuestion& q = asked[0].opt_out;
    EXPECT_EQ(q.title, "Execute Plan \u2014 Warning");
    EXPECT_EQ(q.heading, "\u26A0\uFE0F This will execute the current plan.");
    EXPECT_EQ(q.message,
              "Executing the plan may launch many workers in parallel.\n\n"
              "This can consume significant local resources and/or incur API costs\n"
              "with your configured GenAI / Vertex models.");
    EXPECT_EQ(q.opt_out_label, "Do not show this warning again");
    EXPECT_EQ(q.confirm_label, "I understand, execute plan");
    EXPECT_EQ(q.cancel_label, "Cancel");
    // The choice is held by the scheduler, which goes away with the core; that is why the new
    // start below has to ask again.
    EXPECT_TRUE(services->scheduler()->skip_execute_warning());

    // Not saved: the next start asks again.
    ASSERT_TRUE(services->close());
    window.reset();
    services.reset();
    open();
    services->set_connected(true);
    prompter.answer(false);
    QTest::mouseClick(window->find_button(QStringLiteral("\u25B6 EXECUTE PLAN")), Qt::LeftButton);
    // The prompter belongs to the fixture and outlives the restart, so its record goes on: three
    // questions from before and one from the new core.
    EXPECT_EQ(prompter.calls_of(fakes::ScriptedPrompter::Kind::OptOutQuestion).size(), 4u);
}

// The real dialog, answered by a person: ticked box and confirm.
TEST_F(MainWindowFixture, PlanWarningDialogInTheMainWindow) {
    ui::QtPrompter questions;
    DrevantApp& app = open(&questions);
    questions.set_parent(&app);
    services->set_connected(true);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const size_t runs_before = run_count(*services);

    int dialogs = 0;
    QTimer timer;
    // The click on the plan button does not return while the dialog is open, so the dialog is
    // found and answered from a timer that fires within its event loop.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<ui::ExecutionWarningDialog*>(w);
            // A dialog that is already closing can still be visible at the next tick. Without this
            // test it would be counted and clicked a second time.
            if (!dialog || !dialog->isVisible() || dialog->closing()) continue;
            ++dialogs;
            EXPECT_EQ(dialog->parentWidget(), &app);
            EXPECT_TRUE(dialog->isModal());
            dialog->skip_box->setChecked(true);
            dialog->confirm_button->click();
        }
    });
    timer.start(10);
    QPushButton* execute = app.find_button(QStringLiteral("\u25B6 EXECUTE PLAN"));
    QTest::mouseClick(execute, Qt::LeftButton);  // returns once the dialog has closed
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(run_count(*services), runs_before + 1);
    QTest::mouseClick(execute, Qt::LeftButton);
    // Leaves the 10 ms timer several ticks in which to notice a dialog that should not have
    // opened.
    QTest::qWait(50);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(run_count(*services), runs_before + 2);
    questions.set_parent(nullptr);
}

// A box or file dialog belongs to the window whose button asked for it, and
// that window is in front again once it is gone.
TEST_F(MainWindowFixture, BoxesBelongToTheWindowThatAsked) {
    ui::QtPrompter questions;
    DrevantApp& app = open(&questions);
    questions.set_parent(&app);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // The cabinet and monitor windows appear after a delay of their own, so the test waits longer
    // than that before using them.
    QTest::qWait(core::WINDOW_VISIBILITY_DELAY_MS + 100);
    ui::FileCabinetWindow& cabinet = *app.cabinet_window;
    ui::JobMonitorWindow& monitor = *app.monitor_window;
    for (ui::OrvexWindow* w : std::initializer_list<ui::OrvexWindow*>{&cabinet, &monitor}) {
        if (!w->isVisible()) w->_animate_in();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    auto& history = services->history();
    // Writes a finished run straight into the history, in the order a real run would: start it,
    // register the node, mark its start, store its output. The monitor then has text to edit
    // without any model being called.
    const std::string run = history.start_new_run("Manual");
    history.register_nodes({core::NodeRef{1, "Writer"}}, run);
    history.update_node_start(1, "Writer", "Write it", run);
    history.update_node_output(1, "Text worth keeping.", core::NODE_DONE, json(), std::nullopt, run);
    monitor.refresh_ui();
    monitor.select_run(run);
    monitor.select_node("1");
    // The monitor never waits for the history's lock: on a busy machine the node
    // shows on a later try, and the edit copy starts from what is shown.
    ASSERT_TRUE(wait_for(
        [&] { return monitor.text->toPlainText().contains(QStringLiteral("Text worth keeping.")); }));
    // Opens the edit copy; the cases below then expect the Create File button to be enabled.
    QTest::mouseClick(monitor.edit_button, Qt::LeftButton);
    QTest::mouseClick(app.find_button(QString::fromUtf8("\u2699 Settings")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return app.settings_dialog && app.settings_dialog->isVisible(); }));

    // The box may be gone as soon as it is answered, so its title is copied and its owner is held
    // by a pointer that turns null if that window is destroyed.
    struct Seen {
        QString title;
        QPointer<QWidget> owner;
    };
    std::vector<Seen> seen;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                seen.push_back({box->windowTitle(), box->parentWidget()});
                // Notices are closed with Ok and questions answered with Yes. The entry is
                // recorded first because the click may end the box.
                box->button(box->button(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes)->click();
            } else if (auto* files = qobject_cast<QFileDialog*>(w)) {
                seen.push_back({files->windowTitle(), files->parentWidget()});
                files->reject();
            }
        }
    });
    answer.start(10);
    // The buttons are looked up once, after their windows have been opened, so each row can hold
    // plain pointers to the button and to the window expected as owner.
    struct Case {
        const char* button;
        QWidget* asking;
        QPushButton* press;
        const char* title;
    } cases[] = {
        {"+ Folder", &cabinet, cabinet.find_button(QStringLiteral("+ Folder")), "Import Folder"},
        {"+ Import Mbox", &cabinet, cabinet.find_button(QStringLiteral("+ Import Mbox")), "Import Mbox"},
        {"Create File", &monitor, monitor.create_button, "Create File"},
        {"Save Settings", app.settings_dialog.data(),
         ui::find_button(*app.settings_dialog, QStringLiteral("Save Settings")), "Saved"},
        {"Estimate Cost", &app, app.find_button(QStringLiteral("Estimate Cost")), "Estimate Cost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_NE(c.press, nullptr);
        ASSERT_TRUE(c.press->isEnabled());
        // Cleared before each press so that the box of an earlier case cannot stand in for this
        // one.
        seen.clear();
        QTest::mouseClick(c.press, Qt::LeftButton);  // returns once the box is answered
        ASSERT_TRUE(wait_for([&] { return !seen.empty(); }));
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, QString::fromUtf8(c.title));
        EXPECT_EQ(seen[0].owner, c.asking)
            << (seen[0].owner ? seen[0].owner->windowTitle().toStdString() : "none");
        // The window system hands activation back a little after the box has closed, so the active
        // window is polled rather than read once.
        EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == c.asking; }))
            << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString()
                                             : "none");
    }
    answer.stop();
    questions.set_parent(nullptr);
}

// The persona dialog's reset question opens over that dialog, not over the
// main window that opened it; No keeps the dialog and the persona.
TEST_F(MainWindowFixture, PersonaResetAsksOverThePersonaDialog) {
    ui::QtPrompter questions;
    DrevantApp& app = open(&questions);
    questions.set_parent(&app);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // Gives the persona a text that can be told apart from an empty one, so a reset carried out in
    // spite of No would be noticed.
    config::GLOBAL_STYLE_INSTRUCTION.set("Keep it short.");
    QTest::mouseClick(app.find_button(QStringLiteral("Edit")), Qt::LeftButton);
    ASSERT_TRUE(app.style_dialog);
    // Turns null if the dialog is destroyed, which lets the check at the end show that it is still
    // there after No.
    QPointer<ui::ManualStyleDialog> dialog = app.style_dialog;

    QString title;
    QPointer<QWidget> owner;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        // The question is looked for among the top-level windows from a timer, because the click
        // that opens it does not return before it has been answered.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            title = box->windowTitle();
            owner = box->parentWidget();
            box->button(QMessageBox::No)->click();
        }
    });
    answer.start(10);
    QTest::mouseClick(dialog->clear_button(), Qt::LeftButton);  // returns once the box is answered
    ASSERT_TRUE(wait_for([&] { return !title.isEmpty(); }));
    answer.stop();
    EXPECT_EQ(title, QStringLiteral("Reset"));
    EXPECT_EQ(owner.data(), dialog.data());
    EXPECT_TRUE(dialog);
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Keep it short.");
    questions.set_parent(nullptr);
}

TEST_F(MainWindowFixture, RunActionsRunOnThreadsOfTheirOwn) {
    open();
    services->set_connected(true);
    auto& graph = services->graph();
    const long long worker = graph
                                 .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                                             core::NodeData(json{{"prompt", "go"}, {"model", "gemini-x"}}))
                                 .id();
    for (const char* action : {core::ACTION_RUN_NODE, core::ACTION_RUN_BRANCH}) {
        SCOPED_TRACE(action);
        // Clears the result and the thread id left by the previous action. Otherwise running the
        // branch could pass on what running the single node had produced.
        services->runtime_results().clear();
        model_thread = {};
        window->handle_canvas_action({action, worker, std::nullopt});
        services->wait_for_background();
        EXPECT_EQ(services->runtime_results().get(worker), std::optional<std::string>("out(W)"));
        // An empty id would mean that the model step did not run at all; the next line then rules
        // out that it ran on the window thread.
        EXPECT_NE(model_thread, std::thread::id());
        EXPECT_NE(model_thread, std::this_thread::get_id());
    }
}

// STOP RUN, pressed in the Job Monitor opened from the main window, cuts off
// the plan's model call that the server holds: the server sees the connection
// closed, and the node ends "cancelled" rather than waiting for the reply.
TEST_F(MainWindowFixture, StopRunCutsOffTheModelCallInFlight) {
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    fakes::Reply held;
    // The server takes the request but holds back the reply, so the model call stays open until
    // something ends it.
    held.hold = true;
    ollama.http().script("POST", "/api/generate", held);
    // The engine reads the server address from settings of its own, separate from the
    // configuration, so they are installed before the core is built.
    auto settings = std::make_shared<orvex::StaticEngineSettings>();
    settings->ollama_url = ollama.base_url();
    orvex::set_engine_settings(settings);
    real_model_step = true;
    DrevantApp& app = open();
    services->set_connected(true);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const long long worker =
        services->graph()
            .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                        core::NodeData(json{
                            {"prompt", "go"}, {"model", "Local: llama3"}, {"ignore_global_style", true}}))
            .id();
    prompter.answer(true);  // the plan warning
    QTest::mouseClick(app.find_button(QStringLiteral("\u25B6 EXECUTE PLAN")), Qt::LeftButton);
    // One request at the server means that the worker's call is in flight. Pressing stop any
    // earlier could cancel the run before there was a connection to cut.
    ASSERT_TRUE(wait_for([&] { return ollama.generate_requests().size() == 1; }));

    QTest::mouseClick(app.find_button(QStringLiteral("Job Monitor / History")), Qt::LeftButton);
    ASSERT_TRUE(app.monitor_window);
    ui::JobMonitorWindow& monitor = *app.monitor_window;
    // The stop button has to be enabled before it is clicked, so the test waits for the monitor to
    // have noticed the run.
    ASSERT_TRUE(wait_for([&] { return monitor.isVisible() && monitor.stop_button->isEnabled(); }));
    QTest::mouseClick(monitor.stop_button, Qt::LeftButton);
    // The held reply would not end the call by itself, so a connection closed within a second can
    // be put down to the stop.
    EXPECT_TRUE(ollama.http().wait_for_closed(1, std::chrono::seconds(1)));

    services->scheduler()->wait_for_runs();
    const auto run = services->history().current_run_copy();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, core::RUN_CANCELLED);
    const auto* entry = run->find_node(std::to_string(worker));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, core::NODE_CANCELLED);
    EXPECT_EQ(entry->output, "Cancelled.");
    // Still a single request: the cancelled call was not sent again.
    EXPECT_EQ(ollama.generate_requests().size(), 1u);
    // Window and core are taken down here and not left to TearDown, so that nothing is using the
    // engine settings when they are removed for the tests that follow.
    window.reset();
    services.reset();
    orvex::set_engine_settings(nullptr);
}

TEST_F(MainWindowFixture, GraphChangeRechecksPromptReferences) {
    open();
    auto& graph = services->graph();
    // The prompt refers to a cabinet entry that does not exist yet, which is the broken reference
    // the first check has to find.
    const long long worker = graph
                                 .add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                                             core::NodeData(json{{"prompt", "{{FILE:notes}}"}}))
                                 .id();
    window->handle_canvas_action({core::ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
    EXPECT_EQ(graph.node(worker)->status(), core::NODE_STATUS_ERROR);
    services->brain().file_cabinet.set("notes", "<SourceFile>text</SourceFile>");
    // The entry now exists, and sending the action again has to clear the error: the recheck works
    // in both directions.
    window->handle_canvas_action({core::ACTION_GRAPH_CHANGED, std::nullopt, std::nullopt});
    EXPECT_EQ(graph.node(worker)->status(), core::NODE_STATUS_IDLE);
}

TEST_F(MainWindowFixture, DataSourceNodesOnlyForCabinetEntries) {
    DrevantApp& app = open();
    services->brain().file_cabinet.set("report", "<SourceFile>x</SourceFile>");
    // A name that is not in the cabinet adds no node; the same call works further down once the
    // name matches an entry.
    app.add_data_source_node("missing");
    EXPECT_TRUE(services->graph().nodes().empty());
    app.add_data_source_node("report");
    // One entry may be placed more than once, and each node gets an id of its own.
    app.add_data_source_node("report");
    const auto nodes = services->graph().nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_NE(nodes[0].id(), nodes[1].id());
    EXPECT_EQ(nodes[0].type(), core::NODE_TYPE_DATA_SOURCE);
    EXPECT_EQ(nodes[0].title(), "report");
    EXPECT_EQ(nodes[0].icon(), "\U0001F4C4");
}

TEST_F(MainWindowFixture, RetentionChangePrintsItsLineAndPrunes) {
    write_json(config::HISTORY_FILE.get(), json::array({json{{"run_id", "old00001"},
                                                             {"timestamp", days_ago(30)},
                                                             {"type", "Manual"},
                                                             {"status", "completed"},
                                                             {"nodes", json::object()}}}));
    // Retention of 0 lets the 30-day-old run survive the start. The default of 7 would have
    // removed it before the test began.
    write_json(config::STATE_FILE.get(), json{{"log_retention_days", 0}});
    DrevantApp& app = open();
    ASSERT_EQ(services->history().history_snapshot().size(), 1u);
    struct Case {
        long long days;
        size_t runs_left;
    };
    // The order matters because a pruned run does not come back: 0 and 45 days both keep the
    // 30-day-old run, and 10 days, which removes it, comes last.
    for (const Case c : {Case{0, 1}, Case{45, 1}, Case{10, 0}}) {
        SCOPED_TRACE(c.days);
        // A fresh capture for each case, so a line logged for an earlier one cannot satisfy the
        // check. The line says that old logs were pruned even when none were old enough.
        support::LogCapture capture;
        app.update_log_retention(c.days);
        EXPECT_TRUE(capture.contains("[Logs] Retention set to " + std::to_string(c.days) +
                                     " days. Old logs pruned."));
        EXPECT_EQ(retention(), c.days);
        EXPECT_EQ(services->history().history_snapshot().size(), c.runs_left);
    }
}

TEST(MainWindowGeometry, ReadsTheWindowManagersForm) {
    struct Case {
        const char* text;
        std::optional<std::tuple<int, int, int, int>> expected;
    };
    // A negative position may be written "+-5" or "-5", and both give -5. A missing or half
    // position, a zero width, trailing characters, a number too large for an int and an empty text
    // are all refused.
    const Case cases[] = {
        {"1400x900+10+20", std::tuple{1400, 900, 10, 20}},
        {"800x600+-5+-7", std::tuple{800, 600, -5, -7}},
        {"800x600-5-7", std::tuple{800, 600, -5, -7}},
        {"800x600", std::nullopt},
        {"800x600+1", std::nullopt},
        {"0x600+1+1", std::nullopt},
        {"800x600+1+1px", std::nullopt},
        {"99999999999x600+1+1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ui::parse_geometry(c.text);
        // An ASSERT rather than an EXPECT, because the comparison below reads the expected value
        // and may do so only when both sides hold one.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(std::make_tuple(parsed->width, parsed->height, parsed->x, parsed->y), *c.expected);
        }
    }
}

// ---- screenshot ----------------------------------------------------------------------------

// Needs a real display server (the ctest entry runs it under xvfb-run).
TEST_F(MainWindowFixture, ScreenshotOfTheMainWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    // As the program starts; this test runs in a process of its own.
    ui::apply_dark_theme(*qApp);
    DrevantApp& app = open();
    auto& graph = services->graph();
    services->brain().file_cabinet.set("quarterly_report", "<SourceFile>x</SourceFile>");
    // The cabinet entry has to exist by now, because the returned node is used at once without a
    // check.
    const long long source = services->add_data_source_node("quarterly_report")->id();
    graph.move_node(source, 40.0, 60.0);
    const long long analyst =
        graph.add_worker("Quarterly revenue analyst", core::DEFAULT_WORKER_ICON, 360.0, 40.0).id();
    const long long writer = graph.add_worker("Writer", core::DEFAULT_WORKER_ICON, 680.0, 200.0).id();
    const long long review = services->add_review_step().id();
    graph.move_node(review, 360.0, 300.0);
    graph.add_connection(source, analyst, core::PORT_RIGHT);
    graph.add_connection(analyst, writer, core::PORT_RIGHT);
    graph.add_connection(analyst, review, core::PORT_BOTTOM);
    // Statuses are set directly on the graph, so the picture shows a finished and a working node
    // without any run taking place.
    graph.set_status(analyst, core::NODE_STATUS_DONE);
    graph.set_status(writer, core::NODE_STATUS_WORKING, std::string("GENERATING..."));
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    std::cout << "[System] Main window ready." << std::endl;
    // The output above arrives while the console is hidden, so the first picture is taken with the
    // console button showing its activity mark.
    ASSERT_TRUE(wait_for([&] { return app.btn_console->text() == QLatin1String(ui::CONSOLE_ACTIVITY); }));

    // ui_tests lives in <build>/tests; the pictures go to <build>/screenshots.
    QDir build(QCoreApplication::applicationDirPath());
    build.cdUp();
    build.mkpath("screenshots");
    // The first picture shows the window without the console. The toggle at the end of that round
    // brings it up for the second, and the condition keeps the second round from hiding it again.
    for (const char* name : {"main_window.png", "main_window_console.png"}) {
        QTest::qWait(100);  // lets the window system finish painting
        ASSERT_TRUE(app.grab().toImage().save(build.filePath(QStringLiteral("screenshots/") + name)));
        if (!app.console_visible()) app.toggle_console();
    }
}

// At 1280x800 (the ctest entry starts Xvfb with that screen) the window fits
// the screen and every control can be reached, the plan button without scrolling.
TEST_F(MainWindowFixture, ScreenshotOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    DrevantApp& app = open();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QTest::qWait(100);
    // Uses the frame with the window's borders and title bar, since the content alone could fit
    // while the frame reached past the screen.
    EXPECT_TRUE(available.contains(app.frameGeometry())) << app.width() << "x" << app.height();
    EXPECT_EQ(app.minimumSize(), QSize(1000, 700));

    QPushButton* execute = app.find_button(QStringLiteral("\u25B6 EXECUTE PLAN"));
    expect_fully_in_sight(app, execute);
    auto* scroll = app.sidebar->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (QPushButton* button : app.findChildren<QPushButton*>()) {
        // The search also finds buttons in windows that are children of this one, and those are
        // not laid out inside it.
        if (button->window() != &app) continue;  // the tool windows' own
        SCOPED_TRACE(button->text().toStdString());
        // Only buttons within the scroll area are scrolled into view. The others, the plan button
        // among them, have to be visible where they are.
        if (scroll->widget()->isAncestorOf(button)) scroll->ensureWidgetVisible(button);
        QCoreApplication::processEvents();
        const QRect in_window(button->mapTo(&app, QPoint(0, 0)), button->size());
        EXPECT_TRUE(app.rect().contains(in_window));
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect()));
    }
    // The loop leaves the sidebar wherever its last scroll ended, so it goes back to the top for
    // the picture.
    scroll->verticalScrollBar()->setValue(0);
    ui_test::save_screenshot(app, "main_window_1280x800.png");
}

}  // namespace

// ---- update check ----------------------------------------------------------------------

// The button asks the release service off the window thread; the outcome comes
// back to the window thread and is shown through the prompter.
TEST_F(MainWindowFixture, CheckForUpdatesShowsTheOutcomeThroughThePrompter) {
    fakes::FakeHttpServer releases;
    ASSERT_TRUE(releases.start());
    // Points the check at the fake server. It is set before the window opens and stays in place
    // until the test ends.
    setenv("VELMORA_GITHUB_URL", releases.base_url().c_str(), 1);
    // Removes the variable in its destructor, so it is gone even when a failed ASSERT leaves the
    // test early and cannot affect later tests.
    struct EnvReset {
        ~EnvReset() { unsetenv("VELMORA_GITHUB_URL"); }
    } env_reset;
    // The repository name becomes part of the path that is scripted below, and the version is what
    // each reply's tag is compared with.
    config::GITHUB_REPO.set("owner/app");
    config::APP_VERSION.set("1.1.0");
    DrevantApp& app = open();
    std::atomic<bool> off_window_thread{false};
    // Runs on the thread that asks the question. The flag is atomic because a call from the wrong
    // thread, the case it is meant to catch, would set it from there.
    prompter.on_call([&](const fakes::ScriptedPrompter::Call&) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_window_thread = true;
    });

    prompter.set_default_answer(false);  // never opens a browser in the test
    using Kind = fakes::ScriptedPrompter::Kind;
    struct Case {
        fakes::Reply reply;
        Kind kind;
        std::string title;
        std::string message;
    };
    // Against version 1.1.0, the tag "v1.2.0" loses its "v" and counts as newer, which gives a
    // question with the notes passed on as plain text, tags included. An equal tag gives the
    // notice that the version is current. A 404 gives a notice with the status and the message
    // from the reply.
    const Case cases[] = {
        {fakes::Reply::json(json{
             {"tag_name", "v1.2.0"}, {"body", "<b>notes</b>"}, {"html_url", "https://example.test/release"}}),
         Kind::Question, "Update available",
         "A new version (1.2.0) is available.\n\n<b>notes</b>\n\nOpen download page?"},
        {fakes::Reply::json(json{{"tag_name", "1.1.0"}}), Kind::Info, "Updates",
         "You are running the latest version."},
        {fakes::Reply::json(json{{"message", "Not Found"}}, 404), Kind::Info, "Updates",
         "Could not check for updates.\n\n404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const size_t before = prompter.calls().size();
        releases.script("GET", "/repos/owner/app/releases/latest", c.reply);
        app.find_button(QStringLiteral("Check for updates"))->click();
        // Ends the wait for the request itself; the outcome is then still queued for the window
        // thread and is delivered by the loop below. That loop stops after 100 rounds, so a
        // missing question shows up as a failed count and not as a hang.
        services->wait_for_background();
        for (int i = 0; i < 100 && prompter.calls().size() == before; ++i) QCoreApplication::processEvents();
        const auto calls = prompter.calls();
        // Exactly one new call for each press, and it has to exist before the lines below index
        // into the list.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls[before].kind, c.kind);
        EXPECT_EQ(calls[before].title, c.title);
        EXPECT_EQ(calls[before].message, c.message);
    }
    EXPECT_FALSE(off_window_thread.load());
}
