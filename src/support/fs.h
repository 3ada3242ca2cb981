#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Reads a whole file as bytes; std::nullopt (and *error) when it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::string* error = nullptr);

// A whole file's bytes, for reading large files quickly: a regular file on a
// local file system is mapped into memory (no copy, no fresh pages to clear),
// any other file is read as read_file reads it. A mapped file that another
// program cuts short while it is being read ends the process (SIGBUS), as with
// any mapping; network and user-space file systems, where a failing read
// would do the same, are read instead.
class FileBytes {
  public:
    static std::optional<FileBytes> open(const std::string& path, std::string* error = nullptr);
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const {
        return map ? std::string_view(static_cast<const char*>(map), size) : read;
    }

  private:
    FileBytes() = default;
    void* map = nullptr;
    size_t size = 0;
    std::string read;
};

// Replaces the file atomically: writes a temporary file in the same folder,
// flushes and syncs it, then renames it over the target. owner_only creates it
// with mode 0600. False, with *error set, when any step fails; the old file is
// untouched then.
bool atomic_write_file(const std::string& path, std::string_view data, std::string* error = nullptr,
                       bool owner_only = false);

// Removes the temporary files that atomic_write_file leaves in dir (not below
// it) when the process dies during a save: ".NAME.tmp-" and twelve hex digits,
// regular files only. A save in progress in another process would lose its
// file, so call this only for a folder no other running instance writes to, or
// give min_age so that files written to more recently are left alone. Returns
// how many were removed; a console line names the folder when any were.
size_t remove_stale_temp_files(const std::string& dir,
                               std::chrono::seconds min_age = std::chrono::seconds(0));

// Moves an unreadable data file aside as PATH.corrupt-YYYYMMDD-HHMMSS (local
// time) and prints a console line naming it. Returns the new path, or "" when
// nothing was moved.
std::string move_aside_corrupt(const std::string& path);

// Folder of the running executable (from /proc/self/exe), or the working folder.
std::string executable_dir();

}  // namespace support
