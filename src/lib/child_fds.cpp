#include "child_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "process.hpp"

namespace korvel {

#ifdef __APPLE__

// macOS has no pipe2, so the flag is set after the pipe exists. A spawn on
// another thread in between cannot inherit the ends, because every spawn on
// macOS closes what it does not name (close_other_fds_on_spawn).
Result<std::array<int, 2>> cloexec_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (pipe(fds.data()) != 0)
        return fail(os_error(errno));
    for (const int fd : fds) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            const int code = errno;
            close(fds[0]);
            close(fds[1]);
            return fail(os_error(code));
        }
    }
    return fds;
}

Result<void> close_other_fds_on_spawn(posix_spawnattr_t& attributes, posix_spawn_file_actions_t&) {
    // Added to the flags the caller set (the child's process group).
    short flags = 0;
    if (const int rc = posix_spawnattr_getflags(&attributes, &flags); rc != 0)
        return fail(os_error(rc));
    if (const int rc = posix_spawnattr_setflags(
            &attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
        rc != 0)
        return fail(os_error(rc));
    return {};
}

#else

Result<std::array<int, 2>> cloexec_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        return fail(os_error(errno));
    return fds;
}

// The pipe's ends are close-on-exec from the start (pipe2). Descriptors that
// are not (a library's, or ones inherited from whoever started us) are
// closed by the spawn itself where glibc offers it (2.34 and later).
Result<void> close_other_fds_on_spawn(posix_spawnattr_t&, posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        rc != 0)
        return fail(os_error(rc));
#else
    (void)actions;
#endif
    return {};
}

#endif

}  // namespace korvel
