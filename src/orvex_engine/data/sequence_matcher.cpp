#include "orvex_engine/data/sequence_matcher.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "support/text.h"

namespace orvex {

namespace {

constexpr uint32_t NO_SLOT = std::numeric_limits<uint32_t>::max();

size_t table_size_for(size_t n) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    return size;
}

// Numbers b's elements 0, 1, ... in order of first appearance and gives a's
// elements the same numbers; an element of a that b lacks gets `distinct`.
// Open addressing over a power-of-two table: `same(slot_element, x)` compares.
template <class Element, class Hash, class Same>
uint32_t number_elements(std::span<const Element> a, std::span<const Element> b, Hash hash, Same same,
                         std::vector<uint32_t>& a_ids, std::vector<uint32_t>& b_ids) {
    const size_t size = table_size_for(b.size());
    const size_t mask = size - 1;
    std::vector<uint32_t> slot_id(size, NO_SLOT);
    std::vector<uint32_t> slot_at(size);  // a position in b holding the slot's element
    uint32_t distinct = 0;
    b_ids.resize(b.size());
    for (size_t j = 0; j < b.size(); ++j) {
        size_t s = hash(b[j]) & mask;
        while (slot_id[s] != NO_SLOT && !same(b[slot_at[s]], b[j])) s = (s + 1) & mask;
        if (slot_id[s] == NO_SLOT) {
            slot_id[s] = distinct++;
            slot_at[s] = static_cast<uint32_t>(j);
        }
        b_ids[j] = slot_id[s];
    }
    a_ids.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        size_t s = hash(a[i]) & mask;
        while (slot_id[s] != NO_SLOT && !same(b[slot_at[s]], a[i])) s = (s + 1) & mask;
        a_ids[i] = slot_id[s] == NO_SLOT ? distinct : slot_id[s];
    }
    return distinct;
}

size_t code_point_hash(char32_t c) {
    return static_cast<size_t>((static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ULL) >> 29);
}

template <class Text>
uint32_t number_lines(std::span<const Text> a, std::span<const Text> b, std::vector<uint32_t>& a_ids,
                      std::vector<uint32_t>& b_ids) {
    return number_elements<Text>(
        a, b, [](const Text& s) { return std::hash<std::string_view>{}(std::string_view(s)); },
        [](const Text& x, const Text& y) { return std::string_view(x) == std::string_view(y); }, a_ids,
        b_ids);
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

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b) {
    const uint32_t distinct = number_elements<char32_t>(
        std::span(a.data(), a.size()), std::span(b.data(), b.size()), code_point_hash,
        [](char32_t x, char32_t y) { return x == y; }, a_, b_);
    index_b(distinct);
}

SequenceMatcher::SequenceMatcher(std::span<const std::string> a, std::span<const std::string> b) {
    index_b(number_lines(a, b, a_, b_));
}

SequenceMatcher::SequenceMatcher(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    index_b(number_lines(a, b, a_, b_));
}

SequenceMatcher SequenceMatcher::of_text(std::string_view a, std::string_view b) {
    return SequenceMatcher(support::text::to_u32(a), support::text::to_u32(b));
}

void SequenceMatcher::index_b(uint32_t distinct) {
    const size_t n = b_.size();
    // counts, then start offsets, in first_; the number `distinct` (absent
    // from b) and the end sentinel get empty ranges.
    first_.assign(static_cast<size_t>(distinct) + 2, 0);
    for (uint32_t id : b_) ++first_[id];
    if (n >= 200) {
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
    runs_.assign(n + 1, Run{});
}

MatchBlock SequenceMatcher::find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
    ahi = std::min(ahi, a_.size());
    alo = std::min(alo, ahi);
    bhi = std::min(bhi, b_.size());
    blo = std::min(blo, bhi);

    // Rows get numbers above every number used before, so runs left by earlier
    // rows or calls never read as the previous row's.
    if (last_row_ > std::numeric_limits<uint32_t>::max() - (ahi - alo) - 2) {
        std::fill(runs_.begin(), runs_.end(), Run{});
        last_row_ = 0;
    }
    uint32_t row = last_row_ + 1;  // the row before alo: written by no one

    size_t best_i = alo, best_j = blo, best = 0;
    const uint32_t* const pos = positions_.data();
    Run* const runs = runs_.data();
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
    last_row_ = row;

    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
        --best_i;
        --best_j;
        ++best;
    }
    while (best_i + best < ahi && best_j + best < bhi && a_[best_i + best] == b_[best_j + best]) ++best;
    return MatchBlock{best_i, best_j, best};
}

const std::vector<MatchBlock>& SequenceMatcher::matching_blocks() const {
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

const std::vector<EditOp>& SequenceMatcher::opcodes() const {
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
