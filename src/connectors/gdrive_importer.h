#pragma once

#include "connectors/google_api.h"

#include <optional>
#include <string>
#include <vector>

// Google Drive (API v3): a search of the user's files and a file's content as
// text. Stateless: every operation signs in and builds its own client; safe on
// any thread.
namespace connectors {

inline constexpr const char* DRIVE_HOST = "https://www.googleapis.com";
// Every file that is not a folder.
inline constexpr const char* DEFAULT_DRIVE_QUERY = "mimeType != 'application/vnd.google-apps.folder'";
inline constexpr int DEFAULT_DRIVE_RESULTS = 50;
inline constexpr const char* GOOGLE_APPS_PREFIX = "application/vnd.google-apps";
inline constexpr const char* UNSUPPORTED_FORMAT_TEXT = "[GDrive] Unsupported Google Workspace format: ";

// A file record of the search; a field the reply lacks stays none.
struct DriveFile {
    std::string id;
    std::optional<std::string> name;
    std::string mime_type;
    std::string modified_time;
};

enum class DownloadStatus {
    ok,           // text holds the content
    no_service,   // not signed in or offline; text is empty
    unsupported,  // a Google type that cannot be exported; no request was made
    failed,       // the download failed; text holds the failure text
};

// The outcome of a download: the status says whether it failed, so that a
// file whose own text reads like a failure text still counts as content.
struct DriveDownload {
    DownloadStatus status = DownloadStatus::no_service;
    std::string text;

    bool ok() const { return status == DownloadStatus::ok; }
};

// The client for Drive; none without credentials.
std::optional<GoogleService> get_drive_service(const GoogleApi& api);

// The expression sent for a search: the user's, limited to files not in the trash.
std::string drive_search_expression(const std::string& query);

// One file-list request (first page only, newest change first); an empty list
// without a service or after an error ("[GDrive] An error occurred: " printed).
std::vector<DriveFile> search_files(const GoogleApi& api, const std::string& query = DEFAULT_DRIVE_QUERY,
                                    int max_results = DEFAULT_DRIVE_RESULTS);

// The type a Google document, spreadsheet or presentation is exported as; none for other types.
std::optional<std::string> export_type(const std::string& mime_type);

// The file's content as UTF-8 text (bytes that do not decode dropped): Google
// documents, spreadsheets and presentations exported, other Google types
// refused without a request, every other file downloaded as stored.
DriveDownload download_file(const GoogleApi& api, const std::string& file_id, const std::string& mime_type);

}  // namespace connectors
