// The shell's own built-in commands: the event channel for the page, the
// application's identity and read-only window queries.

#include <wx/version.h>

#include "shell_app.hpp"

namespace korvel::shell {
namespace {

using nlohmann::json;

Result<std::string> string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        return fail(std::string("missing text argument `") + name + "`");
    }
    return it->get<std::string>();
}

// emit_to names its target by label or as {kind, label}.
std::optional<std::string> target_label(const json& target) {
    if (target.is_string()) {
        return target.get<std::string>();
    }
    if (target.is_object() && target.contains("label") && target["label"].is_string()) {
        return target["label"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

BuiltinHandler event_commands() {
    return [](const std::string& command, BuiltinCall& call) {
        Invocation& in = call.invocation;
        const auto& state = call.app.state();
        if (command == "listen") {
            auto event = string_arg(in.args, "event");
            if (!event || !valid_event_name(*event)) {
                in.respond(fail("Invalid event name"));
                return true;
            }
            in.respond(json(call.frame.add_page_listener(*event)));
            return true;
        }
        if (command == "unlisten") {
            auto event = string_arg(in.args, "event");
            const auto id = in.args.find("id");
            if (!event || id == in.args.end() || !id->is_number_integer()) {
                in.respond(fail("unlisten needs an event name and a listener id"));
                return true;
            }
            call.frame.remove_page_listener(*event, id->get<std::int64_t>());
            in.respond(json(nullptr));
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            auto event = string_arg(in.args, "event");
            if (!event) {
                in.respond(fail(event.error()));
                return true;
            }
            std::optional<std::string> target;
            if (command == "emit_to") {
                target = target_label(in.args.value("target", json()));
                if (!target) {
                    in.respond(fail("emit_to needs a target label"));
                    return true;
                }
            }
            const json payload = in.args.value("payload", json());
            auto sent = emit_event(state, *event, to_json_text(payload), target);
            in.respond(sent ? Result<json>(json(nullptr)) : Result<json>(fail(sent.error())));
            return true;
        }
        return false;
    };
}

BuiltinHandler app_commands() {
    return [](const std::string& command, BuiltinCall& call) {
        const Identity& identity = call.app.context().config.identity;
        if (command == "name") {
            call.invocation.respond(json(identity.product_name));
        } else if (command == "version") {
            call.invocation.respond(json(identity.version));
        } else if (command == "shell_version") {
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
            call.invocation.respond(json(call.frame.HasFlag(wxRESIZE_BORDER)));
        } else {
            return false;
        }
        return true;
    };
}

}  // namespace korvel::shell
