/*
 * Takes model-written pandas scripts from a typed instruction to a table, and keeps the JSON files
 * that remember the last model and past scripts. For one table, the instruction becomes a prompt,
 * the answer is cut down to its code, and the run takes back what the script leaves in df. A merge
 * follows the same path with two schemas in the prompt, merged as the output variable, and a
 * marker line naming the sources ahead of the new entry's text. No state is held in memory between
 * calls, and both runs turn standard exceptions into error text.
 */
#include "core/table/table_scripts.h"

#include "core/cabinet/cabinet_model.h"
#include "core/settings/config.h"
#include "core/table/live_table.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/rows_affected.h"
#include "support/fs.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

namespace core {
namespace {

using orvex::scripts::ScriptOutcomeKind;
namespace text = support::text;

std::string data_file(const char* name) {
    return (std::filesystem::path(config::DATA_DIR()) / name).string();
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Turns the cell's stored text into a JSON value by its column's type: "42" in an Integer column
// becomes the number 42, a Boolean is true when its text starts with T, and Text is copied as it
// stands. A missing cell gives NaN before the type is looked at.
support::json cell_json(const orvex::Table& table, size_t row, size_t column) {
    const auto cell = table.cell(row, column);
    if (!cell) return std::numeric_limits<double>::quiet_NaN();
    switch (table.types[column]) {
        case orvex::ColumnType::Integer: {
            // std::from_chars leaves v alone when nothing can be read or the number is out of
            // range, so such a cell yields this starting 0.
            long long v = 0;
            std::from_chars(cell->data(), cell->data() + cell->size(), v);
            return v;
        }
        case orvex::ColumnType::Real: {
            double d = 0;
            std::from_chars(cell->data(), cell->data() + cell->size(), d);
            return d;
        }
        case orvex::ColumnType::Boolean:
            return !cell->empty() && (*cell)[0] == 'T';
        case orvex::ColumnType::Text:
            break;
    }
    return std::string(*cell);
}

// Shared by both kinds of run. The input tables are not set here, so the caller adds them to
// job.tables before running.
orvex::scripts::ScriptJob job_of(const std::string& script, std::vector<std::string> modules,
                                 std::string output) {
    orvex::scripts::ScriptJob job;
    job.code = script;
    job.modules = std::move(modules);
    job.output = std::move(output);
    return job;
}

}  // namespace

// ---- files ---------------------------------------------------------------------

std::optional<std::string> _load_ai_helper_last_model() {
    auto bytes = support::read_file(data_file(AI_HELPER_SETTINGS_FILE));
    if (!bytes) return std::nullopt;
    auto value = support::parse_json(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("last_model");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    std::string name = text::strip(it->get<std::string>());
    if (name.empty()) return std::nullopt;
    return name;
}

void _save_ai_helper_last_model(const std::string& model_name) {
    const std::string name = text::strip(model_name);
    if (name.empty()) return;
    // Built afresh rather than merged with the file, so last_model is the only key after a save.
    support::json value = support::json::object();
    value["last_model"] = name;
    support::save_json_file(data_file(AI_HELPER_SETTINGS_FILE), value, 2);
}

void _save_ai_helper_snippet(const std::string& file_key, const std::string& script_text) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    _save_ai_helper_snippet(file_key, script_text, now);
}

void _save_ai_helper_snippet(const std::string& file_key, const std::string& script_text, double timestamp) {
    const std::string key = text::strip(file_key);
    const std::string code = text::strip(script_text);
    if (key.empty() || code.empty()) return;
    const std::string path = data_file(AI_HELPER_SNIPPETS_FILE);
    support::json all = support::json::object();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto bytes = support::read_file(path);
        // Returning here, and at the parse check below, keeps the save at the end from replacing
        // older scripts with a file that holds just the new one.
        if (!bytes) return;
        auto parsed = support::parse_json(*bytes);
        if (!parsed || !parsed->is_object()) return;
        all = std::move(*parsed);
    }
    // A key not seen before starts as null and so becomes an empty array; any other value that is
    // not an array is replaced too.
    support::json& list = all[key];
    if (!list.is_array()) list = support::json::array();
    support::json record = support::json::object();
    record["code"] = code;
    record["timestamp"] = timestamp;
    list.push_back(std::move(record));
    // New records go to the back, so the oldest sit in front: with 200 stored, the push makes 201
    // and the first 201 - 200 = 1 is dropped.
    if (list.size() > AI_HELPER_SNIPPET_CAP)
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - AI_HELPER_SNIPPET_CAP));
    support::save_json_file(path, all, 2);
}

// ---- AI helper -------------------------------------------------------------------

std::string ai_helper_preselected_model(const std::vector<std::string>& options,
                                        const std::optional<std::string>& last_model,
                                        const std::optional<std::string>& handed_in) {
    // A name counts when it is present and still among the options, so a remembered model that has
    // since gone falls through to the next choice.
    auto listed = [&](const std::optional<std::string>& name) {
        return name && std::find(options.begin(), options.end(), *name) != options.end();
    };
    if (listed(last_model)) return *last_model;
    if (listed(handed_in)) return *handed_in;
    return config::default_model(options);
}

std::string ai_helper_instruction(const std::string& box_text) {
    std::string instruction = text::strip(box_text);
    // AI_HELPER_EXAMPLES starts with "#", so a box still holding those examples sends the default
    // instruction instead of them.
    if (instruction.empty() || instruction.starts_with("#")) return AI_HELPER_DEFAULT_INSTRUCTION;
    return instruction;
}

// The variable and libraries named here have to agree with run_ai_helper_script, which passes the
// table in as df, reads df back and offers the pandas and numpy modules.
std::string ai_helper_prompt(const std::string& instruction) {
    return "Convert this natural language instruction into Python pandas code. The dataframe variable is "
           "'df'. "
           "Return only the code, no explanation. Use only pandas and numpy. Instruction:\n" +
           instruction;
}

// For a sentence, an opening fence tagged python, df = df.dropna() and a closing fence, only df =
// df.dropna() comes back. An answer without a fence is taken as code whole.
std::string code_from_answer(const std::string& answer) {
    const std::string trimmed = text::strip(answer);
    const size_t open = trimmed.find("```");
    if (open == std::string::npos) return trimmed;
    size_t start = open + 3;
    // The tag has to go, or the word python would become the first line of the script.
    if (trimmed.compare(start, 6, "python") == 0) start += 6;
    while (start < trimmed.size() && is_ascii_space(trimmed[start])) ++start;
    const size_t close = trimmed.find("```", start);
    if (close == std::string::npos) return trimmed;
    return text::strip(std::string_view(trimmed).substr(start, close - start));
}

// "##" and an empty line count as blank, while "# note" does not, since its letters remain.
bool script_is_blank(const std::string& script) {
    std::string rest;
    for (char c : script)
        if (c != '#' && c != '\n' && c != '\r') rest.push_back(c);
    return text::strip(rest).empty();
}

std::string shown_script_text(const std::string& text) {
    // Cheap for any size: the count stops mattering once the cut is known.
    if (text.size() <= SCRIPT_TEXT_SHOWN) return text;
    // A character may take several bytes, so text over the limit in bytes can still fit: 2,500
    // two-byte characters are 5,000 bytes and are shown whole, while 12,000 characters are cut to
    // 4,000 with "(12,000 characters)" after them.
    const size_t length = text::length(text);
    if (length <= SCRIPT_TEXT_SHOWN) return text;
    return text::slice(text, 0, SCRIPT_TEXT_SHOWN) + "\u2026 (" + text::with_commas(length) + " characters)";
}

// Ends with either a table or a non-empty error: each outcome fills one of the two, and the check
// at the end covers a failure whose message is empty.
HelperRun run_ai_helper_script(const std::string& script, const orvex::scripts::LabelledTable& table,
                               const orvex::scripts::ScriptRunOptions& options) {
    HelperRun run;
    try {
        auto job = job_of(script, {orvex::scripts::MODULE_PANDAS, orvex::scripts::MODULE_NUMPY}, "df");
        job.tables.push_back({"df", table});
        auto outcome = orvex::scripts::run_script(job, options);
        switch (outcome.kind) {
            case ScriptOutcomeKind::Ok:
                // The summary compares the input with the result, so it has to be made before the
                // result is moved into run.table.
                run.summary =
                    shown_script_text(orvex::scripts::rows_affected_summary(table, *outcome.result));
                run.table = std::move(outcome.result);
                break;
            case ScriptOutcomeKind::NoResult:
                run.error = AI_HELPER_NO_DF;
                break;
            case ScriptOutcomeKind::NotATable:
                run.error = AI_HELPER_NOT_DF;
                break;
            default:
                run.error = shown_script_text(outcome.message);
                break;
        }
    } catch (const std::exception& e) {
        run = HelperRun{};
        run.error = shown_script_text(e.what());
    }
    if (!run.table && run.error.empty()) run.error = "The script could not be run.";
    return run;
}

std::string ai_helper_result_line(const std::string& summary) {
    return "Applied. Rows affected per column:\n" + summary;
}

std::string ai_helper_running_line(int wall_seconds) {
    return std::string(AI_HELPER_RUNNING) + " (time limit: " + std::to_string(wall_seconds) + " s)";
}

// ---- AI merge ----------------------------------------------------------------------

std::vector<std::string> merge_candidates(const orvex::FileCabinet& cabinet, const std::string& own_key) {
    std::vector<std::string> keys = table_entry_keys(cabinet);
    std::erase(keys, own_key);
    return keys;
}

support::json table_schema(const orvex::Table& table) {
    support::json schema = support::json::object();
    schema["columns"] = table.columns;
    support::json rows = support::json::array();
    // At most five rows go into the prompt; a shorter table gives what it has, and one without
    // rows an empty list.
    for (size_t r = 0; r < std::min<size_t>(5, table.row_count()); ++r) {
        support::json row = support::json::object();
        for (size_t c = 0; c < table.column_count(); ++c) row[table.columns[c]] = cell_json(table, r, c);
        rows.push_back(std::move(row));
    }
    schema["sample_rows"] = std::move(rows);
    return schema;
}

// df_left, df_right and merged are the names run_merge_script gives the runner, and "# CODE" is
// the mark merge_code_from_answer cuts at, so a change to one of them here needs the same change
// there.
std::string merge_prompt(const orvex::Table& left, const orvex::Table& right,
                         const std::string& instructions) {
    const std::vector<std::string> lines = {
        "You are a data engineer. You will merge two tabular datasets using pandas.",
        "You MUST return ONLY valid Python code that starts with a comment line '# CODE' and assigns the "
        "final "
        "result to variable 'merged'.",
        "You have two dataframes in scope: df_left and df_right.",
        "",
        "LEFT SCHEMA:",
        support::dump_json(table_schema(left), 2),
        "",
        "RIGHT SCHEMA:",
        support::dump_json(table_schema(right), 2),
        "",
        "User merge instructions:",
        instructions,
        "",
        "Constraints:",
        "- Do not import any libraries.",
        "- Assume df_left and df_right are already defined DataFrames.",
        "- Use pd.merge, concat, or other safe operations.",
        "- Always set the final merged DataFrame into variable 'merged'.",
    };
    return text::join(lines, "\n") + "\n";
}

std::string merge_instructions(const std::string& box_text) {
    std::string instructions = text::strip(box_text);
    return instructions.empty() ? std::string(AI_MERGE_DEFAULT_INSTRUCTIONS) : instructions;
}

std::string merge_code_from_answer(const std::string& answer) {
    std::string code = code_from_answer(answer);
    // The mark's six characters go along with all that precedes them: "# CODE", a line break and
    // merged = df_left leave merged = df_left. Without the mark the code stays as it is.
    if (const size_t at = code.find("# CODE"); at != std::string::npos)
        code = text::strip(code.substr(at + 6));
    return code;
}

std::string merged_key(const orvex::FileCabinet& cabinet, const std::string& left, const std::string& right) {
    return next_free_key(left + " + " + right, [&](const std::string& key) { return cabinet.contains(key); });
}

std::string merged_marker_line(const std::string& left, const std::string& right,
                               const std::string& instructions) {
    support::json marker = support::json::object();
    marker["type"] = "Table";
    marker["source_tables"] = support::json::array({left, right});
    marker["merge_instructions"] = instructions;
    // JSON writes a line break inside a string as an escape, so instructions of several lines do
    // not by themselves split the marker line.
    return "<!-- merged:" + support::dump_json(marker) + " -->";
}

std::string merged_entry_text(const std::string& new_key, const std::string& left, const std::string& right,
                              const std::string& instructions, const orvex::Table& merged) {
    return merged_marker_line(left, right, instructions) + "\n" +
           orvex::TableProcessor::_df_to_content(merged, new_key);
}

// Works as run_ai_helper_script does, with two inputs and pandas as the one module offered. Left
// and right are not interchangeable: they become df_left and df_right, as the prompt described
// them.
MergeRun run_merge_script(const std::string& script, const orvex::Table& left, const orvex::Table& right,
                          const orvex::scripts::ScriptRunOptions& options) {
    MergeRun run;
    try {
        auto job = job_of(script, {orvex::scripts::MODULE_PANDAS}, "merged");
        job.tables.push_back({"df_left", {left, std::nullopt}});
        job.tables.push_back({"df_right", {right, std::nullopt}});
        auto outcome = orvex::scripts::run_script(job, options);
        switch (outcome.kind) {
            case ScriptOutcomeKind::Ok:
                run.table = std::move(outcome.result->table);
                break;
            case ScriptOutcomeKind::NoResult:
                run.error = AI_MERGE_NO_RESULT;
                break;
            case ScriptOutcomeKind::NotATable:
                run.error = AI_MERGE_NOT_DF;
                break;
            default:
                run.error = shown_script_text(outcome.message);
                break;
        }
    } catch (const std::exception& e) {
        run = MergeRun{};
        run.error = shown_script_text(e.what());
    }
    if (!run.table && run.error.empty()) run.error = "The script could not be run.";
    return run;
}

}  // namespace core
