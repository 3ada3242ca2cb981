#pragma once

// Whole-process timing for the benchmarks that start a fresh child per run:
// wall time and peak resident memory of the finished child (wait4), medians
// over rounds in turn, and a table with the peers' ratios to the first command.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace process_bench {

namespace fs = std::filesystem;

inline const char* const PYTHON = "/usr/bin/python3";

struct Command {
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
};

struct Run {
    double wall_ms = 0;
    double peak_mib = 0;
    bool ok = false;
};

inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
    return cpus;
}

// Starts the command with its standard streams on /dev/null, on the given processors.
inline Run run_once(const Command& cmd, const std::vector<int>& cpus) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
        for (const auto& [name, value] : cmd.env) setenv(name.c_str(), value.c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
    double wall_ms = 0, min_ms = 0, max_ms = 0, peak_mib = 0;
    bool ok = false;
};

// The commands in turn, one warm-up round first, so that drift of the machine hits all alike.
inline std::vector<Figures> measure(const std::vector<Command>& cmds, const std::vector<int>& cpus,
                                    int runs) {
    std::vector<std::vector<Run>> all(cmds.size());
    for (int round = -1; round < runs; ++round) {
        for (size_t i = 0; i < cmds.size(); ++i) {
            Run r = run_once(cmds[i], cpus);
            if (round >= 0) all[i].push_back(r);
        }
    }
    std::vector<Figures> out;
    for (const auto& runs_of : all) {
        Figures f;
        f.ok = std::all_of(runs_of.begin(), runs_of.end(), [](const Run& r) { return r.ok; });
        std::vector<double> wall, peak;
        for (const Run& r : runs_of) {
            wall.push_back(r.wall_ms);
            peak.push_back(r.peak_mib);
        }
        f.wall_ms = median(wall);
        f.min_ms = *std::min_element(wall.begin(), wall.end());
        f.max_ms = *std::max_element(wall.begin(), wall.end());
        f.peak_mib = median(peak);
        out.push_back(f);
    }
    return out;
}

inline bool succeeds(const Command& cmd) {
    return run_once(cmd, allowed_cpus()).ok;
}

inline bool python_has(const char* modules) {
    return fs::exists(PYTHON) && succeeds({"", {PYTHON, "-c", std::string("import ") + modules}, {}});
}

inline std::optional<std::string> program_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// Where install-deps.sh --bench puts DuckDB's node package for the CSV peers:
// beside the benchmark programs.
inline std::string duckdb_dir(const std::string& beside) {
    return (fs::path(beside).parent_path() / "duckdb").string();
}

// The readers a user would pick instead for a CSV file, on that file: pandas
// read_csv, and DuckDB's read_csv into a table of an in-memory database (its
// reader runs on every processor the process may use). Peers that are not
// installed are named once and left out.
inline std::vector<Command> csv_peers(const std::string& file, const std::string& duckdb) {
    static bool told = false;
    std::vector<Command> peers;
    if (python_has("pandas")) {
        peers.push_back({"pandas read_csv",
                         {PYTHON, "-c", "import sys, pandas; pandas.read_csv(sys.argv[1])", file},
                         {}});
    } else if (!told) {
        std::printf("(pandas is not installed for %s: no pandas figures)\n", PYTHON);
    }
    const auto node = program_on_path("node");
    if (node && fs::exists(fs::path(duckdb) / "node_modules" / "@duckdb" / "node-api")) {
        std::string quoted;
        for (char c : file) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        peers.push_back(
            {"DuckDB read_csv (node-api)",
             {*node, "-e",
              "const { DuckDBInstance } = require(process.argv[1] + '/node_modules/@duckdb/node-api');\n"
              "(async () => {\n"
              "  const db = await DuckDBInstance.create(':memory:');\n"
              "  const c = await db.connect();\n"
              "  await c.run(\"CREATE TABLE t AS SELECT * FROM read_csv('" +
                  quoted +
                  "')\");\n"
                  "})().catch((e) => { console.error(e); process.exit(1); });\n",
              duckdb},
             {}});
    } else if (!told) {
        std::printf(
            "(node with @duckdb/node-api in %s is not installed: no DuckDB figures; "
            "./scripts/install-deps.sh --bench installs it)\n",
            duckdb.c_str());
    }
    told = true;
    return peers;
}

inline void report(const char* title, const std::vector<Command>& cmds, const std::vector<Figures>& figures,
                   const char* cores) {
    std::printf("\n%s, %s\n", title, cores);
    std::printf("  %-34s %10s %19s %10s\n", "command", "median ms", "min-max ms", "peak MiB");
    for (size_t i = 0; i < cmds.size(); ++i) {
        const Figures& f = figures[i];
        char range[40];
        std::snprintf(range, sizeof range, "%.0f-%.0f", f.min_ms, f.max_ms);
        std::printf("  %-34s %10.0f %19s %10.1f%s\n", cmds[i].label.c_str(), f.wall_ms, range, f.peak_mib,
                    f.ok ? "" : "  (FAILED)");
    }
    for (size_t i = 1; i < cmds.size(); ++i) {
        std::printf("  ratio %s: %.2fx our time, %.2fx our peak memory\n", cmds[i].label.c_str(),
                    figures[i].wall_ms / figures[0].wall_ms, figures[i].peak_mib / figures[0].peak_mib);
    }
}

}  // namespace process_bench
