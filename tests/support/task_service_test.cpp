/*
 * Runs support::TaskService on real threads and checks how results, progress and ends travel back
 * to the code that started a task. Work receives a TaskContext, through which it polls for
 * cancellation and reports progress. Callbacks go through the poster when the service has one;
 * without it they have run by the time wait_all or close returns. Tests that cancel or close first
 * wait for a sign that the work has begun, so that they act on a running task.
 */
#include "support/task_service.h"

#include "fakes/fake_http_server.h"
#include "support/http.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using support::TaskContext;
using support::TaskEnd;
using support::TaskOutcome;
using support::TaskProgress;
using support::TaskService;

namespace {

// Holds what the tasks post until the test runs it, as a window's event queue would.
class QueuedPoster {
  public:
    // The returned function holds a pointer to this object, so the QueuedPoster must outlive the
    // service that posts to it. Tests get this by declaring it first.
    TaskService::Poster poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(fn));
        };
    }
    size_t run_all() {
        // Takes the whole queue under the lock and runs it unlocked, because a callback that posts
        // again would otherwise lock a mutex its own thread holds. Whatever it posts waits for the
        // next run_all and is not in the returned count.
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(queue);
        }
        for (auto& fn : taken) fn();
        return taken.size();
    }

  private:
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
};

// The work blocks until the token is set; `entered` tells the test it is under way.
std::function<void(TaskContext&)> wait_for_cancel(std::promise<void>& entered) {
    // The promise is captured by reference and must outlive the task. It can be set only once, so
    // each one serves a single task.
    return [&entered](TaskContext& context) {
        entered.set_value();
        while (!context.cancelled()) std::this_thread::yield();
    };
}

TEST(TaskService, ResultAndEndArriveThroughThePosterOnly) {
    QueuedPoster queue;
    TaskService service(TaskService::Options{queue.poster(), {}, {}});
    std::vector<std::string> seen;
    // The value handler and the end handler are posted separately, and the value has to come first
    // in the queue.
    const auto id = service.start_for_result<int>(
        "answer", [](TaskContext&) { return 42; }, [&](int value) { seen.push_back(std::to_string(value)); },
        {{}, [&](const TaskEnd& end) {
             seen.push_back(end.name + (end.outcome == TaskOutcome::finished ? " finished" : " other"));
         }});
    ASSERT_NE(id, 0u);
    service.wait_all();
    EXPECT_TRUE(seen.empty());  // nothing runs on the task's thread
    queue.run_all();
    EXPECT_EQ(seen, (std::vector<std::string>{"42", "answer finished"}));
    EXPECT_FALSE(service.running(id));
}

TEST(TaskService, CancelSetsTheTokenOfThatTaskOnly) {
    std::promise<void> first_in, second_in;
    std::vector<TaskEnd> ends;
    std::mutex ends_mutex;
    // Without a poster the end observer can be called from either task's thread, so the list is
    // guarded. The list, its mutex and the promises are declared before the service and so are
    // destroyed after it.
    TaskService service(TaskService::Options{{}, {}, [&](const TaskEnd& end) {
                                                 std::lock_guard lock(ends_mutex);
                                                 ends.push_back(end);
                                             }});
    const auto first = service.start("first", wait_for_cancel(first_in));
    const auto second = service.start("second", wait_for_cancel(second_in));
    // Both tasks must be under way, or the check that second is still running would not show that
    // cancelling first left it alone.
    first_in.get_future().wait();
    second_in.get_future().wait();

    // Cancelling only sets the token and does not wait, so the test polls until first has ended
    // before it tries to cancel it again.
    EXPECT_TRUE(service.cancel(first));
    while (service.running(first)) std::this_thread::yield();
    EXPECT_TRUE(service.running(second));
    EXPECT_FALSE(service.cancel(first));  // already ended
    EXPECT_FALSE(service.cancel(9999));

    service.cancel_all();
    service.wait_all();
    std::lock_guard lock(ends_mutex);
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& end : ends) EXPECT_EQ(end.outcome, TaskOutcome::cancelled) << end.name;
}

TEST(TaskService, ProgressReachesTheTasksAndTheServicesObserversInOrder) {
    QueuedPoster queue;
    std::vector<std::string> seen;
    auto describe = [](const std::string& who, const TaskProgress& p) {
        // The fraction is optional and prints as "-" when absent; 0.5 prints as 50.
        return who + ":" + (p.fraction ? std::to_string(int(*p.fraction * 100)) : "-") + ":" + p.text;
    };
    TaskService service(TaskService::Options{
        queue.poster(), [&](const TaskProgress& p) { seen.push_back(describe("all", p)); }, {}});
    service.start("import",
                  [](TaskContext& context) {
                      context.progress("reading");
                      // A fraction reported without text keeps the previous text, so this one
                      // arrives as "50:reading". For each report the task's own observer is called
                      // before the service's.
                      context.progress(0.5);
                      context.progress(1.0, "done");
                  },
                  {[&](const TaskProgress& p) { seen.push_back(describe("own", p)); }, {}});
    service.wait_all();
    queue.run_all();
    EXPECT_EQ(seen, (std::vector<std::string>{"own:-:reading", "all:-:reading", "own:50:reading",
                                              "all:50:reading", "own:100:done", "all:100:done"}));
}

TEST(TaskService, CloseCancelsJoinsAndRefusesLaterTasks) {
    std::promise<void> entered;
    std::vector<TaskOutcome> outcomes;
    bool late_ran = false;
    TaskService service;
    service.start("long", wait_for_cancel(entered),
                  {{}, [&](const TaskEnd& end) { outcomes.push_back(end.outcome); }});
    // Makes sure that close meets a task already in its loop.
    entered.get_future().wait();
    service.close();  // returns only because the task honours its token
    EXPECT_EQ(outcomes, std::vector<TaskOutcome>{TaskOutcome::cancelled});
    EXPECT_TRUE(service.closing());
    // A refused task gets id 0 and its work is never called.
    EXPECT_EQ(service.start("late", [&](TaskContext&) { late_ran = true; }), 0u);
    service.close();  // again: nothing to do
    EXPECT_FALSE(late_ran);
}

// Tasks started one after another run on the threads earlier ones ran on;
// wait_all and close end the threads that wait for more, so none is left.
TEST(TaskService, LaterTasksRunOnTheThreadsOfEndedOnesAndNoneOutlivesClose) {
    const auto threads_now = [] {
        // On Linux this directory has one entry for each thread of the process, so counting them
        // also sees idle threads that the service keeps for later tasks.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = threads_now();
    TaskService service;
    std::vector<pid_t> ran_on;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i) {
            std::promise<pid_t> ran;
            service.start("short", [&](TaskContext&) { ran.set_value(::gettid()); });
            // Waits for the work to hand over its thread id, so the tasks start strictly one after
            // another.
            ran_on.push_back(ran.get_future().get());
            // Gives the thread time to go idle, so that the next start can find it free.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::sort(ran_on.begin(), ran_on.end());
        // std::unique needs the sorted order to count distinct ids. Fewer than ten ids for ten
        // tasks means that at least one thread was reused; the bound is loose because the pause
        // makes reuse likely but not certain.
        EXPECT_LT(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin(), 10);
        ran_on.clear();
        // The first round ends with wait_all, after which the service must still take the second
        // round's tasks. The second ends with close. Either way the thread count must return to
        // its starting value.
        if (round == 0) {
            service.wait_all();
        } else {
            service.close();
        }
        EXPECT_EQ(threads_now(), before);
    }
}

TEST(TaskService, ATaskStartedDuringCloseIsRefused) {
    TaskService service;
    std::promise<void> entered;
    // Starts at 1 so that the 0 checked below can only come from the refused start.
    support::TaskId follow_up = 1;
    bool follow_up_ran = false;
    service.start("parent", [&](TaskContext& context) {
        entered.set_value();
        while (!context.cancelled()) std::this_thread::yield();
        // Reached only once close has set the token and while it still waits for this task. start
        // must therefore refuse without waiting for close to finish, or neither would return.
        follow_up = service.start("child", [&](TaskContext&) { follow_up_ran = true; });
    });
    entered.get_future().wait();
    service.close();
    EXPECT_EQ(follow_up, 0u);
    EXPECT_FALSE(follow_up_ran);
}

TEST(TaskService, ExceptionsEndTheTaskAsFailedAndArePrinted) {
    // error is the text expected in TaskEnd and line the one expected in the log. A thrown value
    // that is not a std::exception has no message, so it gets a fixed text and a log line without
    // detail.
    struct Case {
        std::function<void(TaskContext&)> work;
        std::string error;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[](TaskContext&) { throw std::runtime_error("disk gone"); }, "disk gone",
         "[System] Background task failed: disk gone"},
        {[](TaskContext&) { throw 7; }, "unknown exception", "[System] Background task failed."},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a line logged by an earlier case cannot satisfy a later one.
        support::LogCapture log;
        TaskService service;
        std::optional<TaskEnd> end;
        service.start("risky", c.work, {{}, [&](const TaskEnd& e) { end = e; }});
        service.wait_all();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, TaskOutcome::failed);
        EXPECT_EQ(end->error, c.error);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // The service goes on taking tasks, and a throwing handler is printed too.
        bool ran = false;
        // The work succeeds and only its end handler throws. That exception has to be caught too,
        // since one that escapes a thread's function terminates the process.
        service.start("next", [&](TaskContext&) { ran = true; },
                      {{}, [](const TaskEnd&) { throw std::runtime_error("handler broke"); }});
        service.wait_all();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(log.contains("[System] Background task failed: handler broke"));
    }
}

TEST(TaskService, CloseEndsTheTasksHttpTransfers) {
    fakes::FakeHttpServer server;
    ASSERT_TRUE(server.start());
    fakes::Reply slow = fakes::Reply::text("late");
    // The reply is held back for 30 seconds and the request allows 60, so neither ends the
    // transfer soon; only close can make it fail with an abort.
    slow.delay_ms = 30000;
    server.script("GET", "/slow", slow);
    std::string error;
    TaskService service;
    service.start("download", [&](TaskContext&) {
        support::http::Request request;
        request.url = server.base_url() + "/slow";
        request.total_timeout_ms = 60000;
        // The work never looks at its token while it blocks here, so the abort has to come from
        // outside the call.
        error = support::http::perform(request).error;
    });
    while (server.request_count() == 0) std::this_thread::yield();
    service.close();
    EXPECT_NE(error.find("connection aborted"), std::string::npos) << error;
}

}  // namespace
