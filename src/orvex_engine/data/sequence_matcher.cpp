#include "orvex_engine/data/sequence_matcher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "support/text.h"

namespace orvex {

namespace {

constexpr uint32_t NO_SLOT = std::numeric_limits<uint32_t>::max();

// A line's hash, sixteen bytes at a time in two independent lanes; the last
// bytes are read as one word that may overlap the ones before (lines are
// mostly a few dozen bytes, where a general string hash spends as long as the
// numbering itself).
uint32_t line_hash(std::string_view s) {
    constexpr uint64_t K1 = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t K2 = 0xC2B2AE3D27D4EB4FULL;
    const char* p = s.data();
    const size_t n = s.size();
    auto word = [p](size_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, 8);
        return w;
    };
    uint64_t h1 = (n + 1) * K1, h2 = (n + 1) * K2;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        h1 = (h1 ^ word(i)) * K1;
        h2 = (h2 ^ word(i + 8)) * K2;
        h1 ^= h1 >> 29;
        h2 ^= h2 >> 31;
    }
    if (n - i > 8) h1 = (h1 ^ word(i)) * K1;
    if (n >= 8) {
        h2 = (h2 ^ word(n - 8)) * K2;
    } else {
        uint64_t w = 0;
        for (size_t k = 0; k < n; ++k)
            w |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
        h2 = (h2 ^ w) * K2;
    }
    const uint64_t h = (h1 ^ (h2 >> 29) ^ (h2 << 35)) * K1;
    return static_cast<uint32_t>(h >> 32);
}

// Numbers b's lines 0, 1, ... in order of first appearance and gives a's
// lines the same numbers; a line of a that b lacks gets `distinct`. Open
// addressing over a power-of-two table at most two thirds full; a slot keeps the
// line's hash, so that most unequal lines are told apart without comparing
// them. The table is kept per thread (cleared, not given back), as fresh
// memory for it cost more than the numbering.
template <class Text>
uint32_t number_lines(std::span<const Text> a, std::span<const Text> b, std::u32string& a_ids,
                      std::u32string& b_ids) {
    struct Slot {
        uint32_t hash = 0;
        uint32_t id = NO_SLOT;
    };
    constexpr size_t KEPT_SLOTS = size_t{1} << 18;  // 2 MB
    thread_local std::vector<Slot> kept;
    std::vector<Slot> local;
    size_t size = 64;
    while (size < b.size() + b.size() / 2) size *= 2;  // at most two thirds full
    std::vector<Slot>& slots = size <= KEPT_SLOTS ? kept : local;
    slots.assign(size, Slot{});
    const size_t mask = size - 1;
    std::vector<uint32_t> first_at;  // per number: the first position in b of its line
    first_at.reserve(b.size());
    auto find = [&](const Text& x, uint32_t h) {
        size_t s = h & mask;
        while (slots[s].id != NO_SLOT &&
               (slots[s].hash != h || std::string_view(b[first_at[slots[s].id]]) != std::string_view(x)))
            s = (s + 1) & mask;
        return s;
    };
    // The hashes first, in the id arrays, so that the table's slots can be
    // fetched ahead of their turn.
    constexpr size_t AHEAD = 8;
    b_ids.resize(b.size());
    for (size_t j = 0; j < b.size(); ++j) b_ids[j] = line_hash(std::string_view(b[j]));
    a_ids.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) a_ids[i] = line_hash(std::string_view(a[i]));
    for (size_t j = 0; j < b.size(); ++j) {
        if (j + AHEAD < b.size()) __builtin_prefetch(&slots[b_ids[j + AHEAD] & mask]);
        const uint32_t h = b_ids[j];
        const size_t s = find(b[j], h);
        if (slots[s].id == NO_SLOT) {
            slots[s] = Slot{h, static_cast<uint32_t>(first_at.size())};
            first_at.push_back(static_cast<uint32_t>(j));
        }
        b_ids[j] = slots[s].id;
    }
    const auto distinct = static_cast<uint32_t>(first_at.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (i + AHEAD < a.size()) __builtin_prefetch(&slots[a_ids[i + AHEAD] & mask]);
        const size_t s = find(a[i], a_ids[i]);
        a_ids[i] = slots[s].id == NO_SLOT ? distinct : slots[s].id;
    }
    return distinct;
}

size_t code_point_hash(char32_t c) {
    return static_cast<size_t>((static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ULL) >> 29);
}

// The same for code points, in place: each code point of b becomes its
// number, each of a b's number for it. ASCII goes through a direct table.
uint32_t number_code_points(std::u32string& a, std::u32string& b) {
    std::array<uint32_t, 128> ascii;
    ascii.fill(NO_SLOT);
    struct Slot {
        char32_t cp = 0;
        uint32_t id = NO_SLOT;
    };
    std::vector<Slot> slots(64);
    size_t mask = slots.size() - 1;
    size_t used = 0;
    auto find = [&](char32_t c) {
        size_t s = code_point_hash(c) & mask;
        while (slots[s].id != NO_SLOT && slots[s].cp != c) s = (s + 1) & mask;
        return s;
    };
    uint32_t distinct = 0;
    for (char32_t& c : b) {
        if (c < 128) {
            if (ascii[c] == NO_SLOT) ascii[c] = distinct++;
            c = ascii[c];
            continue;
        }
        size_t s = find(c);
        if (slots[s].id == NO_SLOT) {
            if (2 * (used + 1) > slots.size()) {
                std::vector<Slot> old(slots.size() * 2);
                old.swap(slots);
                mask = slots.size() - 1;
                for (const Slot& o : old) {
                    if (o.id != NO_SLOT) slots[find(o.cp)] = o;
                }
                s = find(c);
            }
            slots[s] = Slot{c, distinct++};
            ++used;
        }
        c = slots[s].id;
    }
    for (char32_t& c : a) {
        const uint32_t id = c < 128 ? ascii[c] : slots[find(c)].id;
        c = id == NO_SLOT ? distinct : id;
    }
    return distinct;
}

// Per b position + 1: the length of the equal run ending just before it and
// the row (a position) that wrote it. Rows are numbered across calls, so the
// array is never cleared; each thread keeps one, as long as the longest b it
// matched, so that repeated matching costs no fresh memory.
struct Run {
    uint32_t row = 0;
    uint32_t length = 0;
};

struct RunScratch {
    std::vector<Run> runs;
    uint32_t last_row = 0;
};

RunScratch& run_scratch(size_t size) {
    thread_local RunScratch scratch;
    // Entries added carry row 0, which no previous row has.
    if (scratch.runs.size() < size) scratch.runs.resize(size);
    return scratch;
}

// Element buffers of finished matchers, kept per thread for the next one: on
// a busy machine fresh memory for a long text costs more than matching it.
constexpr size_t KEPT_BUFFERS = 4;
constexpr size_t KEPT_BUFFER_ELEMENTS = size_t{1} << 22;  // 16 MB

thread_local bool spare_buffers_gone = false;  // trivially destroyed: readable to the thread's end

struct SpareBuffers {
    std::vector<std::u32string> buffers;
    ~SpareBuffers() { spare_buffers_gone = true; }
};

SpareBuffers* spare_buffers() {
    if (spare_buffers_gone) return nullptr;
    thread_local SpareBuffers spare;
    return &spare;
}

std::u32string take_buffer() {
    SpareBuffers* spare = spare_buffers();
    if (!spare || spare->buffers.empty()) return {};
    std::u32string buffer = std::move(spare->buffers.back());
    spare->buffers.pop_back();
    buffer.clear();
    return buffer;
}

void give_back(std::u32string& buffer) {
    SpareBuffers* spare = spare_buffers();
    if (!spare || buffer.capacity() < 1024 || buffer.capacity() > KEPT_BUFFER_ELEMENTS) return;
    if (spare->buffers.size() == KEPT_BUFFERS) {
        // The smallest goes; a long text's buffers are the ones worth keeping.
        auto smallest =
            std::min_element(spare->buffers.begin(), spare->buffers.end(),
                             [](const auto& x, const auto& y) { return x.capacity() < y.capacity(); });
        if (smallest->capacity() >= buffer.capacity()) return;
        *smallest = std::move(buffer);
        return;
    }
    spare->buffers.push_back(std::move(buffer));
}

// The code points of UTF-8 text, appended to out. ASCII is taken as it is; a
// stretch of other bytes goes through support::text::to_u32 (an ASCII byte
// ends every sequence, valid or not, so stretch by stretch decodes as the
// whole text would).
void decode_into(std::u32string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
        out += support::text::to_u32(s.substr(i, end - i));
        i = end;
    }
}

// The "@@" range of lines start .. stop (exclusive): "start" for one line,
// "start,count" otherwise, an empty range naming the line before it.
std::string hunk_range(size_t start, size_t stop) {
    const size_t count = stop - start;
    if (count == 1) return std::to_string(start + 1);
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

}  // namespace

std::string_view edit_tag_name(EditTag tag) {
    switch (tag) {
        case EditTag::Equal:
            return "equal";
        case EditTag::Replace:
            return "replace";
        case EditTag::Delete:
            return "delete";
        case EditTag::Insert:
            return "insert";
    }
    return "equal";
}

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b)
    : a_(take_buffer()), b_(take_buffer()) {
    a_.assign(a);
    b_.assign(b);
    index_b(number_code_points(a_, b_));
}

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b,
                                 std::span<const char32_t> popular)
    : a_(take_buffer()), b_(take_buffer()) {
    a_.assign(a);
    b_.assign(b);
    const uint32_t distinct = number_code_points(a_, b_);
    std::vector<bool> marked(distinct, false);
    for (size_t j = 0; j < b.size(); ++j)
        if (!marked[b_[j]] && std::binary_search(popular.begin(), popular.end(), b[j])) marked[b_[j]] = true;
    index_b(distinct, &marked);
}

SequenceMatcher::SequenceMatcher(std::span<const std::string> a, std::span<const std::string> b)
    : a_(take_buffer()), b_(take_buffer()) {
    index_b(number_lines(a, b, a_, b_));
}

SequenceMatcher::SequenceMatcher(std::span<const std::string_view> a, std::span<const std::string_view> b)
    : a_(take_buffer()), b_(take_buffer()) {
    index_b(number_lines(a, b, a_, b_));
}

SequenceMatcher::~SequenceMatcher() {
    give_back(a_);
    give_back(b_);
}

SequenceMatcher SequenceMatcher::of_text(std::string_view a, std::string_view b) {
    SequenceMatcher m;
    m.a_ = take_buffer();
    m.b_ = take_buffer();
    decode_into(m.a_, a);
    decode_into(m.b_, b);
    m.index_b(number_code_points(m.a_, m.b_));
    return m;
}

void SequenceMatcher::index_b(uint32_t distinct, const std::vector<bool>* popular) {
    const size_t n = b_.size();
    // counts, then start offsets, in first_; the number `distinct` (absent
    // from b) and the end sentinel get empty ranges.
    first_.assign(static_cast<size_t>(distinct) + 2, 0);
    for (uint32_t id : b_) ++first_[id];
    if (popular) {
        for (uint32_t id = 0; id < distinct; ++id)
            if ((*popular)[id]) first_[id] = 0;
    } else if (n >= 200) {
        const size_t limit = n / 100 + 1;
        for (uint32_t id = 0; id < distinct; ++id) {
            if (first_[id] > limit) first_[id] = 0;  // popular: no positions
        }
    }
    uint32_t total = 0;
    for (uint32_t& f : first_) {
        const uint32_t count = f;
        f = total;
        total += count;
    }
    positions_.resize(total);
    std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
    for (size_t j = 0; j < n; ++j) {
        const uint32_t id = b_[j];
        // A popular element's range is empty: its next start equals its own.
        if (first_[id + 1] != first_[id]) positions_[fill[id]++] = static_cast<uint32_t>(j);
    }
}

MatchBlock SequenceMatcher::find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
    ahi = std::min(ahi, a_.size());
    alo = std::min(alo, ahi);
    bhi = std::min(bhi, b_.size());
    blo = std::min(blo, bhi);

    RunScratch& scratch = run_scratch(b_.size() + 1);
    // Rows get numbers above every number used before, so runs left by earlier
    // rows, calls or matchers never read as the previous row's.
    if (scratch.last_row > std::numeric_limits<uint32_t>::max() - (ahi - alo) - 2) {
        std::fill(scratch.runs.begin(), scratch.runs.end(), Run{});
        scratch.last_row = 0;
    }
    uint32_t row = scratch.last_row + 1;  // the row before alo: written by no one

    size_t best_i = alo, best_j = blo, best = 0;
    const uint32_t* const pos = positions_.data();
    Run* const runs = scratch.runs.data();
    const uint32_t lo = static_cast<uint32_t>(blo), hi = static_cast<uint32_t>(bhi);
    for (size_t i = alo; i < ahi; ++i) {
        const uint32_t prev = row++;
        const uint32_t id = a_[i];
        const uint32_t* first = pos + first_[id];
        const uint32_t* end = pos + first_[id + 1];
        if (first == end) continue;
        if (end[-1] >= hi) end = std::lower_bound(first, end, hi);
        // Positions from the last down, so that a run ending at j - 1 is read
        // before this row writes its own run ending at j.
        uint32_t row_best = 0, row_best_j = 0;
        for (const uint32_t* p = end; p != first && p[-1] >= lo;) {
            const uint32_t j = *--p;
            const Run before = runs[j];
            const uint32_t k = (before.row == prev ? before.length : 0) + 1;
            runs[j + 1] = Run{row, k};
            if (k >= row_best) {
                row_best = k;
                row_best_j = j;
            }
        }
        if (row_best > best) {
            best = row_best;
            best_i = i + 1 - row_best;
            best_j = row_best_j + 1 - row_best;
        }
    }
    scratch.last_row = row;

    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
        --best_i;
        --best_j;
        ++best;
    }
    while (best_i + best < ahi && best_j + best < bhi && a_[best_i + best] == b_[best_j + best]) ++best;
    return MatchBlock{best_i, best_j, best};
}

const std::vector<MatchBlock>& SequenceMatcher::matching_blocks() const& {
    if (blocks_) return *blocks_;
    struct Range {
        size_t alo, ahi, blo, bhi;
    };
    std::vector<MatchBlock> found;
    std::vector<Range> pending{{0, a_.size(), 0, b_.size()}};
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        const MatchBlock m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
        if (m.size == 0) continue;
        found.push_back(m);
        if (r.alo < m.a && r.blo < m.b) pending.push_back({r.alo, m.a, r.blo, m.b});
        if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
            pending.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    std::sort(found.begin(), found.end(),
              [](const MatchBlock& x, const MatchBlock& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    std::vector<MatchBlock> merged;
    merged.reserve(found.size() + 1);
    for (const MatchBlock& m : found) {
        if (!merged.empty() && merged.back().a + merged.back().size == m.a &&
            merged.back().b + merged.back().size == m.b) {
            merged.back().size += m.size;
        } else {
            merged.push_back(m);
        }
    }
    merged.push_back(MatchBlock{a_.size(), b_.size(), 0});
    blocks_ = std::move(merged);
    return *blocks_;
}

const std::vector<EditOp>& SequenceMatcher::opcodes() const& {
    if (ops_) return *ops_;
    std::vector<EditOp> ops;
    size_t i = 0, j = 0;
    for (const MatchBlock& m : matching_blocks()) {
        if (i < m.a || j < m.b) {
            const EditTag tag = i < m.a && j < m.b ? EditTag::Replace
                                : i < m.a          ? EditTag::Delete
                                                   : EditTag::Insert;
            ops.push_back(EditOp{tag, i, m.a, j, m.b});
        }
        i = m.a + m.size;
        j = m.b + m.size;
        if (m.size > 0) ops.push_back(EditOp{EditTag::Equal, m.a, i, m.b, j});
    }
    ops_ = std::move(ops);
    return *ops_;
}

std::vector<std::vector<EditOp>> SequenceMatcher::grouped_opcodes(size_t context) const {
    std::vector<std::vector<EditOp>> groups;
    std::vector<EditOp> ops = opcodes();
    if (ops.empty()) return groups;
    // Only the context next to the first and after the last change is kept.
    if (ops.front().tag == EditTag::Equal) {
        EditOp& e = ops.front();
        e.i1 = std::max(e.i1, e.i2 - std::min(e.i2, context));
        e.j1 = std::max(e.j1, e.j2 - std::min(e.j2, context));
    }
    if (ops.back().tag == EditTag::Equal) {
        EditOp& e = ops.back();
        e.i2 = std::min(e.i2, e.i1 + context);
        e.j2 = std::min(e.j2, e.j1 + context);
    }
    std::vector<EditOp> group;
    for (EditOp op : ops) {
        // A long equal stretch ends one group with its first lines and opens
        // the next with its last ones.
        if (op.tag == EditTag::Equal && op.i2 - op.i1 > 2 * context) {
            group.push_back(EditOp{EditTag::Equal, op.i1, std::min(op.i2, op.i1 + context), op.j1,
                                   std::min(op.j2, op.j1 + context)});
            groups.push_back(std::move(group));
            group.clear();
            op.i1 = std::max(op.i1, op.i2 - context);
            op.j1 = std::max(op.j1, op.j2 - context);
        }
        group.push_back(op);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == EditTag::Equal))
        groups.push_back(std::move(group));
    return groups;
}

double SequenceMatcher::ratio() const {
    const size_t total = a_.size() + b_.size();
    if (total == 0) return 1.0;
    size_t matches = 0;
    for (const MatchBlock& m : matching_blocks()) matches += m.size;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

std::vector<std::string> unified_diff(std::span<const std::string> a, std::span<const std::string> b,
                                      const UnifiedDiffOptions& options) {
    std::vector<std::string> out;
    const SequenceMatcher matcher(a, b);
    const std::vector<std::vector<EditOp>> groups = matcher.grouped_opcodes(options.context);
    if (groups.empty()) return out;
    auto file_line = [&](std::string_view mark, const std::string& name, const std::string& date) {
        std::string line(mark);
        line += name;
        if (!date.empty()) line += "\t" + date;
        return line + options.line_end;
    };
    out.push_back(file_line("--- ", options.from_name, options.from_date));
    out.push_back(file_line("+++ ", options.to_name, options.to_date));
    auto content = [&](char mark, const std::string& line) {
        out.push_back(mark + line);
        if (options.mark_missing_newline && (line.empty() || line.back() != '\n')) {
            out.back() += '\n';
            out.push_back("\\ No newline at end of file\n");
        }
    };
    for (const std::vector<EditOp>& group : groups) {
        out.push_back("@@ -" + hunk_range(group.front().i1, group.back().i2) + " +" +
                      hunk_range(group.front().j1, group.back().j2) + " @@" + options.line_end);
        for (const EditOp& op : group) {
            if (op.tag == EditTag::Equal) {
                for (size_t i = op.i1; i < op.i2; ++i) content(' ', a[i]);
                continue;
            }
            if (op.tag != EditTag::Insert) {
                for (size_t i = op.i1; i < op.i2; ++i) content('-', a[i]);
            }
            if (op.tag != EditTag::Delete) {
                for (size_t j = op.j1; j < op.j2; ++j) content('+', b[j]);
            }
        }
    }
    return out;
}

}  // namespace orvex
