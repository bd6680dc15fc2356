#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/event_sink.hpp"
#include "server/server.hpp"

namespace korvel::server {

// What every connection of one server shares: the window handle (read-only),
// the limits, and the count of connections being served.
struct ServerShared {
    EventSinkPtr window;
    ServerLimits limits;
    std::atomic<std::size_t> open_connections{0};
};

// One place in ServerShared::open_connections, taken on accept and given back
// when the connection is done (before its socket closes, so a client that
// has seen the close can count on the place being free again).
class ConnectionSlot {
  public:
    // Empty when the server is already at its limit.
    static ConnectionSlot try_take(std::shared_ptr<ServerShared> shared);
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { release(); }
    explicit operator bool() const { return shared_ != nullptr; }
    void release();

  private:
    explicit ConnectionSlot(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<ServerShared> shared_;
};

// Serves HTTP/1.x requests on `socket` until the client closes, a time-out,
// an unreadable request or an answer that ends the connection. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerShared> shared,
                                              ConnectionSlot slot);

}  // namespace korvel::server
