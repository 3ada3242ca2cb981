/*
 * Recodes the text columns of a table with a model, and prepares what the dialog shows around
 * that. A run splits its columns in two: those without review are rewritten in the table text
 * first, and the reviewed ones are then mapped against that new text, each mapping going out
 * through a hook instead of being applied. Cancelling works by asking the hooks between steps and
 * throwing from the progress callbacks. One failure list spans both stages. The other functions
 * turn typed settings and cells into batch sizes, value lists and display text.
 */
#include "core/table/text_recode.h"

#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/data/chunkers.h"
#include "support/python_repr.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <unordered_set>

namespace core {

namespace text = support::text;

long long parse_batch_entry(std::string_view entry) {
    // Text that does not read as a whole number takes the default, and the clamp is applied to
    // either.
    auto n = orvex::parse_whole_number(entry);
    return std::clamp(n.value_or(TEXT_BATCH_DEFAULT), TEXT_BATCH_MIN, TEXT_BATCH_MAX);
}

// Cells "a", "a ", "" and a missing one give Unique: 2 and Missing: 50.0%: blank text counts as
// missing, but distinct values are compared untrimmed.
std::optional<std::string> text_info_line(const orvex::Table& table, size_t column) {
    const orvex::CellColumn& cells = table.cells(column);
    if (cells.size() == 0) return std::nullopt;
    std::unordered_set<std::string_view> distinct;
    size_t blank = 0;
    for (size_t r = 0; r < cells.size(); ++r) {
        if (cells.is_missing(r) || text::strip(cells.text(r)).empty()) {
            ++blank;
            continue;
        }
        distinct.insert(cells.text(r));
    }
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f",
                  100.0 * static_cast<double>(blank) / static_cast<double>(cells.size()));
    return "Unique: " + text::with_commas(distinct.size()) + " | Missing: " + pct + "%";
}

std::vector<std::string> column_uniques(const orvex::Table& table, size_t column,
                                        std::string_view skip_pattern) {
    const orvex::CellColumn& cells = table.cells(column);
    // The ordered set makes the result sorted whatever the row order. Blank text stays in; only
    // missing cells are left out here.
    std::set<std::string_view> distinct;
    for (size_t r = 0; r < cells.size(); ++r)
        if (!cells.is_missing(r)) distinct.insert(cells.text(r));
    std::optional<support::Regex> pattern;
    const std::string trimmed = text::strip(skip_pattern);
    if (!trimmed.empty()) pattern = support::Regex::compile(trimmed);
    std::vector<std::string> out;
    for (std::string_view value : distinct) {
        // The pattern sees the trimmed value, but the value goes out untrimmed, so it still equals
        // the cell's text.
        if (pattern && pattern->match(text::strip(value))) continue;
        out.emplace_back(value);
    }
    return out;
}

TextRecodeSplit split_columns(const std::vector<TextRecodeColumn>& columns) {
    TextRecodeSplit split;
    for (const auto& c : columns) (c.review ? split.review : split.direct).push_back(c);
    return split;
}

orvex::TextConfigs text_configs_of(const std::vector<TextRecodeColumn>& columns) {
    orvex::TextConfigs out;
    for (const auto& c : columns) {
        orvex::TextColumnConfig config;
        config.guidance = c.guidance;
        config.batch_size = c.batch_size;
        config.model = c.model;
        config.skip = c.skip;
        out.emplace_back(c.col, std::move(config));
    }
    return out;
}

std::string test_result_text(const std::vector<std::string>& sample,
                             const std::vector<support::json>& outputs,
                             const std::optional<std::string>& error) {
    std::string out;
    if (error) out += "Error: " + *error + "\n\n";
    out += "Input -> Output\n" + std::string(40, '-');
    for (size_t i = 0; i < sample.size(); ++i) {
        std::string shown;
        // A sample without an output is shown apart from a null answer: the first gets a quoted
        // '(none)', the second a bare None. Outputs beyond the samples are ignored.
        if (i >= outputs.size())
            shown = support::python_str_repr("(none)");
        else if (outputs[i].is_string())
            shown = support::python_str_repr(outputs[i].get<std::string>());
        else if (outputs[i].is_null())
            shown = "None";
        else
            shown = orvex::mapped_value_text(outputs[i]).value_or("None");
        out += "\n" + support::python_str_repr(sample[i]) + " -> " + shown;
    }
    return out;
}

std::string instruction_or_error(const orvex::DataAnalyst& analyst, const std::string& goal) {
    try {
        std::string answer = analyst.improve_prompt(goal, TEXT_RECODE_CONTEXT);
        return answer.empty() ? "Error generating instruction." : answer;
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}

std::shared_ptr<orvex::DataAnalyst> column_analyst(const std::shared_ptr<const orvex::ModelRouter>& router,
                                                   const std::string& shared_model,
                                                   const std::string& column_model) {
    // Without a router the column's own model is passed over and the shared name is used.
    const bool own = router && !column_model.empty() && column_model != GLOBAL_MODEL_CHOICE;
    return std::make_shared<orvex::DataAnalyst>(router, own ? column_model : shared_model);
}

RecodeRunEnd run_text_recode(const TextRecodeRun& run, const TextRecodeHooks& hooks) {
    using Kind = RecodeRunEnd::Kind;
    auto stop = [&] {
        return (hooks.abandoned && hooks.abandoned()) || (hooks.cancelled && hooks.cancelled());
    };
    // Abandoned is asked first, so it wins when both hold.
    auto ended = [&] {
        return hooks.abandoned && hooks.abandoned() ? RecodeRunEnd{Kind::Abandoned, {}, {}}
                                                    : RecodeRunEnd{Kind::Cancelled, {}, {}};
    };
    auto say = [&](const std::string& message) {
        if (hooks.status) hooks.status(message);
    };
    try {
        const TextRecodeSplit split = split_columns(run.columns);
        if (stop()) return ended();
        auto shared = std::make_shared<orvex::DataAnalyst>(run.router, run.model);
        auto shared_mapper = orvex::text_value_mapper(shared);
        orvex::BatchFailures failures;
        // Starts as the input, so the review stage and the final result have text even when no
        // direct column ran or the transformation gave none.
        std::string after_direct = run.content;
        if (!split.direct.empty()) {
            say("applying text recode (no-review columns)...");
            auto result = orvex::TableProcessor::apply_llm_transformation(
                run.content, run.filename, {}, support::json::object(), text_configs_of(split.direct),
                shared_mapper.get(),
                [&](const std::string& message) {
                    say(message);
                    // The callback's way out of the transformation; the handler below turns it
                    // into Cancelled or Abandoned.
                    if (stop()) throw TextRecodeCancelled();
                },
                &failures);
            // Catches a stop that came after the last progress message, before direct_done is told
            // of a result.
            if (stop()) return ended();
            if (result) {
                after_direct = std::move(*result);
                // Called before the review columns, so the recoded text is already handed over if
                // one of them fails or is cancelled.
                if (hooks.direct_done) hooks.direct_done(after_direct);
            }
        }
        if (split.review.empty()) return {Kind::Finished, after_direct, failures.text()};
        for (const TextRecodeColumn& c : split.review) {
            if (stop()) return ended();
            auto mapper = orvex::text_value_mapper(column_analyst(run.router, run.model, c.model));
            auto mapping = orvex::TableProcessor::get_text_mapping_for_column(
                after_direct, c.col, c.guidance, c.batch_size, c.skip, mapper.get(),
                [&](const std::string& message) {
                    if (stop()) throw TextRecodeCancelled();
                    say(message);
                },
                &failures);
            // Each mapping goes out as soon as it is ready; a column that gives none is passed
            // over.
            if (mapping && hooks.mapping) hooks.mapping(c.col, *mapping);
        }
        return {Kind::ReviewsDone, {}, failures.text()};
    } catch (const TextRecodeCancelled&) {
        return ended();
    } catch (const std::exception& e) {
        // A model call cut off by the cancel is no failure.
        if (stop()) return ended();
        return {Kind::Failed, e.what(), {}};
    }
}

}  // namespace core
