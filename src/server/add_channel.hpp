// Internal to src/server: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SERVER
#error "server/add_channel.hpp is internal to src/server"
#endif

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/event_sink.hpp"
#include "lib/result.hpp"

namespace korvel::server {

// What a web page hands us, and unchanged the payload of "channel-added".
struct ChannelParams {
    std::string channel;
    std::string web_id;
};

// What `add_channel` answers.
struct ChannelReply {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    // Set on a 429: when to ask again.
    std::optional<std::chrono::seconds> retry_after = std::nullopt;
};

class ChannelGuard;

inline constexpr std::string_view kChannelAddedEvent = "channel-added";

// Reads `channel` and `web_id` from a raw (still percent-encoded) query
// string decoded as application/x-www-form-urlencoded. Fails with
// "Failed to deserialize query string: " + which field is missing or given twice.
Result<ChannelParams> parse_channel_query(std::string_view raw_query);

// {"channel":…,"web_id":…}, compact, in that order.
std::string channel_added_payload(const ChannelParams& params);

// The log file is read by people and tools line by line; a value from a web
// page must not be able to start a line of its own, nor turn the rest of one
// around on screen. Control characters (C0, DEL, C1), the Unicode
// line/paragraph separators and the bidi embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) come out as visible escapes; everything
// else, backslashes and quotes included, stays as it is.
std::string escape_for_log(std::string_view text);

// The handler of GET "/": logs the two values, broadcasts them through
// `window` and answers with the JSON confirmation, or 400 for a bad query, or
// 429 when `guard`'s rate limit for `origin` (the request's Origin header,
// none without one) refuses it (nothing logged, no event).
ChannelReply add_channel(std::string_view raw_query, std::optional<std::string_view> origin,
                         EventSink& window, ChannelGuard& guard);

}  // namespace korvel::server
