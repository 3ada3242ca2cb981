/*
 * Gathers save requests into few file writes. request() sets flags under writer_mutex, the writer
 * thread waits out the delay and calls on_due with that mutex released, and the store's call to
 * write() then does the file work under file_mutex. The generation on disk decides there whether
 * anything needs writing.
 */
#include "support/coalesced_saver.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

namespace support {

CoalescedSaver::CoalescedSaver(Options opts) : options(std::move(opts)) {
    writer = std::thread([this] { writer_loop(); });
}

CoalescedSaver::~CoalescedSaver() {
    stop();
}

void CoalescedSaver::stop() {
    {
        std::lock_guard guard(writer_mutex);
        stopping = true;
    }
    writer_wake.notify_all();
    // No longer joinable after the first join, so the destructor may call this again.
    if (writer.joinable()) writer.join();
}

void CoalescedSaver::request(bool now) {
    bool wake = false;
    {
        std::lock_guard guard(writer_mutex);
        if (stopping) return;
        if (!pending) {
            pending = true;
            // Set by the first request alone, so later ones cannot push the save back: with a
            // delay of 300 ms, requests at 0, 100 and 200 ms share the save at 300.
            pending_since = std::chrono::steady_clock::now();
            wake = true;
        }
        if (now && !urgent) {
            urgent = true;
            wake = true;
        }
    }
    if (wake) writer_wake.notify_one();
}

void CoalescedSaver::flush() {
    {
        std::lock_guard guard(writer_mutex);
        pending = false;
        urgent = false;
    }
    due();
}

void CoalescedSaver::due() {
    if (!options.on_due) return;
    // An exception leaving the writer thread's function would end the process.
    try {
        options.on_due();
    } catch (const std::exception& e) {
        log_line("[Save] Could not save " + options.path() + ": " + e.what());
    } catch (...) {
        log_line("[Save] Could not save " + options.path() + ".");
    }
}

void CoalescedSaver::writer_loop() {
    std::unique_lock guard(writer_mutex);
    while (true) {
        writer_wake.wait(guard, [this] { return stopping || pending; });
        if (stopping) return;
        writer_wake.wait_until(guard, pending_since + options.delay, [this] { return stopping || urgent; });
        if (stopping) return;    // the owner writes what is pending
        if (!pending) continue;  // a flush took it meanwhile
        // Cleared before the save runs, so that a change made during it counts as a new request.
        pending = false;
        urgent = false;
        guard.unlock();
        due();
        guard.lock();
    }
}

bool CoalescedSaver::write(std::uint64_t generation, const std::function<std::string()>& make_text,
                           bool force, std::string* error) {
    std::optional<std::lock_guard<std::mutex>> guard;
    // file_mutex is not recursive: a thread inside exclusive() holds it already and would deadlock
    // here.
    if (inside_exclusive.load() != std::this_thread::get_id()) guard.emplace(file_mutex);
    const std::string path = options.path();
    const std::uint64_t on_disk = disk_generation.load();
    // With 7 on disk, 6 is skipped, 7 is written only when forced, and 8 is written.
    if (generation < on_disk) return true;  // a later state is already written
    if (!force && generation == on_disk) return true;

    const std::string text = make_text();
    if (keep_aside != KeepAside::None) {
        std::error_code ec;
        bool keep = std::filesystem::is_regular_file(path, ec);
        if (keep && keep_aside == KeepAside::Unreadable) {
            // Unless it was mended meanwhile.
            auto existing = read_file(path);
            keep = !existing || !parse_json(*existing);
        }
        std::string moved_to;
        // An empty name means the move failed; keep_aside stays set, so the next write tries again
        // before replacing the file.
        if (keep && (moved_to = move_aside_corrupt(path)).empty()) {
            write_count.fetch_add(1);
            return fail(error, "cannot write " + path + ": the earlier file could not be moved aside");
        }
        keep_aside = KeepAside::None;
        if (options.on_kept_aside) options.on_kept_aside(moved_to);
    }
    const bool saved = atomic_write_file(path, text, error);
    write_count.fetch_add(1);
    if (!saved) return false;
    // Advanced only after a successful write, so a failed generation still counts as newer than
    // the disk.
    disk_generation.store(std::max(on_disk, generation));
    return true;
}

void CoalescedSaver::file_loaded(std::uint64_t generation, KeepAside keep) {
    std::optional<std::lock_guard<std::mutex>> guard;
    if (inside_exclusive.load() != std::this_thread::get_id()) guard.emplace(file_mutex);
    disk_generation.store(generation);
    keep_aside = keep;
}

}  // namespace support
