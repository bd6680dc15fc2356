// The plugins the program registers: dialog, log and opener.

#include <wx/utils.h>

#include "main_thread.hpp"
#include "shell/core/plugin_commands.hpp"
#include "shell_app.hpp"
#include "wx_dialogs.hpp"

namespace korvel::shell {

using nlohmann::json;

// The command handler reads its arguments at once, queues the dialog and returns true before the
// user has chosen anything. The page gets its answer later, from the queued work.
Plugin dialog_plugin() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "dialog";
    impl->commands = [](const std::string& command, BuiltinCall& call) {
        // Unknown names must be turned away here, because the last branch of the queued work takes
        // whatever is not message, ask or confirm as a save.
        if (command != "message" && command != "ask" && command != "confirm" && command != "save") {
            return false;
        }
        const MessageDialogArgs text = message_dialog_args(
            call.invocation.args, call.app.context().config.identity.product_name);
        SaveDialogArgs save;
        if (command == "save") {
            save = save_dialog_args(call.invocation.args);
        }
        // The call holds references that end with this handler, while the queued work runs after
        // it, so the responder, the label and the shared state are copied out.
        Responder respond = call.invocation.respond;
        const std::string label = call.frame.label();
        auto state = call.app.state();
        // Shown from the event loop, not from inside the web view's message
        // callback, so the modal loop does not run nested in WebKit's signal.
        post_to_main([state, label, command, text, save, respond] {
            // The window is looked up again by label because it may have closed since the call;
            // its destructor removes the entry, and the dialog then opens without a parent.
            auto it = state->frames.find(label);
            wxWindow* parent = it == state->frames.end() ? nullptr : it->second;
            if (command == "message") {
                show_message(parent, text.title, text.message);
                respond(json(nullptr));
            } else if (command == "ask") {
                respond(json(show_ask(parent, text.title, text.message)));
            } else if (command == "confirm") {
                respond(json(show_confirm(parent, text.title, text.message)));
            } else {
                auto chosen = show_save(parent, save.folder, save.name, save.filters);
                // Cancelling is a normal outcome: the page receives null, not an error.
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
        // An empty start function counts as success. An error returned here makes Builder::build
        // fail, before any window exists.
        return start ? start(init.config, init.app_handle) : Result<void>{};
    };
    impl->commands = [](const std::string& command, BuiltinCall& call) {
        if (command != "log") {
            return false;
        }
        auto written = write_page_log(call.invocation.args);
        // A failed write becomes a failed answer, yet the handler still returns true, since false
        // would mean the command is unknown.
        call.invocation.respond(written ? Result<json>(json(nullptr))
                                        : Result<json>(fail(written.error())));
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
        // The permission is looked up for the window that made the call, and a refusal is answered
        // before the browser is asked to open anything.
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
