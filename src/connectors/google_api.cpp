/*
 * Signs in and sends the authorised GET requests behind the Drive and Gmail operations.
 * build_google_service obtains a token and settles the base address, and the GoogleService it
 * returns holds both unchanged for its lifetime. get_json builds on get, adding the status check,
 * parsing and logging. Reply failures are worded by failure, which passes them through redact
 * before they reach a log or caller.
 */
#include "connectors/google_api.h"

#include "support/log.h"
#include "support/text.h"

#include <exception>

namespace connectors {

namespace http = support::http;

http::Response GoogleService::get(const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& query,
                                  long timeout_ms) const {
    http::Request request;
    // The path is appended as it stands, so callers must encode ids they put in it. The first pair
    // follows "?" and later ones "&", as in "?q=x&maxResults=50".
    request.url = base + path;
    char separator = '?';
    for (const auto& [name, value] : query) {
        request.url += separator;
        request.url += http::url_encode(name) + "=" + http::url_encode(value);
        separator = '&';
    }
    request.headers = {{"Authorization", "Bearer " + token}};
    request.connect_timeout_ms = connect_timeout_ms;
    request.total_timeout_ms = timeout_ms;
    return http::perform(request);
}

std::string GoogleService::redact(std::string text) const {
    // An empty token leaves nothing to search for; build_google_service never makes such a client.
    if (token.empty()) return text;
    return support::text::replace_all(text, token, "[redacted]");
}

std::string GoogleService::failure(const http::Response& response) const {
    return redact(response.describe());
}

std::optional<support::json> GoogleService::get_json(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& query, long timeout_ms,
    const char* tag) const {
    const http::Response reply = get(path, query, timeout_ms);
    if (!reply.ok()) {
        support::log_line(std::string(tag) + " An error occurred: " + failure(reply));
        return std::nullopt;
    }
    std::string error;
    std::optional<support::json> parsed = support::parse_json(reply.body, &error);
    if (!parsed) support::log_line(std::string(tag) + " An error occurred: " + redact(error));
    return parsed;
}

std::optional<GoogleService> build_google_service(const GoogleApi& api, const char* env_name,
                                                  std::string_view default_host, const char* tag) {
    // Calling an unset function would throw and be logged below as an error; here it counts
    // quietly as offline.
    if (!api.sign_in) return std::nullopt;
    try {
        const std::shared_ptr<orvex::genai::AccessTokenSource> credentials = api.sign_in();
        if (!credentials) return std::nullopt;
        std::string error;
        const std::optional<std::string> token = credentials->access_token(&error);
        if (!token || token->empty()) {
            support::log_line(std::string(tag) +
                              " Error building service: " + (error.empty() ? "no access token" : error));
            return std::nullopt;
        }
        // An explicit base_url wins over the environment setting and the default host. Paths begin
        // with "/", so a trailing slash left on the base would be doubled.
        const std::string base = http::strip_trailing_slash(
            api.base_url.empty() ? http::env_url(env_name, default_host) : api.base_url);
        return GoogleService(base, *token, api.connect_timeout_ms);
    } catch (const std::exception& e) {
        support::log_line(std::string(tag) + " Error building service: " + e.what());
        return std::nullopt;
    }
}

}  // namespace connectors
