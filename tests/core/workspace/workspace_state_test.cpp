/*
 * Tests how a WorkspaceState moves the cabinet, canvas, settings, persona and window placements
 * between memory and one JSON state file. The fixture points the configuration at a temporary
 * folder, so loads and saves go through real files, and hooks record what a load asks of the
 * windows. The tests share one pattern: write a file, load it, then check the stores or the bytes
 * that the next save leaves. Later tests replace the workspace with one that has a short autosave
 * delay and poll the disk, because those writes come from another thread. Reloads are checked
 * through a generation counter that refuses results from runs started earlier.
 */
#include "core/workspace/workspace_state.h"

#include "core/run/execution_core.h"
#include "core/run/run_context.h"
#include "core/settings/config.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using core::WindowPlacement;
using core::WindowsSnapshot;
using core::WindowVisibility;
using core::WorkspaceState;
using support::json;
using testkit::keys_of;

namespace {

// A state with every key, the forms a save writes, non-ASCII text and keys this
// code does not know (in a node and at the top level).
json full_state() {
    // The mix of whole and fractional numbers (10 and 20.5) is deliberate: the round-trip test
    // compares text, so a save that turned 10 into 10.0 would fail.
    json node1 = {{"id", 1},
                  {"x", 10},
                  {"y", 20.5},
                  {"title", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
                  {"icon", core::DEFAULT_WORKER_ICON},
                  {"type", "worker"},
                  {"status", "done"},
                  {"data", {{"model", "gemini-2.5-flash"}, {"prompt", "Summarise {{FILE:a.txt}}"}}},
                  {"future_key", {1, 2}}};
    json node2 = {{"id", 2},          {"x", -5},
                  {"y", 0},           {"title", "Source"},
                  {"icon", "x"},      {"type", "data_source"},
                  {"status", "idle"}, {"data", json::object()}};
    // The order of these assignments matters. The round trip compares the file byte for byte, so
    // the keys must stand in the order a save writes them, with the unknown key last.
    json state = json::object();
    state["nodes"] = json::array({node1, node2});
    state["connections"] =
        json::array({json::array({1, 2, "right", false}), json::array({2, 1, "top", true})});
    state["view"] = {{"x", 12}, {"y", -3.5}, {"scale", 1.25}};
    // b.txt comes before a.txt to show that the cabinet keeps the order of the file; sorting by
    // name would swap the two and break the round trip.
    state["files"] = {{"b.txt", "second \xE2\x82\xAC"}, {"a.txt", "first"}};
    state["global_safety"] = {{"HARM_CATEGORY_HARASSMENT", "BLOCK_LOW_AND_ABOVE"}};
    state["log_retention_days"] = 30;
    state["auto_refresh_linked_sources_default"] = true;
    state["global_style"] = {{"instruction", "Write tersely."}, {"name", "Terse"}};
    state["geometry"] = "1200x800+10+20";
    // live_writer and live_table carry no "visible" because a save writes none for them, while
    // entity_network has one. Adding the key here would break the byte comparison.
    state["windows"] = {{"cabinet", {{"geometry", "400x300+0+0"}, {"visible", true}}},
                        {"monitor", {{"geometry", "500x300+5+5"}, {"visible", false}}},
                        {"live_writer", {{"geometry", "900x700+1+1"}}},
                        {"live_table", {{"geometry", "800x600+2+2"}}},
                        {"entity_network", {{"geometry", "700x500+3+3"}, {"visible", false}}}};
    state["newer_version_key"] = {{"kept", true}};
    return state;
}

// Gives each test its own data folder, stores, history and workspace. The geometry and visibility
// hooks append to vectors, so a test can check both the values and how often the workspace asked
// for them.
class WorkspaceStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data folder must be set before STATE_FILE is read on the next line, since the path
        // follows the folder. The assertion is fatal, so a failure here keeps the test body from
        // running against another folder.
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        state_path = config::STATE_FILE.get();
        history = std::make_unique<core::HistoryManager>(std::chrono::hours(24));
        workspace = std::make_unique<WorkspaceState>(stores, *history);
        workspace->hooks.set_main_geometry = [this](const std::string& g) { main_geometry.push_back(g); };
        workspace->hooks.set_window_geometry = [this](const std::string& w, const std::string& g) {
            window_geometry.emplace_back(w, g);
        };
        workspace->hooks.schedule_window_visibility = [this](const std::vector<WindowVisibility>& v) {
            scheduled.push_back(v);
        };
    }

    // The workspace goes first because it was built on the history, and both go before the
    // configuration is reset, so neither is alive when the paths change.
    void TearDown() override {
        workspace.reset();
        history.reset();
        config::reset_for_tests();
    }

    void write_state(const std::string& text) { testkit::write_text(state_path, text); }
    std::string state_text() const { return testkit::read_text(state_path); }

    testkit::TempDir tmp{"velmora_workspace_test_"};
    // Members are initialised in the order of their declaration, so this reference has to come
    // after the folder it is taken from.
    const fs::path& dir = tmp.path();
    std::string state_path;
    // Declared ahead of the three references into it and of the workspace built on it. Members are
    // destroyed in reverse order, so the stores also outlive the workspace.
    core::Workspace stores;
    orvex::FileCabinet& cabinet = stores.cabinet();
    core::GraphModel& graph = stores.graph();
    core::RuntimeResults& results = stores.runtime_results();
    std::unique_ptr<core::HistoryManager> history;
    std::unique_ptr<WorkspaceState> workspace;
    std::vector<std::string> main_geometry;
    std::vector<std::pair<std::string, std::string>> window_geometry;
    std::vector<std::vector<WindowVisibility>> scheduled;
};

// A ceiling for a wait that would otherwise never end, not a measure of speed.
constexpr auto WAIT_CEILING = std::chrono::seconds(20);

// Polls a condition about every 10 ms until it holds or the ceiling passes. The condition is tried
// before the clock is looked at, so one that already holds returns true without sleeping. The
// steady clock keeps changes of the system time out of the wait.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + WAIT_CEILING;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The state file as it is on disk now; an empty object while it is missing.
json on_disk(const std::string& path) {
    // Text that does not parse, or whose top level is not an object, gives the same empty object
    // as a missing file. Pollers can then treat all of these as "not written yet" and try again.
    auto text = support::read_file(path);
    auto parsed = text ? support::parse_json(*text) : std::nullopt;
    return parsed && parsed->is_object() ? *parsed : json::object();
}

TEST_F(WorkspaceStateTest, FullStateAppliesAndWritesBackByteForByte) {
    const std::string original = support::dump_json(full_state(), 2);
    write_state(original);

    size_t nodes_at_validation = 0;
    std::string colour;
    // Records the size of the graph at the moment of the call. The later check for 2 proves that
    // validation runs after the nodes are in place; run too early, it would record 0.
    workspace->hooks.validate_node_dependencies = [&] { nodes_at_validation = graph.nodes().size(); };
    // The slot reads the configuration while the signal is being sent, so the expected colour
    // depends on the new instruction being stored before the signal goes out.
    auto persona = workspace->persona_changed.connect(
        [&] { colour = core::persona_label_colour(config::GLOBAL_STYLE_INSTRUCTION.get()); });
    auto result = workspace->load_app_state();
    ASSERT_EQ(result.status, core::StateLoadResult::Status::Applied) << result.error;
    EXPECT_EQ(nodes_at_validation, 2u);
    EXPECT_EQ(colour, "#00FF00");

    EXPECT_EQ(main_geometry, std::vector<std::string>{"1200x800+10+20"});
    // The file holds five windows, but only cabinet and monitor reach this hook. The geometries of
    // the other three are kept for saved_geometry, which is checked further down.
    EXPECT_EQ(window_geometry, (std::vector<std::pair<std::string, std::string>>{
                                   {"cabinet", "400x300+0+0"}, {"monitor", "500x300+5+5"}}));
    const std::vector<WindowVisibility> expected_visibility{{"cabinet", true}, {"monitor", false}};
    // The same list is returned in the result and passed to the hook once. entity_network is not
    // in it, although its entry has a "visible" value.
    EXPECT_EQ(result.visibility, expected_visibility);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0], expected_visibility);

    EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_EQ(graph.nodes().size(), 2u);
    EXPECT_EQ(graph.view(), (core::GraphView{12, -3.5, 1.25}));
    EXPECT_EQ(workspace->log_retention_days(), 30);
    EXPECT_TRUE(workspace->auto_refresh_linked_sources_default());
    EXPECT_EQ(workspace->global_safety_settings(), full_state()["global_safety"]);
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Terse");
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Write tersely.");
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_WRITER), "900x700+1+1");
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_TABLE), "800x600+2+2");
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_ENTITY_NETWORK), "700x500+3+3");

    // Without windows (nothing captured) the loaded placements are written back.
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    // Text equality covers more than the values: key order, number forms, indentation and both
    // unknown keys have to survive the load and the save.
    EXPECT_EQ(state_text(), original);

    // The same with the windows reporting what they were given.
    WindowsSnapshot windows;
    windows.main_geometry = "1200x800+10+20";
    windows.windows["cabinet"] = WindowPlacement{"400x300+0+0", true};
    windows.windows["monitor"] = WindowPlacement{"500x300+5+5", false};
    ASSERT_TRUE(workspace->save_current_state_to_disk(windows));
    EXPECT_EQ(state_text(), original);
    EXPECT_NE(original.find("Caf\\u00e9 \\ud83d\\ude00"), std::string::npos);
}

// Covers the first start. With no file the load calls no window hook and the defaults stand, and
// the first save then creates both the state file and the history file.
TEST_F(WorkspaceStateTest, NoFileKeepsDefaultsAndFirstSaveWritesEveryKeyInOrder) {
    EXPECT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::NoFile);
    EXPECT_TRUE(main_geometry.empty());
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(workspace->global_safety_settings(), core::default_safety_settings());
    EXPECT_EQ(workspace->log_retention_days(), 7);
    EXPECT_FALSE(workspace->auto_refresh_linked_sources_default());
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Default (Neutral)");

    WindowsSnapshot windows;
    windows.main_geometry = "800x600+0+0";
    windows.windows["cabinet"] = WindowPlacement{"1x1+0+0", true};
    windows.windows["monitor"] = WindowPlacement{"2x2+0+0", true};
    ASSERT_TRUE(workspace->save_current_state_to_disk(windows));
    const json saved = *support::parse_json(state_text());
    // Compares names in sequence, so a key that is present but out of place fails too.
    EXPECT_EQ(keys_of(saved),
              (std::vector<std::string>{"nodes", "connections", "view", "files", "global_safety",
                                        "log_retention_days", "auto_refresh_linked_sources_default",
                                        "global_style", "geometry", "windows"}));
    EXPECT_EQ(saved["view"], json({{"x", 0}, {"y", 0}, {"scale", 1.0}}));
    EXPECT_EQ(saved["global_style"], json({{"instruction", ""}, {"name", "Default (Neutral)"}}));
    // The other three windows are left out because neither a load nor a snapshot has given them a
    // geometry yet.
    EXPECT_EQ(keys_of(saved["windows"]), (std::vector<std::string>{"cabinet", "monitor"}));
    // The history is written with the state.
    EXPECT_TRUE(fs::exists(config::HISTORY_FILE.get()));
}

// Loads a sparse file over a full one, so that each check tells a value reset to its default from
// one that is left alone.
TEST_F(WorkspaceStateTest, MissingKeysTakeDefaultsAndAnEntryWithoutVisibleHides) {
    write_state(support::dump_json(full_state(), 2));
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    scheduled.clear();

    // The null is not the same as a missing or malformed value: it loads as nullopt, whereas a
    // retention given as text falls back to 7 days in the malformed-members test.
    write_state(R"({"windows": {"cabinet": {"geometry": "9x9+9+9"}}, "log_retention_days": null})");
    auto result = workspace->load_app_state();
    ASSERT_EQ(result.status, core::StateLoadResult::Status::Applied) << result.error;
    EXPECT_EQ(result.visibility, (std::vector<WindowVisibility>{{"cabinet", false}}));
    EXPECT_EQ(workspace->global_safety_settings(), core::default_safety_settings());
    EXPECT_EQ(workspace->log_retention_days(), std::nullopt);
    EXPECT_FALSE(workspace->auto_refresh_linked_sources_default());
    // The first load left two cabinet entries and two nodes, so these checks prove that a missing
    // key empties the store instead of leaving the old content.
    EXPECT_EQ(cabinet.size(), 0u);
    EXPECT_TRUE(graph.nodes().empty());
    EXPECT_EQ(graph.view(), core::GraphView{});
    // No global_style: the persona stays; no live_writer entry: the remembered geometry stays.
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Terse");
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_WRITER), "900x700+1+1");

    // An empty global_style object differs from a missing one. Here the key is present, so name
    // and instruction both go to their defaults, while in the load above the persona stayed as it
    // was.
    write_state(R"({"global_style": {}, "windows": {"live_table": {"geometry": ""}}})");
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Default (Neutral)");
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "");
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_TABLE),
              "800x600+2+2");  // an empty geometry is not remembered
}

TEST_F(WorkspaceStateTest, BadFileIsReportedAndNothingOfItIsApplied) {
    const std::string good = support::dump_json(full_state(), 2);
    // The first text is cut off and does not parse. The other three are valid JSON whose top level
    // is a list, a number or a string, and they must fail in the same way because a state has to
    // be an object.
    const std::vector<std::string> bad_files = {
        "{\"nodes\": [",  // not JSON
        "[]",
        "7",
        "\"text\"",
    };
    for (const auto& bad : bad_files) {
        SCOPED_TRACE(bad);
        // A good load comes first in every round, so there is content to lose and the comparison
        // with the earlier state means something.
        write_state(good);
        ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
        main_geometry.clear();
        scheduled.clear();
        // Taken after the good load and compared after the bad one. build_state gathers the whole
        // state in memory, so a single member applied from the bad file would show up as a
        // difference.
        const json before = workspace->build_state();

        write_state(bad);
        support::LogCapture log;
        auto result = workspace->load_app_state();
        EXPECT_EQ(result.status, core::StateLoadResult::Status::Failed);
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(log.contains("[State Load Warning]: "));
        EXPECT_EQ(workspace->build_state(), before);
        EXPECT_TRUE(main_geometry.empty());
        EXPECT_TRUE(scheduled.empty());
    }
}

// One member of the wrong form: it takes its default, with a warning line,
// and everything else of the file is applied.
TEST_F(WorkspaceStateTest, MalformedMembersArePassedOverAndTheRestLoads) {
    // One kind of damage: damage edits a fresh copy of the full state, warning is the text that
    // must directly follow the log prefix, and check looks at the stores after the load.
    struct Case {
        const char* label;
        std::function<void(json&)> damage;
        const char* warning;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"one connection [1]", [](json& s) { s["connections"].push_back(json::array({1})); },
         "connection entry 2 is not a list",
         [&] {
             // full_state has connections at indexes 0 and 1, so the entry added by the damage is
             // number 2 in the warning, and the two good ones remain in their order.
             EXPECT_EQ(graph.connections(),
                       (std::vector<core::ConnectionRecord>{{1, 2, "right", false}, {2, 1, "top", true}}));
         }},
        {"a node that is not a map", [](json& s) { s["nodes"].insert(s["nodes"].begin(), 7); },
         "node entry 0 is not a map", [&] { EXPECT_EQ(graph.nodes().size(), 2u); }},
        {"nodes not a list", [](json& s) { s["nodes"] = "many"; }, "\"nodes\" is not a list",
         [&] {
             // Connections are read independently of the nodes: both are kept although the nodes
             // they name did not load.
             EXPECT_TRUE(graph.nodes().empty());
             EXPECT_EQ(graph.connections().size(), 2u);
         }},
        {"retention as a text", [](json& s) { s["log_retention_days"] = "30"; }, "\"log_retention_days\"",
         [&] { EXPECT_EQ(workspace->log_retention_days(), 7); }},
        {"a file entry that is not a text", [](json& s) { s["files"]["c.txt"] = 5; }, "file entry \"c.txt\"",
         [&] {
             EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"b.txt", "a.txt"}));
         }},
        {"files not an object", [](json& s) { s["files"] = json::array(); }, "\"files\" is not an object",
         [&] { EXPECT_EQ(cabinet.size(), 0u); }},
        {"safety not an object", [](json& s) { s["global_safety"] = "strict"; }, "\"global_safety\"",
         [&] { EXPECT_EQ(workspace->global_safety_settings(), core::default_safety_settings()); }},
        {"auto-refresh as a text", [](json& s) { s["auto_refresh_linked_sources_default"] = "yes"; },
         "\"auto_refresh_linked_sources_default\"",
         [&] { EXPECT_FALSE(workspace->auto_refresh_linked_sources_default()); }},
        {"persona name as a number", [](json& s) { s["global_style"]["name"] = 3; },
         "global_style: \"name\" is not a text",
         [&] {
             // The two parts of the persona fall back separately: the number in "name" gives the
             // default name, while the instruction beside it is still applied.
             EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Default (Neutral)");
             EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "Write tersely.");
         }},
        {"geometry as a number", [](json& s) { s["geometry"] = 5; }, "\"geometry\" is not a text",
         [&] { EXPECT_TRUE(main_geometry.empty()); }},
        {"visible as a text", [](json& s) { s["windows"]["cabinet"]["visible"] = "yes"; },
         "windows.cabinet: \"visible\"",
         [&] {
             // The file had cabinet visible, so false here comes from the malformed value counting
             // as hidden. The entry stays in the list, and so does monitor after it.
             ASSERT_EQ(scheduled.size(), 1u);
             EXPECT_EQ(scheduled[0], (std::vector<WindowVisibility>{{"cabinet", false}, {"monitor", false}}));
         }},
        {"view not an object", [](json& s) { s["view"] = 3; }, "\"view\" is not an object",
         [&] { EXPECT_EQ(graph.view(), core::GraphView{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one fixture. Emptying the stores and recordings keeps a value left by
        // the previous case from passing for one that this load applied.
        graph.load_state(json::object());
        cabinet.clear();
        main_geometry.clear();
        scheduled.clear();
        json state = full_state();
        c.damage(state);
        write_state(support::dump_json(state, 2));

        support::LogCapture log;
        auto result = workspace->load_app_state();
        ASSERT_EQ(result.status, core::StateLoadResult::Status::Applied) << result.error;
        EXPECT_TRUE(log.contains(std::string("[State Load Warning]: ") + c.warning)) << log.lines().size();
        c.check();
        // The parts not damaged are applied.
        EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_TABLE), "800x600+2+2");
        // The case that turns "files" into a list has no entries to find. In all the others a.txt
        // is undamaged and has to arrive.
        if (state["files"].is_object()) {
            EXPECT_EQ(cabinet.get("a.txt"), "first");
        }
    }
}

// Whatever a load did not take whole is kept as it was before a save replaces it.
TEST_F(WorkspaceStateTest, RejectedOrPassedOverFileIsKeptAsideByTheNextSave) {
    for (const std::string original :
         {R"([{"nodes": []}])", R"({"nodes": [{"id": 1}], "connections": [[1]]})",
          R"({"log_retention_days": "7", "files": {"a": "x"}})"}) {
        SCOPED_TRACE(original);
        // Clears the folder so that files set aside in an earlier round are not counted in this
        // one.
        for (const auto& item : fs::directory_iterator(dir)) fs::remove_all(item.path());
        write_state(original);
        // The status is not checked, because it differs between the inputs: the list at the top
        // level fails, while the other two are applied in part.
        workspace->load_app_state();
        const std::string kept_before = state_text();
        EXPECT_EQ(kept_before, original);  // the load itself moves nothing

        ASSERT_TRUE(workspace->save_current_state_to_disk());
        ASSERT_TRUE(workspace->save_current_state_to_disk());  // only the first save moves a file aside
        std::vector<std::string> aside;
        for (const auto& item : fs::directory_iterator(dir)) {
            if (item.path().filename().string().starts_with("orvex_state.json.corrupt-"))
                aside.push_back(testkit::read_text(item.path()));
        }
        // Comparing the whole vector checks two things at once: exactly one file was set aside in
        // spite of two saves, and it holds the original text unchanged.
        EXPECT_EQ(aside, std::vector<std::string>{original});
        EXPECT_TRUE(support::parse_json(state_text())->is_object());
    }

    // A clean file is replaced in place.
    for (const auto& item : fs::directory_iterator(dir)) fs::remove_all(item.path());
    // The counterpart to the loop: this file loads without anything passed over, so a save must
    // not leave a copy beside it.
    write_state(R"({"nodes": []})");
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    for (const auto& item : fs::directory_iterator(dir))
        EXPECT_EQ(item.path().filename().string().find(".corrupt-"), std::string::npos);
}

// A run does not survive in the file, so working, caching and waiting load as idle, while the
// finished statuses done, error and cancelled are kept.
TEST_F(WorkspaceStateTest, StatusesOfARunUnderWayLoadAsIdle) {
    json state = json::object();
    const std::vector<std::pair<std::string, std::string>> statuses = {
        {"working", "idle"}, {"caching", "idle"}, {"waiting", "idle"},       {"done", "done"},
        {"error", "error"},  {"idle", "idle"},    {"cancelled", "cancelled"}};
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The "nodes" key does not exist at first; indexing creates it as null, and the first
        // push_back turns that into a list. Ids start at 1, so statuses[0] belongs to node 1.
        state["nodes"].push_back({{"id", static_cast<int>(i) + 1},
                                  {"title", "n"},
                                  {"status", statuses[i].first},
                                  {"progress", "3/10"}});
    }
    write_state(support::dump_json(state, 2));
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    const auto nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i].first);
        EXPECT_EQ(nodes[i].status(), statuses[i].second);
    }
}

// Both entries have the same form, so the difference between them can come only from the list of
// refused paths.
TEST_F(WorkspaceStateTest, RefusedMediaPathsStayRefusedAcrossSaves) {
    json state = json::object();
    state["files"] = {{"pic", "<SourceMedia type='image/png' path='/p/pic.png' />"},
                      {"ok", "<SourceMedia type='image/png' path='/p/ok.png' />"}};
    state["refused_media_paths"] = {"/p/pic.png"};
    write_state(support::dump_json(state, 2));
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    EXPECT_FALSE(cabinet.has_media_path("/p/pic.png"));
    EXPECT_TRUE(cabinet.has_media_path("/p/ok.png"));

    ASSERT_TRUE(workspace->save_current_state_to_disk());
    // The refusal has to be in the file itself, because the reload that follows empties the
    // workspace and rebuilds it from there.
    EXPECT_EQ(testkit::read_json(state_path)["refused_media_paths"], json({"/p/pic.png"}));
    workspace->reload_workspace();
    EXPECT_FALSE(cabinet.has_media_path("/p/pic.png"));
    EXPECT_TRUE(cabinet.has_media_path("/p/ok.png"));
}

TEST_F(WorkspaceStateTest, UnparsableFileIsMovedAsideByTheNextSave) {
    // The brackets are balanced, so this is well-formed JSON, but it is nested 100,000 levels
    // deep. The load has to report a failure for such depth just as it does for broken syntax.
    const std::string hostile =
        R"({"nodes": [], "extra": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& original : {std::string("{not json"), hostile}) {
        // The trace is cut to 40 characters, since the nested text is more than 200,000 characters
        // long.
        SCOPED_TRACE(original.substr(0, 40));
        write_state(original);
        support::LogCapture log;
        EXPECT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Failed);
        ASSERT_TRUE(workspace->save_current_state_to_disk());
        std::vector<fs::path> aside;
        for (const auto& item : fs::directory_iterator(dir)) {
            if (item.path().filename().string().starts_with("orvex_state.json.corrupt-"))
                aside.push_back(item);
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(support::read_file(aside[0].string()), original);
        EXPECT_TRUE(support::parse_json(state_text()).has_value());
        // Removed so that the next round again finds exactly one file set aside.
        fs::remove(aside[0]);
    }
}

TEST_F(WorkspaceStateTest, UnusableScaleCountsAsOne) {
    for (const std::string scale : {"0", "-2.5", "\"big\"", "null", "[]"}) {
        SCOPED_TRACE(scale);
        // The scale is pasted in as raw JSON, which is why the text case carries its own quotes.
        // With "0" the object ends in "scale": 0, and the view loads as 4, 5, 1.0: x and y are
        // kept.
        write_state(R"({"view": {"x": 4, "y": 5, "scale": )" + scale + "}}");
        ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
        EXPECT_EQ(graph.view(), (core::GraphView{4, 5, 1.0}));
    }
}

TEST_F(WorkspaceStateTest, ToolWindowGeometriesAreRememberedAcrossSaves) {
    WindowsSnapshot open;
    open.windows["live_writer"] = WindowPlacement{"100x100+1+1", true};
    open.windows["entity_network"] = WindowPlacement{"300x300+3+3", true};
    // build_state does more than collect: it also remembers the geometries in the snapshot. The
    // second call, with an empty snapshot, relies on that.
    json saved = workspace->build_state(open);
    // The snapshot says the window is visible, but the entry for live_writer gets no such key; the
    // one for entity_network does.
    EXPECT_EQ(saved["windows"]["live_writer"], json({{"geometry", "100x100+1+1"}}));
    EXPECT_EQ(saved["windows"]["entity_network"], json({{"geometry", "300x300+3+3"}, {"visible", true}}));
    EXPECT_FALSE(saved["windows"].contains("live_table"));
    EXPECT_FALSE(saved.contains("geometry"));  // nothing known of the main window yet

    // The windows closed: their last geometries are still written, the network hidden.
    saved = workspace->build_state(WindowsSnapshot{});
    EXPECT_EQ(saved["windows"]["live_writer"], json({{"geometry", "100x100+1+1"}}));
    // The geometry comes from memory but the visibility does not: a network window absent from the
    // snapshot is written as hidden, though it was last seen open.
    EXPECT_EQ(saved["windows"]["entity_network"], json({{"geometry", "300x300+3+3"}, {"visible", false}}));
    EXPECT_EQ(workspace->saved_geometry(core::WINDOW_LIVE_WRITER), "100x100+1+1");
}

TEST_F(WorkspaceStateTest, FailedStateWriteIsReportedAndSkipsTheHistory) {
    // A folder at that path makes the write fail without relying on file permissions, which may
    // not bind a privileged user.
    fs::create_directories(state_path);  // a folder where the file should go
    support::LogCapture log;
    std::string error;
    EXPECT_FALSE(workspace->save_current_state_to_disk(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log.contains("[Save Error] "));
    EXPECT_FALSE(fs::exists(config::HISTORY_FILE.get()));
}

TEST_F(WorkspaceStateTest, ReloadEmptiesTheWorkspaceAndKeepsStateOnlyValuesWithoutAFile) {
    write_state(support::dump_json(full_state(), 2));
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    // Runtime results are not in the state file, so the reload has to clear them itself; the check
    // at the end looks for this entry.
    results.set(1, "old output");
    // Without a file the reload cannot refill anything, so whatever is present afterwards was
    // deliberately left in place.
    fs::remove(state_path);

    std::vector<std::string> calls;
    workspace->hooks.cancel_runs = [&] { calls.push_back("cancel"); };
    auto closing = workspace->reloading.connect([&] { calls.push_back("close"); });
    auto persona = workspace->persona_changed.connect(
        [&] { calls.push_back("persona:" + config::GLOBAL_STYLE_NAME.get()); });
    auto reread = history->changed.connect([&](const std::string&) { calls.push_back("history"); });
    const auto generation = workspace->generation()->current();

    auto result = workspace->reload_workspace();
    EXPECT_EQ(result.status, core::StateLoadResult::Status::NoFile);
    // The order is part of the contract. Runs are cancelled before listeners hear of the reload,
    // and the persona signal comes once the name is already back at its default, since the slot
    // reads it then. The history follows last.
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "close", "persona:Default (Neutral)", "history"}));
    EXPECT_GT(workspace->generation()->current(), generation);
    EXPECT_EQ(cabinet.size(), 0u);
    EXPECT_TRUE(graph.nodes().empty());
    EXPECT_TRUE(graph.connections().empty());
    EXPECT_FALSE(results.contains(1));
    EXPECT_EQ(config::GLOBAL_STYLE_INSTRUCTION.get(), "");
    // Only the state file carries these, and there is none now.
    EXPECT_EQ(graph.view(), (core::GraphView{12, -3.5, 1.25}));
    EXPECT_EQ(workspace->log_retention_days(), 30);
    EXPECT_TRUE(workspace->auto_refresh_linked_sources_default());
}

// A writer notes the generation when it starts and offers it again with its result. The callback
// runs only if that number is still current, and the return value says whether it ran.
TEST_F(WorkspaceStateTest, LateResultsOfAnEarlierGenerationAreRefused) {
    auto generation = workspace->generation();
    const auto run_generation = generation->current();
    EXPECT_TRUE(generation->write_if_current(run_generation, [&] { results.set(3, "first"); }));

    workspace->reload_workspace();
    // The reload has just emptied the results, so letting this callback run would put output of
    // the old workspace into the new one.
    EXPECT_FALSE(generation->write_if_current(run_generation, [&] { results.set(3, "late"); }));
    EXPECT_FALSE(results.contains(3));
    EXPECT_TRUE(generation->write_if_current(generation->current(), [&] { results.set(3, "new"); }));
    EXPECT_EQ(results.get(3), "new");
}

TEST_F(WorkspaceStateTest, RunsOfAnEarlierWorkspaceCountAsCancelledAndWriteNothing) {
    auto generation = workspace->generation();
    // This run is bound to the generation current at its construction, so the reload below makes
    // it stale. The next one has no generation and therefore cannot become stale.
    core::RunContext before("before", generation);
    core::RunContext unbound("unbound");
    EXPECT_FALSE(before.cancelled());
    EXPECT_TRUE(before.write_if_current([&] { results.set(1, "first"); }));

    workspace->reload_workspace();
    core::RunContext after("after", generation);
    struct Case {
        core::RunContext* run;
        bool current;
    };
    for (const Case& c : {Case{&before, false}, Case{&unbound, true}, Case{&after, true}}) {
        SCOPED_TRACE(c.run->run_id);
        EXPECT_EQ(c.run->stale(), !c.current);
        EXPECT_EQ(c.run->cancelled(), !c.current);
        // The accepted writes overwrite each other in loop order: "before" is refused, "unbound"
        // writes its id, then "after" replaces it. That is why the final value is "after".
        EXPECT_EQ(c.run->write_if_current([&] { results.set(2, c.run->run_id); }), c.current);
        // A record section already holds the generation; the write only tests it.
        std::lock_guard record(c.run->record_mutex);
        EXPECT_EQ(c.run->write_if_current([&] { results.set(3, c.run->run_id); }), c.current);
    }
    // Entry 1 was written while its run was still current; it is gone because the reload cleared
    // the results, not because the write was refused.
    EXPECT_FALSE(results.contains(1));
    EXPECT_EQ(results.get(2), "after");
    EXPECT_EQ(results.get(3), "after");
    // A cancel of its own is final, also for a run that is current.
    EXPECT_TRUE(after.cancel());
    EXPECT_TRUE(after.cancelled());
    EXPECT_FALSE(after.stale());
    EXPECT_FALSE(after.cancel());
}

// The state file follows every change of the cabinet, the canvas and the
// settings without a save, as a crash would find it.
TEST_F(WorkspaceStateTest, EveryKindOfChangeReachesTheFileWithoutASave) {
    // The third argument is the autosave delay, kept short for the test. The new workspace is
    // built before the old one is destroyed, and the hooks from SetUp do not carry over to it.
    workspace = std::make_unique<WorkspaceState>(stores, *history, std::chrono::milliseconds(50));
    // A load that finds no file still counts as having read this folder, and the changes below are
    // then written to it.
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::NoFile);
    const core::NodeRecord node = graph.add_worker("Worker", core::DEFAULT_WORKER_ICON);
    // The default list covers the time before the first write, when on_disk gives an empty object
    // and there is no "nodes" key to measure.
    ASSERT_TRUE(eventually([&] { return on_disk(state_path).value("nodes", json::array()).size() == 1; }));

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<bool(const json&)> written;
    };
    // The cases run in sequence on one workspace and build on each other: the last one erases the
    // note.txt that the first one added, and the worker created above stays at index 0 when a
    // second node joins.
    const Case cases[] = {
        {"a cabinet entry", [&] { cabinet.set("note.txt", "a note"); },
         [](const json& s) { return s["files"].value("note.txt", "") == "a note"; }},
        {"a node moved", [&] { graph.move_node(node.id(), 333, 44); },
         [](const json& s) { return s["nodes"][0].value("x", 0.0) == 333; }},
        {"a node's settings",
         [&] { graph.update_node(node.id(), [](core::NodeRecord& r) { r.set_title("Renamed"); }); },
         [](const json& s) { return s["nodes"][0].value("title", "") == "Renamed"; }},
        {"the view",
         [&] {
             graph.set_view(core::GraphView{7, 8, 1.5});
         },
         [](const json& s) { return s["view"].value("scale", 0.0) == 1.5; }},
        {"a connection",
         [&] {
             const core::NodeRecord other = graph.add_worker("Other", core::DEFAULT_WORKER_ICON);
             graph.add_connection(node.id(), other.id(), core::PORT_RIGHT, false);
         },
         [](const json& s) { return s["connections"].size() == 1; }},
        {"the safety settings",
         [&] {
             workspace->set_global_safety_settings(json{{"HARM_CATEGORY_HARASSMENT", "BLOCK_NONE"}});
         },
         [](const json& s) {
             return s["global_safety"].value("HARM_CATEGORY_HARASSMENT", "") == "BLOCK_NONE";
         }},
        {"the retention", [&] { workspace->set_log_retention_days(3); },
         [](const json& s) { return s["log_retention_days"] == 3; }},
        {"the auto-refresh default", [&] { workspace->set_auto_refresh_linked_sources_default(true); },
         [](const json& s) { return s["auto_refresh_linked_sources_default"] == true; }},
        {"the persona",
         [&] {
             config::GLOBAL_STYLE_NAME.set("Terse");
             // The persona lives in the configuration, not in the stores, so the workspace has to
             // be told of the change explicitly.
             workspace->note_change();
         },
         [](const json& s) { return s["global_style"].value("name", "") == "Terse"; }},
        {"an entry removed", [&] { cabinet.erase("note.txt"); },
         [](const json& s) { return !s["files"].contains("note.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_TRUE(eventually([&] {
            const json state = on_disk(state_path);
            // The test for an empty state must come first: the predicates index a const object,
            // which is not allowed for a key that is missing.
            return !state.empty() && c.written(state);
        }));
    }
}

TEST_F(WorkspaceStateTest, ABurstOfChangesIsWrittenOnceAndOffTheChangingThread) {
    workspace = std::make_unique<WorkspaceState>(stores, *history, std::chrono::milliseconds(300));
    workspace->load_app_state();
    const size_t before = workspace->state_writes();
    constexpr int ENTRIES = 200;
    // The 200 changes fall well within the 300 ms delay on an ordinary machine. The bound of 200 /
    // 10 = 20 writes leaves room for a slow one while still ruling out a write per change.
    for (int i = 0; i < ENTRIES; ++i) cabinet.set("entry " + std::to_string(i), "text");
    ASSERT_TRUE(
        eventually([&] { return on_disk(state_path).value("files", json::object()).size() == ENTRIES; }));
    EXPECT_LT(workspace->state_writes() - before, static_cast<size_t>(ENTRIES / 10));

    // While another thread holds the file, a change still returns at once:
    // its write waits on the saver's thread, never on the changing one.
    std::promise<void> release;
    std::promise<void> holding;
    std::thread holder([&] {
        workspace->replacing_state_file([&] {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    auto change = std::async(std::launch::async, [&] { cabinet.set("late", "text"); });
    // From here to the join the checks are not fatal. An early return would leave the holder
    // waiting and destroy a thread that can still be joined, which ends the process.
    EXPECT_EQ(change.wait_for(WAIT_CEILING), std::future_status::ready);
    EXPECT_FALSE(on_disk(state_path)["files"].contains("late"));
    release.set_value();
    holder.join();
    change.wait();
    EXPECT_TRUE(eventually([&] { return on_disk(state_path)["files"].contains("late"); }));
}

TEST_F(WorkspaceStateTest, ALoadWritesNothingBackAndAReloadNeverWritesTheEmptiedWorkspace) {
    write_state(support::dump_json(full_state(), 2));
    workspace = std::make_unique<WorkspaceState>(stores, *history, std::chrono::milliseconds(20));
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    // Flushing forces out a pending write, so a count of 0 shows that the load left none, not
    // merely that the delay has not passed.
    workspace->flush_autosave();
    EXPECT_EQ(workspace->state_writes(), 0u) << "what was just read is not written back";

    // A reload empties the workspace before it reads the file again: a write
    // in between would replace the file with the empty workspace.
    cabinet.set("pending", "text");
    const std::string file = support::dump_json(full_state(), 2);
    // Holds the state file from the new content being put down until the reload has read it. The
    // reload runs on the thread that holds the section, so it has to be able to enter from there.
    workspace->replacing_state_file([&] {
        write_state(file);
        // 100 ms is five times the 20 ms delay, so a write still pending for the entry above falls
        // due while the file is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pending write's turn
        workspace->reload_workspace();
    });
    workspace->flush_autosave();
    EXPECT_EQ(state_text(), file);
    // The entry "pending" is gone because the reload rebuilt the cabinet from the file, and the
    // flush before this found nothing of it to write.
    EXPECT_EQ(cabinet.keys(), (std::vector<std::string>{"b.txt", "a.txt"}));
}

TEST_F(WorkspaceStateTest, AfterAChangeOfDataFolderNothingIsWrittenThereBeforeItsFileIsRead) {
    workspace = std::make_unique<WorkspaceState>(stores, *history, std::chrono::milliseconds(20));
    workspace->load_app_state();
    testkit::TempDir other{"velmora_workspace_other_"};
    // STATE_FILE now points into the second folder, while state_path still names the first one.
    // The checks below therefore ask the configuration for the path.
    ASSERT_TRUE(config::set_data_dir(other.path().string()));
    const std::string other_file = support::dump_json(full_state(), 2);
    testkit::write_text(config::STATE_FILE.get(), other_file);
    // This change belongs to content loaded from the old folder. Writing it now would replace a
    // file that the workspace has not read.
    cabinet.set("old folder's entry", "text");
    workspace->flush_autosave();
    EXPECT_EQ(testkit::read_text(config::STATE_FILE.get()), other_file);

    // Reading the file lifts the hold, so the next change reaches the new folder.
    ASSERT_EQ(workspace->load_app_state().status, core::StateLoadResult::Status::Applied);
    cabinet.set("new entry", "text");
    workspace->flush_autosave();
    EXPECT_TRUE(on_disk(config::STATE_FILE.get())["files"].contains("new entry"));
}

TEST_F(WorkspaceStateTest, AfterStopTheCloseWritesTheLastStateOnce) {
    workspace = std::make_unique<WorkspaceState>(stores, *history, std::chrono::milliseconds(20));
    workspace->load_app_state();
    cabinet.set("kept", "text");
    workspace->stop_autosave();
    // Read after autosave has stopped, so the count can rise only through the explicit save,
    // whether or not "kept" was already written in the background.
    const size_t before = workspace->state_writes();
    WindowsSnapshot windows;
    windows.main_geometry = "1000x700+1+2";
    ASSERT_TRUE(workspace->save_current_state_to_disk(windows));
    cabinet.set("after the close", "text");
    // Five times the delay: a background write for the entry just added would have happened by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(workspace->state_writes(), before + 1);
    // The workspace is destroyed before the file is read, so the check also covers a write made
    // during destruction, which would bring in the late entry.
    workspace.reset();
    const json state = on_disk(state_path);
    EXPECT_TRUE(state["files"].contains("kept"));
    EXPECT_FALSE(state["files"].contains("after the close"));
    EXPECT_EQ(state.value("geometry", ""), "1000x700+1+2");
}

}  // namespace
