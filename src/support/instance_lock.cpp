/*
 * Takes an exclusive flock() on a file in the given folder and records the outcome as a state. The
 * constructor makes the attempt, moves hand the descriptor on, and release() closes it, also for
 * the destructor. An open descriptor and the Held state go together.
 */
#include "support/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace support {

InstanceLock::InstanceLock(const std::string& dir) : file((std::filesystem::path(dir) / FILE_NAME).string()) {
    do {
        // O_NOFOLLOW refuses a symbolic link in the file's place; O_CLOEXEC keeps an exec'd
        // program from inheriting the descriptor and with it the lock.
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        problem = std::strerror(errno);
        return;
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, since close() may change errno.
        const int err = errno;
        ::close(fd);
        fd = -1;
        if (err == EWOULDBLOCK) {
            current = State::Busy;
        } else {
            problem = std::strerror(err);
        }
        return;
    }
    current = State::Held;
    // For whoever wonders which process holds the folder; the lock does not depend on it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so a shorter id leaves no digits of a longer one behind.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
}

InstanceLock::~InstanceLock() {
    release();
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      current(std::exchange(other.current, State::Unavailable)),
      file(std::move(other.file)),
      problem(std::move(other.problem)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Without this the old descriptor would be overwritten and its lock stay held.
        release();
        fd = std::exchange(other.fd, -1);
        current = std::exchange(other.current, State::Unavailable);
        file = std::move(other.file);
        problem = std::move(other.problem);
    }
    return *this;
}

void InstanceLock::release() {
    if (fd >= 0) {
        // Closing the only descriptor of the open file drops the lock.
        ::close(fd);
        fd = -1;
    }
    // Busy is left as it is, so the outcome of a failed attempt stays readable.
    if (current == State::Held) current = State::Unavailable;
}

}  // namespace support
