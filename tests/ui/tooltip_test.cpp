/*
 * Checks how hover help is bound to a widget, when and where its window opens, and what closes it.
 * The fixture supplies a shown widget, turns help on with no delay, and sends synthetic enter and
 * leave events, so the real pointer need not move. Settings are global and taken at binding, so a
 * test changes them before calling bind_tooltip. Opening and deletion run through the event loop
 * and are awaited with wait_for, while closing is expected as soon as the leave or scroll returns.
 */
#include "ui/tooltip.h"
#include "core/config.h"
#include "ui_test_support.h"

#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

using ui_test::wait_for;

class TooltipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::TOOLTIP_ENABLED.set(true);
        config::TOOLTIP_DELAY_MS.set(0);
        widget = std::make_unique<QWidget>();
        widget->setGeometry(100, 120, 80, 30);
        widget->show();
        ASSERT_TRUE(wait_for([&] { return widget->isVisible(); }));
    }
    void TearDown() override {
        widget.reset();
        // The settings outlive the fixture, so they are reset here to keep one test's values out
        // of the next.
        config::TOOLTIP_ENABLED.reset();
        config::TOOLTIP_DELAY_MS.reset();
    }

    void enter() {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
        QCoreApplication::sendEvent(widget.get(), &event);
    }
    void leave() {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(widget.get(), &event);
    }

    std::unique_ptr<QWidget> widget;
};

TEST_F(TooltipTest, BlankTextBindsNothing) {
    for (const char* text : {"", "  ", " \n\t "}) {
        EXPECT_EQ(ui::bind_tooltip(widget.get(), QString::fromUtf8(text)), nullptr);
    }
    EXPECT_TRUE(widget->findChildren<ui::HoverHelp*>().isEmpty());
}

TEST_F(TooltipTest, ZeroDelayOpensAtTheFirstIdleMomentAndLeavingCloses) {
    ui::HoverHelp* help = ui::bind_tooltip(widget.get(), QStringLiteral("  Runs the node.  "));
    ASSERT_NE(help, nullptr);
    enter();
    ASSERT_TRUE(wait_for([&] { return help->help_window() != nullptr; }));
    // A QPointer turns null when its object is deleted, which lets the test watch the window go
    // after help has let go of it.
    QPointer<QWidget> window = help->help_window();
    // The widget is 30 high, so the window opens 20 right of and 34 below its top-left corner.
    // Using mapToGlobal keeps this true wherever the window system puts the widget.
    EXPECT_EQ(window->pos(), widget->mapToGlobal(QPoint(0, widget->height())) + QPoint(20, 4));
    auto* label = window->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Runs the node."));
    EXPECT_TRUE(label->wordWrap());

    leave();
    EXPECT_EQ(help->help_window(), nullptr);
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
}

TEST_F(TooltipTest, LeavingBeforeTheDelayCancelsTheShow) {
    config::TOOLTIP_DELAY_MS.set(500);
    ui::HoverHelp* help = ui::bind_tooltip(widget.get(), std::string("Help"));
    enter();
    // No event loop runs between enter and leave, so the 500 ms show cannot fire early on a slow
    // machine.
    EXPECT_TRUE(help->show_pending());
    leave();
    EXPECT_FALSE(help->show_pending());
    EXPECT_EQ(help->help_window(), nullptr);
}

TEST_F(TooltipTest, SwitchedOffNothingIsScheduled) {
    config::TOOLTIP_ENABLED.set(false);
    ui::HoverHelp* help = ui::bind_tooltip(widget.get(), QStringLiteral("Help"));
    ASSERT_NE(help, nullptr);
    enter();
    EXPECT_FALSE(help->show_pending());
    // Gives a zero-delay show, had one been queued, the chance to open before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(help->help_window(), nullptr);
}

TEST_F(TooltipTest, SettingsAreReadAtBindingTime) {
    config::TOOLTIP_DELAY_MS.set(700);
    ui::HoverHelp* earlier = ui::bind_tooltip(widget.get(), QStringLiteral("Help"));
    config::TOOLTIP_DELAY_MS.set(-50);
    EXPECT_EQ(earlier->delay_ms(), 700);

    // A second widget is needed because binding to the same one would replace the earlier help.
    // The -50 set above is read here as 0.
    QWidget other;
    EXPECT_EQ(ui::bind_tooltip(&other, QStringLiteral("Help"))->delay_ms(), 0);

    config::TOOLTIP_ENABLED.set(false);
    enter();
    EXPECT_TRUE(earlier->show_pending());  // bound while help was on
}

TEST_F(TooltipTest, BindingAgainReplacesTheEarlierHelp) {
    QPointer<ui::HoverHelp> first = ui::bind_tooltip(widget.get(), QStringLiteral("One"));
    ui::HoverHelp* second = ui::bind_tooltip(widget.get(), QStringLiteral("Two"));
    enter();
    ASSERT_TRUE(wait_for([&] { return second->help_window() != nullptr; }));
    // The null test comes first because the replaced help may already be deleted.
    EXPECT_TRUE(first.isNull() || first->help_window() == nullptr);
    EXPECT_TRUE(wait_for([&] { return first.isNull(); }));
}

TEST_F(TooltipTest, HelpWindowGoesWithItsWidget) {
    ui::HoverHelp* help = ui::bind_tooltip(widget.get(), QStringLiteral("Help"));
    enter();
    ASSERT_TRUE(wait_for([&] { return help->help_window() != nullptr; }));
    QPointer<QWidget> window = help->help_window();
    widget.reset();
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
}

TEST_F(TooltipTest, ShortTextKeepsOneLineAndLongTextWrapsAt320) {
    struct Case {
        QString text;
        // Limits are a range, since the number of wrapped lines depends on the font.
        int lines_at_most;
        int lines_at_least;
    };
    const Case cases[] = {
        {QStringLiteral("Not available yet"), 1, 1},
        {QStringLiteral("Runs the node with every input it has and writes its answer to the history."), 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ui::HoverHelp* help = ui::bind_tooltip(widget.get(), c.text);
        enter();
        ASSERT_TRUE(wait_for([&] { return help->help_window() != nullptr; }));
        auto* label = help->help_window()->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        const int line = label->fontMetrics().lineSpacing();
        // Adding half a line rounds to the nearest count: with a spacing of 16, a height of 35
        // gives 43 / 16 = 2.
        const int lines = (label->height() + line / 2) / line;
        EXPECT_LE(lines, c.lines_at_most);
        EXPECT_GE(lines, c.lines_at_least);
        EXPECT_LE(label->width(), 320);
        leave();
    }
}

TEST_F(TooltipTest, HelpClosesWhenItsWidgetScrollsAway) {
    QScrollArea area;
    area.setGeometry(100, 100, 200, 150);
    auto* content = new QWidget();
    content->setFixedSize(180, 600);
    auto* button = new QPushButton(QStringLiteral("Estimate Cost"), content);
    button->setGeometry(10, 40, 150, 30);
    area.setWidget(content);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    ui::HoverHelp* help = ui::bind_tooltip(button, QStringLiteral("Not available yet"));
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(button, &event);
    ASSERT_TRUE(wait_for([&] { return help->help_window() != nullptr; }));
    QPointer<QWidget> window = help->help_window();

    // The button spans y 40 to 70 in the content, so scrolling by 120 puts it at -80 to -50,
    // wholly above the viewport.
    area.verticalScrollBar()->setValue(120);
    EXPECT_EQ(help->help_window(), nullptr);
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
}

}  // namespace
