#pragma once

// The Live Table's model-written scripts without widgets: the AI helper's two
// files, its model and instruction rules, the merge's prompt, key and marker
// line, and the runs of both kinds of script in the script runner.

#include "orvex_engine/scripts/script_runner.h"
#include "support/json_io.h"

#include <optional>
#include <string>
#include <vector>

namespace orvex {
class FileCabinet;
}

namespace core {

// ---- files in the default data folder ------------------------------------------

inline constexpr const char* AI_HELPER_SETTINGS_FILE = "ai_helper_settings.json";
inline constexpr const char* AI_HELPER_SNIPPETS_FILE = "ai_helper_snippets.json";
// The most scripts kept per table in the snippet file.
inline constexpr size_t AI_HELPER_SNIPPET_CAP = 200;

// The model last used by the AI helper; none when the file is missing,
// unreadable or holds no name.
std::optional<std::string> _load_ai_helper_last_model();
// Writes the trimmed name; a blank one is not written. Failures are ignored.
void _save_ai_helper_last_model(const std::string& model_name);
// Appends {code, timestamp} to the table's list (the last 200 kept). Nothing
// for a blank key or script; nothing either when the file exists and cannot
// be read, which is then left as it is.
void _save_ai_helper_snippet(const std::string& file_key, const std::string& script_text);
void _save_ai_helper_snippet(const std::string& file_key, const std::string& script_text, double timestamp);

// ---- AI helper -------------------------------------------------------------------

inline constexpr const char* AI_HELPER_TITLE = "AI Helper — Pandas Code";
inline constexpr const char* AI_HELPER_HINT =
    "Enter Python/pandas code (e.g. df = df.rename(columns={'Test': 'commodity'})). Or type a plain-language "
    "instruction and click Generate code.";
inline constexpr const char* AI_HELPER_EXAMPLES =
    "# Examples:\n"
    "# df = df.rename(columns={'Test': 'commodity'})\n"
    "# df = df.dropna()\n"
    "# df['new'] = df['a'] + df['b']\n";
inline constexpr const char* AI_HELPER_DEFAULT_INSTRUCTION = "Rename columns or filter rows as appropriate.";
inline constexpr const char* AI_HELPER_NO_CLIENT = "No AI client available for Generate code.";
inline constexpr const char* AI_HELPER_GENERATING = "Generating code...";
inline constexpr const char* AI_HELPER_NO_CODE = "No code returned.";
inline constexpr const char* AI_HELPER_ENTER_CODE =
    "Enter Python code (or use Generate code from a plain-language instruction).";
inline constexpr const char* AI_HELPER_NO_DF = "Code must assign result to 'df'.";
inline constexpr const char* AI_HELPER_NOT_DF = "'df' must be a pandas DataFrame.";
inline constexpr const char* AI_HELPER_RUNNING = "Running script...";
// Asked before a run when scripts cannot run inside bubblewrap.
inline constexpr const char* AI_HELPER_NO_BUBBLEWRAP =
    "Scripts cannot run inside bubblewrap on this system: it is missing, it cannot make its sandbox here, "
    "or its check did not finish in time. The script would run under the system-call filter and resource "
    "limits alone, which keep it away from files, the network and other programs but are the only wall "
    "left.\n\nRun the script without bubblewrap?";
inline constexpr const char* AI_HELPER_NOT_RUN = "The script was not run.";
// Stop pressed before the script started (the runner says the same of a running one).
inline constexpr const char* AI_HELPER_STOPPED = "The script was stopped.";
inline constexpr const char* AI_HELPER_STOP = "Stop";

// The model the drop-down opens on: the last model when listed, else the one
// handed in when listed, else the first entry ("" for an empty list).
std::string ai_helper_preselected_model(const std::vector<std::string>& options,
                                        const std::optional<std::string>& last_model,
                                        const std::optional<std::string>& handed_in);
// The instruction sent for the script box's text: the text trimmed, or the
// default one when that is empty or starts with "#".
std::string ai_helper_instruction(const std::string& box_text);
std::string ai_helper_prompt(const std::string& instruction);
// The answer trimmed, or the first complete fenced block in it (after an
// optional "python" tag), trimmed.
std::string code_from_answer(const std::string& answer);
// Nothing left after removing every "#" and line break and trimming.
bool script_is_blank(const std::string& script);

// A runner's error or summary text as the windows show it: at most its first
// SCRIPT_TEXT_SHOWN characters, then "…" and its full length.
inline constexpr size_t SCRIPT_TEXT_SHOWN = 4000;
std::string shown_script_text(const std::string& text);

// What a Run of the AI helper gives: the result and its summary, or an error
// text (never a failure thrown past it).
struct HelperRun {
    std::optional<orvex::scripts::LabelledTable> table;
    std::string summary;  // "Applied. Rows affected per column:\n..." without the first line
    std::string error;
};
HelperRun run_ai_helper_script(const std::string& script, const orvex::scripts::LabelledTable& table,
                               const orvex::scripts::ScriptRunOptions& options = {});
// The result line: "Applied. Rows affected per column:" and the summary.
std::string ai_helper_result_line(const std::string& summary);
// The line while a script runs: "Running script..." and how long it may take.
std::string ai_helper_running_line(int wall_seconds);

// ---- AI merge ----------------------------------------------------------------------

inline constexpr const char* AI_MERGE_TITLE = "AI Merge Datasets";
inline constexpr const char* AI_MERGE_NO_CANDIDATE = "No other table datasources available to merge.";
inline constexpr const char* AI_MERGE_SELECT = "Select a second table to merge with:";
inline constexpr const char* AI_MERGE_DESCRIBE =
    "Describe how the tables should be merged (e.g. join keys, columns, conflict rules).";
inline constexpr const char* AI_MERGE_EXAMPLE =
    "Example: Join orders and customers on customer_id. Keep all order rows, add customer_name and segment.";
inline constexpr const char* AI_MERGE_DEFAULT_INSTRUCTIONS =
    "Merge these two tables on any obvious key columns.";
inline constexpr const char* AI_MERGE_INVALID_OTHER = "Please select a valid second table.";
inline constexpr const char* AI_MERGE_NO_CLIENT = "AI client is not configured for merge.";
inline constexpr const char* AI_MERGE_WORKING = "Merging tables with AI...";
inline constexpr const char* AI_MERGE_EMPTY_TABLE = "One of the tables is empty or invalid.";
inline constexpr const char* AI_MERGE_NO_CODE = "Model did not return merge code.";
inline constexpr const char* AI_MERGE_NO_RESULT = "Merge code did not assign to variable 'merged'.";
inline constexpr const char* AI_MERGE_NOT_DF = "Result of merge is not a pandas DataFrame.";
inline constexpr const char* AI_MERGE_FAILED = "Merge failed: ";
inline constexpr const char* AI_MERGE_DONE = "Merged into new table: ";
inline constexpr const char* AI_MERGE_RUNNING_CODE = "Running the merge code...";
inline constexpr const char* AI_MERGE_DECLINED = "Merge cancelled; the code was not run.";

// Table entries with text, other than own_key, in text order.
std::vector<std::string> merge_candidates(const orvex::FileCabinet& cabinet, const std::string& own_key);
// {"columns": [...], "sample_rows": [first 5 rows as objects]}; missing cells NaN.
support::json table_schema(const orvex::Table& table);
std::string merge_prompt(const orvex::Table& left, const orvex::Table& right,
                         const std::string& instructions);
// The instruction box's text trimmed, or the default instructions.
std::string merge_instructions(const std::string& box_text);
// The code of an answer: the fenced block rule, then only what follows the
// first "# CODE", trimmed.
std::string merge_code_from_answer(const std::string& answer);
// "{left} + {right}", or with " (2)", " (3)" ... the first free one.
std::string merged_key(const orvex::FileCabinet& cabinet, const std::string& left, const std::string& right);
// "<!-- merged:{...} -->": type, source_tables, merge_instructions.
std::string merged_marker_line(const std::string& left, const std::string& right,
                               const std::string& instructions);
// The marker line, a line break and the table's element under the new key.
std::string merged_entry_text(const std::string& new_key, const std::string& left, const std::string& right,
                              const std::string& instructions, const orvex::Table& merged);

// The merge script run on both tables: the merged table, or an error text
// (never a failure thrown past it).
struct MergeRun {
    std::optional<orvex::Table> table;
    std::string error;
};
MergeRun run_merge_script(const std::string& script, const orvex::Table& left, const orvex::Table& right,
                          const orvex::scripts::ScriptRunOptions& options = {});

}  // namespace core
