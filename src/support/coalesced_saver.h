#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace support {

// What a store's file held that its next save must not destroy.
enum class KeepAside {
    None,
    Unreadable,      // did not parse: moved aside unless it was mended meanwhile
    NotWrittenBack,  // parsed, but held what the store does not write back: moved aside
};

// The save side of a store kept in one data file: changes are numbered by the
// store (its generation, under its own lock), a writer thread writes the latest
// state at most `delay` after the first unsaved change, and every write is
// atomic and never goes back to an older generation. Before the first write
// after a load, a file the load could not take whole is moved aside as
// NAME.corrupt-YYYYMMDD-HHMMSS.
//
// The store's text is made under the saver's file lock (make_text of write),
// so a store may keep caches for it that only that lock guards. Lock order:
// the store's lock, then the file lock; never the other way round.
class CoalescedSaver {
  public:
    struct Options {
        // The file, asked at every write: the data folder may move.
        std::function<std::string()> path;
        std::chrono::milliseconds delay{300};
        // On the writer thread when a save is due: the store takes its state and
        // calls write(). Reports its own failures; an exception is printed.
        std::function<void()> on_due;
        // Optional: the write that settled a file kept aside tells where it went,
        // or "" when it needed moving no more (mended or gone). Called with the
        // file lock held, so it takes none of the store's locks.
        std::function<void(const std::string& moved_to)> on_kept_aside = {};
    };

    explicit CoalescedSaver(Options options);
    // Stops the writer; what is pending is not written (the owner writes its
    // latest state itself, after stop()).
    ~CoalescedSaver();
    CoalescedSaver(const CoalescedSaver&) = delete;
    CoalescedSaver& operator=(const CoalescedSaver&) = delete;

    // A change was made: on_due runs within `delay` of the first request not
    // yet served, once for all the requests until then; `now` runs it at once.
    void request(bool now = false);
    // Runs the due save on the calling thread now; what was pending no longer waits.
    void flush();
    // Stops and joins the writer thread. Idempotent; requests afterwards do nothing.
    // The owner calls it first in its destructor, before on_due's state goes.
    void stop();

    // Writes the text of `generation` unless a later one is on disk or, unless
    // forced, this one is (true then, without a write). False, with *error,
    // when the write or the move aside failed; the file is then as it was.
    bool write(std::uint64_t generation, const std::function<std::string()>& make_text, bool force,
               std::string* error = nullptr);
    // Whether `generation` is newer than what the file holds.
    bool newer_than_disk(std::uint64_t generation) const { return generation > disk_generation.load(); }

    // After the store read its file: the file holds `generation`, and `keep`
    // says what becomes of it at the next write. Holds the file lock unless
    // called inside exclusive().
    void file_loaded(std::uint64_t generation, KeepAside keep);

    // Runs fn with the file lock held, so that no write lands in between: a
    // load, or a replace that writes the file by other means.
    template <class Fn>
    decltype(auto) exclusive(Fn&& fn) {
        std::lock_guard guard(file_mutex);
        inside_exclusive = std::this_thread::get_id();
        struct Reset {
            std::atomic<std::thread::id>& id;
            ~Reset() { id = std::thread::id(); }
        } reset{inside_exclusive};
        return fn();
    }

    // Whether the calling thread is inside exclusive().
    bool in_exclusive() const { return inside_exclusive.load() == std::this_thread::get_id(); }

    // Writes and failed writes so far, moves aside that failed included (tests).
    std::size_t writes() const { return write_count.load(); }

  private:
    void writer_loop();
    void due();

    Options options;

    std::mutex file_mutex;
    std::atomic<std::thread::id> inside_exclusive{};
    std::atomic<std::uint64_t> disk_generation{0};
    KeepAside keep_aside = KeepAside::None;  // under file_mutex
    std::atomic<std::size_t> write_count{0};

    std::mutex writer_mutex;
    std::condition_variable writer_wake;
    bool pending = false;
    bool urgent = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point pending_since;
    std::thread writer;
};

}  // namespace support
