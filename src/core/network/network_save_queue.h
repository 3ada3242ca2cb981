#pragma once

#include "core/network/entity_network_store.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace support {
class TaskService;
}

namespace core {

// The Entity Network window's writes of one network (its save, its delete, a
// refresh's result), off the window thread: each runs as a task of the
// program's task service under the store lock, in the order asked; one asked
// while another runs waits for it. Every write asked for is made once, also
// when the window closes meanwhile (the task holds all it needs) or the
// program quits (the service's close waits for its tasks: each is one write
// of the file, a sync and a rename, and none waits for anything but the one
// before it).
//
// The window's own writes on its thread (its settings) take their turn in
// the same line, so that a setting changed after a click is not written
// over by that click's older copy. The store's change notices of all these
// writes are the window's own: others_changed() passes on the rest (a
// background refresh's, another window's).
class NetworkSaveQueue {
  public:
    struct Outcome {
        bool ok = false;
        std::string error;  // why the write failed
        // What the "Load network" list shows once written
        // (_load_network_names, read under the write's hold); empty when it failed.
        std::vector<std::string> names;
    };
    using Write = std::function<bool(EntityNetworkStore& store, std::string* error)>;
    using Done = std::function<void(Outcome)>;
    using Turn = std::function<void()>;

    NetworkSaveQueue(EntityNetworkStore& store, support::TaskService& tasks);
    ~NetworkSaveQueue();
    NetworkSaveQueue(const NetworkSaveQueue&) = delete;
    NetworkSaveQueue& operator=(const NetworkSaveQueue&) = delete;

    // Queues the write; `done` gets its outcome through the service's poster,
    // after those of the writes asked before it (an exception out of the
    // write is a failure with its text). When the
    // service takes no more tasks (the program quits), the write is made at
    // once and `done` called before this returns. `turn`, when given, is
    // called the same way as the write's turn comes, before it is made (and
    // before `done`).
    // `meanwhile`, when given, is called on the calling thread once the task
    // has started (before the write when it is made at once), and the write
    // may wait for what it makes.
    void write(Write write, Done done, Turn turn = {}, const std::function<void()>& meanwhile = {});
    // store_network() and remove_network() as writes. The save's record is
    // made by `make_record` on the calling thread while the write's task,
    // at its turn, reads the store anew if another program changed it.
    void save(std::function<support::json()> make_record, std::string name, std::vector<std::string> exclude,
              Done done);
    void remove(std::string name, std::vector<std::string> exclude, Done done, Turn turn = {});

    // The store's change notices but those of the window's own writes.
    support::Signal<const std::vector<std::string>&>& others_changed();

    // A write of the window's own on the calling thread (a setting's), made
    // once the writes asked for before it are: false with the text in *error
    // when it failed. Its notices are the window's own too.
    bool write_here(const Write& write, std::string* error);

  private:
    struct Line;
    // Waits for the write's turn, calls `came` (when given), makes the write
    // under a hold of the store (with the names listed after it when `list`)
    // and lets the next one go.
    static Outcome run_in_turn(Line& line, EntityNetworkStore& store, std::uint64_t ticket,
                               const Write& write, bool list, const std::function<void()>& came = {});
    EntityNetworkStore& store;
    support::TaskService& tasks;
    std::shared_ptr<Line> line;
    support::Connection store_notices;
};

}  // namespace core
