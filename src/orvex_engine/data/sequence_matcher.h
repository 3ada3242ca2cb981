#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The gestalt (Ratcliff/Obershelp) sequence matcher, over code points or over
// whole lines, with the automatic junk rule. Its blocks, edit operations,
// ratios and unified diffs are those of Python's difflib.SequenceMatcher(None,
// a, b) and difflib.unified_diff, to the element and to the byte.
//
// - Popular elements: when b has 200 elements or more, an element that occurs
//   in b more than n / 100 + 1 times (whole part) is popular. A popular element
//   never starts or anchors a match, but is taken into a match by its extension.
// - Longest match of a[alo, ahi) and b[blo, bhi): the longest run of equal
//   elements none of which is popular; of equally long runs the one that
//   starts first in a, then first in b. The run is then extended on both sides
//   over equal elements, popular ones included. Without such a run the match
//   is the common beginning of the two ranges (possibly empty).
// - Matching blocks: the longest match of the whole sequences, then again and
//   again the longest matches of the ranges left and right of each block;
//   sorted, adjacent blocks merged, and closed by the block (size_a, size_b, 0).
//
// The matcher keeps element numbers only, not the sequences. Results are
// computed when first asked for and kept; one matcher is not for use by several
// threads at once. Sequences are limited to 2^32 - 2 elements. Each thread keeps
// one scratch array of 8 bytes per element of the longest b it matched, and
// the element buffers of a few finished matchers for the next ones.
namespace orvex {

// a[a .. a + size) equals b[b .. b + size).
struct MatchBlock {
    size_t a = 0;
    size_t b = 0;
    size_t size = 0;
    bool operator==(const MatchBlock&) const = default;
};

enum class EditTag { Equal, Replace, Delete, Insert };

// "equal", "replace", "delete", "insert".
std::string_view edit_tag_name(EditTag tag);

// a[i1, i2) becomes b[j1, j2).
struct EditOp {
    EditTag tag = EditTag::Equal;
    size_t i1 = 0;
    size_t i2 = 0;
    size_t j1 = 0;
    size_t j2 = 0;
    bool operator==(const EditOp&) const = default;
};

class SequenceMatcher {
  public:
    // Over code points.
    SequenceMatcher(std::u32string_view a, std::u32string_view b);
    // Over code points, the popular ones given (ascending) instead of counted
    // in b: a part of two longer texts compared as the matcher compares the
    // whole texts.
    SequenceMatcher(std::u32string_view a, std::u32string_view b, std::span<const char32_t> popular);
    // Over whole lines (or any strings), compared byte for byte.
    SequenceMatcher(std::span<const std::string> a, std::span<const std::string> b);
    SequenceMatcher(std::span<const std::string_view> a, std::span<const std::string_view> b);
    // Over the code points of UTF-8 texts (an invalid sequence counts as U+FFFD).
    static SequenceMatcher of_text(std::string_view a, std::string_view b);
    SequenceMatcher(const SequenceMatcher&) = default;
    SequenceMatcher(SequenceMatcher&&) noexcept = default;
    SequenceMatcher& operator=(const SequenceMatcher&) = default;
    SequenceMatcher& operator=(SequenceMatcher&&) noexcept = default;
    ~SequenceMatcher();

    size_t size_a() const { return a_.size(); }
    size_t size_b() const { return b_.size(); }

    // The longest match of a[alo, ahi) and b[blo, bhi); bounds past the ends
    // are taken as the ends. Without any match: (alo, blo, 0).
    MatchBlock find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const;
    MatchBlock find_longest_match() const { return find_longest_match(0, size_a(), 0, size_b()); }

    // Ascending, merged, closed by (size_a, size_b, 0). Asked of a temporary
    // matcher, the lists come as copies, so that they outlive it.
    const std::vector<MatchBlock>& matching_blocks() const&;
    std::vector<MatchBlock> matching_blocks() && { return matching_blocks(); }
    // From (0, 0) to the ends without gaps; empty only when both sequences are.
    const std::vector<EditOp>& opcodes() const&;
    std::vector<EditOp> opcodes() && { return opcodes(); }
    // The changes with up to `context` equal elements around them, in groups
    // that are more than 2 * context equal elements apart (the hunks of a
    // unified diff). No groups when nothing changed.
    std::vector<std::vector<EditOp>> grouped_opcodes(size_t context = 3) const;
    // 2 * M / (size_a + size_b), M the elements in matching blocks; 1 when both are empty.
    double ratio() const;

  private:
    SequenceMatcher() = default;
    // Indexes b_'s elements (numbered 0 .. distinct - 1): positions of each
    // element that is not popular, ascending, in one flat list.
    // With `popular`, the element numbers that are popular (else counted).
    void index_b(uint32_t distinct, const std::vector<bool>* popular = nullptr);

    // Element numbers; an element of a absent from b carries the number `distinct`.
    std::u32string a_;
    std::u32string b_;
    std::vector<uint32_t> first_;      // per element number: where its positions start (distinct + 2 entries)
    std::vector<uint32_t> positions_;  // positions in b of the elements that are not popular
    mutable std::optional<std::vector<MatchBlock>> blocks_;
    mutable std::optional<std::vector<EditOp>> ops_;
};

struct UnifiedDiffOptions {
    std::string from_name;
    std::string to_name;
    // Written after the names, behind a tab, when not empty.
    std::string from_date;
    std::string to_date;
    size_t context = 3;
    // Ends the "---", "+++" and "@@" lines; the other lines keep their own ends.
    std::string line_end = "\n";
    // As diff(1) writes it: a line without a final "\n" is ended and followed by
    // the line "\ No newline at end of file". Off, the line stays as it is, as
    // difflib leaves it.
    bool mark_missing_newline = false;
};

// The unified diff of two line lists, one output line an element: "--- from",
// "+++ to", then per hunk "@@ -start,count +start,count @@" and the lines
// with " ", "-" or "+" in front. Nothing when the lists are equal.
std::vector<std::string> unified_diff(std::span<const std::string> a, std::span<const std::string> b,
                                      const UnifiedDiffOptions& options = {});

}  // namespace orvex
