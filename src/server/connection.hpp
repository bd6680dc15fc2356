// Internal to src/server: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SERVER
#error "server/connection.hpp is internal to src/server"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "lib/event_sink.hpp"
#include "server/channel_guard.hpp"
#include "server/server.hpp"

namespace korvel::server {

// The completion token of the server's coroutines: an error comes back with
// the result instead of as an exception.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Where a connection stands, as far as making room for another one goes.
enum class Phase : std::uint8_t {
    fresh,     // no request answered yet; waiting for (the rest of) the first
    handling,  // a complete request is being handled; its answer not built yet
    kept,      // answered before; waiting for the client to take the answer or
               // to send the next request
    draining,  // answered for the last time; discarding what the client sends
    dropped,   // closed to make room; ends at its next step
};

// One connection in the server's table. The accept loop claims a connection
// for closing with a compare-and-swap on `phase`, and the connection moves on
// with one too, so a request is never dropped between being read and being
// answered.
struct TrackedConnection {
    explicit TrackedConnection(boost::asio::any_io_executor executor)
        : strand(std::move(executor)) {}

    // Moves from `from` to `to` and restarts `since`; false when the
    // connection has been dropped meanwhile.
    bool move(Phase from, Phase to);

    std::atomic<Phase> phase{Phase::fresh};
    // When the current phase began (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> since{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // The connection's strand; `stream` is read and written on it only.
    const boost::asio::any_io_executor strand;
    boost::beast::tcp_stream* stream = nullptr;
};

// The connections being served, at most `limit` of them.
class ConnectionTable {
  public:
    // Adds a connection served on `strand`. At the limit, one connection
    // gives up its place and is closed: the one that has been fresh or
    // draining the longest, else the one that has been kept the longest.
    // Null when every place is held by a request being handled.
    std::shared_ptr<TrackedConnection> admit(boost::asio::any_io_executor strand,
                                             std::size_t limit);
    // Gives the connection's place back (nothing when it was dropped).
    void remove(const TrackedConnection& connection);

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<TrackedConnection>> open_;
};

// What every connection of one server shares: the window handle (read-only),
// the limits, the connections being served and what holds channel requests
// to the rate limit and the log budget.
struct ServerShared {
    EventSinkPtr window;
    ServerLimits limits;
    ConnectionTable connections;
    std::shared_ptr<ChannelGuard> guard;
};

// One place in ServerShared::connections, taken on accept and given back
// when the connection is done (before its socket closes, so a client that
// has seen the close can count on the place being free again).
class ConnectionSlot {
  public:
    // Empty when no place could be had (see ConnectionTable::admit).
    static ConnectionSlot take(std::shared_ptr<ServerShared> shared,
                               boost::asio::any_io_executor strand);
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { release(); }
    explicit operator bool() const { return connection_ != nullptr; }
    const std::shared_ptr<TrackedConnection>& connection() const { return connection_; }
    void release();

  private:
    ConnectionSlot(std::shared_ptr<ServerShared> shared,
                   std::shared_ptr<TrackedConnection> connection)
        : shared_(std::move(shared)), connection_(std::move(connection)) {}
    std::shared_ptr<ServerShared> shared_;
    std::shared_ptr<TrackedConnection> connection_;
};

// Serves HTTP/1.x requests on `socket` until the client closes, a time-out,
// an unreadable request, an answer that ends the connection or the server
// drops it to make room. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerShared> shared,
                                              ConnectionSlot slot);

}  // namespace korvel::server
