// The Mass Editor's anchor search in a 1 MB document, against the same search
// written over Python's difflib, in the same run and on the same files:
//   - a 350-character quote with two wrong characters near its middle (both
//     window scans run, nothing is found): goal under 80 ms on 8 cores;
//   - a 500-character quote with a word changed near its end (found by the
//     first scan): goal under 50 ms;
// and at least 50 times difflib's speed for each. Ours runs on 8 threads and
// on 1; the answers of 8 threads, 1 thread and difflib are compared, so a fast
// wrong answer shows. Medians; nothing is asserted.
//
// VELMORA_BENCH_RUNS sets the rounds of ours (default 9; difflib runs once).

#include "core/mass_editor/anchor_search.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/text.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Times find_anchor_in_body on one generated document and checks its answers against a Python
// child process. main writes the document to body.txt in a directory of its own, cuts two quotes
// from it, damages them and hands each to compare. That times our search, writes quote.txt, and
// lets run_difflib start the interpreter, which reads both files and leaves its times and result
// in out.json. body.txt must exist before the first compare, while quote.txt and out.json are
// overwritten by each one. Answers are character offsets on both sides, so they can be compared
// directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::mass_editor::AnchorSpan;

// An absolute path, because posix_spawn does not search PATH.
constexpr const char* PYTHON = "/usr/bin/python3";

// Prose of made-up words with capitals, numbers and the odd accented word.
std::string prose(std::mt19937& rng, size_t chars) {
    static const char* const SYLLABLES[] = {"ka", "lo",  "ren", "ti",  "mar", "se", "qu",  "an", "do", "vi",
                                            "ne", "pra", "ol",  "est", "um",  "ba", "ché", "ro", "wy", "fix",
                                            "gh", "jo",  "cy",  "hu",  "ox",  "ep", "yl",  "ak", "wu", "ij"};
    std::string text;
    bool capital = true;
    // The size is counted in bytes and checked before each word, so the text can run past the
    // target by part of a word and its separator.
    while (text.size() < chars) {
        std::string word;
        for (unsigned s = 1 + rng() % 3; s > 0; --s) word += SYLLABLES[rng() % std::size(SYLLABLES)];
        // A number replaces the finished word after its syllables were drawn; a capital that was
        // due is then dropped, not carried to the next word.
        if (rng() % 30 == 0) word = std::to_string(rng() % 5000);
        if (capital && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        const unsigned r = rng() % 100;
        // Matches the separators below: every r under 8 ends a sentence, so r = 5 adds ". " and
        // the next word starts with a capital, while r = 10 adds a comma and it does not.
        capital = r < 8;
        text += word + (r < 2 ? ".\n" : r < 8 ? ". " : r < 12 ? ", " : " ");
    }
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

// The search as stated, over difflib, timed inside the interpreter.
constexpr const char* DIFFLIB_SCRIPT = R"(
import sys, json, time, difflib
body = open(sys.argv[1], encoding='utf-8', newline='').read()
quote = open(sys.argv[2], encoding='utf-8', newline='').read()
def scan(q, share, min_ratio=0.85):
    L = len(q); step = max(1, L // 4); best = min_ratio; cand = None; start = 0
    while start < len(body) - L // 2:
        window = body[start:start + L + 100]
        m = difflib.SequenceMatcher(None, q, window)
        r = m.ratio()
        if r > best:
            b = m.find_longest_match(0, L, 0, len(window))
            if b.size >= share * L:
                best = r; cand = [start + b.b, start + b.b + b.size]
        start += step
    return cand
def find(q):
    q = q.strip()
    if not q or not body: return None
    at = body.find(q)
    if at >= 0: return [at, at + len(q)]
    if len(q) < 20: return None
    c = scan(q, 0.8)
    if c: return c
    import re
    parts = [p.strip() for p in re.split(r'\.\.\.|\u2026', q) if p.strip()]
    if not parts: return None
    core = max(parts, key=len)
    if len(core) < 10: return None
    at = body.find(core)
    if at >= 0: return [at, at + len(core)]
    return scan(core, 0.6)
t, c = time.perf_counter(), time.thread_time()
result = find(quote)
json.dump({'wall': (time.perf_counter() - t) * 1000, 'cpu': (time.thread_time() - c) * 1000, 'result': result},
          open(sys.argv[3], 'w'))
)";

// Runs the script to its end and returns the JSON it wrote, or nullopt if the start, the exit
// status or the reading of the file fails.
std::optional<support::json> run_difflib(const fs::path& dir) {
    std::vector<std::string> args = {PYTHON,
                                     "-c",
                                     DIFFLIB_SCRIPT,
                                     (dir / "body.txt").string(),
                                     (dir / "quote.txt").string(),
                                     (dir / "out.json").string()};
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn has returned.
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    // The child's argument list ends at this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    // A failed run must stop here: out.json may still hold the answer to the previous quote.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    auto text = support::read_file((dir / "out.json").string());
    if (!text) return std::nullopt;
    return support::parse_json(*text);
}

// Sorts its own copy, so the caller's order stays. With 9 values it takes index 4; with an even
// count, the upper of the two middle ones. The vector must not be empty, which holds as there is
// at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Takes the same form as the script's result, null or [start, end], so that the two can be
// compared as JSON.
support::json as_json(const std::optional<AnchorSpan>& span) {
    if (!span) return nullptr;
    return support::json::array({span->start, span->end});
}

void compare(const char* title, double goal_ms, const std::u32string& body, const std::string& quote,
             int rounds, const fs::path& dir) {
    std::vector<double> eight, one;
    std::optional<AnchorSpan> found8, found1;
    for (int r = 0; r < rounds; ++r) {
        // Both thread counts run in every round, so a change in the machine's load during the run
        // touches both medians.
        for (size_t threads : {size_t{8}, size_t{1}}) {
            const auto start = std::chrono::steady_clock::now();
            // 0.85 is also the script's min_ratio; the two must change together or the answers may
            // differ.
            auto found =
                core::mass_editor::find_anchor_in_body(std::u32string_view(body), quote, 0.85, threads);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            (threads == 8 ? eight : one).push_back(ms);
            (threads == 8 ? found8 : found1) = found;
        }
    }
    std::printf("\n%s\n", title);
    std::printf("  ours, 8 threads: %8.2f ms (goal under %.0f ms: %s)\n", median(eight), goal_ms,
                median(eight) < goal_ms ? "met" : "NOT met");
    std::printf("  ours, 1 thread:  %8.2f ms; same answer as 8 threads: %s\n", median(one),
                found8 == found1 ? "yes" : "NO");
    std::printf("  answer: %s\n", as_json(found8).dump().c_str());
    bool ran = access(PYTHON, X_OK) == 0 && support::atomic_write_file((dir / "quote.txt").string(), quote);
    const auto peer = ran ? run_difflib(dir) : std::nullopt;
    if (!peer) {
        std::printf("  difflib did not run (%s)\n", PYTHON);
        return;
    }
    const double theirs = (*peer)["wall"].get<double>();
    std::printf(
        "  difflib:         %8.2f ms (processor %.2f ms); ratio %.0fx to 8 threads, %.0fx to 1 (goal 50x: "
        "%s)\n",
        theirs, (*peer)["cpu"].get<double>(), theirs / median(eight), theirs / median(one),
        theirs / median(eight) >= 50 ? "met" : "NOT met");
    std::printf("  same answer as difflib: %s\n", (*peer)["result"] == as_json(found8) ? "yes" : "NO");
}

}  // namespace

int main() {
    // Text that is not a number gives 0 from atoi and so one round, not the default 9.
    const int rounds =
        std::getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("VELMORA_BENCH_RUNS"))) : 9;
    const fs::path dir = fs::temp_directory_path() / ("velmora-anchor-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The fixed seed gives the same document and quotes on every run.
    std::mt19937 rng(20261216);
    const std::string text = prose(rng, 1u << 20);
    const std::u32string body = support::text::to_u32(text);
    if (!support::atomic_write_file((dir / "body.txt").string(), text)) return 1;
    std::printf("document: %zu bytes, %zu characters\n", text.size(), body.size());

    // Moves the start forward until neither end is a space or line break, since the script strips
    // its quote and would otherwise search for a shorter one. The length stays as asked; the
    // caller must leave enough text after the start.
    auto passage = [&](size_t at, size_t length) {
        while (body[at] == U' ' || body[at] == U'\n' || body[at + length - 1] == U' ' ||
               body[at + length - 1] == U'\n')
            ++at;
        return body.substr(at, length);
    };
    std::u32string damaged = passage(body.size() / 3, 350);
    // No prose contains '#', so the longest unbroken match is the 170 characters before this one.
    // The scans ask for 0.8 × 350 = 280 and then 0.6 × 350 = 210, so both reject the passage
    // however high its ratio is.
    damaged[170] = U'#';
    damaged[180] = U'#';
    compare("350-character quote, two wrong characters near its middle (both scans, nothing found)", 80, body,
            support::text::from_u32(damaged), rounds, dir);

    std::u32string changed = passage(body.size() * 2 / 3, 500);
    // The last space at or before 480 puts the change near the end, leaving an unbroken run before
    // it that is longer than the 0.8 × 500 = 400 characters the first scan needs.
    const size_t word = changed.rfind(U' ', 480);
    // Four characters replace four, so the quote keeps its 500. Prose has capitals only at the
    // start of words, so ZQXW cannot occur in it.
    changed.replace(word + 1, 4, U"ZQXW");
    compare("500-character quote, a word changed near its end (found by the first scan)", 50, body,
            support::text::from_u32(changed), rounds, dir);

    // With an error code, a failed removal does not throw and the results still stand.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
