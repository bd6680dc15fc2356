// The plugins the program registers: dialog, log and opener.

#include <wx/utils.h>

#include "lib/logging.hpp"
#include "main_thread.hpp"
#include "shell_app.hpp"
#include "wx_dialogs.hpp"

namespace korvel::shell {
namespace {

using nlohmann::json;

std::string text_arg(const json& args, const char* name, const std::string& fallback = {}) {
    const auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<FileFilter> filters_arg(const json& args) {
    std::vector<FileFilter> out;
    const auto it = args.find("filters");
    if (it == args.end() || !it->is_array()) {
        return out;
    }
    for (const auto& filter : *it) {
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
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

Plugin dialog_plugin() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "dialog";
    impl->commands = [](const std::string& command, BuiltinCall& call) {
        if (command != "message" && command != "ask" && command != "confirm" && command != "save") {
            return false;
        }
        const json args = call.invocation.args;
        const std::string title =
            text_arg(args, "title", call.app.context().config.identity.product_name);
        const std::string message = text_arg(args, "message");
        Responder respond = call.invocation.respond;
        const std::string label = call.frame.label();
        auto state = call.app.state();
        // Shown from the event loop, not from inside the web view's message
        // callback, so the modal loop does not run nested in WebKit's signal.
        post_to_main([state, label, command, args, title, message, respond] {
            auto it = state->frames.find(label);
            wxWindow* parent = it == state->frames.end() ? nullptr : it->second;
            if (command == "message") {
                show_message(parent, title, message);
                respond(json(nullptr));
            } else if (command == "ask") {
                respond(json(show_ask(parent, title, message)));
            } else if (command == "confirm") {
                respond(json(show_confirm(parent, title, message)));
            } else {
                std::string folder;
                std::string name = text_arg(args, "defaultPath");
                if (const fs::path p(name); p.has_parent_path()) {
                    folder = p.parent_path().string();
                    name = p.filename().string();
                }
                auto chosen = show_save(parent, folder, name, filters_arg(args));
                respond(chosen ? json(*chosen) : json(nullptr));
            }
        });
        return true;
    };
    return Plugin(impl);
}

Plugin log_plugin(LogStart start) {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "log";
    impl->init = [start = std::move(start)](PluginInit& init) -> Result<void> {
        return start ? start(init.config, init.app_handle) : Result<void>{};
    };
    impl->commands = [](const std::string& command, BuiltinCall& call) {
        if (command != "log") {
            return false;
        }
        const json& args = call.invocation.args;
        const auto level = args.find("level");
        if (level == args.end() || !level->is_number_integer() || level->get<int>() < 1 ||
            level->get<int>() > 5) {
            call.invocation.respond(fail("log level must be a number from 1 to 5"));
            return true;
        }
        logging::write(static_cast<logging::Level>(level->get<int>()),
                       logging::webview_target(text_arg(args, "location")),
                       text_arg(args, "message"));
        call.invocation.respond(json(nullptr));
        return true;
    };
    return Plugin(impl);
}

Plugin opener_plugin() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "opener";
    impl->commands = [](const std::string& command, BuiltinCall& call) {
        if (command != "open_url") {
            return false;
        }
        const std::string url = text_arg(call.invocation.args, "url");
        if (!call.app.state()->permissions.url_allowed(call.frame.label(), url)) {
            call.invocation.respond(fail("Not allowed to open url " + url));
            return true;
        }
        if (!wxLaunchDefaultBrowser(wxString::FromUTF8(url))) {
            call.invocation.respond(fail("Failed to open url " + url));
            return true;
        }
        call.invocation.respond(json(nullptr));
        return true;
    };
    return Plugin(impl);
}

}  // namespace korvel::shell
