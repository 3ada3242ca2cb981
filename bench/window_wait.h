#pragma once

// Waiting in a window benchmark (its target links Qt Test).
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

// Runs the event loop as the program's window thread does, looking at `ready`
// every millisecond, until it holds or timeout_ms pass; whether it holds.
// Unlike QTest::qWaitFor, which sleeps between its looks, the thread is idle
// only in its event loop, so a measure of how long it went without coming
// back there sees the program's own work alone.
inline bool run_until(const std::function<bool()>& ready, int timeout_ms) {
    if (ready()) return true;
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (ready()) loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return ready();
}

}  // namespace bench
