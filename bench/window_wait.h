#pragma once

// Waiting in a window benchmark (its target links Qt Test).
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace bench {

// Runs the event loop until `ready` holds; a benchmark whose window never gets
// there has nothing to measure, so it ends the process with the reason.
template <class Ready>
void wait_or_exit(Ready&& ready, int timeout_ms, const char* what) {
    if (QTest::qWaitFor(ready, timeout_ms)) return;
    std::fprintf(stderr, "benchmark stopped: %s did not happen within %d ms\n", what, timeout_ms);
    std::exit(1);
}

}  // namespace bench
