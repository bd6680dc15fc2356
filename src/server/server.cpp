#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "lib/logging.hpp"
#include "server/connection.hpp"

namespace korvel::server {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

// After the process ran out of descriptors or memory, give connections a
// moment to finish before accepting again rather than spinning.
constexpr std::chrono::milliseconds kAcceptPause{100};

tcp::endpoint loopback(std::uint16_t port) {
    return {net::ip::address_v4::loopback(), port};
}

error_code last_error() {
    return {errno, boost::system::system_category()};
}

// A program we start must not inherit the listener or a connection: one that
// outlives us would hold our port, and the next run would have to take
// another. Linux creates them close-on-exec from the start, so a spawn on
// another thread cannot come in between. macOS has neither SOCK_CLOEXEC nor
// accept4; there the flag follows at once, and every spawn there closes what
// it does not name anyway.
error_code open_cloexec(tcp::acceptor& acceptor) {
    error_code ec;
#if defined(SOCK_CLOEXEC)
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
    }
#else
    acceptor.open(tcp::v4(), ec);
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
        ec = last_error();
        error_code ignored;
        acceptor.close(ignored);
    }
#endif
    return ec;
}

// Opens a listener on 127.0.0.1 as `acceptor`, with address reuse as every
// server here has it.
error_code listen_on(tcp::acceptor& acceptor, std::uint16_t port) {
    error_code ec = open_cloexec(acceptor);
    const tcp::endpoint endpoint = loopback(port);
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

// The next connection, served on `strand`, close-on-exec (see open_cloexec).
net::awaitable<std::tuple<error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor,
                                                                   net::any_io_executor strand) {
#if defined(SOCK_CLOEXEC)
    // Asio accepts with plain accept(), so the listener is waited on and
    // accept4 does the accepting.
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            tcp::socket socket(strand);
            error_code ec;
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
            }
            co_return std::tuple(ec, std::move(socket));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return std::tuple(last_error(), tcp::socket(strand));
        }
        auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (wait_error) {
            co_return std::tuple(wait_error, tcp::socket(strand));
        }
    }
#else
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
        ec = last_error();
        error_code ignored;
        socket.close(ignored);
    }
    co_return std::tuple(ec, std::move(socket));
#endif
}

// A port is free when a blocking listener opens on it; it is closed again at
// once so the real listener can take the port.
//
// The probe belongs to an I/O context of its own that no thread runs. On the
// server's pool a worker may be inside epoll_wait looking at the new socket
// (a socket that is not yet listening reports a hang-up at once); Linux then
// holds the socket until that worker is done, so the port stays taken for a
// moment after close() and the real listener fails with "Address already in
// use" (seen in about one start in thirty).
bool port_is_free(std::uint16_t port) {
    net::io_context private_context;
    tcp::acceptor probe(private_context);
    const error_code ec = listen_on(probe, port);
    error_code ignored;
    probe.close(ignored);
    return !ec;
}

// A connection that failed before we got it: take the next one.
bool is_connection_failure(const error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
           ec == error_code(EPROTO, boost::system::system_category()) ||
           ec == net::error::try_again || ec == net::error::interrupted;
}

// The process is short of descriptors or memory for now: pause, then go on.
bool is_exhaustion(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory ||
           ec == error_code(ENFILE, boost::system::system_category());
}

std::unexpected<ServerError> server_failure(ServerError::Kind kind, std::string cause) {
    return std::unexpected(ServerError{kind, std::move(cause)});
}

net::awaitable<void> run_server(EventSinkPtr window, ServerOptions options) {
    auto started = co_await start_server(std::move(window), std::move(options));
    if (!started) {
        logging::error(logging::kServerTarget, "Server error: " + started.error().text());
    }
}

}  // namespace

std::string ServerError::text() const {
    return (kind == Kind::Bind ? "Failed to bind server: " : "Server error: ") + cause;
}

// GCC 12 pairs Asio's coroutine frame allocation (aligned_alloc) with the
// frame's sized operator delete and warns; Asio frees it with the matching
// aligned_delete, so the warning is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<std::expected<void, ServerError>> start_server(EventSinkPtr window,
                                                              ServerOptions options) {
    try {
        const auto executor = co_await net::this_coro::executor;
        auto shared = std::make_shared<ServerShared>();
        shared->window = std::move(window);
        shared->limits = options.limits;
        shared->guard = std::make_shared<ChannelGuard>(options.limits, executor);

        std::optional<std::uint16_t> selected;
        for (const std::uint16_t port : options.ports) {
            if (port_is_free(port)) {
                selected = port;
                break;
            }
        }
        if (!selected) {
            co_return server_failure(ServerError::Kind::Bind, "No available ports found");
        }
        if (options.on_port_selected) {
            options.on_port_selected(*selected);
        }

        tcp::acceptor acceptor(executor);
        if (const error_code ec = listen_on(acceptor, *selected)) {
            co_return server_failure(ServerError::Kind::Bind, ec.message());
        }
        // accept_cloexec must never block a worker on a connection that went
        // away between the wake-up and the accept.
        error_code ec;
        acceptor.native_non_blocking(true, ec);
        if (ec) {
            co_return server_failure(ServerError::Kind::Bind, ec.message());
        }
        // Same as *selected, except for port 0 (any free port), which tests use.
        const std::uint16_t port = acceptor.local_endpoint(ec).port();
        logging::info(logging::kServerTarget,
                      "Starting local server on http://127.0.0.1:" + std::to_string(port));
        if (options.on_listening) {
            options.on_listening(port);
        }

        for (;;) {
            auto [accept_error, socket] =
                co_await accept_cloexec(acceptor, net::make_strand(executor));
            if (accept_error) {
                if (is_exhaustion(accept_error)) {
                    net::steady_timer pause(executor, kAcceptPause);
                    co_await pause.async_wait(kNoThrow);
                    continue;
                }
                if (is_connection_failure(accept_error)) {
                    continue;
                }
                co_return server_failure(ServerError::Kind::Serve, accept_error.message());
            }
            const auto strand = socket.get_executor();
            ConnectionSlot slot = ConnectionSlot::take(shared, strand);
            if (!slot) {
                // Every place is held by a connection being answered: no
                // answer, the connection is simply closed.
                error_code ignored;
                socket.close(ignored);
                continue;
            }
            net::co_spawn(strand, serve_connection(std::move(socket), shared, std::move(slot)),
                          net::detached);
        }
    } catch (const std::exception& e) {
        co_return server_failure(ServerError::Kind::Serve, e.what());
    }
}
#pragma GCC diagnostic pop

void spawn_server(net::any_io_executor executor, EventSinkPtr window, ServerOptions options) {
    net::co_spawn(executor, run_server(std::move(window), std::move(options)),
                  [](std::exception_ptr failure) {
                      if (!failure) {
                          return;
                      }
                      try {
                          std::rethrow_exception(failure);
                      } catch (const std::exception& e) {
                          logging::error(logging::kServerTarget,
                                         std::string("Server error: ") + e.what());
                      } catch (...) {
                          logging::error(logging::kServerTarget, "Server error: unknown failure");
                      }
                  });
}

}  // namespace korvel::server
