#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Reads a whole file as bytes; std::nullopt (and *error) when it cannot be read
// or is cut short while it is read. A regular file is read straight into the
// string, a large one by up to loader_threads() threads.
std::optional<std::string> read_file(const std::string& path, std::string* error = nullptr);

// Replaces the file atomically: writes a temporary file in the same folder,
// flushes and syncs it, then renames it over the target. owner_only creates it
// with mode 0600. False, with *error set, when any step fails; the old file is
// untouched then.
bool atomic_write_file(const std::string& path, std::string_view data, std::string* error = nullptr,
                       bool owner_only = false);
// The same for a text given in pieces, written one after the other.
bool atomic_write_pieces(const std::string& path, const std::vector<std::string_view>& pieces,
                         std::string* error = nullptr, bool owner_only = false);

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
