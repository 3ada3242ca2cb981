// A CSV import as a user meets it: a file on disk (1,000,000 rows x 8 mixed
// columns) loaded by the file loader in a fresh process, timed as a whole
// process, next to pandas read_csv run on the same file the same way. The
// loader runs with its default thread count, with 2 threads and with 1 (the
// single-thread reading); the summary prints medians, MB/s and the ratios.
#include "support/fs.h"
#include "support/parallel.h"

#include "bench_csv.h"

#include "process_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* THREADS_VAR = "VELMORA_LOADER_THREADS";

struct Command {
    std::string label;
    std::vector<std::string> argv;
    std::string threads;  // VELMORA_LOADER_THREADS for the child; empty: not set
};

std::map<std::string, std::vector<double>> runs;  // seconds of each counted run, by label
double file_mb = 0;

// The wall time of the whole process, or a negative number when it could not
// start or failed.
double run_process(const Command& c) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.threads.empty()) env.emplace_back(THREADS_VAR, c.threads);
    const process_bench::Run run =
        process_bench::run_once({c.label, c.argv, env}, process_bench::allowed_cpus());
    return run.ok ? run.wall_ms / 1000.0 : -1;
}

void BM_Process(benchmark::State& state, const Command& c) {
    for (auto _ : state) {
        const double seconds = run_process(c);
        if (seconds < 0) {
            state.SkipWithError(("command failed: " + c.argv[0]).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        runs[c.label].push_back(seconds);
    }
    state.counters["MB"] =
        benchmark::Counter(file_mb * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ::unsetenv(THREADS_VAR);  // each run sets its own

    char dir_template[] = "/tmp/velmora-csv-bench-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    const std::string file = (dir / "table.csv").string();
    {
        const std::string text = make_csv(1000000);
        std::ofstream(file, std::ios::binary) << text;
        file_mb = static_cast<double>(text.size()) / 1e6;
    }
    const std::string loader = FILE_LOAD_ONCE;
    const std::string threads = std::to_string(support::loader_threads());

    std::vector<Command> commands = {
        {"velmora, " + threads + " threads", {loader, file}, ""},
        {"velmora, 2 threads", {loader, file}, "2"},
        {"velmora, 1 thread", {loader, file}, "1"},
    };
    const bool peer = run_process({"", {PYTHON, "-c", "import pandas"}, ""}) >= 0;
    const std::string pandas_label = "pandas read_csv";
    if (peer)
        commands.push_back(
            {pandas_label, {PYTHON, "-c", "import pandas, sys; pandas.read_csv(sys.argv[1])", file}, ""});

    // The texts of the thread counts must be the same bytes.
    std::vector<std::string> outputs;
    for (const char* n : {"", "2", "1"}) {
        const std::string out = (dir / ("out" + std::string(n) + ".txt")).string();
        if (run_process({"", {loader, file, out}, n}) < 0) {
            std::fprintf(stderr, "file_load_once failed on %s\n", file.c_str());
            return 1;
        }
        outputs.push_back(support::read_file(out).value_or("<unreadable>"));
        fs::remove(out);
    }
    const bool same =
        std::all_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o == outputs[0]; });

    for (const auto& c : commands) {
        run_process(c);  // warm-up: file in the page cache, programs loaded
        benchmark::RegisterBenchmark(("CsvFileFreshProcess/" + c.label).c_str(), BM_Process, c)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nCSV file %.1f MB, 1,000,000 rows x 8, whole process, median of 5 runs:\n", file_mb);
    for (const auto& c : commands) {
        if (!runs.count(c.label)) continue;
        const double s = process_bench::median(runs[c.label]);
        std::printf("  %-22s %7.3f s  %7.1f MB/s\n", c.label.c_str(), s, file_mb / s);
    }
    if (!peer) {
        std::printf("  peer missing: %s with pandas is not installed; no ratio\n", PYTHON);
    } else if (runs.count(pandas_label)) {
        const double theirs = process_bench::median(runs[pandas_label]);
        for (const auto& c : commands) {
            if (c.label == pandas_label || !runs.count(c.label)) continue;
            std::printf("  pandas / %-20s %5.2fx\n", c.label.c_str(),
                        theirs / process_bench::median(runs[c.label]));
        }
    }
    std::printf("  same text for every thread count: %s\n", same ? "yes" : "NO");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return same ? 0 : 1;
}
