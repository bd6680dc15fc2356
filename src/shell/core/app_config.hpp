#pragma once

#include <optional>
#include <string>
#include <vector>

#include "asset_table.hpp"
#include "lib/result.hpp"

namespace korvel::shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;  // page inside the asset table, e.g. "index.html"
    std::string title;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool create = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool always_on_top = false;
    bool drag_drop = true;
};

// The built-in commands one window may use, as bridge names
// ("plugin:<group>|<command>"), and the opener's URL patterns.
struct Grant {
    std::string window;
    std::vector<std::string> commands;
    std::vector<std::string> opener_urls;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string minimum_system_version;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::vector<Grant> grants;
    BundleConfig bundle;

    const WindowConfig* window(const std::string& label) const {
        for (const auto& w : windows) {
            if (w.label == label) {
                return &w;
            }
        }
        return nullptr;
    }
};

// Reads identity.json, window.json, permissions.json and bundle.json from a
// table. A file that is missing or does not read fails with its name and the
// reason.
Result<AppConfig> read_config(const AssetTable& table);

// The configuration compiled in from config/*.json, read from its table.
Result<AppConfig> compiled_config();

}  // namespace korvel::shell
