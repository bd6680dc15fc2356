#include "lib/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace korvel {
namespace {

using std::chrono::milliseconds;
using Kind = ProcessTimeout::Kind;

// The stand-ins below would sleep for this long if nothing stopped them.
constexpr const char* kForever = "30";

using test::split_lines;

// The pid a stand-in wrote into `file`, or -1.
pid_t pid_in(const fs::path& file) {
    if (!fs::exists(file))
        return -1;
    const auto lines = split_lines(test::read_file(file));
    return lines.empty() ? -1 : static_cast<pid_t>(std::stol(lines[0]));
}

// A killed process stays a zombie until whoever inherited it reaps it,
// which in a container may be never; a zombie has ended all the same.
bool has_ended(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
#ifdef __linux__
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'Z';
#else
    return false;
#endif
}

// The guard is generous and only bounds a failure.
bool ends_within_guard(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (has_ended(pid))
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

TEST(RunProcess, ReportsOutputAndStatusOfAChildThatEnds) {
    struct Case {
        const char* name;
        std::string script;
        ProcessLimits limits;
        int exit_code;
        std::size_t out_size;
        std::size_t err_size;
    };
    const ProcessLimits none;
    const ProcessLimits generous{milliseconds(60000), milliseconds(60000)};
    // More than a pipe holds on both streams at once: a reader that waits on
    // one stream while the child blocks on the other never ends.
    const std::string both_full = "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3";
    const Case cases[] = {
        {"no limits", "printf 'out'; printf 'error' >&2; exit 4", none, 4, 3, 5},
        {"within its limits", "printf 'out'; printf 'error' >&2; exit 4", generous, 4, 3, 5},
        {"full pipes, no limits", both_full, none, 3, 300000, 300000},
        {"full pipes within limits", both_full, generous, 3, 300000, 300000},
        {"killed by a signal", "kill -9 $$", generous, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = run_process("sh", {"-c", c.script}, c.limits);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_FALSE(ran->timed_out);
        EXPECT_EQ(ran->exit_code, c.exit_code);
        EXPECT_EQ(ran->out.size(), c.out_size);
        EXPECT_EQ(ran->err.size(), c.err_size);
    }

    const auto missing = run_process("korvel-no-such-program", {}, generous);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// Stand-ins for a hung system program. Each writes the pid of what it leaves
// behind (a grandchild) into $1, so the test can tell whether it went too.
TEST(RunProcess, ChildPastItsLimitIsKilledWithWhatItStarted) {
    struct Case {
        const char* name;
        std::string script;
        ProcessLimits limits;
        Kind kind;
        std::string out;          // what it wrote before it hung
        int exit_code;            // the child's own status
        bool grandchild_escapes;  // left its process group: only we can end it
    };
    const std::string sleep_forever = std::string("sleep ") + kForever;
    const ProcessLimits deadline{milliseconds(300)};
    const ProcessLimits silence{milliseconds(0), milliseconds(300)};
    const Case cases[] = {
        {"sleeps", sleep_forever, deadline, Kind::deadline, "", -1, false},
        {"sleeps after printing", "echo started; " + sleep_forever, deadline, Kind::deadline,
         "started\n", -1, false},
        {"silent after printing", "echo started; " + sleep_forever, silence, Kind::silence,
         "started\n", -1, false},
        {"closed its streams, then sleeps", "exec >&- 2>&-; " + sleep_forever, deadline,
         Kind::deadline, "", -1, false},
        {"ignores SIGTERM", "trap '' TERM; echo started; " + sleep_forever + "; exit 0",
         ProcessLimits{milliseconds(300), milliseconds(0), milliseconds(200)}, Kind::deadline,
         "started\n", -1, false},
        {"grandchild keeps the pipe open", sleep_forever + " & echo $! > \"$1\"; wait", deadline,
         Kind::deadline, "", -1, false},
        {"ended, its grandchild keeps the pipe open", sleep_forever + " & echo $! > \"$1\"; exit 0",
         deadline, Kind::deadline, "", 0, false},
        {"grandchild in a session of its own keeps the pipe open",
         "setsid " + sleep_forever + " & echo $! > \"$1\"; wait", deadline, Kind::deadline, "", -1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path pid_file = dir / "grandchild";
        const auto ran = run_process("sh", {"-c", c.script, "sh", pid_file.string()}, c.limits);
        const pid_t grandchild = pid_in(pid_file);
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(ran->timed_out);
        EXPECT_EQ(ran->timed_out->kind, c.kind);
        EXPECT_EQ(ran->exit_code, c.exit_code);
        EXPECT_FALSE(ran->success());
        EXPECT_EQ(ran->out, c.out);
        const std::string expected = c.kind == Kind::deadline ? "sh did not finish within 0.3 s"
                                                              : "sh wrote nothing for 0.3 s";
        EXPECT_EQ(failure_message("sh", *ran), expected);
        if (grandchild > 0 && c.grandchild_escapes) {
            EXPECT_EQ(kill(grandchild, SIGKILL), 0);
        } else if (grandchild > 0) {
            EXPECT_TRUE(ends_within_guard(grandchild)) << "grandchild " << grandchild;
        }
    }
}

TEST(RunProcess, OutputRestartsTheSilenceWatchdog) {
    // Writes a line every 20 ms for a whole second: never silent for long,
    // but busy for longer than the silence allowed.
    const std::string script =
        "end=$(($(date +%s%N) / 1000000 + 1000)); "
        "while [ $(($(date +%s%N) / 1000000)) -lt $end ]; do echo tick; sleep 0.02; done";
    const auto ran =
        run_process("sh", {"-c", script}, ProcessLimits{milliseconds(0), milliseconds(500)});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->timed_out) << failure_message("sh", *ran);
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_GE(split_lines(ran->out).size(), 2u);
}

TEST(RunProcess, TimeOutNamesTheProgramAndItsLimit) {
    struct Case {
        ProcessTimeout timeout;
        std::string err;  // what the program said before it was killed
        const char* expected;
    };
    const Case cases[] = {
        {{Kind::deadline, milliseconds(10000)}, "", "unzip did not finish within 10 s"},
        {{Kind::deadline, milliseconds(2500)}, "", "unzip did not finish within 2.5 s"},
        {{Kind::deadline, milliseconds(250)}, "", "unzip did not finish within 0.25 s"},
        {{Kind::silence, milliseconds(60000)}, "", "unzip wrote nothing for 60 s"},
        // Whatever it said before, the time-out is what went wrong.
        {{Kind::deadline, milliseconds(5000)}, "inflating: a\n", "unzip did not finish within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ProcessOutput output;
        output.err = c.err;
        output.timed_out = c.timeout;
        EXPECT_EQ(timeout_message("unzip", c.timeout), c.expected);
        EXPECT_EQ(failure_message("unzip", output), c.expected);
    }
}

// A program we start may outlive us (an `open` leaves the app running). It
// must not keep a descriptor of ours, not even one a library opened without
// close-on-exec or one we were handed by whoever started us: a pipe's write
// end held by it would keep that pipe's reader waiting after we are gone.
TEST(RunProcess, ChildHoldsOnlyItsStandardDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately not close-on-exec
    const auto ran = run_process("sh", {"-c", "ls /proc/$$/fd; :"});
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(ran) << ran.error();
    std::istringstream listing(ran->out);
    std::vector<std::string> held;
    for (std::string fd; listing >> fd;) held.push_back(fd);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"})) << ran->out;
}

}  // namespace
}  // namespace korvel
