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
inline constexpr size_t CHANGED_RUN_CHAR_LIMIT = 200000;
std::vector<orvex::EditOp> text_edit_ops(std::string_view a, std::string_view b,
                                         size_t char_limit = CHANGED_RUN_CHAR_LIMIT);

}  // namespace core::writer
