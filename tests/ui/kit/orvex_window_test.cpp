/*
 * Checks where windows are put and how they live. The placement functions are tested first as
 * plain arithmetic on made-up screens, through tables of cases. The fixture's tests then build
 * real windows, whose positions depend on the shared list of active windows, so one left over from
 * an earlier test would shift the next one's place. Showing and closing run through animations,
 * which is why those tests wait on a condition.
 */
#include "ui/kit/orvex_window.h"
#include "ui/kit/window_placement.h"
#include "ui/ui_test_support.h"

#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace {

using ui::OrvexWindow;
using ui_test::wait_for;

TEST(WindowPlacement, StepsPastWindowsAndStaysOnScreen) {
    const QSize screen(800, 600);
    struct Case {
        const char* name;
        std::optional<QPoint> parent;
        QSize size;
        std::vector<QPoint> others;
        QPoint expected;
    };
    // The base point is the parent's position plus 50 on both axes, or a quarter of the screen
    // without a parent. A candidate collides when another window is less than 30 px away on both
    // axes, and the next one lies 40 px further right and down. With a window at (179, 179), 150
    // is 29 px off and 190 is 11 px off, so 230 is taken. The far edges keep 20 px free: 800 - 300
    // - 20 = 480. When that limit falls below 20, as with 800 - 900 - 20, the position is 20.
    const Case cases[] = {
        {"free base point", QPoint(100, 100), {200, 100}, {}, {150, 150}},
        {"no parent: a quarter into the screen", std::nullopt, {200, 100}, {}, {200, 150}},
        {"occupied base point", QPoint(100, 100), {200, 100}, {{150, 150}}, {190, 190}},
        {"near but 30 px off on one axis is free", QPoint(100, 100), {200, 100}, {{179, 120}}, {150, 150}},
        {"29 px off on both axes collides", QPoint(100, 100), {200, 100}, {{179, 179}}, {230, 230}},
        {"too wide: right edge 20 px inside", QPoint(550, 100), {300, 100}, {}, {480, 150}},
        {"too tall: bottom edge 20 px inside", QPoint(100, 500), {100, 200}, {}, {150, 380}},
        {"wider than the screen starts at 20", QPoint(0, 0), {900, 100}, {}, {20, 50}},
        {"taller than the screen starts at 20", QPoint(0, 0), {100, 700}, {}, {50, 20}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::smart_position(c.parent, screen, c.size, c.others), c.expected) << c.name;
    }
}

TEST(WindowPlacement, CentresWhenEveryCandidateCollides) {
    std::vector<QPoint> others;
    // These ten points, 150 to 510 on the diagonal, are exactly the steps from the base (150,
    // 150), so the search runs out and the window is centred: (800 - 200) / 2 = 300 and (600 -
    // 100) / 2 = 250.
    for (int i = 0; i < 10; ++i) others.emplace_back(150 + 40 * i, 150 + 40 * i);
    // Centring ignores the screen margins: a window wider than the screen goes negative.
    EXPECT_EQ(ui::smart_position(QPoint(100, 100), {800, 600}, {200, 100}, others), QPoint(300, 250));
    EXPECT_EQ(ui::smart_position(QPoint(100, 100), {800, 600}, {1000, 100}, others), QPoint(-100, 250));
}

// The fit counts the window manager's frame: the real one once known, else
// an estimate, so that a window placed low on a 1280x800 screen keeps its foot
// and its title bar in sight.
TEST(WindowPlacement, TheFitCountsTheFrame) {
    const QRect screen(0, 0, 1280, 800);
    const QMargins title_bar(0, 30, 0, 0);
    struct Case {
        const char* name;
        QSize wanted;
        QSize minimum;
        QPoint frame_pos;
        QMargins frame;
        ui::FittedWindow expected;
    };
    // The estimated frame adds 8 px to the width and 34 to the height. A window is moved only as
    // far as needed: 680 + 34 = 714 leaves a top of 86 on a height of 800, and 720 + 30 = 750
    // leaves 50. If size and frame together exceed the screen, the size shrinks, and the minimum
    // with it when it would be larger: 775 becomes 800 - 34 = 766 for both. In the last case the
    // minimum of 400 already fits and stays.
    const Case cases[] = {
        {"Mass Editor at y 135 moves up by its frame's height",
         {820, 680},
         {820, 680},
         {230, 135},
         ui::FRAME_ESTIMATE,
         {{820, 680}, {820, 680}, {230, 800 - 680 - 34}}},
        {"Entity Network at y 95",
         {1100, 720},
         {1100, 720},
         {90, 95},
         title_bar,
         {{1100, 720}, {1100, 720}, {90, 50}}},
        {"worker window taller than the screen less its frame",
         {1200, 775},
         {1200, 775},
         {40, 40},
         ui::FRAME_ESTIMATE,
         {{1200, 800 - 34}, {1200, 800 - 34}, {40, 0}}},
        {"wider too: both sides shrink",
         {1500, 1250},
         {1500, 1250},
         {20, 20},
         ui::FRAME_ESTIMATE,
         {{1280 - 8, 800 - 34}, {1280 - 8, 800 - 34}, {0, 0}}},
        {"a window that fits stays where it is",
         {400, 300},
         {200, 100},
         {100, 100},
         title_bar,
         {{400, 300}, {200, 100}, {100, 100}}},
        {"no frame: the whole screen",
         {1280, 900},
         {600, 400},
         {0, 50},
         QMargins(),
         {{1280, 800}, {600, 400}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ui::FittedWindow fitted = ui::fit_framed(c.wanted, c.minimum, c.frame_pos, c.frame, screen);
        EXPECT_EQ(fitted.size, c.expected.size);
        EXPECT_EQ(fitted.minimum, c.expected.minimum);
        EXPECT_EQ(fitted.frame_pos, c.expected.frame_pos);
        // The fitted size is that of the content, so the frame is added back here to prove that
        // the whole outer rectangle lies on the screen.
        const QRect outer(fitted.frame_pos, fitted.size + QSize(c.frame.left() + c.frame.right(),
                                                                c.frame.top() + c.frame.bottom()));
        EXPECT_TRUE(screen.contains(outer));
    }
    // A screen's free area need not start at the origin (a panel above it).
    const QRect below_panel(0, 24, 1280, 776);
    // The height of 680 + 30 = 710 fits into 776, so the only correction is from y 0 down to the
    // area's top at 24.
    EXPECT_EQ(ui::fit_framed({820, 680}, {820, 680}, {0, 0}, title_bar, below_panel).frame_pos,
              QPoint(0, 24));

    // The frame counted: the real one once the window manager reported it, the
    // estimate while it reports none, nothing for a window without a frame.
    EXPECT_EQ(ui::counted_frame(QMargins(1, 28, 1, 1), false), QMargins(1, 28, 1, 1));
    EXPECT_EQ(ui::counted_frame(QMargins(), false), ui::FRAME_ESTIMATE);
    EXPECT_EQ(ui::counted_frame(QMargins(), true), QMargins());
    // A frameless window counts no frame even if margins are reported.
    EXPECT_EQ(ui::counted_frame(QMargins(1, 28, 1, 1), true), QMargins());
}

// Supplies a parent at (10, 10), which makes (60, 60) the base point of the windows built on it,
// and leaves no active window behind for the next test.
class OrvexWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parent = std::make_unique<QWidget>();
        parent->move(10, 10);
        screen = QGuiApplication::primaryScreen()->geometry().size();
    }
    void TearDown() override {
        parent.reset();  // deletes the windows built on it
        // Windows built without a parent are not reached by the reset above and have to be deleted
        // one by one.
        for (OrvexWindow* window : OrvexWindow::_active_windows()) delete window;
    }

    std::unique_ptr<QWidget> parent;
    QSize screen;
};

TEST_F(OrvexWindowTest, ManyWindowsCascadeAndTheEleventhIsCentred) {
    std::vector<OrvexWindow*> windows;
    // Ten windows use up the steps from 60 to 420, so the eleventh finds each of them taken. Its
    // centre position subtracts half its own size, 30 and 20.
    for (int i = 0; i < 11; ++i) windows.push_back(new OrvexWindow(parent.get(), 60, 40));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(windows[i]->pos(), QPoint(60 + 40 * i, 60 + 40 * i)) << "window " << i;
    }
    EXPECT_EQ(windows[10]->pos(), QPoint(screen.width() / 2 - 30, screen.height() / 2 - 20));
    for (OrvexWindow* window : windows) {
        EXPECT_EQ(window->size(), QSize(60, 40));
        EXPECT_EQ(window->minimumSize(), QSize(60, 40));
        EXPECT_TRUE(window->isWindow());
    }
    // The list keeps the order of creation.
    EXPECT_EQ(OrvexWindow::_active_windows(), windows);
}

TEST_F(OrvexWindowTest, WithoutParentTheBaseIsAQuarterOfTheScreen) {
    auto* window = new OrvexWindow(nullptr, 100, 80, QStringLiteral("Alone"));
    EXPECT_EQ(window->pos(), QPoint(screen.width() / 4, screen.height() / 4));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Alone"));
    // This window is a temporary, gone at the end of the statement; it shows the title used when
    // none is given.
    EXPECT_EQ(OrvexWindow(nullptr, 10, 10).windowTitle(), QStringLiteral("Velmora"));
}

TEST_F(OrvexWindowTest, HiddenWindowsStillCountAndDestroyedOnesLeave) {
    auto* first = new OrvexWindow(parent.get(), 60, 40);
    first->hide();
    auto* second = new OrvexWindow(parent.get(), 60, 40);
    // The hidden window still holds (60, 60), which pushes the second one step on.
    EXPECT_EQ(second->pos(), QPoint(100, 100));
    delete first;
    EXPECT_EQ(OrvexWindow::_active_windows(), std::vector<OrvexWindow*>{second});
    auto* third = new OrvexWindow(parent.get(), 60, 40);
    EXPECT_EQ(third->pos(), QPoint(60, 60));  // the freed base point
}

TEST_F(OrvexWindowTest, HiddenUntilTheFadeInShowsIt) {
    auto* window = new OrvexWindow(parent.get(), 60, 40);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    // The fade has to end on exactly 1.0, since the comparison allows no tolerance.
    EXPECT_TRUE(wait_for([&] { return window->fade_opacity() == 1.0; }));
}

// The second call comes while the first is still fading, before any event has been processed. It
// must neither start another fade nor lead to a second closed signal or deletion, so both signals
// are counted.
TEST_F(OrvexWindowTest, CloseAnimateTwiceDestroysOnce) {
    QPointer<OrvexWindow> window = new OrvexWindow(parent.get(), 60, 40);
    int destroyed = 0;
    int closed = 0;
    QObject::connect(window, &QObject::destroyed, [&] { ++destroyed; });
    QObject::connect(window, &OrvexWindow::closed, [&] { ++closed; });
    window->close_animate();
    // The first step of the fade-out is applied within the call itself, not by a later timer
    // event.
    EXPECT_DOUBLE_EQ(window->fade_opacity(), 0.8);
    window->close_animate();
    ASSERT_TRUE(wait_for([&] { return window.isNull(); }));
    // Gives events still queued after the destruction a chance to run before the signals are
    // counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(OrvexWindow::_active_windows().empty());
}

TEST_F(OrvexWindowTest, CloseButtonClosesWithTheAnimation) {
    QPointer<OrvexWindow> window = new OrvexWindow(parent.get(), 60, 40);
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    window->close();
    // The close request does not destroy the window at once: it still exists here, marked as
    // closing, until the fade ends.
    EXPECT_TRUE(window->closing());
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
}

// Like the File Cabinet: the close button only hides it.
class HidingWindow : public OrvexWindow {
  public:
    using OrvexWindow::OrvexWindow;

  protected:
    void on_close_request() override { hide(); }
};

TEST_F(OrvexWindowTest, SubclassMayRouteTheCloseButtonElsewhere) {
    auto* window = new HidingWindow(parent.get(), 60, 40);
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->closing());
    // Hiding in place of closing leaves the window in the active list, so it goes on occupying its
    // position and can be shown again.
    EXPECT_EQ(OrvexWindow::_active_windows(), std::vector<OrvexWindow*>{window});
    window->_animate_in();
    // The window is visible as soon as the call returns, with no waiting for events.
    EXPECT_TRUE(window->isVisible());
}

// Takes one path through three states: a valid icon, unreadable content and no file. A new window
// is built for each, after the file has been changed, and the last two must still be constructed,
// only with a null icon.
TEST_F(OrvexWindowTest, IconComesFromBesideTheDataFolderWhenReadable) {
    const std::string path = ui::app_icon_path();
    EXPECT_EQ(std::filesystem::path(path), ui_test::test_root() / "icon001.ico");

    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::green);
    // Writing this format needs Qt's ICO image plugin; without it the test stops here.
    ASSERT_TRUE(image.save(QString::fromStdString(path), "ICO"));
    auto with_icon = std::make_unique<OrvexWindow>(nullptr, 10, 10);
    EXPECT_FALSE(with_icon->windowIcon().isNull());

    // The stream is a temporary, so it is flushed and closed before the next window is built.
    std::ofstream(path, std::ios::trunc) << "not an icon";
    auto broken = std::make_unique<OrvexWindow>(nullptr, 10, 10);
    EXPECT_TRUE(broken->windowIcon().isNull());

    std::filesystem::remove(path);
    auto missing = std::make_unique<OrvexWindow>(nullptr, 10, 10);
    EXPECT_TRUE(missing->windowIcon().isNull());
}

}  // namespace
