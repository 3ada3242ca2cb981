#pragma once

#include "support/json_io.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Loopback HTTP servers that stand in for remote services in tests.
namespace fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;    // percent-decoded
    std::string target;  // as sent: path and query, encoding kept
    Headers query;       // decoded query parameters
    Headers headers;
    std::string body;

    bool has_param(std::string_view name) const;
    std::string param(std::string_view name) const;   // first value, "" when absent
    std::string header(std::string_view name) const;  // case-insensitive, "" when absent
    support::json json() const;                       // the body parsed, null when it is not JSON
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;      // waited before answering; cut short when the server stops
    bool chunked = false;  // sent without a Content-Length, in chunks
    // Held until the client closes the connection (counted by closed_count) or
    // the server stops; nothing is sent then.
    bool hold = false;
    Headers headers;

    static Reply json(const support::json& value, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
};

// Builds the reply of a protocol fake from the request.
using Route = std::function<Reply(const RecordedRequest&)>;

// A scripted server on 127.0.0.1 at a port the system picks. Every request is
// recorded before it is answered (so requests that time out are seen too).
// A reply is chosen in this order: the next scripted reply of the matching
// (method, path prefix) queue with the longest prefix, then the matching route
// with the longest prefix, then the default reply. Method "*" matches any.
class FakeHttpServer {
  public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Binds and serves; returns once the server accepts connections. False when it cannot bind.
    bool start();
    void stop();  // idempotent; also done by the destructor
    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // Queues one-shot replies.
    void script(std::string method, std::string path_prefix, Reply reply);
    void script(std::string method, std::string path_prefix, std::vector<Reply> replies);
    // Standing handler for a (method, path prefix).
    void route(std::string method, std::string path_prefix, Route handler);
    // Answer when nothing else matches (initially 404 with a JSON error body).
    void set_default_reply(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path_prefix) const;
    size_t request_count() const;
    // Requests whose reply has been handed back (after any delay), so a test can
    // tell that a client stopped waiting while the server still held its reply.
    size_t answered_count() const;
    // Held requests (Reply::hold) whose client has closed the connection.
    size_t closed_count() const;
    // Wait up to `timeout` for request_count() or closed_count() to reach
    // `count`; whether it did.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_closed(size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

  private:
    struct State;
    std::unique_ptr<State> state;
};

// "http://127.0.0.1:PORT" of a port this test program keeps bound with nobody
// listening: connections to it are refused.
std::string unreachable_base_url();

}  // namespace fakes
