/*
 * Turns pasted JSON, table rows and tasks typed by hand into lists of task records, and writes
 * such lists out as JSON or CSV. A paste is stripped of its fence and parsed into objects plus the
 * names of their scalar members; the names chosen from these come back with the objects, which
 * become guidance text and are put into the caller's list. For a run, the table or the manual list
 * is read into a fresh list without blank guidance, with models, panes and stripped anchors
 * settled. The functions share no state, so each result depends on the arguments and the fixed
 * name lists.
 */
#include "core/mass_editor/mass_edit_tasks.h"

#include "core/settings/config.h"
#include "orvex_engine/data/csv_exchange.h"
#include "support/real_text.h"
#include "support/text.h"

#include <algorithm>
#include <set>

namespace core::mass_editor {

namespace {

using support::json;

// The order in which known names lead the field list of a paste. Names not listed here follow in
// sorted order.
const char* const PREFERRED_FIELDS[] = {
    "context_quote",         "quote",      "context",  "analysis",    "analysis_note", "note",
    "actionable_suggestion", "suggestion", "guidance", "instruction", "prompt",        "edit_instruction"};
const char* const TICKED_FIELDS[] = {"analysis", "guidance", "suggestion", "context_quote",
                                     "actionable_suggestion"};
const char* const UNPREFIXED_FIELDS[] = {"id", "category"};
const char* const GUIDANCE_KEYS[] = {"guidance", "actionable_suggestion", "suggestion", "instruction",
                                     "prompt",   "edit_instruction"};
const char* const CONTEXT_KEYS[] = {"context_quote", "quote", "context"};
const char* const ANALYSIS_KEYS[] = {"analysis", "analysis_note", "note"};
// Passed over when guidance is gathered from whatever text members an object has, so a bare id or
// type never becomes an instruction.
const char* const SKIPPED_KEYS[] = {"id", "category", "type", "task_type"};

// Exact, case-sensitive membership. The array length is deduced, so a list can grow without a
// count to keep in step.
template <size_t N>
bool listed(const char* const (&names)[N], std::string_view name) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// Null, arrays and nested objects are excluded: value_text has no text for them, so offering them
// as fields would give empty guidance.
bool is_scalar(const json& value) {
    return value.is_string() || value.is_number() || value.is_boolean();
}

// The text of a value for the guidance: stripped text that is not blank, a
// number or a truth value; nothing otherwise.
std::optional<std::string> value_text(const json& value) {
    if (value.is_string()) {
        std::string text = support::text::strip(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return text;
    }
    // Spelled with a capital, unlike the "true" and "false" a JSON dump would give.
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return support::shortest_real(value.get<double>());
    // Null, arrays and objects end here, and guidance_from_json_item then leaves the field out
    // together with its prefix.
    return std::nullopt;
}

// Non-blank text of a text member.
std::optional<std::string> member_text(const json& object, const char* key) {
    auto it = object.find(key);
    // Stricter than value_text: a number or truth value under the key counts as absent.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = support::text::strip(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Only a missing or non-text member takes the fallback. An empty string is kept as it is, which
// matters for model and output_pane, where empty has its own meaning later.
std::string string_field(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// An unmapped column, a missing cell and a blank cell all come out as an empty string, so
// tasks_from_table needs a single test before it applies a default.
std::string cell_text(const orvex::Table& table, size_t row, std::optional<size_t> column) {
    if (!column) return {};
    auto cell = table.cell(row, *column);
    return cell ? support::text::strip(*cell) : std::string();
}

// A character counts as a letter with case when its lower and upper forms differ. Digits, spaces
// and punctuation fail this, and so do letters of scripts without case.
bool is_cased(char32_t c) {
    const std::string one = support::text::from_u32(std::u32string_view(&c, 1));
    return support::text::lower(one) != support::text::upper(one);
}

}  // namespace

std::string default_output_for_task_type(std::string_view task_type) {
    // A linear scan with exact comparison: "Summarize" gives "Comment", while "summarize" matches
    // nothing and falls through to the edit pane.
    for (const auto& entry : TASK_TYPE_DEFAULT_OUTPUT)
        if (task_type == entry.task_type) return entry.pane;
    return PANE_EDIT;
}

MassEditTask default_manual_task(const std::string& task_type) {
    MassEditTask task;
    task.task_type = task_type;
    // The pane has to follow the type, since the record's own default is the edit pane whatever
    // the type is.
    task.output_pane = default_output_for_task_type(task_type);
    return task;
}

// These keys are the ones task_from_json reads back. The dump of this object also identifies a
// task in AppliedTasks, so adding or renaming a key changes which tasks count as already applied.
json to_json(const MassEditTask& task) {
    return json{{"guidance", task.guidance},
                {"task_type", task.task_type},
                {"model", task.model},
                {"apply_method", task.apply_method},
                {"target_headers", task.target_headers},
                {"output_pane", task.output_pane},
                {"anchor_quote", task.anchor_quote}};
}

std::optional<MassEditTask> task_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    MassEditTask task;
    task.guidance = string_field(value, "guidance", "");
    // The literals repeat the defaults of MassEditTask, except for the pane, and have to be
    // changed together with them.
    task.task_type = string_field(value, "task_type", "Edit");
    task.model = string_field(value, "model", GLOBAL_MODEL);
    task.apply_method = string_field(value, "apply_method", "inline_doc");
    task.target_headers = string_field(value, "target_headers", "");
    task.output_pane = string_field(value, "output_pane", "");
    task.anchor_quote = string_field(value, "anchor_quote", "");
    return task;
}

// ---- paste ----------------------------------------------------------------------------

std::string strip_json_markdown(std::string_view text) {
    const std::string stripped = support::text::strip(text);
    // Text without an opening fence is handed back with its outer whitespace, since only the
    // fenced path strips.
    if (stripped.rfind("```", 0) != 0) return std::string(text);
    size_t at = 3;
    // The tag is matched in lower case only. The comparison is valid even when the text is just
    // the three backticks, because a start position equal to the size is allowed.
    if (stripped.compare(at, 4, "json") == 0) at += 4;
    while (at < stripped.size() &&
           (stripped[at] == ' ' || stripped[at] == '\t' || stripped[at] == '\n' || stripped[at] == '\r'))
        ++at;
    // The search begins after the opening fence and its tag, so the opening fence cannot be taken
    // for the closing one. The first closing fence ends the text and anything after it is dropped.
    const size_t close = stripped.find("```", at);
    if (close == std::string::npos) return std::string(text);
    return support::text::strip(std::string_view(stripped).substr(at, close - at));
}

PastedObjects read_pasted_objects(std::string_view clipboard_text) {
    PastedObjects out;
    std::string error;
    const std::string text = strip_json_markdown(clipboard_text);
    auto parsed = support::parse_json(text, &error);
    if (!parsed) {
        // The parser can fail without a message, and this text then stands in so that the problem
        // never ends in a bare colon.
        if (error.empty()) error = "too deeply nested";
        out.problem = PasteProblem{PasteProblem::Kind::Error, "Invalid JSON: " + error};
        return out;
    }
    // A single object is wrapped so that the rest handles one shape. A number, string or null
    // passes through unwrapped and is caught by the array test below.
    json list = parsed->is_object() ? json::array({*parsed}) : std::move(*parsed);
    if (!list.is_array()) {
        out.problem = PasteProblem{PasteProblem::Kind::Warning, "JSON must be an array or a single object."};
        return out;
    }
    // Elements that are not objects are dropped without a message as long as one object remains:
    // [1, {"quote": "a"}] gives one object.
    for (auto& item : list)
        if (item.is_object()) out.objects.push_back(std::move(item));
    if (out.objects.empty()) {
        out.problem = PasteProblem{PasteProblem::Kind::Information, "No valid task objects found in JSON."};
        return out;
    }
    // The set merges names that occur in several objects and keeps the rest sorted. A name is
    // offered if its value is scalar in at least one object, even if it is nested in another.
    std::set<std::string> names;
    for (const auto& object : out.objects)
        for (auto it = object.begin(); it != object.end(); ++it)
            if (is_scalar(it.value())) names.insert(it.key());
    // Erasing a name as it is emitted keeps it out of the remainder appended below. Members zeta,
    // quote and alpha come out as quote, alpha, zeta.
    for (const char* name : PREFERRED_FIELDS)
        if (names.erase(name)) out.fields.emplace_back(name);
    out.fields.insert(out.fields.end(), names.begin(), names.end());
    return out;
}

// Names outside the list start unticked, yet field_prefixed_at_first answers true for them, so a
// field ticked later brings its label along.
bool field_ticked_at_first(std::string_view name) {
    return listed(TICKED_FIELDS, name);
}
bool field_prefixed_at_first(std::string_view name) {
    return !listed(UNPREFIXED_FIELDS, name);
}

std::string first_anchor_field(const std::vector<std::string>& fields) {
    // The preferred name wins wherever it stands in the list. An empty list gives an empty name,
    // which add_pasted_tasks treats as no anchor field.
    if (std::find(fields.begin(), fields.end(), "context_quote") != fields.end()) return "context_quote";
    return fields.empty() ? std::string() : fields.front();
}

std::string humanize_key(std::string_view name) {
    // Decoded to code points so that a letter outside ASCII is changed as a whole and not byte by
    // byte.
    const std::u32string text =
        support::text::to_u32(support::text::strip(support::text::replace_all(name, "_", " ")));
    std::string out;
    bool in_word = false;
    for (char32_t c : text) {
        const std::string one = support::text::from_u32(std::u32string_view(&c, 1));
        // The first cased character of a run is raised and the others are lowered. Any uncased
        // character ends the run, so "v2beta" becomes "V2Beta" and "NOTE" becomes "Note".
        if (is_cased(c)) {
            out += in_word ? support::text::lower(one) : support::text::upper(one);
            in_word = true;
        } else {
            out += one;
            in_word = false;
        }
    }
    return out;
}

std::string guidance_from_json_item(const json& object, const std::vector<GuidanceField>& fields) {
    std::vector<std::string> pieces;
    // A chosen list is final: if none of its fields yields text the guidance is empty, and the
    // fallbacks below are not tried. Pieces keep the order of the list, not that of the object.
    if (!fields.empty()) {
        for (const auto& field : fields) {
            auto it = object.find(field.name);
            if (it == object.end()) continue;
            auto text = value_text(*it);
            if (!text) continue;
            pieces.push_back(field.prefix ? humanize_key(field.name) + ": " + *text : *text);
        }
        return support::text::join(pieces, "\n\n");
    }
    // Without chosen fields, an explicit instruction wins outright. The first non-blank key in
    // list order is returned alone, without label or context.
    for (const char* key : GUIDANCE_KEYS)
        if (auto text = member_text(object, key)) return *text;
    // Here every matching key contributes, unlike above. An object with quote "A" and note "B"
    // gives "Context: A", a blank line, then "Analysis: B".
    for (const char* key : CONTEXT_KEYS)
        if (auto text = member_text(object, key)) pieces.push_back("Context: " + *text);
    for (const char* key : ANALYSIS_KEYS)
        if (auto text = member_text(object, key)) pieces.push_back("Analysis: " + *text);
    if (!pieces.empty()) return support::text::join(pieces, "\n\n");
    // The last resort takes all remaining text members, unlabelled. It is reached only when none
    // of the named keys held text, so nothing is added twice.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (listed(SKIPPED_KEYS, it.key()) || !it->is_string()) continue;
        std::string text = support::text::strip(it->get_ref<const std::string&>());
        if (!text.empty()) pieces.push_back(std::move(text));
    }
    return support::text::join(pieces, "\n\n");
}

size_t add_pasted_tasks(std::vector<MassEditTask>& tasks, const std::vector<json>& objects,
                        const std::vector<GuidanceField>& fields,
                        const std::optional<std::string>& anchor_field, const std::string& task_type) {
    // The new tasks are built apart from the list, so the check on the first task below still sees
    // the list as it was before the paste.
    std::vector<MassEditTask> added;
    for (const auto& object : objects) {
        MassEditTask task = default_manual_task(task_type);
        task.guidance = guidance_from_json_item(object, fields);
        // The anchor is read on its own, whether or not the same field was chosen for the
        // guidance. A missing or non-text value leaves it empty, and the run skips such a task.
        if (anchor_field && !anchor_field->empty()) {
            auto it = object.find(*anchor_field);
            if (it != object.end() && it->is_string())
                task.anchor_quote = support::text::strip(it->get<std::string>());
        }
        added.push_back(std::move(task));
    }
    // A first task with blank guidance is a placeholder and is overwritten, together with its
    // other settings. Only the first is looked at: one blank task and three pasted ones leave a
    // list of three.
    auto from = added.begin();
    if (!tasks.empty() && support::text::strip(tasks.front().guidance).empty() && from != added.end())
        tasks.front() = std::move(*from++);
    tasks.insert(tasks.end(), std::make_move_iterator(from), std::make_move_iterator(added.end()));
    // Moving the tasks out leaves the size of this vector unchanged, so the count includes the one
    // that replaced the placeholder.
    return added.size();
}

// ---- preset and export -----------------------------------------------------------------

json task_list_preset(const std::string& file_key, const std::string& global_model,
                      const std::vector<MassEditTask>& tasks) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json list = json::array();
    for (const auto& task : tasks) list.push_back(to_json(task));
    return json{{"file_key", file_key}, {"global_model", global_model}, {"tasks", std::move(list)}};
}

std::string export_tasks_csv(const std::vector<MassEditTask>& tasks) {
    orvex::CsvRows rows;
    // The header comes from TASK_FIELDS while the cells below are listed by hand. Both must keep
    // the same order, or values land under the wrong column.
    rows.emplace_back(std::begin(TASK_FIELDS), std::end(TASK_FIELDS));
    for (const auto& task : tasks)
        rows.push_back({task.guidance, task.task_type, task.model, task.apply_method, task.target_headers,
                        task.output_pane, task.anchor_quote});
    return orvex::write_csv(rows);
}

// ---- the run's task list ----------------------------------------------------------------

std::string mapped_column(const ColumnMapping& mapping, std::string_view field) {
    // The first entry for a field wins, and a field without an entry reads the same as one mapped
    // to "(default)".
    for (const auto& [key, column] : mapping)
        if (key == field) return column;
    return DEFAULT_MAPPING;
}

json to_json(const GlobalDefaults& defaults) {
    return json{{"task_type", defaults.task_type},
                {"model", defaults.model},
                {"apply_method", defaults.apply_method},
                {"ai_provider", defaults.ai_provider}};
}

GlobalDefaults defaults_from_json(const json& value, const GlobalDefaults& fallback) {
    // The fallback is used whole or not at all. An object that lacks a member takes the literal
    // below for it, not the member of the fallback.
    if (!value.is_object()) return fallback;
    GlobalDefaults out;
    out.task_type = string_field(value, "task_type", "Edit");
    out.model = string_field(value, "model", "");
    out.apply_method = string_field(value, "apply_method", "inline_doc");
    out.ai_provider = string_field(value, "ai_provider", "google");
    return out;
}

TaskListResult tasks_from_table(const orvex::Table& table, const ColumnMapping& mapping,
                                const GlobalDefaults& defaults,
                                const std::vector<std::string>& model_options) {
    TaskListResult out;
    std::string guidance_column = mapped_column(mapping, "guidance");
    // An unmapped guidance field means the first column of the table. A mapped name the table does
    // not have is not replaced in this way and ends in the error below.
    if (guidance_column == DEFAULT_MAPPING || guidance_column.empty())
        guidance_column = table.columns.empty() ? std::string() : table.columns.front();
    const auto guidance = table.column_index(guidance_column);
    if (guidance_column.empty() || !guidance) {
        out.error = "Error: No guidance column mapped.";
        return out;
    }
    // A mapped column the table lacks is treated like an unmapped one: no index, hence empty cells
    // and the global default. Only guidance is strict.
    auto column_of = [&](const char* field) -> std::optional<size_t> {
        const std::string name = mapped_column(mapping, field);
        if (name == DEFAULT_MAPPING) return std::nullopt;
        return table.column_index(name);
    };
    const auto task_type = column_of("task_type");
    const auto model = column_of("model");
    const auto apply_method = column_of("apply_method");
    const auto target_headers = column_of("target_headers");
    // Indexes are resolved once, in the order of ANCHOR_COLUMNS and not of the table, so each row
    // tries "quote" before "context" even if the table has them the other way round.
    std::vector<size_t> anchors;
    for (const char* name : ANCHOR_COLUMNS)
        if (auto at = table.column_index(name)) anchors.push_back(*at);
    const std::string fallback_model = config::default_model(model_options);

    auto pick = [](std::string cell, const std::string& fallback) { return cell.empty() ? fallback : cell; };
    // An upper bound, since rows with blank guidance produce no task.
    out.tasks.reserve(table.row_count());
    for (size_t row = 0; row < table.row_count(); ++row) {
        MassEditTask task;
        task.guidance = cell_text(table, row, guidance);
        if (task.guidance.empty()) continue;
        task.task_type = pick(cell_text(table, row, task_type), defaults.task_type);
        task.model = pick(cell_text(table, row, model), defaults.model);
        task.apply_method = pick(cell_text(table, row, apply_method), defaults.apply_method);
        task.target_headers = cell_text(table, row, target_headers);
        // No column maps to the pane. It is derived from the type just settled, so a row with
        // "Research" goes to the research pane whatever the global type is.
        task.output_pane = default_output_for_task_type(task.task_type);
        task.anchor_quote.clear();
        // The first non-blank cell wins. If all are blank the anchor stays empty and the task is
        // still listed, which lets anchorless_notice count it.
        for (size_t column : anchors) {
            task.anchor_quote = cell_text(table, row, column);
            if (!task.anchor_quote.empty()) break;
        }
        // Comes after the global default, which may itself be empty.
        if (task.model.empty()) task.model = fallback_model;
        out.tasks.push_back(std::move(task));
    }
    return out;
}

std::vector<MassEditTask> tasks_from_manual(const std::vector<MassEditTask>& manual,
                                            const std::string& global_model,
                                            const std::vector<std::string>& model_options) {
    // Resolved once for the whole list, so all tasks left on the global model run with the same
    // one.
    const std::string fallback = !global_model.empty() ? global_model : config::default_model(model_options);
    std::vector<MassEditTask> out;
    for (const auto& given : manual) {
        if (support::text::strip(given.guidance).empty()) continue;
        // Works on a copy: the manual list keeps "(Global)" and so follows a later change of the
        // global model.
        MassEditTask task = given;
        if (task.model.empty() || task.model == GLOBAL_MODEL) task.model = fallback;
        // An empty pane comes from a stored task without that field, while a pane already set is
        // respected even if it differs from the type's default.
        if (task.output_pane.empty()) task.output_pane = default_output_for_task_type(task.task_type);
        task.anchor_quote = support::text::strip(task.anchor_quote);
        out.push_back(std::move(task));
    }
    return out;
}

std::vector<std::string> anchor_columns(const orvex::Table& table) {
    std::vector<std::string> names;
    for (const char* name : ANCHOR_COLUMNS)
        if (table.column_index(name)) names.emplace_back(name);
    return names;
}

std::string anchor_column_line(const orvex::Table& table) {
    const std::vector<std::string> names = anchor_columns(table);
    if (names.empty()) {
        std::vector<std::string> known(std::begin(ANCHOR_COLUMNS), std::end(ANCHOR_COLUMNS));
        // The last name is split off so that the list reads "a, b or c".
        const std::string last = known.back();
        known.pop_back();
        return "Anchor column: none. The table has no column named " + support::text::join(known, ", ") +
               " or " + last + ", so every task will be skipped.";
    }
    std::string line =
        "Anchor column: " + names.front() + " (the passage of the document each task works on)";
    // The names after the first are joined in the order in which tasks_from_table tries them, so
    // the sentence describes the real fallback.
    if (names.size() > 1)
        line += "; a row whose cell there is empty takes " +
                support::text::join(std::vector<std::string>(names.begin() + 1, names.end()), ", then ");
    return line + ".";
}

std::optional<std::string> anchorless_notice(const std::vector<MassEditTask>& tasks, bool from_table) {
    const auto missing =
        static_cast<size_t>(std::count_if(tasks.begin(), tasks.end(), [](const MassEditTask& t) {
            return support::text::strip(t.anchor_quote).empty();
        }));
    if (missing == 0) return std::nullopt;
    const std::string noun = from_table ? "row" : "task";
    // The noun agrees with the total and the verb with the missing ones: "1 of 5 rows has", "2 of
    // 5 rows have", "1 of 1 row has".
    std::string line = std::to_string(missing) + " of " + std::to_string(tasks.size()) + " " + noun +
                       (tasks.size() == 1 ? "" : "s") + (missing == 1 ? " has" : " have");
    if (from_table) return line + " no anchor text and will be skipped.";
    return line +
           " no document anchor and will be skipped: tasks typed by hand have none. Paste tasks with an "
           "anchor field (such as context_quote) to run them.";
}

size_t page_count(size_t rows) {
    // Rounds up: 500 rows give 5 pages, 501 give 6 and none give 0.
    return (rows + PAGE_SIZE - 1) / PAGE_SIZE;
}

std::optional<std::string> page_line(size_t rows, size_t page) {
    if (rows <= ROWS_PAGINATION_THRESHOLD) return std::nullopt;
    // The page must be below page_count(rows). For 501 rows, page 5 shows rows 501-501 as page 6
    // of 6, the minimum below cutting the range at the last row.
    const size_t first = page * PAGE_SIZE + 1;
    const size_t last = std::min((page + 1) * PAGE_SIZE, rows);
    return "Table has " + std::to_string(rows) + " rows. Showing rows " + std::to_string(first) + "-" +
           std::to_string(last) + " (page " + std::to_string(page + 1) + " of " +
           std::to_string(page_count(rows)) + ").";
}

}  // namespace core::mass_editor
