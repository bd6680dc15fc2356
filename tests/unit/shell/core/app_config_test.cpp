#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korvel/build_settings.hpp"
#include "own_table.hpp"
#include "shell/core/app_config.hpp"
#include "shell/core/asset_table.hpp"
#include "support/test_support.hpp"

namespace korvel::shell {
namespace {

using nlohmann::json;

// config/*.json is compiled into a table and read at start-up. These read
// the files themselves and check that every value arrives where the program
// looks for it, so the files can change without the tests being retyped.
AppConfig shipped() {
    auto config = compiled_config();
    EXPECT_TRUE(config) << config.error();
    return config.value_or(AppConfig{});
}

// One configuration file as it is in the source tree, with the build
// settings filled in the way the build fills them into the embedded copy.
json source_file(const std::string& name) {
    std::string text = test::read_file(test::source_dir() / "config" / name);
    const std::string placeholder = "@KORVEL_BUNDLE_IDENTIFIER@";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), build::kBundleIdentifier);
    }
    return json::parse(text);
}

// Every key the files may hold, and where the program keeps its value. A key
// of a file that is missing here is one the program never reads: misspelt,
// it would silently leave the default in place.
using Field = std::function<json(const AppConfig&, std::size_t)>;

template <class Member>
Field window_field(Member member) {
    return [member](const AppConfig& c, std::size_t i) { return json(c.windows.at(i).*member); };
}

Field window_limit(std::optional<int> WindowConfig::*member) {
    return [member](const AppConfig& c, std::size_t i) {
        const std::optional<int>& value = c.windows.at(i).*member;
        return value ? json(*value) : json(nullptr);
    };
}

const std::map<std::string, Field> kIdentityFields{
    {"product_name", [](const AppConfig& c, std::size_t) { return json(c.identity.product_name); }},
    {"version", [](const AppConfig& c, std::size_t) { return json(c.identity.version); }},
    {"identifier", [](const AppConfig& c, std::size_t) { return json(c.identity.identifier); }},
    {"package_name", [](const AppConfig& c, std::size_t) { return json(c.identity.package_name); }},
};

const std::map<std::string, Field> kBundleFields{
    {"icons", [](const AppConfig& c, std::size_t) { return json(c.bundle.icons); }},
    {"minimum_system_version",
     [](const AppConfig& c, std::size_t) { return json(c.bundle.minimum_system_version); }},
};

const std::map<std::string, Field> kWindowFields{
    {"label", window_field(&WindowConfig::label)},
    {"url", window_field(&WindowConfig::url)},
    {"title", window_field(&WindowConfig::title)},
    {"width", window_field(&WindowConfig::width)},
    {"height", window_field(&WindowConfig::height)},
    {"min_width", window_limit(&WindowConfig::min_width)},
    {"min_height", window_limit(&WindowConfig::min_height)},
    {"max_width", window_limit(&WindowConfig::max_width)},
    {"max_height", window_limit(&WindowConfig::max_height)},
    {"create", window_field(&WindowConfig::create)},
    {"center", window_field(&WindowConfig::center)},
    {"resizable", window_field(&WindowConfig::resizable)},
    {"maximizable", window_field(&WindowConfig::maximizable)},
    {"minimizable", window_field(&WindowConfig::minimizable)},
    {"closable", window_field(&WindowConfig::closable)},
    {"fullscreen", window_field(&WindowConfig::fullscreen)},
    {"maximized", window_field(&WindowConfig::maximized)},
    {"visible", window_field(&WindowConfig::visible)},
    {"focus", window_field(&WindowConfig::focus)},
    {"decorations", window_field(&WindowConfig::decorations)},
    {"always_on_top", window_field(&WindowConfig::always_on_top)},
    {"drag_drop", window_field(&WindowConfig::drag_drop)},
};

// One object of a file against the configuration, key by key.
void expect_fields(const AppConfig& config, const std::string& where, const json& object,
                   const std::map<std::string, Field>& fields, std::size_t index = 0) {
    for (const auto& [key, value] : object.items()) {
        const auto field = fields.find(key);
        if (field == fields.end()) {
            ADD_FAILURE() << where << ": the program does not read \"" << key << "\"";
            continue;
        }
        EXPECT_EQ(field->second(config, index), value) << where << ": " << key;
    }
}

TEST(ConfigTest, EveryValueOfTheFilesArrives) {
    const AppConfig config = shipped();
    expect_fields(config, "identity.json", source_file("identity.json"), kIdentityFields);
    expect_fields(config, "bundle.json", source_file("bundle.json"), kBundleFields);

    const json windows = source_file("window.json").at("windows");
    ASSERT_EQ(config.windows.size(), windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        expect_fields(config, "window.json, window " + std::to_string(i), windows[i], kWindowFields,
                      i);
    }
}

// The grant as the bridge sees it: every command of permissions.json as
// "plugin:<group>|<command>", groups in name order, commands in file order.
TEST(ConfigTest, EachGrantHoldsExactlyTheCommandsOfItsFile) {
    const AppConfig config = shipped();
    const json grants = source_file("permissions.json").at("grants");
    ASSERT_EQ(config.grants.size(), grants.size());
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const json& grant = grants[i];
        std::map<std::string, std::vector<std::string>> by_group;
        for (const auto& [group, names] : grant.at("commands").items()) {
            by_group[group] = names.get<std::vector<std::string>>();
        }
        std::vector<std::string> expected;
        for (const auto& [group, names] : by_group) {
            for (const auto& name : names) {
                expected.push_back("plugin:" + group + "|" + name);
            }
        }
        EXPECT_EQ(config.grants[i].window, grant.at("window").get<std::string>());
        EXPECT_EQ(config.grants[i].commands, expected) << "grant " << i;
        EXPECT_EQ(config.grants[i].opener_urls,
                  grant.at("opener_urls").get<std::vector<std::string>>())
            << "grant " << i;
    }
}

// The shell opens the window "main"; a grant for a window that does not
// exist would never be used.
TEST(ConfigTest, TheMainWindowExistsAndEveryGrantNamesAWindow) {
    const AppConfig config = shipped();
    EXPECT_NE(config.window("main"), nullptr);
    for (const Grant& grant : config.grants) {
        EXPECT_NE(config.window(grant.window), nullptr) << grant.window;
    }
}

TEST(ConfigTest, BundleIconIsA512PixelRgbaPng) {
    const std::vector<std::string> icons = shipped().bundle.icons;
    ASSERT_EQ(icons.size(), 1u);
    // The icons folder is compiled in as its own table.
    const std::string name = icons[0].substr(icons[0].rfind('/') + 1);
    auto png = AssetTable(icon_assets()).read("/" + name);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(*png, test::read_file(test::source_dir() / "config" / icons[0]));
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
