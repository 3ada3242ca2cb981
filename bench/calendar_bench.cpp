// A custom calendar over the labels of one build: 2,000 labels mapped in one
// runner call, end to end (the runner's start and imports, the source check,
// the code's run and 2,000 calls, the reply). The runner's start is reported
// on its own. Goal: under 1 s end to end.

#include "orvex_engine/scripts/script_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* CALENDAR =
    "import re\n"
    "SEASONS = {'Orange': 0, 'Violet': 48, 'Indigo': 96, 'Teal': 144}\n"
    "def parse_label(label: str) -> float:\n"
    "    m = re.search(r'(\\w+)\\s+(\\d+)', label)\n"
    "    if not m:\n"
    "        return 0.0\n"
    "    return float(SEASONS.get(m.group(1), 0) + int(m.group(2)))\n";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    setenv("VELMORA_SCRIPT_RUNNER", SCRIPT_RUNNER, 0);
    const int runs =
        std::getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VELMORA_BENCH_RUNS"))) : 5;
    const char* seasons[] = {"Orange", "Violet", "Indigo", "Teal"};
    orvex::scripts::LabelMapJob job;
    job.code = CALENDAR;
    job.pattern = "\\(([^)]+)\\)";
    for (int i = 0; i < 2000; ++i)
        job.labels.push_back("Chapter " + std::to_string(i) + " (" + seasons[i % 4] + " " +
                             std::to_string(1 + i % 48) + ")");
    orvex::scripts::ScriptRunOptions options;
    options.limits.wall_seconds = 10;

    orvex::scripts::LabelMapJob probe;
    probe.code = "def parse_label(l):\n    return 1\n";
    probe.labels = {"x"};
    const auto first = std::chrono::steady_clock::now();
    orvex::scripts::map_labels(probe, options);  // the sandbox check happens once per program run
    std::printf("first call with the sandbox check: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());

    std::vector<double> total, startup;
    size_t mapped = 0;
    for (int i = 0; i < runs; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto out = orvex::scripts::map_labels(job, options);
        total.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        startup.push_back(out.run.startup_seconds);
        if (out.run.kind != orvex::scripts::ScriptOutcomeKind::Ok) {
            std::printf("the call failed: %s\n", out.run.message.c_str());
            return 1;
        }
        mapped = std::count_if(out.positions.begin(), out.positions.end(), [](const auto& p) { return p; });
    }
    std::printf(
        "2,000 labels in one call (%zu mapped), median of %d: %.0f ms end to end "
        "(goal under 1000 ms), of which the runner's start %.0f ms and the rest %.0f ms\n",
        mapped, runs, median(total) * 1000, median(startup) * 1000, (median(total) - median(startup)) * 1000);
    return 0;
}
