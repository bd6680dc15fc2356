/*
 * Turns JSON files held in an asset table into one AppConfig. read_config reads four files in a
 * fixed order; read_file parses each and hands the JSON to the from_json overloads, which nlohmann
 * calls through get_to. A missing key or a wrong type surfaces there as an exception, and
 * read_file turns it into a failed Result. The first failure ends the read, so a caller gets
 * either a complete configuration or an error, never a half-filled one.
 */
#include "shell/core/app_config.hpp"

#include <nlohmann/json.hpp>

namespace korvel::shell {

using nlohmann::json;

// Read by nlohmann's from_json, found through the structs' namespace. Keys
// the files may leave out take the struct's defaults; the rest are required.
void from_json(const json& j, Identity& identity) {
    j.at("product_name").get_to(identity.product_name);
    j.at("version").get_to(identity.version);
    j.at("identifier").get_to(identity.identifier);
    j.at("package_name").get_to(identity.package_name);
}

namespace {

// A missing key and an explicit null both give nullopt. A value that is not a number, such as
// "800" in quotes, throws and so fails the whole file.
std::optional<int> optional_int(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->get<int>();
}

// Leaves `out` untouched when the key is missing, so the struct's own initialiser stands. Unlike
// in optional_int, null is not taken as missing: get_to throws on it.
void optional_bool(const json& j, const char* key, bool& out) {
    if (const auto it = j.find(key); it != j.end()) {
        it->get_to(out);
    }
}

}  // namespace

void from_json(const json& j, WindowConfig& w) {
    j.at("label").get_to(w.label);
    j.at("url").get_to(w.url);
    j.at("title").get_to(w.title);
    j.at("width").get_to(w.width);
    j.at("height").get_to(w.height);
    w.min_width = optional_int(j, "min_width");
    w.min_height = optional_int(j, "min_height");
    w.max_width = optional_int(j, "max_width");
    w.max_height = optional_int(j, "max_height");
    optional_bool(j, "create", w.create);
    optional_bool(j, "center", w.center);
    optional_bool(j, "resizable", w.resizable);
    optional_bool(j, "maximizable", w.maximizable);
    optional_bool(j, "minimizable", w.minimizable);
    optional_bool(j, "closable", w.closable);
    optional_bool(j, "fullscreen", w.fullscreen);
    optional_bool(j, "maximized", w.maximized);
    optional_bool(j, "visible", w.visible);
    optional_bool(j, "focus", w.focus);
    optional_bool(j, "decorations", w.decorations);
    optional_bool(j, "always_on_top", w.always_on_top);
    optional_bool(j, "drag_drop", w.drag_drop);
}

// The file groups commands by plugin; the bridge knows them as
// "plugin:<group>|<command>", so they are resolved here once.
void from_json(const json& j, Grant& grant) {
    j.at("window").get_to(grant.window);
    // The loop below appends, whereas get_to replaces; without this, a Grant that already held
    // commands would keep them.
    grant.commands.clear();
    for (const auto& [group, names] : j.at("commands").items()) {
        for (const auto& name : names) {
            // For example, {"dialog": ["ask", "save"]} becomes "plugin:dialog|ask" and
            // "plugin:dialog|save".
            grant.commands.push_back("plugin:" + group + "|" + name.get<std::string>());
        }
    }
    j.at("opener_urls").get_to(grant.opener_urls);
}

void from_json(const json& j, BundleConfig& bundle) {
    j.at("icons").get_to(bundle.icons);
    j.at("minimum_system_version").get_to(bundle.minimum_system_version);
}

namespace {

// One file of the table, parsed; `read` fills the part of the configuration
// it holds. Any failure names the file.
template <class Read>
Result<void> read_file(const AssetTable& table, const std::string& name, Read read) {
    // Uses the exact-key read and not lookup, whose fallback would hand back /index.html for a
    // missing file.
    auto text = table.read("/" + name);
    if (!text) {
        return fail("config/" + name + " is not compiled in: " + text.error());
    }
    // Covers `read` as well as the parse, since the from_json overloads report missing keys and
    // wrong types by throwing.
    try {
        read(json::parse(*text));
    } catch (const json::exception& e) {
        return fail("config/" + name + " cannot be read: " + e.what());
    }
    return {};
}

}  // namespace

Result<AppConfig> read_config(const AssetTable& table) {
    AppConfig config;
    if (auto read =
            read_file(table, "identity.json", [&](const json& j) { j.get_to(config.identity); });
        !read) {
        return fail(read.error());
    }
    if (auto read = read_file(table, "window.json",
                              [&](const json& j) { j.at("windows").get_to(config.windows); });
        !read) {
        return fail(read.error());
    }
    if (auto read = read_file(table, "permissions.json",
                              [&](const json& j) { j.at("grants").get_to(config.grants); });
        !read) {
        return fail(read.error());
    }
    if (auto read =
            read_file(table, "bundle.json", [&](const json& j) { j.get_to(config.bundle); });
        !read) {
        return fail(read.error());
    }
    return config;
}

Result<AppConfig> compiled_config() {
    // The temporary table lives until read_config returns, and the result holds its own strings.
    return read_config(AssetTable(config_assets()));
}

}  // namespace korvel::shell
