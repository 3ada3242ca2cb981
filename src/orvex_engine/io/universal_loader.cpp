/*
 * Turns a file into keyed text entries: tables, tagged document or plain text, or a reference to a
 * media file. parse_file derives the key and the kind from the path, and load passes the file to
 * the branch for that kind. Delimited and plain text files go through load_text, which looks at
 * the bytes first and may hand the file to another branch through load_found. Branches report
 * failure by throwing, and parse_file turns whatever they throw into an entry that holds the error
 * text.
 */
#include "orvex_engine/io/universal_loader.h"

#include <algorithm>

#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/io/content_kind.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/pdf_reader.h"
#include "orvex_engine/io/workbook_reader.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/mapped_file.h"
#include "support/text.h"
#include "support/text_encoding.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvex {

namespace {

namespace text = support::text;

// The kind the file's name suggests. Text is also the fallback for unknown extensions, and
// Delimited shares its loading path up to the point where the decoded text is parsed.
enum class FileKind { Image, Audio, Delimited, Workbook, Docx, Pdf, Text };

// Failures inside a branch carry the text that becomes the entry.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string file_name(const std::string& filepath) {
    return std::filesystem::path(filepath).filename().string();
}

// Expects the extension as extension() gives it, lower-cased and without the dot. An unknown one
// is no error here: it becomes Text, and load_text then decides from the content.
FileKind kind_of(const std::string& ext) {
    if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "heic" || ext == "heif")
        return FileKind::Image;
    if (ext == "mp3" || ext == "wav" || ext == "aac" || ext == "flac" || ext == "ogg") return FileKind::Audio;
    if (ext == "csv" || ext == "tsv") return FileKind::Delimited;
    if (ext == "xlsx" || ext == "xls") return FileKind::Workbook;
    if (ext == "docx") return FileKind::Docx;
    if (ext == "pdf") return FileKind::Pdf;
    return FileKind::Text;
}

// The kind is the one taken from the file's name, so a file called notes.txt that turns out to be
// a broken PDF is reported with the default wording, not the PDF one.
std::string error_text(FileKind kind, const std::string& filepath, const std::string& error) {
    switch (kind) {
        case FileKind::Delimited:
            return "Error reading CSV/TSV: " + error;
        case FileKind::Workbook:
            return "Error reading Excel: " + error;
        case FileKind::Pdf:
            return "Error reading PDF: " + error;
        default:
            return "<Error parsing " + file_name(filepath) + ">: " + error;
    }
}

// Meant for Image and Audio only, since whatever is not Image is taken as audio. Extensions whose
// type has another name are mapped, so jpg gives image/jpeg and heif gives image/heic; the rest
// are used as they are, so png gives image/png.
std::string media_type(FileKind kind, const std::string& ext) {
    if (kind == FileKind::Image) {
        if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
        if (ext == "heic" || ext == "heif") return "image/heic";
        return "image/" + ext;
    }
    if (ext == "mp3") return "audio/mpeg";
    return "audio/" + ext;
}

// The path is stored in the entry, so it must not depend on the current directory. The "." and
// ".." parts are folded by text alone, without following symbolic links.
std::string absolute_path(const std::string& filepath) {
    return std::filesystem::absolute(std::filesystem::path(filepath)).lexically_normal().string();
}

std::string read_bytes(const std::string& filepath) {
    std::string error;
    auto bytes = support::read_file(filepath, &error);
    if (!bytes) throw LoadError(error.empty() ? "cannot read file" : error);
    return std::move(*bytes);
}

// Every line end as "\n".
std::string with_line_feeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A "\r\n" pair counts as one line end and a lone "\r" as one too: "a\r\nb\rc" becomes
    // "a\nb\nc". The result is at most as long as the input, so the reserved space is enough.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Replaces the content of an existing key where it stands, so the order of the entries does not
// change; a new key goes to the end.
void put(ContentMap& map, std::string key, std::string content) {
    for (auto& entry : map) {
        if (entry.first == key) {
            entry.second = std::move(content);
            return;
        }
    }
    map.emplace_back(std::move(key), std::move(content));
}

// A file's bytes, mapped where it can be, so that a large table is read in
// place from the system's file cache rather than copied.
class FileBytes {
  public:
    // When mapping fails the bytes are copied instead, and read_bytes throws if that fails too, so
    // a constructed object has content to show.
    explicit FileBytes(const std::string& filepath) {
        mapped = support::MappedFile::open(filepath);
        if (!mapped) copy = read_bytes(filepath);
    }
    // The view points into this object, so it must not be used after the object is gone.
    std::string_view view() const { return mapped ? mapped->bytes() : std::string_view(copy); }
    // A file that another program cuts short meanwhile is an error, not the end of the process.
    void check_intact() const {
        if (mapped && !mapped->intact()) throw LoadError("the file was cut short while it was read");
    }

  private:
    std::optional<support::MappedFile> mapped;
    std::string copy;
};

std::string delimited_content(std::string_view text, const std::string& key, char separator) {
    std::string error;
    std::optional<std::string> content = delimited_to_content(text, separator, key, &error);
    if (!content) throw LoadError(error.empty() ? "cannot parse table" : error);
    return std::move(*content);
}

// ext picks the reader and need not be the file's own extension: load_found passes the one that
// fits the content.
ContentMap load_workbook(const std::string& filepath, const std::string& key, const std::string& ext) {
    std::vector<io::Sheet> sheets;
    std::string error;
    bool ok = ext == "xls" ? io::read_xls(filepath, sheets, &error) : io::read_xlsx(filepath, sheets, &error);
    if (!ok) throw LoadError(error.empty() ? "cannot read workbook" : error);
    ContentMap map;
    for (auto& sheet : sheets) {
        std::string sheet_key = key + "_" + text::replace_all(sheet.name, " ", "_");
        // Sheets "Q1 data" and "Q1_data" would share a key; the later one gets a
        // numbered key so that neither sheet is lost.
        const std::string wanted = sheet_key;
        // Each candidate is checked again, as a numbered key may itself belong to an earlier
        // sheet: if "Q1_data" and "Q1_data_2" are both taken, the next one becomes "Q1_data_3".
        for (int n = 2;
             std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.first == sheet_key; }); ++n) {
            sheet_key = wanted + "_" + std::to_string(n);
        }
        // A sheet without rows is an empty table (no columns, no rows).
        Table table;
        if (!sheet.rows.empty()) {
            // The first row names the columns. It is moved out before the erase, which would
            // otherwise destroy it, and what remains in sheet.rows is data only.
            const std::vector<RawCell> header = std::move(sheet.rows.front());
            sheet.rows.erase(sheet.rows.begin());
            table = table_from_raw(header, sheet.rows);
        }
        // Each sheet's cells go as soon as its table is made: a workbook is never held twice over.
        std::vector<std::vector<RawCell>>().swap(sheet.rows);
        put(map, sheet_key, table_content(sheet_key, table));
    }
    return map;
}

// Matches parts of the lower-cased style name, so "Title" gives 0 and "My Heading 2" gives 2. The
// result -1 means no heading, and load_docx keeps such paragraphs out of the structure list.
int style_level(const std::string& style_name) {
    std::string style = text::lower(style_name);
    if (text::contains(style, "title")) return 0;
    if (text::contains(style, "heading 1")) return 1;
    if (text::contains(style, "heading 2")) return 2;
    if (text::contains(style, "heading 3")) return 3;
    if (text::contains(style, "heading 4")) return 4;
    return -1;
}

// Builds three views of the same non-empty paragraphs: the headings, a node for each paragraph
// with its place in the body, and the body text itself. The offsets in the nodes hold only while
// the body is joined exactly as at the end of this method.
std::string load_docx(const std::string& filepath, const std::string& key) {
    std::string error;
    // Remembered for the Live Writer's write-back, which then need not read the file again.
    const std::shared_ptr<const io::RememberedDocx> reading =
        io::read_docx_remembered(filepath, &error, io::DocxReadOptions{io::DocxParsing::ByParagraph, false});
    if (!reading) throw LoadError(error.empty() ? "cannot read document" : error);
    // doc and last_style point into the remembered document, so reading has to stay alive until
    // the loop is done.
    const io::DocxDocument& doc = reading->document;

    std::vector<std::string> body_lines;
    std::vector<StructureEntry> structure;
    std::vector<DocStructureNode> nodes;
    body_lines.reserve(doc.paragraphs.size());
    nodes.reserve(doc.paragraphs.size());
    // Start of the next line within the body, in the units of text::length rather than in bytes.
    // Lines of length 5 and 7 get 0 to 5 and 6 to 13.
    long long offset = 0;
    // Paragraphs in a row mostly share their style: its level is worked out once for them.
    const std::string* last_style = nullptr;
    int level = -1;
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
        const auto& paragraph = doc.paragraphs[i];
        std::string line = text::strip(paragraph.text);
        if (line.empty()) continue;
        if (!last_style || *last_style != paragraph.style_name) {
            level = style_level(paragraph.style_name);
            last_style = &paragraph.style_name;
        }
        if (level >= 0) structure.push_back({level, line, false, std::nullopt});
        long long length = static_cast<long long>(text::length(line));
        // The id uses the paragraph's index in the document, blank ones included: with a blank
        // second paragraph the ids run p_0, p_2. The line is copied here and above because it is
        // moved into body_lines only at the end.
        nodes.push_back(
            {"p_" + std::to_string(i), paragraph.style_name, level, line, offset, offset + length});
        // The extra 1 stands for the line feed that joins this line to the next in the body.
        offset += length + 1;
        body_lines.push_back(std::move(line));
    }

    const std::string head = "<SourceDoc name='" + markup::escape_attribute(key) + "'>\n<Structure>" +
                             support::dump_json(to_json(structure)) + "</Structure>\n<DocStructure>";
    const std::string nodes_json = doc_structure_json(nodes);
    // The sum covers the lines and their line feeds, and the 64 spare bytes cover the 44 bytes of
    // fixed tags added below, so the content is built without growing again.
    size_t body_size = 0;
    for (const std::string& line : body_lines) body_size += line.size() + 1;
    std::string content;
    content.reserve(head.size() + nodes_json.size() + body_size + 64);
    content += head;
    content += nodes_json;
    content += "</DocStructure>\n<Body>\n";
    // Line feeds go between lines only. One before the first line would shift every offset in the
    // nodes.
    for (size_t i = 0; i < body_lines.size(); ++i) {
        if (i > 0) content += '\n';
        content += body_lines[i];
    }
    content += "\n</Body>\n</SourceDoc>";
    return content;
}

std::string load_pdf(const std::string& filepath, const std::string& key) {
    io::PdfDocument doc;
    std::string error;
    if (!io::read_pdf(filepath, doc, &error)) throw LoadError(error.empty() ? "cannot open PDF" : error);

    std::vector<std::string> pages;
    pages.reserve(doc.pages.size());
    // Markers count from 0 like the outline's pages, so an entry for page 3 belongs to [PAGE 3]. A
    // page without text still gets its marker, which keeps the numbers in step.
    for (size_t i = 0; i < doc.pages.size(); ++i)
        pages.push_back("[PAGE " + std::to_string(i) + "]\n" + doc.pages[i]);
    std::string body = text::strip(text::join(pages, "\n"));

    std::vector<StructureEntry> structure;
    for (const auto& entry : doc.outline) {
        std::string title = text::strip(entry.text);
        if (title.empty()) continue;
        structure.push_back({entry.level, std::move(title), true, entry.page});
    }
    // The PDF's own outline comes first; headings are guessed from the body text only when no
    // titled entry is left.
    if (structure.empty()) structure = ContentAnalyzer::infer_structure_from_text(body);

    // Without any structure the text is wrapped as a plain SourceFile, the same form that
    // load_text gives to text files.
    if (structure.empty())
        return "<SourceFile name='" + markup::escape_attribute(key) + "'>\n" + body + "\n</SourceFile>";
    return "<SourceDoc name='" + markup::escape_attribute(key) + "'>\n<Structure>" +
           support::dump_json(to_json(structure)) + "</Structure>\n<Body>\n" + body +
           "\n</Body>\n</SourceDoc>";
}

// One entry, moved in: a braced list would copy the whole text once more.
ContentMap single(std::string key, std::string content) {
    ContentMap map;
    map.emplace_back(std::move(key), std::move(content));
    return map;
}

// Only the type and the path go into the entry; the media file itself is not opened here.
std::string media_content(const std::string& filepath, const std::string& type) {
    return "<SourceMedia type='" + type + "' path='" + markup::escape_attribute(absolute_path(filepath)) +
           "' />";
}

// "{file} is an OpenDocument text; save it as .docx or .txt to import it"
std::string refusal(const std::string& filepath, const io::ContentKind& found) {
    return file_name(filepath) + " is " + found.description + "; " + found.advice;
}

// A file whose content showed a kind other than its name's: its reader, or the refusal.
ContentMap load_found(const std::string& filepath, const std::string& key, const io::ContentKind& found) {
    // None stands for a recognised kind that has no reader, and it ends in the refusal below.
    // load_text does not call this with Unknown.
    switch (found.reader) {
        case io::ContentKind::Reader::Pdf:
            return single(key, load_pdf(filepath, key));
        case io::ContentKind::Reader::Docx:
            return single(key, load_docx(filepath, key));
        case io::ContentKind::Reader::Xlsx:
            return load_workbook(filepath, key, "xlsx");
        case io::ContentKind::Reader::Xls:
            return load_workbook(filepath, key, "xls");
        case io::ContentKind::Reader::Media:
            return single(key, media_content(filepath, found.media_type));
        case io::ContentKind::Reader::None:
        case io::ContentKind::Reader::Unknown:
            break;
    }
    throw LoadError(refusal(filepath, found));
}

// Tables and plain text: the bytes as text (decode_text_bytes), unless the
// content is of a kind that has a reader of its own or is no text at all.
// Binary bytes never become an entry.
ContentMap load_text(const std::string& filepath, const std::string& key, const std::string& ext,
                     FileKind kind, std::vector<std::string>* notes) {
    const FileBytes bytes(filepath);
    // Asked before decoding, so a recognised container is not stored as text even if its bytes
    // would decode. A kind without a reader also leaves here, as a refusal.
    io::ContentKind found = io::container_kind(bytes.view());
    if (found.reader != io::ContentKind::Reader::Unknown) return load_found(filepath, key, found);
    const text::DecodedText decoded = text::decode_text_bytes(bytes.view());
    if (!decoded.ok()) {
        bytes.check_intact();  // a file cut short meanwhile reads as zeros
        // Only bytes that failed to decode are tested for binary kinds, so content that reads as
        // text is not turned away by this check.
        found = io::binary_kind(bytes.view());
        if (found.reader != io::ContentKind::Reader::Unknown) return load_found(filepath, key, found);
        const std::string line = "line " + std::to_string(decoded.line);
        if (decoded.verdict == text::DecodedText::Verdict::Binary)
            throw LoadError(file_name(filepath) + " is no text (" + line +
                            " holds NUL bytes) and of no kind a reader here knows; it cannot be imported");
        if (decoded.encoding == text::Encoding::Utf16LE || decoded.encoding == text::Encoding::Utf16BE)
            throw LoadError(file_name(filepath) + " is damaged " + text::encoding_name(decoded.encoding) +
                            " text: " + line + " holds a broken character; save it as UTF-8 to import it");
        throw LoadError(file_name(filepath) + " is neither UTF-8 nor Windows-1252 text: " + line +
                        " holds bytes that neither reads; save it as UTF-8 to import it");
    }
    // The note is added before the table is parsed, so it stays in notes even if parsing then
    // fails and the entry holds an error.
    if (decoded.encoding == text::Encoding::Windows1252 && notes)
        notes->push_back(file_name(filepath) + " is not UTF-8; read as Windows-1252.");
    // content is a view, so bytes and decoded must both outlive the building of the entry.
    const std::string_view content = decoded.text(bytes.view());
    std::string entry;
    if (kind == FileKind::Delimited) {
        entry = delimited_content(content, key, ext == "tsv" ? '\t' : ',');
    } else {
        entry = "<SourceFile name='" + markup::escape_attribute(key) + "'>\n" + with_line_feeds(content) +
                "\n</SourceFile>";
    }
    // Checked after the last read of the mapped bytes. An earlier check alone would miss a file
    // cut short during the conversion, and the throw discards the entry built from it.
    bytes.check_intact();
    return single(key, std::move(entry));
}

// Only tables and plain text have their content examined first. The other kinds go by the
// extension straight to their own branch, so a wrongly named .pdf fails in the PDF reader instead
// of being redirected.
ContentMap load(const std::string& filepath, const std::string& key, const std::string& ext, FileKind kind,
                std::vector<std::string>* notes) {
    switch (kind) {
        case FileKind::Image:
        case FileKind::Audio:
            return single(key, media_content(filepath, media_type(kind, ext)));
        case FileKind::Workbook:
            return load_workbook(filepath, key, ext);
        case FileKind::Docx:
            return single(key, load_docx(filepath, key));
        case FileKind::Pdf:
            return single(key, load_pdf(filepath, key));
        case FileKind::Delimited:
        case FileKind::Text:
            break;
    }
    return load_text(filepath, key, ext, kind, notes);
}

}  // namespace

// "/data/report.v2.csv" gives "report", a name without a dot is kept whole, and ".env" gives an
// empty key. Files such as report.csv and report.pdf share a key, so a caller that merges results
// has to expect that.
std::string UniversalLoader::base_key(const std::string& filepath) {
    std::string name = file_name(filepath);
    return name.substr(0, name.find('.'));
}

// The dot may lie in a directory name: "data.v1/README" gives "v1/readme", which kind_of treats as
// Text. A path without a dot comes back whole, lower-cased.
std::string UniversalLoader::extension(const std::string& filepath) {
    size_t dot = filepath.rfind('.');
    return text::lower(dot == std::string::npos ? filepath : filepath.substr(dot + 1));
}

// Judges by the name alone and is false for csv and tsv. For a file it accepts, load_text may
// still pick another reader once it sees the bytes.
bool UniversalLoader::reads_as_text(const std::string& filepath) {
    return kind_of(extension(filepath)) == FileKind::Text;
}

ContentMap UniversalLoader::parse_file(const std::string& filepath, std::vector<std::string>* notes) {
    // Declared outside the try so that the handlers can use whatever was worked out before the
    // failure. If deriving the key itself throws, the entry gets an empty key and the Text
    // wording.
    std::string key;
    FileKind kind = FileKind::Text;
    try {
        key = base_key(filepath);
        std::string ext = extension(filepath);
        kind = kind_of(ext);
        return load(filepath, key, ext, kind, notes);
    } catch (const std::exception& e) {
        return {{key, error_text(kind, filepath, e.what())}};
    } catch (...) {
        return {{key, error_text(kind, filepath, "unknown error")}};
    }
}

}  // namespace orvex
