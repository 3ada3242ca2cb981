// Quitting with tool windows open: the main window's close (or SIGTERM) asks
// the one unsaved-changes question, closes every tool window itself and the
// program's event loop ends.
#include "core/app/quit_question.h"
#include "core/mass_editor/mass_editor_run.h"
#include "core/settings/config.h"
#include "core/writer/writer_files.h"
#include "core/writer/writer_history.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/fs.h"
#include "support/instance_lock.h"
#include "ui/mass_editor/mass_editor_wizard.h"
#include "ui/network/entity_network_window.h"
#include "ui/shell/main_app.h"
#include "ui/shell/signal_close.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/writer_window_support.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui::LiveWriterWindow;
using ui::MassEditorWizard;
using ui_test::wait_for;

const std::string DOC_KEY = "notes";
const std::string DOC =
    "<SourceFile name='notes'>\n"
    "The harbour opened in spring and the first ships came late.\n"
    "Trade grew slowly because the roads were poor and the tolls high.\n"
    "</SourceFile>";

// A ceiling for a loop that would otherwise never end, not a measure of speed.
constexpr int QUIT_CEILING_MS = 10000;

// The main window with a Live Writer, its Mass Editor and the Entity Network
// open, each opened as the user opens it.
class QuitFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("quit");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        fs::remove(history_path());
        fs::remove(core::mass_editor::MassEditorState::default_path());
        config::MODEL_OPTIONS.set({"model-a"});
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        router = std::make_shared<fakes::ScriptedRouter>();
        services->brain().router.swap(router);
        services->cabinet().set(DOC_KEY, DOC);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        if (router) router->release();
        services->tasks().wait_all();
        app.reset();
        services.reset();
        fs::remove(history_path());
        fs::remove(core::mass_editor::MassEditorState::default_path());
        config::reset_for_tests();
    }
    static std::string history_path() {
        return core::writer::writer_file_path(core::writer::WRITER_HISTORY_FILE);
    }

    void open_tool_windows() {
        // The only document opens at once from the sidebar.
        QTest::mouseClick(app->find_button(QStringLiteral("\u270F\uFE0F Live Writer")), Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] {
            writer = ui_test::open_writer_of(*app, DOC_KEY);
            return writer && writer->isVisible();
        }));
        QPushButton* press = writer->action_button(LiveWriterWindow::Action::MassEditor);
        ASSERT_TRUE(press && press->isEnabled());
        QTest::mouseClick(press, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] {
            wizard = writer->findChild<MassEditorWizard*>(QString(), Qt::FindDirectChildrenOnly);
            return wizard && wizard->isVisible();
        }));
        QTest::mouseClick(app->find_button(QStringLiteral("Entity Network")), Qt::LeftButton);
        ASSERT_TRUE(
            wait_for([&] { return app->entity_network_window && app->entity_network_window->isVisible(); }));
    }
    void type_unsaved_text() {
        writer->activateWindow();
        writer->txt->setFocus();
        QTest::keyClicks(writer->txt, QStringLiteral("draft "));
        ASSERT_TRUE(writer->modified());
    }
    // Starts a Mass Editor run of one manual task whose model call waits.
    void start_held_run() {
        router->hold();
        router->push_reply("Trade boomed");
        QTest::mouseClick(wizard->btn_next, Qt::LeftButton);
        ASSERT_EQ(wizard->step(), 2);
        QTest::mouseClick(wizard->source_step().radio_manual, Qt::LeftButton);
        QGuiApplication::clipboard()->setText(
            QStringLiteral(R"({"guidance": "g", "context_quote": "Trade grew slowly"})"));
        // The fields dialog's answer as it first shows: the guidance, anchored by the quote.
        wizard->task_list().choose_fields = [](const std::vector<std::string>&) {
            return std::optional<ui::ManualTaskList::FieldChoice>(ui::ManualTaskList::FieldChoice{
                {core::mass_editor::GuidanceField{"guidance", false}}, "context_quote"});
        };
        QTest::mouseClick(ui::find_button(*wizard, QStringLiteral("Paste from clipboard")), Qt::LeftButton);
        ASSERT_EQ(wizard->task_list().manual_tasks().size(), 1u);
        QTest::mouseClick(wizard->btn_next, Qt::LeftButton);
        QTest::mouseClick(wizard->btn_next, Qt::LeftButton);
        ASSERT_TRUE(wizard->run_under_way());
        ASSERT_TRUE(wait_for([&] { return router->generate_calls().size() == 1; })) << [&] {
            std::string all;
            for (const auto& line : wizard->agent_log_lines()) all += line + "\n";
            return all;
        }();
    }

    // Runs the program's event loop as the program does (the main window's
    // `closed` quits it) and calls `act` in it; true when the loop ended by
    // itself (before QUIT_CEILING_MS).
    bool loop_ends_after(const std::function<void()>& act) {
        QObject::connect(app.get(), &ui::DrevantApp::closed, qApp, &QCoreApplication::quit);
        QTimer::singleShot(0, app.get(), act);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        limit.start(QUIT_CEILING_MS);
        return QCoreApplication::exec() == 0;
    }
    size_t questions() const { return prompter.calls_of(ScriptedPrompter::Kind::OptOutQuestion).size(); }

    fs::path dir;
    ScriptedPrompter prompter;
    std::shared_ptr<fakes::ScriptedRouter> router;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
    LiveWriterWindow* writer = nullptr;
    MassEditorWizard* wizard = nullptr;
};

TEST_F(QuitFixture, ClosingTheMainWindowEndsTheProgramWithToolWindowsOpen) {
    open_tool_windows();
    const QPointer<LiveWriterWindow> watched_writer(writer);
    const QPointer<ui::EntityNetworkWindow> watched_network(app->entity_network_window);
    EXPECT_TRUE(loop_ends_after([&] { app->close(); }));
    EXPECT_EQ(prompter.count(), 0u) << "nothing unsaved, nothing asked";
    EXPECT_TRUE(wait_for([&] { return watched_writer.isNull() && watched_network.isNull(); }))
        << "the tool windows closed with the program";
}

// With unsaved text the one question decides for every window: Cancel keeps
// the program and its windows as they were; Discard ends it without another
// question, and the Mass Editor run under way applies nothing.
TEST_F(QuitFixture, UnsavedTextAsksOnceThenDiscardEndsTheRunAndTheProgram) {
    open_tool_windows();
    type_unsaved_text();
    start_held_run();
    const std::string text = writer->text();

    prompter.answer(false);  // Cancel
    EXPECT_FALSE(app->close());
    QTest::qWait(100);
    EXPECT_EQ(questions(), 1u);
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(writer->isVisible() && !writer->closing());
    EXPECT_TRUE(wizard->isVisible() && wizard->run_under_way());
    EXPECT_TRUE(app->entity_network_window && app->entity_network_window->isVisible());
    EXPECT_EQ(writer->text(), text);

    prompter.answer(true);  // Discard
    EXPECT_TRUE(loop_ends_after([&] {
        app->close();
        router->release();  // the run's reply arrives while the program closes
    }));
    EXPECT_EQ(questions(), 2u) << "the writer did not ask again";
    services->tasks().wait_all();
    QTest::qWait(50);
    EXPECT_EQ(router->generate_calls().size(), 1u);
    const auto history = support::read_file(history_path());
    EXPECT_TRUE(!history || history->find("Trade boomed") == std::string::npos) << *history;
    EXPECT_EQ(services->cabinet().get(DOC_KEY).value_or(""), DOC);
}

// Quitting while a canvas run goes on asks, as for unsaved text: Cancel keeps
// the program and the run going; "Stop run and quit" stops the run, which the
// history then records as cancelled, and ends the program.
TEST_F(QuitFixture, QuittingDuringACanvasRunAsksToStopItOrCancel) {
    prompter.set_default_answer(true);  // the plan's own questions
    services->set_connected(true);
    services->graph().add_worker("Writer", core::DEFAULT_WORKER_ICON, 100.0, 100.0,
                                 core::NodeData(support::json{{"prompt", "Write"}, {"model", "model-a"}}));
    router->hold();
    router->push_reply("Written");
    QTest::mouseClick(app->find_button(QStringLiteral("\u25B6 EXECUTE PLAN")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return router->generate_calls().size() == 1; }));
    auto run_status = [&] {
        auto lock = services->history().lock();
        const core::RunRecord* run = services->history().current_run();
        return run ? run->status : std::string("none");
    };
    ASSERT_EQ(run_status(), core::RUN_RUNNING);
    const size_t asked_before = questions();

    prompter.answer(false);  // Cancel
    EXPECT_FALSE(app->close());
    ASSERT_EQ(questions(), asked_before + 1);
    const core::OptOutQuestion asked =
        prompter.calls_of(ScriptedPrompter::Kind::OptOutQuestion).back().opt_out;
    EXPECT_EQ(asked.heading, core::RUN_UNDER_WAY_HEADING);
    EXPECT_EQ(asked.message, "A canvas run is still going. Stop it and quit?");
    EXPECT_EQ(asked.confirm_label, core::STOP_AND_QUIT_LABEL);
    EXPECT_EQ(asked.cancel_label, "Cancel");
    QTest::qWait(100);
    EXPECT_TRUE(app->isVisible());
    EXPECT_EQ(services->scheduler()->runs_under_way(), 1u) << "the run goes on";
    EXPECT_EQ(run_status(), core::RUN_RUNNING);

    prompter.answer(true);  // Stop run and quit
    EXPECT_TRUE(loop_ends_after([&] { app->close(); }));
    EXPECT_EQ(questions(), asked_before + 2);
    EXPECT_EQ(run_status(), core::RUN_CANCELLED);
    EXPECT_EQ(services->scheduler()->runs_under_way(), 0u);
}

// SIGTERM closes the main window as its close button does.
TEST_F(QuitFixture, SigtermEndsTheProgramWithToolWindowsOpen) {
    open_tool_windows();
    type_unsaved_text();
    const QPointer<QWidget> target(app.get());
    const auto signals_close = ui::close_on_signals(target);
    prompter.answer(true);  // Discard
    EXPECT_TRUE(loop_ends_after([] { ::raise(SIGTERM); }));
    EXPECT_EQ(questions(), 1u);
}

#ifdef VELMORA_PROGRAM
// The program itself, on a data folder of its own: SIGTERM ends it at once,
// in order, and the folder is free again for the next start.
TEST(ProgramQuit, SigtermEndsTheProgram) {
    const fs::path data = ui_test::fresh_dir("quit_program");
    std::ofstream(data / "user_settings.json")
        << R"({"project_id": "", "location": "", "credentials_path": "", "ollama_url": "http://127.0.0.1:9"})";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("VELMORA_DATA_DIR", data.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl(VELMORA_PROGRAM, VELMORA_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    // Running once it holds its data folder (the holder writes its id into the
    // lock file); its main window follows in its event loop.
    const fs::path lock = data / support::InstanceLock::FILE_NAME;
    bool started = false;
    for (int i = 0; i < 1200 && !started; ++i) {
        ASSERT_FALSE(ended()) << "the program ended by itself, status " << status;
        std::ifstream in(lock);
        std::string holder;
        started = static_cast<bool>(in >> holder) && holder == std::to_string(pid);
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto sent = std::chrono::steady_clock::now();
    bool gone = false;
    while (!(gone = ended()) &&
           std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(QUIT_CEILING_MS))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(gone) << "still running long after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal, status " << status;
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(support::InstanceLock(data.string()).state(), support::InstanceLock::State::Held);
}
#endif

}  // namespace
