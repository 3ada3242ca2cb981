/*
 * Searches Google Drive and fetches one file's content as text. Both operations first obtain their
 * own client through get_drive_service and return an empty result when there is none, so no client
 * or token is kept between calls. A search goes through the client's get_json, and its reply is
 * copied field by field into DriveFile records. A download picks one of two requests by MIME type,
 * then sorts the reply into transport failure, HTTP failure or content. Callers take the id and
 * MIME type for download_file from a search record.
 */
#include "connectors/gdrive_importer.h"

#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <exception>

namespace connectors {

namespace {

constexpr const char* TAG = "[GDrive]";
constexpr const char* FILES_PATH = "/drive/v3/files";
constexpr long LIST_TIMEOUT_MS = 60000;
// Milliseconds for the whole request, connecting included; a download gets twice the 60 s of a
// listing.
constexpr long DOWNLOAD_TIMEOUT_MS = 120000;

std::string text_field(const support::json& record, const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<GoogleService> get_drive_service(const GoogleApi& api) {
    return build_google_service(api, "DRIVE", DRIVE_HOST, TAG);
}

// The parentheses make the trash condition apply to the user's whole query: "name = 'a' or name =
// 'b'" becomes "(name = 'a' or name = 'b') and trashed = false". A blank query takes the bare
// condition, since wrapping it would send an empty group.
std::string drive_search_expression(const std::string& query) {
    if (support::text::strip(query).empty()) return "trashed = false";
    return "(" + query + ") and trashed = false";
}

std::vector<DriveFile> search_files(const GoogleApi& api, const std::string& query, int max_results) {
    const std::optional<GoogleService> service = get_drive_service(api);
    if (!service) return {};
    const std::optional<support::json> parsed =
        service->get_json(FILES_PATH,
                          {{"q", drive_search_expression(query)},
                           {"pageSize", std::to_string(max_results)},
                           {"fields", "nextPageToken, files(id, name, mimeType, modifiedTime)"},
                           {"orderBy", "modifiedTime desc"}},
                          LIST_TIMEOUT_MS, TAG);
    if (!parsed) return {};
    try {
        const support::json& body = *parsed;
        std::vector<DriveFile> files;
        auto list = body.find("files");
        // A reply without a files array counts as no matches, and nothing is logged.
        if (list == body.end() || !list->is_array()) return files;
        for (const support::json& record : *list) {
            if (!record.is_object()) continue;
            DriveFile file;
            file.id = text_field(record, "id");
            // A missing name stays unset, so callers can tell it from an empty one; the other
            // fields fall back to an empty string and the record is still kept.
            if (auto name = record.find("name"); name != record.end() && name->is_string()) {
                file.name = name->get<std::string>();
            }
            file.mime_type = text_field(record, "mimeType");
            file.modified_time = text_field(record, "modifiedTime");
            files.push_back(std::move(file));
        }
        return files;
    } catch (const std::exception& e) {
        support::log_line(std::string(TAG) + " An error occurred: " + service->redact(e.what()));
        return {};
    }
}

std::optional<std::string> export_type(const std::string& mime_type) {
    if (mime_type == "application/vnd.google-apps.document") return "text/plain";
    if (mime_type == "application/vnd.google-apps.spreadsheet") return "text/csv";
    if (mime_type == "application/vnd.google-apps.presentation") return "text/plain";
    return std::nullopt;
}

DriveDownload download_file(const GoogleApi& api, const std::string& file_id, const std::string& mime_type) {
    const std::optional<GoogleService> service = get_drive_service(api);
    if (!service) return {};
    const std::string file_path = std::string(FILES_PATH) + "/" + support::http::url_encode(file_id);
    support::http::Response reply;
    if (mime_type.find(GOOGLE_APPS_PREFIX) != std::string::npos) {
        const std::optional<std::string> as = export_type(mime_type);
        // A type such as "application/vnd.google-apps.form" gets here without an export type, so
        // the call ends after sign-in but before any file request.
        if (!as) return {DownloadStatus::unsupported, UNSUPPORTED_FORMAT_TEXT + mime_type};
        reply = service->get(file_path + "/export", {{"mimeType", *as}}, DOWNLOAD_TIMEOUT_MS);
    } else {
        reply = service->get(file_path, {{"alt", "media"}}, DOWNLOAD_TIMEOUT_MS);
    }
    // Built before the outcome is known, and used only in the two failure branches, where it is
    // both logged and returned.
    const std::string error = service->failure(reply);
    if (!reply.transport_ok) {
        support::log_line(std::string(TAG) + " Failed to decode " + file_id + ": " + error);
        return {DownloadStatus::failed, "Error reading content: " + error};
    }
    if (!reply.ok()) {
        support::log_line(std::string(TAG) + " An error occurred downloading file " + file_id + ": " + error);
        return {DownloadStatus::failed, "Error downloading: " + error};
    }
    // An empty file is still a success, so callers must test the status and not the text.
    return {DownloadStatus::ok, support::text::drop_invalid_utf8(reply.body)};
}

}  // namespace connectors
