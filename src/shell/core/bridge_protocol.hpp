#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/event_sink.hpp"
#include "lib/result.hpp"

namespace korvel::shell {

// Name of the script message handler the page posts its calls to.
inline constexpr std::string_view kIpcHandlerName = "korvel_ipc";

// A message from the page larger than this, or nested deeper (the message
// object itself is the first level), is refused before anything is built
// from it.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBridgeMessageDepth = 64;

// One call from the page: JSON.stringify({id, cmd, args}).
struct BridgeMessage {
    std::int64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// A message as read: the call, or why it cannot be run, and the call id
// whenever the text names one, so that a refused call can still be answered.
// Nothing here recurses over the text, so any text is safe to read.
struct BridgeCall {
    std::optional<std::int64_t> id;
    Result<BridgeMessage> message;
};

BridgeCall read_bridge_call(std::string_view text);

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Script that settles the page's promise for call `id`: resolved with
// `value` when ok, rejected with it otherwise.
std::string answer_script(std::int64_t id, bool ok, const nlohmann::json& value);

// Script that hands an event to the page's listeners. `payload_json` must be
// valid JSON (checked by the channel before it gets here).
std::string event_script(std::string_view event, std::string_view payload_json);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

// JSON text as the page will see it, invalid UTF-8 replaced.
std::string to_json_text(const nlohmann::json& value);

// Answers one call; may be used from any thread, at most once.
using Responder = std::function<void(Result<nlohmann::json>)>;

// A bridge call as the program's command dispatcher receives it.
struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    EventSinkPtr window;  // the calling window's handle
    Responder respond;
};

}  // namespace korvel::shell
