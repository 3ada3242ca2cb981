/*
 * Drives the Google sign-in code over loopback sockets: reuse of a stored token, refresh, the
 * browser consent flow, the credentials object and the connection probe. The fixture points the
 * configuration at a temporary directory and writes a client-secrets file whose token_uri leads to
 * a fake HTTP server. A typical test writes a token file, scripts the server's replies, calls
 * authenticate() with options that carry the fake prompter, browser and probe target, and then
 * inspects what each of them recorded. The fake browser answers from its own thread, so that
 * thread has to be joined before its visits are read or the fixture is destroyed.
 */
#include "core/online/auth_manager.h"
#include "core/settings/config.h"
#include "fakes/fake_http_server.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "support/base64.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using auth_manager::Clock;
using auth_manager::GoogleCredentials;
using fakes::Reply;
using fakes::ScriptedPrompter;
using support::json;
using testkit::read_text;
using testkit::write_text;

namespace {

const std::string CLIENT_ID = "test-client.apps.googleusercontent.com";
const std::string CLIENT_SECRET = "GOCSPX-test-client-secret";
const std::string STORED_ACCESS = "ya29.stored-access-token";
const std::string STORED_REFRESH = "1//stored-refresh-token";
const std::string NEW_ACCESS = "ya29.fresh-access-token";
const std::string NEW_REFRESH = "1//fresh-refresh-token";
const std::string AUTH_CODE = "4/0Afake-authorisation-code";
// Compared for equality with the body the local redirect server sends, so a change to that page's
// wording has to be made here as well.
const std::string SUCCESS_PAGE =
    "Authentication successful! You may now close this tab and return to Velmora.";
// The order matters: the tests compare the stored scopes as a list and the requested ones as this
// list joined with spaces.
const std::vector<std::string> SCOPES = {"https://www.googleapis.com/auth/cloud-platform",
                                         "https://www.googleapis.com/auth/gmail.readonly",
                                         "https://www.googleapis.com/auth/drive.readonly"};

// Splits on '&' and '=' before decoding, so an encoded separator inside a value survives:
// "a=1%262&b" gives a = "1&2" and b = "". When a name occurs twice, the later value overwrites the
// earlier one.
std::map<std::string, std::string> decode_form(std::string_view text) {
    std::map<std::string, std::string> out;
    for (const auto& pair : support::text::split(text, "&")) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        out[support::http::url_decode(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : support::http::url_decode(pair.substr(eq + 1));
    }
    return out;
}

// An address without '?' gives an empty map rather than an error, so a missing parameter shows up
// in the tests as an empty string.
std::map<std::string, std::string> query_of(const std::string& url) {
    auto q = url.find('?');
    return q == std::string::npos ? std::map<std::string, std::string>{} : decode_form(url.substr(q + 1));
}

// Keeps only the permission bits, so a regular file's 0100600 becomes 0600. A failed stat gives 0,
// so a missing file cannot pass for an owner-only one.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Without the refresh argument the refresh_token key is absent, not empty. That is the reply after
// which the client has to keep the refresh token it already holds.
json token_reply(const std::string& access, std::optional<std::string> refresh = std::nullopt) {
    json reply = {{"access_token", access}, {"expires_in", 3599}};
    if (refresh) reply["refresh_token"] = *refresh;
    reply["scope"] = support::text::join(SCOPES, " ");
    reply["token_type"] = "Bearer";
    return reply;
}

// Only the body of the refusal; the caller supplies the HTTP status, 400 in the tests that use it.
json invalid_grant() {
    return {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}};
}

// A listening socket that counts the connections made to it (the probe's target).
class ProbeListener {
  public:
    // Port 0, left by the zeroed address, makes the kernel pick a free port, and getsockname reads
    // it back. If a step fails, port() stays 0. The socket is non-blocking so that connections()
    // can run out of clients without waiting for another.
    ProbeListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            listening_port = ntohs(address.sin_port);
    }
    ~ProbeListener() { ::close(fd); }
    int port() const { return listening_port; }
    // Takes whatever is queued, then returns the total since construction, not the number since
    // the last call. The kernel completes connections while the backlog has room, so a probe
    // succeeds before anything is accepted here and the test can count afterwards.
    int connections() {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
            ::close(c);
            ++accepted;
        }
        return accepted;
    }

  private:
    int fd = -1;
    int listening_port = 0;
    int accepted = 0;
};

int port_of(const std::string& base_url) {
    return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

// Plays the browser: after the sign-in address is "opened" it sends the consent
// page's redirect to the local server from a thread of its own.
class FakeBrowser {
  public:
    // Consent sends one good redirect, ForeignAnswersFirst sends three bad ones before it, and
    // Deny reports access_denied. Broken says the browser could not be opened and sends nothing,
    // so the flow is left without an answer.
    enum class Mode { Consent, ForeignAnswersFirst, Deny, Broken };

    struct Visit {
        std::string target;
        int status = 0;
        std::string body;
    };

    // Read when an address is opened, not when opener() is called, so a test may set it before or
    // after building its options. It is written without the lock, so it must be set before the
    // sign-in starts.
    Mode mode = Mode::Consent;

    // The returned function captures this object by pointer, so the FakeBrowser has to outlive
    // every options value built from it.
    auth_manager::BrowserOpener opener() {
        return [this](const std::string& url) {
            std::lock_guard lock(mutex);
            // Recorded before the Broken check, so opened() also counts attempts that were
            // reported as failed.
            urls.push_back(url);
            if (mode == Mode::Broken) return false;
            auto query = query_of(url);
            std::string base = query["redirect_uri"];
            // query_of() has already decoded the state, and the fake code contains a '/', so both
            // are encoded again before they go into a new address.
            std::string state = support::http::url_encode(query["state"]);
            std::string code = support::http::url_encode(AUTH_CODE);
            std::vector<std::string> targets;
            // In turn: a state with one extra character, no state at all, and the right state on
            // the wrong path. The redirect address ends in '/', so appending "elsewhere" yields a
            // different path on the same server.
            if (mode == Mode::ForeignAnswersFirst) {
                targets.push_back(base + "?state=" + state + "x&code=" + code);
                targets.push_back(base + "?code=" + code);
                targets.push_back(base + "elsewhere?state=" + state + "&code=" + code);
            }
            if (mode == Mode::Deny) {
                targets.push_back(base + "?error=access_denied&state=" + state);
            } else {
                targets.push_back(base + "?state=" + state + "&code=" + code +
                                  "&scope=" + support::http::url_encode(query["scope"]));
            }
            // The targets are captured by value because the local vector is gone once the opener
            // returns. One thread sends them in sequence, which puts the visits in the order of
            // the targets, with the genuine answer last.
            threads.emplace_back([this, targets] {
                for (const auto& target : targets) {
                    support::http::Request request;
                    request.url = target;
                    // Bounds each request, and with it the time join() can spend waiting for a
                    // redirect that gets no answer.
                    request.total_timeout_ms = 5000;
                    auto response = support::http::perform(request);
                    // Taken only after the response has arrived, so opened() is not held up while
                    // a request is in flight.
                    std::lock_guard lock(mutex);
                    visits.push_back({target, response.status, response.body});
                }
            });
            return true;
        };
    }

    // Moves the threads out under the lock and joins them after releasing it. Each thread needs
    // the same mutex to record its visit, so joining while holding it would deadlock. A second
    // call finds an empty list and returns at once.
    void join() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            running.swap(threads);
        }
        for (auto& t : running) t.join();
    }
    // Does not wait for the threads, because the address is recorded before the opener returns.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex);
        return urls;
    }
    std::vector<Visit> visited() {
        // Joining first makes the list complete. It has to happen before the lock is taken, since
        // join() locks the same non-recursive mutex.
        join();
        std::lock_guard lock(mutex);
        return visits;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<Visit> visits;
    std::vector<std::thread> threads;
};

// Gives each test its own directory, token server, probe target, browser and prompter, so the
// counts they report start from zero.
class AuthTest : public ::testing::Test {
  protected:
    // The reset comes first so that settings from an earlier test do not leak in. The server is
    // started before write_secrets(), which copies the server's address into the file.
    void SetUp() override {
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        ASSERT_TRUE(token_server.start());
        secrets_file = dir / "client_secret.json";
        write_secrets("installed");
        config::CREDENTIALS_FILE.set(secrets_file.string());
        token_file = dir / "token.json";
        // Tests write token_file directly and expect authenticate() to find it, so the configured
        // default has to resolve to this same path.
        ASSERT_EQ(config::TOKEN_FILE.get(), token_file.string());
    }
    // Waits for the browser threads before the server and the members go away: destroying a
    // std::thread that is still joinable ends the whole process.
    void TearDown() override {
        browser.join();
        token_server.stop();
        config::reset_for_tests();
    }

    // The kind becomes the outer key of the file, "installed" or "web"; the web form is used to
    // provoke a refusal. FakeBrowser only reads the query of the auth_uri address and does not
    // connect to it.
    void write_secrets(const std::string& kind) {
        json client = {{"client_id", CLIENT_ID},
                       {"project_id", "test-project"},
                       {"auth_uri", "http://127.0.0.1:9/o/oauth2/auth"},
                       {"token_uri", token_uri()},
                       {"client_secret", CLIENT_SECRET},
                       {"redirect_uris", {"http://localhost"}}};
        write_text(secrets_file, json{{kind, client}}.dump());
    }

    std::string token_uri() const { return token_server.base_url() + "/token"; }

    // A negative duration gives a token that has already expired. Without a refresh token the key
    // is left out of the file altogether.
    void write_token(std::chrono::seconds expires_from_now, bool with_refresh = true) {
        json token = {{"token", STORED_ACCESS}};
        if (with_refresh) token["refresh_token"] = STORED_REFRESH;
        token["token_uri"] = token_uri();
        token["client_id"] = CLIENT_ID;
        token["client_secret"] = CLIENT_SECRET;
        token["scopes"] = SCOPES;
        token["expiry"] = auth_manager::format_expiry(Clock::now() + expires_from_now);
        write_text(token_file, support::dump_json(token));
    }

    auth_manager::AuthOptions options(bool online) {
        auth_manager::AuthOptions o;
        o.prompter = prompter;
        o.open_browser = browser.opener();
        o.probe.host = "127.0.0.1";
        // Offline mode changes only the probe's target. The token server stays reachable, which is
        // why a sign-in forced after a failed probe can still complete.
        o.probe.port = online ? probe.port() : port_of(fakes::unreachable_base_url());
        // An upper bound for the wait on the redirect. A test in which no redirect will come
        // should shorten it, as the flow failure test does.
        o.browser_timeout = std::chrono::seconds(20);
        o.token_request_timeout_ms = 5000;
        return o;
    }

    // Decodes the body of each token request, so a test can tell a refresh from a code exchange by
    // grant_type and check how many were made.
    std::vector<std::map<std::string, std::string>> token_forms() const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : token_server.requests_to("POST", "/token")) out.push_back(decode_form(r.body));
        return out;
    }

    // No token, refresh token, client secret, code or PKCE verifier in any line.
    void expect_no_secrets_logged() {
        // The verifier is made up at run time, so it cannot be a constant like the others; it is
        // recovered from the forms the token server received. Refresh requests have none and are
        // passed over.
        std::vector<std::string> secrets = {CLIENT_SECRET, STORED_ACCESS, STORED_REFRESH,
                                            NEW_ACCESS,    NEW_REFRESH,   AUTH_CODE};
        for (const auto& form : token_forms())
            if (form.count("code_verifier")) secrets.push_back(form.at("code_verifier"));
        for (const auto& line : log.lines())
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    testkit::TempDir tmp{"velmora_auth_test_"};
    // A reference into tmp, which therefore has to be declared before it.
    const fs::path& dir = tmp.path();
    fs::path secrets_file;
    fs::path token_file;
    fakes::FakeHttpServer token_server;
    ProbeListener probe;
    FakeBrowser browser;
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    support::LogCapture log;
};

// ---- stored credentials -------------------------------------------------------------

TEST_F(AuthTest, ValidStoredTokenIsReturnedWithoutProbeOrWrite) {
    write_token(std::chrono::hours(1));
    // The file is compared as text, so even a rewrite with equal values in another layout or order
    // would fail the test.
    std::string before = read_text(token_file);

    auto credentials = auth_manager::authenticate(options(/*online=*/true));

    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->fields().token, STORED_ACCESS);
    EXPECT_EQ(credentials->fields().scopes, SCOPES);
    // No connection at all shows that the token was accepted before any probe, not merely that the
    // probe's result was ignored.
    EXPECT_EQ(probe.connections(), 0);
    EXPECT_EQ(token_server.request_count(), 0u);
    EXPECT_EQ(read_text(token_file), before);
    EXPECT_EQ(prompter->count(), 0u);
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AuthTest, ExpiredTokenIsRefreshedOnlineAndRewrittenOwnerOnly) {
    write_token(-std::chrono::hours(1));
    // Loosened on purpose: the 0600 check further down then shows that the rewrite tightened the
    // mode instead of inheriting it.
    fs::permissions(token_file, fs::perms(0644));
    token_server.script("POST", "/token", Reply::json(token_reply(NEW_ACCESS)));

    auto credentials = auth_manager::authenticate(options(true));

    ASSERT_TRUE(credentials);
    EXPECT_EQ(probe.connections(), 1);
    auto forms = token_forms();
    // An ASSERT because forms[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0]["grant_type"], "refresh_token");
    EXPECT_EQ(forms[0]["refresh_token"], STORED_REFRESH);
    EXPECT_EQ(forms[0]["client_id"], CLIENT_ID);
    EXPECT_EQ(forms[0]["client_secret"], CLIENT_SECRET);
    EXPECT_EQ(forms[0]["scope"], support::text::join(SCOPES, " "));

    EXPECT_TRUE(credentials->valid());
    EXPECT_EQ(credentials->fields().token, NEW_ACCESS);
    EXPECT_EQ(credentials->fields().refresh_token, STORED_REFRESH);  // kept: the reply has none
    json stored = *support::parse_json(read_text(token_file));
    EXPECT_EQ(stored["token"], NEW_ACCESS);
    EXPECT_EQ(stored["refresh_token"], STORED_REFRESH);
    EXPECT_EQ(mode_of(token_file), 0600u);
    EXPECT_EQ(prompter->count(), 0u);
    expect_no_secrets_logged();
}

TEST_F(AuthTest, ExpiredTokenOfflineSkipsRefreshWithoutDialog) {
    write_token(-std::chrono::hours(1));

    // The refresh token makes the difference here: with no stored token, being offline leads to
    // the skip question instead.
    EXPECT_FALSE(auth_manager::authenticate(options(/*online=*/false)));

    EXPECT_TRUE(log.contains("[Auth] Offline mode detected. Skipping Google token refresh."));
    EXPECT_EQ(prompter->count(), 0u);
    EXPECT_EQ(token_server.request_count(), 0u);
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AuthTest, RevokedRefreshFallsBackToBrowserSignIn) {
    write_token(-std::chrono::hours(1));
    // The replies are used in order: the 400 answers the refresh, and the second answers the code
    // exchange that follows the browser sign-in. The two grant types checked below confirm that
    // sequence.
    token_server.script(
        "POST", "/token",
        {Reply::json(invalid_grant(), 400), Reply::json(token_reply(NEW_ACCESS, NEW_REFRESH))});

    auto credentials = auth_manager::authenticate(options(true));

    ASSERT_TRUE(credentials);
    EXPECT_TRUE(log.contains(
        "[Auth] Token refresh failed: 400 Bad Request. invalid_grant: Token has been expired or revoked."));
    auto forms = token_forms();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0]["grant_type"], "refresh_token");
    EXPECT_EQ(forms[1]["grant_type"], "authorization_code");
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(credentials->fields().refresh_token, NEW_REFRESH);
    EXPECT_EQ((*support::parse_json(read_text(token_file)))["token"], NEW_ACCESS);
    expect_no_secrets_logged();
}

// Such a token would make every cloud call fail, so it is treated as absent.
TEST_F(AuthTest, ExpiredTokenWithoutRefreshTokenCountsAsNone) {
    write_token(-std::chrono::hours(1), /*with_refresh=*/false);
    token_server.script("POST", "/token", Reply::json(token_reply(NEW_ACCESS, NEW_REFRESH)));

    auto credentials = auth_manager::authenticate(options(true));

    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->fields().token, NEW_ACCESS);
    EXPECT_EQ(browser.opened().size(), 1u);

    // Offline with no client-secrets file: offline mode, not the dead token.
    browser.join();
    // The sign-in above has replaced the token file with a fresh one, so the expired token has to
    // be written again.
    write_token(-std::chrono::hours(1), false);
    config::CREDENTIALS_FILE.set("");
    EXPECT_FALSE(auth_manager::authenticate(options(false)));
    EXPECT_TRUE(log.contains("[Auth] Starting in Offline Mode."));
}

TEST_F(AuthTest, TokenFileThatDoesNotLoadCountsAsNone) {
    // The cases are truncated JSON, an array instead of an object, a token of the wrong type and
    // an unreadable expiry. The truncated text contains the stored access token, so the final
    // check also catches a parse error that quotes the file in the log.
    for (const std::string& broken : {std::string("{\"token\": \"") + STORED_ACCESS, std::string("[1, 2]"),
                                      std::string("{\"token\": 5}"), std::string("{\"expiry\": \"soon\"}")}) {
        SCOPED_TRACE(broken);
        write_text(token_file, broken);
        config::CREDENTIALS_FILE.set("");
        EXPECT_FALSE(auth_manager::authenticate(options(true)));
        EXPECT_TRUE(log.contains("[Auth] Credentials file not found at: "));
        EXPECT_EQ(token_server.request_count(), 0u);
    }
    expect_no_secrets_logged();
}

// ---- without credentials ----------------------------------------------------------------

TEST_F(AuthTest, MissingClientSecretsFileMeansOfflineWithoutDialog) {
    for (const std::string& path : {std::string(), (dir / "absent.json").string()}) {
        SCOPED_TRACE(path);
        // Cleared in each pass because the complete list of lines is compared, so an extra line
        // fails as surely as a missing one.
        log.clear();
        config::CREDENTIALS_FILE.set(path);

        EXPECT_FALSE(auth_manager::authenticate(options(/*online=*/false)));

        EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Auth] Credentials file not found at: " + path,
                                                         "[Auth] Starting in Offline Mode."}));
    }
    EXPECT_EQ(prompter->count(), 0u);
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AuthTest, OfflineQuestionYesSkipsSignIn) {
    // True stands for Yes, which in this dialog means going on without a login.
    prompter->answer(true);

    EXPECT_FALSE(auth_manager::authenticate(options(/*online=*/false)));

    auto calls = prompter->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, ScriptedPrompter::Kind::Question);
    EXPECT_EQ(calls[0].title, "Offline / Auth Error");
    EXPECT_EQ(calls[0].message,
              "No internet connection to Google Auth servers detected.\n\n"
              "Skip Google Login and continue in Local/Offline Mode (Ollama)?\n\n"
              "(Select 'No' to force a login attempt anyway)");
    EXPECT_TRUE(log.contains("[Auth] User chose to skip authentication."));
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_FALSE(fs::exists(token_file));
}

TEST_F(AuthTest, OfflineQuestionNoForcesSignIn) {
    // False stands for No, so the login is attempted although the probe failed.
    prompter->answer(false);
    token_server.script("POST", "/token", Reply::json(token_reply(NEW_ACCESS, NEW_REFRESH)));

    auto credentials = auth_manager::authenticate(options(false));

    ASSERT_TRUE(credentials);
    EXPECT_EQ(prompter->calls_of(ScriptedPrompter::Kind::Question).size(), 1u);
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_TRUE(fs::exists(token_file));
}

// ---- browser sign-in ----------------------------------------------------------------------

TEST_F(AuthTest, BrowserSignInRefusesForeignAnswersAndStoresToken) {
    browser.mode = FakeBrowser::Mode::ForeignAnswersFirst;
    token_server.script("POST", "/token", Reply::json(token_reply(NEW_ACCESS, NEW_REFRESH)));

    auto credentials = auth_manager::authenticate(options(true));
    ASSERT_TRUE(credentials);

    // The authorisation request.
    ASSERT_EQ(browser.opened().size(), 1u);
    std::string url = browser.opened()[0];
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(url.rfind("http://127.0.0.1:9/o/oauth2/auth?", 0), 0u) << url;
    auto query = query_of(url);
    EXPECT_EQ(query["response_type"], "code");
    EXPECT_EQ(query["client_id"], CLIENT_ID);
    EXPECT_EQ(query["scope"], support::text::join(SCOPES, " "));
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_EQ(query["access_type"], "offline");
    EXPECT_GE(query["state"].size(), 22u);
    std::string redirect_uri = query["redirect_uri"];
    EXPECT_EQ(redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(redirect_uri.back(), '/');

    // Wrong state, no state and a foreign path are refused; the flow waits on.
    auto visits = browser.visited();
    // Three foreign answers plus the genuine one. visited() has joined the browser thread, so the
    // count is final, and the ASSERT guards the indexing below.
    ASSERT_EQ(visits.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(visits[i].status, 400) << visits[i].target;
    EXPECT_EQ(visits[3].status, 200);
    EXPECT_EQ(visits[3].body, SUCCESS_PAGE);

    // The code exchange, with the PKCE verifier that matches the challenge.
    auto forms = token_forms();
    ASSERT_EQ(forms.size(), 1u);
    auto& form = forms[0];
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code"], AUTH_CODE);
    // OAuth requires the exchange to repeat the redirect address of the authorisation request,
    // including the port chosen for this run.
    EXPECT_EQ(form["redirect_uri"], redirect_uri);
    EXPECT_EQ(form["client_id"], CLIENT_ID);
    EXPECT_EQ(form["client_secret"], CLIENT_SECRET);
    std::string verifier = form["code_verifier"];
    // These length limits and the character set below are what PKCE allows for a verifier.
    EXPECT_GE(verifier.size(), 43u);
    EXPECT_LE(verifier.size(), 128u);
    EXPECT_EQ(
        verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
        std::string::npos);
    // The S256 challenge is the base64url form of the raw 32-byte digest of the verifier text, not
    // of its hexadecimal form.
    EXPECT_EQ(query["code_challenge"], support::base64url_encode(support::sha256_raw(verifier)));

    // The token file: Google's authorised-user form, owner-only.
    EXPECT_EQ(mode_of(token_file), 0600u);
    json stored = *support::parse_json(read_text(token_file));
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    // Checks the order as well as the names, so the JSON type has to keep insertion order; a
    // sorted one would put "account" first.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"token", "refresh_token", "token_uri", "client_id", "client_secret",
                                        "scopes", "universe_domain", "account", "expiry"}));
    EXPECT_EQ(stored["token"], NEW_ACCESS);
    EXPECT_EQ(stored["refresh_token"], NEW_REFRESH);
    EXPECT_EQ(stored["token_uri"], token_uri());
    EXPECT_EQ(stored["client_secret"], CLIENT_SECRET);
    EXPECT_EQ(stored["scopes"], json(SCOPES));
    auto expiry = auth_manager::parse_expiry(stored["expiry"].get<std::string>());
    ASSERT_TRUE(expiry);
    // The reply grants 3599 seconds, close to an hour. Half an hour leaves room for a slow run and
    // still rules out an expiry that ignored expires_in.
    EXPECT_GT(*expiry, Clock::now() + std::chrono::minutes(30));
    EXPECT_EQ(stored["expiry"].get<std::string>().back(), 'Z');

    // What was stored loads back as valid credentials.
    auto reloaded = GoogleCredentials::from_authorized_user_info(stored, SCOPES);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->valid());
    expect_no_secrets_logged();
}

// One way for the sign-in to fail, with the text expected in the error dialog. An empty
// log_fragment means that no further log line is checked.
struct FlowFailure {
    const char* name;
    FakeBrowser::Mode browser;
    bool web_client;
    bool exchange_refused;
    const char* detail;  // in the error
    const char* log_fragment;
};

class AuthFlowFailureTest : public AuthTest, public ::testing::WithParamInterface<FlowFailure> {};

// Whatever the cause, the outcome has to be the same: no credentials, exactly one error dialog,
// the same detail in dialog and log, and no token file.
TEST_P(AuthFlowFailureTest, EndsInOfflineModeWithAuthFailedMessage) {
    const FlowFailure& c = GetParam();
    browser.mode = c.browser;
    if (c.web_client) write_secrets("web");
    if (c.exchange_refused) token_server.script("POST", "/token", Reply::json(invalid_grant(), 400));
    auto o = options(true);
    // No redirect will come in this mode, so the test has to sit out the timeout; 300 ms replaces
    // the 20 s from options().
    if (c.browser == FakeBrowser::Mode::Broken) o.browser_timeout = std::chrono::milliseconds(300);

    EXPECT_FALSE(auth_manager::authenticate(o));

    auto errors = prompter->calls_of(ScriptedPrompter::Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Auth Failed");
    const std::string prefix = "Google Authentication failed.\nStarting in Local/Offline Mode.\n\nDetails: ";
    EXPECT_EQ(errors[0].message.rfind(prefix, 0), 0u) << errors[0].message;
    EXPECT_NE(errors[0].message.find(c.detail), std::string::npos) << errors[0].message;
    // The text after the fixed prefix is looked up in the log, which ties the two messages
    // together without spelling out each detail in full.
    EXPECT_TRUE(log.contains("[Auth] Auth Flow Failed: " + errors[0].message.substr(prefix.size())));
    if (*c.log_fragment) {
        EXPECT_TRUE(log.contains(c.log_fragment));
    }
    EXPECT_FALSE(fs::exists(token_file));
    for (const auto& secret : {CLIENT_SECRET, AUTH_CODE})
        EXPECT_EQ(errors[0].message.find(secret), std::string::npos);
    expect_no_secrets_logged();
}

// The generator at the end turns each name into part of the test's name, so names must be unique
// and hold only letters, digits or underscores. The logged address is matched only up to '?',
// because the query differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFlowFailureTest,
    ::testing::Values(
        FlowFailure{"ExchangeRefused", FakeBrowser::Mode::Consent, false, true, "invalid_grant", ""},
        FlowFailure{"ConsentDenied", FakeBrowser::Mode::Deny, false, false, "access_denied", ""},
        FlowFailure{"NoBrowserAnswer", FakeBrowser::Mode::Broken, false, false, "Timed out",
                    "Please visit this URL to authorize this application: http://127.0.0.1:9/o/oauth2/auth?"},
        FlowFailure{"WebClient", FakeBrowser::Mode::Consent, true, false, "web client", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthTest, CancelledSignInStopsWaiting) {
    // With no redirect coming, only the cancellation or the 20 s timeout can end the wait, and the
    // exact error text shows which one did.
    browser.mode = FakeBrowser::Mode::Broken;
    auto o = options(true);
    o.cancelled = [] { return true; };
    std::string error;
    auto secrets = auth_manager::load_client_secrets(secrets_file.string(), &error);
    ASSERT_TRUE(secrets) << error;

    EXPECT_FALSE(auth_manager::run_installed_app_flow(*secrets, SCOPES, o, &error));
    EXPECT_EQ(error, "The sign-in was cancelled.");
}

TEST_F(AuthTest, PlainHttpEndpointsOutsideThisMachineAreRefused) {
    auth_manager::ClientSecrets secrets{CLIENT_ID, CLIENT_SECRET, "http://accounts.example.com/auth",
                                        token_uri()};
    std::string error;
    EXPECT_FALSE(auth_manager::run_installed_app_flow(secrets, SCOPES, options(true), &error));
    EXPECT_NE(error.find("https"), std::string::npos);
    // The refusal has to come before the browser is opened, so that no sign-in request leaves over
    // plain HTTP.
    EXPECT_TRUE(browser.opened().empty());
}

// ---- GoogleCredentials ------------------------------------------------------------------

TEST_F(AuthTest, AccessTokenRefreshesOnceForConcurrentCallers) {
    GoogleCredentials::Fields f;
    f.token = STORED_ACCESS;
    f.refresh_token = STORED_REFRESH;
    f.token_uri = token_uri();
    f.client_id = CLIENT_ID;
    f.client_secret = CLIENT_SECRET;
    f.scopes = SCOPES;
    f.expiry = Clock::now() + std::chrono::seconds(200);  // inside the 225 s margin
    auto credentials = std::make_shared<GoogleCredentials>(f, token_file.string());
    ASSERT_TRUE(credentials->expired());
    Reply reply = Reply::json(token_reply(NEW_ACCESS));
    // Keeps the first refresh in flight while the other callers arrive. With an instant reply they
    // might find the new token already in place, and the test would not exercise the contention.
    reply.delay_ms = 200;
    token_server.script("POST", "/token", reply);

    // Sized up front because the threads hold references to its elements, which a reallocation
    // would invalidate.
    std::vector<std::string> tokens(4);
    std::vector<std::thread> callers;
    for (auto& token : tokens)
        callers.emplace_back([&credentials, &token] {
            std::string error;
            // A failure is stored in place of the token, so the comparison below prints its cause.
            token = credentials->access_token(&error).value_or("failed: " + error);
        });
    for (auto& t : callers) t.join();

    for (const auto& token : tokens) EXPECT_EQ(token, NEW_ACCESS);
    // Four callers but one request: those that waited have to use the token the first one fetched
    // instead of refreshing again.
    EXPECT_EQ(token_server.request_count(), 1u);
    EXPECT_EQ((*support::parse_json(read_text(token_file)))["token"], NEW_ACCESS);
    EXPECT_EQ(mode_of(token_file), 0600u);

    // Valid now: no further request.
    std::string error;
    EXPECT_EQ(credentials->access_token(&error), NEW_ACCESS);
    EXPECT_EQ(token_server.request_count(), 1u);
}

TEST_F(AuthTest, AccessTokenFailureNamesNoSecret) {
    GoogleCredentials::Fields f;
    f.token = STORED_ACCESS;
    f.refresh_token = STORED_REFRESH;
    f.token_uri = token_uri();
    f.client_id = CLIENT_ID;
    f.client_secret = CLIENT_SECRET;
    f.expiry = Clock::now() - std::chrono::hours(1);
    GoogleCredentials credentials(f, token_file.string());
    // An endpoint that echoes what it was sent.
    token_server.script(
        "POST", "/token",
        Reply::json({{"error", "invalid_client"},
                     {"error_description", "unknown secret " + CLIENT_SECRET + " for " + STORED_REFRESH}},
                    401));

    std::string error;
    EXPECT_FALSE(credentials.access_token(&error));
    EXPECT_NE(error.find("401"), std::string::npos) << error;
    EXPECT_NE(error.find("invalid_client"), std::string::npos) << error;
    EXPECT_EQ(error.find(CLIENT_SECRET), std::string::npos) << error;
    EXPECT_EQ(error.find(STORED_REFRESH), std::string::npos) << error;
    // A failed refresh must not write anything, so no file appears at the path given to the
    // credentials.
    EXPECT_FALSE(fs::exists(token_file));

    // Nothing to refresh with.
    f.refresh_token.clear();
    GoogleCredentials dead(f);
    EXPECT_FALSE(dead.access_token(&error));
    EXPECT_NE(error.find("sign in again"), std::string::npos);
    // Still the one request from above: without a refresh token the call fails before it contacts
    // the server.
    EXPECT_EQ(token_server.request_count(), 1u);
}

TEST(GoogleCredentialsTest, ReadsTheAuthorizedUserForm) {
    // Leaves out token_uri to reach the default, and gives the scopes as one space-separated
    // string, which has to be split into a list.
    json info = {{"token", "t"},
                 {"refresh_token", "r"},
                 {"client_id", "c"},
                 {"client_secret", "s"},
                 {"scopes", "a b"},
                 {"quota_project_id", "q"},
                 {"expiry", "2099-06-01T12:34:56.789012Z"}};
    auto credentials = GoogleCredentials::from_authorized_user_info(info, {});
    ASSERT_TRUE(credentials);
    auto f = credentials->fields();
    EXPECT_EQ(f.token_uri, auth_manager::DEFAULT_TOKEN_URI);
    EXPECT_EQ(f.scopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(credentials->valid());
    // The fraction is dropped on reading; unknown keys are kept after the known ones.
    json out = credentials->to_json();
    EXPECT_EQ(out["expiry"], "2099-06-01T12:34:56Z");
    EXPECT_EQ(out["quota_project_id"], "q");
    EXPECT_EQ(out.begin().key(), "token");
    EXPECT_EQ((--out.end()).key(), "quota_project_id");

    // Given scopes replace the file's; a missing expiry means expired.
    info.erase("expiry");
    credentials = GoogleCredentials::from_authorized_user_info(info, {"x"});
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->fields().scopes, std::vector<std::string>{"x"});
    EXPECT_TRUE(credentials->expired());
    EXPECT_TRUE(credentials->can_refresh());

    // In turn: not an object, a numeric token, a numeric scope, month 13, and a date without a
    // time. Each has to be refused with a reason, not replaced by a default.
    for (const json& bad : {json::array(), json{{"token", 1}}, json{{"scopes", {1}}},
                            json{{"expiry", "2099-13-01T00:00:00Z"}}, json{{"expiry", "2099-06-01"}}}) {
        std::string error;
        EXPECT_FALSE(GoogleCredentials::from_authorized_user_info(bad, {}, &error)) << bad.dump();
        EXPECT_FALSE(error.empty());
    }
}

TEST(GoogleCredentialsTest, ExpiryTextAndMargin) {
    auto when = auth_manager::parse_expiry("2025-06-01T12:34:56Z");
    ASSERT_TRUE(when);
    EXPECT_EQ(auth_manager::format_expiry(*when), "2025-06-01T12:34:56Z");
    // A fraction is written with six digits, and left out entirely when it is zero, as in the
    // check before.
    EXPECT_EQ(auth_manager::format_expiry(*when + std::chrono::microseconds(789012)),
              "2025-06-01T12:34:56.789012Z");

    GoogleCredentials::Fields f;
    f.token = "t";
    f.expiry = Clock::now() + std::chrono::seconds(200);
    // With the 225 s margin, 200 seconds left already counts as expired while 300 still counts as
    // valid.
    EXPECT_FALSE(GoogleCredentials(f).valid());
    f.expiry = Clock::now() + std::chrono::seconds(300);
    EXPECT_TRUE(GoogleCredentials(f).valid());
    f.expiry.reset();  // no expiry: never expires
    EXPECT_TRUE(GoogleCredentials(f).valid());
    f.token.clear();
    // An empty token is invalid even though the missing expiry would let it live forever.
    EXPECT_FALSE(GoogleCredentials(f).valid());
}

// ---- connection probe ---------------------------------------------------------------------

TEST(CheckConnectionTest, ProbesTheConfiguredHost) {
    ProbeListener listener;
    EXPECT_TRUE(auth_manager::check_connection({"127.0.0.1", listener.port()}));
    EXPECT_EQ(listener.connections(), 1);
    EXPECT_FALSE(auth_manager::check_connection({"127.0.0.1", port_of(fakes::unreachable_base_url())}));

    // The environment names the host (and port) when the options do not.
    setenv("VELMORA_PROBE_HOST", ("127.0.0.1:" + std::to_string(listener.port())).c_str(), 1);
    EXPECT_TRUE(auth_manager::check_connection());
    // The environment belongs to the whole process, so leaving this set would redirect probes in
    // later tests.
    unsetenv("VELMORA_PROBE_HOST");
    // A running total: one connection from the explicit target and one from the environment.
    EXPECT_EQ(listener.connections(), 2);
}

}  // namespace
