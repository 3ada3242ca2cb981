#pragma once

#include "connectors/google_api.h"

#include <atomic>
#include <string>
#include <vector>

// Gmail (API v1): a message search and the matching messages as e-mail text
// records. Stateless: every operation signs in and builds its own client; safe
// on any thread.
namespace connectors {

inline constexpr const char* GMAIL_HOST = "https://gmail.googleapis.com";
inline constexpr int DEFAULT_GMAIL_RESULTS = 50;
inline constexpr const char* UNKNOWN_SENDER = "Unknown Sender";

// The client for Gmail; none without credentials.
std::optional<GoogleService> get_gmail_service(const GoogleApi& api);

// The ids of the messages that match, in the reply's order (first page only);
// empty without a service or after an error ("[Gmail] An error occurred: " printed).
std::vector<std::string> search_messages(const GoogleApi& api, const std::string& query,
                                         int max_results = DEFAULT_GMAIL_RESULTS);

// The record of one raw message (Internet message bytes) with its Gmail label
// ids: empty when its body, trimmed, has 10 characters or fewer.
std::string email_record(std::string_view message_bytes, const std::vector<std::string>& label_ids);

// The message as an e-mail text record; empty when the body is too short,
// without a service, or after an error the API reported ("[Gmail] An error
// occurred fetching {id}: ..." printed). A reply that cannot be read (no raw
// message, content that does not decode, no reply at all) sets *error.
std::string get_message_content(const GoogleApi& api, const std::string& msg_id,
                                std::string* error = nullptr);

struct GmailImportResult {
    std::string text;  // the kept records joined by an empty line
    int count = 0;
    std::string error;  // set when a message could not be read; nothing is kept then
};

// Searches with max_emails as the limit and fetches every message found, in
// order. cancelled, when set, ends the fetching between messages (nothing kept).
GmailImportResult import_gmail_filtered(const GoogleApi& api, const std::string& filter_query,
                                        int max_emails = DEFAULT_GMAIL_RESULTS,
                                        const std::atomic<bool>* cancelled = nullptr);

}  // namespace connectors
