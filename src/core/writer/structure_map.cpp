/*
 * Keeps a text as opened aligned with its edited form through an ordered list of edit operations,
 * and uses that alignment to tie spans of the edited text to paragraph nodes placed by offsets in
 * the opened one. An OffsetMap is built by comparing both texts, after which follow rewrites its
 * operations for an edit, with each start counted in the text as the previous edit left it. For a
 * span, structural_anchors goes through the map, lets anchored_nodes choose the paragraphs and
 * works out offsets inside them. One level table supplies the names and colours.
 */
#include "core/writer/structure_map.h"

#include "core/base/colours.h"
#include "core/writer/text_compare.h"
#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace core::writer {

namespace {

using orvex::EditTag;

// With 10..14 replaced by 20..30, offset 11 lies a quarter of the way in, 2.5 of 10, and the cast
// cuts that to 2, giving 22. An offset equal to from_hi gives to_hi. The width is held to at least
// 1 so that the division is defined.
long long scaled(long long offset, size_t from_lo, size_t from_hi, size_t to_lo, size_t to_hi) {
    // The proportional place inside a replaced range, in the order of operations
    // of the arithmetic it mirrors: the fraction first, then the scale.
    const double span =
        static_cast<double>(std::max<long long>(1, static_cast<long long>(from_hi - from_lo)));
    const double fraction = static_cast<double>(offset - static_cast<long long>(from_lo)) / span;
    return static_cast<long long>(to_lo) +
           static_cast<long long>(fraction * static_cast<double>(to_hi - to_lo));
}

}  // namespace

// Equal texts leave ops empty and the look-ups return the offset unchanged, so ops must hold the
// operations whenever same is false.
OffsetMap::OffsetMap(std::string_view opened, std::string_view current)
    : same(opened == current),
      opened_len(static_cast<long long>(support::text::length(opened))),
      current_len(static_cast<long long>(support::text::length(current))) {
    if (!same) ops = text_edit_ops(opened, current);
}

// The operations cover both texts without gaps, in order, so the first one
// with offset < i2 also has i1 <= offset; at the very end, the first one whose
// i2 reaches it.
long long OffsetMap::to_current(long long offset, bool is_end) const {
    if (same) return offset;
    if (offset < 0 || offset > opened_len) return current_len;
    // The strict comparison passes over an insertion inside the text, as its i1 equals its i2:
    // with one character inserted at 1, offset 1 is decided by the equal run after it and gives 2.
    // At opened_len no i2 is greater, so the search is for equality instead, and the first match
    // wins: text appended after an equal run leaves the end where that run ends.
    const auto it = offset < opened_len ? std::upper_bound(ops.begin(), ops.end(), offset,
                                                           [](long long o, const orvex::EditOp& op) {
                                                               return o < static_cast<long long>(op.i2);
                                                           })
                                        : std::find_if(ops.begin(), ops.end(), [&](const orvex::EditOp& op) {
                                              return static_cast<long long>(op.i2) == offset;
                                          });
    if (it == ops.end()) return current_len;
    const orvex::EditOp& op = *it;
    switch (op.tag) {
        case EditTag::Equal:
            return static_cast<long long>(op.j1) + (offset - static_cast<long long>(op.i1));
        case EditTag::Replace:
            return scaled(offset, op.i1, op.i2, op.j1, op.j2);
        case EditTag::Delete:
            return static_cast<long long>(op.j1);
        case EditTag::Insert:
            return static_cast<long long>(is_end ? op.j2 : op.j1);
    }
    return current_len;
}

// The mirror of to_current, searching by j2. An offset within inserted text has no counterpart and
// falls back to the place of the insertion: for 5..5 against 5..9, offset 7 gives 5. A deletion
// has j1 equal to j2 and so decides only when the current text is empty.
long long OffsetMap::to_opened(long long offset) const {
    if (same) return offset;
    if (offset < 0 || offset > current_len) return opened_len;
    const auto it = offset < current_len ? std::upper_bound(ops.begin(), ops.end(), offset,
                                                            [](long long o, const orvex::EditOp& op) {
                                                                return o < static_cast<long long>(op.j2);
                                                            })
                                         : std::find_if(ops.begin(), ops.end(), [&](const orvex::EditOp& op) {
                                               return static_cast<long long>(op.j2) == offset;
                                           });
    if (it == ops.end()) return opened_len;
    const orvex::EditOp& op = *it;
    switch (op.tag) {
        case EditTag::Equal:
            return static_cast<long long>(op.i1) + (offset - static_cast<long long>(op.j1));
        case EditTag::Replace:
            return scaled(offset, op.j1, op.j2, op.i1, op.i2);
        case EditTag::Delete:
        case EditTag::Insert:
            return static_cast<long long>(op.i1);
    }
    return opened_len;
}

namespace {

bool empty_op(const orvex::EditOp& op) {
    return op.i1 == op.i2 && op.j1 == op.j2;
}

// An operation empty on both sides would come out as an insertion; append_op drops such a one
// before it is stored.
orvex::EditTag change_tag(const orvex::EditOp& op) {
    if (op.i1 == op.i2) return EditTag::Insert;
    return op.j1 == op.j2 ? EditTag::Delete : EditTag::Replace;
}

// Appends an operation that begins where the last one ends: next to an equal
// one an equal one lengthens it, next to a change a change widens it into one
// change, as the comparison never gives two of a kind side by side.
void append_op(std::vector<orvex::EditOp>& ops, orvex::EditOp op) {
    if (empty_op(op)) return;
    if (!ops.empty()) {
        orvex::EditOp& last = ops.back();
        const bool both_equal = last.tag == EditTag::Equal && op.tag == EditTag::Equal;
        const bool both_changes = last.tag != EditTag::Equal && op.tag != EditTag::Equal;
        if (both_equal || both_changes) {
            last.i2 = op.i2;
            last.j2 = op.j2;
            if (both_changes) last.tag = change_tag(last);
            return;
        }
    }
    ops.push_back(op);
}

}  // namespace

// Ten equal characters with 2 removed at 4 and 3 inserted become equal 0..4 against 0..4, replaced
// 4..6 against 4..7 and equal 6..10 against 7..11.
void OffsetMap::follow(long long start, long long removed, long long inserted) {
    start = std::clamp(start, 0LL, current_len);
    removed = std::clamp(removed, 0LL, current_len - start);
    inserted = std::max(0LL, inserted);
    if (removed == 0 && inserted == 0) return;
    // The identical state stores no operations, so the single equal run it stands for is written
    // out first to give the edit something to split. An empty opened text needs none: the first
    // insertion then finds an empty list.
    if (same && opened_len > 0) {
        const auto length = static_cast<size_t>(opened_len);
        ops = {{EditTag::Equal, 0, length, 0, length}};
    }
    const auto a = static_cast<size_t>(start);
    const auto b = static_cast<size_t>(start + removed);
    const long long delta = inserted - removed;
    const auto moved = [delta](size_t j) { return static_cast<size_t>(static_cast<long long>(j) + delta); };

    // [lo, hi): the operations the edit reaches into. Those that only border
    // it stay; a change among them joins the edit's as it is appended.
    size_t lo = 0;
    while (lo < ops.size() && ops[lo].j2 <= a) ++lo;
    // For a pure insertion a equals b, so an equal run is reached only when the place lies
    // strictly inside it, and it is then both first and last and gets split in two.
    size_t hi = lo;
    while (hi < ops.size() && ops[hi].j1 < b) ++hi;

    std::vector<orvex::EditOp> out;
    out.reserve(ops.size() + 2);
    out.insert(out.end(), ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(lo));
    // The change: from the start of the first operation reached (or the
    // edit's own start inside an equal one) to the end of the last one (or the
    // edit's end inside an equal one).
    orvex::EditOp change{EditTag::Replace, 0, 0, a, b};
    if (lo == hi) {
        // Only a pure insertion on a border, or into an empty list, reaches no operation. It takes
        // no opened text, so both ends sit where the operation before it stops.
        change.i1 = change.i2 = lo > 0 ? ops[lo - 1].i2 : 0;
    } else {
        const orvex::EditOp& first = ops[lo];
        const orvex::EditOp& last = ops[hi - 1];
        if (first.tag == EditTag::Equal && first.j1 < a) {
            append_op(out, {EditTag::Equal, first.i1, first.i1 + (a - first.j1), first.j1, a});
            change.i1 = first.i1 + (a - first.j1);
        } else {
            // An earlier change is taken in whole, even if the edit starts in its middle, because
            // there is no character-by-character pairing inside it to cut at.
            change.i1 = first.i1;
            change.j1 = first.j1;
        }
        if (last.tag == EditTag::Equal && last.j2 > b) {
            change.i2 = last.i1 + (b - last.j1);
        } else {
            change.i2 = last.i2;
            change.j2 = last.j2;
        }
    }
    // Up to here j2 counts in the text before the edit. Only ends at or after b move by delta; j1
    // is at or before a and keeps its value.
    change.j2 = moved(change.j2);
    change.tag = change_tag(change);
    append_op(out, change);
    if (lo < hi) {
        const orvex::EditOp& last = ops[hi - 1];
        if (last.tag == EditTag::Equal && last.j2 > b)
            append_op(out, {EditTag::Equal, change.i2, last.i2, change.j2, moved(last.j2)});
    }
    for (size_t k = hi; k < ops.size(); ++k) {
        orvex::EditOp op = ops[k];
        op.j1 = moved(op.j1);
        op.j2 = moved(op.j2);
        append_op(out, op);
    }
    ops = std::move(out);
    current_len += delta;
    // Undoing an insertion gets back here: its operation shrinks to nothing and is dropped, the
    // equal runs on both sides join, and one run is left. Clearing ops then restores the identical
    // state that the constructor sets up.
    same = ops.empty() || (ops.size() == 1 && ops[0].tag == EditTag::Equal);
    if (same) ops.clear();
}

void OffsetMap::follow(long long start, std::u32string_view removed, std::u32string_view inserted) {
    size_t head = 0;
    while (head < removed.size() && head < inserted.size() && removed[head] == inserted[head]) ++head;
    // The tail may use only what the head left over, or one character would count twice: "aa"
    // replaced by "aaa" has a head of 2 and a tail of 0, which makes it an insertion of one at
    // start + 2.
    size_t tail = 0;
    while (tail < removed.size() - head && tail < inserted.size() - head &&
           removed[removed.size() - 1 - tail] == inserted[inserted.size() - 1 - tail])
        ++tail;
    follow(start + static_cast<long long>(head), static_cast<long long>(removed.size() - head - tail),
           static_cast<long long>(inserted.size() - head - tail));
}

StructuralAnchors structural_anchors(const std::vector<orvex::DocStructureNode>& nodes, const OffsetMap& map,
                                     long long s, long long e) {
    if (nodes.empty()) return {};
    if (s > e) std::swap(s, e);
    // The nodes keep their offsets from the opened body, so the span has to be translated before
    // it is compared with them. A span wholly inside inserted text shrinks to an empty one here.
    if (!map.identical()) {
        s = map.to_opened(s);
        e = map.to_opened(e);
    }
    return structural_anchors(nodes, s, e);
}

std::vector<size_t> anchored_nodes(const std::vector<orvex::DocStructureNode>& nodes, long long s,
                                   long long e) {
    std::vector<size_t> out;
    // An empty span counts as overlapping when it lies strictly inside a node, but not on a node's
    // border; there the nearest node is taken below.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!(e <= nodes[i].start_offset || s >= nodes[i].end_offset)) out.push_back(i);
    if (!out.empty() || nodes.empty()) return out;
    size_t nearest = 0;
    long long best = std::numeric_limits<long long>::max();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const long long distance =
            std::min(std::llabs(nodes[i].start_offset - s), std::llabs(nodes[i].end_offset - s));
        if (distance < best) {
            best = distance;
            nearest = i;
        }
    }
    out.push_back(nearest);
    return out;
}

StructuralAnchors structural_anchors(const std::vector<orvex::DocStructureNode>& nodes, long long s,
                                     long long e) {
    StructuralAnchors anchors;
    if (nodes.empty()) return anchors;
    const std::vector<size_t> places = anchored_nodes(nodes, s, e);
    // Testing the first place is enough: either all places overlap the span, or there is a single
    // fallback node that does not. With nodes present the list has at least one place.
    const bool overlapping = !(e <= nodes[places[0]].start_offset || s >= nodes[places[0]].end_offset);
    std::vector<std::string> ids;
    std::vector<std::pair<long long, long long>> local;
    for (size_t place : places) {
        const auto& node = nodes[place];
        const long long length = node.end_offset - node.start_offset;
        ids.push_back(node.id);
        // The span 15..25 gives the local pair 5..10 in a node at 10..20. The fallback has no
        // intersection to measure, so both ends are clamped, and its upper bound is held at 0 or
        // more because std::clamp needs ordered bounds.
        if (overlapping)
            local.emplace_back(std::max(0LL, s - node.start_offset), std::min(length, e - node.start_offset));
        else
            local.emplace_back(std::clamp(s - node.start_offset, 0LL, std::max(0LL, length)),
                               std::clamp(e - node.start_offset, 0LL, std::max(0LL, length)));
    }
    anchors.anchor_node_ids = std::move(ids);
    anchors.local_offsets = std::move(local);
    return anchors;
}

const std::vector<StructureLevel>& structure_levels() {
    // Rows 0 to 5 must stand at the index equal to their level and body text must stay last, since
    // structure_level indexes the table directly and takes the last row for other levels.
    static const std::vector<StructureLevel> levels{
        {0, colours::STRUCT_TITLE, "Title", "Title / Subtitle", "Title", "Title"},
        {1, colours::STRUCT_H1, "H1", "Header 1", "Header 1", "Heading 1"},
        {2, colours::STRUCT_H2, "H2", "Header 2", "Header 2", "Heading 2"},
        {3, colours::STRUCT_H3, "H3", "Header 3", "Header 3", "Heading 3"},
        {4, colours::STRUCT_H4, "H4", "Header 4", "Header 4", "Heading 4"},
        {5, colours::STRUCT_H5, "H5", "Header 5", "Header 5", "Heading 5"},
        {-1, colours::STRUCT_NORMAL, "", "Normal Text", "Normal Text", "Normal"},
    };
    return levels;
}

const StructureLevel& structure_level(int level) {
    const auto& levels = structure_levels();
    return level >= 0 && level <= 5 ? levels[static_cast<size_t>(level)] : levels.back();
}

std::string structure_tag(int level) {
    return level >= 0 && level <= 5 ? "struct_heading_" + std::to_string(level) : "struct_normal";
}

const std::vector<std::string>& structure_tags() {
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> out;
        for (int level = 0; level <= 5; ++level) out.push_back(structure_tag(level));
        out.push_back(structure_tag(-1));
        return out;
    }();
    return tags;
}

const char* outline_colour(int level) {
    return level >= 0 && level <= 5 ? structure_level(level).colour : colours::STRUCT_NORMAL;
}

std::string paragraph_name(std::string_view text) {
    const std::string trimmed = support::text::strip(text);
    if (trimmed.empty()) return "(empty paragraph)";
    // The limit applies to the trimmed text without quotes or ellipsis: 40 code points stay whole,
    // 41 become 40 and "…".
    const std::string cut = support::text::length(trimmed) > PARAGRAPH_NAME_LIMIT
                                ? support::text::slice(trimmed, 0, PARAGRAPH_NAME_LIMIT) + "\u2026"
                                : trimmed;
    return "\"" + cut + "\"";
}

std::string assign_structure_level(std::vector<orvex::DocStructureNode>& nodes,
                                   const std::vector<size_t>& places, int level) {
    const StructureLevel& row = structure_level(level);
    for (size_t place : places) {
        if (place >= nodes.size()) continue;
        nodes[place].level = level >= 0 && level <= 5 ? level : -1;
        nodes[place].style_name = row.style_name;
    }
    std::string status = std::string("Assigned ") + row.status_name + " to " + std::to_string(places.size()) +
                         " structural node(s).";
    std::vector<size_t> named;
    for (size_t place : places)
        if (place < nodes.size()) named.push_back(place);
    if (named.empty()) return status;
    // Removes the closing full stop so that the names can follow after a colon.
    status.pop_back();
    status += ": " + paragraph_name(nodes[named.front()].text);
    if (named.size() > 1) status += " \u2026 " + paragraph_name(nodes[named.back()].text);
    return status;
}

std::vector<OutlineLine> outline_lines(const std::vector<orvex::DocStructureNode>& nodes) {
    std::vector<OutlineLine> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        if (node.level < 0) continue;
        const std::string trimmed = support::text::strip(node.text);
        if (trimmed.empty()) continue;
        OutlineLine line;
        // Skipped nodes make line numbers and node places differ, so the line keeps its place in
        // nodes; it holds only while that list keeps its order.
        line.node = i;
        line.label = support::text::length(trimmed) > OUTLINE_TEXT_LIMIT
                         ? support::text::slice(trimmed, 0, OUTLINE_TEXT_LIMIT) + "\u2026"
                         : trimmed;
        line.indent = OUTLINE_INDENT * node.level;
        line.colour = outline_colour(node.level);
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace core::writer
