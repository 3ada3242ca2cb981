#pragma once

// Tests that run scripts use the script runner of this build (the program
// looks for it beside its executable, which a test program is not). A
// variable set from outside still wins.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

// The two confinements a run may have: bubblewrap where the system can make
// its sandbox, and the system-call filter and limits alone where it cannot.
// The second is forced by pointing the program at a bubblewrap that is not
// there, so that every machine tests it.
enum class Confinement { AsTheSystemAllows, WithoutBubblewrap };
inline constexpr Confinement BOTH_CONFINEMENTS[] = {Confinement::AsTheSystemAllows,
                                                    Confinement::WithoutBubblewrap};

inline const char* confinement_name(Confinement c) {
    return c == Confinement::WithoutBubblewrap ? "without bubblewrap" : "bubblewrap where the system allows";
}

// While one lives, runs have the confinement it was made with.
class ConfinementScope {
  public:
    explicit ConfinementScope(Confinement c) {
        if (const char* value = std::getenv(VARIABLE)) before = value;
        if (c == Confinement::WithoutBubblewrap) setenv(VARIABLE, "/nonexistent/bwrap", 1);
    }
    ~ConfinementScope() {
        if (before.empty())
            unsetenv(VARIABLE);
        else
            setenv(VARIABLE, before.c_str(), 1);
    }
    ConfinementScope(const ConfinementScope&) = delete;
    ConfinementScope& operator=(const ConfinementScope&) = delete;

  private:
    static constexpr const char* VARIABLE = "VELMORA_BUBBLEWRAP";
    std::string before;
};

}  // namespace testkit

#define SKIP_SCRIPT_RUNS_WHEN_SANITIZED()                                                      \
    do {                                                                                       \
        if (testkit::SCRIPT_RUNS_SANITIZED) GTEST_SKIP() << "sanitized build: no script runs"; \
    } while (0)
