#include "orvex_engine/io/universal_loader.h"

#include <algorithm>

#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/pdf_reader.h"
#include "orvex_engine/io/workbook_reader.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/mapped_file.h"
#include "support/text.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvex {

namespace {

namespace text = support::text;

enum class FileKind { Image, Audio, Delimited, Workbook, Docx, Pdf, Text };

// Failures inside a branch carry the text that becomes the entry.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string file_name(const std::string& filepath) {
    return std::filesystem::path(filepath).filename().string();
}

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

std::string media_type(FileKind kind, const std::string& ext) {
    if (kind == FileKind::Image) {
        if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
        if (ext == "heic" || ext == "heif") return "image/heic";
        return "image/" + ext;
    }
    if (ext == "mp3") return "audio/mpeg";
    return "audio/" + ext;
}

std::string absolute_path(const std::string& filepath) {
    return std::filesystem::absolute(std::filesystem::path(filepath)).lexically_normal().string();
}

std::string read_bytes(const std::string& filepath) {
    std::string error;
    auto bytes = support::read_file(filepath, &error);
    if (!bytes) throw LoadError(error.empty() ? "cannot read file" : error);
    return std::move(*bytes);
}

// UTF-8 with undecodable bytes dropped and every line end as "\n".
std::string decode_text(std::string_view bytes) {
    std::string valid = text::drop_invalid_utf8(bytes);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        if (valid[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        } else {
            out.push_back(valid[i]);
        }
    }
    return out;
}

void put(ContentMap& map, std::string key, std::string content) {
    for (auto& entry : map) {
        if (entry.first == key) {
            entry.second = std::move(content);
            return;
        }
    }
    map.emplace_back(std::move(key), std::move(content));
}

std::string load_delimited(const std::string& filepath, const std::string& key, char separator) {
    // Mapped, not copied: the text is read in place from the system's file
    // cache. A file that another program cuts short meanwhile is an error, not
    // the end of the process.
    std::string error;
    std::optional<std::string> content;
    if (auto mapped = support::MappedFile::open(filepath)) {
        content = delimited_to_content(mapped->bytes(), separator, key, &error);
        if (!mapped->intact()) throw LoadError("the file was cut short while it was read");
    } else {
        content = delimited_to_content(read_bytes(filepath), separator, key, &error);
    }
    if (!content) throw LoadError(error.empty() ? "cannot parse table" : error);
    return std::move(*content);
}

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
        for (int n = 2;
             std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.first == sheet_key; }); ++n) {
            sheet_key = wanted + "_" + std::to_string(n);
        }
        // A sheet without rows is an empty table (no columns, no rows).
        Table table;
        if (!sheet.rows.empty()) {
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

int style_level(const std::string& style_name) {
    std::string style = text::lower(style_name);
    if (text::contains(style, "title")) return 0;
    if (text::contains(style, "heading 1")) return 1;
    if (text::contains(style, "heading 2")) return 2;
    if (text::contains(style, "heading 3")) return 3;
    if (text::contains(style, "heading 4")) return 4;
    return -1;
}

std::string load_docx(const std::string& filepath, const std::string& key) {
    io::DocxDocument doc;
    std::string error;
    if (!io::read_docx(filepath, doc, &error, io::DocxReadOptions{io::DocxParsing::ByParagraph, false}))
        throw LoadError(error.empty() ? "cannot read document" : error);

    std::vector<std::string> body_lines;
    std::vector<StructureEntry> structure;
    std::vector<DocStructureNode> nodes;
    long long offset = 0;
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
        const auto& paragraph = doc.paragraphs[i];
        std::string line = text::strip(paragraph.text);
        if (line.empty()) continue;
        int level = style_level(paragraph.style_name);
        if (level >= 0) structure.push_back({level, line, false, std::nullopt});
        long long length = static_cast<long long>(text::length(line));
        nodes.push_back(
            {"p_" + std::to_string(i), paragraph.style_name, level, line, offset, offset + length});
        offset += length + 1;
        body_lines.push_back(std::move(line));
    }

    const std::string head = "<SourceDoc name='" + markup::escape_attribute(key) + "'>\n<Structure>" +
                             support::dump_json(to_json(structure)) + "</Structure>\n<DocStructure>";
    const std::string nodes_json = doc_structure_json(nodes);
    size_t body_size = 0;
    for (const std::string& line : body_lines) body_size += line.size() + 1;
    std::string content;
    content.reserve(head.size() + nodes_json.size() + body_size + 64);
    content += head;
    content += nodes_json;
    content += "</DocStructure>\n<Body>\n";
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
    for (size_t i = 0; i < doc.pages.size(); ++i)
        pages.push_back("[PAGE " + std::to_string(i) + "]\n" + doc.pages[i]);
    std::string body = text::strip(text::join(pages, "\n"));

    std::vector<StructureEntry> structure;
    for (const auto& entry : doc.outline) {
        std::string title = text::strip(entry.text);
        if (title.empty()) continue;
        structure.push_back({entry.level, std::move(title), true, entry.page});
    }
    if (structure.empty()) structure = ContentAnalyzer::infer_structure_from_text(body);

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

ContentMap load(const std::string& filepath, const std::string& key, const std::string& ext, FileKind kind) {
    switch (kind) {
        case FileKind::Image:
        case FileKind::Audio:
            return {{key, "<SourceMedia type='" + media_type(kind, ext) + "' path='" +
                              markup::escape_attribute(absolute_path(filepath)) + "' />"}};
        case FileKind::Delimited:
            return single(key, load_delimited(filepath, key, ext == "tsv" ? '\t' : ','));
        case FileKind::Workbook:
            return load_workbook(filepath, key, ext);
        case FileKind::Docx:
            return single(key, load_docx(filepath, key));
        case FileKind::Pdf:
            return single(key, load_pdf(filepath, key));
        case FileKind::Text:
            break;
    }
    return single(key, "<SourceFile name='" + markup::escape_attribute(key) + "'>\n" +
                           decode_text(read_bytes(filepath)) + "\n</SourceFile>");
}

}  // namespace

std::string UniversalLoader::base_key(const std::string& filepath) {
    std::string name = file_name(filepath);
    return name.substr(0, name.find('.'));
}

std::string UniversalLoader::extension(const std::string& filepath) {
    size_t dot = filepath.rfind('.');
    return text::lower(dot == std::string::npos ? filepath : filepath.substr(dot + 1));
}

bool UniversalLoader::reads_as_text(const std::string& filepath) {
    return kind_of(extension(filepath)) == FileKind::Text;
}

ContentMap UniversalLoader::parse_file(const std::string& filepath) {
    std::string key;
    FileKind kind = FileKind::Text;
    try {
        key = base_key(filepath);
        std::string ext = extension(filepath);
        kind = kind_of(ext);
        return load(filepath, key, ext, kind);
    } catch (const std::exception& e) {
        return {{key, error_text(kind, filepath, e.what())}};
    } catch (...) {
        return {{key, error_text(kind, filepath, "unknown error")}};
    }
}

}  // namespace orvex
