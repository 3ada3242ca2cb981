#pragma once

#include "orvex_engine/data/table_form.h"
#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Mass Editor's tasks: the task record, its defaults, the task list's JSON
// paste, its preset and CSV export, and the making of the run's task list
// from a table or from the manual list.
namespace core::mass_editor {

inline constexpr size_t ROWS_PAGINATION_THRESHOLD = 500;
inline constexpr size_t PAGE_SIZE = 100;

struct TaskPane {
    const char* task_type;
    const char* pane;
};
// The result pane of each built-in task type (the built-in tasks less
// "Custom", in their order); any other name gives "Edit".
inline constexpr TaskPane TASK_TYPE_DEFAULT_OUTPUT[] = {
    {"Develop", "Edit"},
    {"Edit", "Edit"},
    {"Summarize", "Comment"},
    {"Expand", "Edit"},
    {"Critique", "Comment"},
    {"Critic", "Comment"},
    {"Devil's advocate", "Comment"},
    {"Research", "Research"},
    {"Fact-check", "Research"},
    {"Translate", "Edit"},
    {"Simplify", "Research"},
    {"Proofread", "Comment"},
    {"Outline", "Research"},
    {"Tone", "Comment"},
};
inline constexpr const char* PANE_EDIT = "Edit";
inline constexpr const char* PANE_COMMENT = "Comment";
inline constexpr const char* PANE_RESEARCH = "Research";
inline constexpr const char* GLOBAL_MODEL = "(Global)";
inline constexpr const char* DEFAULT_MAPPING = "(default)";
inline constexpr const char* APPLY_METHODS[] = {"inline_doc", "all_sections", "specific_headers"};

// `_default_output_for_task_type`: exact names only ("edit" gives "Edit" by
// the fallback, not by the table).
std::string default_output_for_task_type(std::string_view task_type);

// `MassEditTask`, with the fields in their stored order.
struct MassEditTask {
    std::string guidance;
    std::string task_type = "Edit";
    std::string model = GLOBAL_MODEL;
    std::string apply_method = "inline_doc";
    std::string target_headers;
    std::string output_pane = PANE_EDIT;
    std::string anchor_quote;
    bool operator==(const MassEditTask&) const = default;
};
inline constexpr const char* TASK_FIELDS[] = {"guidance",       "task_type",   "model",       "apply_method",
                                              "target_headers", "output_pane", "anchor_quote"};

// `_default_manual_task`: empty guidance, the task type, its default pane.
MassEditTask default_manual_task(const std::string& task_type = "Edit");

support::json to_json(const MassEditTask& task);
// Lenient: a missing field or one that is not text takes its default (the
// pane: empty, which the run reads as the task type's pane). None for a
// value that is not an object.
std::optional<MassEditTask> task_from_json(const support::json& value);

// ---- the JSON paste ----------------------------------------------------------------

// `_strip_json_markdown`: the text inside a ``` or ```json fence that is
// closed; otherwise the text as it is.
std::string strip_json_markdown(std::string_view text);

// Why a paste adds nothing; the message box's kind and text.
struct PasteProblem {
    enum class Kind { Warning, Information, Error } kind = Kind::Warning;
    std::string text;
};
struct PastedObjects {
    std::vector<support::json> objects;  // the objects of the list, in order
    std::vector<std::string> fields;     // the dialog's field names, in its order
    std::optional<PasteProblem> problem;
};
// Steps 2 to 5 of the paste over the clipboard's text (already stripped and
// not empty).
PastedObjects read_pasted_objects(std::string_view clipboard_text);

// The fields dialog's first state for these names.
bool field_ticked_at_first(std::string_view name);
bool field_prefixed_at_first(std::string_view name);
// The anchor box's first entry: "context_quote" when present, else the first name.
std::string first_anchor_field(const std::vector<std::string>& fields);

struct GuidanceField {
    std::string name;
    bool prefix = true;
};
// `_humanize_key`: "context_quote" gives "Context Quote".
std::string humanize_key(std::string_view name);
// `_guidance_from_json_item`.
std::string guidance_from_json_item(const support::json& object, const std::vector<GuidanceField>& fields);

// Steps 7 to 9: the new tasks (task type and pane given) put into the list; the
// number of tasks added.
size_t add_pasted_tasks(std::vector<MassEditTask>& tasks, const std::vector<support::json>& objects,
                        const std::vector<GuidanceField>& fields,
                        const std::optional<std::string>& anchor_field, const std::string& task_type);

// ---- preset and export ---------------------------------------------------------------

// `TaskListPreset`.
support::json task_list_preset(const std::string& file_key, const std::string& global_model,
                               const std::vector<MassEditTask>& tasks);
// The task table export: RFC 4180 CSV with the seven task fields as columns.
std::string export_tasks_csv(const std::vector<MassEditTask>& tasks);

// ---- the run's task list ---------------------------------------------------------------

inline constexpr const char* ANCHOR_COLUMNS[] = {"context_quote", "quote",   "anchor",  "search_quote",
                                                 "snippet",       "excerpt", "context", "anchor_quote"};
// The mapped task fields and their labels in the mapping step.
inline constexpr std::pair<const char*, const char*> MAPPED_FIELDS[] = {
    {"guidance", "Guidance (required)"}, {"task_type", "Task type"},           {"model", "Model"},
    {"apply_method", "Apply method"},    {"target_headers", "Target headers"},
};

// Task field to column name or "(default)", in MAPPED_FIELDS order when made here.
using ColumnMapping = std::vector<std::pair<std::string, std::string>>;
std::string mapped_column(const ColumnMapping& mapping, std::string_view field);

// `_global_defaults`.
struct GlobalDefaults {
    std::string task_type = "Edit";
    std::string model;
    std::string apply_method = "inline_doc";
    std::string ai_provider = "google";
};
support::json to_json(const GlobalDefaults& defaults);
GlobalDefaults defaults_from_json(const support::json& value, const GlobalDefaults& fallback);

struct TaskListResult {
    std::vector<MassEditTask> tasks;
    // "Error: No guidance column mapped." when the table has no such column.
    std::optional<std::string> error;
};
// From the rows of a table (every row, in order). A task left without a model
// gets config::default_model of model_options.
TaskListResult tasks_from_table(const orvex::Table& table, const ColumnMapping& mapping,
                                const GlobalDefaults& defaults,
                                const std::vector<std::string>& model_options);
// From the manual list: blank guidance dropped, "(Global)" and an empty model
// resolved to global_model, else config::default_model of model_options.
std::vector<MassEditTask> tasks_from_manual(const std::vector<MassEditTask>& manual,
                                            const std::string& global_model,
                                            const std::vector<std::string>& model_options);

// The table's anchor columns in the order a row's anchor is looked for: the
// ANCHOR_COLUMNS it has.
std::vector<std::string> anchor_columns(const orvex::Table& table);
// Step 3's line naming the anchor column the run will use (and the ones that
// stand in for an empty cell), or saying that there is none.
std::string anchor_column_line(const orvex::Table& table);
// Before a run: how many of its tasks have no anchor and will be skipped,
// and why; none when every task has one. from_table: the tasks are rows.
std::optional<std::string> anchorless_notice(const std::vector<MassEditTask>& tasks, bool from_table);

// The "Table has {N} rows. Showing rows {a}-{b} (page {p} of {P})." line of
// page k (from 0); none up to ROWS_PAGINATION_THRESHOLD rows.
std::optional<std::string> page_line(size_t rows, size_t page);
size_t page_count(size_t rows);

}  // namespace core::mass_editor
