// The shell's own built-in commands that need the window or wx: the
// application's identity and read-only window queries.

#include <wx/version.h>

#include "shell_app.hpp"

namespace korvel::shell {

using nlohmann::json;

// A known command answers through the invocation and returns true; an unknown one returns false
// without having answered, which leaves the reply to the caller.
BuiltinHandler app_commands() {
    return [](const std::string& command, BuiltinCall& call) {
        const Identity& identity = call.app.context().config.identity;
        if (command == "name") {
            call.invocation.respond(json(identity.product_name));
        } else if (command == "version") {
            call.invocation.respond(json(identity.version));
        } else if (command == "shell_version") {
            // The three macros are fixed when this file is compiled, so the answer names the wx
            // headers it was built with: 3, 2 and 4 give "3.2.4".
            call.invocation.respond(json(std::to_string(wxMAJOR_VERSION) + "." +
                                         std::to_string(wxMINOR_VERSION) + "." +
                                         std::to_string(wxRELEASE_NUMBER)));
        } else {
            return false;
        }
        return true;
    };
}

BuiltinHandler window_commands() {
    return [](const std::string& command, BuiltinCall& call) {
        if (command == "title") {
            call.invocation.respond(json(call.frame.title_utf8()));
        } else if (command == "inner_size") {
            const wxSize size = call.frame.GetClientSize();
            call.invocation.respond(json{{"width", size.GetWidth()}, {"height", size.GetHeight()}});
        } else if (command == "is_resizable") {
            // Reads the style bit chosen in frame_style. A window without decorations is created
            // without that bit, so it answers false even when its configuration says resizable.
            call.invocation.respond(json(call.frame.HasFlag(wxRESIZE_BORDER)));
        } else {
            return false;
        }
        return true;
    };
}

}  // namespace korvel::shell
