#pragma once

#include "support/thread_set.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace support {

using TaskId = std::uint64_t;  // 0 is never a task's id: start() refused

// What a task reports while it works: a fraction in [0, 1], a text, or both
// (a text report keeps the last fraction, and the other way round).
struct TaskProgress {
    TaskId id = 0;
    std::string name;
    std::optional<double> fraction;
    std::string text;
};

enum class TaskOutcome {
    finished,   // the work returned and no cancel was asked for
    cancelled,  // the work returned after cancel (of this task, of all, or close)
    failed,     // the work threw; error holds what it said
};

struct TaskEnd {
    TaskId id = 0;
    std::string name;
    TaskOutcome outcome = TaskOutcome::finished;
    std::string error;
};

// Handed to the work of one task, on its own thread.
class TaskContext {
  public:
    TaskId id() const { return task_id; }
    const std::string& name() const { return task_name; }
    // The cancel token: set by cancel(id), cancel_all() and close(). Work that
    // loops looks at it between steps; HTTP transfers of the task's thread end
    // on it by themselves (the thread runs under an http::AbortScope of it).
    bool cancelled() const { return token->load(std::memory_order_acquire); }
    const std::atomic<bool>& cancel_flag() const { return *token; }
    // Delivered through the service's poster to the task's and the service's
    // progress observers. Cheap to call often only if the observers are.
    void progress(double fraction);
    void progress(std::string text);
    void progress(double fraction, std::string text);

  private:
    friend class TaskService;
    TaskContext(class TaskService& service, TaskId id, std::string name,
                std::shared_ptr<std::atomic<bool>> token)
        : service(service), task_id(id), task_name(std::move(name)), token(std::move(token)) {}

    TaskService& service;
    TaskId task_id;
    std::string task_name;
    std::shared_ptr<std::atomic<bool>> token;
    std::optional<double> last_fraction;
    std::string last_text;
};

// Per task: what to tell whoever started it. Both run through the poster.
struct TaskHandlers {
    std::function<void(const TaskProgress&)> progress;
    std::function<void(const TaskEnd&)> done;
};

// Background work that outlives the window that started it: each task runs on
// a thread to itself (one an earlier task ran on, when one waits), has a
// cancel token, reports progress, and its end (finished, cancelled, or failed
// with the exception's text) is posted back.
// close() refuses new tasks, cancels every task and joins them all, so the
// service never leaves a thread behind; a task that honours its token (HTTP
// transfers do by themselves) lets close return within a fraction of a second.
class TaskService {
  public:
    // Runs a callback where its receiver wants it (the UI: on the window
    // thread). Must not block on the task's own end. Empty: inline, on the
    // task's thread.
    using Poster = std::function<void(std::function<void()>)>;

    struct Options {
        Poster poster;
        // Every task's progress and end, after the task's own handlers (a
        // monitor of all jobs). Run through the poster as well.
        std::function<void(const TaskProgress&)> on_progress;
        std::function<void(const TaskEnd&)> on_end;
    };

    TaskService();
    explicit TaskService(Options options);
    ~TaskService();  // close()
    TaskService(const TaskService&) = delete;
    TaskService& operator=(const TaskService&) = delete;

    // Starts `work` on a thread of its own. 0 when refused (closing or closed),
    // in which case nothing runs and no handler is called. An exception out of
    // the work ends the task as failed and prints
    // "[System] Background task failed: {what}".
    TaskId start(std::string name, std::function<void(TaskContext&)> work, TaskHandlers handlers = {});

    // A task whose work returns a value: `on_result` gets it through the poster
    // when the work returned (cancelled or not); `done` as for start().
    template <class Result>
    TaskId start_for_result(std::string name, std::function<Result(TaskContext&)> work,
                            std::function<void(Result)> on_result, TaskHandlers handlers = {}) {
        auto slot = std::make_shared<std::optional<Result>>();
        auto done = std::move(handlers.done);
        handlers.done = [slot, on_result = std::move(on_result), done = std::move(done)](const TaskEnd& end) {
            if (*slot && on_result) on_result(std::move(**slot));
            if (done) done(end);
        };
        return start(
            std::move(name),
            [slot, work = std::move(work)](TaskContext& context) { slot->emplace(work(context)); },
            std::move(handlers));
    }

    // Sets the token of one task; false when it is not running (unknown or ended).
    bool cancel(TaskId id);
    // Sets the token of every task running now.
    void cancel_all();
    // Waits for every task started so far to end, without cancelling them;
    // the service takes new tasks afterwards as before (tests, reloads).
    void wait_all();
    // Refuses new tasks, cancels every running one and joins them all. A task
    // that starts another during close is refused. Idempotent.
    void close();

    // Replaces the poster (the window installs its own once it exists); what
    // was posted before stays where it went.
    void set_poster(Poster poster);

    bool closing() const;
    bool running(TaskId id) const;

  private:
    friend class TaskContext;
    void post(std::function<void()> fn);
    void report(TaskId id, const TaskProgress& progress);

    struct Live {
        std::shared_ptr<std::atomic<bool>> token;
        std::function<void(const TaskProgress&)> progress;
    };

    Options options;
    mutable std::mutex mutex;
    std::unordered_map<TaskId, Live> live;
    TaskId next_id = 1;
    bool refusing = false;
    ThreadSet threads;
};

}  // namespace support
