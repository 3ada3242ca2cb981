#pragma once

#include "core/mass_editor/mass_edit_tasks.h"
#include "core/writer/task_run.h"
#include "core/writer/task_templates.h"
#include "core/writer/writer_records.h"
#include "orvex_engine/agents/model_router.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Mass Editor's setup file and its run: the model call of each task, the
// results for the panes and the edits that wait for the end of the run.
namespace core::mass_editor {

inline constexpr const char* MASS_EDITOR_STATE_FILE = "mass_editor_state.json";

// `MassEditorSetup`: what a document's wizard last used.
struct MassEditorSetup {
    std::string file_key;
    std::optional<std::string> table_datasource_key;
    bool use_table = true;
    ColumnMapping column_mapping;
    std::optional<GlobalDefaults> global_defaults;          // none: the wizard's current ones
    std::optional<std::vector<MassEditTask>> manual_tasks;  // none: key missing
};
support::json to_json(const MassEditorSetup& setup);
MassEditorSetup setup_from_json(const support::json& value);

// The setup file: file_key to setup. A missing or damaged file reads as an
// empty map; a damaged one is moved aside by the next save.
class MassEditorState {
  public:
    explicit MassEditorState(std::string path);
    // In the default data folder.
    static std::string default_path();
    const std::string& path() const { return file; }

    // `_load_mass_editor_state`: the whole map.
    support::json load();
    std::optional<MassEditorSetup> setup_of(const std::string& file_key);
    // `_save_mass_editor_state`: the whole map; false when the write failed.
    bool save(const support::json& map);
    // `_save_state`'s file part: this setup under its key, the rest kept.
    bool store(const MassEditorSetup& setup);

  private:
    std::string file;
    bool damaged = false;
};

// ---- one task's model call -------------------------------------------------------------

// The writer's request of a task run for one Mass Editor task: the template of
// the task type, else "Custom", else none; its run-time system text and its
// user template filled with the passage and the guidance; the search tool for
// a web-search task whose pane is "Research" (never for a local model).
core::writer::TaskRequest build_task_request(const MassEditTask& task, const std::string& passage,
                                             const core::writer::TaskMap& templates);

// `PendingEdit`.
struct PendingEdit {
    size_t orig_start_off = 0;  // code points, in the run's snapshot
    std::string before;
    std::string after;
    std::string task_type;
};

// What runs have applied to a document, task by task: a task is known with
// the text its result left behind, so a later run over that same text passes
// it over instead of applying it a second time. A text changed since (by the
// user, by another task) is another text. Not thread-safe; a run reads a copy.
class AppliedTasks {
  public:
    // The text's revision: its digest.
    static std::string revision_of(std::string_view text);
    // Whether task's result is already in the text of this revision.
    bool applied(const MassEditTask& task, const std::string& revision) const;
    // These tasks' results are in the text of this revision (the text a run left).
    void record(const std::vector<MassEditTask>& tasks, const std::string& revision);

  private:
    std::vector<std::pair<std::string, std::string>> entries;  // task id, revision
};

// What the run hands to the window. Every hook is called on the run's thread.
struct RunHooks {
    std::function<void(const std::string& line)> log;
    std::function<void(size_t done, size_t total)> progress;
    // A comment or research result: action, passage, start and end ("line.col"), reply.
    std::function<void(core::writer::NoteKind, const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&)>
        file_note;
    // Set when the program closes: the run ends before its next task, the
    // tasks not started counted as skipped.
    const std::atomic<bool>* stop = nullptr;
    // Set by the user's Stop: the same end of the run, whose results are then applied.
    const std::atomic<bool>* halt = nullptr;
    // What earlier runs applied; a task applied to the snapshot's text is skipped.
    const AppliedTasks* applied = nullptr;
};

struct RunResult {
    std::vector<PendingEdit> batch;
    size_t comments = 0;
    size_t research = 0;
    size_t total = 0;             // the tasks of the run's list
    size_t no_anchor = 0;         // skipped: the task has no anchor
    size_t anchor_not_found = 0;  // skipped: its anchor is not in the document
    size_t failed = 0;            // its model call failed
    size_t already_applied = 0;   // skipped: applied to this text by an earlier run
    size_t not_started = 0;       // skipped: the run was stopped before them
    bool stopped = false;
    // The tasks whose results came back, by where they go: edits wait for the
    // run's end, comments and research results are filed at once.
    std::vector<MassEditTask> edit_tasks;
    std::vector<MassEditTask> note_tasks;
};

// `_run_tasks` after the task list is made: one call per task, in order. The
// end of the run is told by summarize_run, once its edits are applied.
RunResult run_mass_tasks(const std::vector<MassEditTask>& tasks, const std::string& snapshot,
                         const orvex::ModelRouter& router, const core::writer::TaskMap& templates,
                         const RunHooks& hooks);

// How a run ended, for its progress bar.
enum class RunEnd {
    AllApplied,      // every task's result is in the text or in a pane
    PartlyApplied,   // some are; the others were skipped, failed or lost
    NothingApplied,  // none is, a run without tasks included
};

// The one account of a run's end, for the log's last lines, the progress
// bar and the review page. A task counts as applied when its edit went into
// the text or its comment or research result into its pane.
struct RunSummary {
    RunEnd end = RunEnd::NothingApplied;
    size_t total = 0;
    size_t applied = 0;
    size_t skipped = 0;              // no anchor, anchor not found, already applied, not started
    size_t failed = 0;               // the model call failed
    size_t edits_lost = 0;           // edits whose passage had gone when they were applied
    std::vector<std::string> lines;  // the log's last lines, the verdict last
    std::string review;              // the review page's line about the run
};
// edits_applied: how many of the batch's edits the apply put in the text.
RunSummary summarize_run(const RunResult& result, size_t edits_applied);

// The batch in applying order: the largest start first, equal starts in task order.
std::vector<PendingEdit> applying_order(std::vector<PendingEdit> batch);

// Where `before` stands now: the occurrence whose start is nearest the
// original start (the earlier of two as near); none when it has gone.
std::optional<size_t> relocate(std::u32string_view text, std::u32string_view before, size_t orig_start_off);

}  // namespace core::mass_editor
