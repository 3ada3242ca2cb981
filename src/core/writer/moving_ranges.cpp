/*
 * Holds a sorted list of non-empty ranges and shifts it as the text is edited. Lookups rest on
 * `longest`, an upper bound on the length of any held range, which lets first_reaching search by
 * start alone. Whatever changes the list must keep both the order and that bound, or edit and
 * meeting will skip ranges.
 */
#include "core/writer/moving_ranges.h"

#include <algorithm>
#include <iterator>

namespace core::writer {

namespace {

bool by_start(const std::pair<long long, long long>& x, const std::pair<long long, long long>& y) {
    return x.first < y.first;
}

TextRanges sorted(const TextRanges& ranges) {
    TextRanges out = ranges;
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

void MovingRanges::assign(TextRanges ranges) {
    list.clear();
    longest = 0;
    add(ranges);
}

void MovingRanges::add(const TextRanges& ranges) {
    const size_t held = list.size();
    list.reserve(held + ranges.size());
    for (auto [from, to] : ranges) {
        if (from > to) std::swap(from, to);
        if (from == to) continue;
        list.emplace_back(from, to);
        longest = std::max(longest, to - from);
    }
    // The held ranges are already in order, so only the new tail is sorted before the two parts
    // are merged. Duplicates are kept.
    const auto middle = list.begin() + static_cast<std::ptrdiff_t>(held);
    if (!std::is_sorted(middle, list.end())) std::sort(middle, list.end());
    std::inplace_merge(list.begin(), middle, list.end());
}

void MovingRanges::clear() {
    list.clear();
    longest = 0;
}

size_t MovingRanges::first_reaching(long long from) const {
    // A range starting before from - longest must end before `from`. With longest 5 and from 20
    // the search begins at start 15, as [14, 19) is the furthest an earlier one can reach.
    const auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(from - longest, 0LL), by_start);
    return static_cast<size_t>(it - list.begin());
}

bool MovingRanges::edit(long long at, long long removed, long long added, bool keep_typed_outside) {
    if (removed == 0 && added == 0) return false;
    const long long replaced_end = at + removed;
    const long long shift = added - removed;
    // Replacing 4 units at 10 by 2 leaves 9 alone, sends 10 to 14 to 12, and moves 20 to 18. Order
    // is preserved, so the list needs no new sort.
    auto moved = [&](long long p) {
        if (p < at) return p;
        return p <= replaced_end ? at + added : p + shift;
    };
    bool changed = false;
    size_t out = first_reaching(at);  // a range ending before `at` keeps its place
    for (size_t i = out; i < list.size(); ++i) {
        auto [start, end] = list[i];
        const long long new_start = moved(start);
        long long new_end = moved(end);
        // With 3 units put in at 10, [5, 10) would grow to [5, 13); this pulls its end back to 10.
        if (keep_typed_outside && added > 0 && new_start < at && new_end == at + added) new_end = at;
        if (new_start != start || new_end != end) changed = true;
        if (new_end <= new_start) continue;  // its text is gone
        // The bound only grows here. A value that is too large merely starts later searches
        // earlier.
        longest = std::max(longest, new_end - new_start);
        list[out++] = {new_start, new_end};
    }
    list.resize(out);
    return changed;
}

TextRanges MovingRanges::meeting(long long from, long long to) const {
    TextRanges out;
    // first_reaching yields candidates only, so each end is still checked; the first start at or
    // after `to` ends the scan.
    for (size_t i = first_reaching(from); i < list.size() && list[i].first < to; ++i)
        if (list[i].second > from) out.push_back(list[i]);
    return out;
}

TextRanges changed_ranges(const TextRanges& before, const TextRanges& after) {
    const TextRanges old_list = sorted(before);
    const TextRanges new_list = sorted(after);
    TextRanges out;
    // Needs both lists sorted by start, then end. Repeats count: a range held twice before and
    // once after is reported once.
    std::set_symmetric_difference(old_list.begin(), old_list.end(), new_list.begin(), new_list.end(),
                                  std::back_inserter(out));
    return out;
}

}  // namespace core::writer
