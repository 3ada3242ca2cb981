/*
 * Runs background work on threads from one thread set and sends its progress and its end back
 * through a replaceable poster. start files a cancel token and the task's progress handler under a
 * new id in live; the thread then runs the work, removes that entry and posts the end. One mutex
 * guards the live table, the id counter, the refusing flag and the poster. It is released before a
 * poster or handler is called, so a handler may itself start or cancel tasks.
 */
#include "support/task_service.h"

#include "support/http.h"
#include "support/log.h"

#include <exception>

namespace support {

// The remembered fraction and text have no lock, so reports belong on the thread that runs the
// work.
void TaskContext::progress(double fraction) {
    last_fraction = fraction;
    service.report(task_id, TaskProgress{task_id, task_name, last_fraction, last_text});
}

void TaskContext::progress(std::string text) {
    last_text = std::move(text);
    service.report(task_id, TaskProgress{task_id, task_name, last_fraction, last_text});
}

void TaskContext::progress(double fraction, std::string text) {
    last_fraction = fraction;
    last_text = std::move(text);
    service.report(task_id, TaskProgress{task_id, task_name, last_fraction, last_text});
}

TaskService::TaskService() = default;

TaskService::TaskService(Options opts) : options(std::move(opts)) {}

TaskService::~TaskService() {
    close();
}

TaskId TaskService::start(std::string name, std::function<void(TaskContext&)> work, TaskHandlers handlers) {
    std::lock_guard lock(mutex);
    // close sets this flag under the same mutex, so a task is either registered in time to be
    // cancelled and joined, or refused here.
    if (refusing) return 0;
    const TaskId id = next_id++;
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Registered before the thread exists, so the first report finds its handler and a cancel
    // straight after start finds the token.
    live.emplace(id, Live{token, std::move(handlers.progress)});
    // Started under the lock, so that a close that follows finds the thread to join.
    threads.start([this, id, token, name = std::move(name), work = std::move(work),
                   done = std::move(handlers.done)]() mutable {
        TaskContext context(*this, id, name, token);
        TaskEnd end{id, name, TaskOutcome::finished, {}};
        {
            // The scope closes before the end is posted, so a done handler run inline is no longer
            // under this token.
            http::AbortScope abortable(*token);
            try {
                work(context);
            } catch (const std::exception& e) {
                end.outcome = TaskOutcome::failed;
                end.error = e.what();
                log_line(std::string("[System] Background task failed: ") + e.what());
            } catch (...) {
                end.outcome = TaskOutcome::failed;
                end.error = "unknown exception";
                log_line("[System] Background task failed.");
            }
        }
        // Only a normal return can become cancelled; work that throws after a cancel stays failed
        // and keeps its error text.
        if (end.outcome == TaskOutcome::finished && token->load(std::memory_order_acquire)) {
            end.outcome = TaskOutcome::cancelled;
        }
        // The work may own what its captures point to; they go before the end is told.
        work = nullptr;
        {
            // Erased before the end is posted, so inside done running(id) is already false.
            std::lock_guard lock(mutex);
            live.erase(id);
        }
        // Both handlers share one guarded call: if done throws, on_end is not called for this
        // task.
        post([end = std::move(end), done = std::move(done), all = options.on_end] {
            if (done) done(end);
            if (all) all(end);
        });
    });
    return id;
}

void TaskService::report(TaskId id, const TaskProgress& progress) {
    std::function<void(const TaskProgress&)> own;
    {
        std::lock_guard lock(mutex);
        auto it = live.find(id);
        // Copied, because the entry may be erased once the lock is gone.
        if (it != live.end()) own = it->second.progress;
    }
    if (!own && !options.on_progress) return;
    post([progress, own = std::move(own), all = options.on_progress] {
        if (own) own(progress);
        if (all) all(progress);
    });
}

void TaskService::post(std::function<void()> fn) {
    // A handler that throws must not take the task's thread down with it.
    auto guarded = [fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            log_line(std::string("[System] Background task failed: ") + e.what());
        } catch (...) {
            log_line("[System] Background task failed.");
        }
    };
    Poster poster;
    {
        std::lock_guard lock(mutex);
        poster = options.poster;
    }
    if (poster) {
        poster(std::move(guarded));
    } else {
        guarded();
    }
}

bool TaskService::cancel(TaskId id) {
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (it == live.end()) return false;
    // The entry stays until the work returns, so a repeated cancel still gives true.
    it->second.token->store(true, std::memory_order_release);
    return true;
}

void TaskService::cancel_all() {
    std::lock_guard lock(mutex);
    for (auto& [id, task] : live) task.token->store(true, std::memory_order_release);
}

void TaskService::wait_all() {
    threads.join_all();
}

void TaskService::close() {
    {
        std::lock_guard lock(mutex);
        refusing = true;
        for (auto& [id, task] : live) task.token->store(true, std::memory_order_release);
    }
    // Joined without the mutex: each ending task needs it to erase its entry, and holding it here
    // would deadlock.
    threads.join_all();
}

void TaskService::set_poster(Poster poster) {
    std::lock_guard lock(mutex);
    options.poster = std::move(poster);
}

bool TaskService::closing() const {
    std::lock_guard lock(mutex);
    return refusing;
}

bool TaskService::running(TaskId id) const {
    std::lock_guard lock(mutex);
    return live.count(id) != 0;
}

}  // namespace support
