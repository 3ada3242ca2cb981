#pragma once

#include <cstddef>
#include <functional>

namespace support {

class ThreadSet;

// The processors this process may run on (a container or taskset may make
// them fewer than the machine's); at least 1.
size_t allowed_cores();

// Threads that the file loader's readers use for one large file: the
// processors this process may run on, at most 8; VELMORA_LOADER_THREADS (a
// whole number from 1) replaces that.
size_t loader_threads();

// Runs task(0) ... task(count - 1) side by side, each on a thread of its own
// (task 0 on the calling thread), and returns when every task has finished.
// The first exception a task threw is then rethrown.
void run_parallel(size_t count, const std::function<void(size_t)>& task);

// Runs task(0) ... task(count - 1) on the calling thread and on up to
// threads - 1 others, each task taken by whichever thread is free first, so
// that on a busy machine the calling thread does the tasks no other thread
// has started. Returns once every task has finished, without waiting for a
// thread that took none (it ends by itself). The first exception a task threw
// is then rethrown. With `kept`, the other threads are its threads: one that
// waits for work starts at once on a free processor, where a new thread is
// often put beside its parent and waits until the parent blocks.
void run_shared(size_t count, size_t threads, const std::function<void(size_t)>& task,
                ThreadSet* kept = nullptr);

}  // namespace support
