#pragma once

// Acting as a user other than root, for tests of what such a user may do.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testkit {

// The user nobody's id (and its group's).
inline constexpr uid_t NOBODY = 65534;

// Whether the test runs as root, and can so act as other users and give files away.
inline bool running_as_root() {
    return ::geteuid() == 0;
}

// Runs body in a child process as the user and group uid, without other
// groups; true when it returned true. The child prints what it finds wrong.
inline bool as_user(uid_t uid, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testkit
