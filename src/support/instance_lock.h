#pragma once

#include <string>

namespace support {

// Keeps a data folder to one running instance: an flock()ed file in the
// folder, held for as long as the object lives. The system drops the lock when
// the process ends in any way, so a crash leaves no stale lock behind. The
// file itself is never removed (removing it would let two processes lock two
// different files of the same name).
//
// flock() locks belong to an open file description, so a second InstanceLock
// on the same folder is refused even inside the process that holds the first.
class InstanceLock {
  public:
    static constexpr const char* FILE_NAME = "velmora.lock";

    enum class State {
        Held,         // this object holds the folder
        Busy,         // another holder has it
        Unavailable,  // no lock could be made (read-only folder, no lock support)
    };

    InstanceLock() = default;  // holds nothing (Unavailable)
    // One attempt, without waiting. Opening an existing lock file changes
    // nothing in it; only a holder writes its process id into it.
    explicit InstanceLock(const std::string& dir);
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return current; }
    bool held() const { return current == State::Held; }
    const std::string& path() const { return file; }
    // Why the lock could not be made, when Unavailable.
    const std::string& error() const { return problem; }

    void release();

  private:
    int fd = -1;
    State current = State::Unavailable;
    std::string file;
    std::string problem;
};

}  // namespace support
