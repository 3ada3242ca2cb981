/*
 * Maps a file for reading and survives its being shortened meanwhile. Opening installs a
 * process-wide SIGBUS handler once, maps the bytes and enters their address range in a fixed table
 * of atomics, which the handler can search without taking a lock. When a read hits a lost page,
 * the handler finds the range, marks it and puts zeros there, and the marked entry later makes
 * intact() return false. The object owns descriptor, mapping and table entry together, and
 * release() gives all three back.
 */
#include "support/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "support/error.h"

namespace support {

namespace {

// The mappings in use, for the bus-error handler: a page of a mapping whose
// file lost it is replaced by a page of zeros and the mapping marked cut.
constexpr int SLOTS = 64;
// One mapped range, end exclusive. A begin of 0 tells the handler to skip the entry, even while
// used is already set.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> cut{false};
};
Slot slots[SLOTS];
struct sigaction previous_action;

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : slots) {
        const uintptr_t begin = s.begin.load(std::memory_order_acquire);
        const uintptr_t end = s.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end) continue;
        // From the lost page to the end of the mapping: zeros, read again by
        // the instruction that faulted.
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        // Clears the offset within the page, since MAP_FIXED needs an aligned address: with
        // 4096-byte pages, 0x12345 becomes 0x12000. Pages before it keep the file's bytes.
        const uintptr_t from = at & ~(page - 1);
        // Marked before the zeros are in place, so a reader that has seen them also finds the
        // mark.
        s.cut.store(true, std::memory_order_release);
        if (mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
        break;
    }
    // Not ours (or no zeros to be had): whatever handled the signal before.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) return previous_action.sa_sigaction(sig, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        return previous_action.sa_handler(sig);
    }
    ::signal(sig, SIG_DFL);  // the fault happens again on return and ends the process
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previous_action);
    });
}

int take_slot(const char* data, size_t size) {
    for (int i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (slots[i].used.compare_exchange_strong(expected, true)) {
            slots[i].cut.store(false);
            // The end goes in before the begin: once the handler sees a non-zero begin, the range
            // is complete.
            slots[i].end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
            slots[i].begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void free_slot(int i) {
    slots[i].begin.store(0, std::memory_order_release);
    slots[i].end.store(0, std::memory_order_release);
    slots[i].used.store(false, std::memory_order_release);
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path, std::string* error) {
    MappedFile file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        set_error(error, "cannot open " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "cannot map " + path + ": not a regular file");
        return std::nullopt;
    }
    // mmap refuses a length of 0, so an empty file keeps only its descriptor, with no mapping and
    // no slot.
    if (st.st_size == 0) return file;
    install_handler();
    const size_t size = static_cast<size_t>(st.st_size);
    void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
    if (at == MAP_FAILED) {
        set_error(error, "cannot map " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // Set before a slot is sought, so that if the table is full the destructor of the local object
    // unmaps the bytes and closes the descriptor.
    file.data = static_cast<const char*>(at);
    file.size = size;
    file.slot = take_slot(file.data, size);
    if (file.slot < 0) {
        set_error(error, "cannot map " + path + ": too many files mapped");
        return std::nullopt;
    }
    return file;
}

// Two tests, because a cut inside the last page raises no signal. With 4096-byte pages, a
// 10000-byte file cut to 9000 still has its third page, so only the size comparison notices. The
// mark in turn still tells of a lost page after the file has grown back. A failing fstat counts as
// not intact.
bool MappedFile::intact() const {
    if (slot >= 0 && slots[slot].cut.load(std::memory_order_acquire)) return false;
    struct stat st {};
    return fd < 0 || (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= size);
}

// The slot index moves along unchanged because the mapping stays at its address; the emptied
// source then has nothing to release.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data(other.data), size(other.size), fd(other.fd), slot(other.slot) {
    other.data = nullptr;
    other.size = 0;
    other.fd = -1;
    other.slot = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        size = other.size;
        fd = other.fd;
        slot = other.slot;
        other.data = nullptr;
        other.size = 0;
        other.fd = -1;
        other.slot = -1;
    }
    return *this;
}

MappedFile::~MappedFile() {
    release();
}

// The slot is freed before the unmapping: otherwise the handler could match the old range after
// the system had given those addresses to something else. Resetting the fields makes a second call
// harmless.
void MappedFile::release() {
    if (slot >= 0) free_slot(slot);
    if (data) munmap(const_cast<char*>(data), size);
    if (fd >= 0) ::close(fd);
    data = nullptr;
    size = 0;
    fd = -1;
    slot = -1;
}

}  // namespace support
