// Start-up of the real program when its application context cannot be
// built: one message on standard error and exit status 101, before any
// window, log file or channel server exists.

#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

TEST(StartE2ETest, AContextThatCannotBeBuiltEndsStartUpWithStatus101) {
    struct Case {
        const char* name;
        const char* table;
        std::string cause;
    };
    const Case cases[] = {
        {"the page table has no index.html", "no-index", "the asset table has no /index.html"},
        {"unpacking the page throws", "oversized", "std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path home = dir / "home";
        fs::create_directories(home);
        Process app({KORVEL_E2E_BROKEN_PAGE, c.table},
                    {{"HOME", home.string()}, {"DISPLAY", std::nullopt}}, dir / "output");
        const auto status = app.wait_for_exit(kExitTimeout);
        ASSERT_TRUE(status) << "still running; stderr:\n" << app.err();
        EXPECT_TRUE(status->exited) << "signal " << status->code;
        EXPECT_EQ(status->code, 101);
        EXPECT_EQ(app.err(),
                  "KorvelInstaller: the generated application context failed during creation: " +
                      c.cause + "\n");
        EXPECT_EQ(app.out(), "");
        // Start-up ended before the log folder was prepared.
        EXPECT_FALSE(fs::exists(home / "Library")) << "start-up went on past the context";
    }
}

}  // namespace
}  // namespace korvel::e2e
