#include "core/writer/structure_map.h"

#include "core/base/colours.h"
#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace core::writer {

namespace {

using orvex::EditTag;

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

OffsetMap::OffsetMap(std::string_view opened, std::string_view current)
    : same(opened == current),
      opened_len(static_cast<long long>(support::text::length(opened))),
      current_len(static_cast<long long>(support::text::length(current))) {
    if (!same) ops = orvex::SequenceMatcher::of_text(opened, current).opcodes();
}

// The operations cover both texts without gaps, in order, so the first one
// with offset < i2 also has i1 <= offset; at the very end, the first one whose
// i2 reaches it.
long long OffsetMap::to_current(long long offset, bool is_end) const {
    if (same) return offset;
    if (offset < 0 || offset > opened_len) return current_len;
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

std::vector<size_t> anchored_nodes(const std::vector<orvex::DocStructureNode>& nodes, long long s,
                                   long long e) {
    std::vector<size_t> out;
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
    const bool overlapping = !(e <= nodes[places[0]].start_offset || s >= nodes[places[0]].end_offset);
    std::vector<std::string> ids;
    std::vector<std::pair<long long, long long>> local;
    for (size_t place : places) {
        const auto& node = nodes[place];
        const long long length = node.end_offset - node.start_offset;
        ids.push_back(node.id);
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

std::string assign_structure_level(std::vector<orvex::DocStructureNode>& nodes,
                                   const std::vector<size_t>& places, int level) {
    const StructureLevel& row = structure_level(level);
    for (size_t place : places) {
        if (place >= nodes.size()) continue;
        nodes[place].level = level >= 0 && level <= 5 ? level : -1;
        nodes[place].style_name = row.style_name;
    }
    return std::string("Assigned ") + row.status_name + " to " + std::to_string(places.size()) +
           " structural node(s).";
}

std::vector<OutlineLine> outline_lines(const std::vector<orvex::DocStructureNode>& nodes) {
    std::vector<OutlineLine> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        if (node.level < 0) continue;
        const std::string trimmed = support::text::strip(node.text);
        if (trimmed.empty()) continue;
        OutlineLine line;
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
