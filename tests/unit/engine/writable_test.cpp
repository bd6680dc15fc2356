// The real check against the system, for this user and for one who is not
// root: CI runs as root, whom the system lets write every folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/writable.hpp"
#include "lib/process.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

constexpr const char* kNobody = "65534";

TEST(FolderIsWritableTest, ExistingFoldersAndTheirMissingChildren) {
    test::TempDir root;
    EXPECT_TRUE(folder_is_writable(root.path()));
    EXPECT_TRUE(folder_is_writable(root / "Applications"));
    EXPECT_TRUE(folder_is_writable(root / "a" / "b" / "Applications"));
}

// Root runs this case again as nobody, from a copy of this program in a
// folder everyone may enter (the build folder need not be).
void run_as_nobody(const std::string& test_name) {
    test::TempDir place;
    const fs::path copy = place / "tests";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(place.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exe | fs::perms::others_read |
                                      fs::perms::others_exe);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                              fs::perms::others_read | fs::perms::others_exe);
    const auto child = run_process(
        "setpriv", {std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                    "--clear-groups", copy.string(), "--gtest_filter=" + test_name});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
    // Passed, not skipped: the child really was someone else.
    EXPECT_NE(child->out.find("[  PASSED  ] 1 test."), std::string::npos) << child->out;
    EXPECT_EQ(child->out.find("SKIPPED"), std::string::npos) << child->out;
}

TEST(FolderIsWritableTest, ReadOnlyFolderAndItsMissingChildren) {
    if (::geteuid() == 0) {
        run_as_nobody("FolderIsWritableTest.ReadOnlyFolderAndItsMissingChildren");
        return;
    }
    test::TempDir root;
    fs::create_directories(root / "ro");
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exe);
    EXPECT_FALSE(folder_is_writable(root / "ro"));
    EXPECT_FALSE(folder_is_writable(root / "ro" / "Applications"));
    // The nearest folder that exists decides, not the first one above it.
    EXPECT_TRUE(folder_is_writable(root / "rw" / "Applications"));
}

}  // namespace
}  // namespace korvel::engine
