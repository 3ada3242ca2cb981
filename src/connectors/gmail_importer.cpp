/*
 * Turns Gmail messages into plain text records and joins them for an import. import_gmail_filtered
 * asks search_messages for ids, then calls get_message_content for each in turn, which fetches the
 * raw message and hands its bytes and labels to email_record. Parsing the message itself is left
 * to the functions shared with the mailbox archive importer. Failures come in two grades: an HTTP
 * error status costs one message, while a reply that cannot be read ends the import and discards
 * what was gathered.
 */
#include "connectors/gmail_importer.h"

#include "connectors/takeout_importer.h"
#include "support/base64.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <exception>

namespace connectors {

namespace {

constexpr const char* TAG = "[Gmail]";
constexpr const char* MESSAGES_PATH = "/gmail/v1/users/me/messages";
constexpr long REQUEST_TIMEOUT_MS = 60000;
// Gmail keeps a message whose trimmed body is longer than this (the archive reader asks for more).
constexpr size_t MAX_SHORT_BODY = 10;
constexpr int PROGRESS_EVERY = 10;

}  // namespace

std::optional<GoogleService> get_gmail_service(const GoogleApi& api) {
    return build_google_service(api, "GMAIL", GMAIL_HOST, TAG);
}

std::vector<std::string> search_messages(const GoogleApi& api, const std::string& query, int max_results) {
    const std::optional<GoogleService> service = get_gmail_service(api);
    if (!service) return {};
    const std::optional<support::json> parsed = service->get_json(
        MESSAGES_PATH, {{"q", query}, {"maxResults", std::to_string(max_results)}}, REQUEST_TIMEOUT_MS, TAG);
    if (!parsed) return {};
    try {
        const support::json& body = *parsed;
        std::vector<std::string> ids;
        auto list = body.find("messages");
        if (list == body.end() || !list->is_array()) return ids;
        for (const support::json& ref : *list) {
            // The type is tested before find, so entries that are not objects, or that lack a
            // string id, are passed over without failing the search.
            auto id = ref.is_object() ? ref.find("id") : ref.end();
            if (ref.is_object() && id != ref.end() && id->is_string()) ids.push_back(id->get<std::string>());
        }
        return ids;
    } catch (const std::exception& e) {
        support::log_line(std::string(TAG) + " An error occurred: " + service->redact(e.what()));
        return {};
    }
}

std::string email_record(std::string_view message_bytes, const std::vector<std::string>& label_ids) {
    EmailTextRecord record;
    record.body = get_message_body(message_bytes);
    // Only the measurement is trimmed here. A body of "Thanks!" has 7 characters and gives no
    // record; one of 11 characters is kept.
    if (support::text::length(support::text::strip(record.body)) <= MAX_SHORT_BODY) return {};
    // The fallback covers a missing From header only; one that is present but blank stays empty.
    // Encoded words in the sender are not decoded here.
    record.sender = get_raw_sender(message_bytes).value_or(UNKNOWN_SENDER);
    for (const std::string& label : label_ids) {
        if (!record.labels.empty()) record.labels += ",";
        record.labels += label;
    }
    return record.text();
}

// An empty return has two meanings, told apart only by *error: untouched means skip this message,
// set means the reply could not be read. *error is never cleared here, so pass in an empty string.
std::string get_message_content(const GoogleApi& api, const std::string& msg_id, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return std::string();
    };
    const std::optional<GoogleService> service = get_gmail_service(api);
    if (!service) return {};
    const support::http::Response reply =
        service->get(std::string(MESSAGES_PATH) + "/" + support::http::url_encode(msg_id),
                     {{"format", "raw"}}, REQUEST_TIMEOUT_MS);
    if (!reply.transport_ok) return fail(service->failure(reply));
    // The API answered with an error status, such as 404 for a message deleted since the search.
    // It is logged but not put in *error, so an import carries on with the next id.
    if (!reply.ok()) {
        support::log_line(std::string(TAG) + " An error occurred fetching " + msg_id + ": " +
                          service->failure(reply));
        return {};
    }
    std::string parse_error;
    const std::optional<support::json> parsed = support::parse_json(reply.body, &parse_error);
    if (!parsed) return fail(service->redact(parse_error));
    try {
        const support::json& body = *parsed;
        auto raw = body.is_object() ? body.find("raw") : body.end();
        if (!body.is_object() || raw == body.end() || !raw->is_string()) {
            return fail("the reply for message " + msg_id + " holds no raw message");
        }
        const std::optional<std::string> bytes = support::base64_decode(raw->get<std::string>());
        if (!bytes) return fail("the raw message " + msg_id + " does not decode");
        std::vector<std::string> labels;
        // Labels are optional: without a labelIds array the record is built with an empty label
        // line.
        if (auto ids = body.find("labelIds"); ids != body.end() && ids->is_array()) {
            for (const support::json& id : *ids) {
                if (id.is_string()) labels.push_back(id.get<std::string>());
            }
        }
        return email_record(*bytes, labels);
    } catch (const std::exception& e) {
        return fail(service->redact(e.what()));
    }
}

GmailImportResult import_gmail_filtered(const GoogleApi& api, const std::string& filter_query, int max_emails,
                                        const std::atomic<bool>* cancelled) {
    const std::vector<std::string> ids = search_messages(api, filter_query, max_emails);
    // A failed search also ends here, so this result has no error text and looks the same as no
    // matches.
    if (ids.empty()) return {};
    support::log_line("  [Gmail Importer] Fetching details for " + std::to_string(ids.size()) +
                      " messages...");
    std::string text;
    int count = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Checked before each fetch, the first included; a request already running is not
        // interrupted. Cancellation is reported through the error field.
        if (cancelled && cancelled->load()) return {{}, 0, "cancelled"};
        // Counts messages tried, not kept: 25 ids give lines at 10 and 20.
        if (i > 0 && i % PROGRESS_EVERY == 0) support::log_line("  ...fetched " + std::to_string(i) + "...");
        std::string error;
        std::string record = get_message_content(api, ids[i], &error);
        // Must come before the empty check: a failed read also returns an empty record and would
        // otherwise pass for a short message.
        if (!error.empty()) return {{}, 0, error};
        if (record.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += record;
        ++count;
    }
    support::log_line("  [Gmail Importer] Finished. Fetched and parsed " + std::to_string(count) +
                      " emails.");
    return {std::move(text), count, {}};
}

}  // namespace connectors
