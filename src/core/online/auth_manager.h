#pragma once

#include "core/base/prompter.h"
#include "orvex_engine/agents/vertex_client.h"
#include "support/json_io.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Google sign-in: OAuth 2.0 for installed applications, the stored credentials
// in "token.json" (config::TOKEN_FILE) and the network probe that decides
// between signing in and offline mode.
namespace auth_manager {

using Clock = std::chrono::system_clock;

// Google's client libraries treat a token as expired this long before its expiry.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{225};
inline constexpr const char* DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* DEFAULT_PROBE_HOST = "oauth2.googleapis.com";
inline constexpr int DEFAULT_PROBE_PORT = 443;
inline constexpr long DEFAULT_TOKEN_REQUEST_TIMEOUT_MS = 30000;

// Process-wide lock of the token file: every read and write of it holds it, and
// nothing else is done while it is held.
std::mutex& token_file_mutex();

// Credentials in the authorised-user form of Google's client libraries. Thread-
// safe: access_token() refreshes an expired token (one refresh at a time; other
// callers wait for its outcome) and rewrites the token file it was bound to.
// Neither error texts nor log lines ever carry a token or the client secret.
class GoogleCredentials : public orvex::genai::AccessTokenSource {
  public:
    struct Fields {
        std::string token;  // access token
        std::string refresh_token;
        std::string token_uri = DEFAULT_TOKEN_URI;
        std::string client_id;
        std::string client_secret;
        std::vector<std::string> scopes;
        std::optional<Clock::time_point> expiry;  // none: the token does not expire
        std::optional<std::string> rapt_token;
        std::string universe_domain = "googleapis.com";
        std::string account;
        support::json extra = support::json::object();  // keys of the file this code does not know
    };

    explicit GoogleCredentials(Fields fields, std::string token_file = {});

    // Reads the token file's JSON. scopes, when not empty, replace the file's
    // (as the libraries do when given scopes). nullptr, with *error, when the
    // value is not an object, a known field has the wrong type or the expiry
    // does not parse. A missing expiry counts as already expired.
    static std::shared_ptr<GoogleCredentials> from_authorized_user_info(
        const support::json& info, const std::vector<std::string>& scopes, std::string* error = nullptr);

    // now >= expiry - EXPIRY_MARGIN.
    bool expired() const;
    // An access token that has not expired.
    bool valid() const;
    // Holds what a refresh needs: refresh token, client id and secret, token endpoint.
    bool can_refresh() const;

    // A copy of the fields (secrets included: for the token file and tests).
    Fields fields() const;

    // The token file's JSON: token, refresh_token, token_uri, client_id,
    // client_secret, scopes, rapt_token, universe_domain, account, expiry
    // ("YYYY-MM-DDTHH:MM:SS[.ffffff]Z", naive UTC), then the unknown keys;
    // empty values that the libraries leave out are left out.
    support::json to_json() const;

    // Asks the token endpoint for a new access token (whether or not the current
    // one has expired). False, with *error, when it cannot.
    bool refresh(std::string* error = nullptr);

    // Writes to_json() to the bound token file (owner-only, atomically, under
    // token_file_mutex()). False, with *error, on failure or when none is bound.
    bool save(std::string* error = nullptr) const;

    void set_token_file(std::string path);
    std::string token_file() const;
    void set_request_timeout_ms(long timeout_ms);

    // The access token, refreshed first when it has expired; a refreshed token is
    // written to the bound token file.
    std::optional<std::string> access_token(std::string* error) override;

  private:
    bool expired_locked(Clock::time_point now) const;
    bool refresh_now(bool only_when_needed, std::string* error, bool* refreshed);

    mutable std::mutex mutex;
    std::condition_variable refresh_done;
    bool refreshing = false;
    unsigned long long refresh_generation = 0;
    std::string last_refresh_error;
    Fields data;
    std::string token_file_path;
    long request_timeout_ms = DEFAULT_TOKEN_REQUEST_TIMEOUT_MS;
};

// Where check_connection() connects. An empty host takes VELMORA_PROBE_HOST from
// the environment ("host" or "host:port"), else DEFAULT_PROBE_HOST; port 0 takes
// the port of that text, else DEFAULT_PROBE_PORT.
struct ProbeOptions {
    std::string host;
    int port = 0;
    std::chrono::milliseconds timeout{3000};
    // When set, the wait for the connection ends as soon as it is (the program closes).
    const std::atomic<bool>* cancel = nullptr;
};

// Opens the system browser at the address; false when it could not.
using BrowserOpener = std::function<bool(const std::string& url)>;

struct AuthOptions {
    // Shows the offline question and the failure message. Without one the
    // question is answered "skip" (offline mode) and messages are only printed.
    std::shared_ptr<core::Prompter> prompter;
    // Without one (or when it fails) the sign-in address is printed instead.
    BrowserOpener open_browser;
    ProbeOptions probe;
    // How long the redirect server waits for the browser.
    std::chrono::milliseconds browser_timeout{std::chrono::minutes(5)};
    long token_request_timeout_ms = DEFAULT_TOKEN_REQUEST_TIMEOUT_MS;
    // Polled while waiting for the browser; true ends the sign-in (program closing).
    std::function<bool()> cancelled;
};

// The "installed" client of a client-secrets file.
struct ClientSecrets {
    std::string client_id;
    std::string client_secret;
    std::string auth_uri;
    std::string token_uri;
};

// std::nullopt, with *error, when the file cannot be read, is a "web" client or
// lacks client_id, client_secret, auth_uri or token_uri.
std::optional<ClientSecrets> load_client_secrets(const std::string& path, std::string* error = nullptr);

// True when a TCP connection to the probe host opens within the time-out; it is
// closed at once.
bool check_connection(const ProbeOptions& options = {});

// The browser sign-in: PKCE (S256) with a random state, a one-shot redirect
// server on 127.0.0.1 at a port the system picks, the code exchange. nullptr,
// with *error, on any failure (refusal, time-out, cancellation, bad reply).
std::shared_ptr<GoogleCredentials> run_installed_app_flow(const ClientSecrets& secrets,
                                                          const std::vector<std::string>& scopes,
                                                          const AuthOptions& options, std::string* error);

// Signs in: the stored credentials when valid, refreshed when expired and
// online, else the browser sign-in with CREDENTIALS_FILE (or offline mode as
// the rules say). nullptr means offline mode. Never throws.
std::shared_ptr<GoogleCredentials> authenticate(const AuthOptions& options = {});

// Text with every occurrence of the given secrets replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" and back (the fraction is dropped on reading).
std::string format_expiry(Clock::time_point when);
std::optional<Clock::time_point> parse_expiry(const std::string& text);

}  // namespace auth_manager
