#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io {

struct DocxRun {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    std::string font_name;               // "" when not set on the run
    std::optional<double> font_size_pt;  // w:sz / 2
};

struct DocxParagraph {
    std::string text;        // the runs' text joined (tabs as "\t", breaks as "\n")
    std::string style_name;  // the style's name from styles.xml ("Normal" by default)
    std::vector<DocxRun> runs;
};

struct DocxDocument {
    // Body paragraphs in order, empty ones included; paragraphs inside tables are not read.
    std::vector<DocxParagraph> paragraphs;
};

// False with *error when the file is not a readable word-processor document.
bool read_docx(const std::string& path, DocxDocument& out, std::string* error);
// The same for a document held in memory.
bool read_docx_bytes(std::string_view data, DocxDocument& out, std::string* error);

}  // namespace orvex::io
