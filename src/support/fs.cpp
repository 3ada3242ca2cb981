#include "support/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "support/big_buffer.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/thread_set.h"

namespace support {

namespace fs = std::filesystem;

namespace {

// The temporary name of a save: "." + target name + TEMP_MARK + TEMP_TAG_CHARS hex digits.
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr size_t TEMP_TAG_CHARS = 12;

// A file reads on one more thread for each this many bytes.
constexpr size_t PARALLEL_READ_BYTES = size_t(8) << 20;

std::string temp_name_for(const std::string& target_name) {
    return "." + target_name + std::string(TEMP_MARK) + random_hex(TEMP_TAG_CHARS);
}

bool is_temp_name(std::string_view name) {
    if (name.size() < 2 + TEMP_MARK.size() + TEMP_TAG_CHARS || name.front() != '.') return false;
    const std::string_view tag = name.substr(name.size() - TEMP_TAG_CHARS);
    for (char c : tag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.substr(name.size() - TEMP_TAG_CHARS - TEMP_MARK.size(), TEMP_MARK.size()) == TEMP_MARK;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// The reason a write failed, a full disk in words the user knows.
std::string write_errno_text(int err) {
    if (err == ENOSPC) return "the disk is full";
    if (err == EDQUOT) return "the disk is full (the disk quota is used up)";
    return errno_text(err);
}

UserFileFaults user_file_faults;

// Writes data at fd; with a fault set, fails as a full disk would once
// fault_after bytes are written (counted in written).
bool write_all(int fd, std::string_view data, int& err, const UserFileFaults* fault = nullptr,
               size_t* written = nullptr) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        size_t chunk = left;
        if (fault && fault->write_error) {
            if (*written >= fault->write_error_after) {
                err = fault->write_error;
                return false;
            }
            chunk = std::min(chunk, fault->write_error_after - *written);
        }
        ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
        if (written) *written += static_cast<size_t>(n);
    }
    return true;
}

// Without this the rename itself may not survive a power cut.
void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A large file's pages go to the disk while the rest is written, so that the
// sync waits for the tail only: written(to) hands the bytes since the last
// hand-over on once they are a few megabytes.
class WriteBack {
  public:
    WriteBack(int fd, size_t from) : fd(fd), handed(from) {}
    void written(size_t to) {
        if (to - handed >= WRITEBACK_BYTES) all_written(to);
    }

    // Hands every byte up to `to` on, however few.
    void all_written(size_t to) {
#if defined(__linux__)
        if (to > handed) {
            ::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(to - handed),
                              SYNC_FILE_RANGE_WRITE);
            handed = to;
        }
#else
        (void)to;
#endif
    }

  private:
    static constexpr size_t WRITEBACK_BYTES = size_t{4} << 20;
    int fd;
    size_t handed;
};

// Writes the pieces one after the other at fd, but their first `from` bytes
// (written before), a batch of pieces to a call, handing the progress to
// write_back after each batch: a file of many short pieces takes a few calls.
bool write_pieces(int fd, const std::vector<std::string_view>& pieces, size_t from, WriteBack& write_back,
                  int& err) {
    constexpr size_t BATCH_PIECES = IOV_MAX;
    constexpr size_t BATCH_BYTES = size_t{4} << 20;
    std::vector<iovec> batch;
    batch.reserve(std::min(pieces.size(), BATCH_PIECES));
    size_t at = 0, written = from;
    auto flush = [&]() {
        size_t first = 0;
        while (first < batch.size()) {
            const ssize_t n = ::writev(fd, batch.data() + first, static_cast<int>(batch.size() - first));
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            written += static_cast<size_t>(n);
            // Past the pieces written whole, into the one written in part.
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                iovec& piece = batch[first];
                const size_t step = std::min(left, piece.iov_len);
                piece.iov_base = static_cast<char*>(piece.iov_base) + step;
                piece.iov_len -= step;
                left -= step;
                if (piece.iov_len == 0) ++first;
            }
            while (first < batch.size() && batch[first].iov_len == 0) ++first;
        }
        batch.clear();
        write_back.written(written);
        return true;
    };
    size_t batched = 0;
    for (std::string_view piece : pieces) {
        const size_t skip = from > at ? std::min(piece.size(), from - at) : 0;
        at += piece.size();
        if (skip == piece.size()) continue;
        batch.push_back(iovec{const_cast<char*>(piece.data() + skip), piece.size() - skip});
        batched += piece.size() - skip;
        if (batch.size() == BATCH_PIECES || batched >= BATCH_BYTES) {
            if (!flush()) return false;
            batched = 0;
        }
    }
    return batch.empty() || flush();
}

// A new temporary file at temp; -1 and err when it cannot be made.
int open_temporary(const std::string& temp, mode_t mode, int& err) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) err = errno;
    return fd;
}

// The temporary file at temp for a replacement of target, with target's
// permissions (as editing it in place would keep them); -1 and err when it
// cannot be made.
int create_temporary(const std::string& target, const std::string& temp, int& err) {
    const int fd = open_temporary(temp, 0666, err);
    if (fd < 0) return -1;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    return fd;
}

// The folder a file is written in, as the messages name it.
std::string folder_text(const fs::path& file) {
    const fs::path dir = file.parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

// *error for a temporary that could not be made in dir_text to write target; false.
bool no_temporary(std::string* error, const std::string& target, const std::string& dir_text,
                  const std::string& reason) {
    set_error(error,
              "cannot write " + target + ": cannot create a temporary file in " + dir_text + ": " + reason);
    return false;
}

// Closes and removes the temporary at fd after a failed step; *error, false.
bool drop_temporary(int fd, const std::string& temp, std::string* error, const std::string& target,
                    const std::string& step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    set_error(error, "cannot write " + target + ": " + step + ": " + write_errno_text(err));
    return false;
}

// Syncs and closes the written temporary at fd and renames it over target
// (in dir_text); false and *error when a step fails, the temporary removed.
bool install_temporary(int fd, const std::string& temp, const std::string& target,
                       const std::string& dir_text, std::string* error) {
    const char* step = nullptr;
    int err = 0;
    if (::fsync(fd) != 0) {
        step = "sync failed";
        err = errno;
        ::close(fd);
    } else if (::close(fd) != 0) {
        step = "close failed";
        err = errno;
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        step = "rename failed";
        err = errno;
    }
    if (step) {
        ::unlink(temp.c_str());
        set_error(error, "cannot write " + target + ": " + step + ": " + write_errno_text(err));
        return false;
    }
    sync_directory(dir_text);
    return true;
}

// Renames only when the new name is free, so that two corrupt files moved aside in
// the same second never overwrite each other.
bool rename_no_replace(const std::string& from, const std::string& to, int& err) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: check, then rename.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        err = EEXIST;
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
    return false;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "cannot open " + path + ": " + errno_text(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) st = {};
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        set_error(error, "cannot read " + path + ": " + errno_text(EISDIR));
        return std::nullopt;
    }
    auto fail = [&](int err) {
        ::close(fd);
        set_error(error, "cannot read " + path + ": " + errno_text(err));
        return std::nullopt;
    };
    std::string data;
    // A regular file is read straight into the string, a large one by several
    // threads in ranges of its bytes; what it holds beyond its size (it grew
    // meanwhile, or it is a file of /proc that tells no size) is read after.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        const size_t parts = std::clamp<size_t>(size / PARALLEL_READ_BYTES, 1, loader_threads());
        std::vector<int> errors(parts, 0);
        fill_string(data, size, [&](char* out, size_t n) {
            run_parallel(parts, [&](size_t k) {
                size_t at = n / parts * k;
                const size_t to = k + 1 == parts ? n : n / parts * (k + 1);
                while (at < to) {
                    const ssize_t got = ::pread(fd, out + at, to - at, static_cast<off_t>(at));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) {
                        errors[k] = got < 0 ? errno : ESTALE;
                        return;
                    }
                    at += static_cast<size_t>(got);
                }
            });
            return n;
        });
        for (int err : errors) {
            if (err == ESTALE) {
                ::close(fd);
                set_error(error, "cannot read " + path + ": the file was cut short while it was read");
                return std::nullopt;
            }
            if (err) return fail(err);
        }
        if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return fail(errno);
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool atomic_write_file(const std::string& path, std::string_view data, std::string* error, bool owner_only) {
    return atomic_write_pieces(path, {data}, error, owner_only);
}

bool atomic_write_pieces(const std::string& path, const std::vector<std::string_view>& pieces,
                         std::string* error, bool owner_only) {
    fs::path target(path);
    if (target.filename().empty()) {
        set_error(error, "cannot write " + path + ": not a file name");
        return false;
    }
    const std::string dir_text = folder_text(target);
    const std::string temp = (target.parent_path() / temp_name_for(target.filename().string())).string();

    int err = 0;
    const int fd = owner_only ? open_temporary(temp, 0600, err) : create_temporary(path, temp, err);
    if (fd < 0) return no_temporary(error, path, dir_text, errno_text(err));
    auto fail = [&](const std::string& step, int code) {
        return drop_temporary(fd, temp, error, path, step, code);
    };

    // The umask can only narrow the mode, but be explicit for secrets.
    if (owner_only && ::fchmod(fd, 0600) != 0) return fail("cannot restrict permissions", errno);
    WriteBack write_back(fd, 0);
    if (!write_pieces(fd, pieces, 0, write_back, err)) return fail("write failed", err);
    return install_temporary(fd, temp, path, dir_text, error);
}

// The guess's writer: a thread that writes it from the start in steps, up to
// the limit that finish() sets once it knows what the guess got right.
struct GuessedFileWrite::Writer {
    std::atomic<size_t> limit;
    size_t done = 0;  // bytes written from the start (read once it has ended)
    // Ready once the thread touches nothing of the write's any more.
    std::future<void> ended;
    // Waits for the thread's end, once.
    void wait() {
        if (ended.valid()) ended.wait();
    }
};

namespace {

constexpr size_t GUESS_STEP_BYTES = size_t{1} << 20;

}  // namespace

GuessedFileWrite::GuessedFileWrite(std::string path, std::string_view guess, size_t until, ThreadSet* kept)
    : target(std::move(path)), guessed(guess) {
    const fs::path file(target);
    if (file.filename().empty()) return;  // finish() reports it
    temp = (file.parent_path() / temp_name_for(file.filename().string())).string();
    writer = std::make_unique<Writer>();
    writer->limit = std::min(until, guess.size());
    std::promise<void> ending;
    writer->ended = ending.get_future();
    // The thread makes the temporary too: the caller goes on at once.
    auto write = [this, ending = std::make_shared<std::promise<void>>(std::move(ending))] {
        write_guess();
        ending->set_value();
    };
    try {
        start_on(kept, std::move(write));
    } catch (const std::system_error&) {
        writer.reset();  // no thread: finish() writes it all
        fd = create_temporary(target, temp, create_error);
    }
}

void GuessedFileWrite::write_guess() {
    fd = create_temporary(target, temp, create_error);
    if (fd < 0) return;
    WriteBack write_back(fd, 0);
    size_t at = 0;
    while (true) {
        const size_t to = std::min(writer->limit.load(std::memory_order_relaxed), at + GUESS_STEP_BYTES);
        if (at >= to) break;
        const ssize_t n = ::pwrite(fd, guessed.data() + at, to - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // finish() writes the rest, and meets the error itself
        at += static_cast<size_t>(n);
        // The guess's pages go to the disk while the read is checked.
        write_back.all_written(at);
    }
    writer->done = at;
}

GuessedFileWrite::~GuessedFileWrite() {
    stop();
    if (fd >= 0) {
        ::close(fd);
        ::unlink(temp.c_str());
    }
}

void GuessedFileWrite::stop() noexcept {
    if (writer) {
        writer->limit = 0;
        writer->wait();
    }
}

bool GuessedFileWrite::finish(const std::vector<std::string_view>& pieces, std::string* error) {
    // How far the text is the guess: pieces taken from the guess at their own place are, the others are
    // compared.
    size_t same = 0;
    for (std::string_view piece : pieces) {
        const std::string_view rest = guessed.substr(same);
        if (piece.data() == rest.data() && piece.size() <= rest.size()) {
            same += piece.size();
            continue;
        }
        const size_t n = std::min(piece.size(), rest.size());
        const size_t equal = static_cast<size_t>(
            std::mismatch(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), rest.begin()).first -
            piece.begin());
        same += equal;
        if (equal < piece.size()) break;
    }
    size_t from = 0;
    if (writer) {
        writer->limit = std::min(writer->limit.load(), same);
        writer->wait();
        from = std::min(writer->done, same);
    }
    if (fd < 0 && create_error == 0) return atomic_write_pieces(target, pieces, error);
    const std::string dir_text = folder_text(target);
    if (fd < 0) return no_temporary(error, target, dir_text, errno_text(create_error));
    auto fail = [&](const std::string& step, int err) {
        return drop_temporary(std::exchange(fd, -1), temp, error, target, step, err);
    };
    // The rest from there, then the file cut to the text's length (the guess may have gone further).
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return fail("write failed", errno);
    int err = 0;
    WriteBack write_back(fd, from);
    if (!write_pieces(fd, pieces, from, write_back, err)) return fail("write failed", err);
    size_t at = 0;
    for (std::string_view piece : pieces) at += piece.size();
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return fail("write failed", errno);
    return install_temporary(std::exchange(fd, -1), temp, target, dir_text, error);
}

namespace {

// What a new file takes from the file it replaces or copies.
struct Likeness {
    std::optional<mode_t> mode;
    bool owned = false;  // owner and group known
    uid_t owner = 0;
    gid_t group = 0;
    std::vector<std::pair<std::string, std::string>> attributes;  // extended: name, value
};

// What call(buffer, size) gives, asked for its size first (and again when it
// grew in between); none when it fails.
template <class Call>
std::optional<std::string> sized_value(const Call& call) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t got = call(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

// The extended attributes of the file at path (a link followed or not);
// those that cannot be read are left out.
std::vector<std::pair<std::string, std::string>> extended_attributes(const std::string& path, bool follow) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::optional<std::string> names = sized_value([&](char* buffer, size_t size) {
        return follow ? ::listxattr(path.c_str(), buffer, size) : ::llistxattr(path.c_str(), buffer, size);
    });
    if (!names) return out;
    for (size_t at = 0; at < names->size();) {
        const std::string name(names->c_str() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        std::optional<std::string> value = sized_value([&](char* buffer, size_t size) {
            return follow ? ::getxattr(path.c_str(), name.c_str(), buffer, size)
                          : ::lgetxattr(path.c_str(), name.c_str(), buffer, size);
        });
        if (value) out.emplace_back(name, std::move(*value));
    }
    return out;
}

// What the new file at path is to take as `how` says.
Likeness likeness_for(const std::string& path, const UserFileWrite& how) {
    Likeness like;
    const bool follow = !how.like.empty();
    const std::string& from = follow ? how.like : path;
    struct stat st;
    if ((follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st)) == 0 && S_ISREG(st.st_mode)) {
        like.mode = st.st_mode & 07777;
        like.owned = true;
        like.owner = st.st_uid;
        like.group = st.st_gid;
        like.attributes = extended_attributes(from, follow);
    }
    if (how.mode) like.mode = static_cast<mode_t>(*how.mode) & 07777;
    return like;
}

// Whether an extended attribute must be kept for the file to stay as it was:
// the user's own and the access lists; others (security labels, trusted
// ones) only where the system lets the process set them.
bool attribute_required(std::string_view name) {
    return name.starts_with("user.") || name.starts_with("system.");
}

// How a replacement ended: done, failed (*error set), or not begun because the
// new file could not take the old one's owner and group.
enum class Replaced { Done, Failed, OwnerRefused };

// The new file's owner, attributes, contents, mode and times at fd; false with
// *step and err, or with *owner_refused when owner_required and the owner and
// group could not be given.
bool fill_user_file(int fd, std::string_view data, const UserFileWrite& how, const Likeness& like,
                    bool owner_required, bool* owner_refused, const char** step, int& err) {
    // The owner first: a change of owner clears set-user-ID and set-group-ID,
    // which the permissions after it give back.
    if (like.owned && ::fchown(fd, like.owner, like.group) != 0 && owner_required) {
        *owner_refused = true;
        return false;
    }
    for (const auto& [name, value] : like.attributes) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && attribute_required(name)) {
            *step = "cannot keep the extended attributes";
            err = errno;
            return false;
        }
    }
    if (like.mode && ::fchmod(fd, *like.mode) != 0) {
        *step = "cannot set permissions";
        err = errno;
        return false;
    }
    size_t written = 0;
    if (!write_all(fd, data, err, &user_file_faults, &written)) {
        *step = "write failed";
        return false;
    }
    if (how.modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *how.modified};
        if (::futimens(fd, times) != 0) {
            *step = "cannot set the time";
            err = errno;
            return false;
        }
    }
    if (::fsync(fd) != 0) {
        *step = "sync failed";
        err = errno;
        return false;
    }
    return true;
}

// Gives the unnamed file at fd the name temp: through /proc, else by the
// descriptor itself (which needs a capability few processes have).
bool link_unnamed(int fd, const std::string& temp) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    return ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
}

// replace_user_file; with owner_required nothing is written where the new
// file cannot take the old one's owner and group.
Replaced replace_file(const std::string& path, std::string_view data, std::string* error,
                      const UserFileWrite& how, bool owner_required) {
    const fs::path target(path);
    if (target.filename().empty()) {
        set_error(error, "cannot write " + path + ": not a file name");
        return Replaced::Failed;
    }
    const fs::path dir = target.parent_path();
    const std::string dir_text = folder_text(target);
    remove_own_stale_temp_files(path);

    // What the file takes, given before any byte is written; no file to take
    // it from: a new file's (0666 less the umask, the user's).
    const Likeness like = likeness_for(path, how);
    const std::string temp = (dir / temp_name_for(target.filename().string())).string();
    const char* step = "";
    int err = 0;
    bool named = false;  // temp names the new file
    bool owner_refused = false;
    auto fail = [&](int fd) {
        if (fd >= 0) ::close(fd);
        if (named) ::unlink(temp.c_str());
        if (owner_refused) return Replaced::OwnerRefused;
        set_error(error, "cannot write " + path + ": " + step + ": " + write_errno_text(err));
        return Replaced::Failed;
    };
    auto fill = [&](int fd) {
        return fill_user_file(fd, data, how, like, owner_required, &owner_refused, &step, err);
    };

    // Unnamed first: a kill before the rename leaves nothing behind, as no name
    // is given before the file is whole.
    int fd = user_file_faults.no_unnamed_files
                 ? -1
                 : ::open(dir_text.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (!fill(fd)) return fail(fd);
        if (link_unnamed(fd, temp)) {
            named = true;
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // No unnamed files here (or no way to name one): a named temporary all along.
        fd = open_temporary(temp, 0666, err);
        if (fd < 0) {
            no_temporary(error, path, dir_text, write_errno_text(err));
            return Replaced::Failed;
        }
        named = true;
        if (!fill(fd)) return fail(fd);
    }
    // The rename follows the link at once; the file was synced, so closing
    // it afterwards has nothing left to report.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        step = "rename failed";
        err = errno;
        return fail(fd);
    }
    ::close(fd);
    sync_directory(dir_text);
    return Replaced::Done;
}

// Creates and syncs path's marker, writes data into the file itself from its
// start, cuts it to the text's length, syncs it and removes the marker. A
// failure before the first byte changes removes the marker too; after it the
// marker stays and *error says the file is incomplete.
bool write_in_place(const std::string& path, std::string_view data, std::string* error) {
    const std::string marker = in_place_marker(path);
    const std::string dir_text = folder_text(fs::path(path));
    // A marker already there tells of an earlier write cut off: it stays until one ends.
    const bool cut_off_before = in_place_write_cut_off(path);
    auto fail = [&](const std::string& step, int err, bool changed) {
        if (!changed && !cut_off_before) ::unlink(marker.c_str());
        set_error(error, "cannot write " + path + ": " + step + ": " + write_errno_text(err) +
                             (changed ? "; the file is incomplete" : ""));
        return false;
    };
    // The marker names the text by its digest: a file that holds it was written whole.
    const int mark = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) {
        const int err = errno;
        set_error(error, "cannot write " + path + ": cannot create " + marker + ": " + write_errno_text(err));
        return false;
    }
    int mark_err = 0;
    if (!write_all(mark, sha256_hex(data) + "\n", mark_err) || ::fsync(mark) != 0) {
        if (mark_err == 0) mark_err = errno;
        ::close(mark);
        return fail("cannot write " + marker, mark_err, false);
    }
    ::close(mark);
    // The marker's name is on the disk before the file's first byte changes.
    sync_directory(dir_text);

    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot open it", errno, false);
    auto fail_fd = [&](const std::string& step, int err, bool changed) {
        ::close(fd);
        return fail(step, err, changed);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail_fd("cannot open it", errno, false);
    if (!S_ISREG(st.st_mode)) return fail_fd("cannot open it", EINVAL, false);
    // A text that grows gets its room first (the size as it is), so that a
    // full disk is met before anything changes.
    if (data.size() > static_cast<size_t>(st.st_size) &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return fail_fd("write failed", errno, false);
    int err = 0;
    size_t written = 0;
    const size_t stop = std::min(user_file_faults.stop_in_place_after, data.size());
    if (stop > 0) {
        if (!write_all(fd, data.substr(0, stop), err, &user_file_faults, &written))
            return fail_fd("write failed", err, true);
        ::raise(SIGSTOP);
    }
    if (!write_all(fd, data.substr(stop), err, &user_file_faults, &written))
        return fail_fd("write failed", err, true);
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail_fd("write failed", errno, true);
    if (::fsync(fd) != 0) return fail_fd("sync failed", errno, true);
    ::close(fd);
    ::unlink(marker.c_str());
    sync_directory(dir_text);
    return true;
}

}  // namespace

void set_user_file_faults_for_tests(const UserFileFaults& faults) {
    user_file_faults = faults;
}

size_t remove_own_stale_temp_files(const std::string& path) {
    const fs::path target(path);
    const std::string name = target.filename().string();
    if (name.empty()) return 0;
    const std::string prefix = "." + name + std::string(TEMP_MARK);
    const fs::path dir = target.parent_path();
    DIR* folder = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!folder) return 0;
    const uid_t me = ::geteuid();
    size_t removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view found = entry->d_name;
        if (found.size() != prefix.size() + TEMP_TAG_CHARS || !found.starts_with(prefix) ||
            !is_temp_name(found))
            continue;
        struct stat st;
        // Not followed: a link or folder of that name, or a file of another user's, is none of ours.
        if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (::unlinkat(::dirfd(folder), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(folder);
    return removed;
}

bool replace_user_file(const std::string& path, std::string_view data, std::string* error,
                       const UserFileWrite& how) {
    return replace_file(path, data, error, how, false) == Replaced::Done;
}

bool overwrite_user_file(const std::string& path, std::string_view data, std::string* error) {
    struct stat st;
    const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_nlink > 1) return write_in_place(path, data, error);
    switch (replace_file(path, data, error, {}, regular)) {
        case Replaced::Done:
            // The file is whole again: a marker of an earlier cut-off write goes.
            ::unlink(in_place_marker(path).c_str());
            return true;
        case Replaced::OwnerRefused:
            return write_in_place(path, data, error);
        case Replaced::Failed:
            break;
    }
    return false;
}

std::string in_place_marker(const std::string& path) {
    const fs::path target(path);
    return (target.parent_path() / ("." + target.filename().string() + ".saving")).string();
}

bool in_place_write_cut_off(const std::string& path) {
    const std::string marker = in_place_marker(path);
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Killed after the file was synced, before the marker went: the file is whole.
    const std::optional<std::string> digest = read_file(marker);
    const std::optional<std::string> text = read_file(path);
    return !digest || !text || *digest != sha256_hex(*text) + "\n";
}

bool is_read_only(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & 0222) == 0) return true;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT;
}

size_t remove_stale_temp_files(const std::string& dir, std::chrono::seconds min_age) {
    size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!is_temp_name(it->path().filename().string())) continue;
        std::error_code entry_ec;
        // Not followed: a link or folder of that name is none of ours.
        if (!fs::is_regular_file(it->symlink_status(entry_ec))) continue;
        if (min_age.count() > 0) {
            const auto written = fs::last_write_time(it->path(), entry_ec);
            if (entry_ec || now - written < min_age) continue;
        }
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    if (removed > 0)
        log_line("[System] Removed " + std::to_string(removed) + " unfinished save file(s) from " + dir);
    return removed;
}

std::string move_aside_corrupt(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "";

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = path + ".corrupt-" + stamp;

    int err = 0;
    for (int n = 0; n < 1000; ++n) {
        std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        if (rename_no_replace(path, candidate, err)) {
            fs::path dir = fs::path(path).parent_path();
            sync_directory(dir.empty() ? std::string(".") : dir.string());
            log_line("[Save Error] Unreadable data file kept as " + candidate);
            return candidate;
        }
        if (err != EEXIST) break;
    }
    log_line("[Save Error] Could not move unreadable data file " + path + " aside: " + errno_text(err));
    return "";
}

std::string executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path().string();
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

}  // namespace support
