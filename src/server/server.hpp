#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/event_sink.hpp"

namespace korvel::server {

// Tried in this order; the first free one wins.
inline constexpr std::array<std::uint16_t, 10> kCandidatePorts{10089, 10088, 10087, 10086, 10085,
                                                               10084, 10083, 10082, 10081, 10080};

struct ServerOptions {
    std::vector<std::uint16_t> ports{kCandidatePorts.begin(), kCandidatePorts.end()};
    // Called once the listener is open (tests use it to learn the port).
    std::function<void(std::uint16_t)> on_listening;
};

// Starts the local channel server as a detached task on `executor`. The
// caller does not wait; a failure of the server is logged once as
// "Server error: " + the error's text and nothing else happens.
void spawn_server(boost::asio::any_io_executor executor, EventSinkPtr window, ServerOptions options = {});

}  // namespace korvel::server
