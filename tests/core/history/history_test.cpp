/*
 * Checks core::HistoryManager, which keeps the record of runs in memory and in one JSON file.
 * Starting a run makes it the current one and moves the previous one among the earlier runs; node
 * updates go to the current run unless a run id is given. Changes are only marked and written
 * later, by a writer thread after a delay, by save_history() or by the destructor. Most tests
 * therefore open the manager with a delay that never ends, so that a write happens just when they
 * ask for it. Direct changes to the current run need the lock and a call of mark_changed().
 */
#include "core/history/history.h"

#include "core/settings/config.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using core::HistoryManager;
using core::RunRecord;
using support::json;
using testkit::keys_of;

namespace {

constexpr std::chrono::hours NEVER(24);  // a save delay that no test outlives

// Counts back in days of 86400 seconds and prints local time. A clock change in between can shift
// the result by an hour, which does not matter for the 2 and 8 days used around a limit of 7.
std::string timestamp_days_ago(int days) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// Changes the record in place, the way a scheduler does, so it needs the lock and must mark the
// change itself. There has to be a current run, as the pointer is not tested.
void cancel_current(HistoryManager& history) {
    auto lock = history.lock();
    history.current_run()->status = "cancelled";
    history.mark_changed();
}

std::vector<std::string> run_ids(const std::vector<HistoryManager::RunPtr>& runs) {
    std::vector<std::string> ids;
    for (const auto& run : runs) ids.push_back(run->run_id);
    return ids;
}

// The same for a list read from the file. A run without an id shows up as "?" and does not throw.
std::vector<std::string> run_ids(const json& list) {
    std::vector<std::string> ids;
    for (const auto& run : list) ids.push_back(run.value("run_id", "?"));
    return ids;
}

// Waits for a background write without asserting on time: the bound only
// keeps a broken writer from hanging the suite.
bool eventually(const std::function<bool()>& condition) {
    // At most 2000 waits of 5 ms, about ten seconds, and one last try after them.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class HistoryTest : public ::testing::Test {
  protected:
    // The path is read only after the data folder is set. The assertion makes sure that no test
    // writes to a history outside its own folder.
    void SetUp() override {
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        path = config::HISTORY_FILE.get();
        ASSERT_EQ(fs::path(path).parent_path(), dir);
    }

    void TearDown() override {
        manager.reset();  // its last save goes to this test's folder
        config::reset_for_tests();
    }

    // The new manager is built, and loads the file, before the assignment destroys the old one. A
    // test that reopens the history calls manager.reset() first, so that the old one's last save
    // is on disk by then.
    HistoryManager& open(std::chrono::milliseconds delay = NEVER) {
        manager = std::make_unique<HistoryManager>(delay);
        return *manager;
    }

    void write_file(const std::string& text) { testkit::write_text(path, text); }

    std::string file_text() const { return testkit::read_text(path); }

    // Text that does not parse gives a null value, so a check repeated during a background write
    // simply fails and is tried again.
    json file_json() const {
        auto parsed = support::parse_json(file_text());
        return parsed ? *parsed : json();
    }

    std::vector<fs::path> corrupt_copies() const {
        std::vector<fs::path> found;
        for (const auto& item : fs::directory_iterator(dir)) {
            if (item.path().filename().string().starts_with("orvex_history.json.corrupt-"))
                found.push_back(item);
        }
        return found;
    }

    // Declared before dir, which is a reference to its path, and before manager, whose destructor
    // may still write into the folder.
    testkit::TempDir tmp{"velmora_history_test_"};
    const fs::path& dir = tmp.path();
    std::string path;
    std::unique_ptr<HistoryManager> manager;
};

// Starts three runs and compares file and reloaded list. The one started last stands first, both
// while it is current and after the reload, where all three count as earlier runs.
TEST_F(HistoryTest, RunsAreWrittenNewestFirstAndReloadWithoutCurrentRun) {
    auto& history = open();
    const std::string a = history.start_new_run("Full Plan");
    const std::string b = history.start_new_run("Branch: 3");
    history.update_node_start(7, "Caf\xC3\xA9 \xF0\x9F\x98\x80", "prompt");
    // A run started without a type is stored as "Manual".
    const std::string c = history.start_new_run("");
    ASSERT_TRUE(history.save_history());

    const support::Regex run_id("[0-9a-f]{8}");
    const support::Regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (const auto& id : {a, b, c}) EXPECT_TRUE(run_id.fullmatch(id)) << id;
    EXPECT_NE(a, b);

    const json list = file_json();
    EXPECT_EQ(run_ids(list), (std::vector<std::string>{c, b, a}));
    EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"run_id", "timestamp", "type", "status", "nodes"}));
    EXPECT_EQ(list[0]["type"], "Manual");
    EXPECT_EQ(list[1]["type"], "Branch: 3");
    EXPECT_EQ(list[0]["status"], "running");
    EXPECT_TRUE(stamp.fullmatch(list[0]["timestamp"].get<std::string>()));
    // Indent 2 and ASCII only, non-ASCII as escapes (a surrogate pair above U+FFFF).
    EXPECT_EQ(file_text(), support::dump_json(list, 2));
    EXPECT_NE(file_text().find(R"("Caf\u00e9 \ud83d\ude00")"), std::string::npos);
    EXPECT_EQ(file_text().rfind("[\n  {\n    \"run_id\": ", 0), 0u);

    manager.reset();
    auto& reopened = open();
    auto lock = reopened.lock();
    EXPECT_EQ(run_ids(reopened.history()), (std::vector<std::string>{c, b, a}));
    // Being current is not stored: the run was saved as "running" but comes back as an earlier
    // run.
    EXPECT_EQ(reopened.current_run(), nullptr);
    // Index 1 is the second run, the one that got the node. Its title must come back as UTF-8 from
    // the escapes in the file.
    EXPECT_EQ(reopened.history()[1]->find_node("7")->title, "Caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(HistoryTest, EntriesKeepTheKeyOrderOfHowTheyWereMade) {
    auto& history = open();
    history.start_new_run("Full Plan");
    // Ids may be numbers or texts. Of two records with the same id the first one stays, so node 1
    // keeps "Writer" and "dup" is dropped; a record without a title becomes "Unknown".
    history.register_node_records(
        json::parse(R"([{"id": 1, "title": "Writer"}, {"id": "2"}, {"id": 1, "title": "dup"}])"));
    // Started with the text "3" and finished with the number 3: both lead to the same entry.
    history.update_node_start("3", "Reviewer", "[REVIEW STEP]");
    orvex::UsageRecord usage{"gemini-2.5-flash", 1.5, 10, 20, false};
    history.update_node_output(3, "out", "done",
                               json::array({{{"name", "a"}, {"input", "i"}, {"output", "o"}}}), usage);
    ASSERT_TRUE(history.save_history());

    EXPECT_EQ(file_text(), support::dump_json(file_json(), 2));  // nested lists and objects indented alike
    const json nodes = file_json()[0]["nodes"];
    EXPECT_EQ(keys_of(nodes), (std::vector<std::string>{"1", "2", "3"}));
    // A registered entry has all its keys from the start, end_time next to start_time.
    EXPECT_EQ(keys_of(nodes["1"]), (std::vector<std::string>{"title", "status", "start_time", "end_time",
                                                             "input_prompt", "output", "sub_agents"}));
    EXPECT_EQ(nodes["1"]["title"], "Writer");
    EXPECT_EQ(nodes["1"]["status"], "pending");
    EXPECT_EQ(nodes["1"]["end_time"], "");
    EXPECT_EQ(nodes["2"]["title"], "Unknown");
    // An entry made by a start gets end_time only when it finishes, so that key comes after
    // sub_agents, and usage after it.
    EXPECT_EQ(keys_of(nodes["3"]), (std::vector<std::string>{"title", "status", "start_time", "input_prompt",
                                                             "output", "sub_agents", "end_time", "usage"}));
    EXPECT_EQ(nodes["3"]["input_prompt"], "[REVIEW STEP]");
    EXPECT_EQ(nodes["3"]["usage"], usage.to_json());
    EXPECT_EQ(nodes["3"]["sub_agents"].size(), 1u);
    EXPECT_TRUE(
        support::Regex("[0-9]{2}:[0-9]{2}:[0-9]{2}").fullmatch(nodes["3"]["end_time"].get<std::string>()));

    // Unknown keys and foreign key orders survive a load and a save.
    const json foreign = json::parse(R"([{"status": "completed", "run_id": "abcd1234", "extra": [1, 2],
        "timestamp": "2024-01-01 10:00:00", "type": "Worker Test",
        "nodes": {"9": {"output": "x", "title": "T", "note": "kept", "status": "done", "start_time": "",
                        "input_prompt": "", "sub_agents": []}}}])");
    // Everything was saved just before, so no pending change can overwrite this file before it is
    // loaded.
    write_file(foreign.dump());
    history.load_history();
    history.start_new_run("Full Plan");
    ASSERT_TRUE(history.save_history());
    // Compared as text and not as values, so a changed order of keys would fail too. The foreign
    // run is at index 1 because a new run was started after the load.
    EXPECT_EQ(support::dump_json(file_json()[1]), support::dump_json(foreign[0]));
    EXPECT_TRUE(corrupt_copies().empty());
}

// A run is complete once all its entries have ended, however they ended. The three parts cover the
// normal course, a cancellation and a run whose nodes never report.
TEST_F(HistoryTest, RunStatusFollowsTheEntriesUntilItIsFinal) {
    auto& history = open();
    auto status = [&] { return history.current_run_copy().value().status; };

    history.start_new_run("Full Plan");
    history.register_nodes({{1, "a"}, {2, "b"}, {3, "c"}});
    history.update_node_output(1, "x", "done");
    history.update_node_output(2, "", "waiting");
    // Still running: node 2 waits and node 3 is pending.
    EXPECT_EQ(status(), "running");
    history.update_node_output(2, "bad", "error");
    history.update_node_output(3, "Cancelled.", "cancelled");
    // An error and a cancelled entry end their nodes like a finished one, so the run is
    // "completed" and not failed.
    EXPECT_EQ(status(), "completed");
    history.update_node_start(3, "c");  // a later start never reopens the run
    EXPECT_EQ(status(), "completed");

    // The scheduler's cancellation: in place under the lock, then the entries.
    history.start_new_run("Full Plan");
    history.register_nodes({{1, "a"}, {2, "b"}});
    {
        auto lock = history.lock();
        history.current_run()->status = "cancelled";
        history.mark_changed();
        // Called while this thread already holds the lock, so the lock must allow its owner to
        // take it again.
        history.update_node_output(1, "Cancelled.", "cancelled");
    }
    history.update_node_output(2, "late", "done");
    // Both entries have ended by now, which would make a running run "completed"; a status set to
    // "cancelled" is final and stays.
    EXPECT_EQ(status(), "cancelled");

    // A run none of whose nodes reports stays running.
    history.start_new_run("Full Plan");
    history.register_nodes({{5, "source only"}});
    EXPECT_EQ(status(), "running");

    // An empty fan-out list or no usage leaves the earlier values in place.
    history.update_node_start(5, "w");
    history.update_node_output(5, "", "working", json::array({{{"name", "chunk 1"}}}),
                               orvex::UsageRecord{"m", 1, 2, 3, true});
    history.update_node_output(5, "final", "done", json::array());
    auto run = history.current_run_copy().value();
    const auto* entry = run.find_node("5");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->output, "final");
    EXPECT_EQ(entry->sub_agents.size(), 1u);
    ASSERT_TRUE(entry->usage.has_value());
    EXPECT_EQ(entry->usage->model, "m");
}

TEST_F(HistoryTest, OperationsWithoutTheirTargetNeitherChangeNorWrite) {
    auto& history = open();
    // Without a run, registering nodes and writing output do nothing. Only a node start opens a
    // run by itself.
    history.register_nodes({{1, "a"}});
    history.update_node_output(1, "x");
    EXPECT_FALSE(history.current_run_copy().has_value());
    manager.reset();  // would write anything pending
    EXPECT_FALSE(fs::exists(path));

    auto& again = open();
    again.start_new_run("Full Plan");
    ASSERT_TRUE(again.save_history());
    // With the saved file gone, any later write would bring it back. Its absence after the reset
    // shows that the three calls did not even mark a change.
    fs::remove(path);
    // Node 4 was never registered, and an output alone does not create an entry.
    again.update_node_output(4, "x");
    again.update_node_start(1, "n", "", "no-such-run");
    again.register_nodes({{1, "n"}}, "no-such-run");
    EXPECT_EQ(again.current_run_copy()->nodes.size(), 0u);
    manager.reset();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(HistoryTest, NodeStartWithoutRunOpensManualRunAndIdsMayBeNumbersOrTexts) {
    auto& history = open();
    history.update_node_start(12, "Worker", "snap");
    // The status is left out and becomes "done", which ends the only node and with it the run.
    history.update_node_output("12", "result");
    auto run = history.current_run_copy().value();
    EXPECT_EQ(run.type, "Manual");
    ASSERT_EQ(run.nodes.size(), 1u);
    EXPECT_EQ(run.nodes[0].first, "12");
    EXPECT_EQ(run.nodes[0].second.status, "done");
    EXPECT_EQ(run.nodes[0].second.output, "result");
    EXPECT_EQ(run.status, "completed");
}

// The second start pushes the first run among the earlier ones while its node is still working.
// The late output carries the run id, so it reaches the older record and completes it, and the
// newer run stays untouched.
TEST_F(HistoryTest, OverlappingRunsWriteIntoTheirOwnRecords) {
    auto& history = open();
    const std::string older = history.start_new_run("Full Plan");
    history.register_nodes({{1, "slow"}});
    const std::string newer = history.start_new_run("Single Node: 2");
    history.register_nodes({{2, "fast"}});
    history.update_node_output(1, "late output", "done", json(), std::nullopt, older);

    auto runs = history.history_snapshot();
    // The snapshot holds earlier runs only; the current one has to be asked for separately.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]->find_node("1")->output, "late output");
    EXPECT_EQ(runs[0]->status, "completed");
    auto current = history.current_run_copy().value();
    EXPECT_EQ(current.run_id, newer);
    EXPECT_EQ(current.find_node("1"), nullptr);
    EXPECT_EQ(current.status, "running");
}

TEST_F(HistoryTest, DeletingRuns) {
    auto& history = open();
    const std::string a = history.start_new_run("Full Plan");
    const std::string b = history.start_new_run("Full Plan");
    // The second run is cancelled while current. The next start then moves it, still cancelled,
    // among the earlier runs.
    cancel_current(history);
    const std::string c = history.start_new_run("Full Plan");

    history.delete_run(c);  // the current run
    // Deleting the current run leaves none; no earlier run moves up into its place.
    EXPECT_FALSE(history.current_run_copy().has_value());
    ASSERT_TRUE(history.save_history());
    EXPECT_EQ(run_ids(file_json()), (std::vector<std::string>{b, a}));

    history.delete_cancelled_runs();
    ASSERT_TRUE(history.save_history());
    EXPECT_EQ(run_ids(file_json()), (std::vector<std::string>{a}));

    // A cancelled run is removed as well when it is the current one.
    history.start_new_run("Full Plan");
    cancel_current(history);
    history.delete_cancelled_runs();
    EXPECT_FALSE(history.current_run_copy().has_value());

    ASSERT_TRUE(history.clear_all());
    EXPECT_EQ(file_text(), "[]");
    EXPECT_TRUE(history.history_snapshot().empty());
}

// Run records with good, old, odd and impossible dates, to see which a limit of 7 days removes. A
// run whose date cannot be read is kept, as its age is unknown.
TEST_F(HistoryTest, PruningRemovesOnlyDatedOldEarlierRuns) {
    json list = json::array();
    auto run = [](const std::string& id, const std::string& stamp) {
        return json{{"run_id", id},
                    {"timestamp", stamp},
                    {"type", "Manual"},
                    {"status", "completed"},
                    {"nodes", json::object()}};
    };
    list.push_back(run("recent01", timestamp_days_ago(2)));
    list.push_back(run("old00001", timestamp_days_ago(8)));
    list.push_back(run("notadate", "yesterday"));
    // The shape is right, but February has no 30th day, so this counts as undated and stays.
    list.push_back(run("baddate1", "2020-02-30 10:00:00"));
    // Without leading zeros it is still a date, and an old one, so this run is pruned.
    list.push_back(run("unpadded", "2020-1-5 3:04:05"));
    write_file(support::dump_json(list, 2));

    auto& history = open();
    // Zero, a negative number and no number at all mean that nothing is pruned.
    for (std::optional<long long> days :
         {std::optional<long long>(0), std::optional<long long>(-3), std::optional<long long>()}) {
        EXPECT_EQ(history.prune_old_runs(days), 0u);
    }
    const std::string current = history.start_new_run("Full Plan");
    {
        auto lock = history.lock();
        history.current_run()->timestamp = "2000-01-01 00:00:00";  // the current run is never pruned
        history.mark_changed();
    }
    // Writes what is pending, so that the counter read next changes only if pruning itself writes.
    history.save_history();
    const size_t writes = history.file_writes();

    support::LogCapture log;
    // The two are old00001, 8 days old, and unpadded, from 2020. The current run is dated 2000 and
    // still stays.
    EXPECT_EQ(history.prune_old_runs(7), 2u);
    EXPECT_TRUE(log.contains("[History] Pruned 2 old runs."));
    // Nothing is left to prune, and nothing is printed either, so the log keeps its single line.
    EXPECT_EQ(history.prune_old_runs(7), 0u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(run_ids(history.history_snapshot()),
              (std::vector<std::string>{"recent01", "notadate", "baddate1"}));
    EXPECT_EQ(history.current_run_copy()->run_id, current);
    // A limit of 10^12 days, more than two billion years, lies before any date and must come out
    // as "nothing is old enough" and not wrap round.
    EXPECT_EQ(history.prune_old_runs(1000000000000LL), 0u);

    EXPECT_EQ(history.file_writes(), writes);  // pruning's save is coalesced
    history.save_history();
    EXPECT_EQ(run_ids(file_json()), (std::vector<std::string>{current, "recent01", "notadate", "baddate1"}));
}

TEST_F(HistoryTest, ManyChangesCoalesceIntoFewWrites) {
    auto& history = open();
    history.start_new_run("Full Plan");
    for (int node = 0; node < 20; ++node) history.update_node_start(node, "n" + std::to_string(node));
    // The last pass has i = 999 and 999 % 20 = 19, so node 19 must end with "output 999" in the
    // file.
    for (int i = 0; i < 1000; ++i)
        history.update_node_output(i % 20, "output " + std::to_string(i), "working");
    // After more than a thousand changes nothing is written, since the delay has not run out. One
    // save then writes them all at once.
    EXPECT_EQ(history.file_writes(), 0u);
    ASSERT_TRUE(history.save_history());
    EXPECT_EQ(history.file_writes(), 1u);
    EXPECT_EQ(file_json()[0]["nodes"]["19"]["output"], "output 999");

    // Unflushed changes still reach the file, from the writer thread.
    manager.reset();
    auto& quick = open(std::chrono::milliseconds(10));
    quick.start_new_run("Full Plan");
    for (int node = 0; node < 20; ++node) quick.update_node_start(node, "n");
    for (int i = 0; i < 200; ++i) quick.update_node_output(i % 20, "second " + std::to_string(i), "done");
    // The first write may catch the loop halfway, so the next line waits separately for the last
    // value, "second 199" at node 19.
    EXPECT_TRUE(eventually([&] { return quick.file_writes() >= 1; }));
    EXPECT_TRUE(eventually([&] { return file_json()[0]["nodes"]["19"]["output"] == "second 199"; }));
}

TEST_F(HistoryTest, SaveUnderTheLockIsHandedToTheWriter) {
    auto& history = open();
    history.start_new_run("Full Plan");
    {
        auto lock = history.lock();
        history.current_run()->type = "changed";
        history.mark_changed();
        // True here means that the save was accepted, not that it was done.
        EXPECT_TRUE(history.save_history());
        EXPECT_EQ(history.file_writes(), 0u);  // nothing is written while readers would wait
    }
    // The writer goes to work once the lock is free, although the normal delay is 24 hours: a
    // requested save does not wait for it.
    EXPECT_TRUE(eventually([&] { return history.file_writes() == 1; }));
    EXPECT_EQ(file_json()[0]["type"], "changed");
}

TEST_F(HistoryTest, DestructorWritesPendingChanges) {
    std::string id;
    {
        // A local manager with nothing but its destructor to write the run, as the delay does not
        // run out.
        HistoryManager history(NEVER);
        id = history.start_new_run("Worker Test");
    }
    EXPECT_EQ(run_ids(file_json()), std::vector<std::string>{id});
}

// A file that cannot be read is kept, and the history says where: at its own
// place until the next save moves it aside, then where it was moved.
TEST_F(HistoryTest, UnreadableFilesAreKeptAsideAndNamed) {
    // Well-formed JSON, but nested 100000 lists deep. It has to be turned down like a damaged file
    // and must not exhaust the stack.
    const std::string hostile =
        R"([{"run_id": "deep", "nodes": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    const std::string cases[] = {std::string("[{\"run_id\": \"trunc"),
                                 std::string("{\"not\": \"a list\"}"),
                                 std::string("\"a text\""),
                                 hostile,
                                 std::string(),
                                 binary};
    for (const std::string& original : cases) {
        SCOPED_TRACE(original.substr(0, 40));
        // Clears the copies of the case before, so that exactly one can be expected below.
        for (const auto& copy : corrupt_copies()) fs::remove(copy);
        write_file(original);
        support::LogCapture log;
        auto& history = open();
        EXPECT_TRUE(history.history_snapshot().empty());
        const auto kept = history.unreadable_file();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->path, path);
        EXPECT_FALSE(kept->moved_aside);
        EXPECT_EQ(core::unreadable_history_text(*kept),
                  "The run history file could not be read. It is kept "
                  "unchanged at " +
                      path + " and moved aside before the next save.");
        // The constructor stays silent and only keeps the fact for unreadable_file(). An explicit
        // load_history() prints it.
        EXPECT_TRUE(log.lines().empty()) << "the owner says it once its console is there";
        history.load_history();
        EXPECT_TRUE(log.contains("[History] " + core::unreadable_history_text(*kept)));
        manager.reset();
        EXPECT_EQ(file_text(), original);  // loading alone changes nothing

        auto& again = open();
        const std::string id = again.start_new_run("Full Plan");
        // The first save after a failed load moves the unreadable file away and then writes the
        // new list in its place.
        ASSERT_TRUE(again.save_history());
        EXPECT_EQ(run_ids(file_json()), std::vector<std::string>{id});
        auto copies = corrupt_copies();
        ASSERT_EQ(copies.size(), 1u);
        // The copy holds the original bytes, so nothing was parsed or converted on the way.
        EXPECT_EQ(support::read_file(copies[0].string()).value_or(""), original);
        const auto moved = again.unreadable_file();
        ASSERT_TRUE(moved.has_value());
        EXPECT_TRUE(moved->moved_aside);
        EXPECT_EQ(moved->path, copies[0].string());
        EXPECT_EQ(core::unreadable_history_text(*moved),
                  "The run history file could not be read. It was kept as " + copies[0].string() + ".");
        manager.reset();
        EXPECT_FALSE(open().unreadable_file().has_value()) << "the history written in its place reads";
        manager.reset();
    }
}

// A file mended before the next save is not moved, and no longer named; a
// list with one unreadable run is read, not named.
TEST_F(HistoryTest, AMendedOrPartlyReadFileIsNotNamed) {
    write_file("[{\"run_id\": \"trunc");
    auto& history = open();
    ASSERT_TRUE(history.unreadable_file().has_value());
    // Mended behind the manager's back, after it had noted the file as unreadable. The save looks
    // at the file again, finds it readable and makes no copy.
    write_file("[]");
    history.start_new_run("Full Plan");
    ASSERT_TRUE(history.save_history());
    EXPECT_TRUE(corrupt_copies().empty());
    EXPECT_FALSE(history.unreadable_file().has_value());
    manager.reset();

    // The second element is a bare number. It is left out, and the run beside it is still read.
    write_file(R"([{"run_id": "0000abcd", "timestamp": "2024-05-01 09:00:00", "type": "Full Plan",
                   "status": "completed", "nodes": {}}, 7])");
    auto& partly = open();
    EXPECT_EQ(run_ids(partly.history_snapshot()), std::vector<std::string>{"0000abcd"});
    EXPECT_FALSE(partly.unreadable_file().has_value());
}

TEST_F(HistoryTest, FailedWritesAreReportedAndMemoryStaysChanged) {
    auto& history = open();
    // A folder at the file's path makes the write fail without any need to change permissions.
    fs::create_directories(path);  // a folder where the file should be
    const std::string id = history.start_new_run("Full Plan");
    std::string error;
    EXPECT_FALSE(history.save_history(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(history.current_run_copy()->run_id, id);
    // Clearing empties the memory even when the file cannot be written: the call returns false,
    // and the current run is gone all the same.
    EXPECT_FALSE(history.clear_all(&error));
    EXPECT_FALSE(history.current_run_copy().has_value());
    // Removes the folder, which must be empty for this. The next save then writes the cleared
    // state that had failed before.
    fs::remove(path);
    EXPECT_TRUE(history.save_history());
    EXPECT_EQ(file_text(), "[]");
}

TEST_F(HistoryTest, ReplacingTheFileIsNotOverwrittenByAPendingSave) {
    auto& history = open();
    history.start_new_run("Full Plan");  // pending, not yet written
    const json project = json::parse(R"([{"run_id": "0000abcd", "timestamp": "2024-05-01 09:00:00",
        "type": "Full Plan", "status": "completed", "nodes": {}}])");
    // Writes the given list at once and makes it the history in memory. The run started above,
    // still pending, is dropped.
    ASSERT_TRUE(history.replace_file(project));
    EXPECT_EQ(file_text(), support::dump_json(project));
    EXPECT_FALSE(history.current_run_copy().has_value());
    EXPECT_EQ(run_ids(history.history_snapshot()), std::vector<std::string>{"0000abcd"});
    // The destructor would write a pending save here. The unchanged text shows that none was left
    // over.
    manager.reset();
    EXPECT_EQ(file_text(), support::dump_json(project));

    auto& again = open();
    // Without a list the file is removed, and the history in memory is empty too.
    ASSERT_TRUE(again.replace_file(std::nullopt));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(again.history_snapshot().empty());
}

TEST_F(HistoryTest, ReadersOnOtherThreadsSeeWholeRecords) {
    // With a delay of 1 ms the writer thread saves while the reader and the updates are at work.
    auto& history = open(std::chrono::milliseconds(1));
    history.start_new_run("Full Plan");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto lock = history.lock();
            if (const RunRecord* run = history.current_run()) {
                // Outputs are written with lengths from 0 to 18 in steps of three, so any other
                // length would be a half-changed record.
                for (const auto& [id, entry] : run->nodes) EXPECT_EQ(entry.output.size() % 3, 0u);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        history.update_node_start(i % 5, "n");
        history.update_node_output(i % 5, std::string(3 * (i % 7), 'x'));
    }
    done = true;
    reader.join();
    ASSERT_TRUE(history.save_history());
    EXPECT_EQ(file_json()[0]["nodes"].size(), 5u);
}

// ---- Sub-agent records and streamed saves -------------------------------------------

json sub_agent(const std::string& name, const std::string& input, const std::string& output = "ok") {
    return json{{"name", name}, {"input", input}, {"output", output}};
}

std::vector<std::string> names_of(const core::SubAgentList& list) {
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) names.push_back(list[i].value("name", "?"));
    return names;
}

// The file text as the json tree of the manager's runs dumps it.
std::string tree_dump(HistoryManager& history) {
    auto lock = history.lock();
    const RunRecord* current = history.current_run();
    json list = json::array();
    bool placed = false;
    // Looks for an earlier run with the current run's id. If there is one, the current run is
    // written in its place; otherwise it goes to the front.
    for (const auto& run : history.history()) placed = placed || (current && run->run_id == current->run_id);
    if (current && !placed) list.push_back(current->to_json());
    for (const auto& run : history.history())
        list.push_back(current && run->run_id == current->run_id ? current->to_json() : run->to_json());
    return support::dump_json(list, 2);
}

// The file is written record by record; it must be the text the tree of the
// same runs dumps to, whatever the records hold.
TEST_F(HistoryTest, SavedTextIsTheTreeDumpOfTheRuns) {
    // An earlier run with keys of its own, sub-agent records that are a number, a text and a list,
    // and an entry without any keys. All of it has to come through a save unchanged.
    const json earlier = json::parse(R"([{"type": "Full Plan", "run_id": "0badc0de", "note": {"k": [1, 2.5]},
        "timestamp": "2024-03-01 08:00:00", "status": "completed",
        "nodes": {"4": {"title": "Gr\u00fc\u00df", "sub_agents": [{"name": "x", "extra": null}, 7, "text", []],
                        "status": "done", "output": "", "start_time": "", "input_prompt": "", "seen": true},
                  "5": {}}}])");
    write_file(support::dump_json(earlier, 2));
    auto& history = open();
    history.start_new_run("Full Plan");
    history.register_nodes({{1, "Fan"}, {2, "Empty"}});
    history.update_node_start(1, "Fan \xE6\x97\xA5\xE6\x9C\xAC", "prompt \"quoted\"\n");
    const std::vector<std::string> inputs = {
        "\n\nDATA:\nid|name\n1|Zo\xC3\xAB\t\"q\"\\",
        std::string("ctrl \x01\x1F\x7F nul ") + '\0' + " end",
        "emoji \xF0\x9F\x98\x80 and \xE2\x98\x83",
        "",
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_TRUE(history.append_sub_agent(1, sub_agent("Batch " + std::to_string(i), inputs[i])));
    }
    history.update_node_output(1, "", "working", json(),
                               orvex::UsageRecord{"gemini-2.5-flash", 0.25, 3, 4, false});

    ASSERT_TRUE(history.save_history());
    const std::string first = file_text();
    EXPECT_EQ(first, tree_dump(history));
    ASSERT_TRUE(history.save_history());  // the earlier run's text now comes from the cache
    EXPECT_EQ(file_text(), first);
    // Index 1 because the run started here stands before the loaded one.
    EXPECT_EQ(file_json()[1]["nodes"]["4"], earlier[0]["nodes"]["4"]);  // unknown keys and odd records kept

    // Escapes as Python writes them, and the records come back as they went in.
    for (const char* escaped : {R"(Zo\u00eb\t\"q\"\\)", R"(ctrl \u0001\u001f\u007f nul \u0000 end)",
                                R"(emoji \ud83d\ude00 and \u2603)"}) {
        EXPECT_NE(first.find(escaped), std::string::npos) << escaped;
    }
    manager.reset();
    auto& reopened = open();
    {
        auto lock = reopened.lock();
        // Index 0 is the run saved above: after a reload it is the newest earlier run.
        const auto& list = reopened.history()[0]->find_node("1")->sub_agents;
        ASSERT_EQ(list.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(list[i]["input"], inputs[i]);
    }

    // A current run that takes the place of an earlier run with its id.
    reopened.start_new_run("Manual");
    {
        auto lock = reopened.lock();
        // Gives the new run the id of the loaded earlier one. The file then still has two runs,
        // and the current one stands at index 1, where the earlier run was.
        reopened.current_run()->run_id = "0badc0de";
        reopened.mark_changed();
    }
    ASSERT_TRUE(reopened.save_history());
    EXPECT_EQ(run_ids(file_json())[1], "0badc0de");
    EXPECT_EQ(file_json().size(), 2u);
    EXPECT_EQ(file_text(), tree_dump(reopened));

    // A run too large to keep its text is written from its record at every save.
    reopened.update_node_start(1, "Big");
    // 5 << 20 is 5242880 characters, about 5 MiB, with a non-ASCII letter and a line break at the
    // end to be escaped.
    reopened.append_sub_agent(1, sub_agent("big", std::string(5 << 20, 'x') + "\xC3\xA9\n"));
    // Moves the large run among the earlier ones, whose text could otherwise be reused between
    // saves.
    reopened.start_new_run("Manual");
    for (int save = 0; save < 2; ++save) {
        ASSERT_TRUE(reopened.save_history());
        EXPECT_EQ(file_text(), tree_dump(reopened));
    }
}

// A loaded run whose element in the file is byte for byte what a save writes
// keeps it, so the save after a load writes only the changed runs from their
// records; elements laid out otherwise are written afresh. Either way the file
// is what a save from the records gives, and a save with nothing changed
// writes nothing.
TEST_F(HistoryTest, LoadedRunsKeepTheirTextOnlyWhereTheFileHoldsWhatASaveWrites) {
    {
        auto& history = open();
        // Three runs with text that needs escapes, followed by an empty one: four in all, the
        // empty one first in the file.
        for (int r = 0; r < 3; ++r) {
            history.start_new_run("Full Plan");
            history.update_node_start(1, "Caf\xC3\xA9 " + std::to_string(r), "prompt \"q\"\n\x01");
            ASSERT_TRUE(history.append_sub_agent(1, sub_agent("batch", "rows\t" + std::to_string(r))));
            history.update_node_output(1, "out", "done", json(),
                                       orvex::UsageRecord{"gemini-2.5-flash", 0.25, 3, 4, false});
        }
        history.start_new_run("Manual");
        ASSERT_TRUE(history.save_history());
        manager.reset();
    }
    const std::string saved = file_text();
    std::string other_escape = saved;
    other_escape.replace(other_escape.find("\\u00e9"), 6, "\\u00E9");  // in the second element
    struct Case {
        const char* name;
        std::string file;
        // How many loaded runs can keep their text. In the last case it is only the one before the
        // altered element: the two after it are written afresh as well, although their own bytes
        // were not touched.
        size_t kept;  // of the four runs
    };
    const std::vector<Case> cases = {
        {"as saved", saved, 4},
        {"a line break after it", saved + "\n", 4},
        {"one line", support::dump_json(*support::parse_json(saved)), 0},
        {"an escape in capitals", other_escape, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.file);
        auto& history = open();
        ASSERT_EQ(history.history_snapshot().size(), 4u);
        // Nothing has changed since the load, so the save succeeds without writing, and even the
        // differently laid out file stays as it is.
        ASSERT_TRUE(history.save_history());
        EXPECT_EQ(history.file_writes(), 0u);
        EXPECT_EQ(file_text(), c.file);

        history.start_new_run("Manual");
        history.update_node_start(2, "n", "p");
        ASSERT_TRUE(history.save_history());
        // The new run, plus the loaded ones whose text was not kept: 1 + 0 for the saved file, 1 +
        // 4 for the single line and 1 + 3 for the altered escape.
        EXPECT_EQ(history.runs_written(), 1 + (4 - c.kept));
        EXPECT_EQ(file_text(), tree_dump(history));
        ASSERT_TRUE(history.save_history());
        // The second save found nothing changed, so the count stays at one.
        EXPECT_EQ(history.file_writes(), 1u);
        manager.reset();
    }
}

TEST_F(HistoryTest, AppendedRecordsFollowTheNodeStarts) {
    auto& history = open();
    const std::string first_run = history.start_new_run("Full Plan");
    history.register_nodes({{1, "Fan"}});
    // Appending needs an existing entry in an existing run. It creates neither and reports false.
    EXPECT_FALSE(history.append_sub_agent(9, sub_agent("no entry", "")));
    EXPECT_FALSE(history.append_sub_agent(1, sub_agent("no run", ""), "ffffffff"));

    // Looks for the run first as the current one and then among the earlier ones. The lock is held
    // until the names are copied, because run points into the manager's records.
    auto names = [&](const std::string& run_id) {
        auto lock = history.lock();
        const RunRecord* run = history.current_run();
        if (!run || run->run_id != run_id) {
            for (const auto& earlier : history.history())
                if (earlier->run_id == run_id) run = earlier.get();
        }
        return names_of(run->find_node("1")->sub_agents);
    };
    using Names = std::vector<std::string>;

    // Appended to a registered entry, in order; a new start keeps the list until its first record.
    history.append_sub_agent(1, sub_agent("a", ""));
    history.update_node_start(1, "Fan");
    // The first record after a new start replaces the list of the start before, so "a" goes when
    // "b" arrives, and "c" is then added to it.
    history.append_sub_agent(1, sub_agent("b", ""));
    history.append_sub_agent(1, sub_agent("c", ""));
    EXPECT_EQ(names(first_run), (Names{"b", "c"}));
    history.update_node_start(1, "Fan");
    EXPECT_EQ(names(first_run), (Names{"b", "c"}));
    history.append_sub_agent(1, sub_agent("d", ""));
    EXPECT_EQ(names(first_run), (Names{"d"}));

    // A list given with the output belongs to this start: records add to it.
    history.update_node_start(1, "Fan");
    history.update_node_output(1, "", "working", json::array({sub_agent("given", "")}));
    history.append_sub_agent(1, sub_agent("e", ""));
    EXPECT_EQ(names(first_run), (Names{"given", "e"}));
    EXPECT_EQ(history.file_writes(), 0u);  // coalesced like every change

    // An earlier run gets its records while a newer one is current; readers'
    // copies of the earlier run do not change under them.
    const std::string second_run = history.start_new_run("Full Plan");
    history.register_nodes({{1, "Fan"}});
    // The snapshot shares the earlier records with the manager. An append to an earlier run must
    // therefore put a changed copy in place and leave the shared record as it was.
    const auto before = history.history_snapshot();
    ASSERT_TRUE(history.append_sub_agent(1, sub_agent("f", ""), first_run));
    EXPECT_EQ(names(first_run), (Names{"given", "e", "f"}));
    EXPECT_EQ(names_of(before[0]->find_node("1")->sub_agents), (Names{"given", "e"}));
    EXPECT_TRUE(names(second_run).empty());
    // A start with a run id marks the entry in the earlier run, so the next record there begins a
    // new list as well.
    history.update_node_start(1, "Fan", "", first_run);
    history.append_sub_agent(1, sub_agent("g", ""), first_run);
    EXPECT_EQ(names(first_run), (Names{"g"}));

    ASSERT_TRUE(history.save_history());
    EXPECT_EQ(file_json()[1]["nodes"]["1"]["sub_agents"], json::array({sub_agent("g", "")}));
}

// Copies and saves made while a fan-out appends see a whole prefix of its records.
TEST_F(HistoryTest, CopiesTakenWhileRecordsAreAppendedStayWhole) {
    auto& history = open(std::chrono::milliseconds(1));
    const std::string id = history.start_new_run("Full Plan");
    history.update_node_start(1, "Fan");
    constexpr int RECORDS = 300;
    // Length and letter follow from the index alone, so the reader can work out what each record
    // must hold. Record 20 is 3 * 64 = 192 times 'u'.
    auto input_of = [](int i) {
        return std::string(static_cast<size_t>(i % 17) * 64, static_cast<char>('a' + i % 26));
    };
    // Record i must have the name i and the matching input, so a gap, a wrong order or a
    // half-written record fails.
    auto check = [&](const core::SubAgentList& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            const int n = static_cast<int>(i);
            if (list[i]["name"] != std::to_string(n) || list[i]["input"] != input_of(n)) return false;
        }
        return true;
    };
    std::atomic<bool> done{false};
    // The reader only counts failures; the test judges them after the join.
    std::atomic<int> bad{0};
    std::thread reader([&] {
        size_t seen = 0;
        while (!done) {
            auto copy = history.current_run_copy();
            const auto& list = copy->find_node("1")->sub_agents;
            // A later copy may not be shorter than one seen before, as records are only added
            // during this loop.
            if (list.size() < seen || !check(list)) ++bad;
            seen = list.size();
        }
    });
    for (int i = 0; i < RECORDS; ++i) {
        // Both calls are made under one lock, as one step for readers. The null list passed with
        // the output leaves the appended records in place.
        auto lock = history.lock();
        history.append_sub_agent(1, sub_agent(std::to_string(i), input_of(i)), id);
        history.update_node_output(1, "", "working", json(), std::nullopt, id);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(history.save_history());
    const json saved = file_json()[0]["nodes"]["1"]["sub_agents"];
    ASSERT_EQ(saved.size(), static_cast<size_t>(RECORDS));
    // Record 299 is 640 times 'n', from 299 % 17 = 10 and 299 % 26 = 13, so the last append
    // reached the file complete.
    EXPECT_EQ(saved[RECORDS - 1]["input"], input_of(RECORDS - 1));
}

}  // namespace
