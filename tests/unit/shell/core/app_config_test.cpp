#include <gtest/gtest.h>

#include <sstream>

#include "korvel/build_settings.hpp"
#include "own_table.hpp"
#include "shell/core/app_config.hpp"
#include "shell/core/asset_table.hpp"
#include "support/test_support.hpp"

namespace korvel::shell {
namespace {

// config/*.json is compiled into a table and read at start-up; these check
// that what arrives is what the files and the build settings say.
AppConfig shipped() {
    auto config = compiled_config();
    EXPECT_TRUE(config) << config.error();
    return config.value_or(AppConfig{});
}

TEST(ConfigTest, IdentityComesFromTheFilesAndTheBuildSettings) {
    const Identity identity = shipped().identity;
    EXPECT_EQ(identity.product_name, "KorvelInstaller");
    EXPECT_EQ(identity.version, "1.0.0");
    EXPECT_EQ(identity.identifier, build::kBundleIdentifier);
    EXPECT_EQ(identity.package_name, "korvel-installer");
}

TEST(ConfigTest, TheMainWindowIsFixedAndCentred) {
    const AppConfig config = shipped();
    const WindowConfig* main = config.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(main->title, "柯韦下载器");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 900);
    EXPECT_EQ(main->height, 640);
    EXPECT_EQ(main->min_width, 900);
    EXPECT_EQ(main->min_height, 640);
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_FALSE(main->max_height.has_value());
    EXPECT_FALSE(main->resizable);
    EXPECT_TRUE(main->center);
    EXPECT_TRUE(main->create && main->visible && main->focus && main->decorations);
    EXPECT_TRUE(main->maximizable && main->minimizable && main->closable && main->drag_drop);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->always_on_top);
}

// The grant as the bridge sees it: every command of permissions.json as
// "plugin:<group>|<command>", groups in name order, commands in file order.
TEST(ConfigTest, TheMainWindowIsGrantedExactlyTheFilesCommands) {
    const std::vector<std::pair<std::string, std::string>> groups{
        {"app", "name version shell_version"},
        {"dialog", "ask confirm message open save"},
        {"event", "listen unlisten emit emit_to"},
        {"image", "new from_bytes from_path rgba size"},
        {"log", "log"},
        {"menu",
         "new append prepend insert remove remove_at items get popup create_default "
         "set_as_app_menu set_as_window_menu text set_text is_enabled set_enabled "
         "set_accelerator is_checked set_checked set_icon"},
        {"opener", "open_url reveal_item_in_dir"},
        {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
        {"resources", "close"},
        {"tray",
         "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
         "set_temp_dir_path set_icon_as_template set_show_menu_on_left_click"},
        {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
        {"window",
         "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
         "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
         "is_maximizable is_minimizable is_closable is_visible is_enabled is_always_on_top title "
         "current_monitor primary_monitor monitor_from_point available_monitors cursor_position "
         "theme internal_toggle_maximize"},
    };
    std::vector<std::string> expected;
    for (const auto& [group, names] : groups) {
        std::istringstream in(names);
        for (std::string name; in >> name;) {
            expected.push_back("plugin:" + group + "|" + name);
        }
    }
    const AppConfig config = shipped();
    ASSERT_EQ(config.grants.size(), 1u);
    EXPECT_EQ(config.grants[0].window, "main");
    EXPECT_EQ(config.grants[0].commands, expected);
    EXPECT_EQ(config.grants[0].opener_urls,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(ConfigTest, BundleIconIsA512PixelRgbaPng) {
    EXPECT_EQ(shipped().bundle.icons, std::vector<std::string>{"icons/icon.png"});
    EXPECT_EQ(shipped().bundle.minimum_system_version, "10.13");
    auto png = AssetTable(icon_assets()).read("/icon.png");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(*png, test::read_file(test::source_dir() / "config/icons/icon.png"));
    ASSERT_GT(png->size(), 33u);
    ASSERT_EQ(png->substr(1, 3), "PNG");
    ASSERT_EQ(png->substr(12, 4), "IHDR");
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>((*png)[at]) << 24) |
               (static_cast<unsigned char>((*png)[at + 1]) << 16) |
               (static_cast<unsigned char>((*png)[at + 2]) << 8) |
               static_cast<unsigned char>((*png)[at + 3]);
    };
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // colour type: truecolour with alpha
}

// A small configuration of our own, to pin down the defaults and the failures.
const Files kMinimal{
    {"/identity.json",
     R"({"product_name": "P", "version": "1", "identifier": "i", "package_name": "p"})"},
    {"/window.json",
     R"({"windows": [{"label": "w", "url": "u.html", "title": "T", "width": 1, "height": 2}]})"},
    {"/permissions.json", R"({"grants": []})"},
    {"/bundle.json", R"({"icons": [], "minimum_system_version": "10.13"})"},
};

TEST(ConfigReadTest, KeysLeftOutTakeTheDefaults) {
    OwnTable table(kMinimal);
    auto config = read_config(table.table());
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->windows.size(), 1u);
    const WindowConfig& w = config->windows[0];
    EXPECT_EQ(w.label, "w");
    EXPECT_EQ(w.width, 1);
    EXPECT_EQ(w.height, 2);
    EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height);
    EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable &&
                w.visible && w.focus && w.decorations && w.drag_drop);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top);
}

struct BrokenCase {
    std::string file;
    std::optional<std::string> text;  // nullopt: the file is missing
    std::string failure_starts;
};

TEST(ConfigReadTest, AConfigurationThatDoesNotReadNamesTheFile) {
    const std::vector<BrokenCase> cases{
        {"/identity.json", std::nullopt, "config/identity.json is not compiled in: "},
        {"/window.json", "{\"windows\": [", "config/window.json cannot be read: "},
        {"/window.json", R"({"windows": [{"label": "w"}]})", "config/window.json cannot be read: "},
        {"/window.json",
         R"({"windows": [{"label": "w", "url": "u", "title": "T", "width": "wide", "height": 2}]})",
         "config/window.json cannot be read: "},
        {"/permissions.json", R"({"grants": [{"window": "w", "commands": {"app": [1]}}]})",
         "config/permissions.json cannot be read: "},
        {"/bundle.json", R"({"icons": "icon.png", "minimum_system_version": "10.13"})",
         "config/bundle.json cannot be read: "},
    };
    for (const auto& c : cases) {
        Files files = kMinimal;
        if (c.text) {
            files[c.file] = *c.text;
        } else {
            files.erase(c.file);
        }
        OwnTable table(files);
        auto config = read_config(table.table());
        ASSERT_FALSE(config) << c.file << ": " << c.text.value_or("(missing)");
        EXPECT_TRUE(config.error().starts_with(c.failure_starts)) << config.error();
    }
}

}  // namespace
}  // namespace korvel::shell
