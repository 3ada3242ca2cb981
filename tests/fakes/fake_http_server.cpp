/*
 * Runs an httplib server on a loopback port and answers it from scripted replies and routes. Each
 * request is copied into a RecordedRequest, recorded while its reply is chosen, and then either
 * held open or answered after the reply's delay. The test's thread and the server's threads share
 * one mutex for recordings, counters, scripts and routes. One condition variable wakes delayed and
 * held replies when the server stops, the other wakes tests that wait for a count.
 */
#include "fakes/fake_http_server.h"

#include "support/http.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool method_matches(const std::string& pattern, const std::string& method) {
    // An empty pattern works like "*". GET also covers HEAD, because httplib passes HEAD requests
    // to its Get handlers.
    return pattern == "*" || pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

bool path_matches(const std::string& prefix, const std::string& path) {
    // A plain text prefix, not whole segments: "/token" also matches "/tokens", and an empty
    // prefix matches every path.
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Splits the raw target before decoding, so an encoded "&" or "=" stays inside its value. Order
// and repeated names are kept.
Headers parse_query(const std::string& target) {
    Headers out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Skips empty pieces: "a=1&&b" gives a with "1" and b with "".
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = support::http::url_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : support::http::url_decode(pair.substr(eq + 1));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// This server's end of the connection from 127.0.0.1:remote_port; -1 when
// none is open. The fake's thread holds the connection open meanwhile, so the
// descriptor cannot change hands while it is watched.
int accepted_socket(int server_port, int remote_port) {
    // Searches this process's own descriptors. A client in the same process has the two ports the
    // other way round, so its socket fails the local port test below.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != server_port)
            continue;
        sockaddr_in peer{};
        // The call above overwrote length, so it is set again before reuse.
        length = sizeof peer;
        // The listening socket has no peer.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (ntohs(peer.sin_port) == remote_port) return fd;
    }
    return -1;
}

// Whether the client has closed the connection: end of stream, hang-up or error.
bool peer_closed(int fd) {
    pollfd watched{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    // A zero timeout makes poll return at once, which matters because hold() calls this with the
    // mutex locked. No event, or a failed poll, counts as still open.
    if (::poll(&watched, 1, 0) <= 0) return false;
    if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte = 0;
    // Readable data alone does not mean the peer is gone. Peeking tells end of stream (0) from
    // waiting bytes and leaves those bytes in place.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One queue per method and prefix. A used-up queue stays in the list and is skipped until script()
// refills it.
struct Scripted {
    std::string method;
    std::string prefix;
    std::deque<Reply> replies;
};

// Unlike a scripted reply, a handler is not used up by a request.
struct Routed {
    std::string method;
    std::string prefix;
    Route handler;
};

}  // namespace

// Tells an absent parameter from an empty one; param() returns "" for both.
bool RecordedRequest::has_param(std::string_view name) const {
    return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::string RecordedRequest::param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return {};
}

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

support::json RecordedRequest::json() const {
    auto parsed = support::parse_json(body);
    return parsed ? *parsed : support::json();
}

Reply Reply::json(const support::json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = support::dump_json(value);
    return reply;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

struct FakeHttpServer::State {
    httplib::Server server;
    std::thread thread;
    // Stays -1 until start() has tried to bind.
    int port = -1;
    bool started = false;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    size_t answered = 0;
    size_t closed = 0;
    mutable std::condition_variable counted_cv;  // a request was recorded, or a held one closed
    std::vector<Scripted> scripted;
    std::vector<Routed> routes;
    Reply default_reply = Reply::json({{"error", "no reply scripted for this request"}}, 404);

    Reply choose(const RecordedRequest& request) {
        Route handler;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
            counted_cv.notify_all();
            Scripted* best = nullptr;
            for (auto& s : scripted) {
                // A used-up queue does not block others: once "/a/b" is empty, a request for
                // "/a/b/c" falls back to a queue for "/a", then to the routes.
                if (s.replies.empty() || !method_matches(s.method, request.method) ||
                    !path_matches(s.prefix, request.path))
                    continue;
                // Only a strictly longer prefix wins, so among equal lengths the pair registered
                // first is used, even if a later one names the method exactly.
                if (!best || s.prefix.size() > best->prefix.size()) best = &s;
            }
            if (best) {
                Reply reply = best->replies.front();
                best->replies.pop_front();
                return reply;
            }
            const Routed* best_route = nullptr;
            for (const auto& r : routes) {
                if (!method_matches(r.method, request.method) || !path_matches(r.prefix, request.path))
                    continue;
                if (!best_route || r.prefix.size() > best_route->prefix.size()) best_route = &r;
            }
            if (!best_route) return default_reply;
            // Copied, because route() may replace the handler or move the vector's elements once
            // the lock is released.
            handler = best_route->handler;
        }
        // Runs without the lock, so a handler may call back into this server. Several requests can
        // be in handlers at once, so handlers must guard their own state.
        return handler(request);
    }

    void wait(int delay_ms) {
        if (delay_ms <= 0) return;
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping too, so a delay that begins after stop() has
        // set the flag ends at once.
        stopping_cv.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping; });
    }

    // Until the client closes the connection or the server stops.
    void hold(int remote_port) {
        const int fd = accepted_socket(port, remote_port);
        std::unique_lock lock(mutex);
        while (!stopping) {
            // If no socket was found, the client had already gone, which counts as closed. Leaving
            // the loop because the server stops is not counted.
            if (fd < 0 || peer_closed(fd)) {
                ++closed;
                counted_cv.notify_all();
                return;
            }
            // Gives up the mutex between checks, so other requests and the test's thread can go on
            // while this one is held.
            stopping_cv.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping; });
        }
    }

    // The predicate runs with the mutex locked: it may read the state directly but must not call
    // methods that lock, such as request_count().
    template <class Ready>
    bool wait_until(std::chrono::milliseconds timeout, Ready ready) const {
        std::unique_lock lock(mutex);
        return counted_cv.wait_for(lock, timeout, ready);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request;
        request.method = req.method;
        request.path = req.path;
        request.target = req.target;
        request.query = parse_query(req.target);
        for (const auto& [key, value] : req.headers) request.headers.emplace_back(key, value);
        request.body = req.body;

        Reply reply = choose(request);
        if (reply.hold) {
            hold(req.remote_port);
            return;
        }
        wait(reply.delay_ms);
        {
            std::lock_guard lock(mutex);
            // Counted before httplib writes the response, so the count does not prove that the
            // client received it.
            ++answered;
        }
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) res.set_header(key, value);
        if (!reply.chunked) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // httplib calls the provider after this method has returned, so the lambda owns the body
        // instead of referring to the local reply.
        res.set_chunked_content_provider(
            reply.content_type, [body = std::move(reply.body)](size_t offset, httplib::DataSink& sink) {
                constexpr size_t PIECE = 64 * 1024;
                if (offset < body.size()) {
                    // Sends at most 64 KiB a call, and httplib moves the offset on by what was
                    // written: a 150 KiB body goes out as 64, 64 and 22 KiB.
                    return sink.write(body.data() + offset, std::min(PIECE, body.size() - offset));
                }
                // Reached once the offset equals the body size, which is at once for an empty
                // body; it ends the chunked stream.
                sink.done();
                return true;
            });
    }
};

FakeHttpServer::FakeHttpServer() : state(std::make_unique<State>()) {}

FakeHttpServer::~FakeHttpServer() {
    stop();
}

bool FakeHttpServer::start() {
    if (state->started) return true;
    // A client that gives up mid-reply must not kill the test program.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    auto handler = [this](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); };
    auto& server = state->server;
    // The patterns catch every path, so that requests for unknown paths are also recorded and
    // given the default reply, instead of httplib's own 404.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // One request per connection, so the closing of a held connection can only concern the request
    // being held.
    server.set_keep_alive_max_count(1);

    // Binding happens before the thread starts, so the port is known to the caller without waiting
    // for the thread.
    state->port = server.bind_to_any_port("127.0.0.1");
    if (state->port <= 0) return false;
    state->thread = std::thread([this] { state->server.listen_after_bind(); });
    // The server begins to accept on the other thread, so this polls for it, for 5000 sleeps of 1
    // ms at the most.
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state->started = server.is_running();
    if (!state->started) {
        server.stop();
        // A thread that is still joinable when destroyed would end the program.
        if (state->thread.joinable()) state->thread.join();
    }
    return state->started;
}

void FakeHttpServer::stop() {
    if (!state->started) return;
    {
        std::lock_guard lock(state->mutex);
        // Set under the mutex, so a waiting reply cannot check the flag, miss the notification and
        // then sleep on.
        state->stopping = true;
    }
    // Must come before the join: the listening thread ends only after its workers do, and a held
    // reply would keep one of them busy.
    state->stopping_cv.notify_all();
    state->server.stop();
    if (state->thread.joinable()) state->thread.join();
    state->started = false;
}

int FakeHttpServer::port() const {
    return state->port;
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state->port);
}

void FakeHttpServer::script(std::string method, std::string path_prefix, Reply reply) {
    script(std::move(method), std::move(path_prefix), std::vector<Reply>{std::move(reply)});
}

void FakeHttpServer::script(std::string method, std::string path_prefix, std::vector<Reply> replies) {
    std::lock_guard lock(state->mutex);
    for (auto& s : state->scripted) {
        if (s.method == method && s.prefix == path_prefix) {
            // Replies for a known pair go to the end of its queue, so repeated calls play back in
            // the order they were made.
            for (auto& r : replies) s.replies.push_back(std::move(r));
            return;
        }
    }
    state->scripted.push_back(Scripted{std::move(method), std::move(path_prefix),
                                       std::deque<Reply>(replies.begin(), replies.end())});
}

void FakeHttpServer::route(std::string method, std::string path_prefix, Route handler) {
    std::lock_guard lock(state->mutex);
    for (auto& r : state->routes) {
        if (r.method == method && r.prefix == path_prefix) {
            // Replacing keeps the route's place in the list, and with it its rank among prefixes
            // of equal length.
            r.handler = std::move(handler);
            return;
        }
    }
    state->routes.push_back(Routed{std::move(method), std::move(path_prefix), std::move(handler)});
}

void FakeHttpServer::set_default_reply(Reply reply) {
    std::lock_guard lock(state->mutex);
    state->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state->mutex);
    // Returns a copy, so the caller can walk through it while new requests arrive.
    return state->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view method,
                                                         std::string_view path_prefix) const {
    std::lock_guard lock(state->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : state->recorded) {
        // Stricter than the matching of replies: "GET" does not include HEAD here, and only "*"
        // stands for any method.
        if ((method == "*" || method == r.method) && r.path.compare(0, path_prefix.size(), path_prefix) == 0)
            out.push_back(r);
    }
    return out;
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state->mutex);
    return state->recorded.size();
}

size_t FakeHttpServer::answered_count() const {
    std::lock_guard lock(state->mutex);
    return state->answered;
}

size_t FakeHttpServer::closed_count() const {
    std::lock_guard lock(state->mutex);
    return state->closed;
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    return state->wait_until(timeout, [&] { return state->recorded.size() >= count; });
}

bool FakeHttpServer::wait_for_closed(size_t count, std::chrono::milliseconds timeout) const {
    return state->wait_until(timeout, [&] { return state->closed >= count; });
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(state->mutex);
    // Resets request_count(), and so what wait_for_requests() counts from, while the answered and
    // closed counts run on.
    state->recorded.clear();
}

std::string unreachable_base_url() {
    // Bound without listening, and kept bound for the whole test program:
    // connections to the port are refused, and no other test's server can be
    // given the port meanwhile (a closed port could be handed out again).
    static const std::string url = [] {
        // Used in the URL when no socket can be created or bound.
        int port = 1;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the system pick a free port, which getsockname then reads back.
            address.sin_port = 0;
            socklen_t length = sizeof address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin_port);
            } else {
                ::close(fd);
            }
        }
        return "http://127.0.0.1:" + std::to_string(port);
    }();
    // The URL is built on the first call, and later calls return the same one.
    return url;
}

}  // namespace fakes
