#include "core/network/network_save_queue.h"

#include "core/network/network_session.h"
#include "support/task_service.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace core {

namespace {

// The queue whose writes the calling thread makes now, if any: the store's
// notices go out on the thread that made the write, before its hold ends.
thread_local const void* own_line = nullptr;

// A write's progress when its turn is told.
constexpr std::string_view TURN_PROGRESS = "Writing the store";

}  // namespace

struct NetworkSaveQueue::Line {
    std::mutex mutex;
    std::condition_variable turn;
    std::uint64_t next_ticket = 0;  // the place of the next write asked for
    std::uint64_t serving = 0;      // the place of the write that may run
    support::Signal<const std::vector<std::string>&> others_changed;

    // The place of a write asked for now.
    std::uint64_t ticket() {
        std::lock_guard lock(mutex);
        return next_ticket++;
    }

    // Hands on the end of the write at `place` (none for a write_here) once
    // those of every write before it are: a task's end is posted after it
    // lets the next write go, and the next one's can be posted first.
    void ended(std::uint64_t place, std::function<void()> end) {
        std::unique_lock lock(mutex);
        ends.emplace(place, std::move(end));
        if (handing) return;  // the thread handing ends on takes this one too
        handing = true;
        while (!ends.empty() && ends.begin()->first == reported) {
            std::function<void()> next = std::move(ends.begin()->second);
            ends.erase(ends.begin());
            ++reported;
            lock.unlock();
            if (next) next();
            lock.lock();
        }
        handing = false;
    }

  private:
    std::uint64_t reported = 0;                           // the place of the next end to hand on
    std::map<std::uint64_t, std::function<void()>> ends;  // ready, waiting for those before
    bool handing = false;
};

NetworkSaveQueue::NetworkSaveQueue(EntityNetworkStore& store, support::TaskService& tasks)
    : store(store), tasks(tasks), line(std::make_shared<Line>()) {
    store_notices = store.changed.connect([line = line](const std::vector<std::string>& names) {
        if (own_line != line.get()) line->others_changed.emit(names);
    });
}

NetworkSaveQueue::~NetworkSaveQueue() {
    store_notices.disconnect();
}

NetworkSaveQueue::Outcome NetworkSaveQueue::run_in_turn(Line& line, EntityNetworkStore& store,
                                                        std::uint64_t ticket, const Write& write, bool list,
                                                        const std::function<void()>& came) {
    {
        std::unique_lock lock(line.mutex);
        line.turn.wait(lock, [&] { return line.serving == ticket; });
    }
    if (came) came();
    Outcome out;
    const void* before = own_line;
    own_line = &line;
    try {
        // The names are read under the write's hold; its notice goes out as the hold ends.
        EntityNetworkStore::Hold hold(store);
        out.ok = write(store, &out.error);
        if (out.ok && list) out.names = store._load_network_names();
    } catch (const std::exception& e) {
        out = Outcome{false, e.what(), {}};
    } catch (...) {
        // Whatever it was, the writes after it still take their turns.
        out = Outcome{false, "unknown error", {}};
    }
    own_line = before;
    {
        std::lock_guard lock(line.mutex);
        ++line.serving;
    }
    line.turn.notify_all();
    return out;
}

void NetworkSaveQueue::write(Write write, Done done, Turn turn, const std::function<void()>& meanwhile) {
    const std::uint64_t ticket = line->ticket();
    auto run = [line = line, &store = store, ticket,
                write = std::move(write)](const std::function<void()>& came) {
        return run_in_turn(*line, store, ticket, write, true, came);
    };
    auto finish = [line = line, ticket, done](Outcome out) {
        line->ended(ticket, [done, out = std::move(out)]() mutable {
            if (done) done(std::move(out));
        });
    };
    // The turn is told as the task's progress, which goes the way its end does.
    support::TaskHandlers handlers;
    const bool told = static_cast<bool>(turn);
    if (told) handlers.progress = [turn](const support::TaskProgress&) { turn(); };
    const support::TaskId id = tasks.start_for_result<Outcome>(
        "Entity network save",
        [run, told](support::TaskContext& context) {
            return run([&] {
                if (told) context.progress(std::string(TURN_PROGRESS));
            });
        },
        finish, std::move(handlers));
    if (meanwhile) meanwhile();
    if (id != 0) return;
    // The service is closed, so the tasks before this one have ended: its
    // outcome is told now, whether or not theirs have been handed on.
    Outcome out = run(turn);
    line->ended(ticket, {});
    if (done) done(std::move(out));
}

bool NetworkSaveQueue::write_here(const Write& write, std::string* error) {
    const std::uint64_t ticket = line->ticket();
    Outcome out = run_in_turn(*line, store, ticket, write, false);
    line->ended(ticket, {});
    if (error) *error = std::move(out.error);
    return out.ok;
}

void NetworkSaveQueue::save(std::function<support::json()> make_record, std::string name,
                            std::vector<std::string> exclude, Done done) {
    auto record = std::make_shared<std::promise<support::json>>();
    std::shared_future<support::json> made = record->get_future().share();
    write(
        [made, name, exclude = std::move(exclude)](EntityNetworkStore& target, std::string* error) {
            target._prepare_put(name);
            return store_network(target, made.get(), name, exclude, error);
        },
        std::move(done), {},
        [&] {
            try {
                record->set_value(make_record());
            } catch (...) {
                record->set_exception(std::current_exception());
            }
        });
}

void NetworkSaveQueue::remove(std::string name, std::vector<std::string> exclude, Done done, Turn turn) {
    write([name = std::move(name), exclude = std::move(exclude)](
              EntityNetworkStore& target,
              std::string* error) { return remove_network(target, name, exclude, error); },
          std::move(done), std::move(turn));
}

support::Signal<const std::vector<std::string>&>& NetworkSaveQueue::others_changed() {
    return line->others_changed;
}

}  // namespace core
