// A one-line AI helper script over a table of 100,000 rows and 8 columns, end
// to end: the table to the runner, the interpreter's start and imports, the
// script, the result back and the rows-affected summary. The interpreter's
// start is reported on its own. Goal: under 1.5 s. Then the same with a runner
// started ahead, as the Live Table and the AI helper keep one while open (the
// runner is given the time a user takes to write the script). Goal: under 0.5 s.

#include "core/table/table_scripts.h"
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/scripts/rows_affected.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

orvex::Table sample_table(size_t rows) {
    std::string text = "id|region|amount|price|qty|active|note|score\n";
    const char* regions[] = {"north", "south", "east", "west"};
    for (size_t r = 0; r < rows; ++r) {
        text += std::to_string(r) + "|" + regions[r % 4] + "|" + std::to_string(r % 977) + "." +
                std::to_string(r % 10) + "|" + std::to_string((r * 7) % 1000) + ".25|" +
                std::to_string(r % 13) + "|" + (r % 3 ? "True" : "False") + "|" +
                (r % 11 ? "item " + std::to_string(r % 5000) : "") + "|" +
                (r % 17 ? std::to_string(r % 101) : "") + "\n";
    }
    return *orvex::read_table_text(text);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    setenv("VELMORA_SCRIPT_RUNNER", SCRIPT_RUNNER, 0);
    const int runs =
        std::getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VELMORA_BENCH_RUNS"))) : 5;
    const orvex::scripts::LabelledTable table{sample_table(100000), std::nullopt};
    const std::string script = "df['total'] = df['amount'] * df['qty']";

    orvex::scripts::ScriptJob probe;
    probe.code = "x = 1";
    probe.output = "x";
    const auto first = std::chrono::steady_clock::now();
    orvex::scripts::run_script(probe);  // the sandbox check happens once per program run
    std::printf("first run with the sandbox check: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());

    std::vector<double> total, startup, total_ahead;
    std::string summary;
    std::optional<orvex::scripts::RunnerAhead> ahead;
    for (int i = 0; i < 2 * runs; ++i) {
        if (i == runs) ahead.emplace();
        // The time a user takes to write the script: the runner ahead has started meanwhile.
        if (ahead) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto start = std::chrono::steady_clock::now();
        orvex::scripts::ScriptJob job;
        job.code = script;
        job.modules = {orvex::scripts::MODULE_PANDAS, orvex::scripts::MODULE_NUMPY};
        job.tables.push_back({"df", table});
        job.output = "df";
        const auto outcome = orvex::scripts::run_script(job);
        if (outcome.kind != orvex::scripts::ScriptOutcomeKind::Ok) {
            std::printf("run failed: %s\n", outcome.message.c_str());
            return 1;
        }
        summary = orvex::scripts::rows_affected_summary(table, *outcome.result);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (ahead) {
            if (!outcome.started_ahead) std::printf("run %d did not find a runner started ahead\n", i - runs);
            total_ahead.push_back(seconds);
        } else {
            total.push_back(seconds);
            startup.push_back(outcome.startup_seconds);
        }
    }
    std::printf("script: %s\n100,000 rows x 8 columns, %d runs (median)\n", script.c_str(), runs);
    std::printf("  interpreter start and imports: %.0f ms\n", median(startup) * 1000);
    std::printf("  end to end with the summary:   %.0f ms   (goal: under 1500 ms)\n", median(total) * 1000);
    std::printf("  the same, runner started ahead: %.0f ms   (goal: under 500 ms)\n",
                median(total_ahead) * 1000);
    std::printf("summary:\n%s\n", summary.c_str());
    return 0;
}
