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

}  // namespace orvex::io
