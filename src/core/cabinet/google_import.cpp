/*
 * Builds the cabinet entries and display texts for Drive and Gmail imports, and reads ids, names
 * and limits back out of text. In a Drive import, the ticks kept beside the last search's records
 * become a list of ids, each id is matched to its record and downloaded, and the text is wrapped
 * in a SourceDoc element followed by a link line. That link carries the file id, which can later
 * be recovered from the source path.
 */
#include "core/cabinet/google_import.h"

#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace core {

namespace txt = support::text;

std::string drive_found_text(size_t count) {
    return "Found " + std::to_string(count) + " files.";
}

std::string drive_imported_text(size_t count) {
    return "Imported " + std::to_string(count) + " files from Google Drive.";
}

std::string drive_importing_text(size_t count) {
    return "Importing " + std::to_string(count) + " files...";
}

std::string gmail_imported_text(int count) {
    return "Imported " + std::to_string(count) + " emails.";
}

// The colon after the id is where drive_file_id cuts, so the id itself must not contain one.
std::string drive_link(const std::string& file_id, const std::string& mime_type) {
    return GDRIVE_LINK_PREFIX + file_id + ":" + mime_type;
}

std::optional<std::string> drive_file_id(const std::string& source_path) {
    const std::string_view prefix = GDRIVE_LINK_PREFIX;
    if (source_path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string rest = source_path.substr(prefix.size());
    return rest.substr(0, rest.find(':'));
}

std::string drive_doc_element(const std::string& name, const std::string& text) {
    return "<SourceDoc name='" + orvex::markup::escape_attribute(name) + "'>\n" + text + "\n</SourceDoc>";
}

std::string drive_entry_content(const std::string& name, const std::string& text, const std::string& file_id,
                                const std::string& mime_type) {
    return drive_doc_element(name, text) + "\n<SourcePath>" + drive_link(file_id, mime_type) +
           "</SourcePath>";
}

// The tag goes into the pattern unescaped, so it must be a plain word. The word boundary after it
// keeps "SourceDoc" from matching "SourceDocs", and the search for name= cannot run past the
// closing bracket of the tag.
std::optional<std::string> element_name_attribute(const std::string& content, const std::string& tag) {
    support::Regex pattern("<" + tag + R"re(\b[^>]*?\bname=(?:'([^']*)'|"([^"]*)"))re");
    auto m = pattern.search(content);
    if (!m) return std::nullopt;
    // Group 1 holds a single-quoted value and group 2 a double-quoted one; just one of them takes
    // part in a match.
    return orvex::markup::unescape_attribute(m->matched(1) ? m->group(1) : m->group(2));
}

std::optional<std::string> source_doc_name(const std::string& content) {
    return element_name_attribute(content, "SourceDoc");
}

std::string gmail_entry_content(const std::string& save_name, const std::string& records) {
    return "<SourceDoc name='" + orvex::markup::escape_attribute(save_name) + "'>\n" + records +
           "\n</SourceDoc>";
}

std::string drive_file_label(const connectors::DriveFile& file) {
    return file.name.value_or("Unknown") + " (" + file.mime_type + ")";
}

std::vector<std::string> import_drive_files(orvex::FileCabinet& cabinet,
                                            const std::vector<connectors::DriveFile>& records,
                                            const std::vector<std::string>& ticked_ids,
                                            const DriveDownloader& download,
                                            const std::atomic<bool>* cancelled) {
    std::vector<std::string> written;
    std::map<std::string, std::string> id_of_key;  // keys this import wrote
    for (const std::string& id : ticked_ids) {
        if (cancelled && cancelled->load()) break;
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const connectors::DriveFile& f) { return f.id == id; });
        // An id missing from the records is skipped, as is every id when no downloader was given.
        if (record == records.end() || !download) continue;
        const connectors::DriveDownload got = download(record->id, record->mime_type);
        if (!got.ok() || got.text.empty()) continue;
        const std::string name = record->name.value_or("Unknown");
        const std::string base = DRIVE_KEY_PREFIX + name;
        std::string key = base;
        for (int n = 2;; ++n) {
            auto taken = id_of_key.find(key);
            // Numbering looks at this import's keys, not at the cabinet. Two different files named
            // "Plan" become "Drive: Plan" and "Drive: Plan (2)"; the same id met again stops at
            // the key it already owns.
            if (taken == id_of_key.end() || taken->second == record->id) break;
            key = base + " (" + std::to_string(n) + ")";
        }
        cabinet.set(key, drive_entry_content(name, got.text, record->id, record->mime_type));
        // Must run before the key is recorded below, otherwise no key would count as new. A
        // repeated file is therefore listed once.
        if (!id_of_key.count(key)) written.push_back(key);
        id_of_key[key] = record->id;
    }
    return written;
}

void DriveSearchState::set_results(std::vector<connectors::DriveFile> records) {
    files = std::move(records);
    ticks.clear();
}

void DriveSearchState::set_ticked(const std::string& id, bool on) {
    ticks[id] = on;
}

// Walks the records rather than the ticks, which gives list order and ignores ticks for ids not in
// the list. An id listed twice is returned once.
std::vector<std::string> DriveSearchState::ticked_ids() const {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& file : files) {
        auto it = ticks.find(file.id);
        if (it != ticks.end() && it->second && seen.insert(file.id).second) ids.push_back(file.id);
    }
    return ids;
}

std::optional<int> parse_email_limit(const std::string& text) {
    const std::string s = txt::strip(text);
    size_t at = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    if (at == s.size()) return std::nullopt;
    for (size_t i = at; i < s.size(); ++i) {
        // Checked by hand because stoi alone would read "12a" as 12. Signs are accepted, so " +50
        // " gives 50 and "-5" gives -5.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    }
    try {
        return std::stoi(s);
    } catch (...) {
        // A digit string too large for int makes stoi throw, and counts as no number.
        return std::nullopt;
    }
}

std::string gmail_save_name(const std::string& text) {
    std::string name = txt::strip(text);
    return name.empty() ? GMAIL_DEFAULT_SAVE_NAME : name;
}

std::string query_helper_request(const std::string& instruction, const std::string& wish) {
    return instruction + "\n\nUser Request: " + wish +
           "\n\nONLY reply with the final query string, nothing else. No markdown backticks, no "
           "explanations.";
}

std::string clean_query_answer(const std::string& answer) {
    return txt::replace_all(txt::strip(answer), "`", "");
}

}  // namespace core
