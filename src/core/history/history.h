#pragma once

#include "orvex_engine/agents/worker_agent.h"
#include "support/coalesced_saver.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

// Run status values.
inline constexpr const char* RUN_RUNNING = "running";
inline constexpr const char* RUN_COMPLETED = "completed";
inline constexpr const char* RUN_CANCELLED = "cancelled";
// Node entry status values.
inline constexpr const char* NODE_PENDING = "pending";
inline constexpr const char* NODE_WORKING = "working";
inline constexpr const char* NODE_WAITING = "waiting";
inline constexpr const char* NODE_DONE = "done";
inline constexpr const char* NODE_ERROR = "error";
inline constexpr const char* NODE_CANCELLED = "cancelled";

// The key of a SubAgentRecord that holds the call's UsageRecord (when it returned one).
inline constexpr const char* SUB_AGENT_USAGE_KEY = "usage";

// The SubAgentRecord objects of a fan-out ({name, input, output, usage}, or whatever
// the file held), in chunk order. Each record is immutable and shared, so
// copying a list (a snapshot for the writer, a copy for a reader) copies
// pointers, never the chunk inputs.
class SubAgentList {
  public:
    using Record = std::shared_ptr<const support::json>;

    void push_back(support::json record);
    void clear() { items.clear(); }
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    const support::json& operator[](size_t i) const { return *items[i]; }
    const std::vector<Record>& records() const { return items; }

    support::json to_json() const;
    // The items of a JSON list; nothing for another value.
    static SubAgentList from_json(const support::json& list);

  private:
    std::vector<Record> items;
};

// One node within a run. Records read from the file keep their key order and
// the keys this code does not know.
struct RunNodeEntry {
    std::string title;
    std::string status = NODE_PENDING;
    std::string start_time;               // HH:MM:SS of the latest start
    std::optional<std::string> end_time;  // HH:MM:SS of the latest output
    std::string input_prompt;
    std::string output;
    SubAgentList sub_agents;
    std::optional<orvex::UsageRecord> usage;

    support::json extra = support::json::object();  // unknown keys
    std::vector<std::string> key_order;             // order of the keys as written

    // Set by a node start: the next appended record begins this start's list.
    // Not written to the file.
    bool sub_agents_restart = false;

    // An entry made by registering the node, and one made by a node start.
    static RunNodeEntry registered(std::string title);
    static RunNodeEntry started(std::string title);

    support::json to_json() const;
    // Writes what to_json gives, without building it.
    void write_json(support::JsonStream& out) const;
    // *lossy (when given) becomes true when the value holds something that
    // to_json would not write back (a non-object, a known key of a wrong type).
    static RunNodeEntry from_json(const support::json& value, bool* lossy = nullptr);
};

// One run of the workflow.
struct RunRecord {
    std::string run_id;
    std::string timestamp;  // YYYY-MM-DD HH:MM:SS local start time
    std::string type = "Manual";
    std::string status = RUN_RUNNING;
    std::vector<std::pair<std::string, RunNodeEntry>> nodes;  // node id text -> entry, in creation order

    support::json extra = support::json::object();
    std::vector<std::string> key_order;

    RunNodeEntry* find_node(const std::string& node_id);
    const RunNodeEntry* find_node(const std::string& node_id) const;

    support::json to_json() const;
    // Writes what to_json gives, without building it.
    void write_json(support::JsonStream& out) const;
    static std::optional<RunRecord> from_json(const support::json& value, bool* lossy = nullptr);
};

// A history entry's key: a node id (NodeId) or its text, as the file stores it.
struct NodeKey {
    template <std::integral T>
    NodeKey(T id) : text(std::to_string(id)) {}
    NodeKey(std::string id) : text(std::move(id)) {}
    NodeKey(const char* id) : text(id) {}
    std::string text;
};

// The history file the last load could not read (it did not parse, or held
// no list of runs), and where it is kept: at its own place until the next
// save, which first moves it aside as PATH.corrupt-YYYYMMDD-HHMMSS.
struct UnreadableHistory {
    std::string path;  // where the file is now
    bool moved_aside = false;
};
// "The run history file could not be read. It is kept unchanged at PATH and
// moved aside before the next save." once loaded; "The run history file could
// not be read. It was kept as PATH." once moved aside.
std::string unreadable_history_text(const UnreadableHistory& file);

// What register_nodes needs of a node record: its id and its title (none:
// the record has no title, which is entered as "Unknown").
struct NodeRef {
    NodeKey id;
    std::optional<std::string> title;
};

// A recursive mutex that knows whether the calling thread holds it, so that a
// save asked for under the lock can be handed to the writer instead of
// writing while readers wait. Usable with std::lock_guard / std::unique_lock.
class HistoryMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    bool held_by_this_thread() const;

    // Called by the thread that let go of the lock last, after the unlock.
    std::function<void()> released;

  private:
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> owner{};
    int depth = 0;
};

// The run history: the current run and the earlier runs (newest first), kept in
// config::HISTORY_FILE of the active data folder.
//
// Every change is saved, coalesced: it marks the history changed and a writer
// thread writes the latest state at most `save_delay` later. save_history()
// writes at once (end of a run, close, tests); the destructor writes whatever
// is pending. Files are written outside the lock, so readers never wait for one.
//
// Locking: one re-entrant lock (mutex()) guards history, current_run and every
// record in them. Code that reads them, or changes current_run in place, holds
// it (lock()) and may call any operation meanwhile; after an in-place change
// it calls mark_changed().
class HistoryManager {
  public:
    using RunPtr = std::shared_ptr<const RunRecord>;

    explicit HistoryManager(std::chrono::milliseconds save_delay = std::chrono::milliseconds(300));
    ~HistoryManager();
    HistoryManager(const HistoryManager&) = delete;
    HistoryManager& operator=(const HistoryManager&) = delete;

    // The id of a run whose record changed; empty when the whole history did
    // (a load, a clear, a prune). Sent once the changing thread has let go of
    // the history lock, so a subscriber may read the history at once.
    support::Signal<const std::string&> changed;

    // history = the file's runs (empty when missing or unreadable); no current run.
    // An unreadable file is named on the console ("[History] " and
    // unreadable_history_text); the load made by the constructor leaves that
    // to the owner, whose console may not be there yet.
    void load_history();
    // The file the last load could not read, while the user is told of it.
    std::optional<UnreadableHistory> unreadable_file() const;
    // Forgets every run and writes an empty list; false (and *error) when the write fails.
    bool clear_all(std::string* error = nullptr);
    // Writes the file now unless it already holds the latest state (nothing
    // changed since the last write or the load, and the file exists); false (and *error) when the
    // write fails. Called while
    // the calling thread holds the lock, it hands the write to the writer thread
    // (which reports a failure on the console) and returns true.
    bool save_history(std::string* error = nullptr);

    // Moves the current run to the front of history and opens a new one; its run id.
    std::string start_new_run(const std::string& run_type = "Manual");

    // Node operations act on the current run, or, given a run id, on the run
    // with that id (current or earlier; nothing when there is none), so that
    // a run that overlaps a newer one still writes into its own record.
    void register_nodes(const std::vector<NodeRef>& nodes_list, const std::string& run_id = "");
    // The same with node records as JSON objects with "id" (number or text) and "title".
    void register_node_records(const support::json& nodes_list, const std::string& run_id = "");
    void update_node_start(const NodeKey& node_id, const std::string& title,
                           const std::string& prompt_snapshot = "", const std::string& run_id = "");
    void update_node_output(const NodeKey& node_id, const std::string& output,
                            const std::string& status = NODE_DONE,
                            const support::json& sub_agents = support::json(),
                            const std::optional<orvex::UsageRecord>& usage = std::nullopt,
                            const std::string& run_id = "");
    // Adds one SubAgentRecord to the node's entry; the first record after a
    // node start replaces the list of an earlier start. False (nothing
    // changes) without the run or the entry.
    bool append_sub_agent(const NodeKey& node_id, support::json record, const std::string& run_id = "");

    // Sets the status of the run with that id, current or earlier. "completed"
    // and "cancelled" are final: false (nothing changes) when the run is
    // finished with another status, when there is no such run, or when the
    // status is not a run status.
    bool set_run_status(const std::string& run_id, const std::string& status);

    // At the program's close: every entry still "pending", "working" or
    // "waiting", of any run, ends "cancelled" with that output, and a running
    // run that had one ends "cancelled" too. The number of entries closed.
    size_t cancel_open_entries(const std::string& output);

    void delete_run(const std::string& run_id);
    void delete_cancelled_runs();
    // Removes earlier runs started more than days_to_keep days ago (none for 0,
    // none or a negative count); the number removed.
    size_t prune_old_runs(std::optional<long long> days_to_keep);

    // Writes `runs` as the history file (or deletes the file when none), as a
    // project load does, and reloads. It holds the lock across the write, the
    // one write that does, so that no save of the state before can overwrite it.
    bool replace_file(const std::optional<support::json>& runs, int indent = -1,
                      std::string* error = nullptr);

    HistoryMutex& mutex() const { return lock_; }
    std::unique_lock<HistoryMutex> lock() const { return std::unique_lock<HistoryMutex>(lock_); }

    // Caller holds the lock. current_run is null when there is none.
    RunRecord* current_run();
    const RunRecord* current_run() const;
    const std::vector<RunPtr>& history() const { return runs; }
    // After changing current_run in place.
    void mark_changed();

    // Copies for readers that do not hold the lock (earlier runs never change
    // in place, so sharing them is safe).
    std::optional<RunRecord> current_run_copy() const;
    std::vector<RunPtr> history_snapshot() const;

    // Number of file writes finished so far, failed ones included (tests).
    size_t file_writes() const { return saver.writes() + replaced_writes.load(); }
    // Runs that saves wrote from their records so far, rather than from a kept text (tests).
    size_t runs_written() const { return records_written.load(); }

  private:
    struct Snapshot {
        uint64_t generation = 0;
        std::vector<RunPtr> runs;
        std::optional<RunRecord> current;
    };

    // Counts a change of that run ("": of the whole history) and asks for a save.
    void touch(const std::string& run_id);
    // Holds the notice until the lock is let go of.
    void note_change(const std::string& run_id);
    void send_notices();

    // The run a node operation acts on; a run of `runs` is copied so it can change.
    RunRecord* target_run(const std::string& run_id);
    void complete_if_finished(RunRecord& run);
    Snapshot take_snapshot() const;
    // Writes a snapshot unless a newer one is on disk (or, unless forced, this one is).
    bool write_snapshot(const Snapshot& snapshot, bool force, std::string* error);
    // The file text of a snapshot; under the saver's file lock.
    std::string file_text(const Snapshot& snapshot);
    void load_from_file(bool say_unreadable = true);
    // The saver settled the file kept aside: moved to that path, or "" (mended or gone).
    void kept_aside(const std::string& moved_to);
    // After a load: the runs whose element in the file is what a save writes
    // keep it as their text. Under the saver's file lock.
    void keep_loaded_texts(const std::shared_ptr<const std::string>& file);
    // The saver's on_due: writes the latest state if it is not on disk yet.
    void save_due();

    mutable HistoryMutex lock_;
    std::vector<RunPtr> runs;
    std::optional<RunRecord> current;
    uint64_t generation = 0;  // changes made, under lock_

    // Change notices not sent yet.
    std::mutex notice_mutex;
    std::vector<std::string> notices;
    std::atomic<bool> notices_pending{false};

    // Earlier runs never change in place, so each one's text is made once and
    // a save re-serialises only the current run. Keyed by record; the weak
    // pointer tells a reused address from the record that was serialised.
    // A large run (a fan-out over a big table) keeps only its size: holding
    // its text too would double what it costs for as long as it is listed.
    // Under the saver's file lock.
    // A text is a run's own string, or its element in the file as loaded
    // when that is byte for byte what a save writes (the file's bytes are then
    // held, once, by the texts that point into them).
    struct RunText {
        std::weak_ptr<const RunRecord> record;
        std::shared_ptr<const std::string> owner;  // holds `text`
        std::string_view text;                     // empty: written from the record at each save
        size_t size = 0;
    };
    std::unordered_map<const RunRecord*, RunText> run_texts;
    std::atomic<size_t> replaced_writes{0};

    // A lock of its own, taken last: the saver reports a move with its file lock held.
    mutable std::mutex unreadable_mutex;
    std::optional<UnreadableHistory> unreadable;
    std::atomic<size_t> records_written{0};

    // Last, so that its writer thread starts after what on_due reads.
    support::CoalescedSaver saver;
};

}  // namespace core
