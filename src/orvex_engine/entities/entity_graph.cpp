#include "orvex_engine/entities/entity_graph.h"

#include "orvex_engine/entities/utf8_scan.h"

#include "support/parallel.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <immintrin.h>

namespace orvex::entities {

namespace text = support::text;

namespace {

using scan::cp_count;
using scan::is_continuation;
using scan::space_at;

size_t usable_processors() {
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>(hw, support::loader_threads());
}

// Calls fn(piece) for each sentence piece of a text, in order: the text with
// every white-space run as one blank, cut at ". ", "! ", "? " (mark and blank
// dropped), each piece trimmed of blanks and kept when longer than 10 code
// points. One pass over the text through a buffer of one sentence (a break is
// seen when a blank follows a mark); the view is valid during the call only.
// fn gets the piece and the byte where its first character stands in s (the
// piece is found there as such unless white space in it was not one blank).
template <typename Fn>
void for_each_piece(std::string_view s, Fn&& fn) {
    // Bytes that may start white space: the ASCII ones and every non-ASCII lead byte.
    static const auto maybe_space = [] {
        std::array<bool, 256> table{};
        for (int b = 0; b < 256; ++b)
            table[b] = (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20) || b >= 0x80;
        return table;
    }();
    // The sentence so far, grown by doubling.
    std::string buffer(512, '\0');
    char* cur = buffer.data();
    size_t size = 0;
    auto grow = [&] {
        buffer.resize(buffer.size() * 2);
        cur = buffer.data();
    };
    bool in_space = false;
    size_t first_at = 0;  // where the sentence's first character stands in s
    auto emit = [&](size_t to) {
        size_t from = 0;
        while (from < to && cur[from] == ' ') ++from;
        while (to > from && cur[to - 1] == ' ') --to;
        const size_t bytes = to - from;
        // More than 10 code points take more than 10 bytes; more than 40 bytes hold more than 10.
        if (bytes > 40 || (bytes > 10 && cp_count(std::string_view(cur + from, bytes)) > 10))
            fn(std::string_view(cur + from, bytes), first_at);
    };
    // Only blanks in the buffer so far: the next character starts the sentence.
    auto note_start = [&](size_t at) {
        if (size == 0 || (size == 1 && cur[0] == ' ')) first_at = at;
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (!maybe_space[b]) {
            note_start(i);
            if (size == buffer.size()) grow();
            cur[size++] = static_cast<char>(b);
            in_space = false;
            ++i;
            continue;
        }
        const size_t len = b == ' ' ? 1 : space_at(s, i);
        if (len == 0) {
            note_start(i);
            if (size == buffer.size()) grow();
            cur[size++] = static_cast<char>(b);
            in_space = false;
            ++i;
            continue;
        }
        if (!in_space) {
            const char last = size == 0 ? '\0' : cur[size - 1];
            if (last == '.' || last == '!' || last == '?') {
                emit(size - 1);
                size = 0;
            } else {
                if (size == buffer.size()) grow();
                cur[size++] = ' ';
            }
            in_space = true;
        }
        i += len;
    }
    emit(size);
}

// The offsets (code points into the text as given) of each piece in turn,
// found from the running position on; a piece not found there starts at the
// running position.
//
// A piece that stands as such where its sentence stands, at or after the
// running position, is found by a search that ends there. The others (white
// space in them that was not one blank, or the running position beyond them
// after a piece was found further on) may stand anywhere after it: they are
// looked up among the places of every piece, gathered in one pass over the
// text the first time one is needed. Either way the place is the first one
// from the running position on, so the offsets are those of a plain search.
class OffsetFinder {
  public:
    OffsetFinder(std::string_view original, const std::vector<Sentence>& pieces,
                 const std::vector<size_t>& first_at)
        : original(original), pieces(pieces), first_at(first_at) {}

    std::pair<size_t, size_t> next(size_t index) {
        const std::string_view piece = pieces[index].text;
        const size_t len_cp = cp_count(piece);
        const size_t own = first_at[index];
        size_t found;
        if (pos_byte <= own && original.compare(own, piece.size(), piece) == 0)
            found = original.substr(0, own + piece.size()).find(piece, pos_byte);
        else
            found = find_anywhere(index);
        size_t start_cp = pos_cp;
        if (found != std::string_view::npos) {
            start_cp = pos_cp + cp_count(original.substr(pos_byte, found - pos_byte));
            pos_byte = found + piece.size();
        } else {
            advance(len_cp);
        }
        pos_cp = start_cp + len_cp;
        return {start_cp, start_cp + len_cp};
    }

  private:
    // Every piece is longer than this many bytes; places are matched on their first KEY bytes.
    static constexpr size_t KEY = 11;
    static constexpr uint64_t BASE = 0x100000001b3ULL;
    static constexpr unsigned FILTER_BITS = 20;

    // The first place of pieces[index] at or after pos_byte, or npos.
    size_t find_anywhere(size_t index) {
        const std::string_view piece = pieces[index].text;
        if (piece.size() < KEY) return original.find(piece, pos_byte);
        if (!gathered) gather(index);
        const std::vector<size_t>& at = places[pattern_of[index]];
        auto it = std::lower_bound(at.begin(), at.end(), pos_byte);
        return it == at.end() ? std::string_view::npos : *it;
    }

    static uint64_t key_hash(std::string_view bytes) {
        uint64_t h = 0;
        for (size_t k = 0; k < KEY; ++k) h = h * BASE + static_cast<unsigned char>(bytes[k]);
        return h;
    }

    // The places of the pieces from `from` on (each distinct text once), in
    // one pass over the text with a rolling hash of KEY bytes.
    void gather(size_t from) {
        gathered = true;
        pattern_of.assign(pieces.size(), 0);
        std::unordered_map<std::string_view, uint32_t> pattern_ids;
        std::vector<std::string_view> patterns;
        std::unordered_map<uint64_t, std::vector<uint32_t>> by_key;
        std::vector<uint64_t> filter((size_t{1} << FILTER_BITS) / 64, 0);
        for (size_t i = from; i < pieces.size(); ++i) {
            const std::string_view piece = pieces[i].text;
            if (piece.size() < KEY) continue;
            auto [it, added] = pattern_ids.emplace(piece, static_cast<uint32_t>(patterns.size()));
            if (added) {
                patterns.push_back(piece);
                const uint64_t h = key_hash(piece);
                by_key[h].push_back(it->second);
                const uint64_t bit = h >> (64 - FILTER_BITS);
                filter[bit / 64] |= uint64_t{1} << (bit % 64);
            }
            pattern_of[i] = it->second;
        }
        places.assign(patterns.size(), {});
        if (original.size() < KEY) return;
        uint64_t top = 1;  // BASE to the power KEY - 1
        for (size_t k = 1; k < KEY; ++k) top *= BASE;
        uint64_t h = key_hash(original);
        for (size_t x = 0;; ++x) {
            const uint64_t bit = h >> (64 - FILTER_BITS);
            if (filter[bit / 64] >> (bit % 64) & 1) {
                auto it = by_key.find(h);
                if (it != by_key.end()) {
                    for (uint32_t id : it->second) {
                        const std::string_view p = patterns[id];
                        if (original.size() - x >= p.size() && original.compare(x, p.size(), p) == 0)
                            places[id].push_back(x);
                    }
                }
            }
            if (x + KEY >= original.size()) break;
            h = (h - top * static_cast<unsigned char>(original[x])) * BASE +
                static_cast<unsigned char>(original[x + KEY]);
        }
    }

    // Walks cps code points on from pos_byte.
    void advance(size_t cps) {
        while (cps > 0 && pos_byte < original.size()) {
            ++pos_byte;
            while (pos_byte < original.size() &&
                   is_continuation(static_cast<unsigned char>(original[pos_byte])))
                ++pos_byte;
            --cps;
        }
    }

    std::string_view original;
    const std::vector<Sentence>& pieces;
    const std::vector<size_t>& first_at;
    size_t pos_cp = 0;    // the running position
    size_t pos_byte = 0;  // the same place in bytes (the end when it lies beyond)
    bool gathered = false;
    std::vector<uint32_t> pattern_of;         // piece -> its distinct text
    std::vector<std::vector<size_t>> places;  // distinct text -> where it stands, rising
};

std::string snippet_of(std::string_view sentence) {
    if (sentence.size() <= SNIPPET_LIMIT || cp_count(sentence) <= SNIPPET_LIMIT) return std::string(sentence);
    return text::slice(sentence, 0, SNIPPET_LIMIT) + "\u2026";
}

}  // namespace

std::vector<std::string> sentences(std::string_view input) {
    std::vector<std::string> out;
    for_each_piece(input, [&](std::string_view piece, size_t) { out.emplace_back(piece); });
    return out;
}

std::vector<Sentence> sentences_with_offsets(std::string_view input) {
    std::vector<Sentence> out;
    std::vector<size_t> first_at;
    for_each_piece(input, [&](std::string_view piece, size_t at) {
        out.push_back(Sentence{std::string(piece), 0, 0});
        first_at.push_back(at);
    });
    OffsetFinder finder(input, out, first_at);
    for (size_t i = 0; i < out.size(); ++i) std::tie(out[i].start, out[i].end) = finder.next(i);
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
        // The scan's table: each transition as the target's row offset, with
        // the sign bit set when the target reports names.
        jump.resize(delta.size());
        for (size_t i = 0; i < delta.size(); ++i) {
            const uint32_t t = static_cast<uint32_t>(delta[i]);
            jump[i] = static_cast<uint32_t>(t * classes) | (reports[t] ? REPORTS : 0u);
        }
    }

    static constexpr uint32_t REPORTS = 0x80000000u;
    std::vector<uint32_t> jump;

    void scan(std::string_view s, std::vector<uint32_t>& stamps, uint32_t mark,
              std::vector<size_t>& out) const {
        out.clear();
        out.insert(out.end(), empty_names.begin(), empty_names.end());
        const uint32_t* const table = jump.data();
        const uint8_t* const cls = byte_class;
        const size_t width = classes;
        uint32_t row = 0;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
        const unsigned char* const end = p + s.size();
        while (p < end) {
            const uint32_t next = table[row + cls[*p++]];
            row = next & ~REPORTS;
            if (!(next & REPORTS)) continue;
            const int32_t state = static_cast<int32_t>(row / width);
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

namespace {

// Pair of name indexes -> a number given at its first sight: a table for the
// usual few hundred names, a map beyond.
class PairIndex {
  public:
    PairIndex(size_t n, bool several) : n(n), dense(n * n <= (several ? (1u << 20) : (1u << 22))) {
        if (dense) table.assign(n * n, 0);
    }
    // The number of the pair lo < hi, or `fresh` when it is new (then it is
    // given that number).
    size_t find_or_add(size_t lo, size_t hi, size_t fresh) {
        if (dense) {
            uint32_t& cell = table[lo * n + hi];
            if (cell) return cell - 1;
            cell = static_cast<uint32_t>(fresh + 1);
            return fresh;
        }
        auto [it, inserted] = map.emplace((static_cast<uint64_t>(lo) << 32) | hi, fresh);
        return it->second;
    }

  private:
    const size_t n;
    const bool dense;
    std::vector<uint32_t> table;
    std::unordered_map<uint64_t, size_t> map;
};

// What one stretch of sentences gives: each name's first snippets (with their
// ranges when offsets are taken) and the pairs in the order of their first
// co-occurrence, with their counts.
struct PartGraph {
    std::vector<std::vector<std::string>> mentions;
    std::vector<std::vector<std::pair<size_t, size_t>>> ranges;
    std::vector<std::tuple<uint32_t, uint32_t, long long>> pairs;
};

PartGraph graph_of_part(std::string_view part, const NameMatcher& matcher, size_t n, bool offsets,
                        bool several) {
    PartGraph out;
    out.mentions.resize(n);
    if (offsets) out.ranges.resize(n);
    NameMatcher::Scan scan(matcher);
    PairIndex index(n, several);
    auto take = [&](std::string_view piece, std::pair<size_t, size_t> range) {
        const auto& found = scan.find(piece);
        for (const size_t i : found) {
            auto& mentions = out.mentions[i];
            if (mentions.size() >= MAX_MENTIONS) continue;
            mentions.push_back(snippet_of(piece));
            if (offsets) out.ranges[i].push_back(range);
        }
        for (size_t a = 0; a < found.size(); ++a) {
            for (size_t b = a + 1; b < found.size(); ++b) {
                const size_t lo = std::min(found[a], found[b]), hi = std::max(found[a], found[b]);
                const size_t k = index.find_or_add(lo, hi, out.pairs.size());
                if (k < out.pairs.size())
                    ++std::get<2>(out.pairs[k]);
                else
                    out.pairs.emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), 1);
            }
        }
    };
    if (offsets) {
        for (const Sentence& sentence : sentences_with_offsets(part))
            take(sentence.text, {sentence.start, sentence.end});
    } else {
        for_each_piece(part, [&](std::string_view piece, size_t) { take(piece, {}); });
    }
    return out;
}

// Where the text may be cut into `parts` stretches that give the sentences the
// whole gives: each cut just after a mark and the white space that follows it
// (where a sentence begins afresh). The first is 0, the last the text's size.
std::vector<size_t> sentence_cuts(std::string_view s, size_t parts) {
    std::vector<size_t> cuts = {0};
    for (size_t k = 1; k < parts; ++k) {
        size_t q = std::max(cuts.back(), s.size() * k / parts);
        size_t cut = std::string_view::npos;
        for (; q + 1 < s.size(); ++q) {
            if (s[q] != '.' && s[q] != '!' && s[q] != '?') continue;
            size_t r = q + 1;
            while (r < s.size()) {
                const size_t len = space_at(s, r);
                if (len == 0) break;
                r += len;
            }
            if (r > q + 1 && r < s.size()) {
                cut = r;
                break;
            }
        }
        if (cut == std::string_view::npos) break;
        cuts.push_back(cut);
    }
    cuts.push_back(s.size());
    return cuts;
}

}  // namespace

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
    const NameMatcher matcher(names);
    // A long text is cut into stretches of sentences taken on several threads,
    // their results joined in text order. Sentence offsets depend on every
    // sentence before, so a text with segments is taken in one stretch.
    const size_t parts =
        with_segments ? 1 : std::max<size_t>(1, std::min(usable_processors(), input.size() / (1u << 20)));
    const std::vector<size_t> cuts = sentence_cuts(input, parts);
    std::vector<PartGraph> results(cuts.size() - 1);
    // With segments the one stretch is the whole text: its sentence offsets are the text's.
    support::run_parallel(results.size(), [&](size_t k) {
        results[k] = graph_of_part(input.substr(cuts[k], cuts[k + 1] - cuts[k]), matcher, n, with_segments,
                                   results.size() > 1);
    });

    std::vector<std::vector<std::pair<size_t, size_t>>> ranges(n);
    PairIndex pairs(n, false);
    std::vector<long long> weights;
    for (auto& part : results) {
        for (size_t i = 0; i < n; ++i) {
            auto& mentions = graph.nodes[i].mentions;
            for (size_t m = 0; m < part.mentions[i].size() && mentions.size() < MAX_MENTIONS; ++m) {
                mentions.push_back(std::move(part.mentions[i][m]));
                if (with_segments) ranges[i].push_back(part.ranges[i][m]);
            }
        }
        for (const auto& [lo, hi, count] : part.pairs) {
            const size_t index = pairs.find_or_add(lo, hi, weights.size());
            if (index < weights.size()) {
                weights[index] += count;
                continue;
            }
            EntityEdgeRecord edge;
            const bool ordered = names[lo] < names[hi];
            edge.source = ordered ? names[lo] : names[hi];
            edge.target = ordered ? names[hi] : names[lo];
            graph.edges.push_back(std::move(edge));
            weights.push_back(count);
        }
    }
    for (size_t e = 0; e < graph.edges.size(); ++e) graph.edges[e].weight = weights[e];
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

// The repulsion between the nodes of a tile, rows [i0, i1) by columns
// [j0, j1): f = k^2 / dist along d / dist is d * k^2 / dist^2, with dist at
// least 0.01. Each pair is computed once: the push on j from i is the push on
// i from j turned round, to the bit. Each row's sum over the tile's columns
// goes to row_x/row_y[i - i0], each column's sum over the rows to
// col_x/col_y[j - j0]; on the diagonal, where the rows are the columns, a row
// takes only the columns after its own node, and a node's sum is its row's and
// its column's.
//
// A row is taken in eights of columns from j0 on, the columns before the
// row's first and from j1 on masked out (the positions are padded to a whole
// eight, so an eight never reads past them), so no column is left for a
// scalar loop. A row keeps four running sums: of each eight, lanes l and
// l + 4 are added and their sum goes to running sum l; at the row's end sums
// l and l + 2 are added, then 0 and 1. A column's sum is taken row by row.
// The rows are taken a few at a time (ROWS, as many as the kernel's registers
// hold), the column sums of an eight kept in registers over them, so that
// they are read and written once for those rows rather than once a row; every
// sum is still added in the order of one row after another (a row given an
// eight wholly masked out adds zeros, which leave its sums as they are). A
// kernel holds an eight in vectors V of its processor's natural width (8 /
// lanes of them); every kernel does the same operations on each lane and none
// fuses a multiply with an add (the file is built without contraction), so
// each rounds as the plain one does, whatever its ROWS.
struct Tile {
    size_t i0, i1, j0, j1;
};

// The vectors of doubles of each width and the vectors of their bits.
template <size_t BYTES>
struct Vectors;
template <>
struct Vectors<16> {
    using Doubles = __m128d;
    using Bits = __m128i;
};
template <>
struct Vectors<32> {
    using Doubles = __m256d;
    using Bits = __m256i;
};
template <>
struct Vectors<64> {
    using Doubles = __m512d;
    using Bits = __m512i;
};

// r2 = max(r2, floor2): maxpd keeps its first operand where it is the greater, as r2 > floor2 ? r2 : floor2
// does (GCC makes a compare and a blend of the latter). Inlined into the kernels by their flatten.
[[gnu::target("avx512f")]] inline void floored(__m512d& r2, const __m512d& floor2) {
    r2 = _mm512_mask_max_pd(r2, 0xff, r2, floor2);
}
[[gnu::target("avx")]] inline void floored(__m256d& r2, const __m256d& floor2) {
    r2 = _mm256_max_pd(r2, floor2);
}
inline void floored(__m128d& r2, const __m128d& floor2) {
    r2 = _mm_max_pd(r2, floor2);
}
// The kernels' own instruction for each width.
struct NativeFloor {
    template <class V>
    [[gnu::always_inline]] static void apply(V& r2, const V& floor2) {
        floored(r2, floor2);
    }
};
// Any width in the instructions the kernel is built for: the same as maxpd where neither is a NaN (a
// squared distance is never one).
struct PortableFloor {
    template <class V>
    [[gnu::always_inline]] static void apply(V& r2, const V& floor2) {
        r2 = r2 > floor2 ? r2 : floor2;
    }
};

// A row's four running sums in one vector of four or in two of two: sums l and l + 2, then 0 and 1.
template <class S>
[[gnu::always_inline]] inline double running_total(const S* sums) {
    if constexpr (sizeof(S) == 16) {
        const S two = sums[0] + sums[1];
        return two[0] + two[1];
    } else {
        const auto two =
            __builtin_shufflevector(sums[0], sums[0], 0, 1) + __builtin_shufflevector(sums[0], sums[0], 2, 3);
        return two[0] + two[1];
    }
}

template <class V, size_t ROWS, class Floor = NativeFloor>
inline void tile_forces(const Tile& tile, const double* x, const double* y, double k2, double* row_x,
                        double* row_y, double* col_x, double* col_y) {
    constexpr size_t LANES = sizeof(V) / sizeof(double), PARTS = 8 / LANES;
    using M = typename Vectors<sizeof(V)>::Bits;
    // The four running sums in one vector of four, or (SSE2) in two of two.
    using S = typename Vectors<LANES == 2 ? 16 : 32>::Doubles;
    // The parts of an eight whose lanes go to the same running sums, a group: with SSE2 parts g and
    // g + 2 go to the sums' vector g; with AVX2 parts 0 and 1, with AVX-512 the one part, to the one.
    constexpr size_t GROUPS = LANES == 2 ? 2 : 1, IN_GROUP = PARTS / GROUPS;
    // x - 0 is x for every x (a signed zero too): the vector of x in each lane.
    const V vk2 = k2 - V{}, floor2 = 1e-4 - V{};
    // The tile's corners in locals: the sums written below could be the tile's own for all the compiler
    // knows.
    const size_t i0 = tile.i0, i1 = tile.i1, j0 = tile.j0, j1 = tile.j1;
    const bool diagonal = i0 == j0;
    const size_t width = (j1 - j0 + 7) / 8 * 8;
    std::fill(col_x, col_x + width, 0.0);
    std::fill(col_y, col_y + width, 0.0);
    // Lane l of TABLE + 8 - a is set when l >= a, of TABLE + 16 - b when l < b.
    alignas(64) static constexpr long long TABLE[24] = {0,  0,  0,  0,  0, 0, 0, 0, -1, -1, -1, -1,
                                                        -1, -1, -1, -1, 0, 0, 0, 0, 0,  0,  0,  0};
    // Rows [i, i + R).
    auto rows = [&](size_t i, auto rows_constant) {
        constexpr size_t R = decltype(rows_constant)::value;
        V vxi[R], vyi[R];
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            vxi[r] = x[i + r] - V{};
            vyi[r] = y[i + r] - V{};
        }
        S ax[R][GROUPS] = {}, ay[R][GROUPS] = {};
        // The eight of columns [j, j + 8); with a mask, only each row's columns from its first on and
        // those below j1.
        auto eight = [&](size_t j, auto masked_constant) {
            constexpr bool masked = decltype(masked_constant)::value;
            const double* const xs_at = x + j;
            const double* const ys_at = y + j;
            double* const cxs_at = col_x + (j - j0);
            double* const cys_at = col_y + (j - j0);
            const size_t below = std::min<size_t>(8, j1 - j);
#pragma GCC unroll 2
            for (size_t g = 0; g < GROUPS; ++g) {
                V xj[IN_GROUP], yj[IN_GROUP], cx[IN_GROUP], cy[IN_GROUP];
#pragma GCC unroll 2
                for (size_t m = 0; m < IN_GROUP; ++m) {
                    const size_t at = (g + m * GROUPS) * LANES;
                    std::memcpy(&xj[m], xs_at + at, sizeof(V));
                    std::memcpy(&yj[m], ys_at + at, sizeof(V));
                    std::memcpy(&cx[m], cxs_at + at, sizeof(V));
                    std::memcpy(&cy[m], cys_at + at, sizeof(V));
                }
#pragma GCC unroll 8
                for (size_t r = 0; r < R; ++r) {
                    V fx[IN_GROUP], fy[IN_GROUP], dx[IN_GROUP], dy[IN_GROUP], r2[IN_GROUP];
#pragma GCC unroll 2
                    for (size_t m = 0; m < IN_GROUP; ++m) {
                        dx[m] = vxi[r] - xj[m];
                        dy[m] = vyi[r] - yj[m];
                        r2[m] = dx[m] * dx[m] + dy[m] * dy[m];
                        Floor::apply(r2[m], floor2);
                    }
#pragma GCC unroll 2
                    for (size_t m = 0; m < IN_GROUP; ++m) {
                        const V f = vk2 / r2[m];
                        fx[m] = dx[m] * f;
                        fy[m] = dy[m] * f;
                    }
#pragma GCC unroll 2
                    for (size_t m = 0; m < IN_GROUP; ++m) {
                        if constexpr (masked) {
                            const size_t first = diagonal ? i + r + 1 : j0;
                            const size_t from = first > j ? std::min<size_t>(8, first - j) : 0;
                            const size_t at = (g + m * GROUPS) * LANES;
                            M low, high;
                            std::memcpy(&low, TABLE + 8 - from + at, sizeof low);
                            std::memcpy(&high, TABLE + 16 - below + at, sizeof high);
                            // A vector cast keeps the bits.
                            fx[m] = (V)((M)fx[m] & low & high);
                            fy[m] = (V)((M)fy[m] & low & high);
                        }
                        cx[m] -= fx[m];
                        cy[m] -= fy[m];
                    }
                    if constexpr (LANES == 8) {
                        ax[r][0] += __builtin_shufflevector(fx[0], fx[0], 0, 1, 2, 3) +
                                    __builtin_shufflevector(fx[0], fx[0], 4, 5, 6, 7);
                        ay[r][0] += __builtin_shufflevector(fy[0], fy[0], 0, 1, 2, 3) +
                                    __builtin_shufflevector(fy[0], fy[0], 4, 5, 6, 7);
                    } else {
                        ax[r][g] += fx[0] + fx[1];
                        ay[r][g] += fy[0] + fy[1];
                    }
                }
#pragma GCC unroll 2
                for (size_t m = 0; m < IN_GROUP; ++m) {
                    const size_t at = (g + m * GROUPS) * LANES;
                    std::memcpy(cxs_at + at, &cx[m], sizeof(V));
                    std::memcpy(cys_at + at, &cy[m], sizeof(V));
                }
            }
        };
        // The first row's first column and the last row's.
        const size_t first = diagonal ? i + 1 : j0, last_first = diagonal ? i + R : j0;
        if (first < j1) {
            size_t j = j0 + (first - j0) / 8 * 8;
            for (; j < j1 && (j < last_first || j + 8 > j1); j += 8) eight(j, std::true_type{});
            for (; j + 8 <= j1; j += 8) eight(j, std::false_type{});
            if (j < j1) eight(j, std::true_type{});
        }
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            row_x[i + r - i0] = running_total(ax[r]);
            row_y[i + r - i0] = running_total(ay[r]);
        }
    };
    size_t i = i0;
    for (; i + ROWS <= i1; i += ROWS) rows(i, std::integral_constant<size_t, ROWS>{});
    for (; i < i1; ++i) rows(i, std::integral_constant<size_t, 1>{});
}

using TileKernel = void (*)(const Tile&, const double*, const double*, double, double*, double*, double*,
                            double*);

// flatten: the template and the helpers are compiled into each kernel for its instruction set.
[[gnu::target("avx512f"), gnu::flatten]] void tile_forces_avx512(const Tile& tile, const double* x,
                                                                 const double* y, double k2, double* row_x,
                                                                 double* row_y, double* col_x,
                                                                 double* col_y) {
    tile_forces<__m512d, 4>(tile, x, y, k2, row_x, row_y, col_x, col_y);
}

[[gnu::target("avx2"), gnu::flatten]] void tile_forces_avx2(const Tile& tile, const double* x,
                                                            const double* y, double k2, double* row_x,
                                                            double* row_y, double* col_x, double* col_y) {
    tile_forces<__m256d, 4>(tile, x, y, k2, row_x, row_y, col_x, col_y);
}

// The AVX-512 kernel's lanes, rows and order in AVX2 instructions (each 512-bit operation as two of 256
// bits): slow, but it shows on a processor without AVX-512 that kernel's sums.
[[gnu::target("avx2"), gnu::flatten]] void tile_forces_avx512_emulated(const Tile& tile, const double* x,
                                                                       const double* y, double k2,
                                                                       double* row_x, double* row_y,
                                                                       double* col_x, double* col_y) {
    tile_forces<__m512d, 4, PortableFloor>(tile, x, y, k2, row_x, row_y, col_x, col_y);
}

// SSE2, which every x86-64 processor has.
[[gnu::flatten]] void tile_forces_plain(const Tile& tile, const double* x, const double* y, double k2,
                                        double* row_x, double* row_y, double* col_x, double* col_y) {
    tile_forces<__m128d, 2>(tile, x, y, k2, row_x, row_y, col_x, col_y);
}

bool processor_has(LayoutKernel kernel) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (kernel == LayoutKernel::avx512) return __builtin_cpu_supports("avx512f");
    if (kernel == LayoutKernel::avx2 || kernel == LayoutKernel::avx512_emulated)
        return __builtin_cpu_supports("avx2");
#endif
    return kernel == LayoutKernel::plain;
}

TileKernel tile_kernel_for(LayoutKernel kernel) {
    switch (layout_kernel_for(kernel)) {
        case LayoutKernel::avx512:
            return tile_forces_avx512;
        case LayoutKernel::avx2:
            return tile_forces_avx2;
        case LayoutKernel::avx512_emulated:
            return tile_forces_avx512_emulated;
        default:
            return tile_forces_plain;
    }
}

}  // namespace

const std::vector<LayoutKernel>& available_layout_kernels() {
    static const std::vector<LayoutKernel> kernels = [] {
        std::vector<LayoutKernel> out;
        for (auto kernel : {LayoutKernel::avx512, LayoutKernel::avx2, LayoutKernel::plain}) {
            if (processor_has(kernel)) out.push_back(kernel);
        }
        return out;
    }();
    return kernels;
}

LayoutKernel layout_kernel_for(LayoutKernel wanted) {
    const auto& kernels = available_layout_kernels();
    if (wanted == LayoutKernel::avx512_emulated && processor_has(wanted)) return wanted;
    if (std::find(kernels.begin(), kernels.end(), wanted) != kernels.end()) return wanted;
    // Every kernel is bound by its divisions, and one of 8 lanes takes as long as two of 4: on a Xeon
    // with AVX-512 the AVX2 kernel was some 10 % faster than the AVX-512 one, at 200 and 2,000 nodes.
    if (wanted == LayoutKernel::automatic && processor_has(LayoutKernel::avx2)) return LayoutKernel::avx2;
    return kernels.front();
}

const char* layout_kernel_name(LayoutKernel kernel) {
    switch (kernel) {
        case LayoutKernel::avx512:
            return "AVX-512";
        case LayoutKernel::avx2:
            return "AVX2";
        case LayoutKernel::avx512_emulated:
            return "AVX-512 emulated";
        case LayoutKernel::plain:
            return "plain";
        case LayoutKernel::automatic:
            break;
    }
    return "automatic";
}

void force_directed_layout(std::vector<EntityNodeRecord>& nodes, const std::vector<EntityEdgeRecord>& edges,
                           const LayoutOptions& options) {
    const double width = options.width, height = options.height;
    const size_t n = nodes.size();
    std::mt19937_64 rng(options.seed);
    auto uniform = [&](double upper) { return static_cast<double>(rng() >> 11) * 0x1.0p-53 * upper; };
    // Padded to a whole eight of columns for the pair forces (the padding's pushes are masked out).
    const size_t padded = (n + 7) / 8 * 8;
    std::vector<double> x(padded), y(padded);
    for (size_t i = 0; i < n; ++i) {
        x[i] = uniform(width);
        y[i] = uniform(height);
    }
    if (n == 0) return;

    const double k =
        std::sqrt(width * height / static_cast<double>(n)) * std::max(0.5, options.spread_factor);
    const double k2 = k * k;

    // The pull along an edge is d * dist * weight / k (f = dist^2 / k * weight along d / dist).
    struct Pull {
        size_t source, target;
        double weight_by_k;
    };
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].id, i);
    std::vector<Pull> pulls;
    for (const auto& edge : edges) {
        auto s = index.find(edge.source), t = index.find(edge.target);
        if (s == index.end() || t == index.end()) continue;
        const double w = edge.weight ? static_cast<double>(*edge.weight) : 1.0;
        pulls.push_back(Pull{s->second, t->second, std::min(w, 3.0) / k});
    }

    // The pairs in square tiles (the last row and column of them narrower),
    // those on and above the diagonal computed; each node's push is the sum of
    // its tiles' sums in tile order. A tile's rows are long enough that what
    // a row costs besides its pairs is small beside them, and its sums stay in
    // the first-level cache; the side grows with the graph so that a node has
    // at most some 32 tile sums.
    const size_t side = std::max<size_t>(256, (n + 255) / 256 * 8);
    const size_t tiles_across = (n + side - 1) / side;
    std::vector<Tile> tiles;
    for (size_t a = 0; a < tiles_across; ++a) {
        for (size_t b = a; b < tiles_across; ++b)
            tiles.push_back(
                Tile{a * side, std::min(n, (a + 1) * side), b * side, std::min(n, (b + 1) * side)});
    }
    // Node i's sum from tile column c at [c * n + i]: a tile writes its rows' and its columns' sums each
    // in one run (at [i * tiles_across + c] each of them took a cache line of its own).
    std::vector<double> sums_x(n * tiles_across), sums_y(n * tiles_across);
    std::vector<double> disp_x(n), disp_y(n);

    size_t threads = options.threads;
    // Threads meet twice a pass; on a busy machine a meeting can cost a
    // scheduler tick, more than a whole pass of a thousand nodes takes on one.
    if (threads == 0) threads = n < 1000 ? 1 : std::min(usable_processors(), n / 500);
    threads = std::max<size_t>(1, std::min(threads, tiles.size()));
    const int iterations = options.iterations;
    const TileKernel tile_kernel = tile_kernel_for(options.kernel);

    // Positions of the pass (read) and of the next one (written), swapped
    // after each pass. A pass computes every tile (any thread any tile: each
    // writes sums of its own), then for nodes [from, to) adds their tile sums
    // in order, the pulls on them in edge order (the order in which a single
    // pass over all edges adds them) and moves them.
    std::vector<double> x_next(padded), y_next(padded);
    double* const xs[2] = {x.data(), x_next.data()};
    double* const ys[2] = {y.data(), y_next.data()};
    auto tile_sums = [&](int it, size_t t, std::vector<double>& scratch) {
        const double* px = xs[it % 2];
        const double* py = ys[it % 2];
        double* const row_x = scratch.data();
        double* const row_y = row_x + side;
        double* const col_x = row_y + side;
        double* const col_y = col_x + side;
        const Tile& tile = tiles[t];
        tile_kernel(tile, px, py, k2, row_x, row_y, col_x, col_y);
        const size_t a = tile.i0 / side, b = tile.j0 / side;
        if (a == b) {
            for (size_t i = tile.i0; i < tile.i1; ++i) {
                sums_x[a * n + i] = row_x[i - tile.i0] + col_x[i - tile.i0];
                sums_y[a * n + i] = row_y[i - tile.i0] + col_y[i - tile.i0];
            }
            return;
        }
        for (size_t i = tile.i0; i < tile.i1; ++i) {
            sums_x[b * n + i] = row_x[i - tile.i0];
            sums_y[b * n + i] = row_y[i - tile.i0];
        }
        for (size_t j = tile.j0; j < tile.j1; ++j) {
            sums_x[a * n + j] = col_x[j - tile.j0];
            sums_y[a * n + j] = col_y[j - tile.j0];
        }
    };
    // The pulls on nodes [from, to), in edge order. The pulls' factors and the moves are taken two at a
    // time in vectors (a square root in a vector rounds as one alone does), the pulls then added to their
    // nodes one by one in edge order.
    auto moves = [&](int it, size_t from, size_t to, const std::vector<Pull>& pulls_here,
                     std::vector<double>& pull_scratch) {
        const double* px = xs[it % 2];
        const double* py = ys[it % 2];
        double* nx = xs[(it + 1) % 2];
        double* ny = ys[(it + 1) % 2];
        double* const dxs = disp_x.data();
        double* const dys = disp_y.data();
        std::fill(dxs + from, dxs + to, 0.0);
        std::fill(dys + from, dys + to, 0.0);
        for (size_t c = 0; c < tiles_across; ++c) {
            const double* const cx = sums_x.data() + c * n;
            const double* const cy = sums_y.data() + c * n;
            for (size_t i = from; i < to; ++i) {
                dxs[i] += cx[i];
                dys[i] += cy[i];
            }
        }
        const size_t count = pulls_here.size();
        pull_scratch.resize(2 * count + 2);
        double* const fxs = pull_scratch.data();
        double* const fys = fxs + count + 1;
        const __m128d floor = _mm_set1_pd(0.01);
        auto pull_pair = [&](const Pull& p, const Pull& q, double* fx, double* fy) {
            const __m128d dx = _mm_set_pd(px[q.target] - px[q.source], px[p.target] - px[p.source]);
            const __m128d dy = _mm_set_pd(py[q.target] - py[q.source], py[p.target] - py[p.source]);
            const __m128d dist =
                _mm_max_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy))), floor);
            const __m128d g = _mm_mul_pd(dist, _mm_set_pd(q.weight_by_k, p.weight_by_k));
            _mm_storeu_pd(fx, _mm_mul_pd(dx, g));
            _mm_storeu_pd(fy, _mm_mul_pd(dy, g));
        };
        size_t e = 0;
        for (; e + 2 <= count; e += 2) pull_pair(pulls_here[e], pulls_here[e + 1], fxs + e, fys + e);
        if (e < count) pull_pair(pulls_here[e], pulls_here[e], fxs + e, fys + e);
        for (e = 0; e < count; ++e) {
            const Pull& p = pulls_here[e];
            if (p.source >= from && p.source < to) {
                dxs[p.source] += fxs[e];
                dys[p.source] += fys[e];
            }
            if (p.target >= from && p.target < to) {
                dxs[p.target] -= fxs[e];
                dys[p.target] -= fys[e];
            }
        }
        const double t = 1.0 - (static_cast<double>(it) / iterations) * 0.9;
        const __m128d step = _mm_set1_pd(t * k), low = _mm_set1_pd(20.0), right = _mm_set1_pd(width - 20),
                      bottom = _mm_set1_pd(height - 20);
        // The moves of nodes [i, i + 2); at the stretch's end the last node twice.
        auto move_pair = [&](size_t i, size_t i2) {
            const __m128d dx = _mm_set_pd(dxs[i2], dxs[i]), dy = _mm_set_pd(dys[i2], dys[i]);
            const __m128d len =
                _mm_max_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy))), floor);
            const __m128d scale = _mm_div_pd(_mm_min_pd(step, len), len);
            const __m128d x = _mm_max_pd(
                _mm_min_pd(_mm_add_pd(_mm_set_pd(px[i2], px[i]), _mm_mul_pd(dx, scale)), right), low);
            const __m128d y = _mm_max_pd(
                _mm_min_pd(_mm_add_pd(_mm_set_pd(py[i2], py[i]), _mm_mul_pd(dy, scale)), bottom), low);
            _mm_storeh_pd(nx + i2, x);
            _mm_storel_pd(nx + i, x);
            _mm_storeh_pd(ny + i2, y);
            _mm_storel_pd(ny + i, y);
        };
        size_t i = from;
        for (; i + 2 <= to; i += 2) move_pair(i, i + 1);
        if (i < to) move_pair(i, i);
    };

    if (threads == 1) {
        std::vector<double> scratch(4 * side), pull_scratch;
        for (int it = 0; it < iterations; ++it) {
            for (size_t t = 0; t < tiles.size(); ++t) tile_sums(it, t, scratch);
            moves(it, 0, n, pulls, pull_scratch);
        }
    } else {
        // Two steps a pass, the tiles and then the moves of stretches of
        // nodes, each step's pieces taken by whichever thread is free: a
        // thread the scheduler keeps waiting holds up only the piece it has
        // taken, not the step. No node moves before every tile's sums are in,
        // and no tile reads the next positions before every node has moved.
        const size_t stretches = std::min(n, threads * 2);
        auto stretch_start = [&](size_t piece) { return n * piece / stretches; };
        std::vector<std::vector<Pull>> stretch_pulls(stretches);
        for (size_t piece = 0; piece < stretches; ++piece) {
            const size_t from = stretch_start(piece), to = stretch_start(piece + 1);
            for (const auto& p : pulls) {
                if ((p.source >= from && p.source < to) || (p.target >= from && p.target < to))
                    stretch_pulls[piece].push_back(p);
            }
        }
        const size_t steps = 2 * static_cast<size_t>(std::max(iterations, 0));
        struct Step {
            std::atomic<unsigned> taken{0}, done{0};
        };
        std::vector<Step> progress(steps);
        auto pieces = [&](size_t step) { return static_cast<unsigned>(step % 2 ? stretches : tiles.size()); };
        support::run_parallel(threads, [&](size_t) {
            std::vector<double> scratch(4 * side), pull_scratch;
            for (size_t step = 0; step < steps; ++step) {
                if (step > 0) {
                    auto& before = progress[step - 1];
                    for (unsigned d = before.done.load(); d < pieces(step - 1); d = before.done.load())
                        before.done.wait(d);
                }
                const int it = static_cast<int>(step / 2);
                auto& now = progress[step];
                for (unsigned piece; (piece = now.taken.fetch_add(1)) < pieces(step);) {
                    if (step % 2)
                        moves(it, stretch_start(piece), stretch_start(piece + 1), stretch_pulls[piece],
                              pull_scratch);
                    else
                        tile_sums(it, piece, scratch);
                    if (now.done.fetch_add(1) + 1 == pieces(step)) now.done.notify_all();
                }
            }
        });
    }
    const int last = iterations > 0 ? iterations % 2 : 0;
    for (size_t i = 0; i < n; ++i) {
        nodes[i].x = xs[last][i];
        nodes[i].y = ys[last][i];
    }
}

}  // namespace orvex::entities
