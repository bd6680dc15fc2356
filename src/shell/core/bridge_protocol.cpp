#include "bridge_protocol.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::shell {

std::string to_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Walks a message's text without building anything from it: how deep it
// nests, and the call id, the top-level member "id" when it is an integer
// (the last one wins, as when the text is parsed). nlohmann's parser keeps
// its nesting on the heap, so this holds for any depth.
class CallScan {
  public:
    using json = nlohmann::json;

    std::size_t depth = 0;
    std::size_t max_depth = 0;
    std::optional<std::int64_t> id;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t v) {
        if (id_next_) {
            id = v;
        }
        return value();
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (id_next_) {
            id = static_cast<std::int64_t>(v);  // as json::get<std::int64_t> would
        }
        return value();
    }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t& name) {
        if (depth == 1 && name == "id") {
            id_next_ = true;
            id.reset();
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  private:
    bool value() {
        id_next_ = false;
        return true;
    }
    bool open() {
        id_next_ = false;
        max_depth = std::max(max_depth, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }

    bool id_next_ = false;
};

// The call in a text known to be JSON within the limits, so that nothing
// built from it nests deeper than they allow.
Result<BridgeMessage> call_of(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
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
    out.command = std::move(cmd->get_ref<std::string&>());
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            return fail("bridge message arguments are not an object");
        }
        out.args = std::move(*args);
    }
    return out;
}

// JSON lets U+2028 and U+2029 stand raw inside a string, but a JavaScript
// string literal only accepts them from ES2019 on: on 10.13's web view one of
// them in a log line or a file name would make the whole script a syntax
// error, and the page would never hear its answer or event. In JSON text they
// can only be inside strings, where the escape means the same character.
std::string script_safe(std::string text) {
    static constexpr std::string_view kLead = "\xE2\x80";
    for (std::size_t at = text.find(kLead); at != std::string::npos; at = text.find(kLead, at)) {
        if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
            text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            at += 6;
        } else {
            at += 2;
        }
    }
    return text;
}

}  // namespace

BridgeCall read_bridge_call(std::string_view text) {
    // Of a message over the limit only the start is read, for its id.
    const std::string_view readable = text.substr(0, kMaxBridgeMessageBytes);
    CallScan scan;
    const bool well_formed = nlohmann::json::sax_parse(readable.begin(), readable.end(), &scan);
    BridgeCall call{scan.id, BridgeMessage{}};
    if (text.size() > kMaxBridgeMessageBytes) {
        static_assert(kMaxBridgeMessageBytes == 1024 * 1024, "the refusal names the limit");
        call.message = fail("bridge message is larger than 1 MiB");
    } else if (scan.max_depth > kMaxBridgeMessageDepth) {
        call.message = fail("bridge message is nested more than " +
                            std::to_string(kMaxBridgeMessageDepth) + " levels deep");
    } else if (!well_formed) {
        call.message = fail("bridge message is not a JSON object");
    } else {
        call.message = call_of(text);
    }
    return call;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    return read_bridge_call(text).message;
}

std::string answer_script(std::int64_t id, bool ok, const nlohmann::json& value) {
    return "window.__KORVEL__&&window.__KORVEL__.__answer(" + std::to_string(id) + "," +
           (ok ? "true" : "false") + "," + script_safe(to_json_text(value)) + ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return "window.__KORVEL__&&window.__KORVEL__.__event(" + to_json_text(std::string(event)) +
           "," + script_safe(std::string(payload_json)) + ");";
}

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace korvel::shell
