#pragma once

#include "connectors/gdrive_importer.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {
class FileCabinet;
}

// The widget-free side of the Google import dialogs and the query helper: the
// entries they write, the Drive dialog's search state and the texts they show.
namespace core {

inline constexpr const char* DRIVE_KEY_PREFIX = "Drive: ";
inline constexpr const char* GDRIVE_LINK_PREFIX = "gdrive://";
inline constexpr const char* DRIVE_DEFAULT_DOC_NAME = "Google Drive Document";
inline constexpr const char* GMAIL_DEFAULT_SAVE_NAME = "Gmail_Import";
inline constexpr const char* GMAIL_DEFAULT_QUERY = "is:unread category:primary";
inline constexpr const char* GMAIL_DEFAULT_LIMIT = "50";

inline constexpr const char* QUERY_HELPER_TITLE = "AI Query Helper";
inline constexpr const char* QUERY_HELPER_STEP = "QueryHelper";
inline constexpr const char* QUERY_HELPER_SYSTEM = "You are a helpful query generation assistant.";
inline constexpr const char* QUERY_HELPER_THINKING = "Thinking...";
inline constexpr const char* DRIVE_QUERY_INSTRUCTION =
    "Convert the following natural language request into a Google Drive API v3 'q' parameter query string. "
    "Example: mimeType != 'application/vnd.google-apps.folder' and name contains 'report'";
inline constexpr const char* GMAIL_QUERY_INSTRUCTION =
    "Convert the following natural language request into a standard Gmail search query string. "
    "Example: is:unread category:primary from:boss@example.com";

inline constexpr const char* DRIVE_DIALOG_TITLE = "Import from Google Drive";
inline constexpr const char* DRIVE_READY = "Ready.";
inline constexpr const char* DRIVE_SEARCHING = "Searching...";
inline constexpr const char* DRIVE_NOTHING_FOUND = "No files found or error.";
inline constexpr const char* DRIVE_EMPTY_LIST = "No files found.";
inline constexpr const char* DRIVE_SELECT_ONE = "Select at least one file to import.";
inline constexpr const char* DRIVE_IMPORTING = "Importing...";
inline constexpr const char* DRIVE_IMPORT_FAILED = "Failed to import selected files.";

inline constexpr const char* GMAIL_DIALOG_TITLE = "Import from Gmail";
inline constexpr const char* GMAIL_LIMIT_NOT_INTEGER = "Max Emails must be an integer.";
inline constexpr const char* GMAIL_NOTHING_STORED =
    "No emails found matching the query, or an error occurred.";
inline constexpr const char* GMAIL_FETCHING = "Fetching from Gmail...";

// "Found {n} files.", "Imported {n} files from Google Drive.", "Importing {n}
// files...", "Imported {n} emails."
std::string drive_found_text(size_t count);
std::string drive_imported_text(size_t count);
std::string drive_importing_text(size_t count);
std::string gmail_imported_text(int count);

// "gdrive://{id}:{mime}".
std::string drive_link(const std::string& file_id, const std::string& mime_type);
// The file id of such a link; none for a local path.
std::optional<std::string> drive_file_id(const std::string& source_path);
// The SourceDoc element of a Drive file: "<SourceDoc name='{name}'>", the text, "</SourceDoc>".
std::string drive_doc_element(const std::string& name, const std::string& text);
// The element and the link line.
std::string drive_entry_content(const std::string& name, const std::string& text, const std::string& file_id,
                                const std::string& mime_type);
// The name attribute of the first element of that tag, unescaped; none without one.
std::optional<std::string> element_name_attribute(const std::string& content, const std::string& tag);
// The name of the entry's first SourceDoc element, unescaped; none without one.
std::optional<std::string> source_doc_name(const std::string& content);
std::string gmail_entry_content(const std::string& save_name, const std::string& records);

// A check-box label: the name (or "Unknown"), a blank and the type in parentheses.
std::string drive_file_label(const connectors::DriveFile& file);

using DriveDownloader =
    std::function<connectors::DriveDownload(const std::string& id, const std::string& mime)>;

// Downloads the ticked files of the last search in order and writes one entry
// per file with content ("Drive: " and its name; a name another file of this
// import already took gets " (2)", " (3)" ...; the same file again overwrites).
// Files that give no content are skipped. Writes through the cabinet's guard;
// stops between files once cancelled is set. The keys written, in order.
std::vector<std::string> import_drive_files(orvex::FileCabinet& cabinet,
                                            const std::vector<connectors::DriveFile>& records,
                                            const std::vector<std::string>& ticked_ids,
                                            const DriveDownloader& download,
                                            const std::atomic<bool>* cancelled = nullptr);

// The Drive dialog's file records of its last search and their ticks.
class DriveSearchState {
  public:
    // A new search: the records replace the old ones, every tick is forgotten.
    void set_results(std::vector<connectors::DriveFile> records);
    void clear() { set_results({}); }
    const std::vector<connectors::DriveFile>& records() const { return files; }
    void set_ticked(const std::string& id, bool on);
    // In list order.
    std::vector<std::string> ticked_ids() const;

  private:
    std::vector<connectors::DriveFile> files;
    std::map<std::string, bool> ticks;
};

// The Gmail dialog's limit field: a whole number, blanks around it allowed.
std::optional<int> parse_email_limit(const std::string& text);
// The name field trimmed, or "Gmail_Import" when that is empty.
std::string gmail_save_name(const std::string& text);

// The query helper's request: the instruction, the wish and the closing rule.
std::string query_helper_request(const std::string& instruction, const std::string& wish);
// The model's answer trimmed and without backquotes.
std::string clean_query_answer(const std::string& answer);

}  // namespace core
