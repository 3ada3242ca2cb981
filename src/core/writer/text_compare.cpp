#include "core/writer/text_compare.h"

#include "support/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>

namespace core::writer {

namespace {

using orvex::EditOp;
using orvex::EditTag;

// s in lines, each with its line feed; the last one without when s does not
// end with one. None for an empty s.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t from = 0;
    while (from < s.size()) {
        const void* at = std::memchr(s.data() + from, '\n', s.size() - from);
        const size_t end = at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) + 1 : s.size();
        lines.push_back(s.substr(from, end - from));
        from = end;
    }
    return lines;
}

// The view from the first to the last of some consecutive lines of one text.
std::string_view joined(std::span<const std::string_view> lines) {
    if (lines.empty()) return {};
    return {lines.front().data(),
            static_cast<size_t>(lines.back().data() + lines.back().size() - lines.front().data())};
}

// The code points the matcher takes as popular in b (ascending): none when b
// has fewer than 200, else those that occur more than b.size() / 100 + 1 times.
std::vector<char32_t> popular_code_points(std::u32string_view b) {
    std::vector<char32_t> popular;
    if (b.size() < 200) return popular;
    const size_t limit = b.size() / 100 + 1;
    std::array<size_t, 0x3000> low{};  // the scripts of most texts, counted directly
    std::unordered_map<char32_t, size_t> high;
    for (char32_t c : b) {
        if (c < low.size())
            ++low[c];
        else
            ++high[c];
    }
    for (char32_t c = 0; c < low.size(); ++c)
        if (low[c] > limit) popular.push_back(c);
    for (const auto& [c, count] : high)
        if (count > limit) popular.push_back(c);
    std::sort(popular.begin(), popular.end());
    return popular;
}

// A change between runs of equal lines, in code points: a[i1, i2) became b[j1, j2).
struct Change {
    size_t i1, i2, j1, j2;
    // The length the equal text on either side is given in its comparison:
    // more than any match inside the change.
    size_t reach() const { return std::max(i2 - i1, j2 - j1) + 2; }
};

// Compares each change character by character with some of the equal text
// on either side of it, so that the character comparison's choices hold: it
// finds the longer of the two equal runs first (the earlier one of two alike)
// and stretches it over the characters that fit (an insertion of "ab" after
// "xab" is "ba" after "xa" when the run before it is the longer). The equal
// text given is the whole run when it is shorter than the change's reach,
// else the reach (one less for the earlier run when it is the shorter), so
// the runs are found in the order their whole lengths give. Changes that are
// nearer each other than their reaches are compared as one.
std::vector<EditOp> compare_changes(std::vector<Change> found, std::u32string_view a, std::u32string_view b,
                                    size_t limit) {
    const std::vector<char32_t> popular = popular_code_points(b);
    std::vector<Change> changes;
    for (const Change& c : found) {
        changes.push_back(c);
        while (changes.size() >= 2) {
            Change& before = changes[changes.size() - 2];
            const Change& last = changes.back();
            if (last.i1 - before.i2 >= before.reach() + last.reach()) break;
            before.i2 = last.i2;
            before.j2 = last.j2;
            changes.pop_back();
        }
    }
    EditOpsBuilder out;
    size_t i = 0, j = 0;  // where the operations so far end
    for (size_t k = 0; k < changes.size(); ++k) {
        const Change& c = changes[k];
        const size_t left = c.i1 - (k > 0 ? changes[k - 1].i2 : 0);
        const size_t right = (k + 1 < changes.size() ? changes[k + 1].i1 : a.size()) - c.i2;
        const size_t reach = c.reach();
        if (std::max(c.i2 - c.i1, c.j2 - c.j1) > limit) {
            // Too long to compare: one replacement less what both sides begin and end with.
            size_t head = 0;
            while (c.i1 + head < c.i2 && c.j1 + head < c.j2 && a[c.i1 + head] == b[c.j1 + head]) ++head;
            size_t tail = 0;
            while (c.i2 - tail > c.i1 + head && c.j2 - tail > c.j1 + head &&
                   a[c.i2 - 1 - tail] == b[c.j2 - 1 - tail])
                ++tail;
            out.add(EditTag::Equal, i, c.i1 + head, j, c.j1 + head);
            out.add(EditTag::Replace, c.i1 + head, c.i2 - tail, c.j1 + head, c.j2 - tail);
            i = c.i2 - tail;
            j = c.j2 - tail;
            continue;
        }
        size_t before = std::min(left, reach);
        const size_t after = std::min(right, reach);
        if (left >= reach && right >= reach && left < right) before = reach - 1;
        const size_t ai = c.i1 - before, bj = c.j1 - before;
        out.add(EditTag::Equal, i, ai, j, bj);
        const orvex::SequenceMatcher matcher(a.substr(ai, c.i2 + after - ai), b.substr(bj, c.j2 + after - bj),
                                             popular);
        for (const EditOp& op : matcher.opcodes())
            out.add(op.tag, ai + op.i1, ai + op.i2, bj + op.j1, bj + op.j2);
        i = c.i2 + after;
        j = c.j2 + after;
    }
    out.add(EditTag::Equal, i, a.size(), j, b.size());
    return out.take();
}

}  // namespace

std::vector<EditOp> text_edit_ops(std::string_view a, std::string_view b, size_t char_limit) {
    const std::vector<std::string_view> a_lines = lines_of(a), b_lines = lines_of(b);
    const size_t na = a_lines.size(), nb = b_lines.size();
    size_t head = 0;
    while (head < na && head < nb && a_lines[head] == b_lines[head]) ++head;
    size_t tail = 0;
    while (tail < na - head && tail < nb - head && a_lines[na - 1 - tail] == b_lines[nb - 1 - tail]) ++tail;

    // Code-point offsets of the lines between head and tail, and of the end of each.
    const auto starts = [](std::span<const std::string_view> lines, size_t first) {
        std::vector<size_t> at;
        at.reserve(lines.size() + 1);
        at.push_back(first);
        for (std::string_view line : lines) at.push_back(at.back() + support::text::length(line));
        return at;
    };
    const std::span<const std::string_view> a_mid(a_lines.data() + head, na - head - tail);
    const std::span<const std::string_view> b_mid(b_lines.data() + head, nb - head - tail);
    const size_t head_points = support::text::length(joined(std::span(a_lines).first(head)));
    const std::vector<size_t> ai = starts(a_mid, head_points), bj = starts(b_mid, head_points);

    std::vector<Change> changes;
    if (!a_mid.empty() && !b_mid.empty()) {
        for (const EditOp& op : orvex::SequenceMatcher(a_mid, b_mid).opcodes())
            if (op.tag != EditTag::Equal) changes.push_back({ai[op.i1], ai[op.i2], bj[op.j1], bj[op.j2]});
    } else if (!a_mid.empty() || !b_mid.empty()) {
        changes.push_back({ai.front(), ai.back(), bj.front(), bj.back()});
    }
    return compare_changes(std::move(changes), support::text::to_u32(a), support::text::to_u32(b),
                           char_limit);
}

}  // namespace core::writer
