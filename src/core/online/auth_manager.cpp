/*
 * Signs the user in to Google with OAuth and keeps the resulting tokens usable. authenticate()
 * tries the stored token file first, then a refresh, then a browser sign-in, and gives nullptr
 * when the program is to run offline. The browser sign-in listens on a loopback port, waits for
 * the redirect and trades its code at the token endpoint, through the same request helper that
 * refreshes use. A credentials object guards its fields with its own mutex and lets one refresh
 * run at a time, while a process-wide mutex guards the token file. Texts built from failed token
 * requests pass through redact() before they reach a log or a dialog.
 */
#include "core/online/auth_manager.h"

#include "core/settings/config.h"
#include "support/base64.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/log.h"
#include "support/text.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace auth_manager {

using support::json;
namespace http = support::http;

namespace {

const char* SUCCESS_PAGE = "Authentication successful! You may now close this tab and return to Velmora.";
// Sent with status 400 to every request the sign-in handler does not accept, those for other paths
// included.
const char* REFUSED_PAGE = "This sign-in answer was not expected; it has been ignored.";
// Yes means skip the login: authenticate_steps() returns without credentials on a yes and goes on
// to the browser sign-in on a no, so the wording and that test must change together.
const char* OFFLINE_QUESTION =
    "No internet connection to Google Auth servers detected.\n\n"
    "Skip Google Login and continue in Local/Offline Mode (Ollama)?\n\n"
    "(Select 'No' to force a login attempt anyway)";

// OAuth's scope parameter is one text with spaces between the scopes; split_scopes() is the way
// back for token files that store them so.
std::string join_scopes(const std::vector<std::string>& scopes) {
    return support::text::join(scopes, " ");
}

std::vector<std::string> split_scopes(const std::string& text) {
    return support::text::split_whitespace(text);
}

// Takes the IPv6 loopback address with and without brackets, in any letter case.
bool is_loopback_host(std::string host) {
    host = support::text::lower(host);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// https anywhere; plain http only on this machine, so secrets never cross a
// network unencrypted.
bool endpoint_allowed(const std::string& url, const char* what, std::string* error) {
    std::string lowered = support::text::lower(url);
    if (lowered.rfind("https://", 0) == 0 && lowered.size() > 8) return true;
    if (lowered.rfind("http://", 0) == 0) {
        std::string rest = lowered.substr(7);
        std::string authority = rest.substr(0, rest.find_first_of("/?#"));
        std::string host = authority;
        if (!host.empty() && host.front() == '[') {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        if (is_loopback_host(host)) return true;
    }
    return support::fail(error, std::string("The ") + what + " must be an https address: " + url);
}

// A short, secret-free account of a failed token-endpoint call.
std::string token_failure_text(const http::Response& response, const std::vector<std::string>& secrets) {
    // Without a transport there is no status or body to describe, so the transport's own error
    // text is the whole account.
    if (!response.transport_ok) return redact(response.error, secrets);
    std::string detail;
    if (auto body = support::parse_json(response.body); body && body->is_object()) {
        auto text_of = [&](const char* key) {
            auto it = body->find(key);
            return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // A JSON body with error "invalid_grant" and description "Bad Request" gives
        // "invalid_grant: Bad Request"; either one alone stands without the colon.
        detail = text_of("error");
        std::string description = text_of("error_description");
        if (!description.empty()) detail += (detail.empty() ? "" : ": ") + description;
    }
    // Reached when the body is not a JSON object or names no error: the start of the raw body is
    // shown instead, at most 300 characters.
    if (detail.empty()) detail = support::text::slice(support::text::strip(response.body), 0, 300);
    std::string reason = response.reason.empty() ? http::reason_phrase(response.status) : response.reason;
    return redact(std::to_string(response.status) + " " + reason + ". " + detail, secrets);
}

// A parsed success reply. post_token_request() hands one out only with a non-empty access token;
// an absent or empty refresh token is left unset, and so is the expiry when the reply gives no
// usable lifetime.
struct TokenReply {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<Clock::time_point> expiry;
};

// The lifetime in seconds, accepted as a whole number, a fraction (3599.9 gives 3599) or a text of
// digits alone ("3599"). Other values count as no lifetime rather than as an error.
std::optional<long long> expires_in_of(const json& body) {
    auto it = body.find("expires_in");
    if (it == body.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        if (!s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::atoll(s.c_str());
    }
    return std::nullopt;
}

// Shared by the code exchange and the refresh. Gives a reply, or nothing with the reason in error;
// the secrets passed in are used solely to clean the failure text.
std::optional<TokenReply> post_token_request(const std::string& token_uri,
                                             const std::vector<std::pair<std::string, std::string>>& form,
                                             long timeout_ms, const std::vector<std::string>& secrets,
                                             std::string* error) {
    // Checked before the form is put into a request, because the form carries the client secret
    // and the code or refresh token.
    if (!endpoint_allowed(token_uri, "token endpoint", error)) return std::nullopt;
    http::Request request;
    request.method = "POST";
    request.url = token_uri;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = http::form_encode(form);
    // Connecting may take 10 s at most, and no longer than the whole request: a limit of 30000 ms
    // gives 10000 here, one of 4000 gives 4000.
    request.connect_timeout_ms = std::min<long>(10000, timeout_ms);
    request.total_timeout_ms = timeout_ms;
    http::Response response = http::perform(request);
    if (!response.ok()) {
        if (error) *error = token_failure_text(response, secrets);
        return std::nullopt;
    }
    auto body = support::parse_json(response.body);
    if (!body || !body->is_object()) {
        if (error) *error = "The token endpoint's reply is not JSON.";
        return std::nullopt;
    }
    TokenReply reply;
    if (auto it = body->find("access_token"); it != body->end() && it->is_string())
        reply.access_token = it->get<std::string>();
    if (reply.access_token.empty()) {
        if (error) *error = "The token endpoint's reply holds no access token.";
        return std::nullopt;
    }
    if (auto it = body->find("refresh_token");
        it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        reply.refresh_token = it->get<std::string>();
    // The lifetime counts from the moment the reply is read. The time is cut to microseconds, the
    // finest step format_expiry() can write.
    if (auto seconds = expires_in_of(*body))
        reply.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()) +
                       std::chrono::seconds(*seconds);
    return reply;
}

// The values to hide in messages about these fields. Some may be empty; redact() skips those.
std::vector<std::string> secrets_of(const GoogleCredentials::Fields& f) {
    return {f.token, f.refresh_token, f.client_secret};
}

// Writes already-serialised token JSON under the token-file lock.
bool write_token_file(const std::string& path, const std::string& text, std::string* error) {
    if (path.empty()) {
        if (error) *error = "No token file is set.";
        return false;
    }
    // load_token_file() reads under the same mutex, so within this process a read does not overlap
    // a write.
    std::lock_guard lock(token_file_mutex());
    return support::atomic_write_file(path, text, error, /*owner_only=*/true);
}

}  // namespace

// One mutex for the whole process, made on the first call. It is not recursive: code that holds it
// must not call GoogleCredentials::save(), which takes it again.
std::mutex& token_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty secrets are dropped, as an unset token or client secret arrives here as an empty text.
// With the secrets "abc" and "abcdef", replacing the shorter first would turn "abcdef" into
// "[redacted]def" and leave its tail readable.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> sorted;
    for (const auto& s : secrets)
        if (!s.empty()) sorted.push_back(s);
    // Longest first, so a secret that contains another is replaced whole.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& s : sorted) text = support::text::replace_all(text, s, "[redacted]");
    return text;
}

// Writes the time as UTC. The fraction appears only when it is not zero, with six digits: 9 s and
// 250 ms end in "09.250000Z", an even 9 s in "09Z".
std::string format_expiry(Clock::time_point when) {
    using namespace std::chrono;
    auto micros = time_point_cast<microseconds>(when);
    auto day = floor<days>(micros);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> time{micros - day};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    std::string out = buffer;
    // What is left below a whole second, in microseconds, because the time was cut to that unit
    // above.
    long long fraction = time.subseconds().count();
    if (fraction != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", fraction);
        out += buffer;
    }
    return out + "Z";
}

// Reads what format_expiry() writes, but drops the fraction, so a time read back may be up to a
// second earlier. A text with a numeric offset such as "+00:00" is longer than 19 characters and
// is refused.
std::optional<Clock::time_point> parse_expiry(const std::string& text) {
    using namespace std::chrono;
    std::string s = text;
    while (!s.empty() && s.back() == 'Z') s.pop_back();
    s = s.substr(0, s.find('.'));
    // The length is tested first: the fixed positions read here and in the digit loop exist only
    // in a text of exactly 19 characters.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    auto number = [&](size_t pos, size_t len) { return std::atoi(s.substr(pos, len).c_str()); };
    year_month_day ymd{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                       day{static_cast<unsigned>(number(8, 2))}};
    int h = number(11, 2), m = number(14, 2), sec = number(17, 2);
    // The calendar check refuses days that do not exist, such as 30 February, which the digit test
    // lets through.
    if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    return Clock::time_point(sys_days{ymd}) + hours{h} + minutes{m} + seconds{sec};
}

// ---- GoogleCredentials ----------------------------------------------------------

GoogleCredentials::GoogleCredentials(Fields fields, std::string token_file)
    : data(std::move(fields)), token_file_path(std::move(token_file)) {}

// Builds credentials from a token file's parsed JSON, or gives nullptr with the reason in error.
// Non-empty scopes from the caller replace the file's. The result knows neither its file nor a
// request time limit set by the options; load callers set both afterwards.
std::shared_ptr<GoogleCredentials> GoogleCredentials::from_authorized_user_info(
    const json& info, const std::vector<std::string>& scopes, std::string* error) {
    auto fail = [&](std::string message) -> std::shared_ptr<GoogleCredentials> {
        if (error) *error = std::move(message);
        return nullptr;
    };
    if (!info.is_object()) return fail("The token file does not hold a JSON object.");
    Fields f;
    // Starts empty so that the file alone decides: a missing, null or empty address gets
    // DEFAULT_TOKEN_URI below.
    f.token_uri.clear();
    // Named fields may be text or null (null counts as absent).
    auto text_field = [&](const char* key, std::string& out) {
        auto it = info.find(key);
        if (it == info.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::string rapt;
    std::string expiry_text;
    // Kept apart from the text itself so that an empty text in the file stays present and is
    // written back by to_json(), while an absent or null one stays unset.
    bool has_rapt = info.contains("rapt_token") && info["rapt_token"].is_string();
    if (!text_field("token", f.token) || !text_field("refresh_token", f.refresh_token) ||
        !text_field("token_uri", f.token_uri) || !text_field("client_id", f.client_id) ||
        !text_field("client_secret", f.client_secret) || !text_field("rapt_token", rapt) ||
        !text_field("universe_domain", f.universe_domain) || !text_field("account", f.account) ||
        !text_field("expiry", expiry_text))
        return fail("The token file has a field of the wrong type.");
    if (f.token_uri.empty()) f.token_uri = DEFAULT_TOKEN_URI;
    if (has_rapt) f.rapt_token = rapt;
    if (f.universe_domain.empty()) f.universe_domain = "googleapis.com";

    if (!scopes.empty()) {
        f.scopes = scopes;
    } else if (auto it = info.find("scopes"); it != info.end() && !it->is_null()) {
        // The file may hold the scopes as one text separated by whitespace or as an array of
        // texts; one element of another type makes the whole file invalid.
        if (it->is_string()) {
            f.scopes = split_scopes(it->get<std::string>());
        } else if (it->is_array()) {
            for (const auto& s : *it) {
                if (!s.is_string()) return fail("The token file's scopes are not texts.");
                f.scopes.push_back(s.get<std::string>());
            }
        } else {
            return fail("The token file's scopes are not texts.");
        }
    }

    // The zero time point is the clock's epoch, long past, so valid() is false after such a load
    // and authenticate_steps() has to refresh before the token is used.
    if (expiry_text.empty()) {
        // As the libraries do: no recorded expiry means the token must be refreshed.
        f.expiry = Clock::time_point{};
    } else {
        f.expiry = parse_expiry(expiry_text);
        if (!f.expiry) return fail("The token file's expiry is not a date.");
    }

    static const char* const KNOWN[] = {"token",         "refresh_token", "token_uri",  "client_id",
                                        "client_secret", "scopes",        "rapt_token", "universe_domain",
                                        "account",       "expiry"};
    // Unknown keys are carried along in extra, so that saving after a refresh does not drop them
    // from the file.
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (std::find(std::begin(KNOWN), std::end(KNOWN), it.key()) == std::end(KNOWN))
            f.extra[it.key()] = it.value();
    }
    return std::make_shared<GoogleCredentials>(std::move(f));
}

// The caller must hold the mutex. A token counts as expired from EXPIRY_MARGIN before its real
// end, which leaves a request time to finish; without an expiry it does not count as expired.
bool GoogleCredentials::expired_locked(Clock::time_point now) const {
    if (!data.expiry) return false;
    return now >= *data.expiry - EXPIRY_MARGIN;
}

bool GoogleCredentials::expired() const {
    std::lock_guard lock(mutex);
    return expired_locked(Clock::now());
}

// Looks at the token and the clock alone, without asking Google, so a token revoked there still
// counts as valid here.
bool GoogleCredentials::valid() const {
    std::lock_guard lock(mutex);
    return !data.token.empty() && !expired_locked(Clock::now());
}

// The same four fields that refresh_now() demands before it sends a request; the two tests must
// stay in step.
bool GoogleCredentials::can_refresh() const {
    std::lock_guard lock(mutex);
    return !data.refresh_token.empty() && !data.client_id.empty() && !data.client_secret.empty() &&
           !data.token_uri.empty();
}

// A copy made under the lock, so its fields belong together even while another thread stores a
// refreshed token.
GoogleCredentials::Fields GoogleCredentials::fields() const {
    std::lock_guard lock(mutex);
    return data;
}

// The form in which the token file is written, readable by from_authorized_user_info(). When the
// expiry is unset the key is left out, and the next load then takes the token as expired.
json GoogleCredentials::to_json() const {
    std::lock_guard lock(mutex);
    json out = json::object();
    // Keys whose value the libraries would write as null are left out.
    if (!data.token.empty()) out["token"] = data.token;
    if (!data.refresh_token.empty()) out["refresh_token"] = data.refresh_token;
    out["token_uri"] = data.token_uri;
    if (!data.client_id.empty()) out["client_id"] = data.client_id;
    if (!data.client_secret.empty()) out["client_secret"] = data.client_secret;
    out["scopes"] = data.scopes;
    if (data.rapt_token) out["rapt_token"] = *data.rapt_token;
    out["universe_domain"] = data.universe_domain;
    out["account"] = data.account;
    if (data.expiry) out["expiry"] = format_expiry(*data.expiry);
    // A carried-along key goes in only where the fields above wrote none, so it cannot replace a
    // current value.
    for (auto it = data.extra.begin(); it != data.extra.end(); ++it) {
        if (!out.contains(it.key())) out[it.key()] = it.value();
    }
    return out;
}

void GoogleCredentials::set_token_file(std::string path) {
    std::lock_guard lock(mutex);
    token_file_path = std::move(path);
}

std::string GoogleCredentials::token_file() const {
    std::lock_guard lock(mutex);
    return token_file_path;
}

// refresh_now() copies the limit before it sends, so a change reaches the next request and not one
// already under way.
void GoogleCredentials::set_request_timeout_ms(long timeout_ms) {
    std::lock_guard lock(mutex);
    request_timeout_ms = timeout_ms;
}

// token_file() and to_json() each take and release the object's mutex, and the file mutex is taken
// after that. The two are thus not held together, and the caller must not hold the object's mutex.
bool GoogleCredentials::save(std::string* error) const {
    std::string path = token_file();
    std::string text = support::dump_json(to_json());
    return write_token_file(path, text, error);
}

// One refresh at a time, without holding the lock across the request: a caller
// that finds a refresh under way waits for it and shares its outcome.
bool GoogleCredentials::refresh_now(bool only_when_needed, std::string* error, bool* refreshed) {
    // Becomes true only for the caller whose own request succeeded. access_token() relies on this
    // to save a new token once instead of once per waiting thread.
    if (refreshed) *refreshed = false;
    std::unique_lock lock(mutex);
    if (refreshing) {
        // The count tells the awaited refresh from a later one: a caller that saw 7 goes on as
        // soon as it is 8, even if another thread has set refreshing again before this one wakes.
        unsigned long long generation = refresh_generation;
        refresh_done.wait(lock, [&] { return !refreshing || refresh_generation != generation; });
        // The outcome is judged by the token, not by the request: a failed refresh leaves the old
        // token in place, and if that has not expired yet the waiting caller still succeeds.
        bool usable = !data.token.empty() && !expired_locked(Clock::now());
        if (!usable && error) *error = last_refresh_error;
        return usable;
    }
    // Tested under the lock and after the wait branch, so a token renewed just before by another
    // thread is used without a second request.
    if (only_when_needed && !data.token.empty() && !expired_locked(Clock::now())) return true;
    if (data.refresh_token.empty() || data.client_id.empty() || data.client_secret.empty() ||
        data.token_uri.empty()) {
        if (error)
            *error = data.refresh_token.empty()
                         ? "The Google sign-in has expired and holds no refresh token: sign in again."
                         : "The stored sign-in lacks the client id or secret: sign in again.";
        return false;
    }
    // From here until the flag is cleared other callers wait. The request works on a copy of the
    // fields, as the lock is released and readers such as valid() may go on meanwhile.
    refreshing = true;
    Fields request_fields = data;
    long timeout_ms = request_timeout_ms;
    lock.unlock();

    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", request_fields.refresh_token},
                                                             {"client_id", request_fields.client_id},
                                                             {"client_secret", request_fields.client_secret}};
    // Without scopes the parameter is left out altogether, which by the OAuth standard asks for
    // the scopes first granted.
    if (!request_fields.scopes.empty()) form.emplace_back("scope", join_scopes(request_fields.scopes));
    std::string failure;
    std::optional<TokenReply> reply;
    // An exception that got past this point would skip the reset of refreshing below, and every
    // waiting thread would stay blocked; it is turned into an ordinary failure instead.
    try {
        reply = post_token_request(request_fields.token_uri, form, timeout_ms, secrets_of(request_fields),
                                   &failure);
    } catch (const std::exception& e) {
        failure = redact(e.what(), secrets_of(request_fields));
    }

    lock.lock();
    refreshing = false;
    // Counts failed refreshes too, since those who wait need to wake for either outcome.
    ++refresh_generation;
    if (reply) {
        data.token = reply->access_token;
        // A refresh reply often brings no new refresh token; the old one then stays in use.
        // Clearing it would force a new sign-in at the next expiry.
        if (reply->refresh_token) data.refresh_token = *reply->refresh_token;
        // Taken over even when unset: a reply without a lifetime must not leave the old, past
        // expiry on the new token.
        data.expiry = reply->expiry;
        last_refresh_error.clear();
    } else {
        last_refresh_error = failure;
    }
    // Released before the notify so that woken threads can take the mutex at once.
    lock.unlock();
    refresh_done.notify_all();
    if (!reply) {
        if (error) *error = failure;
        return false;
    }
    if (refreshed) *refreshed = true;
    return true;
}

bool GoogleCredentials::refresh(std::string* error) {
    return refresh_now(false, error, nullptr);
}

// The call to make before each cloud request: it refreshes when the token is missing or about to
// expire, and may therefore block for a whole token request.
std::optional<std::string> GoogleCredentials::access_token(std::string* error) {
    std::string failure;
    bool refreshed = false;
    if (!refresh_now(true, &failure, &refreshed)) {
        if (error) *error = "Google token refresh failed: " + failure;
        return std::nullopt;
    }
    // A failed save is logged and no more, because the token in memory works all the same. Without
    // a token file nothing is written.
    if (refreshed && !token_file().empty()) {
        std::string write_error;
        if (!save(&write_error))
            support::log_line("[Auth] Could not save the refreshed token: " + write_error);
    }
    // The lock is taken anew, so the token returned may be a still newer one that another thread
    // has stored since.
    std::lock_guard lock(mutex);
    return data.token;
}

// ---- Client secrets ---------------------------------------------------------------

std::optional<ClientSecrets> load_client_secrets(const std::string& path, std::string* error) {
    auto fail = [&](std::string message) -> std::optional<ClientSecrets> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    std::string read_error;
    auto text = support::read_file(path, &read_error);
    if (!text) return fail("Cannot read the client-secrets file " + path + ": " + read_error);
    auto parsed = support::parse_json(*text);
    if (!parsed || !parsed->is_object())
        return fail("The client-secrets file " + path + " is not a JSON object.");
    // Google's file names the client type as the outer key. A web client gets a message of its
    // own, as the file is then well formed but of the wrong kind for this loopback sign-in.
    auto installed = parsed->find("installed");
    if (installed == parsed->end() || !installed->is_object()) {
        if (parsed->contains("web"))
            return fail(
                "The client-secrets file holds a web client; sign-in needs a desktop (\"installed\") "
                "client.");
        return fail("The client-secrets file has no \"installed\" client.");
    }
    ClientSecrets secrets;
    std::string missing;
    // Collects the name of each absent, empty or non-text entry, so one message lists them
    // together, for example "lacks auth_uri, token_uri".
    auto take = [&](const char* key, std::string& out) {
        auto it = installed->find(key);
        if (it != installed->end() && it->is_string()) out = it->get<std::string>();
        if (out.empty()) missing += (missing.empty() ? "" : ", ") + std::string(key);
    };
    take("client_id", secrets.client_id);
    take("client_secret", secrets.client_secret);
    take("auth_uri", secrets.auth_uri);
    take("token_uri", secrets.token_uri);
    if (!missing.empty()) return fail("The client-secrets file lacks " + missing + ".");
    return secrets;
}

// ---- Connection probe --------------------------------------------------------------

namespace {

// The host comes from the options, else from VELMORA_PROBE_HOST when that is set and not empty,
// else from the default. Each may carry a port after a colon.
std::pair<std::string, int> probe_target(const ProbeOptions& options) {
    std::string spec = options.host;
    if (spec.empty()) {
        const char* env = std::getenv("VELMORA_PROBE_HOST");
        spec = env && *env ? env : DEFAULT_PROBE_HOST;
    }
    std::string host = spec;
    int port = 0;
    // Leaves the port at 0 for anything but one to five digits. "99999" passes here, but the range
    // test at the end replaces it with the default port.
    auto take_port = [&](const std::string& digits) {
        if (!digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            port = std::atoi(digits.c_str());
    };
    // Brackets part an IPv6 address from its port: "[::1]:8443" gives the host "::1" and port
    // 8443.
    if (!spec.empty() && spec.front() == '[') {
        auto close = spec.find(']');
        host = spec.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < spec.size() && spec[close + 1] == ':')
            take_port(spec.substr(close + 2));
    } else if (std::count(spec.begin(), spec.end(), ':') == 1) {
        // Exactly one colon means host and port. A bare IPv6 address such as "::1" has more, does
        // not come here and stays whole.
        auto colon = spec.find(':');
        host = spec.substr(0, colon);
        take_port(spec.substr(colon + 1));
    }
    // A port set in the options wins over one written after the host.
    if (options.port > 0) port = options.port;
    if (port <= 0 || port > 65535) port = DEFAULT_PROBE_PORT;
    return {host, port};
}

// Tries one address until the shared deadline. The socket does not block, so connect() returns at
// once and poll() does the waiting, which is what lets a cancel or the time limit end it.
bool connect_within(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>* cancel) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        for (;;) {
            // Worked out again on each turn, so neither an interrupted poll nor the short slices
            // stretch the deadline. With 250 ms left and a cancel flag the slices are 100, 100 and
            // about 50 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (cancel && cancel->load())) break;
            // In short slices when it can be cancelled, so a close never waits for the time-out.
            auto slice = cancel ? std::min<long long>(left.count(), 100) : left.count();
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(slice));
            if (n < 0 && errno == EINTR) continue;
            // With a cancel flag a time-out of poll() only ends a slice, and the loop checks flag
            // and deadline again. Without one the slice was all the time left, so the loop ends.
            if (n == 0 && cancel) continue;
            // poll() also reports a socket whose connect failed; SO_ERROR tells the two apart, 0
            // meaning connected.
            if (n > 0) {
                int so_error = 0;
                socklen_t len = sizeof so_error;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

// True when a TCP connection to the probe host opens; no data is sent. It shows that the host can
// be reached, not that a sign-in would succeed.
bool check_connection(const ProbeOptions& options) {
    auto [host, port] = probe_target(options);
    if (host.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    // The addresses are tried in turn until one connects. They share one deadline, so a slow first
    // address leaves less time for the next.
    for (const addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline || (options.cancel && options.cancel->load())) break;
        ok = connect_within(ai, deadline, options.cancel);
    }
    ::freeaddrinfo(found);
    return ok;
}

// ---- Installed-application flow -----------------------------------------------------

namespace {

// Looks at every byte even after a difference, so the time taken does not tell how much of a
// guessed state was right. The early return gives away the length alone, which is fixed for the
// state: 24 bytes make 32 characters.
bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An error code from the redirect is outside text: shown only when it is a plain word.
std::string safe_error_code(const std::string& code) {
    bool plain =
        !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-' || c == '.';
        });
    return plain ? code : "unknown_error";
}

// Picks the largest unit that divides evenly: 120000 gives "2 minutes", 90000 gives "90 s" and
// 1500 gives "1500 ms".
std::string describe_wait(std::chrono::milliseconds wait) {
    auto ms = wait.count();
    if (ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// What the browser brought back.
struct Redirect {
    // Set by the first accepted answer and also by the waiting thread when it gives up, so that
    // the handler refuses whatever comes later.
    bool done = false;
    std::string code;
    std::string error;  // the error code the consent page sent instead of a code
};

}  // namespace

// Blocks the calling thread until the browser answers, the time runs out or the caller cancels,
// and then for the token exchange. The credentials it returns are not saved and have no token file
// yet; authenticate_steps() sees to both.
std::shared_ptr<GoogleCredentials> run_installed_app_flow(const ClientSecrets& secrets,
                                                          const std::vector<std::string>& scopes,
                                                          const AuthOptions& options, std::string* error) {
    auto fail = [&](std::string message) -> std::shared_ptr<GoogleCredentials> {
        if (error) *error = std::move(message);
        return nullptr;
    };
    std::string endpoint_error;
    if (!endpoint_allowed(secrets.auth_uri, "authorisation address", &endpoint_error) ||
        !endpoint_allowed(secrets.token_uri, "token endpoint", &endpoint_error))
        return fail(endpoint_error);

    const std::string verifier = support::base64url_encode(support::random_bytes(96));  // 128 characters
    // The PKCE pair: the challenge goes out in the browser's address, the verifier only in the
    // later token request. The endpoint hashes the verifier and compares, so a code caught on the
    // way is of no use without it.
    const std::string challenge = support::base64url_encode(support::sha256_raw(verifier));
    // Ties the redirect to this very sign-in; the handler refuses an answer that does not bring
    // the same value back.
    const std::string state = support::base64url_encode(support::random_bytes(24));

    // The handler uses these by reference from the server's threads. They are declared before the
    // listener below, so they outlive it on every way out.
    std::mutex mutex;
    std::condition_variable arrived;
    Redirect redirect;

    httplib::Server server;
    // One request per connection, so that the browser does not keep a connection open while the
    // server is being stopped.
    server.set_keep_alive_max_count(1);
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        bool own_path = req.path == "/";
        // An answer counts once, on the path "/", with exactly one state that matches, and with a
        // code or an error. A refused request leaves the redirect untouched, so the real answer
        // can still come after a stray one.
        bool accepted = own_path && !redirect.done && req.get_param_value_count("state") == 1 &&
                        constant_time_equal(req.get_param_value("state"), state) &&
                        (!req.get_param_value("code").empty() || req.has_param("error"));
        if (!accepted) {
            lock.unlock();
            // Browsers ask for other paths by themselves, such as an icon; those are refused
            // without a log line.
            if (own_path)
                support::log_line("[Auth] Ignored a sign-in answer that does not belong to this sign-in.");
            res.status = 400;
            res.set_content(REFUSED_PAGE, "text/plain; charset=utf-8");
            return;
        }
        redirect.done = true;
        redirect.code = req.get_param_value("code");
        // An error is recorded only when there is no code, so a non-empty error in the result
        // means that the sign-in brought none.
        if (redirect.code.empty()) redirect.error = safe_error_code(req.get_param_value("error"));
        // Copied while the lock is held, as the page is written after its release.
        std::string failed = redirect.error;
        lock.unlock();
        arrived.notify_all();
        res.status = 200;
        if (failed.empty()) {
            res.set_content(SUCCESS_PAGE, "text/plain; charset=utf-8");
        } else {
            res.set_content(
                "Authentication failed (" + failed + "). You may close this tab and return to Velmora.",
                "text/plain; charset=utf-8");
        }
    });
    // The system picks a free port. Binding comes before the address is built because the redirect
    // address has to name that port.
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("Could not open the local sign-in server on 127.0.0.1.");
    // Stops and joins the server on every way out, exceptions included.
    struct ServerThread {
        httplib::Server& server;
        std::thread thread;
        void stop() {
            server.stop();
            if (thread.joinable()) thread.join();
        }
        ~ServerThread() { stop(); }
    } listener{server, std::thread([&server] { server.listen_after_bind(); })};
    // The server starts on its own thread; up to 5000 sleeps of 1 ms let it come up before the
    // browser is sent to it.
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/";
    // An authorisation address that already has a query is continued with "&". The "offline"
    // access type asks Google for a refresh token besides the access token.
    std::string auth_url = secrets.auth_uri + (secrets.auth_uri.find('?') == std::string::npos ? "?" : "&") +
                           http::form_encode({{"response_type", "code"},
                                              {"client_id", secrets.client_id},
                                              {"redirect_uri", redirect_uri},
                                              {"scope", join_scopes(scopes)},
                                              {"state", state},
                                              {"code_challenge", challenge},
                                              {"code_challenge_method", "S256"},
                                              {"access_type", "offline"}});

    // A browser that does not open, or a callback that throws, does not end the sign-in: the
    // address is logged and the wait goes on, so the user can open it by hand.
    bool opened = false;
    if (options.open_browser) {
        try {
            opened = options.open_browser(auth_url);
        } catch (...) {
            opened = false;
        }
    }
    if (!opened)
        support::log_line(
            "[Auth] Could not open a web browser. Please visit this URL to authorize this application: " +
            auth_url);

    Redirect result;
    bool timed_out = false;
    bool cancelled = false;
    {
        auto deadline = std::chrono::steady_clock::now() + options.browser_timeout;
        std::unique_lock lock(mutex);
        while (!redirect.done) {
            // The callback runs without the lock, so it cannot hold up the handler. An answer that
            // arrives meanwhile wins over a cancel, which is why done is read again once the lock
            // is back.
            if (options.cancelled) {
                lock.unlock();
                bool stop = options.cancelled();
                lock.lock();
                if (stop && !redirect.done) {
                    cancelled = true;
                    break;
                }
                if (redirect.done) break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            // Wakes on an answer, and otherwise after 100 ms at most, so that a cancel is noticed
            // soon. Early wake-ups do no harm, as the loop tests done again.
            arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
        // Whatever comes after this is refused.
        redirect.done = true;
        result = redirect;
    }
    // Stopped before the exchange: the port is closed and the handler threads are finished while
    // the token request runs.
    listener.stop();

    if (cancelled) return fail("The sign-in was cancelled.");
    if (timed_out)
        return fail("Timed out waiting for the browser sign-in (" + describe_wait(options.browser_timeout) +
                    ").");
    if (!result.error.empty()) return fail("Google sign-in was refused (" + result.error + ").");

    // The code and the verifier are as confidential as the client secret during the exchange, so
    // the three are kept out of its error text.
    std::vector<std::string> secret_texts = {secrets.client_secret, result.code, verifier};
    std::string exchange_error;
    // The redirect address must be the same text as in the authorisation address, or the endpoint
    // refuses the code.
    auto reply = post_token_request(secrets.token_uri,
                                    {{"grant_type", "authorization_code"},
                                     {"code", result.code},
                                     {"redirect_uri", redirect_uri},
                                     {"client_id", secrets.client_id},
                                     {"client_secret", secrets.client_secret},
                                     {"code_verifier", verifier}},
                                    options.token_request_timeout_ms, secret_texts, &exchange_error);
    if (!reply) return fail("Token exchange failed: " + exchange_error);

    GoogleCredentials::Fields f;
    f.token = reply->access_token;
    // Without a refresh token can_refresh() stays false, and a new sign-in is needed once this
    // token expires.
    f.refresh_token = reply->refresh_token.value_or("");
    f.token_uri = secrets.token_uri;
    f.client_id = secrets.client_id;
    f.client_secret = secrets.client_secret;
    f.scopes = scopes;
    f.expiry = reply->expiry;
    auto credentials = std::make_shared<GoogleCredentials>(std::move(f));
    credentials->set_request_timeout_ms(options.token_request_timeout_ms);
    return credentials;
}

// ---- authenticate ---------------------------------------------------------------------

namespace {

// Gives nullptr for each kind of unusable file, and the caller then goes on to a new sign-in. A
// file that does not exist is the normal first start and is not logged.
std::shared_ptr<GoogleCredentials> load_token_file(const std::string& path,
                                                   const std::vector<std::string>& scopes) {
    std::optional<std::string> text;
    {
        // Held for the check and the read alone; parsing works on the text already in memory.
        std::lock_guard lock(token_file_mutex());
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) return nullptr;
        text = support::read_file(path);
    }
    // Parse errors are not printed: their context could quote a token.
    if (!text) {
        support::log_line("[Auth] The token file could not be read; a new sign-in is needed.");
        return nullptr;
    }
    auto parsed = support::parse_json(*text);
    std::string load_error;
    auto credentials =
        parsed ? GoogleCredentials::from_authorized_user_info(*parsed, scopes, &load_error) : nullptr;
    if (!credentials) {
        support::log_line("[Auth] The token file is not valid; a new sign-in is needed.");
        return nullptr;
    }
    return credentials;
}

// Without a prompter, as in a run with nobody at the screen, the message is dropped; the caller
// has logged the failure already.
void show_error(const AuthOptions& options, const std::string& title, const std::string& message) {
    if (options.prompter) options.prompter->show_error(title, message);
}

// The order matters: a stored token that is still valid is returned before any network use, a
// refresh is tried before the user is troubled, and the browser comes last. A nullptr means
// offline mode.
std::shared_ptr<GoogleCredentials> authenticate_steps(const AuthOptions& options) {
    const std::string token_path = config::TOKEN_FILE.get();
    const std::vector<std::string> scopes = config::SCOPES.get();

    std::shared_ptr<GoogleCredentials> credentials = load_token_file(token_path, scopes);
    if (credentials) {
        credentials->set_token_file(token_path);
        credentials->set_request_timeout_ms(options.token_request_timeout_ms);
        if (credentials->valid()) return credentials;
    }

    const bool online = check_connection(options.probe);

    if (credentials && credentials->can_refresh()) {
        // Returns without touching the token file, so the stored refresh token can serve at a
        // later start with a connection.
        if (!online) {
            support::log_line("[Auth] Offline mode detected. Skipping Google token refresh.");
            return nullptr;
        }
        std::string refresh_error;
        if (!credentials->refresh(&refresh_error)) {
            support::log_line("[Auth] Token refresh failed: " + refresh_error);
            // Dropping the credentials leads into the browser sign-in below, the same way as when
            // no token file was found.
            credentials.reset();
        }
    } else if (credentials) {
        // Expired without a way to refresh: returning it would fail every cloud call.
        support::log_line("[Auth] The stored sign-in has expired and cannot be refreshed.");
        credentials.reset();
    }

    if (!credentials) {
        const std::string secrets_path = config::CREDENTIALS_FILE.get();
        std::error_code ec;
        // Tested before the question about the connection, since without a client-secrets file a
        // login could not be tried whatever the answer.
        if (secrets_path.empty() || !std::filesystem::is_regular_file(secrets_path, ec)) {
            support::log_line("[Auth] Credentials file not found at: " + secrets_path);
            support::log_line("[Auth] Starting in Offline Mode.");
            return nullptr;
        }
        if (!online) {
            if (!options.prompter) {
                support::log_line(
                    "[Auth] No connection to Google and nobody to ask: starting in Offline Mode.");
                return nullptr;
            }
            // A no falls through to the sign-in although the probe failed, which helps where the
            // probe host is blocked but Google can be reached.
            if (options.prompter->ask_yes_no("Offline / Auth Error", OFFLINE_QUESTION)) {
                support::log_line("[Auth] User chose to skip authentication.");
                return nullptr;
            }
        }
        std::string flow_error;
        // Both steps report through the same text, so the log line and the dialog show the reason
        // of whichever one failed.
        auto secrets = load_client_secrets(secrets_path, &flow_error);
        if (secrets) credentials = run_installed_app_flow(*secrets, scopes, options, &flow_error);
        if (!credentials) {
            support::log_line("[Auth] Auth Flow Failed: " + flow_error);
            show_error(
                options, "Auth Failed",
                "Google Authentication failed.\nStarting in Local/Offline Mode.\n\nDetails: " + flow_error);
            return nullptr;
        }
        credentials->set_token_file(token_path);
    }

    // Reached after a refresh or a new sign-in, as a valid stored token has returned earlier. A
    // failed save costs no more than another refresh or sign-in at the next start, so the
    // credentials are returned all the same.
    if (credentials->valid()) {
        std::string write_error;
        if (!credentials->save(&write_error))
            support::log_line("[Auth] Could not save the token file " + token_path + ": " + write_error);
    }
    return credentials;
}

}  // namespace

// Turns any exception into a log line and nullptr, so a caller has one failure to handle: no
// credentials, which means working offline.
std::shared_ptr<GoogleCredentials> authenticate(const AuthOptions& options) {
    try {
        return authenticate_steps(options);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Auth] Unexpected error during auth flow: ") + e.what());
    } catch (...) {
        support::log_line("[Auth] Unexpected error during auth flow: unknown error");
    }
    return nullptr;
}

}  // namespace auth_manager
