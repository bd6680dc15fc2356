// Internal to src/server: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SERVER
#error "server/router.hpp is internal to src/server"
#endif

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/event_sink.hpp"
#include "server/channel_guard.hpp"

namespace korvel::server {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The server's whole route table behind its cross-origin layer:
//   OPTIONS (any path)  preflight, answered here without running a handler
//   GET "/"             add_channel
//   HEAD "/"            add_channel, the answer without its body
//   other method "/"    405 with Allow: GET,HEAD
//   other path          404
// Every answer carries the cross-origin headers, a 429 from `guard`'s rate
// limit too, with Retry-After; the rate limit is kept per Origin header.
// Content-Length is set; the caller sets the protocol version and
// keep-alive.
Response route(const Request& request, EventSink& window, ChannelGuard& guard);

// A bare answer (for requests that never reach the router, e.g. unreadable
// ones), with the cross-origin headers and "Connection: close".
Response plain_answer(boost::beast::http::status status);

}  // namespace korvel::server
