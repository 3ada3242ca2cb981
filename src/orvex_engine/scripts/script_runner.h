#pragma once

// Runs model-written Python code in the script runner, a helper program beside
// the executable that embeds CPython with pandas and numpy. Each run starts a
// fresh runner process; the script never runs in the program's own process.
//
// Confinement, from the outside in:
// - bubblewrap, where the system lets it make namespaces: no network, no view
//   of the user's files (only the system's libraries, read-only), no other
//   processes; checked once per program run (again after a probe that timed
//   out), and skipped where it cannot work;
// - resource limits (address space, processor time, no file growth) set by the
//   runner on itself;
// - a system-call filter that the runner applies after its imports and before
//   it reads the script: no file opening, no sockets, no new processes or
//   programs. It holds wherever the runner runs;
// - inside the interpreter, before the script runs: pandas' and numpy's
//   evaluators of expression text, the import system's makers of modules and
//   signal.signal replaced by a refusal, no ctypes loaded at all, and an
//   audit hook that refuses files, the network, processes, compiling code,
//   the interpreter's frames and modules not loaded already;
// - a source check before the run, a convenience on top of the layers above:
//   it refuses imports, names that start with an underscore,
//   eval/exec/compile/open/getattr/globals/vars and the like and the pandas
//   and numpy readers and writers of files and addresses, and then allows only
//   the statement kinds of table code, attributes that tables, numbers and
//   texts have, listed functions of pd, np and re (never a module), methods
//   that take names (agg, apply, ...) only called where they are written and
//   handed only texts written out (df.agg("sum")), functions or literal lists
//   and dicts of those, each name by its one binding over every scope, no
//   text that names a double-underscore attribute however it is put
//   together, and format texts whose fields, nested ones too, reach into no
//   value;
// - a wall-clock limit, after which the runner is killed.

#include "orvex_engine/scripts/script_wire.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::scripts {

inline constexpr const char* SCRIPT_RUNNER_PROGRAM = "velmora-script-runner";
// Tests point the program at the runner of the build tree.
inline constexpr const char* SCRIPT_RUNNER_ENV = "VELMORA_SCRIPT_RUNNER";

// Tests point the program at another bubblewrap (a missing one stands for a
// system without it).
inline constexpr const char* BUBBLEWRAP_ENV = "VELMORA_BUBBLEWRAP";

struct ScriptLimits {
    int wall_seconds = 30;
    int cpu_seconds = 60;
    uint64_t memory_bytes = uint64_t(3) << 30;  // address space of the runner (at most its hard limit)
    // The largest result taken in: rows × columns, and bytes of the reply.
    uint64_t max_result_cells = 10'000'000;
    uint64_t max_reply_bytes = uint64_t(512) << 20;
};

enum class Sandbox {
    Automatic,   // bubblewrap where it works, the filter and limits always
    FilterOnly,  // the filter and limits alone (tests of the layer that always holds)
};

struct ScriptRunOptions {
    ScriptLimits limits;
    Sandbox sandbox = Sandbox::Automatic;
    // Asked about every tenth of a second; true stops the runner.
    std::function<bool()> cancelled;
    // Empty: SCRIPT_RUNNER_ENV, else the runner beside the executable.
    std::string program;
};

// A script and what it is given.
struct ScriptJob {
    std::string code;
    std::vector<std::string> modules;  // MODULE_PANDAS, MODULE_NUMPY, MODULE_RE
    std::vector<std::pair<std::string, LabelledTable>> tables;
    std::string output;
    bool check_source = true;  // false only in tests of the outer layers
    bool guard = true;         // the guard inside the interpreter; false only in tests of the filter
};

enum class ScriptOutcomeKind {
    Ok,
    Refused,      // the source check refused it
    Failed,       // the script raised an error
    NoResult,     // the output name unbound or None
    NotATable,    // the output is no pandas table
    OutOfMemory,  // the memory limit
    TimedOut,     // the wall-clock or processor-time limit
    TooLarge,     // the result is above the result limits
    Cancelled,
    RunnerFailed,  // missing runner, crash, broken reply
};

struct ScriptOutcome {
    ScriptOutcomeKind kind = ScriptOutcomeKind::RunnerFailed;
    // A sentence for the user for every kind but Ok.
    std::string message;
    std::optional<LabelledTable> result;
    bool bubblewrap = false;     // the run was inside bubblewrap
    bool started_ahead = false;  // the run took a runner started ahead (RunnerAhead)
    double startup_seconds = 0;  // the runner's interpreter start and imports
    double total_seconds = 0;    // from the start of the runner to its result
};

ScriptOutcome run_script(const ScriptJob& job, const ScriptRunOptions& options = {});

// Labels mapped to numbers by model-written code (a custom calendar), all in
// one run. The runner runs the code once, like a module of its own, in a fresh
// namespace holding only a facade of re (its functions, flags and error, none
// of which leads to a module; `import re` and `from re import ...` give it,
// any other import fails) and the safe built-ins. It then calls the function
// the code defines, parse_label, else position_for, on every label: first cut
// down by the pattern when one is given (its first group when it has groups,
// else the whole match; a label it does not match stays whole). The runner of
// a label mapping loads neither pandas nor numpy, and the source check allows
// the attributes of plain values (texts, numbers, collections, re's patterns
// and matches) only. Never takes a runner started ahead.
struct LabelMapJob {
    std::string code;
    std::vector<std::string> labels;
    std::string pattern;       // blank: none; one that does not compile leaves the labels whole
    bool check_source = true;  // the table scripts' check, re imports allowed; false only in tests
};

struct LabelMapOutcome {
    // kind Ok, Refused, Failed (the code failed to run), NoResult (it defines
    // neither function), OutOfMemory, TimedOut, Cancelled or RunnerFailed.
    ScriptOutcome run;
    // Ok: one per label; none where the call failed or gave no finite number.
    std::vector<std::optional<double>> positions;
    // Ok: the error of a pattern that did not compile; empty otherwise.
    std::string pattern_error;
};

LabelMapOutcome map_labels(const LabelMapJob& job, const ScriptRunOptions& options = {});

namespace detail {
// What map_labels makes of a reply that the runner of a label mapping wrote
// (the bytes as they came), for a mapping of `labels` labels (the fuzz target).
LabelMapOutcome read_label_reply(std::string_view bytes, size_t labels, const ScriptRunOptions& options = {});
}  // namespace detail

// While one lives, a runner is started ahead, confined as for a run with these
// options, and waits for its script: a run with the same program, limits and
// sandbox takes it and pays no interpreter start, and the next one is then
// started ahead. The windows that run scripts hold one while open. However
// many are held, at most one runner waits; it is ended when the last hold
// goes, and by end_runners_started_ahead(). Runners start on a thread of
// their own, never the caller's.
class RunnerAhead {
  public:
    explicit RunnerAhead(const ScriptRunOptions& options = {});
    ~RunnerAhead();
    RunnerAhead(const RunnerAhead&) = delete;
    RunnerAhead& operator=(const RunnerAhead&) = delete;
};

// Ends the waiting runner and starts none after (the program's close).
void end_runners_started_ahead();

// The process id of the runner started ahead that waits now; 0 for none (tests).
int runner_waiting_ahead();

// The runner program that run_script starts.
std::string script_runner_program();

// Whether bubblewrap can make its sandbox on this system and the runner can
// start its interpreter inside it. A clear answer is kept for the program's
// run; a probe that did not answer within the deadline (a loaded machine)
// counts as "not now" and is tried again at the next call.
bool bubblewrap_available(const std::string& program,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The bubblewrap program: BUBBLEWRAP_ENV, else /usr/bin/bwrap.
std::string bubblewrap_program();

// The bubblewrap command line that runs `program` with `args` (exposed for tests).
std::vector<std::string> bubblewrap_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvex::scripts
