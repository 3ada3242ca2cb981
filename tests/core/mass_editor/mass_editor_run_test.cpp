/*
 * Checks a mass edit run from its tasks to its closing summary, with a scripted router answering
 * in place of a model. The run finds each task's anchor in the body and sends one request; the
 * reply becomes a pending edit in the returned batch or goes out at once through the note hook.
 * Edits are applied after the run, so the summary needs the number that succeeded as a separate
 * argument. Further tests cover the order and relocation of edits, the skipping of tasks already
 * applied, and the state file that keeps a setup per document.
 */
#include "core/mass_editor/mass_editor_run.h"

#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace core::mass_editor;
using support::json;

// Builds a task with the fixed model "m", so no test depends on how a default model is chosen. An
// empty `pane` keeps the default pane of the task type.
MassEditTask task_of(const std::string& type, const std::string& guidance, const std::string& anchor,
                     const std::string& pane = "") {
    MassEditTask task = default_manual_task(type);
    task.guidance = guidance;
    task.anchor_quote = anchor;
    task.model = "m";
    if (!pane.empty()) task.output_pane = pane;
    return task;
}

// Keeps copies of the strings passed to the note hook, so they can be compared after the run has
// returned.
struct Note {
    core::writer::NoteKind kind;
    std::string action, passage, start, end, reply;
};

// Collects what a run reports. The hooks made here point back to this object, so it must stay in
// place and outlive every run that uses them. Stop flag and applied tasks are not set; a test that
// needs them adds them to the returned hooks.
struct Recorded {
    std::vector<std::string> log;
    std::vector<std::pair<size_t, size_t>> progress;
    std::vector<Note> notes;
    RunHooks hooks() {
        RunHooks h;
        h.log = [this](const std::string& line) { log.push_back(line); };
        h.progress = [this](size_t done, size_t total) { progress.emplace_back(done, total); };
        h.file_note = [this](core::writer::NoteKind kind, const std::string& action,
                             const std::string& passage, const std::string& start, const std::string& end,
                             const std::string& reply) {
            notes.push_back({kind, action, passage, start, end, reply});
        };
        return h;
    }
};

const std::string BODY =
    "Title line\nThe first paragraph talks about the weather today.\n"
    "A second paragraph lists three sources of error.\n";

// The seven tasks take every way out of a run: one edit, one comment, one research result, two
// failures, one empty anchor and one anchor not found. Replies are queued in task order, and only
// the first five tasks reach the router, so five replies are enough.
TEST(MassEditorRun, EachTaskIsLoggedRoutedAndCounted) {
    fakes::ScriptedRouter router;
    router.push_reply("  Rewritten first.  ");
    router.push_failure("quota exceeded");
    router.push_reply("   ");
    router.push_reply("A note on the sources.");
    router.push_reply("Found three papers.");
    const std::vector<MassEditTask> tasks = {
        task_of("Edit", "Make it vivid", "the weather today"),
        task_of("Edit", "Fails", "the weather today"),
        task_of("Edit", "Empty", "the weather today"),
        task_of("Tone", "Tone it", "three sources of error"),
        task_of("Research", "Look up", "three sources of error"),
        task_of("Edit", "No anchor", ""),
        task_of("Edit", "Gone", "a passage that this document never had in it"),
    };
    Recorded seen;
    const RunResult result =
        run_mass_tasks(tasks, BODY, router, core::writer::default_templates(), seen.hooks());

    EXPECT_EQ(
        seen.log,
        (std::vector<std::string>{
            "Task 1/7: Edit \u2192 Edit, 1 call.", "Task 1 done.", "Task 2/7: Edit \u2192 Edit, 1 call.",
            "Error on task 2: quota exceeded", "Task 3/7: Edit \u2192 Edit, 1 call.",
            "Error on task 3: The model returned no text.", "Task 4/7: Tone \u2192 Comment, 1 call.",
            "Task 4 done.", "Task 5/7: Research \u2192 Research, 1 call.", "Task 5 done.",
            "Task 6: No document anchor; skipping.", "Task 7: Could not find anchor in document; skipping."}))
        << "the end of the run is told once its edits are applied";
    // Progress moves on for skipped and failed tasks as well, so it reaches 7 of 7 although only
    // five calls were made.
    ASSERT_EQ(seen.progress.size(), 7u);
    EXPECT_EQ(seen.progress.back(), (std::pair<size_t, size_t>{7, 7}));

    ASSERT_EQ(result.batch.size(), 1u) << "failed and empty replies are never applied";
    EXPECT_EQ(result.batch[0].before, "the weather today");
    // The blanks around the reply are trimmed before it becomes the replacement; a reply of blanks
    // alone, as for task 3, counts as a failure.
    EXPECT_EQ(result.batch[0].after, "Rewritten first.");
    // BODY is plain ASCII, so the byte position from find equals the character offset.
    EXPECT_EQ(result.batch[0].orig_start_off, BODY.find("the weather today"));
    EXPECT_EQ(result.comments, 1u);
    EXPECT_EQ(result.research, 1u);
    ASSERT_EQ(seen.notes.size(), 2u);
    EXPECT_EQ(seen.notes[0].kind, core::writer::NoteKind::Comment);
    EXPECT_EQ(seen.notes[0].start, "3.25");
    EXPECT_EQ(seen.notes[0].end, "3.47");
    EXPECT_EQ(seen.notes[1].kind, core::writer::NoteKind::Research);
    EXPECT_EQ(seen.notes[1].reply, "Found three papers.");
    EXPECT_EQ(router.generate_calls().size(), 5u);
    EXPECT_EQ(result.total, 7u);
    // The thrown error and the empty reply both count here, while the two anchor problems have
    // counters of their own. Together with the one edit, comment and research result they add up
    // to the seven tasks.
    EXPECT_EQ(result.failed, 2u);
    EXPECT_EQ(result.no_anchor, 1u);
    EXPECT_EQ(result.anchor_not_found, 1u);
}

// The end of a run says what was applied, skipped and failed; only a run in
// which every task was applied says it is complete.
TEST(MassEditorRun, SummaryOfARunsEnd) {
    auto result_of = [](size_t total, size_t edits, size_t comments, size_t research, size_t no_anchor,
                        size_t not_found, size_t failed) {
        RunResult r;
        r.total = total;
        // Only the size of the batch matters to the summary, so every edit is the same filler.
        r.batch.resize(edits, PendingEdit{0, "before", "after", "Edit"});
        r.comments = comments;
        r.research = research;
        r.no_anchor = no_anchor;
        r.anchor_not_found = not_found;
        r.failed = failed;
        return r;
    };
    struct Case {
        const char* name;
        RunResult result;
        size_t edits_applied;
        RunEnd end;
        std::vector<std::string> lines;
        std::string review;
    };
    // In each case the batch, notes, skips and failures add up to the total. An edit is lost when
    // the batch is larger than `edits_applied`: with two edits, one applied and two tasks skipped,
    // 3 of 4 are not applied. Kinds with a count of zero are left out of the brackets, and nouns
    // follow their numbers.
    const Case cases[] = {
        {"every task applied",
         result_of(4, 2, 1, 1, 0, 0, 0),
         2,
         RunEnd::AllApplied,
         {"Applied: 4 of 4 tasks (2 edits, 1 comment, 1 research result).",
          "Run complete: every task applied."},
         "Last run: 4 of 4 tasks applied."},
        {"skipped without anchors and failed calls",
         result_of(5, 0, 0, 0, 2, 0, 3),
         0,
         RunEnd::NothingApplied,
         {"Applied: 0 of 5 tasks.", "Skipped: 2 (2 without a document anchor).", "Failed: 3 model calls.",
          "Run ended: nothing applied."},
         "Last run: 0 of 5 tasks applied; 2 skipped (2 without a document anchor); 3 failed."},
        {"anchors not found",
         result_of(4, 1, 0, 0, 0, 3, 0),
         1,
         RunEnd::PartlyApplied,
         {"Applied: 1 of 4 tasks (1 edit).", "Skipped: 3 (3 anchor not found).",
          "Run ended: 3 of 4 tasks not applied."},
         "Last run: 1 of 4 tasks applied; 3 skipped (3 anchor not found)."},
        {"both kinds of skip, an edit lost",
         result_of(4, 2, 0, 0, 1, 1, 0),
         1,
         RunEnd::PartlyApplied,
         {"Applied: 1 of 4 tasks (1 edit).", "Skipped: 2 (1 without a document anchor, 1 anchor not found).",
          "Not applied: 1 edit whose passage had changed before the run ended.",
          "Run ended: 3 of 4 tasks not applied."},
         "Last run: 1 of 4 tasks applied; 2 skipped (1 without a document anchor, 1 anchor not found); 1 "
         "edit "
         "lost (passage changed)."},
        {"one failed call",
         result_of(1, 0, 0, 0, 0, 0, 1),
         0,
         RunEnd::NothingApplied,
         {"Applied: 0 of 1 task.", "Failed: 1 model call.", "Run ended: nothing applied."},
         "Last run: 0 of 1 task applied; 1 failed."},
        {"stopped, a task already applied",
         [&] {
             // Five tasks: one edit, one already applied and three not started. The last two kinds
             // are both reported as skipped, which makes four.
             RunResult r = result_of(5, 1, 0, 0, 0, 0, 0);
             r.already_applied = 1;
             r.not_started = 3;
             r.stopped = true;
             return r;
         }(),
         1,
         RunEnd::PartlyApplied,
         {"Applied: 1 of 5 tasks (1 edit).",
          "Skipped: 4 (1 already applied to this text, 3 not started: the run was stopped).",
          "Run ended: 4 of 5 tasks not applied."},
         "Last run: 1 of 5 tasks applied; 4 skipped (1 already applied to this text, 3 not started: the run "
         "was stopped)."},
        {"no tasks",
         result_of(0, 0, 0, 0, 0, 0, 0),
         0,
         RunEnd::NothingApplied,
         {"Run ended: no task ran."},
         "Last run: no task ran."},
    };
    // An empty run must end as NothingApplied, though 0 of 0 tasks could also pass for all of
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunSummary summary = summarize_run(c.result, c.edits_applied);
        EXPECT_EQ(summary.end, c.end);
        EXPECT_EQ(summary.lines, c.lines);
        EXPECT_EQ(summary.review, c.review);
    }
}

TEST(MassEditorRun, RequestTextsAndTheSearchTool) {
    core::writer::TaskMap templates = core::writer::default_templates();
    templates["Own"] = json{{"system", "Be brief."}, {"user_tpl", "<{{selection}}> / {{guidance}}"}};
    // Replaces the built-in entry by one without a user template. A task type with no template of
    // its own falls back to this system text, and its message is then the passage, an empty line
    // and the guidance.
    templates["Custom"] = json{{"system", "Custom system."}};
    struct Case {
        MassEditTask task;
        std::string system;
        std::string user;
        bool tool;
    };
    // An empty `user` means the message is not compared. The search tool needs both the Research
    // type and the Research pane: moving the task to "Comment" turns it off, and "Simplify" does
    // not get it though its default pane is Research.
    const Case cases[] = {
        {task_of("Own", "shorter", "x"), "Be brief.", "<passage> / shorter", false},
        {task_of("Nameless", "g", "x"), "Custom system.", "passage\n\ng", false},
        {task_of("Research", "g", "x"), core::writer::run_system(&templates["Research"]), "", true},
        {task_of("Research", "g", "x", "Comment"), core::writer::run_system(&templates["Research"]), "",
         false},
        {task_of("Simplify", "g", "x"), core::writer::run_system(&templates["Simplify"]), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task.task_type + " " + c.task.output_pane);
        const auto request = build_task_request(c.task, "passage", templates);
        EXPECT_EQ(request.system, c.system);
        if (!c.user.empty()) {
            EXPECT_EQ(request.user_message, c.user);
        }
        EXPECT_EQ(request.web_search, c.tool);
        EXPECT_EQ(request.model, "m");
    }
    // The same Research task that gets the tool with model "m" loses it here; only the model name
    // differs.
    MassEditTask local = task_of("Research", "g", "x");
    local.model = "Local: llama3";
    EXPECT_FALSE(build_task_request(local, "passage", templates).web_search)
        << "a local model gets the texts only";
}

TEST(MassEditorRun, StopEndsTheRunBeforeItsNextTask) {
    fakes::ScriptedRouter router;
    // The run sees the flag through a pointer, so it is declared before the hooks and outlives the
    // call.
    std::atomic<bool> stop{false};
    Recorded seen;
    RunHooks hooks = seen.hooks();
    hooks.stop = &stop;
    // Replaces the recording hook, so `seen` keeps only the log here. Setting the flag when the
    // first task is reported done lets that task finish and stops the run before the second.
    hooks.progress = [&](size_t done, size_t) {
        if (done == 1) stop = true;
    };
    const auto result = run_mass_tasks({task_of("Edit", "a", "weather"), task_of("Edit", "b", "weather")},
                                       BODY, router, core::writer::default_templates(), hooks);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.not_started, 1u);
    EXPECT_EQ(router.generate_calls().size(), 1u);
    EXPECT_EQ(seen.log.back(), "Task 1 done.") << "no completion line after a stop";
    EXPECT_EQ(summarize_run(result, 1).skipped, 1u) << "the task not started counts as skipped";
}

// A task whose result a run left in the text is not applied again to that
// text; the same task over a text changed since, and other tasks, run.
TEST(MassEditorRun, ATaskAlreadyAppliedToThisTextIsSkipped) {
    const MassEditTask edit = task_of("Edit", "a", "weather");
    const MassEditTask note = task_of("Tone", "t", "three sources", "Comment");
    const MassEditTask other = task_of("Edit", "b", "weather");
    // Both tasks are recorded against the revision of BODY, so a match needs the same task and the
    // same text. `other` has the anchor and type of `edit` and differs only in its guidance, which
    // is enough to make it a new task.
    AppliedTasks applied;
    applied.record({edit, note}, AppliedTasks::revision_of(BODY));

    fakes::ScriptedRouter router;
    // One reply is enough, since the two recorded tasks are skipped before any call.
    router.push_reply("fresh");
    Recorded seen;
    RunHooks hooks = seen.hooks();
    hooks.applied = &applied;
    const RunResult result =
        run_mass_tasks({edit, note, other}, BODY, router, core::writer::default_templates(), hooks);
    EXPECT_EQ(result.already_applied, 2u);
    EXPECT_EQ(router.generate_calls().size(), 1u) << "only the new task calls the model";
    EXPECT_EQ(seen.log[0], "Task 1: Already applied to this text; skipping.");
    ASSERT_EQ(result.batch.size(), 1u);
    // Names the tasks behind the edits in the batch, so the skipped ones do not appear in it.
    EXPECT_EQ(result.edit_tasks, std::vector<MassEditTask>{other});
    EXPECT_EQ(summarize_run(result, 1).skipped, 2u);

    // The text changed since: the task is run there.
    fakes::ScriptedRouter again;
    again.push_reply("x");
    RunHooks again_hooks;
    again_hooks.applied = &applied;
    // The added line leaves the anchor where it was; the changed revision alone makes the task run
    // again.
    const RunResult changed =
        run_mass_tasks({edit}, BODY + "More.\n", again, core::writer::default_templates(), again_hooks);
    EXPECT_EQ(changed.already_applied, 0u);
    EXPECT_EQ(again.generate_calls().size(), 1u);
}

TEST(MassEditorApply, OrderAndRelocationNearestTheOriginalPlace) {
    // Edits are applied from the end of the text backwards, since a replacement of another length
    // shifts only what comes after it. Edits at the same offset keep their order in the batch:
    // offset 40 comes first, then the two at offset 5 as "1" and "3".
    std::vector<PendingEdit> batch = {{5, "a", "1", "Edit"}, {40, "b", "2", "Edit"}, {5, "c", "3", "Edit"}};
    const auto ordered = applying_order(batch);
    EXPECT_EQ(ordered[0].after, "2");
    EXPECT_EQ(ordered[1].after, "1");
    EXPECT_EQ(ordered[2].after, "3");

    const std::u32string text = U"xx word yy word zz word";
    //                            0123456789012345678901234
    EXPECT_EQ(relocate(text, U"word", 3), 3u);
    EXPECT_EQ(relocate(text, U"word", 13), 11u) << "two away before beats four after";
    // From 17 the word at 19 is two characters away and the one at 11 is six, so the later one
    // wins.
    EXPECT_EQ(relocate(text, U"word", 17), 19u);
    // An original place beyond the end of the text is accepted and leads to the last occurrence.
    EXPECT_EQ(relocate(text, U"word", 999), 19u);
    EXPECT_EQ(relocate(text, U"gone", 3), std::nullopt);
    EXPECT_EQ(relocate(text, U"", 3), std::nullopt);

    // In a long text, occurrences near and far from the original place.
    struct Case {
        const char* name;
        std::vector<size_t> places;  // where "needle" is put in the filler
        size_t orig;
        std::optional<size_t> found;
    };
    // Distance is measured between start positions: from 50000, places 40000 and 60000 are both
    // 10000 away and the earlier wins, while 59999 is one nearer and beats it. A needle at 49997
    // also covers the original place and must still be found from its start.
    const Case cases[] = {
        {"far ahead, nothing before", {90000}, 10, 90000},
        {"far behind, nothing after", {7}, 150000, 7},
        {"straddling the original place", {49997}, 50000, 49997},
        {"a tie goes to the earlier", {40000, 60000}, 50000, 40000},
        {"one nearer after", {40000, 59999}, 50000, 59999},
        {"near before, far after", {49000, 120000}, 50000, 49000},
        {"the first after a run of earlier ones", {1000, 2000, 3000, 52000}, 50000, 52000},
        {"beyond the end of the text", {0, 150000}, 999999, 150000},
        {"nowhere", {}, 5000, std::nullopt},
    };
    for (const Case& c : cases) {
        std::u32string filler(200000, U'.');
        // Replaces six characters by six, so the text keeps its length and the places put in later
        // stay valid.
        for (size_t place : c.places) filler.replace(place, 6, U"needle");
        EXPECT_EQ(relocate(filler, U"needle", c.orig), c.found) << c.name;
    }
}

// Starts from a file that is not valid JSON: loading gives an empty object instead of failing, and
// storing works afterwards. Two setups are then stored, one with manual tasks and one with a
// table, to check that the second does not push out the first.
TEST(MassEditorStateFile, SetupPerDocumentAndADamagedFileMovedAside) {
    testkit::TempDir tmp("mass_state");
    const std::string path = tmp.write("mass_editor_state.json", "{not json");
    MassEditorState state(path);
    EXPECT_EQ(state.load(), json::object());

    MassEditorSetup manual;
    manual.file_key = "Doc \u00e9";
    manual.use_table = false;
    manual.manual_tasks = std::vector<MassEditTask>{task_of("Tone", "g", "q")};
    ASSERT_TRUE(state.store(manual));
    MassEditorSetup table;
    table.file_key = "Other";
    table.table_datasource_key = "Tasks";
    table.column_mapping = {{"guidance", "text"}, {"task_type", "(default)"}};
    ASSERT_TRUE(state.store(table));

    // The name is matched by its beginning only, as the rest of the suffix is left open. Exactly
    // one copy is expected, so the second store must not move a good file aside.
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        if (entry.path().filename().string().starts_with("mass_editor_state.json.corrupt-")) ++aside;
    EXPECT_EQ(aside, 1u);

    const std::string written = *support::read_file(path);
    // The file is written in ASCII, with é as an escape, an indent of two spaces a level and
    // file_key as the first key of the setup.
    EXPECT_NE(written.find("\"Doc \\u00e9\": {\n    \"file_key\""), std::string::npos) << written;
    const json map = *support::parse_json(written);
    // Two kinds of unset value are told apart: manual tasks that were never set leave no key at
    // all, while an unset table key is written as null.
    EXPECT_FALSE(map["Other"].contains("manual_tasks"));
    EXPECT_EQ(map["Other"]["global_defaults"], (json{{"task_type", "Edit"},
                                                     {"model", ""},
                                                     {"apply_method", "inline_doc"},
                                                     {"ai_provider", "google"}}));
    EXPECT_TRUE(map["Doc \u00e9"]["table_datasource_key"].is_null());

    // A second object on the same path has to get everything from the file, so nothing kept in
    // memory by the first can hide a writing error.
    MassEditorState again(path);
    // The lookup uses the real character: parsing turns the escape in the file back into é, so the
    // key matches.
    const auto back = again.setup_of("Doc \u00e9");
    // Checks the setup and its task list before either is read through the optional.
    ASSERT_TRUE(back && back->manual_tasks);
    EXPECT_FALSE(back->use_table);
    EXPECT_EQ(*back->manual_tasks, manual.manual_tasks);
    const auto other = again.setup_of("Other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->table_datasource_key, "Tasks");
    EXPECT_EQ(other->column_mapping, table.column_mapping);
    // A document that was never stored gives no setup, rather than one filled with defaults.
    EXPECT_FALSE(again.setup_of("Unknown"));
}

}  // namespace
