#pragma once

#include "core/online/auth_manager.h"
#include "support/signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace core {

// The two results of one probe pass.
struct ConnectivityState {
    bool cloud_ok = false;
    bool local_ok = false;
    bool operator==(const ConnectivityState&) const = default;
};

// colours::LIGHT_OK when reachable, LIGHT_FAILED when not.
const char* connectivity_colour(bool ok);
// "Google: Online" / "Google: Offline".
std::string cloud_status_text(bool ok);
// "Ollama: Online" / "Ollama: Offline".
std::string local_status_text(bool ok);

struct ConnectivityOptions {
    // The cloud: the probe host (VELMORA_PROBE_HOST or the default), then a public web host.
    auth_manager::ProbeOptions cloud;
    auth_manager::ProbeOptions cloud_fallback{"www.google.com", 80, std::chrono::milliseconds(3000)};
    bool use_cloud_fallback = true;
    // The local server's base address at each pass; empty: the OLLAMA_BASE_URL setting.
    std::function<std::string()> local_base_url;
    std::chrono::milliseconds local_timeout{1000};
    std::chrono::milliseconds interval{5000};
    std::chrono::milliseconds first_check_delay{800};
    // After every pass: cloud or local reachable.
    std::function<void(bool)> set_connected;
    // The local server came back (offline -> online in the loop).
    std::function<void()> on_local_back;
};

// Probes the cloud and the local model server every few seconds on a thread
// of its own, plus one pass shortly after start. No widgets: windows listen to
// `changed` (emitted on the monitor's threads).
class ConnectivityMonitor {
  public:
    explicit ConnectivityMonitor(ConnectivityOptions options = {});
    ~ConnectivityMonitor();
    ConnectivityMonitor(const ConnectivityMonitor&) = delete;
    ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

    // Starts the loop and the one-shot check. Once.
    void start();
    // Ends both threads without waiting for a probe's time-out. Idempotent.
    void stop();

    // One probe pass on the calling thread; stores and returns the results.
    ConnectivityState probe_once();
    // The stored results; none until the first pass ends.
    std::optional<bool> last_cloud_ok() const;
    std::optional<bool> last_local_ok() const;

    support::Signal<const ConnectivityState&> changed;

  private:
    bool probe_cloud();
    bool probe_local();
    void publish(const ConnectivityState& state);
    void loop();
    void one_shot();
    // Waits up to `delay`; false when stopped meanwhile.
    bool wait_for(std::chrono::milliseconds delay);

    ConnectivityOptions options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    std::atomic<bool> abort_flag{false};
    std::optional<bool> cloud_result;
    std::optional<bool> local_result;
    std::thread loop_thread;
    std::thread one_shot_thread;
};

}  // namespace core
