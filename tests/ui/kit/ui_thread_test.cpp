/*
 * Checks that work handed over from other threads runs on the window's thread. A plain QObject
 * made by the test plays the window: posted calls wait in the event queue until wait_for or
 * processEvents runs it, and they are dropped once the object is deleted. The posted calls touch
 * the tests' vectors and flags only on the test's thread, so these need no lock.
 */
#include "ui/kit/ui_thread.h"
#include "support/log.h"
#include "ui/ui_test_support.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using ui_test::wait_for;

TEST(PostToUi, RunsOnTheWindowThreadInCallOrder) {
    QObject context;
    std::vector<int> order;
    std::vector<QThread*> threads;
    std::thread worker([&] {
        for (int i = 0; i < 500; ++i) {
            // The counter is captured by value because the loop has moved on by the time the call
            // runs; the vectors are captured by reference and outlive the wait.
            ui::post_to_ui(&context, [&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
            });
        }
    });
    // This thread handles no events while it joins, so all 500 calls are queued before the first
    // one runs.
    worker.join();
    ASSERT_TRUE(wait_for([&] { return order.size() == 500; }));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
    for (QThread* thread : threads) ASSERT_EQ(thread, context.thread());
}

TEST(PostToUi, IsDeferredEvenOnTheWindowThread) {
    QObject context;
    bool ran = false;
    ui::post_to_ui(&context, [&] { ran = true; });
    // No events have been handled since the post, so a true here would mean the call ran inside
    // post_to_ui.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(wait_for([&] { return ran; }));
}

TEST(PostToUi, QueuedCallsAreDroppedWithTheirWindow) {
    auto context = std::make_unique<QObject>();
    ui::UiHandle handle(context.get());
    bool ran = false;
    // Joined at once, so the post is surely in the queue before the window is deleted. It reports
    // true because the window was alive then, though the call never runs.
    std::thread([&] { EXPECT_TRUE(handle.post([&] { ran = true; })); }).join();
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle.alive());

    // A handle kept by background code is a no-op from then on.
    auto poster = handle.poster();
    std::thread([&] {
        EXPECT_FALSE(handle.post([&] { ran = true; }));
        poster([&] { ran = true; });
    }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    // A handle made without a window refuses the call in the same way as one whose window is gone.
    EXPECT_FALSE(ui::UiHandle().post([] {}));
}

TEST(PostToUi, AFailingCallIsPrintedAndTheNextOneStillRuns) {
    support::LogCapture log;
    QObject context;
    bool next = false;
    ui::post_to_ui(&context, [] { throw std::runtime_error("widget gone wrong"); });
    ui::post_to_ui(&context, [&] { next = true; });
    // The second call can only run if the exception from the first did not escape into the event
    // loop.
    ASSERT_TRUE(wait_for([&] { return next; }));
    EXPECT_TRUE(log.contains("widget gone wrong"));
}

}  // namespace

namespace {

// A window subscribed to a store's signal hears each change on its own thread,
// with the change's value as it was sent, and nothing after it is gone.
TEST(SubscribeThroughUiHandle, ChangesFromAnyThreadArriveOnTheWindowThread) {
    for (ui::Delivery delivery : {ui::Delivery::Queued, ui::Delivery::AtOnce}) {
        SCOPED_TRACE(delivery == ui::Delivery::Queued ? "queued" : "at once");
        support::Signal<const std::string&> changed;
        auto window = std::make_unique<QObject>();
        std::vector<std::string> heard;
        std::vector<QThread*> threads;
        auto subscription = ui::subscribe(
            changed, ui::UiHandle(window.get()),
            [&](const std::string& key) {
                heard.push_back(key);
                threads.push_back(QThread::currentThread());
            },
            delivery);

        std::thread([&] {
            // The signal carries a reference, and this string is changed and destroyed before the
            // queue is handled. Hearing "from the worker" later proves that the value was copied
            // at the emit.
            std::string key = "from the worker";
            changed.emit(key);
            key = "changed after the emit";
        }).join();
        changed.emit("from the window thread");
        // Queued calls wait for the event loop; at once runs a window-thread change now.
        EXPECT_EQ(heard.size(), delivery == ui::Delivery::AtOnce ? 1u : 0u);
        ASSERT_TRUE(wait_for([&] { return heard.size() == 2; }));
        // The worker emits first, but its change has to wait in the queue in both modes. With
        // AtOnce the window thread's own change runs inside emit and so overtakes it.
        const std::vector<std::string> in_order =
            delivery == ui::Delivery::AtOnce
                ? std::vector<std::string>{"from the window thread", "from the worker"}
                : std::vector<std::string>{"from the worker", "from the window thread"};
        EXPECT_EQ(heard, in_order);
        for (QThread* thread : threads) EXPECT_EQ(thread, QThread::currentThread());

        // From here on, emits from either thread must reach nobody, so the count stays at 2 even
        // after the queue has been handled.
        window.reset();
        std::thread([&] { changed.emit("after the window"); }).join();
        changed.emit("after the window");
        QCoreApplication::processEvents();
        EXPECT_EQ(heard.size(), 2u);
    }
}

}  // namespace
