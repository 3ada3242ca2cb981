// The parent side of legacy .xls reading: starts the helper program, reads its
// reply under a size and time ceiling and turns every way it can fail into an
// error text.

#include "orvex_engine/io/workbook_reader.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/json_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

// Holds both ends of the line protocol between the xls helper and its parent, and the parent's
// control over the child. The xls_*_line functions write what ReplyReader takes apart, so a change
// to one needs the same change to the other. read_xls looks at the container, starts the helper
// with its output on a pipe, feeds the reader until the output ends or a ceiling is hit, then
// collects the child's exit status and only then settles the result. Rows go straight into the
// caller's list while they arrive, so a failure after that point has to empty it again.
extern char** environ;

namespace orvex::io {
namespace {

using support::json;

json cell_json(const RawCell& cell) {
    switch (cell.kind) {
        case RawCell::Kind::Missing:
            return nullptr;
        case RawCell::Kind::Text:
            return cell.text;
        case RawCell::Kind::Boolean:
            return cell.boolean;
        case RawCell::Kind::Number:
            break;
    }
    // JSON has no NaN or infinity, so those values travel as a small object that cell_from_json
    // turns back.
    if (std::isfinite(cell.number)) return cell.number;
    return json{{"number", std::isnan(cell.number) ? "nan" : cell.number > 0 ? "inf" : "-inf"}};
}

// The inverse of cell_json. Any other shape gives std::nullopt, which makes the whole reply
// malformed. An integer is accepted too and becomes a double.
std::optional<RawCell> cell_from_json(const json& value) {
    if (value.is_null()) return RawCell::missing();
    if (value.is_string()) return RawCell::of_text(value.get<std::string>());
    if (value.is_boolean()) return RawCell::of_bool(value.get<bool>());
    if (value.is_number()) return RawCell::of_number(value.get<double>());
    if (value.is_object() && value.size() == 1 && value.contains("number") && value["number"].is_string()) {
        const std::string& form = value["number"].get_ref<const std::string&>();
        if (form == "nan") return RawCell::of_number(std::numeric_limits<double>::quiet_NaN());
        if (form == "inf") return RawCell::of_number(std::numeric_limits<double>::infinity());
        if (form == "-inf") return RawCell::of_number(-std::numeric_limits<double>::infinity());
    }
    return std::nullopt;
}

// Takes the helper's reply as it arrives, one complete line at a time, so that
// only one row is ever held as a JSON tree.
class ReplyReader {
  public:
    // Only a reference is kept, so the list must outlive the reader.
    explicit ReplyReader(std::vector<Sheet>& sheets) : sheets(sheets) {}

    // False once the reply is known to be malformed.
    bool feed(std::string_view bytes) {
        // A piece may end anywhere in a line. After "[1,2]\n[3" the first row is taken and "[3"
        // waits here for the next piece.
        pending.append(bytes);
        size_t start = 0;
        for (size_t end; !broken && (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            take_line(std::string_view(pending).substr(start, end - start));
        // Done once after the loop, since take_line works on views into this buffer.
        pending.erase(0, start);
        return !broken;
    }

    // Bytes without a closing line feed count as malformed, so the answer means something only
    // once the whole reply has been fed.
    bool malformed() const { return broken || !pending.empty(); }
    bool done() const { return finished && !malformed(); }
    const std::optional<std::string>& error() const { return reported_error; }

  private:
    void take_line(std::string_view line) {
        // The done or error line must be the last one; whatever follows it breaks the reply.
        if (finished || reported_error) {
            broken = true;
            return;
        }
        auto value = support::parse_json(line);
        if (!value) {
            broken = true;
        } else if (value->is_array()) {
            // A row needs a sheet line before it, and back() on an empty list would be undefined.
            if (sheets.empty()) {
                broken = true;
                return;
            }
            // The row is completed before it is stored, so a bad cell leaves no half row in the
            // sheet.
            std::vector<RawCell> row;
            row.reserve(value->size());
            for (const auto& item : *value) {
                auto cell = cell_from_json(item);
                if (!cell) {
                    broken = true;
                    return;
                }
                row.push_back(std::move(*cell));
            }
            sheets.back().rows.push_back(std::move(row));
        } else if (value->is_object() && value->size() == 1 && value->contains("sheet") &&
                   (*value)["sheet"].is_string()) {
            sheets.push_back({(*value)["sheet"].get<std::string>(), {}});
        } else if (value->is_object() && value->size() == 1 && value->contains("done")) {
            finished = true;
        } else if (value->is_object() && value->size() == 1 && value->contains("error") &&
                   (*value)["error"].is_string()) {
            reported_error = (*value)["error"].get<std::string>();
        } else {
            broken = true;
        }
    }

    std::vector<Sheet>& sheets;
    // The start of a line whose line feed has not arrived yet.
    std::string pending;
    bool broken = false;
    bool finished = false;
    std::optional<std::string> reported_error;
};

// Closes the descriptor on every way out of its scope. Code that closes it by hand must set fd
// back to -1.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::string signal_text(int sig) {
    // The name is null for an unknown signal, and then only the number is given. Signal 11 reads
    // "signal 11 (Segmentation fault)".
    const char* name = ::sigdescr_np(sig);  // unlike strsignal, safe on any thread
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// Starts the helper with its output on a pipe; the pid, or -1 with *error.
pid_t start_helper(const std::string& program, const std::string& path, const XlsProcessLimits& limits,
                   int* read_end, std::string* error) {
    int fds[2];
    // The flag keeps both pipe ends out of any program started meanwhile by another thread. The
    // helper still gets its output, because the copy made by dup2 does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot start the xls reader: ") + std::strerror(errno);
        return -1;
    }
    // The parent's own write end must be closed on return. While it stayed open, read_xls would
    // see no end of output even after the child had exited.
    FdCloser write_end{fds[1]};
    SpawnResources spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with default signal handling and nothing blocked, whatever
    // the calling thread has set up (an ignored SIGPIPE or SIGXCPU would survive exec).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The "--" follows the usual convention for ending the options, so that a path starting with a
    // dash is not read as one.
    std::vector<std::string> args = {program,
                                     "--max-memory",
                                     std::to_string(limits.max_memory_bytes),
                                     "--max-cpu",
                                     std::to_string(limits.max_cpu_seconds),
                                     "--",
                                     path};
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until the spawn call has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The result is the error number itself, so the message is made from rc and not from errno.
    // The program is taken as a path, with no search through PATH.
    const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
    if (rc != 0) {
        ::close(fds[0]);
        *error = "cannot start the xls reader '" + program + "': " + std::strerror(rc);
        return -1;
    }
    *read_end = fds[0];
    // The caller now owns both the read end and the child, which it must wait for.
    return pid;
}

}  // namespace

std::string xls_sheet_line(const std::string& name) {
    // JSON escapes a line feed inside the name, so it cannot be taken for the end of the line.
    return support::dump_json(json{{"sheet", name}}) + "\n";
}

std::string xls_row_line(const std::vector<RawCell>& row) {
    // Starts as an array so that a blank row is written as []; a default value would be null,
    // which the reader refuses as a line.
    json items = json::array();
    for (const auto& cell : row) items.push_back(cell_json(cell));
    return support::dump_json(items) + "\n";
}

std::string xls_done_line() {
    return "{\"done\": true}\n";
}

std::string xls_error_line(const std::string& error) {
    return support::dump_json(json{{"error", error}}) + "\n";
}

std::string xls_reader_program() {
    // A variable that is set but empty counts as unset.
    if (const char* override_path = std::getenv(XLS_READER_ENV); override_path && *override_path)
        return override_path;
    return support::executable_dir() + "/" + XLS_READER_PROGRAM;
}

namespace detail {

XlsReplyState read_xls_reply(std::string_view reply, const std::vector<size_t>& cuts,
                             std::vector<Sheet>& out) {
    ReplyReader reader(out);
    size_t from = 0;
    bool fed = true;
    for (size_t cut : cuts) {
        // A cut before the previous one or past the end becomes an empty or shortened piece. With
        // 10 bytes and cuts 4 and 20, the pieces are 0 to 4, 4 to 10 and an empty rest.
        cut = std::clamp(cut, from, reply.size());
        fed = reader.feed(reply.substr(from, cut - from));
        from = cut;
        if (!fed) break;
    }
    // After a malformed piece the rest is not fed, just as read_xls stops reading there. What was
    // taken before stays in out.
    if (fed) reader.feed(reply.substr(from));
    return XlsReplyState{reader.malformed(), reader.done(), reader.error()};
}

}  // namespace detail

bool read_xls(const std::string& path, std::vector<Sheet>& out, std::string* error,
              const XlsProcessLimits& limits) {
    out.clear();
    std::string why;
    // Drops the sheets already received, so that a failed read leaves no partial workbook behind.
    auto fail = [&](std::string text) {
        out.clear();
        return support::fail(error, std::move(text));
    };
    // Settled before a process is started, since a zip file is read here without the helper.
    switch (detail::xls_container(path, &why)) {
        case detail::XlsContainer::Zip:
            // Many ".xls" downloads are xlsx workbooks under the old extension.
            return read_xlsx(path, out, error);
        case detail::XlsContainer::Unreadable:
            return fail(why);
        case detail::XlsContainer::CompoundFile:
            break;
    }

    const std::string program = xls_reader_program();
    if (::access(program.c_str(), X_OK) != 0) return fail("the xls reader '" + program + "' is missing");
    FdCloser reply;
    const pid_t pid = start_helper(program, path, limits, &reply.fd, &why);
    if (pid < 0) return fail(why);

    // Why the parent stopped listening. Anything but None also means that the child is killed.
    enum class Stop { None, Timeout, TooLarge, Malformed, ReadError };
    Stop stop = Stop::None;
    ReplyReader reader(out);
    // One deadline covers both the reading and the wait for the exit. The steady clock is not
    // moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.max_wall_seconds);
    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Not below zero, because poll takes a negative timeout as a wait without end.
        return std::max<long long>(0, left.count());
    };
    uint64_t received = 0;
    std::string buffer(64 * 1024, '\0');
    while (stop == Stop::None) {
        pollfd p{reply.fd, POLLIN, 0};
        // Waits at most a second at a time, which also keeps the value within an int however large
        // the time limit is.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(remaining_ms(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // A quiet second is no failure by itself; only a passed deadline ends the reading.
            if (remaining_ms() == 0) stop = Stop::Timeout;
            continue;
        }
        // A failed poll is handled like a failed read, so one check below serves both.
        const ssize_t n = ready < 0 ? -1 : ::read(reply.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            stop = Stop::ReadError;
            break;
        }
        // The end of the output: no process holds the write end any more.
        if (n == 0) break;
        received += static_cast<uint64_t>(n);
        // Tested before feeding, so the piece that crosses the ceiling does not reach the reader.
        if (received > limits.max_output_bytes)
            stop = Stop::TooLarge;
        else if (!reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n))))
            stop = Stop::Malformed;
    }
    ::close(reply.fd);
    // Keeps FdCloser from closing the number again, which another thread may have been given by
    // then.
    reply.fd = -1;

    // Once its output has ended the child has little left to do; it still gets
    // only what remains of its time.
    int status = 0;
    bool killed = stop != Stop::None;
    if (killed) ::kill(pid, SIGKILL);
    while (true) {
        // After a kill the wait may block, as the end is certain. Otherwise it only asks, so that
        // the deadline can still be watched.
        const pid_t got = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            // No status can be had, for example when the process ignores SIGCHLD. Zero lets the
            // reply alone decide.
            status = 0;
            break;
        }
        if (got == 0) {
            if (remaining_ms() == 0) {
                // Recorded so that the kill below is reported as a timeout. The next round then
                // waits until the child is gone.
                stop = Stop::Timeout;
                killed = true;
                ::kill(pid, SIGKILL);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    // The parent's own reasons come first: its SIGKILL would otherwise be reported below as the
    // processor-time ceiling.
    switch (stop) {
        case Stop::Timeout:
            return fail("reading the workbook took longer than " + std::to_string(limits.max_wall_seconds) +
                        " seconds");
        case Stop::TooLarge:
            // The shift turns bytes into MB: the default of 512 << 20 is shown as 512.
            return fail("the workbook is too large (more than " +
                        std::to_string(limits.max_output_bytes >> 20) + " MB of cells)");
        case Stop::Malformed:
            return fail("the xls reader gave an unreadable reply");
        case Stop::ReadError:
            return fail("cannot read the reply of the xls reader");
        case Stop::None:
            break;
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The processor-time ceiling: SIGXCPU at the soft limit, SIGKILL at the hard one.
        if (sig == SIGXCPU || sig == SIGKILL)
            return fail("reading the workbook took more than " + std::to_string(limits.max_cpu_seconds) +
                        " seconds of processor time");
        return fail("the workbook is damaged: the xls reader stopped with " + signal_text(sig));
    }
    // The helper's own message says more than a bare exit status, so it is looked at before the
    // status.
    if (reader.error()) return fail(*reader.error());
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return fail("the xls reader failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
    // A clean exit is not enough: without the done line the output may have ended early, and
    // missing rows would go unnoticed.
    if (!reader.done()) return fail("the xls reader gave an incomplete reply");
    return true;
}

bool read_xls(const std::string& path, std::vector<Sheet>& out, std::string* error) {
    return read_xls(path, out, error, XlsProcessLimits{});
}

}  // namespace orvex::io
