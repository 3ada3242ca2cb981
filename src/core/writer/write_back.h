#pragma once

#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/sequence_matcher.h"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The overwrite of an entry's linked source with the writer's text: which
// sources can take it, the backup, the plain write and the mapping of the
// edited lines back onto a word-processor document's paragraphs.
namespace core::writer {

inline constexpr const char* BACKUP_SUFFIX = ".livewriter_backup";
inline constexpr const char* NO_CHANGES_TEXT = "No changes to save.";
inline constexpr const char* NO_SOURCE_TEXT =
    "Original file path not known or file missing. Use Export copy instead.";
inline constexpr const char* REFUSED_SOURCE_TEXT =
    "This source cannot be overwritten from the Live Writer. Use Export copy instead.";
inline constexpr const char* OVERWRITE_QUESTION_TITLE = "Overwrite source file";
inline constexpr const char* OVERWRITE_LABEL = "Overwrite";
inline constexpr const char* OVERWRITE_CANCEL_LABEL = "Cancel";
// The box over the writer when the backup or the write failed.
inline constexpr const char* OVERWRITE_FAILED_TITLE = "Overwrite failed";

// The question before the first overwrite in a window: it names the file.
std::string overwrite_question(const std::string& path);

enum class SourceKind {
    Text,     // read as text, valid UTF-8 without NUL: written as plain text
    Docx,     // written paragraph by paragraph
    Refused,  // any other source: nothing is written
};

// The source an overwrite would write, or the status text that ends it.
struct OverwriteTarget {
    std::string path;  // the SourcePath as the entry names it
    SourceKind kind = SourceKind::Refused;
    std::optional<std::string> stop;  // the status line when nothing is to be written
};

// Steps before any write: nothing changed, no local file, a source of a kind
// that cannot be written. Reads a text source once to tell it is text.
OverwriteTarget overwrite_target(const std::string& source_content, bool modified);

// The text an overwrite writes: the document's text as the user left it.
// `shown` is the text area's whole text (WriterEditor::text), `opened` the
// text the area was given. The text area gives some characters back as
// others (shown_text: a no-break space as a blank, a line separator as a line
// end), so the two are compared as the area shows them, character by
// character (text_edit_ops): every character the comparison finds unchanged
// comes back as `opened` holds it, the changed ones as `shown` has them. An
// unchanged stretch of white space alone between changes counts as typed
// (where typed text meets the old text by chance, as "a b" retyped as "new
// text" does at its blank). Then trimmed of white space at both ends, as the
// body is. A text nobody changed is `opened` itself, trimmed.
std::string text_to_write(std::string_view opened, std::string_view shown);

// `_normalize_to_paragraph_count`: exactly target_count texts for the
// paragraphs whose document texts are original_texts.
std::vector<std::string> normalize_to_paragraph_count(const std::vector<std::string>& lines,
                                                      size_t target_count,
                                                      const std::vector<std::string>& original_texts);

// A paragraph of the mapped document: one of the document's (source) or a new
// body paragraph placed after the one before it in the list.
struct MappedParagraph {
    std::optional<size_t> source;
    std::string text;
    bool operator==(const MappedParagraph&) const = default;
};

// The structure-aware mapping: the new lines onto the document's paragraphs by
// the line opcodes over the paragraphs' trimmed texts (aligned_line_opcodes
// where they apply, also over the filled lines alone when the new lines lack
// only blank ones and each line that stays occurs once, else
// anchored_line_opcodes, which give the paragraphs the same texts there),
// with the heading clean-up. levels[i] is paragraph i's level (-1 body text).
// No line is lost: inside a replace the lines pair with the range's non-empty
// paragraphs first, and lines with no body paragraph to go to (a document
// without paragraphs, a heading's spill-over with no body text anywhere) go
// into a new body paragraph. Every source paragraph is listed once, in order.
std::vector<MappedParagraph> map_lines_to_paragraphs(const std::vector<std::string>& paragraph_texts,
                                                     const std::vector<std::string>& new_lines,
                                                     const std::vector<int>& levels);
// The same over views of the paragraphs' texts and of the new lines.
std::vector<MappedParagraph> map_lines_to_paragraphs(std::span<const std::string_view> paragraph_texts,
                                                     std::span<const std::string_view> new_lines,
                                                     const std::vector<int>& levels);

// The sequence matcher's opcodes for the lines a and b where they follow from
// the lines at each place alone, none otherwise. They do when both lists are
// of one length, no line is popular to the matcher (b has fewer than 200
// lines, or none of them occurs more than b.size() / 100 + 1 times), and no
// line that differs from the one at its place in the other list occurs
// anywhere in that list. Every match of the matcher then pairs a line with the
// one at its place: the lines that stay are its equal blocks, each run of
// changed lines between them a replace of as many lines.
std::optional<std::vector<orvex::EditOp>> aligned_line_opcodes(std::span<const std::string_view> a,
                                                               std::span<const std::string_view> b);

// The line opcodes from a to b, found from anchors: the filled lines that
// occur once in each list, the longest chain of them in the same order in
// both (patience sorting) taken as equal, and the sequence matcher run over
// each stretch between two anchors only. Where the edits lie apart (the lines
// around each edit anchored) these are the sequence matcher's opcodes over the
// whole lists; the time grows with the lines and the edits' stretches instead
// of with the lines times the edits.
std::vector<orvex::EditOp> anchored_line_opcodes(std::span<const std::string_view> a,
                                                 std::span<const std::string_view> b);

// level(i) for paragraphs 0 .. count - 1: the level of node "p_i", -1 without one.
std::vector<int> paragraph_levels(const std::vector<orvex::DocStructureNode>& structure, size_t count);
// Paragraph index to the style name of its node (nodes whose id gives no number skipped).
std::map<size_t, std::string> paragraph_styles(const std::vector<orvex::DocStructureNode>& structure);

// The text written over a plain source: body with the file's CR LF line ends
// when old_bytes uses them.
std::string plain_text_for(const std::string& body, std::string_view old_bytes);

// Whether the last write of the source went into the file itself and was cut
// off (support::in_place_write_cut_off) with its backup there: the backup then
// holds the source's whole earlier text.
bool cut_off_with_backup(const std::string& path);

// The whole overwrite after the question: backup, write, and the status line.
// A source the user may not write (support::is_read_only) is refused before
// the backup: "Save failed: PATH is read-only".
// `failed`: the backup or the write was tried and failed (status says why).
struct OverwriteResult {
    bool saved = false;
    bool failed = false;
    std::string status;
    std::string backup_path;
};
OverwriteResult overwrite_with_backup(const OverwriteTarget& target, const std::string& body,
                                      const std::vector<orvex::DocStructureNode>* structure);

}  // namespace core::writer
