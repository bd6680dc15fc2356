#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "child_fds.hpp"
#include "utf8.hpp"

extern char** environ;

namespace korvel {
namespace {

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

}  // namespace

std::string os_error(int code) {
    return std::system_category().message(code);
}

Result<ProcessOutput> run_process(const std::string& program,
                                  const std::vector<std::string>& args) {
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
    if (auto closing = close_other_fds_on_spawn(attributes); !closing) {
        posix_spawnattr_destroy(&attributes);
        return fail(closing.error());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return fail(os_error(rc));

    close(out.write);
    out.write = -1;
    close(err.write);
    err.write = -1;

    ProcessOutput result;
    std::array<pollfd, 2> polls{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    char buffer[16384];
    while (open_streams > 0) {
        if (poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0)
                continue;
            const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_streams;
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string failure_message(const std::string& program, const ProcessOutput& output) {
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
