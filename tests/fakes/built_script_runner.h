#pragma once

// Tests that run scripts use the script runner of this build (the program
// looks for it beside its executable, which a test program is not). A
// variable set from outside still wins.

#include <gtest/gtest.h>

#include <cstdlib>

namespace testkit {

inline const bool built_script_runner_chosen = [] {
    setenv("VELMORA_SCRIPT_RUNNER", VELMORA_BUILT_SCRIPT_RUNNER, 0);
    return true;
}();

// A sanitizer's runtime cannot start under the runner's address-space limit
// and system-call filter, so sanitized builds leave the script runs out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SCRIPT_RUNS_SANITIZED = true;
#else
inline constexpr bool SCRIPT_RUNS_SANITIZED = false;
#endif

}  // namespace testkit

#define SKIP_SCRIPT_RUNS_WHEN_SANITIZED()                                                      \
    do {                                                                                       \
        if (testkit::SCRIPT_RUNS_SANITIZED) GTEST_SKIP() << "sanitized build: no script runs"; \
    } while (0)
