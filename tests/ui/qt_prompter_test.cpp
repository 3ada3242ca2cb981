/*
 * Checks that a question asked on a worker thread is shown and answered on the window thread, that
 * calls made on the window thread block until their box is dismissed, and that shutdown releases
 * waiting callers with a "no". A box runs a nested event loop, so repeating timers find the
 * visible box and press its button. The last test covers the event guard, which turns an exception
 * thrown by a handler into one log line.
 */
#include "ui/qt_prompter.h"

#include "ui/velmora_application.h"
#include "support/log.h"
#include "ui_test_support.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using ui::QtPrompter;
using ui_test::wait_for;

namespace {

// Null until a box is up, which the timers rely on because they may fire before or between boxes.
QMessageBox* open_box() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

TEST(QtPrompter, BackgroundQuestionWaitsForTheWindowThread) {
    for (bool yes : {true, false}) {
        QtPrompter prompter;
        // The box runs its own loop inside wait_for, so a timer answers it.
        QString title, text;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (auto* box = open_box()) {
                title = box->windowTitle();
                text = box->text();
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            }
        });
        timer.start(10);
        auto answer = std::async(std::launch::async, [&] { return prompter.ask_yes_no("Crash", "Reset?"); });
        // Polls with a zero wait while events keep running here; blocking in get() instead would
        // stop the very thread that has to show the box.
        ASSERT_TRUE(wait_for([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(title, QStringLiteral("Crash"));
        EXPECT_EQ(text, QStringLiteral("Reset?"));
        EXPECT_EQ(answer.get(), yes);
    }
}

TEST(QtPrompter, WindowThreadCallShowsDirectly) {
    QtPrompter prompter;
    // The box runs its own loop on this thread, so a timer answers it; it
    // presses whichever button the box has.
    QString seen;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = open_box();
        if (!box) return;
        // Records each text in order, so a box answered twice or out of turn would change
        // "Careful;Yes?;".
        seen += box->text() + ";";
        if (auto* ok = box->button(QMessageBox::Ok)) ok->click();
        else if (auto* yes = box->button(QMessageBox::Yes)) yes->click();
    });
    timer.start(10);
    prompter.show_warning("Title", "Careful");  // returns once the box is dismissed
    EXPECT_TRUE(prompter.ask_yes_no("Q", "Yes?"));
    EXPECT_EQ(seen, QStringLiteral("Careful;Yes?;"));
    EXPECT_EQ(prompter.waiting_callers(), 0u);
}

TEST(QtPrompter, ShutdownReleasesWaitingCallers) {
    QtPrompter prompter;
    auto answer = std::async(std::launch::async, [&] { return prompter.ask_yes_no("Q", "never shown"); });
    // No events are processed meanwhile, so the question cannot be shown yet.
    while (prompter.waiting_callers() == 0) std::this_thread::yield();
    prompter.shutdown();
    EXPECT_FALSE(answer.get());
    // Lets a show request still queued from the worker run now, after its question was answered.
    QCoreApplication::processEvents();
    EXPECT_EQ(open_box(), nullptr) << "an answered question is not shown afterwards";
    EXPECT_FALSE(prompter.ask_yes_no("Q", "after shutdown"));
}

TEST(EventGuard, ExceptionIsPrintedWithContextAndSwallowed) {
    QObject receiver;
    receiver.setObjectName(QStringLiteral("runButton"));
    QEvent event(QEvent::MouseButtonRelease);
    support::LogCapture log;

    EXPECT_FALSE(ui::deliver_guarded(&receiver, &event, []() -> bool { throw std::runtime_error("bad click"); }));
    EXPECT_TRUE(ui::deliver_guarded(&receiver, &event, [] { return true; }));
    // Only the throwing handler logs; the second call just passes its true through.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[UI Error] Unhandled error in event handler: bad click (receiver: QObject "
                              "\"runButton\", event: MouseButtonRelease)");
}

}  // namespace
