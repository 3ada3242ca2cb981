/*
 * Runs a list of tasks against one snapshot of a document and reports what came of them. Each
 * task's anchor is located in the snapshot, the passage goes to a model, and the reply is either
 * filed at once as a note or kept as a pending edit. The edits are not applied here:
 * applying_order and relocate serve the caller that does so, and summarize_run then needs the
 * number that went in. The setups are kept apart from the run, in one JSON map keyed by document,
 * which is read afresh for each lookup or change.
 */
#include "core/mass_editor/mass_editor_run.h"

#include "core/mass_editor/anchor_search.h"
#include "core/writer/writer_files.h"
#include "support/hash.h"
#include "support/text.h"

#include <algorithm>
#include <exception>

namespace core::mass_editor {

namespace {

using support::json;
namespace writer = core::writer;

std::string text_or(const json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// ---- the setup file ----------------------------------------------------------------------

json to_json(const MassEditorSetup& setup) {
    // The mapping becomes an object keyed by field, so its order after reading back is that of the
    // JSON object.
    json mapping = json::object();
    for (const auto& [field, column] : setup.column_mapping) mapping[field] = column;
    json out{
        {"file_key", setup.file_key},
        {"table_datasource_key", setup.table_datasource_key ? json(*setup.table_datasource_key) : json()},
        {"use_table", setup.use_table},
        {"column_mapping", std::move(mapping)},
        {"global_defaults", to_json(setup.global_defaults.value_or(GlobalDefaults{}))}};
    // The manual list is written only when the table is not in use, so a setup stored in table
    // mode reads back with no list at all. In manual mode an unset list is written as an empty
    // array and reads back as present but empty.
    if (!setup.use_table) {
        json tasks = json::array();
        for (const auto& task : setup.manual_tasks.value_or(std::vector<MassEditTask>{}))
            tasks.push_back(to_json(task));
        out["manual_tasks"] = std::move(tasks);
    }
    return out;
}

MassEditorSetup setup_from_json(const json& value) {
    // Reading is lenient: a member that is missing or of the wrong type leaves the field at its
    // initial value, and one bad member does not cost the others.
    MassEditorSetup setup;
    if (!value.is_object()) return setup;
    setup.file_key = text_or(value, "file_key", "");
    if (auto it = value.find("table_datasource_key"); it != value.end() && it->is_string())
        setup.table_datasource_key = it->get<std::string>();
    if (auto it = value.find("use_table"); it != value.end() && it->is_boolean())
        setup.use_table = it->get<bool>();
    if (auto it = value.find("column_mapping"); it != value.end() && it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m)
            if (m->is_string()) setup.column_mapping.emplace_back(m.key(), m->get<std::string>());
    if (auto it = value.find("global_defaults"); it != value.end() && it->is_object())
        setup.global_defaults = defaults_from_json(*it, GlobalDefaults{});
    if (auto it = value.find("manual_tasks"); it != value.end() && it->is_array()) {
        // Created before the loop so that an empty array gives an empty list and not none. Items
        // that are not objects are left out.
        setup.manual_tasks.emplace();
        for (const auto& item : *it)
            if (auto task = task_from_json(item)) setup.manual_tasks->push_back(std::move(*task));
    }
    return setup;
}

MassEditorState::MassEditorState(std::string path) : file(std::move(path)) {}

std::string MassEditorState::default_path() {
    return writer::writer_file_path(MASS_EDITOR_STATE_FILE);
}

json MassEditorState::load() {
    auto read = writer::read_writer_file(file);
    // The flag is raised here and stays raised after a later good read, so save can still pass it
    // on to the writer.
    if (read.damaged) damaged = true;
    // A file that yields no object counts as an empty map, so callers need no failure path.
    return read.object ? std::move(*read.object) : json::object();
}

std::optional<MassEditorSetup> MassEditorState::setup_of(const std::string& file_key) {
    const json map = load();
    auto it = map.find(file_key);
    // An entry that is not an object counts as no setup, which differs from a setup made of
    // defaults.
    if (it == map.end() || !it->is_object()) return std::nullopt;
    return setup_from_json(*it);
}

bool MassEditorState::save(const json& map) {
    return writer::write_writer_file(file, map, damaged);
}

bool MassEditorState::store(const MassEditorSetup& setup) {
    // The whole map is read first because the file holds the setups of all documents; writing this
    // one alone would drop the others. The read also brings the damaged flag up to date before
    // save uses it.
    json map = load();
    map[setup.file_key] = to_json(setup);
    return save(map);
}

// ---- the run --------------------------------------------------------------------------------

writer::TaskRequest build_task_request(const MassEditTask& task, const std::string& passage,
                                       const writer::TaskMap& templates) {
    const json* tpl = writer::find_template(templates, task.task_type);
    // A type without a template of its own uses the "Custom" one. If that is absent too, the
    // pointer stays null and is passed on to the helpers below.
    if (!tpl) tpl = writer::find_template(templates, "Custom");
    writer::TaskRequest request;
    request.task = task.task_type;
    request.model = task.model;
    request.user_message = writer::fill_user_template(writer::template_user(tpl), passage, task.guidance);
    request.system = writer::run_system(tpl);
    // All three conditions must hold: a task moved to another pane loses web search even if its
    // type would use it, and a local model never gets it.
    request.web_search = task.output_pane == PANE_RESEARCH &&
                         writer::use_web_search_for_task(task.task_type, tpl) &&
                         !orvex::is_local_model(task.model);
    return request;
}

std::string AppliedTasks::revision_of(std::string_view text) {
    // Hashing the full text means that a change of a single character gives a new revision, for
    // which no task counts as applied.
    return support::sha256_hex(text);
}

namespace {

std::string task_id(const MassEditTask& task) {
    // Identity is the full set of task fields. Changing only the model or the pane makes it a
    // different task that may run again on the same text.
    return support::dump_json(to_json(task));
}

}  // namespace

bool AppliedTasks::applied(const MassEditTask& task, const std::string& revision) const {
    const std::string id = task_id(task);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return entry.first == id && entry.second == revision; });
}

void AppliedTasks::record(const std::vector<MassEditTask>& tasks, const std::string& revision) {
    // Checking against the entries as they grow also removes duplicates within the given list, so
    // recording the same tasks twice adds nothing.
    for (const MassEditTask& task : tasks)
        if (!applied(task, revision)) entries.emplace_back(task_id(task), revision);
}

RunResult run_mass_tasks(const std::vector<MassEditTask>& tasks, const std::string& snapshot,
                         const orvex::ModelRouter& router, const writer::TaskMap& templates,
                         const RunHooks& hooks) {
    RunResult result;
    auto log = [&](const std::string& line) {
        // The hooks are optional, so each one is tested before it is called.
        if (hooks.log) hooks.log(line);
    };
    const size_t total = tasks.size();
    result.total = total;
    // Converted once, because the anchor search counts in code points and its offsets would not
    // fit the bytes of the snapshot.
    const std::u32string body = support::text::to_u32(snapshot);
    // The hash is needed only for the guard against repeats, so it is left out when the caller
    // keeps no record.
    const std::string revision = hooks.applied ? AppliedTasks::revision_of(snapshot) : std::string();
    size_t done = 0;
    // Has to be called exactly once on each way out of a task, skips and failures included, or
    // progress would not reach the total.
    auto finish_task = [&] {
        ++done;
        if (hooks.progress) hooks.progress(done, total);
    };
    for (size_t i = 0; i < total; ++i) {
        // Checked between tasks only, so a model call under way is finished and its result kept. A
        // stop seen at i = 2 of 5 leaves 3 not started, the current one included.
        if ((hooks.stop && hooks.stop->load()) || (hooks.halt && hooks.halt->load())) {
            result.stopped = true;
            result.not_started = total - i;
            return result;
        }
        const MassEditTask& task = tasks[i];
        const std::string n = std::to_string(i + 1);
        if (support::text::strip(task.anchor_quote).empty()) {
            log("Task " + n + ": No document anchor; skipping.");
            ++result.no_anchor;
            finish_task();
            continue;
        }
        // Every task is searched for in the same unchanged snapshot, so the replies of earlier
        // tasks cannot move or hide the anchors of later ones.
        const auto span = find_anchor_in_body(std::u32string_view(body), task.anchor_quote);
        if (!span) {
            log("Task " + n + ": Could not find anchor in document; skipping.");
            ++result.anchor_not_found;
            finish_task();
            continue;
        }
        // Only a task that would run again needs the guard: one whose anchor has gone cannot.
        if (hooks.applied && hooks.applied->applied(task, revision)) {
            log("Task " + n + ": Already applied to this text; skipping.");
            ++result.already_applied;
            finish_task();
            continue;
        }
        // The passage is the text found in the document, which may differ from the quote when the
        // match was not exact. It goes to the model and is also what relocate can look for later.
        const std::string passage =
            support::text::from_u32(std::u32string_view(body).substr(span->start, span->end - span->start));
        log("Task " + n + "/" + std::to_string(total) + ": " + task.task_type + " \u2192 " +
            task.output_pane + ", 1 call.");
        const writer::TaskReply reply =
            writer::call_task_model(router, build_task_request(task, passage, templates));
        // A failed call is counted and the run goes on. The task enters neither list of finished
        // tasks, so it is not put forward as applied and can be tried again.
        if (!reply.ok) {
            log("Error on task " + n + ": " + reply.error);
            ++result.failed;
            finish_task();
            continue;
        }
        const std::string start =
            offset_to_index(std::u32string_view(body), static_cast<long long>(span->start));
        const std::string end = offset_to_index(std::u32string_view(body), static_cast<long long>(span->end));
        // Notes and edits are listed apart because a note is dealt with here while an edit may
        // still fail to go in. Any pane other than the two named counts as an edit, so edit_tasks
        // and batch grow together and share their indexes.
        if (task.output_pane == PANE_RESEARCH || task.output_pane == PANE_COMMENT)
            result.note_tasks.push_back(task);
        else
            result.edit_tasks.push_back(task);
        if (task.output_pane == PANE_RESEARCH) {
            ++result.research;
            if (hooks.file_note)
                hooks.file_note(writer::NoteKind::Research, task.task_type, passage, start, end, reply.text);
        } else if (task.output_pane == PANE_COMMENT) {
            ++result.comments;
            if (hooks.file_note)
                hooks.file_note(writer::NoteKind::Comment, task.task_type, passage, start, end, reply.text);
        } else {
            // The offset belongs to the snapshot and is only a hint once the document has changed.
            result.batch.push_back(PendingEdit{span->start, passage, reply.text, task.task_type});
        }
        finish_task();
        log("Task " + n + " done.");
    }
    return result;
}

namespace {

std::string count_of(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RunSummary summarize_run(const RunResult& result, size_t edits_applied) {
    RunSummary out;
    out.total = result.total;
    // Capped at the number of pending edits, which keeps the subtraction for the lost ones from
    // wrapping round.
    const size_t edits = std::min(edits_applied, result.batch.size());
    // For a result of run_mass_tasks, applied, skipped, failed and lost add up to the total. Five
    // tasks with two edits of which one went in, one comment, one without anchor and one failed
    // call give 2 + 1 + 1 + 1.
    out.applied = edits + result.comments + result.research;
    out.skipped = result.no_anchor + result.anchor_not_found + result.already_applied + result.not_started;
    out.failed = result.failed;
    out.edits_lost = result.batch.size() - edits;
    // Returns before the comparison below, where 0 applied of 0 would otherwise read as nothing
    // applied.
    if (out.total == 0) {
        out.lines = {"Run ended: no task ran."};
        out.review = "Last run: no task ran.";
        return out;
    }
    out.end = out.applied == 0           ? RunEnd::NothingApplied
              : out.applied == out.total ? RunEnd::AllApplied
                                         : RunEnd::PartlyApplied;

    // Kinds with a count of zero are left out, so the brackets in the first line name only what
    // happened.
    std::vector<std::string> kinds;
    if (edits > 0) kinds.push_back(count_of(edits, "edit", "edits"));
    if (result.comments > 0) kinds.push_back(count_of(result.comments, "comment", "comments"));
    if (result.research > 0)
        kinds.push_back(count_of(result.research, "research result", "research results"));
    std::vector<std::string> reasons;
    if (result.no_anchor > 0)
        reasons.push_back(std::to_string(result.no_anchor) + " without a document anchor");
    if (result.anchor_not_found > 0)
        reasons.push_back(std::to_string(result.anchor_not_found) + " anchor not found");
    if (result.already_applied > 0)
        reasons.push_back(std::to_string(result.already_applied) + " already applied to this text");
    if (result.not_started > 0)
        reasons.push_back(std::to_string(result.not_started) + " not started: the run was stopped");
    // Begins with its own space and is empty without reasons, so it can be appended directly both
    // to the skipped line and to the review text.
    const std::string why = reasons.empty() ? "" : " (" + support::text::join(reasons, ", ") + ")";

    const std::string share = std::to_string(out.applied) + " of " + count_of(out.total, "task", "tasks");
    out.lines.push_back("Applied: " + share +
                        (kinds.empty() ? "" : " (" + support::text::join(kinds, ", ") + ")") + ".");
    if (out.skipped > 0) out.lines.push_back("Skipped: " + std::to_string(out.skipped) + why + ".");
    if (out.failed > 0)
        out.lines.push_back("Failed: " + count_of(out.failed, "model call", "model calls") + ".");
    if (out.edits_lost > 0)
        out.lines.push_back("Not applied: " + count_of(out.edits_lost, "edit", "edits") +
                            " whose passage had changed before the run ended.");
    // The closing line counts everything not applied, whether skipped, failed or lost: 2 applied
    // of 5 gives "3 of 5 tasks not applied".
    switch (out.end) {
        case RunEnd::AllApplied:
            out.lines.push_back("Run complete: every task applied.");
            break;
        case RunEnd::PartlyApplied:
            out.lines.push_back("Run ended: " + std::to_string(out.total - out.applied) + " of " +
                                count_of(out.total, "task", "tasks") + " not applied.");
            break;
        case RunEnd::NothingApplied:
            out.lines.push_back("Run ended: nothing applied.");
            break;
    }

    out.review = "Last run: " + share + " applied";
    if (out.skipped > 0) out.review += "; " + std::to_string(out.skipped) + " skipped" + why;
    if (out.failed > 0) out.review += "; " + std::to_string(out.failed) + " failed";
    if (out.edits_lost > 0)
        out.review += "; " + count_of(out.edits_lost, "edit", "edits") + " lost (passage changed)";
    out.review += ".";
    return out;
}

std::vector<PendingEdit> applying_order(std::vector<PendingEdit> batch) {
    // Later passages come first, so replacing one does not shift the offsets of those still to be
    // done. The sort is stable: edits that start at the same place keep the order of their tasks.
    std::stable_sort(batch.begin(), batch.end(), [](const PendingEdit& a, const PendingEdit& b) {
        return a.orig_start_off > b.orig_start_off;
    });
    return batch;
}

std::optional<size_t> relocate(std::u32string_view text, std::u32string_view before, size_t orig_start_off) {
    constexpr size_t npos = std::u32string_view::npos;
    // An empty passage would match everywhere, so it is refused along with one longer than the
    // text.
    if (before.empty() || before.size() > text.size()) return std::nullopt;
    // The text may have become shorter since the snapshot, so the starting point is held within
    // it.
    const size_t h = std::min(orig_start_off, text.size());
    // A reach on both sides of h that doubles until something is found: an
    // occurrence within reach is nearer than any beyond it, so a passage that
    // stayed near its place is found without reading the whole text.
    for (size_t reach = std::max<size_t>(before.size(), 1024);; reach *= 2) {
        const size_t lo = h > reach ? h - reach : 0;
        // The passage length is added so that an occurrence starting exactly at h + reach still
        // fits whole into the window.
        const size_t hi = std::min(text.size(), h + reach + before.size());
        const std::u32string_view near = text.substr(lo, hi - lo);
        const size_t ahead = near.find(before, h - lo);
        // Looks for a start strictly before h, while the passage itself may run across it. With h
        // at 0 there is nothing before it, and the subtraction would wrap round.
        const size_t behind = h == lo ? npos : near.rfind(before, h - lo - 1);
        std::optional<size_t> nearest;
        if (behind != npos) nearest = lo + behind;
        // The nearer start wins and a tie goes to the earlier one. With h = 5000 and starts at
        // 4900 and 5060, the distances are 100 and 60, so 5060 is taken.
        if (ahead != npos && (!nearest || lo + ahead - h < h - *nearest)) nearest = lo + ahead;
        // Once the window spans the whole text, the empty result is final. This also ends the
        // loop, which has no condition of its own.
        if (nearest || (lo == 0 && hi == text.size())) return nearest;
    }
}

}  // namespace core::mass_editor
