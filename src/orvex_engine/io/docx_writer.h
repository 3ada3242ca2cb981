#pragma once

#include "orvex_engine/io/docx_reader.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io {

// One body paragraph of the written document.
struct DocxParagraphWrite {
    // The body paragraph (index among the body paragraphs, as read_docx counts
    // them) that takes the text; none: a new body paragraph in the default
    // style, placed after the paragraph written before it.
    std::optional<size_t> source;
    // Line ends become line breaks inside the paragraph, tabs tabs.
    std::string text;
    // A paragraph style by its name ("Heading 2"); none or a name the document
    // does not define keeps the paragraph's style.
    std::optional<std::string> style_name;
};

struct DocxWriteReport {
    size_t rewritten = 0;  // paragraphs whose content was replaced
    size_t added = 0;      // new paragraphs
    size_t restyled = 0;   // paragraphs given another style
};

// Writes the paragraphs into the document's main part. The list names every
// body paragraph once, in document order (new ones in between). A paragraph
// whose text and style stay as they were is kept byte for byte (its runs,
// images, links and fields). In a paragraph whose text changed only the
// changed characters are replaced (docx_edit::rewrite_paragraph): the runs
// around them keep their formatting, and its references, images, links,
// bookmarks, fields and revision marks stay unless a change covers them
// whole; a note or comment whose reference went leaves its part too. (A
// paragraph whose runs do not give the text it was read with gets one run
// with the text and its first run's bold, italic, underline, font and size.)
// Paragraphs in tables, headers and footers are not touched, nor is anything
// else in the package but the notes and comments parts.
//
// On bytes: the new package into out. False with *error when the document
// cannot be read or the list does not fit it.
bool write_docx_paragraphs(std::string_view source, const std::vector<DocxParagraphWrite>& paragraphs,
                           std::string& out, std::string* error, DocxWriteReport* report = nullptr,
                           DocxParsing parsing = DocxParsing::ByParagraph);

// The same with the list made from the document as read_docx reads it
// (paragraph texts and styles, without their runs), so that the document is
// read and parsed once.
using DocxWritePlan = std::function<std::vector<DocxParagraphWrite>(const DocxDocument&)>;
bool write_docx_planned(std::string_view source, const DocxWritePlan& plan, std::string& out,
                        std::string* error, DocxWriteReport* report = nullptr);

// On the file: rewritten as a file of the user's (support::overwrite_user_file:
// replaced where it keeps its owner, group, permissions and attributes, with
// no temporary left beside it after a kill, else written in place; a link's
// target is written).
bool write_docx_file(const std::string& path, const std::vector<DocxParagraphWrite>& paragraphs,
                     std::string* error, DocxWriteReport* report = nullptr);

}  // namespace orvex::io
