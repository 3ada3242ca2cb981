#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class ThreadSet;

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

// A replacement of a file as atomic_write_pieces makes it, for a new text
// expected to begin as `guess` does (the file's text as read, when a save
// changes its end only): the guess goes to the temporary file on a thread of
// its own (one of `kept` when given), from the start, while the caller works
// out the text. finish()
// keeps what the guess got right, writes the rest, syncs and renames. The
// guess's bytes must stay as they are until finish() returns or the object is
// destroyed (which removes the temporary when finish() did not run). Where the
// text will differ from the guess at the latest may be given as `until`.
class GuessedFileWrite {
  public:
    GuessedFileWrite(std::string path, std::string_view guess, size_t until = std::string_view::npos,
                     ThreadSet* kept = nullptr);
    ~GuessedFileWrite();
    GuessedFileWrite(const GuessedFileWrite&) = delete;
    GuessedFileWrite& operator=(const GuessedFileWrite&) = delete;

    const std::string& path() const { return target; }
    std::string_view guess() const { return guessed; }
    // The new text, in pieces; as atomic_write_pieces (false and *error when
    // any step fails, the old file untouched then). Once only.
    bool finish(const std::vector<std::string_view>& pieces, std::string* error = nullptr);

  private:
    void stop() noexcept;
    // The writer's work: the temporary made and the guess written up to the limit.
    void write_guess();

    std::string target, temp;
    std::string_view guessed;
    int fd = -1;
    int create_error = 0;
    struct Writer;
    std::unique_ptr<Writer> writer;
};

// How replace_user_file gives the new file what a copy keeps.
struct UserFileWrite {
    // Permissions; without them those of the file it is made like, else 0666
    // less the umask.
    std::optional<unsigned> mode;
    // The time of last change, given before the file takes the name.
    std::optional<timespec> modified;
    // The file whose owner, group, extended attributes and permissions the new
    // file takes (a link here is followed); empty: the old file at the name (a
    // link there is not). Owner and group are given before the permissions,
    // so that set-group-ID and the like survive the change of owner. Where
    // they cannot be given (a user other than root, a file of another user's
    // or of a group not the user's) the file is the user's. Attributes other
    // than "user." and "system." ones (the access lists) are given where the
    // system lets the process give them.
    std::string like;
};

// Replaces a file of the user's own (a document written back, its backup) as
// atomic_write_file does, so that a kill at any point leaves the old file or
// the new one: where the file system offers unnamed files (O_TMPFILE) the new
// file is written, synced and only then linked in under a temporary name that
// is renamed over the target at once, so only a kill between those two calls
// leaves a temporary (elsewhere the temporary is named all along). The
// temporaries of this file's name that a save killed earlier left are removed
// first (remove_own_stale_temp_files). A link at path is replaced, never
// written through. A full disk is named as such in *error.
bool replace_user_file(const std::string& path, std::string_view data, std::string* error = nullptr,
                       const UserFileWrite& how = {});

// Writes a file of the user's own (a document written back) so that it keeps
// what it is: as replace_user_file where the new file can take the old one's
// owner and group and the file has no other name (a hard link); otherwise the
// text goes into the file itself, as careful editors do, which a kill can cut
// off half-way. A marker beside the file (in_place_marker) is created and
// synced first and removed once the file is synced, so that the cut-off can be
// told afterwards (in_place_write_cut_off); the caller makes the file's backup
// before. False with *error when a step fails.
bool overwrite_user_file(const std::string& path, std::string_view data, std::string* error = nullptr);

// The marker of an in-place write of path: ".NAME.saving" beside it.
std::string in_place_marker(const std::string& path);
// Whether an in-place write of path was cut off: its marker is there, and
// the file does not hold the text that write was writing (which the marker
// names by its digest).
bool in_place_write_cut_off(const std::string& path);

// Whether the user may not change the file at path (a link followed): the
// process may not write it, or its permissions give nobody write access (a
// file marked read-only, which root too leaves alone, as editors do). A
// missing file is not read-only.
bool is_read_only(const std::string& path);

// Removes the temporaries of a save of path that a killed process left beside
// it: ".NAME.tmp-" and twelve hex digits for path's own NAME, regular files of
// this user only. A save of the same file running in another process at that
// moment loses its temporary and reports that its rename failed; the file
// itself is never touched. Returns how many were removed.
size_t remove_own_stale_temp_files(const std::string& path);

// Tests: replace_user_file's and overwrite_user_file's writes fail with
// write_error once write_error_after bytes of a file are written (0: as
// usual), with no_unnamed_files they write a named temporary as on a file
// system without O_TMPFILE, and with stop_in_place_after a write in place
// stops the process (SIGSTOP) once that many bytes are written, for a kill
// at that byte.
struct UserFileFaults {
    int write_error = 0;
    size_t write_error_after = 0;
    bool no_unnamed_files = false;
    size_t stop_in_place_after = 0;
};
void set_user_file_faults_for_tests(const UserFileFaults& faults);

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
