#pragma once

// Waiting in a window benchmark (its target links Qt Test).
#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bench {

// Runs the event loop until `ready` holds; a benchmark whose window never gets
// there has nothing to measure, so it ends the process with the reason.
template <class Ready>
void wait_or_exit(Ready&& ready, int timeout_ms, const char* what) {
    if (QTest::qWaitFor(ready, timeout_ms)) return;
    std::fprintf(stderr, "benchmark stopped: %s did not happen within %d ms\n", what, timeout_ms);
    std::exit(1);
}

// Runs the event loop as the program's window thread does until `ready`
// holds or timeout_ms pass; whether it holds. `ready` is looked at each time
// the loop is about to wait for events (so that the end of the work is seen
// as the events it posted are done, not at a later look), and every
// millisecond besides. Unlike QTest::qWaitFor, which sleeps between its
// looks, the thread is idle only in its event loop, so a measure of how long
// it went without coming back there sees the program's own work alone.
inline bool run_until(const std::function<bool()>& ready, int timeout_ms) {
    if (ready()) return true;
    QEventLoop loop;
    auto look_now = [&] {
        if (ready()) loop.quit();
    };
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                     look_now);
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, look_now);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return ready();
}

}  // namespace bench
