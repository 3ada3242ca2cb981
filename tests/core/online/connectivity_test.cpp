/*
 * Runs a connectivity monitor against loopback addresses: a fake Ollama server plays whatever is
 * up, and an unreachable address plays whatever is down. A typical test builds options, lets
 * Reports put its callbacks into them, moves them into the monitor, subscribes to its change
 * signal and only then starts it. The monitor's callbacks fill Reports while the test thread
 * blocks until enough reports have come in, so timing rests on report counts rather than on
 * sleeps. The later tests check that stop() returns promptly while a probe or a ten-minute wait is
 * still pending.
 */
#include "core/online/connectivity.h"

#include "fakes/fake_ollama.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::ConnectivityMonitor;
using core::ConnectivityOptions;
using core::ConnectivityState;

int port_of(const std::string& base_url) {
    return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

// The probe settings of a monitor whose cloud is 127.0.0.1 at `cloud_url`'s port.
ConnectivityOptions options_for(const std::string& cloud_url, std::function<std::string()> local_url) {
    ConnectivityOptions options;
    options.cloud = {"127.0.0.1", port_of(cloud_url), 2s};
    options.use_cloud_fallback = false;
    options.local_base_url = std::move(local_url);
    options.local_timeout = 2s;
    // Short enough that tests which wait for several passes finish quickly.
    options.interval = 10ms;
    options.first_check_delay = 10min;  // only the loop, unless a test wants the one-shot
    return options;
}

// Collects the monitor's reports; waits for them without sleeping.
struct Reports {
    // Guards states and connected, which the monitor's callbacks append to while the test thread
    // may be waiting or counting.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ConnectivityState> states;
    std::vector<bool> connected;
    // Atomic because tests read it without the mutex while the monitor is still running.
    std::atomic<int> rediscoveries{0};
    support::Connection connection;

    // Has to run before start(), or the first report could be missed and the counts would be off.
    // The slot captures this, so each test declares its Reports before the monitor, which is then
    // destroyed first.
    void attach(ConnectivityMonitor& monitor) {
        connection = monitor.changed.connect([this](const ConnectivityState& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
            arrived.notify_all();
        });
    }
    // Has to run before the options are moved into the monitor, since it sets callbacks on the
    // options object itself.
    void wire(ConnectivityOptions& options) {
        options.set_connected = [this](bool value) {
            std::lock_guard lock(mutex);
            connected.push_back(value);
        };
        options.on_local_back = [this] { ++rediscoveries; };
    }
    // Waits until `count` reports have arrived in all; false when they never do.
    bool wait_for(size_t count) {
        // The count is a running total, so reports that came in before the call also satisfy it.
        // To wait for new ones, callers pass count() plus a number. The 60 seconds only bound a
        // failing run.
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 60s, [&] { return states.size() >= count; });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return states.size();
    }
};

class ConnectivityTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(ollama.start()); }
    fakes::FakeOllama ollama;
};

TEST_F(ConnectivityTest, LightsFollowTheProbes) {
    struct Case {
        bool cloud_up, local_up;
        const char* cloud_text;
        const char* cloud_colour;
        const char* local_text;
        const char* local_colour;
        bool connected;
    };
    // The last column is true when either side is up: only the fourth row, with both down, expects
    // the application to count as disconnected.
    const Case cases[] = {
        {true, true, "Google: Online", "#00FF00", "Ollama: Online", "#00FF00", true},
        {true, false, "Google: Online", "#00FF00", "Ollama: Offline", "red", true},
        {false, true, "Google: Offline", "red", "Ollama: Online", "#00FF00", true},
        {false, false, "Google: Offline", "red", "Ollama: Offline", "red", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cloud_text) + " / " + c.local_text);
        // The fake Ollama also stands in for the cloud, because options_for takes only the port
        // from this URL.
        const std::string cloud = c.cloud_up ? ollama.base_url() : fakes::unreachable_base_url();
        // A trailing "/" is dropped from the local address.
        const std::string local = (c.local_up ? ollama.base_url() : fakes::unreachable_base_url()) + "/";
        Reports reports;
        ConnectivityOptions options = options_for(cloud, [local] { return local; });
        reports.wire(options);
        ConnectivityMonitor monitor(std::move(options));
        // Before the first probe the results are empty optionals, which keeps "not yet known"
        // apart from "offline".
        EXPECT_FALSE(monitor.last_cloud_ok().has_value());
        EXPECT_FALSE(monitor.last_local_ok().has_value());
        reports.attach(monitor);
        monitor.start();
        ASSERT_TRUE(reports.wait_for(1));
        // The vectors are read below without the mutex, so the monitor has to be stopped first.
        monitor.stop();

        const ConnectivityState state = reports.states.front();
        // The loop repeats after 10 ms, so more than one report may be there; the first is enough,
        // as the addresses do not change within a case.
        EXPECT_EQ(state, (ConnectivityState{c.cloud_up, c.local_up}));
        EXPECT_EQ(monitor.last_cloud_ok(), c.cloud_up);
        EXPECT_EQ(monitor.last_local_ok(), c.local_up);
        EXPECT_EQ(core::cloud_status_text(state.cloud_ok), c.cloud_text);
        EXPECT_STREQ(core::connectivity_colour(state.cloud_ok), c.cloud_colour);
        EXPECT_EQ(core::local_status_text(state.local_ok), c.local_text);
        EXPECT_STREQ(core::connectivity_colour(state.local_ok), c.local_colour);
        ASSERT_FALSE(reports.connected.empty());
        EXPECT_EQ(reports.connected.front(), c.connected);
    }
}

TEST_F(ConnectivityTest, AnyHttpAnswerCountsAsLocalServerUp) {
    // The body and the 503 status show that the local check asks only whether an HTTP reply came,
    // not whether it was a success.
    ollama.http().script("GET", "/", fakes::Reply::text("down for maintenance", 503));
    ConnectivityMonitor monitor(
        options_for(fakes::unreachable_base_url(), [url = ollama.base_url()] { return url; }));
    // The monitor is never started here: probe_once returns the state directly, cloud first and
    // local second.
    EXPECT_EQ(monitor.probe_once(), (ConnectivityState{false, true}));
}

TEST_F(ConnectivityTest, OneShotCheckReportsWithoutRediscovery) {
    Reports reports;
    ConnectivityOptions options =
        options_for(fakes::unreachable_base_url(), [url = ollama.base_url()] { return url; });
    options.interval = 10min;  // the loop makes one pass, the one-shot another
    options.first_check_delay = 1ms;
    reports.wire(options);
    ConnectivityMonitor monitor(std::move(options));
    reports.attach(monitor);
    monitor.start();
    // With a ten-minute interval the loop can supply only one report in time, so the second has to
    // come from the one-shot check.
    ASSERT_TRUE(reports.wait_for(2));
    monitor.stop();
    // The two passes may finish in either order, so they are compared with each other and not told
    // apart.
    EXPECT_EQ(reports.states[0], reports.states[1]);
    EXPECT_EQ(reports.rediscoveries.load(), 0);
}

// The local server is switched between a refusing address and the fake.
TEST_F(ConnectivityTest, RediscoversOnlyWhenTheLocalServerComesBack) {
    // Shared and atomic: copies of the lambda end up inside the monitor, yet they must see the
    // flag that the test thread flips while probes run.
    auto local_up = std::make_shared<std::atomic<bool>>(true);
    auto local = [local_up, up = ollama.base_url(), down = fakes::unreachable_base_url()] {
        return local_up->load() ? up : down;
    };
    Reports reports;
    ConnectivityOptions options = options_for(fakes::unreachable_base_url(), local);
    reports.wire(options);
    ConnectivityMonitor monitor(std::move(options));
    reports.attach(monitor);
    monitor.start();

    // Online from the first pass: that is no return.
    ASSERT_TRUE(reports.wait_for(3));
    EXPECT_EQ(reports.rediscoveries.load(), 0);

    *local_up = false;
    // A probe already under way at the switch may still report the old state. Of three further
    // reports only the first can be such a one; with 3 so far, the wait is for 6.
    ASSERT_TRUE(reports.wait_for(reports.count() + 3));  // passes that surely saw it offline
    EXPECT_EQ(reports.rediscoveries.load(), 0);

    *local_up = true;
    ASSERT_TRUE(reports.wait_for(reports.count() + 3));
    EXPECT_EQ(reports.rediscoveries.load(), 1);  // once, not at every online pass

    *local_up = false;
    // A second round of down and up shows that the return is detected anew each time, which brings
    // the total to 2.
    ASSERT_TRUE(reports.wait_for(reports.count() + 3));
    *local_up = true;
    ASSERT_TRUE(reports.wait_for(reports.count() + 3));
    monitor.stop();
    EXPECT_EQ(reports.rediscoveries.load(), 2);
}

TEST_F(ConnectivityTest, StopCutsAProbeInFlightShort) {
    // The local server never answers within the test's life, and the probe would wait ten minutes.
    fakes::Reply hang = fakes::Reply::text("late");
    hang.delay_ms = 10 * 60 * 1000;
    ollama.http().script("GET", "/", hang);
    Reports reports;
    ConnectivityOptions options =
        options_for(fakes::unreachable_base_url(), [url = ollama.base_url()] { return url; });
    // Raised from the 2 s of options_for, since otherwise the probe could end by its own time-out
    // and the test would pass without stop() cutting anything.
    options.local_timeout = 10min;
    reports.wire(options);
    ConnectivityMonitor monitor(std::move(options));
    reports.attach(monitor);
    monitor.start();
    while (ollama.http().requests_to("GET", "/").empty()) std::this_thread::yield();
    monitor.stop();  // returns (the test ends) instead of waiting for the reply
    // A probe that was cut short must not be reported as an offline result.
    EXPECT_EQ(reports.count(), 0u);
}

// A loopback listener whose accept queue is full: a further connection attempt
// neither opens nor fails until its time-out.
struct SilentListener {
    // Both descriptors start at -1 and the port at 0, so a constructor that returns early leaves
    // port 0, which the test asserts against before going on.
    int listener = -1;
    int filler = -1;
    int port = 0;
    SilentListener() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // sin_port stays 0, so the system picks a free port; getsockname reads it back below.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 0) != 0)
            return;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), size);  // takes the only place
    }
    ~SilentListener() {
        ::close(filler);
        ::close(listener);
    }
};

TEST_F(ConnectivityTest, StopCutsACloudProbeInFlightShort) {
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    Reports reports;
    ConnectivityOptions options =
        options_for(fakes::unreachable_base_url(), [url = fakes::unreachable_base_url()] { return url; });
    // Ten minutes, so that the connection attempt cannot time out by itself before stop() is
    // called.
    options.cloud = {"127.0.0.1", silent.port, std::chrono::minutes(10)};
    reports.wire(options);
    ConnectivityMonitor monitor(std::move(options));
    reports.attach(monitor);
    monitor.start();
    // The listener never accepts, so it offers no event to wait for, unlike the HTTP fake in the
    // test above; hence a fixed sleep.
    std::this_thread::sleep_for(50ms);  // most likely inside the connection wait by now
    monitor.stop();                     // returns (the test ends) instead of waiting ten minutes
    EXPECT_EQ(reports.count(), 0u);
}

TEST_F(ConnectivityTest, StopEndsTheWaitBeforeTheOneShotCheck) {
    Reports reports;
    ConnectivityOptions options =
        options_for(fakes::unreachable_base_url(), [url = fakes::unreachable_base_url()] { return url; });
    options.interval = 10min;
    options.first_check_delay = 10min;
    reports.wire(options);
    ConnectivityMonitor monitor(std::move(options));
    reports.attach(monitor);
    monitor.start();
    ASSERT_TRUE(reports.wait_for(1));
    monitor.stop();  // both threads were waiting ten minutes
    // Still one report: ending the wait early must not trigger the check that was being waited
    // for.
    EXPECT_EQ(reports.count(), 1u);
}

}  // namespace
