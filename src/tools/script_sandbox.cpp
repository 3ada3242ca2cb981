#include "tools/script_sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace script_runner {
namespace {

// What the interpreter needs to compute on data it already has: memory, the
// descriptors it holds, clocks, signals to itself, threads' waits, the end.
// No resource limit can be changed (prlimit64 would let root raise them).
// clang-format off
constexpr const char* ALLOWED[] = {
    "read", "readv", "pread64", "write", "writev", "close", "fstat", "lseek",
    "mmap", "munmap", "mremap", "mprotect", "brk", "madvise", "membarrier",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "restart_syscall",
    "futex", "sched_yield", "sched_getaffinity", "rseq",
    "getpid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getcwd", "uname", "sysinfo",
    "getrandom", "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
    "getrusage", "times", "getrlimit",
    "exit", "exit_group",
};
// clang-format on

}  // namespace

bool apply_limits(uint64_t memory_bytes, int cpu_seconds, std::string* error) {
    // A limit can only be lowered: one already below the wanted one stays.
    auto limit = [&](int resource, rlim_t soft, rlim_t hard, const char* what) {
        rlimit now{};
        if (getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY) {
            hard = std::min(hard, now.rlim_max);
            soft = std::min(soft, hard);
        }
        rlimit r{soft, hard};
        if (setrlimit(resource, &r) == 0) return true;
        if (error) *error = std::string("cannot limit ") + what + ": " + std::strerror(errno);
        return false;
    };
    // A write beyond the file size limit fails with EFBIG instead of ending the runner.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t cpu = static_cast<rlim_t>(cpu_seconds);
    return (memory_bytes == 0 || limit(RLIMIT_AS, memory_bytes, memory_bytes, "memory")) &&
           limit(RLIMIT_CPU, cpu, cpu + 1, "processor time") && limit(RLIMIT_FSIZE, 0, 0, "file size") &&
           limit(RLIMIT_CORE, 0, 0, "core files");
}

void close_descriptors_from(int first) {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    for (int fd = first; fd < 1024; ++fd) ::close(fd);
}

bool apply_filter(std::string* error) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx) {
        if (error) *error = "cannot create the system-call filter";
        return false;
    }
    bool ok = true;
    for (const char* name : ALLOWED) {
        const int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
        ok &= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0;
    }
    // fcntl only for what the interpreter does with its own descriptors: their
    // flags, without O_ASYNC (which would have the kernel signal whichever
    // process F_SETOWN names at every read of the other end), and copies.
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC})
        ok &= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                               SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))) == 0;
    ok &= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2,
                           SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(F_SETFL)),
                           SCMP_A2(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(O_ASYNC), 0)) == 0;
    // abort() and raise() signal the process itself; no other process.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    ok &= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
    ok &= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
    if (ok) ok = seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    if (!ok && error) *error = "cannot install the system-call filter";
    return ok;
}

}  // namespace script_runner
