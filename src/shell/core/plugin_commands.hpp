#pragma once

// What the dialog, log and opener plugins make of a call's arguments, apart
// from showing anything: the page's script may pass anything at all, and
// this is the part that must hold for every input, so it lives where the
// sanitizers run.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace korvel::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
    bool operator==(const FileFilter&) const = default;
};

// "Name (*.a;*.b)|*.a;*.b|…" as the save dialog wants it; "*" without
// filters, and a filter without extensions admits every file.
std::string wildcard_for(const std::vector<FileFilter>& filters);

// The text argument `name`, or `fallback` when it is missing or not text: a
// call without a title or a path is an ordinary call, not a failure.
std::string text_arg(const nlohmann::json& args, std::string_view name, std::string fallback = {});

// plugin:dialog|message, ask and confirm. A dialog without a title of its own
// carries the product's name.
struct MessageDialogArgs {
    std::string title;
    std::string message;
};
MessageDialogArgs message_dialog_args(const nlohmann::json& args, const std::string& product_name);

// plugin:dialog|save: `defaultPath` may name a folder as well as the file,
// and the dialog wants the two apart; filters that are not well formed are
// left out rather than refusing the whole call.
struct SaveDialogArgs {
    std::string folder;
    std::string name;
    std::vector<FileFilter> filters;
};
SaveDialogArgs save_dialog_args(const nlohmann::json& args);

// plugin:log|log: writes the page's line into the log with the target
// "webview" or "webview:<location>". Fails, writing nothing, when the level
// is not a whole number from 1 to 5.
Result<void> write_page_log(const nlohmann::json& args);

}  // namespace korvel::shell
