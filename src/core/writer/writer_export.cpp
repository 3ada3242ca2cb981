/*
 * Reduces an entry's markup to the plain text the writer edits, and writes that text or the
 * document's records out to files. The body comes from the first of three sources that applies:
 * the SourceFile element, the Body element, or the whole text with its tags blanked. File names
 * are built from the entry's key with unsafe characters replaced. The functions that write a file
 * return a status line for success and failure alike, so a caller learns of an error from that
 * text alone.
 */
#include "core/writer/writer_export.h"

#include "core/writer/writer_history.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/fs.h"
#include "support/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace core::writer {

namespace {

using support::json;
namespace fs = std::filesystem;
namespace text = support::text;

constexpr std::string_view SOURCE_FILE_OPEN = "<SourceFile";
constexpr std::string_view SOURCE_FILE_CLOSE = "</SourceFile>";

// Bytes from 0x80 up pass, so the multi-byte UTF-8 characters of a name stay whole. The parameter
// is unsigned so that such bytes do not fall under the 0x20 test as negative numbers.
bool forbidden_in_name(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

// The text of a SourceFile element that is the entry's main element, or nullopt.
std::optional<std::string_view> source_file_text(std::string_view content) {
    size_t pos = 0;
    while (pos < content.size() &&
           (content[pos] == ' ' || content[pos] == '\t' || content[pos] == '\n' || content[pos] == '\r'))
        ++pos;
    if (content.substr(pos, SOURCE_FILE_OPEN.size()) != SOURCE_FILE_OPEN) return std::nullopt;
    // The opening tag ends at the first ">" outside its quoted attributes.
    size_t i = pos + SOURCE_FILE_OPEN.size();
    // Holds the quote sign that opened the current attribute value, 0 outside one: with path="a>b"
    // the ">" after a is passed over, and a quote of the other sort inside the value does not end
    // it.
    char quote = 0;
    for (; i < content.size(); ++i) {
        const char c = content[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (i >= content.size()) return std::nullopt;
    const size_t inner = i + 1;
    // The last closing tag is taken, so file text that itself contains one is kept whole. One
    // found before the end of the opening tag, as inside an attribute, does not count.
    const size_t close = content.rfind(SOURCE_FILE_CLOSE);
    if (close == std::string_view::npos || close < inner) return std::nullopt;
    return content.substr(inner, close - inner);
}

// Every "<" to the next ">" as one blank (a "<" without a later ">" stays).
std::string tags_as_blanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t open = s.find('<', pos);
        if (open == std::string_view::npos) break;
        const size_t close = s.find('>', open + 1);
        // Stops at a "<" that nothing closes and leaves the rest to the final append: "a<i>b < c"
        // becomes "a b < c".
        if (close == std::string_view::npos) break;
        out.append(s.substr(pos, open - pos));
        out += ' ';
        pos = close + 1;
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace

std::string export_name_part(std::string_view file_key) {
    // Either separator ends a folder part: "docs/a b?.txt" becomes "a_b_.txt". A key that ends in
    // a separator gives an empty name part.
    const size_t slash = file_key.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? file_key : file_key.substr(slash + 1);
    std::string out(last);
    for (char& c : out)
        if (c == ' ' || forbidden_in_name(static_cast<unsigned char>(c))) c = '_';
    return out;
}

std::string history_export_name(std::string_view file_key) {
    return "live_writer_history_" + export_name_part(file_key) + ".json";
}

std::string export_copy_name(std::string_view file_key) {
    return "live_writer_export_" + export_name_part(file_key) + ".txt";
}

std::string local_iso_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Taken from the same clock reading as seconds, so the fraction belongs to that second:
    // 12,345,678 microseconds leave 345,678, printed as ".345678".
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(micros < 0 ? micros + 1'000'000 : micros));
    return buffer;
}

std::string history_export_text(const std::string& file_key, const DocumentRecords& records,
                                const std::string& exported_at) {
    json out = json::object();
    out["file_key"] = file_key;
    out["exported_at"] = exported_at;
    out["edits"] = edits_to_json(records.edits);
    out["critiques"] = notes_to_json(records.critiques, NoteKind::Comment);
    out["research"] = notes_to_json(records.research, NoteKind::Research);
    return writer_json_text(out);
}

std::string write_history_export(const std::string& path, const std::string& file_key,
                                 const DocumentRecords& records) {
    std::string error;
    if (!support::atomic_write_file(path, history_export_text(file_key, records, local_iso_timestamp()),
                                    &error))
        return "Export history error: " + error;
    return "History exported to: " + path;
}

std::string write_export_copy(const std::string& folder, const std::string& file_key, std::string_view body) {
    return write_export_copy((fs::path(folder) / export_copy_name(file_key)).string(), body);
}

std::string write_export_copy(const std::string& path, std::string_view body) {
    std::string error;
    if (!support::atomic_write_file(path, body, &error)) return "Export error: " + error;
    return "Exported copy to: " + path;
}

std::string writer_body_from_content(std::string_view content) {
    if (content.empty()) return {};
    const std::string without_links = orvex::ContentAnalyzer::without_link_lines(content);
    // Tried before Body, because the text of a source file may contain a Body element of its own,
    // which must not be mistaken for the entry's.
    if (auto file_text = source_file_text(without_links)) return text::strip(*file_text);
    // Looked up in the full content, link lines included; without_links serves only the cases
    // before and after this one.
    if (auto body = orvex::markup::element_text(content, "<Body>", "</Body>")) return text::strip(*body);
    return text::strip(tags_as_blanks(without_links));
}

}  // namespace core::writer
