#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <exception>

#include "server/router.hpp"

namespace korvel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// The request could not be read as HTTP at all: say so, unless the client
// simply went away or took too long.
std::optional<http::status> answer_for_read_error(const error_code& ec) {
    if (!is_http_error(ec) || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
        return std::nullopt;
    }
    if (ec == http::error::header_limit) {
        return http::status::request_header_fields_too_large;
    }
    return http::status::bad_request;
}

// Reads and throws away what the client is still sending after our last
// answer, up to a bound, so that closing does not reset the connection
// before the client has read that answer.
net::awaitable<void> discard_input(beast::tcp_stream& stream, const ServerLimits& limits) {
    std::array<char, 4096> sink{};
    std::size_t discarded = 0;
    while (discarded < limits.max_discard_bytes) {
        stream.expires_after(limits.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kNoThrow);
        if (ec) {
            break;
        }
        discarded += n;
    }
}

// Reads one request header within `limits.max_header_bytes` in all. Beast's
// own header_limit only bounds the part of the header still unparsed in one
// go, so a client could otherwise send fields without end; the parser stays
// set to it as well, which bounds any single line.
net::awaitable<error_code> read_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& parser,
                                       const ServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    std::size_t header_bytes = 0;
    while (!parser.is_header_done()) {
        auto [ec, used] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
        if (ec) {
            co_return ec;
        }
        header_bytes += used;
        if (header_bytes > limits.max_header_bytes) {
            co_return http::error::header_limit;
        }
    }
    co_return error_code{};
}

}  // namespace

ConnectionSlot ConnectionSlot::try_take(std::shared_ptr<ServerShared> shared) {
    std::size_t open = shared->open_connections.load();
    do {
        if (open >= shared->limits.max_connections) {
            return ConnectionSlot(nullptr);
        }
    } while (!shared->open_connections.compare_exchange_weak(open, open + 1));
    return ConnectionSlot(std::move(shared));
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : shared_(std::move(other.shared_)) {}

void ConnectionSlot::release() {
    if (shared_) {
        shared_->open_connections.fetch_sub(1);
        shared_.reset();
    }
}

net::awaitable<void> serve_connection(net::ip::tcp::socket socket,
                                      std::shared_ptr<ServerShared> shared, ConnectionSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    const ServerLimits& limits = shared->limits;
    beast::flat_buffer buffer;
    // Set when the client may still be sending bytes we never read.
    bool unread_input = false;

    for (;;) {
        // A request body is never read: the parser only ever sees a header.
        http::request_parser<http::empty_body> parser;
        // One time-out for the whole header: a client that trickles it in
        // byte by byte is dropped all the same.
        stream.expires_after(limits.idle_timeout);
        const error_code read_error = co_await read_header(stream, buffer, parser, limits);
        if (read_error) {
            if (const auto status = answer_for_read_error(read_error)) {
                Response answer = plain_answer(*status);
                stream.expires_after(limits.idle_timeout);
                co_await http::async_write(stream, answer, kNoThrow);
                unread_input = true;
            }
            break;
        }

        const Request& request = parser.get();
        Response response;
        bool failed = false;
        try {
            response = route(request, *shared->window);
        } catch (const std::exception&) {
            response = plain_answer(http::status::internal_server_error);
            failed = true;
        }
        // A body we do not read would be taken for the next request, so a
        // request that has one is the connection's last.
        const bool body_follows = !parser.is_done();
        response.version(request.version());
        response.keep_alive(!failed && request.keep_alive() && !body_follows);

        stream.expires_after(limits.idle_timeout);
        auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
        if (write_error) {
            break;
        }
        if (!response.keep_alive()) {
            unread_input = body_follows;
            break;
        }
    }

    error_code ignored;
    if (!unread_input) {
        slot.release();
    }
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    if (unread_input) {
        co_await discard_input(stream, limits);
        slot.release();
    }
    stream.socket().close(ignored);
}

}  // namespace korvel::server
