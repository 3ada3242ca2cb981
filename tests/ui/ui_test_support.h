#pragma once

#include "core/app/app_core.h"
#include "ui/kit/window_placement.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace ui_test {

// The temporary root of this test program; the default data folder is
// test_root()/"default_data", so the icon is looked up in test_root().
const std::filesystem::path& test_root();
// A new empty folder under test_root().
std::filesystem::path fresh_dir(const std::string& name);

// Runs the event loop until pred holds; false when it never did. The limit is
// only a ceiling for a test that would otherwise hang: on a machine under heavy
// load one confined script run alone can take 8-17 s, so it is a minute.
template <class Pred>
bool wait_for(Pred pred) {
    return QTest::qWaitFor(pred, 60000);
}

// Services that stay off the network: no sign-in, no model discovery, the
// questions to prompter, a quick history save.
// Outside text (a file name, cell, key or error) that starts with a tag: a
// label in Qt's automatic text mode would read it as HTML and load the image.
inline constexpr const char* OUTSIDE_TAG = "<img src=\"/nonexistent/velmora-outside.png\">";

// Every label below root that shows OUTSIDE_TAG shows it as plain text; at
// least `at_least` labels show it.
inline void expect_outside_text_plain(const QWidget& root, int at_least = 1) {
    int seen = 0;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->text().contains(QStringLiteral("<img"))) continue;
        ++seen;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_GE(seen, at_least) << "the outside text reached no label";
}

inline core::AppCoreOptions offline_core_options(core::Prompter* prompter) {
    core::AppCoreOptions options;
    options.prompter = prompter;
    options.sign_in = [] { return nullptr; };
    options.discover = [] {};
    options.history_save_delay = std::chrono::milliseconds(5);
    return options;
}

// The widget's picture as <build>/screenshots/name (ui_tests lives in <build>/tests).
inline void save_screenshot(QWidget& widget, const char* name) {
    QDir build(QCoreApplication::applicationDirPath());
    build.cdUp();
    build.mkpath("screenshots");
    QTest::qWait(150);  // lets the window system finish painting
    ASSERT_TRUE(widget.grab().toImage().save(build.filePath(QStringLiteral("screenshots/") + name)));
}

// The window lies whole within its screen's free area together with the frame
// a window manager puts round it: the real frame, or the estimate the fit
// counts where the platform reports none (a virtual display, offscreen).
inline void expect_whole_on_screen(const QWidget& window) {
    ASSERT_NE(window.screen(), nullptr);
    const QRect available = window.screen()->availableGeometry();
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    const QMargins frame =
        ui::counted_frame(QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                                   outer.right() - inner.right(), outer.bottom() - inner.bottom()),
                          window.windowFlags().testFlag(Qt::FramelessWindowHint));
    const QRect framed(outer.topLeft(),
                       inner.size() + QSize(frame.left() + frame.right(), frame.top() + frame.bottom()));
    EXPECT_TRUE(available.contains(framed))
        << window.windowTitle().toStdString() << ": " << framed.x() << "," << framed.y() << " "
        << framed.width() << "x" << framed.height() << " framed, in " << available.width() << "x"
        << available.height();
}

// Every push button of the window (not of windows it owns) is shown whole inside it.
inline void expect_buttons_reachable(QWidget& window) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->window() != &window) continue;
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(in_window));
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
}

// No button or check box of the window takes an "&" of its label as a shortcut
// mark (which hides the "&" and underlines the next letter).
inline void expect_no_shortcut_marks(QWidget& window) {
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
    }
}

}  // namespace ui_test
