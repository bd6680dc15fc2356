// The README's run command (scripts/run.sh, what `make run` runs after the
// build) on this build tree: a full install on a fresh HOME under its own
// Xvfb, then a second run that reuses the cached archive.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "install_support.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

std::string field(const std::string& out, const std::string& name) {
    const auto at = out.find("\n" + name + ": ");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + name.size() + 3;
    return out.substr(start, out.find('\n', start) - start);
}

TEST(DemoRun, InstallsOnAFreshHomeThenReusesTheCachedArchive) {
    test::TempDir dir;
    const std::map<std::string, std::optional<std::string>> env{
        {"KORVEL_BUILD_DIR", test::binary_dir().string()},
        {"KORVEL_DEMO_DIR", (dir.path() / "demo").string()},
        // Small and quick, yet slow enough to catch the download half-way.
        {"KORVEL_DEMO_PADDING_KIB", "1024"},
        {"KORVEL_DEMO_RATE", "524288"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TMPDIR", dir.path().string()},
    };
    const std::string script = (test::source_dir() / "scripts" / "run.sh").string();

    Process first({"bash", script}, env, dir.path() / "first");
    auto status = first.wait_for_exit(kStartTimeout * 3);
    ASSERT_TRUE(status) << first.out() << first.err();
    const std::string out = first.out();
    EXPECT_TRUE(status->exited && status->code == 0) << out << first.err();
    EXPECT_EQ(field(out, "installer exit status"), "0") << out;
    const std::string bundle = field(out, "installed bundle");
    EXPECT_TRUE(bundle.ends_with("/Applications/Korvel Suite.app (version 3.2.1)")) << out;
    EXPECT_EQ(field(out, "launched with open") + " (version 3.2.1)", bundle) << out;
    EXPECT_TRUE(field(out, "download").starts_with("new download of ")) << out;
    const fs::path shots = field(out, "screenshots");
    // The half-way shot depends on how fast this machine paints the start.
    for (const char* name : {"1-start.png", "3-complete.png"}) {
        EXPECT_TRUE(fs::exists(shots / name)) << name << "\n" << out;
    }
    EXPECT_NE(out.find("Installation completed successfully"), std::string::npos) << out;

    Process second({"bash", script}, env, dir.path() / "second");
    status = second.wait_for_exit(kStartTimeout * 3);
    ASSERT_TRUE(status) << second.out() << second.err();
    const std::string again = second.out();
    EXPECT_TRUE(status->exited && status->code == 0) << again << second.err();
    EXPECT_NE(again.find("the cache already holds an archive from an earlier run"),
              std::string::npos)
        << again;
    EXPECT_EQ(field(again, "download"), "the cached archive was reused (no download)") << again;
    EXPECT_NE(field(again, "installed bundle"), bundle) << "each run has a fresh HOME";
    EXPECT_EQ(field(again, "installer exit status"), "0") << again;
}

}  // namespace
}  // namespace korvel::e2e
