#pragma once

#include "fakes/fake_http_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// Google's Drive v3, Gmail v1 and OAuth token endpoint on one loopback server
// (paths as on Google's hosts: "/drive/v3/...", "/gmail/v1/...", "/token").
// API requests without "Authorization: Bearer {token}" get the 401 envelope;
// the token endpoint hands out the current token for a known refresh token.
class FakeGoogle {
  public:
    struct DriveItem {
        std::string id;
        std::string name;
        std::string mime_type;
        std::string modified_time;  // RFC 3339; the list orders by it
        std::string content;        // bytes of a stored file, or what an export gives
        bool trashed = false;
    };
    struct Mail {
        std::string id;
        std::string raw;  // the Internet message bytes
        std::vector<std::string> label_ids;
    };

    explicit FakeGoogle(std::string token = "drive-token");
    ~FakeGoogle();

    bool start();
    std::string base_url() const { return server.base_url(); }
    std::string token_uri() const { return server.base_url() + "/token"; }
    FakeHttpServer& http() { return server; }

    void set_token(std::string token);
    void set_refresh_token(std::string token);
    void add_file(DriveItem item);
    void add_mail(Mail mail);
    // Gmail's search: the ids the query finds, in this order (unset: every message in order added).
    void set_search_result(const std::string& query, std::vector<std::string> ids);

    // Recorded requests of one kind.
    std::vector<RecordedRequest> list_requests() const;      // GET /drive/v3/files
    std::vector<RecordedRequest> export_requests() const;    // GET .../export
    std::vector<RecordedRequest> download_requests() const;  // GET ...?alt=media
    std::vector<RecordedRequest> token_requests() const;     // POST /token
    std::vector<RecordedRequest> mail_requests() const;      // GET /gmail/v1/...

    static Reply error_reply(int code, const std::string& status, const std::string& message,
                             const std::string& reason = "");

  private:
    Reply handle(const RecordedRequest& request);
    Reply drive(const RecordedRequest& request, const std::vector<std::string>& segments);
    Reply gmail(const RecordedRequest& request, const std::vector<std::string>& segments);
    Reply token_endpoint(const RecordedRequest& request);

    mutable std::mutex mutex;
    std::string token;
    std::string refresh_token = "refresh-1";
    std::vector<DriveItem> files;
    std::vector<Mail> mails;
    std::map<std::string, std::vector<std::string>> searches;

    FakeHttpServer server;  // last: stopped first, before the state its handlers use
};

}  // namespace fakes
