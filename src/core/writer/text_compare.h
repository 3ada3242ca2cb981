#pragma once

#include "orvex_engine/data/sequence_matcher.h"

#include <cstddef>
#include <string_view>
#include <vector>

// The comparison of two whole texts that maps offsets between them, fast
// enough for a book-length document.
namespace core::writer {

// The edit operations from text a to text b over code points (UTF-8 texts,
// an invalid sequence one code point), in the form of the sequence matcher's
// opcodes: from (0, 0) to the ends without gaps, no two equal or two changes
// side by side. The lines both texts begin and end with are taken first, the
// lines between them are compared as lines (line ends kept, so "\r\n" is
// part of its line), and only each run of changed lines is compared
// character by character, together with some of the equal text around it
// and with the popular code points of the whole of b, so that the matcher
// makes the choices it makes over the whole texts. For edits in distinct
// places this gives the character comparison's operations; where a long text
// lets an insertion or deletion slide over a repeat of its own characters,
// it may sit at the other end of that repeat. The time grows with the texts'
// length and the changed lines instead of with the square of the length. A
// run of changed lines of more than `char_limit` code points on one side is
// one replacement less the code points its two sides begin and end with.
// Edit operations built in order, each appended where the last one ends: an
// equal one next to an equal one lengthens it, a change next to a change
// widens it into one (its tag what its two sides make it). Empty ones are left out.
class EditOpsBuilder {
  public:
    void add(orvex::EditTag tag, size_t i1, size_t i2, size_t j1, size_t j2) {
        if (i1 == i2 && j1 == j2) return;
        const bool equal = tag == orvex::EditTag::Equal;
        if (!ops_.empty() && (ops_.back().tag == orvex::EditTag::Equal) == equal) {
            orvex::EditOp& last = ops_.back();
            last.i2 = i2;
            last.j2 = j2;
            if (!equal) last.tag = change_tag(last);
            return;
        }
        orvex::EditOp op{tag, i1, i2, j1, j2};
        if (!equal) op.tag = change_tag(op);
        ops_.push_back(op);
    }
    std::vector<orvex::EditOp> take() { return std::move(ops_); }

  private:
    static orvex::EditTag change_tag(const orvex::EditOp& op) {
        if (op.i1 == op.i2) return orvex::EditTag::Insert;
        return op.j1 == op.j2 ? orvex::EditTag::Delete : orvex::EditTag::Replace;
    }
    std::vector<orvex::EditOp> ops_;
};

inline constexpr size_t CHANGED_RUN_CHAR_LIMIT = 200000;
std::vector<orvex::EditOp> text_edit_ops(std::string_view a, std::string_view b,
                                         size_t char_limit = CHANGED_RUN_CHAR_LIMIT);

}  // namespace core::writer
