/*
 * Runs programs as real child processes under a private X server and lets tests read their output,
 * windows and exit status. Children start through one fork-and-exec helper and are collected by
 * one polling wait, which turns the raw wait status into an ExitStatus. Window queries and input
 * run small command-line tools through capture, with DISPLAY pointing at the given Xvfb, so an
 * Xvfb must outlive its windows' queries. Waiting for lines and windows is built on one polling
 * loop. WindowTest ties these together and saves the screen when a test fails.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; merged_env copies the test's own environment from
// it.
extern char** environ;

namespace korvel::e2e {

namespace {

// Goes through a map so that each name comes out once, with the override winning. With DISPLAY=:0
// inherited, an override of ":7" yields DISPLAY=:7 and an empty optional leaves DISPLAY out.
std::vector<std::string> merged_env(
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // The first '=' ends the name, so a value may hold more of them: "A=b=c" becomes name "A",
        // value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged until exec. The
// closing null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// fork + exec with the given descriptors for stdin/stdout/stderr (-1: /dev/null)
// and optionally one more descriptor passed on under a fixed number.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd,
            std::pair<int, int> extra = {-1, -1}) {
    // Both arrays are built before the fork because allocating memory in the child could deadlock
    // on a lock that another thread held at that moment.
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Child: only async-signal-safe calls until exec.
    const int null_fd = open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec while the O_CLOEXEC
    // originals close themselves.
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    if (extra.first >= 0) {
        dup2(extra.first, extra.second);
    }
    // The program is looked up on the PATH of the test process; a PATH in the passed environment
    // only reaches the program once it runs.
    execvpe(c_argv[0], c_argv.data(), c_env.data());
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 is what a shell reports for a command not found.
    _exit(127);
}

// Polls because waitpid has no timeout of its own. It tries at least once, so 0 ms is a plain
// check. An exit with code 3 gives {true, 3}, a death by SIGKILL {false, 9}. A child can be
// collected only once, so callers must keep the result.
std::optional<ExitStatus> reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                return ExitStatus{true, WEXITSTATUS(status)};
            }
            return ExitStatus{false, WTERMSIG(status)};
        }
        // A waitpid error, such as a pid that was already collected, ends the wait at once and
        // looks the same to the caller as a timeout.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A file that cannot be opened reads as an empty string. While the child still runs, this returns
// what it has written so far.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// Blocks until the server has reported its display number, so clients can connect as soon as the
// object exists.
Xvfb::Xvfb(int width, int height) : width_(width), height_(height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    constexpr int kDisplayFd = 9;  // Xvfb writes the display number it chose here
    // The write end of the pipe becomes descriptor 9 in the child. -noreset keeps the server from
    // resetting whenever its last client leaves, which matters as the tools here connect only
    // briefly.
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                  std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                  "-noreset"},
                 merged_env({}), -1, -1, {fds[1], kDisplayFd});
    // With the parent's copy closed, the read below sees end of file if Xvfb dies, instead of
    // waiting for the full 30 s.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, so only the newline proves it complete: "1" could still
    // become "12".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            number.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        // A constructor that throws gets no destructor call, so the child has to be ended and
        // collected here.
        kill(pid_, SIGKILL);
        reap(pid_, 5s);
        throw std::runtime_error("Xvfb did not start");
    }
    // "42\n" becomes ":42".
    display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // SIGTERM comes first because it lets Xvfb remove its lock file and socket; SIGKILL is for
        // a server that has not ended after 10 s.
        if (!reap(pid_, 10s)) {
            ::kill(pid_, SIGKILL);
            reap(pid_, 10s);
        }
    }
}

Process::Process(std::vector<std::string> argv,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const fs::path& output_dir)
    : out_(output_dir / "stdout.txt"), err_(output_dir / "stderr.txt") {
    // Must come before the opens, since O_CREAT makes the file but not its folder. O_TRUNC means a
    // second process given the same folder overwrites the first one's output.
    fs::create_directories(output_dir);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = spawn(std::move(argv), merged_env(env), out, err);
    close(out);
    close(err);
}

Process::~Process() {
    kill();
}

// Also collects the child if it has just ended; the status is kept for a later wait_for_exit.
bool Process::running() {
    return !wait_for_exit(0ms).has_value();
}

std::optional<ExitStatus> Process::wait_for_exit(std::chrono::milliseconds timeout) {
    // Once known, the status is returned from memory, because a second waitpid for the same child
    // would fail.
    if (!status_ && pid_ > 0) {
        status_ = reap(pid_, timeout);
    }
    return status_;
}

void Process::kill() {
    // After the child is collected its pid may belong to another process, so no signal is sent
    // once a status is stored.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        status_ = reap(pid_, 10s);
    }
}

std::string Process::out() const {
    return slurp(out_);
}
std::string Process::err() const {
    return slurp(err_);
}

// The predicate runs before the clock is checked, so it is tried at least once even with a zero
// timeout. With 120 ms and an instant predicate, the tries come at about 0, 50, 100 and 150 ms,
// and the last one still counts.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Rereads the whole file each round, so a line written before the call counts too, and the
// earliest match wins.
std::optional<std::string> wait_for_line(const fs::path& path, const std::string& needle,
                                         std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    eventually(
        [&] {
            for (const auto& line : read_lines(path)) {
                if (line.find(needle) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<std::string> capture(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::optional<std::string>>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = spawn(argv, merged_env(env), fds[1], -1);
    // While the parent holds a write end, the read loop below would never reach end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Output is drained before the child is waited for; a child with more output than the pipe
    // holds would otherwise block and never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const auto status = reap(pid, 30s);
    if (!status) {
        ::kill(pid, SIGKILL);
        reap(pid, 5s);
        return std::nullopt;
    }
    // A failed exec arrives here as code 127. Success without output returns an empty string,
    // which is distinct from nothing.
    if (!status->exited || status->code != 0) {
        return std::nullopt;
    }
    return out;
}

namespace {

// The value of one text property as xprop prints it ("NAME(TYPE) = "value""),
// unquoted; empty for a property set to nothing, none when it is not set.
std::optional<std::string> property_text(const Xvfb& x, const std::string& window,
                                         const std::string& property) {
    auto out = window_property(x, window, property);
    if (!out) {
        return std::nullopt;
    }
    // For WM_NAME(STRING) = "Demo" the text after " = " is "Demo" with its quotes and a newline;
    // trimming and unquoting leave Demo. The reply for an unset property has no " = ".
    const auto eq = out->find(" = ");
    if (eq == std::string::npos) {
        return std::nullopt;
    }
    std::string value = out->substr(eq + 3);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::vector<std::string> find_windows_with(const Xvfb& x, const std::string& property,
                                           const std::string& value) {
    // xdotool's --name only reads WM_NAME; GTK puts a title like ours only in
    // _NET_WM_NAME. So list the visible windows and read the property.
    std::vector<std::string> ids;
    // The class pattern "." matches any non-empty class, so this lists candidates and the property
    // check below does the selecting.
    auto out =
        capture({"xdotool", "search", "--onlyvisible", "--class", "."}, {{"DISPLAY", x.display()}});
    if (!out) {
        return ids;
    }
    std::istringstream in(*out);
    for (std::string id; std::getline(in, id);) {
        if (id.empty()) {
            continue;
        }
        // A window that vanished since the search, or lacks the property, gives an empty optional,
        // which equals no string, not even an empty one.
        if (property_text(x, id, property) == value) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::optional<std::string> wait_for_window_with(const Xvfb& x, const std::string& property,
                                                const std::string& value,
                                                std::chrono::milliseconds timeout) {
    std::optional<std::string> window;
    eventually(
        [&] {
            auto ids = find_windows_with(x, property, value);
            if (!ids.empty()) {
                // If several windows match, the first in xdotool's order is taken.
                window = ids.front();
            }
            return window.has_value();
        },
        timeout);
    return window;
}

std::vector<std::string> find_windows(const Xvfb& x, const std::string& title) {
    return find_windows_with(x, "_NET_WM_NAME", title);
}

std::optional<std::string> wait_for_window(const Xvfb& x, const std::string& title,
                                           std::chrono::milliseconds timeout) {
    return wait_for_window_with(x, "_NET_WM_NAME", title, timeout);
}

std::optional<std::string> window_title(const Xvfb& x, const std::string& window) {
    return property_text(x, window, "_NET_WM_NAME");
}

std::optional<WindowGeometry> window_geometry(const Xvfb& x, const std::string& window) {
    auto out =
        capture({"xdotool", "getwindowgeometry", "--shell", window}, {{"DISPLAY", x.display()}});
    if (!out) {
        return std::nullopt;
    }
    WindowGeometry g;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        // atoi stops at the first non-digit and allows a minus sign, so "X=-5" gives -5. Keys not
        // named below are ignored, and a field whose key is absent stays 0.
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") {
            g.x = value;
        } else if (key == "Y") {
            g.y = value;
        } else if (key == "WIDTH") {
            g.width = value;
        } else if (key == "HEIGHT") {
            g.height = value;
        }
    }
    return g;
}

std::optional<std::string> window_property(const Xvfb& x, const std::string& window,
                                           const std::string& property) {
    return capture({"xprop", "-id", window, property}, {{"DISPLAY", x.display()}});
}

bool request_close(const Xvfb& x, const std::string& window) {
    // True means the helper exited with 0, not that the window is gone; the caller waits for that
    // itself.
    return capture({KORVEL_E2E_X11_CLOSE, window}, {{"DISPLAY", x.display()}}).has_value();
}

bool press_key(const Xvfb& x, const std::string& window, const std::string& key) {
    const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", x.display()}};
    // The focus must be in place before the key is sent, as the key goes to whichever window has
    // it; --sync waits for that, and a failed focus sends no key.
    return capture({"xdotool", "windowfocus", "--sync", window}, env) &&
           capture({"xdotool", "key", key}, env);
}

bool screenshot(const Xvfb& x, const fs::path& png) {
    return capture({"import", "-window", "root", png.string()}, {{"DISPLAY", x.display()}})
        .has_value();
}

void save_failure_screenshot(const Xvfb& x) {
    // Needs a running test, since the name comes from current_test_info. Tests of the same name in
    // different suites share one file.
    const fs::path shot =
        fs::temp_directory_path() /
        (std::string("korvel-e2e-") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    if (screenshot(x, shot)) {
        std::cerr << "screenshot of the failure: " << shot << "\n";
    }
}

std::map<std::string, std::optional<std::string>> installer_env(const Xvfb& x,
                                                                const fs::path& home) {
    // Empty optionals remove variables: without the XDG folders the defaults under HOME apply, and
    // without WAYLAND_DISPLAY the developer's own desktop session stays out of reach.
    return {
        {"HOME", home.string()},
        {"DISPLAY", x.display()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        // No accessibility bus in a test session; without this GTK waits for it.
        {"NO_AT_BRIDGE", "1"},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
    };
}

fs::path installer_binary() {
    return KORVEL_E2E_INSTALLER;
}

std::string package_server_url() {
    return KORVEL_E2E_PACKAGE_SERVER_URL;
}

std::uint16_t package_server_port() {
    const std::string url = package_server_url();
    // Searches from the back because the scheme has a colon of its own. The URL must name its
    // port: "host:8080" gives 8080.
    return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

fs::path log_file_under(const fs::path& home) {
    return home / "Library" / "Logs" / KORVEL_E2E_BUNDLE_IDENTIFIER / "korvel-installer.log";
}

// A fixture that overrides this should call it first, so that HOME exists before an installer
// starts.
void WindowTest::SetUp() {
    fs::create_directories(home());
}

void WindowTest::TearDown() {
    // On failure the screen is the first thing one wants to see.
    if (HasFailure() && x) {
        // The server is still up here because members are destroyed only after TearDown. A test
        // that has reset x gets neither the screenshot nor on_failure.
        save_failure_screenshot(*x);
        on_failure();
    }
}

std::pair<std::optional<ExitStatus>, std::chrono::milliseconds> WindowTest::close_window(
    Process& app, const std::string& window) {
    // Taken before the request, so the reported time includes running the close helper. If the
    // process outlasts kExitTimeout the status is empty and the time is roughly that limit.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(request_close(*x, window));
    auto status = app.wait_for_exit(kExitTimeout);
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - asked)};
}

}  // namespace korvel::e2e
