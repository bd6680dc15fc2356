/*
 * Compares the compiled-in configuration with literal values, so a deliberate change to the
 * product name, version, main window or icon has to be repeated here. The bundle identifier is the
 * exception: it is checked against the build setting. The icon is read from its embedded table,
 * compared with the source file and then checked by its PNG header.
 */
#include <gtest/gtest.h>

#include "korvel/build_settings.hpp"
#include "shell/core/app_config.hpp"
#include "shell/core/asset_table.hpp"
#include "support/test_support.hpp"

namespace korvel::shell {
namespace {

// The configuration goes from config/*.json through CMake into C++; these
// check that what arrives is what the files and the build settings say.
TEST(ConfigTest, IdentityComesFromTheFilesAndTheBuildSettings) {
    const Identity& identity = compiled_config().identity;
    EXPECT_EQ(identity.product_name, "KorvelInstaller");
    EXPECT_EQ(identity.version, "1.0.0");
    EXPECT_EQ(identity.identifier, build::kBundleIdentifier);
    EXPECT_EQ(identity.package_name, "korvel-installer");
}

TEST(ConfigTest, TheMainWindowIsFixedAndCentred) {
    const WindowConfig* main = compiled_config().window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(compiled_config().windows.size(), 1u);
    EXPECT_EQ(main->title, "柯韦下载器");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 900);
    EXPECT_EQ(main->height, 640);
    // The minimum equals the initial size, 900 by 640, in line with a window that cannot be
    // resized.
    EXPECT_EQ(main->min_width, 900);
    EXPECT_EQ(main->min_height, 640);
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_FALSE(main->resizable);
    EXPECT_TRUE(main->center);
    EXPECT_TRUE(main->create && main->visible && main->focus && main->decorations);
    EXPECT_TRUE(main->maximizable && main->minimizable && main->closable);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->always_on_top);
}

TEST(ConfigTest, BundleIconIsA512PixelRgbaPng) {
    EXPECT_EQ(compiled_config().bundle.icons, std::vector<std::string>{"icons/icon.png"});
    EXPECT_EQ(compiled_config().bundle.minimum_system_version, "10.13");
    auto png = AssetTable(icon_assets()).read("/icon.png");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(*png, test::read_file(test::source_dir() / "config/icons/icon.png"));
    // The 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum) make
    // 33 bytes, so the fixed offsets below stay in range.
    ASSERT_GT(png->size(), 33u);
    ASSERT_EQ(png->substr(1, 3), "PNG");
    ASSERT_EQ(png->substr(12, 4), "IHDR");
    // PNG stores numbers with the highest byte first: 00 00 02 00 gives 2 << 8, which is 512.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>((*png)[at]) << 24) |
               (static_cast<unsigned char>((*png)[at + 1]) << 16) |
               (static_cast<unsigned char>((*png)[at + 2]) << 8) |
               static_cast<unsigned char>((*png)[at + 3]);
    };
    // The IHDR data starts at byte 16: four bytes of width, four of height, then bit depth and
    // colour type.
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // colour type: truecolour with alpha
}

}  // namespace
}  // namespace korvel::shell
