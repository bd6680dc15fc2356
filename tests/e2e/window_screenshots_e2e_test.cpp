// The real window in Chinese and English, light and dark, against committed
// references (tests/e2e/reference/). The download is frozen at 37 % so every
// run shows the same thing.
//
// After an intended change of the page or the window, renew the references
//   KORVEL_UPDATE_REFERENCES=1 ctest --preset dev -R WindowScreenshot
// and look at them before committing. Each run leaves its screenshots (and a
// picture of the differences on a mismatch) in $KORVEL_ARTIFACTS_DIR, or in
// the system's temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "harness.hpp"
#include "install_support.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

// The share of pixels allowed beyond the per-pixel tolerance (antialiasing
// may shift a little between font library versions; on one machine the
// window is pixel for pixel the same from run to run).
constexpr double kMaxShare = 0.001;

struct Look {
    const char* name;
    Language language;
    Appearance appearance;
};

// Test names and failure messages show the look by its name.
void PrintTo(const Look& look, std::ostream* out) {
    *out << look.name;
}

class WindowScreenshot : public WindowTest, public ::testing::WithParamInterface<Look> {};

fs::path artifacts_dir() {
    const char* dir = std::getenv("KORVEL_ARTIFACTS_DIR");
    const fs::path out =
        dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "korvel-e2e-artifacts";
    fs::create_directories(out);
    return out;
}

TEST_P(WindowScreenshot, MatchesItsReference) {
    const Look look = GetParam();
    const DemoPackages packages = demo_packages();
    const std::uint64_t stall = stall_point(packages.archive);
    // The bar holds at 37 % while bytes still come: a silence would, after
    // a while, rightly turn the line into "waiting for the network".
    PackageServer server(packages,
                         {.rate = 0,
                          .stall_after = std::nullopt,
                          .outage_after = std::nullopt,
                          .outage_for_seconds = std::nullopt,
                          .trickle_after = stall},
                         output("server"));
    Process app({installer_binary().string()}, run_env(*x, home(), look.language, look.appearance),
                output("installer"));

    // The engine has sent its record for 37 % once that much is in the cache.
    ASSERT_TRUE(eventually(
        [&] {
            fs_error ec;
            for (const auto& e : fs::directory_iterator(cache_folder_under(home()), ec)) {
                if (e.path().extension() == ".zip" && fs::file_size(e.path(), ec) >= stall) {
                    return true;
                }
            }
            return false;
        },
        kStartTimeout))
        << app.err();
    auto window = wait_for_window(*x, "柯韦下载器", kStartTimeout);
    ASSERT_TRUE(window);

    const fs::path shot = artifacts_dir() / (std::string(look.name) + ".png");
    fs::remove(shot);
    ASSERT_TRUE(settled_screenshot(*x, *window, shot, kStartTimeout))
        << "the window did not come to rest";

    const fs::path reference =
        test::source_dir() / "tests" / "e2e" / "reference" / (std::string(look.name) + ".png");
    if (const char* update = std::getenv("KORVEL_UPDATE_REFERENCES"); update && *update == '1') {
        fs::create_directories(reference.parent_path());
        fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
        GTEST_SKIP() << "reference renewed: " << reference;
    }
    const fs::path diff = artifacts_dir() / (std::string(look.name) + ".diff.png");
    const auto differing = differing_pixels(reference, shot, PixelTolerance::shared, diff);
    ASSERT_TRUE(differing) << shot << " cannot be compared with " << reference
                           << " (missing, or another size)";
    const auto geometry = window_geometry(*x, *window);
    ASSERT_TRUE(geometry);
    const double share =
        static_cast<double>(*differing) / (static_cast<double>(geometry->width) * geometry->height);
    EXPECT_LE(share, kMaxShare) << *differing << " pixels differ from " << reference << "; see "
                                << shot << " and " << diff;
    if (share <= kMaxShare) {
        fs::remove(diff);
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, WindowScreenshot,
                         ::testing::Values(Look{"zh-light", Language::chinese, Appearance::light},
                                           Look{"zh-dark", Language::chinese, Appearance::dark},
                                           Look{"en-light", Language::english, Appearance::light},
                                           Look{"en-dark", Language::english, Appearance::dark}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace korvel::e2e
