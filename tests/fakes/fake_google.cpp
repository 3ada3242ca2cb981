/*
 * Plays a Google server from memory: one catch-all route passes every request to a dispatcher,
 * which serves the token endpoint, checks the bearer token for everything else, and hands GETs for
 * Drive files or Gmail messages to their own handlers. Tests fill the files, mails and searches
 * and may swap tokens while the server runs, so setters and handlers share one mutex. The request
 * lists at the end are filtered from what the HTTP server recorded, refused requests included.
 */
#include "fakes/fake_google.h"

#include "support/base64.h"
#include "support/http.h"
#include "support/text.h"

#include <algorithm>

namespace fakes {

namespace {

// The encoded path's segments, each decoded (a "/" inside an id stays in its segment).
std::vector<std::string> segments_of(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    // Starts behind the leading slash.
    size_t at = 1;
    // With "<=" a trailing slash gives a last empty segment: "/a/" yields "a" and "", and "/"
    // alone yields one empty segment.
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(support::http::url_decode(path.substr(at, end - at)));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

FakeGoogle::FakeGoogle(std::string token) : token(std::move(token)) {}

FakeGoogle::~FakeGoogle() {
    // Joins the server's thread while the members are still alive, since the route's handler uses
    // them through this pointer.
    server.stop();
}

bool FakeGoogle::start() {
    // Replies scripted through http() are chosen before any route, so a test can still override
    // single answers.
    server.route("*", "/", [this](const RecordedRequest& request) { return handle(request); });
    return server.start();
}

void FakeGoogle::set_token(std::string value) {
    std::lock_guard lock(mutex);
    // Works from the next check on: requests with the old token get 401, and the token endpoint
    // hands out the new one.
    token = std::move(value);
}

void FakeGoogle::set_refresh_token(std::string value) {
    std::lock_guard lock(mutex);
    refresh_token = std::move(value);
}

void FakeGoogle::add_file(DriveItem item) {
    std::lock_guard lock(mutex);
    files.push_back(std::move(item));
}

void FakeGoogle::add_mail(Mail mail) {
    std::lock_guard lock(mutex);
    mails.push_back(std::move(mail));
}

void FakeGoogle::set_search_result(const std::string& query, std::vector<std::string> ids) {
    std::lock_guard lock(mutex);
    // Replaces an earlier result for the same query. An empty list means the query finds nothing,
    // which differs from a query never set. The ids are not checked against the stored mails, so a
    // listed id can still give 404 when fetched.
    searches[query] = std::move(ids);
}

Reply FakeGoogle::error_reply(int code, const std::string& status, const std::string& message,
                              const std::string& reason) {
    support::json error{{"code", code}, {"message", message}, {"status", status}};
    // Without a reason the "errors" list is left out altogether, as in the 405 reply.
    if (!reason.empty()) {
        error["errors"] = support::json::array(
            {support::json{{"domain", "global"}, {"reason", reason}, {"message", message}}});
    }
    return Reply::json(support::json{{"error", error}}, code);
}

Reply FakeGoogle::handle(const RecordedRequest& request) {
    const std::vector<std::string> segments = segments_of(request.target);
    // Comes before the bearer check because a client asks here when it has no valid access token.
    if (request.method == "POST" && segments.size() == 1 && segments[0] == "token") {
        return token_endpoint(request);
    }
    {
        // The block releases the lock before the handlers below take it themselves; std::mutex is
        // not recursive, so holding it across those calls would deadlock.
        std::lock_guard lock(mutex);
        if (request.header("Authorization") != "Bearer " + token) {
            return error_reply(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.",
                               "authError");
        }
    }
    // A wrong token is reported before a wrong method: a POST to Drive gets 401 with a bad token
    // and 405 with the right one.
    if (request.method != "GET") return error_reply(405, "INVALID_ARGUMENT", "Method not allowed.");
    if (segments.size() >= 3 && segments[0] == "drive" && segments[1] == "v3" && segments[2] == "files") {
        return drive(request, segments);
    }
    // "/gmail/v1/users/me/messages/m1" has six segments, so a message id is at index 5; a Drive
    // file id is at index 3.
    if (segments.size() >= 5 && segments[0] == "gmail" && segments[1] == "v1" && segments[2] == "users" &&
        segments[3] == "me" && segments[4] == "messages") {
        return gmail(request, segments);
    }
    return error_reply(404, "NOT_FOUND", "The requested URL was not found on this server.");
}

Reply FakeGoogle::token_endpoint(const RecordedRequest& request) {
    std::map<std::string, std::string> form;
    for (const std::string& pair : support::text::split(request.body, "&")) {
        const size_t eq = pair.find('=');
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        // Plus signs become spaces before percent-decoding, so that an encoded plus survives:
        // "a+b%2Bc" becomes "a b+c".
        std::replace(value.begin(), value.end(), '+', ' ');
        form[support::http::url_decode(pair.substr(0, eq))] = support::http::url_decode(value);
    }
    std::lock_guard lock(mutex);
    // A field missing from the form reads as an empty string here, so a request without grant_type
    // is refused too.
    if (form["grant_type"] != "refresh_token" || form["refresh_token"] != refresh_token) {
        return Reply::json(support::json{{"error", "invalid_grant"},
                                         {"error_description", "Token has been expired or revoked."}},
                           400);
    }
    return Reply::json(support::json{{"access_token", token},
                                     {"expires_in", 3599},
                                     {"scope", "https://www.googleapis.com/auth/drive.readonly"},
                                     {"token_type", "Bearer"}});
}

// Three segments are a listing, four with alt=media a download, and five ending in "export" an
// export. An unknown id gives 404 before the rest of the request is looked at.
Reply FakeGoogle::drive(const RecordedRequest& request, const std::vector<std::string>& segments) {
    std::lock_guard lock(mutex);
    if (segments.size() == 3) {
        const std::string q = request.param("q");
        std::vector<DriveItem> found;
        for (const DriveItem& item : files) {
            // The query is not parsed. Only this clause and the folder clause below have an
            // effect, and only when spelled exactly so; other conditions filter nothing.
            if (item.trashed && contains(q, "trashed = false")) continue;
            if (item.mime_type == "application/vnd.google-apps.folder" &&
                contains(q, "mimeType != 'application/vnd.google-apps.folder'"))
                continue;
            found.push_back(item);
        }
        if (request.param("orderBy") == "modifiedTime desc") {
            // Times are compared as text, which puts the newest first as long as they share one
            // format and UTC offset. Equal times keep the order in which the files were added.
            std::stable_sort(found.begin(), found.end(), [](const DriveItem& a, const DriveItem& b) {
                return a.modified_time > b.modified_time;
            });
        }
        size_t page = 100;
        if (request.has_param("pageSize")) page = std::stoul(request.param("pageSize"));
        support::json list = support::json::array();
        for (size_t i = 0; i < found.size() && i < page; ++i) {
            list.push_back(support::json{{"id", found[i].id},
                                         {"name", found[i].name},
                                         {"mimeType", found[i].mime_type},
                                         {"modifiedTime", found[i].modified_time}});
        }
        support::json body = support::json::object();
        // Set only when something was cut off: three matches with pageSize=2 list two files and
        // carry the token, while two matches do not.
        if (found.size() > page) body["nextPageToken"] = "page-2";
        body["files"] = std::move(list);
        return Reply::json(body);
    }
    // Index 3 exists: the dispatcher requires at least three segments, and exactly three returned
    // above.
    const std::string& id = segments[3];
    auto item = std::find_if(files.begin(), files.end(), [&](const DriveItem& f) { return f.id == id; });
    if (item == files.end()) return error_reply(404, "NOT_FOUND", "File not found: " + id + ".", "notFound");
    // A prefix test, so folders count as Google types as well and cannot be downloaded.
    const bool google_type = item->mime_type.rfind("application/vnd.google-apps", 0) == 0;
    if (segments.size() == 5 && segments[4] == "export") {
        if (!google_type) {
            return error_reply(403, "PERMISSION_DENIED", "Export only supports Docs Editors files.",
                               "fileNotExportable");
        }
        // The content is the same for every requested type; only the Content-Type follows the
        // mimeType parameter.
        return Reply::text(item->content, 200, request.param("mimeType"));
    }
    if (segments.size() == 4 && request.param("alt") == "media") {
        if (google_type) {
            return error_reply(403, "PERMISSION_DENIED",
                               "Only files with binary content can be downloaded. Use Export with Docs "
                               "Editors files.",
                               "fileNotDownloadable");
        }
        return Reply::text(item->content, 200, "application/octet-stream");
    }
    return error_reply(400, "INVALID_ARGUMENT", "Bad request.");
}

Reply FakeGoogle::gmail(const RecordedRequest& request, const std::vector<std::string>& segments) {
    std::lock_guard lock(mutex);
    if (segments.size() == 5) {
        std::vector<std::string> ids;
        // The whole decoded query is the key. A missing q reads as "" and so lists every mail,
        // unless a result was set for "".
        if (auto it = searches.find(request.param("q")); it != searches.end()) {
            ids = it->second;
        } else {
            for (const Mail& mail : mails) ids.push_back(mail.id);
        }
        size_t limit = 100;
        if (request.has_param("maxResults")) limit = std::stoul(request.param("maxResults"));
        // Counts every id found, before maxResults cuts the list.
        support::json body{{"resultSizeEstimate", ids.size()}};
        // Without hits the "messages" key is absent rather than an empty array, so clients must
        // cope with its absence.
        if (!ids.empty()) {
            support::json list = support::json::array();
            for (size_t i = 0; i < ids.size() && i < limit; ++i) {
                list.push_back(support::json{{"id", ids[i]}, {"threadId", ids[i]}});
            }
            body["messages"] = std::move(list);
        }
        if (ids.size() > limit) body["nextPageToken"] = "page-2";
        return Reply::json(body);
    }
    const std::string& id = segments[5];
    auto mail = std::find_if(mails.begin(), mails.end(), [&](const Mail& m) { return m.id == id; });
    if (mail == mails.end())
        return error_reply(404, "NOT_FOUND", "Requested entity was not found.", "notFound");
    if (request.param("format") != "raw") return error_reply(400, "INVALID_ARGUMENT", "Only raw is served.");
    support::json labels = support::json::array();
    for (const std::string& label : mail->label_ids) labels.push_back(label);
    return Reply::json(support::json{{"id", mail->id},
                                     {"threadId", mail->id},
                                     {"labelIds", labels},
                                     {"snippet", ""},
                                     {"raw", support::base64url_encode(mail->raw)}});
}

std::vector<RecordedRequest> FakeGoogle::list_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
        // The recorded path is already decoded, so the segment count of the raw target makes sure
        // its slashes were real separators.
        if (r.method == "GET" && segments_of(r.target).size() == 3 && r.path == "/drive/v3/files")
            out.push_back(r);
    }
    return out;
}

std::vector<RecordedRequest> FakeGoogle::export_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
        const auto s = segments_of(r.target);
        // Counted on the raw target, so an id with an encoded slash still fits:
        // "/drive/v3/files/a%2Fb/export" has five segments.
        if (s.size() == 5 && s[0] == "drive" && s[4] == "export") out.push_back(r);
    }
    return out;
}

std::vector<RecordedRequest> FakeGoogle::download_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
        const auto s = segments_of(r.target);
        if (s.size() == 4 && s[0] == "drive" && r.param("alt") == "media") out.push_back(r);
    }
    return out;
}

std::vector<RecordedRequest> FakeGoogle::token_requests() const {
    return server.requests_to("POST", "/token");
}

std::vector<RecordedRequest> FakeGoogle::mail_requests() const {
    // The prefix takes in both message listings and fetches of single messages.
    return server.requests_to("GET", "/gmail/v1/");
}

}  // namespace fakes
