#include "bridge_protocol.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::shell {

std::string to_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return fail("bridge message is not a JSON object");
    }
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        return fail("bridge message has no call id");
    }
    BridgeMessage out;
    out.id = id->get<std::int64_t>();
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return fail("bridge message has no command name");
    }
    out.command = cmd->get<std::string>();
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return fail("bridge message arguments are not an object");
        }
        out.args = *args;
    }
    return out;
}

std::string answer_script(std::int64_t id, bool ok, const nlohmann::json& value) {
    return "window.__KORVEL__&&window.__KORVEL__.__answer(" + std::to_string(id) + "," +
           (ok ? "true" : "false") + "," + to_json_text(value) + ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return "window.__KORVEL__&&window.__KORVEL__.__event(" + to_json_text(std::string(event)) +
           "," + std::string(payload_json) + ");";
}

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace korvel::shell
