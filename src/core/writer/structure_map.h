#pragma once

#include "core/writer/writer_records.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/sequence_matcher.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Structure mode of the Live Writer: the paragraphs of a word-processor entry
// as opened, their levels, and the mapping of offsets between the body as
// opened and the text as it is now. Offsets count code points.
namespace core::writer {

// Offsets of the body as opened against the current text, through the
// character comparison of the two (the opened body first), made line by line
// first (text_edit_ops), so that a book-length text maps at once. Both directions
// take the first edit operation that decides, as a binary search over the
// operations, so one map serves any number of look-ups.
//
// A map can also follow edits of the current text instead of comparing the
// texts again: it then holds the edits as they were made. For edits in
// distinct places of ordinary text it maps as a fresh comparison would; where
// the comparison would pair repeated text otherwise (an insertion next to a
// copy of itself), it keeps the place where the edit was made.
class OffsetMap {
  public:
    OffsetMap(std::string_view opened, std::string_view current);

    bool identical() const { return same; }
    long long opened_length() const { return opened_len; }
    long long current_length() const { return current_len; }

    // An offset of the opened body in the current text: an insertion at the
    // place gives its end for an end and its start for a start.
    long long to_current(long long offset, bool is_end) const;
    // An offset of the current text in the opened body.
    long long to_opened(long long offset) const;

    // The current text had `removed` code points from `start` replaced by
    // `inserted` ones (a range past the text is held to it). The operations
    // the edit touches become one, merged with a change next to it as the
    // comparison merges them; the later ones move on.
    void follow(long long start, long long removed, long long inserted);
    // The same with the texts: their common beginning and end stay equal.
    void follow(long long start, std::u32string_view removed, std::u32string_view inserted);

  private:
    bool same = true;
    long long opened_len = 0;
    long long current_len = 0;
    std::vector<orvex::EditOp> ops;
};

// The anchors of the span [s, e) of the opened body: every node it overlaps, in
// document order, with the span's local start and end in it; when it overlaps
// none, the node whose start or end lies nearest to s (the earlier on a tie)
// with the local pair held to the node's length. None for both without nodes.
StructuralAnchors structural_anchors(const std::vector<orvex::DocStructureNode>& nodes, long long s,
                                     long long e);
// The anchors of the span [s, e) of the current text, mapped to the opened
// body through `map` (start and end exchanged when reversed).
StructuralAnchors structural_anchors(const std::vector<orvex::DocStructureNode>& nodes, const OffsetMap& map,
                                     long long s, long long e);
// The places in `nodes` of the anchored nodes (same rule).
std::vector<size_t> anchored_nodes(const std::vector<orvex::DocStructureNode>& nodes, long long s,
                                   long long e);

// One structure level: 0 (title) to 5, or -1 for body text.
struct StructureLevel {
    int level;
    const char* colour;
    const char* legend;       // outline legend; empty for body text
    const char* menu_label;   // "Assign Structure Level" entry
    const char* status_name;  // name in the assignment's status text
    const char* style_name;   // style the assignment gives
};
// Title, H1 .. H5, then body text.
const std::vector<StructureLevel>& structure_levels();
// The level's row; any level outside 0..5 is body text.
const StructureLevel& structure_level(int level);
// `struct_heading_N` for levels 0..5, `struct_normal` for the others.
std::string structure_tag(int level);
// The seven structure tags, headings first.
const std::vector<std::string>& structure_tags();
// The colour of an outline entry: the level's colour, white above 5.
const char* outline_colour(int level);

inline constexpr const char* NO_STRUCTURE_SPAN_TEXT =
    "Select text or place cursor on a line to assign structure.";
inline constexpr const char* UNMAPPED_SELECTION_TEXT = "Could not map selection to structure nodes.";
inline constexpr const char* OUTLINE_TITLE = "Document Structure";
inline constexpr size_t OUTLINE_TEXT_LIMIT = 80;
inline constexpr int OUTLINE_INDENT = 15;

// A paragraph as the status line names it: its trimmed text in double quotes,
// cut to PARAGRAPH_NAME_LIMIT code points with "…".
inline constexpr size_t PARAGRAPH_NAME_LIMIT = 40;
std::string paragraph_name(std::string_view text);

// Gives the nodes of `places` the level and its style name; the status text
// names the paragraphs changed, the first and, for several, the last
// ("Assigned Header 2 to 3 structural node(s): "Overview" … "Outlook"").
std::string assign_structure_level(std::vector<orvex::DocStructureNode>& nodes,
                                   const std::vector<size_t>& places, int level);

// The outline's lines: nodes of level 0 or more whose trimmed text is not
// empty, in document order, the text cut to 80 characters with "…".
struct OutlineLine {
    size_t node = 0;  // place in the node list
    std::string label;
    int indent = 0;  // pixels
    const char* colour = nullptr;
};
std::vector<OutlineLine> outline_lines(const std::vector<orvex::DocStructureNode>& nodes);

}  // namespace core::writer
