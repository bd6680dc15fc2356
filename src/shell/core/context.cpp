#include "context.hpp"

namespace korvel::shell {

Result<Context> build_context(AppConfig config, AssetTable assets, AssetTable icons) {
    if (!assets.contains("/index.html")) {
        return fail("the asset table has no /index.html");
    }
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
    return Context{std::move(config), assets, icons};
}

Result<Context> build_context() {
    return build_context(compiled_config(), AssetTable(frontend_assets()),
                         AssetTable(icon_assets()));
}

}  // namespace korvel::shell
