#include "orvex_engine/entities/entity_graph.h"

#include "orvex_engine/entities/utf8_scan.h"

#include "support/parallel.h"
#include "support/text.h"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <unordered_map>

namespace orvex::entities {

namespace text = support::text;

namespace {

using scan::cp_count;
using scan::is_continuation;
using scan::space_at;

// The text with every white-space run as one blank.
std::string collapse_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_space = false;
    for (size_t i = 0; i < s.size();) {
        if (const size_t len = space_at(s, i)) {
            if (!in_space) out += ' ';
            in_space = true;
            i += len;
        } else {
            out += s[i++];
            in_space = false;
        }
    }
    return out;
}

// The sentence pieces of a collapsed text: cut at ". ", "! ", "? ", trimmed of
// blanks, longer than 10 code points.
std::vector<std::string_view> sentence_pieces(std::string_view norm) {
    std::vector<std::string_view> pieces;
    auto add = [&](size_t from, size_t to) {
        while (from < to && norm[from] == ' ') ++from;
        while (to > from && norm[to - 1] == ' ') --to;
        std::string_view piece = norm.substr(from, to - from);
        // More than 10 bytes is needed for more than 10 code points.
        if (piece.size() > 10 && cp_count(piece) > 10) pieces.push_back(piece);
    };
    size_t start = 0;
    for (size_t i = 0; i + 1 < norm.size(); ++i) {
        const char c = norm[i];
        if ((c == '.' || c == '!' || c == '?') && norm[i + 1] == ' ') {
            add(start, i);
            start = i + 2;
            ++i;
        }
    }
    add(start, norm.size());
    return pieces;
}

// Offsets (code points into the text as given) of each piece, found from the
// running position on; a piece not found there starts at the running position.
std::vector<std::pair<size_t, size_t>> piece_offsets(std::string_view original,
                                                     const std::vector<std::string_view>& pieces) {
    std::vector<std::pair<size_t, size_t>> offsets;
    offsets.reserve(pieces.size());
    size_t pos_cp = 0;    // the running position
    size_t pos_byte = 0;  // the same place in bytes (the end when it lies beyond)
    auto advance = [&](size_t cps) {
        // Walks cps code points on from pos_byte.
        while (cps > 0 && pos_byte < original.size()) {
            ++pos_byte;
            while (pos_byte < original.size() &&
                   is_continuation(static_cast<unsigned char>(original[pos_byte])))
                ++pos_byte;
            --cps;
        }
    };
    for (const auto piece : pieces) {
        const size_t len_cp = cp_count(piece);
        const size_t found =
            pos_byte <= original.size() ? original.find(piece, pos_byte) : std::string_view::npos;
        size_t start_cp = pos_cp;
        if (found != std::string_view::npos) {
            start_cp = pos_cp + cp_count(original.substr(pos_byte, found - pos_byte));
            pos_byte = found;
        }
        offsets.emplace_back(start_cp, start_cp + len_cp);
        if (found != std::string_view::npos) {
            pos_byte = found + piece.size();
        } else {
            advance(len_cp);
        }
        pos_cp = start_cp + len_cp;
    }
    return offsets;
}

std::string snippet_of(std::string_view sentence) {
    if (sentence.size() <= SNIPPET_LIMIT || cp_count(sentence) <= SNIPPET_LIMIT) return std::string(sentence);
    return text::slice(sentence, 0, SNIPPET_LIMIT) + "\u2026";
}

}  // namespace

std::vector<std::string> sentences(std::string_view input) {
    const std::string norm = collapse_space(input);
    std::vector<std::string> out;
    for (const auto piece : sentence_pieces(norm)) out.emplace_back(piece);
    return out;
}

std::vector<Sentence> sentences_with_offsets(std::string_view input) {
    const std::string norm = collapse_space(input);
    const auto pieces = sentence_pieces(norm);
    const auto offsets = piece_offsets(input, pieces);
    std::vector<Sentence> out;
    out.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        out.push_back(Sentence{std::string(pieces[i]), offsets[i].first, offsets[i].second});
    return out;
}

// A byte-level Aho-Corasick automaton with full transitions over byte classes
// (every byte that occurs in no name shares one class).
struct NameMatcher::Impl {
    std::vector<size_t> empty_names;  // found in every text
    uint8_t byte_class[256] = {};
    size_t classes = 1;
    std::vector<int32_t> delta;              // state * classes + class -> state
    std::vector<std::vector<size_t>> names;  // names ending at the state
    std::vector<int32_t> dict;               // nearest proper suffix state with names, or -1
    std::vector<uint8_t> reports;            // the state or a suffix of it ends a name

    explicit Impl(const std::vector<std::string>& list) {
        for (const auto& name : list) {
            for (unsigned char b : name) byte_class[b] = 1;
        }
        for (int b = 0; b < 256; ++b) byte_class[b] = byte_class[b] ? static_cast<uint8_t>(classes++) : 0;
        std::vector<std::vector<int32_t>> trie_next;
        auto new_state = [&] {
            trie_next.emplace_back(classes, -1);
            names.emplace_back();
            return static_cast<int32_t>(trie_next.size() - 1);
        };
        new_state();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].empty()) {
                empty_names.push_back(i);
                continue;
            }
            int32_t s = 0;
            for (unsigned char b : list[i]) {
                const uint8_t c = byte_class[b];
                if (trie_next[s][c] < 0) {
                    const int32_t t = new_state();
                    trie_next[s][c] = t;
                }
                s = trie_next[s][c];
            }
            names[s].push_back(i);
        }
        const size_t states = trie_next.size();
        delta.assign(states * classes, 0);
        std::vector<int32_t> fail(states, 0);
        dict.assign(states, -1);
        reports.assign(states, 0);
        std::deque<int32_t> queue;
        for (size_t c = 0; c < classes; ++c) {
            const int32_t t = trie_next[0][c];
            if (t > 0) {
                delta[c] = t;
                fail[t] = 0;
                queue.push_back(t);
            }
        }
        while (!queue.empty()) {
            const int32_t s = queue.front();
            queue.pop_front();
            const int32_t f = fail[s];
            dict[s] = !names[f].empty() ? f : dict[f];
            reports[s] = !names[s].empty() || dict[s] >= 0;
            for (size_t c = 0; c < classes; ++c) {
                const int32_t t = trie_next[s][c];
                if (t > 0) {
                    fail[t] = delta[static_cast<size_t>(f) * classes + c];
                    delta[static_cast<size_t>(s) * classes + c] = t;
                    queue.push_back(t);
                } else {
                    delta[static_cast<size_t>(s) * classes + c] = delta[static_cast<size_t>(f) * classes + c];
                }
            }
        }
    }

    void scan(std::string_view s, std::vector<uint32_t>& stamps, uint32_t mark,
              std::vector<size_t>& out) const {
        out.clear();
        out.insert(out.end(), empty_names.begin(), empty_names.end());
        int32_t state = 0;
        const int32_t* d = delta.data();
        const size_t cls = classes;
        for (unsigned char b : s) {
            state = d[static_cast<size_t>(state) * cls + byte_class[b]];
            if (!reports[state]) continue;
            // A state already seen in this text had its whole suffix chain seen then.
            for (int32_t v = names[state].empty() ? dict[state] : state; v >= 0 && stamps[v] != mark;
                 v = dict[v]) {
                stamps[v] = mark;
                out.insert(out.end(), names[v].begin(), names[v].end());
            }
        }
    }
};

NameMatcher::NameMatcher(const std::vector<std::string>& names) : impl(std::make_unique<Impl>(names)) {}
NameMatcher::~NameMatcher() = default;

std::vector<size_t> NameMatcher::find(std::string_view s) const {
    std::vector<uint32_t> stamps(impl->names.size(), 0);
    std::vector<size_t> out;
    impl->scan(s, stamps, 1, out);
    return out;
}

NameMatcher::Scan::Scan(const NameMatcher& matcher)
    : matcher(matcher), stamps(matcher.impl->names.size(), 0) {}

const std::vector<size_t>& NameMatcher::Scan::find(std::string_view s) {
    if (++mark == 0) {
        std::fill(stamps.begin(), stamps.end(), 0);
        mark = 1;
    }
    matcher.impl->scan(s, stamps, mark, found);
    return found;
}

EntityGraph build_entity_graph(const Classification& classification, std::string_view input,
                               const std::vector<TimeSegmentRecord>& segments) {
    EntityGraph graph;
    const size_t n = classification.size();
    std::vector<std::string> names;
    names.reserve(n);
    for (const auto& [name, type] : classification) {
        EntityNodeRecord node;
        node.id = name;
        node.label = name;
        node.type = type;
        graph.nodes.push_back(std::move(node));
        names.push_back(name);
    }
    if (n == 0) return graph;

    const bool with_segments = !segments.empty();
    const std::string norm = collapse_space(input);
    const auto pieces = sentence_pieces(norm);
    std::vector<std::pair<size_t, size_t>> offsets;
    if (with_segments) offsets = piece_offsets(input, pieces);

    const NameMatcher matcher(names);
    NameMatcher::Scan scan(matcher);
    std::vector<std::vector<std::pair<size_t, size_t>>> ranges(n);
    std::unordered_map<uint64_t, size_t> pair_edge;
    for (size_t s = 0; s < pieces.size(); ++s) {
        const auto& found = scan.find(pieces[s]);
        for (const size_t i : found) {
            auto& mentions = graph.nodes[i].mentions;
            if (mentions.size() >= MAX_MENTIONS) continue;
            mentions.push_back(snippet_of(pieces[s]));
            if (with_segments) ranges[i].push_back(offsets[s]);
        }
        for (size_t a = 0; a < found.size(); ++a) {
            for (size_t b = a + 1; b < found.size(); ++b) {
                const size_t lo = std::min(found[a], found[b]), hi = std::max(found[a], found[b]);
                const uint64_t key = (static_cast<uint64_t>(lo) << 32) | hi;
                auto [it, inserted] = pair_edge.emplace(key, graph.edges.size());
                if (inserted) {
                    EntityEdgeRecord edge;
                    const bool ordered = names[lo] < names[hi];
                    edge.source = ordered ? names[lo] : names[hi];
                    edge.target = ordered ? names[hi] : names[lo];
                    edge.weight = 1;
                    graph.edges.push_back(std::move(edge));
                } else {
                    ++*graph.edges[it->second].weight;
                }
            }
        }
    }
    if (with_segments) {
        for (size_t i = 0; i < n; ++i) {
            if (ranges[i].empty()) continue;
            for (const auto& seg : segments) {
                for (const auto& [lo, hi] : ranges[i]) {
                    const long long l = static_cast<long long>(lo), h = static_cast<long long>(hi);
                    if (!(h <= seg.start_offset || l >= seg.end_offset)) {
                        auto& ids = graph.nodes[i].segment_ids;
                        if (std::find(ids.begin(), ids.end(), seg.id) == ids.end()) ids.push_back(seg.id);
                        break;
                    }
                }
            }
        }
    }
    return graph;
}

namespace {

using v4d = double __attribute__((vector_size(32)));

// The repulsion on node i from every node, summed in the same order whatever
// thread runs it: four lanes over j, then the lanes and the rest in a fixed
// order. f = k^2 / dist along d / dist is d * k^2 / dist^2, with dist at least
// 0.01; node i itself adds 0.
inline void repulsion_of(size_t i, size_t n, const double* x, const double* y, double k2, double& out_x,
                         double& out_y) {
    const double xi = x[i], yi = y[i];
    v4d ax = {0, 0, 0, 0}, ay = {0, 0, 0, 0};
    const v4d vxi = {xi, xi, xi, xi}, vyi = {yi, yi, yi, yi};
    const v4d vk2 = {k2, k2, k2, k2};
    const v4d floor2 = {1e-4, 1e-4, 1e-4, 1e-4};
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        v4d xj, yj;
        std::memcpy(&xj, x + j, sizeof xj);
        std::memcpy(&yj, y + j, sizeof yj);
        const v4d dx = vxi - xj, dy = vyi - yj;
        v4d r2 = dx * dx + dy * dy;
        r2 = r2 > floor2 ? r2 : floor2;
        const v4d s = vk2 / r2;
        ax += dx * s;
        ay += dy * s;
    }
    double rx = 0, ry = 0;
    for (; j < n; ++j) {
        const double dx = xi - x[j], dy = yi - y[j];
        double r2 = dx * dx + dy * dy;
        r2 = r2 > 1e-4 ? r2 : 1e-4;
        const double s = k2 / r2;
        rx += dx * s;
        ry += dy * s;
    }
    out_x = ((ax[0] + ax[1]) + (ax[2] + ax[3])) + rx;
    out_y = ((ay[0] + ay[1]) + (ay[2] + ay[3])) + ry;
}

size_t usable_processors() {
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>(hw, support::loader_threads());
}

}  // namespace

void force_directed_layout(std::vector<EntityNodeRecord>& nodes, const std::vector<EntityEdgeRecord>& edges,
                           const LayoutOptions& options) {
    const double width = options.width, height = options.height;
    const size_t n = nodes.size();
    std::mt19937_64 rng(options.seed);
    auto uniform = [&](double upper) { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * upper; };
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = uniform(width);
        y[i] = uniform(height);
    }
    if (n == 0) return;

    const double k =
        std::sqrt(width * height / static_cast<double>(n)) * std::max(0.5, options.spread_factor);
    const double k2 = k * k;

    struct Pull {
        size_t source, target;
        double weight;
    };
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].id, i);
    std::vector<Pull> pulls;
    for (const auto& edge : edges) {
        auto s = index.find(edge.source), t = index.find(edge.target);
        if (s == index.end() || t == index.end()) continue;
        const double w = edge.weight ? static_cast<double>(*edge.weight) : 1.0;
        pulls.push_back(Pull{s->second, t->second, std::min(w, 3.0)});
    }

    std::vector<double> disp_x(n), disp_y(n);
    size_t threads = options.threads;
    if (threads == 0) threads = n < 400 ? 1 : std::min(usable_processors(), n / 128);
    threads = std::max<size_t>(1, std::min(threads, n));
    const int iterations = options.iterations;

    // The serial part of a pass: the pulls in edge order, then the moves.
    auto finish_pass = [&](int it) {
        for (const auto& p : pulls) {
            const double dx = x[p.target] - x[p.source], dy = y[p.target] - y[p.source];
            const double dist = std::max(std::sqrt(dx * dx + dy * dy), 0.01);
            const double f = dist * dist / k * p.weight;
            disp_x[p.source] += dx / dist * f;
            disp_y[p.source] += dy / dist * f;
            disp_x[p.target] -= dx / dist * f;
            disp_y[p.target] -= dy / dist * f;
        }
        const double t = 1.0 - (static_cast<double>(it) / iterations) * 0.9;
        for (size_t i = 0; i < n; ++i) {
            const double len = std::max(std::sqrt(disp_x[i] * disp_x[i] + disp_y[i] * disp_y[i]), 0.01);
            const double step = std::min(len, t * k);
            x[i] = std::max(20.0, std::min(width - 20, x[i] + disp_x[i] / len * step));
            y[i] = std::max(20.0, std::min(height - 20, y[i] + disp_y[i] / len * step));
        }
    };
    auto repulse = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) repulsion_of(i, n, x.data(), y.data(), k2, disp_x[i], disp_y[i]);
    };

    if (threads == 1) {
        for (int it = 0; it < iterations; ++it) {
            repulse(0, n);
            finish_pass(it);
        }
    } else {
        std::barrier sync(static_cast<std::ptrdiff_t>(threads));
        support::run_parallel(threads, [&](size_t worker) {
            const size_t from = n * worker / threads, to = n * (worker + 1) / threads;
            for (int it = 0; it < iterations; ++it) {
                repulse(from, to);
                sync.arrive_and_wait();
                if (worker == 0) finish_pass(it);
                sync.arrive_and_wait();
            }
        });
    }
    for (size_t i = 0; i < n; ++i) {
        nodes[i].x = x[i];
        nodes[i].y = y[i];
    }
}

}  // namespace orvex::entities
