#pragma once

#include "app_config.hpp"
#include "asset_table.hpp"
#include "lib/result.hpp"

namespace korvel::shell {

// Everything the shell needs from the build: the configuration, the page's
// asset table and the icon.
struct Context {
    AppConfig config;
    AssetTable assets;
    AssetTable icons;
};

// Assembles the compiled-in context and checks that it holds together (each
// window's page and each bundle icon are in their tables).
Result<Context> build_context();
Result<Context> build_context(AppConfig config, AssetTable assets, AssetTable icons);

}  // namespace korvel::shell
