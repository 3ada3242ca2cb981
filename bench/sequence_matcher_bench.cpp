// The sequence matcher against Python's difflib on the same pairs, in the same
// run: the character opcodes of a 200,000-character text with 50 scattered
// edits (goal: at least 30 times difflib's speed), and the unified diff of
// 20,000 lines with 100 of them changed (goal: at least 20 times). Both sides
// are timed inside their own process (no interpreter start), as medians; the
// results are compared too, so a fast wrong answer shows. Wall and processor
// times are both printed; on a busy machine the processor time is the steadier.
//
// VELMORA_BENCH_RUNS sets the rounds of difflib (default 3; ours run 5 times as many).

#include "orvex_engine/data/sequence_matcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/json_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* PYTHON = "/usr/bin/python3";

// Prose of made-up words: sentences with capitals, commas, the odd number and
// accented word, paragraphs.
std::string prose(std::mt19937& rng, size_t chars) {
    static const char* const SYLLABLES[] = {"ka", "lo", "ren", "ti", "mar", "se", "qu", "an",  "do",
                                            "vi", "ne", "pra", "ol", "est", "um", "ba", "ché", "ro"};
    std::string text;
    size_t count = 0;  // characters, not bytes: "é" takes two
    bool sentence_start = true;
    while (count < chars) {
        std::string word;
        for (unsigned s = 1 + rng() % 3; s > 0; --s) word += SYLLABLES[rng() % std::size(SYLLABLES)];
        if (rng() % 40 == 0) word = std::to_string(rng() % 2000);
        if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        const unsigned r = rng() % 100;
        if (r < 8) {
            word += rng() % 6 == 0 ? ".\n" : ". ";
            sentence_start = true;
        } else {
            word += r < 14 ? ", " : " ";
            sentence_start = false;
        }
        for (char c : word) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                if (count == chars) break;
                ++count;
            }
            text += c;
        }
    }
    return text;
}

// edits scattered edits (a word put in, a few characters taken out or replaced).
std::string edited(std::mt19937& rng, std::string text, int edits) {
    for (int e = 0; e < edits; ++e) {
        size_t at = rng() % text.size();
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        switch (rng() % 3) {
            case 0:
                text.insert(at, "inserted ");
                break;
            case 1:
                text.erase(at, std::min<size_t>(1 + rng() % 8, text.size() - at));
                break;
            default:
                text.replace(at, std::min<size_t>(4, text.size() - at), "XYZW");
                break;
        }
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) text.erase(at, 1);
    }
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall time and this thread's processor time: on a shared machine the wall
// time of a short run also holds the waits for a processor.
struct Times {
    std::vector<double> wall_ms, cpu_ms;
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
void time_runs(int runs, Times& times, F&& f) {
    for (int r = 0; r < runs; ++r) {
        const double cpu = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        f();
        times.wall_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        times.cpu_ms.push_back(thread_cpu_ms() - cpu);
    }
}

// Times difflib on the two files: the milliseconds of each run, and the result.
constexpr const char* DIFFLIB_SCRIPT = R"(
import sys, json, time, difflib
mode, a_path, b_path, out_path, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
a = open(a_path, encoding='utf-8', newline='').read()
b = open(b_path, encoding='utf-8', newline='').read()
if mode == 'lines':
    a, b = a.splitlines(True), b.splitlines(True)
wall, cpu = [], []
for _ in range(runs):
    t, c = time.perf_counter(), time.thread_time()
    if mode == 'lines':
        result = ''.join(difflib.unified_diff(a, b, 'original', 'current'))
    else:
        result = difflib.SequenceMatcher(None, a, b).get_opcodes()
    wall.append((time.perf_counter() - t) * 1000)
    cpu.append((time.thread_time() - c) * 1000)
json.dump({'wall': wall, 'cpu': cpu, 'result': result}, open(out_path, 'w'))
)";

std::optional<support::json> run_difflib(const std::string& mode, const fs::path& dir, int runs) {
    const std::string a_path = (dir / "a.txt").string(), b_path = (dir / "b.txt").string(),
                      out_path = (dir / "out.json").string();
    std::vector<std::string> args = {PYTHON, "-c",   DIFFLIB_SCRIPT, mode,
                                     a_path, b_path, out_path,       std::to_string(runs)};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    auto text = support::read_file(out_path);
    if (!text) return std::nullopt;
    return support::parse_json(*text);
}

struct Comparison {
    const char* title;
    const char* mode;  // "chars" or "lines", for the difflib script
    double goal;
    int our_runs;      // per round
    int difflib_runs;  // per round, in one interpreter
};

// Rounds of ours, then difflib, in turn, so that the machine's drift hits
// both alike; medians over all runs. `ours` runs once and returns our result
// as difflib's script writes it.
template <class F>
void compare(const Comparison& c, const std::string& a, const std::string& b, int rounds, const fs::path& dir,
             F&& ours) {
    Times mine, theirs;
    support::json result;
    bool same = true, ran = access(PYTHON, X_OK) == 0;
    if (ran && (!support::atomic_write_file((dir / "a.txt").string(), a) ||
                !support::atomic_write_file((dir / "b.txt").string(), b)))
        ran = false;
    for (int round = 0; round < rounds; ++round) {
        time_runs(c.our_runs, mine, [&] { result = ours(); });
        if (!ran) continue;
        const auto peer = run_difflib(c.mode, dir, c.difflib_runs);
        if (!peer) {
            ran = false;
            continue;
        }
        for (const auto& ms : (*peer)["wall"]) theirs.wall_ms.push_back(ms.get<double>());
        for (const auto& ms : (*peer)["cpu"]) theirs.cpu_ms.push_back(ms.get<double>());
        same = same && result == (*peer)["result"];
    }
    std::printf("\n%s (medians of %zu and %zu runs)\n", c.title, mine.wall_ms.size(), theirs.wall_ms.size());
    if (!ran) std::printf("  difflib did not run (%s)\n", PYTHON);
    for (const bool cpu : {false, true}) {
        const double ours_ms = median(cpu ? mine.cpu_ms : mine.wall_ms);
        std::printf("  %-15s ours %9.2f ms", cpu ? "processor time:" : "wall time:", ours_ms);
        if (ran) {
            const double peer_ms = median(cpu ? theirs.cpu_ms : theirs.wall_ms);
            std::printf("   difflib %9.2f ms   ratio %6.1fx (goal %.0fx: %s)", peer_ms, peer_ms / ours_ms,
                        c.goal, peer_ms / ours_ms >= c.goal ? "met" : "NOT met");
        }
        std::printf("\n");
    }
    if (ran) std::printf("  same result as difflib: %s\n", same ? "yes" : "NO");
}

}  // namespace

int main() {
    const int rounds =
        std::getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VELMORA_BENCH_RUNS"))) : 3;
    const fs::path dir = fs::temp_directory_path() / ("velmora-matcher-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // Characters.
    std::mt19937 rng(20240501);
    const std::string text_a = prose(rng, 200000);
    const std::string text_b = edited(rng, text_a, 50);
    std::printf("characters: %zu and %zu bytes\n", text_a.size(), text_b.size());
    compare({"Character opcodes, 200,000 characters, 50 edits", "chars", 30, 5, 1}, text_a, text_b, rounds,
            dir, [&] {
                support::json ops = support::json::array();
                for (const orvex::EditOp& op : orvex::SequenceMatcher::of_text(text_a, text_b).opcodes())
                    ops.push_back(support::json::array(
                        {std::string(orvex::edit_tag_name(op.tag)), op.i1, op.i2, op.j1, op.j2}));
                return ops;
            });

    // Lines.
    std::mt19937 line_rng(7);
    std::vector<std::string> lines_a;
    for (int k = 0; k < 20000; ++k) {
        std::string line = prose(line_rng, 30 + line_rng() % 60);
        std::replace(line.begin(), line.end(), '\n', ' ');
        line += '\n';
        lines_a.push_back(line);
    }
    std::vector<std::string> lines_b = lines_a;
    for (int k = 0; k < 100; ++k) {
        std::string& l = lines_b[line_rng() % lines_b.size()];
        l = edited(line_rng, l.substr(0, l.size() - 1), 1) + "\n";
    }
    std::printf("\nlines: %zu\n", lines_b.size());
    compare({"Unified diff, 20,000 lines, 100 changed", "lines", 20, 10, 10}, joined(lines_a),
            joined(lines_b), rounds, dir, [&] {
                orvex::UnifiedDiffOptions options;
                options.from_name = "original";
                options.to_name = "current";
                return support::json(joined(orvex::unified_diff(lines_a, lines_b, options)));
            });

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
