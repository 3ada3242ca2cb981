/*
 * Runs a custom calendar's code once over a build's labels and turns the results into a lookup
 * that the segmenter can call per label. _get_calendar_mapper loads the stored calendar and passes
 * it to _make_calendar_mapper, which checks the sandbox, runs the job and wraps the positions. Two
 * process-wide atomics steer this from outside: the user's consent to run without bubblewrap, and
 * an epoch that stops runs under way.
 */
#include "core/network/custom_calendar.h"

#include "support/text.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace core {

namespace {

using Positions = std::map<std::string, std::optional<double>>;

// Advanced by stop_calendar_runs: a run stops once it has moved on.
std::atomic<uint64_t> stop_epoch{0};
std::atomic<bool> without_bubblewrap{false};

// A reason cut to what an info line shows.
std::string shortened(const std::string& text) {
    constexpr size_t LIMIT = 300;
    // The limit counts code points while size() counts bytes, but the cut is a prefix of the text,
    // so it is shorter in bytes exactly when something was dropped. A text of 300 characters or
    // fewer gets no ellipsis.
    const std::string cut = support::text::slice(text, 0, LIMIT);
    return cut.size() < text.size() ? cut + "\u2026" : cut;
}

orvex::entities::CalendarMapper answering_from(Positions positions) {
    // Copies of the mapper share one constant table, so copying it is cheap and lookups change
    // nothing.
    return [positions = std::make_shared<const Positions>(std::move(positions))](
               const std::string& label) -> std::optional<double> {
        const auto it = positions->find(label);
        // An unknown label and a known label without a position give the same answer, nullopt.
        return it == positions->end() ? std::nullopt : it->second;
    };
}

}  // namespace

std::string calendar_timed_out_info(int seconds) {
    return "The custom calendar was stopped after " + std::to_string(seconds) +
           " seconds; segments without a position were placed at their index.";
}

std::string calendar_unused_info(const std::string& why) {
    return std::string(CALENDAR_UNUSED_INFO) + shortened(why);
}

std::string calendar_pattern_info(const std::string& error) {
    return std::string(CALENDAR_PATTERN_INFO) + shortened(error);
}

void accept_calendar_without_bubblewrap(bool accepted) {
    without_bubblewrap = accepted;
}

void stop_calendar_runs() {
    // Each run compares the epoch with the value it saw at its start, so one increment stops every
    // run under way, and later runs start from the new value without any reset.
    ++stop_epoch;
}

orvex::scripts::ScriptRunOptions calendar_run_options() {
    orvex::scripts::ScriptRunOptions options;
    options.limits.wall_seconds = CALENDAR_WALL_SECONDS;
    options.limits.cpu_seconds = CALENDAR_WALL_SECONDS;
    return options;
}

orvex::entities::CalendarMapper _make_calendar_mapper(const CustomCalendar& calendar,
                                                      const std::vector<std::string>& labels,
                                                      std::string* info,
                                                      const orvex::scripts::ScriptRunOptions& options,
                                                      bool* needs_answer) {
    using orvex::scripts::ScriptOutcomeKind;
    auto tell = [info](std::string text) {
        if (info) *info = std::move(text);
    };
    if (support::text::strip(calendar.generated_code).empty()) return {};
    orvex::scripts::LabelMapJob job;
    job.code = calendar.generated_code;
    job.pattern = support::text::strip(calendar.label_extract_regex);
    // Each label once: sources repeat labels ("Segment_3", a heading).
    Positions positions;
    // emplace reports false for a repeat, so "Day 1", "Day 2", "Day 1" sends two labels, in order
    // of first appearance. Each starts without a position.
    for (const auto& label : labels)
        if (positions.emplace(label, std::nullopt).second) job.labels.push_back(label);
    // With no labels the script is not started; the mapper returned is callable but answers
    // nullopt to everything.
    if (job.labels.empty()) return answering_from(std::move(positions));
    // The availability check comes last, so it is skipped when the caller chose another sandbox
    // mode or the user has already agreed.
    if (options.sandbox == orvex::scripts::Sandbox::Automatic && !without_bubblewrap &&
        !orvex::scripts::bubblewrap_available(
            options.program.empty() ? orvex::scripts::script_runner_program() : options.program)) {
        if (needs_answer) *needs_answer = true;
        tell(calendar_unused_info(CALENDAR_NOT_RUN_WITHOUT_BUBBLEWRAP));
        return {};
    }

    orvex::scripts::ScriptRunOptions run_options = options;
    // The epoch is captured by value when the run is set up. The caller's own cancel check still
    // counts, and is tested first because it may be unset.
    run_options.cancelled = [epoch = stop_epoch.load(), asked = options.cancelled] {
        return stop_epoch.load() != epoch || (asked && asked());
    };
    const orvex::scripts::LabelMapOutcome out = orvex::scripts::map_labels(job, run_options);
    switch (out.run.kind) {
        case ScriptOutcomeKind::Ok:
            // Results pair with labels by index, so job.labels must keep the order it was sent in.
            // Labels beyond a shorter result list stay without a position.
            for (size_t i = 0; i < job.labels.size() && i < out.positions.size(); ++i)
                positions[job.labels[i]] = out.positions[i];
            if (!out.pattern_error.empty()) tell(calendar_pattern_info(out.pattern_error));
            return answering_from(std::move(positions));
        case ScriptOutcomeKind::TimedOut:
            tell(calendar_timed_out_info(options.limits.wall_seconds));
            // No result was copied in, so every label is still nullopt; the mapper is nonetheless
            // non-empty, unlike the one for a refused or failed run.
            return answering_from(std::move(positions));
        default:
            tell(calendar_unused_info(out.run.message));
            return {};
    }
}

orvex::entities::CalendarMapper _get_calendar_mapper(const std::vector<std::string>& labels,
                                                     std::string* info, bool* needs_answer) {
    std::optional<CustomCalendar> calendar;
    try {
        calendar = entity_network_store()._load_custom_calendar();
    } catch (const std::exception&) {
        // A store that cannot be read counts as having no calendar, and info stays untouched.
        calendar.reset();
    }
    if (!calendar) return {};
    return _make_calendar_mapper(*calendar, labels, info, calendar_run_options(), needs_answer);
}

}  // namespace core
