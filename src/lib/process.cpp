/*
 * Runs a program, gathers what it writes to standard output and standard error, and stops it when
 * it exceeds a total or a silence limit. run_process makes the pipes and spawns the child in its
 * own process group; one loop on the calling thread then polls, reads, checks the limits and
 * reaps. Striking a limit is not a failed Result: the output so far comes back with timed_out set,
 * so a caller tests that before exit_code. A failed Result means no child was started. The message
 * functions turn an outcome into text.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "child_fds.hpp"
#include "utf8.hpp"

extern char** environ;

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An end is -1 before it is made and after it is closed, so the destructor closes just what is
// still open and early returns in run_process leak no descriptor.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
};

// The started child. Once reaped its pid may belong to someone else, so it
// is never signalled by pid again; its group id stays reserved while any
// member of the group lives, which is what a signal to the group needs.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}

    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    bool try_reap() { return wait(WNOHANG); }
    void reap() { wait(0); }

    void signal(int sig) const {
        // A negative pid addresses the group; the child leads its own, so the group id equals
        // pid_.
        kill(-pid_, sig);
        if (!reaped_)
            kill(pid_, sig);  // in case it moved itself to another group
    }

  private:
    bool wait(int options) {
        if (reaped_)
            return true;
        // With WNOHANG a child still running gives 0, which matches no branch, so reaped_ stays
        // false.
        for (;;) {
            const pid_t rc = waitpid(pid_, &status_, options);
            if (rc == pid_) {
                reaped_ = true;
            } else if (rc < 0 && errno == EINTR) {
                continue;
            } else if (rc < 0) {
                // ECHILD: reaped behind our back (SIGCHLD ignored); nothing to wait for.
                status_ = 0;
                reaped_ = true;
            }
            return reaped_;
        }
    }

    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

int poll_timeout(Clock::time_point now, Clock::time_point wake) {
    if (wake <= now)
        return 0;
    // Rounded up: 0.4 ms cut down to 0 would make the caller's loop spin until the moment came.
    const auto ms = std::chrono::ceil<milliseconds>(wake - now).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

std::string seconds_text(milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(limit.count()) / 1000.0);
    std::string s(text);
    // 1500 ms goes from "1.500" to "1.5", 3000 ms from "3.000" through "3." to "3". The decimal
    // point stops the erase, so 10000 ms still gives "10".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.ends_with('.'))
        s.pop_back();
    return s;
}

}  // namespace

std::string os_error(int code) {
    return std::system_category().message(code);
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits) {
    Pipe out, err;
    for (Pipe* pipe : {&out, &err}) {
        auto fds = cloexec_pipe();
        if (!fds)
            return fail(fds.error());
        pipe->read = (*fds)[0];
        pipe->write = (*fds)[1];
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own lets a time-out reach whatever the child started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads standard input meets end of file at once instead of waiting for an
    // answer.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 carry no close-on-exec flag, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (auto closing = close_other_fds_on_spawn(attributes, actions); !closing) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return fail(closing.error());
    }

    // The pointers borrow from program and args, which outlive the spawn call; the list must end
    // in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns its error number, so errno is not consulted.
    if (rc != 0)
        return fail(os_error(rc));

    // While the parent held a write end, its read end would never report end of file. The -1 keeps
    // the destructor from closing the number twice.
    close(out.write);
    out.write = -1;
    close(err.write);
    err.write = -1;

    Child child(pid);
    ProcessOutput result;
    std::array<pollfd, 2> polls{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    char buffer[16384];
    // Does one read for each stream poll marked, since a second could block. At end of file or on
    // a real error the entry's fd becomes -1, which poll skips. Returns whether bytes arrived,
    // which is what restarts the silence clock.
    const auto read_ready = [&] {
        bool got = false;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0)
                continue;
            const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                got = true;
            } else if (n == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_streams;
            }
        }
        return got;
    };

    const bool limited = limits.deadline.count() > 0 || limits.silence.count() > 0;
    const auto started = Clock::now();
    auto last_output = started;
    Clock::time_point terminated_at;
    bool killed = false;
    // Nothing wakes poll when a child ends without closing its streams, or
    // after they closed but before the child is a zombie: look again soon,
    // then less often.
    milliseconds reap_step{1};

    for (;;) {
        const bool streams_open = open_streams > 0;
        if (!streams_open && !limited) {
            child.reap();
            break;
        }
        // Once a limit has struck, the child's end ends the wait: a
        // descendant that left its group may hold the streams for ever.
        if ((!streams_open || result.timed_out) && child.try_reap())
            break;

        const auto now = Clock::now();
        if (!result.timed_out) {
            // The deadline is tested first, so it is the one reported when both limits are due.
            // With a deadline of 3 s and a grace of 2 s, SIGTERM goes out at 3 s and SIGKILL at 5
            // s if the child is still not reaped.
            if (limits.deadline.count() > 0 && now - started >= limits.deadline) {
                result.timed_out = ProcessTimeout{ProcessTimeout::Kind::deadline, limits.deadline};
            } else if (limits.silence.count() > 0 && now - last_output >= limits.silence) {
                result.timed_out = ProcessTimeout{ProcessTimeout::Kind::silence, limits.silence};
            }
            if (result.timed_out) {
                child.signal(SIGTERM);
                terminated_at = now;
                reap_step = milliseconds{1};
                continue;
            }
        } else if (!killed && now - terminated_at >= limits.grace) {
            child.signal(SIGKILL);
            killed = true;
        }

        // The maximum stands for no wake-up time and becomes poll's endless timeout of -1; that
        // happens only while streams are open and no limit is set.
        auto wake = Clock::time_point::max();
        if (!result.timed_out) {
            if (limits.deadline.count() > 0)
                wake = std::min(wake, started + limits.deadline);
            if (limits.silence.count() > 0)
                wake = std::min(wake, last_output + limits.silence);
        } else if (!killed) {
            wake = std::min(wake, terminated_at + limits.grace);
        }
        if (!streams_open || result.timed_out) {
            // Successive waits are 1, 2, 4, 8, 16, 32 and then 50 ms.
            wake = std::min(wake, now + reap_step);
            reap_step = std::min(reap_step * 2, milliseconds{50});
        }
        const int timeout = wake == Clock::time_point::max() ? -1 : poll_timeout(now, wake);
        const int ready =
            streams_open ? poll(polls.data(), polls.size(), timeout) : poll(nullptr, 0, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // poll itself failed: nothing more can be read, so wait for the end.
            for (auto& p : polls) p.fd = -1;
            open_streams = 0;
            continue;
        }
        if (ready > 0 && read_ready())
            last_output = Clock::now();
    }

    // What the child wrote just before it was reaped may still sit in the pipes.
    for (int pass = 0; open_streams > 0 && pass < 16; ++pass) {
        if (poll(polls.data(), polls.size(), 0) <= 0 || !read_ready())
            break;
    }

    const int status = child.status();
    // A child ended by a signal gives -1, which failure_message relies on.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string timeout_message(const std::string& program, const ProcessTimeout& timeout) {
    const std::string seconds = seconds_text(timeout.limit);
    switch (timeout.kind) {
        case ProcessTimeout::Kind::silence:
            return program + " wrote nothing for " + seconds + " s";
        case ProcessTimeout::Kind::deadline:
            break;
    }
    return program + " did not finish within " + seconds + " s";
}

// A time-out comes first, as the exit then usually reflects our own signal. Otherwise the first
// stream with more than whitespace wins, standard error before standard output, and the exit
// status is the last resort.
std::string failure_message(const std::string& program, const ProcessOutput& output) {
    if (output.timed_out)
        return timeout_message(program, *output.timed_out);
    for (const std::string* stream : {&output.err, &output.out}) {
        const std::string text(trim_unicode_whitespace(utf8_lossy(*stream)));
        if (!text.empty())
            return text;
    }
    if (output.exit_code < 0)
        return program + " was killed by a signal";
    return program + " exited with status " + std::to_string(output.exit_code);
}

}  // namespace korvel
