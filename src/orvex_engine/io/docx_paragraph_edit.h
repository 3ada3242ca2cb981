#pragma once

// The rewriting of one body paragraph's text in place: only the characters
// that changed are replaced, and everything else in the paragraph (runs and
// their formatting, links, fields, notes, comments, images, bookmarks,
// revision marks) stays where it was. Used by the .docx writer.
#include "orvex_engine/io/wordml.h"

#include <pugixml.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io::docx_edit {

using WNames = wordml::WNames;

// Notes and comments whose references an edit removed (by w:id).
struct Removed {
    std::set<std::string> footnotes, endnotes, comments;
    bool empty() const { return footnotes.empty() && endnotes.empty() && comments.empty(); }
};

// What XML 1.0 can hold of s, as valid UTF-8: C0 controls other than tab and
// line feed go (a carriage return too: line ends are line feeds here), and so
// do U+FFFE and U+FFFF.
std::string xml_text(std::string_view s);

// Rewrites paragraph p, whose text as the reader reads it is old_text, to
// new_text (tabs and line feeds as tabs and line breaks). The changed
// characters are found by comparing the two texts: text inserted takes the
// formatting of the character before it (or of the text it replaces), and an
// object (a note or comment reference, an image, a link, a field, a bookmark,
// a revision mark) is removed only where a change covers it whole; the ids of
// the notes and comments whose references went are added to removed. Text
// that would fall inside a tracked insertion or move goes between its two
// halves instead, the second given the id new_id makes. False, with p
// untouched, when p's runs do not give old_text.
bool rewrite_paragraph(pugi::xml_node p, const WNames& w, std::string_view old_text,
                       std::string_view new_text, Removed& removed,
                       const std::function<std::string()>& new_id);

// Empties p but for its properties and gives it one run with the text,
// formatted as `formatting` (a run, or an empty node) in its font, bold,
// italic, size and underline.
void set_whole_text(pugi::xml_node p, const WNames& w, const std::string& new_text,
                    const pugi::xml_node& formatting);

// The first run of a paragraph in reading order, or an empty node.
pugi::xml_node first_run(const pugi::xml_node& parent, const WNames& w);

// The edits from old_text to new_text (valid UTF-8) as byte ranges of
// old_text and their replacements, in order, apart from each other: the
// sequence matcher's operations over code points (in a long text over words
// first, then over the code points of each changed stretch of words), with a
// short stretch of equal text between two larger changes taken into one
// change unless one of marks (ascending offsets of old_text) lies in it or at
// its ends.
struct TextChange {
    size_t from = 0;  // old_text[from, to) becomes text
    size_t to = 0;
    std::string_view text;
};
std::vector<TextChange> text_changes(std::string_view old_text, std::string_view new_text,
                                     const std::vector<size_t>& marks = {});

// Takes the notes and comments in removed that the new main part no longer
// (prefix: of the main namespace) refers to out of their parts (footnotes, endnotes, comments and the
// comments' extended properties, ids and durable ids), each part cut where
// its element stood and otherwise left byte for byte; the changed parts go
// into parts. False with *error when a part cannot be read.
bool drop_unreferenced(OoxmlPackage& package, const std::string& main_part, const std::string& prefix,
                       std::string_view new_main, const Removed& removed,
                       std::map<std::string, std::string>& parts, std::string* error);

}  // namespace orvex::io::docx_edit
