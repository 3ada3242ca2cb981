/*
 * Builds real loading windows and checks their fixed look, their place on the screen and how they
 * go away. The first test follows one window through its life: its properties are read straight
 * after construction, then it is awaited on screen, closed with the animation and awaited until
 * destroyed. The second gives the window an owner and a text of its own.
 */
#include "ui/kit/loading_window.h"
#include "ui/ui_test_support.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

using ui_test::wait_for;

TEST(LoadingWindow, IsATopmostPleaseWaitWindowWithARunningBar) {
    // The window destroys itself once closed, so a QPointer is held: it turns null at that moment,
    // which the wait at the end polls for.
    QPointer<ui::LoadingWindow> window = new ui::LoadingWindow(nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Please Wait"));
    EXPECT_EQ(window->size(), QSize(300, 100));
    EXPECT_EQ(window->minimumSize(), QSize(300, 100));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Changing the window flags must not undo the placement.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_EQ(window->pos(), QPoint(screen.width() / 4, screen.height() / 4));

    EXPECT_EQ(window->message_label()->text(), QStringLiteral("Processing..."));
    EXPECT_EQ(window->message_label()->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(window->message_label()->font().pointSize(), 14);
    EXPECT_EQ(window->progress_bar()->minimum(), 0);
    EXPECT_EQ(window->progress_bar()->maximum(), 0);  // indeterminate
    EXPECT_EQ(window->progress_bar()->width(), 200);

    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    // Closing starts only after the window has been seen on screen; destruction comes later, while
    // events are being waited for.
    window->close_animate();
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
    EXPECT_TRUE(ui::OrvexWindow::_active_windows().empty());
}

TEST(LoadingWindow, ShowsTheOwnersMessage) {
    QWidget owner;
    auto* window = new ui::LoadingWindow(&owner, QStringLiteral("Importing 3 files..."));
    EXPECT_EQ(window->message_label()->text(), QStringLiteral("Importing 3 files..."));
    // Being the parent, the stack-built owner also deletes the window when the test ends.
    EXPECT_EQ(window->parentWidget(), &owner);
}

}  // namespace
