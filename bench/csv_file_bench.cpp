// A CSV import as a user meets it: a file on disk loaded by the file loader in
// a fresh process, timed as a whole process, next to pandas read_csv and
// DuckDB's read_csv run on the same file the same way, on the five shapes of
// file of csv_shapes() made from fixed seeds (bench_csv.h): the benchmark
// table, mixed columns, long quoted text, wide numbers (signed, exponent forms,
// some quoted) and 300 narrow columns. The loader runs with its default thread
// count, with 2 threads and with 1 (the single-thread reading); each shape
// prints medians, MB/s, the peers' ratios and whether every thread count gave
// the same bytes, and a summary closes the run.
//
// usage: csv_file_bench [--runs N] [--shape FILE]...   (VELMORA_BENCH_RUNS sets
// the default runs, 5; --shape keeps only the shapes of those file names)
#include "support/fs.h"
#include "support/parallel.h"

#include "bench_csv.h"

#include "process_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace process_bench;

constexpr const char* THREADS_VAR = "VELMORA_LOADER_THREADS";

struct ShapeResult {
    std::string file, title;
    double mb = 0;
    std::vector<double> ours_ms;  // default threads, 2, 1
    double pandas_ms = 0, duckdb_ms = 0;
    bool same = false;
};

// The loader's texts for the thread counts, compared byte for byte.
bool same_for_every_thread_count(const std::string& file, const fs::path& dir) {
    std::vector<std::string> outputs;
    for (const char* n : {"", "2", "1"}) {
        const std::string out = (dir / ("out" + std::string(n) + ".txt")).string();
        std::vector<std::pair<std::string, std::string>> env;
        if (*n) env.emplace_back(THREADS_VAR, n);
        if (!succeeds({"", {FILE_LOAD_ONCE, file, out}, env})) {
            std::fprintf(stderr, "file_load_once failed on %s\n", file.c_str());
            return false;
        }
        outputs.push_back(support::read_file(out).value_or("<unreadable>"));
        fs::remove(out);
    }
    return std::all_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o == outputs[0]; });
}

double ratio(double theirs, double ours) {
    return theirs > 0 && ours > 0 ? theirs / ours : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    if (const char* env = std::getenv("VELMORA_BENCH_RUNS")) runs = std::max(1, std::atoi(env));
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc)
            only.emplace_back(argv[++i]);
    }
    ::unsetenv(THREADS_VAR);  // each run sets its own

    char dir_template[] = "/tmp/velmora-csv-bench-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    const std::vector<int> cpus = allowed_cpus();
    const std::string threads = std::to_string(support::loader_threads());
    const std::string duckdb = duckdb_dir(FILE_LOAD_ONCE);
    std::printf(
        "CSV files loaded by whole processes on %zu processors, %d runs each in turn, median wall time.\n",
        cpus.size(), runs);

    std::vector<ShapeResult> results;
    for (const CsvShape& shape : csv_shapes()) {
        if (!only.empty() && std::find(only.begin(), only.end(), shape.file) == only.end()) continue;
        const std::string file = (dir / shape.file).string();
        ShapeResult result;
        result.file = shape.file;
        result.title = shape.title;
        {
            const std::string text = shape.make();
            std::ofstream(file, std::ios::binary) << text;
            result.mb = static_cast<double>(text.size()) / 1e6;
        }
        std::vector<Command> cmds = {
            {"velmora, " + threads + " threads", {FILE_LOAD_ONCE, file}, {}},
            {"velmora, 2 threads", {FILE_LOAD_ONCE, file}, {{THREADS_VAR, "2"}}},
            {"velmora, 1 thread", {FILE_LOAD_ONCE, file}, {{THREADS_VAR, "1"}}},
        };
        const size_t ours = cmds.size();
        for (Command& peer : csv_peers(file, duckdb)) cmds.push_back(std::move(peer));
        result.same = same_for_every_thread_count(file, dir);

        const std::vector<Figures> figures = measure(cmds, cpus, runs);
        std::printf("\n%s, %.1f MB\n", shape.title, result.mb);
        std::printf("  %-28s %9s %13s %9s\n", "command", "median s", "min-max s", "MB/s");
        for (size_t i = 0; i < cmds.size(); ++i) {
            const Figures& f = figures[i];
            char range[40];
            std::snprintf(range, sizeof range, "%.3f-%.3f", f.min_ms / 1000, f.max_ms / 1000);
            std::printf("  %-28s %9.3f %13s %9.1f%s\n", cmds[i].label.c_str(), f.wall_ms / 1000, range,
                        result.mb / (f.wall_ms / 1000), f.ok ? "" : "  (FAILED)");
            if (i < ours)
                result.ours_ms.push_back(f.ok ? f.wall_ms : 0);
            else if (cmds[i].label.rfind("pandas", 0) == 0)
                result.pandas_ms = f.ok ? f.wall_ms : 0;
            else
                result.duckdb_ms = f.ok ? f.wall_ms : 0;
        }
        for (size_t i = 0; i < ours; ++i) {
            std::printf("  %-28s", cmds[i].label.c_str());
            if (result.pandas_ms > 0)
                std::printf("  pandas / ours %5.2fx", ratio(result.pandas_ms, result.ours_ms[i]));
            if (result.duckdb_ms > 0)
                std::printf("  DuckDB / ours %5.2fx", ratio(result.duckdb_ms, result.ours_ms[i]));
            std::printf("\n");
        }
        std::printf("  1 thread / 2 threads %5.2fx, 1 thread / %s threads %5.2fx\n",
                    ratio(result.ours_ms[2], result.ours_ms[1]), threads.c_str(),
                    ratio(result.ours_ms[2], result.ours_ms[0]));
        std::printf("  same text for every thread count: %s\n", result.same ? "yes" : "NO");
        results.push_back(std::move(result));
        fs::remove(file);
    }

    std::printf("\nSummary (velmora with %s threads; ratios are the peer's time over ours)\n",
                threads.c_str());
    std::printf("  %-16s %8s %9s %9s %10s %10s %10s %5s\n", "shape", "MB/s", "x pandas", "x DuckDB",
                "1 thread s", "2 thr. s", (threads + " thr. s").c_str(), "same");
    bool all_same = true;
    for (const ShapeResult& r : results) {
        all_same &= r.same;
        std::printf("  %-16s %8.1f %9.2f %9.2f %10.3f %10.3f %10.3f %5s\n", r.file.c_str(),
                    r.ours_ms[0] > 0 ? r.mb / (r.ours_ms[0] / 1000) : 0, ratio(r.pandas_ms, r.ours_ms[0]),
                    ratio(r.duckdb_ms, r.ours_ms[0]), r.ours_ms[2] / 1000, r.ours_ms[1] / 1000,
                    r.ours_ms[0] / 1000, r.same ? "yes" : "NO");
    }
    std::printf(
        "  goal on every shape: >= 400 MB/s on 8 processors, >= 5x pandas and >= 2x DuckDB on 8 and on 2,\n"
        "  the same text for every thread count\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return all_same ? 0 : 1;
}
