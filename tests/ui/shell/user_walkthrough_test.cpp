// A new user's first session, through the main window only: a CSV from disk
// into the cabinet, onto the canvas, a worker set up in its settings window,
// a review step, the plan run and approved, the Job Monitor, the cost
// estimate, the output as a cabinet file and the table in the Live Table.
#include "core/run/node_executor.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/data/content_analyzer.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/file_tools_dialog.h"
#include "ui/cabinet/import_dialogs.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/loading_window.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/monitor/review_window.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/table/live_table_dialogs.h"
#include "ui/table/live_table_window.h"
#include "ui/ui_test_support.h"
#include "ui/worker/ui_worker_config.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui_test::wait_for;

// Lists the visible windows of one type. A window that is closing can remain among Qt's top-level
// widgets for a while, so it is left out, as are hidden ones. The order is not defined; callers
// that take the first element wait until there is one.
template <class T>
std::vector<T*> open_windows() {
    std::vector<T*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* win = qobject_cast<T*>(w); win && !win->closing() && win->isVisible()) out.push_back(win);
    }
    return out;
}

// A null parent is accepted and gives null, so a card that never appeared is reported by the null
// check in click() instead of crashing here.
QPushButton* button_in(QWidget* parent, const QString& text) {
    if (!parent) return nullptr;
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The main window over services that stay off the network; every model step
// is answered by the script below and remembered, every question answered yes.
class UserWalkthrough : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data folder is set before the services are built, and the services before the
        // window, which takes a reference to them.
        dir = ui_test::fresh_dir("walkthrough");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        // Without a ready answer a question would hold up the test. Since yes is given silently,
        // tests that must rule out warnings or errors look at the recorded calls at the end.
        prompter.set_default_answer(true);
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        options.model_call = [this](const core::ModelRequest& request) {
            // The call can come from a run's thread while the test thread reads the list, so both
            // sides take this mutex.
            std::lock_guard lock(requests_mutex);
            requests.push_back(request);
            orvex::UsageRecord usage{request.model};
            // Fixed figures make the cost estimate predictable: one call gives 120 tokens in, 30
            // out and 1.0 s, two calls give 240, 60 and 2.0 s.
            usage.elapsed_seconds = 1.0;
            usage.estimated_input_tokens = 120;
            usage.estimated_output_tokens = 30;
            return orvex::WorkResult{"Ada is the oldest.", usage, false};
        };
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        services->set_connected(true);
    }
    void TearDown() override {
        for (auto* w : open_windows<ui::OrvexWindow>()) {
            if (w != app->cabinet_window.data() && w != app->monitor_window.data()) w->hide();
        }
        // The window goes first because it refers to the services; the config is reset last, when
        // neither of them can use its paths any more.
        app.reset();
        services.reset();
        config::reset_for_tests();
    }

    core::GraphModel& graph() { return services->graph(); }
    // Sends a real mouse click to the middle of the button. Qt drops mouse clicks on a disabled
    // button without a word, hence the check before it. A failed ASSERT ends only this helper; the
    // test itself goes on.
    void click(QPushButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void click_sidebar(const char* label) { click(app->find_button(QString::fromUtf8(label))); }
    // The card of key in the File Cabinet window, once drawn.
    QWidget* card(const std::string& key) {
        QWidget* found = nullptr;
        // Asks again until the list can show the card, since the cabinet may hold an entry before
        // its card is drawn. After the time limit the result is null.
        wait_for([&] { return (found = app->cabinet_window->card_list()->show_card(key)) != nullptr; });
        return found;
    }
    // Mouse events on the canvas, in world coordinates.
    void canvas_mouse(QEvent::Type type, double wx, double wy, Qt::MouseButton button,
                      Qt::MouseButtons held) {
        // The conversion is done anew for each event, so the position follows the canvas's current
        // scroll and zoom.
        const auto [sx, sy] = graph().world_to_screen(wx, wy);
        const QPointF at(sx, sy);
        QWidget* viewport = app->node_editor->viewport();
        // Qt keeps two things apart here: the button that caused the event and the buttons held
        // during it. A move has no causing button but the left one held; a release names the left
        // button with none held any more.
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
    void canvas_drag(double from_x, double from_y, double to_x, double to_y) {
        // Pending events are handled first, so that the drag starts on a canvas that is up to
        // date, and again at the end, so that the results of the drop are in place when the caller
        // looks.
        QCoreApplication::processEvents();
        canvas_mouse(QEvent::MouseButtonPress, from_x, from_y, Qt::LeftButton, Qt::LeftButton);
        // The pointer travels in two moves, as a drag needs motion between press and release. From
        // (150, 50) to (500, 50) it passes (325, 50) and then reaches the end point.
        canvas_mouse(QEvent::MouseMove, (from_x + to_x) / 2, (from_y + to_y) / 2, Qt::NoButton,
                     Qt::LeftButton);
        canvas_mouse(QEvent::MouseMove, to_x, to_y, Qt::NoButton, Qt::LeftButton);
        canvas_mouse(QEvent::MouseButtonRelease, to_x, to_y, Qt::LeftButton, Qt::NoButton);
        QCoreApplication::processEvents();
    }
    // Drags a card by its middle so that its corner lands at (x, y).
    void drag_node(core::NodeId id, double x, double y) {
        const auto record = graph().node(id);
        // The same grab offset of (100, 30) is used at both ends, so it cancels out. A card at
        // (50, 20) meant for (400, 20) is pressed at (150, 50) and let go at (500, 50), which
        // moves it by 350.
        canvas_drag(record->x() + 100, record->y() + 30, x + 100, y + 30);
        // Read again because the first record was taken before the drag. The comparison is exact:
        // the card has to land just where it was dropped, without snapping to a grid.
        const auto moved = graph().node(id);
        EXPECT_DOUBLE_EQ(moved->x(), x) << "node " << id;
        EXPECT_DOUBLE_EQ(moved->y(), y) << "node " << id;
    }
    // From the right port of one card onto another card.
    void link(core::NodeId from, core::NodeId to) {
        const auto a = graph().node(from);
        const auto b = graph().node(to);
        // The start has to hit the right port, 241 right of and 60 below the card's corner, or the
        // drag would not begin a link. The end lies within the target card. These offsets follow
        // the drawn card, so a change to its size or port position has to be carried over here.
        // The two cards must not overlap either.
        canvas_drag(a->x() + 241, a->y() + 60, b->x() + 60, b->y() + 40);
    }
    // "+ Import File" with path chosen, its link question answered "Import"; the entry key.
    void import_file(const fs::path& path, const std::string& key) {
        app->import_files({path.string()});
        // The question opens after import_files has returned, and the import itself finishes later
        // still, so both are waited for. The key is the file name without its extension:
        // "people.csv" becomes "people".
        ASSERT_TRUE(wait_for([] { return open_windows<ui::BatchLinkDialog>().size() == 1; }));
        click(open_windows<ui::BatchLinkDialog>()[0]->import_button());
        ASSERT_TRUE(wait_for([&] { return services->cabinet().contains(key); })) << key;
    }
    // The card's "Add to Graph", "Hire Worker", the worker dragged right of the
    // source (both arrive at the middle of the view) and linked to it.
    std::pair<core::NodeId, core::NodeId> source_and_worker(const std::string& key) {
        click(button_in(card(key), QStringLiteral("Add to Graph")));
        // A data source takes the entry's key as its title, which is how it is found.
        const auto source = node_titled(key);
        EXPECT_TRUE(source.has_value()) << "Add to Graph puts a data source on the canvas";
        click_sidebar("Hire Worker");
        // A new worker is found by its default title, so this has to happen before a test renames
        // it.
        const auto worker = node_titled(core::HIRE_WORKER_TITLE);
        EXPECT_TRUE(worker.has_value());
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded by
        // the EXPECTs and passed on as {0, 0}. Callers stop when the worker is 0.
        if (!source || !worker) return {0, 0};
        const auto place = graph().node(*source);
        // Moves the worker off the source before linking. While they lie on top of each other, the
        // drag could not tell the source's port from the worker.
        drag_node(*worker, place->x() + 400, place->y());
        link(*source, *worker);
        EXPECT_EQ(graph().connections(),
                  (std::vector<core::ConnectionRecord>{{*source, *worker, core::PORT_RIGHT, false}}));
        return {*source, *worker};
    }
    // Every file dialog from now until the timer goes is answered with path, typed and Return.
    static std::unique_ptr<QTimer> answer_file_dialogs(const fs::path& path) {
        // The test cannot act while a file dialog is open, because the click that opened it
        // returns only when the dialog closes. A timer still fires in the dialog's own event loop
        // and answers from there. The caller must keep the returned pointer: once it is destroyed,
        // no dialog is answered.
        auto timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout, [path] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // "fileNameEdit" is the name Qt gives the input field of its own file dialog. When no
            // dialog is open, or it has no such field, this tick does nothing and the next one
            // tries again.
            auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
            if (!name) return;
            name->setText(QString::fromStdString(path.string()));
            QTest::keyClick(name, Qt::Key_Return);
        });
        // Looks every 20 ms, so a dialog is answered soon after it opens.
        timer->start(20);
        return timer;
    }
    void double_click_node(core::NodeId id) {
        QCoreApplication::processEvents();
        const auto record = graph().node(id);
        // Aims 40 right and 40 below the corner, inside the card and away from the port at its
        // right edge.
        const auto [sx, sy] = graph().world_to_screen(record->x() + 40, record->y() + 40);
        QTest::mouseDClick(app->node_editor->viewport(), Qt::LeftButton, {},
                           QPoint(static_cast<int>(sx), static_cast<int>(sy)));
    }
    std::vector<core::ModelRequest> model_requests() {
        std::lock_guard lock(requests_mutex);
        // Returns a copy made under the lock, so the caller can look through it while a run adds
        // further requests.
        return requests;
    }
    std::optional<core::NodeId> node_titled(const std::string& title) {
        std::optional<core::NodeId> found;
        // Goes through the whole list, so with several nodes of the same title the last one wins.
        // Tests use it while the wanted title occurs once.
        graph().read([&](const std::vector<core::NodeRecord>& nodes, const auto&) {
            for (const auto& n : nodes)
                if (n.title() == title) found = n.id();
        });
        return found;
    }
    std::optional<core::RunRecord> run_record(const std::string& run_id) {
        auto& history = services->history();
        auto lock = history.lock();
        // The wanted run may still be the current one or already be in the history, so both places
        // are searched. The record is copied out under the lock, so the caller can read it without
        // holding one. An unknown id gives an empty result.
        if (const auto* current = history.current_run(); current && current->run_id == run_id)
            return *current;
        for (const auto& run : history.history())
            if (run->run_id == run_id) return *run;
        return std::nullopt;
    }

    fs::path dir;
    // Members are destroyed from the last to the first, so the window and the services go before
    // the prompter, the mutex and the request list, which the services use until their end.
    ScriptedPrompter prompter;
    std::mutex requests_mutex;
    std::vector<core::ModelRequest> requests;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(UserWalkthrough, FromACsvOnDiskToAReviewedRunAndAnEditedTable) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ui::FileCabinetWindow& cabinet_window = *app->cabinet_window;
    ASSERT_TRUE(wait_for([&] { return cabinet_window.isVisible(); }))
        << "the cabinet shows at the first start";

    // 1. "+ Import File" with people.csv chosen: the link question, the import, the card.
    const fs::path csv = dir / "people.csv";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the import opens it.
    std::ofstream(csv) << "name,age\nAda,36\nBob,41\nCy,29\n";
    app->import_files({csv.string()});
    ASSERT_TRUE(wait_for([] { return open_windows<ui::BatchLinkDialog>().size() == 1; }));
    click(open_windows<ui::BatchLinkDialog>()[0]->import_button());
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("people"); }));
    EXPECT_TRUE(wait_for([] { return open_windows<ui::LoadingWindow>().empty(); }));
    ASSERT_TRUE(
        wait_for([&] { return cabinet_window.count_label->text() == QStringLiteral("Total Files: 1"); }));
    QWidget* people_card = card("people");
    ASSERT_NE(people_card, nullptr);
    EXPECT_TRUE(services->cabinet().get("people")->find("Ada") != std::string::npos);
    // The header line is not counted as data: four lines in the file give three rows.
    EXPECT_EQ(people_card->findChild<QLabel*>(QStringLiteral("card_stats"))->text(),
              QStringLiteral("3 Rows | 2 Cols"));
    EXPECT_TRUE(wait_for([&] {
        return app->console->text_area()->toPlainText().contains(
            QStringLiteral("[Import] Imported 1 items."));
    }));

    // 2. The entry onto the canvas, a worker hired and fed by it.
    const auto [source, worker] = source_and_worker("people");
    // Zero means that putting the cards on the canvas failed; the steps below would then work on a
    // node that does not exist.
    ASSERT_NE(worker, 0);
    const auto source_place = graph().node(source);

    double_click_node(worker);
    ASSERT_TRUE(app->open_config_windows.count(worker)) << "a double-click opens the worker's settings";
    ui::WorkerConfigWindow* settings = app->open_config_windows[worker];
    ASSERT_NE(settings, nullptr);
    // The settings window completes its set-up after it has opened, so its fields are not touched
    // before that is done.
    ASSERT_TRUE(wait_for([&] { return settings->deferred_init_done(); }));
    settings->name_entry->setText(QStringLiteral("Analyst"));
    settings->prompt_editor->setPlainText(QString());
    settings->prompt_editor->setFocus();
    const QString instruction = QStringLiteral("Who is the oldest? {{NODE:%1}}").arg(source);
    // Typed key by key into an emptied editor, so that anything the editor inserted by itself
    // while typing would show in the comparison below. The placeholder names the source by its
    // node id.
    QTest::keyClicks(settings->prompt_editor, instruction);
    EXPECT_EQ(settings->prompt_editor->toPlainText(), instruction);
    click(settings->save_button);
    // The entry disappears from the map when the window has closed. The settings pointer must not
    // be used from here on.
    ASSERT_TRUE(wait_for([&] { return app->open_config_windows.empty(); }));
    EXPECT_EQ(graph().node(worker)->title(), "Analyst");
    EXPECT_EQ(graph().node(worker)->data().prompt(), instruction.toStdString());

    // 3. A review step after the worker, the plan executed, the text edited and approved.
    click_sidebar("Add Review Step");
    const auto review = node_titled(core::REVIEW_STEP_TITLE);
    ASSERT_TRUE(review.has_value());
    // The worker stands 400 right of the source, so 800 puts the review step one place further,
    // with no overlap.
    drag_node(*review, source_place->x() + 800, source_place->y());
    link(worker, *review);
    ASSERT_EQ(graph().connections().size(), 2u);

    click_sidebar("\u25B6 EXECUTE PLAN");
    ui::ReviewWindow* review_window = nullptr;
    ASSERT_TRUE(wait_for([&] {
        for (auto* w : open_windows<ui::ReviewWindow>())
            if (!w->decided()) review_window = w;
        return review_window != nullptr;
    })) << "the review step waits in its window";
    const auto asked = model_requests();
    // One request at this point shows that the worker has run and the review step does not ask the
    // model itself.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].prompt.find("Who is the oldest?"), std::string::npos) << asked[0].prompt;
    EXPECT_NE(asked[0].prompt.find("Ada"), std::string::npos) << "the source's table reached the model";
    // The placeholder must be gone, replaced by the table it stands for.
    EXPECT_EQ(asked[0].prompt.find("{{NODE:"), std::string::npos) << asked[0].prompt;
    EXPECT_TRUE(review_window->text_area->toPlainText().contains(QStringLiteral("Ada is the oldest.")));
    // The approved text differs from the model's on purpose. It lets the checks below tell the
    // review step's output from the worker's, which has to stay unedited.
    review_window->text_area->setPlainText(QStringLiteral("Ada (36) is the oldest."));
    click(review_window->approve_button);
    // Returns when the run has ended. Windows are updated by events that are handled later, so the
    // checks on them go through wait_for.
    services->scheduler()->wait_for_runs();

    std::string run_id;
    {
        // The block limits the lock to reading the id; run_record below takes the lock itself. If
        // no run is current any more, the last one in the history is the newest.
        auto& history = services->history();
        auto lock = history.lock();
        if (const auto* current = history.current_run()) {
            run_id = current->run_id;
        } else {
            ASSERT_FALSE(history.history().empty());
            run_id = history.history().back()->run_id;
        }
    }
    const auto run = run_record(run_id);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, "completed");
    // A run record finds its nodes by the id written as text, not by the number.
    const core::RunNodeEntry* reviewed = run->find_node(std::to_string(*review));
    ASSERT_NE(reviewed, nullptr);
    EXPECT_EQ(reviewed->output, "Ada (36) is the oldest.");
    EXPECT_TRUE(wait_for([] { return open_windows<ui::ReviewWindow>().empty(); }));
    for (core::NodeId id : {worker, *review}) EXPECT_EQ(graph().node(id)->status(), "done") << id;

    // The Job Monitor, opened from the sidebar, lists the run and the worker's output.
    ui::JobMonitorWindow& monitor = *app->monitor_window;
    // Hidden first, so that its being visible afterwards is the work of the sidebar button.
    monitor.hide();
    click_sidebar("Job Monitor / History");
    ASSERT_TRUE(wait_for([&] { return monitor.isVisible(); }));
    ASSERT_TRUE(wait_for([&] { return monitor.run_button(run_id) != nullptr; }))
        << "the monitor lists the run by itself";
    // The newest run stands at the top of the list.
    EXPECT_EQ(monitor.listed_runs().front(), run_id);
    // The list may be drawn before the run's last status reached it: the next tick shows it.
    EXPECT_TRUE(wait_for([&] {
        return monitor.run_button(run_id)->text().endsWith(QStringLiteral(" [completed]"));
    })) << monitor.run_button(run_id)->text().toStdString();
    click(monitor.run_button(run_id));
    const std::string worker_key = std::to_string(worker);
    ASSERT_NE(monitor.node_button(worker_key), nullptr);
    // The button shows the node's title and, on a second line, its status in capitals.
    EXPECT_EQ(monitor.node_button(worker_key)->text(), QStringLiteral("Analyst\nDONE"));
    const std::string review_key = std::to_string(*review);
    ASSERT_NE(monitor.node_button(review_key), nullptr);
    click(monitor.node_button(review_key));
    EXPECT_EQ(monitor.content_text(), QStringLiteral("Ada (36) is the oldest.")) << "the approved edit";
    click(monitor.node_button(worker_key));
    EXPECT_EQ(monitor.content_text(), QStringLiteral("Ada is the oldest."));

    // "Estimate Cost" sums the run's usage.
    click_sidebar("Estimate Cost");
    const auto infos = prompter.calls_of(ScriptedPrompter::Kind::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().title, "Estimate Cost");
    // Only the worker called the model, once: 120 tokens in, 30 out and 1.0 s, so 1.0 / 1 = 1.00 s
    // per call. The review step adds nothing. The tests read the model's name from the worker, so
    // they do not depend on which option comes first.
    EXPECT_EQ(infos.back().message,
              "Estimated usage from recent runs:\n\n- " +
                  graph().node(worker)->data().model_or_first_option() +
                  ": 1 call(s), ~120 in tokens, ~30 out tokens, ~1.0s total (~1.00s/call)");

    // 4. The worker's output as a cabinet file, through the monitor's edited copy.
    click(monitor.edit_button);
    click(monitor.create_button);
    // The new entry is named after the worker's title, "Analyst", and not after its node id.
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("Analyst"); }));
    EXPECT_NE(services->cabinet().get("Analyst")->find("Ada is the oldest."), std::string::npos);
    EXPECT_NE(card("Analyst"), nullptr);

    // The CSV entry in the Live Table from its card: sorted by age, undone, saved.
    people_card = card("people");
    ASSERT_NE(people_card, nullptr);
    click(button_in(people_card, QString::fromUtf8("\U0001F4CA Live Table")));
    ui::LiveTableWindow* table = nullptr;
    ASSERT_TRUE(wait_for([&] {
        table = app->_live_table_windows.find("people");
        // The window is registered before its content is there, so its existence alone is not
        // enough.
        return table && table->loaded();
    }));
    // Kept so that the undo can be compared with the whole content and not just with the first
    // row.
    const std::string imported = table->working_content();
    click(table->find_button(QString::fromUtf8("\u2195 Sort")));
    // The click returns while the dialog is still open, which lets the test fill it in directly.
    // The cast gives null if some other dialog came up.
    auto* sort = qobject_cast<ui::SortColumnsDialog*>(table->last_dialog.data());
    ASSERT_NE(sort, nullptr);
    sort->column->setCurrentText(QStringLiteral("age"));
    sort->ascending->setChecked(true);
    click(button_in(sort, QStringLiteral("Apply")));
    EXPECT_EQ(table->status_label()->text(), QStringLiteral("Sort applied."));
    // Sorted by number, the ages 36, 41 and 29 become 29, 36 and 41, which moves Cy from the last
    // row to the first.
    EXPECT_EQ(table->grid_model()->index(0, 0).data().toString(), QStringLiteral("Cy"));
    click(table->find_button(QString::fromUtf8("\u21B6 Undo")));
    EXPECT_EQ(table->working_content(), imported);
    EXPECT_EQ(table->grid_model()->index(0, 0).data().toString(), QStringLiteral("Ada"));
    // Brings the sorted order back, so that it is this order that gets saved and not the imported
    // one.
    click(table->find_button(QString::fromUtf8("\u21B7 Redo")));
    // Taken from the stored entry before the save replaces it. The table window works on the
    // content without these lines, so the saved entry has to be the working content followed by
    // them.
    const std::string link = orvex::ContentAnalyzer::link_lines(*services->cabinet().get("people"));
    ASSERT_FALSE(link.empty());
    click(table->find_button(QString::fromUtf8("\U0001F4BE Save to Cabinet")));
    EXPECT_EQ(table->status_label()->text(), QStringLiteral("Saved to Cabinet."));
    // The saved table keeps the entry's link to its file.
    EXPECT_EQ(*services->cabinet().get("people"), table->working_content() + link);
    EXPECT_NE(services->cabinet().get("people")->find("Cy"), std::string::npos);
    // Cy's position in the stored text being lower than Ada's proves the order; finding both names
    // would not.
    EXPECT_LT(services->cabinet().get("people")->find("Cy"), services->cabinet().get("people")->find("Ada"))
        << "stored sorted";

    // The card's "🛠" exports the saved table as a CSV file again.
    click(button_in(card("people"), QString::fromUtf8("\U0001F6E0")));
    ASSERT_TRUE(wait_for([] { return !open_windows<ui::FileToolsDialog>().empty(); }));
    ui::FileToolsDialog* tools = open_windows<ui::FileToolsDialog>()[0];
    const fs::path exported = dir / "people_sorted.csv";
    {
        // The block ends the timer after this one export, so no later dialog is answered by
        // accident. It must be running before the click, which does not return while the file
        // dialog is open.
        const auto answer = answer_file_dialogs(exported);
        click(tools->find_button(QString::fromUtf8("\U0001F4BE Export Table to CSV")));
        ASSERT_TRUE(wait_for([&] { return fs::exists(exported); }));
    }
    std::ifstream in(exported);
    // The imported file had plain line feeds; the export ends its lines with carriage return and
    // line feed. The link lines stored with the entry do not appear in it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "name,age\r\nCy,29\r\nAda,36\r\nBob,41\r\n");

    // Nothing went wrong on the way: only the plan warning and the information boxes asked for.
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Warning).empty());
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Error).empty());
    // A question would have been answered yes without stopping the test, so only the empty list
    // shows that none was asked.
    EXPECT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Question).size(), 0u);
}

// A file name with a blank, the source put in by the settings window's row
// button, a first run stopped at the review and a second one approved.
TEST_F(UserWalkthrough, RowButtonSourceAStoppedRunAndASecondApprovedRun) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const fs::path csv = dir / "Sales 2024.csv";
    std::ofstream(csv) << "region,amount\nnorth,10\nsouth,9\n";
    // The blank in the file name is kept in the key, and with it in the card and in the source's
    // title.
    import_file(csv, "Sales 2024");
    QWidget* sales_card = card("Sales 2024");
    ASSERT_NE(sales_card, nullptr);
    EXPECT_EQ(sales_card->findChild<QLabel*>(QStringLiteral("card_stats"))->text(),
              QStringLiteral("2 Rows | 2 Cols"));

    const auto [source, worker] = source_and_worker("Sales 2024");
    ASSERT_NE(worker, 0);
    const auto source_place = graph().node(source);

    double_click_node(worker);
    ASSERT_TRUE(app->open_config_windows.count(worker));
    ui::WorkerConfigWindow* settings = app->open_config_windows[worker];
    ASSERT_TRUE(wait_for([&] { return settings->deferred_init_done(); }));
    settings->prompt_editor->setPlainText(QString());
    QTest::keyClicks(settings->prompt_editor, QStringLiteral("Total the amounts."));
    // The tag typed here is what the row button puts around the placeholder.
    QTest::keyClicks(settings->custom_tag_entry, QStringLiteral("sales"));
    // Rows are found by "Node:" and the id of the connected source, for example "Node:1".
    const std::string row = "Node:" + std::to_string(source);
    ASSERT_TRUE(settings->row_widgets().count(row)) << "the connected source is listed";
    click(settings->row_widgets().at(row).btn_inj);
    // The typed text has no line break at its end, so the button adds one first. Then come the
    // opening tag, the placeholder and the closing tag, each on its own line.
    const QString expected =
        QStringLiteral("Total the amounts.\n<sales>\n{{NODE:%1}}\n</sales>\n").arg(source);
    EXPECT_EQ(settings->prompt_editor->toPlainText(), expected);
    click(settings->save_button);
    ASSERT_TRUE(wait_for([&] { return app->open_config_windows.empty(); }));
    EXPECT_EQ(graph().node(worker)->data().prompt(), expected.toStdString());

    click_sidebar("Add Review Step");
    const auto review = node_titled(core::REVIEW_STEP_TITLE);
    ASSERT_TRUE(review.has_value());
    drag_node(*review, source_place->x() + 800, source_place->y());
    link(worker, *review);

    auto wait_review = [&]() -> ui::ReviewWindow* {
        ui::ReviewWindow* shown = nullptr;
        wait_for([&] {
            for (auto* w : open_windows<ui::ReviewWindow>())
                if (!w->decided()) shown = w;
            return shown != nullptr;
        });
        return shown;
    };
    // The id is returned by value, so it stays valid after the lock is released. A run still
    // current goes before the history; with neither, the result is empty.
    auto last_run = [&] {
        auto& history = services->history();
        auto lock = history.lock();
        if (const auto* current = history.current_run()) return current->run_id;
        return history.history().empty() ? std::string() : history.history().back()->run_id;
    };

    // The first run: stopped at the review.
    click_sidebar("\u25B6 EXECUTE PLAN");
    ui::ReviewWindow* first = wait_review();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(model_requests().size(), 1u);
    // The opening tag is followed directly by the table, so the placeholder was replaced inside
    // its tags. Cells are separated by bars in the prompt: "north,10" arrives as "north|10".
    EXPECT_NE(model_requests()[0].prompt.find("<sales>\n<SourceTable"), std::string::npos)
        << model_requests()[0].prompt;
    EXPECT_NE(model_requests()[0].prompt.find("north|10"), std::string::npos) << model_requests()[0].prompt;
    click(first->stop_button);
    // The stopped run has to end before its record is read, or the review step could still be
    // without its final status.
    services->scheduler()->wait_for_runs();
    const std::string stopped = last_run();
    const auto stopped_run = run_record(stopped);
    ASSERT_TRUE(stopped_run.has_value());
    const core::RunNodeEntry* stopped_review = stopped_run->find_node(std::to_string(*review));
    ASSERT_NE(stopped_review, nullptr);
    EXPECT_EQ(stopped_review->status, "cancelled");
    EXPECT_EQ(stopped_review->output, core::REVIEW_STOPPED);
    EXPECT_EQ(graph().node(*review)->status(), "cancelled");
    EXPECT_TRUE(wait_for([] { return open_windows<ui::ReviewWindow>().empty(); }));

    // The second run: the review step waits again and its approval finishes the run.
    click_sidebar("\u25B6 EXECUTE PLAN");
    ui::ReviewWindow* second = wait_review();
    ASSERT_NE(second, nullptr) << "a second run waits at the review again";
    // The second run asked the worker's model again instead of reusing the answer from the stopped
    // one.
    EXPECT_EQ(model_requests().size(), 2u);
    click(second->approve_button);
    services->scheduler()->wait_for_runs();
    const std::string approved = last_run();
    // Each run has an id of its own; with equal ids the record read next would be that of the
    // stopped run.
    ASSERT_NE(approved, stopped);
    ASSERT_TRUE(run_record(approved).has_value());
    EXPECT_EQ(run_record(approved)->status, "completed");

    ui::JobMonitorWindow& monitor = *app->monitor_window;
    monitor.hide();
    click_sidebar("Job Monitor / History");
    ASSERT_TRUE(wait_for([&] { return monitor.isVisible(); }));
    ASSERT_TRUE(wait_for([&] {
        // The whole list is compared: the newer run comes first, and the stopped one stays listed.
        return monitor.listed_runs() == std::vector<std::string>{approved, stopped};
    }));
    // The list may be drawn before the run's last status reached it: the next tick shows it.
    EXPECT_TRUE(wait_for([&] {
        return monitor.run_button(approved)->text().endsWith(QStringLiteral(" [completed]"));
    })) << monitor.run_button(approved)->text().toStdString();

    click_sidebar("Estimate Cost");
    const auto infos = prompter.calls_of(ScriptedPrompter::Kind::Info);
    ASSERT_FALSE(infos.empty());
    // The call made in the stopped run counts too: 2 x 120 = 240 tokens in, 2 x 30 = 60 out, and
    // 2.0 s / 2 calls = 1.00 s per call.
    EXPECT_EQ(infos.back().message,
              "Estimated usage from recent runs:\n\n- " +
                  graph().node(worker)->data().model_or_first_option() +
                  ": 2 call(s), ~240 in tokens, ~60 out tokens, ~2.0s total (~1.00s/call)");

    // The Live Table open while the program closes.
    click(button_in(card("Sales 2024"), QString::fromUtf8("\U0001F4CA Live Table")));
    // Waits only until the window is registered, not until its table has loaded, so closing has to
    // cope with either state.
    ASSERT_TRUE(wait_for([&] { return !app->_live_table_windows.empty(); }));
    EXPECT_TRUE(app->close());
    // Closing the main window also stops the services, although the object itself lives on until
    // TearDown.
    EXPECT_FALSE(services->running());
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Warning).empty());
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Error).empty());
}

// Trying a worker out before a plan: the settings window's test run and the
// canvas menu's "Run This Node", both with the imported file as input.
TEST_F(UserWalkthrough, TestRunAndCanvasMenuRunAWorkerFedByAnImportedFile) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const fs::path csv = dir / "people.csv";
    std::ofstream(csv) << "name,age\nAda,36\n";
    import_file(csv, "people");
    const auto [source, worker] = source_and_worker("people");
    ASSERT_NE(worker, 0);

    double_click_node(worker);
    ASSERT_TRUE(app->open_config_windows.count(worker));
    ui::WorkerConfigWindow* settings = app->open_config_windows[worker];
    ASSERT_TRUE(wait_for([&] { return settings->deferred_init_done(); }));
    settings->prompt_editor->setPlainText(QString());
    // Names the cabinet entry by its key instead of the node, so the text can be found without the
    // link between the cards.
    QTest::keyClicks(settings->prompt_editor, QStringLiteral("Who is listed? {{FILE:people}}"));
    click(settings->test_button);
    ASSERT_TRUE(wait_for([&] {
        // The label begins with "Last test" once the test run is over; the output is complete only
        // then.
        return settings->test_status->text().startsWith(QStringLiteral("Last test"));
    })) << settings->test_status->text().toStdString();
    EXPECT_EQ(settings->test_status->text(), QStringLiteral("Last test status: DONE"));
    EXPECT_TRUE(settings->test_output->toPlainText().endsWith(QStringLiteral("\n\nAda is the oldest.\n")))
        << settings->test_output->toPlainText().toStdString();
    // The test run counts as a request like any other. The later waits build on this: 2 after the
    // first menu run, 3 after the second.
    ASSERT_EQ(model_requests().size(), 1u);
    EXPECT_NE(model_requests()[0].prompt.find("Ada|36"), std::string::npos) << model_requests()[0].prompt;
    // The test run used the text as it stood in the window, not yet saved. The menu runs below
    // take the prompt from the graph, so it has to be stored first.
    click(settings->save_button);
    ASSERT_TRUE(wait_for([&] { return app->open_config_windows.empty(); }));

    // Right-click on the card, "▶ Run This Node".
    const auto place = graph().node(worker);
    canvas_mouse(QEvent::MouseButtonPress, place->x() + 60, place->y() + 60, Qt::RightButton,
                 Qt::RightButton);
    // The menu is open when this returns and does not block, so the test can go through its
    // actions.
    canvas_mouse(QEvent::MouseButtonRelease, place->x() + 60, place->y() + 60, Qt::RightButton, Qt::NoButton);
    QMenu* menu = app->node_editor->open_menu();
    ASSERT_NE(menu, nullptr);
    QAction* run_node = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QString::fromUtf8(ui::MENU_RUN_NODE)) run_node = action;
    ASSERT_NE(run_node, nullptr);
    // Triggers the action without a mouse click, so the menu does not close by itself and is
    // closed in the next step.
    run_node->trigger();
    menu->close();
    // Waits for the request before waiting for the runs: just after the click the run may not have
    // begun, and there would be nothing to wait for.
    ASSERT_TRUE(wait_for([&] { return model_requests().size() == 2; }));
    services->scheduler()->wait_for_runs();
    EXPECT_TRUE(wait_for([&] { return graph().node(worker)->status() == "done"; }))
        << graph().node(worker)->status();
    EXPECT_EQ(services->runtime_results().get(worker), "Ada is the oldest.");

    // The file changed on disk: the card's "🔄" reads it again.
    std::ofstream(csv) << "name,age\nAda,36\nBob,41\n";
    click(button_in(card("people"), QString::fromUtf8("\U0001F504")));
    ASSERT_TRUE(wait_for([&] {
        // Looks the card up on each try, because the refresh may replace it with a new one.
        QWidget* shown = app->cabinet_window->card_list()->show_card("people");
        return shown && shown->findChild<QLabel*>(QStringLiteral("card_stats"))->text() ==
                            QStringLiteral("2 Rows | 2 Cols");
    })) << "the card shows the refreshed table";
    EXPECT_NE(services->cabinet().get("people")->find("Bob|41"), std::string::npos);

    // With "Auto" on, the next run reads the file again by itself.
    QCheckBox* automatic = card("people")->findChild<QCheckBox*>();
    ASSERT_NE(automatic, nullptr);
    // Clicks near the left edge at half height, where the box itself is. The widget can be wider
    // than its box and text, and a click in its middle might then miss both.
    QTest::mouseClick(automatic, Qt::LeftButton, {}, QPoint(4, automatic->height() / 2));
    ASSERT_TRUE(automatic->isChecked());
    // The setting is stored in the entry's own text. The run must not start before it is there, or
    // it would use the table as last read.
    ASSERT_TRUE(wait_for([&] {
        return services->cabinet().get("people")->find("<AutoRefresh>True</AutoRefresh>") !=
               std::string::npos;
    }));
    // Cy is in the file but not yet in the cabinet, so finding that row in the prompt proves that
    // the run read the file again.
    std::ofstream(csv) << "name,age\nAda,36\nBob,41\nCy,29\n";
    canvas_mouse(QEvent::MouseButtonPress, place->x() + 60, place->y() + 60, Qt::RightButton,
                 Qt::RightButton);
    canvas_mouse(QEvent::MouseButtonRelease, place->x() + 60, place->y() + 60, Qt::RightButton, Qt::NoButton);
    // The canvas gives the same menu object as before, which is why the action found earlier can
    // be triggered a second time.
    ASSERT_EQ(app->node_editor->open_menu(), menu);
    run_node->trigger();
    menu->close();
    ASSERT_TRUE(wait_for([&] { return model_requests().size() == 3; }));
    services->scheduler()->wait_for_runs();
    EXPECT_NE(model_requests()[2].prompt.find("Cy|29"), std::string::npos) << model_requests()[2].prompt;

    // Deleting the entry leaves the worker's placeholder without its file: the card turns red;
    // importing the file again brings it back.
    ui::FileCabinetWindow& cabinet_window = *app->cabinet_window;
    QWidget* people_card = card("people");
    ASSERT_NE(people_card, nullptr);
    auto* stats = people_card->findChild<QLabel*>(QStringLiteral("card_stats"));
    // The click selects the card that Delete then removes. It falls inside the statistics label, 4
    // pixels from its right edge, translated into the card's coordinates, so that it does not
    // press one of the card's buttons.
    QTest::mouseClick(people_card, Qt::LeftButton, {},
                      stats->mapTo(people_card, QPoint(stats->width() - 4, 4)));
    click(cabinet_window.find_button(QString::fromUtf8("\U0001F5D1 Delete")));
    ASSERT_TRUE(wait_for([&] { return !services->cabinet().contains("people"); }));
    // The worker's status follows the cabinet's change with a delay, so it is waited for
    // separately.
    EXPECT_TRUE(wait_for([&] { return graph().node(worker)->status() == "error"; }))
        << graph().node(worker)->status();
    app->import_files({csv.string()});
    ASSERT_TRUE(wait_for([] { return open_windows<ui::BatchLinkDialog>().size() == 1; }));
    click(open_windows<ui::BatchLinkDialog>()[0]->import_button());
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("people"); }));
    // The worker returns to "idle" and not to "done": the file is back, but the worker has not run
    // with it.
    EXPECT_TRUE(wait_for([&] { return graph().node(worker)->status() == "idle"; }))
        << graph().node(worker)->status();
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Warning).empty());
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Error).empty());
}

// The user quits while a review step waits for a decision: the window closes,
// and the services, which outlive it as in the program's main, release the run.
TEST_F(UserWalkthrough, QuittingWhileAReviewWaitsEndsTheRun) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    click_sidebar("Hire Worker");
    const auto worker = node_titled(core::HIRE_WORKER_TITLE);
    ASSERT_TRUE(worker.has_value());
    click_sidebar("Add Review Step");
    const auto review = node_titled(core::REVIEW_STEP_TITLE);
    ASSERT_TRUE(review.has_value());
    const auto place = graph().node(*worker);
    drag_node(*review, place->x() + 400, place->y());
    link(*worker, *review);
    click_sidebar("\u25B6 EXECUTE PLAN");
    // From here on the run is held up by a decision that nobody makes.
    ASSERT_TRUE(wait_for([] { return !open_windows<ui::ReviewWindow>().empty(); }));
    std::string run_id;
    {
        // The lock is held only while the id is read and is released before the window closes,
        // since the run needs the history to finish. A current run must exist, or there would be
        // nothing to interrupt.
        auto lock = services->history().lock();
        ASSERT_NE(services->history().current_run(), nullptr);
        run_id = services->history().current_run()->run_id;
    }
    EXPECT_TRUE(app->close());
    EXPECT_FALSE(services->running());
    services->shutdown();  // returns once the released run thread has ended
    // The interrupted run is not lost: its record can still be found after the shutdown. Its
    // status is left open here.
    EXPECT_TRUE(run_record(run_id).has_value());
    // Destroys the window while the services still exist; no review window may be left behind
    // after that.
    app.reset();
    EXPECT_TRUE(open_windows<ui::ReviewWindow>().empty());
}

// Save, New and Load of the sidebar, their file dialogs answered as a user does;
// the loaded project runs as the saved one did.
TEST_F(UserWalkthrough, ASavedProjectComesBackAfterNewAndRunsAgain) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const fs::path csv = dir / "people.csv";
    std::ofstream(csv) << "name,age\nAda,36\n";
    import_file(csv, "people");
    const auto [source, worker] = source_and_worker("people");
    ASSERT_NE(worker, 0);
    const std::string prompt = "Who? {{FILE:people}}";
    // The prompt is written straight into the graph, as the settings window plays no part in this
    // test.
    graph().update_node(worker, [&](core::NodeRecord& node) {
        node.edit_data([&](core::NodeData& data) { data.set_prompt(prompt); });
    });

    // Every file dialog is answered with this path.
    const fs::path project = dir / "team.vtq";
    // One timer serves both dialogs, so Load opens the very file that Save wrote. It has to be
    // running before the first click, which does not return while its dialog is open.
    const auto answer = answer_file_dialogs(project);

    click_sidebar("Save");
    ASSERT_TRUE(wait_for([&] { return fs::exists(project); })) << "Save writes the chosen file";
    click_sidebar("New");
    ASSERT_TRUE(wait_for([&] { return graph().snapshot().nodes.empty(); })) << "New empties the canvas";
    click_sidebar("Load");
    // Found by the id from before the save: a loaded node keeps its id, and the link below is
    // compared with the old ids as well.
    ASSERT_TRUE(wait_for([&] { return graph().node(worker).has_value(); })) << "Load brings the canvas back";
    // Stopped as soon as both dialogs are done, so that an unexpected one later would not be
    // answered unnoticed.
    answer->stop();
    EXPECT_EQ(graph().node(worker)->data().prompt(), prompt);
    EXPECT_EQ(graph().connections(),
              (std::vector<core::ConnectionRecord>{{source, worker, core::PORT_RIGHT, false}}));
    // The project file brings back the cabinet entry too, which may arrive after the canvas.
    ASSERT_TRUE(wait_for([&] { return services->cabinet().contains("people"); }));
    EXPECT_NE(card("people"), nullptr);

    click_sidebar("\u25B6 EXECUTE PLAN");
    // The first request shows that the run has started; only then does waiting for the runs to end
    // mean anything.
    ASSERT_TRUE(wait_for([&] { return !model_requests().empty(); }));
    services->scheduler()->wait_for_runs();
    // The row in the prompt shows that the placeholder still finds its file in the restored
    // cabinet.
    EXPECT_NE(model_requests().back().prompt.find("Ada|36"), std::string::npos)
        << model_requests().back().prompt;
    EXPECT_TRUE(wait_for([&] { return graph().node(worker)->status() == "done"; }));
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Warning).empty());
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Error).empty());
}

}  // namespace
