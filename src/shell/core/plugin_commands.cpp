/*
 * Turns the loosely typed JSON arguments of dialog and log calls into plain values. The dialog
 * helpers replace or skip what has the wrong type, using text_arg() for single texts, while
 * write_page_log() refuses a bad level. wildcard_for() turns the filters that save_dialog_args()
 * collects into one string.
 */
#include "plugin_commands.hpp"

#include <cstdint>

#include "lib/fs.hpp"
#include "lib/logging.hpp"

namespace korvel::shell {

using nlohmann::json;

std::string text_arg(const json& args, std::string_view name, std::string fallback) {
    const auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string wildcard_for(const std::vector<FileFilter>& filters) {
    if (filters.empty()) {
        return "*";
    }
    // A filter "Images" with png and jpg gives "Images (*.png;*.jpg)|*.png;*.jpg"; further filters
    // follow after another bar, so descriptions and patterns alternate.
    std::string out;
    for (const auto& filter : filters) {
        std::string patterns;
        for (const auto& extension : filter.extensions) {
            if (!patterns.empty()) {
                patterns += ';';
            }
            patterns += "*." + extension;
        }
        if (patterns.empty()) {
            patterns.push_back('*');  // GCC 12 misreads `= "*"` here as an overlapping copy
        }
        if (!out.empty()) {
            out += '|';
        }
        out += filter.name + " (" + patterns + ")|" + patterns;
    }
    return out;
}

MessageDialogArgs message_dialog_args(const json& args, const std::string& product_name) {
    return {text_arg(args, "title", product_name), text_arg(args, "message")};
}

SaveDialogArgs save_dialog_args(const json& args) {
    SaveDialogArgs out;
    out.name = text_arg(args, "defaultPath");
    // "/tmp/a.txt" splits into "/tmp" and "a.txt", "/tmp/" leaves the name empty, and a bare
    // "a.txt" leaves the folder empty. The path keeps its own copy, so out.name can be
    // overwritten.
    if (const fs::path p(out.name); p.has_parent_path()) {
        out.folder = p.parent_path().string();
        out.name = p.filename().string();
    }
    const auto filters = args.find("filters");
    if (filters == args.end() || !filters->is_array()) {
        return out;
    }
    for (const auto& filter : *filters) {
        if (!filter.is_object()) {
            continue;
        }
        FileFilter f{text_arg(filter, "name"), {}};
        if (const auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (e.is_string()) {
                    f.extensions.push_back(e.get<std::string>());
                }
            }
        }
        // A filter whose extensions are missing or unusable is still kept, and wildcard_for() then
        // shows it with "*".
        out.filters.push_back(std::move(f));
    }
    return out;
}

Result<void> write_page_log(const json& args) {
    const auto level = args.find("level");
    // Read at full width: 4294967299 must not wrap round to 3 on its way to int.
    const std::int64_t number =
        level != args.end() && level->is_number_integer() ? level->get<std::int64_t>() : 0;
    // A missing level, or one such as 2.5 or "3", was read as 0 and is refused here too. The check
    // must come before the cast, which would accept any number.
    if (number < 1 || number > 5) {
        return fail("log level must be a number from 1 to 5");
    }
    logging::write(static_cast<logging::Level>(number),
                   logging::webview_target(text_arg(args, "location")), text_arg(args, "message"));
    return {};
}

}  // namespace korvel::shell
