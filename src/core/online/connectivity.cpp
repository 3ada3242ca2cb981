/*
 * Checks in the background whether a cloud host and a local model server can be reached, and
 * reports each result to a callback and a signal. start() launches two threads: one probes
 * repeatedly at an interval, the other probes once after a delay. Both go through probe_once() and
 * publish(). The mutex guards the last results and the start and stop flags, while abort_flag cuts
 * short probes already under way.
 */
#include "core/online/connectivity.h"

#include "core/base/colours.h"
#include "core/settings/config.h"
#include "support/http.h"
#include "support/log.h"

#include <cstdlib>
#include <exception>

namespace core {

const char* connectivity_colour(bool ok) {
    return ok ? colours::LIGHT_OK : colours::LIGHT_FAILED;
}

std::string cloud_status_text(bool ok) {
    return ok ? "Google: Online" : "Google: Offline";
}

std::string local_status_text(bool ok) {
    return ok ? "Ollama: Online" : "Ollama: Offline";
}

ConnectivityMonitor::ConnectivityMonitor(ConnectivityOptions opts) : options(std::move(opts)) {
    // Replaces any cancel pointer the caller set, so that stop() can end a cloud probe early. The
    // probes point into this object, which must therefore outlive them at the same address.
    options.cloud.cancel = &abort_flag;
    options.cloud_fallback.cancel = &abort_flag;
}

ConnectivityMonitor::~ConnectivityMonitor() {
    stop();
}

void ConnectivityMonitor::start() {
    std::lock_guard lock(mutex);
    // stop() leaves stopping set, so a stopped monitor cannot be started again.
    if (started || stopping) return;
    started = true;
    loop_thread = std::thread([this] { loop(); });
    one_shot_thread = std::thread([this] { one_shot(); });
}

void ConnectivityMonitor::stop() {
    {
        // Set under the mutex so that a thread about to sleep in wait_for() cannot miss the
        // wake-up. The joins come after the lock is released, because both threads need it to
        // finish.
        std::lock_guard lock(mutex);
        stopping = true;
        abort_flag = true;
    }
    wake.notify_all();
    // A thread cannot join itself, so a stop() called from a callback on this thread skips the
    // join.
    if (loop_thread.joinable() && loop_thread.get_id() != std::this_thread::get_id()) loop_thread.join();
    if (one_shot_thread.joinable() && one_shot_thread.get_id() != std::this_thread::get_id())
        one_shot_thread.join();
}

bool ConnectivityMonitor::wait_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // True when the whole delay has passed, false as soon as stopping is set.
    return !wake.wait_for(lock, delay, [this] { return stopping; });
}

bool ConnectivityMonitor::probe_cloud() {
    if (auth_manager::check_connection(options.cloud)) return true;
    // VELMORA_PROBE_HOST stands for both cloud hosts: with it set, nothing else is probed.
    const char* probe_host = std::getenv("VELMORA_PROBE_HOST");
    if (abort_flag || !options.use_cloud_fallback || (probe_host && *probe_host)) return false;
    return auth_manager::check_connection(options.cloud_fallback);
}

bool ConnectivityMonitor::probe_local() {
    std::string url = options.local_base_url ? options.local_base_url() : config::OLLAMA_BASE_URL.get();
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return false;
    support::http::Request request;
    request.url = url;
    request.connect_timeout_ms = options.local_timeout.count();
    request.total_timeout_ms = options.local_timeout.count();
    request.max_body_bytes = 1024 * 1024;
    support::http::AbortScope scope(abort_flag);
    // Any HTTP answer, whatever its status, means the server is there.
    return support::http::perform(request).transport_ok;
}

ConnectivityState ConnectivityMonitor::probe_once() {
    ConnectivityState state;
    state.cloud_ok = probe_cloud();
    state.local_ok = probe_local();
    std::lock_guard lock(mutex);
    cloud_result = state.cloud_ok;
    local_result = state.local_ok;
    return state;
}

std::optional<bool> ConnectivityMonitor::last_cloud_ok() const {
    std::lock_guard lock(mutex);
    return cloud_result;
}

std::optional<bool> ConnectivityMonitor::last_local_ok() const {
    std::lock_guard lock(mutex);
    return local_result;
}

void ConnectivityMonitor::publish(const ConnectivityState& state) {
    if (options.set_connected) options.set_connected(state.cloud_ok || state.local_ok);
    changed.emit(state);
}

void ConnectivityMonitor::loop() {
    std::optional<bool> previous_local;
    while (!abort_flag) {
        ConnectivityState state = probe_once();
        // An aborted probe reads as offline, so its result is not published.
        if (abort_flag) return;
        // The flag first: a discovery started for the server's return sees it online.
        publish(state);
        // Empty on the first pass, which therefore never matches: offline, online, online calls
        // on_local_back once, on the second pass.
        if (previous_local == false && state.local_ok && options.on_local_back) {
            try {
                options.on_local_back();
            } catch (const std::exception& e) {
                support::log_line(std::string("[System] Model discovery could not start: ") + e.what());
            }
        }
        previous_local = state.local_ok;
        if (!wait_for(options.interval)) return;
    }
}

void ConnectivityMonitor::one_shot() {
    if (!wait_for(options.first_check_delay)) return;
    ConnectivityState state = probe_once();
    if (abort_flag) return;
    publish(state);
}

}  // namespace core
