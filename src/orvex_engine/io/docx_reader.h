#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// How the main part and the styles are parsed: an element at a time from a
// scan of the part's bytes (the whole tree when the scan cannot vouch for
// them), or as one whole tree. Both read the same document.
enum class DocxParsing { ByParagraph, WholeTree };

struct DocxReadOptions {
    DocxParsing parsing = DocxParsing::ByParagraph;
    bool runs = true;  // false: each paragraph's text and style only, no runs
};

// Where the body paragraphs stand in the main part, for a writer that
// splices new paragraphs into its bytes.
struct DocxBodyLayout {
    struct Span {
        size_t start = 0;  // the paragraph's '<'
        size_t end = 0;    // one past its end tag
    };
    std::string part;              // the main part's name
    std::string xml;               // its bytes
    std::string prefix;            // of the main namespace ("w:", "" for a default namespace)
    std::vector<Span> paragraphs;  // one for each paragraph read
    // Where paragraphs go when the body has none (before its section
    // properties, else before its end tag); npos when there is no such place.
    size_t empty_body_at = std::string::npos;
    // Paragraph styles: the name in lower case ("heading 2") to the id.
    std::unordered_map<std::string, std::string> style_ids;
    bool by_paragraph = false;  // the scan read it, not the whole tree
};

// False with *error when the file is not a readable word-processor document.
bool read_docx(const std::string& path, DocxDocument& out, std::string* error);
bool read_docx(const std::string& path, DocxDocument& out, std::string* error,
               const DocxReadOptions& options);
// The same for a document held in memory.
bool read_docx_bytes(std::string_view data, DocxDocument& out, std::string* error);
// The same with the main part's layout when layout is given (false with
// *error when the paragraphs' places cannot be told).
bool read_docx_bytes(std::string_view data, DocxDocument& out, DocxBodyLayout* layout, std::string* error,
                     const DocxReadOptions& options = {});

// A reading kept for a write-back that may follow: the file's bytes, the
// document read from them and its body's layout.
struct RememberedDocx {
    std::string bytes;
    DocxReadOptions options;
    DocxDocument document;
    DocxBodyLayout layout;
};
// Files up to this size are remembered.
inline constexpr size_t REMEMBERED_DOCX_BYTES = size_t{64} << 20;

// read_docx, remembering the reading (of the last file read so alone, up to
// REMEMBERED_DOCX_BYTES), so that a write over the same bytes need not read
// them again. The document read; null with *error as read_docx fails.
std::shared_ptr<const RememberedDocx> read_docx_remembered(const std::string& path, std::string* error,
                                                           const DocxReadOptions& options);
// The remembered reading when it was made from exactly these bytes with these
// options, else null.
std::shared_ptr<const RememberedDocx> remembered_docx(std::string_view bytes, const DocxReadOptions& options);

}  // namespace orvex::io
