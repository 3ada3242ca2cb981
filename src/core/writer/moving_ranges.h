#pragma once

#include "core/writer/markdown_spans.h"

#include <cstddef>
#include <vector>

// The ranges of one tag of the Live Writer's text area, kept apart from the
// widget: [start, end) in the text area's positions, sorted by start, none
// empty. An edit moves them as the text area moves a selection over the same
// text, so a tag of thousands of ranges costs no cursors of the toolkit.
namespace core::writer {

class MovingRanges {
  public:
    // The ranges as given (either end first); empty ones are left out.
    void assign(TextRanges ranges);
    // The given ranges join the ones held.
    void add(const TextRanges& ranges);
    void clear();
    bool empty() const { return list.empty(); }
    size_t size() const { return list.size(); }
    const TextRanges& ranges() const { return list; }

    // `removed` units at `at` were replaced by `added` units. An end inside
    // the replaced units goes behind the new ones, an end after them moves
    // with the text, an end before `at` stays. With keep_typed_outside, text
    // put at a range's end stays outside it (the range ends at `at` again).
    // Ranges left empty are dropped. True when any range moved or went.
    bool edit(long long at, long long removed, long long added, bool keep_typed_outside);

    // The ranges that meet [from, to): ending after `from`, starting before `to`.
    TextRanges meeting(long long from, long long to) const;

  private:
    // The first place whose range may end after `from`.
    size_t first_reaching(long long from) const;

    TextRanges list;
    long long longest = 0;  // no range is longer
};

// The ranges of one list that the other lacks, both ways: where two lists
// differ (the markdown pass and the highlights redraw only there).
TextRanges changed_ranges(const TextRanges& before, const TextRanges& after);

}  // namespace core::writer
