/*
 * Runs processes_running_from against real processes: copies of a sleep program are put into
 * temporary folders, started as test::Sleeper objects, and looked up by folder. The expected pids
 * come from the sleepers themselves, so each has to be started, and its pid checked, before a
 * lookup. The tests cover which spellings of a folder count as the same place, what happens once a
 * program has ended, and that the calling process is left out.
 */
#include "lib/running_programs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace korvel {
namespace {

std::vector<pid_t> pids_of(const std::vector<RunningProcess>& processes) {
    std::vector<pid_t> pids;
    for (const auto& p : processes) pids.push_back(p.pid);
    return pids;
}

TEST(ProcessesRunningFrom, FindsOnlyWhatRunsFromInsideTheFolder) {
    const test::TempDir dir;
    // The expected paths are built from this root and compared as strings with the real paths
    // reported, so a symbolic link in the temporary folder's own path has to be resolved first.
    const fs::path root = fs::canonical(dir.path());
    const fs::path bundle = root / "Korvel Suite.app";
    const fs::path inside_exe = test::copy_sleep_to(bundle / "Contents" / "MacOS" / "Korvel Suite");
    // The bundle's full path is a string prefix of this one, so a comparison that ignored where a
    // path component ends would report the sibling too. All three copies share a file name; only
    // their folders tell them apart.
    const fs::path sibling_exe =
        test::copy_sleep_to(root / "Korvel Suite.app2" / "Contents" / "MacOS" / "Korvel Suite");
    const fs::path outside_exe = test::copy_sleep_to(root / "elsewhere" / "Korvel Suite");
    fs::create_symlink(bundle, root / "link to the bundle");

    const test::Sleeper inside(inside_exe);
    const test::Sleeper sibling(sibling_exe);
    const test::Sleeper outside(outside_exe);
    ASSERT_GT(inside.pid(), 0);
    ASSERT_GT(sibling.pid(), 0);
    ASSERT_GT(outside.pid(), 0);

    struct Case {
        const char* name;
        fs::path folder;
        std::vector<pid_t> expected;
    };
    // Paths that are no folder, such as the executable itself, a path through it or a missing
    // folder, give an empty list and not an error.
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
    // Only the expected side is sorted: pids need not follow start order, and the result has to
    // arrive in ascending pid order by itself.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<pid_t, std::string>> got;
    for (const auto& p : *all) got.emplace_back(p.pid, p.executable);
    EXPECT_EQ(got, expected);
}

TEST(ProcessesRunningFrom, ForgetsAProcessOnceItHasEnded) {
    const test::TempDir dir;
    const fs::path bundle = dir / "Korvel Suite.app";
    test::Sleeper program(test::copy_sleep_to(bundle / "Contents" / "MacOS" / "Korvel Suite"));
    ASSERT_GT(program.pid(), 0);
    const auto running = processes_running_from(bundle);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(pids_of(*running), std::vector<pid_t>{program.pid()});

    program.end();
    const auto ended = processes_running_from(bundle);
    ASSERT_TRUE(ended) << ended.error();
    // The message is evaluated only when the check fails, that is, when front() has an element to
    // return.
    EXPECT_TRUE(ended->empty()) << ended->front().executable;
}

// The test binary runs from its own folder; asking about that folder must not
// report the asker, who cannot wait for itself to quit.
TEST(ProcessesRunningFrom, LeavesOutTheProcessThatAsks) {
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for the one written below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const auto found = processes_running_from(fs::path(self).parent_path());
    ASSERT_TRUE(found) << found.error();
    // Other processes may run from this folder too, so only the test's own pid is ruled out.
    for (const auto& p : *found) EXPECT_NE(p.pid, getpid()) << p.executable;
}

}  // namespace
}  // namespace korvel
