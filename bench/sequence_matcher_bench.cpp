// The sequence matcher against Python's difflib on the same pairs, in the same
// run: the character opcodes of a 200,000-character text with 50 scattered
// edits (goal: at least 30 times difflib's speed), and the unified diff of
// 20,000 lines with 100 of them changed (goal: at least 20 times). Both sides
// are timed inside their own process (no interpreter start), as medians; the
// results are compared too, so a fast wrong answer shows.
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

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median(times);
}

// Times difflib on the two files; writes the median milliseconds and the result.
constexpr const char* DIFFLIB_SCRIPT = R"(
import sys, json, time, difflib, statistics
mode, a_path, b_path, out_path, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
a = open(a_path, encoding='utf-8', newline='').read()
b = open(b_path, encoding='utf-8', newline='').read()
if mode == 'lines':
    a, b = a.splitlines(True), b.splitlines(True)
times = []
for _ in range(runs):
    t = time.perf_counter()
    if mode == 'lines':
        result = ''.join(difflib.unified_diff(a, b, 'original', 'current'))
    else:
        result = difflib.SequenceMatcher(None, a, b).get_opcodes()
    times.append((time.perf_counter() - t) * 1000)
json.dump({'ms': statistics.median(times), 'result': result}, open(out_path, 'w'))
)";

std::optional<support::json> run_difflib(const std::string& mode, const std::string& a, const std::string& b,
                                         const fs::path& dir, int runs) {
    const std::string a_path = (dir / "a.txt").string(), b_path = (dir / "b.txt").string(),
                      out_path = (dir / "out.json").string();
    if (!support::atomic_write_file(a_path, a) || !support::atomic_write_file(b_path, b)) return std::nullopt;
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

void report(const char* title, double ours_ms, const std::optional<support::json>& peer, bool same,
            double goal) {
    std::printf("\n%s\n  ours:    %10.2f ms (median)\n", title, ours_ms);
    if (!peer) {
        std::printf("  difflib: did not run\n");
        return;
    }
    const double peer_ms = (*peer)["ms"].get<double>();
    const double ratio = peer_ms / ours_ms;
    std::printf("  difflib: %10.2f ms (median)\n  ratio:   %10.1fx (goal %.0fx: %s); same result: %s\n",
                peer_ms, ratio, goal, ratio >= goal ? "met" : "NOT met", same ? "yes" : "NO");
}

}  // namespace

int main() {
    const int runs =
        std::getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VELMORA_BENCH_RUNS"))) : 3;
    const bool have_python = access(PYTHON, X_OK) == 0;
    if (!have_python) std::printf("(%s is not installed: no difflib figures)\n", PYTHON);
    const fs::path dir = fs::temp_directory_path() / ("velmora-matcher-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // Characters.
    std::mt19937 rng(20240501);
    const std::string text_a = prose(rng, 200000);
    const std::string text_b = edited(rng, text_a, 50);
    std::vector<orvex::EditOp> ops;
    const double chars_ms =
        median_ms(5 * runs, [&] { ops = orvex::SequenceMatcher::of_text(text_a, text_b).opcodes(); });
    std::optional<support::json> chars_peer;
    bool chars_same = false;
    if (have_python) {
        chars_peer = run_difflib("chars", text_a, text_b, dir, runs);
        if (chars_peer) {
            support::json mine = support::json::array();
            for (const orvex::EditOp& op : ops)
                mine.push_back(support::json::array(
                    {std::string(orvex::edit_tag_name(op.tag)), op.i1, op.i2, op.j1, op.j2}));
            chars_same = mine == (*chars_peer)["result"];
        }
    }
    std::printf("characters: %zu and %zu bytes, %zu opcodes", text_a.size(), text_b.size(), ops.size());
    report("Character opcodes, 200,000 characters, 50 edits", chars_ms, chars_peer, chars_same, 30);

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
    std::string diff;
    const double lines_ms = median_ms(5 * runs, [&] {
        orvex::UnifiedDiffOptions options;
        options.from_name = "original";
        options.to_name = "current";
        diff = joined(orvex::unified_diff(lines_a, lines_b, options));
    });
    std::optional<support::json> lines_peer;
    bool lines_same = false;
    if (have_python) {
        lines_peer = run_difflib("lines", joined(lines_a), joined(lines_b), dir, 10 * runs);
        if (lines_peer) lines_same = diff == (*lines_peer)["result"].get<std::string>();
    }
    std::printf("\nlines: %zu, diff %zu bytes", lines_b.size(), diff.size());
    report("Unified diff, 20,000 lines, 100 changed", lines_ms, lines_peer, lines_same, 20);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
