#pragma once

#include "core/network/entity_network_store.h"
#include "orvex_engine/entities/time_segments.h"
#include "orvex_engine/scripts/script_runner.h"

#include <string>
#include <vector>

namespace core {

// The wall-clock limit of one calendar run over a build's labels (seconds).
inline constexpr int CALENDAR_WALL_SECONDS = 10;

// Info-line texts of a calendar that placed nothing, or not everything.
inline constexpr const char* CALENDAR_UNUSED_INFO = "Custom calendar not used, segments placed evenly: ";
inline constexpr const char* CALENDAR_PATTERN_INFO =
    "The calendar's label extract regex does not compile, labels were used whole: ";
// Asked before calendar code runs where bubblewrap cannot make its sandbox,
// as the table scripts ask: the code runs so only once the user has said yes,
// which holds for the rest of the program's run.
inline constexpr const char* CALENDAR_NO_BUBBLEWRAP_TITLE = "Custom calendar";
inline constexpr const char* CALENDAR_NO_BUBBLEWRAP =
    "Calendar code cannot run inside bubblewrap on this system: it is missing, it cannot make its sandbox "
    "here, or its check did not finish in time. The calendar's code would run under the system-call filter "
    "and resource limits alone, which keep it away from files, the network and other programs but are the "
    "only wall left.\n\nRun the calendar's code without bubblewrap?";
// The reason in the info line while the user has not said yes.
inline constexpr const char* CALENDAR_NOT_RUN_WITHOUT_BUBBLEWRAP =
    "its code was not run, as bubblewrap cannot make its sandbox here.";
// The user's yes (true) for the rest of the program's run; false takes it back.
void accept_calendar_without_bubblewrap(bool accepted);

// "... stopped after N seconds ..."
std::string calendar_timed_out_info(int seconds);
// CALENDAR_UNUSED_INFO or CALENDAR_PATTERN_INFO with the reason, cut to a line.
std::string calendar_unused_info(const std::string& why);
std::string calendar_pattern_info(const std::string& error);

// The runner limits of a calendar run: CALENDAR_WALL_SECONDS of wall clock and
// of processor time.
orvex::scripts::ScriptRunOptions calendar_run_options();

// The mapper of a calendar for these labels. The code runs once in the
// confined script runner, which maps every label in the same call (the
// pattern, when not blank, cuts each label first); the mapper then answers
// from those results: a label whose call failed or gave no finite number, or
// that was not among the labels, has none, so its segment takes its index.
// No mapper (segments placed evenly) for blank code, and for code that was
// refused, failed to run or defines neither parse_label nor position_for;
// *info says why. A run stopped at the time limit gives a mapper without
// results, and *info says so; a pattern that does not compile is reported in
// *info and the labels are passed whole. *info is left as it was when there
// is nothing to say. Where bubblewrap cannot make its sandbox (a run not
// confined to the filter on purpose) and the user has not said yes, nothing
// runs: no mapper, *info says why and *needs_answer (when given) is set, so
// that the window asks and builds again.
orvex::entities::CalendarMapper _make_calendar_mapper(
    const CustomCalendar& calendar, const std::vector<std::string>& labels, std::string* info,
    const orvex::scripts::ScriptRunOptions& options = calendar_run_options(), bool* needs_answer = nullptr);

// The program's close: calendar runs under way stop within a tenth of a
// second (their builds get no mapper); later runs are not affected.
void stop_calendar_runs();

// The calendar mapper of a build or window refresh with "calendar" spacing,
// made from the store's custom calendar for these segment labels. Called off
// the window thread, once per build or refresh, with every segment label. An
// empty mapper means no calendar (the positions then fall back as the
// segmenter does without one); *info (when given) receives a text for the
// window's info line, or stays as it was.
orvex::entities::CalendarMapper _get_calendar_mapper(const std::vector<std::string>& labels,
                                                     std::string* info, bool* needs_answer = nullptr);

}  // namespace core
