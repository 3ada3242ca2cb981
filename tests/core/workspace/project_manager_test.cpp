/*
 * Runs ProjectManager and MigrationEngine against real files in a temporary directory, with
 * scripted answers in place of dialogs. A save writes state and history to the data directory and
 * bundles them with the persona file into one project file. A load goes the other way: it checks
 * the project, migrates an older one, may ask about local files, cancels runs, replaces the data
 * files and refreshes the workspace. Most tests therefore compare both the files on disk and the
 * live graph, cabinet and config. A refused or failed load has to leave both as they were.
 */
#include "core/workspace/project_manager.h"

#include "core/run/execution_core.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using core::MigrationEngine;
using core::ProjectManager;
using core::ProjectOutcome;
using fakes::ScriptedPrompter;
using support::json;
using testkit::keys_of;
using testkit::read_text;
using testkit::write_text;

namespace {

// The order of the members matters, because they are initialised in this order: the root path
// comes from the temporary directory, and the cabinet, graph and results are references into the
// stores declared just above them.
class ProjectManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data directory must be set before the three file paths are read, so that they point
        // into the temporary directory and not at the user's own files.
        ASSERT_TRUE(config::set_data_dir((root / "data").string()));
        fs::create_directories(root / "projects");
        state_path = config::STATE_FILE.get();
        history_path = config::HISTORY_FILE.get();
        style_path = config::STYLE_PROFILE_FILE.get();
        // The history comes first because the workspace is built on a reference to it.
        history = std::make_unique<core::HistoryManager>(std::chrono::hours(24));
        workspace = std::make_unique<core::WorkspaceState>(stores, *history);
        // Counting the cancel calls lets a test prove that a refused project did not disturb
        // running work.
        workspace->hooks.cancel_runs = [this] { ++cancels; };
        reloading = workspace->reloading.connect([this] { ++closes; });
        dialogs.prompter = &prompter;
        // Both path dialogs return whatever the test last put into the chosen path, and log their
        // arguments as one string so that a single comparison covers title, extension and number
        // of file types.
        dialogs.ask_save_path = [this](const std::string& title, const std::string& extension,
                                       const std::vector<core::FileType>& types) {
            asked.push_back(title + "|" + extension + "|" + std::to_string(types.size()));
            return chosen;
        };
        dialogs.ask_open_path = [this](const std::string& title, const std::vector<core::FileType>& types) {
            asked.push_back(title + "|" + std::to_string(types.size()));
            return chosen;
        };
    }

    void TearDown() override {
        // The workspace goes before the history it refers to, and config is reset last, once
        // neither object is left to use it.
        workspace.reset();
        history.reset();
        config::reset_for_tests();
    }

    // A workspace with a node, an edge, a cabinet entry, a persona, a run and a persona file.
    void fill_workspace() {
        // The last argument fixes the node id. The edge, the run entry and the stored result all
        // refer to node 1 or 2, so the ids cannot be left to chance.
        graph.add_worker("Writer", core::DEFAULT_WORKER_ICON, 5.0, 6.0, std::nullopt, 1);
        graph.add_worker("Editor", core::DEFAULT_WORKER_ICON, 50.0, 6.0, std::nullopt, 2);
        graph.add_connection(1, 2, "right");
        cabinet.set("notes.txt", "na\xC3\xAFve notes");
        config::GLOBAL_STYLE_NAME.set("Poet");
        config::GLOBAL_STYLE_INSTRUCTION.set("Rhyme.");
        workspace->set_log_retention_days(3);
        history->start_new_run("Full Plan");
        history->update_node_start(1, "Writer", "prompt");
        write_text(style_path, R"({"persona": "poet"})");
        // No key of a project file carries run results, so this one serves as a marker that must
        // be gone after a new project or a load.
        results.set(1, "result");
    }

    std::string project_path(const std::string& name) const { return (root / "projects" / name).string(); }

    // Returns the path the file really has: "work" becomes "work.vtq", while a name that already
    // ends in .vtq or .json is kept. The outcome is checked here, so callers use the path straight
    // away.
    std::string save(const std::string& name) {
        chosen = project_path(name);
        EXPECT_EQ(ProjectManager::save_project(*workspace, *history, dialogs), ProjectOutcome::Done);
        return chosen->ends_with(".vtq") || chosen->ends_with(".json") ? *chosen : *chosen + ".vtq";
    }

    ProjectOutcome load(const std::string& path) {
        chosen = path;
        return ProjectManager::load_project(*workspace, *history, dialogs);
    }

    testkit::TempDir tmp{"velmora_project_test_"};
    const fs::path& root = tmp.path();
    std::string state_path, history_path, style_path;
    core::Workspace stores;
    orvex::FileCabinet& cabinet = stores.cabinet();
    core::GraphModel& graph = stores.graph();
    core::RuntimeResults& results = stores.runtime_results();
    // Held by pointer because both can be built only after SetUp has redirected the data
    // directory, and because TearDown must control the order in which they go.
    std::unique_ptr<core::HistoryManager> history;
    std::unique_ptr<core::WorkspaceState> workspace;
    ScriptedPrompter prompter;
    core::ProjectDialogs dialogs;
    // An empty value stands for a dialog that was closed without choosing a file.
    std::optional<std::string> chosen;
    std::vector<std::string> asked;
    int cancels = 0;
    int closes = 0;
    support::Connection reloading;
};

TEST_F(ProjectManagerTest, SavedProjectBundlesTheFilesAndLoadsBack) {
    fill_workspace();
    const std::string path = save("work");  // the default extension is added
    EXPECT_EQ(path, project_path("work.vtq"));
    // The logged string reads as title, default extension and number of file types, here two.
    EXPECT_EQ(asked, std::vector<std::string>{"Save Project As|.vtq|2"});
    EXPECT_EQ(core::project_file_types(),
              (std::vector<core::FileType>{{"Velmora Project", "*.vtq"}, {"JSON", "*.json"}}));
    ASSERT_EQ(prompter.calls().size(), 1u);
    EXPECT_EQ(prompter.calls()[0].title, "Project Saved");
    EXPECT_EQ(prompter.calls()[0].message, "Workflow saved to:\nwork.vtq");

    const std::string project_text = read_text(path);
    const json project = *support::parse_json(project_text);
    EXPECT_EQ(keys_of(project), (std::vector<std::string>{"app_version", "created_at", "orvex_state",
                                                          "orvex_history", "style_profile"}));
    EXPECT_EQ(project["app_version"], "1.1.0");
    // The state file's modification time as a decimal text.
    ASSERT_TRUE(project["created_at"].is_string());
    const std::string created = project["created_at"];
    EXPECT_NE(created.find('.'), std::string::npos) << created;
    // The state file was written moments ago.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stod(created), now, 60.0);
    // The bundle must hold the state exactly as the save wrote it to disk.
    EXPECT_EQ(project["orvex_state"], *support::parse_json(read_text(state_path)));
    EXPECT_EQ(project["orvex_history"].size(), 1u);
    EXPECT_EQ(project["style_profile"], json({{"persona", "poet"}}));
    // Parsing and dumping again with an indent of 2 must give the same text, which fixes the
    // layout and the key order of the file.
    EXPECT_EQ(project_text, support::dump_json(project, 2));

    // Start anew, then load the project back.
    prompter.answer(true);
    // Emptying the workspace first makes the checks after the load meaningful; otherwise the nodes
    // could simply be the old ones. The queued yes answers its confirmation.
    ASSERT_EQ(ProjectManager::new_project(*workspace, *history, dialogs), ProjectOutcome::Done);
    ASSERT_TRUE(graph.nodes().empty());

    ASSERT_EQ(load(path), ProjectOutcome::Done);
    EXPECT_EQ(prompter.calls().back().title, "Project Loaded");
    EXPECT_EQ(prompter.calls().back().message, "Workspace restored successfully.");
    EXPECT_EQ(graph.nodes().size(), 2u);
    EXPECT_EQ(graph.connections().size(), 1u);
    EXPECT_EQ(cabinet.get("notes.txt"), "na\xC3\xAFve notes");
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Poet");
    EXPECT_EQ(workspace->log_retention_days(), 3);
    EXPECT_EQ(history->history_snapshot().size(), 1u);
    EXPECT_FALSE(results.contains(1));
    // The files a load unpacks are written on one line.
    EXPECT_EQ(read_text(state_path), support::dump_json(project["orvex_state"], -1));
    EXPECT_EQ(read_text(history_path), support::dump_json(project["orvex_history"], -1));
    EXPECT_EQ(read_text(style_path), R"({"persona": "poet"})");
}

TEST_F(ProjectManagerTest, CancelledSaveDialogStillWritesStateAndHistory) {
    fill_workspace();
    chosen = std::nullopt;
    EXPECT_EQ(ProjectManager::save_project(*workspace, *history, dialogs), ProjectOutcome::Cancelled);
    EXPECT_TRUE(fs::exists(state_path));
    EXPECT_TRUE(fs::exists(history_path));
    // State and history are written whether or not a path is chosen, but nothing may appear among
    // the projects and no message may be shown.
    EXPECT_TRUE(fs::is_empty(root / "projects"));
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(ProjectManagerTest, ProjectWithoutHistoryOrPersonaDeletesThoseFiles) {
    fill_workspace();
    // Puts the state file on disk; the persona file is already there from the fill. The deletions
    // checked below would prove nothing if the files had not existed.
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    const std::string path = project_path("bare.json");
    // The empty creation time is accepted, and the two absent sections mean "none", not "keep what
    // is there".
    write_text(path, R"({"app_version": "1.1.0", "created_at": "", "orvex_state": {"nodes": []}})");

    ASSERT_EQ(load(path), ProjectOutcome::Done);
    EXPECT_FALSE(fs::exists(history_path));
    EXPECT_FALSE(fs::exists(style_path));
    EXPECT_TRUE(history->history_snapshot().empty());
    // One load announces the reload exactly once.
    EXPECT_EQ(closes, 1);

    // A following save carries neither.
    const json project = *support::parse_json(read_text(save("again")));
    EXPECT_FALSE(project.contains("style_profile"));
}

TEST_F(ProjectManagerTest, OlderProjectsAreSanitisedAndCurrentOnesKeptAsTheyAre) {
    // Each entry tests one rule. Node 1 has text where its data map belongs, the second node has
    // no id, and node 3 is fine but incomplete. Of the edges, 1 to 2 points at a node that does
    // not exist and the last has a single end, so two of the four remain.
    const json state = {{"nodes",
                         {{{"id", 1}, {"data", "broken"}},
                          {{"title", "no id"}},
                          {{"id", 3}, {"title", "Kept"}, {"data", {{"model", "m"}, {"extra", 1}}}}}},
                        {"connections", {{1, 3}, {1, 2}, {3, 1, "top", true}, {1}}},
                        {"view", {{"x", 1}, {"y", 2}, {"scale", 1.0}}}};
    config::MODEL_OPTIONS.set({"first-model", "second"});

    {
        support::LogCapture log;
        // A project without a version counts as 0.0.0 and is therefore older than the current
        // 1.1.0.
        const json migrated = MigrationEngine::migrate(json{{"orvex_state", state}});
        EXPECT_TRUE(log.contains("[Migration] Migrating project from 0.0.0 to 1.1.0..."));
        const json& nodes = migrated["orvex_state"]["nodes"];
        // Three nodes go in and two come out, so index 1 now holds the node with id 3.
        ASSERT_EQ(nodes.size(), 2u);
        // The unusable data text is replaced by a full default map, whose model is the first
        // configured option, and the missing node fields are filled in. Node 3 instead keeps its
        // own model and its unknown key.
        EXPECT_EQ(nodes[0],
                  json({{"id", 1},
                        {"data",
                         {{"model", "first-model"},
                          {"prompt", ""},
                          {"web_search", false},
                          {"batch_config", {{"enabled", false}, {"strategy", "Rows"}, {"threshold", 50}}},
                          {"assigned_files", json::array()}}},
                        {"x", 0},
                        {"y", 0},
                        {"title", "Untitled"},
                        {"icon", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB"},
                        {"status", "idle"}}));
        EXPECT_EQ(nodes[1]["data"]["model"], "m");
        EXPECT_EQ(nodes[1]["data"]["extra"], 1);
        EXPECT_EQ(migrated["orvex_state"]["connections"], json({{1, 3}, {3, 1, "top", true}}));
        EXPECT_EQ(migrated["orvex_state"]["view"], state["view"]);
    }
    {
        support::LogCapture log;
        const json project = {{"app_version", "1.1.0"}, {"orvex_state", state}};
        // At the current version the project comes back unchanged, broken entries included: the
        // version alone decides whether anything is cleaned up.
        EXPECT_EQ(MigrationEngine::migrate(project), project);
        EXPECT_FALSE(log.contains("[Migration]"));
    }
    // A state that is not an object becomes an empty one, so later steps can look up keys in it.
    EXPECT_EQ(MigrationEngine::sanitize_state(json::array()), json::object());

    // Through a load: the edge to the missing node is gone from the canvas.
    const std::string path = project_path("old.vtq");
    // Version 1.0.0 is below 1.1.0, so this load goes through the migration as well.
    write_text(path, support::dump_json(json{{"app_version", "1.0.0"}, {"orvex_state", state}}, 2));
    ASSERT_EQ(load(path), ProjectOutcome::Done);
    EXPECT_EQ(graph.nodes().size(), 2u);
    // The short edge form [1, 3] gains its defaults only when the graph takes it in: the "right"
    // side and false for the flag.
    EXPECT_EQ(graph.connections(),
              (std::vector<core::ConnectionRecord>{{1, 3, "right", false}, {3, 1, "top", true}}));
}

TEST_F(ProjectManagerTest, UnusableProjectChangesNothing) {
    fill_workspace();
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    // The snapshots cover both sides, the files and the live workspace, because a load could fail
    // after touching just one of them.
    const std::string state_before = read_text(state_path);
    const std::string history_before = read_text(history_path);
    const json workspace_before = workspace->build_state();

    // The list runs from broken syntax through valid JSON that is no project to real project keys
    // with a wrong type. The deeply nested project has to stay last, since the check after the
    // loop reads the last message.
    const std::vector<std::string> bad_projects = {
        "{\"app_version\": ",
        "[1, 2]",
        R"({"name": "tool", "version": "2.0.0", "scripts": {"build": "make"}, "dependencies": {}})",
        R"({"created_at": 1712345678.5, "files": {"a": "b"}})",
        "{}",
        R"({"app_version": "1.1.0", "orvex_state": [], "orvex_history": []})",
        R"({"app_version": "1.1.0", "orvex_state": {}, "orvex_history": {"run": 1}})",
        R"({"app_version": "1.1.0", "orvex_state": {}, "orvex_history": [], "style_profile": "x"})",
        // Hostile nesting, refused before anything copies the tree.
        R"({"app_version": "1.1.0", "orvex_state": {"extra": )" + std::string(100000, '[') +
            std::string(100000, ']') + R"(}, "orvex_history": []})",
    };
    for (const auto& bad : bad_projects) {
        SCOPED_TRACE(bad.substr(0, 80));
        const std::string path = project_path("bad.vtq");
        write_text(path, bad);
        // A fresh capture for each project makes sure the trace comes from this load and not from
        // an earlier one.
        support::LogCapture log;
        EXPECT_EQ(load(path), ProjectOutcome::Failed);
        EXPECT_TRUE(log.contains("Load Error Trace: "));
        const auto call = prompter.calls().back();
        EXPECT_EQ(call.kind, ScriptedPrompter::Kind::Error);
        EXPECT_EQ(call.title, "Load Error");
        EXPECT_TRUE(call.message.starts_with("Failed to load project.\nError: ")) << call.message;
        EXPECT_EQ(read_text(state_path), state_before);
        EXPECT_EQ(read_text(history_path), history_before);
        EXPECT_EQ(read_text(style_path), R"({"persona": "poet"})");
        EXPECT_EQ(workspace->build_state(), workspace_before);
        // The project is refused before runs are cancelled, so a bad file does not cost the user a
        // run in progress.
        EXPECT_EQ(cancels, 0);
    }
    EXPECT_NE(prompter.calls().back().message.find("nested deeper than"), std::string::npos);
    EXPECT_EQ(load(project_path("missing.vtq")), ProjectOutcome::Failed);

    // A JSON object that is no project says so.
    const std::string package = project_path("package.json");
    write_text(package, R"({"name": "tool", "version": "2.0.0"})");
    EXPECT_EQ(load(package), ProjectOutcome::Failed);
    EXPECT_EQ(
        prompter.calls().back().message,
        "Failed to load project.\nError: package.json is not a Velmora project: it has none of the keys "
        "app_version, orvex_state, orvex_history and style_profile");
}

TEST_F(ProjectManagerTest, ProjectWithoutStateFileHasAnEmptyCreatedAtAndOldNumbersStillLoad) {
    // The project is built from the files in the data directory, not from the live workspace. No
    // state has been saved yet, so there is no modification time to report and the text stays
    // empty.
    auto project = ProjectManager::build_project();
    ASSERT_TRUE(project);
    EXPECT_EQ((*project)["created_at"], "");

    const std::string path = project_path("old.vtq");
    // The creation time is a number here, while current saves write it as text; both forms must
    // load.
    write_text(path, R"({"app_version": "1.1.0", "created_at": 1712345678.25,
                        "orvex_state": {"nodes": [{"id": 4, "title": "Old"}]}})");
    ASSERT_EQ(load(path), ProjectOutcome::Done);
    EXPECT_EQ(graph.node(4)->title(), "Old");
}

// A malformed item of a project's state is left out; the rest loads, and the
// state file as the project gave it is kept aside before it is replaced.
TEST_F(ProjectManagerTest, ProjectWithAMalformedItemLoadsTheRest) {
    const std::string path = project_path("p.vtq");
    // The version is current, so no migration helps and the loader itself has to cope. It drops
    // the node entry 5, the one-ended edge at index 1 and file "a", whose content is a number. The
    // edge from node 1 to itself is kept, and the "working" status becomes "idle", as no run is
    // behind it.
    write_text(path, R"({"app_version": "1.1.0", "orvex_state": {"nodes": [{"id": 1, "status": "working"}, 5],
                        "connections": [[1, 1], [1]], "files": {"a": 5, "b": "kept"}}})");
    support::LogCapture log;
    ASSERT_EQ(load(path), ProjectOutcome::Done);
    EXPECT_EQ(graph.nodes().size(), 1u);
    EXPECT_EQ(graph.node(1)->status(), "idle");
    EXPECT_EQ(graph.connections().size(), 1u);
    EXPECT_EQ(cabinet.keys(), std::vector<std::string>{"b"});
    EXPECT_TRUE(log.contains("[State Load Warning]: connection entry 1"));
    EXPECT_TRUE(log.contains("[State Load Warning]: file entry \"a\""));

    // Read before the next save, which replaces the file with one that lacks the dropped items.
    const std::string as_loaded = read_text(state_path);
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    std::vector<std::string> kept;
    for (const auto& item : fs::directory_iterator(root / "data")) {
        if (item.path().filename().string().find(".corrupt-") != std::string::npos)
            kept.push_back(read_text(item.path().string()));
    }
    // Exactly one copy is expected, holding the project's state as loaded, so the items left out
    // can still be recovered.
    EXPECT_EQ(kept, std::vector<std::string>{as_loaded});
}

// ---- local files named by a project ------------------------------------------------------

class ProjectLocalFilesTest : public ProjectManagerTest {
  protected:
    // A project whose cabinet links local files: a linked source with
    // auto-refresh, one without, a Drive link with auto-refresh and media.
    std::string write_project(int media_count) {
        // Just the first link and the media entries call for a question: "manual" lacks the
        // auto-refresh mark, and the "drive" link does not name a local path.
        json files = json::object();
        files["linked"] =
            "<SourceFile>text</SourceFile>\n<SourcePath>/home/u/notes.txt</SourcePath>\n"
            "<AutoRefresh>True</AutoRefresh>";
        files["manual"] = "<SourceFile>text</SourceFile>\n<SourcePath>/home/u/manual.txt</SourcePath>";
        files["drive"] =
            "<SourceFile>text</SourceFile>\n<SourcePath>gdrive://abc|text/plain</SourcePath>\n"
            "<AutoRefresh>True</AutoRefresh>";
        for (int i = 0; i < media_count; ++i) files["pic" + std::to_string(i)] = media(i);
        const std::string path = project_path("links.vtq");
        write_text(path,
                   support::dump_json(json{{"app_version", "1.1.0"}, {"orvex_state", {{"files", files}}}}));
        return path;
    }
    // The project writer and the checks share this helper, so a path in the message can be
    // compared exactly.
    static std::string media_path(int i) { return "/home/u/pic" + std::to_string(i) + ".png"; }
    static std::string media(int i) {
        return "<SourceMedia type='image/png' path='" + media_path(i) + "' />";
    }
    bool auto_refresh(const std::string& key) const {
        return orvex::ContentAnalyzer::get_auto_refresh_status(cabinet.get(key).value_or(""));
    }
};

TEST_F(ProjectLocalFilesTest, OneQuestionListsTheFilesAndNoLeavesThemUnread) {
    const std::string path = write_project(12);
    prompter.answer(false);
    ASSERT_EQ(load(path), ProjectOutcome::Done);

    const auto questions = prompter.calls_of(ScriptedPrompter::Kind::Question);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Project Reads Local Files");
    const std::string& message = questions[0].message;
    // One linked file and twelve pictures make 13 paths. Ten are listed, notes.txt and pic0 to
    // pic8, which leaves pic9 to pic11 as the "3 more".
    EXPECT_NE(message.find("/home/u/notes.txt\n"), std::string::npos) << message;
    EXPECT_NE(message.find(media_path(8) + "\n"), std::string::npos) << message;
    EXPECT_EQ(message.find(media_path(9)), std::string::npos) << message;  // ten paths listed
    EXPECT_NE(message.find("and 3 more"), std::string::npos) << message;
    EXPECT_EQ(message.find("manual.txt"), std::string::npos) << message;
    EXPECT_EQ(message.find("gdrive"), std::string::npos) << message;
    EXPECT_EQ(prompter.calls().back().title, "Project Loaded");

    // A no switches off the automatic refresh but keeps the source path, so the entry still shows
    // where its text came from. The Drive link is untouched.
    EXPECT_FALSE(auto_refresh("linked"));
    EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(*cabinet.get("linked")), "/home/u/notes.txt");
    EXPECT_TRUE(auto_refresh("drive"));
    for (int i = 0; i < 12; ++i) {
        // The media entries keep their text; what the refusal withholds is the registration of
        // their paths.
        EXPECT_EQ(cabinet.get("pic" + std::to_string(i)), media(i));
        EXPECT_FALSE(cabinet.has_media_path(media_path(i)));
    }

    // The refusal outlives a restart and travels with a saved project.
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    // Reloading from the file just saved stands in for a restart: the refusal must come from disk,
    // not from memory.
    workspace->reload_workspace();
    EXPECT_FALSE(cabinet.has_media_path(media_path(0)));
    const std::string again = save("again");
    prompter.answer(true);
    ASSERT_EQ(load(again), ProjectOutcome::Done);
    // The prompter keeps its whole call history, so a count of 1 is the question of the first
    // load. The queued yes would have registered the media had a second question come up.
    EXPECT_EQ(prompter.calls_of(ScriptedPrompter::Kind::Question).size(), 1u);  // nothing left to ask
    EXPECT_FALSE(cabinet.has_media_path(media_path(0)));
}

TEST_F(ProjectLocalFilesTest, YesKeepsTheLinksAndMedia) {
    prompter.answer(true);
    ASSERT_EQ(load(write_project(1)), ProjectOutcome::Done);
    const auto questions = prompter.calls_of(ScriptedPrompter::Kind::Question);
    ASSERT_EQ(questions.size(), 1u);
    // Two paths fit into the list of ten, so there is no line about further files.
    EXPECT_EQ(questions[0].message.find("more"), std::string::npos);
    EXPECT_TRUE(auto_refresh("linked"));
    EXPECT_TRUE(cabinet.has_media_path(media_path(0)));
    // The state file names refused paths only after a refusal; a yes leaves no such key behind.
    EXPECT_FALSE(testkit::read_json(state_path).contains("refused_media_paths"));
}

TEST_F(ProjectLocalFilesTest, WithoutLocalFilesNothingIsAskedAndWithoutAPrompterNothingIsRead) {
    // This entry has source text but no source path, so there is no file to read and nothing to
    // ask.
    const std::string plain = project_path("plain.vtq");
    write_text(plain,
               R"({"app_version": "1.1.0", "orvex_state": {"files": {"a": "<SourceFile>x</SourceFile>"}}})");
    ASSERT_EQ(load(plain), ProjectOutcome::Done);
    EXPECT_TRUE(prompter.calls_of(ScriptedPrompter::Kind::Question).empty());

    std::string error;
    // This entry point takes no dialogs, so nobody can agree to the reading. The load succeeds,
    // but it treats the local files as if the answer had been no.
    ASSERT_TRUE(ProjectManager::load_project_file(write_project(1), *workspace, *history, &error)) << error;
    EXPECT_FALSE(auto_refresh("linked"));
    EXPECT_FALSE(cabinet.has_media_path(media_path(0)));
}

TEST_F(ProjectManagerTest, FailedHistoryWritePutsTheOtherFilesBack) {
    write_text(state_path, R"({"nodes": []})");
    // A directory at this path makes writing a file there fail.
    fs::create_directories(history_path);  // the history cannot be written
    const std::string path = project_path("p.vtq");
    write_text(path, R"({"app_version": "1.1.0", "orvex_state": {"files": {"k": "v"}}, "orvex_history": [],
                        "style_profile": {"persona": "new"}})");
    EXPECT_EQ(load(path), ProjectOutcome::Failed);
    EXPECT_EQ(read_text(state_path), R"({"nodes": []})");
    // There was no persona file before the load, so putting things back means removing the new
    // one, while the state file gets its old text again.
    EXPECT_FALSE(fs::exists(style_path));
    // The project's entry "k" must not reach the cabinet, as the live workspace is refreshed only
    // once the files are in place.
    EXPECT_EQ(cabinet.size(), 0u);
}

TEST_F(ProjectManagerTest, NewProjectEmptiesTheWorkspaceAfterAYes) {
    fill_workspace();
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    const json safety = {{"HARM_CATEGORY_HARASSMENT", "BLOCK_ONLY_HIGH"}};
    // Set to a value of its own so that the end of the test can tell whether a new project keeps
    // it.
    workspace->set_global_safety_settings(safety);

    prompter.answer(false);
    EXPECT_EQ(ProjectManager::new_project(*workspace, *history, dialogs), ProjectOutcome::Cancelled);
    EXPECT_EQ(prompter.calls()[0].title, "New Project");
    EXPECT_EQ(prompter.calls()[0].message,
              "This will clear the current workspace.\nUnsaved changes will be lost.\nContinue?");
    EXPECT_EQ(graph.nodes().size(), 2u);
    EXPECT_TRUE(fs::exists(state_path));

    prompter.answer(true);
    // Taken just before the accepted call, so that the advance checked at the end belongs to it
    // and not to the setup.
    const auto generation = workspace->generation()->current();
    EXPECT_EQ(ProjectManager::new_project(*workspace, *history, dialogs), ProjectOutcome::Done);
    EXPECT_EQ(prompter.count(), 2u);  // no message follows
    EXPECT_FALSE(fs::exists(state_path));
    EXPECT_FALSE(fs::exists(style_path));
    // The history file is rewritten as an empty list, unlike the state and persona files, which
    // are removed.
    EXPECT_EQ(support::parse_json(read_text(history_path)), json::array());
    EXPECT_TRUE(graph.nodes().empty());
    EXPECT_EQ(cabinet.size(), 0u);
    EXPECT_FALSE(results.contains(1));
    EXPECT_EQ(config::GLOBAL_STYLE_NAME.get(), "Default (Neutral)");
    // Safety settings and log retention belong to the user rather than to the project, so they
    // survive while the style returns to its default.
    EXPECT_EQ(workspace->global_safety_settings(), safety);
    EXPECT_EQ(workspace->log_retention_days(), 3);
    // At least one, because the number of cancel calls during a clear is not part of the contract.
    EXPECT_GE(cancels, 1);
    EXPECT_GT(workspace->generation()->current(), generation);
}

TEST_F(ProjectManagerTest, UnreadableFilesAreMovedAsideNotDeleted) {
    write_text(state_path, "{broken state");
    write_text(style_path, "{broken style");
    prompter.answer(true);
    ASSERT_EQ(ProjectManager::new_project(*workspace, *history, dialogs), ProjectOutcome::Done);
    std::vector<std::string> kept;
    for (const auto& item : fs::directory_iterator(root / "data")) {
        if (item.path().filename().string().find(".corrupt-") != std::string::npos)
            kept.push_back(read_text(item.path().string()));
    }
    // Directory iteration has no fixed order, so the contents are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{broken state", "{broken style"}));
}

TEST_F(ProjectManagerTest, RunsAreCancelledBeforeALoadReplacesTheFiles) {
    fill_workspace();
    ASSERT_TRUE(workspace->save_current_state_to_disk());
    const std::string path = project_path("p.vtq");
    write_text(path, R"({"app_version": "1.1.0", "orvex_state": {"nodes": [{"id": 1, "title": "New"}]}})");
    const std::string state_before = read_text(state_path);
    std::vector<std::string> seen_at_cancel;
    // Replaces the counting hook with one that reads the state file at the moment of cancelling,
    // which shows whether the old file was still in place then.
    workspace->hooks.cancel_runs = [&] { seen_at_cancel.push_back(read_text(state_path)); };
    // Stands for the generation a run noted when it started. The load must move past it, so that a
    // late write under the old number is turned away.
    const auto run_generation = workspace->generation()->current();

    ASSERT_EQ(load(path), ProjectOutcome::Done);
    ASSERT_FALSE(seen_at_cancel.empty());
    // The first call is the one that matters: a cancel after the files were swapped would see the
    // new state here.
    EXPECT_EQ(seen_at_cancel.front(), state_before);
    // A result the old run delivers now does not land on node 1 of the new project.
    EXPECT_FALSE(workspace->generation()->write_if_current(run_generation, [&] { results.set(1, "late"); }));
    EXPECT_FALSE(results.contains(1));
    EXPECT_EQ(graph.node(1)->title(), "New");
}

}  // namespace
