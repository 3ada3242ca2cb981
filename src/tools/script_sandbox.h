#pragma once

// The runner's confinement of itself: resource limits at its start, and the
// system-call filter once its imports are done.

#include <cstdint>
#include <string>

namespace script_runner {

// Address space (0: none), processor time (SIGXCPU at the soft limit, SIGKILL one second
// later), no file may grow, no core files. False with *error when one failed.
bool apply_limits(uint64_t memory_bytes, int cpu_seconds, std::string* error);

// Closes every descriptor from `first` on: whatever the imports left open.
void close_descriptors_from(int first);

// From here on the process may only compute, use memory, read and write the
// descriptors it has, and end: opening files, sockets, new processes and
// programs, and everything else not listed fail with "Operation not
// permitted". It cannot be undone.
bool apply_filter(std::string* error);

}  // namespace script_runner
