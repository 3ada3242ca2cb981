#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io {

struct PdfOutlineEntry {
    int level = 0;            // nesting depth from 0
    std::string text;         // trimmed, never empty
    std::optional<int> page;  // 0-based destination page
};

struct PdfDocument {
    std::vector<std::string> pages;  // extracted text per page ("" when none)
    std::vector<PdfOutlineEntry> outline;
};

// Pages are read on up to min(processors, 8) threads, about one per four
// pages; this environment variable sets the number instead (benchmarks, tests).
inline constexpr const char* PDF_THREADS_ENV = "VELMORA_LOADER_THREADS";

// Reads page texts and the outline (depth-first, entries with empty titles
// skipped). A failure inside the outline walk prints "PDF Outline warning: ..."
// and keeps the entries gathered before it. False with *error when the file
// cannot be opened (damaged, password-protected).
bool read_pdf(const std::string& path, PdfDocument& out, std::string* error);
// The same for a PDF held in memory.
bool read_pdf_bytes(std::string_view data, PdfDocument& out, std::string* error);

namespace detail {

// Where one character of a page's text stands on the page (poppler's text
// layout: x to the right, y downwards, in points).
struct CharBox {
    double x1, y1, x2, y2;
};

// poppler strings the words of what it takes for one line together without
// regard to where they stand: table cells, a contents line's number, title and
// page, words of another line placed beside them. Puts a blank between two
// characters that are apart on the page, unless white space is already there:
// on one line, a horizontal gap of more than WORD_GAP of the character height
// (wider than a word space or the spacing in a formula); on different lines,
// unless one stands above the other. boxes holds one box per character (code
// point) of text; text is given back as it is when the two do not match.
inline constexpr double WORD_GAP = 0.5;
std::string separate_words(std::string_view text, const std::vector<CharBox>& boxes);

}  // namespace detail

}  // namespace orvex::io
