#pragma once

// Real-window test harness: a private X server, the installer as a real
// child process, and readers for its log file and output. Every process it
// starts it also ends, by its pid.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/fs.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {

using namespace std::chrono_literals;

// Generous safety nets, never expectations.
inline constexpr std::chrono::seconds kStartTimeout{60};
inline constexpr std::chrono::seconds kExitTimeout{30};

// An Xvfb server on a display number it picks itself (-displayfd), so tests
// running beside other X servers never collide. Stopped in the destructor.
class Xvfb {
  public:
    Xvfb(int width = 1280, int height = 800);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }  // ":N"
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
    int width_;
    int height_;
};

struct ExitStatus {
    bool exited = false;  // false: killed by a signal
    int code = -1;        // exit code, or the signal number
};

// A child process with stdout and stderr captured to files. Killed (SIGKILL,
// by pid) in the destructor if still running.
class Process {
  public:
    // `env` entries replace or add to the test's own environment; an empty
    // optional removes the variable.
    Process(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& env,
            const fs::path& output_dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits until the process ends; nothing when it is still running then.
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
    void kill();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    fs::path out_;
    fs::path err_;
};

// Polls `predicate` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// Lines of a text file (empty when it does not exist).
std::vector<std::string> read_lines(const fs::path& path);

// Waits for a line containing `needle`; returns that line.
std::optional<std::string> wait_for_line(const fs::path& path, const std::string& needle,
                                         std::chrono::milliseconds timeout);

// Runs a program to completion and returns its standard output (nothing when
// it fails). Used for xdotool and friends.
std::optional<std::string> capture(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env = {});

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The visible X client windows whose text property (xprop's name, e.g.
// "WM_WINDOW_ROLE") is exactly `value`.
std::vector<std::string> find_windows_with(const Xvfb& x, const std::string& property,
                                           const std::string& value);
std::optional<std::string> wait_for_window_with(const Xvfb& x, const std::string& property,
                                                const std::string& value,
                                                std::chrono::milliseconds timeout);
// The X client windows with this exact title.
std::vector<std::string> find_windows(const Xvfb& x, const std::string& title);
std::optional<std::string> wait_for_window(const Xvfb& x, const std::string& title,
                                           std::chrono::milliseconds timeout);
// The window's title (_NET_WM_NAME): empty when set to nothing, none when unset.
std::optional<std::string> window_title(const Xvfb& x, const std::string& window);
std::optional<WindowGeometry> window_geometry(const Xvfb& x, const std::string& window);
std::optional<std::string> window_property(const Xvfb& x, const std::string& window,
                                           const std::string& property);
// Asks the window to close, as a window manager would (korvel-x11-close).
bool request_close(const Xvfb& x, const std::string& window);
// Gives the window the keyboard focus and types one key (xdotool names:
// "Return", "Escape", …).
bool press_key(const Xvfb& x, const std::string& window, const std::string& key);
// Saves the whole screen as PNG (ImageMagick import).
bool screenshot(const Xvfb& x, const fs::path& png);
// After a failed test: saves the screen under the test's name in the temp
// folder and says where on stderr.
void save_failure_screenshot(const Xvfb& x);

// The environment the installer needs under Xvfb with a private HOME.
std::map<std::string, std::optional<std::string>> installer_env(const Xvfb& x,
                                                                const fs::path& home);

fs::path installer_binary();

// The package server base URL compiled into the installer
// (KORVEL_PACKAGE_SERVER_URL) and its port.
std::string package_server_url();
std::uint16_t package_server_port();
fs::path log_file_under(const fs::path& home);

// What every real-window test starts from: its own X server, a temporary
// folder holding a fresh HOME and the output of the processes it starts,
// and, when the test fails, the screen saved (and whatever on_failure adds).
class WindowTest : public ::testing::Test {
  protected:
    fs::path home() const { return dir.path() / "home"; }
    // A folder for one started process's output, under the test's folder.
    fs::path output(const std::string& name) const { return dir.path() / name; }

    void SetUp() override;
    void TearDown() override;
    virtual void on_failure() {}

    // Asks the window to close, as the user does; the process's status and
    // how long it took to end.
    std::pair<std::optional<ExitStatus>, std::chrono::milliseconds> close_window(
        Process& app, const std::string& window);

    test::TempDir dir;
    std::optional<Xvfb> x{std::in_place};
};

}  // namespace korvel::e2e
