// The program's side of a script run: starts the runner (inside bubblewrap
// where that works), hands it the request, reads the reply under a time and
// size ceiling and turns every way a run can end into an outcome with a
// sentence for the user.

#include "orvex_engine/scripts/script_runner.h"

#include "support/fs.h"
#include "support/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace orvex::scripts {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BWRAP = "/usr/bin/bwrap";

// Owns one descriptor and closes it once; -1 means none. A move leaves the source at -1, so two
// objects never close the same number, which the system might have given to another file by then.
// reset may be called repeatedly.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Only what the interpreter needs: one thread for the numeric libraries, and
// the processor settings that keep an older OpenBLAS from misreading this machine.
std::vector<std::string> child_environment() {
    // This is the child's whole environment, not an addition to the program's own: other
    // variables, such as HOME, do not reach it. The two OpenBLAS settings are passed on only when
    // they are set here.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OPENBLAS_NUM_THREADS=1",
                                    "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1"};
    for (const char* name : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

// Destroying a Child closes its pipes but neither kills nor reaps the process. Whoever holds a
// started one must pass it to exchange or end_child, or it stays behind as a running process or a
// zombie.
struct Child {
    pid_t pid = -1;
    Fd in;   // the child's standard input
    Fd out;  // the child's standard output
};

// args must not be empty, and its first entry is run as a path, without a search of PATH. On
// failure error is filled and the descriptors opened so far close with their owners; on success
// the caller has to reap the child.
std::optional<Child> spawn(const std::vector<std::string>& args, std::string* error) {
    // The request goes through a socket rather than a pipe: a runner that ends
    // before reading all of it must not end this program with SIGPIPE.
    int to_child[2], from_child[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    Fd child_in(to_child[0]);
    Child child;
    child.in.fd = to_child[1];
    ::shutdown(to_child[0], SHUT_WR);
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    // The child's ends, child_in and child_out, close in this process when the function returns.
    // That is needed: while this program still held the write end of the pipe, reading the reply
    // would never come to its end, even after the child had exited.
    Fd child_out(from_child[1]);
    // A reply of megabytes comes in fewer, larger reads (the system may keep its own size).
    ::fcntl(from_child[0], F_SETPIPE_SZ, 1 << 20);
    child.out.fd = from_child[0];

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The descriptors were made close-on-exec, but the copies made by dup2 are not, so the child
    // keeps just its standard ones from these pairs.
    posix_spawn_file_actions_adddup2(&actions, child_in.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Not in the program's working folder.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // Ignored signals and the blocked mask survive an exec. Both are reset so that a setting of
    // this program or of the calling thread cannot keep the child from reacting to a signal.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: the kill at the time limit reaches bubblewrap and
    // the runner inside it as one process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    std::vector<std::string> env_strings = child_environment();
    std::vector<char*> argv, envp;
    // posix_spawn wants writable char pointers, so argv and envp point into local string vectors.
    // Those must not change between here and the call.
    std::vector<std::string> arg_copy = args;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The error comes back as the return value and not through errno, which is why the message
    // below is made from rc.
    const int rc = ::posix_spawn(&child.pid, arg_copy[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = std::strerror(rc);
        return std::nullopt;
    }
    ::fcntl(child.in.fd, F_SETFL, O_NONBLOCK);
    return std::optional<Child>(std::move(child));
}

// The negative number addresses the group, which bears the child's pid since the child leads its
// own session. The second call reaches the child itself if there is no such group. pid must belong
// to a started child: kill takes -1 as every process it may signal.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Why this side ended the exchange early. None means the reply was read to its end; how the child
// itself ended is then in Exchange::status.
enum class Stop { None, Timeout, Cancelled, TooLarge, ReadError };

struct Exchange {
    Stop stop = Stop::None;
    std::string reply;
    int status = 0;
};

// Writes the request, reads the reply and reaps the child, all within the deadline.
Exchange exchange(Child& child, const std::string& request, const ScriptRunOptions& options,
                  Clock::time_point deadline) {
    // Sending and receiving share one loop because either side can block the other: a runner that
    // writes while the request is still on its way would fill its pipe, and both would wait for
    // ever if the whole request were sent first.
    Exchange ex;
    size_t written = 0;
    char buffer[64 * 1024];
    auto next_check = Clock::now();
    while (ex.stop == Stop::None) {
        const auto now = Clock::now();
        if (now >= deadline) {
            ex.stop = Stop::Timeout;
            break;
        }
        // The first pass asks at once, later ones about every 100 ms, so that a busy stream of
        // data does not call cancelled for each block.
        if (now >= next_check) {
            if (options.cancelled && options.cancelled()) {
                ex.stop = Stop::Cancelled;
                break;
            }
            next_check = now + std::chrono::milliseconds(100);
        }
        pollfd p[2];
        nfds_t n = 0;
        p[n++] = {child.out.fd, POLLIN, 0};
        if (child.in.fd >= 0) p[n++] = {child.in.fd, POLLOUT, 0};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, next_check) - now);
        // The wait ends at the deadline or the next cancel check, whichever is nearer. Rounding
        // down can give 0 ms in the last fraction of a millisecond; the floor of 1 keeps the loop
        // from spinning there.
        const int ready = ::poll(p, n, static_cast<int>(std::max<long long>(1, wait.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ex.stop = Stop::ReadError;
            break;
        }
        // The input is polled only while it is open, as a second entry. One send may take just a
        // part, so written marks where the next goes on. Closing the input after the last byte is
        // how the runner learns that the request is complete.
        if (n == 2 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w =
                ::send(child.in.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (w > 0) written += static_cast<size_t>(w);
            // A runner that stopped reading has ended or refused: its reply says which.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == request.size()) child.in.reset();
        }
        // A hang-up can arrive with data still in the pipe, so it leads to a read as well. Only a
        // read of 0 bytes ends the reply.
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t r = ::read(child.out.fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r < 0) {
                ex.stop = Stop::ReadError;
                break;
            }
            if (r == 0) break;
            ex.reply.append(buffer, static_cast<size_t>(r));
            // Tested after appending, so the reply can exceed the limit by at most one buffer of
            // 64 KB before the loop stops.
            if (ex.reply.size() > options.limits.max_reply_bytes) ex.stop = Stop::TooLarge;
        }
    }
    child.in.reset();
    child.out.reset();
    bool killed = ex.stop != Stop::None;
    if (killed) kill_group(child.pid);
    while (true) {
        // After a kill the wait may block, as the child is sure to end. Otherwise the child has
        // merely closed its output and may still run, so it is polled every 2 ms under the same
        // deadline and cancel check. A stop found here sets killed, and the next round blocks
        // until the child is reaped.
        const pid_t got = ::waitpid(child.pid, &ex.status, killed ? 0 : WNOHANG);
        if (got == child.pid) break;
        // With no child left to wait for, its status is unknown and counts as a normal end; the
        // reply then decides the outcome.
        if (got < 0 && errno != EINTR) {
            ex.status = 0;
            break;
        }
        if (got == 0) {
            if (Clock::now() >= deadline) {
                ex.stop = Stop::Timeout;
                killed = true;
                kill_group(child.pid);
            } else if (options.cancelled && options.cancelled()) {
                ex.stop = Stop::Cancelled;
                killed = true;
                kill_group(child.pid);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    // Whatever the runner left in its group (bubblewrap's own child) goes too.
    ::kill(-child.pid, SIGKILL);
    return ex;
}

// sigdescr_np gives null for a number it does not know, and then the number stands alone. Signal
// 11 reads "signal 11, Segmentation fault".
std::string signal_text(int sig) {
    const char* name = ::sigdescr_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(", ") + name : std::string());
}

std::vector<std::string> runner_args(const std::string& program, const ScriptLimits& limits,
                                     bool labels_only = false) {
    // The limits become part of the command line, and StartAhead::take compares whole command
    // lines. A runner started ahead therefore serves only a request with the same limits here, and
    // never a label request, which adds "--labels". The wall-clock limit is not among them, since
    // this side enforces it.
    std::vector<std::string> args = {program,
                                     "--max-memory",
                                     std::to_string(limits.memory_bytes),
                                     "--max-cpu",
                                     std::to_string(limits.cpu_seconds),
                                     "--max-cells",
                                     std::to_string(limits.max_result_cells),
                                     "--max-bytes",
                                     std::to_string(limits.max_reply_bytes)};
    if (labels_only) args.push_back("--labels");
    return args;
}

ScriptOutcome fail(ScriptOutcomeKind kind, std::string message) {
    ScriptOutcome out;
    out.kind = kind;
    out.message = std::move(message);
    return out;
}

// Blocks until the process is gone. StartAhead calls it without its mutex, so that others do not
// wait for a process to die.
void end_child(const Child& child) {
    kill_group(child.pid);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The one runner started ahead. Runners are started by a thread that lives
// until the end: bubblewrap ends its sandbox when the thread that started it
// ends, and the caller's may be a short-lived worker.
class StartAhead {
  public:
    static StartAhead& instance() {
        static StartAhead pool;
        return pool;
    }
    // A std::thread that is destroyed while still joinable ends the program, so the starting
    // thread is joined here at exit.
    ~StartAhead() { end(); }

    // Holds are counted, but the settings are not kept for each hold: the latest call replaces
    // them for the runners started from then on.
    void hold(const ScriptRunOptions& options) {
        std::lock_guard lock(mutex);
        ++holds;
        program = options.program.empty() ? script_runner_program() : options.program;
        limits = options.limits;
        sandbox = options.sandbox;
        ask_for_one();
    }

    void release() {
        std::optional<Child> gone;
        {
            // Only the last release takes the waiting runner away. Clearing refill drops a start
            // that was asked for but not begun; one already under way finds holds at 0 when it
            // finishes and ends its own child.
            std::lock_guard lock(mutex);
            if (holds == 0 || --holds > 0) return;
            refill = false;
            gone.swap(waiting);
        }
        if (gone) end_child(*gone);
    }

    // The waiting runner, when it was started with this command and still waits.
    std::optional<Child> take(const std::vector<std::string>& command) {
        std::optional<Child> child;
        {
            std::lock_guard lock(mutex);
            // On a mismatch the waiting runner stays for a later request, and the caller starts
            // its own.
            if (!waiting || waiting_command != command) return std::nullopt;
            child.swap(waiting);
        }
        int status = 0;
        // A result of 0 means the child still runs. For one that has ended, this call also reaps
        // it, so dropping the Child afterwards leaves no zombie.
        if (::waitpid(child->pid, &status, WNOHANG) != 0) {  // it ended meanwhile
            ::kill(-child->pid, SIGKILL);                    // with whatever it left in its group
            return std::nullopt;
        }
        return child;
    }

    // After a run: the next one is started ahead while a hold remains.
    void after_run() {
        std::lock_guard lock(mutex);
        if (holds > 0) ask_for_one();
    }

    // Ends the waiting runner and the starting thread; a later hold or run
    // starts them anew.
    void end() {
        std::optional<Child> gone;
        std::thread ending;
        {
            std::lock_guard lock(mutex);
            // While ended is set, ask_for_one does nothing, so no second thread can start during
            // the join. The thread is swapped out and joined without the mutex, because start_loop
            // needs the mutex to see the flag and leave.
            ended = true;
            refill = false;
            gone.swap(waiting);
            ending.swap(starter);
        }
        wake.notify_all();
        if (ending.joinable()) ending.join();
        if (gone) end_child(*gone);
        // Cleared only after the join; earlier, the old thread could miss the flag and go on
        // waiting, and the join would never return.
        std::lock_guard lock(mutex);
        ended = false;
    }

    int waiting_pid() {
        std::lock_guard lock(mutex);
        return waiting ? waiting->pid : 0;
    }

  private:
    // Under the lock.
    void ask_for_one() {
        if (ended) return;
        refill = true;
        if (!starter.joinable()) starter = std::thread([this] { start_loop(); });
        wake.notify_all();
    }

    void start_loop() {
        std::unique_lock lock(mutex);
        while (true) {
            // The condition holds the whole state, so a wake-up sent before the thread waits is
            // not lost. A waiting runner blocks a new start: there is never more than one in
            // store.
            wake.wait(lock, [this] { return ended || (refill && holds > 0 && !waiting); });
            if (ended) return;
            // Cleared before the attempt, so a start that fails is not repeated in a tight loop.
            // The next hold or finished run asks again.
            refill = false;
            // The settings are copied because the mutex is given up for the start, which may
            // include the bubblewrap check and take a while. Meanwhile take, hold and release can
            // go on.
            const std::string path = program;
            const ScriptLimits with = limits;
            const Sandbox confined = sandbox;
            lock.unlock();
            std::optional<Child> child;
            std::vector<std::string> command;
            if (::access(path.c_str(), X_OK) == 0) {
                const bool use_bwrap = confined == Sandbox::Automatic && bubblewrap_available(path);
                const auto args = runner_args(path, with);
                command = use_bwrap ? bubblewrap_command(path, args) : args;
                std::string error;
                child = spawn(command, &error);
            }
            lock.lock();
            if (!child) continue;
            // The state may have changed while the mutex was free. A child that is no longer
            // wanted is ended here, since nobody else knows of it.
            if (ended || holds == 0 || waiting) {
                lock.unlock();
                end_child(*child);
                lock.lock();
                continue;
            }
            waiting = std::move(child);
            waiting_command = std::move(command);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    int holds = 0;
    bool refill = false;
    bool ended = false;
    // What the latest hold asked for.
    std::string program;
    ScriptLimits limits;
    Sandbox sandbox = Sandbox::Automatic;
    // Set only together with waiting_command, by start_loop and under the mutex. take, release and
    // end swap it out, which passes on the duty to reap it.
    std::optional<Child> waiting;
    std::vector<std::string> waiting_command;
    std::thread starter;
};

}  // namespace

// Each object stands for one hold, given back by its destructor. The start itself happens on the
// other thread, so construction does not wait for a runner.
RunnerAhead::RunnerAhead(const ScriptRunOptions& options) {
    StartAhead::instance().hold(options);
}

RunnerAhead::~RunnerAhead() {
    StartAhead::instance().release();
}

void end_runners_started_ahead() {
    StartAhead::instance().end();
}

// 0 means that none is waiting, also while one is just being started.
int runner_waiting_ahead() {
    return StartAhead::instance().waiting_pid();
}

std::string bubblewrap_program() {
    // A variable that is set but empty counts as unset, here and in script_runner_program.
    if (const char* path = std::getenv(BUBBLEWRAP_ENV); path && *path) return path;
    return BWRAP;
}

std::string script_runner_program() {
    if (const char* path = std::getenv(SCRIPT_RUNNER_ENV); path && *path) return path;
    return support::executable_dir() + "/" + SCRIPT_RUNNER_PROGRAM;
}

std::vector<std::string> bubblewrap_command(const std::string& program,
                                            const std::vector<std::string>& args) {
    // The sandbox starts with an empty file system and gets /usr read-only, the usual links into
    // it so that the loader and programs are found under their common paths, and a fresh /tmp as
    // working folder. The "-try" binds are skipped where the source does not exist. --unshare-all
    // also takes the network away.
    std::vector<std::string> cmd = {bubblewrap_program(),
                                    "--unshare-all",
                                    "--die-with-parent",
                                    "--cap-drop",
                                    "ALL",
                                    "--ro-bind",
                                    "/usr",
                                    "/usr",
                                    "--symlink",
                                    "usr/lib",
                                    "/lib",
                                    "--symlink",
                                    "usr/lib64",
                                    "/lib64",
                                    "--symlink",
                                    "usr/bin",
                                    "/bin",
                                    "--ro-bind-try",
                                    "/etc/ld.so.cache",
                                    "/etc/ld.so.cache",
                                    "--ro-bind-try",
                                    "/etc/alternatives",
                                    "/etc/alternatives",
                                    "--dev",
                                    "/dev",
                                    "--tmpfs",
                                    "/tmp",
                                    "--chdir",
                                    "/tmp"};
    // A program under /usr is visible already. Any other is bound to its own path, for example a
    // runner beside this executable, because args names it by that path.
    if (!program.starts_with("/usr/")) {
        cmd.insert(cmd.end(), {"--ro-bind", program, program});
    }
    // Ends bubblewrap's own options; what follows, such as "--max-memory", belongs to the runner's
    // command.
    cmd.push_back("--");
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

bool bubblewrap_available(const std::string& program, std::chrono::milliseconds deadline) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, bool> answers;
    const std::string bwrap = bubblewrap_program();
    // Held through the whole check, so callers that arrive together wait for one probe instead of
    // each starting their own. Answers are kept for the life of the process under the pair of
    // bubblewrap path and runner path.
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(bwrap, program);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (::access(bwrap.c_str(), X_OK) != 0) {
        support::log_line(
            "[Scripts] bubblewrap is not installed; scripts run under the system-call filter "
            "and resource limits alone.");
        return answers[key] = false;
    }
    std::string error;
    auto args = runner_args(program, ScriptLimits{});
    args.push_back("--probe");
    auto child = spawn(bubblewrap_command(program, args), &error);
    bool available = false;
    if (child) {
        // A probe needs no request. Closing the input first also keeps exchange from polling it
        // and sending nothing.
        child->in.reset();
        ScriptRunOptions probe;
        const Exchange ex = exchange(*child, {}, probe, Clock::now() + deadline);
        if (ex.stop == Stop::Timeout) {
            // A slow start says nothing about bubblewrap: the next script asks again.
            support::log_line("[Scripts] the bubblewrap check did not finish in time; it is tried again.");
            return false;
        }
        // Exit status 0 alone is not enough: the exact reply shows that the runner really ran
        // inside the sandbox.
        available = ex.stop == Stop::None && WIFEXITED(ex.status) && WEXITSTATUS(ex.status) == 0 &&
                    ex.reply == "ok\n";
    }
    if (!available)
        support::log_line(
            "[Scripts] bubblewrap cannot make a sandbox here; scripts run under the "
            "system-call filter and resource limits alone.");
    return answers[key] = available;
}

namespace {

// Starts the runner (or takes the one started ahead), hands it the request and
// reads its reply. Fills `out` for every end but a readable reply.
std::optional<ScriptReply> run_request(const std::string& bytes, bool labels_only,
                                       const ScriptRunOptions& options, ScriptOutcome& out) {
    // Two clocks start in this function: total_seconds counts from here, the time limit from
    // spawned. With a limit of 10 seconds and a bubblewrap check of 2 before it, a run may report
    // up to about 12 seconds in total.
    const auto started = Clock::now();
    const std::string program = options.program.empty() ? script_runner_program() : options.program;
    if (::access(program.c_str(), X_OK) != 0) {
        out = fail(ScriptOutcomeKind::RunnerFailed, "The script runner '" + program + "' is missing.");
        return std::nullopt;
    }
    const bool use_bwrap = options.sandbox == Sandbox::Automatic && bubblewrap_available(program);
    const auto args = runner_args(program, options.limits, labels_only);
    // The same two functions build the command in start_loop. Both places must go on building it
    // alike, or take will never find a match.
    const auto command = use_bwrap ? bubblewrap_command(program, args) : args;
    std::string error;
    // The time limit counts from here: a runner started ahead has its start behind it.
    const auto spawned = Clock::now();
    auto child = StartAhead::instance().take(command);
    const bool ahead = child.has_value();
    if (!child) child = spawn(command, &error);
    if (!child) {
        out = fail(ScriptOutcomeKind::RunnerFailed, "The script runner could not start: " + error);
        return std::nullopt;
    }

    const int wall = options.limits.wall_seconds;
    const Exchange ex = exchange(*child, bytes, options, spawned + std::chrono::seconds(wall));
    // Asked for before the reply is decoded, so the next runner can start during that work. It is
    // asked after failed runs too.
    StartAhead::instance().after_run();
    out.bubblewrap = use_bwrap;
    out.started_ahead = ahead;
    out.total_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    switch (ex.stop) {
        case Stop::Timeout:
            out.kind = ScriptOutcomeKind::TimedOut;
            out.message =
                "The script did not finish within " + std::to_string(wall) + " seconds and was stopped.";
            return std::nullopt;
        case Stop::Cancelled:
            out.kind = ScriptOutcomeKind::Cancelled;
            out.message = "The script was stopped.";
            return std::nullopt;
        case Stop::TooLarge:
            out.kind = ScriptOutcomeKind::TooLarge;
            out.message = too_large_text(options.limits.max_reply_bytes);
            return std::nullopt;
        case Stop::ReadError:
            out.kind = ScriptOutcomeKind::RunnerFailed;
            out.message = "The script runner's reply could not be read.";
            return std::nullopt;
        case Stop::None:
            break;
    }
    // bubblewrap ends with 128 + the signal that ended the runner inside it.
    int sig = WIFSIGNALED(ex.status) ? WTERMSIG(ex.status) : 0;
    // An exit status of 137 gives 137 - 128 = 9, SIGKILL. Without bubblewrap the signal is in the
    // wait status itself, and a high exit status is left as it is.
    if (use_bwrap && WIFEXITED(ex.status) && WEXITSTATUS(ex.status) > 128) sig = WEXITSTATUS(ex.status) - 128;
    if (sig != 0) {
        // The kills made by exchange have returned above, so these signals came from elsewhere. A
        // process over its processor limit gets SIGXCPU at the soft limit and SIGKILL at the hard
        // one, hence one message for both.
        if (sig == SIGXCPU || sig == SIGKILL) {
            out.kind = ScriptOutcomeKind::TimedOut;
            out.message = "The script used more than " + std::to_string(options.limits.cpu_seconds) +
                          " seconds of processor time and was stopped.";
        } else if (sig == SIGSYS) {
            out.kind = ScriptOutcomeKind::Failed;
            out.message = "The script was stopped: it tried something the sandbox does not allow.";
        } else {
            out.kind = ScriptOutcomeKind::RunnerFailed;
            out.message = "The script runner stopped unexpectedly (" + signal_text(sig) + ").";
        }
        return std::nullopt;
    }
    std::optional<ScriptReply> reply;
    try {
        // A label mapping's result is one column with a cell for each label.
        ReplyLimits limits;
        if (!labels_only) limits.max_cells = options.limits.max_result_cells;
        reply = decode_reply(ex.reply, limits);
    } catch (const std::bad_alloc&) {
        // A reply too big to decode in memory is treated like one that cannot be read.
        reply.reset();
    }
    if (!reply) {
        out.kind = ScriptOutcomeKind::RunnerFailed;
        // Inside bubblewrap, a non-zero exit without a readable reply is put down to the sandbox,
        // and the message names the status. A readable reply is used whatever the exit status was.
        out.message = use_bwrap && WIFEXITED(ex.status) && WEXITSTATUS(ex.status) != 0
                          ? "The script sandbox could not start (exit status " +
                                std::to_string(WEXITSTATUS(ex.status)) + ")."
                          : "The script runner gave an unreadable reply.";
        return std::nullopt;
    }
    out.startup_seconds = reply->startup_seconds;
    // The runner's message is taken over for each status; the callers replace or clear it where
    // another text fits better.
    out.message = reply->message;
    return reply;
}

// The outcome of a reply whose status is not Ok.
void outcome_of_status(ScriptStatus status, const ScriptRunOptions& options, ScriptOutcome& out) {
    // Most cases set only the kind and keep the runner's message. Out of memory gets its own text,
    // with the limit in units of 2^20 bytes: 536870912 >> 20 gives 512 MB.
    switch (status) {
        case ScriptStatus::Ok:
            out.kind = ScriptOutcomeKind::Ok;
            return;
        case ScriptStatus::Refused:
            out.kind = ScriptOutcomeKind::Refused;
            return;
        case ScriptStatus::Failed:
            out.kind = ScriptOutcomeKind::Failed;
            return;
        case ScriptStatus::NoResult:
            out.kind = ScriptOutcomeKind::NoResult;
            return;
        case ScriptStatus::NotATable:
            out.kind = ScriptOutcomeKind::NotATable;
            return;
        case ScriptStatus::OutOfMemory:
            out.kind = ScriptOutcomeKind::OutOfMemory;
            out.message = "The script ran out of memory (limit " +
                          std::to_string(options.limits.memory_bytes >> 20) + " MB) and was stopped.";
            return;
        case ScriptStatus::Internal:
            out.kind = ScriptOutcomeKind::RunnerFailed;
            return;
        case ScriptStatus::TooLarge:
            out.kind = ScriptOutcomeKind::TooLarge;
            return;
    }
}

}  // namespace

ScriptOutcome run_script(const ScriptJob& job, const ScriptRunOptions& options) {
    ScriptRequest request;
    request.code = job.code;
    request.modules = job.modules;
    request.output = job.output;
    request.check_source = job.check_source;
    request.guard = job.guard;
    for (const auto& [name, table] : job.tables) request.tables.emplace_back(name, to_wire(table));
    ScriptOutcome out;
    // When there is no reply, run_request has filled out completely, so it can be returned as it
    // is.
    auto reply = run_request(encode_request(request), false, options, out);
    if (!reply) return out;
    if (reply->status != ScriptStatus::Ok) {
        outcome_of_status(reply->status, options, out);
        return out;
    }
    if (!reply->result) {
        out.kind = ScriptOutcomeKind::RunnerFailed;
        out.message = "The script runner gave no table.";
        return out;
    }
    // Dividing the limit avoids a product of rows and columns that could overflow. With a limit of
    // 1000000 cells and 3 columns, 333333 rows pass and 333334 do not. A table without columns
    // counts as having one, which also keeps the divisor from being 0.
    if (const uint64_t columns = std::max<size_t>(1, reply->result->columns.size());
        reply->result->rows > options.limits.max_result_cells / columns) {
        out.kind = ScriptOutcomeKind::TooLarge;
        out.message = too_many_cells_text(reply->result->rows, reply->result->columns.size(),
                                          options.limits.max_result_cells);
        return out;
    }
    // The table is built from the wire form while that still exists, so both take memory at once;
    // running out ends this run and not the program.
    try {
        out.result = from_wire(*reply->result);
    } catch (const std::bad_alloc&) {
        out.kind = ScriptOutcomeKind::RunnerFailed;
        out.message = "The script's result did not fit in memory.";
        return out;
    }
    out.kind = ScriptOutcomeKind::Ok;
    out.message.clear();
    return out;
}

namespace {

// What a label mapping's readable reply says, for `labels` labels; result.run
// holds the reply's message.
void label_outcome(const ScriptReply& reply, size_t labels, const ScriptRunOptions& options,
                   LabelMapOutcome& result) {
    if (reply.status != ScriptStatus::Ok) {
        outcome_of_status(reply.status, options, result.run);
        return;
    }
    // The answer must be one column of reals with an entry for each label. The counts are checked
    // before the loop below indexes the column by label number.
    const WireColumn* positions =
        reply.result && reply.result->columns.size() == 1 ? &reply.result->columns[0] : nullptr;
    if (!positions || positions->type != ColumnType::Real || positions->size() != labels ||
        positions->reals.size() != labels) {
        result.run.kind = ScriptOutcomeKind::RunnerFailed;
        result.run.message = "The script runner gave no position for every label.";
        return;
    }
    result.run.kind = ScriptOutcomeKind::Ok;
    // In a successful reply the message tells of a trouble with the pattern, so it moves to
    // pattern_error and run.message is left empty.
    result.pattern_error = std::move(result.run.message);
    result.run.message.clear();
    result.positions.reserve(labels);
    // Position i belongs to label i of the request. A missing cell becomes an empty entry, so the
    // list keeps its length and order.
    for (size_t i = 0; i < labels; ++i)
        result.positions.push_back(positions->missing[i] ? std::nullopt
                                                         : std::optional<double>(positions->reals[i]));
}

}  // namespace

LabelMapOutcome map_labels(const LabelMapJob& job, const ScriptRunOptions& options) {
    ScriptRequest request;
    request.kind = RequestKind::Labels;
    request.code = job.code;
    request.check_source = job.check_source;
    request.pattern = job.pattern;
    // The labels travel as a table of one text column with no cell missing, an empty label
    // included. rows has to be set by hand to match the cells pushed below.
    WireTable labels;
    labels.rows = job.labels.size();
    labels.columns.emplace_back();
    labels.columns[0].name = "label";
    for (const auto& label : job.labels) labels.columns[0].push_text(label, false);
    request.tables.emplace_back(LABELS_TABLE, std::move(labels));

    LabelMapOutcome result;
    auto reply = run_request(encode_request(request), true, options, result.run);
    if (!reply) return result;
    label_outcome(*reply, job.labels.size(), options, result);
    return result;
}

namespace detail {

// Judges reply bytes already at hand, with no process behind them: there is no exit status to
// consult, so whatever cannot be decoded gets the one unreadable-reply message. From a decoded
// reply on, it shares label_outcome with map_labels.
LabelMapOutcome read_label_reply(std::string_view bytes, size_t labels, const ScriptRunOptions& options) {
    LabelMapOutcome result;
    std::optional<ScriptReply> reply;
    try {
        reply = decode_reply(bytes);
    } catch (const std::bad_alloc&) {
        reply.reset();
    }
    if (!reply) {
        result.run.kind = ScriptOutcomeKind::RunnerFailed;
        result.run.message = "The script runner gave an unreadable reply.";
        return result;
    }
    result.run.startup_seconds = reply->startup_seconds;
    result.run.message = reply->message;
    label_outcome(*reply, labels, options, result);
    return result;
}

}  // namespace detail

}  // namespace orvex::scripts
