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

// What the run hands to the window. Every hook is called on the run's thread.
struct RunHooks {
    std::function<void(const std::string& line)> log;
    std::function<void(size_t done, size_t total)> progress;
    // A comment or research result: action, passage, start and end ("line.col"), reply.
    std::function<void(core::writer::NoteKind, const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&)>
        file_note;
    // Set when the program closes: the run stops before its next task.
    const std::atomic<bool>* stop = nullptr;
};

struct RunResult {
    std::vector<PendingEdit> batch;
    size_t comments = 0;
    size_t research = 0;
    size_t total = 0;             // the tasks of the run's list
    size_t no_anchor = 0;         // skipped: the task has no anchor
    size_t anchor_not_found = 0;  // skipped: its anchor is not in the document
    size_t failed = 0;            // its model call failed
    bool stopped = false;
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
    size_t skipped = 0;              // no anchor, anchor not found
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
