/*
 * Keeps the run history in memory and in one JSON file, and tells listeners which runs changed. An
 * edit is made under lock_ and ends in touch, which raises the generation, notes the run id and
 * asks the saver for a save; the notices go out when the outermost lock level is released. Earlier
 * runs are shared constant records, replaced by a copy when edited, so readers and saves work on a
 * snapshot without holding the lock. Records remember key order and unknown members, so a loaded
 * file can be written back as it was, and a save reuses the text of unchanged runs.
 */
#include "core/history/history.h"

#include "core/settings/config.h"
#include "support/civil_date.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/regex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>

namespace core {

namespace {

using support::json;

// ---- Local time -----------------------------------------------------------------

struct LocalNow {
    std::tm tm{};
    long microseconds = 0;
};

// Both parts come from one reading of the clock, so the microseconds belong to the second they are
// returned with.
LocalNow local_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    LocalNow out;
    localtime_r(&seconds, &out.tm);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // The remainder takes the sign of the dividend, so a clock before 1970 gives a negative one;
    // -1 becomes 999999.
    out.microseconds = static_cast<long>(micros < 0 ? micros + 1000000 : micros);
    return out;
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. parse_timestamp reads
// this form back when old runs are pruned.
std::string format_timestamp(const std::tm& tm) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::string time_of_day_now() {
    std::tm tm = local_now().tm;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// Wall-clock fields compared as a tuple, the way naive local datetimes compare.
using Moment = std::array<long long, 6>;

// The forms "%Y-%m-%d %H:%M:%S" accepts, fields unpadded or padded.
std::optional<Moment> parse_timestamp(const std::string& text) {
    static const support::Regex pattern(
        "([0-9]{4})-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])\\s+"
        "(2[0-3]|[0-1][0-9]|[0-9]):([0-5][0-9]|[0-9]):(6[0-1]|[0-5][0-9]|[0-9])");
    auto match = pattern.fullmatch(text);
    if (!match) return std::nullopt;
    Moment moment{};
    // The six groups stand in the order of Moment, from year to second. A day written with a
    // leading space passes too, since stoll skips it.
    for (size_t i = 0; i < moment.size(); ++i) moment[i] = std::stoll(match->group(i + 1));
    if (moment[0] < 1) return std::nullopt;
    // The pattern checks each field by itself, so "2023-02-30 10:00:00" gets this far and is
    // refused here, as that February has 28 days.
    if (moment[2] > support::days_in_month(moment[0], static_cast<unsigned>(moment[1]))) return std::nullopt;
    // The pattern lets the leap seconds 60 and 61 through; they are no valid time here.
    if (moment[5] > 59) return std::nullopt;
    return moment;
}

// ---- Records ----------------------------------------------------------------------

void note_key(std::vector<std::string>& order, const char* key) {
    // A key already noted keeps its place, so setting a field again does not move it in the file.
    if (std::find(order.begin(), order.end(), key) == order.end()) order.emplace_back(key);
}

// Known keys in the order a record made from scratch writes them.
constexpr std::array<const char*, 8> ENTRY_KEYS = {"title",        "status", "start_time", "end_time",
                                                   "input_prompt", "output", "sub_agents", "usage"};
constexpr std::array<const char*, 5> RUN_KEYS = {"run_id", "timestamp", "type", "status", "nodes"};

template <size_t N>
bool is_known(const std::array<const char*, N>& keys, const std::string& key) {
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
}

// Visits the members in their recorded order, then known keys set since, then
// unknown keys that the order does not name. emit_known(key) returns whether
// it wrote the key (an unset optional field writes nothing).
template <size_t N, class EmitKnown, class EmitExtra>
void visit_members(const std::vector<std::string>& key_order, const json& extra,
                   const std::array<const char*, N>& known, EmitKnown&& emit_known, EmitExtra&& emit_extra) {
    // The views point into the record's own key strings and the literals of the known list, which
    // outlive this call.
    std::vector<std::string_view> written;
    auto done = [&](std::string_view key) {
        return std::find(written.begin(), written.end(), key) != written.end();
    };
    // With the order "status", "note" and a "note" in extra, an entry writes status and note
    // first, then title, start_time and the other known keys that are set, and last the extras the
    // order does not name. A key that is repeated in the order, or named there but held nowhere,
    // is passed over.
    for (const auto& key : key_order) {
        if (done(key)) continue;
        if (is_known(known, key)) {
            if (emit_known(key)) written.push_back(key);
        } else if (auto it = extra.find(key); it != extra.end()) {
            emit_extra(key, *it);
            written.push_back(key);
        }
    }
    for (const char* key : known) {
        if (!done(key) && emit_known(key)) written.push_back(key);
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (done(it.key())) continue;
        emit_extra(it.key(), it.value());
        written.push_back(it.key());
    }
}

// The two ways a record is written: into a json tree, or straight as text.
struct TreeOut {
    json& out;
    void put(std::string_view key, const std::string& text) { out[std::string(key)] = text; }
    void put(std::string_view key, const json& value) { out[std::string(key)] = value; }
    void put(std::string_view key, const SubAgentList& list) { out[std::string(key)] = list.to_json(); }
    void put_nodes(std::string_view key, const std::vector<std::pair<std::string, RunNodeEntry>>& nodes) {
        json nodes_json = json::object();
        // Assigning to an id that is already there replaces its entry, so a repeated id ends up
        // with its last one. StreamOut::put_nodes has to give the same result by hand.
        for (const auto& [id, entry] : nodes) nodes_json[id] = entry.to_json();
        out[std::string(key)] = std::move(nodes_json);
    }
};

// Writes each member straight to the stream without building a tree first, so a large run is not
// held a second time as JSON values.
struct StreamOut {
    support::JsonStream& out;
    void put(std::string_view key, const std::string& text) {
        out.key(key);
        out.value(text);
    }
    void put(std::string_view key, const json& value) {
        out.key(key);
        out.value(value);
    }
    void put(std::string_view key, const SubAgentList& list) {
        out.key(key);
        out.begin_array();
        for (const auto& record : list.records()) out.value(*record);
        out.end_array();
    }
    void put_nodes(std::string_view key, const std::vector<std::pair<std::string, RunNodeEntry>>& nodes) {
        out.key(key);
        out.begin_object();
        // As in an object, a repeated id keeps its first place and its last entry.
        std::unordered_map<std::string_view, size_t> last;
        // For the ids A, B, A this holds A at 2 and B at 1. The loop below then writes A with
        // entry 2 and B with entry 1, and skips the third place because A has been erased from the
        // map.
        for (size_t i = 0; i < nodes.size(); ++i) last[nodes[i].first] = i;
        for (size_t i = 0; i < nodes.size(); ++i) {
            auto it = last.find(nodes[i].first);
            if (it == last.end()) continue;  // written at its first place
            out.key(nodes[i].first);
            nodes[it->second].second.write_json(out);
            last.erase(it);
        }
        out.end_object();
    }
};

// Writes an entry's members through either kind of output. end_time and usage may be unset, and
// returning false for them keeps the key out of the file. An end_time that is set but empty is
// still written, as registered() wants it.
template <class Out>
void write_entry(const RunNodeEntry& e, Out&& out) {
    auto known = [&](std::string_view key) {
        if (key == "title") {
            out.put(key, e.title);
        } else if (key == "status") {
            out.put(key, e.status);
        } else if (key == "start_time") {
            out.put(key, e.start_time);
        } else if (key == "end_time") {
            if (!e.end_time) return false;
            out.put(key, *e.end_time);
        } else if (key == "input_prompt") {
            out.put(key, e.input_prompt);
        } else if (key == "output") {
            out.put(key, e.output);
        } else if (key == "sub_agents") {
            out.put(key, e.sub_agents);
        } else if (key == "usage") {
            if (!e.usage) return false;
            out.put(key, e.usage->to_json());
        }
        return true;
    };
    visit_members(e.key_order, e.extra, ENTRY_KEYS, known,
                  [&](std::string_view key, const json& value) { out.put(key, value); });
}

// Unlike in an entry, no known member of a run is optional: one that a loaded file lacked is
// written with its empty value after the members the order names.
template <class Out>
void write_run(const RunRecord& run, Out&& out) {
    auto known = [&](std::string_view key) {
        if (key == "run_id") {
            out.put(key, run.run_id);
        } else if (key == "timestamp") {
            out.put(key, run.timestamp);
        } else if (key == "type") {
            out.put(key, run.type);
        } else if (key == "status") {
            out.put(key, run.status);
        } else if (key == "nodes") {
            out.put_nodes(key, run.nodes);
        }
        return true;
    };
    visit_members(run.key_order, run.extra, RUN_KEYS, known,
                  [&](std::string_view key, const json& value) { out.put(key, value); });
}

// A value of the wrong type leaves the field untouched and raises the flag. The flag is not
// lowered here, so one flag can gather the losses of a whole file.
void read_text(const json& value, std::string& field, bool& lossy) {
    if (value.is_string()) {
        field = value.get<std::string>();
    } else {
        lossy = true;
    }
}

}  // namespace

// ---- SubAgentList ---------------------------------------------------------------

void SubAgentList::push_back(json record) {
    // The record becomes constant and shared, so copying a run, as target_run and take_snapshot
    // do, copies pointers and not the records themselves.
    items.push_back(std::make_shared<const json>(std::move(record)));
}

json SubAgentList::to_json() const {
    json list = json::array();
    for (const auto& record : items) list.push_back(*record);
    return list;
}

SubAgentList SubAgentList::from_json(const json& list) {
    SubAgentList out;
    if (!list.is_array()) return out;
    out.items.reserve(list.size());
    for (const auto& record : list) out.push_back(record);
    return out;
}

// ---- RunNodeEntry ---------------------------------------------------------------

RunNodeEntry RunNodeEntry::registered(std::string title) {
    RunNodeEntry entry;
    entry.title = std::move(title);
    // An empty text differs from an unset field: the key is written from the start. started()
    // leaves end_time unset, so there the key first appears when update_node_output sets it.
    entry.end_time = "";
    entry.key_order = {"title", "status", "start_time", "end_time", "input_prompt", "output", "sub_agents"};
    return entry;
}

RunNodeEntry RunNodeEntry::started(std::string title) {
    RunNodeEntry entry;
    entry.title = std::move(title);
    entry.key_order = {"title", "status", "start_time", "input_prompt", "output", "sub_agents"};
    return entry;
}

json RunNodeEntry::to_json() const {
    json out = json::object();
    write_entry(*this, TreeOut{out});
    return out;
}

void RunNodeEntry::write_json(support::JsonStream& out) const {
    out.begin_object();
    write_entry(*this, StreamOut{out});
    out.end_object();
}

// Reads an entry and notes whether anything in it would be missing from a later save. lossy_out is
// set to true on a loss and otherwise left alone, so the caller can pass the same flag for many
// entries. A value that is no object gives a default entry.
RunNodeEntry RunNodeEntry::from_json(const json& value, bool* lossy_out) {
    RunNodeEntry entry;
    bool lossy = false;
    if (!value.is_object()) {
        if (lossy_out) *lossy_out = true;
        return entry;
    }
    for (const auto& [key, item] : value.items()) {
        entry.key_order.push_back(key);
        if (key == "title") {
            read_text(item, entry.title, lossy);
        } else if (key == "status") {
            read_text(item, entry.status, lossy);
        } else if (key == "start_time") {
            read_text(item, entry.start_time, lossy);
        } else if (key == "end_time") {
            // Read into a local first: a value that is no string must leave end_time unset, or a
            // save would write an empty text for it.
            std::string text;
            read_text(item, text, lossy);
            if (item.is_string()) entry.end_time = std::move(text);
        } else if (key == "input_prompt") {
            read_text(item, entry.input_prompt, lossy);
        } else if (key == "output") {
            read_text(item, entry.output, lossy);
        } else if (key == "sub_agents") {
            if (item.is_array()) {
                entry.sub_agents = SubAgentList::from_json(item);
            } else {
                lossy = true;
            }
        } else if (key == "usage") {
            entry.usage = orvex::UsageRecord::from_json(item);
            // Turning the usage back into JSON and comparing shows whether the record kept
            // everything. A member it does not know, or a value it changes, makes the entry lossy.
            if (!entry.usage || entry.usage->to_json() != item) lossy = true;
        } else {
            entry.extra[key] = item;
        }
    }
    if (lossy && lossy_out) *lossy_out = true;
    return entry;
}

// ---- RunRecord ------------------------------------------------------------------

RunNodeEntry* RunRecord::find_node(const std::string& node_id) {
    for (auto& [id, entry] : nodes) {
        if (id == node_id) return &entry;
    }
    return nullptr;
}

const RunNodeEntry* RunRecord::find_node(const std::string& node_id) const {
    // The other overload only searches and changes nothing, so casting const away does no harm,
    // and the result is constant again.
    return const_cast<RunRecord*>(this)->find_node(node_id);
}

json RunRecord::to_json() const {
    json out = json::object();
    write_run(*this, TreeOut{out});
    return out;
}

// Writing, measuring and comparing a run all go through this method, in append_element,
// element_size and element_at_front. That is why a size worked out beforehand matches the text
// written later.
void RunRecord::write_json(support::JsonStream& out) const {
    out.begin_object();
    write_run(*this, StreamOut{out});
    out.end_object();
}

std::optional<RunRecord> RunRecord::from_json(const json& value, bool* lossy_out) {
    if (!value.is_object()) {
        if (lossy_out) *lossy_out = true;
        return std::nullopt;
    }
    RunRecord run;
    // The values a fresh record starts with are removed, so they are not taken for something the
    // file said when the file has no type or status.
    run.type.clear();
    run.status.clear();
    bool lossy = false;
    for (const auto& [key, item] : value.items()) {
        run.key_order.push_back(key);
        if (key == "run_id") {
            read_text(item, run.run_id, lossy);
        } else if (key == "timestamp") {
            read_text(item, run.timestamp, lossy);
        } else if (key == "type") {
            read_text(item, run.type, lossy);
        } else if (key == "status") {
            read_text(item, run.status, lossy);
        } else if (key == "nodes") {
            if (!item.is_object()) {
                lossy = true;
                // The key is already in key_order, so a save writes "nodes" as an empty object.
                // The raised flag makes load_from_file have the old file moved aside before that.
                continue;
            }
            for (const auto& [id, entry] : item.items()) {
                if (!entry.is_object()) {
                    lossy = true;
                    continue;
                }
                run.nodes.emplace_back(id, RunNodeEntry::from_json(entry, &lossy));
            }
        } else {
            run.extra[key] = item;
        }
    }
    if (lossy && lossy_out) *lossy_out = true;
    return run;
}

// ---- HistoryMutex -----------------------------------------------------------------

void HistoryMutex::lock() {
    // One thread may take the lock several times, as update_node_start does when it calls
    // start_new_run. depth counts the levels and is changed only while the mutex is held; owner is
    // set on the first level.
    mutex.lock();
    if (depth++ == 0) owner.store(std::this_thread::get_id());
}

bool HistoryMutex::try_lock() {
    if (!mutex.try_lock()) return false;
    if (depth++ == 0) owner.store(std::this_thread::get_id());
    return true;
}

void HistoryMutex::unlock() {
    const bool last = --depth == 0;
    // The owner is cleared before the mutex is released. Done afterwards, it could wipe out the id
    // of a thread that had taken the lock in between.
    if (last) owner.store(std::thread::id());
    mutex.unlock();
    // Called after the mutex is free and only for the outermost level, so listeners run without
    // the lock and see the whole group of nested edits finished.
    if (last && released) released();
}

bool HistoryMutex::held_by_this_thread() const {
    // Another thread may change owner meanwhile, but it never stores this thread's id, so the
    // answer holds for the caller without taking the lock.
    return owner.load() == std::this_thread::get_id();
}

std::string unreadable_history_text(const UnreadableHistory& file) {
    const std::string said = "The run history file could not be read. ";
    if (file.moved_aside) return said + "It was kept as " + file.path + ".";
    return said + "It is kept unchanged at " + file.path + " and moved aside before the next save.";
}

// ---- HistoryManager -----------------------------------------------------------

HistoryManager::HistoryManager(std::chrono::milliseconds save_delay)
    : saver(support::CoalescedSaver::Options{[] { return config::HISTORY_FILE.get(); }, save_delay,
                                             [this] { save_due(); },
                                             [this](const std::string& moved_to) { kept_aside(moved_to); }}) {
    // Set before the load, so the notice the load leaves behind is sent when this guard ends and
    // does not wait for some later unlock.
    lock_.released = [this] { send_notices(); };
    std::lock_guard guard(lock_);
    saver.exclusive([this] { load_from_file(false); });
}

HistoryManager::~HistoryManager() {
    // The saver is stopped first, and what the disk still lacks is then written here directly.
    // Exceptions are caught and logged, because one leaving a destructor would end the program.
    saver.stop();
    try {
        Snapshot snapshot = take_snapshot();
        std::string error;
        if (saver.newer_than_disk(snapshot.generation) && !write_snapshot(snapshot, false, &error)) {
            support::log_line("[History] Could not save the run history: " + error);
        }
    } catch (const std::exception& e) {
        support::log_line(std::string("[History] Could not save the run history: ") + e.what());
    }
}

void HistoryManager::load_history() {
    // lock_ is taken first and the saver's file lock second, the same order as in replace_file and
    // the constructor.
    std::lock_guard guard(lock_);
    saver.exclusive([this] { load_from_file(); });
}

std::optional<UnreadableHistory> HistoryManager::unreadable_file() const {
    std::lock_guard guard(unreadable_mutex);
    return unreadable;
}

void HistoryManager::kept_aside(const std::string& moved_to) {
    std::lock_guard guard(unreadable_mutex);
    // A file moved aside only because a save would drop parts of it was not recorded as
    // unreadable, so its move is not reported either.
    if (!unreadable) return;
    if (moved_to.empty()) {
        unreadable.reset();
    } else {
        unreadable = UnreadableHistory{moved_to, true};
    }
}

// Holds lock_ and the file lock, so no write of the state before the load can land after it.
void HistoryManager::load_from_file(bool say_unreadable) {
    auto loaded = support::load_json_file(config::HISTORY_FILE.get(), true);
    bool lossy = false;
    std::vector<RunPtr> loaded_runs;
    if (loaded.status == support::LoadStatus::Ok) {
        if (loaded.value.is_array()) {
            for (const auto& item : loaded.value) {
                if (auto run = RunRecord::from_json(item, &lossy)) {
                    loaded_runs.push_back(std::make_shared<const RunRecord>(std::move(*run)));
                }
            }
        } else {
            lossy = true;
        }
    }
    // The history is replaced whatever the outcome; a file that gave no runs leaves it empty.
    // Loaded runs all count as earlier ones, and there is no current run until start_new_run.
    runs = std::move(loaded_runs);
    current.reset();
    ++generation;
    // The empty id is noted when the change is not tied to one run, as with a load, clear_all or
    // pruning.
    note_change("");
    // Nothing that was in the file is lost: an unreadable file, or one holding
    // what a save would not write back, is moved aside before the next save.
    saver.file_loaded(generation, loaded.status == support::LoadStatus::Corrupt
                                      ? support::KeepAside::Unreadable
                                  : lossy ? support::KeepAside::NotWrittenBack
                                          : support::KeepAside::None);
    // Runs were read from a list even when some were not: only a file that
    // gave none is unreadable to the user.
    std::optional<UnreadableHistory> kept;
    // A file holding {} parses well but has no list of runs, so it counts as unreadable. A list
    // with one bad item among good ones is merely lossy: the good runs are shown and the user is
    // not told that the file failed.
    const bool no_list = loaded.status == support::LoadStatus::Ok && !loaded.value.is_array();
    if (loaded.status == support::LoadStatus::Corrupt || no_list) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(config::HISTORY_FILE.get(), ec))
            kept = UnreadableHistory{config::HISTORY_FILE.get(), false};
    }
    {
        std::lock_guard guard(unreadable_mutex);
        unreadable = kept;
    }
    if (kept && say_unreadable) support::log_line("[History] " + unreadable_history_text(*kept));
    // The kept texts belong to the records just replaced. New ones are taken from the file unless
    // it was lossy, since its text then holds things the records do not.
    run_texts.clear();
    if (loaded.text && !lossy) keep_loaded_texts(loaded.text);
}

bool HistoryManager::clear_all(std::string* error) {
    {
        // The guard has to end before save_history is called. With the lock still held by this
        // thread, that method would only request a save, and the caller would not learn of a write
        // error.
        std::lock_guard guard(lock_);
        runs.clear();
        current.reset();
        ++generation;
        note_change("");
    }
    return save_history(error);
}

bool HistoryManager::save_history(std::string* error) {
    // A thread inside the lock does not write the file itself, which would make other threads wait
    // for the disk. It asks the saver and returns true, so here true means requested, not written.
    if (lock_.held_by_this_thread()) {
        saver.request(true);
        return true;
    }
    try {
        // A history never written yet is written now, even when nothing changed.
        std::error_code missing;
        const bool absent = !std::filesystem::exists(config::HISTORY_FILE.get(), missing);
        return write_snapshot(take_snapshot(), absent, error);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

std::string HistoryManager::start_new_run(const std::string& run_type) {
    std::lock_guard guard(lock_);
    // The previous current run goes to the front of the list, which keeps the newest first, with
    // whatever status it has at that moment.
    if (current) {
        runs.insert(runs.begin(), std::make_shared<const RunRecord>(std::move(*current)));
        current.reset();
    }
    RunRecord run;
    auto taken = [this](const std::string& id) {
        return std::any_of(runs.begin(), runs.end(), [&](const RunPtr& r) { return r->run_id == id; });
    };
    // Looking through runs is enough to keep the id unique, because the former current run has
    // just been moved there.
    do {
        run.run_id = support::random_hex(8);
    } while (taken(run.run_id));
    run.timestamp = format_timestamp(local_now().tm);
    run.type = run_type.empty() ? "Manual" : run_type;
    run.status = RUN_RUNNING;
    run.key_order.assign(RUN_KEYS.begin(), RUN_KEYS.end());
    current = std::move(run);
    std::string id = current->run_id;
    touch(id);
    return id;
}

// Finds the run to edit; the caller must hold lock_. An empty id means the current run, and null
// comes back when there is no such run. Only call it when an edit will follow, because an earlier
// run is copied on the way.
RunRecord* HistoryManager::target_run(const std::string& run_id) {
    if (run_id.empty() || (current && current->run_id == run_id)) return current ? &*current : nullptr;
    for (auto& run : runs) {
        if (run->run_id != run_id) continue;
        // Snapshots may still point to the old record, so the edit goes into a copy that takes its
        // place in the list. The new address also means that file_text finds no kept text for it
        // and writes the run afresh.
        auto copy = std::make_shared<RunRecord>(*run);
        RunRecord* target = copy.get();
        run = std::move(copy);
        return target;
    }
    return nullptr;
}

void HistoryManager::register_nodes(const std::vector<NodeRef>& nodes_list, const std::string& run_id) {
    std::lock_guard guard(lock_);
    RunRecord* run = target_run(run_id);
    if (!run) return;
    for (const auto& node : nodes_list) {
        // A node already in the run keeps its entry and its results. Entries are added one by one,
        // so an id that occurs twice in the list is registered once.
        if (run->find_node(node.id.text)) continue;
        run->nodes.emplace_back(node.id.text, RunNodeEntry::registered(node.title.value_or("Unknown")));
    }
    touch(run->run_id);
}

void HistoryManager::register_node_records(const json& nodes_list, const std::string& run_id) {
    std::vector<NodeRef> refs;
    if (nodes_list.is_array()) {
        for (const auto& node : nodes_list) {
            if (!node.is_object() || !node.contains("id")) continue;
            const json& id = node["id"];
            // Ids are compared as text: "a" stays as it is, 7 becomes "7", and any other value,
            // such as true, becomes its JSON text. Items without an id are skipped.
            std::string id_text;
            if (id.is_string()) {
                id_text = id.get<std::string>();
            } else if (id.is_number_integer()) {
                id_text = std::to_string(id.get<long long>());
            } else {
                id_text = support::dump_json(id);
            }
            std::optional<std::string> title;
            if (auto it = node.find("title"); it != node.end() && it->is_string())
                title = it->get<std::string>();
            refs.push_back({NodeKey(std::move(id_text)), std::move(title)});
        }
    }
    register_nodes(refs, run_id);
}

void HistoryManager::update_node_start(const NodeKey& node_id, const std::string& title,
                                       const std::string& prompt_snapshot, const std::string& run_id) {
    std::lock_guard guard(lock_);
    // Only an empty id may start a run. A run id that names no known run, perhaps one deleted
    // meanwhile, makes the call do nothing.
    if (run_id.empty() && !current) start_new_run("Manual");
    RunRecord* run = target_run(run_id);
    if (!run) return;
    RunNodeEntry* entry = run->find_node(node_id.text);
    if (!entry) {
        run->nodes.emplace_back(node_id.text, RunNodeEntry::started(title));
        // Taken after the insertion, because growing the vector can move its entries.
        entry = &run->nodes.back().second;
    }
    entry->title = title;
    entry->status = NODE_WORKING;
    entry->start_time = time_of_day_now();
    entry->input_prompt = prompt_snapshot;
    // The records of an earlier attempt stay visible until the first new one arrives;
    // append_sub_agent then clears them before adding it.
    entry->sub_agents_restart = true;
    for (const char* key : {"title", "status", "start_time", "input_prompt", "output", "sub_agents"}) {
        note_key(entry->key_order, key);
    }
    touch(run->run_id);
}

void HistoryManager::update_node_output(const NodeKey& node_id, const std::string& output,
                                        const std::string& status, const json& sub_agents,
                                        const std::optional<orvex::UsageRecord>& usage,
                                        const std::string& run_id) {
    std::lock_guard guard(lock_);
    RunRecord* run = target_run(run_id);
    if (!run) return;
    RunNodeEntry* entry = run->find_node(node_id.text);
    if (!entry) return;
    entry->status = status;
    note_key(entry->key_order, "status");
    entry->output = output;
    note_key(entry->key_order, "output");
    entry->end_time = time_of_day_now();
    note_key(entry->key_order, "end_time");
    // A null or empty list leaves the records in place, so those added one at a time by
    // append_sub_agent survive the final update. A list with content replaces them, and a restart
    // still pending is then settled.
    if (sub_agents.is_array() && !sub_agents.empty()) {
        entry->sub_agents = SubAgentList::from_json(sub_agents);
        entry->sub_agents_restart = false;
        note_key(entry->key_order, "sub_agents");
    }
    if (usage) {
        entry->usage = usage;
        note_key(entry->key_order, "usage");
    }
    // Must follow the status change above, since it looks at the status of every entry in the run.
    complete_if_finished(*run);
    touch(run->run_id);
}

// Adds one record while the node is still at work and leaves the entry's status alone. False means
// that the run or the node is not there and the record was dropped.
bool HistoryManager::append_sub_agent(const NodeKey& node_id, json record, const std::string& run_id) {
    std::lock_guard guard(lock_);
    // Look first: target_run copies an earlier run, which must not happen for nothing.
    const RunRecord* found = nullptr;
    if (run_id.empty() || (current && current->run_id == run_id)) {
        found = current ? &*current : nullptr;
    } else {
        for (const auto& run : runs) {
            if (run->run_id == run_id) {
                found = run.get();
                break;
            }
        }
    }
    if (!found || !found->find_node(node_id.text)) return false;
    // target_run may replace the record `found` points to.
    RunRecord* run = target_run(run_id);
    RunNodeEntry* entry = run->find_node(node_id.text);
    if (entry->sub_agents_restart) {
        entry->sub_agents.clear();
        entry->sub_agents_restart = false;
    }
    entry->sub_agents.push_back(std::move(record));
    note_key(entry->key_order, "sub_agents");
    touch(run->run_id);
    return true;
}

// Marks the run completed once no entry is open. An entry that ended in an error or was cancelled
// counts as finished too, so a completed run may hold failed nodes. A cancelled run keeps its
// status, and nothing here sets a completed one back to running.
void HistoryManager::complete_if_finished(RunRecord& run) {
    if (run.status == RUN_CANCELLED) return;
    bool finished = std::all_of(run.nodes.begin(), run.nodes.end(), [](const auto& node) {
        const std::string& s = node.second.status;
        return s == NODE_DONE || s == NODE_ERROR || s == NODE_CANCELLED;
    });
    if (finished) run.status = RUN_COMPLETED;
}

bool HistoryManager::set_run_status(const std::string& run_id, const std::string& status) {
    if (status != RUN_RUNNING && status != RUN_COMPLETED && status != RUN_CANCELLED) return false;
    // Elsewhere an empty id means the current run; here it is refused, so a status change has to
    // name its run.
    if (run_id.empty()) return false;
    std::lock_guard guard(lock_);
    // Only a running run may change: from completed to cancelled, or back to running, is refused
    // with false. Asking for the status it already has gives true without a new save.
    auto finished_otherwise = [&](const RunRecord& run) {
        return run.status != RUN_RUNNING && run.status != status;
    };
    // Look before target_run, which copies an earlier run that may then not change.
    if (current && current->run_id == run_id) {
        if (finished_otherwise(*current)) return false;
    } else {
        auto it =
            std::find_if(runs.begin(), runs.end(), [&](const RunPtr& run) { return run->run_id == run_id; });
        if (it == runs.end() || finished_otherwise(**it)) return false;
    }
    RunRecord* run = target_run(run_id);
    if (!run) return false;
    if (run->status == status) return true;
    run->status = status;
    touch(run_id);
    return true;
}

size_t HistoryManager::cancel_open_entries(const std::string& output) {
    std::lock_guard guard(lock_);
    // Collected first and closed afterwards, because closing an entry can replace records in runs
    // through target_run, and the loop would be left with a reference to a record that is gone.
    std::vector<std::pair<std::string, std::vector<std::string>>> open;  // run id, entry keys
    auto collect = [&open](const RunRecord& run) {
        std::vector<std::string> keys;
        for (const auto& [key, entry] : run.nodes) {
            if (entry.status == NODE_PENDING || entry.status == NODE_WORKING || entry.status == NODE_WAITING)
                keys.push_back(key);
        }
        if (!keys.empty()) open.emplace_back(run.run_id, std::move(keys));
    };
    if (current) collect(*current);
    for (const auto& run : runs) collect(*run);
    size_t closed = 0;
    for (const auto& [run_id, keys] : open) {
        // The run's status first: closing its last open entry would record it as completed.
        set_run_status(run_id, RUN_CANCELLED);
        for (const std::string& key : keys) {
            // The null list and the missing usage leave the sub-agent records and usage gathered
            // so far in the entry; only its output, status and end time change.
            update_node_output(key, output, NODE_CANCELLED, support::json(), std::nullopt, run_id);
            ++closed;
        }
    }
    return closed;
}

void HistoryManager::delete_run(const std::string& run_id) {
    std::lock_guard guard(lock_);
    // Only the list lets go of the record. A snapshot taken earlier keeps its own pointer and can
    // still be read.
    std::erase_if(runs, [&](const RunPtr& run) { return run->run_id == run_id; });
    if (current && current->run_id == run_id) current.reset();
    touch(run_id);
}

void HistoryManager::delete_cancelled_runs() {
    std::lock_guard guard(lock_);
    std::erase_if(runs, [](const RunPtr& run) { return run->status == RUN_CANCELLED; });
    if (current && current->status == RUN_CANCELLED) current.reset();
    touch("");
}

size_t HistoryManager::prune_old_runs(std::optional<long long> days_to_keep) {
    // No value, zero or a negative number means that nothing is pruned.
    if (!days_to_keep || *days_to_keep <= 0) return 0;
    // The cutoff in local wall-clock time, less whole days: a naive date
    // subtraction, so a DST change in between moves nothing by an hour.
    LocalNow now = local_now();
    long long today =
        support::days_from_civil(now.tm.tm_year + 1900LL, static_cast<unsigned>(now.tm.tm_mon + 1),
                                 static_cast<unsigned>(now.tm.tm_mday));
    // Beyond the earliest representable date nothing is old enough.
    constexpr long long MAX_DAYS = 1000000000LL;
    if (*days_to_keep > MAX_DAYS) return 0;
    const support::CivilDate date = support::civil_from_days(today - *days_to_keep);
    if (date.year < 1) return 0;
    // The time of day stays and only the date moves: on 2024-03-15 at 10:00:00 with 30 days to
    // keep, the cutoff is 2024-02-14 at 10:00:00.
    const Moment cutoff = {date.year, date.month, date.day, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec};
    auto is_old = [&](const RunPtr& run) {
        auto started = parse_timestamp(run->timestamp);
        // A run whose timestamp cannot be read has no known age and is kept.
        if (!started) return false;
        // Timestamps hold whole seconds. When both sides show the same second, the cutoff is still
        // later by its microseconds, so the run counts as older unless those are zero.
        return *started < cutoff || (*started == cutoff && now.microseconds > 0);
    };

    size_t removed = 0;
    {
        std::lock_guard guard(lock_);
        // Only earlier runs are looked at; the current run stays however old it is.
        removed = std::erase_if(runs, is_old);
        if (removed > 0) touch("");
    }
    if (removed > 0) support::log_line("[History] Pruned " + std::to_string(removed) + " old runs.");
    return removed;
}

// Writes the given list as the history file, or deletes the file when there is none, and loads the
// result. Both locks are held throughout, so no save can slip in between the write and the load.
bool HistoryManager::replace_file(const std::optional<json>& runs_json, int indent, std::string* error) {
    const std::string path = config::HISTORY_FILE.get();
    std::lock_guard guard(lock_);
    return saver.exclusive([&] {
        bool ok = true;
        if (runs_json) {
            ok = support::save_json_file(path, *runs_json, indent, error);
            replaced_writes.fetch_add(1);
        } else {
            std::error_code ec;
            // Removing a file that does not exist sets no error, so deleting an absent history
            // succeeds.
            std::filesystem::remove(path, ec);
            if (ec) {
                ok = false;
                if (error) *error = "cannot delete " + path + ": " + ec.message();
            }
        }
        // Done after a failure as well, so memory follows whatever is on the disk now.
        load_from_file();
        return ok;
    });
}

// Leads into the live record and takes no lock. The pointer is of no use after start_new_run, a
// load or the run's deletion; current_run_copy gives a locked copy instead.
RunRecord* HistoryManager::current_run() {
    return current ? &*current : nullptr;
}

const RunRecord* HistoryManager::current_run() const {
    return current ? &*current : nullptr;
}

// For edits made directly through current_run(), which raise no generation themselves. Without
// this call the saver would not see the state as newer than the disk.
void HistoryManager::mark_changed() {
    std::string run_id;
    {
        std::lock_guard guard(lock_);
        if (current) run_id = current->run_id;
    }
    touch(run_id);
}

void HistoryManager::touch(const std::string& run_id) {
    {
        std::lock_guard guard(lock_);
        // Raised before the saver is asked, so save_due finds a state newer than the disk. Inside
        // an outer lock the notice waits until that lock is released.
        ++generation;
        note_change(run_id);
    }
    saver.request();
}

void HistoryManager::note_change(const std::string& run_id) {
    std::lock_guard guard(notice_mutex);
    // An id already waiting is not added again: five updates of one run under a single lock give
    // its listeners one call.
    if (std::find(notices.begin(), notices.end(), run_id) == notices.end()) notices.push_back(run_id);
    notices_pending.store(true);
}

void HistoryManager::send_notices() {
    if (!notices_pending.load()) return;
    std::vector<std::string> sent;
    {
        std::lock_guard guard(notice_mutex);
        // The list is taken out under the mutex and sent without it, so a listener may change the
        // history again. That change notes its id in the emptied list and raises the flag anew.
        sent.swap(notices);
        notices_pending.store(false);
    }
    for (const std::string& run_id : sent) changed.emit(run_id);
}

std::optional<RunRecord> HistoryManager::current_run_copy() const {
    std::lock_guard guard(lock_);
    return current;
}

std::vector<HistoryManager::RunPtr> HistoryManager::history_snapshot() const {
    std::lock_guard guard(lock_);
    // Copies pointers, not records, which is cheap even for a long history. The current run is not
    // part of it.
    return runs;
}

HistoryManager::Snapshot HistoryManager::take_snapshot() const {
    std::lock_guard guard(lock_);
    // The current run is copied in full because it is edited in place; earlier runs are shared, as
    // an edit replaces them instead.
    return Snapshot{generation, runs, current};
}

namespace {

// A run's text as an element of the file's array, which is indented by 2.
constexpr int FILE_INDENT = 2;
// Earlier runs up to this size keep their text between saves.
constexpr size_t CACHED_TEXT_LIMIT = 4 * 1024 * 1024;

// Runs the writer against a counter, which gives the exact length of the run's text without
// building it.
size_t element_size(const RunRecord& run) {
    size_t size = 0;
    support::JsonStream counter(size, FILE_INDENT, 1);
    run.write_json(counter);
    counter.finish();
    return size;
}

void append_element(std::string& out, const RunRecord& run) {
    support::JsonStream stream(out, FILE_INDENT, 1);
    run.write_json(stream);
}

// The length of the front of `text` when it is the run's element as a save
// writes it; none otherwise.
std::optional<size_t> element_at_front(std::string_view text, const RunRecord& run) {
    bool matched = false;
    size_t length = 0;
    {
        support::JsonStream check(text, matched, length, FILE_INDENT, 1);
        // The inner block ends the stream before matched and length are read.
        run.write_json(check);
    }
    if (!matched) return std::nullopt;
    return length;
}

}  // namespace

// The file a save writes is "[]", or "[\n  " + the elements joined by ",\n  "
// + "\n]". Each element is compared with what the save would write, without
// writing it, up to the first one that differs (a file laid out otherwise,
// written by other means, keeps nothing: its runs are written afresh).
void HistoryManager::keep_loaded_texts(const std::shared_ptr<const std::string>& file) {
    const std::string_view text(*file);
    constexpr std::string_view OPEN = "[\n  ", BETWEEN = ",\n  ", CLOSE = "\n]";
    if (runs.empty() || !text.starts_with(OPEN)) return;
    struct Found {
        const RunPtr* run;
        std::string_view text;
    };
    std::vector<Found> found;
    bool any_large = false;
    // With elements of 100 and 50 characters the first starts at 4, after the opening, and the
    // second at 4 + 100 + 4 = 108. After the last one the closing must follow instead of the
    // separator.
    size_t pos = OPEN.size();
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto length = element_at_front(text.substr(pos), *runs[i]);
        // Stopping is enough, since the elements matched so far stay usable and the remaining runs
        // are written afresh by the next save.
        if (!length) break;
        const std::string_view after = i + 1 < runs.size() ? BETWEEN : CLOSE;
        if (text.substr(pos + *length, after.size()) != after) break;
        found.push_back({&runs[i], text.substr(pos, *length)});
        any_large = any_large || *length > CACHED_TEXT_LIMIT;
        pos += *length + after.size();
    }
    for (const auto& [run, element] : found) {
        // Text views into the file need its bytes to stay alive, so the file is the owner as long
        // as no run is large. With a large run present, each small one gets a copy of its own and
        // the file can be released.
        RunText entry{*run, nullptr, {}, element.size()};
        if (element.size() <= CACHED_TEXT_LIMIT) {
            // A large run keeps no text, so the file's bytes are not held for it.
            entry.owner = any_large ? std::make_shared<const std::string>(element) : file;
            entry.text = any_large ? std::string_view(*entry.owner) : element;
        }
        run_texts.emplace(run->get(), std::move(entry));
    }
}

// The file text is sized exactly first and the runs without a kept text are
// written straight into it, so a save holds the records and one text.
std::string HistoryManager::file_text(const Snapshot& snapshot) {
    std::unordered_map<const RunRecord*, RunText> kept;
    // Each element: a kept text, or a record to write.
    struct Part {
        std::string_view text;
        const RunRecord* run = nullptr;
        size_t size = 0;
    };
    std::vector<Part> parts;
    Part current_part;
    if (snapshot.current) current_part = Part{{}, &*snapshot.current, element_size(*snapshot.current)};

    // The current run goes in front, or in the place of an earlier run with its id.
    bool placed = false;
    if (snapshot.current) {
        // An earlier run with the current run's id means that both are states of one run, so the
        // current one takes its place instead of being written twice.
        for (const auto& run : snapshot.runs) placed = placed || run->run_id == snapshot.current->run_id;
        if (!placed) parts.push_back(current_part);
    }
    for (const auto& run : snapshot.runs) {
        if (placed && run->run_id == snapshot.current->run_id) {
            parts.push_back(current_part);
            continue;
        }
        auto cached = run_texts.find(run.get());
        RunText entry;
        // The map is keyed by address, and a new record can land where a deleted one stood. Only
        // when the entry still refers to this very record is its text reused.
        if (cached != run_texts.end() && cached->second.record.lock() == run) {
            entry = std::move(cached->second);
        } else {
            entry = RunText{run, nullptr, {}, element_size(*run)};
            if (entry.size <= CACHED_TEXT_LIMIT) {
                auto own = std::make_shared<std::string>();
                own->reserve(entry.size);
                append_element(*own, *run);
                records_written.fetch_add(1);
                // The view is taken before the pointer is moved into owner. The string itself
                // stays where it is, so the view remains valid.
                entry.text = *own;
                entry.owner = std::move(own);
            }
        }
        auto [slot, inserted] = kept.emplace(run.get(), std::move(entry));
        const RunText& text = slot->second;
        // A run's text has at least its braces, so an empty one marks a run above the limit, which
        // is written straight into the output below.
        parts.push_back(text.text.empty() ? Part{{}, run.get(), text.size} : Part{text.text, nullptr, 0});
    }

    std::string out;
    if (parts.empty()) {
        out = "[]";
    } else {
        // The sum is exact: elements of 100 and 50 need 2 + 104 + 54 = 160, which is "[" with 1,
        // the first lead of 3 and 100, the separator of 4 and 50, and the end of 2.
        size_t total = 2;
        for (const auto& part : parts) total += (part.run ? part.size : part.text.size()) + 4;
        out.reserve(total);
        out += '[';
        for (size_t i = 0; i < parts.size(); ++i) {
            out += i == 0 ? "\n  " : ",\n  ";
            if (parts[i].run) {
                append_element(out, *parts[i].run);
                records_written.fetch_add(1);
            } else {
                out += parts[i].text;
            }
        }
        out += "\n]";
    }
    run_texts = std::move(kept);  // forgets the texts of runs that are gone
    return out;
}

bool HistoryManager::write_snapshot(const Snapshot& snapshot, bool force, std::string* error) {
    // The text is passed as a function, so it is built only when the saver asks for it.
    return saver.write(
        snapshot.generation, [&] { return file_text(snapshot); }, force, error);
}

void HistoryManager::save_due() {
    try {
        Snapshot snapshot;
        bool dirty = false;
        {
            std::lock_guard history_guard(lock_);
            // The check and the snapshot share one lock, so both speak of the same generation. The
            // write happens after the lock is released, and edits need not wait for the disk.
            dirty = saver.newer_than_disk(generation);
            if (dirty) snapshot = take_snapshot();
        }
        std::string error;
        if (dirty && !write_snapshot(snapshot, false, &error)) {
            support::log_line("[History] Could not save the run history: " + error);
        }
    } catch (const std::exception& e) {
        support::log_line(std::string("[History] Could not save the run history: ") + e.what());
    }
}

}  // namespace core
