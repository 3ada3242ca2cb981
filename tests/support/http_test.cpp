/*
 * Drives http::perform against a fake server started by the test itself and checks both ends of
 * each exchange. A test first queues replies with script, then sends a Request, then compares the
 * returned Response with the requests the server recorded. Responses fall into two groups:
 * transport_ok tells whether a reply arrived at all, while ok() also depends on the status. Tests
 * that need no server cover connection failures, URL and form encoding, reason phrases and
 * environment lookups. The last test turns to the fake server and pins how it chooses among
 * queues, routes and its default reply.
 */
#include "support/http.h"

#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace http = support::http;
using fakes::FakeHttpServer;
using fakes::Reply;

namespace {

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests never
// carry over and request counts start from zero.
class HttpClientTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use the
    // address of a server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    http::Response get(const std::string& target, long total_ms = 5000) {
        http::Request request;
        request.url = server.base_url() + target;
        request.total_timeout_ms = total_ms;
        return http::perform(request);
    }

    FakeHttpServer server;
};

TEST_F(HttpClientTest, ReadsStatusBodyAndHeadersAndSendsRequestParts) {
    Reply reply = Reply::text("hello there", 200, "text/plain");
    reply.headers = {{"X-Trace", "abc 123"}};
    // The script is registered for /items but the request goes to /items/7, so this also relies on
    // the fake server matching by path prefix.
    server.script("POST", "/items", reply);

    http::Request request;
    request.method = "POST";
    // The value must be encoded before it joins the query: "a b&c" becomes a%20b%26c. A bare &
    // would end the parameter early, and the server would see name as "a b" at most.
    request.url = server.base_url() + "/items/7?name=" + http::url_encode("a b&c") + "&flag=1";
    request.headers = {{"Content-Type", "application/json"}, {"X-Custom", "yes"}};
    request.body = R"({"k": "v"})";
    auto response = http::perform(request);

    ASSERT_TRUE(response.transport_ok) << response.error;
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, "hello there");
    // Lookups use another letter case than the header was sent with, because HTTP header names are
    // case-insensitive; an absent header reads as an empty string.
    EXPECT_EQ(response.header("x-trace"), "abc 123");
    EXPECT_NE(response.header("CONTENT-TYPE").find("text/plain"), std::string::npos);
    EXPECT_EQ(response.header("X-Absent"), "");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/items/7");
    EXPECT_EQ(seen[0].param("name"), "a b&c");
    EXPECT_EQ(seen[0].param("flag"), "1");
    EXPECT_EQ(seen[0].header("x-custom"), "yes");
    EXPECT_EQ(seen[0].body, R"({"k": "v"})");
    // A client that sends "Expect: 100-continue" may hold its body back until the server answers,
    // so the request must go out without that header.
    EXPECT_EQ(seen[0].header("Expect"), "");
}

TEST_F(HttpClientTest, OtherMethodsCarryTheirBodies) {
    // 200000 bytes make the PUT body far larger than the other two, so an upload that stops early
    // shows up as a wrong size on the server.
    const std::string big(200000, 'x');
    for (const char* method : {"PUT", "PATCH", "DELETE"}) {
        http::Request request;
        request.method = method;
        request.url = server.base_url() + "/thing";
        // Wrapping one side in std::string compares the text; two const char* operands would
        // compare addresses.
        request.body = method == std::string("PUT") ? big : "small";
        request.headers = {{"Content-Type", "text/plain"}};
        auto response = http::perform(request);
        EXPECT_TRUE(response.transport_ok) << method << ": " << response.error;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body.size(), big.size());
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].body, "small");
}

TEST_F(HttpClientTest, HttpFailureIsDescribedWithStatusReasonAndBody) {
    server.script("GET", "/down", Reply::json({{"error", "overloaded"}}, 503));
    auto response = get("/down");
    // An error status still means a complete exchange: transport_ok is true and only ok() turns
    // false.
    ASSERT_TRUE(response.transport_ok);
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.describe(), R"(503 Service Unavailable. {"error": "overloaded"})");
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
    Reply moved = Reply::text("", 302);
    moved.headers = {{"Location", server.base_url() + "/elsewhere"}};
    server.script("GET", "/old", moved);
    auto response = get("/old");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), server.base_url() + "/elsewhere");
    // A count of one proves that the client did not go on to the Location address, which is on
    // this same server and would have been recorded.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, SlowReplyBeyondTheTotalTimeOutIsATimeout) {
    Reply slow = Reply::text("late");
    slow.delay_ms = 3000;
    server.script("GET", "/slow", slow);
    // The reply is held for 3000 ms against a total limit of 200 ms, so the client has to give up
    // first. With no status line received, status stays 0 and describe() has only the error text
    // to return.
    auto response = get("/slow", 200);
    EXPECT_FALSE(response.transport_ok);
    EXPECT_EQ(response.status, 0);
    EXPECT_NE(response.error.find("timeout"), std::string::npos) << response.error;
    EXPECT_EQ(response.describe(), response.error);
    EXPECT_EQ(server.request_count(), 1u);  // recorded even though the client gave up
}

TEST_F(HttpClientTest, ReplyBeyondTheSizeLimitIsRefused) {
    struct Case {
        const char* label;
        size_t body_bytes;
        size_t limit;
        bool chunked;
        bool accepted;
    };
    // A limit of 0 switches the check off, and the limit itself is still allowed: 100000 bytes
    // pass under a limit of 100000. The chunked cases carry no announced size, so there the client
    // can only notice the excess while it counts what arrives.
    const std::vector<Case> cases = {
        {"announced size over the limit", 300000, 100000, false, false},
        {"streamed without a size, over the limit", 300000, 100000, true, false},
        {"exactly at the limit", 100000, 100000, true, true},
        {"no limit", 300000, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Reply big = Reply::text(std::string(c.body_bytes, 'b'));
        big.chunked = c.chunked;
        server.script("GET", "/big", big);
        http::Request request;
        request.url = server.base_url() + "/big";
        request.total_timeout_ms = 5000;
        request.max_body_bytes = c.limit;
        auto response = http::perform(request);
        if (c.accepted) {
            ASSERT_TRUE(response.ok()) << response.describe();
            EXPECT_EQ(response.body.size(), c.body_bytes);
        } else {
            EXPECT_FALSE(response.transport_ok);
            // A refused reply leaves no partial body behind that a caller could take for the whole
            // one.
            EXPECT_TRUE(response.body.empty());
            EXPECT_NE(response.error.find("connection"), std::string::npos) << response.error;
            EXPECT_NE(response.error.find("larger than the limit of 100000 bytes"), std::string::npos)
                << response.error;
        }
    }
    EXPECT_EQ(http::Request().max_body_bytes, size_t(256) * 1024 * 1024);
}

TEST_F(HttpClientTest, AbortFlagEndsATransferUnderWay) {
    Reply slow = Reply::text("late");
    // The server's 30 s delay and the client's 60 s limit are both long, so a quick end with the
    // abort message can only come from the flag.
    slow.delay_ms = 30000;
    server.script("GET", "/slow", slow);
    std::atomic<bool> abort{false};
    // Waiting for the recorded request makes sure the flag rises during the transfer and not
    // before it, which would test the refusal to start instead.
    std::thread stopper([&] {
        while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        abort = true;
    });
    http::Response response;
    {
        http::AbortScope scope(abort);
        EXPECT_FALSE(http::abort_requested());
        response = get("/slow", 60000);
        EXPECT_TRUE(http::abort_requested());
    }
    // The thread holds references to locals of this test, so it has to be joined before they go
    // out of scope.
    stopper.join();
    EXPECT_FALSE(response.transport_ok);
    EXPECT_NE(response.error.find("connection aborted"), std::string::npos) << response.error;
    // Outside the scope the flag no longer counts.
    EXPECT_FALSE(http::abort_requested());

    // While the flag is set no transfer starts.
    server.clear_requests();
    {
        http::AbortScope scope(abort);
        EXPECT_NE(get("/slow").error.find("connection aborted"), std::string::npos);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Nested scopes: whichever flag is set, the outer or the inner one, the held
// transfer ends and the server sees its connection closed.
TEST_F(HttpClientTest, EveryEnclosingFlagEndsATransfer) {
    // One server serves both rounds, so the counts taken before each transfer serve as baselines
    // for the waits below.
    for (const bool outer_set : {true, false}) {
        SCOPED_TRACE(outer_set ? "outer flag" : "inner flag");
        Reply held = Reply::text("never");
        held.hold = true;
        server.script("GET", "/held", held);
        const size_t closed_before = server.closed_count();
        const size_t requests_before = server.request_count();
        std::atomic<bool> outer{false};
        std::atomic<bool> inner{false};
        std::thread stopper([&] {
            // If no request arrives within 30 s the thread returns without setting a flag; the 60
            // s limit then ends the transfer, so join does not wait forever.
            if (!server.wait_for_requests(requests_before + 1, std::chrono::seconds(30))) return;
            (outer_set ? outer : inner) = true;
        });
        http::Response response;
        {
            http::AbortScope outer_scope(outer);
            {
                http::AbortScope inner_scope(inner);
                response = get("/held", 60000);
                EXPECT_TRUE(http::abort_requested());
            }
            // With the inner scope gone only the outer flag still counts, so the answer equals
            // outer_set: true in the first round, false in the second.
            EXPECT_EQ(http::abort_requested(), outer_set);
        }
        stopper.join();
        EXPECT_FALSE(response.transport_ok);
        EXPECT_NE(response.error.find("connection aborted"), std::string::npos) << response.error;
        EXPECT_TRUE(server.wait_for_closed(closed_before + 1, std::chrono::seconds(1)));
        EXPECT_FALSE(http::abort_requested());
    }
}

TEST(HttpClient, ClosedPortIsAConnectionFailure) {
    http::Request request;
    request.url = fakes::unreachable_base_url() + "/x";
    request.connect_timeout_ms = 2000;
    request.total_timeout_ms = 2000;
    auto response = http::perform(request);
    EXPECT_FALSE(response.transport_ok);
    EXPECT_NE(response.describe().find("connection"), std::string::npos) << response.describe();
}

// An empty address, a scheme other than HTTP and an address without a host each have to come back
// as an ordinary failed Response.
TEST(HttpClient, UnusableAddressIsReportedNotThrown) {
    for (const char* url : {"", "ftp://127.0.0.1/file", "http://"}) {
        http::Request request;
        request.url = url;
        request.total_timeout_ms = 1000;
        auto response = http::perform(request);
        EXPECT_FALSE(response.transport_ok) << url;
        EXPECT_NE(response.error.find("connection"), std::string::npos) << url << ": " << response.error;
    }
}

TEST(HttpHelpers, EncodingAndDecoding) {
    EXPECT_EQ(http::url_encode("a b/ü~._-"), "a%20b%2F%C3%BC~._-");
    EXPECT_EQ(http::url_encode("x:y@z?&="), "x%3Ay%40z%3F%26%3D");
    // Form encoding writes a space as +, so a literal + must become %2B to stay distinct: "a+b"
    // turns into a%2Bb.
    EXPECT_EQ(http::form_encode({{"grant type", "a+b"}, {"scope", "x y/z"}}),
              "grant+type=a%2Bb&scope=x+y%2Fz");
    EXPECT_EQ(http::url_decode("a%20b+c%2Fd"), "a b c/d");
    EXPECT_EQ(http::url_decode("%C3%BC"), "ü");
    // A % without two hex digits after it is kept as plain text, so malformed input passes through
    // unchanged.
    EXPECT_EQ(http::url_decode("100%"), "100%");
    EXPECT_EQ(http::url_decode("%zz%4"), "%zz%4");
    std::string all;
    // Covers the byte values 1 to 255, including those that are not valid UTF-8 on their own; zero
    // is left out.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(http::url_decode(http::url_encode(all)), all);
}

TEST(HttpHelpers, ReasonPhrasesBaseAddressesAndEnvironment) {
    EXPECT_EQ(http::reason_phrase(404), "Not Found");
    EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http::reason_phrase(799), "");
    EXPECT_EQ(http::strip_trailing_slash("http://h:1//"), "http://h:1");
    EXPECT_EQ(http::strip_trailing_slash("http://h:1"), "http://h:1");

    http::Response response;
    response.transport_ok = true;
    response.status = 418;
    response.body = "b";
    EXPECT_EQ(response.describe(), "418. b");  // no standard phrase to add

    ::unsetenv("VELMORA_HTTPTEST_URL");
    // An unset variable and one set to an empty string both give the fallback, which is returned
    // as it stands, trailing slash included.
    EXPECT_EQ(http::env_url("HTTPTEST", "https://fallback/"), "https://fallback/");
    ::setenv("VELMORA_HTTPTEST_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(http::env_url("HTTPTEST", "https://fallback/"), "http://127.0.0.1:9");
    ::setenv("VELMORA_HTTPTEST_URL", "", 1);
    EXPECT_EQ(http::env_url("HTTPTEST", "https://fallback/"), "https://fallback/");
    ::unsetenv("VELMORA_HTTPTEST_URL");
}

TEST(FakeHttpServer, ScriptedQueuesRoutesAndDefault) {
    FakeHttpServer server;
    ASSERT_TRUE(server.start());
    server.route("GET", "/api",
                 [](const fakes::RecordedRequest& r) { return Reply::text("route " + r.path); });
    server.script("GET", "/api/special", std::vector<Reply>{Reply::text("first"), Reply::text("second")});
    server.script("*", "/api", Reply::text("any", 201));
    server.set_default_reply(Reply::text("nothing", 404));

    auto body_of = [&](const std::string& method, const std::string& path) {
        http::Request request;
        request.method = method;
        request.url = server.base_url() + path;
        request.total_timeout_ms = 5000;
        auto response = http::perform(request);
        return std::to_string(response.status) + " " + response.body;
    };
    EXPECT_EQ(body_of("GET", "/api/special/1"), "200 first");  // longest scripted prefix first
    EXPECT_EQ(body_of("GET", "/api/special/1"), "200 second");
    EXPECT_EQ(body_of("POST", "/api/x"), "201 any");
    // Both GET replies and the "*" reply taken by the POST are spent by now, so the route gets its
    // turn.
    EXPECT_EQ(body_of("GET", "/api/special/1"), "200 route /api/special/1");  // queues used up
    EXPECT_EQ(body_of("GET", "/other"), "404 nothing");
    // Counts by method and path prefix: the three GETs to /api/special/1 match, while the POST and
    // the GET to /other do not.
    EXPECT_EQ(server.requests_to("GET", "/api").size(), 3u);
}

}  // namespace
