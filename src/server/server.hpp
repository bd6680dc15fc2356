#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/event_sink.hpp"

namespace korvel::server {

// Tried in this order; the first free one wins.
inline constexpr std::array<std::uint16_t, 10> kCandidatePorts{10089, 10088, 10087, 10086, 10085,
                                                               10084, 10083, 10082, 10081, 10080};

// Any web page may talk to this server, so a connection gets no more than a
// loopback helper with one tiny GET route ever needs.
//
// Request line plus headers. Roomy enough for the cookies that other local
// tools may have set on 127.0.0.1, far below anything that could hurt.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// How long a connection may take over a whole request header, counted from
// the end of the previous answer on a kept connection (or from the accept),
// and how long writing one answer may take.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(10);
// Connections served at the same time. At the limit, a connection that is
// waiting on its client is closed to make room for the new one: first one
// that has not had a request answered yet (or is being drained), else one
// kept between requests, the longest waiting each time. Only when every
// place is held by a request being handled is the new one closed on accept.
inline constexpr std::size_t kMaxConnections = 64;
// A request body is never read. Before closing such a connection we discard
// at most this much of what the client is still sending, for at most this
// long in all, so that our answer is not lost to a reset.
inline constexpr std::size_t kMaxDiscardBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTimeout = std::chrono::seconds(2);

// A page in any browser tab can call the channel route as fast as the
// machine allows, and each call used to cost two log lines and an event for
// the window. A page that means well sends one or two.
//
// Channel requests taken at once from one origin, and how many more each
// second after that; the rest are answered 429 with Retry-After. A browser
// sets Origin on every cross-origin request and a page cannot change it, so
// each origin has its own allowance and a flooding tab cannot use up the
// vendor's page's. Requests without an Origin share one allowance of their
// own.
inline constexpr std::size_t kChannelBurst = 20;
inline constexpr double kChannelsPerSecond = 5;
// Over all origins together: twice what one may take, so that one flooding
// origin always leaves room for the others, while a program that sends many
// origins of its own (anything but a browser can) is still held to a small
// total.
inline constexpr std::size_t kChannelBurstInAll = 2 * kChannelBurst;
inline constexpr double kChannelsPerSecondInAll = 2 * kChannelsPerSecond;
// Origins whose allowance is remembered: the most recently seen; the one
// seen least recently makes room for a new one.
inline constexpr std::size_t kChannelOrigins = 64;
// No browser sends a longer Origin (a scheme, a host name of at most 253
// bytes and a port); a longer one counts as none, so remembered origins
// take little memory whatever a program sends.
inline constexpr std::size_t kLongestOrigin = 512;
// What channel requests may add to the log file in one run, in bytes of whole
// lines (the last one saying that further ones are not logged).
inline constexpr std::size_t kChannelLogBudget = 1024 * 1024;
// Of a longer channel or web id, only the first bytes (cut at a character) go
// into the log; the answer and the event carry it whole.
inline constexpr std::size_t kLoggedValueBytes = 512;
// Refused requests are counted and logged once per this interval.
inline constexpr std::chrono::milliseconds kRefusalSummaryInterval = std::chrono::minutes(1);

// Where the rate limit reads the time (tests pass a clock they move by hand).
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ServerLimits {
    std::size_t max_header_bytes = kMaxHeaderBytes;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::chrono::milliseconds drain_timeout = kDrainTimeout;
    std::size_t max_connections = kMaxConnections;
    std::size_t max_discard_bytes = kMaxDiscardBytes;
    std::size_t channel_burst = kChannelBurst;
    double channels_per_second = kChannelsPerSecond;
    std::size_t channel_burst_in_all = kChannelBurstInAll;
    double channels_per_second_in_all = kChannelsPerSecondInAll;
    std::size_t channel_origins = kChannelOrigins;
    std::size_t channel_log_budget = kChannelLogBudget;
    std::size_t logged_value_bytes = kLoggedValueBytes;
    std::chrono::milliseconds refusal_summary_interval = kRefusalSummaryInterval;
    // Empty: std::chrono::steady_clock.
    SteadyClock clock{};
};

struct ServerOptions {
    std::vector<std::uint16_t> ports{kCandidatePorts.begin(), kCandidatePorts.end()};
    ServerLimits limits{};
    // Called once the listener is open (tests use it to learn the port).
    std::function<void(std::uint16_t)> on_listening;
    // Called with the port that passed the probe, before the listener opens
    // (tests use it to take the port away in between).
    std::function<void(std::uint16_t)> on_port_selected;
};

// Why a server start ended.
struct ServerError {
    enum class Kind { Bind, Serve };
    Kind kind;
    std::string cause;

    // "Failed to bind server: " or "Server error: ", then the cause.
    std::string text() const;
};

// Probes the ports, opens the listener on 127.0.0.1 and serves until serving
// fails. Finishes only with a ServerError (or, should serving ever end
// without an error, with success). Never throws.
boost::asio::awaitable<std::expected<void, ServerError>> start_server(EventSinkPtr window,
                                                                      ServerOptions options = {});

// Starts the local channel server as a detached task on `executor`. The
// caller does not wait; a failure of the server is logged once as
// "Server error: " + the error's text and nothing else happens.
void spawn_server(boost::asio::any_io_executor executor, EventSinkPtr window,
                  ServerOptions options = {});

}  // namespace korvel::server
