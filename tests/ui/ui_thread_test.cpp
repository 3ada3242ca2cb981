/*
 * Checks that calls posted to the window thread run there later, in order, and only while their
 * QObject lives. Each test posts from its own thread or from a std::thread, then lets the event
 * loop run through wait_for or processEvents before it reads what the calls left in local
 * variables.
 */
#include "ui/ui_thread.h"
#include "support/log.h"
#include "ui_test_support.h"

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
    // The queued lambdas run on the window thread alone, so both vectors need no lock; i is copied
    // because the loop has moved on by then.
    std::thread worker([&] {
        for (int i = 0; i < 500; ++i) {
            ui::post_to_ui(&context, [&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
            });
        }
    });
    worker.join();
    ASSERT_TRUE(wait_for([&] { return order.size() == 500; }));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
    for (QThread* thread : threads) ASSERT_EQ(thread, context.thread());
}

TEST(PostToUi, IsDeferredEvenOnTheWindowThread) {
    QObject context;
    bool ran = false;
    ui::post_to_ui(&context, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(wait_for([&] { return ran; }));
}

TEST(PostToUi, QueuedCallsAreDroppedWithTheirWindow) {
    auto context = std::make_unique<QObject>();
    ui::UiHandle handle(context.get());
    bool ran = false;
    // The post succeeds while the context lives. join() handles no events, so the call is still
    // queued when the context is deleted.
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
    EXPECT_FALSE(ui::UiHandle().post([] {}));
}

TEST(PostToUi, AFailingCallIsPrintedAndTheNextOneStillRuns) {
    support::LogCapture log;
    QObject context;
    bool next = false;
    ui::post_to_ui(&context, [] { throw std::runtime_error("widget gone wrong"); });
    ui::post_to_ui(&context, [&] { next = true; });
    ASSERT_TRUE(wait_for([&] { return next; }));
    EXPECT_TRUE(log.contains("widget gone wrong"));
}

}  // namespace
