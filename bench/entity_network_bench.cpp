// The entity network's two heavy computations against their peers, in the
// same run on the same inputs:
// - the force-directed layout, 100 passes over every pair of nodes, at 200
//   nodes / 600 edges and at 2,000 nodes / 6,000 edges, against networkx's
//   spring_layout with 100 iterations (the median of five runs, the large
//   peer once: it is slow);
// - the co-occurrence graph of 200 names over a 5 MB text, against the loop
//   that tests every name against every sentence with Python's `in`.
// It prints times and ratios and checks that the graph finds what the
// substring test finds; it asserts no time.
#include "orvex_engine/entities/entity_graph.h"
#include "support/parallel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvex::entities;

namespace {

const char* const PYTHON = "/usr/bin/python3";

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;  // processor time of the whole process: on a busy machine the truer figure
};

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Medians of wall and processor time over the rounds.
Timing median_of(int rounds, const std::function<void()>& fn) {
    std::vector<double> walls, cpus;
    for (int i = 0; i < rounds; ++i) {
        const double cpu = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        fn();
        walls.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpus.push_back(process_cpu_ms() - cpu);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// Runs a Python script that prints its own measurement as the last line;
// none when Python or its modules are missing.
std::optional<std::string> run_python(const fs::path& script, const std::string& args) {
    const std::string cmd = std::string(PYTHON) + " " + script.string() + " " + args + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (pclose(pipe) != 0 || out.empty()) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

bool python_has(const char* module) {
    const std::string cmd = std::string(PYTHON) + " -c 'import " + module + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct Graph {
    std::vector<EntityNodeRecord> nodes;
    std::vector<EntityEdgeRecord> edges;
};

Graph random_graph(size_t n, size_t m, unsigned seed) {
    Graph g;
    for (size_t i = 0; i < n; ++i) {
        EntityNodeRecord node;
        node.id = node.label = "n" + std::to_string(i);
        g.nodes.push_back(std::move(node));
    }
    std::mt19937 rng(seed);
    std::set<std::pair<size_t, size_t>> seen;
    while (g.edges.size() < m) {
        size_t a = rng() % n, b = rng() % n;
        if (a == b) continue;
        if (a > b) std::swap(a, b);
        if (!seen.insert({a, b}).second) continue;
        EntityEdgeRecord e;
        e.source = g.nodes[a].id;
        e.target = g.nodes[b].id;
        e.weight = 1 + static_cast<long long>(rng() % 4);
        g.edges.push_back(std::move(e));
    }
    return g;
}

const char* const NETWORKX_SCRIPT = R"(
import sys, time
import networkx as nx
n = int(sys.argv[2])
G = nx.Graph()
G.add_nodes_from(range(n))
with open(sys.argv[1]) as f:
    for line in f:
        a, b, w = line.split()
        G.add_edge(int(a), int(b), weight=float(w))
times = []
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    nx.spring_layout(G, iterations=100, seed=42)
    times.append(time.perf_counter() - start)
print(sorted(times)[len(times) // 2])
)";

// The peer's milliseconds on the graph, the median of `runs`.
std::optional<double> networkx_ms(const fs::path& dir, const Graph& g, int runs) {
    const size_t n = g.nodes.size();
    const fs::path edges = dir / ("edges_" + std::to_string(n) + ".txt");
    std::ofstream out(edges);
    for (const auto& e : g.edges)
        out << e.source.substr(1) << ' ' << e.target.substr(1) << ' ' << *e.weight << '\n';
    out.close();
    const fs::path script = dir / "layout.py";
    std::ofstream(script) << NETWORKX_SCRIPT;
    if (auto seconds =
            run_python(script, edges.string() + " " + std::to_string(n) + " " + std::to_string(runs)))
        return std::stod(*seconds) * 1000;
    return std::nullopt;
}

// Every kernel the processor runs (or the one asked for), forced, at every
// thread count, the rounds taken in turn (a round runs each kernel at each
// count once, so a busy spell of the machine falls on all of them alike);
// positions compared with the first run's. The peer runs `peer_runs` times.
void layout_case(const fs::path& dir, size_t n, size_t m, int rounds, int peer_runs, bool peer,
                 const std::vector<LayoutKernel>& kernels) {
    const Graph g = random_graph(n, m, static_cast<unsigned>(n));
    // The goal is set on the large network; the small one is timed beside it.
    const bool goal = n >= 2000;
    std::printf("\nLayout, 100 passes: %zu nodes / %zu edges (%s)\n", n, m,
                goal ? "goal: below 150 ms and at least 100x networkx, every kernel"
                     : "the goal is set at 2,000 nodes");
    // 0 without the peer.
    const double peer_ms = peer ? networkx_ms(dir, g, peer_runs).value_or(0) : 0;
    if (peer_ms > 0)
        std::printf("  networkx spring_layout, 100 iterations: %.1f ms (median of %d)\n", peer_ms, peer_runs);
    const std::vector<size_t> thread_counts = {1, 2, 4, 8, 0};
    std::vector<std::vector<double>> walls(kernels.size() * thread_counts.size()), cpus(walls.size());
    std::vector<std::pair<double, double>> reference;
    std::vector<bool> differ(walls.size(), false);
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < kernels.size(); ++k) {
            for (size_t t = 0; t < thread_counts.size(); ++t) {
                LayoutOptions options;
                options.threads = thread_counts[t];
                options.kernel = kernels[k];
                std::vector<EntityNodeRecord> nodes;
                const Timing timing = median_of(1, [&] {
                    nodes = g.nodes;
                    force_directed_layout(nodes, g.edges, options);
                });
                const size_t at = k * thread_counts.size() + t;
                walls[at].push_back(timing.wall_ms);
                cpus[at].push_back(timing.cpu_ms);
                std::vector<std::pair<double, double>> positions;
                for (const auto& node : nodes) positions.emplace_back(*node.x, *node.y);
                if (reference.empty()) reference = positions;
                if (positions != reference) differ[at] = true;
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (size_t k = 0; k < kernels.size(); ++k) {
        std::printf("  kernel %s (forced; runs %s)\n", layout_kernel_name(kernels[k]),
                    layout_kernel_name(layout_kernel_for(kernels[k])));
        for (size_t t = 0; t < thread_counts.size(); ++t) {
            const size_t at = k * thread_counts.size() + t, threads = thread_counts[t];
            const double ms = median(walls[at]);
            const std::string label =
                threads == 0 ? "threads by size" : std::to_string(threads) + " thread(s)";
            std::string ratio;
            if (threads == 0 && peer_ms > 0)
                ratio = "  ratio " + std::to_string(static_cast<long>(peer_ms / ms)) + "x";
            if (threads == 0 && goal && peer_ms > 0)
                ratio += ms < 150 && peer_ms / ms >= 100 ? "  goal: met" : "  goal: NOT met";
            else if (threads == 0 && goal)
                ratio += ms < 150 ? "  below 150 ms: met (networkx not run)" : "  below 150 ms: NOT met";
            std::printf("    %s: %.2f ms (processor time %.2f ms; medians of %d)%s%s\n", label.c_str(), ms,
                        median(cpus[at]), rounds, ratio.c_str(),
                        differ[at] ? "  POSITIONS DIFFER FROM THE FIRST RUN" : "");
        }
    }
}

// The loop of a graph build in Python: every name tested against every
// sentence with `in`, snippets and pair counts as the graph keeps them.
const char* const GRAPH_SCRIPT = R"(
import re, sys, time
text = open(sys.argv[1], encoding='utf-8').read()
names = open(sys.argv[2], encoding='utf-8').read().split('\n')
start = time.perf_counter()
norm = re.sub(r'\s+', ' ', text)
sentences = [p.strip() for p in re.split(r'[.!?] ', norm) if len(p.strip()) > 10]
mentions = {n: [] for n in names}
pairs = {}
hits = 0
for s in sentences:
    found = [n for n in names if n in s]
    hits += len(found)
    for n in found:
        if len(mentions[n]) < 3:
            mentions[n].append(s if len(s) <= 120 else s[:120] + '\u2026')
    for i in range(len(found)):
        for j in range(i + 1, len(found)):
            key = (found[i], found[j]) if found[i] < found[j] else (found[j], found[i])
            pairs[key] = pairs.get(key, 0) + 1
elapsed = time.perf_counter() - start
print(len(sentences), hits, len(pairs), sum(pairs.values()), elapsed)
)";

void graph_case(const fs::path& dir, bool peer) {
    std::mt19937 rng(5);
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i)
        names.push_back("Person" + std::to_string(i) + " Lastname" + std::to_string(i % 37));
    for (int i = 0; i < 30; ++i) names.push_back("Person" + std::to_string(i));  // inside the longer names
    for (int i = 0; i < 20; ++i) names.push_back("Ort" + std::to_string(i * 7) + "stadt");
    const std::vector<std::string> words = {"the",    "river", "council", "met",  "again", "under",
                                            "a",      "grey",  "sky",     "and",  "spoke", "about",
                                            "Ünïted", "trade", "for",     "hours"};
    std::string text;
    while (text.size() < 5u * 1024 * 1024) {
        const int len = 8 + static_cast<int>(rng() % 14);
        for (int w = 0; w < len; ++w) {
            if (rng() % 9 == 0)
                text += names[rng() % names.size()];
            else
                text += words[rng() % words.size()];
            text += w + 1 < len ? " " : (rng() % 5 == 0 ? ".\n" : ". ");
        }
    }
    Classification classification;
    for (const auto& name : names) classification.set(name, "People");
    std::printf("\nGraph building: %zu names over a %.1f MB text\n", names.size(), text.size() / 1048576.0);

    EntityGraph graph;
    // A first build outside the timing: the allocator's first growth is no part of a build's cost.
    graph = build_entity_graph(classification, text);
    const Timing timing = median_of(5, [&] { graph = build_entity_graph(classification, text); });
    const double ms = timing.wall_ms;
    long long weight_sum = 0;
    for (const auto& e : graph.edges) weight_sum += *e.weight;
    std::printf("  ours: %.1f ms (processor time %.1f ms; medians of 5); %zu edges, weight sum %lld\n", ms,
                timing.cpu_ms, graph.edges.size(), weight_sum);

    // One segment over all: the sentences are then found with their offsets too.
    std::vector<TimeSegmentRecord> segments(1);
    segments[0].id = "0";
    segments[0].end_offset = static_cast<long long>(text.size());
    const Timing with_offsets = median_of(3, [&] { build_entity_graph(classification, text, segments); });
    std::printf("  ours with a segment (sentence offsets): %.1f ms (processor time %.1f ms; medians of 3)\n",
                with_offsets.wall_ms, with_offsets.cpu_ms);

    // The first 512 KB wrapped as a PDF's text is: a line break for every
    // tenth blank, so most sentences are not found as such in the text and
    // each is searched for in all the text after it (the time grows with the
    // square of the size).
    std::string wrapped = text.substr(0, 512 * 1024);
    for (size_t i = 0, blanks = 0; i < wrapped.size(); ++i) {
        if (wrapped[i] == ' ' && ++blanks % 10 == 0) wrapped[i] = '\n';
    }
    const Timing wrapped_timing =
        median_of(3, [&] { build_entity_graph(classification, wrapped, segments); });
    std::printf(
        "  ours with a segment, 512 KB with lines wrapped: %.1f ms (processor time %.1f ms; medians of 3)\n",
        wrapped_timing.wall_ms, wrapped_timing.cpu_ms);

    // The matcher against the substring test itself, sentence by sentence.
    const auto all = sentences(text);
    const NameMatcher matcher(names);
    NameMatcher::Scan scan(matcher);
    size_t hits = 0, disagreements = 0;
    for (const auto& s : all) {
        const auto& found = scan.find(s);
        std::set<size_t> got(found.begin(), found.end()), want;
        for (size_t i = 0; i < names.size(); ++i) {
            if (s.find(names[i]) != std::string::npos) want.insert(i);
        }
        hits += want.size();
        disagreements += got != want;
    }
    std::printf("  matcher against the substring test: %zu sentences, %zu hits, %zu sentences differ\n",
                all.size(), hits, disagreements);

    if (!peer) return;
    const fs::path text_file = dir / "text.txt", names_file = dir / "names.txt", script = dir / "graph.py";
    std::ofstream(text_file) << text;
    {
        std::ofstream out(names_file);
        for (size_t i = 0; i < names.size(); ++i) out << names[i] << (i + 1 < names.size() ? "\n" : "");
    }
    std::ofstream(script) << GRAPH_SCRIPT;
    if (auto line = run_python(script, text_file.string() + " " + names_file.string())) {
        size_t sentence_count = 0, py_hits = 0, pairs = 0;
        long long py_weight = 0;
        double seconds = 0;
        if (std::sscanf(line->c_str(), "%zu %zu %zu %lld %lf", &sentence_count, &py_hits, &pairs, &py_weight,
                        &seconds) == 5) {
            std::printf("  Python loop (name in sentence): %.0f ms  ratio %.0fx\n", seconds * 1000,
                        seconds * 1000 / ms);
            std::printf("  Python found %zu sentences, %zu hits, %zu pairs, weight sum %lld: %s\n",
                        sentence_count, py_hits, pairs, py_weight,
                        sentence_count == all.size() && py_hits == hits && pairs == graph.edges.size() &&
                                py_weight == weight_sum
                            ? "the same as ours"
                            : "DIFFERENT FROM OURS");
        }
    }
}

}  // namespace

// Arguments: "layout" or "graph" runs that part only; "--no-peers" skips
// Python; "--kernel=avx512|avx2|plain|automatic" times that layout kernel only
// (by default every one the processor runs).
int main(int argc, char** argv) {
    bool layout = true, graph = true, peers = true;
    std::vector<LayoutKernel> kernels = available_layout_kernels();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "layout") graph = false;
        if (arg == "graph") layout = false;
        if (arg == "--no-peers") peers = false;
        for (auto kernel :
             {LayoutKernel::avx512, LayoutKernel::avx2, LayoutKernel::plain, LayoutKernel::automatic}) {
            std::string name = layout_kernel_name(kernel);
            name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (arg == "--kernel=" + name) kernels = {kernel};
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("velmora_entity_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("Entity network benchmark (%u processors, %zu of them this process may use)\n",
                std::thread::hardware_concurrency(), support::allowed_cores());
    std::printf("Layout kernels this processor runs:");
    for (auto kernel : available_layout_kernels()) std::printf(" %s", layout_kernel_name(kernel));
    std::printf("; automatic runs %s\n", layout_kernel_name(layout_kernel_for(LayoutKernel::automatic)));
    const bool networkx = peers && python_has("networkx") && python_has("scipy");
    if (peers && !networkx)
        std::printf("(networkx or scipy missing: scripts/install-deps.sh --bench installs them)\n");
    if (layout) {
        layout_case(dir, 200, 600, 31, 5, networkx, kernels);
        layout_case(dir, 2000, 6000, 5, 1, networkx, kernels);
    }
    if (graph) graph_case(dir, peers);
    fs::remove_all(dir);
    return 0;
}
