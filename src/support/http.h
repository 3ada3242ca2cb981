#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One blocking HTTP client on libcurl, for background threads only.
namespace support::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Replies larger than this are refused unless a request sets its own limit.
inline constexpr size_t DEFAULT_MAX_BODY_BYTES = size_t(256) * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    long connect_timeout_ms = 10000;
    long total_timeout_ms = 60000;  // 0 means none; every caller sets one
    // A reply body beyond this many bytes ends the transfer as a failure; 0 means none.
    size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

struct Response {
    // False when no HTTP reply arrived; error then holds a description that
    // contains "connection" or "timeout".
    bool transport_ok = false;
    int status = 0;
    std::string reason;  // reason phrase of the status line, or the standard one
    Headers headers;
    std::string body;
    std::string error;

    bool ok() const { return transport_ok && status >= 200 && status < 300; }
    // "{status} {reason}. {body}" for an HTTP failure, the transport description otherwise.
    std::string describe() const;
    std::string header(std::string_view name) const;  // case-insensitive, "" when absent
};

// Blocks until the reply is complete, a time-out passes, or the calling
// thread's abort flag (AbortScope) is set; the last ends the transfer within
// a fraction of a second as a "connection aborted" failure.
Response perform(const Request& request);

// While it lives, every transfer this thread makes ends as soon as `flag` is
// set, and none starts while it is set. Scopes nest, and every flag of every
// scope that encloses a transfer counts: the program's close, a task's
// cancel, STOP RUN and a node's own Cancel each stop the same call, whichever
// opened its scope first. Scopes end in the reverse order of their start.
class AbortScope {
  public:
    explicit AbortScope(const std::atomic<bool>& flag);
    ~AbortScope();
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;

  private:
    const std::atomic<bool>& flag;
    const AbortScope* outer;
    friend struct AbortChain;
};

// True when a flag of any scope of this thread is set: its transfers are being
// aborted, and callers neither retry nor count the failure as the server's.
bool abort_requested();

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string url_encode(std::string_view text);
// For application/x-www-form-urlencoded bodies and query strings.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string url_decode(std::string_view text);

// The standard reason phrase for a status ("Not Found"), or "".
std::string reason_phrase(int status);

// A base address without trailing slashes.
std::string strip_trailing_slash(std::string_view url);

// Reads VELMORA_<name>_URL from the environment, or the fallback.
std::string env_url(const char* name, std::string_view fallback);

}  // namespace support::http
