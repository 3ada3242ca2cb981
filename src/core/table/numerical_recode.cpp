/*
 * Recodes numeric columns of a table text into labelled ranges, one job after another. Each job
 * gets its column's statistics, turns them into cut points, either by a fixed split into three or
 * from a model's reply, and hands these to the table processor. The text a job returns is the
 * input of the next, and only a run that gets through its jobs returns it. User overrides give
 * single numbers a label of their own and keep them out of the statistics.
 */
#include "core/table/numerical_recode.h"

#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/data/table_processor.h"
#include "support/real_text.h"
#include "support/text.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace core {

namespace text = support::text;

// Reads "number=label" parts separated by commas or semicolons, so a label can hold neither. "1=a;
// 2=b, 1=c" gives 1 the label c and 2 the label b: a repeated number keeps its place and takes the
// later label. Parts without "=" or without a readable number are skipped.
NumericOverrides _parse_overrides(std::string_view overrides_text) {
    NumericOverrides out;
    std::string all = text::strip(overrides_text);
    for (char& c : all)
        if (c == ';') c = ',';
    for (const std::string& raw : text::split(all, ",")) {
        const std::string part = text::strip(raw);
        // Only the first "=" separates, so "9=x=y" gives 9 the label "x=y".
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        auto number = orvex::cell_number(text::strip(part.substr(0, eq)), orvex::ColumnType::Text);
        if (!number) continue;
        std::string label = text::strip(part.substr(eq + 1));
        bool replaced = false;
        for (auto& [v, l] : out)
            if (v == *number) {
                l = label;
                replaced = true;
            }
        if (!replaced) out.emplace_back(*number, std::move(label));
    }
    return out;
}

std::optional<std::string> numeric_info_line(const orvex::Table& table, size_t column) {
    const orvex::CellColumn& cells = table.cells(column);
    const orvex::ColumnType type = table.types[column];
    // The reversed infinities make the first number set both ends.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    size_t numbers = 0;
    for (size_t r = 0; r < cells.size(); ++r) {
        if (cells.is_missing(r)) continue;
        auto v = orvex::cell_number(cells.text(r), type);
        if (!v || std::isnan(*v)) continue;
        ++numbers;
        lo = std::min(lo, *v);
        hi = std::max(hi, *v);
    }
    // Also keeps the division below from a column without rows.
    if (numbers == 0) return std::nullopt;
    // Cells that are not numbers count as missing too: 6 numbers in 8 cells give 25.0%.
    const double pct =
        100.0 * static_cast<double>(cells.size() - numbers) / static_cast<double>(cells.size());
    char buf[128];
    std::snprintf(buf, sizeof buf, "Scale: %.3g \xE2\x80\x93 %.3g | Missing: %.1f%%", lo, hi, pct);
    return std::string(buf);
}

NumericRecodeJob NumericRecodeJob::of_row(const std::string& col, bool overwrite, const std::string& new_name,
                                          bool llm, const std::string& guidance,
                                          const std::string& model_choice) {
    NumericRecodeJob job;
    job.col = col;
    job.overwrite = overwrite;
    const std::string typed = text::strip(new_name);
    // Overwriting ignores a typed name; otherwise a blank one falls back to the column's name with
    // the suffix.
    job.new_col = overwrite ? col : !typed.empty() ? typed : col + RECODE_SUFFIX;
    job.llm = llm;
    job.guidance = text::strip(guidance);
    // An unset model means the run's own model is used.
    if (model_choice != GLOBAL_MODEL_CHOICE) job.model = model_choice;
    return job;
}

bool uses_shared_analyst(const std::vector<NumericRecodeJob>& jobs, bool analyst_has_client) {
    // One such job is enough. The condition mirrors the model choice in run_numerical_recode,
    // where a job's own model counts only with a router; the two must change together.
    for (const auto& job : jobs)
        if (job.llm && (!job.model || !analyst_has_client)) return true;
    return false;
}

// Needs "min" and "max" in stats, since at() throws without them; the caller rules out empty
// statistics first. Four edges bound three labels, and the infinite outer ones leave no finite
// number outside. For 10 to 30 the inner edges are 10 + 20 * SIMPLE_CUT_LOW and 10 + 20 *
// SIMPLE_CUT_HIGH.
CutPoints simple_cut_points(const std::map<std::string, double>& stats) {
    const double lo = stats.at("min"), hi = stats.at("max");
    const double inf = std::numeric_limits<double>::infinity();
    return {{-inf, lo + (hi - lo) * SIMPLE_CUT_LOW, lo + (hi - lo) * SIMPLE_CUT_HIGH, inf},
            {"Low", "Medium", "High"}};
}

namespace {

// The model's scale as cut points; none without both "bins" and "labels".
std::optional<CutPoints> model_cut_points(const std::optional<support::json>& scale) {
    // Both members must be known to exist before the lookups below, as [] on a const json object
    // may not be used with a missing key.
    if (!scale || !scale->is_object() || !scale->contains("bins") || !scale->contains("labels"))
        return std::nullopt;
    const support::json& bins = (*scale)["bins"];
    const support::json& labels = (*scale)["labels"];
    if (!bins.is_array() || !labels.is_array()) return std::nullopt;
    CutPoints cuts;
    for (const auto& b : bins) {
        // One edge that is not a number rejects the whole scale, as dropping it would shift the
        // labels against the ranges.
        if (!b.is_number()) return std::nullopt;
        cuts.bins.push_back(b.get<double>());
    }
    for (const auto& l : labels) cuts.labels.push_back(orvex::mapped_value_text(l).value_or("None"));
    return cuts;
}

}  // namespace

RecodeRunEnd run_numerical_recode(const NumericRecodeRun& run, const RecodeRunHooks& hooks) {
    using Kind = RecodeRunEnd::Kind;
    try {
        // The same numbers are needed twice: as values to leave out of the statistics, so that a
        // code such as 999 does not stretch the range, and as texts that carry their labels into
        // the recode.
        std::vector<orvex::CellValue> excluded;
        orvex::ValueOverrides overrides;
        for (const auto& [number, label] : run.overrides) {
            excluded.emplace_back(number);
            overrides.emplace_back(support::shortest_real(number), label);
        }
        std::string running = run.content;
        for (const NumericRecodeJob& job : run.jobs) {
            // Checked before each job, abandoned first, so it wins when both hooks report true.
            if (hooks.abandoned && hooks.abandoned()) return {Kind::Abandoned, {}, {}};
            if (hooks.cancelled && hooks.cancelled()) return {Kind::Cancelled, {}, {}};
            if (hooks.status) hooks.status("Recoding column: " + job.col);
            // Taken from the running text, so a column that an earlier job wrote is seen with its
            // new values.
            const auto stats = orvex::TableProcessor::get_column_stats(running, job.col, excluded);
            CutPoints cuts;
            if (!job.llm) {
                if (stats.empty())
                    return {
                        Kind::Failed, "No numeric data for column '" + job.col + "' (or all excluded).", {}};
                cuts = simple_cut_points(stats);
            } else {
                if (stats.empty()) return {Kind::Failed, "No numeric data for column '" + job.col + "'.", {}};
                const std::string model = job.model && run.router ? *job.model : run.model;
                orvex::DataAnalyst analyst(run.router, model);
                std::string why;
                auto reply = analyst.generate_ordinal_scale(job.col, stats, job.guidance, &why);
                auto scale = model_cut_points(reply);
                // A call cut off by the cancel is no failure.
                if (!scale && hooks.abandoned && hooks.abandoned()) return {Kind::Abandoned, {}, {}};
                // Asked only when there is no scale: a usable reply is still applied after a
                // cancel, and the check before the next job then ends the run. After the last job
                // the run ends as finished.
                if (!scale && hooks.cancelled && hooks.cancelled()) return {Kind::Cancelled, {}, {}};
                if (!scale) {
                    // The analyst gave no reason, for instance when a reply came but
                    // model_cut_points turned it down.
                    if (why.empty()) why = "the model's scale has no usable bins and labels";
                    return {
                        Kind::Failed, "LLM failed to generate scale for '" + job.col + "': " + why + ".", {}};
                }
                cuts = std::move(*scale);
            }
            auto recoded =
                orvex::TableProcessor::recode_column(running, run.filename, job.col, job.new_col, cuts.bins,
                                                     cuts.labels, job.overwrite, overrides);
            if (!recoded) return {Kind::Failed, "Recode failed for column '" + job.col + "'.", {}};
            // Replaced only after success; a later failure returns just its message, and the
            // columns done so far are dropped with this text.
            running = std::move(*recoded);
        }
        return {Kind::Finished, std::move(running), {}};
    } catch (const std::exception& e) {
        // An exception raised while the run is being stopped is reported as the stop, not as a
        // failure.
        if (hooks.abandoned && hooks.abandoned()) return {Kind::Abandoned, {}, {}};
        if (hooks.cancelled && hooks.cancelled()) return {Kind::Cancelled, {}, {}};
        return {Kind::Failed, e.what(), {}};
    }
}

}  // namespace core
