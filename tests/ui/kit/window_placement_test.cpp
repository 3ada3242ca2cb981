/*
 * Checks that windows open whole within the free area of the screen, and that the windows of a
 * first start do not hide each other's title bars. The fixture builds the real main window over
 * offline services in a fresh data folder. Its tests open windows through the program, often by
 * clicking, and then compare frame geometry with the available area. One test without the fixture
 * checks the placement arithmetic alone, for several screen sizes.
 */
#include "ui/kit/orvex_window.h"

#include "core/settings/config.h"
#include "core/settings/dialog_geometry.h"
#include "fakes/scripted_prompter.h"
#include "fakes/table_entries.h"
#include "support/json_io.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/file_tools_dialog.h"
#include "ui/cabinet/ui_dialogs.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/theme.h"
#include "ui/monitor/job_monitor_window.h"
#include "ui/shell/main_app.h"
#include "ui/swarm/ui_build_swarm.h"
#include "ui/table/live_table_window.h"
#include "ui/table/text_recode_dialog.h"
#include "ui/ui_test_support.h"
#include "ui/worker/ui_worker_config.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using ui_test::wait_for;

// The main window over services that stay off the network.
class WindowPlacementFixture : public ::testing::Test {
  protected:
    // The order matters: the data folder is set before the services are built, so that they start
    // from the fresh one, and the main window is built last because it takes a reference to the
    // services.
    void SetUp() override {
        dir = ui_test::fresh_dir("window_placement");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
    }
    // Undoes SetUp in reverse: the main window goes before the services it refers to, and the data
    // folder setting is reset once both are gone.
    void TearDown() override {
        app.reset();
        services.reset();
        config::reset_for_tests();
    }

    // Returns the last window of type W in the list of active windows, or null if there is none.
    // Windows that are closing are skipped, so one on its way out is not taken for the one just
    // opened.
    template <class W>
    static W* newest() {
        W* found = nullptr;
        for (ui::OrvexWindow* window : ui::OrvexWindow::_active_windows()) {
            if (auto* w = qobject_cast<W*>(window); w && !w->closing()) found = w;
        }
        return found;
    }
    ui::FileToolsDialog* open_tools(const std::string& key) {
        app->open_file_tools(key);
        ui::FileToolsDialog* tools = nullptr;
        // The lambda stores the window it finds on each try, so tools holds the latest find when
        // the wait ends. EXPECT is used because ASSERT cannot return from a function that has a
        // result; callers check for null instead.
        EXPECT_TRUE(wait_for([&] { return (tools = newest<ui::FileToolsDialog>()) && tools->isVisible(); }));
        return tools;
    }
    // The whole screen with the window on it, on a real display.
    static void save_screen(const std::string& name) {
        // Other platforms, such as offscreen, return here without taking a picture.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
        QScreen* screen = QGuiApplication::primaryScreen();
        // Leaves the display time to draw the window before it is captured.
        QTest::qWait(150);
        QDir build(QCoreApplication::applicationDirPath());
        build.cdUp();
        build.mkpath("screenshots");
        const QString file = build.filePath(QStringLiteral("screenshots/placement_%1.png").arg(qs(name)));
        // Window id 0 stands for the whole screen. A failed save ends only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(screen->grabWindow(0).save(file));
    }
    static QString qs(const std::string& text) { return QString::fromStdString(text); }

    std::filesystem::path dir;
    // Declared before the services that are given its address, so it is destroyed after them.
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// Each window opened where the user opens it lies whole within the screen's
// free area, its frame included, however large it asks to be or was saved.
TEST_F(WindowPlacementFixture, EveryWindowFitsTheScreen) {
    ui::apply_dark_theme(*qApp);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    services->cabinet().set("Sales", testkit::entry("Region|amount\nnorth|10\nsouth|9\n", "Sales"));
    services->cabinet().set(
        "report",
        "<SourceDoc name='report'>\n<Structure>[{\"level\": 0, \"text\": \"Report\"}, {\"level\": 1, "
        "\"text\": \"Intro\"}]</Structure>\n<Body>\nReport\nIntro\nhello\n</Body>\n</SourceDoc>");
    // The Text Recode dialog was last closed 25 pixels taller than the screen's area.
    ASSERT_TRUE(core::_save_dialog_geometry("text_recode",
                                            {available.x(), available.y(), 700, available.height() + 25}));
    const core::NodeId worker =
        services->graph().add_worker("Analyst", core::DEFAULT_WORKER_ICON, 100, 100, core::NodeData()).id();

    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    // Holds the way to open each window, not the window itself. The functions run one by one in
    // the loop below, so a later case may build on what earlier ones left open.
    struct Case {
        std::string name;
        std::function<QWidget*()> open;
    } cases[] = {
        {"main_window", [&]() -> QWidget* { return app.get(); }},
        {"live_table",
         [&]() -> QWidget* {
             app->open_live_table("Sales");
             return app->_live_table_windows.find("Sales");
         }},
        {"worker_window",
         [&]() -> QWidget* {
             // Pending events are handled first, so that the view has settled before a point of
             // the graph is turned into a point on the screen.
             QCoreApplication::processEvents();
             // The worker was added at 100, 100, so this point lies 40 units in from there on both
             // axes and the double click lands on the node.
             const auto [sx, sy] = services->graph().world_to_screen(140, 140);
             QTest::mouseDClick(app->node_editor->viewport(), Qt::LeftButton, {},
                                QPoint(static_cast<int>(sx), static_cast<int>(sy)));
             return app->open_config_windows[worker].data();
         }},
        {"table_viewer",
         [&]() -> QWidget* {
             ui::FileToolsDialog* tools = open_tools("Sales");
             if (!tools) return nullptr;
             QTest::mouseClick(tools->find_button(QString::fromUtf8("\U0001F441\uFE0F View Content")),
                               Qt::LeftButton);
             return newest<ui::TableViewerDialog>();
         }},
        {"structure_viewer",
         [&]() -> QWidget* {
             app->open_structure_viewer("report");
             return newest<ui::StructureViewerDialog>();
         }},
        {"build_swarm",
         [&]() -> QWidget* {
             QTest::mouseClick(app->find_button(QStringLiteral("Build Swarm")), Qt::LeftButton);
             return newest<ui::BuildSwarmWindow>();
         }},
        {"text_recode_reopened",
         [&]() -> QWidget* {
             // This opens the dialog whose saved height is 25 pixels more than the area has. With
             // an area 1080 high the saved value is 1105, so the window has to be shrunk, not just
             // moved.
             ui::FileToolsDialog* tools = open_tools("Sales");
             if (!tools) return nullptr;
             QTest::mouseClick(tools->find_button(QString::fromUtf8("\U0001F4DD Text Recode")),
                               Qt::LeftButton);
             return newest<ui::TextRecodeDialog>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* window = c.open();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
        // Waits instead of checking once, since the final position and frame may come after the
        // window turns visible. A failure prints the geometry and the loop goes on to the next
        // window.
        EXPECT_TRUE(wait_for([&] { return available.contains(window->frameGeometry()); }))
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " in "
            << available.width() << "x" << available.height();
        ui_test::expect_whole_on_screen(*window);
        // Brings the window above those opened earlier, so that the picture shows it uncovered.
        window->raise();
        save_screen(c.name + "_" + std::to_string(available.width()) + "x" +
                    std::to_string(available.height()));
    }
    // The main window's foot, the status bar, is in sight whole.
    const QRect bar(app->status_bar->mapToGlobal(QPoint(0, 0)), app->status_bar->size());
    EXPECT_TRUE(available.contains(bar));
    // The position alone does not tell whether a parent cuts part of the bar off; the visible
    // region does, and it must equal the bar's full rectangle.
    EXPECT_EQ(app->status_bar->visibleRegion(), QRegion(app->status_bar->rect()));
}

}  // namespace

namespace {

// On a first start the three windows that open stand apart: every title bar in
// sight, the tool windows above the main window not over each other's bars.
TEST(FirstStartPlaces, EveryTitleBarStaysInSight) {
    const QMargins frame = ui::FRAME_ESTIMATE;
    const QSize cabinet(500, 700), monitor(1000, 600), main(1400, 900);
    // The third area starts at y = 27, so places worked out as if the area began at 0, 0 would be
    // caught. It ends at 27 + 741 = 768.
    for (const QRect available : {QRect(0, 0, 1280, 800), QRect(0, 0, 1920, 1080), QRect(0, 27, 1366, 741)}) {
        SCOPED_TRACE(available.width());
        const ui::FirstStartPlaces places = ui::first_start_places(available, cabinet, monitor, frame);
        const auto outer = [&](QPoint at, QSize size) {
            // Limits the inner size to what the area leaves after the frame, then adds the frame
            // back. On the 1280x800 area the 1400x900 main window comes out at exactly 1280x800
            // with its frame, so it fits only at the area's top left corner.
            const QSize whole = size.boundedTo(available.size() - QSize(frame.left() + frame.right(),
                                                                        frame.top() + frame.bottom())) +
                                QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
            return QRect(at, whole);
        };
        const QRect main_rect = outer(places.main, main);
        const QRect cabinet_rect = outer(places.cabinet, cabinet);
        const QRect monitor_rect = outer(places.monitor, monitor);
        for (const QRect& r : {main_rect, cabinet_rect, monitor_rect}) EXPECT_TRUE(available.contains(r));
        // The left end of a title bar, where its title stands.
        const auto bar = [&](const QRect& r) { return QRect(r.topLeft(), QSize(200, frame.top())); };
        // Only this direction is tested for the main window: the tool windows lie above it, so
        // they can hide its title bar.
        EXPECT_FALSE(bar(main_rect).intersects(cabinet_rect));
        EXPECT_FALSE(bar(main_rect).intersects(monitor_rect));
        // On the 1280 wide area the cabinet's 500 and the monitor's 1000 cannot stand side by
        // side, so an overlap is allowed. Either one may be on top, so each title bar is tested
        // against the other window.
        EXPECT_FALSE(bar(cabinet_rect).intersects(monitor_rect));
        EXPECT_FALSE(bar(monitor_rect).intersects(cabinet_rect));
    }
}

// Through the program: a fresh data folder opens the cabinet at the screen's
// right and the monitor at its left, not stacked where the main window stands.
TEST_F(WindowPlacementFixture, AFirstStartSetsTheToolWindowsApart) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ui::OrvexWindow* cabinet = app->cabinet_window.data();
    ui::OrvexWindow* monitor = app->monitor_window.data();
    ASSERT_TRUE(wait_for([&] { return cabinet->isVisible() && monitor->isVisible(); }));
    // Leaves time for late moves of the windows before their places are read.
    QTest::qWait(100);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Within the frame the placement counts where the platform draws none.
    const QMargins frame = ui::FRAME_ESTIMATE;
    // The tolerance is the width of both side frames. The placement keeps room for them, so where
    // the platform draws none the window ends that much short of the edge.
    EXPECT_NEAR(cabinet->frameGeometry().right(), available.right(), frame.left() + frame.right());
    EXPECT_NEAR(cabinet->frameGeometry().top(), available.top(), frame.top());
    EXPECT_NEAR(monitor->frameGeometry().left(), available.left(), frame.left());
    EXPECT_NEAR(monitor->frameGeometry().bottom(), available.bottom(), frame.top() + frame.bottom());
    // The same 200 pixels as in the test above: the left end of the monitor's title bar must stay
    // clear of the cabinet.
    EXPECT_LT(monitor->frameGeometry().left() + 200, cabinet->frameGeometry().left());
    EXPECT_NEAR(app->frameGeometry().left(), available.left(), frame.left());
    EXPECT_NEAR(app->frameGeometry().top(), available.top(), frame.top());
}

}  // namespace
