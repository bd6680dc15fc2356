/*
 * Carries a page's message from text to answer, and events the other way. handle() wraps the
 * parsed call in an Invocation with its own responder, then offers it to event_command(), a
 * registered built-in group or the program's dispatcher; a false return means the call was not
 * taken, and the router rejects it. The listeners that event_command() records decide whether
 * deliver_event() runs a script. That map has no lock, so handle(), deliver_event() and
 * page_replaced() must stay on one thread, while responders may be called from others.
 */
#include "bridge_router.hpp"

#include <atomic>

namespace korvel::shell {
namespace {

using nlohmann::json;

std::string group_of(const std::string& command) {
    const std::size_t bar = command.find('|');
    if (bar == std::string::npos) {
        return {};
    }
    // The command must start with kBuiltinPrefix, or the subtraction could wrap.
    // "plugin:event|listen" has its bar at 12 and a prefix of 7, so 5 characters from position 7
    // give "event".
    return command.substr(kBuiltinPrefix.size(), bar - kBuiltinPrefix.size());
}

std::string name_of(const std::string& command) {
    const std::size_t bar = command.find('|');
    return bar == std::string::npos ? std::string() : command.substr(bar + 1);
}

Result<std::string> string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        return fail(std::string("missing text argument `") + name + "`");
    }
    return it->get<std::string>();
}

}  // namespace

BridgeRouter::BridgeRouter(std::string window_label, PermissionCheck permissions,
                           BridgeTransportPtr transport, BridgeRoutes routes)
    : label_(std::move(window_label)),
      permissions_(std::move(permissions)),
      transport_(std::move(transport)),
      routes_(std::move(routes)) {}

Responder BridgeRouter::responder(std::int64_t id) const {
    // Copies of the responder share this flag, and the atomic exchange lets exactly one answer
    // through even when two threads race. The lambda holds the transport itself, not the router,
    // so a late answer does not depend on the router still existing.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [transport = transport_, id, answered](Result<json> result) {
        if (answered->exchange(true)) {
            return;
        }
        if (result) {
            transport->deliver_answer(id, true, *result);
        } else {
            transport->deliver_answer(id, false, json(result.error()));
        }
    };
}

void BridgeRouter::handle(std::string_view text) {
    auto call = read_bridge_call(text);
    if (!call.message) {
        // Answer when the text at least says who is waiting.
        if (call.id) {
            const Responder respond = responder(*call.id);
            respond(fail(call.message.error()));
        }
        return;
    }
    BridgeMessage& message = *call.message;
    Invocation invocation{std::move(message.command), std::move(message.args), label_,
                          routes_.window, responder(message.id)};
    const std::string& command = invocation.command;
    try {
        if (is_builtin_command(command)) {
            // Checked before the name is looked up, so a command without a grant is refused the
            // same way whether or not it exists.
            if (!permissions_.command_allowed(label_, command)) {
                invocation.respond(fail(command + " not allowed"));
                return;
            }
            const std::string group = group_of(command);
            bool taken = false;
            if (group == "event") {
                taken = event_command(name_of(command), invocation);
            } else if (const auto it = routes_.builtins.find(group); it != routes_.builtins.end()) {
                taken = it->second && it->second(name_of(command), invocation);
            }
            if (!taken) {
                invocation.respond(fail("command " + command + " not found"));
            }
            return;
        }
        if (!routes_.program || !routes_.program(invocation)) {
            invocation.respond(fail("command " + command + " not found"));
        }
    } catch (const std::exception& e) {
        // If the command had already answered before it threw, the responder's flag drops this
        // second answer; otherwise the page gets the failure instead of waiting forever.
        invocation.respond(fail(command + " failed: " + e.what()));
    }
}

bool BridgeRouter::event_command(const std::string& name, Invocation& in) {
    if (name == "listen") {
        auto event = string_arg(in.args, "event");
        if (!event || !valid_event_name(*event)) {
            in.respond(fail("Invalid event name"));
            return true;
        }
        const std::int64_t id = next_page_listener_++;
        page_listeners_[*event].insert(id);
        in.respond(json(id));
        return true;
    }
    if (name == "unlisten") {
        auto event = string_arg(in.args, "event");
        const auto id = in.args.find("id");
        if (!event || id == in.args.end() || !id->is_number_integer()) {
            in.respond(fail("unlisten needs an event name and a listener id"));
            return true;
        }
        if (auto it = page_listeners_.find(*event); it != page_listeners_.end()) {
            it->second.erase(id->get<std::int64_t>());
            // An event left with an empty set would still count as listened to in deliver_event(),
            // which only tests for the key.
            if (it->second.empty()) {
                page_listeners_.erase(it);
            }
        }
        // Unlistening an unknown event or id also succeeds, so repeating the call is harmless.
        in.respond(json(nullptr));
        return true;
    }
    return false;
}

void BridgeRouter::deliver_event(std::string_view event, std::string_view payload_json) {
    if (page_listeners_.contains(event)) {
        transport_->run_script(event_script(event, payload_json));
    }
}

void BridgeRouter::page_replaced() {
    // The id counter is not reset: a late unlisten from the old document then cannot hit a
    // listener of the new one.
    page_listeners_.clear();
}

}  // namespace korvel::shell
