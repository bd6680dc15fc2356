#pragma once

#include <functional>
#include <map>
#include <string>

#include "app_config.hpp"
#include "asset_table.hpp"
#include "lib/result.hpp"

namespace korvel::shell {

// Everything the shell needs from the build: the configuration, the page's
// asset table, the icon and the page scripts.
struct Context {
    AppConfig config;
    AssetTable assets;
    AssetTable icons;
    // By the script's name without ".js": "bridge" goes into every page, a
    // plugin's own script is the one named like the plugin.
    std::map<std::string, std::string, std::less<>> page_scripts;
};

// Assembles the compiled-in context and checks that it holds together (the
// configuration reads, each window's page and each bundle icon are in their
// tables, the bridge script is there and every script unpacks).
Result<Context> build_context();
Result<Context> build_context(AppConfig config, AssetTable assets, AssetTable icons,
                              AssetTable scripts);

}  // namespace korvel::shell
