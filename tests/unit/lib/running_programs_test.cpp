#include "lib/running_programs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace korvel {
namespace {

// The system's `sleep`, copied to `where`: a real program whose executable
// lies wherever the test wants it, as an application's does in its bundle.
fs::path copy_sleep_to(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), where);
    fs::permissions(where, fs::perms::add_perms | fs::perms::owner_exe);
    return where;
}

// A process running `program` for far longer than any test, ended by its pid
// and reaped when it goes out of scope (or earlier, with end()).
class Sleeper {
  public:
    explicit Sleeper(const fs::path& program) {
        const std::string path = program.string();
        char seconds[] = "600";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // glibc returns once the child runs the new program (or reports why it
        // could not), so the system knows its executable from here on.
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            ADD_FAILURE() << "cannot start " << path << ": " << rc;
        if (rc != 0)
            pid_ = -1;
    }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }

    void end() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

std::vector<pid_t> pids_of(const std::vector<RunningProcess>& processes) {
    std::vector<pid_t> pids;
    for (const auto& p : processes) pids.push_back(p.pid);
    return pids;
}

TEST(ProcessesRunningFrom, FindsOnlyWhatRunsFromInsideTheFolder) {
    const test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path bundle = root / "Korvel Suite.app";
    const fs::path inside_exe = copy_sleep_to(bundle / "Contents" / "MacOS" / "Korvel Suite");
    const fs::path sibling_exe =
        copy_sleep_to(root / "Korvel Suite.app2" / "Contents" / "MacOS" / "Korvel Suite");
    const fs::path outside_exe = copy_sleep_to(root / "elsewhere" / "Korvel Suite");
    fs::create_symlink(bundle, root / "link to the bundle");

    const Sleeper inside(inside_exe);
    const Sleeper sibling(sibling_exe);
    const Sleeper outside(outside_exe);
    ASSERT_GT(inside.pid(), 0);
    ASSERT_GT(sibling.pid(), 0);
    ASSERT_GT(outside.pid(), 0);

    struct Case {
        const char* name;
        fs::path folder;
        std::vector<pid_t> expected;
    };
    const Case cases[] = {
        {"the bundle", bundle, {inside.pid()}},
        {"with a trailing slash", fs::path(bundle.string() + "/"), {inside.pid()}},
        {"through a symbolic link", root / "link to the bundle", {inside.pid()}},
        {"through ..", bundle / "Contents" / "..", {inside.pid()}},
        {"a folder inside the bundle", bundle / "Contents", {inside.pid()}},
        {"the name with more after it", root / "Korvel Suite.app2", {sibling.pid()}},
        {"a shorter name", root / "Korvel Suite", {}},
        {"the executable itself", inside_exe, {}},
        {"a path through a file", inside_exe / "x", {}},
        {"a folder that does not exist", root / "Missing.app", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = processes_running_from(c.folder);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(pids_of(*found), c.expected);
    }

    // The folder that holds all three finds them all, by pid, each with the
    // real path of what it runs.
    const auto all = processes_running_from(bundle / "..");
    ASSERT_TRUE(all) << all.error();
    std::vector<std::pair<pid_t, std::string>> expected{{inside.pid(), inside_exe.string()},
                                                        {sibling.pid(), sibling_exe.string()},
                                                        {outside.pid(), outside_exe.string()}};
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<pid_t, std::string>> got;
    for (const auto& p : *all) got.emplace_back(p.pid, p.executable);
    EXPECT_EQ(got, expected);
}

TEST(ProcessesRunningFrom, ForgetsAProcessOnceItHasEnded) {
    const test::TempDir dir;
    const fs::path bundle = dir / "Korvel Suite.app";
    Sleeper program(copy_sleep_to(bundle / "Contents" / "MacOS" / "Korvel Suite"));
    ASSERT_GT(program.pid(), 0);
    const auto running = processes_running_from(bundle);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(pids_of(*running), std::vector<pid_t>{program.pid()});

    program.end();
    const auto ended = processes_running_from(bundle);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(ended->empty()) << ended->front().executable;
}

// The test binary runs from its own folder; asking about that folder must not
// report the asker, who cannot wait for itself to quit.
TEST(ProcessesRunningFrom, LeavesOutTheProcessThatAsks) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const auto found = processes_running_from(fs::path(self).parent_path());
    ASSERT_TRUE(found) << found.error();
    for (const auto& p : *found) EXPECT_NE(p.pid, getpid()) << p.executable;
}

}  // namespace
}  // namespace korvel
