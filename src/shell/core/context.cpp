/*
 * Checks the compiled-in tables against the configuration before anything uses them, and stops at
 * the first problem with a message that names it. The overload without arguments reads the
 * configuration, wraps the generated tables and passes them to the other, which does the checking
 * and builds the Context.
 */
#include "context.hpp"

namespace korvel::shell {

Result<Context> build_context(AppConfig config, AssetTable assets, AssetTable icons,
                              AssetTable scripts) {
    if (!assets.contains("/index.html")) {
        return fail("the asset table has no /index.html");
    }
    // lookup() also decompresses, so a page entry that does not unpack is reported here and not at
    // the first request.
    for (const auto& window : config.windows) {
        auto page = assets.lookup(window.url);
        if (!page) {
            return fail("the page of window " + window.label +
                        " cannot be served: " + page.error());
        }
    }
    for (const auto& icon : config.bundle.icons) {
        // Bundle icons are named relative to config/, the table holds config/icons/.
        const std::string key = "/" + (icon.starts_with("icons/") ? icon.substr(6) : icon);
        if (!icons.contains(key)) {
            return fail("the icon " + icon + " is not compiled in");
        }
    }
    std::map<std::string, std::string, std::less<>> page_scripts;
    for (const auto& key : scripts.keys()) {
        auto text = scripts.read(key);
        if (!text) {
            return fail("the page script " + key + " does not unpack: " + text.error());
        }
        // "/bridge.js" is stored as "bridge". Should two keys reduce to one name, emplace keeps
        // the first.
        std::string name = key.substr(key.starts_with('/') ? 1 : 0);
        if (name.ends_with(".js")) {
            name.resize(name.size() - 3);
        }
        page_scripts.emplace(std::move(name), std::move(*text));
    }
    if (!page_scripts.contains("bridge")) {
        return fail("the page script bridge.js is not compiled in");
    }
    return Context{std::move(config), assets, icons, std::move(page_scripts)};
}

Result<Context> build_context() {
    auto config = compiled_config();
    if (!config) {
        return fail(config.error());
    }
    return build_context(std::move(*config), AssetTable(frontend_assets()),
                         AssetTable(icon_assets()), AssetTable(page_script_assets()));
}

}  // namespace korvel::shell
