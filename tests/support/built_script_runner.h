#pragma once

// Tests that run scripts use the script runner of this build (the program
// looks for it beside its executable, which a test program is not). A
// variable set from outside still wins.

#include <cstdlib>

namespace testkit {

inline const bool built_script_runner_chosen = [] {
    setenv("VELMORA_SCRIPT_RUNNER", VELMORA_BUILT_SCRIPT_RUNNER, 0);
    return true;
}();

}  // namespace testkit
